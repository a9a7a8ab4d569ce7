#include "app/ResultFiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <stdexcept>

namespace halvo {

const char* ResultMeaning(int32_t code)
{
    switch (code) {
    case ResultOk: return "done";
    case ResultNoAmplifier: return "no amplifier";
    case ResultBadFile: return "file refused";
    case ResultUsbError: return "USB error or amplifier gone";
    case ResultAborted: return "aborted";
    case ResultVersionQueryFailed: return "version query failed";
    case ResultUsbTooOld: return "USB interface too old";
    case ResultImageRejected: return "image rejected";
    }
    return "unknown result";
}

bool IsGetVersionKeyword(const QString& arg)
{
    // Only A to Z are folded: a locale-aware lower() would also fold letters such
    // as the Kelvin sign into ASCII and accept words that are not the keyword.
    QString folded = arg;
    for (QChar& c : folded)
        if (c >= u'A' && c <= u'Z')
            c = QChar(c.unicode() + ('a' - 'A'));
    return folded == QLatin1String("getversion");
}

void WriteResultLines(const char* fileName, const std::vector<std::string>& lines)
{
    const QString path = QDir::current().filePath(QString::fromLatin1(fileName));
    QByteArray content;
    for (const std::string& line : lines) {
        content.append(line.data(), qsizetype(line.size()));
        content.append("\r\n");
    }
    QSaveFile file(path);
    // A result file is read by another program right after it appears; no
    // fallback that writes it in place.
    file.setDirectWriteFallback(false);
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size() || !file.commit())
        throw std::runtime_error("Unable to write to " + path.toStdString() + ": " +
                                 file.errorString().toStdString());
}

void DeleteResultFiles()
{
    for (const char* name : {kErrorFileName, kVersionFileName}) {
        const QFileInfo info(QDir::current().filePath(QString::fromLatin1(name)));
        if (info.exists() && !info.isDir())
            QFile::remove(info.filePath());
    }
}

} // namespace halvo

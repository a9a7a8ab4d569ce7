#include "core/ResultFiles.h"

#include "core/NativePath.h"
#include "core/SafeFiles.h"

#include <fcntl.h>
#include <stdexcept>

namespace halvo {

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
    QByteArray content;
    for (const std::string& line : lines) {
        content.append(line.data(), qsizetype(line.size()));
        content.append("\r\n");
    }
    FileError error;
    if (!ReplaceFile(AT_FDCWD, QString::fromLatin1(fileName), content, &error))
        throw std::runtime_error(error.text().toStdString());
}

void DeleteResultFiles()
{
    for (const char* name : {kErrorFileName, kVersionFileName})
        RemoveFile(AT_FDCWD, QString::fromLatin1(name), nullptr);
}

std::optional<QString> PrepareResultFolder()
{
    FileError error;
    for (const char* name : {kErrorFileName, kVersionFileName})
        if (!RemoveFile(AT_FDCWD, QString::fromLatin1(name), &error))
            return error.text();
    // The largest result a run writes is AmpVersion.txt's three version lines.
    if (!ProbeWritable(AT_FDCWD, 256, &error))
        return QStringLiteral("no result file can be written in %1: %2").arg(error.path, ErrorText(error.error));
    return std::nullopt;
}

} // namespace halvo

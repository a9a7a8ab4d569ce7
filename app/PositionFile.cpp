/*
 * Edits a small INI file as a list of text lines. The reader and the writer both get their lines
 * from ReadLines and recognise headers and keys through the same two helpers. The writer changes
 * the list in memory and puts it back whole through QSaveFile, so a failed write leaves the former
 * file in place.
 */
#include "app/PositionFile.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

#include <optional>

namespace halvo {

namespace {

const QString kSection = QStringLiteral("Position");

// Empty when the line is no header. "[]" gives an empty name too, so callers take it for an
// ordinary line and the current section goes on.
QString SectionName(const QString& line)
{
    const QString t = line.trimmed();
    if (t.startsWith(u'[') && t.endsWith(u']'))
        return t.mid(1, t.size() - 2).trimmed();
    return {};
}

bool IsKeyLine(const QString& line, const QString& key)
{
    // Above 0 rules out both a line without "=" (-1) and one with nothing before it (0).
    const qsizetype eq = line.indexOf(u'=');
    return eq > 0 && line.left(eq).trimmed().compare(key, Qt::CaseInsensitive) == 0;
}

std::optional<int32_t> ParseInteger(QString text)
{
    text = text.trimmed();
    bool ok = false;
    qlonglong value = 0;
    if (text.startsWith(QLatin1String("0x")) || text.startsWith(QLatin1String("0X")))
        value = text.mid(2).toLongLong(&ok, 16);
    else
        value = text.toLongLong(&ok, 10);
    // Parsed in 64 bits so the range can be checked before narrowing: "0xFFFFFFFF" is 4294967295
    // and is refused, not wrapped to -1.
    if (!ok || value < INT32_MIN || value > INT32_MAX)
        return std::nullopt;
    return int32_t(value);
}

QStringList ReadLines(const QString& path, QString* lineEnd)
{
    QFile file(path);
    // On failure lineEnd stays untouched, so the caller's own default holds.
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QString text = QString::fromLocal8Bit(file.readAll());
    *lineEnd = text.contains(QLatin1String("\r\n")) ? QStringLiteral("\r\n") : QStringLiteral("\n");
    QStringList lines = text.split(u'\n');
    for (QString& l : lines)
        if (l.endsWith(u'\r'))
            l.chop(1);
    // "a\nb\n" splits into "a", "b" and "". The writer ends the last line itself, so keeping the
    // empty entry would add a blank line at every save.
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

} // namespace

QString PositionFilePath()
{
    const QFileInfo exe(QCoreApplication::applicationFilePath());
    const QString name = exe.completeBaseName() + QStringLiteral(".ini");
    if (QFileInfo(exe.absolutePath()).isWritable())
        return exe.absoluteDir().filePath(name);
    const QString config = QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation);
    return QDir(config).filePath(name);
}

int32_t ReadPositionValue(const QString& path, const QString& key)
{
    QString lineEnd;
    bool inSection = false;
    for (const QString& line : ReadLines(path, &lineEnd)) {
        const QString section = SectionName(line);
        if (!section.isEmpty()) {
            inSection = section.compare(kSection, Qt::CaseInsensitive) == 0;
            continue;
        }
        // The first matching key decides, even when its value does not parse.
        if (inSection && IsKeyLine(line, key))
            return ParseInteger(line.mid(line.indexOf(u'=') + 1)).value_or(-1);
    }
    return -1;
}

bool WritePosition(const QString& path, int32_t left, int32_t top)
{
    QString lineEnd = QStringLiteral("\n");
    QStringList lines = ReadLines(path, &lineEnd);
    const std::pair<QString, int32_t> values[] = {{QStringLiteral("Left"), left}, {QStringLiteral("Top"), top}};

    qsizetype sectionStart = -1;
    // Holds when no other header follows: the section then runs to the end of the file.
    qsizetype sectionEnd = lines.size();
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QString section = SectionName(lines[i]);
        if (section.isEmpty())
            continue;
        if (sectionStart >= 0) {
            sectionEnd = i;
            break;
        }
        if (section.compare(kSection, Qt::CaseInsensitive) == 0)
            sectionStart = i;
    }
    if (sectionStart < 0) {
        lines.append(QStringLiteral("[Position]"));
        sectionStart = lines.size() - 1;
        sectionEnd = lines.size();
    }
    for (const auto& [key, value] : values) {
        const QString entry = key + u'=' + QString::number(value);
        bool replaced = false;
        for (qsizetype i = sectionStart + 1; i < sectionEnd; ++i) {
            if (IsKeyLine(lines[i], key)) {
                lines[i] = entry;
                replaced = true;
                break;
            }
        }
        if (!replaced) {
            // After the section's last non-empty line, so a blank separator line
            // before the next section stays where it was.
            qsizetype at = sectionEnd;
            while (at > sectionStart + 1 && lines[at - 1].trimmed().isEmpty())
                --at;
            // With "[Position]", "", "[Other]" the end is 2, and Left goes in at 1. The end
            // becomes 3, so Top goes in at 2, after Left and before the blank line.
            lines.insert(at, entry);
            ++sectionEnd;
        }
    }

    // QSaveFile creates no folders, and the configuration folder may not exist yet.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    // A failed write is remembered by QSaveFile and makes commit() return false.
    file.write((lines.join(lineEnd) + lineEnd).toLocal8Bit());
    return file.commit();
}

} // namespace halvo

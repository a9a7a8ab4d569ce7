/*
 * Sorts firmware paths by extension and size, and finds the boot-loader upgrade file.
 * Jobs::DecideUpgrade takes its path from UpgradeFilePath; Jobs::LoadSRecordFile then asks
 * IsInstalledUpgradeFile about that path, and the answer picks the image origin. Both work from
 * the same list of data folders.
 */
#include "core/ProgramFiles.h"

#include "core/Jobs.h"
#include "core/NativePath.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

namespace halvo {

QString FirmwareExtension(const QString& path)
{
    const QString name = path.mid(path.lastIndexOf(u'/') + 1);
    // The dot is sought in the name alone, so "/v1.2/image" has no extension; "a.b.S" gives ".s".
    const qsizetype dot = name.lastIndexOf(u'.');
    QString ext = dot < 0 ? QString() : name.mid(dot);
    for (QChar& c : ext)
        if (c >= u'A' && c <= u'Z')
            c = QChar(c.unicode() + ('a' - 'A'));
    return ext;
}

bool ProgrammableExtension(const QString& extension)
{
    return extension == QLatin1String(".s") || extension == QLatin1String(".up");
}

int32_t FirmwareFileSize(const QString& path)
{
    const std::optional<PathStatus> status = StatPath(path);
    // Only the low 32 bits count: 3 GiB comes out as -1073741824, below the window.
    return status ? int32_t(uint32_t(uint64_t(status->size))) : 0;
}

bool SizeInWindow(int32_t size)
{
    return size >= kMinFirmwareFileSize && size <= kMaxFirmwareFileSize;
}

namespace {

// The data folders of an installation: beside the executable's "bin", and the
// one the build was configured to install into.
QStringList InstalledDataFolders()
{
    const QDir exe(QCoreApplication::applicationDirPath());
    return {exe.filePath(QStringLiteral("../share/halvo-loader")), QStringLiteral(HALVO_INSTALLED_DATA_DIR)};
}

} // namespace

bool IsInstalledUpgradeFile(const QString& path)
{
    const QFileInfo file(path);
    if (file.fileName() != QLatin1String(kUpgradeFileName))
        return false;
    // Links are resolved on both sides, so different spellings of one folder compare equal. A
    // folder that does not exist resolves to an empty path and never matches.
    const QString folder = QFileInfo(file.absolutePath()).canonicalFilePath();
    const QString besideExe = QFileInfo(QCoreApplication::applicationDirPath()).canonicalFilePath();
    if (folder.isEmpty() || folder == besideExe)
        return false;
    for (const QString& installed : InstalledDataFolders())
        if (QFileInfo(installed).canonicalFilePath() == folder)
            return true;
    return false;
}

QString UpgradeFilePath()
{
    const QString name = QString::fromLatin1(kUpgradeFileName);
    const QDir exe(QCoreApplication::applicationDirPath());
    const QString beside = exe.filePath(name);
    const QStringList installed = InstalledDataFolders();
    // Order is precedence: a copy beside the executable wins over an installed one.
    const QString candidates[] = {
        beside,
        QDir(installed[0]).filePath(name),
        QDir(installed[1]).filePath(name),
    };
    for (const QString& path : candidates)
        if (QFileInfo(path).isFile())
            return QDir::cleanPath(path);
    return beside;
}

} // namespace halvo

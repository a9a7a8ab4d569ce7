/*
 * Tries a fixed list of places in order and returns the first path that is a file.
 */
#include "app/ProgramFiles.h"

#include "app/Jobs.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

namespace halvo {

QString UpgradeFilePath()
{
    const QString name = QString::fromLatin1(kUpgradeFileName);
    const QDir exe(QCoreApplication::applicationDirPath());
    const QString beside = exe.filePath(name);
    const QString candidates[] = {
        beside,
        exe.filePath(QStringLiteral("../share/halvo-loader/") + name),
        QDir(QStringLiteral(HALVO_INSTALLED_DATA_DIR)).filePath(name),
    };
    // cleanPath folds the "..": "/a/bin/../share" comes back as "/a/share".
    for (const QString& path : candidates)
        if (QFileInfo(path).isFile())
            return QDir::cleanPath(path);
    return beside;
}

} // namespace halvo

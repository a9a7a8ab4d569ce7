#pragma once
// A small disk for a test to fill: a tmpfs of the test's own, mounted in a
// temporary folder (the tests run as root) and unmounted when it goes. A test
// that cannot mount it fails, saying why; it is never skipped.

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <cstdint>

namespace halvo::test {

class SmallDisk {
public:
    explicit SmallDisk(const char* size)
    {
        QProcess mount;
        mount.start(QStringLiteral("mount"), {QStringLiteral("-t"), QStringLiteral("tmpfs"), QStringLiteral("-o"),
                                              QStringLiteral("size=%1,mode=0700").arg(QLatin1String(size)),
                                              QStringLiteral("tmpfs"), folder.path()});
        mounted = mount.waitForFinished(10000) && mount.exitStatus() == QProcess::NormalExit && mount.exitCode() == 0;
        why = QString::fromLocal8Bit(mount.readAllStandardError()).trimmed();
    }
    ~SmallDisk()
    {
        if (mounted)
            QProcess::execute(QStringLiteral("umount"), {QStringLiteral("-l"), folder.path()});
    }
    QString Path(const char* name) const { return folder.filePath(QLatin1String(name)); }
    // Fills what is left of the disk with a file of its own; the bytes
    // written. Free takes the file away again.
    int64_t Fill()
    {
        QFile filler(Path("filler"));
        if (!filler.open(QIODevice::WriteOnly | QIODevice::Append))
            return 0;
        const QByteArray block(4096, '\0');
        int64_t written = 0;
        while (filler.write(block) == block.size() && filler.flush())
            written += block.size();
        return written;
    }
    void Free() { QFile::remove(Path("filler")); }

    QTemporaryDir folder;
    bool mounted = false;
    QString why;
};

} // namespace halvo::test

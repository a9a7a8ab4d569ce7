#pragma once
// The real program started as a process, the way a calling program starts it:
// headless, in a working folder and a runtime folder of its own, with its jobs
// going into a history there.

#include "protocol/SRecord.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <functional>
#include <stdlib.h>
#include <string>
#include <thread>
#include <unistd.h>

namespace halvo::test {

inline constexpr int kStatusFd = 3;

// A file's bytes, or "(missing)" when it cannot be read.
inline QByteArray FileAt(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("(missing)");
}

// Processes whose working folder lies under `folder`: workers left behind.
inline int ProcessesWorkingIn(const QString& folder)
{
    int count = 0;
    QDirIterator it(QStringLiteral("/proc"), QDir::Dirs | QDir::NoDotAndDotDot);
    while (it.hasNext()) {
        const QString pid = it.next();
        const QString cwd = QFile::symLinkTarget(pid + QStringLiteral("/cwd"));
        if (!cwd.isEmpty() && cwd.startsWith(folder))
            ++count;
    }
    return count;
}

// Whether the simulated amplifier's flash file begins with `image`.
inline bool FlashHolds(const QString& path, const FirmwareImage& image)
{
    const QByteArray flash = FileAt(path);
    return flash.size() >= qsizetype(image.size()) &&
           std::equal(image.begin(), image.end(), reinterpret_cast<const uint8_t*>(flash.constData()));
}

struct ProcessRun {
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
    QByteArray status;   // what the program wrote to its status descriptor
};

// One program, started headless in a working folder and a runtime folder of its
// own: no display variables and no platform chosen, so it must pick the
// offscreen platform by itself.
class Program {
public:
    enum class StandardError { Pipe, Terminal };

    Program(const QStringList& args, const QString& sim, bool statusFile = false,
            StandardError standardError = StandardError::Pipe)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "HALVO_SIM"})
            env.remove(QString::fromLatin1(name));
        if (!sim.isNull())
            env.insert(QStringLiteral("HALVO_SIM"), sim);
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
        // Its jobs go into a history in its working folder, never the user's,
        // and no configuration file of the machine's sends them elsewhere.
        env.insert(QStringLiteral("HALVO_HISTORY"), work.filePath(QStringLiteral("history.sqlite")));
        for (const char* name : {"XDG_CONFIG_HOME", "XDG_CONFIG_DIRS"})
            env.insert(QString::fromLatin1(name), runtime.filePath(QStringLiteral("no-config")));
        // Nor do the machine's pinned keys (core/ReleasePolicy.h).
        env.insert(QStringLiteral("HALVO_SYSTEM_TRUSTED_KEYS"), runtime.filePath(QStringLiteral("no-keys")));
        for (const char* name : {"HALVO_HISTORY_LOCAL", "HALVO_STATION", "HALVO_HISTORY_LOCAL_ONLY"})
            env.remove(QString::fromLatin1(name));
        process.setProcessEnvironment(env);
        process.setWorkingDirectory(work.path());
        process.setProgram(QStringLiteral(HALVO_LOADER_PATH));
        process.setArguments(args);
        if (statusFile) {
            // The status descriptor a calling program hands the program: here a
            // file, as descriptor 3 of the child.
            statusFd_ = ::open(qPrintable(work.filePath(QStringLiteral("status.txt"))),
                               O_WRONLY | O_CREAT | O_TRUNC, 0644);
        }
        if (standardError == StandardError::Terminal) {
            // A person at a terminal: standard error on a pseudo-terminal, read
            // as it comes so that the program never waits for room.
            terminal_ = posix_openpt(O_RDWR | O_NOCTTY);
            if (terminal_ >= 0 && grantpt(terminal_) == 0 && unlockpt(terminal_) == 0)
                terminalSide_ = ::open(ptsname(terminal_), O_RDWR | O_NOCTTY);
            EXPECT_GE(terminalSide_, 0) << "no pseudo-terminal";
            reader_ = std::thread([this] {
                char buf[512];
                ssize_t n;
                while ((n = ::read(terminal_, buf, sizeof buf)) > 0)
                    terminalText_.append(buf, size_t(n));
            });
        }
        InChild({});
    }
    ~Program()
    {
        if (statusFd_ >= 0)
            ::close(statusFd_);
        StopReading();
    }
    // Before Start: one more variable of the program's environment.
    void SetEnv(const QString& name, const QString& value)
    {
        QProcessEnvironment env = process.processEnvironment();
        env.insert(name, value);
        process.setProcessEnvironment(env);
    }
    // Before Start: what the child does once its descriptors are in place,
    // such as running as another user; only what is safe after a fork.
    void InChild(std::function<void()> more)
    {
        const int status = statusFd_;
        const int err = terminalSide_;
        process.setChildProcessModifier([status, err, more = std::move(more)] {
            if ((status >= 0 && dup2(status, kStatusFd) < 0) || (err >= 0 && dup2(err, STDERR_FILENO) < 0))
                _exit(127);
            if (more)
                more();
        });
    }
    void Start()
    {
        process.start();
        EXPECT_TRUE(process.waitForStarted()) << qPrintable(process.errorString());
    }
    ProcessRun Finish(int ms = 60000)
    {
        // A test may have waited for the end itself.
        const bool ended = process.state() == QProcess::NotRunning || process.waitForFinished(ms);
        EXPECT_TRUE(ended) << "still running after " << ms << " ms";
        if (!ended) {
            process.kill();
            process.waitForFinished();
        }
        ProcessRun run{process.exitCode(), process.readAllStandardOutput(), process.readAllStandardError(), {}};
        if (statusFd_ >= 0)
            run.status = File("status.txt");
        if (terminal_ >= 0) {
            StopReading();
            run.err = QByteArray::fromStdString(terminalText_);
        }
        return run;
    }
    // Waits until the program has written `text` to its status descriptor.
    bool WaitForStatus(const QByteArray& text, int ms = 30000)
    {
        for (int waited = 0; waited < ms; waited += 20) {
            if (File("status.txt").contains(text))
                return true;
            if (process.state() == QProcess::NotRunning)
                return false;
            QThread::msleep(20);
        }
        return false;
    }
    QByteArray File(const char* name) const
    {
        QFile f(work.filePath(QString::fromLatin1(name)));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("(missing)");
    }
    QString Write(const QString& name, const std::string& content) const
    {
        QFile f(work.filePath(name));
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(content.data(), qsizetype(content.size()));
        return f.fileName();
    }

    QTemporaryDir work;
    QTemporaryDir runtime;
    QProcess process;

private:
    void StopReading()
    {
        // The reader ends when the terminal side is gone and nothing is left.
        if (terminalSide_ >= 0) {
            ::close(terminalSide_);
            terminalSide_ = -1;
        }
        if (reader_.joinable())
            reader_.join();
        if (terminal_ >= 0) {
            ::close(terminal_);
            terminal_ = -1;
        }
    }

    int statusFd_ = -1;
    int terminal_ = -1;
    int terminalSide_ = -1;
    std::thread reader_;
    std::string terminalText_;
};

inline ProcessRun RunProgram(const QStringList& args, const QString& sim, int ms = 30000)
{
    Program p(args, sim);
    p.Start();
    return p.Finish(ms);
}

} // namespace halvo::test

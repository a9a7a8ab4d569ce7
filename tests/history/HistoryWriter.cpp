// A worker of the history tests, in a process of its own:
//
//   history_test_writer PATH WORKER N          N jobs, each started and completed
//   history_test_writer PATH WORKER crash      one job started, then the process aborts
//   history_test_writer PATH WORKER no-driver  opens with no Qt plugins to be found
//
// Job i of worker W: port W, usb_serial "W-i", file "/fw/W/i.s" of 1000 + i
// bytes with CRC i, amp_serial 16 bytes of value i, result -(i % 8) and
// version_after "1.i". Exit 0 when everything was written; 1 when the history
// would not open, 2 when a write failed (the reason on standard error).

#include "history/LocalHistory.h"

#include <QCoreApplication>

#include <cstdio>
#include <cstdlib>

using namespace halvo;

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 4) {
        std::fprintf(stderr, "usage: history_test_writer PATH WORKER N|crash|no-driver\n");
        return 3;
    }
    const QString path = QString::fromLocal8Bit(argv[1]);
    const QString worker = QString::fromLocal8Bit(argv[2]);
    const QString what = QString::fromLocal8Bit(argv[3]);
    if (what == QLatin1String("no-driver"))
        QCoreApplication::setLibraryPaths({});

    OpenedLocalHistory opened = LocalHistory::Open(path);
    if (!opened.history) {
        std::fprintf(stderr, "%s\n", qPrintable(opened.error));
        return 1;
    }
    LocalHistory& history = *opened.history;
    QString error;
    if (what == QLatin1String("crash")) {
        JobStart start;
        start.mode = JobMode::Gang;
        start.port = worker;
        if (!history.RecordStart(start, &error)) {
            std::fprintf(stderr, "%s\n", qPrintable(error));
            return 2;
        }
        std::abort();
    }

    const int jobs = what.toInt();
    for (int i = 0; i < jobs; ++i) {
        JobStart start;
        start.mode = JobMode::Gang;
        start.job = JobKind::Program;
        start.port = worker;
        start.usbSerial = QStringLiteral("%1-%2").arg(worker).arg(i);
        start.filePath = QStringLiteral("/fw/%1/%2.s").arg(worker).arg(i);
        start.fileSize = 1000 + i;
        start.fileCrc = uint16_t(i);
        const std::optional<int64_t> id = history.RecordStart(start, &error);
        JobEnd end;
        end.result = -(i % 8);
        end.ampSerial = QByteArray(16, char(i));
        end.versionAfter = QStringLiteral("1.%1").arg(i);
        if (!id || !history.Complete(*id, end, &error)) {
            std::fprintf(stderr, "%s\n", qPrintable(error));
            return 2;
        }
    }
    return 0;
}

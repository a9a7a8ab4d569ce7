// The window part as the program finds it: a copy of the program in a folder
// of its own, with whatever lies beside it under the part's name. A window
// that cannot have its part ends at once, naming the file and why (exit
// status 2); a headless run never looks for it.

#include "core/ResultFiles.h"
#include "tests/app/ProgramRunner.h"

#include <QFile>

#include <gtest/gtest.h>

namespace halvo {
namespace {

using test::Program;
using test::ProcessRun;

TEST(WindowPartProcessTest, AWindowWithoutAUsablePartSaysWhyAndAHeadlessRunNeedsNone)
{
    struct Row {
        const char* what;
        const char* part;       // the file put beside the program as its window part
        QStringList args;
        int exitCode;
        const char* says;       // on standard error, after the part's path
    };
    const Row rows[] = {
        {"a part that is no library", nullptr, {}, ExitUsage, "invalid ELF header"},
        {"a library without the part's entry", HALVO_PART_WITHOUT_ENTRY, {}, ExitUsage, "halvo_window_module"},
        {"the part of another version", HALVO_PART_OF_ANOTHER_VERSION, {}, ExitUsage,
         "it belongs to halvo-loader 0.1, this is 2.25"},
        {"a headless batch run beside a part that is no library", nullptr, {"getversion"}, ExitOk, nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Program p(row.args, QStringLiteral("1"));
        const QString program = p.work.filePath(QStringLiteral("halvo-loader"));
        ASSERT_TRUE(QFile::copy(QStringLiteral(HALVO_LOADER_PATH), program));
        const QString part = p.work.filePath(QStringLiteral("halvo-loader-windows.so"));
        if (row.part)
            ASSERT_TRUE(QFile::copy(QString::fromLatin1(row.part), part));
        else
            p.Write(QStringLiteral("halvo-loader-windows.so"), std::string(4096, 'x'));
        p.process.setProgram(program);
        p.Start();
        const ProcessRun run = p.Finish();
        EXPECT_EQ(run.exitCode, row.exitCode) << run.err.constData();
        if (row.says) {
            EXPECT_TRUE(run.err.contains(("the window part " + part + " cannot be loaded: ").toUtf8()))
                << run.err.constData();
            EXPECT_TRUE(run.err.contains(row.says)) << run.err.constData();
            EXPECT_FALSE(run.out.contains("Micro Ver")) << "no amplifier is taken: " << run.out.constData();
        } else {
            EXPECT_TRUE(run.out.contains("Micro Ver: 1.108")) << run.out.constData();
        }
    }
}

} // namespace
} // namespace halvo

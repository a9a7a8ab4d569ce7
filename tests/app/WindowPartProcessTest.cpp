// The window part as the program finds it: a copy of the program in a folder
// of its own, with whatever lies beside it under the part's name. The window
// mode, which cannot go without its part, ends at once, naming the file and
// why (exit status 2); a run that shows a window only on a display goes on
// without it, saying why in one line; a headless run never looks for it.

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
        const char* part;       // the file put beside the program as its window part; none: no library
        QStringList args;
        bool display;           // a display is named
        int exitCode;
        const char* says;       // on standard error, after the part's path; none: nothing of the part
        bool goesOn = false;    // the run does its work without the window
    };
    const Row rows[] = {
        {"a part that is no library", nullptr, {}, false, ExitUsage, "invalid ELF header"},
        {"a library without the part's entry", HALVO_PART_WITHOUT_ENTRY, {}, false, ExitUsage, "halvo_window_module"},
        {"an entry that gives no table", HALVO_PART_WITHOUT_TABLE, {}, false, ExitUsage,
         "its entry halvo_window_module gave no table"},
        {"the part of another version", HALVO_PART_OF_ANOTHER_VERSION, {}, false, ExitUsage,
         "it belongs to halvo-loader 0.1, this is 2.25"},
        {"the part of another build of this version", HALVO_PART_OF_ANOTHER_BUILD, {}, false, ExitUsage,
         "it belongs to another build of halvo-loader 2.25"},
        {"a batch run on a display beside a part of another build", HALVO_PART_OF_ANOTHER_BUILD, {"getversion"}, true,
         ExitOk, "it belongs to another build of halvo-loader 2.25; the run goes on without its window", true},
        {"a headless batch run beside a part that is no library", nullptr, {"getversion"}, false, ExitOk, nullptr, true},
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
        if (row.display)
            p.SetEnv(QStringLiteral("DISPLAY"), QStringLiteral(":97"));
        p.process.setProgram(program);
        p.Start();
        const ProcessRun run = p.Finish();
        EXPECT_EQ(run.exitCode, row.exitCode) << run.err.constData();
        if (row.says) {
            const QByteArray line = ("the window part " + part + " cannot be loaded: ").toUtf8();
            EXPECT_TRUE(run.err.contains(line)) << run.err.constData();
            EXPECT_EQ(run.err.count(line), 1) << run.err.constData();
            EXPECT_TRUE(run.err.contains(row.says)) << run.err.constData();
        } else {
            EXPECT_FALSE(run.err.contains("window part")) << "it never looked for one: " << run.err.constData();
        }
        if (row.goesOn)
            EXPECT_TRUE(run.out.contains("Micro Ver: 1.108")) << run.out.constData();
        else
            EXPECT_FALSE(run.out.contains("Micro Ver")) << "no amplifier is taken: " << run.out.constData();
    }
}

} // namespace
} // namespace halvo

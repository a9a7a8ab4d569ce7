// The position file beside the program, at show and at close. These tests live
// in a program of their own and hold one lock in ctest: the file belongs to the
// program's name, and no other test may write it meanwhile.

#include "app/PositionFile.h"
#include "tests/app/AppFixture.h"

#include <QDir>
#include <QApplication>
#include <QFile>
#include <QWindow>

namespace halvo::test {
namespace {

TEST_F(AppTest, PositionIsRestoredAtShowAndSavedAtEveryClose)
{
    const QString path = PositionFilePath();
    ASSERT_TRUE(WritePosition(path, 40, 0));
    Start("absent");
    EXPECT_EQ(form->pos(), QPoint(40, 0));
    form->move(4000, 3000); // far outside any screen: kept as it is
    form->close();
    EXPECT_EQ(ReadPositionValue(path, QStringLiteral("Left")), 4000);
    EXPECT_EQ(ReadPositionValue(path, QStringLiteral("Top")), 3000);
    form.reset();

    // Negative values leave the system's placement.
    ASSERT_TRUE(WritePosition(path, -1, -7));
    Start("absent");
    EXPECT_NE(form->pos(), QPoint(-1, -7));
    form.reset();

    // A position file that cannot be written is reported once; the window still
    // closes and the amplifier is handed back.
    QFile::remove(path);
    ASSERT_TRUE(QDir().mkpath(path));
    Start("1");
    ASSERT_TRUE(RunUntil([this] { return core->conn().DeviceOpen && !core->jobs().exchangeRunning(); }, 5000));
    form->close();
    form->close();
    EXPECT_FALSE(form->isVisible());
    EXPECT_EQ(dialogs.messages, (std::vector<QString>{QStringLiteral("Unable to write to ") + path}));
    EXPECT_EQ(core->conn().AmpDevice, nullptr);
    form.reset();

    // In batch mode the same report is a log line, not a box.
    Start("absent", {QStringLiteral("getversion")});
    ASSERT_TRUE(RunUntilClosed(3000));
    EXPECT_TRUE(LogHas(("Unable to write to " + path).toStdString()));
    EXPECT_TRUE(dialogs.messages.size() == 1);
    ASSERT_TRUE(QDir(path).removeRecursively());
}

// A window manager places a window once it is mapped, after the program has
// shown it. A single stored coordinate must leave the other where the manager
// puts the window, not pin it to where the window stood before.
TEST_F(AppTest, OneStoredCoordinateLeavesTheOtherToTheSystem)
{
    struct WindowManager : QObject {
        bool placed = false;
        bool eventFilter(QObject* watched, QEvent* e) override
        {
            auto* window = qobject_cast<QWindow*>(watched);
            if (!placed && window && e->type() == QEvent::Expose && window->isVisible()) {
                placed = true;
                window->setFramePosition(QPoint(222, 111));
            }
            return false;
        }
    };
    const QString path = PositionFilePath();
    struct Case {
        const char* what;
        QByteArray content;
        QPoint expected;
    };
    const Case cases[] = {
        {"left only", "[Position]\nLeft=40\n", QPoint(40, 111)},
        {"top only", "[Position]\nTop=70\n", QPoint(222, 70)},
        {"left, and a negative top", "[Position]\nLeft=40\nTop=-5\n", QPoint(40, 111)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        {
            QFile f(path);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(c.content);
        }
        WindowManager manager;
        qApp->installEventFilter(&manager);
        Start("absent");
        RunFor(100);
        qApp->removeEventFilter(&manager);
        EXPECT_TRUE(manager.placed);
        EXPECT_EQ(form->pos(), c.expected);
        form.reset();
    }
    QFile::remove(path);
}

} // namespace
} // namespace halvo::test

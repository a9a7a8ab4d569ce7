// The window: its design, its start values, the log and the position file.

#include "app/PositionFile.h"
#include "tests/app/AppFixture.h"

#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QFrame>

namespace halvo::test {
namespace {

// Checks the main window against fixed expectations and the position file against literal text.
// The window tests call Start first, which has to come before any use of form or core, then read
// widgets, timers, batch state and rendered pixels. The position tests need no window: their own
// fixture writes an ini file into a temporary folder, and ReadPositionValue and WritePosition run
// on that path.
TEST_F(AppTest, WindowHasItsDesignOnTheOffscreenPlatform)
{
    Start("1");
    EXPECT_EQ(form->windowTitle(), QStringLiteral("Halvo Firmware Update Utility V2.25 - Ostrel"));
    EXPECT_EQ(form->size(), QSize(415, 240));
    EXPECT_EQ(form->minimumSize(), form->maximumSize()); // not resizable
    const Qt::WindowFlags flags = form->windowFlags();
    EXPECT_TRUE(flags & Qt::WindowMinimizeButtonHint);
    EXPECT_FALSE(flags & Qt::WindowMaximizeButtonHint);

    // One expected widget. The caption is compared only for labels and push buttons, so the other
    // rows leave it empty.
    struct Design {
        const char* name;
        QRect geometry;
        QString caption;
    };
    // Geometry is relative to the parent widget, so a control inside Panel1 counts from the
    // panel's corner: EdtCount at (8, 140) lies at (24, 164) in the window.
    const Design controls[] = {
        {"Memo1", {184, 24, 217, 177}, {}},
        {"Panel1", {16, 24, 153, 177}, {}},
        {"Label2", {8, 96, 85, 16}, QStringLiteral("Marvik")},
        {"Label1", {8, 124, 43, 13}, QStringLiteral("Transmit:")},
        {"EdtCount", {8, 140, 137, 21}, {}},
        {"BtnLoad", {8, 16, 75, 25}, QStringLiteral("Load File")},
        {"btnAbort", {8, 56, 75, 25}, QStringLiteral("Abort")},
        {"ProgressBar1", {16, 217, 385, 9}, {}},
    };
    for (const Design& c : controls) {
        QWidget* w = form->findChild<QWidget*>(QString::fromLatin1(c.name));
        // Stops the test on a missing widget, since the next line dereferences the pointer.
        ASSERT_NE(w, nullptr) << c.name;
        EXPECT_EQ(w->geometry(), c.geometry) << c.name;
        if (auto* label = qobject_cast<QLabel*>(w)) {
            EXPECT_EQ(label->text(), c.caption) << c.name;
        }
        if (auto* button = qobject_cast<QPushButton*>(w)) {
            EXPECT_EQ(button->text(), c.caption) << c.name;
        }
    }
    EXPECT_TRUE(EdtCount()->isReadOnly());
    EXPECT_TRUE(EdtCount()->text().isEmpty());
    EXPECT_EQ(ProgressBar1()->minimum(), 0);
    EXPECT_EQ(ProgressBar1()->maximum(), 1000);
    EXPECT_EQ(ProgressBar1()->value(), 0);
    EXPECT_TRUE(Control<QLabel>("Label2")->font().bold());
    EXPECT_EQ(Control<QFrame>("Panel1")->palette().color(QPalette::Window), QColor(192, 220, 192));
    EXPECT_EQ(Control<QFrame>("Panel1")->frameShadow(), QFrame::Sunken);
    // As drawn, not only as configured: below the counter, inside the panel.
    EXPECT_EQ(form->grab().toImage().pixelColor(150, 195), QColor(192, 220, 192));

    // Tab order: the log, then the panel's controls, then the progress bar.
    const std::vector<QWidget*> named{Memo1(), EdtCount(), BtnLoad(), btnAbort(),
                                      ProgressBar1()};
    std::vector<QWidget*> chain;
    // The focus chain is a ring that also holds widgets not listed here, so those are skipped. A
    // listed widget missing from the ring cannot hang the loop: another round adds the others
    // again and the comparison fails.
    for (QWidget* w = Memo1(); chain.size() < named.size(); w = w->nextInFocusChain())
        if (std::find(named.begin(), named.end(), w) != named.end())
            chain.push_back(w);
    EXPECT_EQ(chain, named);
}

TEST_F(AppTest, TimersAndStartValues)
{
    Start("absent");
    EXPECT_EQ(core->JvThreadTimer1().interval(), std::chrono::milliseconds(1));
    EXPECT_EQ(core->JvThreadTimer1().priority(), QThread::HighestPriority);
    EXPECT_EQ(core->TmrHid().interval(), std::chrono::milliseconds(1));
    EXPECT_EQ(core->tmrEndProg().interval(), std::chrono::milliseconds(1000));
    EXPECT_EQ(core->tmrEndProg().priority(), QThread::LowestPriority);
    EXPECT_EQ(core->Timer1().interval(), std::chrono::milliseconds(200));
    EXPECT_FALSE(core->JvThreadTimer1().isEnabled());
    EXPECT_FALSE(core->TmrHid().isEnabled());
    EXPECT_FALSE(core->tmrEndProg().isEnabled());
    // Of the four timers, this one alone already runs after the start.
    EXPECT_TRUE(core->Timer1().isEnabled());
    EXPECT_FALSE(core->batch().BatchMode);
    EXPECT_EQ(core->batch().StartDelayTicks, 3);
    EXPECT_EQ(core->batch().ResultCode, 0);
    EXPECT_FALSE(core->conn().AmpFound);
    EXPECT_EQ(core->versions().MicroVersionNumber, 0);
}

TEST_F(AppTest, LogLineAddsLinesAndEmptyLines)
{
    Start("absent");
    core->LogLine(QStringLiteral("first"));
    // A null string must still produce a line of its own, not be dropped.
    core->LogLine(QString());
    core->LogLine(QStringLiteral("third"));
    EXPECT_EQ(Log(), (std::vector<std::string>{"first", "", "third"}));
}

TEST_F(AppTest, StripesAreGreyAndTheSameInEveryRun)
{
    Start("absent");
    const QImage first = form->grab().toImage();
    // Destroys the first window so that the second picture comes from a newly built one. The first
    // picture is a separate image and stays valid.
    form.reset();
    Start("absent");
    const QImage second = form->grab().toImage();
    ASSERT_EQ(first.size(), second.size());
    // Left of the panel, where nothing covers the background.
    for (int y = 0; y < first.height(); ++y) {
        // Column 4 is free because the panel and the progress bar both begin at x = 16.
        const QColor c = first.pixelColor(4, y);
        EXPECT_EQ(c.red(), c.green());
        EXPECT_EQ(c.green(), c.blue());
        EXPECT_GE(c.red(), 192);
        EXPECT_LE(c.red(), 223);
        EXPECT_EQ(c, second.pixelColor(4, y)) << "row " << y;
    }
}

// --- Position file ---

class PositionFileTest : public ::testing::Test {
protected:
    // Reuses one file name. WriteOnly truncates, so each call replaces the earlier content, and
    // the QFile destructor flushes and closes before the caller reads. EXPECT is used because
    // ASSERT cannot return from a function with a result.
    QString Write(const QByteArray& content)
    {
        const QString path = dir.filePath(QStringLiteral("halvo-loader.ini"));
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(content);
        return path;
    }
    // Created anew for each test and deleted with its contents afterwards.
    QTemporaryDir dir;
};

TEST_F(PositionFileTest, ReadsDecimalAndHexAndFallsBackToMinusOne)
{
    struct Case {
        QByteArray content;
        int32_t left;
        int32_t top;
    };
    // Section and key names match in any case, and blanks around the value are ignored. Hex needs
    // a 0x or 0X prefix: 0x1F is 16 + 15 = 31. A value must be numeric as a whole, so 12px gives
    // -1, not 12. Keys outside [Position] do not count, and a stored -1 reads the same as a
    // missing key.
    const Case cases[] = {
        {"[Position]\nLeft=120\nTop=80\n", 120, 80},
        {"[Position]\r\nLeft=0\r\nTop=-1\r\n", 0, -1},
        {"[Position]\nLeft=-25\nTop=0x1F\n", -25, 31},
        {"[position]\nleft = 0X10 \nTOP=5000\n", 16, 5000},
        {"[Other]\nLeft=1\n[Position]\nTop=2\n", -1, 2},
        {"[Position]\nLeft=abc\nTop=12px\n", -1, -1},
        {"Left=7\nTop=8\n", -1, -1},
        {"", -1, -1},
    };
    for (const Case& c : cases) {
        const QString path = Write(c.content);
        EXPECT_EQ(ReadPositionValue(path, QStringLiteral("Left")), c.left) << c.content.constData();
        EXPECT_EQ(ReadPositionValue(path, QStringLiteral("Top")), c.top) << c.content.constData();
    }
    EXPECT_EQ(ReadPositionValue(dir.filePath(QStringLiteral("missing.ini")), QStringLiteral("Left")), -1);
}

TEST_F(PositionFileTest, WritingKeepsEverythingElse)
{
    // Left exists only under [Window], where it must stay 5. In [Position], Top is replaced in
    // place, while the new Left goes after Colour and before the blank line that precedes [Tail].
    const QString path = Write("; settings\n[Window]\nLeft=5\n\n[Position]\nTop=1\nColour=red\n\n[Tail]\nx=y\n");
    ASSERT_TRUE(WritePosition(path, 300, 0));
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(),
              QByteArray("; settings\n[Window]\nLeft=5\n\n[Position]\nTop=0\nColour=red\nLeft=300\n\n[Tail]\nx=y\n"));

    const QString fresh = dir.filePath(QStringLiteral("new.ini"));
    // The file does not exist yet, so writing must create it. Neither value is -1, so the reads
    // below cannot pass on the fallback.
    ASSERT_TRUE(WritePosition(fresh, -3, 17));
    EXPECT_EQ(ReadPositionValue(fresh, QStringLiteral("Left")), -3);
    EXPECT_EQ(ReadPositionValue(fresh, QStringLiteral("Top")), 17);
    // A file where a folder should be: the write fails and says so.
    Write("not a folder");
    EXPECT_FALSE(WritePosition(dir.filePath(QStringLiteral("halvo-loader.ini/pos.ini")), 1, 1));
}

} // namespace
} // namespace halvo::test

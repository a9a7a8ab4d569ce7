#include "app/StationWindow.h"

#include <QCloseEvent>
#include <QDateTime>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QTableWidget>
#include <QVBoxLayout>

namespace halvo {

namespace {

// Four tiles of 244 pixels take 976 of the window's 1060, which leaves 84 for gaps, margins and a
// scroll bar.
constexpr int kTileColumns = 4;
constexpr int kTileWidth = 244;
constexpr int kTileHeight = 214;

// Sizes read from across a bench: the state and result largest of all.
constexpr int kTextPoints = 12;
constexpr int kHeaderPoints = 15;
constexpr int kPortPoints = 18;
constexpr int kResultPoints = 22;
constexpr int kMeaningPoints = 14;

QFont Sized(const QFont& base, int points, bool bold = false)
{
    QFont f = base;
    f.setPointSize(points);
    f.setBold(bold);
    return f;
}

QLabel* NamedLabel(const QString& name, QWidget* parent, const QFont& font)
{
    auto* label = new QLabel(parent);
    label->setObjectName(name);
    // Serial strings and file names come from outside: shown as they are,
    // never read as markup.
    label->setTextFormat(Qt::PlainText);
    label->setFont(font);
    return label;
}

// Text on a tile of this colour: white on the strong ones.
QColor TextColour(PortState state)
{
    return state == PortState::Done || state == PortState::Failed ? QColor(Qt::white) : QColor(33, 33, 33);
}

// A running job shows whole seconds, cut and not rounded, to match the one-second tick: 12.9 gives
// "12 s". An ended job keeps a tenth: 12.94 gives "12.9 s".
QString Elapsed(double seconds, bool running)
{
    if (running)
        return QStringLiteral("%1 s").arg(qint64(seconds));
    return QString::number(seconds, 'f', 1) + QStringLiteral(" s");
}

QString ResultText(const WorkerOutcome& job)
{
    const QString code = job.resultText();
    return code.isEmpty() ? job.meaning() : code + u' ' + job.meaning();
}

} // namespace

// The done and failed counts and the table's result cells use these colours too. The switch has no
// default, so a compiler can warn about a missing state; the last return covers a value outside
// the enumeration.
QColor StationWindow::StateColour(PortState state)
{
    switch (state) {
    case PortState::Done: return QColor(46, 125, 50);      // green
    case PortState::Failed: return QColor(198, 40, 40);    // red
    case PortState::Working: return QColor(224, 224, 224); // neutral
    case PortState::Empty: return QColor(245, 245, 245);
    }
    return QColor(245, 245, 245);
}

// The order matters: the controls must exist before anything writes to them, and the timer before
// the first portChanged(), which switches it on or off. Ports the station already knows get their
// tiles here.
StationWindow::StationWindow(Station& station, const StationShown& shown, Dialogs& dialogs, QWidget* parent)
    : QWidget(parent), station_(station), dialogs_(dialogs)
{
    BuildControls(shown);
    seconds_ = station_.clock().makeTimer(std::chrono::seconds(1), QThread::LowestPriority, [this] { SecondsTick(); });
    ShowCounts();
    for (const auto& port : station_.ports())
        portChanged(*port);
}

StationWindow::~StationWindow()
{
    // The timer's callback uses this window's labels and tiles, so the timer goes before any of
    // them is destroyed.
    seconds_.reset();
}

void StationWindow::BuildControls(const StationShown& shown)
{
    setObjectName(QStringLiteral("StationWindow"));
    setWindowTitle(QString::fromLatin1(kStationWindowCaption));
    const QFont base = Sized(font(), kTextPoints);
    setFont(base);
    resize(1060, 900);

    auto* layout = new QVBoxLayout(this);

    // The shift's image and its counts.
    auto* header = new QGridLayout;
    File = NamedLabel(QStringLiteral("StationFile"), this, Sized(base, kHeaderPoints, true));
    File->setText(shown.getVersion ? QStringLiteral("getversion: no image, the versions of every amplifier")
                                   : shown.file);
    File->setTextInteractionFlags(Qt::TextSelectableByMouse);
    Crc = NamedLabel(QStringLiteral("StationCrc"), this, Sized(base, kHeaderPoints));
    Crc->setText(shown.getVersion ? QString() : QStringLiteral("CRC-16 %1").arg(shown.crc));
    Version = NamedLabel(QStringLiteral("StationVersion"), this, Sized(base, kHeaderPoints));
    Version->setText(shown.getVersion      ? QString()
                     : shown.version.isEmpty() ? QStringLiteral("the image names no version")
                                               : QStringLiteral("version %1").arg(shown.version));
    Release = NamedLabel(QStringLiteral("StationRelease"), this, base);
    Release->setText(shown.release);
    Release->setTextInteractionFlags(Qt::TextSelectableByMouse);
    header->addWidget(File, 0, 0, 1, 4);
    header->addWidget(Crc, 1, 0);
    header->addWidget(Version, 1, 1, 1, 3);
    header->addWidget(Release, 3, 0, 1, 4);
    Done = NamedLabel(QStringLiteral("StationDone"), this, Sized(base, kPortPoints, true));
    Failed = NamedLabel(QStringLiteral("StationFailed"), this, Sized(base, kPortPoints, true));
    Yield = NamedLabel(QStringLiteral("StationYield"), this, Sized(base, kPortPoints, true));
    PerHour = NamedLabel(QStringLiteral("StationPerHour"), this, Sized(base, kPortPoints, true));
    QPalette donePalette = Done->palette();
    donePalette.setColor(QPalette::WindowText, StateColour(PortState::Done));
    Done->setPalette(donePalette);
    QPalette failedPalette = Failed->palette();
    failedPalette.setColor(QPalette::WindowText, StateColour(PortState::Failed));
    Failed->setPalette(failedPalette);
    header->addWidget(Done, 2, 0);
    header->addWidget(Failed, 2, 1);
    header->addWidget(Yield, 2, 2);
    header->addWidget(PerHour, 2, 3);
    layout->addLayout(header);

    // One tile per port, in the order the ports were first seen.
    Board = new QWidget;
    Board->setObjectName(QStringLiteral("StationBoard"));
    BoardGrid = new QGridLayout(Board);
    BoardGrid->setAlignment(Qt::AlignTop | Qt::AlignLeft);
    auto* scroll = new QScrollArea(this);
    scroll->setWidget(Board);
    scroll->setWidgetResizable(true);
    scroll->setFocusPolicy(Qt::NoFocus);
    layout->addWidget(scroll, 4);

    Results = new QTableWidget(0, 5, this);
    Results->setObjectName(QStringLiteral("StationResults"));
    Results->setHorizontalHeaderLabels({QStringLiteral("Time"), QStringLiteral("Port"), QStringLiteral("Serial"),
                                        QStringLiteral("Result"), QStringLiteral("Seconds")});
    Results->verticalHeader()->setVisible(false);
    Results->horizontalHeader()->setStretchLastSection(true);
    Results->setEditTriggers(QAbstractItemView::NoEditTriggers);
    Results->setSelectionBehavior(QAbstractItemView::SelectRows);
    Results->setColumnWidth(0, 110);
    Results->setColumnWidth(1, 120);
    Results->setColumnWidth(2, 180);
    Results->setColumnWidth(3, 320);
    layout->addWidget(Results, 1);

    auto* bottom = new QHBoxLayout;
    Message = NamedLabel(QStringLiteral("StationMessage"), this, base);
    Message->setWordWrap(true);
    bottom->addWidget(Message, 1);
    BtnStop = new QPushButton(QStringLiteral("&Stop"), this);
    BtnStop->setObjectName(QStringLiteral("BtnStop"));
    BtnStop->setFont(Sized(base, kHeaderPoints, true));
    BtnStop->setMinimumSize(220, 48);
    BtnStop->setToolTip(QStringLiteral("No new job starts; the running jobs end (Alt+S). Press again to abort them."));
    connect(BtnStop, &QPushButton::clicked, this, [this] { StopClick(); });
    bottom->addWidget(BtnStop);
    layout->addLayout(bottom);

    // The keyboard reaches Stop first, then the results.
    setTabOrder(BtnStop, Results);
    BtnStop->setFocus();
}

// Builds the tile on the first call for a port name and finds it again later. Tiles are not
// removed, so a port keeps its place on the board. References into a std::map stay valid as it
// grows, so the caller may hold the one returned.
StationWindow::Tile& StationWindow::TileOf(const StationPort& port)
{
    auto found = tiles_.find(port.port);
    if (found != tiles_.end())
        return found->second;
    // This inserts the entry with null pointers, which the lines below fill; the index further
    // down counts on it being in the map already.
    Tile& tile = tiles_[port.port];
    const QString name = QStringLiteral("tile-") + port.port;
    tile.frame = new QFrame(Board);
    tile.frame->setObjectName(name);
    tile.frame->setFrameStyle(QFrame::Box | QFrame::Plain);
    // Without this the frame would not paint its Window colour, and the state colours set in
    // ShowTile() would not show.
    tile.frame->setAutoFillBackground(true);
    tile.frame->setFixedSize(kTileWidth, kTileHeight);
    auto* column = new QVBoxLayout(tile.frame);
    column->setSpacing(2);
    const QFont base = font();
    tile.port = NamedLabel(name + QStringLiteral("-port"), tile.frame, Sized(base, kPortPoints, true));
    tile.serial = NamedLabel(name + QStringLiteral("-serial"), tile.frame, base);
    tile.phase = NamedLabel(name + QStringLiteral("-phase"), tile.frame, base);
    tile.progress = new QProgressBar(tile.frame);
    tile.progress->setObjectName(name + QStringLiteral("-progress"));
    tile.progress->setRange(0, 1000);
    tile.progress->setTextVisible(false);
    tile.progress->setFixedHeight(14);
    tile.elapsed = NamedLabel(name + QStringLiteral("-elapsed"), tile.frame, base);
    tile.result = NamedLabel(name + QStringLiteral("-result"), tile.frame, Sized(base, kResultPoints, true));
    tile.meaning = NamedLabel(name + QStringLiteral("-meaning"), tile.frame, Sized(base, kMeaningPoints, true));
    tile.meaning->setWordWrap(true);
    for (QWidget* w : {static_cast<QWidget*>(tile.port), static_cast<QWidget*>(tile.serial),
                       static_cast<QWidget*>(tile.phase), static_cast<QWidget*>(tile.progress),
                       static_cast<QWidget*>(tile.elapsed), static_cast<QWidget*>(tile.result),
                       static_cast<QWidget*>(tile.meaning)})
        column->addWidget(w);
    column->addStretch(1);
    // The new tile is already counted, hence the minus one. The sixth tile has index 5 and lands
    // in row 1, column 1.
    const int index = int(tiles_.size()) - 1;
    BoardGrid->addWidget(tile.frame, index / kTileColumns, index % kTileColumns);
    return tile;
}

void StationWindow::ShowTile(Tile& tile, const StationPort& port)
{
    const WorkerOutcome& job = port.job;
    const PortState state = port.state();
    tile.port->setText(port.port);
    tile.serial->setText(port.amp.usbSerial.isEmpty() ? QStringLiteral("(no USB serial)") : port.amp.usbSerial);
    tile.elapsed->setText(port.jobs > 0 ? Elapsed(station_.seconds(port), port.running()) : QString());
    tile.meaning->clear();
    switch (state) {
    case PortState::Working: {
        const QString phase = job.phase ? job.phaseName() : QStringLiteral("starting");
        tile.phase->setText(job.phase == Phase::Programming
                                ? QStringLiteral("%1 %2 %").arg(phase).arg(job.progress / 10)
                                : phase);
        tile.progress->setValue(job.progress);
        tile.result->setText(QStringLiteral("working"));
        break;
    }
    case PortState::Done:
        tile.phase->setText(job.versionAfter.isEmpty() ? job.phaseName() : QStringLiteral("now runs %1").arg(job.versionAfter));
        tile.progress->setValue(1000);
        tile.result->setText(QStringLiteral("done"));
        break;
    case PortState::Failed:
        tile.phase->setText(job.phaseName());
        tile.progress->setValue(job.progress);
        tile.result->setText(job.resultText().isEmpty() ? QStringLiteral("failed")
                                                        : QStringLiteral("failed ") + job.resultText());
        tile.meaning->setText(job.meaning());
        break;
    case PortState::Empty:
        tile.phase->setText(port.jobs == 0 ? QString()
                                           : QStringLiteral("last: %1").arg(job.succeeded() ? QStringLiteral("done")
                                                                                            : ResultText(job)));
        tile.progress->setValue(0);
        tile.result->setText(port.machine.present() ? QStringLiteral("left alone") : QStringLiteral("empty"));
        break;
    }
    QPalette palette = tile.frame->palette();
    palette.setColor(QPalette::Window, StateColour(state));
    palette.setColor(QPalette::WindowText, TextColour(state));
    tile.frame->setPalette(palette);
}

// Yield and rate are optional values: until the station can give one, the label shows a dash. A
// yield of 97.44 reads "Yield 97.4 %".
void StationWindow::ShowCounts()
{
    const StationCounts& counts = station_.counts();
    Done->setText(QStringLiteral("Done %1").arg(counts.done));
    Failed->setText(QStringLiteral("Failed %1").arg(counts.failed));
    const std::optional<double> yield = counts.yieldPercent();
    Yield->setText(yield ? QStringLiteral("Yield %1 %").arg(*yield, 0, 'f', 1) : QStringLiteral("Yield -"));
    const std::optional<double> perHour = station_.perHour();
    PerHour->setText(perHour ? QStringLiteral("%1 per hour").arg(*perHour, 0, 'f', 0) : QStringLiteral("- per hour"));
}

// Touches only the elapsed label of running ports; the rest of a tile changes through
// portChanged(). No job event is needed for the rate to be redrawn.
void StationWindow::SecondsTick()
{
    for (const auto& port : station_.ports())
        if (port->running())
            TileOf(*port).elapsed->setText(Elapsed(station_.seconds(*port), true));
    ShowCounts();
}

void StationWindow::portChanged(const StationPort& port)
{
    ShowTile(TileOf(port), port);
    // Ticks are needed only while a job runs, so each change decides anew. The test covers a call
    // while the timer does not exist.
    if (seconds_)
        seconds_->setEnabled(station_.running() > 0);
}

void StationWindow::jobEnded(const StationPort& port)
{
    const WorkerOutcome& job = port.job;
    Results->insertRow(0);
    const QStringList cells = {QDateTime::currentDateTime().toString(QStringLiteral("HH:mm:ss")), port.port,
                               job.amp.usbSerial, ResultText(job), QString::number(job.seconds.count(), 'f', 1)};
    for (int c = 0; c < cells.size(); ++c) {
        auto* item = new QTableWidgetItem(cells[c]);
        if (c == 3)
            item->setForeground(StateColour(job.succeeded() ? PortState::Done : PortState::Failed));
        Results->setItem(0, c, item);
    }
    // Rows go from the bottom, where the oldest are: with the 201st job the first one drops out.
    while (Results->rowCount() > kResultRows)
        Results->removeRow(Results->rowCount() - 1);
    ShowCounts();
}

void StationWindow::said(const QString& text)
{
    Message->setText(text);
}

// After a plain stop the button stays enabled, because its next press is the way to abort. After
// an abort there is nothing left to ask for, so it is disabled.
void StationWindow::stopping(bool aborting)
{
    if (aborting) {
        BtnStop->setText(QStringLiteral("Aborting..."));
        BtnStop->setEnabled(false);
        Message->setText(QStringLiteral("Aborting the running jobs: each ends with -4"));
        return;
    }
    BtnStop->setText(QStringLiteral("&Abort running jobs"));
    Message->setText(QStringLiteral("Stopping: no new job starts; the running jobs end first"));
}

void StationWindow::ended()
{
    // Must come before close(), which calls closeEvent() at once: with over_ still false the event
    // would be ignored and taken as a press of Stop.
    over_ = true;
    BtnStop->setEnabled(false);
    Message->setText(QStringLiteral("The station has ended"));
    close();
}

// The station's state decides what a press means: the first one stops, a later one asks and then
// aborts, and once an abort runs or the station has ended it does nothing.
void StationWindow::StopClick()
{
    if (over_ || station_.aborting())
        return;
    if (!station_.stopping()) {
        station_.stop();
        return;
    }
    if (dialogs_.question(QStringLiteral("Abort the %1 running job(s)? Each ends with -4, and its amplifier "
                                         "must be programmed again.")
                              .arg(station_.running())))
        station_.abort();
}

void StationWindow::closeEvent(QCloseEvent* e)
{
    if (over_) {
        e->accept();
        return;
    }
    // Closing is Stop: the window goes once the running jobs have ended.
    e->ignore();
    // Closing a second time while jobs still run therefore brings up the abort question.
    StopClick();
}

} // namespace halvo

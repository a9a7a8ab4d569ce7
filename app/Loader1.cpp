#include "app/Loader1.h"

#include "app/PositionFile.h"
#include "app/ResultFiles.h"
#include "link/LinkPump.h"
#include "services/SerialService.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>

#include <cstdio>

namespace halvo {

namespace {
const QStringList kFontFamilies{QStringLiteral("MS Sans Serif"), QStringLiteral("Liberation Sans"),
                                QStringLiteral("Arial"), QStringLiteral("DejaVu Sans Condensed")};
} // namespace

bool IsHeadlessPlatform()
{
    const QString platform = QGuiApplication::platformName();
    return platform == QLatin1String("offscreen") || platform == QLatin1String("minimal");
}

TForm1::TForm1(Clock& clock, HidController& controller, Dialogs& dialogs, const QStringList& arguments,
               JobEvents* events, const QString& amp, QWidget* parent)
    : QWidget(parent),
      clock_(clock),
      controller_(controller),
      dialogs_(dialogs),
      jvThreadTimer1_(clock.makeTimer(std::chrono::milliseconds(1), QThread::HighestPriority,
                                      [this] { Guarded([this] { TmrMotorolaTimer(); }); })),
      tmrEndProg_(clock.makeTimer(std::chrono::milliseconds(1000), QThread::LowestPriority,
                                  [this] { Guarded([this] { tmrEndProgTimer(); }); })),
      tmrHid_(clock.makeTimer(std::chrono::milliseconds(1), QThread::NormalPriority,
                              [this] { Guarded([this] { TmrHidTimer(); }); })),
      timer1_(clock.makeTimer(std::chrono::milliseconds(200), QThread::LowestPriority,
                              [this] { Guarded([this] { Timer1Timer(); }); })),
      conn_(controller),
      waits_(link_, *tmrEndProg_, eventPump_),
      ctx_{conn_, link_, header_, waits_, *jvThreadTimer1_, [this](const std::string& s) { LogLine(QString::fromStdString(s)); }},
      jobs_(ctx_, dialogs, versions_, serial_, batch_, *tmrHid_, *tmrEndProg_, MakeJobWindow(),
            events ? *events : noEvents_),
      discovery_(conn_, link_, *jvThreadTimer1_, jobs_, [this](const QString& s) { LogLine(s); })
{
    waits_.cancelled = [this] { return closing_; };
    BuildControls();
    // Timer1 is the one timer running from the start.
    timer1_->setEnabled(true);
    FormCreate(arguments);

    controller_.setEvents({
        [this](const HidDevicePtr& d) { Guarded([&] { JvHidDeviceController1Arrival(d); }); },
        [this](const HidDevicePtr& d) { Guarded([&] { JvHidDeviceController1Removal(d); }); },
        [this](const HidDevicePtr& d) { Guarded([&] { PassedOver(d); }); },
    });
    startServer_ = std::make_unique<StartMessageServer>(this, [this](const QString& line) { LogLine(line); }, amp);
}

TForm1::~TForm1()
{
    // The timers stop before the state they tick on goes away.
    jvThreadTimer1_.reset();
    tmrHid_.reset();
    tmrEndProg_.reset();
    timer1_.reset();
}

JobWindow TForm1::MakeJobWindow()
{
    JobWindow w;
    w.log = [this](const QString& text) { LogLine(text); };
    w.progress = [this](int position) { ProgressBar1->setValue(position); };
    w.counter = [this](const QString& text) { EdtCount->setText(text); };
    w.enableLoad = [this](bool on) { BtnLoad->setEnabled(on); };
    w.toFront = [this] {
        if (!IsHeadlessPlatform()) {
            raise();
            activateWindow();
        }
    };
    w.endWithoutResult = [this](const QString& why) { EndWithoutResult(why); };
    w.later = [this](std::function<void()> fn) {
        QTimer::singleShot(0, this, [this, fn = std::move(fn)] { Guarded(fn); });
    };
    return w;
}

void TForm1::BuildControls()
{
    setWindowTitle(QString::fromLatin1(kWindowCaption));
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint);
    setFixedSize(415, 240);
    // The design's font, or one of its metric-alike stand-ins, so that captions
    // fit the design's label sizes.
    QFont font;
    font.setFamilies(kFontFamilies);
    font.setPixelSize(10);
    setFont(font);
    setBackgroundRole(QPalette::Button);

    Memo1 = new QPlainTextEdit(this);
    Memo1->setObjectName(QStringLiteral("Memo1"));
    Memo1->setGeometry(184, 24, 217, 177);
    Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    Memo1->setLineWrapMode(QPlainTextEdit::WidgetWidth);

    Panel1 = new QFrame(this);
    Panel1->setObjectName(QStringLiteral("Panel1"));
    Panel1->setGeometry(16, 24, 153, 177);
    Panel1->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    // Its own role: the form's button-face role would otherwise be inherited.
    Panel1->setBackgroundRole(QPalette::Window);
    Panel1->setAutoFillBackground(true);
    QPalette panelPalette = Panel1->palette();
    panelPalette.setColor(QPalette::Window, QColor(192, 220, 192));
    Panel1->setPalette(panelPalette);

    Label2 = new QLabel(QStringLiteral("Marvik"), Panel1);
    Label2->setObjectName(QStringLiteral("Label2"));
    Label2->setGeometry(8, 96, 85, 16);
    QFont bold = font;
    bold.setPixelSize(13);
    bold.setBold(true);
    Label2->setFont(bold);

    Label1 = new QLabel(QStringLiteral("Transmit:"), Panel1);
    Label1->setObjectName(QStringLiteral("Label1"));
    Label1->setGeometry(8, 124, 43, 13);

    EdtCount = new QLineEdit(Panel1);
    EdtCount->setObjectName(QStringLiteral("EdtCount"));
    EdtCount->setGeometry(8, 140, 137, 21);
    EdtCount->setReadOnly(true);

    BtnLoad = new QPushButton(QStringLiteral("Load File"), Panel1);
    BtnLoad->setObjectName(QStringLiteral("BtnLoad"));
    BtnLoad->setGeometry(8, 16, 75, 25);
    connect(BtnLoad, &QPushButton::clicked, this, [this] { Guarded([this] { BtnLoadClick(); }); });

    btnAbort = new QPushButton(QStringLiteral("Abort"), Panel1);
    btnAbort->setObjectName(QStringLiteral("btnAbort"));
    btnAbort->setGeometry(8, 56, 75, 25);
    connect(btnAbort, &QPushButton::clicked, this, [this] { Guarded([this] { btnAbortClick(); }); });

    ProgressBar1 = new QProgressBar(this);
    ProgressBar1->setObjectName(QStringLiteral("ProgressBar1"));
    ProgressBar1->setGeometry(16, 217, 385, 9);
    ProgressBar1->setRange(0, 1000);
    ProgressBar1->setTextVisible(false);
    ProgressBar1->setValue(0);

    setTabOrder(Memo1, EdtCount);
    setTabOrder(EdtCount, BtnLoad);
    setTabOrder(BtnLoad, btnAbort);
    setTabOrder(btnAbort, ProgressBar1);
}

void TForm1::FormCreate(const QStringList& arguments)
{
    link_.SendState = SendStep::Announce;
    link_.ReceiveState = ReceiveStep::Idle;
    serial_.SerialStep = SerialStepKind::Evaluate;
    link_.SendPending = false;
    link_.ReplyReady = false;
    link_.SerialSent = SerialSending::None;
    batch_.StartDelayTicks = 3;
    batch_.CloseRequested = false;
    batch_.CommandArg.clear();
    conn_.AmpFound = false;
    batch_.BatchMode = false;
    ProgressBar1->setValue(0);
    DeleteResultFiles();
    if (arguments.size() > 1) {
        batch_.CommandArg = arguments.at(1);
        batch_.BatchMode = true;
    }
}

void TForm1::LogLine(const QString& text)
{
    Memo1->appendPlainText(text);
    const QByteArray bytes = text.toLocal8Bit();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

template <typename F> void TForm1::Guarded(F&& f)
{
    try {
        f();
    } catch (const ERunCancelled&) {
        // The window closed under a running operation: nothing left to report.
    } catch (const std::exception& e) {
        ReportError(QString::fromLocal8Bit(e.what()));
    } catch (...) {
        ReportError(QStringLiteral("Unexpected error"));
    }
}

void TForm1::ReportError(const QString& text)
{
    if (batch_.BatchMode || closing_) {
        LogLine(text);
        std::fprintf(stderr, "halvo-loader: %s\n", qPrintable(text));
    } else {
        dialogs_.message(text);
    }
}

// --- Timers ---

void TForm1::TmrMotorolaTimer()
{
    MainPumpTick(link_, conn_.AmpDevice.get(), conn_.DeviceOpen, ctx_.log);
}

// Batch mode: the start on the third tick, the close once a job asked for it.
void TForm1::Timer1Timer()
{
    jobs_.BatchTick();
    if (batch_.BatchMode && batch_.StartDelayTicks > 0) {
        if (--batch_.StartDelayTicks == 0)
            QCoreApplication::postEvent(this, new StartJobEvent(0, 0));
    }
    if (batch_.CloseRequested) {
        // A result file that cannot be written is reported once; the run still
        // ends, or a calling program would wait for ever.
        jobs_.WriteErrorFile();
        close();
    }
}

// --- Start message ---

bool TForm1::event(QEvent* e)
{
    if (e->type() == StartJobEvent::kType) {
        const auto& start = static_cast<const StartJobEvent&>(*e);
        Guarded([&] { jobs_.StartMessage(start.lParam); });
        return true;
    }
    return QWidget::event(e);
}

void TForm1::EndWithoutResult(const QString& why)
{
    std::fprintf(stderr, "halvo-loader: %s\n", qPrintable(why));
    std::fprintf(stderr, "halvo-loader: the job ended without a result; no result file was written\n");
    endedWithoutResult_ = true;
    close();
}

int TForm1::exitStatus() const
{
    if (!batch_.BatchMode)
        return ExitOk;
    if (endedWithoutResult_ || !batch_.CloseRequested)
        return ExitUsage;
    return jobs_.Succeeded() ? ExitOk : ExitFailed;
}

// --- Window events ---

void TForm1::showEvent(QShowEvent* e)
{
    QWidget::showEvent(e);
    if (!shownOnce_) {
        shownOnce_ = true;
        FormShow();
    }
}

void TForm1::FormShow()
{
    const QString path = PositionFilePath();
    storedLeft_ = ReadPositionValue(path, QStringLiteral("Left"));
    storedTop_ = ReadPositionValue(path, QStringLiteral("Top"));
    if (storedLeft_ >= 0 && storedTop_ >= 0) {
        move(storedLeft_, storedTop_);
    } else if (storedLeft_ >= 0 || storedTop_ >= 0) {
        // One coordinate alone: the other stays where the system puts the window,
        // which it has done only once the window is on the screen.
        positionPending_ = true;
    }
}

void TForm1::ApplyStoredPosition()
{
    move(storedLeft_ >= 0 ? storedLeft_ : x(), storedTop_ >= 0 ? storedTop_ : y());
}

void TForm1::paintEvent(QPaintEvent*)
{
    if (positionPending_) {
        positionPending_ = false;
        QTimer::singleShot(0, this, [this] { ApplyStoredPosition(); });
    }
    QPainter painter(this);
    const int outerHeight = frameGeometry().height();
    const int clientWidth = width();
    for (int y = 0; y < outerHeight; ++y) {
        const int g = 192 + stripes_.next32();
        painter.setPen(QColor(g, g, g));
        painter.drawLine(0, y, clientWidth - 1, y);
    }
}

void TForm1::closeEvent(QCloseEvent* e)
{
    Guarded([this] { FormClose(); });
    e->accept();
}

void TForm1::FormClose()
{
    // A run still waiting inside the event loop ends at its next pass, before it
    // can touch the device handed back below; nothing held starts any more.
    closing_ = true;
    jobs_.WindowClosing();
    const QString path = PositionFilePath();
    if (!WritePosition(path, x(), y()) && !positionFailureReported_) {
        // Reported once; the window closes and the device goes back all the same.
        positionFailureReported_ = true;
        const QString text = QStringLiteral("Unable to write to %1").arg(path);
        if (batch_.BatchMode)
            LogLine(text);
        else
            dialogs_.message(text);
    }
    conn_.HandBack();
}

} // namespace halvo

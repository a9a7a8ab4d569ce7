#include "app/Loader1.h"

#include "app/PositionFile.h"
#include "app/ResultFiles.h"
#include "link/LinkPump.h"

#include <QCloseEvent>
#include <QCoreApplication>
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

TForm1::TForm1(HidController& controller, Dialogs& dialogs, const QStringList& arguments, QWidget* parent)
    : QWidget(parent),
      conn(controller),
      image(std::make_unique<FirmwareImage>()),
      controller_(controller),
      dialogs_(dialogs),
      jvThreadTimer1_(std::make_unique<TickTimer>(std::chrono::milliseconds(1), QThread::HighestPriority,
                                                  [this] { Guarded([this] { TmrMotorolaTimer(); }); })),
      tmrEndProg_(std::make_unique<QtTimer>(1000, [this] { Guarded([this] { tmrEndProgTimer(); }); })),
      tmrHid_(std::make_unique<TickTimer>(std::chrono::milliseconds(1), QThread::NormalPriority,
                                          [this] { Guarded([this] { TmrHidTimer(); }); })),
      timer1_(std::make_unique<QtTimer>(200, [this] { Guarded([this] { Timer1Timer(); }); })),
      waits_(link, *tmrEndProg_, eventPump_),
      ctx_{conn, link, header, waits_, *jvThreadTimer1_, [this](const std::string& s) { LogLine(s); }},
      serialService_(ctx_, *tmrHid_, serial, AbortPressed)
{
    waits_.cancelled = [this] { return closing_; };
    BuildControls();
    // Timer1 is the one timer running from the start.
    timer1_->setEnabled(true);
    FormCreate(arguments);

    controller_.setEvents({
        [this](const HidDevicePtr& d) { Guarded([&] { JvHidDeviceController1Arrival(d); }); },
        [this](const HidDevicePtr& d) { Guarded([&] { JvHidDeviceController1Removal(d); }); },
    });
    startServer_ = std::make_unique<StartMessageServer>(this, [this](const QString& line) {
        LogLine(QStringLiteral("Ignored a start message that is not one: ") + line);
    });
}

TForm1::~TForm1()
{
    // The timer threads stop before the state they tick on goes away.
    jvThreadTimer1_.reset();
    tmrHid_.reset();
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
    link.SendState = 0;
    link.ReceiveState = 0;
    serial.SerialStep = 0;
    link.SendPending = false;
    link.ReplyReady = false;
    link.SerialSent = 0;
    batch.StartDelayTicks = 3;
    batch.CloseRequested = false;
    batch.CommandArg.clear();
    FirmwareFileName.clear();
    conn.AmpFound = false;
    PendingFileName.clear();
    batch.BatchMode = false;
    ProgressBar1->setValue(0);
    DeleteResultFiles();
    if (arguments.size() > 1) {
        batch.CommandArg = arguments.at(1);
        batch.BatchMode = true;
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
    if (batch.BatchMode || closing_) {
        LogLine(text);
        std::fprintf(stderr, "halvo-loader: %s\n", qPrintable(text));
    } else {
        dialogs_.message(text);
    }
}

// --- Exchanges never interleave: both pumps share one LinkState. ---

void TForm1::RunOrHold(std::function<void()> job)
{
    if (exchangeBusy_) {
        held_.push_back(std::move(job));
        return;
    }
    job();
}

void TForm1::EndExchange()
{
    if (serialServiceRunning_)
        return;
    exchangeBusy_ = false;
    if (!held_.empty())
        QTimer::singleShot(0, this, [this] { Guarded([this] { RunHeld(); }); });
}

void TForm1::RunHeld()
{
    if (exchangeBusy_ || held_.empty() || closing_)
        return;
    std::function<void()> job = std::move(held_.front());
    held_.pop_front();
    job();
}

// --- Timers ---

void TForm1::TmrMotorolaTimer()
{
    MainPumpTick(link, conn.AmpDevice.get(), conn.DeviceOpen, ctx_.log);
}

void TForm1::TmrHidTimer()
{
    serialService_.TmrHidTimer();
    if (serialServiceRunning_ && !tmrHid_->isEnabled()) {
        serialServiceRunning_ = false;
        EndExchange();
    }
}

// --- Start message ---

bool TForm1::event(QEvent* e)
{
    if (e->type() == StartJobEvent::kType) {
        const auto& start = static_cast<const StartJobEvent&>(*e);
        Guarded([&] { WM_START_JOB_Handler(start); });
        return true;
    }
    return QWidget::event(e);
}

void TForm1::WM_START_JOB_Handler(const StartJobEvent& e)
{
    if (e.lParam == 0)
        RunOrHold([this] { LoadAndProgramExchange(); });
    else if (e.lParam == 1)
        StartSerialService();
}

void TForm1::StartSerialService()
{
    AbortPressed = false;
    // Waiting for the amplifier is no exchange: others may run meanwhile.
    waits_.SpinUntil([this] { return conn.AmpFound; });
    RunOrHold([this] {
        ExchangeScope scope(*this);
        serialServiceRunning_ = serialService_.Start();
    });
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
    const int32_t left = ReadPositionValue(path, QStringLiteral("Left"));
    if (left >= 0)
        move(left, y());
    const int32_t top = ReadPositionValue(path, QStringLiteral("Top"));
    if (top >= 0)
        move(x(), top);
}

void TForm1::paintEvent(QPaintEvent*)
{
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
    // can touch the device handed back below.
    closing_ = true;
    const QString path = PositionFilePath();
    if (!WritePosition(path, x(), y()) && !positionFailureReported_) {
        // Reported once; the window closes and the device goes back all the same.
        positionFailureReported_ = true;
        const QString text = QStringLiteral("Unable to write to %1").arg(path);
        if (batch.BatchMode)
            LogLine(text);
        else
            dialogs_.message(text);
    }
    conn.HandBack();
}

} // namespace halvo

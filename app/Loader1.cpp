#include "app/Loader1.h"

#include "app/PositionFile.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>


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

TForm1::TForm1(AmpCore& core, QWidget* parent) : QWidget(parent), core_(core)
{
    BuildControls();
    ProgressBar1->setValue(0);
    CoreView view;
    view.log = [this](const QString& text) { Memo1->appendPlainText(text); };
    view.progress = [this](int position) { ProgressBar1->setValue(position); };
    view.counter = [this](const QString& text) { EdtCount->setText(text); };
    view.loadEnabled = [this](bool on) { BtnLoad->setEnabled(on); };
    view.toFront = [this] {
        if (!IsHeadlessPlatform()) {
            raise();
            activateWindow();
        }
    };
    view.close = [this] { close(); };
    core_.setView(std::move(view));
}

TForm1::~TForm1()
{
    // The core outlives its window: it shows nothing from now on.
    core_.setView({});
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
    connect(BtnLoad, &QPushButton::clicked, this, [this] { BtnLoadClick(); });

    btnAbort = new QPushButton(QStringLiteral("Abort"), Panel1);
    btnAbort->setObjectName(QStringLiteral("btnAbort"));
    btnAbort->setGeometry(8, 56, 75, 25);
    connect(btnAbort, &QPushButton::clicked, this, [this] { btnAbortClick(); });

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

void TForm1::paintEvent(QPaintEvent* e)
{
    if (positionPending_) {
        positionPending_ = false;
        QTimer::singleShot(0, this, [this] { ApplyStoredPosition(); });
    }
    QPainter painter(this);
    const int outerHeight = frameGeometry().height();
    const int clientWidth = width();
    // Every paint draws a fresh pattern: each row takes its grey from the
    // generator, whether or not the paint reaches it. Only the rows the paint
    // reaches are drawn: a child's update (the progress bar, a thousand
    // times a run) repaints only the rows under it.
    const QRect area = e->rect();
    for (int y = 0; y < outerHeight; ++y) {
        const int g = 192 + stripes_.next32();
        if (y < area.top() || y > area.bottom())
            continue;
        painter.setPen(QColor(g, g, g));
        painter.drawLine(0, y, clientWidth - 1, y);
    }
}

void TForm1::closeEvent(QCloseEvent* e)
{
    core_.Guarded([this] { FormClose(); });
    e->accept();
}

void TForm1::FormClose()
{
    // A run still waiting inside the event loop ends at its next pass, before
    // anything below can run inside a box's loop.
    core_.Close();
    const QString path = PositionFilePath();
    if (!WritePosition(path, x(), y()) && !positionFailureReported_) {
        // Reported once; the window closes and the device goes back all the same.
        positionFailureReported_ = true;
        const QString text = QStringLiteral("Unable to write to %1").arg(path);
        if (core_.batch().BatchMode)
            core_.LogLine(text);
        else
            core_.dialogs().message(text);
    }
}

} // namespace halvo

#pragma once
// TForm1, the main window: a view of one amplifier core (core/AmpCore.h). It
// shows the core's log, progress, counter and button states, forwards the
// operator's clicks to it, and answers its message boxes and file prompts
// through the dialog seam; it owns no job or link state. Its own work is the
// window's: its design, its start and end, the position file and the
// background.

#include "app/WindowModule.h"
#include "core/AmpCore.h"
#include "core/Dialogs.h"

#include <QWidget>

#include <cstdint>
#include <random>

class QFrame;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;

namespace halvo {

// The stripes of the background: the same grey levels in every run.
class StripeGenerator {
public:
    int next32() { return int(engine_() % 32); }

private:
    std::minstd_rand engine_{1};
};

// Qt's platforms without a screen: nobody sees the window, nobody can close it.
bool IsHeadlessPlatform();

class TForm1 : public QWidget {
public:
    // Shows `core` from now on.
    explicit TForm1(AmpCore& core, QWidget* parent = nullptr);
    ~TForm1() override;

    AmpCore& core() { return core_; }

    // The controls' handlers: the clicks go to the core.
    void BtnLoadClick() { core_.BtnLoadClick(); }
    void btnAbortClick() { core_.btnAbortClick(); }

protected:
    void showEvent(QShowEvent* e) override;
    void paintEvent(QPaintEvent* e) override;
    void closeEvent(QCloseEvent* e) override;

private:
    void BuildControls();
    void FormShow();
    void FormClose();
    // The operator's window position, once the system has placed the window.
    void ApplyStoredPosition();

    // Controls, named as the system names them (also their objectName).
    QPlainTextEdit* Memo1;
    QFrame* Panel1;
    QLabel* Label2;
    QLabel* Label1;
    QLineEdit* EdtCount;
    QPushButton* BtnLoad;
    QPushButton* btnAbort;
    QProgressBar* ProgressBar1;

    AmpCore& core_;
    StripeGenerator stripes_;
    bool shownOnce_ = false;
    bool positionPending_ = false; // one stored coordinate waits for the system's placement
    int32_t storedLeft_ = -1;
    int32_t storedTop_ = -1;
    bool positionFailureReported_ = false;
};

} // namespace halvo

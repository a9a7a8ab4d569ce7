#pragma once
// Whole-program tests: a real amplifier core shown in a real TForm1 on Qt's
// offscreen platform, against the simulated amplifier, on virtual time unless
// a test asks for the machine's own; dialogs are answered by the test. A test
// may run the core alone, as a headless run does.

#include "app/Loader1.h"
#include "app/StartMessage.h"
#include "core/AmpCore.h"
#include "core/Dialogs.h"
#include "link/QtGlue.h"
#include "sim/SimController.h"
#include "tests/support/VirtualClock.h"
#include "tools/SampleFirmware.h"

#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace halvo::test {

class ScriptedDialogs : public Dialogs {
public:
    std::vector<QString> messages;
    std::deque<QString> fileAnswers;   // an empty answer cancels
    std::vector<QString> fileInitials;
    QString fileTitle, fileFilter;
    // Runs while the file dialog is open, as the event loop runs under a real one.
    std::function<void()> whileFileDialogOpen;
    std::vector<QString> questions;
    std::deque<bool> questionAnswers;   // none left: No

    void message(const QString& text) override { messages.push_back(text); }
    std::optional<QString> openFile(const QString& title, const QString& filter, const QString& initial) override
    {
        fileTitle = title;
        fileFilter = filter;
        fileInitials.push_back(initial);
        if (whileFileDialogOpen)
            whileFileDialogOpen();
        const QString answer = fileAnswers.empty() ? QString() : fileAnswers.front();
        if (!fileAnswers.empty())
            fileAnswers.pop_front();
        if (answer.isEmpty())
            return std::nullopt;
        return answer;
    }
    bool question(const QString& text) override
    {
        questions.push_back(text);
        const bool yes = !questionAnswers.empty() && questionAnswers.front();
        if (!questionAnswers.empty())
            questionAnswers.pop_front();
        return yes;
    }
};

class AppTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Creates the core and its window with these knobs and command-line
    // arguments (after the program name), shows it and lets the controller
    // announce the amplifier.
    void Start(const std::string& knobs, const QStringList& args = {});
    // A new window on the same amplifier, as the next process of a calling
    // program would find it.
    void StartAgain(const QStringList& args = {});
    // Runs the event loop until `done` holds or `timeoutMs` passed on the test's
    // clock; false on time-out. A virtual-time test also gives up after a minute
    // of the machine's time in which nothing happened.
    bool RunUntil(const std::function<bool()>& done, int timeoutMs);
    // Runs the event loop for a while.
    void RunFor(int ms);
    // Until the core has closed (batch mode): its window, when it has one.
    bool RunUntilClosed(int timeoutMs);
    // The window's controls, by their names.
    template <typename T> T* Control(const char* name) const
    {
        T* control = form->findChild<T*>(QString::fromLatin1(name));
        EXPECT_NE(control, nullptr) << name;
        return control;
    }
    QPushButton* BtnLoad() const { return Control<QPushButton>("BtnLoad"); }
    QPushButton* btnAbort() const { return Control<QPushButton>("btnAbort"); }
    QLineEdit* EdtCount() const { return Control<QLineEdit>("EdtCount"); }
    QProgressBar* ProgressBar1() const { return Control<QProgressBar>("ProgressBar1"); }
    QPlainTextEdit* Memo1() const { return Control<QPlainTextEdit>("Memo1"); }

    // Milliseconds on the test's clock since the window was made.
    int64_t ElapsedMs() const;
    // Until the amplifier has arrived and its version query has ended.
    bool WaitForArrival(int timeoutMs = 8000);

    // A firmware file in the working folder; returns its path.
    QString WriteFirmware(const QString& name, const SampleFirmwareOptions& options = {});
    // The boot-loader upgrade file beside the test program.
    static void EnsureUpgradeFile();
    // A result file's content, or nullopt when it does not exist.
    std::optional<std::string> ResultFile(const char* name) const;
    std::vector<std::string> Log() const;
    bool LogHas(const std::string& line) const;
    int LogCount(const std::string& line) const;
    sim::SimAmplifier& Amp() { return *controller->amplifier(); }
    // The messages the amplifier received with this id, whole.
    std::vector<std::vector<uint8_t>> Received(uint16_t id);

    // Set before Start() for a test that must run on the machine's time.
    bool realTime = false;
    // What the core's jobs tell, when a test listens.
    JobEvents* events = nullptr;
    // Set before Start() to run the core without a window, as a headless run
    // does; the log is then what the core logged.
    bool headless = false;

    QTemporaryDir dir;
    QString oldCwd;
    std::unique_ptr<Clock> clock;
    VirtualClock* virtualClock = nullptr;   // the clock, when virtual
    std::chrono::steady_clock::time_point startedAt;
    std::unique_ptr<sim::SimController> controller;
    ScriptedDialogs dialogs;
    std::unique_ptr<AmpCore> core;
    std::unique_ptr<TForm1> form;
    std::unique_ptr<StartMessageServer> startMessages;
    QStringList coreLog;   // headless: the lines the core logged
    QObject context;
};

} // namespace halvo::test

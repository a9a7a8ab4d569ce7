/*
 * Sets up one simulated amplifier and one program instance per test, drives them by running the
 * event loop until a condition holds, and reads back logs, files and received messages. The clock
 * underlies the rest: the controller and the core both refer to it, and the window and
 * start-message server refer to the core, so objects are built in that order and dropped in
 * reverse. A test calls Start() first, since the waiting and inspecting methods use what it
 * creates. StartAgain() replaces the core and its front end but keeps the controller and clock.
 */
#include "tests/app/AppFixture.h"

#include "tests/support/MachineTime.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QPlainTextEdit>
#include <QSaveFile>
#include <QTimer>

#include "protocol/ByteOrder.h"

#include <algorithm>

namespace halvo::test {

void AppTest::SetUp()
{
    ASSERT_TRUE(dir.isValid());
    oldCwd = QDir::currentPath();
    // Relative paths now land in the temporary folder; TearDown() goes back to the old one before
    // that folder is removed.
    QDir::setCurrent(dir.path());
}

void AppTest::TearDown()
{
    if (form) {
        form->close();
        RunFor(10);
    } else if (core) {
        core->Close();
        RunFor(10);
    }
    // The core's timers belong to the clock: the core goes first.
    startMessages.reset();
    form.reset();
    core.reset();
    controller.reset();
    virtualClock = nullptr;
    clock.reset();
    QDir::setCurrent(oldCwd);
}

void AppTest::Start(const std::string& knobs, const QStringList& args)
{
    std::string error;
    auto options = sim::SimOptions::Parse(knobs, &error);
    ASSERT_TRUE(options) << error;
    startMessages.reset();
    form.reset();
    core.reset();
    controller.reset();
    // A second Start() in one test keeps the clock, so time runs on and a later change of realTime
    // has no effect.
    if (!clock) {
        if (realTime) {
            clock = std::make_unique<RealClock>(&context);
        } else {
            auto v = std::make_unique<VirtualClock>();
            virtualClock = v.get();
            clock = std::move(v);
        }
    }
    Clock& c = *clock;
    // The lambda outlives this function; c names the clock object itself, so the capture holds
    // until the clock is reset.
    controller = std::make_unique<sim::SimController>(*options, c, [&c] { return c.now(); });
    StartAgain(args);
}

void AppTest::StartAgain(const QStringList& args)
{
    // Coming from Start() both are already null; only a direct call has an instance to close.
    if (form)
        form->close();
    else if (core)
        core->Close();
    startMessages.reset();
    form.reset();
    core.reset();
    coreLog.clear();
    QStringList arguments{QStringLiteral("halvo-loader")};
    arguments += args;
    startedAt = clock->now();
    core = std::make_unique<AmpCore>(*clock, *controller, dialogs, arguments, events);
    startMessages =
        std::make_unique<StartMessageServer>(core.get(), [this](const QString& line) { core->LogLine(line); });
    if (headless) {
        core->setHeadless(true);
        CoreView view;
        view.log = [this](const QString& line) { coreLog << line; };
        view.close = [this] { core->Close(); };
        core->setView(std::move(view));
    } else {
        form = std::make_unique<TForm1>(*core);
        form->show();
    }
    // Started last, so the log and window are in place before the amplifier is announced.
    controller->start();
}

int64_t AppTest::ElapsedMs() const
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock->now() - startedAt).count();
}

bool AppTest::RunUntil(const std::function<bool()>& done, int timeoutMs)
{
    // The last argument bounds the machine's time: a timeout of 8000 gives 60000, one of 90000
    // stays 90000.
    if (virtualClock)
        return test::RunUntil(*virtualClock, done, timeoutMs, std::max(timeoutMs, 60000));
    return RunUntilOnMachineTime(done, timeoutMs);
}

void AppTest::RunFor(int ms)
{
    RunUntil([] { return false; }, ms);
}

bool AppTest::WaitForArrival(int timeoutMs)
{
    // Finding the amplifier is not enough, as an exchange may still be running then.
    return RunUntil([this] { return core->conn().AmpFound && !core->jobs().exchangeRunning(); }, timeoutMs);
}

bool AppTest::RunUntilClosed(int timeoutMs)
{
    return RunUntil([this] { return form ? !form->isVisible() : core->jobs().state() == JobState::Closed; }, timeoutMs);
}

QString AppTest::WriteFirmware(const QString& name, const SampleFirmwareOptions& options)
{
    const QString path = QDir(dir.path()).filePath(name);
    QFile file(path);
    // Not ASSERT_TRUE, which returns without a value and so needs a void function.
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    const std::string text = MakeSRecordFile(options);
    file.write(text.data(), qsizetype(text.size()));
    return path;
}

void AppTest::EnsureUpgradeFile()
{
    SampleFirmwareOptions upgrade;
    upgrade.kind = SampleKind::BootUpgrade;
    const std::string text = MakeSRecordFile(upgrade);
    // Test programs may run side by side: each writes the same bytes atomically.
    QSaveFile file(QDir(QCoreApplication::applicationDirPath()).filePath(QString::fromLatin1(kUpgradeFileName)));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(text.data(), qsizetype(text.size()));
    // The target file appears or changes only here; without the commit the written bytes are
    // discarded.
    ASSERT_TRUE(file.commit());
}

std::optional<std::string> AppTest::ResultFile(const char* name) const
{
    QFile file(QDir(dir.path()).filePath(QString::fromLatin1(name)));
    // An empty file yields an empty string, so it stays distinct from one that cannot be opened.
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    return file.readAll().toStdString();
}

std::vector<std::string> AppTest::Log() const
{
    std::vector<std::string> lines;
    // Splitting an empty memo gives one empty line, while an empty coreLog gives none.
    const QStringList text = form ? Memo1()->toPlainText().split(u'\n') : coreLog;
    for (const QString& line : text)
        lines.push_back(line.toStdString());
    return lines;
}

bool AppTest::LogHas(const std::string& line) const
{
    return LogCount(line) > 0;
}

int AppTest::LogCount(const std::string& line) const
{
    const auto lines = Log();
    // Counts whole lines that are equal, not lines containing the text.
    return int(std::count(lines.begin(), lines.end(), line));
}

std::vector<std::vector<uint8_t>> AppTest::Received(uint16_t id)
{
    std::vector<std::vector<uint8_t>> out;
    // The size test comes first so that short messages are skipped before bytes 18 and 19 are
    // read; 0x01 0x02 there matches id 0x0102.
    for (const auto& m : Amp().receivedMessages())
        if (m.size() >= kHeaderSize && GetBe16(&m[18]) == id)
            out.push_back(m);
    return out;
}

} // namespace halvo::test

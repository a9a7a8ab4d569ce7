#pragma once
// A run of the line (line/StationRun.h) on virtual time, from its checks to
// its exit status: the simulated amplifiers' controller on the tests' clock,
// seen through a controller whose first look settles when the test says,
// workers the test stands in for, and a central history that says what the
// test gives it, so that every end of a job and every order of the last
// lines is reached on demand. What only processes show (pipes, process
// groups, locks, the real worker) is tested through the real program.

#include "line/StationRun.h"
#include "sim/SimController.h"
#include "tests/support/FakeWorker.h"
#include "tests/support/InFolder.h"
#include "tests/support/VirtualClock.h"
#include "tools/SampleFirmware.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace halvo::test {

// The simulated amplifiers as a station sees them, with a first look at the
// bus that is still settling until the clock reaches `settlesAtMs` (never,
// without one), and arrivals of devices the simulation does not make.
class FirstLookController : public HidController {
public:
    FirstLookController(std::unique_ptr<sim::SimController> inner, const VirtualClock& clock)
        : inner_(std::move(inner)), clock_(clock)
    {
    }
    void setEvents(Events events) override
    {
        events_ = events;
        inner_->setEvents(std::move(events));
    }
    void start() override { inner_->start(); }
    HidDevicePtr checkOut(const std::function<bool(const HidDevice&)>& accept) override { return inner_->checkOut(accept); }
    void checkIn(HidDevicePtr& device) override { inner_->checkIn(device); }
    std::vector<HidDevicePtr> devices() const override { return inner_->devices(); }
    bool settling() const override { return !settlesAtMs || clock_.elapsedMs() < *settlesAtMs; }

    // An arrival the controller announces as it would a simulated one.
    void arrive(const HidDevicePtr& device) { events_.arrival(device); }

    sim::SimController& sim() { return *inner_; }
    std::optional<int64_t> settlesAtMs = 0;

private:
    std::unique_ptr<sim::SimController> inner_;
    const VirtualClock& clock_;
    Events events_;
};

// What the run forwarded to the central history, and the line the central
// history still has to say when it is closed (a notice it held back).
struct Forwarded {
    int syncs = 0;
    int closes = 0;
    QString closing;
    // The live port states handed over, each with the virtual time it was.
    std::vector<std::pair<int64_t, LineUpdate>> published;
};

class FakeForwarder : public RowForwarder {
public:
    FakeForwarder(SayLine say, Forwarded& seen, const VirtualClock& clock)
        : say_(std::move(say)), seen_(seen), clock_(clock)
    {
    }
    void sync() override { ++seen_.syncs; }
    void publish(LineUpdate update) override { seen_.published.emplace_back(clock_.elapsedMs(), std::move(update)); }
    void close() override
    {
        if (closed_)
            return;
        closed_ = true;
        ++seen_.closes;
        if (!seen_.closing.isEmpty())
            say_(seen_.closing);
    }

private:
    SayLine say_;
    Forwarded& seen_;
    const VirtualClock& clock_;
    bool closed_ = false;
};

struct StartedWorker {
    QString folder;
    QList<QByteArray> arguments;
};

class LineRunTest : public InFolder {
protected:
    void SetUp() override
    {
        InFolder::SetUp();
        Write("fw.s", QByteArray::fromStdString(MakeSRecordFile({})));
    }
    void TearDown() override
    {
        Reset();
        InFolder::TearDown();
    }

    // A run of `shift` on the simulated amplifiers `knobs`, up to its start:
    // its exit status when it refuses to start.
    std::optional<int> Prepare(StationShift shift, const std::string& knobs, const QString& argument,
                               std::optional<uint16_t> expectCrc = {}, bool terminal = false,
                               const MakeStationWindow& makeWindow = {})
    {
        clock = std::make_unique<VirtualClock>();
        StationPlant plant{*clock,
                           [this](const QString& folder, const QList<QByteArray>& arguments,
                                  QString* why) -> std::unique_ptr<Worker> {
                               started.push_back({folder, arguments});
                               if (refused.count(folder) != 0) {
                                   *why = QStringLiteral("no such program");
                                   return nullptr;
                               }
                               auto worker = std::make_unique<FakeWorker>();
                               workers[folder] = worker.get();
                               return worker;
                           },
                           terminal,
                           [this](std::string text) { out += text; },
                           [this](const QString& line) { err += line.toStdString() + '\n'; },
                           [this](RowForwarder::SayLine say) {
                               return std::make_unique<FakeForwarder>(std::move(say), forwarded, *clock);
                           },
                           [this] { ++shiftsOver; }};
        if (asService) {
            plant.notify = [this](const std::string& message) { notified.push_back({clock->elapsedMs(), message}); };
            plant.watchdogEvery = watchdogEvery;
            plant.journal = [this](const JournalFields& fields) { journal.push_back(fields); };
        }
        run = std::make_unique<StationRun>(StationSetup{argument, expectCrc, {}, shift, {}, ports}, std::move(plant));
        const std::optional<int> refusal = run->prepare(
            [this, knobs](Clock& runClock) -> std::unique_ptr<HidController> {
                EXPECT_EQ(&runClock, clock.get());
                ++looks;
                std::string error;
                auto set = sim::SimOptions::ParseSet(knobs, &error);
                EXPECT_TRUE(set) << error;
                if (!set)
                    return nullptr;
                auto look = std::make_unique<FirstLookController>(
                    std::make_unique<sim::SimController>(std::move(*set), *clock, [this] { return clock->now(); }),
                    *clock);
                look->settlesAtMs = settlesAtMs;
                controller = &look->sim();
                firstLook = look.get();
                return look;
            },
            makeWindow);
        if (!refusal)
            station = &run->station();
        return refusal;
    }
    void Start(StationShift shift, const std::string& knobs, const QString& argument, bool terminal = false,
               const MakeStationWindow& makeWindow = {})
    {
        const std::optional<int> refusal = Prepare(shift, knobs, argument, {}, terminal, makeWindow);
        ASSERT_FALSE(refusal) << err;
        run->start();
    }
    // The exit status, once the shift is over.
    int Finish(int ms = 30000)
    {
        EXPECT_TRUE(RunUntil([this] { return station->over(); }, ms)) << out;
        return run->finish();
    }

    bool RunUntil(const std::function<bool()>& done, int ms = 30000) { return test::RunUntil(*clock, done, ms); }
    // Runs the loop for `ms` of virtual time exactly.
    void RunFor(int ms)
    {
        bool reached = false;
        clock->post(ms, [&reached] { reached = true; });
        EXPECT_TRUE(RunUntil([&reached] { return reached; }, ms + 1));
    }
    // Another run after this one, in the same folder.
    void Reset()
    {
        run.reset();
        clock.reset();
        controller = nullptr;
        firstLook = nullptr;
        station = nullptr;
        started.clear();
        workers.clear();
        out.clear();
        err.clear();
        forwarded = {};
        shiftsOver = 0;
        looks = 0;
        settlesAtMs = 0;
        notified.clear();
        journal.clear();
        asService = false;
        watchdogEvery.reset();
    }

    FakeWorker& WorkerOn(const char* port) { return *workers.at(QString::fromLatin1(port)); }
    // The last line on standard output.
    std::string LastLine() const
    {
        const size_t end = out.find_last_of('\n', out.size() - 2);
        return end == std::string::npos ? out : out.substr(end + 1);
    }

    std::unique_ptr<VirtualClock> clock;
    std::unique_ptr<StationRun> run;
    sim::SimController* controller = nullptr;   // the run's, once it has one
    FirstLookController* firstLook = nullptr;
    Station* station = nullptr;
    std::optional<int64_t> settlesAtMs = 0;     // for the next run's controller
    std::vector<StartedWorker> started;
    std::map<QString, FakeWorker*> workers;
    std::vector<AmpSelector> ports;   // the ports the next run takes; none: every one
    // The next run as systemd runs it: what it tells the service manager
    // (when, on the run's clock, and what) and the journal.
    bool asService = false;
    std::optional<std::chrono::milliseconds> watchdogEvery;
    std::vector<std::pair<int64_t, std::string>> notified;
    std::vector<JournalFields> journal;
    std::set<QString> refused;   // folders whose worker cannot be started
    std::string out;             // standard output
    std::string err;             // standard error, a line each
    Forwarded forwarded;
    int shiftsOver = 0;          // the run said its loop may end
    int looks = 0;               // controllers made: looks at the bus
};

} // namespace halvo::test

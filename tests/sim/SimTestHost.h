#pragma once
// What the sim tests need to play the host: a clock they move by hand, a
// scheduler that runs posted work when told, hand-built requests (independent of
// the host's own message builders), and a host that ticks the link the way the
// program's main pump does, one status poll per tick, flush included.

#include "link/HidDevice.h"
#include "link/LinkPump.h"
#include "link/Reports.h"
#include "protocol/ByteOrder.h"
#include "protocol/Message.h"
#include "sim/SimAmplifier.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

namespace halvo::sim::test {

// A folder of the test's own, gone with it.
struct TempFolder {
    explicit TempFolder(const std::string& name)
        : path(std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid())))
    {
        std::filesystem::remove_all(path);
        std::filesystem::create_directories(path);
    }
    ~TempFolder() { std::filesystem::remove_all(path); }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    std::filesystem::path path;
};

struct ManualClock {
    std::chrono::steady_clock::time_point now =
        std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    SimAmplifier::Clock fn()
    {
        return [this] { return now; };
    }
    void advance(int ms) { now += std::chrono::milliseconds(ms); }
};

class ManualScheduler : public Scheduler {
public:
    void post(int delayMs, std::function<void()> fn) override
    {
        items_.push_back({now_ + delayMs, order_++, std::move(fn)});
    }
    // Runs everything due by now, including work posted while running.
    int runDue() { return advance(0); }
    // Moves time on by `ms`, running each piece of work at its own moment (the
    // clock below shows that moment while it runs), work posted meanwhile too.
    int advance(int ms)
    {
        const long until = now_ + ms;
        int ran = 0;
        for (;;) {
            auto it = std::min_element(items_.begin(), items_.end(), [](const Item& a, const Item& b) {
                return a.due != b.due ? a.due < b.due : a.order < b.order;
            });
            if (it == items_.end() || it->due > until)
                break;
            now_ = std::max(now_, it->due);
            auto fn = std::move(it->fn);
            items_.erase(it);
            fn();
            ++ran;
        }
        now_ = until;
        return ran;
    }
    size_t pending() const { return items_.size(); }
    // The time the scheduler has reached, as the controller's clock: work posted
    // for a moment runs when the clock shows it.
    SimAmplifier::Clock clock()
    {
        return [this] { return std::chrono::steady_clock::time_point{} + std::chrono::milliseconds(now_); };
    }

private:
    struct Item {
        long due;
        long order;
        std::function<void()> fn;
    };
    std::vector<Item> items_;
    long now_ = 0;
    long order_ = 0;
};

// ---------------------------------------------------------------------------
// Requests as the host lays them out.

inline std::vector<uint8_t> Request(uint16_t id, uint16_t dest, uint16_t seq,
                                    const std::vector<uint8_t>& payload)
{
    std::vector<uint8_t> m(kHeaderSize + payload.size(), 0);
    m[0] = 2;
    m[1] = uint8_t(kHeaderSize);
    PutBe32(&m[2], uint32_t(kHeaderSize + payload.size()));
    PutBe16(&m[6], kSourceAddress);
    PutBe16(&m[12], dest);
    PutBe16(&m[18], id);
    PutBe16(&m[20], 0x0020);
    m[22] = 5;
    PutBe16(&m[23], seq);
    std::copy(payload.begin(), payload.end(), m.begin() + kHeaderSize);
    return m;
}

inline std::vector<uint8_t> DeviceInfoRequest(uint16_t seq = 0)
{
    std::vector<uint8_t> p(kDeviceInfoLength - kHeaderSize, 0);
    PutBe16(&p[0], kSourceAddress);
    p[2] = 10;
    PutBe16(&p[3], 16);
    for (int i = 0; i < 16; ++i)
        p[5 + i] = uint8_t(10 + i);
    PutBe16(&p[25], 10000);
    p[27] = 5;
    return Request(MsgDeviceInfo, kBroadcastAddress, seq, p);
}

inline std::vector<uint8_t> AssignSerial(uint16_t dest, const std::array<uint8_t, 16>& serial,
                                         uint16_t seq = 0)
{
    std::vector<uint8_t> p(kAssignSerialLength - kHeaderSize, 0);
    PutBe16(&p[18], dest);
    p[20] = 5;
    std::copy_n("Halvo", 5, p.begin() + 30);
    PutBe16(&p[35], 16);
    std::copy(serial.begin(), serial.end(), p.begin() + 37);
    return Request(MsgAssignSerial, dest, seq, p);
}

inline std::vector<uint8_t> VersionRequest(bool twoItems, uint16_t seq = 0)
{
    std::vector<uint8_t> p = twoItems ? std::vector<uint8_t>{0, 2, 0, 0, 0, 4}
                                      : std::vector<uint8_t>{0, 1, 0, 4};
    auto m = Request(MsgGetVersion, kBroadcastAddress, seq, p);
    if (!twoItems)
        m[17] = 0xF0;
    return m;
}

inline std::vector<uint8_t> FlashBegin(uint16_t dest, uint16_t seq = 0)
{
    return Request(MsgFlashBegin, dest, seq, {0, 0});
}

inline std::vector<uint8_t> FlashBlock(uint16_t dest, uint32_t address, const uint8_t* data,
                                       uint16_t seq = 0)
{
    std::vector<uint8_t> p(6 + kFlashBlockSize);
    PutBe32(&p[0], address);
    PutBe16(&p[4], uint16_t(kFlashBlockSize));
    std::copy_n(data, kFlashBlockSize, p.begin() + 6);
    return Request(MsgFlashBlock, dest, seq, p);
}

inline std::vector<uint8_t> FlashVerify(uint16_t dest, uint16_t crc, uint16_t seq = 0)
{
    return Request(MsgFlashVerify, dest, seq, {uint8_t(crc >> 8), uint8_t(crc)});
}

inline std::vector<uint8_t> FlashFinish(uint16_t dest, uint16_t seq = 0)
{
    return Request(MsgFlashFinish, dest, seq, std::vector<uint8_t>(18, 0));
}

// Two bytes per character, high byte 0 first, as the amplifier tells its texts.
inline std::vector<uint8_t> Text16(const std::string& s)
{
    std::vector<uint8_t> out;
    for (char c : s) {
        out.push_back(0);
        out.push_back(uint8_t(c));
    }
    return out;
}

// ---------------------------------------------------------------------------
// The host: the program's own main pump, tick by tick, against any HidDevice,
// with a thin counting layer in between.

inline SimOptions Knobs(const std::string& text)
{
    std::string error;
    auto o = SimOptions::Parse(text, &error);
    if (!o)
        throw std::invalid_argument(error);
    return *o;
}

inline std::vector<SimOptions> KnobSet(const std::string& text)
{
    std::string error;
    auto set = SimOptions::ParseSet(text, &error);
    if (!set)
        throw std::invalid_argument(error);
    return *set;
}

class TestHost {
public:
    explicit TestHost(HidDevice& device, ManualClock* clock = nullptr) : dev_(device, *this), clock_(clock) {}

    void reset() { ResetLink(link, &dev_); }

    void queue(std::vector<uint8_t> message)
    {
        std::copy(message.begin(), message.end(), link.TxMessage.begin());
        link.ReplyReady = false;
        link.QueueMessage(message.size());
    }

    void tick()
    {
        ++ticks;
        const bool wasReady = link.ReplyReady;
        MainPumpTick(link, &dev_, true, {});
        if (link.ReplyReady && !wasReady)
            rx.assign(link.RxMessage.begin(),
                      link.RxMessage.begin() + std::min<size_t>(link.RxTotal, kMessageBufferSize));
        if (clock_)
            clock_->advance(1);
    }

    // Ticks until `done` holds or the budget runs out; true when it held.
    bool runUntil(const std::function<bool()>& done, int budget = 400)
    {
        for (int i = 0; i < budget; ++i) {
            if (done())
                return true;
            tick();
        }
        return done();
    }

    // Sends one message and waits for its acknowledgement.
    bool send(std::vector<uint8_t> message, int budget = 400)
    {
        queue(std::move(message));
        return runUntil([this] { return !sendPending; }, budget);
    }

    // Sends one message and collects the reply; nullopt when either never comes.
    std::optional<std::vector<uint8_t>> ask(std::vector<uint8_t> message, int budget = 400)
    {
        if (!send(std::move(message), budget))
            return std::nullopt;
        if (!runUntil([this] { return replyReady; }, budget))
            return std::nullopt;
        replyReady = false;
        return rx;
    }

    LinkState link;
    bool& sendPending = link.SendPending;
    ReceiveStep& receiveState = link.ReceiveState;
    bool& replyReady = link.ReplyReady;
    std::vector<uint8_t> rx;   // the last complete incoming message, as the pump kept it
    int ticks = 0;
    int failedReads = 0;       // reads that brought no report, failed or not yet
    int linkStartsSent = 0;

private:
    // Forwards to the device and counts what the tests ask about.
    class Counting : public HidDevice {
    public:
        Counting(HidDevice& d, TestHost& host) : HidDevice(d.strings()), d_(d), host_(host)
        {
            open();
        }

    private:
        std::optional<OpenFailure> openHandle() override { return std::nullopt; }
        void closeHandle() override {}
        int getFeatureReport(std::span<uint8_t> r, std::string& error) override
        {
            return Result(d_.getFeature(r), int(r.size()), error);
        }
        int sendFeatureReport(std::span<const uint8_t> r, std::string& error) override
        {
            if (r.size() > 1 && r[1] == 3)
                ++host_.linkStartsSent;
            return Result(d_.setFeature(r), int(r.size()), error);
        }
        int writeReport(std::span<const uint8_t> r, std::string& error) override
        {
            return Result(d_.write(r), int(r.size()), error);
        }
        int readReport(std::span<uint8_t> b, int, std::string& error) override
        {
            const InputRead got = d_.read(b);
            if (got.result != ReadResult::Report)
                ++host_.failedReads;
            if (got.result == ReadResult::Failed)
                return Result(false, 0, error);
            return int(got.size);
        }
        void discardInput() override { d_.flushQueue(); }

        int Result(bool ok, int size, std::string& error) const
        {
            if (ok)
                return size;
            error = d_.lastError();
            return -1;
        }

        HidDevice& d_;
        TestHost& host_;
    };

    Counting dev_;
    ManualClock* clock_;
};

} // namespace halvo::sim::test

#pragma once
// What the sim tests need to play the host: a clock they move by hand, a
// scheduler that runs posted work when told, hand-built requests (independent of
// the host's own message builders), and a host that ticks the link the way the
// program's main pump does, one status poll per tick, flush included.

#include "link/HidDevice.h"
#include "protocol/ByteOrder.h"
#include "protocol/Message.h"
#include "sim/SimAmplifier.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace halvo::sim::test {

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
    int runDue()
    {
        int ran = 0;
        for (;;) {
            auto it = std::min_element(items_.begin(), items_.end(), [](const Item& a, const Item& b) {
                return a.due != b.due ? a.due < b.due : a.order < b.order;
            });
            if (it == items_.end() || it->due > now_)
                return ran;
            auto fn = std::move(it->fn);
            items_.erase(it);
            fn();
            ++ran;
        }
    }
    int advance(int ms)
    {
        now_ += ms;
        return runDue();
    }
    size_t pending() const { return items_.size(); }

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
    m[header::Format] = header::kFormat;
    m[header::HeaderLength] = uint8_t(kHeaderSize);
    PutBe32(&m[header::Length], uint32_t(kHeaderSize + payload.size()));
    PutBe16(&m[header::Source], kSourceAddress);
    PutBe16(&m[header::Dest], dest);
    PutBe16(&m[header::Id], id);
    PutBe16(&m[header::Flags], header::kFlags);
    m[header::Fixed] = header::kFixed;
    PutBe16(&m[header::Sequence], seq);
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
// The host's main pump, tick by tick, against any HidDevice.

class TestHost {
public:
    explicit TestHost(HidDevice& device, ManualClock* clock = nullptr)
        : dev_(device), clock_(clock)
    {
    }

    void reset()
    {
        std::array<uint8_t, 8> c{3, 1};
        dev_.setFeature(c);
        std::array<uint8_t, 8> s{3};
        dev_.getFeature(s);
    }

    void queue(std::vector<uint8_t> message)
    {
        tx_ = std::move(message);
        sendPending = true;
        replyReady = false;
    }

    void tick()
    {
        ++ticks;
        std::array<uint8_t, 8> s{3, 0};
        bool seen = false;
        if (receiveState != 1) {
            if (dev_.getFeature(s)) {
                dev_.flushQueue();
                seen = s[1] != 0;
            } else {
                s = {3, 0};
            }
        }
        if (sendPending)
            sendStep(s, seen);
        receiveStep(s);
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

    bool sendPending = false;
    int sendState = 0;
    int receiveState = 0;
    bool replyReady = false;
    std::vector<uint8_t> rx;   // the incoming message, unbounded here
    int ticks = 0;
    int failedReads = 0;
    int linkStartsSent = 0;

private:
    void control(uint8_t code, uint32_t length, uint8_t b6, uint8_t b7)
    {
        std::array<uint8_t, 8> c{3, code};
        PutLe32(&c[2], length);
        c[6] = b6;
        c[7] = b7;
        dev_.setFeature(c);
    }

    void sendStep(std::array<uint8_t, 8>& s, bool seen)
    {
        switch (sendState) {
        case 0:
            chunk_ = 0;
            offset_ = 0;
            control(3, uint32_t(tx_.size()), 1, uint8_t(tag_));
            ++linkStartsSent;
            sendState = 1;
            break;
        case 1:
            if (!seen)
                break;
            if (s[1] == 4)
                sendState = 2;
            if (s[7] == 1) {
                sendState = 5;
                retry_ = 5;
            } else {
                s[1] = 0;
                remaining_ = tx_.size();
            }
            break;
        case 2:
            do {
                std::array<uint8_t, 64> r{1, uint8_t(tag_)};
                PutLe16(&r[2], uint16_t(chunk_));
                size_t len = std::min<size_t>(remaining_, 58);
                PutLe16(&r[4], uint16_t(len));
                std::copy_n(tx_.begin() + offset_, len, r.begin() + 6);
                if (remaining_ > 58)
                    offset_ += 58;
                remaining_ -= len;
                dev_.write(r);
                ++chunk_;
            } while (remaining_ > 0);
            sendState = 3;
            break;
        case 3:
            control(5, uint32_t(tx_.size()), 1, uint8_t(tag_));
            ++tag_;
            sendState = 4;
            break;
        case 4:
            if (seen && s[1] == 6) {
                sendState = 0;
                sendPending = false;
            }
            break;
        case 5:
            if (retry_ > 0)
                --retry_;
            if (retry_ == 0)
                sendState = 0;
            break;
        }
    }

    void receiveStep(const std::array<uint8_t, 8>& s)
    {
        switch (receiveState) {
        case 0:
            if (s[1] == 3) {
                rxLength_ = GetLe16(&s[2]);
                rxTag_ = s[7];
                control(4, rxLength_, rxTag_, 0);
                rx.clear();
                receiveState = 1;
            }
            break;
        case 1: {
            std::array<uint8_t, 100> r{2};
            if (dev_.read(std::span(r.data(), 80)) != ReadResult::Report) {
                ++failedReads;
                break;
            }
            uint16_t len = GetLe16(&r[4]);
            size_t n = std::min<size_t>(len, 58);
            rx.insert(rx.end(), r.begin() + 6, r.begin() + 6 + n);
            if (len < 58)
                receiveState = 2;
            break;
        }
        case 2:
            if (s[1] == 5) {
                control(6, rxLength_, rxTag_, 0);
                receiveState = 0;
                replyReady = true;
            }
            break;
        }
    }

    HidDevice& dev_;
    ManualClock* clock_;
    std::vector<uint8_t> tx_;
    size_t remaining_ = 0;
    uint32_t tag_ = 0;
    uint32_t chunk_ = 0;
    size_t offset_ = 0;
    int retry_ = 0;
    uint16_t rxLength_ = 0;
    uint8_t rxTag_ = 0;
};

} // namespace halvo::sim::test

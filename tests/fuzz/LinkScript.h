#pragma once
// The script the link fuzzer plays: what the host does, which pump runs and
// what a hostile device answers, as records read front to back. The fuzzer
// reads scripts with ScriptReader, for which every byte sequence is a script;
// the seed writer composes them with ScriptWriter, so that the layout below is
// written down once.
//
// Record       Bytes after the op byte
// Tick         flags (kTickClosed, kTickNoDevice)
// Status       c (taken % 9): 0 = the next status read fails, else a report of
//              which the first c bytes come (a short one below 8), c bytes follow
// Input        kind (taken % 3): 0 = nothing yet, 1 = a failed read, 2 = a report:
//              s, then 1 + s % 100 bytes (up to the service pump's request size)
// Queue        length (LE16, 1 + v % 1024), flags (kQueueAssignment), k, k bytes
//              repeated to fill the message (zeros when k is 0); ignored while a
//              message is pending, as the host never queues over one
// Exchange     flags (kExchangeService, kExchangeNoDevice): ResetLink, then the
//              chosen pump runs the ticks that follow, as the program switches
//              pumps only at the start of an exchange
// Remove       k: the device leaves after k more device calls (0: at once)
// Arrive       none: a fresh, open device takes the place of the old one
// Flood        none: toggles a device that, with nothing queued, sends its last
//              input report again and again
// Consume      none: the host reads a ready reply with every reader
// Close        none: the connection closes, as when the amplifier leaves: both
//              machines reset, a queued message stays queued
// A record cut short by the end of the script reads zeros for its missing bytes.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace halvo::fuzz {

enum class Op : uint8_t {
    Tick = 0,
    Status = 1,
    Input = 2,
    Queue = 3,
    Exchange = 4,
    Remove = 5,
    Arrive = 6,
    Flood = 7,
    Consume = 8,
    Close = 9,
};
constexpr uint8_t kOpCount = 10;

constexpr uint8_t kTickClosed = 1;       // the connection counts as not open
constexpr uint8_t kTickNoDevice = 2;     // the pump is given no device at all
constexpr uint8_t kQueueAssignment = 1;  // queued as the serial-number service's assignment
constexpr uint8_t kExchangeService = 1;  // the service pump runs this exchange, else the main pump
constexpr uint8_t kExchangeNoDevice = 2; // ResetLink without a device

enum class InputKind : uint8_t { NotYet = 0, Failure = 1, Report = 2 };
constexpr uint8_t kInputKindCount = 3;

constexpr size_t kStatusBytesMax = 8;
constexpr size_t kInputBytesMax = 100;
constexpr size_t kQueueLengthMax = 1024;

class ScriptReader {
public:
    explicit ScriptReader(std::span<const uint8_t> script) : script_(script) {}

    bool done() const { return at_ >= script_.size(); }

    uint8_t byte() { return at_ < script_.size() ? script_[at_++] : 0; }

    uint16_t le16()
    {
        const uint8_t low = byte();
        return uint16_t(low | (byte() << 8));
    }

    std::vector<uint8_t> bytes(size_t n)
    {
        std::vector<uint8_t> out(n, 0);
        for (uint8_t& b : out)
            b = byte();
        return out;
    }

private:
    std::span<const uint8_t> script_;
    size_t at_ = 0;
};

class ScriptWriter {
public:
    ScriptWriter& tick(uint8_t flags = 0) { return op(Op::Tick).put(flags); }

    ScriptWriter& ticks(int n, uint8_t flags = 0)
    {
        for (int i = 0; i < n; ++i)
            tick(flags);
        return *this;
    }

    // A status read that brings `report`, cut to kStatusBytesMax; fewer bytes make a short read.
    ScriptWriter& status(std::span<const uint8_t> report)
    {
        const size_t n = std::clamp<size_t>(report.size(), 1, kStatusBytesMax);
        op(Op::Status).put(uint8_t(n));
        for (size_t i = 0; i < n; ++i)
            put(i < report.size() ? report[i] : 0);
        return *this;
    }

    ScriptWriter& statusFailure() { return op(Op::Status).put(0); }

    ScriptWriter& input(std::span<const uint8_t> report)
    {
        const size_t n = std::clamp<size_t>(report.size(), 1, kInputBytesMax);
        op(Op::Input).put(uint8_t(InputKind::Report)).put(uint8_t(n - 1));
        for (size_t i = 0; i < n; ++i)
            put(i < report.size() ? report[i] : 0);
        return *this;
    }

    ScriptWriter& inputNotYet() { return op(Op::Input).put(uint8_t(InputKind::NotYet)); }
    ScriptWriter& inputFailure() { return op(Op::Input).put(uint8_t(InputKind::Failure)); }

    // A message of `length` bytes: `pattern` (at most 255 bytes) repeated.
    ScriptWriter& queue(size_t length, std::span<const uint8_t> pattern, uint8_t flags = 0)
    {
        const size_t v = std::clamp<size_t>(length, 1, kQueueLengthMax) - 1;
        const size_t k = std::min<size_t>(pattern.size(), 255);
        op(Op::Queue).put(uint8_t(v)).put(uint8_t(v >> 8)).put(flags).put(uint8_t(k));
        for (size_t i = 0; i < k; ++i)
            put(pattern[i]);
        return *this;
    }

    ScriptWriter& exchange(uint8_t flags = 0) { return op(Op::Exchange).put(flags); }
    ScriptWriter& remove(uint8_t afterCalls = 0) { return op(Op::Remove).put(afterCalls); }
    ScriptWriter& arrive() { return op(Op::Arrive); }
    ScriptWriter& flood() { return op(Op::Flood); }
    ScriptWriter& consume() { return op(Op::Consume); }
    ScriptWriter& close() { return op(Op::Close); }

    const std::vector<uint8_t>& script() const { return script_; }

private:
    ScriptWriter& op(Op o) { return put(uint8_t(o)); }
    ScriptWriter& put(uint8_t b)
    {
        script_.push_back(b);
        return *this;
    }

    std::vector<uint8_t> script_;
};

} // namespace halvo::fuzz

#include "sim/SimOptions.h"

#include "protocol/Message.h"

#include <charconv>
#include <functional>
#include <map>
#include <string_view>
#include <vector>

namespace halvo::sim {

namespace {

// A version text travels as two bytes per character behind a one-byte count, so
// longer texts could not be told to the host at all.
constexpr size_t kMaxTextChars = 127;

std::string_view Trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

std::vector<std::string_view> Split(std::string_view s, char sep)
{
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (;;) {
        size_t at = s.find(sep, start);
        parts.push_back(s.substr(start, at == std::string_view::npos ? at : at - start));
        if (at == std::string_view::npos)
            return parts;
        start = at + 1;
    }
}

// Whole-string unsigned decimal, or hexadecimal after 0x when `allowHex`.
std::optional<uint64_t> ParseUnsigned(std::string_view s, bool allowHex = false)
{
    int base = 10;
    if (allowHex && s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        s.remove_prefix(2);
        base = 16;
    }
    if (s.empty())
        return std::nullopt;
    uint64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
    if (ec != std::errc() || end != s.data() + s.size())
        return std::nullopt;
    return v;
}

std::optional<int> ParseCount(std::string_view s, uint64_t min, uint64_t max)
{
    auto v = ParseUnsigned(s);
    if (!v || *v < min || *v > max)
        return std::nullopt;
    return int(*v);
}

// "a.b.c.d": four byte values, as the host prints the four-byte flash version.
std::optional<std::array<uint8_t, 4>> ParseDottedBytes(std::string_view s)
{
    auto parts = Split(s, '.');
    if (parts.size() != 4)
        return std::nullopt;
    std::array<uint8_t, 4> out{};
    for (size_t i = 0; i < 4; ++i) {
        auto v = ParseUnsigned(parts[i]);
        if (!v || *v > 255)
            return std::nullopt;
        out[i] = uint8_t(*v);
    }
    return out;
}

std::optional<std::array<uint8_t, 16>> ParseHex16(std::string_view s)
{
    if (s.size() != 32)
        return std::nullopt;
    std::array<uint8_t, 16> out{};
    for (size_t i = 0; i < 16; ++i) {
        const char* first = s.data() + 2 * i;
        uint8_t byte = 0;
        auto [end, ec] = std::from_chars(first, first + 2, byte, 16);
        if (ec != std::errc() || end != first + 2)
            return std::nullopt;
        out[i] = byte;
    }
    return out;
}

} // namespace

std::optional<SimOptions> SimOptions::Parse(const std::string& list, std::string* error)
{
    SimOptions o;
    std::string problem;

    // Each knob returns false on a bad value; `problem` then names it.
    using Setter = std::function<bool(std::string_view)>;
    struct Knob {
        bool takesValue;
        Setter set;
    };
    auto flag = [](bool& field) {
        return Knob{false, [&field](std::string_view) { field = true; return true; }};
    };
    auto text = [](std::string& field, bool mayBeEmpty, size_t maxChars = std::string::npos) {
        return Knob{true, [&field, mayBeEmpty, maxChars](std::string_view v) {
                        if ((!mayBeEmpty && v.empty()) || v.size() > maxChars)
                            return false;
                        field = std::string(v);
                        return true;
                    }};
    };
    auto count = [](int& field, uint64_t min, uint64_t max) {
        return Knob{true, [&field, min, max](std::string_view v) {
                        auto n = ParseCount(v, min, max);
                        if (!n)
                            return false;
                        field = *n;
                        return true;
                    }};
    };

    const std::map<std::string_view, Knob> knobs{
        {"manufacturer", text(o.manufacturer, true)},
        {"product", text(o.product, true)},
        {"serial", text(o.usbSerial, true)},
        {"absent", flag(o.absent)},
        {"busy", count(o.busy, 0, 1000000)},
        {"no-accept", flag(o.noAccept)},
        {"no-ack", flag(o.noAck)},
        {"stall", flag(o.stall)},
        {"latency", count(o.latencyMs, 0, 600000)},
        {"trace", text(o.tracePath, false)},
        {"micro", text(o.micro, false, kMaxTextChars)},
        {"flash", Knob{true, [&o](std::string_view v) {
             if (v == "none") {
                 o.flashUnavailable = true;
                 return true;
             }
             if (auto bytes = ParseDottedBytes(v)) {
                 o.flash = {(*bytes)[0], (*bytes)[1], (*bytes)[2], (*bytes)[3], 0};
                 o.flashFive = false;
                 o.flashUnavailable = false;
                 return true;
             }
             if (v.size() == 5) {
                 for (size_t i = 0; i < 5; ++i)
                     o.flash[i] = o.flashText[i] = uint8_t(v[i]);
                 o.flashFive = true;
                 o.flashUnavailable = false;
                 return true;
             }
             return false;
         }}},
        {"boot", text(o.boot, true, kMaxTextChars)},
        {"address", Knob{true, [&o](std::string_view v) {
             auto n = ParseUnsigned(v, true);
             if (!n || *n > 0xFFFF)
                 return false;
             o.address = uint16_t(*n);
             return true;
         }}},
        {"amp-serial", Knob{true, [&o](std::string_view v) {
             if (v == "blank") {
                 o.blankSerial = true;
                 return true;
             }
             auto bytes = ParseHex16(v);
             if (!bytes)
                 return false;
             o.ampSerial = *bytes;
             o.blankSerial = false;
             return true;
         }}},
        {"wrong-id", flag(o.wrongId)},
        {"no-reply", flag(o.noReply)},
        {"leave-in-reply", count(o.leaveInReplyAt, 1, 1000000000)},
        {"short-info", count(o.shortInfo, 1, kDeviceInfoLength - 1)},
        {"short-verify", count(o.shortVerify, 1, kFlashVerifyLength - 1)},
        {"reject", flag(o.reject)},
        {"unplug", count(o.unplugAt, 1, 1000000000)},
        {"flash-out", text(o.flashOutPath, false)},
        {"restart-delay", count(o.restartDelayMs, 0, 600000)},
    };

    for (std::string_view item : Split(list, ',')) {
        item = Trim(item);
        if (item.empty() || item == "1")
            continue;
        size_t eq = item.find('=');
        std::string_view name = Trim(item.substr(0, eq));
        bool hasValue = eq != std::string_view::npos;
        std::string_view value = hasValue ? item.substr(eq + 1) : std::string_view{};

        auto it = knobs.find(name);
        if (it == knobs.end()) {
            problem = "unknown simulator knob '" + std::string(name) + "'";
            break;
        }
        if (it->second.takesValue != hasValue) {
            problem = it->second.takesValue
                ? "simulator knob '" + std::string(name) + "' needs a value"
                : "simulator knob '" + std::string(name) + "' takes no value";
            break;
        }
        if (!it->second.set(value)) {
            problem = "bad value for simulator knob '" + std::string(name) + "': '" +
                std::string(value) + "'";
            break;
        }
    }

    if (!problem.empty()) {
        if (error)
            *error = problem;
        return std::nullopt;
    }
    return o;
}

} // namespace halvo::sim

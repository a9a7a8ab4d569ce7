#include "sim/SimOptions.h"

#include "protocol/Message.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <functional>
#include <map>
#include <string_view>
#include <vector>

namespace halvo::sim {

namespace {

// A version text travels as two bytes per character behind a one-byte count, so
// longer texts could not be told to the host at all.
constexpr size_t kMaxTextChars = 127;

// The longest time a knob may name on the bus: a day's shift.
constexpr uint64_t kMaxBusMs = 24ull * 3600 * 1000;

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

// One knob: whether it takes a value, and how it sets it on an amplifier's
// options; false on a value it cannot take.
struct Knob {
    bool takesValue;
    std::function<bool(SimOptions&, std::string_view)> set;
};

Knob Flag(bool SimOptions::*field)
{
    return Knob{false, [field](SimOptions& o, std::string_view) {
                    o.*field = true;
                    return true;
                }};
}

Knob Text(std::string SimOptions::*field, bool mayBeEmpty, size_t maxChars = std::string::npos)
{
    return Knob{true, [field, mayBeEmpty, maxChars](SimOptions& o, std::string_view v) {
                    if ((!mayBeEmpty && v.empty()) || v.size() > maxChars)
                        return false;
                    o.*field = std::string(v);
                    return true;
                }};
}

Knob Count(int SimOptions::*field, uint64_t min, uint64_t max)
{
    return Knob{true, [field, min, max](SimOptions& o, std::string_view v) {
                    auto n = ParseCount(v, min, max);
                    if (!n)
                        return false;
                    o.*field = *n;
                    return true;
                }};
}

const std::map<std::string_view, Knob>& Knobs()
{
    static const std::map<std::string_view, Knob> knobs{
        {"manufacturer", Text(&SimOptions::manufacturer, true)},
        {"product", Text(&SimOptions::product, true)},
        {"serial", Text(&SimOptions::usbSerial, true)},
        {"absent", Flag(&SimOptions::absent)},
        // Of absent and arrive, the later in the list decides: "absent,2:arrive=500"
        // brings in amplifier 2 alone.
        {"arrive", Knob{true, [](SimOptions& o, std::string_view v) {
             auto ms = ParseCount(v, 0, kMaxBusMs);
             if (!ms)
                 return false;
             o.arriveMs = *ms;
             o.absent = false;
             return true;
         }}},
        {"unplug-after", Count(&SimOptions::unplugAfterMs, 0, kMaxBusMs)},
        {"replug-after", Count(&SimOptions::replugAfterMs, 0, kMaxBusMs)},
        {"replugs", Count(&SimOptions::replugs, 0, 1000000)},
        {"busy", Count(&SimOptions::busy, 0, 1000000)},
        {"no-accept", Flag(&SimOptions::noAccept)},
        {"no-ack", Flag(&SimOptions::noAck)},
        {"stall", Flag(&SimOptions::stall)},
        {"latency", Count(&SimOptions::latencyMs, 0, 600000)},
        {"trace", Text(&SimOptions::tracePath, false)},
        {"micro", Text(&SimOptions::micro, false, kMaxTextChars)},
        {"flash", Knob{true, [](SimOptions& o, std::string_view v) {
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
        {"boot", Text(&SimOptions::boot, true, kMaxTextChars)},
        {"address", Knob{true, [](SimOptions& o, std::string_view v) {
             auto n = ParseUnsigned(v, true);
             if (!n || *n > 0xFFFF)
                 return false;
             o.address = uint16_t(*n);
             return true;
         }}},
        {"amp-serial", Knob{true, [](SimOptions& o, std::string_view v) {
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
        {"wrong-id", Flag(&SimOptions::wrongId)},
        {"no-reply", Flag(&SimOptions::noReply)},
        {"leave-in-reply", Count(&SimOptions::leaveInReplyAt, 1, 1000000000)},
        {"short-info", Count(&SimOptions::shortInfo, 1, kDeviceInfoLength - 1)},
        {"short-verify", Count(&SimOptions::shortVerify, 1, kFlashVerifyLength - 1)},
        {"reject", Flag(&SimOptions::reject)},
        {"unplug", Count(&SimOptions::unplugAt, 1, 1000000000)},
        {"flash-out", Text(&SimOptions::flashOutPath, false)},
        {"restart-delay", Count(&SimOptions::restartDelayMs, 0, 600000)},
    };
    return knobs;
}

// The knob that says how many amplifiers there are; it belongs to the whole set.
constexpr std::string_view kAmpsKnob = "amps";

// One item of the list, read but not yet applied.
struct Item {
    std::string label;          // the item's name as written, "2:reject" with its prefix
    uint64_t amp = 0;           // 0: every amplifier; else the K of a `K:` prefix
    bool prefixed = false;
    std::string_view value;
    const Knob* knob = nullptr;
};

std::string Quoted(std::string_view s)
{
    return "'" + std::string(s) + "'";
}

} // namespace

std::optional<std::vector<SimOptions>> SimOptions::ParseSet(const std::string& list, std::string* error)
{
    auto fail = [error](std::string problem) -> std::optional<std::vector<SimOptions>> {
        if (error)
            *error = std::move(problem);
        return std::nullopt;
    };

    std::vector<Item> items;
    std::optional<int> amps;
    // Every value is tried on a scratch copy as it is read, so the first bad item
    // in the list is the one reported, whichever amplifier it is for.
    SimOptions scratch;

    for (std::string_view text : Split(list, ',')) {
        text = Trim(text);
        if (text.empty() || text == "1")
            continue;
        Item item;
        size_t eq = text.find('=');
        size_t colon = text.find(':');
        // A colon inside a value (a path) is no prefix: only digits before the
        // first colon, ahead of any '=', name an amplifier.
        if (colon != std::string_view::npos && colon > 0 && colon < eq) {
            std::string_view digits = Trim(text.substr(0, colon));
            if (!digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) {
                    return c >= '0' && c <= '9';
                })) {
                item.prefixed = true;
                // A number too big to read is beyond any set too: reported as out
                // of range below.
                item.amp = std::min<uint64_t>(ParseUnsigned(digits).value_or(UINT64_MAX),
                                              uint64_t(kMaxAmplifiers) + 1);
                text = text.substr(colon + 1);
                eq = text.find('=');
                item.label = std::string(digits) + ":";
            }
        }
        std::string_view name = Trim(text.substr(0, eq));
        bool hasValue = eq != std::string_view::npos;
        item.value = hasValue ? text.substr(eq + 1) : std::string_view{};
        item.label += name;

        if (name == kAmpsKnob) {
            if (item.prefixed)
                return fail("simulator knob " + Quoted(item.label) +
                            ": amps belongs to the whole set and takes no amplifier number");
            if (amps)
                return fail("simulator knob 'amps' given twice");
            if (!hasValue)
                return fail("simulator knob 'amps' needs a value");
            amps = ParseCount(item.value, 1, kMaxAmplifiers);
            if (!amps)
                return fail("bad value for simulator knob 'amps': " + Quoted(item.value) + " (1 to " +
                            std::to_string(kMaxAmplifiers) + " amplifiers)");
            continue;
        }

        auto it = Knobs().find(name);
        if (it == Knobs().end())
            return fail("unknown simulator knob " + Quoted(item.label));
        item.knob = &it->second;
        if (item.knob->takesValue != hasValue)
            return fail("simulator knob " + Quoted(item.label) +
                        (item.knob->takesValue ? " needs a value" : " takes no value"));
        if (!item.knob->set(scratch, item.value))
            return fail("bad value for simulator knob " + Quoted(item.label) + ": " + Quoted(item.value));
        items.push_back(std::move(item));
    }

    const int count = amps.value_or(1);
    for (const Item& item : items) {
        if (!item.prefixed || (item.amp >= 1 && item.amp <= uint64_t(count)))
            continue;
        std::string problem = "simulator knob " + Quoted(item.label) + " names no simulated amplifier: ";
        if (amps)
            problem += "amps=" + std::to_string(count) + " gives amplifiers 1 to " + std::to_string(count);
        else
            problem += "without amps= there is only amplifier 1";
        return fail(problem);
    }

    std::vector<SimOptions> set(static_cast<size_t>(count));
    for (int k = 1; k <= count; ++k) {
        SimOptions& o = set[size_t(k - 1)];
        o.index = k;
        o.port = "sim-" + std::to_string(k);
        if (amps) {
            // A production line tells its amplifiers apart by the USB serial string.
            char serial[16];
            std::snprintf(serial, sizeof serial, "SIM%04d", k);
            o.usbSerial = serial;
        }
        o.ampSerial.back() = uint8_t(o.ampSerial.back() + (k - 1));

        // Knobs for every amplifier first, then those for this one, wherever they
        // stand in the list: "2:busy=5,busy=1" leaves amplifier 2 with 5.
        for (const Item& item : items)
            if (!item.prefixed)
                item.knob->set(o, item.value);
        for (const Item& item : items)
            if (item.prefixed && item.amp == uint64_t(k))
                item.knob->set(o, item.value);

        // One file per amplifier, or the amplifiers would write over each other.
        if (count > 1) {
            for (std::string* path : {&o.flashOutPath, &o.tracePath})
                if (!path->empty())
                    *path += "." + std::to_string(k);
        }
    }
    return set;
}

std::optional<SimOptions> SimOptions::Parse(const std::string& list, std::string* error)
{
    auto set = ParseSet(list, error);
    if (!set)
        return std::nullopt;
    if (set->size() != 1) {
        if (error)
            *error = "simulator knob 'amps=" + std::to_string(set->size()) +
                "' asks for more than the one amplifier simulated here";
        return std::nullopt;
    }
    return std::move(set->front());
}

} // namespace halvo::sim

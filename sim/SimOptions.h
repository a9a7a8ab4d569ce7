#pragma once
// The simulated amplifiers' profiles and fault knobs, parsed from the HALVO_SIM
// value: a comma-separated list of `name` or `name=value` items ("1" alone means
// the defaults). Commas only separate items, so no text value can contain one.
//
// `amps=N` simulates N amplifiers on ports sim-1 ... sim-N; an item `K:name[=value]`
// applies to amplifier K only. Every worker process of a production run parses
// the same value and must see the same set, so nothing here depends on anything
// but the text.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace halvo::sim {

// What the amplifier does wrong; all off, it behaves.
struct SimFaults {
    // Link.
    int busy = 0;                   // answer the next N announcements with byte 7 = 1
    bool noAccept = false;          // never accept a host message
    bool noAck = false;             // never acknowledge a host message
    bool stall = false;             // announce replies but send no piece
    int latencyMs = 0;              // statuses become visible T ms after their cause
    // Replies.
    bool wrongId = false;           // replies carry another message id
    bool noReply = false;           // requests are acknowledged but never answered
    int leaveInReplyAt = 0;         // leaves once the host read the first piece of the reply to the K-th message
    int shortInfo = 0;              // device-information replies cut to N bytes (0: whole)
    int shortVerify = 0;            // verification replies cut to N bytes (0: whole)
    // Flash programming.
    bool reject = false;            // the verification always fails
    int unplugAt = 0;               // removed when the K-th message arrives (0: never)

    bool operator==(const SimFaults&) const = default;
};

struct SimOptions : SimFaults {
    // Which amplifier of the set this is, and the port it sits on ("sim-K").
    int index = 1;
    std::string port = "sim-1";

    // USB strings.
    std::string manufacturer = "HALVO Audio Systems";
    std::string product = "Ver 1.005";
    std::string usbSerial;          // knob serial=TEXT; with amps=N, "SIM0001" ... by default

    // Its life on the bus. Times count in milliseconds from the start of the
    // simulated bus, which every process of one run shares.
    bool absent = false;            // never plugged in but by hand (the controller's plug())
    int arriveMs = 0;               // plugged in this long after the bus started
    // The operator: unplugs it this long after every program that took it
    // during this plug-in has ended (kNever: leaves it in), and plugs it in
    // again this long after it was pulled out, at most `replugs` times.
    static constexpr int kNever = -1;
    int unplugAfterMs = kNever;
    int replugAfterMs = kNever;
    int replugs = 1;

    std::string tracePath;          // append a line per message received (PATH.K in a set)

    // Amplifier.
    std::string micro = "1.108";    // micro version text
    std::array<uint8_t, 5> flash{1, 0, 12, 255, 0}; // flash version bytes
    bool flashFive = false;         // flash given in the five-character form
    // What an amplifier whose micro version is 1.109 or later sends: five
    // characters. Set by flash=XXXXX; numbers given as a.b.c.d do not change it.
    std::array<uint8_t, 5> flashText{'1', '0', '1', '2', '5'};
    bool flashUnavailable = false;  // one-item reply ends after the micro text
    std::string boot = "2.001";     // second text of the two-item reply
    uint16_t address = 1;
    bool blankSerial = false;       // device identity carries FF FF FF FF at its end
    // The set serial number when not blank: a fixed number, so that runs repeat.
    // Amplifier K of a set gets K-1 added to the last byte, so no two of them
    // answer with the same identity.
    std::array<uint8_t, 16> ampSerial{0x48, 0x41, 0x4C, 0x56, 0x10, 0x20, 0x30, 0x40,
                                      0x50, 0x60, 0x70, 0x80, 0x11, 0x22, 0x33, 0x44};

    // Flash programming.
    std::string flashOutPath;       // whole flash written here after each finish (PATH.K in a set)
    int restartDelayMs = 1000;      // finish -> removal -> arrival again this much later

    bool operator==(const SimOptions&) const = default;

    // The most amplifiers one value may simulate.
    static constexpr int kMaxAmplifiers = 64;

    // Parses a HALVO_SIM value into one entry per amplifier, amplifier K at [K-1].
    // On a bad knob returns nullopt and sets `error`, naming the item.
    static std::optional<std::vector<SimOptions>> ParseSet(const std::string& list, std::string* error);
    // The same for a place that simulates a single amplifier: a value that
    // describes more than one is an error rather than a silently shortened set.
    static std::optional<SimOptions> Parse(const std::string& list, std::string* error);
};

} // namespace halvo::sim

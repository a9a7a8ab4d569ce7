#pragma once
// The device side of the link and a small amplifier behind it. It is driven only
// through the three reports, exactly as a real amplifier is: the in-process
// adapter (SimHidDevice) and the emulated hidraw node of the end-to-end tests
// both call the four device-side entry points below.

#include "protocol/Message.h"
#include "protocol/SRecord.h"
#include "sim/SimOptions.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace halvo::sim {


class SimAmplifier {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    explicit SimAmplifier(SimOptions options, Clock clock = {});

    const SimOptions& options() const { return options_; }

    // USB strings as the amplifier reports them now (the product string changes
    // after a restart only if the options say so).
    std::string manufacturer() const;
    std::string product() const;
    std::string usbSerial() const;

    // --- Device side of the link. Buffers start with the report id. ---
    // Host writes feature report 3 (a link command). False when unplugged or the
    // buffer is not an 8-byte report 3.
    bool hostSetFeature(std::span<const uint8_t> report);
    // Host reads feature report 3: the current status. False when unplugged.
    bool hostGetFeature(std::span<uint8_t> report);
    // Host writes output report 1 (one piece of its message).
    bool hostWriteOutput(std::span<const uint8_t> report);
    // Host reads one input report 2 into `buffer`; returns the report's size, or 0
    // when none is waiting. Reports are offered only after the host's LinkAccept.
    size_t hostReadInput(std::span<uint8_t> buffer);
    // Number of input reports waiting to be read.
    size_t pendingInputReports() const;
    // Host-side flush: drops the waiting input reports.
    void hostFlushInput();
    // Whether `report`, a feature report the host is sending, would end the
    // host's message before all of its announced bytes have come. A transport
    // that hands output reports over on another path than feature reports (a
    // USB gadget's OUT endpoint beside its ep0) holds such a report back until
    // they are in, as the bus brought the pieces first; every other report (a
    // start retried after a busy answer, a reset in the middle) goes on at once.
    bool endsMessageBeforeItsPieces(std::span<const uint8_t> report) const;

    // --- Test hooks ---
    // Makes the device announce `message` and offer it as these input reports
    // (each a full 64-byte report built from a length field and data). With
    // pieces empty, the message is cut into 58-byte pieces as the device does.
    struct Piece {
        uint16_t length;               // value of the length field
        std::vector<uint8_t> data;     // bytes placed from offset 6 (at most 58)
    };
    void announce(std::vector<uint8_t> message, std::vector<Piece> pieces = {});

    // The amplifier behaves again: every fault knob back to its default. Its
    // strings, versions, address, serial number and flash stay as they are.
    void clearFaults();
    // Runs another firmware from now on (its next version reply says so).
    void setMicroVersion(std::string text) { micro_ = std::move(text); }

    // --- Life cycle ---
    bool unplugged() const { return unplugged_; }
    // Called when the amplifier leaves the bus: after the finish message once its
    // acknowledgement was read (restart = true), or at the unplug=K message.
    std::function<void(bool restart)> onRemoved;
    // The controller calls this when the restarted amplifier arrives again. It
    // comes back with an idle link, running what its flash holds.
    void replug();
    // Takes the amplifier off the bus now, as a pulled cable does: every device-side
    // call fails from here on and onRemoved(false) fires. Nothing when already off.
    void leaveBus();

    // --- Observation ---
    const std::array<uint8_t, kImageSize>& flash() const;
    const std::array<uint8_t, 16>& serialNumber() const;
    bool serialBlank() const;
    std::string microVersion() const { return micro_; }
    uint16_t address() const { return options_.address; }
    struct Counters {
        int messages = 0;            // complete messages received from the host
        std::map<uint16_t, int> byId;
        int linkStarts = 0;
        int busyAnswers = 0;
        int statusReads = 0;
        int repliesSent = 0;
        int restarts = 0;
    };
    const Counters& counters() const { return counters_; }
    // Header bytes 0-24 of every message received, in order.
    const std::vector<std::array<uint8_t, kHeaderSize>>& receivedHeaders() const { return headers_; }
    // Whole messages received, in order (kept for the last 2048).
    const std::deque<std::vector<uint8_t>>& receivedMessages() const { return messages_; }

private:
    SimOptions options_;
    Clock clock_;
    bool unplugged_ = false;
    // The flash, made when it is first erased: until then it reads as erased.
    // Every process of a run simulates every amplifier of the set, and only
    // the one it programs needs its flash in memory.
    std::unique_ptr<std::array<uint8_t, kImageSize>> flash_;
    std::array<uint8_t, kImageSize>& Flash();
    std::string micro_;
    bool finishedImage_ = false;   // the flash holds an image the finish message confirmed
    Counters counters_;
    std::vector<std::array<uint8_t, kHeaderSize>> headers_;
    std::deque<std::vector<uint8_t>> messages_;
    // The rest of the state is the implementation's own.
    struct Link;
    std::shared_ptr<Link> link_;

    void messageComplete(std::vector<uint8_t> message);
    void handleMessage(const std::vector<uint8_t>& message);
    std::vector<uint8_t> replyTo(const std::vector<uint8_t>& request, uint16_t id, size_t length);
    std::vector<uint8_t> versionReply(const std::vector<uint8_t>& request);
    void queueReply(std::vector<uint8_t> reply);
    static void cutReply(std::vector<uint8_t>& reply, int bytes);
    void writeTrace(const std::array<uint8_t, kHeaderSize>& head) const;
    void restart();
};

} // namespace halvo::sim

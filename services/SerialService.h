#pragma once
// Gives an amplifier without a serial number a fresh GUID one. Started from
// outside (the start message with parameter 1), stepped by TmrHid's service pump
// instead of blocking waits. The request and assignment builders are shared with
// flash programming, which assigns a missing serial number on its way.

#include "services/Exchange.h"

#include <functional>
#include <optional>

namespace halvo {

// Where the service stands with the device-information reply.
enum class SerialStepKind : int32_t {
    Evaluate = 0,   // evaluate the device-information reply
    Assign = 1,     // send the assignment
};

struct SerialState {
    SerialStepKind SerialStep = SerialStepKind::Evaluate;
    Guid NewSerial{};
    Ident DeviceIdent{};
};

// A GUID in the byte order of the GUID structure in memory; nullopt when none
// could be made.
using GuidSource = std::function<std::optional<Guid>()>;
std::optional<Guid> CreateGuid();

void QueueDeviceInfoRequest(LinkState& link, HeaderState& header, SerialState& serial);

// Builds and queues MsgAssignSerial carrying DeviceIdent and a new serial number,
// which then replaces DeviceIdent's serial. Queues nothing and returns false when
// no GUID could be made.
bool QueueAssignSerial(LinkState& link, HeaderState& header, SerialState& serial, const GuidSource& guid);

inline constexpr const char* kSerialAbortedText = "Serial number checking aborted";
inline constexpr const char* kSerialNoAnswerText = "No answer from the amplifier, serial number checking stopped";
inline constexpr const char* kSerialRemovedText = "Amplifier removed, serial number checking stopped";

// How a started service ended.
enum class ServiceEnd {
    Done,       // the amplifier has a serial number: it had one, or it took the new one
    Aborted,    // Abort
    NoAnswer,   // a message went unacknowledged, or a reply did not come, in time
    Removed,    // the connection went with a removed device
};

class SerialService {
public:
    SerialService(LinkContext& ctx, TimerSwitch& tmrHid, SerialState& state, GuidSource guid = CreateGuid)
        : ctx_(ctx), tmrHid_(tmrHid), state_(state), guid_(std::move(guid))
    {
    }

    // Called once whenever a started service ends, saying how.
    std::function<void(ServiceEnd)> ended;
    // The amplifier's serial number: the one it has, or the one assigned to it.
    std::function<void(const Guid&)> serialKnown;

    // With the amplifier found: checks its USB version, opens the connection,
    // stops the main pump (the two pumps share one link) and queues the
    // device-information request; TmrHid does the rest. Returns false when the
    // USB interface is too old and nothing was started.
    bool Start();
    bool running() const { return running_; }
    // Abort was pressed: the running service ends at its next tick, with the
    // link step of that tick still taken. Start() forgets an earlier press.
    void Abort();

    // One tick of TmrHid: abort check, one link step, one service step.
    void TmrHidTimer();
    // One service step with a complete message in RxMessage.
    void AdvanceSerialService();

    // A tick of tmrEndProg: the service has the link's time-out, four of these
    // ticks for each message to be acknowledged and for each awaited reply.
    void CountdownTick();
    // The connection went (the amplifier, or any HID device, was removed).
    void ConnectionLost();

    static constexpr int32_t kTimeoutTicks = 4;

private:
    void Stop(ServiceEnd how, const char* logLine);

    LinkContext& ctx_;
    TimerSwitch& tmrHid_;
    SerialState& state_;
    GuidSource guid_;
    bool running_ = false;
    bool abortAsked_ = false;
    int32_t ticksLeft_ = 0;
};

} // namespace halvo

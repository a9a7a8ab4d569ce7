#pragma once
// Gives an amplifier without a serial number a fresh GUID one. Started from
// outside (the start message with parameter 1), stepped by TmrHid's service pump
// instead of blocking waits. The request and assignment builders are shared with
// flash programming, which assigns a missing serial number on its way.

#include "services/Exchange.h"

#include <functional>
#include <optional>

namespace halvo {

struct SerialState {
    int32_t SerialStep = 0;   // 0 evaluate the device information, 1 send the assignment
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

class SerialService {
public:
    SerialService(LinkContext& ctx, TimerSwitch& tmrHid, SerialState& state, const bool& abortPressed,
                  GuidSource guid = CreateGuid)
        : ctx_(ctx), tmrHid_(tmrHid), state_(state), abortPressed_(abortPressed), guid_(std::move(guid))
    {
    }

    // With the amplifier found: checks its USB version, opens the connection and
    // queues the device-information request; TmrHid does the rest. Returns false
    // when the USB interface is too old and nothing was started.
    bool Start();
    // One tick of TmrHid: abort check, one link step, one service step.
    void TmrHidTimer();
    // One service step with a complete message in RxMessage.
    void AdvanceSerialService();

private:
    LinkContext& ctx_;
    TimerSwitch& tmrHid_;
    SerialState& state_;
    const bool& abortPressed_;
    GuidSource guid_;
};

} // namespace halvo

#pragma once
// What every exchange with the amplifier works with, and the way each one
// begins: open the connection, reset the link.

#include "link/Connection.h"
#include "link/LinkPump.h"
#include "link/LinkState.h"
#include "link/Waits.h"
#include "protocol/Message.h"

namespace halvo {

struct LinkContext {
    Connection& conn;
    LinkState& link;
    HeaderState& header;
    Waits& waits;
    TimerSwitch& mainPump;   // JvThreadTimer1
    LogFn log;

    HidDevice* device() const { return conn.AmpDevice.get(); }
};

inline constexpr const char* kNoDeviceText = "No amplifier to exchange messages with";

// OpenConnection and ResetLink. An exchange that would have no device fails at
// once with EUsbError instead of waiting for its time-out; a node that would not
// open is reported in the log first.
void BeginExchange(LinkContext& ctx);

} // namespace halvo

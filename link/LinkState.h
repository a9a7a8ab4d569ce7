#pragma once
// Everything the link pumps keep between ticks: the state machines, the two
// message buffers and the report buffers. Both pumps work on one LinkState, so
// only one exchange may use it at a time.

#include "protocol/Message.h"

#include <array>
#include <cstdint>

namespace halvo {

constexpr size_t kControlReportSize = 8;
constexpr size_t kDataReportSize = 64;
constexpr size_t kDataBufferSize = 100;   // big enough for the 100-byte service read
constexpr size_t kPieceDataSize = 58;

struct LinkState {
    // Send machine.
    bool SendPending = false;
    int32_t SendState = 0;     // 0 announce, 1 wait accept, 2 pieces, 3 end, 4 wait ack, 5 back-off
    uint32_t TxLength = 0;
    int32_t TxRemaining = 0;
    uint32_t TxTag = 0;        // only its low byte goes on the wire; counts on for the run
    uint32_t TxChunkIndex = 0;
    uint32_t TxOffset = 0;
    int32_t RetryTicks = 0;

    // Receive machine.
    int32_t ReceiveState = 0;  // 0 idle, 1 reading pieces, 2 wait for the device's end
    bool ReplyReady = false;
    uint32_t RxLength = 0;
    uint32_t RxTag = 0;
    uint32_t RxTotal = 0;      // bytes the device sent, also past the end of RxMessage

    // 5 while an assignment queued by the serial-number service is in flight.
    int32_t SerialSent = 0;

    MessageBuffer TxMessage{};
    MessageBuffer RxMessage{};
    std::array<uint8_t, kControlReportSize> ControlReport{};
    std::array<uint8_t, kDataBufferSize> DataReport{};

    // Hands a message built in TxMessage to the pump: the length first, the flag
    // last, so a tick never sees a half-queued message.
    void QueueMessage(size_t length)
    {
        TxLength = uint32_t(length);
        SendPending = true;
    }

    // What the Abort button resets.
    void ResetMachines()
    {
        SendState = 0;
        ReceiveState = 0;
        SendPending = false;
        ReplyReady = false;
        SerialSent = 0;
    }
};

} // namespace halvo

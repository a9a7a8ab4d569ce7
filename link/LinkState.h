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

// The send machine. It moves only while a message is queued; the numbers are
// the states' own, as traces and tables name them.
enum class SendStep : int32_t {
    Announce = 0,     // send LinkStart
    AwaitAccept = 1,  // wait for the device's LinkAccept (or its busy answer)
    Pieces = 2,       // write every piece of the message, all in one tick
    End = 3,          // send LinkEnd
    AwaitAck = 4,     // wait for the device's LinkAck
    BackOff = 5,      // the device was busy: wait RetryTicks, then announce again
};

// The receive machine.
enum class ReceiveStep : int32_t {
    Idle = 0,         // answer the device's announcement with LinkAccept
    Pieces = 1,       // read one input report per tick
    AwaitEnd = 2,     // wait for the device's LinkEnd, answer it with LinkAck
};

// Whether an assignment queued by the serial-number service is on its way: the
// service pump's next completed send is then its end.
enum class SerialSending : int32_t {
    None = 0,
    Assignment = 5,
};

struct LinkState {
    // Send machine.
    bool SendPending = false;
    SendStep SendState = SendStep::Announce;
    uint32_t TxLength = 0;
    int32_t TxRemaining = 0;
    uint32_t TxTag = 0;        // only its low byte goes on the wire; counts on for the run
    uint32_t TxChunkIndex = 0;
    uint32_t TxOffset = 0;
    int32_t RetryTicks = 0;

    // Receive machine.
    ReceiveStep ReceiveState = ReceiveStep::Idle;
    bool ReplyReady = false;
    uint32_t RxLength = 0;
    uint32_t RxTag = 0;
    uint32_t RxTotal = 0;      // bytes the device sent, also past the end of RxMessage

    SerialSending SerialSent = SerialSending::None;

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

    // Both machines back to their start and nothing ready: what a lost
    // connection leaves behind. A reply half read from a device that left, or
    // announced and never sent, must not hold the next exchange. A queued message
    // stays queued: its sender's wait then runs out as it should, rather than
    // taking the loss for an acknowledgement.
    void ResetMachines()
    {
        SendState = SendStep::Announce;
        ReceiveState = ReceiveStep::Idle;
        ReplyReady = false;
        RxTotal = 0;
    }

    // The machines reset and nothing queued: how a new exchange starts, and what
    // the Abort button leaves.
    void ResetQueue()
    {
        ResetMachines();
        SendPending = false;
    }

    // The bytes of the complete message in RxMessage, as far as the buffer holds it.
    size_t ReplyLength() const { return RxTotal < kMessageBufferSize ? RxTotal : kMessageBufferSize; }
};

} // namespace halvo

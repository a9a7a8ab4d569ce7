#include "services/SerialService.h"

#include "protocol/ByteOrder.h"

#include <QUuid>

#include <algorithm>

namespace halvo {

std::optional<Guid> CreateGuid()
{
    const QUuid uuid = QUuid::createUuid();
    if (uuid.isNull())
        return std::nullopt;
    Guid g{};
    PutLe32(&g[0], uuid.data1);
    PutLe16(&g[4], uuid.data2);
    PutLe16(&g[6], uuid.data3);
    std::copy(std::begin(uuid.data4), std::end(uuid.data4), g.begin() + 8);
    return g;
}

void QueueDeviceInfoRequest(LinkState& link, HeaderState& header, SerialState& serial)
{
    serial.SerialStep = SerialStepKind::Evaluate;
    link.QueueMessage(BuildDeviceInfoRequest(header, link.TxMessage));
}

bool QueueAssignSerial(LinkState& link, HeaderState& header, SerialState& serial, const GuidSource& guid)
{
    const std::optional<Guid> made = guid ? guid() : std::nullopt;
    if (!made)
        return false;
    serial.NewSerial = *made;
    const size_t length = BuildAssignSerial(header, link.TxMessage, serial.DeviceIdent, serial.NewSerial);
    std::copy(serial.NewSerial.begin(), serial.NewSerial.end(), serial.DeviceIdent.begin() + 2);
    link.SerialSent = SerialSending::Assignment;
    link.QueueMessage(length);
    return true;
}

bool SerialService::Start()
{
    if (ctx_.conn.UsbVersion < 1.0f) {
        ctx_.log("Need USB Ver 1.000 or greater");
        ctx_.log("To program Serial number");
        return false;
    }
    BeginExchange(ctx_);
    // An arrival's version query that timed out leaves the main pump running;
    // two pumps stepping one link would each take the other's statuses.
    ctx_.mainPump.setEnabled(false);
    QueueDeviceInfoRequest(ctx_.link, ctx_.header, state_);
    ctx_.waits.StartCountdownTimer();
    ticksLeft_ = kTimeoutTicks;
    running_ = true;
    abortAsked_ = false;
    tmrHid_.setEnabled(true);
    return true;
}

void SerialService::Abort()
{
    abortAsked_ = true;
}

void SerialService::TmrHidTimer()
{
    LinkState& link = ctx_.link;
    if (abortAsked_) {
        tmrHid_.setEnabled(false);
        ctx_.log(kSerialAbortedText);
    }
    const bool wasPending = link.SendPending;
    if (ServicePumpStep(link, ctx_.device(), ctx_.conn.DeviceOpen)) {
        ctx_.log("Serial Number Programmed");
        if (serialKnown)
            serialKnown(state_.NewSerial);
        tmrHid_.setEnabled(false);
    } else if (wasPending && !link.SendPending) {
        // The request went; its reply has the whole time-out of its own.
        ticksLeft_ = kTimeoutTicks;
    }
    if (link.ReplyReady)
        AdvanceSerialService();
    if (running_ && !tmrHid_.isEnabled())
        Stop(abortAsked_ ? ServiceEnd::Aborted : ServiceEnd::Done, nullptr);
}

void SerialService::AdvanceSerialService()
{
    LinkState& link = ctx_.link;
    switch (state_.SerialStep) {
    case SerialStepKind::Evaluate: {
        const std::optional<DeviceInfoReply> info = ReadDeviceInfoReply(link.RxMessage, link.ReplyLength());
        if (!info) {
            // Too short to hold a serial number: nothing to evaluate. The service
            // waits on, within its time-out.
            link.ReplyReady = false;
            break;
        }
        // A device-information reply stays ready for the assignment on the next
        // tick; any other message is evaluated all the same, but the assignment
        // then waits for the next incoming message.
        if (info->id != MsgDeviceInfo)
            link.ReplyReady = false;
        ctx_.header.DestAddress = info->sourceAddress;
        if (info->serialBlank) {
            state_.DeviceIdent = info->ident;
            ctx_.log("Programming Serial Number");
            state_.SerialStep = SerialStepKind::Assign;
        } else {
            ctx_.log("Amplifier has a Serial Number");
            if (serialKnown) {
                Guid number;
                std::copy(info->ident.begin() + 2, info->ident.end(), number.begin());
                serialKnown(number);
            }
            tmrHid_.setEnabled(false);
        }
        break;
    }
    case SerialStepKind::Assign:
        if (QueueAssignSerial(link, ctx_.header, state_, guid_))
            ticksLeft_ = kTimeoutTicks;
        link.ReplyReady = false;
        break;
    }
}

void SerialService::CountdownTick()
{
    if (running_ && ticksLeft_ > 0 && --ticksLeft_ == 0)
        Stop(ServiceEnd::NoAnswer, kSerialNoAnswerText);
}

void SerialService::ConnectionLost()
{
    if (running_)
        Stop(ServiceEnd::Removed, kSerialRemovedText);
}

void SerialService::Stop(ServiceEnd how, const char* logLine)
{
    if (!running_)
        return;
    running_ = false;
    if (logLine != nullptr)
        ctx_.log(logLine);
    tmrHid_.setEnabled(false);
    // An assignment that was not acknowledged is not in flight any more.
    ctx_.link.SerialSent = SerialSending::None;
    if (ended)
        ended(how);
}

} // namespace halvo

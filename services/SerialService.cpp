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
    serial.SerialStep = 0;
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
    link.SerialSent = 5;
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
    QueueDeviceInfoRequest(ctx_.link, ctx_.header, state_);
    tmrHid_.setEnabled(true);
    return true;
}

void SerialService::TmrHidTimer()
{
    if (abortPressed_) {
        tmrHid_.setEnabled(false);
        ctx_.log("Serial number checking aborted");
    }
    if (ServicePumpStep(ctx_.link, ctx_.device(), ctx_.conn.DeviceOpen)) {
        ctx_.log("Serial Number Programmed");
        tmrHid_.setEnabled(false);
    }
    if (ctx_.link.ReplyReady)
        AdvanceSerialService();
}

void SerialService::AdvanceSerialService()
{
    LinkState& link = ctx_.link;
    const MessageBuffer& rx = link.RxMessage;
    switch (state_.SerialStep) {
    case 0:
        // A device-information reply stays ready for step 1 on the next tick; any
        // other message is evaluated all the same, but step 1 then waits for the
        // next incoming message.
        if (MessageIdOf(rx) != MsgDeviceInfo)
            link.ReplyReady = false;
        ctx_.header.DestAddress = SourceAddressOf(rx);
        if (SerialIsBlank(rx)) {
            state_.DeviceIdent = IdentOf(rx);
            ctx_.log("Programming Serial Number");
            state_.SerialStep = 1;
        } else {
            ctx_.log("Amplifier has a Serial Number");
            tmrHid_.setEnabled(false);
        }
        break;
    case 1:
        QueueAssignSerial(link, ctx_.header, state_, guid_);
        link.ReplyReady = false;
        break;
    default:
        break;
    }
}

} // namespace halvo

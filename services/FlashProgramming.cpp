#include "services/FlashProgramming.h"

#include "link/Reports.h"
#include "protocol/Errors.h"

#include <algorithm>

namespace halvo {

namespace {

void SendAndAwait(LinkContext& ctx, size_t length)
{
    ctx.link.QueueMessage(length);
    ctx.waits.AwaitSent();
}

} // namespace

ProgramResult ProgramAmplifier(LinkContext& ctx, SerialState& serial, const FirmwareImage& image,
                               uint16_t imageCrc, const ProgrammingHooks& hooks, const GuidSource& guid)
{
    LinkState& link = ctx.link;
    HeaderState& header = ctx.header;

    const auto outcome = ctx.conn.OpenConnection();
    // It becomes true again only when the amplifier next arrives, which is what
    // the second pass after a boot-loader upgrade waits for.
    ctx.conn.AmpFound = false;
    ctx.log("");
    ctx.log("Programming....");
    if (outcome == Connection::OpenOutcome::OpenFailed)
        ctx.log(ctx.conn.OpenFailureText());
    if (!ctx.conn.DeviceOpen)
        throw EUsbError(kNoDeviceText);
    ResetLink(link, ctx.device());

    QueueDeviceInfoRequest(link, header, serial);
    ctx.mainPump.setEnabled(true);
    link.ReplyReady = false;
    ctx.waits.AwaitSent();
    ctx.waits.AwaitReply();

    // A reply too short to hold the serial number tells nothing about the
    // amplifier: the run ends as if none had come.
    const std::optional<DeviceInfoReply> info = ReadDeviceInfoReply(link.RxMessage, link.ReplyLength());
    if (!info)
        throw EUsbError(kShortDeviceInfoText);
    header.DestAddress = info->sourceAddress;
    serial.DeviceIdent = info->ident;
    Ident identCopy = serial.DeviceIdent;

    if (info->serialBlank) {
        ctx.log("Programming Serial number");
        // The main pump sends it; whichever way the send ends, the service pump
        // must not take a later acknowledgement for the end of an assignment.
        struct ClearSerialSent {
            LinkState& link;
            ~ClearSerialSent() { link.SerialSent = SerialSending::None; }
        } clear{link};
        QueueAssignSerial(link, header, serial, guid);
        std::copy(serial.DeviceIdent.begin() + 2, serial.DeviceIdent.end(), identCopy.begin() + 2);
        ctx.waits.AwaitSent();
    } else {
        ctx.log("Amp has a Serial Number");
    }
    if (hooks.serial) {
        Guid number;
        std::copy(identCopy.begin() + 2, identCopy.end(), number.begin());
        hooks.serial(number);
    }
    ctx.log("Amp Address = " + std::to_string(header.DestAddress));

    SendAndAwait(ctx, BuildFlashBegin(header, link.TxMessage));

    for (uint32_t address = 0; address < kImageSize;) {
        const size_t length = BuildFlashBlock(
            header, link.TxMessage, address,
            std::span<const uint8_t, kFlashBlockSize>(image.data() + address, kFlashBlockSize));
        address += kFlashBlockSize;
        SendAndAwait(ctx, length);
        if (hooks.progress)
            hooks.progress(int(uint64_t(address) * 1000 / kImageSize));
        if (hooks.counter)
            hooks.counter(std::to_string(address / kFlashBlockSize));
        if (hooks.aborted && hooks.aborted())
            throw EAbortError(kAbortText);
    }

    if (hooks.verifying)
        hooks.verifying();
    link.QueueMessage(BuildFlashVerify(header, link.TxMessage, imageCrc));
    link.ReplyReady = false;
    ctx.waits.AwaitSent();
    ctx.waits.AwaitReply();

    ProgramResult result;
    result.accepted = VerifyAccepted(link.RxMessage, link.ReplyLength());
    if (result.accepted) {
        link.QueueMessage(BuildFlashFinish(header, link.TxMessage, identCopy));
        if (hooks.finishQueued)
            hooks.finishQueued();
    } else {
        ctx.log("Upload Error, Try again");
    }
    ctx.waits.AwaitSent();
    ctx.mainPump.setEnabled(false);
    if (hooks.finishing)
        hooks.finishing();
    ctx.log("Wait - Finalizing");
    ctx.waits.Pause(5, hooks.endPause);
    if (result.accepted)
        ctx.log("Amplifier Programmed Sucessfully");
    ctx.conn.CloseConnection(link);
    return result;
}

} // namespace halvo

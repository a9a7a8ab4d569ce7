/*
 * Fetches the amplifier's versions in a blocking exchange and turns the reply into log text and
 * stored fields, or into lines for a file. Both queries read the reply from the link's RxMessage
 * once Exchange returns, and check its message id before decoding it. ShowAmpVersion lets a
 * time-out pass to its caller, while QueryVersions turns it into a result.
 */
#include "services/VersionQuery.h"

#include "protocol/Errors.h"

namespace halvo {

namespace {

// Queue the request, start the pump, and wait for the acknowledgement and the
// reply. The pump stops again when both have come.
template <typename Build> void Exchange(LinkContext& ctx, Build build)
{
    BeginExchange(ctx);
    ctx.link.QueueMessage(build(ctx.header, ctx.link.TxMessage));
    ctx.mainPump.setEnabled(true);
    ctx.link.ReplyReady = false;
    ctx.waits.AwaitSent();
    ctx.waits.AwaitReply();
    ctx.mainPump.setEnabled(false);
}

} // namespace

ShownVersions ShowAmpVersion(LinkContext& ctx, VersionInfo& info)
{
    Exchange(ctx, BuildVersionRequest);
    const MessageBuffer& rx = ctx.link.RxMessage;
    if (MessageIdOf(rx) != MsgGetVersion) {
        ctx.log("No Amplifier Version info found.");
        return {};
    }
    const MicroVersionReply reply = ReadMicroVersionReply(rx);
    info.MicroVersion = reply.microVersion;
    // Zeroed before the check, so a failed conversion cannot leave an earlier query's number
    // beside the new text.
    info.MicroVersionNumber = 0;
    if (!reply.numberValid)
        throw EConvertError("'" + reply.digits + "' is not a valid integer value");
    info.MicroVersionNumber = reply.microVersionNumber;
    info.FlashVersion = reply.flashVersion;
    ctx.log("");
    ctx.log("Micro Ver: " + info.MicroVersion);
    if (!reply.flashAvailable) {
        ctx.log("Flash Version is Unavailable");
    } else {
        ctx.log("Flash Ver: " + info.FlashVersion);
        ctx.log("");
    }
    return {true, reply.flashAvailable};
}

BatchVersions QueryVersions(LinkContext& ctx, const VersionInfo& info)
{
    BatchVersions result;
    try {
        Exchange(ctx, BuildVersionRequestBatch);
    } catch (const EUsbError&) {
        // The exception skipped the stop at the end of Exchange.
        ctx.mainPump.setEnabled(false);
        result.outcome = BatchVersions::Outcome::Failed;
        return result;
    }
    const MessageBuffer& rx = ctx.link.RxMessage;
    if (MessageIdOf(rx) != MsgGetVersion) {
        result.outcome = BatchVersions::Outcome::NotAVersionReply;
        return result;
    }
    const BatchVersionReply reply = ReadBatchVersionReply(rx);
    result.outcome = BatchVersions::Outcome::Read;
    result.lines = {reply.first, reply.second};
    // Tests the micro version, not the flash version, so the third line can be an empty one.
    if (!info.MicroVersion.empty())
        result.lines.push_back(info.FlashVersion);
    return result;
}

} // namespace halvo

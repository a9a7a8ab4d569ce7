/*
 * Readies the link for one exchange, throwing before the reset when no device is open; the log may
 * be unset.
 */
#include "services/Exchange.h"

#include "link/Reports.h"
#include "protocol/Errors.h"

namespace halvo {

void BeginExchange(LinkContext& ctx)
{
    if (ctx.conn.OpenConnection() == Connection::OpenOutcome::OpenFailed && ctx.log)
        ctx.log(ctx.conn.OpenFailureText());
    if (!ctx.conn.DeviceOpen)
        throw EUsbError(kNoDeviceText);
    ResetLink(ctx.link, ctx.device());
}

} // namespace halvo

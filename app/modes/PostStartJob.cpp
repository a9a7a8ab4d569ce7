// halvo-loader --post-start-job N [--amp SELECTOR]: the start message to the
// running program (app/StartMessage.h).

#include "app/CommandLine.h"
#include "app/StartMessage.h"
#include "app/modes/Mode.h"

namespace halvo {

// Turns a command line into one start message: the number after the word is parsed and kept in
// startJob, and the run handler passes it with the optional amplifier selector to
// SendStartMessage.
extern const Mode kPostStartJobMode;
constinit const Mode kPostStartJobMode{
    .name = "post-start-job",
    .selector = {.word = "--post-start-job", .value = "N",
                 .needs = "--post-start-job needs the message's parameter, a number",
                 .take = [](CommandLine& cl, const QString& text) {
                     // Only decimal text passes, so "0x10" is refused. Where intptr_t has 32 bits,
                     // 2147483648 parses but fails the range test, instead of being cut to another
                     // number.
                     bool ok = false;
                     const qlonglong n = text.toLongLong(&ok, 10);
                     if (!ok || n < INTPTR_MIN || n > INTPTR_MAX)
                         return false;
                     cl.startJob = intptr_t(n);
                     return true;
                 }},
    .options = {"--amp", "--status-fd"},
    .app = AppKind::Core,
    .usage = {{"--post-start-job N [--amp SELECTOR]", "send the start message N to the running program"}},
    .run = [](const ModeRun& run) { return SendStartMessage(run.cl.startJob, run.cl.amp.value_or(QString())); },
};

} // namespace halvo

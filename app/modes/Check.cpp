// halvo-loader --check FILE [--json]: the file read exactly as a programming run
// would read it, without an amplifier or a display, and the verdict.

#include "app/CommandLine.h"
#include "app/modes/Mode.h"
#include "core/FileCheck.h"
#include "core/Output.h"

#include <QTextStream>

namespace halvo {

namespace {

int RunCheck(const ModeRun& run)
{
    const CommandLine& cl = run.cl;
    const ReleaseSettings release = ReleaseSettingsOf(cl);
    if (!release.error.isEmpty()) {
        Say(release.error);
        return ExitUsage;
    }
    const FileCheck check = CheckFirmwareFile(cl.argument, release);
    // Said on standard error: standard output holds the report alone.
    for (const QString& skipped : check.release.skippedKeys)
        Say(skipped);
    QString text;
    QTextStream out(&text);
    if (cl.json)
        WriteFileCheckJson(out, cl.argument, check);
    else
        PrintFileCheck(out, cl.argument, check);
    out.flush();
    StandardOutput().write(text.toStdString());
    return check.accepted ? ExitOk : ExitFailed;
}

} // namespace

extern const Mode kCheckMode;
constinit const Mode kCheckMode{
    .name = "check",
    .selector = {.word = "--check", .value = "FILE", .needs = "--check needs the file to check",
                 .take = [](CommandLine& cl, const QString& file) {
                     cl.argument = file;
                     return true;
                 }},
    .options = {"--json", "--status-fd", "--signature", "--trusted-key", "--require-signature"},
    .app = AppKind::Core,
    .usage = {{"--check FILE [--json]", "read FILE as a programming run would, without an amplifier"}},
    .run = RunCheck,
};

} // namespace halvo

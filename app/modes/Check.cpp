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
    const FileCheck check = CheckFirmwareFile(cl.argument);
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
    .options = {"--json", "--status-fd"},
    .app = AppKind::Core,
    .usage = {{"--check FILE [--json]", "read FILE as a programming run would, without an amplifier"}},
    .run = RunCheck,
};

} // namespace halvo

// halvo-loader: programs firmware into the amplifier, reports its versions, and
// gives it a serial number; interactive, or driven by another program. Its
// modes are rows (app/modes/Mode.h); the forms of the command line are in
// UsageText() (halvo-loader --help).

#include "app/Application.h"
#include "app/CommandLine.h"
#include "app/modes/Mode.h"
#include "core/NativePath.h"
#include "core/Output.h"
#include "core/Signals.h"
#include "link/RuntimeFolder.h"
#include "systemd/Journal.h"

#include <unistd.h>

#include <fcntl.h>

namespace {

int UsageError(const QString& why)
{
    halvo::Say(why);
    halvo::StandardError().write("Try 'halvo-loader --help' for the usage.\n");
    return halvo::ExitUsage;
}

} // namespace

int main(int argc, char* argv[])
{
    using namespace halvo;
    // A signal that comes from here on waits until the program can act on it.
    HoldTerminationSignals();
    PrepareOutput();
    // A service's errors reach the journal as errors.
    if (IsJournalStream(STDERR_FILENO))
        SayToTheJournal();
    // File names are bytes: whatever the file system holds can be named here.
    QStringList args;
    for (int i = 1; i < argc; ++i)
        args << PathFromNative(QByteArray(argv[i]));
    const CommandLine cl = ParseCommandLine(args);
    if (!cl.ok() || !cl.mode->handlesSignals)
        ReleaseTerminationSignals();
    if (!cl.ok())
        return UsageError(cl.error);
    // A usage error touches nothing, the previous run's result files included.
    if (cl.statusFd && fcntl(*cl.statusFd, F_GETFD) == -1)
        return UsageError(QStringLiteral("--status-fd %1 is not an open file descriptor").arg(*cl.statusFd));
    const Mode& mode = *cl.mode;
    if (mode.prepare) {
        if (const std::optional<int> status = mode.prepare(cl))
            return *status;
    }
    EnsureRuntimeFolder();
    const std::optional<Application> application = MakeApplication(mode, argc, argv);
    if (!application)
        return ExitUsage;
    return mode.run({mode, cl, application->windows});
}

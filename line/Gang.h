#pragma once
// `halvo-loader --all FILE|getversion`: one worker per amplifier present, each
// this same program run as
//   halvo-loader --gang-worker --amp PORT --status-fd 3 -- FILE
// in its own result folder ./PORT/ (its LdrError.txt, AmpVersion.txt and the
// log of its standard output, "halvo-loader.log"). The supervisor follows the
// workers' status lines, shows one line per amplifier, and at the end prints a
// summary and writes GangResult.csv into the working folder. It is made of the
// line's parts: the worker processes (WorkerProcess.h), their status
// (WorkerStatus.h), the terminal board (TerminalBoard.h) and the summary
// (GangSummary.h).

#include "line/AmpList.h"
#include "line/GangSummary.h"
#include "line/WorkerProcess.h"
#include "line/WorkerStatus.h"
#include "link/Clock.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace halvo {

// The controller's first look at the bus, started and settled; null when no
// controller can be made (said on standard error).
using BusLook = std::function<std::unique_ptr<HidController>(Clock& clock)>;

// Runs the gang; the process's exit status: 0 only when every amplifier's job did
// what was asked, 1 otherwise (also when no amplifier is present), 2 for a
// usage error, a summary that could not be written, or a file whose image is
// not `expectCrc` (then no amplifier is touched).
int RunGang(int argc, char* argv[], const QString& argument, const BusLook& look,
            std::optional<uint16_t> expectCrc = std::nullopt);

} // namespace halvo

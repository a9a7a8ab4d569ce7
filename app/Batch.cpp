// Batch mode: the start on the third Timer1 tick, the close once a job asked for
// it, and the two result files.

#include "app/Loader1.h"
#include "app/ResultFiles.h"

#include <QCoreApplication>

#include <cstdio>

namespace halvo {

void TForm1::Timer1Timer()
{
    if (batch.BatchMode && batch.StartDelayTicks > 0) {
        if (--batch.StartDelayTicks == 0)
            QCoreApplication::postEvent(this, new StartJobEvent(0, 0));
    }
    if (batch.CloseRequested) {
        try {
            WriteErrorFile();
        } catch (const std::exception& e) {
            // Reported once; the run still ends, or a caller would wait for ever.
            if (!errorFileFailureReported_) {
                errorFileFailureReported_ = true;
                LogLine(QString::fromLocal8Bit(e.what()));
                std::fprintf(stderr, "halvo-loader: %s\n", e.what());
            }
        }
        close();
    }
}

void TForm1::WriteErrorFile()
{
    WriteResultLines(kErrorFileName, {std::to_string(batch.ResultCode)});
}

void TForm1::WriteVersionFile(const std::string& text)
{
    if (IsGetVersionKeyword(batch.CommandArg))
        WriteResultLines(kVersionFileName, {text});
}

bool TForm1::QueryVersionToFile()
{
    if (!IsGetVersionKeyword(batch.CommandArg))
        return true;
    const BatchVersions result = QueryVersions(ctx_, versions);
    switch (result.outcome) {
    case BatchVersions::Outcome::Failed:
        batch.CloseRequested = true;
        WriteResultLines(kVersionFileName, {std::to_string(ResultUsbError)});
        return false;
    case BatchVersions::Outcome::NotAVersionReply:
        WriteResultLines(kVersionFileName, {std::to_string(ResultVersionQueryFailed)});
        return false;
    case BatchVersions::Outcome::Read:
        WriteResultLines(kVersionFileName, result.lines);
        return true;
    }
    return false;
}

} // namespace halvo

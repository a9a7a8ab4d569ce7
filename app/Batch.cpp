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
        // A result file that cannot be written is reported once; the run still
        // ends, or a calling program would wait for ever.
        WriteErrorFile();
        close();
    }
}

bool TForm1::TryWriteResult(const char* fileName, const std::vector<std::string>& lines)
{
    try {
        WriteResultLines(fileName, lines);
        return true;
    } catch (const std::exception& e) {
        if (resultFailuresReported_.insert(fileName).second) {
            LogLine(QString::fromLocal8Bit(e.what()));
            std::fprintf(stderr, "halvo-loader: %s\n", e.what());
        }
        return false;
    }
}

void TForm1::WriteErrorFile()
{
    TryWriteResult(kErrorFileName, {std::to_string(batch.ResultCode)});
}

void TForm1::WriteVersionFile(const std::string& text)
{
    if (IsGetVersionKeyword(batch.CommandArg))
        TryWriteResult(kVersionFileName, {text});
}

bool TForm1::QueryVersionToFile()
{
    if (!IsGetVersionKeyword(batch.CommandArg))
        return true;
    BatchVersions result;
    {
        ExchangeGate::Scope scope(gate_);
        result = QueryVersions(ctx_, versions);
    }
    switch (result.outcome) {
    case BatchVersions::Outcome::Failed:
        RequestClose();
        TryWriteResult(kVersionFileName, {std::to_string(ResultUsbError)});
        return false;
    case BatchVersions::Outcome::NotAVersionReply:
        TryWriteResult(kVersionFileName, {std::to_string(ResultVersionQueryFailed)});
        return false;
    case BatchVersions::Outcome::Read:
        TryWriteResult(kVersionFileName, result.lines);
        return true;
    }
    return false;
}

} // namespace halvo

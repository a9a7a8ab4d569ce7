#include "app/modes/Mode.h"

namespace halvo {

// Each row lives in the file of its name in this folder.
extern const Mode kWindowMode;
extern const Mode kBatchMode;
extern const Mode kCheckMode;
extern const Mode kListMode;
extern const Mode kGangMode;
extern const Mode kStationMode;
extern const Mode kHistoryMode;
extern const Mode kPostStartJobMode;
extern const Mode kGangWorkerMode;
extern const Mode kStationWorkerMode;
extern const Mode kHelpMode;
extern const Mode kVersionMode;

namespace {

// The order of --help, and of the modes a usage error names.
const Mode* const kModes[] = {
    &kWindowMode,
    &kBatchMode,
    &kCheckMode,
    &kListMode,
    &kGangMode,
    &kStationMode,
    &kHistoryMode,
    &kPostStartJobMode,
    &kGangWorkerMode,
    &kStationWorkerMode,
    &kHelpMode,
    &kVersionMode,
};

} // namespace

std::span<const Mode* const> Modes()
{
    return kModes;
}

const Mode* ModeChosenBy(const QString& word)
{
    for (const Mode* mode : kModes) {
        const Selector& s = mode->selector;
        if ((s.word && word == QLatin1String(s.word)) || (s.alias && word == QLatin1String(s.alias)))
            return mode;
    }
    return nullptr;
}

bool Takes(const Mode& mode, const QString& name)
{
    for (const char* option : mode.options)
        if (name == QLatin1String(option))
            return true;
    return false;
}

} // namespace halvo

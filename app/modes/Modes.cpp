#include "app/modes/Mode.h"

#include "ModeRows.h"

#include <iterator>

namespace halvo {

namespace {

// The order of --help, and of the modes a usage error names.
constexpr const Mode* kModes[] = {
    &kWindowMode,
    &kBatchMode,
    &kCheckMode,
    &kListMode,
    &kGangMode,
    &kStationMode,
    &kHistoryMode,
    &kServeMode,
    &kPostStartJobMode,
    &kGangWorkerMode,
    &kStationWorkerMode,
    &kHelpMode,
    &kVersionMode,
};

// Each row a file of this folder defines (ModeRows.h) is in the list once: a
// row that is not would be no mode at all.
consteval bool ListsEveryRowOnce()
{
    if (std::size(kModes) != std::size(kDeclaredModeRows))
        return false;
    for (const Mode* row : kDeclaredModeRows) {
        int listed = 0;
        for (const Mode* mode : kModes)
            listed += mode == row ? 1 : 0;
        if (listed != 1)
            return false;
    }
    return true;
}
static_assert(ListsEveryRowOnce(), "kModes must list every mode row of app/modes once");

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

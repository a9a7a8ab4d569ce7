#pragma once
// What the program and its window part must agree on before the part's table
// is used: the part takes the engine's objects from the program and binds to
// their layouts, so a part of another build (even one of the same version, on
// other headers or another Qt) must be refused. Each side computes the
// fingerprint here, at its own compile time, from the same declarations.

#include "core/AmpCore.h"
#include "core/Dialogs.h"
#include "line/AmpList.h"
#include "line/Station.h"
#include "line/StationRun.h"
#include "line/WorkerStatus.h"

#include <QtGlobal>

#include <cstdint>
#include <string_view>

namespace halvo {

// The version, Qt's version, and the size and alignment of every type the
// part's table passes or reaches through what it passes: FNV-1a over them.
// Deterministic: the same on both sides of one build.
constexpr uint64_t WindowPartFingerprint(std::string_view version)
{
    const uint64_t layouts[] = {
        QT_VERSION,
        sizeof(AmpCore),         alignof(AmpCore),         sizeof(CoreView),        alignof(CoreView),
        sizeof(Dialogs),         alignof(Dialogs),         sizeof(Station),         alignof(Station),
        sizeof(StationFollower), alignof(StationFollower), sizeof(StationPort),     alignof(StationPort),
        sizeof(PortMachine),     alignof(PortMachine),     sizeof(StationCounts),   alignof(StationCounts),
        sizeof(WorkerOutcome),   alignof(WorkerOutcome),   sizeof(ListedAmp),       alignof(ListedAmp),
        sizeof(StationShown),    alignof(StationShown),    sizeof(Clock),           alignof(Clock),
    };
    uint64_t hash = 14695981039346656037ull;
    const auto mix = [&hash](uint64_t byte) {
        hash ^= byte & 0xff;
        hash *= 1099511628211ull;
    };
    for (const char c : version)
        mix(uint8_t(c));
    for (const uint64_t value : layouts)
        for (int shift = 0; shift < 64; shift += 8)
            mix(value >> shift);
    return hash;
}

} // namespace halvo

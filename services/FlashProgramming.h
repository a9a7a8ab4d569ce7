#pragma once
// Writes the loaded image into the amplifier's flash: device information (and a
// serial number when it has none), begin, 1024 blocks of 256 bytes, verify
// against the image CRC, finish, a pause while it restarts, close.

#include "protocol/SRecord.h"
#include "services/SerialService.h"

#include <functional>

namespace halvo {

inline constexpr const char* kAbortText = "Abort Button was pressed";
inline constexpr const char* kShortDeviceInfoText = "The device information reply holds no serial number";

struct ProgrammingHooks {
    std::function<void(int position)> progress;        // ProgressBar1, 0 to 1000
    std::function<void(const std::string&)> counter;   // EdtCount
    // The amplifier accepted the image and MsgFlashFinish is handed to the
    // pump: from here on the run ends with success.
    std::function<void()> finishQueued;
    // The amplifier's serial number as the run found it, or as it assigned it.
    std::function<void(const Guid&)> serial;
    // The stages after the blocks: the image check, then the finish and pause.
    std::function<void()> verifying;
    std::function<void()> finishing;
    // Asked after every block: true when Abort was pressed during this run.
    std::function<bool()> aborted;
    // Asked during the pause after the finish message: true ends the pause early.
    std::function<bool()> endPause;
};

struct ProgramResult {
    bool accepted = false;   // the amplifier accepted the image at verification
};

// Raises EUsbError when a wait runs out (or no amplifier can be opened) and
// EAbortError once `hooks.aborted` says so after a block.
ProgramResult ProgramAmplifier(LinkContext& ctx, SerialState& serial, const FirmwareImage& image,
                               uint16_t imageCrc, const ProgrammingHooks& hooks, const GuidSource& guid = CreateGuid);

} // namespace halvo

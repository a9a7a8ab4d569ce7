// Any byte sequence as a firmware file: the loader must neither read nor write
// outside its line and its image, and its result must describe where it stopped.

#include "protocol/SRecord.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const auto image = std::make_unique<halvo::FirmwareImage>();
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    const halvo::SRecordLoad load = halvo::LoadSRecords(in, *image);

    const bool complete = load.outcome == halvo::SRecordLoad::Outcome::Complete;
    if (complete != (load.line == 0))
        std::abort();
    if (load.firstOutsideLine != 0 && !complete && load.firstOutsideLine >= load.line)
        std::abort();
    if ((load.outcome == halvo::SRecordLoad::Outcome::BadField) == load.detail.empty())
        std::abort();
    // The range of the bytes placed lies inside the image, and is 0..0 when none was.
    if (load.bytesPlaced == 0 ? load.lowestAddress != 0 || load.highestAddress != 0
                              : load.lowestAddress > load.highestAddress || load.highestAddress >= halvo::kImageSize)
        std::abort();
    return 0;
}

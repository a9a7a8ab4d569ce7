// halvo-make-srec: writes a sample S3 firmware file of an exact size, for trying
// the loader and the simulated amplifier without a real firmware build.

#include "tools/SampleFirmware.h"

#include <charconv>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace {

constexpr const char* kUsage =
    "usage: halvo-make-srec --out PATH [options]\n"
    "  --size BYTES           exact file size (default: records of 32 data bytes)\n"
    "  --kind firmware|upgrade  tag kind (default firmware)\n"
    "  --version TEXT         micro version in the tag (default 1.110, upgrade 1.004)\n"
    "  --seed N               seed of the image pattern\n"
    "  --rule system|published  record checksum rule (default system)\n"
    "  --bad-checksum-at N    corrupt the checksum of S3 record N (1-based)\n";

// from_chars reads plain decimal digits here, with no leading space, plus sign or 0x, and reports
// a number too large for T. Comparing ptr with end catches trailing text: "12k" stops before the k
// and is refused. value may already hold the 12 by then, so callers must not use it after false.
template <typename T>
bool ParseNumber(std::string_view text, T& value)
{
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    return ec == std::errc() && ptr == end && !text.empty();
}

// Returns the exit code for bad usage, so that main can end with it in one statement; a failed
// write gives 1 instead.
int Fail(const std::string& message)
{
    std::cerr << "halvo-make-srec: " << message << "\n" << kUsage;
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    halvo::SampleFirmwareOptions options;
    std::string outPath;

    // Options are taken in order, so a repeated one overrides its earlier value. Whether a size or
    // record number is in range is left to MakeSRecordFile, which works out the layout.
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::cout << kUsage;
            return 0;
        }
        if (i + 1 >= argc)
            return Fail("missing value after " + std::string(arg));
        // The next argument is the value whatever it looks like, even when it begins with dashes.
        const std::string_view value = argv[++i];
        if (arg == "--out") {
            outPath = value;
        } else if (arg == "--size") {
            size_t size = 0;
            if (!ParseNumber(value, size))
                return Fail("bad size \"" + std::string(value) + "\"");
            options.fileSize = size;
        } else if (arg == "--kind") {
            if (value == "firmware")
                options.kind = halvo::SampleKind::Firmware;
            else if (value == "upgrade")
                options.kind = halvo::SampleKind::BootUpgrade;
            else
                return Fail("bad kind \"" + std::string(value) + "\"");
        } else if (arg == "--version") {
            options.version = std::string(value);
        } else if (arg == "--seed") {
            if (!ParseNumber(value, options.seed))
                return Fail("bad seed \"" + std::string(value) + "\"");
        } else if (arg == "--rule") {
            if (value == "system")
                options.rule = halvo::RecordChecksumRule::System;
            else if (value == "published")
                options.rule = halvo::RecordChecksumRule::Published;
            else
                return Fail("bad rule \"" + std::string(value) + "\"");
        } else if (arg == "--bad-checksum-at") {
            // 0 stands for no corruption in the options, so asking for it as a record number is
            // refused.
            if (!ParseNumber(value, options.badChecksumAt) || options.badChecksumAt == 0)
                return Fail("bad record number \"" + std::string(value) + "\"");
        } else {
            return Fail("unknown option " + std::string(arg));
        }
    }
    if (outPath.empty())
        return Fail("--out is required");

    std::string text;
    try {
        // The whole text is made before the output file is opened, so refused options leave an
        // existing file as it was.
        text = halvo::MakeSRecordFile(options);
    } catch (const std::invalid_argument& e) {
        return Fail(e.what());
    }

    // Binary mode keeps the CRLF pairs, and with them the exact size, where text mode would
    // translate line ends.
    std::ofstream out(outPath, std::ios::binary | std::ios::trunc);
    out.write(text.data(), std::streamsize(text.size()));
    out.close();
    // close flushes what is still buffered and sets the fail state if that does not work, so this
    // one test covers opening, writing and flushing.
    if (!out) {
        std::cerr << "halvo-make-srec: cannot write " << outPath << ": " << std::strerror(errno)
                  << "\n";
        return 1;
    }
    return 0;
}

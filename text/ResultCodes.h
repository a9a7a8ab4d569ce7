#pragma once
// The result codes of a job, what each means, and where each is written: the
// one declaration that LdrError.txt's writer, --help, --check, a gang's or a
// station's summary and the history's printing all read. Plain C++: every
// layer above the messages may use it.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace halvo {

enum ResultCode : int32_t {
    ResultOk = 0,
    ResultNoAmplifier = -1,
    ResultBadFile = -2,
    ResultUsbError = -3,
    ResultAborted = -4,
    ResultVersionQueryFailed = -5,
    ResultUsbTooOld = -6,
    ResultImageRejected = -7,
    ResultOlderImage = -8,
};

struct ResultCodeInfo {
    ResultCode code;
    const char* meaning;       // a few words: "done", "image rejected"
    const char* explanation;   // a sentence for --help and the manual
    bool inErrorFile;          // LdrError.txt can hold it (else only AmpVersion.txt)
};

inline constexpr std::array<ResultCodeInfo, 9> kResultCodes = {{
    {ResultOk, "done", "done: the file was programmed and accepted, or the versions were read", true},
    {ResultNoAmplifier, "no amplifier", "no amplifier was found when the job started", true},
    {ResultBadFile, "file refused",
     "the file is missing, its size is outside 655000..660000 bytes, a record checksum is wrong, it is "
     "incomplete, or the USB interface cannot take S-records",
     true},
    {ResultUsbError, "USB error or amplifier gone", "an exchange with the amplifier timed out, or the amplifier went",
     true},
    {ResultAborted, "aborted",
     "Abort was pressed, or the program was interrupted (Ctrl-C, SIGTERM, SIGHUP) before the amplifier "
     "accepted the image",
     true},
    {ResultVersionQueryFailed, "version query failed", "getversion: the version query failed", true},
    {ResultUsbTooOld, "USB interface too old", "getversion: the USB interface firmware is older than 1.0", false},
    {ResultImageRejected, "image rejected", "the amplifier rejected the image when it checked it", true},
    {ResultOlderImage, "older image refused",
     "the signed image's version is lower than the micro version the amplifier reported: nothing was erased "
     "(--allow-older programs it)",
     true},
}};

// The entry of `code`; nullopt for a number that is no result code.
inline std::optional<ResultCodeInfo> ResultInfo(int32_t code)
{
    for (const ResultCodeInfo& info : kResultCodes)
        if (info.code == code)
            return info;
    return std::nullopt;
}

// What a result code means, in a few words; "unknown result" for any other number.
inline const char* ResultMeaning(int32_t code)
{
    const auto info = ResultInfo(code);
    return info ? info->meaning : "unknown result";
}

} // namespace halvo

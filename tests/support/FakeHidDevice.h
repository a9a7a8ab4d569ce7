#pragma once
// A scripted device at the HidDevice seam: each status read takes the next
// scripted status (0 when the script is empty), input reads take the next queued
// report, and every command and output report is recorded. A scripted status or
// input report may be shorter than a whole report, or empty for a failed read.

#include "link/HidDevice.h"
#include "link/Reports.h"
#include "protocol/ByteOrder.h"

#include <algorithm>
#include <array>
#include <deque>
#include <vector>

namespace halvo::test {

using Report8 = std::array<uint8_t, 8>;

inline Report8 Status(uint8_t code, uint16_t length = 0, uint8_t byte7 = 0, uint8_t byte4 = 0, uint8_t byte5 = 0)
{
    Report8 r{};
    r[0] = kControlReportId;
    r[1] = code;
    PutLe16(&r[2], length);
    r[4] = byte4;
    r[5] = byte5;
    r[7] = byte7;
    return r;
}

// An input report with a length field and up to 58 data bytes.
inline std::vector<uint8_t> InputPiece(uint16_t length, const std::vector<uint8_t>& data)
{
    std::vector<uint8_t> r(64, 0);
    r[0] = kInputReportId;
    PutLe16(&r[4], length);
    std::copy_n(data.begin(), std::min<size_t>(data.size(), 58), r.begin() + 6);
    return r;
}

// What one scripted read hands back: the bytes that come, none for a failure.
struct Scripted {
    std::vector<uint8_t> bytes;
    Scripted(const Report8& r) : bytes(r.begin(), r.end()) {}
    Scripted(std::vector<uint8_t> b) : bytes(std::move(b)) {}
    // The first `n` bytes of a report: a short read.
    static Scripted Short(const Report8& r, size_t n) { return std::vector<uint8_t>(r.begin(), r.begin() + n); }
    static Scripted Failure() { return std::vector<uint8_t>{}; }
};

class FakeHidDevice : public HidDevice {
public:
    // Open from the start unless told otherwise, as a handed-out device is.
    explicit FakeHidDevice(bool startOpen = true, DeviceStrings strings = {"HALVO", "Ver 1.005", "", "fake"})
        : HidDevice(std::move(strings))
    {
        if (startOpen)
            open();
    }

    std::deque<Scripted> statuses;
    std::deque<Scripted> inputs;
    std::vector<Report8> commands;               // every set-feature, in order
    std::vector<std::vector<uint8_t>> outputs;   // every output report, in order
    int statusReads = 0;
    int flushes = 0;
    int reads = 0;
    size_t lastReadSize = 0;
    bool readFails = false;
    bool refuseOpen = false;                     // the node refuses this user
    int opens = 0;
    std::string node;                            // a file standing in for the node a lock goes on

    std::string lockNode() const override { return node; }

    // Codes of the commands sent so far.
    std::vector<uint8_t> commandCodes() const
    {
        std::vector<uint8_t> codes;
        for (const auto& c : commands)
            codes.push_back(c[1]);
        return codes;
    }

private:
    std::optional<OpenFailure> openHandle() override
    {
        ++opens;
        if (refuseOpen)
            return OpenFailure{"Permission denied (errno 13)", true};
        return std::nullopt;
    }
    void closeHandle() override {}
    int getFeatureReport(std::span<uint8_t> report, std::string& error) override
    {
        ++statusReads;
        Scripted s = Status(0);
        if (!statuses.empty()) {
            s = statuses.front();
            statuses.pop_front();
        }
        if (s.bytes.empty()) {
            error = "scripted failure";
            return -1;
        }
        const size_t n = std::min(s.bytes.size(), report.size());
        std::copy_n(s.bytes.begin(), n, report.begin());
        return int(n);
    }
    int sendFeatureReport(std::span<const uint8_t> report, std::string&) override
    {
        Report8 r{};
        std::copy_n(report.begin(), std::min<size_t>(report.size(), 8), r.begin());
        commands.push_back(r);
        return int(report.size());
    }
    int writeReport(std::span<const uint8_t> report, std::string&) override
    {
        outputs.emplace_back(report.begin(), report.end());
        return int(report.size());
    }
    int readReport(std::span<uint8_t> buffer, int, std::string& error) override
    {
        ++reads;
        lastReadSize = buffer.size();
        if (readFails) {
            error = "scripted failure";
            return -1;
        }
        if (inputs.empty())
            return 0;
        const Scripted r = inputs.front();
        inputs.pop_front();
        if (r.bytes.empty()) {
            error = "scripted failure";
            return -1;
        }
        const size_t n = std::min(r.bytes.size(), buffer.size());
        std::copy_n(r.bytes.begin(), n, buffer.begin());
        return int(n);
    }
    void discardInput() override
    {
        ++flushes;
        inputs.clear();
    }
};

} // namespace halvo::test

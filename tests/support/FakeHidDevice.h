#pragma once
// A scripted device at the HidDevice seam: each status read takes the next
// scripted status (0 when the script is empty), input reads take the next queued
// report, and every command and output report is recorded.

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

class FakeHidDevice : public HidDevice {
public:
    std::deque<Report8> statuses;
    std::deque<std::vector<uint8_t>> inputs;
    std::vector<Report8> commands;               // every set-feature, in order
    std::vector<std::vector<uint8_t>> outputs;   // every output report, in order
    int statusReads = 0;
    int flushes = 0;
    int reads = 0;
    size_t lastReadSize = 0;
    bool readFails = false;

    std::string manufacturer() const override { return "HALVO"; }
    std::string product() const override { return "Ver 1.005"; }
    std::string serialNumber() const override { return {}; }
    std::string location() const override { return "fake"; }
    bool open() override { return open_ = true; }
    void close() override { open_ = false; }
    bool isOpen() const override { return open_; }

    bool getFeature(std::span<uint8_t> report) override
    {
        ++statusReads;
        Report8 s = Status(0);
        if (!statuses.empty()) {
            s = statuses.front();
            statuses.pop_front();
        }
        std::copy(s.begin(), s.end(), report.begin());
        return true;
    }
    bool setFeature(std::span<const uint8_t> report) override
    {
        Report8 r{};
        std::copy_n(report.begin(), 8, r.begin());
        commands.push_back(r);
        return true;
    }
    bool write(std::span<const uint8_t> report) override
    {
        outputs.emplace_back(report.begin(), report.end());
        return true;
    }
    ReadResult read(std::span<uint8_t> buffer) override
    {
        ++reads;
        lastReadSize = buffer.size();
        if (readFails)
            return ReadResult::Failed;
        if (inputs.empty())
            return ReadResult::NotYet;
        const auto& r = inputs.front();
        std::copy_n(r.begin(), std::min(r.size(), buffer.size()), buffer.begin());
        inputs.pop_front();
        return ReadResult::Report;
    }
    void flushQueue() override
    {
        ++flushes;
        inputs.clear();
    }

    // Codes of the commands sent so far.
    std::vector<uint8_t> commandCodes() const
    {
        std::vector<uint8_t> codes;
        for (const auto& c : commands)
            codes.push_back(c[1]);
        return codes;
    }

private:
    bool open_ = true;
};

} // namespace halvo::test

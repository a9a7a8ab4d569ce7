/*
 * Wraps the raw transport hooks in state checks and turns their byte counts into success or
 * failure, leaving the reason in lastError_. Each exchange passes usable() first, so its hook runs
 * only between open() and close(). A removal is final: markGone() closes the handle, and open()
 * refuses from then on.
 */
#include "link/HidDevice.h"

#include <algorithm>

namespace halvo {

bool HidDevice::fail(std::string text)
{
    lastError_ = std::move(text);
    return false;
}

// Removal is tested before openness because markGone() also closes the device, and the text should
// give the real cause. An empty buffer is refused since the failure texts read report[0].
bool HidDevice::usable(const char* what, size_t bufferSize)
{
    if (gone_)
        return fail(std::string(what) + " on " + location() + ": the device has been removed");
    if (!open_)
        return fail(std::string(what) + " on " + location() + ": the device is not open");
    if (bufferSize == 0)
        return fail(std::string(what) + ": empty buffer");
    return true;
}

bool HidDevice::open()
{
    if (gone_)
        return fail("cannot open " + location() + ": the device has been removed");
    if (open_)
        return true;
    // Cleared before each attempt, so that the flag describes the latest one; Connection bases its
    // udev advice on it.
    permissionDenied_ = false;
    if (const std::optional<OpenFailure> failure = openHandle()) {
        permissionDenied_ = failure->permissionDenied;
        return fail(failure->text);
    }
    lastError_.clear();
    open_ = true;
    return true;
}

void HidDevice::close()
{
    if (!open_)
        return;
    open_ = false;
    closeHandle();
}

void HidDevice::markGone()
{
    close();
    gone_ = true;
}

bool HidDevice::getFeature(std::span<uint8_t> report)
{
    if (!usable("feature read", report.size()))
        return false;
    std::string error;
    const int got = getFeatureReport(report, error);
    if (got < 0)
        return fail("feature read of report " + std::to_string(report[0]) + " failed: " + error);
    // A partly filled report counts as a failure: 60 of 64 bytes would leave the last 4 unset by
    // the device.
    if (size_t(got) < report.size())
        return fail("short feature read: " + std::to_string(got) + " of " + std::to_string(report.size()) +
                    " bytes");
    return true;
}

bool HidDevice::sendWhole(const char* what, std::span<const uint8_t> report,
                          int (HidDevice::*hook)(std::span<const uint8_t>, std::string&))
{
    if (!usable(what, report.size()))
        return false;
    std::string error;
    const int sent = (this->*hook)(report, error);
    if (sent < 0)
        return fail(std::string(what) + " of report " + std::to_string(report[0]) + " failed: " + error);
    if (size_t(sent) != report.size())
        return fail(std::string("short ") + what + ": " + std::to_string(sent) + " of " +
                    std::to_string(report.size()) + " bytes");
    return true;
}

bool HidDevice::setFeature(std::span<const uint8_t> report)
{
    return sendWhole("feature write", report, &HidDevice::sendFeatureReport);
}

bool HidDevice::write(std::span<const uint8_t> report)
{
    return sendWhole("output write", report, &HidDevice::writeReport);
}

InputRead HidDevice::read(std::span<uint8_t> buffer)
{
    if (!usable("input read", buffer.size()))
        return {ReadResult::Failed, 0};
    std::string error;
    const int got = readReport(buffer, kReadWaitMs, error);
    if (got < 0) {
        fail("input read failed: " + error);
        return {ReadResult::Failed, 0};
    }
    if (got == 0)
        return {ReadResult::NotYet, 0};
    // The length is capped at the buffer's size, so a count of 70 for a 64-byte buffer gives 64.
    return {ReadResult::Report, std::min(size_t(got), buffer.size())};
}

void HidDevice::flushQueue()
{
    // The size 1 only satisfies the empty-buffer test, as a flush has no caller's buffer.
    if (usable("flush", 1))
        discardInput();
}

void HidDevice::discardInput()
{
    // Input reports are at most 64 bytes; the spare room keeps a longer one
    // from being split into what would look like two.
    uint8_t scratch[256];
    std::string error;
    // Reads without waiting until nothing is queued; the limit keeps a device that sends without
    // pause from holding the caller here.
    for (int i = 0; i < kFlushLimit; ++i) {
        const int got = readReport(scratch, 0, error);
        if (got == 0)
            return;
        if (got < 0) {
            fail("flush failed: " + error);
            return;
        }
    }
    fail("flush stopped after " + std::to_string(kFlushLimit) + " reports");
}

} // namespace halvo

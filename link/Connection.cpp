#include "link/Connection.h"

#include "protocol/Errors.h"

#include <charconv>
#include <cmath>

namespace halvo {

Connection::OpenOutcome Connection::OpenConnection()
{
    if (DeviceOpen)
        return OpenOutcome::AlreadyOpen;
    openFailure_.clear();
    // The amplifier that arrived, when it is still there to hand out; another
    // one with its product string only when it is not (two amplifiers of one
    // kind must not swap behind the program's back).
    const HidDevicePtr known = AmpDevice;
    AmpDevice = known ? controller_.checkOut([&known](const HidDevice& d) { return &d == known.get(); }) : nullptr;
    if (!AmpDevice && known)
        AmpDevice = controller_.checkOutByProductName(known->product());
    if (!AmpDevice)
        return OpenOutcome::NoDevice;
    if (!TakeAmplifier(*AmpDevice)) {
        openFailure_ = AmpInUseText();
        controller_.checkIn(AmpDevice);
        AmpDevice = known;
        return OpenOutcome::OpenFailed;
    }
    if (!AmpDevice->open()) {
        openFailure_ = "Cannot open the amplifier at " + AmpDevice->location() + ": " + AmpDevice->lastError();
        if (AmpDevice->permissionDenied())
            openFailure_ += ". This user may not use the amplifier: install the udev rule "
                            "70-halvo-amplifier.rules (cmake --install puts it in place), then plug the "
                            "amplifier in again";
        // Keep knowing the amplifier, so that a later exchange can try again.
        HidDevicePtr device = AmpDevice;
        controller_.checkIn(AmpDevice);
        AmpDevice = device;
        return OpenOutcome::OpenFailed;
    }
    DeviceOpen = true;
    return OpenOutcome::Opened;
}

bool Connection::TakeAmplifier(const HidDevice& device)
{
    if (locks_.take(device))
        return true;
    refused_ = device.strings();
    return false;
}

void Connection::CloseConnection(LinkState& link)
{
    if (!DeviceOpen)
        return;
    DeviceOpen = false;
    if (AmpDevice)
        AmpDevice->close();
    controller_.checkIn(AmpDevice);
    AmpDevice = nullptr;
    // Whatever was under way on the link went with the connection.
    link.ResetMachines();
    AmpFound = false;
}

void Connection::HandBack()
{
    if (AmpDevice)
        controller_.checkIn(AmpDevice);
    AmpDevice = nullptr;
}

float ParseUsbVersion(const std::string& text)
{
    std::string field = text.size() > 4 ? text.substr(4, 5) : std::string();
    const auto first = field.find_first_not_of(' ');
    const auto last = field.find_last_not_of(' ');
    field = first == std::string::npos ? std::string() : field.substr(first, last - first + 1);
    float value = 0.0f;
    const char* begin = field.data();
    const char* end = begin + field.size();
    if (!field.empty() && *begin == '+')
        ++begin;
    const auto [ptr, ec] = std::from_chars(begin, end, value, std::chars_format::fixed);
    // from_chars also reads "nan" and "inf", which would pass every comparison
    // with 1.0 the wrong way: a version is a finite number or none.
    if (field.empty() || ec != std::errc() || ptr != end || !std::isfinite(value))
        throw EConvertError("'" + field + "' is not a valid floating point value");
    return value;
}

bool IsAmplifier(const std::string& manufacturer)
{
    return manufacturer.find("HALVO") != std::string::npos;
}

} // namespace halvo

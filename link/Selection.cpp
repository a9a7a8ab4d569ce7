/*
 * Turns a selector text into a device test and puts that test between an inner controller and the
 * program. Parse fixes the kind and the value to compare; the first arrival that matches records
 * its port, and from then on chosen() compares ports alone. Arrivals, checkOut and devices() go
 * through chosen(), while removals go by the set of devices already shown.
 */
#include "link/Selection.h"

namespace halvo {

std::optional<AmpSelector> AmpSelector::Parse(const std::string& text, std::string* error)
{
    auto fail = [error](const char* why) -> std::optional<AmpSelector> {
        if (error)
            *error = why;
        return std::nullopt;
    };
    if (text.empty())
        return fail("the amplifier's selector is empty: give a USB port, serial:TEXT or a /dev/hidraw node");
    static constexpr std::string_view kSerial = "serial:";
    if (text.starts_with(kSerial)) {
        if (text.size() == kSerial.size())
            return fail("serial: needs the USB serial-number string after it");
        return AmpSelector(Kind::Serial, text.substr(kSerial.size()), text);
    }
    if (text.starts_with("/dev/"))
        return AmpSelector(Kind::Node, text, text);
    // Text with neither prefix becomes a port name unchecked, so "Serial:A1" parses without error
    // and matches only a port of exactly that name.
    return AmpSelector(Kind::Port, text, text);
}

bool AmpSelector::matches(const DeviceStrings& device) const
{
    switch (kind_) {
    case Kind::Port:
        return device.port == value_;
    case Kind::Serial:
        return device.serialNumber == value_;
    case Kind::Node:
        return device.location == value_;
    }
    return false;
}

SelectedController::SelectedController(HidController& inner, AmpSelector selector)
    : inner_(inner), selector_(std::move(selector))
{
}

bool SelectedController::chosen(const HidDevice& device) const
{
    // Stays empty while the matched device has no port name; the selector then goes on deciding.
    if (!followedPort_.empty())
        return device.port() == followedPort_;
    return selector_.matches(device.strings());
}

void SelectedController::setEvents(Events events)
{
    events_ = std::move(events);
    Events inner;
    inner.arrival = [this](const HidDevicePtr& device) { arrived(device); };
    inner.removal = [this](const HidDevicePtr& device) {
        // Only the removal of a device the program was shown concerns it.
        if (shown_.erase(device.get()) != 0 && events_.removal)
            events_.removal(device);
    };
    inner_.setEvents(std::move(inner));
}

void SelectedController::arrived(const HidDevicePtr& device)
{
    if (!chosen(*device)) {
        if (events_.passedOver)
            events_.passedOver(device);
        return;
    }
    // Recorded before the handler runs, as a checkOut made from it goes by chosen(). With
    // "/dev/hidraw3" found on port 1-1.4, a later arrival on 1-1.4 as /dev/hidraw5 is accepted.
    if (followedPort_.empty())
        followedPort_ = device->port();
    shown_.insert(device.get());
    if (events_.arrival)
        events_.arrival(device);
}

HidDevicePtr SelectedController::checkOut(const std::function<bool(const HidDevice&)>& accept)
{
    // The choice is tested first, so accept is not asked about other devices.
    return inner_.checkOut([this, &accept](const HidDevice& d) { return chosen(d) && accept(d); });
}

std::vector<HidDevicePtr> SelectedController::devices() const
{
    std::vector<HidDevicePtr> list;
    for (const HidDevicePtr& device : inner_.devices()) {
        if (chosen(*device))
            list.push_back(device);
    }
    return list;
}

} // namespace halvo

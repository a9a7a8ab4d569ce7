#pragma once
// Choosing one amplifier among several: by the USB port it hangs off ("1-1.4",
// "sim-2"), by its USB serial-number string ("serial:TEXT"), or by its hidraw
// node ("/dev/hidraw3"). SelectedController shows the program only the chosen
// amplifier; every other device's arrival is passed over.

#include "link/HidDevice.h"

#include <optional>
#include <set>
#include <string>

namespace halvo {

class AmpSelector {
public:
    enum class Kind { Port, Serial, Node };

    // Reads "serial:TEXT", "/dev/NODE" or a port name; nullopt, with `error`
    // saying why, for an empty selector or an empty serial.
    static std::optional<AmpSelector> Parse(const std::string& text, std::string* error);

    Kind kind() const { return kind_; }
    const std::string& value() const { return value_; }
    // As given on the command line.
    const std::string& text() const { return text_; }
    bool matches(const DeviceStrings& device) const;

private:
    AmpSelector(Kind kind, std::string value, std::string text)
        : kind_(kind), value_(std::move(value)), text_(std::move(text))
    {
    }
    Kind kind_;
    std::string value_;
    std::string text_;
};

// A controller that shows only the chosen amplifier. Once a device matched, the
// choice follows its port: an amplifier comes back from its restart on the
// same port under another node, and a node name freed by it may later belong
// to another device.
class SelectedController : public HidController {
public:
    SelectedController(HidController& inner, AmpSelector selector);

    // `events.passedOver` hears of every device that arrives and is not the one.
    void setEvents(Events events) override;
    void start() override { inner_.start(); }
    HidDevicePtr checkOut(const std::function<bool(const HidDevice&)>& accept) override;
    void checkIn(HidDevicePtr& device) override { inner_.checkIn(device); }
    std::vector<HidDevicePtr> devices() const override;
    bool settling() const override { return inner_.settling(); }

    const AmpSelector& selector() const { return selector_; }
    bool chosen(const HidDevice& device) const;

private:
    void arrived(const HidDevicePtr& device);

    HidController& inner_;
    AmpSelector selector_;
    std::string followedPort_;
    Events events_;
    std::set<const HidDevice*> shown_;   // arrivals passed on, until their removal
};

} // namespace halvo

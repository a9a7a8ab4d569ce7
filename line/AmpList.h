#pragma once
// The amplifiers present, as `--list` prints them and `--all` takes them.

#include "link/HidDevice.h"

#include <QStringList>
#include <QTextStream>

#include <functional>
#include <memory>
#include <vector>

namespace halvo {

struct ListedAmp {
    QString port;          // the USB port ("1-1.4", "sim-2"); empty when unknown
    QString node;          // the hidraw node, or "simulated"
    QString manufacturer;
    QString product;
    QString usbSerial;     // the USB serial-number string
    QString usbVersion;    // the USB interface version as the amplifier names it; "?" when unreadable
};

// How long the controller's first look at the bus may take to settle.
inline constexpr int kSettleMaxMs = 2000;

// The controller's first look at the bus, awaited on `scheduler`'s time: the
// controller (started) is asked now and every few milliseconds whether it is
// still settling, at most `maxMs` in all; then, once the arrivals of what it
// saw have been delivered (they are posted), `settled` runs. Nothing runs once
// the object is gone. The rule of --list and of a gang's roster.
class FirstLook {
public:
    FirstLook(const HidController& controller, Scheduler& scheduler, std::function<void()> settled,
              int maxMs = kSettleMaxMs);
    ~FirstLook();
    FirstLook(const FirstLook&) = delete;
    FirstLook& operator=(const FirstLook&) = delete;

private:
    void look(int waitedMs);

    const HidController& controller_;
    Scheduler& scheduler_;
    std::function<void()> settled_;
    int maxMs_;
    // Posted work holds only a weak reference.
    std::shared_ptr<FirstLook*> self_;
};

// Runs the event loop until the controller's first look has settled
// (FirstLook).
void SettleController(const HidController& controller, Scheduler& scheduler, int maxMs = kSettleMaxMs);

// One device as a row of the list.
ListedAmp ListedAmpOf(const HidDevice& device);

// The amplifiers (a manufacturer string with "HALVO") among the devices the
// controller has, in the order they arrived.
std::vector<ListedAmp> ListAmplifiers(const HidController& controller);

// As a table for people, or CSV with a header row: port, node, manufacturer,
// product, usb_serial, usb_version.
void WriteAmpList(QTextStream& out, const std::vector<ListedAmp>& amps, bool csv);

// The JSON document "halvo-loader-list": a row per amplifier with the CSV's
// fields, all texts.
void WriteAmpListJson(QTextStream& out, const std::vector<ListedAmp>& amps);

} // namespace halvo

#pragma once
// The amplifiers present, as `--list` prints them and `--all` takes them.

#include "link/HidDevice.h"

#include <QStringList>
#include <QTextStream>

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

// Runs the event loop until the controller has looked at the bus and what it
// saw has settled, at most `maxMs` of the machine's time.
void SettleController(const HidController& controller, int maxMs = kSettleMaxMs);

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

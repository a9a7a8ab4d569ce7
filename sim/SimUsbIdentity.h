#pragma once
// What the simulated amplifier states on USB before any report moves: its ids
// and its HID report descriptor. Every place that puts the simulated amplifier
// on a bus of the kernel's (an emulated hidraw node, a USB gadget) describes it
// with these.

#include "link/LinkState.h"
#include "link/Reports.h"

#include <array>
#include <cstdint>

namespace halvo::sim {

// pid.codes' test vendor; an amplifier is recognised by its strings, not by these.
constexpr uint16_t kUsbVendorId = 0x1209;
constexpr uint16_t kUsbProductId = 0x7A11;

// Vendor page 0xFF00, one application collection: output report 1 and input
// report 2 of 63 data bytes, feature report 3 of 7 data bytes (each report's
// size on the wire counts its id byte too).
constexpr std::array<uint8_t, 39> kReportDescriptor{
    0x06, 0x00, 0xFF,                        // Usage Page (Vendor 0xFF00)
    0x09, 0x01,                              // Usage (1)
    0xA1, 0x01,                              // Collection (Application)
    0x15, 0x00,                              //   Logical Minimum (0)
    0x26, 0xFF, 0x00,                        //   Logical Maximum (255)
    0x75, 0x08,                              //   Report Size (8)
    0x85, kOutputReportId,                   //   Report ID (1)
    0x95, uint8_t(kDataReportSize - 1),      //   Report Count (63)
    0x09, 0x01,                              //   Usage (1)
    0x91, 0x02,                              //   Output (Data, Var, Abs)
    0x85, kInputReportId,                    //   Report ID (2)
    0x95, uint8_t(kDataReportSize - 1),      //   Report Count (63)
    0x09, 0x01,                              //   Usage (1)
    0x81, 0x02,                              //   Input (Data, Var, Abs)
    0x85, kControlReportId,                  //   Report ID (3)
    0x95, uint8_t(kControlReportSize - 1),   //   Report Count (7)
    0x09, 0x01,                              //   Usage (1)
    0xB1, 0x02,                              //   Feature (Data, Var, Abs)
    0xC0,                                    // End Collection
};

} // namespace halvo::sim

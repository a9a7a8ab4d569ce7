#pragma once
// The amplifier as the program knows it, and the connection to it. The device
// object belongs to the controller: the program borrows it on OpenConnection
// and gives it back on CloseConnection or when the window closes.

#include "link/AmpLock.h"
#include "link/HidDevice.h"
#include "link/LinkState.h"

#include <string>

namespace halvo {

class Connection {
public:
    // `locks`: how this program takes an amplifier for itself alone (AmpLock.h).
    explicit Connection(HidController& controller, AmpLocks locks = AmpLocks())
        : controller_(controller), locks_(std::move(locks))
    {
    }

    HidDevicePtr AmpDevice;   // the amplifier; handed out while DeviceOpen
    bool AmpFound = false;    // an amplifier has arrived since the last close
    float UsbVersion = 0.0f;  // the USB interface firmware version from its strings
    bool DeviceOpen = false;  // AmpDevice is handed out and its handle open

    enum class OpenOutcome {
        AlreadyOpen,
        Opened,
        NoDevice,    // no amplifier known, or none with its product string free
        OpenFailed,  // the node would not open, or another program holds the
                     // amplifier; see OpenFailureText
    };

    // Takes `device` for this program alone, before any exchange with it: its
    // port and its node are locked (AmpLock.h). False when another program
    // holds it: AmpInUseText() says which; the device is then to be left alone,
    // as if it were absent.
    bool TakeAmplifier(const HidDevice& device);
    // "The amplifier on port ... is in use by process N (...)", after a take failed.
    std::string AmpInUseText() const { return InUseText(refused_, locks_.holder()); }
    const LockHolder& AmpHolder() const { return locks_.holder(); }
    // A device left the system: the lock on its node ends; its port's stays for
    // the amplifier's return.
    void DeviceLeft(const HidDevice& device) { locks_.left(device); }

    // Hands out the amplifier (the one that arrived, else one with its product
    // string), takes it and opens it. Does nothing while a connection is open.
    OpenOutcome OpenConnection();
    // Closes and hands back the amplifier, resets both link machines (ReplyReady
    // included) and clears AmpFound. Does nothing while no connection is open.
    void CloseConnection(LinkState& link);
    // At window close: gives AmpDevice back, whatever state it is in.
    void HandBack();

    // Why the last OpenConnection could not open the amplifier's node.
    const std::string& OpenFailureText() const { return openFailure_; }

    HidController& controller() { return controller_; }

private:
    HidController& controller_;
    AmpLocks locks_;
    DeviceStrings refused_;   // the device the last failed take was for
    std::string openFailure_;
};

// The USB interface version carried in characters 5 to 9 of a device string
// ("Ver 1.005"), read with '.' as the decimal point whatever the locale.
// Throws EConvertError when those characters are not a number.
float ParseUsbVersion(const std::string& text);

// The amplifier is the device whose manufacturer string holds "HALVO" (in
// capitals): what discovery takes, --list shows and a gang runs on.
bool IsAmplifier(const std::string& manufacturer);

} // namespace halvo

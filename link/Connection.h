#pragma once
// The amplifier as the program knows it, and the connection to it. The device
// object belongs to the controller: the program borrows it on OpenConnection
// and gives it back on CloseConnection or when the window closes.

#include "link/HidDevice.h"
#include "link/LinkState.h"

#include <string>

namespace halvo {

class Connection {
public:
    explicit Connection(HidController& controller) : controller_(controller) {}

    HidDevicePtr AmpDevice;   // the amplifier; handed out while DeviceOpen
    bool AmpFound = false;    // an amplifier has arrived since the last close
    float UsbVersion = 0.0f;  // the USB interface firmware version from its strings
    bool DeviceOpen = false;  // AmpDevice is handed out and its handle open

    enum class OpenOutcome {
        AlreadyOpen,
        Opened,
        NoDevice,    // no amplifier known, or none with its product string free
        OpenFailed,  // the node exists but would not open; see OpenFailureText
    };

    // Hands out the amplifier (the one that arrived, else one with its product
    // string) and opens it. Does nothing while a connection is open.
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

// Recognising the amplifier among the HID devices as they arrive and leave.

#include "app/Loader1.h"

namespace halvo {

namespace {
bool Contains(const std::string& text, const char* word)
{
    return text.find(word) != std::string::npos;
}
} // namespace

void TForm1::JvHidDeviceController1Arrival(const HidDevicePtr& device)
{
    bool ignored = false;
    const std::string manufacturer = device->manufacturer();
    if (!manufacturer.empty()) {
        if (!Contains(manufacturer, "HALVO")) {
            LogLine(QString::fromStdString(manufacturer));
        } else {
            LogLine(QStringLiteral("Halvo USB Amplifier"));
            if (conn.DeviceOpen && conn.AmpDevice && conn.AmpDevice != device) {
                // One amplifier at a time: the connected one stays.
                ignored = true;
                LogLine(QStringLiteral("A second amplifier is left alone while the first one is connected"));
            } else {
                conn.AmpDevice = device;
                conn.AmpFound = true;
                ++ampArrivals_;
            }
        }
    }

    // An amplifier left alone changes nothing of the connected one: its strings
    // are logged, but not parsed, and it is asked nothing.
    const std::string serialNumber = device->serialNumber();
    if (!serialNumber.empty() && Contains(serialNumber, "Ver")) {
        // '.' is the decimal point here whatever the user's locale says.
        if (!ignored)
            conn.UsbVersion = ParseUsbVersion(serialNumber);
        LogLine(QString::fromStdString(serialNumber));
    }

    const std::string product = device->product();
    if (product.empty())
        return;
    if (!Contains(product, "Ver")) {
        LogLine(QString::fromStdString(product));
        return;
    }
    if (!ignored)
        conn.UsbVersion = ParseUsbVersion(product);
    LogLine(QStringLiteral("USB Driver ") + QString::fromStdString(product));
    if (ignored)
        return;
    gate_.runOrHold(ExchangeGate::Kind::VersionQuery, [this] {
        ExchangeGate::Scope scope(gate_);
        ShowAmpVersion(ctx_, versions);
    });
}

void TForm1::JvHidDeviceController1Removal(const HidDevicePtr&)
{
    conn.CloseConnection(link);
    jvThreadTimer1_->setEnabled(false);
    // The service's connection is gone with it: it ends here, not at its time-out.
    serialService_.ConnectionLost();
}

} // namespace halvo

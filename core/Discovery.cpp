#include "core/Discovery.h"

namespace halvo {

namespace {
bool Contains(const std::string& text, const char* word)
{
    return text.find(word) != std::string::npos;
}
} // namespace

void Discovery::Arrival(const HidDevicePtr& device)
{
    bool ignored = false;
    // An amplifier taken here is settled once this arrival is handled, or,
    // when its version is asked, once the query has run; also when its strings
    // stop the arrival with an error.
    bool taken = false;
    bool queried = false;
    struct Settled {
        Jobs& jobs;
        const bool& taken;
        const bool& queried;
        ~Settled()
        {
            if (taken)
                jobs.ArrivalHandled(queried);
        }
    } settled{jobs_, taken, queried};
    const std::string& manufacturer = device->manufacturer();
    if (!manufacturer.empty()) {
        if (!IsAmplifier(manufacturer)) {
            log_(QString::fromStdString(manufacturer));
        } else {
            log_(QStringLiteral("Halvo USB Amplifier"));
            if (conn_.DeviceOpen && conn_.AmpDevice && conn_.AmpDevice != device) {
                // One amplifier at a time: the connected one stays.
                ignored = true;
                log_(QStringLiteral("A second amplifier is left alone while the first one is connected"));
            } else if (!conn_.TakeAmplifier(*device)) {
                // One program per amplifier: to this one, an amplifier another
                // program drives is absent.
                ignored = true;
                log_(QString::fromStdString(conn_.AmpInUseText()) + QStringLiteral(": left alone"));
                jobs_.AmplifierInUse(conn_.AmpHolder().pid);
            } else {
                conn_.AmpDevice = device;
                conn_.AmpFound = true;
                jobs_.AmplifierArrived();
                taken = true;
            }
        }
    }

    // An amplifier left alone changes nothing of the connected one: its strings
    // are logged, but not parsed, and it is asked nothing.
    const std::string& serialNumber = device->serialNumber();
    if (!serialNumber.empty() && Contains(serialNumber, "Ver")) {
        // '.' is the decimal point here whatever the user's locale says.
        if (!ignored)
            conn_.UsbVersion = ParseUsbVersion(serialNumber);
        log_(QString::fromStdString(serialNumber));
    }

    const std::string& product = device->product();
    if (product.empty())
        return;
    if (!Contains(product, "Ver")) {
        log_(QString::fromStdString(product));
        return;
    }
    if (!ignored)
        conn_.UsbVersion = ParseUsbVersion(product);
    log_(QStringLiteral("USB Driver ") + QString::fromStdString(product));
    if (!ignored) {
        queried = true;
        jobs_.QueryArrivedVersions();
    }
}

void Discovery::PassedOver(const HidDevicePtr& device)
{
    if (!IsAmplifier(device->manufacturer()))
        return;
    QString where = QStringLiteral("on port %1").arg(QString::fromStdString(device->port()));
    if (device->port().empty())
        where = QStringLiteral("at %1").arg(QString::fromStdString(device->location()));
    QString line = QStringLiteral("Another amplifier arrived %1").arg(where);
    if (!device->serialNumber().empty())
        line += QStringLiteral(" (USB serial %1)").arg(QString::fromStdString(device->serialNumber()));
    log_(line + QStringLiteral(": left alone, this run takes only the one chosen"));
}

void Discovery::Removal(const HidDevicePtr& device)
{
    if (device)
        conn_.DeviceLeft(*device);
    conn_.CloseConnection(link_);
    mainPump_.setEnabled(false);
    jobs_.ConnectionLost();
}

} // namespace halvo

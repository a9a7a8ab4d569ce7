/*
 * Waits for a controller's first look at the bus, then turns its devices into text rows and prints
 * them as a table, CSV or JSON. The wait is a chain of posted callbacks that share one weak
 * pointer to the waiting object, so destroying that object ends the chain. Listing reads the
 * controller's devices as they are at the call, so a caller that wants the full list settles
 * first. All three outputs take their columns and cells from the same two places.
 */
#include "line/AmpList.h"

#include "text/JsonDocument.h"
#include "text/TextTable.h"
#include "link/Connection.h"

#include <QEventLoop>

#include <exception>

namespace halvo {

namespace {

bool Contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// The product string names the interface version, or else the serial-number
// string does, the same rule as at an arrival.
QString UsbVersionOf(const HidDevice& device)
{
    // The serial number is consulted only when the product lacks "Ver". With "Ver" in neither the
    // version stays empty, while a text that has it but fails to parse gives "?".
    const std::string& text = Contains(device.product(), "Ver") ? device.product() : device.serialNumber();
    if (!Contains(text, "Ver"))
        return QString();
    try {
        return QString::number(ParseUsbVersion(text), 'f', 3);
    } catch (const std::exception&) {
        return QStringLiteral("?");
    }
}

} // namespace

namespace {
// How often the first look is asked whether it has settled.
constexpr int kLookAgainMs = 5;
} // namespace

FirstLook::FirstLook(const HidController& controller, Scheduler& scheduler, std::function<void()> settled, int maxMs)
    : controller_(controller),
      scheduler_(scheduler),
      settled_(std::move(settled)),
      maxMs_(maxMs),
      self_(std::make_shared<FirstLook*>(this))
{
    look(0);
}

FirstLook::~FirstLook() = default;

// Each call posts one question and the callback posts the next, so nothing blocks. waitedMs adds
// up the delays asked for, not measured time: with a limit of 2000 the steps run 0, 5, 10 and so
// on, and at 2000 the wait ends even if the controller is still settling.
void FirstLook::look(int waitedMs)
{
    std::weak_ptr<FirstLook*> self = self_;
    scheduler_.post(waitedMs == 0 ? 0 : kLookAgainMs, [self, waitedMs] {
        auto s = self.lock();
        if (!s)
            return;
        FirstLook& look = **s;
        if (look.controller_.settling() && waitedMs < look.maxMs_) {
            look.look(waitedMs + kLookAgainMs);
            return;
        }
        // The arrivals of what the controller saw are posted: they come first.
        look.scheduler_.post(0, [self] {
            // Locked again because the object may have been destroyed since this was posted.
            if (auto s = self.lock())
                (*s)->settled_();
        });
    });
}

void SettleController(const HidController& controller, Scheduler& scheduler, int maxMs)
{
    QEventLoop loop;
    // Declared after the loop, so it is destroyed first and its callback cannot outlive the loop
    // it refers to.
    const FirstLook look(controller, scheduler, [&loop] { loop.quit(); }, maxMs);
    loop.exec();
}

ListedAmp ListedAmpOf(const HidDevice& device)
{
    // Positional: the order must follow the fields of ListedAmp.
    return {QString::fromStdString(device.port()),         QString::fromStdString(device.location()),
            QString::fromStdString(device.manufacturer()), QString::fromStdString(device.product()),
            QString::fromStdString(device.serialNumber()), UsbVersionOf(device)};
}

std::vector<ListedAmp> ListAmplifiers(const HidController& controller)
{
    std::vector<ListedAmp> amps;
    for (const HidDevicePtr& device : controller.devices()) {
        if (!device || !IsAmplifier(device->manufacturer()))
            continue;
        amps.push_back(ListedAmpOf(*device));
    }
    return amps;
}

namespace {

// Both the CSV header and the JSON keys. Cells must return the same number of values in the same
// order, since they are paired by index.
const QStringList kAmpListColumns = {QStringLiteral("port"),         QStringLiteral("node"),
                                     QStringLiteral("manufacturer"), QStringLiteral("product"),
                                     QStringLiteral("usb_serial"),   QStringLiteral("usb_version")};

QStringList Cells(const ListedAmp& a)
{
    return {a.port, a.node, a.manufacturer, a.product, a.usbSerial, a.usbVersion};
}

} // namespace

void WriteAmpListJson(QTextStream& out, const std::vector<ListedAmp>& amps)
{
    QJsonArray rows;
    for (const ListedAmp& a : amps) {
        const QStringList cells = Cells(a);
        QJsonObject row;
        for (qsizetype i = 0; i < kAmpListColumns.size(); ++i)
            row.insert(kAmpListColumns[i], cells[i]);
        rows.append(row);
    }
    WriteJsonDocument(out, QStringLiteral("halvo-loader-list"), rows);
}

void WriteAmpList(QTextStream& out, const std::vector<ListedAmp>& amps, bool csv)
{
    const QStringList& header = kAmpListColumns;
    std::vector<QStringList> rows;
    for (const ListedAmp& a : amps)
        rows.push_back(Cells(a));
    if (csv)
        WriteCsv(out, header, rows);
    else
        WriteAlignedTable(out, header, rows);
}

} // namespace halvo

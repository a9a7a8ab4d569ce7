#include "line/AmpList.h"

#include "text/JsonDocument.h"
#include "text/TextTable.h"
#include "link/Connection.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QThread>

#include <exception>

namespace halvo {

namespace {

bool Contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// The product string names the interface version, or else the serial-number
// string does, the same rule as at an arrival.
QString UsbVersionOf(const HidDevice& device)
{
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

void SettleController(const HidController& controller, int maxMs)
{
    QElapsedTimer elapsed;
    elapsed.start();
    // Arrivals are posted: one pass of the loop delivers what the first look found.
    do {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        if (!controller.settling())
            break;
        QThread::msleep(5);
    } while (elapsed.elapsed() < maxMs);
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

ListedAmp ListedAmpOf(const HidDevice& device)
{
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

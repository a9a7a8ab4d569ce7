/*
 * Saves a running shift as a small JSON file and reads it back, so that a restarted station can go
 * on with its counts and ended jobs. Each callback that changes the shift takes a fresh snapshot
 * of the station, serialises it and replaces the file whole; nothing is updated in place. Reading
 * checks the format name and version before it takes any value. The end of the shift removes the
 * file, and its absence is what tells the next start to begin anew.
 */
#include "line/StationShift.h"

#include "core/SafeFiles.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <fcntl.h>

namespace halvo {

namespace {

// Write and Read share this number: a file with any other is refused, so raise it when the meaning
// of a key changes.
constexpr int kFormatVersion = 1;

} // namespace

ShiftKeeper::ShiftKeeper(const Station& station, QString name, std::function<void(const QString&)> say)
    : station_(station), name_(std::move(name)), say_(std::move(say))
{
}

KeptShift ShiftKeeper::Of(const Station& station)
{
    KeptShift shift;
    shift.counts = station.counts();
    for (const auto& port : station.ports()) {
        // Done or failed: the amplifier is on the port, or its restart's return is owed.
        if (port->state() != PortState::Done && port->state() != PortState::Failed)
            continue;
        // The amplifier's serial is kept beside the port, so the entry tells which amplifier the
        // job was for, not just where it sat.
        shift.ended.push_back({port->port, port->amp.usbSerial, port->state() == PortState::Done, port->job.result,
                               port->job.seconds.count()});
    }
    return shift;
}

QByteArray ShiftKeeper::Write(const KeptShift& shift)
{
    QJsonArray ended;
    for (const KeptShift::EndedJob& job : shift.ended) {
        QJsonObject o{{"port", job.port}, {"usb_serial", job.usbSerial}, {"succeeded", job.succeeded},
                      {"seconds", job.seconds}};
        // A job without a result gets no key at all, so Read can tell "none" from a result of 0.
        if (job.result)
            o.insert(QStringLiteral("result"), *job.result);
        ended.append(o);
    }
    const QJsonObject root{{"format", "halvo-loader-station-shift"}, {"format_version", kFormatVersion},
                           {"done", shift.counts.done}, {"failed", shift.counts.failed}, {"ended", ended}};
    return QJsonDocument(root).toJson();
}

// On failure `why` is always written, so it must not be null; it is empty only when there is no
// file. On success it is left untouched.
std::optional<KeptShift> ShiftKeeper::Read(const QString& name, QString* why)
{
    QFile file(name);
    if (!file.exists()) {
        why->clear();
        return std::nullopt;
    }
    const QString path = PathInWorkingFolder(name);
    if (!file.open(QIODevice::ReadOnly)) {
        *why = QStringLiteral("cannot read %1: %2: a new shift begins").arg(path, file.errorString());
        return std::nullopt;
    }
    // Damaged or foreign content needs no check of its own: a failed parse gives an empty object,
    // whose missing format name fails the test below.
    const QJsonObject root = QJsonDocument::fromJson(file.readAll()).object();
    if (root.value(QStringLiteral("format")).toString() != QLatin1String("halvo-loader-station-shift") ||
        root.value(QStringLiteral("format_version")).toInt() != kFormatVersion) {
        *why = QStringLiteral("%1 holds no shift this program keeps: a new shift begins").arg(path);
        return std::nullopt;
    }
    KeptShift shift;
    shift.counts.done = root.value(QStringLiteral("done")).toInt();
    shift.counts.failed = root.value(QStringLiteral("failed")).toInt();
    for (const QJsonValue& value : root.value(QStringLiteral("ended")).toArray()) {
        const QJsonObject o = value.toObject();
        KeptShift::EndedJob job{o.value(QStringLiteral("port")).toString(), o.value(QStringLiteral("usb_serial")).toString(),
                                o.value(QStringLiteral("succeeded")).toBool(), std::nullopt,
                                o.value(QStringLiteral("seconds")).toDouble()};
        if (o.contains(QStringLiteral("result")))
            job.result = o.value(QStringLiteral("result")).toInt();
        // An entry that names no port is dropped, and the others are still used.
        if (!job.port.isEmpty())
            shift.ended.push_back(job);
    }
    return shift;
}

void ShiftKeeper::keep()
{
    FileError error;
    if (ReplaceFile(AT_FDCWD, name_, Write(Of(station_)), &error)) {
        failed_ = false;
        return;
    }
    // Only the first of a row of failures is said; a write that succeeds clears the flag, so a
    // later failure is said again.
    if (!failed_)
        say_(error.text() + QStringLiteral(": a restart of the station would begin a new shift"));
    failed_ = true;
}

void ShiftKeeper::ended()
{
    // The shift is over: the next start begins a new one.
    FileError error;
    if (!RemoveFile(AT_FDCWD, name_, &error))
        say_(error.text());
}

} // namespace halvo

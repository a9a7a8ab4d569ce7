#include "line/StationConfig.h"

#include "core/FileCheck.h"
#include "core/ReleasePolicy.h"
#include "core/ResultFiles.h"
#include "history/HistorySetup.h"
#include "line/ImageGuard.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

#include <set>

namespace halvo {

namespace {

std::optional<QString> TakeImage(StationConfig& config, const QString& value)
{
    if (IsGetVersionKeyword(value)) {
        config.image = value;
        return std::nullopt;
    }
    if (value.isEmpty())
        return QStringLiteral("names no file");
    // A relative name is the file's beside the configuration, wherever the
    // station is started from.
    const QFileInfo file(QFileInfo(config.path).absoluteDir(), value);
    if (!file.exists())
        return QStringLiteral("%1: no such file").arg(value);
    if (!file.isFile() || !file.isReadable())
        return QStringLiteral("%1: not a file this station can read").arg(value);
    config.image = file.filePath();
    return std::nullopt;
}

std::optional<QString> TakeExpectCrc(StationConfig& config, const QString& value)
{
    config.expectCrc = ParseImageCrc(value);
    if (!config.expectCrc)
        return QStringLiteral("\"%1\" is not an image CRC-16 as --check prints it (four hexadecimal digits)").arg(value);
    return std::nullopt;
}

std::optional<QString> TakePorts(StationConfig& config, const QString& value)
{
    config.ports.clear();
    for (const QString& text : value.split(QRegularExpression(QStringLiteral("[\\s,]+")), Qt::SkipEmptyParts)) {
        std::string why;
        const std::optional<AmpSelector> selector = AmpSelector::Parse(text.toStdString(), &why);
        if (!selector)
            return QStringLiteral("\"%1\": %2").arg(text, QString::fromStdString(why));
        // A node is the kernel's name for one plug-in: after a restart or a
        // re-plug another amplifier may have it.
        if (selector->kind() == AmpSelector::Kind::Node)
            return QStringLiteral("\"%1\": a hidraw node names no port for a whole shift; "
                                  "name the USB port (1-1.4) or serial:TEXT").arg(text);
        config.ports.push_back(*selector);
    }
    if (config.ports.empty())
        return QStringLiteral("names no port (leave the key out for every port)");
    return std::nullopt;
}

std::optional<QString> TakeStation(StationConfig& config, const QString& value)
{
    if (value.isEmpty())
        return QStringLiteral("the station's name is empty");
    config.station = value;
    return std::nullopt;
}

std::optional<QString> TakeHistory(StationConfig& config, const QString& value)
{
    if (value.isEmpty())
        return QStringLiteral("names no history");
    if (IsCentralHistoryUrl(value) || value.contains(QLatin1String("://"))) {
        QString why;
        const std::optional<CentralHistoryUrl> url = CentralHistoryUrl::Parse(value, &why);
        // Neither reason quotes the URL: it may hold the password.
        if (!url)
            return QStringLiteral("the central job history's URL cannot be used: %1").arg(why);
        if (!url->password.isEmpty())
            return QStringLiteral("the URL holds a password, which this file must not: give it as the "
                                  "credential %1 (LoadCredential=) or in libpq's password file")
                .arg(QLatin1String(kHistoryPasswordCredential));
    } else if (QFileInfo(value).isRelative()) {
        // The workers keep their rows in folders of their own.
        return QStringLiteral("%1: a history file is named by its absolute path").arg(value);
    }
    config.history = value;
    return std::nullopt;
}

// The release policy's keys are read where the policy is (core/ReleasePolicy.h),
// from this file too; here they are only checked, so that a slip of the hand
// stops the start instead of weakening the policy.
std::optional<QString> TakeKeyFolder(StationConfig& config, const QString& value)
{
    if (value.isEmpty())
        return QStringLiteral("names no folder");
    if (!QFileInfo(QFileInfo(config.path).absoluteDir(), value).isDir())
        return QStringLiteral("%1: no such folder").arg(value);
    return std::nullopt;
}

std::optional<QString> TakeYesOrNo(StationConfig&, const QString& value)
{
    if (!ReleaseFlagValue(value))
        return QStringLiteral("\"%1\" is neither yes nor no").arg(value);
    return std::nullopt;
}

// Where the line's page listens; --serve reads the address in full (it
// knows the network's addresses), here only its shape is checked.
std::optional<QString> TakeServe(StationConfig& config, const QString& value)
{
    static const QRegularExpression shape(QStringLiteral("^(.+:)?[0-9]{1,5}$"));
    if (!shape.match(value).hasMatch())
        return QStringLiteral("\"%1\" is no [ADDRESS:]PORT").arg(value);
    config.serve = value;
    return std::nullopt;
}

} // namespace

const std::vector<StationConfig::Key>& StationConfig::Keys()
{
    static const std::vector<Key> keys = {
        {"image", TakeImage},           // the firmware file, or getversion
        {"expect-crc", TakeExpectCrc},  // the CRC-16 its image must have
        {"ports", TakePorts},           // the --amp selectors the station takes
        {"station", TakeStation},       // the name the history's rows carry
        {"history", TakeHistory},       // a file, or a central history's URL without its password
        {"serve", TakeServe},           // where --serve answers the line's page
        {"trusted-keys", TakeKeyFolder},       // a folder of pinned keys instead of the user's
        {"require-signature", TakeYesOrNo},    // an unsigned image is refused
        {"allow-older", TakeYesOrNo},          // a signed image older than an amplifier's is programmed
    };
    return keys;
}

std::optional<StationConfig> StationConfig::Read(const QString& path, QString* fault)
{
    QString why;
    const std::optional<std::vector<ConfigurationLine>> lines = ReadConfigurationLines(path, &why);
    if (!lines) {
        *fault = why;
        return std::nullopt;
    }
    StationConfig config;
    config.path = path;
    std::set<QString> seen;
    for (const ConfigurationLine& line : *lines) {
        const QString where = QStringLiteral("%1 line %2: ").arg(path).arg(line.number);
        if (line.key.isEmpty()) {
            *fault = where + QStringLiteral("\"%1\" is no \"key = value\"").arg(line.text);
            return std::nullopt;
        }
        const Key* key = nullptr;
        for (const Key& k : Keys())
            if (line.key == QLatin1String(k.name))
                key = &k;
        if (!key) {
            *fault = where + QStringLiteral("unknown key \"%1\"").arg(line.key);
            return std::nullopt;
        }
        if (!seen.insert(line.key).second) {
            *fault = where + QStringLiteral("%1: given a second time").arg(line.key);
            return std::nullopt;
        }
        if (const std::optional<QString> wrong = key->take(config, line.value)) {
            *fault = where + line.key + QStringLiteral(": ") + *wrong;
            return std::nullopt;
        }
    }
    return config;
}

std::optional<QString> StationConfig::complete(const QString& argument, std::optional<uint16_t> crc,
                                               const ReleaseSettings& release)
{
    if (!argument.isEmpty())
        image = argument;
    if (crc)
        expectCrc = crc;
    if (image.isEmpty())
        return QStringLiteral("%1: image: no firmware file (nor getversion) is named, here or after --station")
            .arg(path);
    if (IsGetVersionKeyword(image)) {
        if (expectCrc)
            return QStringLiteral("%1: expect-crc: getversion programs no image").arg(path);
        return std::nullopt;
    }
    const FileCheck check = CheckFirmwareFile(image, release);
    if (expectCrc) {
        if (const std::optional<QString> wrong = RefuseUnexpectedImage(image, check, *expectCrc))
            return QStringLiteral("%1: expect-crc: %2").arg(path, *wrong);
    }
    if (!check.accepted)
        return QStringLiteral("%1: image: %2: refused: %3").arg(path, image, check.refusal);
    return std::nullopt;
}

} // namespace halvo

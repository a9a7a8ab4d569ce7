#include "history/HistorySetup.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QStringList>
#include <QSysInfo>
#include <QUrl>

#include <map>

namespace halvo {

namespace {

// The libpq parameters a URL may carry: how to check the server's TLS
// certificate and which client certificate to show. Everything else about the
// connection is the program's own choice.
const char* const kUrlParameters[] = {"sslmode", "sslrootcert", "sslcert", "sslkey", "sslcrl"};

// Qt's driver joins the options with blanks and turns every ';' into one.
QString QuotedOption(const QString& value)
{
    QString quoted = value;
    quoted.replace(QLatin1String("\\"), QLatin1String("\\\\"));
    quoted.replace(QLatin1String("'"), QLatin1String("\\'"));
    return u'\'' + quoted + u'\'';
}

QString Decoded(const QString& part)
{
    return QUrl::fromPercentEncoding(part.toUtf8());
}

// "key = value" lines; a later line of the same key wins, and a line that is
// none is passed over.
std::map<QString, QString> ReadConfiguration(const QString& path)
{
    std::map<QString, QString> values;
    QString why;
    if (path.isEmpty())
        return values;
    for (const ConfigurationLine& line : ReadConfigurationLines(path, &why).value_or(std::vector<ConfigurationLine>{}))
        if (!line.key.isEmpty())
            values[line.key] = line.value;
    return values;
}

// The central history's password as the service manager handed it over: the
// credential's first line. Empty when there is none.
QString CredentialPassword()
{
    const QString folder = qEnvironmentVariable("CREDENTIALS_DIRECTORY");
    if (folder.isEmpty())
        return {};
    QFile file(QDir(folder).filePath(QString::fromLatin1(kHistoryPasswordCredential)));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QByteArray text = file.readAll();
    const qsizetype end = text.indexOf('\n');
    if (end >= 0)
        text.truncate(end);
    if (text.endsWith('\r'))
        text.chop(1);
    return QString::fromUtf8(text);
}

QString Chosen(const char* variable, const std::map<QString, QString>& file, const char* key)
{
    const QString env = qEnvironmentVariable(variable);
    if (!env.isEmpty())
        return env;
    const auto it = file.find(QString::fromLatin1(key));
    return it == file.end() ? QString() : it->second;
}

QString DefaultLocalPath()
{
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    if (folder.isEmpty())
        return {};
    return QDir(folder).filePath(QStringLiteral("history.sqlite"));
}

} // namespace

bool IsCentralHistoryUrl(const QString& text)
{
    return text.startsWith(QLatin1String("postgresql://")) || text.startsWith(QLatin1String("postgres://"));
}

std::optional<CentralHistoryUrl> CentralHistoryUrl::Parse(const QString& text, QString* why)
{
    // A password written unencoded can land in any part: no reason quotes one.
    auto fail = [why](const QString& reason) -> std::optional<CentralHistoryUrl> {
        *why = reason;
        return std::nullopt;
    };
    if (!IsCentralHistoryUrl(text))
        return fail(QStringLiteral("not a postgresql:// URL"));
    QString rest = text.mid(text.indexOf(QLatin1String("://")) + 3);
    CentralHistoryUrl url;

    const qsizetype question = rest.indexOf(u'?');
    const QString query = question < 0 ? QString() : rest.mid(question + 1);
    if (question >= 0)
        rest.truncate(question);
    const qsizetype slash = rest.indexOf(u'/');
    if (slash < 0 || slash + 1 >= rest.size())
        return fail(QStringLiteral("the URL names no database (postgresql://USER@HOST/DB)"));
    url.database = Decoded(rest.mid(slash + 1));
    QString authority = rest.left(slash);

    // The password may hold an '@' of its own only percent-encoded; the last
    // '@' ends the user part.
    const qsizetype at = authority.lastIndexOf(u'@');
    if (at >= 0) {
        const QString userInfo = authority.left(at);
        authority = authority.mid(at + 1);
        const qsizetype colon = userInfo.indexOf(u':');
        url.user = Decoded(colon < 0 ? userInfo : userInfo.left(colon));
        if (colon >= 0)
            url.password = Decoded(userInfo.mid(colon + 1));
    }
    QString portText;
    if (authority.startsWith(u'[')) {
        const qsizetype close = authority.indexOf(u']');
        if (close < 0)
            return fail(QStringLiteral("an IPv6 address without its closing ]"));
        url.host = authority.mid(1, close - 1);
        const QString after = authority.mid(close + 1);
        if (!after.isEmpty() && !after.startsWith(u':'))
            return fail(QStringLiteral("text after the host's ]"));
        portText = after.mid(1);
    } else {
        const qsizetype colon = authority.lastIndexOf(u':');
        url.host = Decoded(colon < 0 ? authority : authority.left(colon));
        if (colon >= 0)
            portText = authority.mid(colon + 1);
    }
    if (url.host.isEmpty())
        return fail(QStringLiteral("the URL names no host"));
    if (!portText.isEmpty()) {
        bool ok = false;
        url.port = portText.toInt(&ok);
        if (!ok || url.port < 1 || url.port > 65535)
            return fail(QStringLiteral("the port is not a number from 1 to 65535"));
    }
    for (const QString& pair : query.split(u'&', Qt::SkipEmptyParts)) {
        const qsizetype eq = pair.indexOf(u'=');
        const QString key = Decoded(eq < 0 ? pair : pair.left(eq));
        const QString value = eq < 0 ? QString() : Decoded(pair.mid(eq + 1));
        bool known = false;
        for (const char* k : kUrlParameters)
            known = known || key == QLatin1String(k);
        if (!known)
            return fail(QStringLiteral("a parameter other than sslmode, sslrootcert, sslcert, sslkey and sslcrl"));
        if (value.isEmpty() || value.contains(u';'))
            return fail(QStringLiteral("a parameter without a value, or with a ';' in it"));
        url.parameters.emplace_back(key, value);
    }
    return url;
}

QString CentralHistoryUrl::Display() const
{
    auto encoded = [](const QString& s) { return QString::fromLatin1(QUrl::toPercentEncoding(s)); };
    QString text = QStringLiteral("postgresql://");
    if (!user.isEmpty())
        text += encoded(user) + u'@';
    text += host.contains(u':') ? u'[' + host + u']' : encoded(host);
    text += QStringLiteral(":%1/").arg(port) + encoded(database);
    QStringList query;
    for (const auto& [key, value] : parameters)
        query << key + u'=' + encoded(value);
    if (!query.isEmpty())
        text += u'?' + query.join(u'&');
    return text;
}

QString CentralHistoryUrl::ConnectOptions() const
{
    // A host that does not answer costs at most connect_timeout (libpq takes
    // no less than 2 s); a server that goes silent in the middle of a send is
    // noticed by the keepalives and the TCP time-out instead of never.
    QStringList options = {QStringLiteral("connect_timeout=2"), QStringLiteral("keepalives_idle=5"),
                           QStringLiteral("keepalives_interval=2"), QStringLiteral("keepalives_count=3"),
                           QStringLiteral("tcp_user_timeout=10000"), QStringLiteral("application_name=halvo-loader")};
    for (const auto& [key, value] : parameters)
        options << key + u'=' + QuotedOption(value);
    return options.join(u';');
}

std::optional<std::vector<ConfigurationLine>> ReadConfigurationLines(const QString& path, QString* why)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *why = QStringLiteral("cannot read %1: %2").arg(QFileInfo(path).absoluteFilePath(), file.errorString());
        return std::nullopt;
    }
    std::vector<ConfigurationLine> lines;
    int number = 0;
    for (const QByteArray& raw : file.readAll().split('\n')) {
        ++number;
        const QString text = QString::fromUtf8(raw).trimmed();
        if (text.isEmpty() || text.startsWith(u'#') || text.startsWith(u';') || text.startsWith(u'['))
            continue;
        ConfigurationLine line{number, {}, {}, text};
        const qsizetype eq = text.indexOf(u'=');
        if (eq > 0) {
            line.key = text.left(eq).trimmed();
            line.value = text.mid(eq + 1).trimmed();
        }
        lines.push_back(std::move(line));
    }
    return lines;
}

QString HistoryConfigurationFile()
{
    const QString chosen = qEnvironmentVariable(kConfigurationVariable);
    if (!chosen.isEmpty())
        return chosen;
    return QStandardPaths::locate(QStandardPaths::GenericConfigLocation,
                                  QStringLiteral("halvo-loader/halvo-loader.conf"));
}

std::optional<QString> ConfigurationValue(const QString& key)
{
    const std::map<QString, QString> file = ReadConfiguration(HistoryConfigurationFile());
    const auto it = file.find(key);
    return it == file.end() ? std::nullopt : std::optional<QString>(it->second);
}

QString StationName()
{
    const QString chosen = Chosen("HALVO_STATION", ReadConfiguration(HistoryConfigurationFile()), "station");
    return chosen.isEmpty() ? QSysInfo::machineHostName() : chosen;
}

HistorySetup HistorySetup::FromEnvironment()
{
    const std::map<QString, QString> file = ReadConfiguration(HistoryConfigurationFile());
    HistorySetup setup;
    const QString station = Chosen("HALVO_STATION", file, "station");
    setup.station = station.isEmpty() ? QSysInfo::machineHostName() : station;
    setup.forwardsItself = qEnvironmentVariable(kHistoryLocalOnlyVariable) != QLatin1String("1");

    const QString history = Chosen("HALVO_HISTORY", file, "history");
    const bool central = IsCentralHistoryUrl(history) || history.contains(QLatin1String("://"));
    const QString local = qEnvironmentVariable("HALVO_HISTORY_LOCAL");
    if (!central) {
        setup.localPath = !history.isEmpty() ? history : !local.isEmpty() ? local : DefaultLocalPath();
        return setup;
    }
    setup.localPath = local.isEmpty() ? DefaultLocalPath() : local;
    QString why;
    setup.central = CentralHistoryUrl::Parse(history, &why);
    if (setup.central && setup.central->password.isEmpty())
        setup.central->password = CredentialPassword();
    if (!setup.central) {
        // The URL itself may hold the password: the reason names none of it.
        setup.error = QStringLiteral("the central job history's URL cannot be used: %1").arg(why);
    }
    return setup;
}

HistorySetup HistorySetup::Local(const QString& path)
{
    HistorySetup setup;
    setup.localPath = path;
    setup.station = StationName();
    return setup;
}

} // namespace halvo

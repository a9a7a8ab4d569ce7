#pragma once
// Where the job history lives and which station writes it. Every row goes into
// this PC's SQLite file first; when the line has a central history, a
// PostgreSQL database, the rows are forwarded to it from there.
//
// The places come from the environment, else from the configuration file, else
// from the defaults:
//
//   HALVO_HISTORY        a file path: the local history, and no central one;
//                        postgresql://USER[:PASSWORD]@HOST[:PORT]/DB[?sslmode=...]:
//                        the central history
//   HALVO_HISTORY_LOCAL  the local file while HALVO_HISTORY names none: a
//                        central history is set, or nothing is (default:
//                        history.sqlite in the user's data folder)
//   HALVO_STATION        the name this station's rows carry (default: the host name)
//
// The configuration file is the first of $XDG_CONFIG_HOME and $XDG_CONFIG_DIRS
// (~/.config, then /etc/xdg) to hold halvo-loader/halvo-loader.conf, or the
// file HALVO_CONFIG names instead (a station run with --config FILE sets it
// for itself and its workers): lines "key = value" with the keys "history"
// and "station", '#' or ';' starting a comment line. A variable that is set
// and not empty wins over the file.
//
// A central history's password, when its URL has none, is the systemd
// credential history-password ($CREDENTIALS_DIRECTORY/history-password, which
// LoadCredential= gives a service), else libpq's own places.

#include <QString>

#include <optional>
#include <utility>
#include <vector>

namespace halvo {

// Set by a supervisor (--all) in its workers' environment: their rows stay on
// this station, and the supervisor forwards them and says what the central
// history is up to, once for the whole gang.
inline constexpr const char* kHistoryLocalOnlyVariable = "HALVO_HISTORY_LOCAL_ONLY";

// The central history's address, taken apart. The password is kept for the
// connection only: Display() leaves it out, and nothing else shows the URL.
struct CentralHistoryUrl {
    QString user;          // empty: libpq's default (the login name)
    QString password;      // empty: libpq's usual places (PGPASSWORD, ~/.pgpass)
    QString host;          // a name, an address, or a socket folder (starting with '/')
    int port = 5432;
    QString database;
    std::vector<std::pair<QString, QString>> parameters;   // sslmode=..., as given

    // "postgresql://" or "postgres://", the rest percent-encoded as libpq
    // takes it. Refused: no database, a port that is no port, a parameter other
    // than the TLS ones (sslmode, sslrootcert, sslcert, sslkey, sslcrl).
    static std::optional<CentralHistoryUrl> Parse(const QString& text, QString* why);
    // postgresql://USER@HOST:PORT/DB?sslmode=..., without the password.
    QString Display() const;
    // The connection options Qt's driver hands to libpq: the parameters, and
    // the program's own time-outs (a connection that is not made in 2 s is
    // given up, a connection that has gone quiet is noticed in about 10 s).
    QString ConnectOptions() const;
};

// Whether a HALVO_HISTORY value names a central history rather than a file.
bool IsCentralHistoryUrl(const QString& text);

struct HistorySetup {
    QString localPath;                        // the SQLite file; empty when the system offers no data folder
    std::optional<CentralHistoryUrl> central; // the central history, when one is set
    QString station;
    // Whether this process sends its own rows on: false in a worker whose
    // supervisor does (kHistoryLocalOnlyVariable).
    bool forwardsItself = true;
    QString error;                            // a setting that cannot be used, e.g. a URL that is none

    // The environment and the configuration file, as described above. The
    // default local file is in the application's data folder: the application
    // name must be set first.
    static HistorySetup FromEnvironment();
    // Just this file, no central history.
    static HistorySetup Local(const QString& path);
};

// Names the configuration file read instead of the usual ones, for this
// process and the processes it starts.
inline constexpr const char* kConfigurationVariable = "HALVO_CONFIG";
// The credential that holds the central history's password.
inline constexpr const char* kHistoryPasswordCredential = "history-password";

// The configuration file read, or empty when there is none.
QString HistoryConfigurationFile();

// The value of `key` in the configuration file (other parts read keys of
// their own there: the release policy's trusted-keys, require-signature and
// allow-older); nullopt when the file holds no such line.
std::optional<QString> ConfigurationValue(const QString& key);
// One "key = value" line of a configuration file.
struct ConfigurationLine {
    int number = 0;     // from 1
    QString key;        // empty: the line is no "key = value"
    QString value;
    QString text;       // the line as it stands
};
// The lines of `path` that are neither empty nor comments (nor "[section]"
// headers, which an INI editor may write), in their order; none, with *why
// (the path and the system's reason), when it cannot be read.
std::optional<std::vector<ConfigurationLine>> ReadConfigurationLines(const QString& path, QString* why);

// HALVO_STATION, else the configuration file's station, else the host name.
QString StationName();

} // namespace halvo

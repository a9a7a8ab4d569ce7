#pragma once
// The answers of the line's web server (--serve, app/LineServer.h) to the
// page and to other programs, from the history alone: every answer is read
// from a history opened only to read, and none speaks SQL to its caller.
//
//   /api/line                   the stations heard from in the last 24 h, each
//                               with its ports ("halvo-loader-line")
//   /api/stats?by=&since=&...   --history --stats --json's document
//   /api/jobs?...               --history --json's document (format=csv: the CSV)
//   /api/amplifier/SERIAL       that amplifier's jobs, oldest first
//                               ("halvo-loader-history", with "attempt")
//   /metrics                    Prometheus' text exposition format
//
// A query value that cannot be taken gets 400 with the JSON document
// "halvo-loader-error" ({"error": "..."}); a history that cannot be read
// gets 503 with the same document, its reason only in the server's log.

#include <QByteArray>
#include <QString>
#include <QUrlQuery>

#include <functional>

namespace halvo {

class HistoryReader;

struct WebReply {
    int status = 200;
    QByteArray type;   // Content-Type
    QByteArray body;
};

// How long a station may stay silent before the line shows it as not heard
// from: five of its heartbeats.
inline constexpr int kStationSilentSeconds = 10;

class LineApi {
public:
    // `reader`: the history, or null when it cannot be read now; `source` as
    // the --json documents name it; `lost` hears why a read of an open
    // history failed (its reason, which the answer never shows).
    LineApi(std::function<HistoryReader*()> reader, QString source, std::function<void(const QString&)> lost);

    // The answer to GET `path`?`query`, or a 404 for a path it does not know.
    WebReply answer(const QString& path, const QUrlQuery& query);
    // /api/line's document: what the page's events carry.
    WebReply line();

private:
    WebReply stats(const QUrlQuery& query);
    WebReply jobs(const QUrlQuery& query);
    WebReply amplifier(const QString& serial);
    WebReply metrics();
    WebReply unreadable(const QString& why);

    std::function<HistoryReader*()> reader_;
    QString source_;
    std::function<void(const QString&)> log_;
};

// The JSON error document, with `status`.
WebReply ErrorReply(int status, const QString& error);

} // namespace halvo

/*
 * Answers the GET paths of the line's web server with JSON, CSV or Prometheus text read from the
 * history. answer() picks a method by path; where a query is taken, Params gathers its first
 * error, and a 400 goes out before the history is asked for. The method then gets a reader from
 * reader_, reads, and builds the reply; a null reader or a failed read ends in unreadable() and
 * its 503. The reader is fetched anew for each answer, because the callback RunLineServer passes
 * as log_ drops it after a failed read. stats() and amplifier() let the shared writers make the
 * JSON, then parse it again to add fields of their own.
 */
#include "app/LineApi.h"

#include "history/HistoryPrint.h"
#include "history/HistoryReader.h"
#include "text/JsonDocument.h"
#include "text/ResultCodes.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTextStream>

#include <map>
#include <set>

namespace halvo {

namespace {

const QByteArray kJson = "application/json; charset=utf-8";

// At most this many rows per page of /api/jobs, and without limit this many.
constexpr int64_t kJobsMaxLimit = 1000;
constexpr int64_t kJobsDefaultLimit = 100;
// The upper bounds (seconds) of the job seconds' histogram.
constexpr int kSecondsBuckets[] = {5, 10, 20, 30, 60, 120, 300, 600};

WebReply JsonReply(const QString& text)
{
    return {200, kJson, text.toUtf8()};
}

// A query's values: each known once, and nothing it does not know.
class Params {
public:
    // Checks the names only; values are checked when time() or number() takes them. An empty known
    // list therefore refuses any parameter at all.
    Params(const QUrlQuery& query, std::initializer_list<const char*> known) : query_(query)
    {
        std::set<QString> seen;
        // Keys are compared decoded, so a percent-encoded spelling of a name counts as the same
        // name, and as a repeat of it.
        for (const auto& [key, value] : query.queryItems(QUrl::FullyDecoded)) {
            bool ok = false;
            for (const char* k : known)
                ok = ok || key == QLatin1String(k);
            if (!ok)
                fail(QStringLiteral("unknown query parameter: %1").arg(key));
            else if (!seen.insert(key).second)
                fail(QStringLiteral("query parameter given twice: %1").arg(key));
        }
    }
    QString text(const char* key) const { return query_.queryItemValue(QLatin1String(key), QUrl::FullyDecoded); }
    bool has(const char* key) const { return query_.hasQueryItem(QLatin1String(key)); }
    // An absent parameter gives an invalid time without an error; one that does not parse gives an
    // invalid time and sets error.
    QDateTime time(const char* key)
    {
        if (!has(key))
            return {};
        const QDateTime at = ParseHistoryTime(text(key));
        if (!at.isValid())
            fail(QStringLiteral("%1 needs a date (2024-05-01) or a date and time (2024-05-01T12:00:00Z)")
                     .arg(QLatin1String(key)));
        return at;
    }
    // Both bounds are included. A value out of range gives nullopt just as an absent one does, so
    // a caller must look at error before it uses the result. A number too large for 64 bits fails
    // in toLongLong and ends the same way.
    std::optional<int64_t> number(const char* key, int64_t low, int64_t high)
    {
        if (!has(key))
            return std::nullopt;
        bool ok = false;
        const qlonglong n = text(key).toLongLong(&ok);
        if (!ok || n < low || n > high) {
            fail(QStringLiteral("%1 needs a whole number from %2 to %3").arg(QLatin1String(key)).arg(low).arg(high));
            return std::nullopt;
        }
        return n;
    }
    // Keeps the first reason only: callers go on checking after a failure, and the client hears of
    // the earliest one.
    void fail(const QString& why)
    {
        if (error.isEmpty())
            error = why;
    }
    // Empty as long as nothing has failed; callers must test it after the last value is taken.
    QString error;

private:
    // Only a reference: the query must outlive this object.
    const QUrlQuery& query_;
};

// The filters /api/stats and /api/jobs share with --history.
HistoryQuery Filters(Params& p)
{
    // Text filters that were not given become empty strings. Times and the result number may set
    // p's error, which is left for the caller to test before q is used.
    HistoryQuery q;
    q.station = p.text("station");
    q.port = p.text("port");
    q.usbSerial = p.text("usb_serial");
    q.filePath = p.text("file");
    q.since = p.time("since");
    q.until = p.time("until");
    // The test is whether a number was given, not whether it is nonzero: result=0 does set the
    // filter.
    if (const std::optional<int64_t> result = p.number("result", INT32_MIN, INT32_MAX))
        q.result = int(*result);
    return q;
}

// A Prometheus label value: backslash, quote and line feed escaped.
QString Label(const QString& value)
{
    // The backslash goes first. Were the quote replaced before it, the backslash added for the
    // quote would be doubled and the label would end early: a"b must become a\"b, not a\\"b.
    QString out = value;
    out.replace(u'\\', QLatin1String("\\\\")).replace(u'"', QLatin1String("\\\"")).replace(u'\n', QLatin1String("\\n"));
    return out;
}

} // namespace

WebReply ErrorReply(int status, const QString& error)
{
    QJsonObject object;
    object.insert(QStringLiteral("format"), QStringLiteral("halvo-loader-error"));
    object.insert(QStringLiteral("format_version"), kJsonFormatVersion);
    object.insert(QStringLiteral("error"), error);
    return {status, kJson, QJsonDocument(object).toJson(QJsonDocument::Indented)};
}

LineApi::LineApi(std::function<HistoryReader*()> reader, QString source, std::function<void(const QString&)> log)
    : reader_(std::move(reader)), source_(std::move(source)), log_(std::move(log))
{
}

// The log_ callback may destroy the reader, as RunLineServer's does through ServedHistory::lost(),
// so a method must return right after this call and not touch its reader again.
WebReply LineApi::unreadable(const QString& why)
{
    // A history that is not open has said why already.
    if (log_ && !why.isEmpty())
        log_(QStringLiteral("The history cannot be read: %1").arg(why));
    return ErrorReply(503, QStringLiteral("the history cannot be read now"));
}

// Pages that take no parameters are given an empty Params list, so a mistyped or stray parameter
// gets a 400 instead of being ignored. /metrics does not look at its query.
WebReply LineApi::answer(const QString& path, const QUrlQuery& query)
{
    if (path == QLatin1String("/api/line")) {
        Params p(query, {});
        return p.error.isEmpty() ? line() : ErrorReply(400, p.error);
    }
    if (path == QLatin1String("/api/stats"))
        return stats(query);
    if (path == QLatin1String("/api/jobs"))
        return jobs(query);
    if (path.startsWith(QLatin1String("/api/amplifier/"))) {
        Params p(query, {});
        // 15 is the length of "/api/amplifier/", so what is left is the serial as asked for; it
        // may be empty, which amplifier() refuses.
        return p.error.isEmpty() ? amplifier(path.mid(15)) : ErrorReply(400, p.error);
    }
    if (path == QLatin1String("/metrics"))
        return metrics();
    return ErrorReply(404, QStringLiteral("no such page"));
}

// RunLineServer compares this body with the last one and sends an event only when they differ. A
// field that changed on every call would make every look at the line an event for every page.
WebReply LineApi::line()
{
    HistoryReader* reader = reader_();
    if (!reader)
        return unreadable(QString());
    QString error;
    const std::optional<LineState> line = reader->ReadLine(24, &error);
    if (!line)
        return unreadable(error);
    QJsonArray stations;
    for (const LineStationState& s : line->stations) {
        QJsonArray ports;
        for (const LinePortState& p : s.ports) {
            QJsonObject port;
            port.insert(QStringLiteral("port"), p.port.port);
            port.insert(QStringLiteral("state"), p.port.state);
            port.insert(QStringLiteral("phase"), p.port.phase);
            // A value that is not there is written as null, so the key is present in every port.
            port.insert(QStringLiteral("percent"), p.port.percent ? QJsonValue(*p.port.percent) : QJsonValue());
            port.insert(QStringLiteral("usb_serial"), p.port.usbSerial);
            port.insert(QStringLiteral("result"), p.port.result ? QJsonValue(*p.port.result) : QJsonValue());
            port.insert(QStringLiteral("meaning"),
                        p.port.result ? QJsonValue(QString::fromLatin1(ResultMeaning(*p.port.result))) : QJsonValue());
            port.insert(QStringLiteral("started"), JsonTextOrNull(p.jobStarted));
            port.insert(QStringLiteral("seconds"), JsonNumber(p.port.jobSeconds));
            port.insert(QStringLiteral("changed"), p.changed);
            ports.append(port);
        }
        QJsonObject station;
        station.insert(QStringLiteral("station"), s.station.station);
        station.insert(QStringLiteral("shift"), s.station.shift);
        station.insert(QStringLiteral("file_path"), s.station.filePath);
        station.insert(QStringLiteral("file_crc"), s.station.fileCrc);
        station.insert(QStringLiteral("shift_started"), s.shiftStarted);
        station.insert(QStringLiteral("done"), qint64(s.station.done));
        station.insert(QStringLiteral("failed"), qint64(s.station.failed));
        // Stays unset, and so null in the document, while the station has finished nothing; this
        // also keeps the division from a zero total.
        std::optional<double> yield;
        if (s.station.done + s.station.failed > 0)
            yield = 100.0 * double(s.station.done) / double(s.station.done + s.station.failed);
        // Rounded to one decimal by way of tenths: 2 done and 1 failed give 66.67, times 10 rounds
        // to 667, and 66.7 is written.
        station.insert(QStringLiteral("yield_percent"), JsonNumber(yield ? std::optional<double>(qRound(*yield * 10) / 10.0) : yield));
        station.insert(QStringLiteral("units_per_hour"),
                       JsonNumber(s.station.perHour ? std::optional<double>(qRound(*s.station.perHour * 10) / 10.0)
                                                    : s.station.perHour));
        station.insert(QStringLiteral("heartbeat"), s.heartbeat);
        station.insert(QStringLiteral("seconds_since_heartbeat"), qint64(s.secondsSinceHeartbeat));
        // A station that ended its shift counts as heard however long it has been silent. For the
        // others the limit is included: 10 seconds is still heard, 11 is not.
        station.insert(QStringLiteral("heard"), s.station.ended || s.secondsSinceHeartbeat <= kStationSilentSeconds);
        station.insert(QStringLiteral("ended"), JsonTextOrNull(s.ended));
        station.insert(QStringLiteral("ports"), ports);
        stations.append(station);
    }
    QString text;
    QTextStream out(&text);
    WriteJsonDocument(out, QStringLiteral("halvo-loader-line"), stations,
                      {{QStringLiteral("source"), source_}, {QStringLiteral("published"), line->published}});
    out.flush();
    return JsonReply(text);
}

WebReply LineApi::stats(const QUrlQuery& query)
{
    Params p(query, {"by", "since", "until", "station", "port", "usb_serial", "file", "result"});
    HistoryQuery q = Filters(p);
    const QString byText = p.has("by") ? p.text("by") : QStringLiteral("all");
    const bool byHour = byText == QLatin1String("hour");
    // May be empty for "hour", which has its own read below. Past the error check either byHour is
    // true or by holds a value, and *by relies on that.
    const std::optional<StatsGrouping> by = ParseStatsGrouping(byText);
    if (!by && !byHour)
        p.fail(QStringLiteral("by needs all, day, hour, file, station or port"));
    if (!p.error.isEmpty())
        return ErrorReply(400, p.error);
    HistoryReader* reader = reader_();
    if (!reader)
        return unreadable(QString());
    QString error;
    const auto stats = byHour ? reader->StatsByHour(q, &error) : reader->Stats(q, *by, &error);
    if (!stats)
        return unreadable(error);
    QString text;
    QTextStream out(&text);
    WriteStatsJson(out, *stats, by.value_or(StatsGrouping::All), source_);
    out.flush();
    if (byHour) {
        // The document names its grouping: "hour" is the page's own.
        QJsonObject object = QJsonDocument::fromJson(text.toUtf8()).object();
        object.insert(QStringLiteral("by"), QStringLiteral("hour"));
        text = QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Indented));
    }
    // byHour must be tested first, since by may be empty when it is true. The ranking uses the
    // same q as the rows, so both cover the same jobs.
    if (!byHour && *by == StatsGrouping::All) {
        // The failures by result code, most first, beside the rows.
        const auto failures = reader->Failures(q, &error);
        if (!failures)
            return unreadable(error);
        QJsonArray ranking;
        for (const FailureCount& f : *failures) {
            QJsonObject o;
            o.insert(QStringLiteral("result"), f.result);
            o.insert(QStringLiteral("meaning"), QString::fromLatin1(ResultMeaning(f.result)));
            o.insert(QStringLiteral("count"), qint64(f.count));
            ranking.append(o);
        }
        QJsonObject object = QJsonDocument::fromJson(text.toUtf8()).object();
        object.insert(QStringLiteral("failures"), ranking);
        text = QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Indented));
    }
    return JsonReply(text);
}

WebReply LineApi::jobs(const QUrlQuery& query)
{
    Params p(query, {"since", "until", "station", "port", "usb_serial", "file", "result", "serial", "limit",
                     "offset", "format"});
    HistoryQuery q = Filters(p);
    if (p.has("serial")) {
        // Upper case first, so that a serial typed in lower case passes the pattern. Unlike
        // amplifier(), this takes the full 32 digits and no prefix.
        q.ampSerial = p.text("serial").toUpper();
        if (!QRegularExpression(QStringLiteral("^[0-9A-F]{32}$")).match(q.ampSerial).hasMatch())
            p.fail(QStringLiteral("serial needs the amplifier's serial number: 32 hexadecimal digits"));
    }
    // A refused limit also falls back to 100 here, but p's error is then set and the 400 below
    // goes out before q is read with.
    q.limit = p.number("limit", 1, kJobsMaxLimit).value_or(kJobsDefaultLimit);
    q.offset = p.number("offset", 0, INT32_MAX);
    const QString format = p.has("format") ? p.text("format") : QStringLiteral("json");
    if (format != QLatin1String("json") && format != QLatin1String("csv"))
        p.fail(QStringLiteral("format needs json or csv"));
    // Tested before the history is asked for, so a bad query gets its 400 even while the history
    // cannot be read.
    if (!p.error.isEmpty())
        return ErrorReply(400, p.error);
    HistoryReader* reader = reader_();
    if (!reader)
        return unreadable(QString());
    QString error;
    const auto rows = reader->Read(q, &error);
    if (!rows)
        return unreadable(error);
    QString text;
    QTextStream out(&text);
    if (format == QLatin1String("csv")) {
        WriteHistoryCsv(out, *rows);
        out.flush();
        return {200, "text/csv; charset=utf-8", text.toUtf8()};
    }
    WriteHistoryJson(out, *rows, source_);
    out.flush();
    return JsonReply(text);
}

// Takes the text first as a serial number or its beginning, then as a USB serial string. Text that
// looks hexadecimal but matches no amplifier is not an error: it goes on to the second way.
WebReply LineApi::amplifier(const QString& wanted)
{
    const QString key = wanted.toUpper();
    const bool hex = QRegularExpression(QStringLiteral("^[0-9A-F]{8,32}$")).match(key).hasMatch();
    if (wanted.isEmpty() || wanted.size() > 256)
        return ErrorReply(400, QStringLiteral("the amplifier needs its serial number (32 hexadecimal digits, or a "
                                              "unique prefix of at least 8) or its USB serial string"));
    HistoryReader* reader = reader_();
    if (!reader)
        return unreadable(QString());
    QString error;
    HistoryQuery q;
    if (hex) {
        // Two are enough to tell a unique prefix from an ambiguous one, so no more are asked for.
        const auto serials = reader->AmpSerialsStartingWith(key, 2, &error);
        if (!serials)
            return unreadable(error);
        if (serials->size() > 1)
            return ErrorReply(400, QStringLiteral("more than one amplifier's serial number starts with %1").arg(key));
        if (serials->size() == 1)
            q.ampSerial = serials->front();
    }
    // The USB serial is looked up as it was typed, not in upper case: "1a2b3c4d" is tried as the
    // prefix 1A2B3C4D, then as the USB serial 1a2b3c4d.
    if (q.ampSerial.isEmpty())
        q.usbSerial = wanted;
    auto rows = reader->Read(q, &error);
    if (!rows)
        return unreadable(error);
    // Turned round so that the numbering below gives the oldest job attempt 1. The numbers count
    // the rows read, so a limit set on q would shift them.
    std::reverse(rows->begin(), rows->end());
    QString text;
    QTextStream out(&text);
    WriteHistoryJson(out, *rows, source_);
    out.flush();
    // Each job's attempt: its place among the amplifier's jobs, oldest first.
    QJsonObject object = QJsonDocument::fromJson(text.toUtf8()).object();
    QJsonArray numbered;
    int attempt = 0;
    for (const QJsonValue& row : object.value(QStringLiteral("rows")).toArray()) {
        QJsonObject r = row.toObject();
        r.insert(QStringLiteral("attempt"), ++attempt);
        // JSON numbers are doubles to Qt, so this tells a result from the null or missing one of a
        // job without a result, whose meaning is then null too.
        const QJsonValue result = r.value(QStringLiteral("result"));
        r.insert(QStringLiteral("meaning"),
                 result.isDouble() ? QJsonValue(QString::fromLatin1(ResultMeaning(result.toInt()))) : QJsonValue());
        numbered.append(r);
    }
    object.insert(QStringLiteral("rows"), numbered);
    // Names the full serial number even when only a prefix was asked for; after a search by USB
    // serial it repeats the text asked for.
    object.insert(QStringLiteral("amplifier"), q.ampSerial.isEmpty() ? wanted : q.ampSerial);
    return {200, kJson, QJsonDocument(object).toJson(QJsonDocument::Indented)};
}

WebReply LineApi::metrics()
{
    HistoryReader* reader = reader_();
    if (!reader)
        return unreadable(QString());
    QString error;
    // Both reads come before any text is written, so a failure gives a clean 503 and not half a
    // page of figures.
    const auto tally = reader->Tally(&error);
    if (!tally)
        return unreadable(error);
    const std::optional<LineState> line = reader->ReadLine(24, &error);
    if (!line)
        return unreadable(error);

    QString text;
    QTextStream out(&text);
    out << "# HELP halvo_jobs_total Jobs in the history, by station and result (\"unfinished\": no result yet).\n"
           "# TYPE halvo_jobs_total counter\n";
    // Tallies of one station and result may come apart by their seconds, so they are added up: 3
    // jobs of 12 s and 2 of 25 s with the same result make one sample of 5. Two samples with the
    // same labels would not be valid in one page.
    std::map<std::pair<QString, QString>, int64_t> jobs;
    // The buckets are cumulative, as Prometheus expects: each counts the jobs no longer than its
    // bound, not those between two bounds.
    struct Histogram {
        std::vector<int64_t> buckets = std::vector<int64_t>(std::size(kSecondsBuckets), 0);
        int64_t count = 0;
        int64_t sum = 0;
    };
    std::map<QString, Histogram> seconds;
    for (const JobTally& t : *tally) {
        jobs[{t.station, t.result ? QString::number(*t.result) : QStringLiteral("unfinished")}] += t.count;
        // Jobs without a length are in halvo_jobs_total but must stay out of the histogram, its
        // sum and its count.
        if (!t.seconds)
            continue;
        Histogram& h = seconds[t.station];
        // Adds to every bucket whose bound is reached: 2 jobs of 25 s go into 30, 60, 120, 300 and
        // 600 but not 5, 10 or 20, and add 50 to the sum. Jobs of 700 s reach no bucket and show
        // only in count.
        for (size_t i = 0; i < std::size(kSecondsBuckets); ++i)
            if (*t.seconds <= kSecondsBuckets[i])
                h.buckets[i] += t.count;
        h.count += t.count;
        h.sum += *t.seconds * t.count;
    }
    // The result needs no Label(): it is a number or the word "unfinished", with nothing to
    // escape.
    for (const auto& [key, count] : jobs)
        out << "halvo_jobs_total{station=\"" << Label(key.first) << "\",result=\"" << key.second << "\"} " << count
            << '\n';
    out << "# HELP halvo_job_seconds Length of the ended jobs, by station.\n"
           "# TYPE halvo_job_seconds histogram\n";
    for (const auto& [station, h] : seconds) {
        const QString s = Label(station);
        for (size_t i = 0; i < std::size(kSecondsBuckets); ++i)
            out << "halvo_job_seconds_bucket{station=\"" << s << "\",le=\"" << kSecondsBuckets[i] << "\"} "
                << h.buckets[i] << '\n';
        // The +Inf bucket takes in the jobs longer than the last bound, so it must equal the
        // count.
        out << "halvo_job_seconds_bucket{station=\"" << s << "\",le=\"+Inf\"} " << h.count << '\n';
        out << "halvo_job_seconds_sum{station=\"" << s << "\"} " << h.sum << '\n';
        out << "halvo_job_seconds_count{station=\"" << s << "\"} " << h.count << '\n';
    }
    out << "# HELP halvo_ports Ports of the stations heard from in the last 24 h, by state.\n"
           "# TYPE halvo_ports gauge\n";
    const char* states[] = {"empty", "working", "done", "failed"};
    for (const LineStationState& st : line->stations) {
        // The four states start at 0, so a station has a sample for each even when no port is in
        // it, and a series falls to 0 rather than vanishing. A state outside the list gets an
        // entry of its own when it is met.
        std::map<QString, int> byState;
        for (const char* state : states)
            byState[QString::fromLatin1(state)] = 0;
        for (const LinePortState& p : st.ports)
            ++byState[p.port.state];
        for (const auto& [state, n] : byState)
            out << "halvo_ports{station=\"" << Label(st.station.station) << "\",state=\"" << Label(state) << "\"} " << n
                << '\n';
    }
    out << "# HELP halvo_station_heartbeat_age_seconds Seconds since each station's last heartbeat.\n"
           "# TYPE halvo_station_heartbeat_age_seconds gauge\n";
    for (const LineStationState& st : line->stations)
        out << "halvo_station_heartbeat_age_seconds{station=\"" << Label(st.station.station) << "\"} "
            << st.secondsSinceHeartbeat << '\n';
    // HALVO_VERSION is joined to the text around it when compiled, so it must be a string literal.
    // The value is a constant 1; the label carries the information.
    out << "# HELP halvo_build_info The program serving these figures.\n"
           "# TYPE halvo_build_info gauge\n"
           "halvo_build_info{version=\"" HALVO_VERSION "\"} 1\n";
    out.flush();
    return {200, "text/plain; version=0.0.4; charset=utf-8", text.toUtf8()};
}

} // namespace halvo

// Printing the history for `halvo-loader --history`: the table for a person and
// the CSV for another program.

#include "history/HistoryPrint.h"
#include "tests/history/QtPrinters.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

#include <gtest/gtest.h>

namespace halvo {
namespace {

// A row with every column set, so that a writer that drops or swaps a column shows up in the
// expected text. Its result is 0, which has to be told apart from a result that isn't set.
HistoryRow Finished()
{
    HistoryRow r;
    r.id = 12;
    r.started = QStringLiteral("2024-03-05T10:00:00Z");
    r.ended = QStringLiteral("2024-03-05T10:01:30Z");
    r.mode = QStringLiteral("gang");
    r.job = QStringLiteral("program");
    r.port = QStringLiteral("1-1.4");
    r.usbSerial = QStringLiteral("USB0042");
    r.ampSerial = QStringLiteral("00112233445566778899AABBCCDDEEFF");
    r.versionBefore = QStringLiteral("1.108");
    r.versionAfter = QStringLiteral("1.110");
    r.filePath = QStringLiteral("/srv/fw/amp-1.110.s");
    r.fileSize = 657000;
    r.fileCrc = QStringLiteral("0A1B");
    r.result = 0;
    r.programVersion = QStringLiteral("2.25");
    r.station = QStringLiteral("line-2");
    r.uuid = QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950e");
    r.imageSha256 = QStringLiteral("9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08");
    r.signingKey = QStringLiteral("DA40FE61967F8AB");
    r.signedVersion = QStringLiteral("1.110");
    return r;
}

// The opposite case: no end, result, file size or port. The id is one digit against the other
// row's two and the job name is longer, so the table has to pad in both rows.
HistoryRow Unfinished()
{
    HistoryRow r;
    r.id = 7;
    r.started = QStringLiteral("2024-03-05T09:59:59Z");
    r.mode = QStringLiteral("window");
    r.job = QStringLiteral("getversion");
    r.versionBefore = QStringLiteral("1.003");
    r.programVersion = QStringLiteral("2.25");
    r.station = QStringLiteral("bench");
    r.uuid = QStringLiteral("7c9e6679-7425-40de-944b-e07fc1f90ae7");
    return r;
}

// Gives the CSV as one string, so that tests can compare it whole, CR LF line ends included.
QString Csv(const std::vector<HistoryRow>& rows)
{
    QString text;
    QTextStream out(&text);
    WriteHistoryCsv(out, rows);
    out.flush();
    return text;
}

QString Table(const std::vector<HistoryRow>& rows)
{
    QString text;
    QTextStream out(&text);
    WriteHistoryTable(out, rows);
    out.flush();
    return text;
}

// An RFC 4180 reader, to show that what was written reads back field for field.
std::vector<QStringList> ParseCsv(const QString& text)
{
    // A small state machine over the characters: quoted tells whether commas and line breaks are
    // data or separators. A record is added only at its CR LF, so text after the last one is left
    // in record and field and caught at the end. The checks are EXPECT since googletest's fatal
    // ones need a function that returns void; a malformed text is reported and what was read is
    // still returned.
    std::vector<QStringList> records;
    QStringList record;
    QString field;
    bool quoted = false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (quoted) {
            // Inside quotes a doubled quote stands for one, and ++i steps over the second. This
            // has to be tested before the closing quote, or the field would end at the first of
            // the pair: "a""b" reads as a"b.
            if (c == u'"' && i + 1 < text.size() && text[i + 1] == u'"')
                field += text[++i];
            else if (c == u'"')
                quoted = false;
            else
                field += c;
        } else if (c == u'"') {
            quoted = true;
        } else if (c == u',') {
            record << field;
            // Clearing the field is what makes two commas in a row read as an empty field.
            field.clear();
        } else if (c == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n') {
            // Only the pair ends a record; a CR or LF alone outside quotes falls through and is
            // kept as data. The last field has no comma after it, so it is added here.
            record << field;
            field.clear();
            records.push_back(record);
            record.clear();
            ++i;
        } else {
            field += c;
        }
    }
    EXPECT_FALSE(quoted) << "unterminated quoted field";
    EXPECT_TRUE(record.isEmpty() && field.isEmpty()) << "last record without CR LF";
    return records;
}

TEST(HistoryCsvTest, HeaderNamesEveryColumnAndEachRowHasThemAll)
{
    // Fields that aren't set are written as nothing between their commas, so the unfinished row
    // keeps its 20 fields: after 1.003 come five empty ones (version_after to result) and the line
    // ends in three more. The finished row's result is a written 0, not an empty field.
    EXPECT_EQ(Csv({Finished(), Unfinished()}),
              QStringLiteral(
                  "id,started,ended,mode,job,port,usb_serial,amp_serial,version_before,version_after,"
                  "file_path,file_size,file_crc,result,program_version,station,uuid,image_sha256,signing_key,"
                  "signed_version\r\n"
                  "12,2024-03-05T10:00:00Z,2024-03-05T10:01:30Z,gang,program,1-1.4,USB0042,"
                  "00112233445566778899AABBCCDDEEFF,1.108,1.110,/srv/fw/amp-1.110.s,657000,0A1B,0,2.25,"
                  "line-2,0f8fad5b-d9cb-469f-a165-70867728950e,"
                  "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08,DA40FE61967F8AB,1.110\r\n"
                  "7,2024-03-05T09:59:59Z,,window,getversion,,,,1.003,,,,,,2.25,bench,7c9e6679-7425-40de-944b-e07fc1f90ae7,,,"
                  "\r\n"));
    // With no rows the header is still written, so a reader finds the columns even in an empty
    // history.
    EXPECT_EQ(Csv({}), QStringLiteral("id,started,ended,mode,job,port,usb_serial,amp_serial,version_before,"
                                      "version_after,file_path,file_size,file_crc,result,program_version,station,uuid,"
                                      "image_sha256,signing_key,signed_version\r\n"));
}

// Each path is checked twice: alone, for the exact characters written, and then with all the
// others in one document, for what a reader gets back. The second pass shows that a line break
// inside one field doesn't shift the records after it.
TEST(HistoryCsvTest, FieldsWithCommasQuotesOrLineBreaksAreQuotedAndReadBack)
{
    struct Case {
        QString path;
        QString written;
    };
    // The sixth path is made of nothing but special characters: a quote, a comma, CR LF, a quote.
    // Each quote is doubled and the whole is wrapped, which gives three quotes at either end.
    // Spaces alone call for no quoting and must not be trimmed.
    const Case cases[] = {
        {QStringLiteral("/fw/plain.s"), QStringLiteral("/fw/plain.s")},
        {QStringLiteral("/fw/a,b.s"), QStringLiteral("\"/fw/a,b.s\"")},
        {QStringLiteral("/fw/\"new\".s"), QStringLiteral("\"/fw/\"\"new\"\".s\"")},
        {QStringLiteral("/fw/line\nbreak.s"), QStringLiteral("\"/fw/line\nbreak.s\"")},
        {QStringLiteral("/fw/cr\r.s"), QStringLiteral("\"/fw/cr\r.s\"")},
        {QStringLiteral("\",\r\n\""), QStringLiteral("\"\"\",\r\n\"\"\"")},
        {QStringLiteral(" spaced .s "), QStringLiteral(" spaced .s ")},
    };
    std::vector<HistoryRow> rows;
    for (const Case& c : cases) {
        SCOPED_TRACE(qPrintable(c.path));
        HistoryRow r = Finished();
        r.filePath = c.path;
        const QString text = Csv({r});
        // file_size follows file_path in the column order, so ,657000, pins the field's right end
        // and the comma before it the left. That also proves a plain path got no quotes, which a
        // search for the path alone would not.
        EXPECT_TRUE(text.contains(QStringLiteral(",657000,")) && text.contains(QStringLiteral(",") + c.written + QStringLiteral(",657000,")))
            << qPrintable(text);
        rows.push_back(r);
    }

    const std::vector<QStringList> records = ParseCsv(Csv(rows));
    // One record for each row plus the header. A CR LF inside a quoted path that was taken for a
    // record's end would make this too large.
    ASSERT_EQ(records.size(), rows.size() + 1);
    QStringList header;
    // Built from kHistoryColumns, so the file's first record is held to the same list the JSON
    // test uses.
    for (const char* c : kHistoryColumns)
        header << QString::fromLatin1(c);
    EXPECT_EQ(records[0], header);
    const qsizetype pathColumn = header.indexOf(QStringLiteral("file_path"));
    for (size_t i = 0; i < rows.size(); ++i) {
        ASSERT_EQ(records[i + 1].size(), header.size());
        EXPECT_EQ(records[i + 1][pathColumn], rows[i].filePath);
        // A column beyond the path: a comma in the path that split it would push this one out of
        // place.
        EXPECT_EQ(records[i + 1][header.indexOf(QStringLiteral("file_crc"))], QStringLiteral("0A1B"));
    }
}

// Shows how the table condenses a row: the path is cut to its file name, the image's hash to its
// first 12 digits, the two versions share a cell, and so do signing key and signed version. Where
// only the version before is known, it stands without an arrow. Columns are as wide as their
// widest cell plus two spaces, and a line ends at its last filled cell, without trailing blanks.
TEST(HistoryTableTest, AlignedColumnsWithUnfinishedFileNameAndVersions)
{
    EXPECT_EQ(Table({Finished(), Unfinished()}),
              QStringLiteral(
                  "id  started               ended                 station  mode    job         port   usb_serial  versions        file         crc   image         signed                 result\n"
                  "12  2024-03-05T10:00:00Z  2024-03-05T10:01:30Z  line-2   gang    program     1-1.4  USB0042     1.108 -> 1.110  amp-1.110.s  0A1B  9f86d081884c  DA40FE61967F8AB 1.110  0 done\n"
                  "7   2024-03-05T09:59:59Z  unfinished            bench    window  getversion                     1.003\n"));
}

// Text a device or a file name brought is shown escaped: it can neither break
// a row into lines nor reach the terminal as a control sequence.
TEST(HistoryTableTest, ControlCharactersCannotBreakARowIntoLines)
{
    HistoryRow r = Finished();
    r.filePath = QStringLiteral("/fw/line\nbreak\t.s");
    // 0x9b is the one-character form of the escape sequence opener ESC [, so it has to be caught
    // along with the codes below 0x20. It is added as a QChar because in a literal the C after it
    // would be read as one more hex digit.
    r.usbSerial = QStringLiteral("A\rB\x1b[2J") + QChar(0x9b) + QStringLiteral("C");
    // With no version before, the arrow stays, so that 1.110 can't be taken for the version the
    // job found.
    r.versionBefore.clear();
    const QStringList lines = Table({r}).split(u'\n', Qt::SkipEmptyParts);
    // The header and one row: a line break let through from the path or the serial would make it
    // three.
    ASSERT_EQ(lines.size(), 2);
    EXPECT_TRUE(lines[1].contains(QStringLiteral("line\\x0abreak\\x09.s"))) << qPrintable(lines[1]);
    EXPECT_TRUE(lines[1].contains(QStringLiteral("A\\x0dB\\x1b[2J\\x9bC"))) << qPrintable(lines[1]);
    EXPECT_TRUE(lines[1].contains(QStringLiteral("-> 1.110"))) << qPrintable(lines[1]);
    // Covers the row for any control code, not just those put in above: below 0x20, DEL at 0x7F,
    // and 0x80 to 0x9F.
    for (const QChar c : lines[1])
        EXPECT_FALSE(c.unicode() < 0x20 || (c.unicode() >= 0x7F && c.unicode() <= 0x9F)) << int(c.unicode());
}

// Parses the text as strict JSON and hands back its top object. On a parse error the text is
// printed with the failure and the object comes back empty, so the caller's own checks fail too.
QJsonObject Document(const QString& text)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << qPrintable(error.errorString()) << qPrintable(text);
    EXPECT_TRUE(document.isObject());
    return document.object();
}

// Every field of the CSV, under the CSV's names; the numbers as numbers, and
// what is not set as null rather than an empty text.
TEST(HistoryJsonTest, EachRowIsAnObjectWithTheCsvsFields)
{
    QString text;
    QTextStream out(&text);
    HistoryRow odd = Finished();
    odd.filePath = QStringLiteral("/fw/\"quoted\", with\ttab.s");
    WriteHistoryJson(out, {odd, Unfinished()}, QStringLiteral("postgresql://line@db:5432/halvo"));
    const QJsonObject document = Document(text);
    EXPECT_EQ(document.value(QStringLiteral("format")).toString(), QStringLiteral("halvo-loader-history"));
    EXPECT_EQ(document.value(QStringLiteral("format_version")).toInt(), 1);
    EXPECT_EQ(document.value(QStringLiteral("source")).toString(), QStringLiteral("postgresql://line@db:5432/halvo"));
    const QJsonArray rows = document.value(QStringLiteral("rows")).toArray();
    ASSERT_EQ(rows.size(), 2);

    // The CSV of the same rows serves as the expected values, so the two formats are held to each
    // other field by field. The CSV's own text is pinned in the tests above.
    const std::vector<QStringList> csv = ParseCsv(Csv({odd, Unfinished()}));
    for (qsizetype i = 0; i < rows.size(); ++i) {
        const QJsonObject row = rows[i].toObject();
        // The loop looks up known names only, so a surplus key would go unseen without this count.
        EXPECT_EQ(size_t(row.size()), kHistoryColumns.size());
        for (size_t c = 0; c < kHistoryColumns.size(); ++c) {
            const QString name = QString::fromLatin1(kHistoryColumns[c]);
            SCOPED_TRACE(qPrintable(name));
            const QJsonValue value = row.value(name);
            // Record 0 is the header, hence the + 1.
            const QString field = csv[size_t(i) + 1][qsizetype(c)];
            // The JSON type decides how to compare: a number by its digits, so 657000 against
            // "657000", a null against an empty field, and a text as it is.
            if (value.isDouble())
                EXPECT_EQ(QString::number(value.toInteger()), field);
            else if (value.isNull())
                EXPECT_TRUE(field.isEmpty());
            else
                EXPECT_EQ(value.toString(), field);
        }
    }
    const QJsonObject finished = rows[0].toObject();
    EXPECT_TRUE(finished.value(QStringLiteral("id")).isDouble());
    EXPECT_EQ(finished.value(QStringLiteral("file_size")).toInteger(), 657000);
    // The -1 default tells a real 0 from a result that is null or absent.
    EXPECT_EQ(finished.value(QStringLiteral("result")).toInt(-1), 0);
    EXPECT_EQ(finished.value(QStringLiteral("file_path")).toString(), odd.filePath);
    const QJsonObject unfinished = rows[1].toObject();
    for (const char* unset : {"ended", "file_size", "result"})
        EXPECT_TRUE(unfinished.value(QLatin1String(unset)).isNull()) << unset;
    // A text field such as port stays an empty text when it has no value, unlike ended, which is
    // null. The default would come back for a null, and the comparison would fail.
    EXPECT_EQ(unfinished.value(QStringLiteral("port")).toString(QStringLiteral("(not a text)")), QString());

    QString empty;
    QTextStream emptyOut(&empty);
    // An empty history still has to give a complete document that parses, not an empty output.
    WriteHistoryJson(emptyOut, {}, QStringLiteral("/tmp/h.sqlite"));
    EXPECT_TRUE(Document(empty).value(QStringLiteral("rows")).toArray().isEmpty());
}

// The figures are set by hand, so this tests the writers alone and not how statistics are worked
// out. One day has every figure, the other only counts, to show what each format does with a
// figure that doesn't exist.
TEST(HistoryStatsPrintTest, TableCsvAndJsonHoldTheSameFigures)
{
    HistoryStats day;
    day.group = QStringLiteral("2024-03-05");
    day.jobs = 9;
    day.done = 5;
    day.failed = 2;
    day.unfinished = 2;
    // 5 of the 7 jobs that ended, 71.428...; the 2 unfinished ones aren't in the divisor. All
    // three writers must round it to 71.4.
    day.yieldPercent = 100.0 * 5 / 7;
    day.medianSeconds = 10.5;
    day.amplifiers = 6;
    day.firstPassYieldPercent = 50;
    day.lastPassYieldPercent = 500.0 / 6;
    // Lies exactly between two tenths, and 12.3 is expected: halves go up, where rounding to the
    // even digit would give 12.2.
    day.unitsPerHour = 12.25;
    HistoryStats quiet;
    quiet.group = QStringLiteral("2024-03-06");
    quiet.jobs = 1;
    quiet.unfinished = 1;
    const std::vector<HistoryStats> stats = {day, quiet};

    QString table, csv, json;
    QTextStream t(&table), c(&csv), j(&json);
    WriteStatsTable(t, stats, StatsGrouping::Day);
    WriteStatsCsv(c, stats);
    WriteStatsJson(j, stats, StatsGrouping::Day, QStringLiteral("/srv/h.sqlite"));
    t.flush();
    c.flush();
    // The table leaves out the amplifier figures and units per hour, which the CSV and the JSON
    // carry. Its first heading is the grouping's name, while the CSV's is group.
    EXPECT_EQ(table, QStringLiteral("day         jobs  done  failed  unfinished  yield_percent  median_seconds\n"
                                    "2024-03-05  9     5     2       2           71.4           10.5\n"
                                    "2024-03-06  1     0     0       1\n"));
    // For the quiet day the percentages, median and rate are empty, but amplifiers is a count and
    // is written as 0.
    EXPECT_EQ(csv, QStringLiteral("group,jobs,done,failed,unfinished,yield_percent,median_seconds,amplifiers,"
                                  "first_pass_yield_percent,last_pass_yield_percent,units_per_hour\r\n"
                                  "2024-03-05,9,5,2,2,71.4,10.5,6,50.0,83.3,12.3\r\n"
                                  "2024-03-06,1,0,0,1,,,0,,,\r\n"));
    const QJsonObject document = Document(json);
    EXPECT_EQ(document.value(QStringLiteral("format")).toString(), QStringLiteral("halvo-loader-history-stats"));
    EXPECT_EQ(document.value(QStringLiteral("by")).toString(), QStringLiteral("day"));
    const QJsonArray rows = document.value(QStringLiteral("rows")).toArray();
    ASSERT_EQ(rows.size(), 2);
    const QJsonObject first = rows[0].toObject();
    EXPECT_EQ(first.value(QStringLiteral("group")).toString(), QStringLiteral("2024-03-05"));
    EXPECT_EQ(first.value(QStringLiteral("jobs")).toInt(), 9);
    EXPECT_EQ(first.value(QStringLiteral("unfinished")).toInt(), 2);
    // Compared with the rounded value: the JSON carries 71.4 and not 71.428..., so a program
    // reading it sees the same figure as the CSV.
    EXPECT_DOUBLE_EQ(first.value(QStringLiteral("yield_percent")).toDouble(), 71.4);
    EXPECT_DOUBLE_EQ(first.value(QStringLiteral("median_seconds")).toDouble(), 10.5);
    EXPECT_EQ(first.value(QStringLiteral("amplifiers")).toInt(), 6);
    EXPECT_DOUBLE_EQ(first.value(QStringLiteral("first_pass_yield_percent")).toDouble(), 50);
    EXPECT_DOUBLE_EQ(first.value(QStringLiteral("last_pass_yield_percent")).toDouble(), 83.3);
    EXPECT_DOUBLE_EQ(first.value(QStringLiteral("units_per_hour")).toDouble(), 12.3);
    // A figure without jobs to base it on is null; a 0 here would read as a day on which
    // everything failed.
    EXPECT_TRUE(rows[1].toObject().value(QStringLiteral("first_pass_yield_percent")).isNull());
    EXPECT_TRUE(rows[1].toObject().value(QStringLiteral("units_per_hour")).isNull());
    EXPECT_TRUE(rows[1].toObject().value(QStringLiteral("yield_percent")).isNull());
    EXPECT_TRUE(rows[1].toObject().value(QStringLiteral("median_seconds")).isNull());
}

} // namespace
} // namespace halvo

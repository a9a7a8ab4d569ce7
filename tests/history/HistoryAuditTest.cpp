// --history --audit's comparison against a real central history: each way a
// station's rows and the central history's can part, found once and named.

#include "history/CentralHistory.h"
#include "history/HistoryAudit.h"
#include "history/HistorySync.h"
#include "history/LocalHistory.h"
#include "tests/history/CentralServer.h"
#include "tests/history/QtPrinters.h"
#include "tests/history/RawDatabase.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTimeZone>
#include <QUuid>

#include <gtest/gtest.h>

#include <map>

namespace halvo {
namespace {

using test::CentralLook;

// One local history is synced to an empty central one until both agree; then single rows are
// changed behind the sync's back, on either side, and the audit must name each change by kind,
// uuid, id and both revisions. The edits go straight to the two databases, because the ordinary
// calls would keep the sides in step. Row ids 1 to 7 match the loop's order, and the later steps
// count on that: uuids[n] belongs to id n + 1.
TEST(HistoryAuditTest, EachWayTheTwoPartIsFoundAtItsRow)
{
    PostgresServer* server = nullptr;
    const test::CentralDatabase database = test::MakeCentralDatabase(&server);
    ASSERT_TRUE(server);
    QString why;
    const std::optional<CentralHistoryUrl> url = CentralHistoryUrl::Parse(database.url, &why);
    ASSERT_TRUE(url) << qPrintable(why);
    QTemporaryDir dir;
    const QString station = QStringLiteral("line-1");
    LocalHistoryOptions options;
    options.station = station;
    // The station given here must be the one later passed to AuditHistories, and the one the raw
    // inserts below write as text: the audit picks the central rows by it.
    OpenedLocalHistory local = LocalHistory::Open(dir.filePath(QStringLiteral("h.sqlite")), options);
    OpenedCentralHistory central = CentralHistory::Open(*url);
    ASSERT_TRUE(local.history && central.history) << qPrintable(local.error + central.error);
    QString error;
    // Seven jobs, so that each kind of difference can have rows of its own and ids 1 and 6 stay
    // untouched as the ones that must not be reported. The minute follows i, so the starts run
    // from 10:00 to 10:06 on ports sim-1 to sim-7.
    for (int i = 0; i < 7; ++i) {
        JobStart start;
        start.port = QStringLiteral("sim-%1").arg(i + 1);
        start.started = QDateTime(QDate(2024, 3, 5), QTime(10, i, 0), QTimeZone::utc());
        const std::optional<int64_t> id = local.history->RecordStart(start, &error);
        ASSERT_TRUE(id) << qPrintable(error);
        JobEnd end;
        end.result = i == 6 ? 3 : 0;
        ASSERT_TRUE(local.history->Complete(*id, end, &error)) << qPrintable(error);
    }
    // The baseline: after this sync each row stands at revision 2 on both sides. Without the
    // agreement checked below, a finding later on could not be put down to the edits.
    ASSERT_TRUE(SendUnsentRows(*local.history, *central.history).ok());
    std::optional<HistoryAudit> audit = AuditHistories(*local.history, *central.history, station, &error);
    ASSERT_TRUE(audit) << qPrintable(error);
    EXPECT_TRUE(audit->Agrees());
    EXPECT_EQ(audit->localRows, 7);
    EXPECT_EQ(audit->centralRows, 7);

    const QStringList uuids = [&] {
        RawDatabase raw(dir.filePath(QStringLiteral("h.sqlite")));
        return raw.Column(QStringLiteral("SELECT uuid FROM jobs ORDER BY id"));
    }();
    // Stops the test before uuids is indexed below.
    ASSERT_EQ(uuids.size(), 7);
    const QString another = QUuid::createUuid().toString(QUuid::WithoutBraces);
    {
        CentralLook look(*server, database.name);
        look.Exec(QStringLiteral("DELETE FROM jobs WHERE uuid = '%1'").arg(uuids[1]));
        // Only the port changes and the revision stays 2 on both sides, so this row is found by
        // comparing contents; comparing revisions alone would pass it.
        look.Exec(QStringLiteral("UPDATE jobs SET port = 'elsewhere' WHERE uuid = '%1'").arg(uuids[2]));
        // A row under this station's name with a uuid the local history doesn't have. The insert
        // names no revision, and the audit is expected to report it at 1.
        look.Exec(QStringLiteral("INSERT INTO jobs (started, mode, job, station, uuid) VALUES"
                                 " ('2024-03-06T08:00:00Z', 'batch', 'program', 'line-1', '%1')")
                      .arg(another));
        // Another station's row is none of this one's business.
        look.Exec(QStringLiteral("INSERT INTO jobs (started, mode, job, station, uuid) VALUES"
                                 " ('2024-03-06T08:00:00Z', 'batch', 'program', 'line-2', gen_random_uuid()::text)"));
    }
    {
        RawDatabase raw(dir.filePath(QStringLiteral("h.sqlite")));
        // Marked sent at a revision the central history never took.
        raw.Exec(QStringLiteral("UPDATE jobs SET revision = 5, sent_revision = 5 WHERE id = 4"));
        // Refused at its revision, and kept here.
        raw.Exec(QStringLiteral("UPDATE jobs SET revision = 3, sent_revision = -3 WHERE id = 7"));
    }
    // The one change made through the history's own call. It takes id 5 from revision 2 to 3 while
    // the central history still holds 2, which is what an ordinary unsent row looks like.
    ASSERT_TRUE(local.history->SetVersionAfter(5, QStringLiteral("1.110"), &error)) << qPrintable(error);

    audit = AuditHistories(*local.history, *central.history, station, &error);
    ASSERT_TRUE(audit) << qPrintable(error);
    EXPECT_FALSE(audit->Agrees());
    EXPECT_EQ(audit->localRows, 7);
    // Still seven, by another sum: 7 synced, less the deleted one, plus the inserted one. The
    // line-2 row isn't counted, so equal totals say nothing about agreement.
    EXPECT_EQ(audit->centralRows, 7);
    // The findings in the order the audit must give them: local rows by ascending id, then the row
    // only the central history has. That one has no local id, so it is expected as 0, and a side
    // without the row has no revision at all rather than 0.
    const struct {
        const char* kind;
        QString uuid;
        int64_t id;
        std::optional<int64_t> here;
        std::optional<int64_t> there;
    } expected[] = {
        // A job's row is written at its start and at its end: revision 2.
        {"missing", uuids[1], 2, 2, std::nullopt},
        {"different", uuids[2], 3, 2, 2},
        {"different", uuids[3], 4, 5, 2},
        {"unsent", uuids[4], 5, 3, 2},
        {"unsent", uuids[6], 7, 3, 2},
        {"only-central", another, 0, std::nullopt, 1},
    };
    // Must be fatal: the loop below indexes the findings by the expected table's size.
    ASSERT_EQ(audit->findings.size(), std::size(expected));
    for (size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(i);
        const AuditFinding& f = audit->findings[i];
        EXPECT_EQ(f.kind, QLatin1String(expected[i].kind));
        EXPECT_EQ(f.uuid, expected[i].uuid);
        EXPECT_EQ(f.id, expected[i].id);
        EXPECT_EQ(f.localRevision, expected[i].here);
        EXPECT_EQ(f.centralRevision, expected[i].there);
    }

    // The JSON's counts and rows are the findings'.
    QString text;
    QTextStream out(&text);
    // The central history's Path() is what the document names as its source; the check at the end
    // of this block shows that the password doesn't come along with it.
    WriteAuditJson(out, *audit, central.history->Path());
    out.flush();
    const QJsonObject doc = QJsonDocument::fromJson(text.toUtf8()).object();
    EXPECT_EQ(doc.value(QStringLiteral("format")).toString(), QStringLiteral("halvo-loader-history-audit"));
    // The default is true so that a document without the key fails here instead of passing as
    // false.
    EXPECT_FALSE(doc.value(QStringLiteral("agrees")).toBool(true));
    // The JSON spells the key only_central where the finding's kind is only-central. The counts
    // add up to the 6 rows checked below: 1 + 2 + 2 + 1. The -1 default makes an absent key fail.
    const std::map<const char*, int> counts = {{"missing", 1}, {"different", 2}, {"unsent", 2}, {"only_central", 1}};
    for (const auto& [kind, count] : counts)
        EXPECT_EQ(doc.value(QLatin1String(kind)).toInt(-1), count) << kind;
    ASSERT_EQ(doc.value(QStringLiteral("rows")).toArray().size(), 6);
    EXPECT_EQ(doc.value(QStringLiteral("rows")).toArray()[0].toObject().value(QStringLiteral("uuid")).toString(),
              uuids[1]);
    EXPECT_FALSE(text.contains(database.password));

    // What a sync can mend, it mends: the unsent one goes. The rest stays for
    // a person to look at.
    ASSERT_TRUE(SendUnsentRows(*local.history, *central.history).ok());
    audit = AuditHistories(*local.history, *central.history, station, &error);
    ASSERT_TRUE(audit) << qPrintable(error);
    EXPECT_EQ(audit->Count(QStringLiteral("unsent")), 1);   // the refused one, until it is written again
    // Of the 6 findings only id 5 is gone. Id 2 isn't sent again although the central history lost
    // it, since it is marked as sent at its current revision.
    EXPECT_EQ(audit->findings.size(), 5u);
}

} // namespace
} // namespace halvo

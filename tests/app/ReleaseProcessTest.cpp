// The release policy through the real program as a process, with keys and
// signatures the real minisign tool makes: every refusal of a single run,
// --all and --station ends with 2 before any amplifier is asked anything
// (the simulated amplifiers' traces stay empty), every acceptance programs
// exactly the signed image, an older signed image is refused on its amplifier
// before the flash is erased unless --allow-older, and --check reports the
// signature.

#include "core/ReleasePolicy.h"
#include "core/ResultFiles.h"
#include "line/GangSummary.h"
#include "tests/app/ProgramRunner.h"
#include "tests/support/MinisignTool.h"
#include "tools/SampleFirmware.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace halvo::test {
namespace {

constexpr char kComment[] = "version:1.110 file:fw.s";

// A run of the program on a signed fw.s, its keys in a folder of their own.
struct Release {
    // The keys stay out of the program's working folder, where fw.s lies, because the policy skips
    // a key found beside the image.
    QTemporaryDir keys;
    // Prepare writes fw.s from these options and the tests build the expected flash content from
    // the same ones, so both describe one image.
    SampleFirmwareOptions firmware = {};
    // EXPECT is used since googletest's ASSERT macros return from the function and do not compile
    // in a constructor.
    Release()
    {
        EXPECT_EQ(MakeKeyPair(Key("release")), QString());
        EXPECT_EQ(MakeKeyPair(Key("stranger")), QString());
    }
    QString Key(const char* name) const { return keys.filePath(QString::fromLatin1(name)); }
    QString Trusted() const { return Key("release") + QStringLiteral(".pub"); }
    // fw.s in the program's working folder, signed by `key` with `comment`
    // (no signature when `key` is null).
    void Prepare(Program& p, const char* key, const char* comment = kComment) const
    {
        // The image is written first because the signature is made over the file as it stands on
        // the disk; spoiling either one is left to the caller, after this.
        p.Write(QStringLiteral("fw.s"), MakeSRecordFile(firmware));
        if (key)
            EXPECT_EQ(Sign(Key(key), p.work.filePath(QStringLiteral("fw.s")), QString::fromLatin1(comment),
                           SignatureForm::Prehashed),
                      QString());
    }
};

QString TraceOf(const Program& p, const char* suffix = "")
{
    // With two simulated amplifiers each has its own trace, and the suffix .1 or .2 picks one;
    // with a single amplifier the plain name is used.
    return p.work.filePath(QStringLiteral("trace")) + QLatin1String(suffix);
}

bool Untouched(const QString& trace)
{
    // FileAt gives the text (missing) for a file that is not there. Both that and an empty file
    // are taken to mean that no message reached the amplifier.
    const QByteArray text = FileAt(trace);
    return text.isEmpty() || text == "(missing)";
}

struct Mode {
    const char* name;
    QStringList words;   // right before the file
};
// The refusal test runs each of its four rows in each of these three modes, 12 runs in all, and
// the programming test runs once for each, so a mode added here is covered by both.
const Mode kModes[] = {
    {"a single run", {}},
    {"--all", {QStringLiteral("--all")}},
    {"--station", {QStringLiteral("--station")}},
};

TEST(ReleaseProcessTest, EveryRefusalEndsTheRunBeforeAnyAmplifierIsAskedAnything)
{
    const Release release;
    struct Refusal {
        const char* name;
        const char* key;
        QStringList options;
        // Changes the files after Prepare has signed them; it is empty where the key or the
        // options alone cause the refusal.
        std::function<void(Program&)> spoil;
        const char* says;
    };
    const Refusal refusals[] = {
        {"one changed byte", "release", {},
         [](Program& p) {
             QFile f(p.work.filePath(QStringLiteral("fw.s")));
             ASSERT_TRUE(f.open(QIODevice::ReadWrite));
             f.seek(5000);
             char c = 0;
             f.getChar(&c);
             // getChar has moved one byte on, so the position is set again before writing. A 0
             // becomes 1 and anything else becomes 0, so the byte always changes while the file
             // keeps its size.
             f.seek(5000);
             f.putChar(c == '0' ? '1' : '0');
         },
         "does not match"},
        {"an unknown key id", "stranger", {}, {}, "which is no trusted key"},
        {"an edited trusted comment", "release", {},
         [](Program& p) {
             QByteArray text = p.File("fw.s.minisig");
             text.replace("version:1.110", "version:1.999");
             p.Write(QStringLiteral("fw.s.minisig"), text.toStdString());
         },
         "it was edited"},
        {"a signature required and none there", nullptr, {QStringLiteral("--require-signature")}, {},
         "a signature is required"},
    };
    for (const Mode& mode : kModes) {
        for (const Refusal& r : refusals) {
            SCOPED_TRACE(std::string(mode.name) + ": " + r.name);
            Program p(QStringList{QStringLiteral("--trusted-key"), release.Trusted()} + r.options + mode.words +
                          QStringList{QStringLiteral("fw.s")},
                      QString());
            p.SetEnv(QStringLiteral("HALVO_SIM"), QStringLiteral("amps=2,trace=") + TraceOf(p));
            release.Prepare(p, r.key);
            // An empty std::function tests as false, and calling it would throw, so rows without a
            // change skip this. It must come after Prepare, which would write over the change, and
            // before Start.
            if (r.spoil)
                r.spoil(p);
            p.Start();
            const ProcessRun run = p.Finish();
            EXPECT_EQ(run.exitCode, 2) << run.out.constData() << run.err.constData();
            EXPECT_TRUE(run.err.contains(r.says)) << run.err.constData();
            EXPECT_TRUE(run.err.contains("fw.s")) << run.err.constData();
            // Two amplifiers, a trace each.
            EXPECT_TRUE(Untouched(TraceOf(p, ".1")) && Untouched(TraceOf(p, ".2"))) << "an amplifier was asked something";
            // A refused run leaves neither result file, the single run's or the gang's, so nothing
            // that reads them can take the refusal for an amplifier's result.
            for (const char* result : {kErrorFileName, kGangResultFileName})
                EXPECT_EQ(p.File(result), "(missing)");
        }
    }
}

TEST(ReleaseProcessTest, ASignedImageIsProgrammedAsSignedAndTheHistorySaysWhoSignedIt)
{
    const Release release;
    const FirmwareImage image = SampleImage(release.firmware);
    for (const Mode& mode : kModes) {
        SCOPED_TRACE(mode.name);
        // The key pinned in the system's folder this time, as a package
        // installs it.
        Program p(QStringList{QStringLiteral("--require-signature")} + mode.words + QStringList{QStringLiteral("fw.s")},
                  QString());
        const QString flash = p.work.filePath(QStringLiteral("flash"));
        const bool station = mode.words.contains(QStringLiteral("--station"));
        p.SetEnv(QStringLiteral("HALVO_SIM"), QStringLiteral("amps=1,") +
                                                   (station ? QStringLiteral("unplug-after=300,") : QString()) +
                                                   QStringLiteral("flash-out=") + flash);
        // The whole key folder is pinned, so the stranger's public key is trusted as well; the
        // check of signing_key below shows that the history names the key that signed.
        p.SetEnv(QString::fromLatin1(kSystemTrustedKeysVariable), release.keys.path());
        release.Prepare(p, "release");
        p.Start();
        if (station) {
            QByteArray out;
            QElapsedTimer t;
            t.start();
            // The station does not end by itself once an amplifier is done, so its output is
            // gathered until the done line shows up. Pieces are added together since the line may
            // arrive split; the 60 seconds and the state check end the wait if the line never
            // comes or the program stops early.
            while (!out.contains("sim-1 done 0") && t.elapsed() < 60000 && p.process.state() == QProcess::Running) {
                p.process.waitForReadyRead(100);
                out += p.process.readAllStandardOutput();
            }
            EXPECT_TRUE(out.contains("sim-1 done 0")) << out.constData();
            // The station must still finish with exit code 0 after being told to terminate, as the
            // check after Finish expects.
            p.process.terminate();
        }
        const ProcessRun run = p.Finish();
        EXPECT_EQ(run.exitCode, 0) << run.err.constData();
        EXPECT_TRUE(FlashHolds(flash, image));

        // The history row names the image, the key and the signed version.
        Program history({QStringLiteral("--history"), QStringLiteral("--json"), QStringLiteral("--local")}, QString());
        // Each Program has a working folder of its own, so the second one is pointed at the
        // history that the first has written in its folder.
        history.SetEnv(QStringLiteral("HALVO_HISTORY"), p.work.filePath(QStringLiteral("history.sqlite")));
        history.Start();
        const ProcessRun printed = history.Finish();
        const QJsonArray rows = QJsonDocument::fromJson(printed.out).object().value(QStringLiteral("rows")).toArray();
        // ASSERT stops here on a wrong count, because rows[0] must not be read from an empty
        // array.
        ASSERT_EQ(rows.size(), 1) << printed.out.constData();
        const QJsonObject row = rows[0].toObject();
        // The default of -99 keeps a missing or non-numeric result from reading as 0, which is
        // success.
        EXPECT_EQ(row.value(QStringLiteral("result")).toInt(-99), 0);
        // The digest is that of the bytes of the fw.s file, S-record text and all, not that of the
        // image it puts in the flash.
        EXPECT_EQ(row.value(QStringLiteral("image_sha256")).toString().toLatin1(),
                  QCryptographicHash::hash(p.File("fw.s"), QCryptographicHash::Sha256).toHex());
        EXPECT_TRUE(FileAt(release.Trusted())
                        .contains("minisign public key " + row.value(QStringLiteral("signing_key")).toString().toLatin1()))
            << printed.out.constData();
        EXPECT_EQ(row.value(QStringLiteral("signed_version")).toString(), QStringLiteral("1.110"));
    }
}

// The amplifier reports 1.111; the signed image brings 1.110.
TEST(ReleaseProcessTest, AnOlderSignedImageIsRefusedOnItsAmplifierBeforeTheEraseUnlessAllowed)
{
    const Release release;
    const FirmwareImage image = SampleImage(release.firmware);
    struct Case {
        const char* name;
        QStringList words;
        int exitCode;
        // A single run writes the number as a line ended by CR LF, while the gang file has it as a
        // field, so the expected text differs by mode. The refusal gives exit code 1 and not 2,
        // since the amplifier's own version has to be asked for first.
        QByteArray result;
    } cases[] = {
        {"a single run", {QStringLiteral("fw.s")}, 1, "-8\r\n"},
        {"a single run allowed", {QStringLiteral("--allow-older"), QStringLiteral("fw.s")}, 0, "0\r\n"},
        {"--all", {QStringLiteral("--all"), QStringLiteral("fw.s")}, 1, "-8"},
        {"--all allowed", {QStringLiteral("--allow-older"), QStringLiteral("--all"), QStringLiteral("fw.s")}, 0, "0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Program p(QStringList{QStringLiteral("--trusted-key"), release.Trusted()} + c.words, QString());
        const QString flash = p.work.filePath(QStringLiteral("flash"));
        p.SetEnv(QStringLiteral("HALVO_SIM"),
                 QStringLiteral("amps=1,micro=1.111,flash-out=%1,trace=%2").arg(flash, TraceOf(p)));
        release.Prepare(p, "release");
        p.Start();
        const ProcessRun run = p.Finish();
        EXPECT_EQ(run.exitCode, c.exitCode) << run.out.constData() << run.err.constData();
        const bool gang = c.words.contains(QStringLiteral("--all"));
        const QByteArray trace = FileAt(TraceOf(p));
        if (c.exitCode == 0) {
            EXPECT_TRUE(FlashHolds(flash, image));
        } else {
            // The trace shows how far the run got: the version query 010D went out, but neither
            // the erase 012D nor a block 0130, so the flash kept what it had.
            EXPECT_FALSE(trace.contains("id=012D")) << "the flash was erased:\n" << trace.constData();
            EXPECT_FALSE(trace.contains("id=0130")) << "a block went out";
            EXPECT_TRUE(trace.contains("id=010D")) << "the amplifier's versions were asked";
            const QByteArray said = run.out + run.err;
            EXPECT_TRUE(said.contains("older")) << said.constData();
        }
        // The commas around the number make it the whole field, so 0 is not found in a longer
        // number such as 10.
        if (gang)
            EXPECT_TRUE(p.File(kGangResultFileName).contains("sim-1," + c.result + ",")) << p.File(kGangResultFileName).constData();
        else
            EXPECT_EQ(p.File(kErrorFileName), c.result);
    }
}

TEST(ReleaseProcessTest, CheckReportsTheSignature)
{
    const Release release;
    Program p({QStringLiteral("--check"), QStringLiteral("fw.s"), QStringLiteral("--json"), QStringLiteral("--trusted-key"),
               release.Trusted()},
              QString());
    release.Prepare(p, "release");
    p.Start();
    ProcessRun run = p.Finish();
    EXPECT_EQ(run.exitCode, 0) << run.err.constData();
    // If the output is no JSON or has no rows, Qt gives an empty object here instead of failing,
    // and the checks below then report it with the output.
    const QJsonObject row =
        QJsonDocument::fromJson(run.out).object().value(QStringLiteral("rows")).toArray().at(0).toObject();
    EXPECT_EQ(row.value(QStringLiteral("signature")).toString(), QStringLiteral("valid")) << run.out.constData();
    EXPECT_EQ(row.value(QStringLiteral("trusted_comment")).toString(), QLatin1String(kComment));
    EXPECT_EQ(row.value(QStringLiteral("signed_version")).toString(), QStringLiteral("1.110"));
    EXPECT_TRUE(FileAt(release.Trusted())
                    .contains("minisign public key " + row.value(QStringLiteral("key_id")).toString().toLatin1()));

    // The person's report, on a signature by a key nobody trusts.
    Program q({QStringLiteral("--check"), QStringLiteral("fw.s")}, QString());
    // The signature is well made but its key is not known to the run. A check ends with 1 here,
    // where a programming run with such a signature ends with 2, and the reason goes to standard
    // output.
    release.Prepare(q, "stranger");
    q.Start();
    run = q.Finish();
    EXPECT_EQ(run.exitCode, 1) << run.out.constData() << run.err.constData();
    EXPECT_TRUE(run.out.contains(": invalid, key ")) << run.out.constData();
    EXPECT_TRUE(run.out.contains("which is no trusted key")) << run.out.constData();
}

// The boot-loader upgrade the installation brings is part of it: trusted even
// where a signature is required. One beside the program (a build folder, a
// copied program) is judged like any file. An amplifier at 1.003 takes the
// upgrade (and the run ends there, as it always did).
TEST(ReleaseProcessTest, TheInstalledUpgradeIsTrustedAndOneBesideTheProgramIsNot)
{
    const Release release;
    const QString builtUpgrade = QFileInfo(QStringLiteral(HALVO_LOADER_PATH)).dir().filePath(QStringLiteral("KOVUpgrade.up"));
    ASSERT_TRUE(QFileInfo::exists(builtUpgrade));
    for (const bool installed : {true, false}) {
        SCOPED_TRACE(installed ? "installed" : "beside the program");
        // The program finds the upgrade relative to its own place, so it is copied into a layout
        // of bin and share, with the upgrade in just one of the two. Where the upgrade is found
        // decides how it is judged.
        QTemporaryDir prefix;
        ASSERT_TRUE(QDir(prefix.path()).mkpath(QStringLiteral("bin")));
        ASSERT_TRUE(QDir(prefix.path()).mkpath(QStringLiteral("share/halvo-loader")));
        const QString program = prefix.filePath(QStringLiteral("bin/halvo-loader"));
        // QFile::copy carries the permissions over, so the copy can be run.
        ASSERT_TRUE(QFile::copy(QStringLiteral(HALVO_LOADER_PATH), program));
        ASSERT_TRUE(QFile::copy(builtUpgrade, prefix.filePath(installed ? QStringLiteral("share/halvo-loader/KOVUpgrade.up")
                                                                          : QStringLiteral("bin/KOVUpgrade.up"))));
        // The fw.s file is signed by the trusted key, so the upgrade is the only image that can be
        // refused here.
        Program p({QStringLiteral("--require-signature"), QStringLiteral("--trusted-key"), release.Trusted(),
                   QStringLiteral("fw.s")},
                  QString());
        p.process.setProgram(program);
        const QString flash = p.work.filePath(QStringLiteral("flash"));
        p.SetEnv(QStringLiteral("HALVO_SIM"), QStringLiteral("micro=1.003,flash-out=") + flash);
        release.Prepare(p, "release");
        p.Start();
        const ProcessRun run = p.Finish(90000);
        if (installed) {
            EXPECT_EQ(run.exitCode, 0) << run.out.constData() << run.err.constData();
            EXPECT_TRUE(run.out.contains("is trusted as part of the installation")) << run.out.constData();
            EXPECT_TRUE(run.out.contains("Amplifier Programmed Sucessfully")) << run.out.constData();
            EXPECT_NE(FileAt(flash), "(missing)");
        } else {
            EXPECT_EQ(run.exitCode, 2) << run.out.constData() << run.err.constData();
            EXPECT_TRUE((run.out + run.err).contains("KOVUpgrade.up is not signed")) << run.err.constData();
            EXPECT_EQ(FileAt(flash), "(missing)") << "the upgrade was programmed";
        }
    }
}

} // namespace
} // namespace halvo::test

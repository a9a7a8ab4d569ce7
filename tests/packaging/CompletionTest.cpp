// The bash completion the package installs, run by bash as it completes a
// command line: options, the amplifiers present (from the real program's
// --list), firmware files and folders, getversion where a job goes.

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// Completes `line` with the cursor at its end, the words split as bash splits
// them (at blanks, and around '=' and ':'); the replies, sorted.
QStringList Complete(const QString& line, const QString& folder)
{
    // Sets by hand the COMP_ variables that bash would set, then calls the completion function
    // directly. The sed step makes ':' and '=' words of their own: "halvo-loader --amp
    // serial:SIM0" becomes five words, so COMP_CWORD is 4 and points at "SIM0". Splitting drops a
    // blank at the end, so an empty word is added to stand for the one about to be typed. The
    // "stale" entry shows up among the replies if the function leaves COMPREPLY untouched.
    const QString script = QStringLiteral(R"sh(
source "$1"
COMP_LINE=$2
COMP_POINT=${#COMP_LINE}
read -r -a COMP_WORDS <<<"$(sed -E 's/([=:])/ \1 /g' <<<"$COMP_LINE")"
[[ $COMP_LINE =~ [[:space:]]$ ]] && COMP_WORDS+=("")
COMP_WORDS[0]=$3
COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 ))
COMPREPLY=(stale)
_halvo_loader
printf '%s\n' "${COMPREPLY[@]}"
)sh");
    QProcess bash;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The replies expected after --amp, two ports and two serials, rest on this setting.
    env.insert(QStringLiteral("HALVO_SIM"), QStringLiteral("amps=2"));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    bash.setProcessEnvironment(env);
    // Relative file names are looked up here, so the replies are bare names such as "fw.s".
    bash.setWorkingDirectory(folder);
    // With -c, the first argument after the script becomes $0; the extra "bash" fills that place
    // so that the file, the line and the program arrive as $1 to $3.
    bash.start(QStringLiteral("bash"), {QStringLiteral("-c"), script, QStringLiteral("bash"),
                                        QStringLiteral(HALVO_COMPLETION_FILE), line, QStringLiteral(HALVO_LOADER_PATH)});
    EXPECT_TRUE(bash.waitForFinished(30000));
    EXPECT_EQ(bash.exitCode(), 0) << bash.readAllStandardError().constData();
    // For an empty COMPREPLY printf still writes one newline; skipping empty parts turns that into
    // an empty list.
    QStringList replies = QString::fromUtf8(bash.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts);
    replies.sort();
    return replies;
}

TEST(CompletionTest, OptionsAmplifiersFilesAndGroupingsAreOffered)
{
    QTemporaryDir dir;
    // Where a job goes, only "fw.s" and "boot.UP" are expected; the other two must be left out,
    // though --config does offer "notes.txt".
    for (const char* name : {"fw.s", "boot.UP", "notes.txt", "fw.hex"}) {
        QFile f(dir.filePath(QString::fromLatin1(name)));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("line-2")));
    struct Case {
        const char* line;
        QStringList expected;
    };
    // An empty list demands that nothing at all is offered, as for "--all G", where "getversion"
    // differs in case.
    const Case cases[] = {
        {"halvo-loader --li", {"--limit", "--list"}},
        {"halvo-loader --hi", {"--history"}},
        {"halvo-loader --config no", {"notes.txt"}},
        {"halvo-loader --con", {"--config"}},
        {"halvo-loader --amp ", {"serial:SIM0001", "serial:SIM0002", "sim-1", "sim-2"}},
        {"halvo-loader --amp sim-2", {"sim-2"}},
        // bash replaces what follows the ':' or the '=' only.
        {"halvo-loader --amp serial:SIM0", {"SIM0001", "SIM0002"}},
        {"halvo-loader --amp serial:", {"SIM0001", "SIM0002"}},
        {"halvo-loader --amp=sim-", {"sim-1", "sim-2"}},
        {"halvo-loader --history --stats --by ", {"day", "file", "port", "station"}},
        {"halvo-loader --history --stats --by s", {"station"}},
        {"halvo-loader ", {"boot.UP", "fw.s", "getversion", "line-2"}},
        {"halvo-loader --status-fd 3 f", {"fw.s"}},
        {"halvo-loader --check ", {"boot.UP", "fw.s", "line-2"}},
        {"halvo-loader --check=b", {"boot.UP"}},
        {"halvo-loader --all ", {"boot.UP", "fw.s", "getversion", "line-2"}},
        {"halvo-loader --all G", {}},
        {"halvo-loader --all g", {"getversion"}},
        {"halvo-loader --history --station ", {}},
        {"halvo-loader --station ", {"boot.UP", "fw.s", "getversion", "line-2"}},
        {"halvo-loader --expect-crc D4E0 --station=f", {"fw.s"}},
        {"halvo-loader --ex", {"--expect-crc"}},
        {"halvo-loader --st", {"--station", "--station-worker", "--stats", "--status-fd"}},
        {"halvo-loader --expect-crc ", {}},
        {"halvo-loader --history --since ", {}},
        {"halvo-loader -- -", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // Complete returns its replies sorted, so the expected ones are sorted too, in a copy
        // because the case is const.
        QStringList expected = c.expected;
        expected.sort();
        EXPECT_EQ(Complete(QString::fromLatin1(c.line), dir.path()), expected);
    }
}

} // namespace

// A station's configuration file (--config): every key taken, and every fault
// one line that names the file, the line and the key or value at fault.

#include "core/FileCheck.h"
#include "line/StationConfig.h"
#include "protocol/Crc16.h"
#include "tests/support/InFolder.h"
#include "tools/SampleFirmware.h"

#include <QDir>

#include <gtest/gtest.h>

namespace halvo {
namespace {

// Feeds small configuration texts to StationConfig::Read and checks both what is taken and how
// each fault is worded. The fixture puts a good firmware file in etc, and ReadText writes
// etc/station.conf beside it and reads that by its relative path. Two stages are tested apart:
// reading, whose faults carry a line number, and complete(), which works on a config already read
// and whose faults name the file and the key but no line. The CRC text comes from the same sample
// image as the firmware file, so the two agree unless a test writes another value.
class StationConfigTest : public test::InFolder {
protected:
    // A failed ASSERT here is fatal to the set-up, and GoogleTest then skips the test's body
    // instead of running it without its folder.
    void SetUp() override
    {
        InFolder::SetUp();
        ASSERT_TRUE(QDir().mkdir(QStringLiteral("etc")));
        Write("etc/fw.s", QByteArray::fromStdString(MakeSRecordFile({})));
        crc = ImageCrcText(Crc16(SampleImage({})));
    }
    // The file etc/station.conf holding `text`, read.
    std::optional<StationConfig> ReadText(const QByteArray& text, QString* fault)
    {
        // Each call replaces the file whole, so the cases of a table do not see each other's keys.
        Write("etc/station.conf", text);
        return StationConfig::Read(QStringLiteral("etc/station.conf"), fault);
    }
    QString crc;
};

TEST_F(StationConfigTest, EveryKeyIsTakenAndARelativeImageIsTheOneBesideTheFile)
{
    ASSERT_TRUE(QDir().mkpath(Path("etc/keys")));
    QString fault;
    // The text mixes the forms the reader must take: both comment signs, an empty line, a
    // lower-case CRC, a comma with a space and a plain run of spaces as separators, and "Yes"
    // beside "0" as switches.
    std::optional<StationConfig> config = ReadText("# the station at bench 4\n"
                                                   "image = fw.s\n"
                                                   "; the image the line expects\n"
                                                   "expect-crc = " + crc.toLower().toLatin1() + "\n"
                                                   "ports = 1-1.4, 1-1.5  serial:AB12\n"
                                                   "\n"
                                                   "station = bench 4\n"
                                                   "history = postgresql://line@db/halvo?sslmode=require\n"
                                                   "trusted-keys = keys\n"
                                                   "require-signature = Yes\n"
                                                   "allow-older = 0\n"
                                                   "serve = 0.0.0.0:8470\n",
                                                   &fault);
    ASSERT_TRUE(config) << qPrintable(fault);
    // The value fw.s is taken from the folder of the configuration file, not from the current one,
    // and comes out as a full path.
    EXPECT_EQ(config->image, Path("etc/fw.s"));
    EXPECT_EQ(config->expectCrc, Crc16(SampleImage({})));
    ASSERT_EQ(config->ports.size(), 3u);
    EXPECT_EQ(config->ports[0].text(), "1-1.4");
    EXPECT_EQ(config->ports[1].text(), "1-1.5");
    EXPECT_EQ(config->ports[2].kind(), AmpSelector::Kind::Serial);
    EXPECT_EQ(config->station, QStringLiteral("bench 4"));
    EXPECT_EQ(config->serve, QStringLiteral("0.0.0.0:8470"));
    // Nothing is given on the command line, so the file's own image and CRC are judged; nullopt
    // means no fault.
    EXPECT_EQ(config->complete({}, {}, {}), std::nullopt);

    // getversion, and every port when none is named.
    config = ReadText("image = getversion\nhistory = /var/lib/halvo-station/history.sqlite\n", &fault);
    ASSERT_TRUE(config) << qPrintable(fault);
    EXPECT_TRUE(config->ports.empty());
    // No file called getversion exists, so this passes only if the word is not looked up as a
    // file.
    EXPECT_EQ(config->complete({}, {}, {}), std::nullopt);
}

TEST_F(StationConfigTest, AFaultIsOneLineNamingTheLineAndTheKeyOrValue)
{
    struct Case {
        QByteArray text;
        const char* fault;   // all of it after "etc/station.conf line N: "
        int line;
    };
    // Each text breaks one rule. In the repeated image case other.s does not exist either, yet the
    // repetition is the fault expected, so that check has to win over the one for the file.
    const Case cases[] = {
        {"image = fw.s\ncolour = red\n", "unknown key \"colour\"", 2},
        {"image fw.s\n", "\"image fw.s\" is no \"key = value\"", 1},
        {"image = fw.s\n\nimage = other.s\n", "image: given a second time", 3},
        {"image = missing.s\n", "image: missing.s: no such file", 1},
        {"image =\n", "image: names no file", 1},
        {"expect-crc = D4E0F\n", "expect-crc: \"D4E0F\" is not an image CRC-16", 1},
        {"ports = 1-1.4 /dev/hidraw3\n", "ports: \"/dev/hidraw3\": a hidraw node names no port for a whole shift", 1},
        {"ports = serial:\n", "ports: \"serial:\"", 1},
        {"ports = ,\n", "ports: names no port", 1},
        {"station =\n", "station: the station's name is empty", 1},
        {"history = postgresql://line:hunter2@db/halvo\n", "history: the URL holds a password", 1},
        {"history = postgresql://line@db\n", "history: the central job history's URL cannot be used", 1},
        {"history = jobs.sqlite\n", "history: jobs.sqlite: a history file is named by its absolute path", 1},
        {"serve = 0.0.0.0:\n", "serve: \"0.0.0.0:\" is no [ADDRESS:]PORT", 1},
        {"serve = http://line:80/\n", "serve: \"http://line:80/\" is no [ADDRESS:]PORT", 1},
        {"require-signature = maybe\n", "require-signature: \"maybe\" is neither yes nor no", 1},
        {"allow-older =\n", "allow-older: \"\" is neither yes nor no", 1},
        {"trusted-keys = keys\n", "trusted-keys: keys: no such folder", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.constData());
        QString fault;
        EXPECT_FALSE(ReadText(c.text, &fault));
        // Only the start is compared, so a fault may go on with more detail; the checks below
        // therefore search the whole text for a line break and for the password.
        EXPECT_TRUE(fault.startsWith(QStringLiteral("etc/station.conf line %1: %2").arg(c.line).arg(QLatin1String(c.fault))))
            << qPrintable(fault);
        EXPECT_FALSE(fault.contains(u'\n'));
        EXPECT_FALSE(fault.contains(QLatin1String("hunter2"))) << "a password is never said";
    }
    QString fault;
    // With no file there is no line to name, so the fault gives the absolute path although a
    // relative one was passed.
    EXPECT_FALSE(StationConfig::Read(QStringLiteral("etc/none.conf"), &fault));
    EXPECT_TRUE(fault.startsWith(QStringLiteral("cannot read %1:").arg(Path("etc/none.conf")))) << qPrintable(fault);
}

// The command line's FILE|getversion and --expect-crc win over the file's, and
// the image is judged as the station's start would judge it.
TEST_F(StationConfigTest, TheImageIsJudgedAsTheStartWouldJudgeItWithTheCommandLineFirst)
{
    Write("etc/fw.hex", "S00600004844521B\n");
    // This one lies in the current folder, not in etc, because a FILE from the command line is not
    // taken relative to the configuration file.
    Write("elsewhere.s", QByteArray::fromStdString(MakeSRecordFile({})));
    struct Case {
        QByteArray text;
        QString argument;                   // after --station
        std::optional<uint16_t> expectCrc;  // --expect-crc
        const char* fault;                  // none: no fault
    };
    const uint16_t right = Crc16(SampleImage({}));
    // With expect-crc = 0000 the image fails on its own, but passes once the command line gives
    // the right CRC. A text without an image key still reads well, since the argument may supply
    // the image; only complete() can tell that none was named.
    const Case cases[] = {
        {"image = fw.s\nexpect-crc = " + crc.toLatin1() + "\n", {}, {}, nullptr},
        {"image = fw.s\nexpect-crc = 0000\n", {}, {}, "etc/station.conf: expect-crc: "},
        {"image = fw.s\nexpect-crc = 0000\n", {}, right, nullptr},
        {"image = fw.hex\n", {}, {}, "etc/station.conf: image: "},
        {"image = fw.hex\n", QStringLiteral("elsewhere.s"), {}, nullptr},
        {"ports = sim-1\n", {}, {}, "etc/station.conf: image: no firmware file (nor getversion) is named"},
        {"ports = sim-1\n", QStringLiteral("getversion"), {}, nullptr},
        {"image = getversion\nexpect-crc = " + crc.toLatin1() + "\n", {}, {},
         "etc/station.conf: expect-crc: getversion programs no image"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.constData());
        QString fault;
        std::optional<StationConfig> config = ReadText(c.text, &fault);
        // Every text here must pass the reading stage, fw.hex included, since the file exists;
        // what is wrong with it is left for complete() to find.
        ASSERT_TRUE(config) << qPrintable(fault);
        const std::optional<QString> wrong = config->complete(c.argument, c.expectCrc, {});
        if (!c.fault) {
            EXPECT_EQ(wrong, std::nullopt) << qPrintable(wrong.value_or(QString()));
            // The argument replaces the file's image exactly as it was typed, with no folder put
            // before it.
            if (!c.argument.isEmpty())
                EXPECT_EQ(config->image, c.argument);
            continue;
        }
        ASSERT_TRUE(wrong);
        EXPECT_TRUE(wrong->startsWith(QLatin1String(c.fault))) << qPrintable(*wrong);
        EXPECT_FALSE(wrong->contains(u'\n'));
    }
}

} // namespace
} // namespace halvo

// The release policy's one judgement, against keys and signatures the real
// minisign tool makes in the test (both of its forms): which signature
// verifies, which is refused and why, where keys are taken from, and when an
// older signed image is refused on an amplifier.

#include "core/ReleasePolicy.h"

#include "tests/history/ScopedEnv.h"
#include "tests/support/InFolder.h"
#include "tests/support/MinisignTool.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <functional>

namespace halvo {
namespace {

using test::SignatureForm;

// The policy reads both fields: the version to report and the file name to compare with the
// image's. A case below replaces version:1.110 in the signed text, so the two must change
// together.
constexpr char kComment[] = "version:1.110 file:fw.s";

// Every test body runs once for each signature form, which Sign takes from GetParam. It starts
// from a state that is accepted, a correctly signed fw.s and one trusted key, so a change of one
// thing accounts for a different verdict.
class ReleasePolicyTest : public test::InFolder, public ::testing::WithParamInterface<SignatureForm> {
protected:
    void SetUp() override
    {
        InFolder::SetUp();
        // The machine's own folders stay out of it.
        QDir().mkpath(Path("system"));
        QDir().mkpath(Path("config"));
        QDir().mkpath(Path("images"));
        QDir().mkpath(Path("keys"));
        // The image is 4008 bytes long, the first 4000 of them x, so byte 100, which a case below
        // sets to y, is sure to change.
        image = QByteArray(4000, 'x') + "released";
        Write("images/fw.s", image);
        ASSERT_EQ(test::MakeKeyPair(Path("keys/release")), QString());
        ASSERT_EQ(test::MakeKeyPair(Path("keys/stranger")), QString());
        // This leaves fw.s.minisig beside the image, where the policy looks when
        // settings.signature names no other file. The stranger's keys are never trusted here; they
        // make well-formed signatures that must be refused.
        Sign("release", "images/fw.s", kComment);
        settings.keyFiles << Path("keys/release.pub");
    }

    // An empty signature path means the default place, the file's name with .minisig added. When
    // the assertion fails it ends only this method, not the test that called it.
    void Sign(const char* key, const char* file, const char* comment, const QString& signature = QString())
    {
        ASSERT_EQ(test::Sign(Path("keys/") + QLatin1String(key), Path(file), QString::fromLatin1(comment), GetParam(),
                             signature),
                  QString());
    }

    // The file is read anew and the settings are taken as they stand at each call, so a test can
    // change either and judge again. The path goes along because the signature's place and the
    // file name to compare come from it.
    ReleaseVerdict Judge(const char* file = "images/fw.s") { return JudgeRelease(Path(file), Read(file), settings); }

    QByteArray image;
    ReleaseSettings settings;
    // Both variables are set while the object is constructed, before SetUp and so before any test
    // calls FromConfiguration. The folder they point into belongs to the base class, which is
    // constructed first; the subfolders only come with SetUp.
    ScopedEnv system{kSystemTrustedKeysVariable, dir.filePath(QStringLiteral("system")).toUtf8()};
    ScopedEnv config{"XDG_CONFIG_HOME", dir.filePath(QStringLiteral("config")).toUtf8()};
};

TEST_P(ReleasePolicyTest, ASignatureByATrustedKeyIsValidAndSaysWhatItVouchesFor)
{
    const ReleaseVerdict verdict = Judge();
    ASSERT_EQ(verdict.kind, ReleaseVerdict::Kind::Signed) << qPrintable(verdict.why);
    EXPECT_EQ(verdict.signedVersion, QStringLiteral("1.110"));
    EXPECT_EQ(verdict.trustedComment, QLatin1String(kComment));
    // The newline after the id makes this a comparison with the whole id in the key file's comment
    // line; a shortened or empty one would not be found.
    EXPECT_TRUE(Read("keys/release.pub").contains("minisign public key " + verdict.keyId.toLatin1() + "\n"))
        << qPrintable(verdict.keyId);
    EXPECT_EQ(verdict.sha256, QString::fromLatin1(QCryptographicHash::hash(image, QCryptographicHash::Sha256).toHex()));
    EXPECT_TRUE(verdict.skippedKeys.isEmpty()) << qPrintable(verdict.skippedKeys.join(u'\n'));
    EXPECT_EQ(verdict.logLine(QStringLiteral("fw.s")),
              QStringLiteral("The image fw.s is signed by the trusted key %1: version 1.110, SHA-256 %2")
                  .arg(verdict.keyId, verdict.sha256));
}

// Every signature that is there but does not hold is refused, and the
// refusal says which check failed.
TEST_P(ReleasePolicyTest, ASignatureThatDoesNotHoldIsRefusedAndSaysWhy)
{
    // A minisign signature has four lines: an untrusted comment, the signature in base64, the
    // trusted comment, and a second signature that covers the first one and that comment. The
    // cases below therefore edit lines[1] for the signature and lines[2] for the comment.
    const QByteArray good = Read("images/fw.s.minisig");
    QList<QByteArray> lines = good.split('\n');
    struct Case {
        const char* name;
        std::function<void()> make;
        const char* why;
    } cases[] = {
        {"one changed byte in the image",
         [&] {
             QByteArray changed = image;
             changed[100] = 'y';
             Write("images/fw.s", changed);
         },
         "does not match"},
        {"another key's signature under the trusted key's id",
         [&] {
             Sign("stranger", "images/fw.s", kComment, Path("stranger.minisig"));
             QList<QByteArray> other = Read("stranger.minisig").split('\n');
             QByteArray raw = QByteArray::fromBase64(other[1]);
             // The decoded line is two bytes of algorithm, eight of key id, then the signature.
             // Copying bytes 2 to 9 from the good signature makes the policy find the trusted key,
             // so the refusal has to come from the signature check and not from the key lookup.
             raw.replace(2, 8, QByteArray::fromBase64(lines[1]).mid(2, 8));
             other[1] = raw.toBase64();
             Write("images/fw.s.minisig", other.join('\n'));
         },
         "does not match"},
        {"an unknown key id", [&] { Sign("stranger", "images/fw.s", kComment); }, "which is no trusted key"},
        {"an edited trusted comment",
         [&] {
             QList<QByteArray> edited = lines;
             // The image and its own signature still match; only the signature over the trusted
             // comment can show the change from 1.110 to 9.110.
             edited[2].replace("version:1.110", "version:9.110");
             Write("images/fw.s.minisig", edited.join('\n'));
         },
         "it was edited"},
        {"a truncated signature", [&] { Write("images/fw.s.minisig", good.left(good.size() / 2)); }, "is malformed"},
        {"an empty signature", [&] { Write("images/fw.s.minisig", ""); }, "the signature file is empty"},
        {"a signed file name that is not the file's",
         [&] { Sign("release", "images/fw.s", "version:1.110 file:other.s"); },
         "was signed for the file other.s, not for fw.s"},
        {"no file named", [&] { Sign("release", "images/fw.s", "version:1.110"); }, "names no file"},
        {"no version", [&] { Sign("release", "images/fw.s", "file:fw.s"); }, "names no version"},
        {"a version that is no number", [&] { Sign("release", "images/fw.s", "version:new file:fw.s"); },
         "no version number"},
        {"a signature that is a folder",
         [&] {
             // A folder cannot be made where a file of that name stands, so the file goes first.
             QFile::remove(Path("images/fw.s.minisig"));
             QDir().mkpath(Path("images/fw.s.minisig"));
         },
         "cannot read the signature"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Write("images/fw.s", image);
        // This does nothing to an ordinary file; it clears the folder that the folder case puts
        // here, which Write could not replace with a file.
        QDir(Path("images/fw.s.minisig")).removeRecursively();
        Write("images/fw.s.minisig", good);
        c.make();
        const ReleaseVerdict verdict = Judge();
        EXPECT_EQ(verdict.kind, ReleaseVerdict::Kind::Refused);
        EXPECT_TRUE(verdict.why.contains(QLatin1String(c.why))) << qPrintable(verdict.why);
        EXPECT_TRUE(verdict.why.contains(QLatin1String("fw.s"))) << qPrintable(verdict.why);
        // Requiring no signature changes nothing for one that is there.
        EXPECT_FALSE(settings.requireSignature);
    }
}

TEST_P(ReleasePolicyTest, AnUnsignedFileRunsUnlessASignatureIsRequired)
{
    QFile::remove(Path("images/fw.s.minisig"));
    ReleaseVerdict verdict = Judge();
    EXPECT_EQ(verdict.kind, ReleaseVerdict::Kind::Unsigned) << qPrintable(verdict.why);
    EXPECT_TRUE(verdict.logLine(QStringLiteral("fw.s")).startsWith(QLatin1String("The image fw.s is not signed")));

    settings.requireSignature = true;
    verdict = Judge();
    EXPECT_EQ(verdict.kind, ReleaseVerdict::Kind::Refused);
    EXPECT_TRUE(verdict.why.contains(QLatin1String("is not signed"))) << qPrintable(verdict.why);
    EXPECT_TRUE(verdict.why.contains(QLatin1String("a signature is required"))) << qPrintable(verdict.why);

    // A signature named elsewhere is that file, and one that is not there is refused.
    settings.requireSignature = false;
    // Nothing has been put back beside the image, so Signed here shows that the named file was the
    // one read.
    Sign("release", "images/fw.s", kComment, Path("elsewhere.minisig"));
    settings.signature = Path("elsewhere.minisig");
    EXPECT_EQ(Judge().kind, ReleaseVerdict::Kind::Signed) << qPrintable(Judge().why);
    // No signature is required at this point, yet a named one that is missing gives Refused and
    // not Unsigned.
    settings.signature = Path("missing.minisig");
    verdict = Judge();
    EXPECT_EQ(verdict.kind, ReleaseVerdict::Kind::Refused);
    EXPECT_TRUE(verdict.why.contains(QLatin1String("missing.minisig"))) << qPrintable(verdict.why);
}

TEST_P(ReleasePolicyTest, TheInstallationsOwnUpgradeIsTrustedAsPartOfIt)
{
    settings.requireSignature = true;
    QFile::remove(Path("images/fw.s.minisig"));
    // The origin alone makes the difference: there is no signature, one is required, and still the
    // verdict is Installed. Judge below passes no origin and gets Refused for the same file.
    const ReleaseVerdict verdict =
        JudgeRelease(Path("images/fw.s"), image, settings, ImageOrigin::InstalledUpgrade);
    EXPECT_EQ(verdict.kind, ReleaseVerdict::Kind::Installed);
    EXPECT_FALSE(verdict.sha256.isEmpty());
    EXPECT_EQ(Judge().kind, ReleaseVerdict::Kind::Refused) << "the same file given is judged like any";
}

// The pinned keys: the system's folder, the user's (or the configuration's),
// each --trusted-key; a key file that cannot be used is said once by name and
// skipped, and the image's own folder is never a source of keys.
TEST_P(ReleasePolicyTest, KeysComeFromThePinnedFoldersAndABadKeyFileIsSkippedByName)
{
    const QByteArray key = Read("keys/release.pub");
    // The lambdas fill this list by reference; the loop hands it to the settings after
    // FromConfiguration, which replaces them as a whole.
    QStringList given;   // --trusted-key FILE, each
    const QString userFolder = Path("config/halvo-loader/trusted-keys");
    struct Case {
        const char* name;
        std::function<void()> make;
        ReleaseVerdict::Kind kind;
        QStringList skipped;   // the names said, each once
    } cases[] = {
        {"no key anywhere", [] {}, ReleaseVerdict::Kind::Refused, {}},
        {"the system's folder", [&] { Write("system/release.pub", key); }, ReleaseVerdict::Kind::Signed, {}},
        {"the user's folder",
         [&] {
             QDir().mkpath(userFolder);
             Write("config/halvo-loader/trusted-keys/release.pub", key);
         },
         ReleaseVerdict::Kind::Signed,
         {}},
        {"a folder the configuration names",
         [&] {
             QDir().mkpath(Path("config/halvo-loader"));
             QDir().mkpath(Path("pinned"));
             // The relative path starts at the folder of the configuration file:
             // config/halvo-loader/../../pinned is pinned in the test's folder.
             Write("config/halvo-loader/halvo-loader.conf", "trusted-keys = ../../pinned\n");
             Write("pinned/release.pub", key);
         },
         ReleaseVerdict::Kind::Signed,
         {}},
        {"an unreadable and a malformed key beside a good one",
         [&] {
             Write("system/release.pub", key);
             Write("system/broken.pub", "untrusted comment: cut\nRWQ\n");
             // Root reads any file: a link to nothing is one nobody can read.
             QFile::link(Path("system/nowhere"), Path("system/gone.pub"));
         },
         ReleaseVerdict::Kind::Signed,
         {QStringLiteral("broken.pub"), QStringLiteral("gone.pub")}},
        {"a key beside the image", [&] {
             // The key is the right one and is even named outright, as --trusted-key would, yet it
             // is skipped because it lies in the image's folder.
             Write("images/release.pub", key);
             given << Path("images/release.pub");
         },
         ReleaseVerdict::Kind::Refused, {QStringLiteral("images/release.pub")}},
        {"two key files of the key id with different keys",
         [&] {
             Write("system/release.pub", key);
             QList<QByteArray> lines = key.split('\n');
             QByteArray raw = QByteArray::fromBase64(lines[1]);
             // A decoded public key is two bytes of algorithm, eight of key id and 32 of key, so
             // byte 20 lies in the key and the id stays the same. One of the two files would
             // verify the image, but the policy does not choose between them, and neither is
             // listed as skipped.
             raw[20] = char(raw[20] ^ 0x40);   // the key, not its id
             lines[1] = raw.toBase64();
             Write("system/twin.pub", lines.join('\n'));
         },
         ReleaseVerdict::Kind::Refused, {}},
        {"a folder others may change",
         [&] {
             Write("system/release.pub", key);
             // Whoever can write to the folder can add a key to it, so the whole folder is skipped
             // and the message names it instead of release.pub.
             QFile::setPermissions(Path("system"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                                       QFile::ReadOther | QFile::WriteOther | QFile::ExeOther);
         },
         ReleaseVerdict::Kind::Refused, {QStringLiteral("system")}},
        {"a key file others may change", [&] {
             Write("system/release.pub", key);
             QFile::setPermissions(Path("system/release.pub"),
                                   QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther | QFile::WriteOther);
         },
         ReleaseVerdict::Kind::Refused, {QStringLiteral("release.pub")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Making the folders anew also takes away the permissions a case has set. The images
        // folder is not among them, since every case judges the signed fw.s in it; the key put
        // there is removed by itself.
        for (const char* folder : {"system", "config", "pinned"}) {
            QDir(Path(folder)).removeRecursively();
            QDir().mkpath(Path(folder));
        }
        QFile::remove(Path("images/release.pub"));
        given.clear();
        c.make();
        // This comes after make, because it reads the configuration file a case may have written.
        // It also drops the release.pub that SetUp trusted, which would otherwise give every case
        // a good key.
        settings = ReleaseSettings::FromConfiguration();
        settings.keyFiles = given;
        const ReleaseVerdict verdict = Judge();
        EXPECT_EQ(verdict.kind, c.kind) << qPrintable(verdict.why);
        if (verdict.refused()) {
            const char* why = QByteArray(c.name).startsWith("two key files") ? "hold different keys of the same key id"
                                                                              : "which is no trusted key";
            EXPECT_TRUE(verdict.why.contains(QLatin1String(why))) << qPrintable(verdict.why);
        }
        EXPECT_EQ(verdict.skippedKeys.size(), c.skipped.size()) << qPrintable(verdict.skippedKeys.join(u'\n'));
        for (const QString& name : c.skipped) {
            const QStringList said = verdict.skippedKeys.filter(name);
            EXPECT_EQ(said.size(), 1) << qPrintable(name) << ": " << qPrintable(verdict.skippedKeys.join(u'\n'));
            for (const QString& line : said)
                EXPECT_TRUE(line.contains(QLatin1String("is skipped: "))) << qPrintable(line);
        }
    }
}

TEST_P(ReleasePolicyTest, TheConfigurationFileCanRequireASignatureAndAllowOlderImages)
{
    QDir().mkpath(Path("config/halvo-loader"));
    Write("config/halvo-loader/halvo-loader.conf", "require-signature = yes\nallow-older = YES\n");
    ReleaseSettings configured = ReleaseSettings::FromConfiguration();
    EXPECT_TRUE(configured.requireSignature);
    EXPECT_TRUE(configured.allowOlder);
    EXPECT_TRUE(configured.error.isEmpty()) << qPrintable(configured.error);
    // The system's folder comes first, and the user's is listed although this test never creates
    // it.
    EXPECT_EQ(configured.keyFolders,
              QStringList({Path("system"), Path("config/halvo-loader/trusted-keys")}));

    // An unknown value is not quietly taken as no: the error quotes the setting, so a misspelt
    // requirement is noticed.
    Write("config/halvo-loader/halvo-loader.conf", "require-signature = perhaps\n");
    configured = ReleaseSettings::FromConfiguration();
    EXPECT_TRUE(configured.error.contains(QLatin1String("require-signature = perhaps"))) << qPrintable(configured.error);
}

// The form's name becomes part of each test's name, so googletest needs it to be unique and made
// of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(BothForms, ReleasePolicyTest,
                         ::testing::Values(SignatureForm::Prehashed, SignatureForm::Legacy),
                         [](const auto& info) { return std::string(test::FormName(info.param)); });

TEST(OlderImageTest, ASignedImageOlderThanTheAmplifiersIsRefusedUnlessAllowed)
{
    ReleaseVerdict signedImage;
    signedImage.kind = ReleaseVerdict::Kind::Signed;
    signedImage.signedVersion = QStringLiteral("1.110");
    ReleaseVerdict unsignedImage;
    struct Case {
        const ReleaseVerdict* image;
        const char* amplifier;
        bool allowOlder;
        bool refused;
    } cases[] = {
        {&signedImage, "1.111", false, true},
        {&signedImage, "2.000", false, true},
        {&signedImage, "1.110", false, false},   // the same version, as always
        {&signedImage, "1.109", false, false},
        {&signedImage, "1.111", true, false},
        {&signedImage, "", false, false},        // the amplifier's version is not known
        {&signedImage, "?", false, false},
        {&unsignedImage, "9.999", false, false}, // nothing vouches for its version
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.amplifier) + (c.allowOlder ? " allowed" : ""));
        // The signed 1.110 is older than 1.111 and is refused, but not against 1.110 or 1.109. An
        // empty version or a question mark gives nothing to compare with, so no refusal follows.
        const std::optional<QString> why = RefuseOlderImage(*c.image, c.amplifier, c.allowOlder);
        EXPECT_EQ(why.has_value(), c.refused);
        if (why) {
            EXPECT_TRUE(why->contains(QLatin1String("1.110")) && why->contains(QLatin1String(c.amplifier)))
                << qPrintable(*why);
            EXPECT_TRUE(why->contains(QLatin1String("--allow-older"))) << qPrintable(*why);
        }
    }
}

} // namespace
} // namespace halvo

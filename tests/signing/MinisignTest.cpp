// minisign's files read and verified by the program, against keys and
// signatures the real minisign tool makes in the test, in both of its forms.

#include "signing/Minisign.h"

#include "tests/support/InFolder.h"
#include "tests/support/MinisignTool.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

#include <functional>
#include <span>

namespace halvo {
namespace {

using test::SignatureForm;

// The span only points into the array, so the array must outlive it. A temporary passed inside a
// call, as in Bytes(Read("fw.s")), lives until that whole expression ends, which is long enough
// for the check.
std::span<const uint8_t> Bytes(const QByteArray& bytes)
{
    return {reinterpret_cast<const uint8_t*>(bytes.constData()), size_t(bytes.size())};
}

// The bytes are computed rather than random, so each run signs the same 5000-byte image.
QByteArray SomeImage()
{
    QByteArray image;
    // i * 7 alone would repeat every 256 bytes; adding i >> 8 shifts each block by one. Byte 0 is
    // 0, while byte 256 is 1792 + 1, which is 1 once cut to a char.
    for (int i = 0; i < 5000; ++i)
        image.append(char(i * 7 + (i >> 8)));
    return image;
}

// A signature file's lines changed by `edit` (0: untrusted comment, 1: the
// signature, 2: trusted comment, 3: the global signature).
QByteArray EditLine(const QByteArray& minisig, int line, const std::function<QByteArray(QByteArray)>& edit)
{
    // The file's final newline yields an empty last element, so joining puts it back and only the
    // chosen line differs. The line index must exist in the file.
    QList<QByteArray> lines = minisig.split('\n');
    lines[line] = edit(lines[line]);
    return lines.join('\n');
}

// A base64 line with one of its decoded bytes replaced.
QByteArray WithDecodedByte(const QByteArray& line, int index, char byte)
{
    // The decoded length stays the same, so the line is still base64 of the expected size and a
    // test reaches the check behind the length check. The index must lie within the decoded bytes.
    QByteArray raw = QByteArray::fromBase64(line);
    raw[index] = byte;
    return raw.toBase64();
}

// Signs one image with two key pairs, in the form given by the test parameter, so that each test
// can set a good signature against one by a different key.
class MinisignTest : public test::InFolder, public ::testing::WithParamInterface<SignatureForm> {
protected:
    void SetUp() override
    {
        // GoogleTest calls only the overriding SetUp, so the base's has to be called by hand,
        // before Write and Path are used.
        InFolder::SetUp();
        Write("fw.s", SomeImage());
        // The helpers hand back an error text, and an empty one means success. A fatal failure
        // here keeps the test body from running with keys that were not read.
        ASSERT_EQ(test::MakeKeyPair(Path("release")), QString());
        ASSERT_EQ(test::MakeKeyPair(Path("other")), QString());
        ASSERT_EQ(test::Sign(Path("release"), Path("fw.s"), QStringLiteral("version:1.110 file:fw.s"), GetParam()),
                  QString());
        // The second signature of the same image gets a path of its own, so that fw.s.minisig
        // stays the release key's.
        ASSERT_EQ(test::Sign(Path("other"), Path("fw.s"), QStringLiteral("version:1.110 file:fw.s"), GetParam(),
                             Path("other.minisig")),
                  QString());
        releaseKey = Key("release.pub");
        otherKey = Key("other.pub");
    }

    // ASSERT macros cannot be used in a function that returns a value. A key that does not parse
    // is therefore recorded as a failure, and a default key is returned instead of reading an
    // empty optional.
    MinisignPublicKey Key(const char* name)
    {
        std::string why;
        const std::optional<MinisignPublicKey> key = ParseMinisignPublicKey(Read(name).toStdString(), &why);
        EXPECT_TRUE(key) << why;
        return key.value_or(MinisignPublicKey{});
    }

    MinisignPublicKey releaseKey, otherKey;
};

TEST_P(MinisignTest, ASignatureOfMinisignsVerifiesAndCarriesItsTrustedComment)
{
    std::string why;
    const std::optional<MinisignSignature> signature = ParseMinisignSignature(Read("fw.s.minisig").toStdString(), &why);
    ASSERT_TRUE(signature) << why;
    EXPECT_EQ(signature->prehashed, GetParam() == SignatureForm::Prehashed);
    EXPECT_EQ(signature->keyId, releaseKey.id);
    EXPECT_EQ(signature->trustedComment, "version:1.110 file:fw.s");
    EXPECT_EQ(VerifyMinisign(*signature, releaseKey, Bytes(Read("fw.s"))), MinisignCheck::Valid);
}

TEST_P(MinisignTest, TheKeyIdIsShownAsMinisignShowsIt)
{
    // minisign names the key in the public key's untrusted comment.
    const QRegularExpressionMatch printed =
        QRegularExpression(QStringLiteral("^untrusted comment: minisign public key ([0-9A-F]+)\n"))
            .match(QString::fromLatin1(Read("release.pub")));
    // The expected text comes from the tool's own output, so a wrong byte order or letter case in
    // MinisignKeyIdText shows up here.
    ASSERT_TRUE(printed.hasMatch()) << Read("release.pub").constData();
    EXPECT_EQ(MinisignKeyIdText(releaseKey.id), printed.captured(1).toStdString());
    EXPECT_NE(releaseKey.id, otherKey.id);
}

// What a signature that does not hold comes to, each case alone.
TEST_P(MinisignTest, ASignatureThatDoesNotHoldIsTold)
{
    const QByteArray image = Read("fw.s");
    const QByteArray good = Read("fw.s.minisig");
    QByteArray changedImage = image;
    // Flipping one bit changes the byte whatever it held: byte 1234 is 0xC2 and becomes 0xC3.
    changedImage[1234] = char(changedImage[1234] ^ 0x01);
    // Each minisig here must still parse, since the result under test is the verifier's. Edits to
    // the signature line or image break the file signature; edits to the trusted comment leave
    // that intact and break only the global signature, which covers the comment.
    struct Case {
        const char* name;
        QByteArray minisig;
        QByteArray image;
        const MinisignPublicKey* key;
        MinisignCheck expected;
    } cases[] = {
        {"one changed byte in the image", good, changedImage, &releaseKey, MinisignCheck::FileSignatureWrong},
        {"another key's signature", Read("other.minisig"), image, &releaseKey, MinisignCheck::FileSignatureWrong},
        {"another key's signature under this key's id",
         EditLine(Read("other.minisig"), 1,
                  [&](QByteArray line) {
                      QByteArray raw = QByteArray::fromBase64(line);
                      // The decoded line holds two algorithm bytes, then the eight of the key id,
                      // then the signature. With the id made to match, only the signature itself
                      // can give the wrong key away.
                      raw.replace(2, 8, QByteArray(reinterpret_cast<const char*>(releaseKey.id.data()), 8));
                      return raw.toBase64();
                  }),
         image, &releaseKey, MinisignCheck::FileSignatureWrong},
        {"the other form's algorithm named",
         EditLine(good, 1, [&](QByteArray line) {
             // The second algorithm byte tells the forms apart: "ED" is prehashed, "Ed" is legacy.
             // Both are known to the parser, so the swap surfaces as a signature checked over the
             // wrong message.
             return WithDecodedByte(line, 1, GetParam() == SignatureForm::Prehashed ? 'd' : 'D');
         }),
         image, &releaseKey, MinisignCheck::FileSignatureWrong},
        {"an edited trusted comment",
         EditLine(good, 2, [](QByteArray line) { return line.replace("version:1.110", "version:9.110"); }), image,
         &releaseKey, MinisignCheck::CommentSignatureWrong},
        {"a trusted comment with a character added",
         EditLine(good, 2, [](QByteArray line) { return line + ' '; }), image, &releaseKey,
         MinisignCheck::CommentSignatureWrong},
        {"a changed global signature",
         EditLine(good, 3, [](QByteArray line) { return WithDecodedByte(line, 10, 0); }), image, &releaseKey,
         MinisignCheck::CommentSignatureWrong},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string why;
        const std::optional<MinisignSignature> signature = ParseMinisignSignature(c.minisig.toStdString(), &why);
        ASSERT_TRUE(signature) << why;
        EXPECT_EQ(VerifyMinisign(*signature, *c.key, Bytes(c.image)), c.expected);
    }
}

TEST_P(MinisignTest, ACutOrMalformedSignatureFileIsNoSignature)
{
    const QByteArray good = Read("fw.s.minisig");
    const QList<QByteArray> lines = good.split('\n');
    // why is a fragment the parser's message must contain. Cutting four characters off the
    // signature line removes a whole base64 group, so what remains decodes cleanly but is too
    // short, and is refused for its length.
    struct Case {
        const char* name;
        QByteArray text;
        const char* why;
    } cases[] = {
        {"empty", "", "empty"},
        {"cut in half", good.left(good.size() / 2), ""},
        {"cut after its signature line", lines[0] + '\n' + lines[1] + '\n', "cut short"},
        {"cut inside its global signature", good.left(good.size() - 10), "not the base64"},
        {"no untrusted comment", good.mid(good.indexOf('\n') + 1), "untrusted comment"},
        {"an empty signature line", EditLine(good, 1, [](QByteArray) { return QByteArray(); }), "not the base64"},
        {"its signature line cut", EditLine(good, 1, [](QByteArray line) { return line.left(line.size() - 4); }),
         "not the base64"},
        {"no trusted comment line",
         EditLine(good, 2, [](QByteArray line) { return line.replace("trusted comment: ", "comment: "); }),
         "trusted comment"},
        {"text after it", good + "more\n", "follows"},
        {"another algorithm",
         EditLine(good, 1, [](QByteArray line) { return WithDecodedByte(line, 0, 'X'); }), "other than Ed25519"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string why;
        EXPECT_FALSE(ParseMinisignSignature(c.text.toStdString(), &why));
        // The "cut in half" case expects an empty fragment, which is found in any string; this
        // line is what makes it demand a reason.
        EXPECT_FALSE(why.empty());
        EXPECT_NE(why.find(c.why), std::string::npos) << why;
    }
    // A signature written with CR LF line ends is the same signature.
    std::string why;
    // replace() changes the array in place, hence the copy. The check can only come out Valid if
    // the CR is kept out of the trusted comment, because one added character there breaks the
    // global signature.
    QByteArray crlf = good;
    const std::optional<MinisignSignature> signature = ParseMinisignSignature(crlf.replace("\n", "\r\n").toStdString(), &why);
    ASSERT_TRUE(signature) << why;
    EXPECT_EQ(VerifyMinisign(*signature, releaseKey, Bytes(Read("fw.s"))), MinisignCheck::Valid);
}

// Each TEST_P above runs once per form. GoogleTest requires the generated names to be unique and
// made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(BothForms, MinisignTest,
                         ::testing::Values(SignatureForm::Prehashed, SignatureForm::Legacy),
                         [](const auto& info) { return std::string(test::FormName(info.param)); });

TEST(MinisignPublicKeyTest, AFileThatIsNoPublicKeyIsSaid)
{
    // A key line decodes to 42 bytes: 2 for the algorithm, 8 for the key id and 32 for the key.
    // The wrong-length case below uses 39 filler bytes, making 41. The "empty key line" case puts
    // this good line third, so a parser that skipped blank lines would wrongly accept it.
    const std::string keyLine = QByteArray("Ed" + QByteArray(40, 'k')).toBase64().toStdString();
    struct Case {
        const char* name;
        std::string text;
        const char* why;
    } cases[] = {
        {"empty", "", "not a minisign public key"},
        {"no comment", keyLine + "\n", "not a minisign public key"},
        {"a key line that is not base64", "untrusted comment: k\n!!!!\n", "base64"},
        {"an empty key line", "untrusted comment: k\n\n" + keyLine + "\n", "base64"},
        {"a key of the wrong length",
         "untrusted comment: k\n" + QByteArray("Ed" + QByteArray(39, 'k')).toBase64().toStdString() + "\n", "base64"},
        {"another algorithm",
         "untrusted comment: k\n" + QByteArray("XY" + QByteArray(40, 'k')).toBase64().toStdString() + "\n",
         "not an Ed25519 key"},
        {"text after the key", "untrusted comment: k\n" + keyLine + "\nmore\n", "follows"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string why;
        EXPECT_FALSE(ParseMinisignPublicKey(c.text, &why));
        EXPECT_NE(why.find(c.why), std::string::npos) << why;
    }
    // CR LF line ends and a blank line at the end are accepted, unlike further text.
    std::string why;
    const std::optional<MinisignPublicKey> key = ParseMinisignPublicKey("untrusted comment: k\r\n" + keyLine + "\r\n\r\n", &why);
    ASSERT_TRUE(key) << why;
    // The id starts after the two algorithm bytes, so its first byte is filler and not 'E'.
    EXPECT_EQ(key->id[0], 'k');
}

TEST(TrustedFieldsTest, TheVersionAndTheFileAreReadFromTheComment)
{
    // nullopt means the comment has no such field, while "" means the field is there with nothing
    // after its colon. When a field is repeated the first one counts. In the tab-separated comment
    // a space belongs to the value, as in "my fw.s"; without tabs a space ends it.
    struct Case {
        const char* comment;
        std::optional<std::string> file, version;
    } cases[] = {
        {"version:1.110 file:fw.s", "fw.s", "1.110"},
        {"file:fw.s version:1.110", "fw.s", "1.110"},
        {"timestamp:1700000000\tfile:my fw.s\tversion:1.2\thashed", "my fw.s", "1.2"},
        {"version:1.110 version:0.001 file:a.s file:b.s", "a.s", "1.110"},
        {"release 7 of fw.s", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
        {"file: version:", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.comment);
        const TrustedFields fields = ReadTrustedFields(c.comment);
        EXPECT_EQ(fields.file, c.file);
        EXPECT_EQ(fields.version, c.version);
    }
}

TEST(Sha256Test, TheDigestIsSha256sPrintedAsSha256sumPrintsIt)
{
    // The view covers three bytes, without the terminating null that QByteArray keeps behind them;
    // including it would give another digest.
    const QByteArray abc("abc");
    EXPECT_EQ(Sha256Hex(Bytes(abc)), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // An empty span has a digest of its own and is not an error.
    EXPECT_EQ(Sha256Hex({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

} // namespace
} // namespace halvo

/*
 * Decides whether a firmware image may be used, from its bytes, a minisign signature and the keys
 * the settings pin. The settings come from the environment and the configuration file;
 * ReadSignature fetches the signature, and JudgeRelease builds a key ring, picks the key the
 * signature names, verifies, and only then reads the signed file name and version. The outcome is
 * a ReleaseVerdict, whose first failed check gives the reason. RefuseOlderImage later weighs the
 * signed version against the amplifier's, so it needs a finished verdict.
 */
#include "core/ReleasePolicy.h"

#include "core/NativePath.h"
#include "core/SafeFiles.h"
#include "history/HistorySetup.h"
#include "protocol/Message.h"
#include "signing/Minisign.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

#include <cerrno>
#include <span>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace halvo {

namespace {

// Far more than any signature or public key: larger files are none.
constexpr int64_t kLargestSmallFile = 64 * 1024;

QString Shown(const QString& path)
{
    return ReadablePath(AbsolutePath(path));
}

QString BaseName(const QString& path)
{
    return path.mid(path.lastIndexOf(u'/') + 1);
}

// A folder as it really is, links resolved; empty when it is not there.
QString RealFolder(const QString& path)
{
    return QFileInfo(path).canonicalFilePath();
}

// EFBIG gets wording of its own, which completes sentences about a key or a signature; other
// errors keep the system's text.
QString ReadError(int error)
{
    return error == EFBIG ? QStringLiteral("it is too large to be one") : ErrorText(error);
}

// A view, not a copy: the byte array must outlive the span and stay unchanged while it is used.
std::span<const uint8_t> Bytes(const QByteArray& bytes)
{
    return {reinterpret_cast<const uint8_t*>(bytes.constData()), size_t(bytes.size())};
}

// Others than its owner may change it (a sticky folder, as /tmp, keeps their
// hands off each other's files).
bool WritableByOthers(const struct ::stat& st)
{
    // Mode 0664 gives true and 0644 false; a folder with mode 1777 gives false, because the sticky
    // bit is honoured for folders only.
    return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !(S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0);
}

// The key together with the file it came from, so that a conflict between two keys can name both
// files.
struct TrustedKey {
    QString file;
    MinisignPublicKey key;
};

// The pinned keys a signature may name, and the key files that were left out.
class KeyRing {
public:
    // The ring is filled once, here, and select only reads it. The image folder must already have
    // its links resolved, since readFile compares it with resolved folders.
    KeyRing(const ReleaseSettings& settings, const QString& imageFolder) : imageFolder_(imageFolder)
    {
        for (const QString& folder : settings.keyFolders)
            readFolder(folder);
        // Files named one by one pass the same checks as those found in a folder.
        for (const QString& file : settings.keyFiles)
            readFile(AbsolutePath(file));
    }

    // The key the id selects; none when no trusted key has it, or when two
    // trusted keys of that id differ (*why then says so).
    std::optional<MinisignPublicKey> select(const MinisignKeyId& id, QString* why) const
    {
        std::optional<TrustedKey> found;
        for (const TrustedKey& candidate : keys_) {
            if (candidate.key.id != id)
                continue;
            // The same key pinned in two files is no conflict. Comparing with the last match is
            // enough: all matches before it were equal, or the loop would have returned. The
            // search runs through every key, so a later conflict is not missed.
            if (found && found->key.key != candidate.key.key) {
                *why = QStringLiteral("the trusted key files %1 and %2 hold different keys of the same key id")
                           .arg(Shown(found->file), Shown(candidate.file));
                return std::nullopt;
            }
            found = candidate;
        }
        // Here `why` is left untouched, which is how the caller tells an unknown key from an
        // ambiguous one.
        return found ? std::optional<MinisignPublicKey>(found->key) : std::nullopt;
    }
    const QStringList& skipped() const { return skipped_; }

private:
    // A skipped file does not stop the run; the reason travels in the verdict and LoadSRecordFile
    // logs it.
    void skip(const QString& file, const QString& why)
    {
        skipped_ << QStringLiteral("The trusted key file %1 is skipped: %2").arg(Shown(file), why);
    }

    void readFolder(const QString& folder)
    {
        // Zeroed because stat may fail. Only ENOENT returns silently; after other errors the
        // folder still has to pass the checks below.
        struct ::stat st = {};
        // A folder that is not there holds no keys: most users have none.
        if (::stat(NativeFromPath(folder).constData(), &st) != 0 && errno == ENOENT)
            return;
        const QDir dir(folder);
        if (!dir.exists() || !dir.isReadable()) {
            skipped_ << QStringLiteral("The trusted keys folder %1 is skipped: it cannot be read").arg(Shown(folder));
            return;
        }
        // Whoever can write to the folder could add a key, so none of its files is read, whatever
        // their own permissions are.
        if (WritableByOthers(st)) {
            skipped_ << QStringLiteral("The trusted keys folder %1 is skipped: others than its owner may change it")
                            .arg(Shown(folder));
            return;
        }
        // Broken links too (QDir::System): a key that cannot be read is said.
        const QStringList names = dir.entryList({QStringLiteral("*.pub")},
                                                QDir::Files | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot,
                                                QDir::Name);
        for (const QString& name : names)
            readFile(dir.filePath(name));
    }

    void readFile(const QString& file)
    {
        // A key beside the image came with the image: whoever could give the
        // one could give the other.
        const QString nameFolder = RealFolder(QFileInfo(file).absolutePath());
        // The name's folder and the link target's folder are both compared: a link in a keys
        // folder that points into the image's folder is skipped as well.
        const QString targetFolder = RealFolder(QFileInfo(QFileInfo(file).canonicalFilePath()).absolutePath());
        // An image folder that could not be resolved is empty, and must not be taken as equal to
        // another empty path.
        if (!imageFolder_.isEmpty() && (nameFolder == imageFolder_ || targetFolder == imageFolder_)) {
            skip(file, QStringLiteral("it lies in the image's folder, and keys are never taken from there"));
            return;
        }
        int error = 0;
        struct ::stat st = {};
        // The file's status comes back from the same call as its bytes, so the permission and
        // owner checks below need no second lookup by name.
        const std::optional<QByteArray> text = ReadRegularFile(file, kLargestSmallFile, &error, &st);
        if (!text) {
            skip(file, QStringLiteral("it cannot be read: %1").arg(ReadError(error)));
            return;
        }
        if (WritableByOthers(st)) {
            skip(file, QStringLiteral("others than its owner may change it"));
            return;
        }
        // Only root and the effective user may own a key file; another owner could replace the key
        // at will, even with mode 0644.
        if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
            skip(file, QStringLiteral("it belongs to another user (uid %1)").arg(st.st_uid));
            return;
        }
        // The parser's own explanation becomes the reason for skipping the file.
        std::string why;
        const std::optional<MinisignPublicKey> key = ParseMinisignPublicKey(text->toStdString(), &why);
        if (!key) {
            skip(file, QString::fromStdString(why));
            return;
        }
        keys_.push_back({file, *key});
    }

    QString imageFolder_;
    std::vector<TrustedKey> keys_;
    QStringList skipped_;
};

// "yes" or "no" in the configuration file; an unknown word is an error that
// stops the run, so that a slip of the hand never weakens the policy unseen.
bool ConfiguredFlag(const char* key, bool* flag, QString* error)
{
    // An absent entry is no error: the flag keeps the value it had.
    const std::optional<QString> value = ConfigurationValue(QString::fromLatin1(key));
    if (!value)
        return true;
    if (const std::optional<bool> given = ReleaseFlagValue(*value)) {
        *flag = *given;
        return true;
    }
    *error = QStringLiteral("the configuration file %1: \"%2 = %3\" is neither yes nor no")
                 .arg(Shown(HistoryConfigurationFile()), QLatin1String(key), *value);
    return false;
}

} // namespace

std::optional<bool> ReleaseFlagValue(const QString& word)
{
    // Case does not matter, so "Yes" and "TRUE" count. Any other word, such as "on" or an empty
    // one, gives nullopt and not false, and ConfiguredFlag turns that into an error.
    const QString lower = word.toLower();
    if (lower == QLatin1String("yes") || lower == QLatin1String("true") || lower == QLatin1String("1"))
        return true;
    if (lower == QLatin1String("no") || lower == QLatin1String("false") || lower == QLatin1String("0"))
        return false;
    return std::nullopt;
}

ReleaseSettings ReleaseSettings::FromConfiguration()
{
    ReleaseSettings settings;
    // The variable replaces the system folder and does not add to it; unset and empty both fall
    // back to the built-in one.
    const QString system = qEnvironmentVariable(kSystemTrustedKeysVariable);
    settings.keyFolders << (system.isEmpty() ? QString::fromLatin1(kSystemTrustedKeysFolder) : system);
    const std::optional<QString> configured = ConfigurationValue(QStringLiteral("trusted-keys"));
    // A configured folder takes the place of the per-user default; the system folder stays in the
    // list either way.
    if (configured && !configured->isEmpty()) {
        // A folder named relatively is the configuration file's neighbour.
        const QDir base = QFileInfo(HistoryConfigurationFile()).absoluteDir();
        settings.keyFolders << QDir::cleanPath(base.filePath(*configured));
    } else {
        const QString config = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
        if (!config.isEmpty())
            settings.keyFolders << QDir(config).filePath(QStringLiteral("halvo-loader/trusted-keys"));
    }
    // The second flag is read only if the first was good, so the error of the first is not
    // overwritten. The caller has to look at `error`, because the settings are returned even then.
    if (ConfiguredFlag("require-signature", &settings.requireSignature, &settings.error))
        ConfiguredFlag("allow-older", &settings.allowOlder, &settings.error);
    return settings;
}

QString ReleaseVerdict::logLine(const QString& shownPath) const
{
    // Refused leaves the switch and shares the final return, so every kind yields a line.
    switch (kind) {
    case Kind::Signed:
        return QStringLiteral("The image %1 is signed by the trusted key %2: version %3, SHA-256 %4")
            .arg(shownPath, keyId, signedVersion, sha256);
    case Kind::Installed:
        return QStringLiteral("The boot-loader upgrade %1 is trusted as part of the installation: SHA-256 %2")
            .arg(shownPath, sha256);
    case Kind::Unsigned:
        return QStringLiteral("The image %1 is not signed (no signature is required): SHA-256 %2").arg(shownPath, sha256);
    case Kind::Refused:
        break;
    }
    return QStringLiteral("The image %1 is refused: %2").arg(shownPath, why);
}

SignatureText ReadSignature(const QString& path, const ReleaseSettings& settings)
{
    SignatureText signature;
    // Whether the signature was named explicitly is kept, because JudgeRelease treats a missing
    // one differently then.
    signature.named = !settings.signature.isEmpty();
    signature.file = signature.named ? AbsolutePath(settings.signature)
                                     : AbsolutePath(path) + QLatin1String(kSignatureSuffix);
    // On failure the text stays empty and the errno goes into `error`; judging it is left to
    // JudgeRelease.
    signature.text = ReadRegularFile(signature.file, kLargestSmallFile, &signature.error);
    return signature;
}

// Reads the signature first, then judges; a caller that already holds the signature text uses the
// other overload.
ReleaseVerdict JudgeRelease(const QString& path, const QByteArray& bytes, const ReleaseSettings& settings,
                            ImageOrigin origin)
{
    return JudgeRelease(path, bytes, ReadSignature(path, settings), settings, origin);
}

ReleaseVerdict JudgeRelease(const QString& path, const QByteArray& bytes, const SignatureText& read,
                            const ReleaseSettings& settings, ImageOrigin origin)
{
    ReleaseVerdict verdict;
    // The hash is set before any check, so refused images carry it too; LoadSRecordFile logs the
    // verdict only when it is there.
    verdict.sha256 = QString::fromStdString(Sha256Hex(Bytes(bytes)));
    // The installation's own upgrade file returns here, before the signature and the keys are
    // looked at.
    if (origin == ImageOrigin::InstalledUpgrade) {
        verdict.kind = ReleaseVerdict::Kind::Installed;
        return verdict;
    }
    const QString image = AbsolutePath(path);
    verdict.signatureFile = read.file;
    const QString signature = Shown(verdict.signatureFile);
    // Returns a copy of the verdict as filled so far, so a refusal keeps whatever fields were
    // already set, such as the key id.
    auto refuse = [&verdict](const QString& why) {
        verdict.kind = ReleaseVerdict::Kind::Refused;
        verdict.why = why;
        return verdict;
    };

    const std::optional<QByteArray>& text = read.text;
    if (!text) {
        // Only a missing signature that nobody named may count as unsigned. One that was named but
        // is missing, or one that is there but unreadable, is refused even when no signature is
        // required.
        if (read.error == ENOENT && !read.named) {
            if (settings.requireSignature)
                return refuse(QStringLiteral("%1 is not signed (there is no %2), and a signature is required")
                                  .arg(Shown(image), signature));
            verdict.kind = ReleaseVerdict::Kind::Unsigned;
            return verdict;
        }
        verdict.signaturePresent = read.error != ENOENT;
        return refuse(QStringLiteral("cannot read the signature %1: %2").arg(signature, ReadError(read.error)));
    }
    verdict.signaturePresent = true;

    std::string malformed;
    const std::optional<MinisignSignature> parsed = ParseMinisignSignature(text->toStdString(), &malformed);
    if (!parsed)
        return refuse(QStringLiteral("the signature %1 is malformed: %2").arg(signature, QString::fromStdString(malformed)));
    // Key id and comment are taken from the signature before it is verified, so that refusals can
    // name the key. Until the check below succeeds they are only claims.
    verdict.keyId = QString::fromStdString(MinisignKeyIdText(parsed->keyId));
    verdict.trustedComment = QString::fromStdString(parsed->trustedComment);

    // Built for this image alone, since the folder that keys may not come from depends on it. The
    // skipped keys are copied before selecting, so a refusal for an unknown key can still show why
    // one was left out.
    const KeyRing keys(settings, RealFolder(QFileInfo(image).absolutePath()));
    verdict.skippedKeys = keys.skipped();
    QString ambiguous;
    const std::optional<MinisignPublicKey> key = keys.select(parsed->keyId, &ambiguous);
    if (!key)
        return refuse(ambiguous.isEmpty()
                          ? QStringLiteral("%1 is signed by the key %2, which is no trusted key").arg(signature, verdict.keyId)
                          : ambiguous);
    // Both signatures must hold, the one over the file and the one over the comment. The file name
    // and version below come from that comment, so they may be read only after Valid.
    switch (VerifyMinisign(*parsed, *key, Bytes(bytes))) {
    case MinisignCheck::FileSignatureWrong:
        return refuse(QStringLiteral("the signature %1 does not match %2: the file changed after it was signed, "
                                     "or another key than the trusted key %3 signed it")
                          .arg(signature, Shown(image), verdict.keyId));
    case MinisignCheck::CommentSignatureWrong:
        return refuse(QStringLiteral("the trusted comment of %1 is not the one the key %2 signed: it was edited")
                          .arg(signature, verdict.keyId));
    case MinisignCheck::Valid:
        break;
    }

    // What the signer vouched for: this file, and the version it brings.
    const TrustedFields fields = ReadTrustedFields(parsed->trustedComment);
    const QString name = BaseName(image);
    if (!fields.file)
        return refuse(QStringLiteral("the trusted comment of %1 names no file (file:%2)").arg(signature, name));
    // The comparison is exact, letter case included: an image signed as "a.s" and renamed "A.s" is
    // refused, although its bytes still verify.
    if (QString::fromStdString(*fields.file) != name)
        return refuse(QStringLiteral("%1 was signed for the file %2, not for %3")
                          .arg(signature, ReadablePath(QString::fromStdString(*fields.file)), ReadablePath(name)));
    if (!fields.version)
        return refuse(QStringLiteral("the trusted comment of %1 names no version (version:X.YYY)").arg(signature));
    // The version must be non-empty and parse to a number above zero, because RefuseOlderImage
    // compares it later.
    const std::optional<int32_t> number = MicroVersionNumber(*fields.version);
    if (fields.version->empty() || !number || *number <= 0)
        return refuse(QStringLiteral("the trusted comment of %1 names the version \"%2\", which is no version number")
                          .arg(signature, QString::fromStdString(*fields.version)));
    // Set only now, so a refused verdict carries no signed version.
    verdict.signedVersion = QString::fromStdString(*fields.version);
    verdict.kind = ReleaseVerdict::Kind::Signed;
    return verdict;
}

std::optional<QString> RefuseOlderImage(const ReleaseVerdict& verdict, const std::string& microVersion,
                                        bool allowOlder)
{
    // Unsigned and installed images bring no signed version to compare, so they pass here.
    if (!verdict.isSigned() || allowOlder)
        return std::nullopt;
    const std::optional<int32_t> amplifier = MicroVersionNumber(microVersion);
    const std::optional<int32_t> image = MicroVersionNumber(verdict.signedVersion.toStdString());
    // Refusal needs two known numbers, with the amplifier's above zero. Image 1004 against
    // amplifier 1010 is refused; 1010 against 1010 passes, so the same version can be programmed
    // again.
    if (!amplifier || *amplifier <= 0 || !image || *image >= *amplifier)
        return std::nullopt;
    return QStringLiteral("The signed image brings version %1, older than the amplifier's %2: not programmed "
                          "(--allow-older programs it)")
        .arg(verdict.signedVersion, QString::fromStdString(microVersion));
}

} // namespace halvo

#pragma once
// The release policy: whether an image may go to an amplifier, judged once on
// the bytes that are programmed, the same way for a single run, the window,
// --all, --station and --check (and its words are theirs):
//
// - A detached minisign signature (signing/Minisign.h) is looked for beside
//   the file (FILE.minisig), or where --signature names it. One that is there
//   but does not verify is refused, always: a changed byte, a key id no
//   trusted key has, another key's signature, an edited trusted comment, a
//   cut or malformed file, a trusted comment that names another file or no
//   version.
// - The keys are pinned: minisign public-key files (*.pub) in the system's
//   folder /etc/halvo-loader/trusted-keys/ (the tests name another with
//   HALVO_SYSTEM_TRUSTED_KEYS), the user's
//   $XDG_CONFIG_HOME/halvo-loader/trusted-keys/ (or the folder the
//   configuration file's "trusted-keys =" names), and each --trusted-key FILE.
//   The signature's key id selects the key; a key file that cannot be read or
//   parsed, that others than its owner may change, or that lies in the
//   image's own folder is said once by name and skipped. Keys are never looked
//   for beside the image.
// - An unsigned file is refused when a signature is required
//   (--require-signature, "require-signature = yes"); otherwise it runs as it
//   always did, and the log says once that it is not signed.
// - The boot-loader upgrade the program takes from its installation is
//   trusted as part of the installation; one beside a development build or
//   given on the command line is judged like any file.
// - No silent downgrade: the trusted comment carries the version the image
//   brings ("version:1.110") and the file's name ("file:fw.s"). A signed
//   version lower than the micro version the amplifier reported on arrival
//   refuses that amplifier's job before its flash is erased, unless older
//   images are allowed (--allow-older, "allow-older = yes").

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>
#include <string>

namespace halvo {

// The system's folder of pinned keys, which the package installs empty.
inline constexpr const char* kSystemTrustedKeysFolder = "/etc/halvo-loader/trusted-keys";
// The tests' stand-in for the system's folder: a folder of their own instead
// of the machine's /etc. It takes the system's folder's place, so it can only
// replace keys, never add a folder beside it; whoever sets a run's environment
// chooses its configuration file and user folder already.
inline constexpr const char* kSystemTrustedKeysVariable = "HALVO_SYSTEM_TRUSTED_KEYS";
// The name of a file's signature beside it: FILE.minisig.
inline constexpr const char* kSignatureSuffix = ".minisig";

// A yes/no value of the configuration file (yes, no, true, false, 1, 0, in any
// letter case); none for any other word.
std::optional<bool> ReleaseFlagValue(const QString& word);

struct ReleaseSettings {
    QString signature;          // --signature PATH; empty: FILE.minisig beside the file
    QStringList keyFiles;       // --trusted-key FILE, each
    QStringList keyFolders;     // folders whose *.pub files are trusted keys
    bool requireSignature = false;
    bool allowOlder = false;
    QString error;              // a configuration value that cannot be used: no run starts on it

    // The system's folder and the user's (or the configuration's), and the
    // configuration file's require-signature and allow-older; the command
    // line's options go on top.
    static ReleaseSettings FromConfiguration();
};

// Where an image comes from.
enum class ImageOrigin {
    Given,              // named by the operator, the command line, a station
    InstalledUpgrade,   // the boot-loader upgrade of the program's own installation
};

struct ReleaseVerdict {
    enum class Kind {
        Unsigned,    // no signature, and none is required
        Signed,      // a valid signature by a trusted key
        Installed,   // part of the installation
        Refused,     // a signature that does not verify, or none where one is required
    };
    Kind kind = Kind::Unsigned;
    QString why;              // Refused: which check failed and why, for standard error and the log
    QString signatureFile;    // the signature looked for or read
    bool signaturePresent = false;
    QString keyId;            // as minisign prints it, when the signature could be read
    QString trustedComment;   // when the signature could be read
    QString signedVersion;    // Signed: the version its trusted comment carries
    QString sha256;           // of the bytes judged: 64 lower-case hexadecimal digits
    QStringList skippedKeys;  // key files that were not used, each with why: each said once

    bool refused() const { return kind == Kind::Refused; }
    bool isSigned() const { return kind == Kind::Signed; }
    // The one line a run's log says of the image it programs.
    QString logLine(const QString& shownPath) const;
};

// A file's signature as it was read, once.
struct SignatureText {
    QString file;                    // absolute: FILE.minisig, or the one --signature names
    bool named = false;              // --signature named it: its absence is no unsigned file
    std::optional<QByteArray> text;  // none when it could not be read
    int error = 0;                   // then errno (ENOENT: it is not there)
};
SignatureText ReadSignature(const QString& path, const ReleaseSettings& settings);

// The one judgement: `bytes`, read from `path`, with its signature as read,
// under `settings`.
ReleaseVerdict JudgeRelease(const QString& path, const QByteArray& bytes, const SignatureText& signature,
                            const ReleaseSettings& settings, ImageOrigin origin = ImageOrigin::Given);
// The same, reading the signature now.
ReleaseVerdict JudgeRelease(const QString& path, const QByteArray& bytes, const ReleaseSettings& settings,
                            ImageOrigin origin = ImageOrigin::Given);

// No silent downgrade: why the job on an amplifier that reported
// `microVersion` on its arrival is refused, or nullopt when it may go on. A
// version is compared as the amplifier's micro versions are (its digits read
// as one number: 1.110 is 1110); an unsigned image and an amplifier whose
// version is not known are not compared.
std::optional<QString> RefuseOlderImage(const ReleaseVerdict& verdict, const std::string& microVersion,
                                        bool allowOlder);

} // namespace halvo

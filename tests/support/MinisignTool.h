#pragma once
// Keys and signatures made by the real minisign tool (Debian's minisign, which
// tools/install-deps installs), so that the program's verifier is proven
// against an independent signer rather than against itself.

#include <QByteArray>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QStringList>

namespace halvo::test {

// The signature forms minisign writes: prehashed ("ED", its default) and
// legacy ("Ed", minisign -l).
enum class SignatureForm { Prehashed, Legacy };

inline const char* FormName(SignatureForm form)
{
    return form == SignatureForm::Prehashed ? "prehashed" : "legacy";
}

// Runs minisign with `arguments`; its output on failure, empty on success.
inline QString RunMinisign(const QStringList& arguments)
{
    QProcess minisign;
    minisign.setProcessChannelMode(QProcess::MergedChannels);
    minisign.start(QStringLiteral("minisign"), arguments);
    if (!minisign.waitForStarted())
        return QStringLiteral("minisign did not start (is the minisign package installed?)");
    minisign.closeWriteChannel();
    minisign.waitForFinished(30000);
    const QString output = QString::fromLocal8Bit(minisign.readAll());
    if (minisign.exitStatus() != QProcess::NormalExit || minisign.exitCode() != 0)
        return QStringLiteral("minisign %1 failed: %2").arg(arguments.join(u' '), output);
    return {};
}

// A key pair without a password: `stem`.pub and `stem`.key.
inline QString MakeKeyPair(const QString& stem)
{
    return RunMinisign({QStringLiteral("-G"), QStringLiteral("-f"), QStringLiteral("-W"), QStringLiteral("-p"),
                        stem + QStringLiteral(".pub"), QStringLiteral("-s"), stem + QStringLiteral(".key")});
}

// `file` signed with the secret key of `stem` into `signature` (by default
// FILE.minisig), with `trustedComment`.
inline QString Sign(const QString& stem, const QString& file, const QString& trustedComment, SignatureForm form,
                    const QString& signature = QString())
{
    QStringList arguments{QStringLiteral("-S"), QStringLiteral("-s"), stem + QStringLiteral(".key"),
                          QStringLiteral("-m"), file, QStringLiteral("-t"), trustedComment};
    if (form == SignatureForm::Legacy)
        arguments << QStringLiteral("-l");
    if (!signature.isEmpty())
        arguments << QStringLiteral("-x") << signature;
    return RunMinisign(arguments);
}

inline QByteArray ReadAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace halvo::test

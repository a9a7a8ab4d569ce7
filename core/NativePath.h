#pragma once
// File names as the file system holds them: bytes, not always UTF-8. Qt
// decodes a name as UTF-8 and replaces each byte that is none, after which the
// file can no longer be reached by that name. A name decoded here keeps each
// such byte as the code unit U+DC80 + (byte - 0x80), a lone surrogate that no
// UTF-8 text decodes to, and encodes back to exactly the bytes it came from.
// Every firmware path the program takes from its command line, or hands to a
// worker, goes through these; EscapeControls (text/ShownText.h) shows such a unit as
// the byte it stands for.

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <optional>

namespace halvo {

QString PathFromNative(const QByteArray& bytes);
QByteArray NativeFromPath(const QString& path);

// `path` as a person reads it: each byte that is no UTF-8 as \xHH, the rest as
// it is. What the history keeps and what messages name.
QString ReadablePath(const QString& path);

// `path` made absolute against the working folder, "." and ".." segments
// resolved by name (links are not followed).
QString AbsolutePath(const QString& path);

// What stat(2) says of `path`; nullopt when nothing of that name can be seen.
struct PathStatus {
    int64_t size = 0;
    bool directory = false;
    bool regular = false;
};
std::optional<PathStatus> StatPath(const QString& path);

// The working folder as an absolute path; empty when it cannot be told (it
// was removed, or a folder above it cannot be read).
QString WorkingFolder();

// strerror(error) as text.
QString ErrorText(int error);

} // namespace halvo

#pragma once
// The JSON documents the program prints with --json, for other programs: one
// object per run, naming its format and the format's version, with the rows,
// each an object whose fields are named as the columns of the CSV of the same
// rows (where there is one):
//
//   {"format": "halvo-loader-history", "format_version": 1, ..., "rows": [{...}, ...]}
//
// A later version adds fields and keeps those there; a change that would break
// a reader raises format_version.

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QTextStream>

#include <optional>

namespace halvo {

inline constexpr int kJsonFormatVersion = 1;

// Writes the document: `more` holds the fields beside format, format_version
// and rows.
void WriteJsonDocument(QTextStream& out, const QString& format, const QJsonArray& rows, const QJsonObject& more = {});

// A number, or null when there is none.
QJsonValue JsonNumber(const std::optional<double>& n);
QJsonValue JsonNumber(const std::optional<int64_t>& n);
// A text, or null when it is empty.
QJsonValue JsonTextOrNull(const QString& text);

} // namespace halvo

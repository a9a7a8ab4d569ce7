/*
 * Builds the whole document in memory and writes it as indented UTF-8 text; the helpers turn a
 * missing number or an empty text into null.
 */
#include "text/JsonDocument.h"

#include <QJsonDocument>

namespace halvo {

void WriteJsonDocument(QTextStream& out, const QString& format, const QJsonArray& rows, const QJsonObject& more)
{
    QJsonObject document = more;
    // Inserted after `more` is copied, so these three keys replace fields of the same name in it.
    document.insert(QStringLiteral("format"), format);
    document.insert(QStringLiteral("format_version"), kJsonFormatVersion);
    document.insert(QStringLiteral("rows"), rows);
    out << QString::fromUtf8(QJsonDocument(document).toJson(QJsonDocument::Indented));
    out.flush();
}

QJsonValue JsonNumber(const std::optional<double>& n)
{
    return n ? QJsonValue(*n) : QJsonValue(QJsonValue::Null);
}

QJsonValue JsonNumber(const std::optional<int64_t>& n)
{
    return n ? QJsonValue(qint64(*n)) : QJsonValue(QJsonValue::Null);
}

QJsonValue JsonTextOrNull(const QString& text)
{
    return text.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(text);
}

} // namespace halvo

#pragma once
// The program's JSON documents read back and held against the CSV of the
// same rows.

#include "tests/app/ProgramRunner.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace halvo::test {

// The whole of standard output is one JSON object; its rows.
inline QJsonArray JsonRows(const ProcessRun& run, QJsonObject* document = nullptr)
{
    QJsonParseError error;
    const QJsonDocument parsed = QJsonDocument::fromJson(run.out, &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << qPrintable(error.errorString()) << run.out.constData();
    EXPECT_TRUE(parsed.isObject()) << run.out.constData();
    EXPECT_EQ(parsed.object().value(QStringLiteral("format_version")).toInt(), 1);
    if (document)
        *document = parsed.object();
    return parsed.object().value(QStringLiteral("rows")).toArray();
}

// Field for field: numbers as the CSV writes them (one decimal where it has
// one), null as an empty field. No field here holds a comma.
inline void ExpectJsonHoldsTheCsv(const QJsonArray& rows, const QByteArray& csv)
{
    QList<QByteArray> lines = csv.split('\n');
    lines.removeAll(QByteArray());
    ASSERT_EQ(lines.size(), rows.size() + 1) << csv.constData();
    const QList<QByteArray> header = lines[0].trimmed().split(',');
    for (qsizetype i = 0; i < rows.size(); ++i) {
        const QList<QByteArray> fields = lines[i + 1].trimmed().split(',');
        ASSERT_EQ(fields.size(), header.size());
        const QJsonObject r = rows[i].toObject();
        EXPECT_EQ(r.size(), header.size());
        for (qsizetype c = 0; c < header.size(); ++c) {
            const QString field = QString::fromUtf8(fields[c]);
            const QJsonValue value = r.value(QString::fromLatin1(header[c]));
            QString text = value.toString();
            if (value.isNull())
                text.clear();
            else if (value.isDouble())
                text = field.contains(u'.') ? QString::number(value.toDouble(), 'f', 1) : QString::number(value.toInteger());
            EXPECT_EQ(text, field) << header[c].constData();
        }
    }
}

} // namespace halvo::test

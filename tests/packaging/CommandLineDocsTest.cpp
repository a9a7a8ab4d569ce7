// The bash completion and the manual page against the modes' rows and the
// options (app/modes/): a mode or an option added without them fails here.

#include "app/modes/Mode.h"
#include "app/modes/Options.h"
#include "line/StationConfig.h"

#include <QFile>
#include <QRegularExpression>
#include <QStringList>

#include <gtest/gtest.h>

#include <set>

namespace halvo {
namespace {

QString Read(const char* path)
{
    QFile file(QString::fromLatin1(path));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << path;
    return QString::fromUtf8(file.readAll());
}

// Every word the command line knows: the options and the modes' own words.
std::set<QString> Words()
{
    std::set<QString> words;
    for (const Option& option : Options())
        words.insert(QLatin1String(option.name));
    for (const Mode* mode : Modes())
        if (mode->selector.word)
            words.insert(QLatin1String(mode->selector.word));
    return words;
}

// The words that take a value after them.
std::set<QString> WordsWithValues()
{
    std::set<QString> words;
    for (const Option& option : Options())
        if (option.value)
            words.insert(QLatin1String(option.name));
    for (const Mode* mode : Modes())
        if (mode->selector.word && mode->selector.value)
            words.insert(QLatin1String(mode->selector.word));
    return words;
}

// A synopsis of a row in the manual's markup: options and keywords bold,
// placeholders (capitals) underlined, brackets and bars as they are, a line
// that goes on joined to the one before.
QString ManualSynopsis(const char* synopsis)
{
    static const QRegularExpression token(QStringLiteral("(-{1,2}[a-z][a-z-]*)|([A-Z]+)|([a-z][a-z-]*:?)|(.)"));
    QString text = QStringLiteral("*halvo-loader*");
    if (*synopsis)
        text += u' ';
    const QString plain = QString::fromLatin1(synopsis).replace(u'\n', u' ');
    for (QRegularExpressionMatchIterator it = token.globalMatch(plain); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        if (m.hasCaptured(2))
            text += u'_' + m.captured(2) + u'_';
        else if (m.hasCaptured(4))
            text += m.captured(4);
        else
            text += u'*' + m.captured(0) + u'*';
    }
    return text;
}

// The lines of a manual section, without the blank ones.
QStringList Section(const QString& page, const QString& name)
{
    const qsizetype start = page.indexOf(QStringLiteral("\n# %1\n").arg(name));
    EXPECT_GE(start, 0) << qPrintable(name);
    const qsizetype end = page.indexOf(QStringLiteral("\n# "), start + 1);
    return page.mid(start, end - start).split(u'\n', Qt::SkipEmptyParts).mid(1);
}

TEST(CommandLineDocsTest, TheManualsSynopsisIsTheModesForms)
{
    QStringList forms;
    for (const Mode* mode : Modes())
        for (const UsageForm& form : mode->usage)
            forms << ManualSynopsis(form.synopsis);
    const QString page = Read(HALVO_MANUAL_SOURCE);
    EXPECT_EQ(Section(page, QStringLiteral("SYNOPSIS")).join(u'\n').toStdString(), forms.join(u'\n').toStdString());

    // Every word is described under OPTIONS.
    const QString options = Section(page, QStringLiteral("OPTIONS")).join(u'\n');
    for (const QString& word : Words())
        EXPECT_TRUE(options.contains(u'*' + word + u'*')) << qPrintable(word) << " is not under OPTIONS";
}

TEST(CommandLineDocsTest, TheCompletionOffersEveryWordAndNoOtherAndKnowsWhichTakeAValue)
{
    const QString script = Read(HALVO_COMPLETION_FILE);
    const QRegularExpressionMatch listed =
        QRegularExpression(QStringLiteral("_halvo_loader_options=\"([^\"]*)\"")).match(script);
    ASSERT_TRUE(listed.hasMatch());
    std::set<QString> offered;
    for (const QString& word : listed.captured(1).split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts))
        offered.insert(word);
    std::set<QString> expected = Words();
    expected.insert(QStringLiteral("--"));
    EXPECT_EQ(offered, expected);

    // A word with a value has a branch of its own: after it, the completion
    // offers what the value can be (or nothing), never the options.
    std::set<QString> branched;
    static const QRegularExpression branch(QStringLiteral("^\\s*(--[a-z-]+(?:\\s*\\|\\s*--[a-z-]+)*)\\)\\s*$"),
                                           QRegularExpression::MultilineOption);
    for (QRegularExpressionMatchIterator it = branch.globalMatch(script); it.hasNext();)
        for (const QString& word : it.next().captured(1).split(u'|'))
            branched.insert(word.trimmed());
    for (const QString& word : WordsWithValues())
        EXPECT_TRUE(branched.count(word)) << qPrintable(word) << " has no branch in the completion";
}

// The keys of a station's configuration (line/StationConfig.h): the manual
// names each under --config, and no other, and the example file shows each.
TEST(CommandLineDocsTest, TheManualAndTheExampleNameEveryKeyOfTheStationsConfiguration)
{
    std::set<QString> keys;
    for (const StationConfig::Key& key : StationConfig::Keys())
        keys.insert(QLatin1String(key.name));
    const QString page = Read(HALVO_MANUAL_SOURCE);
    const qsizetype start = page.indexOf(QStringLiteral("\n*--config* _FILE_\n"));
    const qsizetype end = page.indexOf(QStringLiteral("\n*--check-config*\n"), start);
    ASSERT_GE(start, 0);
    ASSERT_GT(end, start);
    std::set<QString> described;
    static const QRegularExpression entry(QStringLiteral("^\t\\*([a-z-]+)\\*$"), QRegularExpression::MultilineOption);
    for (QRegularExpressionMatchIterator it = entry.globalMatch(page.mid(start, end - start)); it.hasNext();)
        described.insert(it.next().captured(1));
    EXPECT_EQ(described, keys);

    const QString example = Read(HALVO_STATION_CONF_EXAMPLE);
    for (const QString& key : keys)
        EXPECT_TRUE(example.contains(QRegularExpression(QStringLiteral("(^|\n)#?%1 = ").arg(key)))) << qPrintable(key);
}

} // namespace
} // namespace halvo

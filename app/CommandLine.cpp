#include "app/CommandLine.h"

#include "app/modes/Mode.h"
#include "app/modes/Options.h"

namespace halvo {

namespace {

// "a", "a or b", "a, b or c".
QString OneOf(const QStringList& items)
{
    if (items.size() < 2)
        return items.join(QString());
    return items.first(items.size() - 1).join(QStringLiteral(", ")) + QStringLiteral(" or ") + items.last();
}

// How the refusal of an option names a mode that takes it: by its word, with
// the file or the option it needs.
QString FormFor(const Mode& mode, const Option& option)
{
    QString form;
    if (mode.selector.word)
        form = QLatin1String(mode.selector.word) + (option.fileOnly ? QStringLiteral(" FILE") : QString());
    else
        form = mode.argument == Argument::None ? QStringLiteral("the window")
               : option.fileOnly               ? QStringLiteral("FILE")
                                               : QStringLiteral("FILE|getversion");
    if (option.onlyWith)
        form += u' ' + QLatin1String(option.onlyWith);
    return form;
}

// "--csv goes with --list or --history", from the rows that take it.
QString GoesWith(const Option& option)
{
    QStringList forms;
    for (const Mode* mode : Modes())
        if (Takes(*mode, QLatin1String(option.name)))
            forms << FormFor(*mode, option);
    return QStringLiteral("%1 goes with %2%3")
        .arg(QLatin1String(option.name), option.fileOnly ? QStringLiteral("a firmware file: ") : QString(),
             OneOf(forms));
}

QString Refused(const Mode& mode, const Option& option)
{
    for (const Refusal& refusal : mode.refuses)
        if (qstrcmp(refusal.option, option.name) == 0)
            return QLatin1String(refusal.why);
    if (option.refusal)
        return QLatin1String(option.refusal);
    return GoesWith(option);
}

// The mode no word chooses: the window without an argument, a batch run with one.
const Mode& LeftOver(bool argument)
{
    for (const Mode* mode : Modes())
        if (!mode->selector.word && (mode->argument == Argument::Required) == argument)
            return *mode;
    Q_UNREACHABLE();
}

// The options given and their relations, for the mode found: the usage error, if any.
std::optional<QString> RefusedOption(const CommandLine& cl)
{
    const Mode& mode = *cl.mode;
    for (const QString& name : cl.options) {
        const Option& option = *FindOption(name);
        if (!Takes(mode, name))
            return Refused(mode, option);
        if (option.fileOnly && IsGetVersionKeyword(cl.argument))
            return QStringLiteral("%1 %2: getversion programs none").arg(name, QLatin1String(option.fileOnly));
        if (option.onlyWith && !cl.options.contains(QLatin1String(option.onlyWith)))
            return GoesWith(option);
        if (option.excludes && cl.options.contains(QLatin1String(option.excludes)))
            return QLatin1String(option.excludedWhy);
    }
    for (const char* required : mode.required)
        if (!cl.options.contains(QLatin1String(required)))
            return QLatin1String(mode.needs);
    return mode.check ? mode.check(cl) : std::nullopt;
}

} // namespace

CommandLine ParseCommandLine(const QStringList& arguments)
{
    CommandLine cl;
    auto fail = [&cl](const QString& why) {
        cl.error = why;
        return cl;
    };

    const Mode* chosen = nullptr;     // by a word of its own
    const Mode* byOption = nullptr;   // by a word that is also an option: when no other word chooses
    QString optionValue;
    // An option whose value was left out because its word may also choose a
    // mode without one: a usage error unless that mode is the one chosen.
    const Option* valueless = nullptr;
    qsizetype i = 0;
    for (; i < arguments.size(); ++i) {
        const QString arg = arguments[i];
        if (arg == QLatin1String("--")) {
            ++i;
            break;
        }
        // "--name VALUE" or "--name=VALUE".
        const qsizetype eq = arg.startsWith(QLatin1String("--")) ? arg.indexOf(u'=') : -1;
        const QString name = eq < 0 ? arg : arg.left(eq);
        const Mode* chooses = ModeChosenBy(name);
        const Option* option = FindOption(name);
        if (!chooses && !option) {
            if (!arg.startsWith(QLatin1String("--")))
                break;
            return fail(QStringLiteral("unknown option %1").arg(name));
        }
        if (chooses && chooses->wins) {
            cl.mode = chooses;
            return cl;
        }
        const char* valueName = option ? option->value : chooses->selector.value;
        const char* needs = option ? option->needs : chooses->selector.needs;
        // A mode's word whose value may be left out takes none before an option.
        const bool mayGoWithout = chooses && chooses->selector.valueOptional;
        auto isWord = [](const QString& next) {
            const QString word = next.left(next.indexOf(u'='));
            return next.startsWith(QLatin1String("--")) && (FindOption(word) || ModeChosenBy(word));
        };
        std::optional<QString> value;
        if (eq >= 0)
            value = arg.mid(eq + 1);
        else if (valueName && i + 1 < arguments.size() && !(mayGoWithout && isWord(arguments[i + 1])))
            value = arguments[++i];
        if (valueName && !value && !mayGoWithout)
            return fail(QLatin1String(needs));

        if (option) {
            QString why;
            if (value || !valueName) {
                if (!option->take(cl, valueName ? *value : QString(), &why))
                    return fail(why.isEmpty() ? QLatin1String(needs) : why);
            } else {
                valueless = option;
            }
            cl.options << name;
            if (chooses) {
                byOption = chooses;
                optionValue = value.value_or(QString());
            }
            continue;
        }
        if (chooses->selector.take && !chooses->selector.take(cl, value.value_or(QString())))
            return fail(QLatin1String(needs));
        if (chosen)
            return fail(QStringLiteral("%1 cannot be combined with the option before it").arg(name));
        chosen = chooses;
    }

    const bool argument = i < arguments.size();
    if (chosen) {
        cl.mode = chosen;
    } else if (byOption) {
        // Its word was read as an option; its value is this mode's now.
        cl.mode = byOption;
        cl.options.removeAll(QLatin1String(byOption->selector.word));
        byOption->selector.take(cl, optionValue);
        if (argument && byOption->extraArgument)
            return fail(QString::fromLatin1(byOption->extraArgument).arg(arguments[i]));
    } else {
        cl.mode = &LeftOver(argument);
    }

    if (valueless && cl.mode != byOption)
        return fail(QLatin1String(valueless->needs));
    if (cl.mode->argument == Argument::Required) {
        if (!argument)
            return fail(QLatin1String(cl.mode->needs));
        cl.argument = arguments[i];
    }
    if (const std::optional<QString> why = RefusedOption(cl))
        return fail(*why);
    return cl;
}

ReleaseSettings ReleaseSettingsOf(const CommandLine& cl)
{
    ReleaseSettings settings = ReleaseSettings::FromConfiguration();
    settings.signature = cl.signature;
    settings.keyFiles = cl.trustedKeys;
    settings.requireSignature = settings.requireSignature || cl.requireSignature;
    settings.allowOlder = settings.allowOlder || cl.allowOlder;
    return settings;
}

namespace {

// The codes LdrError.txt can hold, each with its explanation wrapped to the
// help's width under its own indent.
QString ResultCodesHelp()
{
    constexpr qsizetype kWidth = 86;
    QString text;
    for (const ResultCodeInfo& info : kResultCodes) {
        if (!info.inErrorFile)
            continue;
        QString line = QStringLiteral("%1  ").arg(int(info.code), 4);
        for (const QString& word : QString::fromLatin1(info.explanation).split(u' ')) {
            if (line.size() + word.size() + 1 > kWidth && !line.trimmed().isEmpty() && !line.endsWith(QLatin1String("  "))) {
                text += line + u'\n';
                line = QString(6, u' ');
            }
            if (!line.endsWith(u' '))
                line += u' ';
            line += word;
        }
        text += line + u'\n';
    }
    return text;
}

// Two columns: `left` indented by two, `right` from column `at` on, each
// further line of `right` under it. A `left` that reaches the column or goes
// on to a second line puts `right` on the next line, or with `besides` two
// blanks after it.
QString Columns(const QString& left, const QString& right, qsizetype at, bool besides = false)
{
    QString text = QStringLiteral("  ") + left;
    if (!text.contains(u'\n') && text.size() + 2 <= at)
        text += QString(at - text.size(), u' ');
    else if (besides)
        text += QStringLiteral("  ");
    else
        text += u'\n' + QString(at, u' ');
    return text + right.split(u'\n').join(u'\n' + QString(at, u' ')) + u'\n';
}

// Every mode's forms, as the modes' rows give them.
QString FormsHelp()
{
    constexpr qsizetype kAt = 38;
    QString text;
    for (const Mode* mode : Modes()) {
        for (const UsageForm& form : mode->usage) {
            // A synopsis that goes on does so under its first word.
            const QString synopsis = QString::fromLatin1(form.synopsis).replace(u'\n', QStringLiteral("\n               "));
            text += Columns(QStringLiteral("halvo-loader ") + synopsis, QString::fromLatin1(form.what), kAt);
        }
    }
    return text;
}

QString OptionsHelp()
{
    constexpr qsizetype kAt = 18;
    QString text;
    for (const Option& option : Options()) {
        QString name = QLatin1String(option.name);
        if (option.value)
            name += u' ' + QLatin1String(option.value);
        text += Columns(name, QString::fromLatin1(option.help), kAt, true);
    }
    return text + Columns(QStringLiteral("--"), QStringLiteral("the end of the options"), kAt);
}

} // namespace

QString UsageText()
{
    return QStringLiteral("Usage:\n") + FormsHelp() +
           QStringLiteral("\nOptions (before FILE or getversion):\n") + OptionsHelp() +
           QStringLiteral(
        "\n"
        "Result codes, in LdrError.txt in the working folder:\n") +
           ResultCodesHelp() +
           QStringLiteral(
        "AmpVersion.txt (getversion): the versions, one per line, or -1, -3, -5 or -6 (the\n"
        "USB interface firmware is older than 1.0).\n"
        "\n"
        "Exit status: 0 when the job did what was asked, 1 for any other result code, 2 for\n"
        "a usage error or a run that ended without a result. The window exits with 0.\n"
        "--list exits with 1 when no amplifier is present; --all with 0 only when every\n"
        "amplifier's job did what was asked. --all writes GangResult.csv into the working\n"
        "folder: port,result,meaning,usb_serial,amp_serial,version_before,version_after,seconds.\n"
        "--station exits with 0 when every job of the shift did what was asked, 1 otherwise\n"
        "(also when none ran); it appends one line per finished job to StationLog.csv in the\n"
        "working folder: the columns of GangResult.csv and started (UTC). A first Ctrl-C or\n"
        "SIGTERM stops it (no new job, the running ones end), a second aborts them (-4).\n"
        "\n"
        "The start message: parameter 0 runs the load-and-program job, 1 gives an amplifier\n"
        "without a serial number a new one. Other programs of the same user send it with\n"
        "--post-start-job N, or as the line \"WM_START_JOB N\" on the socket\n"
        "$XDG_RUNTIME_DIR/halvo-loader.sock; a program started with --amp SELECTOR listens\n"
        "on $XDG_RUNTIME_DIR/halvo-loader@SELECTOR.sock instead.\n"
        "\n"
        "Files: the result files lie in the working folder; KOVUpgrade.up is looked for\n"
        "beside the program, then in the installed data folder (share/halvo-loader); the\n"
        "window position is kept in halvo-loader.ini beside the program, or in the user's\n"
        "configuration folder. Every job is kept in the history, an SQLite database:\n"
        "history.sqlite in the user's data folder, or the file HALVO_HISTORY names. With\n"
        "HALVO_HISTORY=postgresql://USER[:PASSWORD]@HOST[:PORT]/DB[?sslmode=...] the rows\n"
        "are also forwarded to that central history (--history reads it, --local this\n"
        "station's; HALVO_HISTORY_LOCAL places the local file, HALVO_STATION names the\n"
        "station, default the host name). The same keys \"history\" and \"station\" may\n"
        "stand in ~/.config/halvo-loader/halvo-loader.conf; the environment wins.\n"
        "--history --stats: done is result 0, failed any other result, unfinished no\n"
        "result yet; the yield is done of done and failed, the median that of the done\n"
        "jobs' seconds; without --by, one line for all. --history --sync exits with 0\n"
        "when every row was sent, 1 when the central history cannot be reached.\n"
        "HALVO_SIM=1 runs against the simulated amplifier; HALVO_SIM=amps=N,K:knob,...\n"
        "simulates N amplifiers on ports sim-1 ... sim-N.\n");
}

} // namespace halvo

/*
 * Converts job events to lines of text and back. The Of functions build a StatusLine with just the
 * fields its kind uses, FormatStatusLine writes it, and ParseStatusLine checks the text strictly
 * before it builds the same value again. The port variants wrap these two with a leading port
 * name. Both directions read the same name tables, so a word changed there changes for writer and
 * reader alike.
 */
#include "core/StatusLine.h"

#include <charconv>

namespace halvo {

namespace {

// In the order of the Phase enumerators: the position is the value. PhaseName indexes the table
// and Named casts the index back, so a new phase goes in at the same place in both.
constexpr std::array<const char*, 8> kPhaseNames = {"start",       "versions",  "upgrade",   "loading",
                                                    "programming", "verifying", "finishing", "serial"};
constexpr std::array<const char*, 3> kVersionNames = {"micro", "flash", "boot"};

struct KindWord {
    StatusLine::Kind kind;
    const char* word;
};
// Also in enumerator order, because FormatStatusLine indexes it by kind; the parser searches it by
// word instead.
constexpr std::array<KindWord, 6> kKinds = {{{StatusLine::Kind::Phase, "phase"},
                                             {StatusLine::Kind::Progress, "progress"},
                                             {StatusLine::Kind::Version, "version"},
                                             {StatusLine::Kind::Serial, "serial"},
                                             {StatusLine::Kind::Result, "result"},
                                             {StatusLine::Kind::InUse, "in-use"}}};

// Matches whole names in exact case and gives the index as the enumerator: "loading" is found at
// index 3, which is Phase::Loading. An unknown name gives nullopt.
template <typename E, size_t N> std::optional<E> Named(const std::array<const char*, N>& names, std::string_view name)
{
    for (size_t i = 0; i < N; ++i)
        if (name == names[i])
            return E(i);
    return std::nullopt;
}

// The whole text must be one number that fits an int. from_chars skips no blanks and takes no plus
// sign, and the end check refuses leftovers such as the x in "370x".
std::optional<int> Integer(std::string_view text)
{
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty())
        return std::nullopt;
    return value;
}

// Line ends are stripped only at the back, where a line read with its CR LF carries them.
std::string_view Trimmed(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

} // namespace

const char* PhaseName(Phase phase)
{
    return kPhaseNames[size_t(phase)];
}

std::optional<Phase> PhaseNamed(std::string_view name)
{
    return Named<Phase>(kPhaseNames, name);
}

const char* VersionName(VersionKind kind)
{
    return kVersionNames[size_t(kind)];
}

std::optional<VersionKind> VersionNamed(std::string_view name)
{
    return Named<VersionKind>(kVersionNames, name);
}

StatusLine StatusLine::OfPhase(Phase p)
{
    StatusLine l;
    l.kind = Kind::Phase;
    l.phase = p;
    return l;
}

StatusLine StatusLine::OfProgress(int position)
{
    StatusLine l;
    l.kind = Kind::Progress;
    l.progress = position;
    return l;
}

StatusLine StatusLine::OfVersion(VersionKind v, std::string text)
{
    StatusLine l;
    l.kind = Kind::Version;
    l.version = v;
    l.text = std::move(text);
    return l;
}

// Each byte gives two upper-case digits, high half first: 0x3F becomes "3F". The parser accepts no
// lower-case digits, so the two must agree.
StatusLine StatusLine::OfSerial(const Guid& number)
{
    static const char* digits = "0123456789ABCDEF";
    StatusLine l;
    l.kind = Kind::Serial;
    for (uint8_t b : number) {
        l.text += digits[b >> 4];
        l.text += digits[b & 15];
    }
    return l;
}

StatusLine StatusLine::OfResult(int code)
{
    StatusLine l;
    l.kind = Kind::Result;
    l.code = code;
    return l;
}

StatusLine StatusLine::OfInUse(int pid)
{
    StatusLine l;
    l.kind = Kind::InUse;
    l.code = pid;
    return l;
}

std::string FormatStatusLine(const StatusLine& line)
{
    const std::string word = kKinds[size_t(line.kind)].word;
    switch (line.kind) {
    case StatusLine::Kind::Phase:
        return word + " " + PhaseName(line.phase);
    case StatusLine::Kind::Progress:
        return word + " " + std::to_string(line.progress) + "/1000";
    case StatusLine::Kind::Version:
        return word + " " + VersionName(line.version) + " " + line.text;
    case StatusLine::Kind::Serial:
        return word + " " + line.text;
    case StatusLine::Kind::Result:
    case StatusLine::Kind::InUse:
        return word + " " + std::to_string(line.code);
    }
    return word;
}

// Splits at the first blank into the kind's word and the rest, and each kind then checks its own
// rest. Anything that does not fit gives nullopt, not a partly filled line.
std::optional<StatusLine> ParseStatusLine(std::string_view text)
{
    text = Trimmed(text);
    const size_t space = text.find(' ');
    const std::string_view word = text.substr(0, space);
    // A word without a blank leaves the rest empty, which the cases below refuse like other bad
    // values.
    const std::string_view rest = space == std::string_view::npos ? std::string_view() : text.substr(space + 1);
    for (const KindWord& k : kKinds) {
        if (word != k.word)
            continue;
        switch (k.kind) {
        case StatusLine::Kind::Phase:
            if (const auto p = PhaseNamed(rest))
                return StatusLine::OfPhase(*p);
            return std::nullopt;
        case StatusLine::Kind::Progress: {
            const size_t slash = rest.find('/');
            const auto n = Integer(rest.substr(0, slash));
            // Without a slash, Integer saw the whole rest and may have succeeded, so the missing
            // slash is tested before slash + 1 is used. "370/1000" gives 370; "370/100" and
            // "1001/1000" are refused.
            if (!n || slash == std::string_view::npos || rest.substr(slash + 1) != "1000" || *n < 0 || *n > 1000)
                return std::nullopt;
            return StatusLine::OfProgress(*n);
        }
        case StatusLine::Kind::Version: {
            // Only the first blank separates, so the version text may hold blanks itself; it may
            // also be missing, which gives an empty text.
            const size_t gap = rest.find(' ');
            const auto v = VersionNamed(rest.substr(0, gap));
            if (!v)
                return std::nullopt;
            return StatusLine::OfVersion(*v, gap == std::string_view::npos ? std::string() : std::string(rest.substr(gap + 1)));
        }
        case StatusLine::Kind::Serial: {
            if (rest.size() != 32 || rest.find_first_not_of("0123456789ABCDEF") != std::string_view::npos)
                return std::nullopt;
            // Filled in by hand because OfSerial takes the number's bytes, while here the digits
            // are already in their final form.
            StatusLine l;
            l.kind = StatusLine::Kind::Serial;
            l.text = std::string(rest);
            return l;
        }
        case StatusLine::Kind::Result:
            if (const auto code = Integer(rest))
                return StatusLine::OfResult(*code);
            return std::nullopt;
        case StatusLine::Kind::InUse:
            // Zero is let through because it is the agreed value for a holder that cannot be told.
            if (const auto pid = Integer(rest); pid && *pid >= 0)
                return StatusLine::OfInUse(*pid);
            return std::nullopt;
        }
    }
    return std::nullopt;
}

// The port is written unchecked: a blank in it would make ParsePortStatusLine cut it short and
// misread the remainder.
std::string FormatPortStatusLine(std::string_view port, const StatusLine& line)
{
    return std::string(port) + " " + FormatStatusLine(line);
}

// "sim-2 progress 370/1000" splits at the first blank into the port "sim-2" and a line for
// ParseStatusLine. A bad line makes the whole result nullopt, so no port comes back without its
// event.
std::optional<PortStatusLine> ParsePortStatusLine(std::string_view text)
{
    text = Trimmed(text);
    const size_t space = text.find(' ');
    if (space == 0 || space == std::string_view::npos)
        return std::nullopt;
    const std::optional<StatusLine> line = ParseStatusLine(text.substr(space + 1));
    if (!line)
        return std::nullopt;
    return PortStatusLine{std::string(text.substr(0, space)), *line};
}

} // namespace halvo

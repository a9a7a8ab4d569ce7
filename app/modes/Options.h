#pragma once
// The options of the command line, each declared once: its name, its value
// and how that is read into the command line, its lines in --help, and what
// it goes with beyond the modes that name it (app/modes/Mode.h).

#include <QString>

#include <span>

namespace halvo {

struct CommandLine;

struct Option {
    const char* name;                  // "--amp"
    const char* value;                 // what follows it ("SELECTOR"); none for a word alone
    const char* needs;                 // said when the value is missing, or cannot be taken and `take` says no more
    // Keeps the value (empty for a word alone) in the command line; false,
    // with `why` when there is more to say than `needs`, when it cannot be taken.
    bool (*take)(CommandLine& cl, const QString& value, QString* why);
    const char* help;                  // its lines under "Options" in --help, a line break between them
    const char* refusal = nullptr;     // said when the mode does not take it, instead of "goes with ..."
    const char* fileOnly = nullptr;    // what it does with the firmware file: refused with getversion
    const char* onlyWith = nullptr;    // another option it goes with, and only with it
    const char* excludes = nullptr;    // another option it never goes with,
    const char* excludedWhy = nullptr; // and why
};

std::span<const Option> Options();
const Option* FindOption(const QString& name);

} // namespace halvo

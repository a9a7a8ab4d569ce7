/*
 * Lets several processes share one simulated bus through a folder holding two files: one written
 * once with the start time and the knob text, and a journal that grows line by line.
 * ForThisProcess joins the folder named in the environment, or founds a new one and puts its name
 * there for child processes to inherit. From then on append adds a line and readNew returns the
 * lines that arrived since its last call, this process's own included. The founding object deletes
 * the folder when destroyed; joined ones leave it alone.
 */
#include "sim/SimBus.h"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <signal.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace halvo::sim {

namespace {

constexpr const char* kBusFile = "bus";
constexpr const char* kJournalFile = "journal";

// Reads errno, so call it before anything else can overwrite the failed call's value.
std::string Why(const std::string& what)
{
    return what + ": " + std::strerror(errno);
}

// A write may take only part of the data, so this repeats from where the last one stopped.
bool WriteAll(int fd, const std::string& data)
{
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}

// An empty file gives an empty string; nullopt means that opening or reading failed.
std::optional<std::string> ReadSmallFile(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    std::string data;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ::close(fd);
            return n == 0 ? std::optional(data) : std::nullopt;
        }
        data.append(buffer, size_t(n));
    }
}

// The bus's own file: the moment it started, in the steady clock's
// nanoseconds, on the first line; the knob text after it.
std::string BusFileText(SimBus::TimePoint origin, const std::string& knobs)
{
    // An origin 5 s into the clock gives "5000000000", a newline, then the knobs. Join splits at
    // the first newline, so the knobs may contain more.
    return std::to_string(origin.time_since_epoch() / std::chrono::nanoseconds(1)) + "\n" + knobs;
}

} // namespace

SimBus::SimBus(std::string folder, TimePoint origin, bool founder)
    : folder_(std::move(folder)), origin_(origin), founder_(founder)
{
}

// rmdir removes only an empty folder, so both files have to go first.
SimBus::~SimBus()
{
    if (!founder_)
        return;
    ::unlink(journalPath().c_str());
    ::unlink((folder_ + "/" + kBusFile).c_str());
    ::rmdir(folder_.c_str());
}

std::string SimBus::journalPath() const { return folder_ + "/" + kJournalFile; }

std::unique_ptr<SimBus> SimBus::Found(const std::string& parent, const std::string& knobs, TimePoint origin,
                                      std::string* error)
{
    auto fail = [error](std::string problem) -> std::unique_ptr<SimBus> {
        if (error)
            *error = std::move(problem);
        return nullptr;
    };
    // mkdtemp replaces the six X in place, so afterwards pattern is the real folder name.
    std::string pattern = parent + "/halvo-sim-XXXXXX";
    if (!::mkdtemp(pattern.data()))
        return fail(Why("cannot make a folder for the simulated bus under " + parent));
    // From here on the folder is the bus's: it goes again if the rest fails.
    std::unique_ptr<SimBus> bus(new SimBus(pattern, origin, true));

    // Whoever finds the bus file finds it whole.
    const std::string busPath = bus->folder_ + "/" + kBusFile;
    // The text is written under another name and renamed within the folder, which makes it appear
    // in one step.
    const std::string draft = busPath + ".new";
    const int fd = ::open(draft.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return fail(Why("cannot write " + draft));
    const bool written = WriteAll(fd, BusFileText(origin, knobs));
    ::close(fd);
    if (!written || ::rename(draft.c_str(), busPath.c_str()) != 0) {
        // The message is built before unlink, which could change errno.
        const std::string problem = Why("cannot write " + busPath);
        ::unlink(draft.c_str());
        return fail(problem);
    }
    const int journal = ::open(bus->journalPath().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (journal < 0)
        return fail(Why("cannot make " + bus->journalPath()));
    ::close(journal);
    return bus;
}

std::unique_ptr<SimBus> SimBus::Join(const std::string& folder, const std::string& knobs, std::string* error)
{
    auto fail = [error, &folder](const std::string& problem) -> std::unique_ptr<SimBus> {
        if (error)
            *error = folder + " is no simulated bus to join: " + problem;
        return nullptr;
    };
    struct stat info {};
    // lstat does not follow a symbolic link, so a link to a folder is refused too.
    if (::lstat(folder.c_str(), &info) != 0)
        return fail(std::strerror(errno));
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::getuid())
        return fail("not a folder of this user's own");
    const std::optional<std::string> text = ReadSmallFile(folder + "/" + kBusFile);
    if (!text)
        return fail(Why(std::string("cannot read its ") + kBusFile));
    const size_t lineEnd = text->find('\n');
    int64_t ns = 0;
    const char* first = text->data();
    // Without a newline the range is empty, so parsing fails instead of running past the text.
    const char* last = first + (lineEnd == std::string::npos ? 0 : lineEnd);
    auto [end, ec] = std::from_chars(first, last, ns);
    // The number must fill the whole line: "12x" stops at the x and is refused.
    if (lineEnd == std::string::npos || ec != std::errc() || end != last)
        return fail(std::string("its ") + kBusFile + " file is garbled");
    if (text->compare(lineEnd + 1, std::string::npos, knobs) != 0)
        return fail("it was made for other knobs");
    // Made as a non-founder, so failing the check below does not delete another process's folder.
    std::unique_ptr<SimBus> bus(
        new SimBus(folder, TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::nanoseconds(ns))),
                   false));
    if (::access(bus->journalPath().c_str(), W_OK) != 0)
        return fail(Why(std::string("its ") + kJournalFile));
    return bus;
}

std::unique_ptr<SimBus> SimBus::ForThisProcess(const std::string& knobs, TimePoint now, std::string* error)
{
    if (const char* named = std::getenv(kEnvironmentName); named && *named) {
        // A bus named for other knobs (or gone with its maker) is not this
        // run's: this process begins a bus of its own.
        if (auto bus = Join(named, knobs, nullptr))
            return bus;
    }
    std::string parent = "/tmp";
    for (const char* name : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
        if (const char* value = std::getenv(name); value && *value) {
            parent = value;
            break;
        }
    }
    auto bus = Found(parent, knobs, now, error);
    // Overwrites a name that could not be joined, so children find this bus.
    if (bus)
        ::setenv(kEnvironmentName, bus->folder().c_str(), 1);
    return bus;
}

bool SimBus::append(const std::string& line)
{
    // No O_CREAT: once the founder has removed the journal, append fails rather than making a new
    // one.
    const int fd = ::open(journalPath().c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0)
        return false;
    // One write: appends of other processes land before or after it, never inside.
    const std::string whole = line + "\n";
    const ssize_t n = ::write(fd, whole.data(), whole.size());
    ::close(fd);
    return n == ssize_t(whole.size());
}

// readTo_ is the file offset already consumed, and unfinished_ keeps the bytes after the last
// newline. If the journal holds "a\nb", this returns "a" and keeps "b"; when "c\n" follows, the
// next call returns "bc".
std::vector<std::string> SimBus::readNew()
{
    std::vector<std::string> lines;
    struct stat info {};
    if (::stat(journalPath().c_str(), &info) != 0 || info.st_size <= readTo_)
        return lines;
    const int fd = ::open(journalPath().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return lines;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::pread(fd, buffer, sizeof buffer, readTo_);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        readTo_ += n;
        unfinished_.append(buffer, size_t(n));
    }
    ::close(fd);
    size_t start = 0;
    for (size_t end; (end = unfinished_.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(unfinished_.substr(start, end - start));
    unfinished_.erase(0, start);
    return lines;
}

// The process id and a running count, such as "4711.2" for the second name made in process 4711.
// The atomic counter keeps names distinct across threads.
std::string SimBus::NewHolderName()
{
    static std::atomic<int> counted{0};
    return std::to_string(::getpid()) + "." + std::to_string(++counted);
}

// Takes the digits before the dot, so "4711.2" asks about process 4711. True is no proof, since
// the system may have given the number to another process.
bool SimBus::HolderMayBeRunning(const std::string& holder)
{
    const std::string_view number = std::string_view(holder).substr(0, holder.find('.'));
    pid_t pid = 0;
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), pid);
    // Zero and negative numbers are refused because kill would take them as process groups.
    if (ec != std::errc() || end != number.data() + number.size() || pid <= 0)
        return false;
    if (pid == ::getpid())
        return true;
    // EPERM: a process runs under that number, one that is not ours to signal.
    return ::kill(pid, 0) == 0 || errno == EPERM;
}

} // namespace halvo::sim

// The folder that makes one simulated bus of the processes of a run: made by
// the first, named in the environment, joined by the others, gone with the first.

#include "sim/SimBus.h"
#include "SimTestHost.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace halvo::sim::test {
namespace {

namespace fs = std::filesystem;

// Sets an environment variable for the test's time, and puts it back after.
class EnvironmentVariable {
public:
    // Keeps only the pointer to the name, so the name must outlive the object; a literal or a
    // constant does. A null value stands for no variable at all, which is not the same as an empty
    // one.
    EnvironmentVariable(const char* name, const char* value) : name_(name)
    {
        // The old value is copied before the change, because setenv or unsetenv may overwrite the
        // text that getenv points to.
        if (const char* was = std::getenv(name))
            was_ = was;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    // An optional tells a variable that was unset from one that was empty, so each goes back to
    // what it was. This also undoes what the code under test wrote to the same variable in the
    // meantime.
    ~EnvironmentVariable()
    {
        if (was_)
            ::setenv(name_, was_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> was_;
};

// Has digits down to the last nanosecond, so a start that was rounded on its way to a joining
// process would fail the comparison.
const SimBus::TimePoint kSomeMoment = SimBus::TimePoint{} + std::chrono::nanoseconds(123456789012345);

TEST(SimBusFolder, TheFirstProcessMakesItTheOthersJoinIt)
{
    TempFolder runtime("halvo-sim-bus-runtime");
    EnvironmentVariable xdg("XDG_RUNTIME_DIR", runtime.path.c_str());
    // Unset at first, so that the first call finds no bus to join and has to make one.
    // ForThisProcess then sets the variable itself, and the destructor clears that again for the
    // tests that follow.
    EnvironmentVariable named(SimBus::kEnvironmentName, nullptr);

    std::string error;
    auto first = SimBus::ForThisProcess("amps=2", kSomeMoment, &error);
    ASSERT_TRUE(first) << error;
    EXPECT_TRUE(first->founder());
    EXPECT_EQ(fs::path(first->folder()).parent_path(), runtime.path) << "under the runtime folder";
    EXPECT_EQ(first->origin(), kSomeMoment);
    ASSERT_TRUE(std::getenv(SimBus::kEnvironmentName));
    EXPECT_EQ(std::string(std::getenv(SimBus::kEnvironmentName)), first->folder())
        << "named for the processes this one starts";
    struct stat info {};
    ASSERT_EQ(::stat(first->folder().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u) << "private to the user";

    // A process started later, with the same knobs: the same bus and its start.
    auto second = SimBus::ForThisProcess("amps=2", kSomeMoment + std::chrono::seconds(5), &error);
    ASSERT_TRUE(second) << error;
    EXPECT_FALSE(second->founder());
    EXPECT_EQ(second->folder(), first->folder());
    EXPECT_EQ(second->origin(), kSomeMoment);

    // Other knobs make another run: a bus of its own, named for its children.
    auto other = SimBus::ForThisProcess("amps=3", kSomeMoment, &error);
    ASSERT_TRUE(other) << error;
    EXPECT_TRUE(other->founder());
    EXPECT_NE(other->folder(), first->folder());
    EXPECT_EQ(std::string(std::getenv(SimBus::kEnvironmentName)), other->folder());
    // The path is copied out because the object that holds it is gone after the reset, while the
    // check on the disk comes later.
    const std::string otherFolder = other->folder();
    other.reset();
    EXPECT_FALSE(fs::exists(otherFolder));

    const std::string folder = first->folder();
    second.reset();
    EXPECT_TRUE(fs::exists(folder)) << "a process that joined leaves the bus to the others";
    first.reset();
    EXPECT_FALSE(fs::exists(folder)) << "gone with the process that made it";
    // Two buses were made under this folder, and both founders have ended; whatever either left
    // behind would show here.
    EXPECT_TRUE(fs::is_empty(runtime.path));

    // The bus named is gone: the next process begins one.
    auto fresh = SimBus::ForThisProcess("amps=2", kSomeMoment, &error);
    ASSERT_TRUE(fresh) << error;
    EXPECT_TRUE(fresh->founder());
}

TEST(SimBusFolder, JoinRefusesWhatIsNoBusOfThisRun)
{
    TempFolder parent("halvo-sim-bus-join");
    std::string error;
    auto bus = SimBus::Found(parent.path, "amps=2,2:reject", kSomeMoment, &error);
    ASSERT_TRUE(bus) << error;
    const fs::path plainFile = parent.path / "plain";
    std::ofstream(plainFile) << "x";

    struct Case {
        std::string folder;
        std::string knobs;
        const char* why;
    };
    // Each case changes one thing against the call after the loop that succeeds. The second
    // differs by a trailing comma alone, so even knobs that differ this little are refused. The
    // last folder exists but is only the parent of a bus.
    const Case cases[] = {
        {bus->folder(), "amps=2", "made for other knobs"},
        {bus->folder(), "amps=2,2:reject,", "made for other knobs"},
        {(parent.path / "missing").string(), "amps=2,2:reject", "No such file"},
        {plainFile.string(), "amps=2,2:reject", "not a folder"},
        {parent.path.string(), "amps=2,2:reject", "cannot read its bus"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder + " / " + c.knobs);
        // Cleared for each case, so that the text of the case before cannot satisfy the searches
        // below.
        error.clear();
        EXPECT_FALSE(SimBus::Join(c.folder, c.knobs, &error));
        EXPECT_NE(error.find(c.folder + " is no simulated bus to join"), std::string::npos) << error;
        EXPECT_NE(error.find(c.why), std::string::npos) << error;
    }
    EXPECT_TRUE(SimBus::Join(bus->folder(), "amps=2,2:reject", &error)) << error;

    // Found makes its own folder but not the one above it: a missing parent is an error and is not
    // created.
    EXPECT_FALSE(SimBus::Found((parent.path / "missing").string(), "1", kSomeMoment, &error));
    EXPECT_NE(error.find("cannot make a folder for the simulated bus under"), std::string::npos) << error;
}

TEST(SimBusJournal, EveryProcessReadsEveryLineInTheOrderWritten)
{
    TempFolder parent("halvo-sim-bus-journal");
    std::string error;
    auto first = SimBus::Found(parent.path, "1", kSomeMoment, &error);
    ASSERT_TRUE(first) << error;
    auto second = SimBus::Join(first->folder(), "1", &error);
    ASSERT_TRUE(second) << error;

    EXPECT_TRUE(second->readNew().empty());
    ASSERT_TRUE(first->append("10 1.1 taken 1"));
    ASSERT_TRUE(second->append("20 2.1 restart 1"));
    ASSERT_TRUE(first->append("30 1.1 ended"));
    const std::vector<std::string> all{"10 1.1 taken 1", "20 2.1 restart 1", "30 1.1 ended"};
    EXPECT_EQ(first->readNew(), all) << "its own lines too";
    EXPECT_EQ(second->readNew(), all);
    EXPECT_TRUE(second->readNew().empty()) << "only what is new";

    // A line whose writer is still at it waits for its end.
    {
        std::ofstream raw(fs::path(first->folder()) / "journal", std::ios::app);
        // The flush hands the half line to the system; without it the text could stay in the
        // stream's buffer, and the reader would find nothing for the wrong reason.
        raw << "40 3.1 le" << std::flush;
        EXPECT_TRUE(second->readNew().empty());
        raw << "ft 1\n50 3.1 plu" << std::flush;
        EXPECT_EQ(second->readNew(), std::vector<std::string>{"40 3.1 left 1"});
        raw << "gged 1\n" << std::flush;
    }
    EXPECT_EQ(second->readNew(), std::vector<std::string>{"50 3.1 plugged 1"});

    // The founder's end removes the folder under the process that joined. From then on its append
    // reports false and its read gives nothing, and neither throws.
    first.reset();
    EXPECT_FALSE(second->append("60 2.1 left 1")) << "the bus went with the process that made it";
    EXPECT_TRUE(second->readNew().empty());
}

TEST(SimBusHolders, NamesAreUniqueAndEndWithTheirProcess)
{
    std::set<std::string> names;
    // A set drops duplicates, so five names remain only if all five differ, although one process
    // made them.
    for (int i = 0; i < 5; ++i)
        names.insert(SimBus::NewHolderName());
    EXPECT_EQ(names.size(), 5u);
    for (const std::string& name : names) {
        EXPECT_EQ(name.substr(0, name.find('.')), std::to_string(::getpid()));
        EXPECT_TRUE(SimBus::HolderMayBeRunning(name));
    }

    // A process that has ended and been waited for.
    const pid_t child = ::fork();
    // _exit ends the child at once, without running the exit handlers and buffered output it
    // inherited from the test program.
    if (child == 0)
        ::_exit(0);
    ASSERT_GT(child, 0);
    // Until it is waited for, an ended child stays in the process table and its number still looks
    // taken, so the wait must come before the check.
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    EXPECT_FALSE(SimBus::HolderMayBeRunning(std::to_string(child) + ".1"));
    EXPECT_TRUE(SimBus::HolderMayBeRunning("1.1")) << "process 1 always runs";
    // None of these has a whole positive number before the dot: nothing at all, a letter, a minus
    // sign, zero, and digits followed by a letter. Each counts as not running.
    for (const char* garbled : {"", "x.1", "-5.1", "0.1", "12x.1"})
        EXPECT_FALSE(SimBus::HolderMayBeRunning(garbled)) << garbled;
}

} // namespace
} // namespace halvo::sim::test

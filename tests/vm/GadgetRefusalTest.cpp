// halvo-amp-gadget refuses what it cannot do before it touches configfs, each
// with its exit status and a line that says why: the harness shows that line
// when a case's gadget does not start.

#include "tests/support/TextFiles.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

struct Outcome {
    int exitCode = -1;
    std::string err;
};

Outcome RunGadget(const std::vector<std::string>& args)
{
    char pattern[] = "/tmp/halvo-gadget-test.XXXXXX";
    const std::string dir = mkdtemp(pattern);
    const std::string errPath = dir + "/stderr.txt";
    const pid_t child = fork();
    if (child == 0) {
        std::vector<char*> argv{const_cast<char*>(HALVO_GADGET_PATH)};
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        if (!freopen(errPath.c_str(), "w", stderr) || !freopen("/dev/null", "w", stdout))
            _exit(127);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    Outcome outcome{WIFEXITED(status) ? WEXITSTATUS(status) : -1, halvo::test::ReadFile(errPath)};
    std::filesystem::remove_all(dir);
    return outcome;
}

TEST(GadgetRefusal, SaysWhyAndTouchesNothing)
{
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        const char* says;
    };
    const std::vector<Case> cases = {
        {{}, 2, "no knobs"},
        {{"amps=2", "1"}, 2, "one set of knobs only"},
        {{"--colour", "1"}, 2, "unknown option --colour"},
        {{"amps=2,bogus=1"}, 2, "bogus"},
        // A device never learns when a program on the host ended.
        {{"amps=2,2:unplug-after=500"}, 2, "sim-2: unplug-after is not for a gadget"},
        // More amplifiers than any machine of the tier has UDCs.
        {{"amps=64"}, 1, "needs dummy_udc."},
    };
    for (const Case& c : cases) {
        const Outcome outcome = RunGadget(c.args);
        EXPECT_EQ(outcome.exitCode, c.exitCode) << c.says << "\n" << outcome.err;
        EXPECT_NE(outcome.err.find(c.says), std::string::npos) << outcome.err;
    }
    EXPECT_FALSE(std::filesystem::exists("/run/halvo-amp-gadget")) << "a refusal made the FunctionFS folder";
}

} // namespace

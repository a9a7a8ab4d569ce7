#pragma once
// Runs a tool as a test needs it: argv[0] looked up on PATH, no shell between,
// so no path needs quoting; its standard output and error together.

#include <map>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace halvo::test {

struct RunResult {
    int exitCode = -1;   // -1: it did not exit by itself
    std::string output;  // standard output and standard error together
};

inline RunResult RunTool(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {})
{
    int pipeFds[2];
    if (pipe(pipeFds) != 0)
        return {};
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(pipeFds[1], STDOUT_FILENO);
        dup2(pipeFds[1], STDERR_FILENO);
        close(pipeFds[0]);
        close(pipeFds[1]);
        for (const auto& [name, value] : env)
            setenv(name.c_str(), value.c_str(), 1);
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    close(pipeFds[1]);
    RunResult result;
    char buffer[4096];
    ssize_t n;
    while ((n = read(pipeFds[0], buffer, sizeof buffer)) > 0)
        result.output.append(buffer, static_cast<size_t>(n));
    close(pipeFds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

} // namespace halvo::test

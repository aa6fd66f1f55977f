// The tools started with an empty argument vector, as a launcher may start
// them: the unit's kernel then gives argc 0 and a null argv[0], newer kernels
// argc 1 and an empty argv[0]. Either way the usage text names the tool.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "sandbox.h"

namespace {

struct Outcome {
    int status = -1;
    std::string err;
};

// execve with no arguments at all (not even a name), stderr captured.
Outcome RunWithoutArgv(const std::string &path)
{
    int pipeFds[2];
    if (pipe(pipeFds) != 0) {
        return {};
    }
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(pipeFds[1], STDERR_FILENO);
        close(pipeFds[0]);
        close(pipeFds[1]);
        char *const noArgs[] = {nullptr};
        char *const noEnv[] = {nullptr};
        execve(path.c_str(), noArgs, noEnv);
        _exit(127);
    }
    close(pipeFds[1]);
    Outcome o;
    char buf[1024];
    for (ssize_t n; (n = read(pipeFds[0], buf, sizeof buf)) > 0;) {
        o.err.append(buf, static_cast<size_t>(n));
    }
    close(pipeFds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    o.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return o;
}

TEST(ToolsWithoutArgv, UsageNamesTheTool)
{
    const struct {
        const char *tool;
        int status;
        const char *usageStart;
    } cases[] = {
        {"outmode", 255, "\nUsage:\toutmode [mode] [resolution] [fracm] [colorbar]\n"},
        {"sdireg", 0, "\nUsage:\tsdireg { regaddr } [ regval ]\n"},
    };
    for (const auto &c : cases) {
        const Outcome o = RunWithoutArgv(sbx::Program(c.tool));
        EXPECT_EQ(c.status, o.status) << c.tool;
        EXPECT_EQ(0u, o.err.rfind(c.usageStart, 0)) << c.tool << ": " << o.err;
    }
}

}  // namespace

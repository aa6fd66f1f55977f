// The launcher of the armhf run (progs/sbx_qemu_arm.cpp), through the
// sandbox's own way of starting programs: it refuses to start an ARM program
// unless the ARM interposer is there, preloads it whatever the caller asked,
// keeps every interposer out of qemu itself, and hands back the program's
// exit status and the signal that killed it. Registered for the armhf run
// only (armhf.cmake).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "sandbox.h"

namespace {

constexpr int kRefused = 125;

std::string RealPath(const std::string &path)
{
    char real[PATH_MAX];
    return realpath(path.c_str(), real) != nullptr ? real : path;
}

// The library the ARM loader finds for the preload entry.
std::string ArmInterposer()
{
    std::string preload = std::getenv("VOU_INTERPOSER");
    const std::string token = "$LIB";
    preload.replace(preload.find(token), token.size(), "lib/arm-linux-gnueabihf");
    return RealPath(preload);
}

std::string NativeInterposer()
{
    std::string preload = std::getenv("VOU_INTERPOSER");
    const std::string token = "$LIB";
    preload.replace(preload.find(token), token.size(), "lib/x86_64-linux-gnu");
    return RealPath(preload);
}

std::string ArmBuildDir()
{
    return std::getenv("VOU_SANDBOX_ARMHF_DIR");
}

class Launcher : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NE(nullptr, std::getenv("VOU_LAUNCHER")) << "not the armhf run"; }
    void TearDown() override
    {
        sbx::UndoBinds();
        unlink("/tmp/ioctl.log");
    }
    static std::vector<std::string> Watchdog(const std::vector<std::string> &steps)
    {
        std::vector<std::string> argv{sbx::Program("sbx_watchdog")};
        argv.insert(argv.end(), steps.begin(), steps.end());
        return argv;
    }
};

TEST_F(Launcher, RefusesWithoutTheArmInterposer)
{
    sbx::PutFile("/tmp/empty.so", "");
    struct Case {
        const char *what;
        std::string library;
    };
    const Case cases[] = {
        {"empty file", "/tmp/empty.so"},
        {"this machine's interposer", NativeInterposer()},
        {"an ARM library without the markers", RealPath(ArmBuildDir() + "/common/libcommon.so")},
    };
    const std::string real = ArmInterposer();
    for (const auto &c : cases) {
        sbx::Bind(c.library, real);
        const auto r = sbx::Run({sbx::Program("sbx_clock"), "set", "2014", "3", "5", "7", "8", "9"},
                                sbx::InterposerEnv());
        sbx::UndoBinds();
        EXPECT_EQ(kRefused, r.status) << c.what << ": " << r.err;
        EXPECT_NE(std::string::npos, r.err.find("refusing to start")) << c.what << ": " << r.err;
        EXPECT_EQ("", r.out) << c.what;
        EXPECT_TRUE(sbx::IoctlLog().empty()) << c.what;
    }
    // The real one: the same run goes ahead.
    const auto r = sbx::Run({sbx::Program("sbx_clock"), "set", "2014", "3", "5", "7", "8", "9"}, sbx::InterposerEnv());
    EXPECT_EQ(0, r.status) << r.out << r.err;
}

TEST_F(Launcher, PreloadsTheInterposerWhateverTheCallerAsked)
{
    for (const std::vector<std::string> &env :
         {std::vector<std::string>{}, {"LD_PRELOAD="}, {"LD_PRELOAD=/nonexistent/lib.so"}}) {
        const auto r = sbx::Run({sbx::Program("sbx_clock"), "get"}, env);
        EXPECT_EQ(0, r.status) << (env.empty() ? "none" : env[0]) << ": " << r.out << r.err;
        EXPECT_EQ(0u, r.out.find("get=")) << r.out;
    }
}

// The running program's address space is qemu's: the ARM interposer is mapped
// there for the program, this machine's interposer never (qemu itself does
// not preload it), whatever LD_PRELOAD the caller passed.
TEST_F(Launcher, QemuItselfPreloadsNothing)
{
    sbx::Process p(Watchdog({"wait"}), sbx::InterposerEnv());
    ASSERT_TRUE(p.WaitForOutput("ready\n", 20000)) << p.out();
    const std::string maps = sbx::ReadFile("/proc/" + std::to_string(p.pid()) + "/maps");
    EXPECT_NE(std::string::npos, maps.find(ArmInterposer())) << maps;
    EXPECT_EQ(std::string::npos, maps.find(NativeInterposer())) << maps;
}

// The raw wait status of the launcher started on `argv` and sent `sig` once
// the program says "ready": a program killed by a signal must look killed by
// it, not exit with 128 + sig.
int RawStatus(const std::vector<std::string> &argv, int sig)
{
    int out[2];
    if (pipe(out) != 0) {
        return -1;
    }
    std::vector<std::string> args{std::getenv("VOU_LAUNCHER")};
    args.insert(args.end(), argv.begin(), argv.end());
    std::vector<char *> cargs;
    for (auto &a : args) {
        cargs.push_back(a.data());
    }
    cargs.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        execv(cargs[0], cargs.data());
        _exit(127);
    }
    close(out[1]);
    std::string got;
    char buf[64];
    for (ssize_t n; got.find("ready\n") == std::string::npos && (n = read(out[0], buf, sizeof buf)) > 0;) {
        got.append(buf, static_cast<size_t>(n));
    }
    close(out[0]);
    kill(pid, sig);
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

TEST_F(Launcher, ExitStatusAndSignalsComeBackUnchanged)
{
    EXPECT_EQ(2, sbx::Run(Watchdog({"no-such-step"})).status);
    EXPECT_EQ(0, sbx::Run(Watchdog({})).status);
    // Signals whose default action dumps core take qemu's other way out (it
    // writes the program's core, then kills itself): no core files here.
    const struct rlimit noCore = {0, 0};
    ASSERT_EQ(0, setrlimit(RLIMIT_CORE, &noCore));
    for (const int sig : {SIGTERM, SIGHUP, SIGUSR2, SIGKILL, SIGABRT, SIGSEGV, SIGQUIT}) {
        const int status = RawStatus(Watchdog({"wait"}), sig);
        EXPECT_TRUE(WIFSIGNALED(status)) << sig << " status " << status;
        EXPECT_EQ(sig, WTERMSIG(status)) << sig;
    }
}

}  // namespace

// How the update service runs its install's commands and sleeps its reboot
// delay: statuses as system() gives them, but with the process's signal
// handling left alone, and sleeps that survive interruptions.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "update_common_internal.h"

#include "test_scratch.h"

// The service's hook of the firmware-upgrade control command lives in its
// main module, which this test does not link.
extern "C" void Update_Stop_Push(void)
{
}

namespace {

using update_detail::RunCommand;
using update_detail::SleepUs;

std::atomic<int> g_caught{0};

void Count(int)
{
    ++g_caught;
}

// Installs a counting handler for `sig` (no SA_RESTART, so a sleep is cut
// short by it) and puts the old one back at the end of the test.
class Handler {
public:
    explicit Handler(int sig) : sig_(sig)
    {
        struct sigaction sa{};
        sa.sa_handler = Count;
        sigemptyset(&sa.sa_mask);
        sigaction(sig_, &sa, &old_);
        g_caught = 0;
    }
    ~Handler() { sigaction(sig_, &old_, nullptr); }

private:
    int sig_;
    struct sigaction old_{};
};

class RunCommandTest : public ::testing::Test {
protected:
    bool Exists(const std::string &name) const { return access((dir_ + "/" + name).c_str(), F_OK) == 0; }
    const testscratch::ScratchDir scratch_{"update-run"};
    const std::string dir_ = scratch_.Path();
};

TEST_F(RunCommandTest, StatusesAsSystemGivesThem)
{
    EXPECT_EQ(0, RunCommand("true"));
    const int three = RunCommand("exit 3");
    ASSERT_TRUE(WIFEXITED(three));
    EXPECT_EQ(3, WEXITSTATUS(three));
    const int missing = RunCommand((dir_ + "/no-such-script").c_str());
    ASSERT_TRUE(WIFEXITED(missing));
    EXPECT_EQ(127, WEXITSTATUS(missing));
    const int killed = RunCommand("kill -TERM $$");
    ASSERT_TRUE(WIFSIGNALED(killed));
    EXPECT_EQ(SIGTERM, WTERMSIG(killed));
    EXPECT_EQ(0, RunCommand(("echo a b > " + dir_ + "/out").c_str()));  // a shell line
    EXPECT_TRUE(Exists("out"));
}

// glibc's system() ignores SIGINT in the whole process while the command
// runs: a stop sent then would be lost.
TEST_F(RunCommandTest, SigintDuringACommandIsNotLost)
{
    const Handler handler(SIGINT);
    const std::string command = "touch " + dir_ + "/started; while [ ! -e " + dir_ + "/go ]; do sleep 0.01; done";
    std::thread run([&] { EXPECT_EQ(0, RunCommand(command.c_str())); });
    while (!Exists("started")) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    struct sigaction now{};
    sigaction(SIGINT, nullptr, &now);
    EXPECT_EQ(reinterpret_cast<void *>(Count), reinterpret_cast<void *>(now.sa_handler));
    kill(getpid(), SIGINT);
    // Any thread may take it, and it must be taken before the system() below,
    // which ignores SIGINT while it runs and so would drop a signal still
    // pending. Wait for the handler, generously (a busy machine may be slow
    // to run it); a signal that RunCommand lost never comes, and the count
    // below fails.
    for (int i = 0; i < 5000 && g_caught.load() == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(0, std::system(("touch " + dir_ + "/go").c_str()));
    run.join();
    EXPECT_EQ(1, g_caught.load());
}

// The service keeps its stop signals blocked in every thread; the commands it
// starts must not inherit that.
TEST_F(RunCommandTest, CommandStartsWithNoSignalBlocked)
{
    sigset_t set, old;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, &old);
    const int status = RunCommand("kill -USR1 $$; exit 0");
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(SIGUSR1, WTERMSIG(status));
}

TEST(SleepUs, ResumesAfterInterruptions)
{
    const Handler handler(SIGUSR2);
    std::atomic<bool> done{false};
    const auto start = std::chrono::steady_clock::now();
    std::thread sleeper([&] {
        EXPECT_EQ(0, SleepUs(300000));
        done = true;
    });
    while (!done) {
        pthread_kill(sleeper.native_handle(), SIGUSR2);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    sleeper.join();
    const auto slept = std::chrono::steady_clock::now() - start;
    EXPECT_GT(g_caught.load(), 0);
    EXPECT_GE(slept, std::chrono::milliseconds(300));
    EXPECT_EQ(0, SleepUs(0));
}

}  // namespace

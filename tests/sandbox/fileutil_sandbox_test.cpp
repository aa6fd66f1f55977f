// The file utilities on the board's fixed paths: the MFI flag file, the debug
// log and its export, and the 68013 reset through a devgpio stub. The calls
// are made by this (sandboxed) test process itself.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fileutil.h"
#include "sandbox.h"

namespace {

// Splits at newlines. A closing newline adds no empty entry, so "a\nb\n" gives two lines and empty
// text gives none, which lets the tests take the vector's size as the number of log entries.
std::vector<std::string> Lines(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// The tests share the board's fixed paths, so each must start without a flag file or log from the
// one before; TearDown clears them.
class BoardFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The stubs of board commands live in /usr/local/bin.
        const char *path = std::getenv("PATH");
        const std::string p = path != nullptr ? path : "";
        // The added colon lets the last entry match too: "/bin:/usr/local/bin" is found and left
        // alone. As the setting outlives a test, this check also stops every later SetUp from
        // prepending the folder again.
        if ((p + ":").find("/usr/local/bin:") == std::string::npos) {
            setenv("PATH", ("/usr/local/bin:" + p).c_str(), 1);
        }
    }
    void TearDown() override
    {
        sbx::UndoBinds();
        // The closing mkdir brings back /opt/tmp, which one test removes and the later log tests
        // need.
        EXPECT_EQ(0, std::system("rm -rf /var/dis.tmp /opt/tmp/debuglog.txt /mnt/usb /usr/local/bin/devgpio "
                                 "/tmp/stubs/devgpio.log /tmp/owned*; mkdir -p /opt/tmp"));
    }
};

TEST_F(BoardFiles, MfiFlagIsThePresenceOfTheFlagFile)
{
    EXPECT_EQ(0, MFI_Ctrl_Get());
    EXPECT_EQ(-1, MFI_Ctrl_Set(0)) << "already clear: nothing run";
    EXPECT_FALSE(sbx::Exists("/var/dis.tmp"));

    EXPECT_EQ(0, MFI_Ctrl_Set(1));
    EXPECT_EQ("1\n", sbx::ReadFile("/var/dis.tmp"));
    EXPECT_EQ(1, MFI_Ctrl_Get());

    // "kept" is a marker: a second write would turn it into "1\n", so finding it unchanged shows
    // that the file was not touched.
    sbx::PutFile("/var/dis.tmp", "kept");
    EXPECT_EQ(0, MFI_Ctrl_Set(1)) << "already set: nothing run";
    EXPECT_EQ("kept", sbx::ReadFile("/var/dis.tmp"));
    EXPECT_EQ(0, MFI_Ctrl_Set(2)) << "2 never equals the state: the file is written again";
    EXPECT_EQ("1\n", sbx::ReadFile("/var/dis.tmp"));

    EXPECT_EQ(0, MFI_Ctrl_Set(0));
    EXPECT_FALSE(sbx::Exists("/var/dis.tmp"));
    EXPECT_EQ(0, MFI_Ctrl_Get());

    // A directory there counts as set, and is removed as well.
    ASSERT_EQ(0, mkdir("/var/dis.tmp", 0755));
    EXPECT_EQ(1, MFI_Ctrl_Get());
    EXPECT_EQ(0, MFI_Ctrl_Set(0));
    EXPECT_FALSE(sbx::Exists("/var/dis.tmp"));
}

TEST_F(BoardFiles, Reset68013PulsesGpio60)
{
    // Runs once with a devgpio that succeeds and once with one that exits with 3. Both calls, low
    // then high, are expected either way, so a failing first call must not leave out the second,
    // yet the result has to report the failure.
    for (const int status : {0, 3}) {
        sbx::BindStub("/usr/local/bin/devgpio", status);
        testing::internal::CaptureStdout();
        const int result = Reset_68013();
        EXPECT_EQ("reset 68013\n", testing::internal::GetCapturedStdout());
        EXPECT_EQ(std::vector<std::string>({"-n 60 -w 0", "-n 60 -w 1"}), sbx::StubCalls("/usr/local/bin/devgpio"));
        if (status == 0) {
            EXPECT_EQ(0, result);
        } else {
            EXPECT_NE(0, result);
        }
        sbx::UndoBinds();
        // Without this the second pass would also find the first pass's two calls.
        unlink("/tmp/stubs/devgpio.log");
        unlink("/usr/local/bin/devgpio");
    }
}

// Groups: 1 padding before the seconds, 2 seconds, 3 microseconds, 4 padding after them, 5 the
// message. In "[1700000000.42    ]" groups 3 and 4 are 2 and 4 long, which makes the 6 checked
// below.
const std::regex kLogLine(R"(\[( *)([0-9]+)\.([0-9]+)( *)\]\t(.*))");

TEST_F(BoardFiles, DebugLogLineIsStampedAndTheMessageIsOnlyData)
{
    // Each way of running a command touches its own file, so a failure tells which one was run:
    // backticks owned1, $() owned2, the pipe owned3. The %s%n would show up if the message were
    // used as a format.
    const std::string hostile = "a;b\"c$d'e `touch /tmp/owned1` $(touch /tmp/owned2) | touch /tmp/owned3 %s%n";
    struct timeval before{}, after{};
    gettimeofday(&before, nullptr);
    Debug_PrintLog(hostile.c_str());
    Debug_PrintLog("second");
    gettimeofday(&after, nullptr);

    const auto lines = Lines(sbx::ReadFile("/opt/tmp/debuglog.txt"));
    ASSERT_EQ(2u, lines.size());
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[0], m, kLogLine)) << lines[0];
    EXPECT_EQ(10u, m[1].length() + m[2].length()) << "seconds right-aligned in 10";
    EXPECT_EQ(6u, m[3].length() + m[4].length()) << "microseconds left-aligned in 6";
    const long sec = std::stol(m[2]);
    EXPECT_GE(sec, static_cast<long>(before.tv_sec));
    EXPECT_LE(sec, static_cast<long>(after.tv_sec));
    EXPECT_EQ(hostile, m[5].str());
    ASSERT_TRUE(std::regex_match(lines[1], m, kLogLine)) << lines[1];
    EXPECT_EQ("second", m[5].str());
    for (const char *owned : {"/tmp/owned1", "/tmp/owned2", "/tmp/owned3"}) {
        EXPECT_FALSE(sbx::Exists(owned)) << owned;
    }
}

TEST_F(BoardFiles, DebugLogWithoutItsDirectoryWritesNothing)
{
    // rmdir takes only an empty directory, so this also asserts that no log was there beforehand.
    ASSERT_EQ(0, rmdir("/opt/tmp"));
    Debug_PrintLog("lost");
    EXPECT_FALSE(sbx::Exists("/opt/tmp"));
}

TEST_F(BoardFiles, ConcurrentDebugLogLinesStayWhole)
{
    constexpr int kThreads = 4, kLines = 20;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            // Each thread has its own digit and letter, so bytes of two threads mixed in one line
            // can be told apart.
            const std::string msg = std::to_string(t) + ":" + std::string(500, static_cast<char>('a' + t));
            for (int i = 0; i < kLines; ++i) {
                Debug_PrintLog(msg.c_str());
            }
        });
    }
    for (auto &th : threads) {
        th.join();
    }
    const auto lines = Lines(sbx::ReadFile("/opt/tmp/debuglog.txt"));
    ASSERT_EQ(static_cast<size_t>(kThreads * kLines), lines.size());
    // \2{499} repeats the captured letter, 1 + 499 = 500 in all, so a foreign or missing byte
    // breaks the match. The order of the lines is left open.
    const std::regex whole(R"(\[ *[0-9]+\.[0-9]+ *\]\t([0-9]):([a-z])\2{499})");
    for (const auto &line : lines) {
        EXPECT_TRUE(std::regex_match(line, whole)) << line.substr(0, 60);
    }
}

TEST_F(BoardFiles, ExportMovesTheLogToTheStick)
{
    // No stick: the log stays where it is.
    Debug_PrintLog("first");
    Debug_ExportLog();
    EXPECT_TRUE(sbx::Exists("/opt/tmp/debuglog.txt"));
    EXPECT_FALSE(sbx::Exists("/mnt/usb"));

    // A plain directory is enough to play the stick here; nothing is mounted.
    ASSERT_EQ(0, mkdir("/mnt/usb", 0755));
    Debug_ExportLog();
    EXPECT_FALSE(sbx::Exists("/opt/tmp/debuglog.txt"));
    const auto exported = Lines(sbx::ReadFile("/mnt/usb/debuglog.txt"));
    ASSERT_EQ(1u, exported.size());
    EXPECT_NE(std::string::npos, exported[0].find("]\tfirst"));

    // The next line starts a new log.
    Debug_PrintLog("next");
    const auto fresh = Lines(sbx::ReadFile("/opt/tmp/debuglog.txt"));
    // One line, not two: the exported "first" must not come back.
    ASSERT_EQ(1u, fresh.size());
    EXPECT_NE(std::string::npos, fresh[0].find("]\tnext"));
}

}  // namespace

// sysfs_write's three call forms, its refusals of other counts, and its two
// failure messages, on files of a scratch directory.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "sysfs_write.h"
#include "test_files.h"
#include "test_scratch.h"

namespace {

using namespace std::string_literals;

using testfiles::Exists;
using testfiles::ReadFile;

// Runs sysfs_write against ordinary files in a scratch directory, so that the exact bytes it
// leaves can be read back. SetUp makes the subdirectories the path formats expand to, since fopen
// with "w" creates a missing file but not a missing directory. The tests look at the files and at
// standard output, because the return value is 0 on success and failure alike.
class SysfsWriteTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char *sub : {"/display0", "/display1", "/d2"}) {
            ASSERT_EQ(0, mkdir((dir_ + sub).c_str(), 0755));
        }
    }
    // Must stay declared before dir_, which is initialised from its path.
    const testscratch::ScratchDir scratch_{"sysfsw"};
    const std::string dir_ = scratch_.Path();
};

TEST_F(SysfsWriteTest, EachCountTakesItsArgumentsAndWritesTheValueWithItsNul)
{
    const std::string plain = dir_ + "/attr";
    EXPECT_EQ(0, sysfs_write(2, plain.c_str(), "abc"));
    // The s suffix keeps the NUL in the expected string: four bytes here, where a plain literal
    // would compare as three.
    EXPECT_EQ("abc\0"s, ReadFile(plain));

    const std::string oneArg = dir_ + "/display%d/enabled";
    EXPECT_EQ(0, sysfs_write(3, oneArg.c_str(), 1, "1"));
    EXPECT_EQ("1\0"s, ReadFile(dir_ + "/display1/enabled"));
    EXPECT_FALSE(Exists(dir_ + "/display0/enabled"));

    const std::string twoArgs = dir_ + "/d%d/a%d";
    EXPECT_EQ(0, sysfs_write(4, twoArgs.c_str(), 2, 7, "148500,1920/88/148/44,1080/4/36/5,1"));
    EXPECT_EQ("148500,1920/88/148/44,1080/4/36/5,1\0"s, ReadFile(dir_ + "/d2/a7"));

    // An empty value is still one item: its NUL.
    EXPECT_EQ(0, sysfs_write(3, oneArg.c_str(), 0, ""));
    EXPECT_EQ("\0"s, ReadFile(dir_ + "/display0/enabled"));
}

TEST_F(SysfsWriteTest, OtherCountsDoNothing)
{
    const std::string plain = dir_ + "/attr";
    for (int count : {-1, 0, 1, 5, 6}) {
        testing::internal::CaptureStdout();
        // The count is refused before any variable argument is read, so strings may stand here
        // where counts 3 and 4 would take ints.
        EXPECT_EQ(0, sysfs_write(count, plain.c_str(), "x", "y", "z", "w")) << count;
        EXPECT_EQ("", testing::internal::GetCapturedStdout()) << count;
        EXPECT_FALSE(Exists(plain)) << count;
    }
}

TEST_F(SysfsWriteTest, FailuresArePrintedAndStillReturnZero)
{
    const std::string missing = dir_ + "/display9/enabled";
    testing::internal::CaptureStdout();
    // SetUp makes no display9, so the open fails, and the message must show the path with the 9
    // filled in.
    EXPECT_EQ(0, sysfs_write(3, (dir_ + "/display%d/enabled").c_str(), 9, "1"));
    EXPECT_EQ("Failed to open " + missing + " for writing\n", testing::internal::GetCapturedStdout());

    // A file that takes no byte: the refusal shows when the stream flushes.
    testing::internal::CaptureStdout();
    EXPECT_EQ(0, sysfs_write(2, "/dev/full", "0"));
    EXPECT_EQ("Failed to write sysfs variable /dev/full to 0\n", testing::internal::GetCapturedStdout());
}

}  // namespace

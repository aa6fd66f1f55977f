/*
 * Checks the parameter store through its public calls and through the bytes it leaves in para.bin.
 * The fixture gives each test its own scratch directory and points the store there; pointing it
 * there again drops what it had loaded, so a test can tell stored values from remembered ones.
 * Tests that plant a para.bin by hand do so before that reload and then read through Para_Get. One
 * hand-built file image serves as expected output, as valid input and as the base for damaged
 * copies.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "board.h"
#include "board_internal.h"

#include "test_bytes.h"
#include "test_scratch.h"

namespace {

using testbytes::Bytes;

// A file that cannot be opened gives an empty result, so a comparison with the expected image
// fails instead of crashing.
Bytes ReadBytes(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    const std::string str = s.str();
    return Bytes(str.begin(), str.end());
}

void WriteBytes(const std::string &path, const Bytes &bytes)
{
    // The stream closes when the function returns, so the bytes are in the file before the store
    // reads it.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Low byte first whatever the host's order: 0x11223344 at 88 becomes 44 33 22 11 in bytes 88 to
// 91. The caller must have at + 4 bytes within b.
void Le32(Bytes &b, size_t at, uint32_t v)
{
    for (size_t i = 0; i < 4; ++i) {
        b[at + i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

// The file with parameter 19 = 0x11223344 and 25 = 5, every other 0; its
// CRC-32 was computed with zlib.
Bytes GoldenFile()
{
    // 272 = 12 header bytes + 64 values of 4 bytes + 4 CRC bytes, which puts the CRC at 268.
    Bytes b(272, 0);
    b[0] = 'V';
    b[1] = 'P';
    b[2] = 'A';
    b[3] = 'R';
    Le32(b, 4, 1);
    Le32(b, 8, 64);
    Le32(b, 12 + 4 * 19, 0x11223344);
    Le32(b, 12 + 4 * 25, 5);
    // A fixed constant: changing any byte set above needs a new value here.
    Le32(b, 268, 0xF24B9085);
    return b;
}

class ParaTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        board_detail::Para_SetDir(dir_.c_str());
    }
    // gtest calls this before it destroys the fixture, so the directory still exists when the
    // store is pointed away from it.
    void TearDown() override { board_detail::Para_SetDir(nullptr); }
    // Forget what the store loaded, as a restart of the service would.
    void Restart() { board_detail::Para_SetDir(dir_.c_str()); }
    std::string File() const { return dir_ + "/para.bin"; }
    // Must stay declared before dir_, whose initialiser calls scratch_.Path(); members are
    // initialised in declaration order.
    const testscratch::ScratchDir scratch_{"board-para"};
    const std::string dir_ = scratch_.Path();
};

TEST_F(ParaTest, NeverSetParametersReadZero)
{
    EXPECT_EQ(0, Para_Init());
    for (int i : {0, 19, 25, 63}) {
        // Starts non-zero, so a Get that returns 0 without filling the slot is caught.
        uint32_t v = 0xDEAD;
        EXPECT_EQ(0, Para_Get(i, &v)) << i;
        EXPECT_EQ(0u, v) << i;
    }
    EXPECT_FALSE(access(File().c_str(), F_OK) == 0);  // reading creates nothing
}

TEST_F(ParaTest, IndexOutOfRangeOrNullSlotFails)
{
    uint32_t v = 7;
    // -1 and 64 are the nearest neighbours of the valid range 0 to 63.
    for (int i : {-1, 64, 65, INT_MIN, INT_MAX}) {
        EXPECT_EQ(-1, Para_Get(i, &v)) << i;
        EXPECT_EQ(-1, Para_Set(i, &v)) << i;
    }
    EXPECT_EQ(7u, v);
    EXPECT_EQ(-1, Para_Get(0, nullptr));
    EXPECT_EQ(-1, Para_Set(0, nullptr));
    EXPECT_FALSE(access(File().c_str(), F_OK) == 0);
}

TEST_F(ParaTest, WritesTheDocumentedFile)
{
    const uint32_t a = 0x11223344, b = 5;
    EXPECT_EQ(0, Para_Set(19, &a));
    EXPECT_EQ(0, Para_Set(25, &b));
    // Comparing the whole file also shows that the second Set kept parameter 19.
    EXPECT_EQ(GoldenFile(), ReadBytes(File()));
    EXPECT_FALSE(access((File() + ".tmp").c_str(), F_OK) == 0);
}

TEST_F(ParaTest, ValuesSurviveARestart)
{
    WriteBytes(File(), GoldenFile());
    Restart();
    EXPECT_EQ(0, Para_Init());
    uint32_t v = 0;
    EXPECT_EQ(0, Para_Get(19, &v));
    EXPECT_EQ(0x11223344u, v);
    EXPECT_EQ(0, Para_Get(25, &v));
    EXPECT_EQ(5u, v);
    const uint32_t c = 0xFFFFFFFF;
    // Index 63 is the last value, bytes 264 to 267, right before the CRC.
    EXPECT_EQ(0, Para_Set(63, &c));
    Restart();  // Para_Get alone loads the file
    EXPECT_EQ(0, Para_Get(63, &v));
    EXPECT_EQ(0xFFFFFFFFu, v);
    EXPECT_EQ(0, Para_Get(19, &v));
    EXPECT_EQ(0x11223344u, v);
}

// A damaged file is never read as stored values; a new Set starts afresh.
TEST_F(ParaTest, CorruptFileIsReportedNotRead)
{
    struct Case {
        const char *what;
        size_t offset;  // byte to flip, or SIZE_MAX for a size change
        long resize;
    };
    const Case cases[] = {
        {"magic", 0, 0},          {"version", 4, 0},  {"count", 8, 0},     {"value", 12 + 4 * 19, 0},
        {"crc", 270, 0},          {"truncated", SIZE_MAX, -1}, {"longer", SIZE_MAX, 1}, {"empty", SIZE_MAX, -272},
    };
    for (const auto &c : cases) {
        Bytes f = GoldenFile();
        if (c.offset != SIZE_MAX) {
            f[c.offset] ^= 0x01;
        } else {
            // Signed arithmetic, because resize can be negative: 272 - 1 = 271, and 272 - 272 = 0.
            // An empty file counts as damaged, while a missing one reads as zeros.
            f.resize(static_cast<size_t>(static_cast<long>(f.size()) + c.resize), 0);
        }
        WriteBytes(File(), f);
        Restart();
        EXPECT_EQ(-1, Para_Init()) << c.what;
        uint32_t v = 0xAB;
        EXPECT_EQ(-1, Para_Get(19, &v)) << c.what;
        // Parameter 0 is intact in most of these files, yet it must fail too: the file is rejected
        // as a whole.
        EXPECT_EQ(-1, Para_Get(0, &v)) << c.what;
        EXPECT_EQ(0xABu, v) << c.what;
    }
    const uint32_t b = 9;
    // The file on disk is now the empty one from the last case.
    EXPECT_EQ(0, Para_Set(25, &b));
    uint32_t v = 1;
    EXPECT_EQ(0, Para_Get(19, &v));
    EXPECT_EQ(0u, v);
    EXPECT_EQ(0, Para_Get(25, &v));
    EXPECT_EQ(9u, v);
}

TEST_F(ParaTest, FailedWriteKeepsTheOldFileAndValue)
{
    WriteBytes(File(), GoldenFile());
    Restart();
    // A directory in the way stops even root, whom permission bits would not.
    ASSERT_EQ(0, mkdir((File() + ".tmp").c_str(), 0755));  // the temp file cannot be made
    const uint32_t b = 77;
    EXPECT_EQ(-1, Para_Set(25, &b));
    uint32_t v = 0;
    // No Restart before this, so the value held by the running store is checked as well as the
    // file.
    EXPECT_EQ(0, Para_Get(25, &v));
    EXPECT_EQ(5u, v);
    EXPECT_EQ(GoldenFile(), ReadBytes(File()));
}

TEST_F(ParaTest, UnreadableOrMissingPlaceFails)
{
    // para.bin is a directory: neither read nor replaced.
    ASSERT_EQ(0, mkdir(File().c_str(), 0755));
    Restart();
    EXPECT_EQ(-1, Para_Init());
    uint32_t v = 0;
    EXPECT_EQ(-1, Para_Get(1, &v));
    EXPECT_EQ(-1, Para_Set(1, &v));
    EXPECT_FALSE(access((File() + ".tmp").c_str(), F_OK) == 0);

    // No directory at all: nothing stored, nothing created.
    const std::string gone = dir_ + "/none";
    board_detail::Para_SetDir(gone.c_str());
    v = 3;
    EXPECT_EQ(-1, Para_Set(1, &v));
    EXPECT_FALSE(access(gone.c_str(), F_OK) == 0);
}

// A leftover temp file from an interrupted write is neither read nor in the way.
TEST_F(ParaTest, StaleTempFileIsIgnored)
{
    WriteBytes(File() + ".tmp", Bytes(10, 0x55));
    uint32_t v = 1;
    EXPECT_EQ(0, Para_Get(25, &v));
    EXPECT_EQ(0u, v);
    v = 42;
    EXPECT_EQ(0, Para_Set(25, &v));
    Restart();
    EXPECT_EQ(0, Para_Get(25, &v));
    EXPECT_EQ(42u, v);
}

// Writers of different indices in parallel lose none of each other's values.
TEST_F(ParaTest, ParallelWritersLoseNothing)
{
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // t is captured by value, since the loop changes it while the threads run.
        threads.emplace_back([t] {
            for (int k = 0; k < 8; ++k) {
                // Each thread has its own block of eight, for example 16 to 23 for t = 2, and no
                // value is 0, so a lost write shows.
                const int index = t * 8 + k;
                const uint32_t value = 1000u + static_cast<uint32_t>(index);
                EXPECT_EQ(0, Para_Set(index, &value));
            }
        });
    }
    for (auto &th : threads) {
        th.join();
    }
    // Reloading makes the loop below check what reached the file.
    Restart();
    for (int i = 0; i < 32; ++i) {
        uint32_t v = 0;
        EXPECT_EQ(0, Para_Get(i, &v));
        EXPECT_EQ(1000u + static_cast<uint32_t>(i), v) << i;
    }
}

}  // namespace

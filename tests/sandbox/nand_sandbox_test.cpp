// The NAND writer against a fake /dev/mtd2 (a plain file answered by the
// ioctl interposer, dev_mtd.cpp), through nand_probe.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "sandbox.h"

namespace {

constexpr size_t kErase = 4096;
constexpr size_t kPage = 512;
constexpr size_t kBlocks = 8;
constexpr size_t kSize = kErase * kBlocks;
const std::string kGeometry = "VOU_MTD_GEOMETRY=32768:4096:512";
const std::string kMtd = "/dev/mtd2";
const std::string kImage = "/tmp/uImage_DM810X_TI_EVM";

std::string Random(size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto &c : s) {
        c = static_cast<char>(gen() & 0xFF);
    }
    return s;
}

// What the partition must hold: the image in the good blocks from the start,
// whole pages, the last one padded with 0xFF, the rest of that block erased;
// blocks not used keep their old bytes, blocks that went bad during the
// write end erased.
std::string Expected(const std::string &old, const std::string &image, const std::vector<size_t> &bad,
                     const std::vector<size_t> &failed = {})
{
    std::string dev = old;
    size_t block = 0;
    for (size_t pos = 0; pos < image.size(); pos += kErase, ++block) {
        while (std::count(bad.begin(), bad.end(), block) != 0 ||
               std::count(failed.begin(), failed.end(), block) != 0) {
            if (std::count(failed.begin(), failed.end(), block) != 0) {
                dev.replace(block * kErase, kErase, kErase, '\xFF');
            }
            ++block;
        }
        std::string piece = image.substr(pos, kErase);
        piece.resize(kErase, '\xFF');
        dev.replace(block * kErase, kErase, piece);
    }
    return dev;
}

class NandTest : public ::testing::Test {
protected:
    void SetUp() override { Reset(std::string(kSize, '\0')); }
    void TearDown() override
    {
        unlink(kMtd.c_str());
        unlink("/tmp/vou-devices/mtd2.bad");
        unlink("/tmp/ioctl.log");
    }
    // A fresh partition (old contents `old`) with no bad-block list yet.
    void Reset(const std::string &old)
    {
        sbx::PutFile(kMtd, old, 0600);
        unlink("/tmp/vou-devices/mtd2.bad");
        unlink("/tmp/ioctl.log");
    }
    std::string Probe(const std::vector<std::string> &ops, const std::vector<std::string> &extraEnv = {})
    {
        return RunProbe(ops, extraEnv).out;
    }
    // The probe's results on standard output, the writer's own lines on
    // standard error.
    sbx::Result RunProbe(const std::vector<std::string> &ops, const std::vector<std::string> &extraEnv = {})
    {
        std::vector<std::string> argv{sbx::Program("nand_probe")};
        argv.insert(argv.end(), ops.begin(), ops.end());
        auto env = sbx::InterposerEnv();
        env.insert(env.end(), extraEnv.begin(), extraEnv.end());
        if (std::none_of(extraEnv.begin(), extraEnv.end(),
                         [](const std::string &e) { return e.rfind("VOU_MTD_GEOMETRY=", 0) == 0; })) {
            env.push_back(kGeometry);
        }
        const auto r = sbx::Run(argv, env);
        EXPECT_EQ(0, r.status) << r.out << r.err;
        return r;
    }
    std::string WriteVerify(const std::vector<std::string> &env = {})
    {
        return Probe({"write", kImage, kMtd, "0", "verify", kImage, kMtd, "0"}, env);
    }
    static std::vector<std::string> LoggedWith(const std::string &word)
    {
        std::vector<std::string> hits;
        for (const auto &line : sbx::IoctlLog()) {
            if (line.find(" " + word + " ") != std::string::npos) {
                hits.push_back(line.substr(line.find(word)));
            }
        }
        return hits;
    }
};

// Sizes around page and block edges: the exact image, padded to whole
// pages, the partition's old bytes overwritten only where it went.
TEST_F(NandTest, WritesTheImageInWholePagesPaddedWithFF)
{
    const size_t sizes[] = {1, kPage - 1, kPage, kPage + 1, kErase - 1, kErase, kErase + 1, 2 * kErase + 700, kSize};
    unsigned seed = 1;
    for (size_t n : sizes) {
        const std::string old = Random(kSize, 1000 + seed);  // written bits: needs an erase first
        Reset(old);
        const std::string image = Random(n, seed++);
        sbx::PutFile(kImage, image);
        EXPECT_EQ("write=0\nverify=0\n", WriteVerify()) << n;
        EXPECT_TRUE(Expected(old, image, {}) == sbx::ReadFile(kMtd)) << n;
    }
}

TEST_F(NandTest, SkipsBadBlocks)
{
    const std::string image = Random(2 * kErase + 100, 7);
    sbx::PutFile(kImage, image);
    EXPECT_EQ("write=0\nverify=0\n", WriteVerify({"VOU_MTD_BAD=0,2"}));
    EXPECT_TRUE(Expected(std::string(kSize, '\0'), image, {0, 2}) == sbx::ReadFile(kMtd));
    // Bad blocks are never erased or written.
    EXPECT_EQ((std::vector<std::string>{"erase 1 0", "erase 3 0", "erase 4 0"}), LoggedWith("erase"));
}

// A block whose write fails with EIO is erased, marked bad, and its data
// goes to the next good block; the verify (another process) skips it too.
TEST_F(NandTest, WriteErrorMarksTheBlockBadAndMovesOn)
{
    const std::string image = Random(3 * kErase, 9);
    sbx::PutFile(kImage, image);
    EXPECT_EQ("write=0\n", Probe({"write", kImage, kMtd, "0"}, {"VOU_MTD_WRITE_EIO=1,2", "VOU_MTD_BAD=4"}));
    EXPECT_EQ((std::vector<std::string>{"bad 1 0", "bad 2 0"}), LoggedWith("bad"));
    EXPECT_EQ("4\n1\n2\n", sbx::ReadFile("/tmp/vou-devices/mtd2.bad"));
    EXPECT_TRUE(Expected(std::string(kSize, '\0'), image, {4}, {1, 2}) == sbx::ReadFile(kMtd));
    EXPECT_EQ("verify=0\n", Probe({"verify", kImage, kMtd, "0"}));
}

TEST_F(NandTest, FailsWhenThePartitionRunsOut)
{
    struct Case {
        const char *what;
        size_t imageSize;
        std::vector<std::string> env;
        bool touched;  // whether blocks were erased before it ran out
    };
    const Case cases[] = {
        {"larger than the partition", kSize + 1, {}, false},
        {"larger than its good blocks", 6 * kErase + 1, {"VOU_MTD_BAD=3,5"}, false},
        {"good blocks lost while writing", 6 * kErase, {"VOU_MTD_BAD=3,5", "VOU_MTD_WRITE_EIO=7"}, true},
        {"every block fails", 10, {"VOU_MTD_WRITE_EIO=0,1,2,3,4,5,6,7"}, true},
    };
    for (const auto &c : cases) {
        Reset(std::string(kSize, '\0'));
        sbx::PutFile(kImage, Random(c.imageSize, 3));
        EXPECT_EQ("write=-1\nverify=-1\n", WriteVerify(c.env)) << c.what;
        EXPECT_EQ(c.touched, !LoggedWith("erase").empty()) << c.what;
        if (!c.touched) {
            EXPECT_TRUE(std::string(kSize, '\0') == sbx::ReadFile(kMtd)) << c.what;
        }
    }
}

TEST_F(NandTest, VerifyFindsEveryDifference)
{
    const std::string image = Random(kErase + 300, 11);
    sbx::PutFile(kImage, image);
    ASSERT_EQ("write=0\n", Probe({"write", kImage, kMtd, "0"}, {"VOU_MTD_BAD=1"}));
    const std::string good = sbx::ReadFile(kMtd);
    struct Case {
        const char *what;
        size_t offset;
    };
    const Case cases[] = {
        {"first byte", 0},
        {"last byte of the first block", kErase - 1},
        {"first byte in the block after the bad one", 2 * kErase},
        {"last image byte", 2 * kErase + 299},
        {"padding", 2 * kErase + 300},
        {"last padding byte", 2 * kErase + kPage - 1},
    };
    for (const auto &c : cases) {
        std::string dev = good;
        dev[c.offset] = static_cast<char>(dev[c.offset] ^ 0x10);
        sbx::PutFile(kMtd, dev, 0600);
        EXPECT_EQ("verify=-1\n", Probe({"verify", kImage, kMtd, "0"})) << c.what;
    }
    // Beyond the last written page nothing is compared.
    std::string dev = good;
    dev[2 * kErase + kPage] = 0;
    sbx::PutFile(kMtd, dev, 0600);
    EXPECT_EQ("verify=0\n", Probe({"verify", kImage, kMtd, "0"}));
    // Bit errors on reading back any block of the image.
    sbx::PutFile(kMtd, good, 0600);
    for (const char *blocks : {"VOU_MTD_READ_CORRUPT=0", "VOU_MTD_READ_CORRUPT=2"}) {
        EXPECT_EQ("verify=-1\n", Probe({"verify", kImage, kMtd, "0"}, {blocks})) << blocks;
    }
    EXPECT_EQ("verify=0\n", Probe({"verify", kImage, kMtd, "0"}, {"VOU_MTD_READ_CORRUPT=3"}));
    // A block that turned bad since the write shifts everything: a mismatch.
    sbx::PutFile(kMtd, good, 0600);
    sbx::PutFile("/tmp/vou-devices/mtd2.bad", "1\n0\n");
    EXPECT_EQ("verify=-1\n", Probe({"verify", kImage, kMtd, "0"}));
}

TEST_F(NandTest, RefusesBadRequestsWithoutTouchingThePartition)
{
    sbx::PutFile(kImage, Random(100, 5));
    sbx::PutFile("/tmp/empty", "");
    struct Case {
        const char *what;
        std::vector<std::string> ops;
    };
    const Case cases[] = {
        {"flags 1", {"write", kImage, kMtd, "1", "verify", kImage, kMtd, "1"}},
        {"flags -1", {"write", kImage, kMtd, "-1", "verify", kImage, kMtd, "-1"}},
        {"empty image", {"write", "/tmp/empty", kMtd, "0", "verify", "/tmp/empty", kMtd, "0"}},
        {"no image", {"write", "/tmp/none", kMtd, "0", "verify", "/tmp/none", kMtd, "0"}},
        {"image is a directory", {"write", "/tmp", kMtd, "0", "verify", "/tmp", kMtd, "0"}},
        {"no device", {"write", kImage, "/dev/mtd5", "0", "verify", kImage, "/dev/mtd5", "0"}},
    };
    for (const auto &c : cases) {
        EXPECT_EQ("write=-1\nverify=-1\n", Probe(c.ops)) << c.what;
        EXPECT_TRUE(LoggedWith("erase").empty()) << c.what;
        EXPECT_TRUE(std::string(kSize, '\0') == sbx::ReadFile(kMtd)) << c.what;
    }
}

// Geometry that makes no sense is refused before anything is erased.
TEST_F(NandTest, RefusesANonsenseGeometry)
{
    sbx::PutFile(kImage, Random(100, 5));
    for (const char *g : {"VOU_MTD_GEOMETRY=32768:0:512", "VOU_MTD_GEOMETRY=32768:4096:0",
                          "VOU_MTD_GEOMETRY=32768:4096:1000", "VOU_MTD_GEOMETRY=2048:4096:512"}) {
        EXPECT_EQ("write=-1\nverify=-1\n", WriteVerify({g})) << g;
        EXPECT_TRUE(LoggedWith("erase").empty()) << g;
    }
}

// A unit in the field reports only FD or CF: the service's output must say
// which step failed, on which file or device, and why (the errno where the
// step has one), in one line; a success says nothing.
TEST_F(NandTest, FailurePrintsOneLineNamingTheStepAndTheError)
{
    struct Case {
        const char *what;
        std::vector<std::string> ops;
        std::vector<std::string> env;
        std::string line;
    };
    const std::string write = "ERROR: my_nand_write_from_file: ";
    const std::string verify = "ERROR: my_nand_verify_from_file: ";
    const Case cases[] = {
        {"success", {"write", kImage, kMtd, "0", "verify", kImage, kMtd, "0"}, {}, ""},
        {"no image", {"write", "/tmp/none", kMtd, "0"}, {},
         write + "open /tmp/none: No such file or directory\n"},
        {"no device", {"verify", kImage, "/dev/mtd5", "0"}, {},
         verify + "open /dev/mtd5: No such file or directory\n"},
        {"every block fails", {"write", kImage, kMtd, "0"}, {"VOU_MTD_WRITE_EIO=0,1,2,3,4,5,6,7"},
         write + "no good block left on /dev/mtd2 for the rest of " + kImage + "\n"},
        {"nothing written yet", {"verify", kImage, kMtd, "0"}, {},
         verify + "block 0 of /dev/mtd2 differs from " + kImage + "\n"},
        {"flags", {"write", kImage, kMtd, "2"}, {},
         write + "refused: flags 2 (only 0 is known), image " + kImage + ", device /dev/mtd2\n"},
    };
    for (const auto &c : cases) {
        Reset(std::string(kSize, '\0'));
        sbx::PutFile(kImage, Random(2 * kErase, 13));
        sbx::PutFile("/tmp/plain", std::string(kSize, '\0'));
        EXPECT_EQ(c.line, RunProbe(c.ops, c.env).err) << c.what;
    }
}

// On its own: the line carries the kernel's answer to MEMGETINFO on a plain
// file, which qemu-user (the armhf run) gives as ENOSYS instead.
TEST_F(NandTest, FailureOnAFileThatIsNoMtdDeviceNamesTheRequest)
{
    Reset(std::string(kSize, '\0'));
    sbx::PutFile(kImage, Random(2 * kErase, 13));
    sbx::PutFile("/tmp/plain", std::string(kSize, '\0'));
    EXPECT_EQ("ERROR: my_nand_write_from_file: MEMGETINFO on /tmp/plain: Inappropriate ioctl for device\n",
              RunProbe({"write", kImage, "/tmp/plain", "0"}, {}).err);
}

TEST_F(NandTest, ProbeRefusesToRunWithoutTheInterposer)
{
    sbx::PutFile(kImage, Random(100, 5));
    const auto r = sbx::Run({sbx::Program("nand_probe"), "write", kImage, kMtd, "0"});
    EXPECT_EQ(3, r.status);
    EXPECT_TRUE(std::string(kSize, '\0') == sbx::ReadFile(kMtd));
}

}  // namespace

// Random bytes on a freshly booted unit: Linux 2.6.37 has no getrandom, and
// its /dev/random does not become readable until the kernel has gathered
// entropy, which takes minutes on a board that has just started. sbx_random
// draws through libcommon with getrandom refused (ENOSYS) and the kernel's
// release reported as 2.6.37 (the interposer's, dev_kernel.cpp); the test
// decides what /dev/random and /dev/urandom are.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "sandbox.h"

namespace {

class Random : public ::testing::Test {
protected:
    void TearDown() override
    {
        for (const auto &[name, minor] : {std::pair<const char *, unsigned>{"/dev/random", 8}, {"/dev/urandom", 9}}) {
            unlink(name);
            mknod(name, S_IFCHR | 0666, makedev(1, minor));
            chmod(name, 0666);
        }
    }
    // Bounded: a draw that waits for /dev/random would wait for minutes.
    static sbx::Result Draw()
    {
        auto env = sbx::InterposerEnv();
        env.push_back("VOU_UNAME_RELEASE=2.6.37");
        return sbx::Run({sbx::Program("sbx_random")}, env, 10000);
    }
};

// /dev/random that never becomes readable (a FIFO nobody writes): the draw
// answers at once, each 4-byte value below 2^31 as ever.
TEST_F(Random, NoEntropyYetDoesNotWait)
{
    unlink("/dev/random");
    ASSERT_EQ(0, mkfifo("/dev/random", 0666));
    const auto r = Draw();
    ASSERT_EQ(0, r.status) << "the draw waited (killed after 10 s): " << r.err;
    ASSERT_EQ(0u, r.out.find("random=0 bytes=")) << r.out;
    const std::string hex = r.out.substr(15, 32);
    EXPECT_NE(std::string(32, '0'), hex);
    for (size_t i = 6; i < hex.size(); i += 8) {
        EXPECT_LT(std::stoi(hex.substr(i, 2), nullptr, 16), 0x80) << hex;
    }
}

// No source to read: -1 with the buffer zeroed.
TEST_F(Random, NoSourceGivesMinusOneAndZeros)
{
    unlink("/dev/urandom");
    const auto r = Draw();
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("random=-1 bytes=" + std::string(32, '0') + "\n", r.out);
}

}  // namespace

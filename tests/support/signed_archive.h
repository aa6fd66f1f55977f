// SPDX-License-Identifier: LicenseRef-vou-board
// Signed update archives for the tests, made the way an owner makes them by
// hand: sha256sum, openssl pkeyutl and tar, nothing of ours. Keys come from
// openssl genpkey / pkey.
//
// A recipe runs in a shell with SRC (the member directory), OUT (the archive
// to write) and KEY, OTHER_KEY (two private keys) in its environment.
#ifndef VOU_TEST_SIGNED_ARCHIVE_H
#define VOU_TEST_SIGNED_ARCHIVE_H

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "test_image.h"

namespace signedarchive {

// The names an install looks for, written out here on their own.
inline const std::string kMembers = "uImage_DM810X_TI_EVM upgradefinish sha256sums sha256sums.sig";

// Lists and signs the image and the script in $SRC with $KEY.
inline const std::string kSignStep =
    "cd \"$SRC\" && sha256sum uImage_DM810X_TI_EVM upgradefinish > sha256sums && "
    "openssl pkeyutl -sign -rawin -inkey \"$KEY\" -in sha256sums -out sha256sums.sig";

// One shell word holding exactly `s`.
inline std::string Quote(const std::string &s)
{
    std::string q = "'";
    for (const char c : s) {
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return q + "'";
}

// True when the openssl command is here (the ARM guest of the real-kernel
// tier is given Debian's armhf one). The tests skip, saying so, without it.
inline bool HaveOpenssl()
{
    return std::system("command -v openssl >/dev/null 2>&1") == 0;
}
#define VOU_SKIP_WITHOUT_OPENSSL()                                                       \
    if (!signedarchive::HaveOpenssl()) {                                                 \
        GTEST_SKIP() << "no openssl command on this system: the signing recipes need it"; \
    }

// True when `tar` is GNU tar. Some recipes use its options (--format,
// --record-size, --owner, -P...), its listing or its layout (an archive
// padded to whole records of 10 KiB); where tar is another (BusyBox's, in
// the ARM guest) their tests skip, saying so.
inline bool HaveGnuTar()
{
    return std::system("tar --version 2>/dev/null | grep -q 'GNU tar'") == 0;
}
#define VOU_SKIP_WITHOUT_GNU_TAR()                                                         \
    if (!signedarchive::HaveGnuTar()) {                                                    \
        GTEST_SKIP() << "tar is not GNU tar here: the recipe needs its options or layout"; \
    }

// Runs `script` in sh, in `dir`, with the recipe's variables; its exit status.
inline int RunRecipe(const std::string &dir, const std::string &out, const std::string &script)
{
    const std::string command = "cd " + Quote(dir) + " && SRC=" + Quote(dir + "/src") + " OUT=" + Quote(out) +
                                " KEY=" + Quote(dir + "/key.pem") + " OTHER_KEY=" + Quote(dir + "/other.pem") +
                                " sh -ec " + Quote(script) + " >/dev/null 2>&1";
    return std::system(command.c_str());
}

// Two key pairs in `dir`: key.pem / key.pub.pem and other.pem / other.pub.pem.
inline bool MakeKeys(const std::string &dir)
{
    return RunRecipe(dir, "", "cd " + Quote(dir) +
                                  " && for k in key other; do openssl genpkey -algorithm ed25519 -out $k.pem && "
                                  "openssl pkey -in $k.pem -pubout -out $k.pub.pem; done") == 0;
}

inline std::string ReadAll(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Fresh members in dir/src: a U-Boot image of `imageSize` bytes in all
// (the header, then pseudo-random data) and a script that writes "ran"
// beside itself.
inline bool MakeMembers(const std::string &dir, size_t imageSize = 20000)
{
    constexpr size_t kHeaderLen = 64;
    if (imageSize < kHeaderLen) {
        ADD_FAILURE() << "an image of " << imageSize << " bytes has no room for its header";
        return false;
    }
    const size_t payloadSize = imageSize - kHeaderLen;
    if (RunRecipe(dir, "",
                  "rm -rf \"$SRC\" && mkdir -p \"$SRC\" && head -c " + std::to_string(payloadSize) +
                      " /dev/urandom > \"$SRC/payload\" && "
                      "printf '#!/bin/sh\\ntouch \"$(dirname \"$0\")/ran\"\\n' > \"$SRC/upgradefinish\" && "
                      "chmod 0755 \"$SRC/upgradefinish\"") != 0) {
        return false;
    }
    const std::string payload = ReadAll(dir + "/src/payload");
    std::remove((dir + "/src/payload").c_str());
    std::ofstream(dir + "/src/uImage_DM810X_TI_EVM", std::ios::binary) << sim::UImage(payload);
    return payload.size() == payloadSize && ReadAll(dir + "/src/uImage_DM810X_TI_EVM").size() == imageSize;
}

// The standard-tools recipe: members made, signed, packed with tar.
inline bool MakeSigned(const std::string &dir, const std::string &out)
{
    return MakeMembers(dir) &&
           RunRecipe(dir, out, kSignStep + " && tar -czf \"$OUT\" -C \"$SRC\" " + kMembers) == 0;
}

// A suite's scratch directory, Dir(), with the two key pairs of MakeKeys in
// it: made before the suite's first test, removed after its last. Every test
// skips where there is no openssl command.
class KeySuite : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        char tmpl[] = "/tmp/signed-archive-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir_ = tmpl;
        if (HaveOpenssl()) {
            ASSERT_TRUE(MakeKeys(dir_)) << "openssl genpkey failed";
        }
    }
    static void TearDownTestSuite() { EXPECT_EQ(0, std::system(("rm -rf " + dir_).c_str())); }
    void SetUp() override { VOU_SKIP_WITHOUT_OPENSSL(); }
    static const std::string &Dir() { return dir_; }

private:
    inline static std::string dir_;
};

}  // namespace signedarchive

#endif

// SPDX-License-Identifier: LicenseRef-vou-board
// The unit's trusted key file (update_trust.cpp): what is refused, and that a
// missing one is no key. The PEM reader and the archive check it feeds are
// the wire module's (wire/tests/archive_check_test.cpp).
#include <gtest/gtest.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "signed_archive.h"
#include "update_common_internal.h"
#include "wire/archive_check.h"

namespace {

struct KeyFileCase {
    const char *name;
    std::string setup;  // shell, in the key's directory; the key file is "k"
    int ownerOffset;    // the owner the check expects: this process's uid + offset
    update_detail::KeyState state;
    const char *reason;
};

void PrintTo(const KeyFileCase &c, std::ostream *os)
{
    *os << c.name;
}

class KeyFileTest : public signedarchive::KeySuite, public ::testing::WithParamInterface<KeyFileCase> {};

TEST_P(KeyFileTest, IsTrustedMissingOrRefused)
{
    const KeyFileCase &c = GetParam();
    const std::string d = Dir() + "/keyfile";
    ASSERT_EQ(0, std::system(("rm -rf " + d + " && mkdir -p " + d).c_str()));
    ASSERT_EQ(0, std::system(("cd " + d + " && cp " + Dir() + "/key.pub.pem good && chmod 0644 good && " + c.setup)
                                 .c_str()));
    update_archive::PublicKey key{};
    std::string why;
    const auto owner = static_cast<uid_t>(static_cast<int>(geteuid()) + c.ownerOffset);
    EXPECT_EQ(c.state, update_detail::LoadTrustedKey(d + "/k", owner, key, why));
    EXPECT_NE(std::string::npos, why.find(c.reason)) << why;
    if (c.state == update_detail::KeyState::kTrusted) {
        update_archive::PublicKey expected{};
        ASSERT_EQ("", update_archive::PublicKeyFromPem(signedarchive::ReadAll(Dir() + "/key.pub.pem"), expected));
        EXPECT_EQ(expected, key);
    }
}

using KS = update_detail::KeyState;
INSTANTIATE_TEST_SUITE_P(
    Files, KeyFileTest,
    ::testing::Values(KeyFileCase{"none", "true", 0, KS::kNone, ""},
                      KeyFileCase{"good", "mv good k", 0, KS::kTrusted, ""},
                      KeyFileCase{"readOnlyForAll", "mv good k && chmod 0444 k", 0, KS::kTrusted, ""},
                      KeyFileCase{"otherOwner", "mv good k", 1, KS::kBroken, "not owned by root (owner uid "},
                      KeyFileCase{"groupWritable", "mv good k && chmod 0664 k", 0, KS::kBroken,
                                  "writable by group or others (mode 0664)"},
                      KeyFileCase{"othersWritable", "mv good k && chmod 0646 k", 0, KS::kBroken,
                                  "writable by group or others (mode 0646)"},
                      KeyFileCase{"symbolicLink", "ln -s good k", 0, KS::kBroken, "a symbolic link"},
                      KeyFileCase{"danglingLink", "ln -s nowhere k", 0, KS::kBroken, "a symbolic link"},
                      KeyFileCase{"directory", "mkdir k", 0, KS::kBroken, "not a regular file"},
                      KeyFileCase{"fifo", "mkfifo k", 0, KS::kBroken, "not a regular file"},
                      KeyFileCase{"privateKey", "cp ../key.pem k && chmod 0600 k", 0, KS::kBroken,
                                  "not a PEM public key"},
                      KeyFileCase{"empty", ": > k", 0, KS::kBroken, "not a PEM public key"},
                      KeyFileCase{"huge", "head -c 20000 /dev/zero > k", 0, KS::kBroken, "too large"},
                      // One PEM block, a public key's, and nothing but blank
                      // space around it: a reader that takes the first block,
                      // or the first public one, would trust what else the
                      // file holds, or hide it.
                      KeyFileCase{"blankSpaceAround", "{ printf '\\n  \\n'; cat good; printf '\\n\\t\\n'; } > k", 0,
                                  KS::kTrusted, ""},
                      KeyFileCase{"twoPublicKeys", "cat good ../other.pub.pem > k", 0, KS::kBroken,
                                  "2 PEM blocks"},
                      KeyFileCase{"privateThenPublic", "cat ../key.pem good > k", 0, KS::kBroken,
                                  "2 PEM blocks, a private key among them"},
                      KeyFileCase{"publicThenPrivate", "cat good ../key.pem > k", 0, KS::kBroken,
                                  "2 PEM blocks, a private key among them"},
                      KeyFileCase{"textBefore", "{ echo 'owner key'; cat good; } > k", 0, KS::kBroken,
                                  "text before the PEM block"},
                      KeyFileCase{"textAfter", "{ cat good; echo x; } > k", 0, KS::kBroken, "text after the PEM block"},
                      KeyFileCase{"derWithTrailingBytes",
                                  "openssl pkey -pubin -in good -outform DER > d && printf 'xx' >> d && "
                                  "{ echo '-----BEGIN PUBLIC KEY-----'; base64 d; echo '-----END PUBLIC KEY-----'; } > k",
                                  0, KS::kBroken, "bytes after the public key"}),
    [](const auto &p) { return std::string(p.param.name); });

}  // namespace

// The library calls it; nothing here does.
extern "C" void Update_Stop_Push(void) {}

// SPDX-License-Identifier: LicenseRef-vou-board
// The signed archive's check: archives made with sha256sum, openssl and tar
// (signed_archive.h), each accepted or refused with its reason; the
// sha256sums parser; the PEM key reader. The unit's trusted key file, read
// with this reader, is the update service's (update/tests/update_trust_test.cpp).
#include "wire/archive_check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "signed_archive.h"

namespace {

namespace ua = update_archive;
using signedarchive::kMembers;
using signedarchive::kSignStep;

// The suite's keys, and its scratch files in Dir().
class ArchiveCheck : public signedarchive::KeySuite {
protected:
    static ua::PublicKey Key(const std::string &name = "key")
    {
        ua::PublicKey key{};
        EXPECT_EQ("", ua::PublicKeyFromPem(signedarchive::ReadAll(Dir() + "/" + name + ".pub.pem"), key));
        return key;
    }
    static std::string Out() { return Dir() + "/archive.tar.gz"; }
};

// How an archive is made (after fresh members and the signing step, in
// $SRC) and what the check says of it: "" accepted, else part of the reason.
struct ArchiveCase {
    const char *name;
    std::string recipe;
    const char *reason;
    bool needsRoot = false;
};

const std::string kTar = "tar -czf \"$OUT\" -C \"$SRC\" ";

class ArchiveCaseTest : public ArchiveCheck, public ::testing::WithParamInterface<ArchiveCase> {};

TEST_P(ArchiveCaseTest, IsAcceptedOrRefusedWithItsReason)
{
    const ArchiveCase &c = GetParam();
    if (c.needsRoot && geteuid() != 0) {
        GTEST_SKIP() << "mknod needs root";
    }
    ASSERT_TRUE(signedarchive::MakeMembers(Dir()));
    unlink(Out().c_str());
    ASSERT_EQ(0, signedarchive::RunRecipe(Dir(), Out(), kSignStep + " && " + c.recipe)) << c.recipe;
    const std::string why = ua::CheckSignedArchive(Out(), Key());
    if (*c.reason == '\0') {
        EXPECT_EQ("", why);
    } else {
        EXPECT_NE(std::string::npos, why.find(c.reason)) << why;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Archives, ArchiveCaseTest,
    ::testing::Values(
        ArchiveCase{"signed", kTar + kMembers, ""},
        ArchiveCase{"signedInAnotherOrder", kTar + "sha256sums.sig sha256sums upgradefinish uImage_DM810X_TI_EVM", ""},
        ArchiveCase{"dotDirectory", kTar + ".", ""},
        ArchiveCase{"unsigned", kTar + "uImage_DM810X_TI_EVM upgradefinish",
                    "the archive is not signed (no sha256sums)"},
        ArchiveCase{"noSignature", kTar + "uImage_DM810X_TI_EVM upgradefinish sha256sums",
                    "the archive is not signed (no sha256sums.sig)"},
        ArchiveCase{"tamperedMember", "echo x >> upgradefinish && " + kTar + kMembers,
                    "the SHA-256 of member \"upgradefinish\" differs"},
        ArchiveCase{"unlistedMember", "echo extra > extra && " + kTar + kMembers + " extra",
                    "member \"extra\" is not listed in sha256sums"},
        ArchiveCase{"listedMemberMissing", kTar + "uImage_DM810X_TI_EVM sha256sums sha256sums.sig",
                    "listed member \"upgradefinish\" is missing"},
        ArchiveCase{"wrongKey",
                    "openssl pkeyutl -sign -rawin -inkey \"$OTHER_KEY\" -in sha256sums -out sha256sums.sig && " +
                        kTar + kMembers,
                    "the signature of sha256sums does not verify"},
        ArchiveCase{"listChangedAfterSigning", "echo >> sha256sums && " + kTar + kMembers,
                    "the signature of sha256sums does not verify"},
        ArchiveCase{"truncatedSignature", "head -c 63 sha256sums.sig > s && mv s sha256sums.sig && " + kTar + kMembers,
                    "sha256sums.sig holds 63 bytes, not a 64-byte"},
        ArchiveCase{"symbolicLink", "ln -s uImage_DM810X_TI_EVM lnk && " + kTar + kMembers + " lnk",
                    "symbolic link member \"lnk\""},
        ArchiveCase{"hardLink", "ln uImage_DM810X_TI_EVM hard && " + kTar + kMembers + " hard",
                    "hard link member \"hard\""},
        ArchiveCase{"fifo", "mkfifo fifo && " + kTar + kMembers + " fifo", "FIFO member \"fifo\""},
        ArchiveCase{"device", "mknod dev c 1 3 && " + kTar + kMembers + " dev", "device member \"dev\"", true},
        ArchiveCase{"directory", "mkdir sub && " + kTar + kMembers + " sub", "directory member \"sub/\""},
        ArchiveCase{"belowTopLevel", "mkdir sub && echo x > sub/f && " + kTar + kMembers + " sub/f",
                    "member \"sub/f\" is not at the top level"},
        ArchiveCase{"absoluteName", "tar --hard-dereference -czPf \"$OUT\" -C \"$SRC\" " + kMembers + " \"$SRC/upgradefinish\"",
                    "has an absolute name"},
        ArchiveCase{"dotDotName", "tar --hard-dereference -czPf \"$OUT\" -C \"$SRC\" " + kMembers + " ../src/upgradefinish",
                    "member \"../src/upgradefinish\" has a \"..\" in its name"},
        // GNU tar stores a file met twice as a hard link unless told not to.
        ArchiveCase{"twice", "tar --hard-dereference -czf \"$OUT\" -C \"$SRC\" " + kMembers + " upgradefinish", "member \"upgradefinish\" appears twice"},
        ArchiveCase{"paxHeaders", "tar --format=pax -czf \"$OUT\" -C \"$SRC\" " + kMembers, "of tar type 'x'"},
        // gzip -d joins gzip members, and tar stops at the first end marker:
        // members after it would be seen by one reader and not the other.
        ArchiveCase{"secondArchiveAppended",
                    kTar + kMembers + " && echo x > extra && tar -czf \"$OUT.2\" extra && cat \"$OUT.2\" >> \"$OUT\"",
                    "data after the end-of-archive marker"},
        ArchiveCase{"notGzip", "tar -cf \"$OUT\" " + kMembers, "not a valid gzip stream"},
        ArchiveCase{"truncatedGzip", kTar + kMembers + " && head -c 8000 \"$OUT\" > t && mv t \"$OUT\"",
                    "the gzip stream is truncated"},
        ArchiveCase{"noEndMarker",
                    "tar --record-size=512 -cf t " + kMembers + " && head -c $(( $(stat -c %s t) - 1024 )) t | gzip > \"$OUT\"",
                    "ends without an end-of-archive marker"},
        ArchiveCase{"damagedHeader",
                    "tar -cf t " + kMembers + " && printf Z | dd of=t bs=1 seek=0 conv=notrunc && gzip -c t > \"$OUT\"",
                    "tar header of member \"ZImage_DM810X_TI_EVM\" is damaged"}),
    [](const auto &p) { return std::string(p.param.name); });

TEST_F(ArchiveCheck, MissingArchiveIsNamedWithTheErrno)
{
    EXPECT_EQ(Dir() + "/none.tar.gz: open: No such file or directory",
              ua::CheckSignedArchive(Dir() + "/none.tar.gz", Key()));
}

// ---- sha256sums ------------------------------------------------------------

const std::string kHexA(64, 'a');
const std::string kHex0 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

struct SumsCase {
    const char *name;
    std::string text;
    const char *reason;  // "" parses
};

class SumsTest : public ::testing::TestWithParam<SumsCase> {};

TEST_P(SumsTest, ParsesOrSaysWhichLine)
{
    const SumsCase &c = GetParam();
    std::vector<ua::SumEntry> entries;
    const std::string why = ua::ParseSums(c.text, entries);
    if (*c.reason == '\0') {
        EXPECT_EQ("", why);
        EXPECT_EQ(c.text, ua::FormatSums(entries));  // nothing lost or reordered
    } else {
        EXPECT_NE(std::string::npos, why.find(c.reason)) << why;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Lines, SumsTest,
    ::testing::Values(
        SumsCase{"two", kHexA + "  uImage_DM810X_TI_EVM\n" + kHex0 + "  upgradefinish\n", ""},
        SumsCase{"oneBlank", kHexA + " uImage\n", "line 1: not \"<64 hex digits>  <name>\""},
        SumsCase{"binaryMark", kHexA + " *uImage\n", "line 1: not"},
        SumsCase{"upperCase", std::string(64, 'A') + "  uImage\n", "line 1: the digest is not 64 lower-case"},
        SumsCase{"shortDigest", std::string(63, 'a') + "  uImage\n", "line 1: "},
        SumsCase{"noNewlineAtEnd", kHexA + "  a\n" + kHex0 + "  b", "line 2: no newline at its end"},
        SumsCase{"crlf", kHexA + "  uImage\r\n", "line 1: \"uImage\r\" is not a member name"},
        SumsCase{"empty", "", "lists no member"},
        SumsCase{"emptyName", kHexA + "  \n", "line 1: "},
        SumsCase{"path", kHexA + "  dir/uImage\n", "\"dir/uImage\" is not a member name"},
        SumsCase{"dotSlash", kHexA + "  ./uImage\n", "\"./uImage\" is not a member name"},
        SumsCase{"dotDot", kHexA + "  ..\n", "\"..\" is not a member name"},
        SumsCase{"listsItself", kHexA + "  sha256sums\n", "\"sha256sums\" is not a member name"},
        SumsCase{"listsTheSignature", kHexA + "  sha256sums.sig\n", "\"sha256sums.sig\" is not"},
        SumsCase{"escapedName", "\\" + kHexA + "  a\\nb\n", "line 1: "},
        SumsCase{"twice", kHexA + "  a\n" + kHex0 + "  a\n", "line 2: \"a\" is listed twice"}),
    [](const auto &p) { return std::string(p.param.name); });

TEST(Sums, DigestBytesComeFromTheHexDigits)
{
    std::vector<ua::SumEntry> entries;
    ASSERT_EQ("", ua::ParseSums(kHex0 + "  a\n", entries));
    ASSERT_EQ(1u, entries.size());
    EXPECT_EQ(0x01, entries[0].digest[0]);
    EXPECT_EQ(0xef, entries[0].digest[31]);
}

// ---- Keys -----------------------------------------------------------------

TEST_F(ArchiveCheck, OnlyAnEd25519PublicKeyIsAKey)
{
    ASSERT_EQ(0, signedarchive::RunRecipe(Dir(), "", "cd " + Dir() +
                                                        " && openssl genpkey -algorithm rsa -pkeyopt rsa_keygen_bits:1024 "
                                                        "-out rsa.pem && openssl pkey -in rsa.pem -pubout -out rsa.pub.pem"));
    ua::PublicKey key{};
    EXPECT_EQ("", ua::PublicKeyFromPem(signedarchive::ReadAll(Dir() + "/key.pub.pem"), key));
    EXPECT_EQ("not a PEM public key", ua::PublicKeyFromPem(signedarchive::ReadAll(Dir() + "/key.pem"), key));
    EXPECT_EQ("not a PEM public key", ua::PublicKeyFromPem("hello", key));
    EXPECT_EQ("not an Ed25519 key", ua::PublicKeyFromPem(signedarchive::ReadAll(Dir() + "/rsa.pub.pem"), key));
}

}  // namespace

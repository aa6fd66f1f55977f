// SPDX-License-Identifier: LicenseRef-vou-board
// The signed archive's check: archives made with sha256sum, openssl and tar
// (signed_archive.h), each accepted or refused with its reason; the
// sha256sums parser; the PEM key reader. The unit's trusted key file, read
// with this reader, is the update service's (update/tests/update_trust_test.cpp).
#include "wire/archive_check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "forged_tar.h"
#include "signed_archive.h"
#include "test_gzip.h"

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
    bool gnuTar = false;  // the recipe needs GNU tar (signed_archive.h)
};

const std::string kTar = "tar -czf \"$OUT\" -C \"$SRC\" ";

class ArchiveCaseTest : public ArchiveCheck, public ::testing::WithParamInterface<ArchiveCase> {};

TEST_P(ArchiveCaseTest, IsAcceptedOrRefusedWithItsReason)
{
    const ArchiveCase &c = GetParam();
    if (c.needsRoot && geteuid() != 0) {
        GTEST_SKIP() << "mknod needs root";
    }
    if (c.gnuTar) {
        VOU_SKIP_WITHOUT_GNU_TAR();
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
                    "has an absolute name", false, true},
        ArchiveCase{"dotDotName", "tar --hard-dereference -czPf \"$OUT\" -C \"$SRC\" " + kMembers + " ../src/upgradefinish",
                    "member \"../src/upgradefinish\" has a \"..\" in its name", false, true},
        // GNU tar stores a file met twice as a hard link unless told not to.
        ArchiveCase{"twice", "tar --hard-dereference -czf \"$OUT\" -C \"$SRC\" " + kMembers + " upgradefinish", "member \"upgradefinish\" appears twice", false, true},
        ArchiveCase{"paxHeaders", "tar --format=pax -czf \"$OUT\" -C \"$SRC\" " + kMembers, "of tar type 'x'", false, true},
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
                    "ends without an end-of-archive marker", false, true},
        ArchiveCase{"damagedHeader",
                    "tar -cf t " + kMembers + " && printf Z | dd of=t bs=1 seek=0 conv=notrunc && gzip -c t > \"$OUT\"",
                    "tar header of member \"ZImage_DM810X_TI_EVM\" is damaged"}),
    [](const auto &p) { return std::string(p.param.name); });

// ---- Forged headers and trailers --------------------------------------------
//
// A tar made by GNU tar from the signed members, then changed where the
// signature does not reach (header fields, what follows the end marker) and
// gzipped again. Whatever the walk accepts, the unit's tar must unpack as
// the walk saw it; and nothing the signature leaves open may make the walk
// read on unbounded.

using forgedtar::Tar;

using testgzip::Gzip;

struct ForgedCase {
    const char *name;
    std::string recipe;  // after the signing step: writes the tar (not gzipped) to $OUT
    std::function<void(Tar &)> forge;
    const char *reason;  // "" accepted, else part of the reason
    bool gnuTar = false;  // the recipe needs GNU tar (signed_archive.h)
};

void PrintTo(const ForgedCase &c, std::ostream *os)
{
    *os << c.name;
}

class ForgedArchiveTest : public ArchiveCheck, public ::testing::WithParamInterface<ForgedCase> {};

TEST_P(ForgedArchiveTest, IsAcceptedOnlyAsTarWouldUnpackIt)
{
    const ForgedCase &c = GetParam();
    if (c.gnuTar) {
        VOU_SKIP_WITHOUT_GNU_TAR();
    }
    ASSERT_TRUE(signedarchive::MakeMembers(Dir()));
    const std::string tarPath = Dir() + "/forged.tar";
    unlink(tarPath.c_str());
    ASSERT_EQ(0, signedarchive::RunRecipe(Dir(), tarPath, kSignStep + " && " + c.recipe)) << c.recipe;
    Tar tar{signedarchive::ReadAll(tarPath)};
    ASSERT_FALSE(tar.bytes.empty());
    c.forge(tar);
    std::ofstream(Out(), std::ios::binary | std::ios::trunc) << Gzip(tar.bytes);
    const std::string why = ua::CheckSignedArchive(Out(), Key());
    if (*c.reason == '\0') {
        EXPECT_EQ("", why);
    } else {
        EXPECT_NE(std::string::npos, why.find(c.reason)) << why;
    }
}

// GNU tar's own format (magic "ustar  \0") unless --format says otherwise.
const std::string kPlainTar = "tar -cf \"$OUT\" -C \"$SRC\" ";
using forgedtar::CutInto;
using forgedtar::Field;  // on the first member (the image) unless told
using forgedtar::kAsIs;
const std::string kZeroRecord(10240, '\0');

INSTANTIATE_TEST_SUITE_P(
    Headers, ForgedArchiveTest,
    ::testing::Values(
        ForgedCase{"gnuFormat", kPlainTar + kMembers, kAsIs, ""},
        ForgedCase{"posixUstarFormat", "tar --format=ustar -cf \"$OUT\" -C \"$SRC\" " + kMembers, kAsIs, "", true},
        // The prefix field: a POSIX reader puts it before the name, GNU
        // tar's own format keeps other things there; either way the name
        // tar unpacks is not the one checked.
        ForgedCase{"prefixUnderGnuMagic", kPlainTar + kMembers, Field(345, "sub"), "prefix"},
        ForgedCase{"prefixUnderPosixMagic", "tar --format=ustar -cf \"$OUT\" -C \"$SRC\" " + kMembers,
                   Field(345, "sub"), "prefix", true},
        ForgedCase{"lastByteOfThePrefixField", kPlainTar + kMembers, Field(499, "x"), "prefix"},
        ForgedCase{"prefixOnTheDotDirectory", kPlainTar + ".", Field(345, ".."), "prefix"},
        ForgedCase{"v7NoMagic", kPlainTar + kMembers, Field(257, std::string(8, '\0')), "magic"},
        ForgedCase{"unknownUstarVersion", kPlainTar + kMembers, Field(257, std::string("ustar\0" "01", 8)), "magic"},
        ForgedCase{"posixMagicGnuVersion", kPlainTar + kMembers, Field(257, std::string("ustar\0  ", 8)), "magic"},
        ForgedCase{"modeNotOctal", kPlainTar + kMembers, Field(100 + 3, "9"), "mode"},
        ForgedCase{"uidNotOctal", kPlainTar + kMembers, Field(108, "abc"), "uid"},
        ForgedCase{"gidNotOctal", kPlainTar + kMembers, Field(116 + 6, "z"), "gid"},
        ForgedCase{"mtimeNotOctal", kPlainTar + kMembers, Field(136 + 2, "x"), "mtime"},
        ForgedCase{"mtimeEmpty", kPlainTar + kMembers, Field(136, std::string(12, '\0')), "mtime"},
        ForgedCase{"sizeWithGarbageAfterIt", kPlainTar + kMembers, Field(124 + 11, "x"), "size"},
        ForgedCase{"sizeBase256", kPlainTar + kMembers, Field(124, "\x80"), "size"},
        // BusyBox tar lists a member with a link target as "name -> target".
        ForgedCase{"linkTargetOnARegularMember", kPlainTar + kMembers, Field(157, "/etc/passwd"),
                   "member \"uImage_DM810X_TI_EVM\" carries a link target but is no link"},
        ForgedCase{"linkTargetOnTheDotDirectory", kPlainTar + ".", Field(157, "x"),
                   "member \"./\" carries a link target"},
        // A byte above 0x7f sums differently as signed and unsigned; tar
        // takes the unsigned sum.
        ForgedCase{"highByteUnsignedChecksum", kPlainTar + kMembers, Field(296, "\xe9"), ""},
        ForgedCase{"highByteSignedChecksum", kPlainTar + kMembers,
                   [](Tar &tar) {
                       tar.SetField(0, 296, "\xe9");
                       tar.Rechecksum(0, true);
                   },
                   "checksum"}),
    [](const auto &p) { return std::string(p.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Bounds, ForgedArchiveTest,
    ::testing::Values(
        // Refused at its header: the cut in its data is never reached.
        ForgedCase{"unlistedMemberAtItsHeader", "head -c 100000 /dev/urandom > extra && " + kPlainTar + kMembers + " extra",
                   CutInto(4, 1000), "member \"extra\" is not listed in sha256sums"},
        ForgedCase{"unlistedMemberBeforeTheList", "head -c 100000 /dev/urandom > extra && " + kPlainTar + "extra " + kMembers,
                   CutInto(0, 1000), "member \"extra\" is not listed in sha256sums"},
        ForgedCase{"memberTheListLeftOut",
                   "sha256sum uImage_DM810X_TI_EVM > sha256sums && "
                   "openssl pkeyutl -sign -rawin -inkey \"$KEY\" -in sha256sums -out sha256sums.sig && " +
                       kPlainTar + "sha256sums sha256sums.sig uImage_DM810X_TI_EVM upgradefinish",
                   CutInto(3, 10), "member \"upgradefinish\" is not listed in sha256sums"},
        ForgedCase{"oversizedSignature", "head -c 100000 /dev/urandom > sha256sums.sig && " + kPlainTar + kMembers,
                   CutInto(3, 1000), "sha256sums.sig holds 100000 bytes"},
        // A name is untrusted text: the service prints the reason as one
        // line, which a name must not break into two.
        ForgedCase{"newlineInAName", kPlainTar + kMembers, Field(0, std::string("x\nINFO: archive signed", 22)),
                   "member \"x\\x0aINFO: archive signed\""},
        ForgedCase{"dotDirectoryTwice", kPlainTar + ". .", kAsIs, "directory member \"./\" appears twice"},
        // After the end marker: zeros to the end of the record, as tar pads.
        ForgedCase{"endMarkerUnpadded", "tar --record-size=512 -cf \"$OUT\" -C \"$SRC\" " + kMembers, kAsIs, "", true},
        ForgedCase{"loneZeroBlock", "tar --record-size=512 -cf \"$OUT\" -C \"$SRC\" " + kMembers,
                   [](Tar &tar) { tar.bytes.resize(tar.bytes.size() - 512); }, "", true},
        ForgedCase{"oneBlockPastTheRecord", kPlainTar + kMembers, [](Tar &tar) { tar.bytes += std::string(512, '\0'); },
                   "after the end-of-archive marker", true},
        // Read to its end, the zeros would hide the data beyond them until
        // all of them had been inflated.
        ForgedCase{"recordsOfZerosThenData", kPlainTar + kMembers,
                   [](Tar &tar) {
                       for (int i = 0; i < 100; ++i) {
                           tar.bytes += kZeroRecord;
                       }
                       tar.bytes += std::string(512, 'x');
                   },
                   "zeros after the end-of-archive marker"}),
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

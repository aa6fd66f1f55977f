// SPDX-License-Identifier: LicenseRef-vou-board
// The checks before a push or a pack: the U-Boot image's header and data,
// read whole or in the pieces an archive walk hands out; pack's refusals of
// an image or a script that is not one, and its --force; what an F2 answer
// still means for a signed or an unsigned archive.
#include "precheck.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "signing.h"
#include "test_image.h"
#include "test_scratch.h"

namespace {

std::string Payload(size_t n)
{
    std::string p(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        p[i] = static_cast<char>(i * 131 + 7);
    }
    return p;
}

std::string Flip(std::string s, size_t at)
{
    s[at] = static_cast<char>(s[at] ^ 0x10);
    return s;
}

struct ImageCase {
    const char *name;
    std::string image;
    const char *verdict;  // the start of the reason; empty: the image holds
};

class ImageTest : public ::testing::TestWithParam<ImageCase> {};

// The verdict is the same whether the image comes whole or in pieces of any
// size (the header split across pieces, a piece ending inside the data).
TEST_P(ImageTest, VerdictWholeAndInPieces)
{
    const ImageCase &c = GetParam();
    const std::string whole = vou::UImageProblem(c.image);
    EXPECT_EQ(0u, whole.rfind(c.verdict, 0)) << whole;
    if (*c.verdict == '\0') {
        EXPECT_EQ("", whole);
    }
    for (const size_t piece : {1u, 3u, 63u, 65u, 1000u}) {
        vou::UImageCheck check;
        for (size_t at = 0; at < c.image.size(); at += piece) {
            const std::string part = c.image.substr(at, piece);
            check.Feed(reinterpret_cast<const uint8_t *>(part.data()), part.size());
        }
        EXPECT_EQ(whole, check.Verdict()) << "pieces of " << piece;
    }
}

const std::string kGood = sim::UImage(Payload(5000));

INSTANTIATE_TEST_SUITE_P(
    Images, ImageTest,
    ::testing::Values(ImageCase{"good", kGood, ""},
                      ImageCase{"noData", sim::UImage(""), ""},
                      ImageCase{"paddedAfterTheData", kGood + std::string(2048, '\xff'), ""},
                      ImageCase{"empty", "", "not a U-Boot image (no magic 0x27051956)"},
                      ImageCase{"script", "#!/bin/sh\nexit 0\n", "not a U-Boot image (no magic 0x27051956, its first four bytes 0x23212f62)"},
                      ImageCase{"badMagic", Flip(kGood, 3), "not a U-Boot image"},
                      ImageCase{"headerCut", kGood.substr(0, 40), "a U-Boot image truncated in its header (40 of 64"},
                      // Every field the header CRC covers: the CRC itself, the size, the name.
                      ImageCase{"headerCrcField", Flip(kGood, 4), "a U-Boot image with a damaged header"},
                      ImageCase{"timeField", Flip(kGood, 8), "a U-Boot image with a damaged header"},
                      ImageCase{"lastNameByte", Flip(kGood, 63), "a U-Boot image with a damaged header"},
                      ImageCase{"firstDataByte", Flip(kGood, 64), "a U-Boot image with damaged data"},
                      ImageCase{"lastDataByte", Flip(kGood, 64 + 4999), "a U-Boot image with damaged data"},
                      ImageCase{"dataCrcField", Flip(kGood, 24), "a U-Boot image with a damaged header"},
                      ImageCase{"dataCut", kGood.substr(0, 64 + 4999),
                                "a truncated U-Boot image (its header gives 5000 data bytes, 4999 follow)"}),
    [](const auto &p) { return std::string(p.param.name); });

// ---- pack ------------------------------------------------------------------

class PackChecks : public ::testing::Test {
protected:
    std::string File(const std::string &name, const std::string &content)
    {
        const std::string path = dir_.Path(name);
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
    std::string Out() const { return dir_.Path("out.tar.gz"); }
    testscratch::ScratchDir dir_{"pack-checks"};
};

struct PackCase {
    const char *name;
    std::string image, script;
    const char *refusal;  // a part of it
};

class PackRefusal : public PackChecks, public ::testing::WithParamInterface<PackCase> {};

// Refused, naming the file and what is wrong, nothing written; --force packs it.
TEST_P(PackRefusal, RefusedUnlessForced)
{
    const PackCase &c = GetParam();
    const std::string image = File("image", c.image), script = File("script", c.script);
    const std::string why = vou::PackArchive(Out(), image, script, "");
    EXPECT_NE(std::string::npos, why.find(c.refusal)) << why;
    EXPECT_NE(std::string::npos, why.find("--force")) << why;
    EXPECT_FALSE(std::ifstream(Out()).good());
    EXPECT_EQ("", vou::PackArchive(Out(), image, script, "", true));
    EXPECT_TRUE(std::ifstream(Out()).good());
}

const std::string kScript = "#!/bin/sh\nexit 0\n";

INSTANTIATE_TEST_SUITE_P(
    Inputs, PackRefusal,
    ::testing::Values(
        PackCase{"swappedArguments", kScript, kGood, "is a script and "},
        PackCase{"swappedNamedAsSuch", kScript, kGood, "the arguments look swapped (give IMAGE first, then SCRIPT)"},
        PackCase{"imageNotAUImage", Payload(3000), kScript, "image: not a U-Boot image"},
        PackCase{"imageDamaged", Flip(kGood, 100), kScript, "image: a U-Boot image with damaged data"},
        PackCase{"scriptWithoutInterpreterLine", kGood, "exit 0\n", "script: not a finishing script (no \"#!\" line)"},
        PackCase{"twoImages", kGood, kGood, "script: a U-Boot image, not a finishing script"}),
    [](const auto &p) { return std::string(p.param.name); });

TEST_F(PackChecks, AGoodImageAndScriptArePacked)
{
    EXPECT_EQ("", vou::PackArchive(Out(), File("image", kGood), File("script", kScript), ""));
    // And the archive passes the push's checks, unsigned.
    const vou::ArchiveVerdict v = vou::CheckArchiveForPush(Out());
    EXPECT_EQ("", v.problem);
    EXPECT_EQ(vou::Signing::kUnsigned, v.signing);
}

// pack --force on the command line, before or after the files.
TEST_F(PackChecks, ForceOnThePackCommandLine)
{
    const std::string image = File("image", Payload(100)), script = File("script", kScript), out = Out();
    std::vector<std::string> words = {"-o", out, image, script};
    auto run = [&words](bool force) {
        std::vector<char *> args;
        for (std::string &w : words) {
            args.push_back(w.data());
        }
        return vou::RunOfflineCommand("pack", args.data(), static_cast<int>(args.size()), force);
    };
    EXPECT_EQ(2, run(false));
    EXPECT_EQ(0, run(true));  // the tool's own --force
    std::remove(out.c_str());
    words.push_back("--force");
    EXPECT_EQ(0, run(false));
}

// ---- F2 --------------------------------------------------------------------

TEST(NoArchiveCauses, NameWhatRemainsForThisArchive)
{
    const std::string unsignedCauses = vou::NoArchiveCauses(vou::Signing::kUnsigned);
    const std::string signedCauses = vou::NoArchiveCauses(vou::Signing::kSigned);
    EXPECT_NE(std::string::npos, unsignedCauses.find("this archive is not signed")) << unsignedCauses;
    EXPECT_NE(std::string::npos, unsignedCauses.find("pack --key")) << unsignedCauses;
    EXPECT_EQ(std::string::npos, unsignedCauses.find("another one")) << unsignedCauses;
    EXPECT_NE(std::string::npos, signedCauses.find("trusts another one than signed it")) << signedCauses;
    EXPECT_EQ(std::string::npos, signedCauses.find("not signed")) << signedCauses;
    for (const std::string &causes : {unsignedCauses, signedCauses}) {
        EXPECT_NE(std::string::npos, causes.find("trusted key file is invalid")) << causes;
        EXPECT_NE(std::string::npos, causes.find("Sending it again helps only after")) << causes;
    }
}

}  // namespace

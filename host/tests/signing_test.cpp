// SPDX-License-Identifier: LicenseRef-vou-board
// keygen, pack and verify, judged by the standard tools: openssl reads the
// keys and checks the signature, tar lists the members, sha256sum checks the
// list; verify accepts an archive made with those tools alone.
#include "signing.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "signed_archive.h"
#include "updater.h"

namespace {

// Runs key generation, packing, verification and their command line in a scratch directory, and
// has openssl, tar and sha256sum judge the results. SetUp makes the directory with its keys and
// members, and TearDown removes it. The archive path is shared through out_, which the packing
// helper writes to and the shell recipes see as $OUT, so a test sets it before using either. The
// parameterized fixtures further down inherit this setup and run it afresh for each case.
class Signing : public ::testing::Test {
protected:
    void SetUp() override
    {
        VOU_SKIP_WITHOUT_OPENSSL();
        // mkdtemp overwrites the X's in place, so the template must be a writable array.
        char tmpl[] = "/tmp/signing-test-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        // Set before the keys and members are made, so that TearDown removes the directory even
        // when one of those steps fails.
        dir_ = tmpl;
        ASSERT_TRUE(signedarchive::MakeKeys(dir_));
        ASSERT_TRUE(signedarchive::MakeMembers(dir_));
    }
    // Runs after a skipped or failed SetUp too; if dir_ is still empty then, rm -rf gets no
    // operand.
    void TearDown() override { EXPECT_EQ(0, std::system(("rm -rf " + dir_).c_str())); }
    int Sh(const std::string &script) const { return signedarchive::RunRecipe(dir_, out_, script); }
    std::string Path(const std::string &name) const { return dir_ + "/" + name; }
    // Returns what PackArchive returns: empty on success, else the reason. An empty key asks for
    // an unsigned archive.
    std::string Pack(const std::string &key) const
    {
        return vou::PackArchive(out_, Path("src/uImage_DM810X_TI_EVM"), Path("src/upgradefinish"), key);
    }
    // Sh hands back only an exit status, so the listing goes through a file beside the archive.
    std::string Listing() const
    {
        EXPECT_EQ(0, Sh("tar -tvzf \"$OUT\" > \"$OUT.list\""));
        return signedarchive::ReadAll(out_ + ".list");
    }

    std::string dir_;
    // Stands in until a test picks an archive path, for recipes that make no archive, such as the
    // key comparison.
    std::string out_ = "/dev/null";
};

TEST_F(Signing, KeygenWritesAPairOpensslReads)
{
    const std::string priv = Path("new.pem"), pub = Path("new.pub.pem");
    ASSERT_EQ("", vou::GenerateKeyPair(priv, pub));
    struct stat st{};
    ASSERT_EQ(0, stat(priv.c_str(), &st));
    // The mask keeps the setuid, setgid and sticky bits as well, so the mode must be exactly 0600.
    EXPECT_EQ(0600u, st.st_mode & 07777);
    // The public file is the private key's public half, as openssl derives it.
    ASSERT_EQ(0, Sh("openssl pkey -in '" + priv + "' -pubout -out '" + priv + ".derived' && "
                    "cmp '" + priv + ".derived' '" + pub + "' && openssl pkey -in '" + priv +
                    "' -noout -text | grep -q ED25519"));
}

// Takes each name of the pair in turn as the one that exists: the call must fail, and the other
// file must not appear.
TEST_F(Signing, KeygenOverwritesNothing)
{
    const std::string existing = signedarchive::ReadAll(Path("key.pem"));
    std::string why = vou::GenerateKeyPair(Path("key.pem"), Path("fresh.pub.pem"));
    EXPECT_EQ(Path("key.pem") + ": already exists; not overwritten", why);
    EXPECT_EQ(existing, signedarchive::ReadAll(Path("key.pem")));
    EXPECT_NE(0, access(Path("fresh.pub.pem").c_str(), F_OK));

    // Here the private name is free and only the public one is taken, so the public name has to be
    // found taken without a new private key staying on disk.
    why = vou::GenerateKeyPair(Path("fresh.pem"), Path("key.pub.pem"));
    EXPECT_EQ(Path("key.pub.pem") + ": already exists; not overwritten", why);
    EXPECT_NE(0, access(Path("fresh.pem").c_str(), F_OK)) << "a private key without its public half was left";
}

TEST_F(Signing, SignedPackHasTheMembersTheUnitLooksForAndASignatureOpensslAccepts)
{
    // GNU tar's listing (mode, then owner/group by name) and sha256sum --strict.
    VOU_SKIP_WITHOUT_GNU_TAR();
    out_ = Path("packed.tar.gz");
    ASSERT_EQ("", Pack(Path("key.pem")));
    // Each member's line of tar's listing starts with its mode and owner.
    const std::string list = Listing();
    // The newline after sha256sums keeps that search from matching the longer name sha256sums.sig.
    // The space that ends each mode string closes the owner field, so a longer group name would
    // not pass.
    const std::pair<const char *, const char *> modes[] = {{"uImage_DM810X_TI_EVM", "-rw-r--r-- root/root "},
                                                           {"upgradefinish", "-rwxr-xr-x root/root "},
                                                           {"sha256sums\n", "-rw-r--r-- root/root "},
                                                           {"sha256sums.sig", "-rw-r--r-- root/root "}};
    for (const auto &[name, mode] : modes) {
        const size_t at = list.find(name);
        ASSERT_NE(std::string::npos, at) << name << " not in " << list;
        // Backs up from the name to the start of its line. The first member listed has no newline
        // before it, so rfind gives npos and the line starts at 0.
        const size_t lineStart = list.rfind('\n', at) == std::string::npos ? 0 : list.rfind('\n', at) + 1;
        EXPECT_EQ(mode, list.substr(lineStart, std::strlen(mode))) << name << " in " << list;
    }
    // Joins the names with spaces, the last one included, so one comparison checks both the set of
    // members and their order.
    ASSERT_EQ(0, Sh("tar -tzf \"$OUT\" | tr '\\n' ' ' > \"$OUT.names\""));
    // The list and its signature first, so that a unit judges them before
    // it writes any member.
    EXPECT_EQ("sha256sums sha256sums.sig uImage_DM810X_TI_EVM upgradefinish ", signedarchive::ReadAll(out_ + ".names"));
    // Unpacks into a new folder x, so the checks read the archive's copies and not the sources.
    // Ed25519 signs the message itself and not a digest made beforehand, hence -rawin with the
    // whole list.
    EXPECT_EQ(0, Sh("mkdir x && tar -xzf \"$OUT\" -C x && cd x && sha256sum -c --strict sha256sums && "
                    "openssl pkeyutl -verify -pubin -inkey ../key.pub.pem -rawin -in sha256sums -sigfile sha256sums.sig"));
    // Needs the folder x from the step before. Starting the script by its name also proves that
    // its executable bit survived, and the file "ran" shows that it did its work.
    EXPECT_EQ(0, Sh("cd x && cmp uImage_DM810X_TI_EVM ../src/uImage_DM810X_TI_EVM && ./upgradefinish && test -e ran"));
}

TEST_F(Signing, UnsignedPackHoldsTheImageAndTheScriptAlone)
{
    out_ = Path("plain.tar.gz");
    ASSERT_EQ("", Pack(""));
    ASSERT_EQ(0, Sh("tar -tzf \"$OUT\" | tr '\\n' ' ' > \"$OUT.names\""));
    EXPECT_EQ("uImage_DM810X_TI_EVM upgradefinish ", signedarchive::ReadAll(out_ + ".names"));
}

// What pack refuses, and why.
TEST_F(Signing, PackRefusesBadInputsNamingThem)
{
    out_ = Path("bad.tar.gz");
    // The RSA key is a well-formed private key of the wrong type, so it gets past the PEM check
    // and reaches the Ed25519 one.
    ASSERT_EQ(0, Sh(": > \"$SRC/empty\" && openssl genpkey -algorithm rsa -pkeyopt rsa_keygen_bits:1024 -out rsa.pem"));
    const std::string script = Path("src/upgradefinish");
    // Each call has one bad input and sound ones beside it, so the message can only come from that
    // input.
    EXPECT_EQ(Path("none") + ": open: No such file or directory", vou::PackArchive(out_, Path("none"), script, ""));
    EXPECT_EQ(Path("src/empty") + ": empty image", vou::PackArchive(out_, Path("src/empty"), script, ""));
    EXPECT_EQ(Path("src") + ": not a regular file", vou::PackArchive(out_, Path("src"), script, ""));
    const std::string image = Path("src/uImage_DM810X_TI_EVM");
    EXPECT_NE(std::string::npos,
              vou::PackArchive(out_, image, script, Path("key.pub.pem")).find("not a PEM private key"));
    EXPECT_EQ(Path("rsa.pem") + ": not an Ed25519 key", vou::PackArchive(out_, image, script, Path("rsa.pem")));
    // Covers all the refusals above, since they share one output path.
    EXPECT_NE(0, access(out_.c_str(), F_OK)) << "an archive was written after all";
}

// One archive and the verdict expected of it. The key is a name inside the test's directory, and
// the reason is a part of the message, not the whole.
struct VerifyCase {
    const char *name;
    std::string recipe;  // after the signing step, in $SRC; "PACK" uses the tool's signed pack
    const char *key;     // the public key file given to verify
    const char *reason;  // "" accepted
};

// WithParamInterface adds only the parameter; TestWithParam would bring in a second
// ::testing::Test base beside the one from Signing.
class VerifyTest : public Signing, public ::testing::WithParamInterface<VerifyCase> {};

TEST_P(VerifyTest, AcceptsOnlyWhatTheKeySigned)
{
    const VerifyCase &c = GetParam();
    out_ = Path("v.tar.gz");
    // PACK is a marker and not a shell command. Any other recipe runs after the signing step,
    // joined by && so that a failed signing fails the case at once.
    if (c.recipe == "PACK") {
        ASSERT_EQ("", Pack(Path("key.pem")));
    } else {
        ASSERT_EQ(0, Sh(signedarchive::kSignStep + " && " + c.recipe)) << c.recipe;
    }
    const std::string why = vou::VerifyArchive(out_, Path(c.key));
    // An accepted archive needs its own branch: find("") matches any string, so a refusal would
    // pass the search below.
    if (*c.reason == '\0') {
        EXPECT_EQ("", why);
    } else {
        EXPECT_NE(std::string::npos, why.find(c.reason)) << why;
    }
}

// Packs the members with plain tar, either as they were signed or after a case has changed one.
const std::string kTarAll = "tar -czf \"$OUT\" -C \"$SRC\" " + signedarchive::kMembers;

// In "tampered" the echo adds a newline to the script after the list was signed: the signature
// still holds, but the script's digest no longer matches, so the message names that member. In
// "unsigned" the signing step runs as well, but tar leaves the list and its signature out. The two
// key cases at the end expect the key file's own name in the message.
INSTANTIATE_TEST_SUITE_P(
    Archives, VerifyTest,
    ::testing::Values(VerifyCase{"packed", "PACK", "key.pub.pem", ""},
                      VerifyCase{"standardToolsRecipe", kTarAll, "key.pub.pem", ""},
                      VerifyCase{"otherKey", "PACK", "other.pub.pem", "does not verify with the trusted key"},
                      VerifyCase{"unsigned", "tar -czf \"$OUT\" -C \"$SRC\" uImage_DM810X_TI_EVM upgradefinish",
                                 "key.pub.pem", "the archive is not signed"},
                      VerifyCase{"tampered", "echo >> upgradefinish && " + kTarAll, "key.pub.pem",
                                 "member \"upgradefinish\" differs"},
                      VerifyCase{"privateKeyGiven", "PACK", "key.pem", "key.pem: not a PEM public key"},
                      VerifyCase{"missingKey", "PACK", "none.pem", "none.pem: open: No such file or directory"}),
    [](const auto &p) { return std::string(p.param.name); });

// The first word of args is the command; the rest become its argument vector. An exit code of -1
// means the word is not an offline command.
struct CliCase {
    const char *name;
    std::vector<std::string> args;  // the command and its arguments
    int exitCode;
};

// Adds the parameter to the same setup, so the key names in the cases are files that SetUp made.
class OfflineCliTest : public Signing, public ::testing::WithParamInterface<CliCase> {};

// Run from the test's directory, with the command line split as main does.
TEST_P(OfflineCliTest, ExitsWithItsCode)
{
    const CliCase &c = GetParam();
    // The cases use relative names, so the whole process moves into the test's directory.
    ASSERT_EQ(0, chdir(dir_.c_str()));
    // Gives the verify cases their archive; it bypasses out_ and uses relative names as the cases
    // do.
    ASSERT_EQ("", vou::PackArchive("signed.tar.gz", "src/uImage_DM810X_TI_EVM", "src/upgradefinish", "key.pem"));
    // The parameter is const and the command takes char pointers, so the words are copied without
    // the command. The pointers collected next point into these strings, so args must not change
    // or go away before the call returns.
    std::vector<std::string> args(c.args.begin() + 1, c.args.end());
    std::vector<char *> argv;
    for (auto &a : args) {
        argv.push_back(a.data());
    }
    EXPECT_EQ(c.exitCode, vou::RunOfflineCommand(c.args[0], argv.data(), static_cast<int>(argv.size())));
    // Leaves the directory before TearDown deletes it; the working directory is shared with the
    // tests that follow.
    ASSERT_EQ(0, chdir("/"));
}

// The usage cases name files such as "a" and "b" that do not exist and still expect the usage
// code, not the bad-input one, so the command line has to be judged before any file is opened.
// "keygenExisting" is the reverse: its words are well formed, but key.pem is already there from
// SetUp.
INSTANTIATE_TEST_SUITE_P(
    CommandLines, OfflineCliTest,
    ::testing::Values(CliCase{"notOne", {"push", "x"}, -1},
                      CliCase{"keygen", {"keygen", "a.pem", "a.pub.pem"}, vou::kExitOk},
                      CliCase{"keygenOneFile", {"keygen", "a.pem"}, vou::kExitUsage},
                      CliCase{"keygenExisting", {"keygen", "key.pem", "b.pub.pem"}, vou::kExitBadInput},
                      CliCase{"pack", {"pack", "-o", "o.tgz", "src/uImage_DM810X_TI_EVM", "src/upgradefinish"}, 0},
                      CliCase{"packSigned",
                              {"pack", "--key", "key.pem", "-o", "o.tgz", "src/uImage_DM810X_TI_EVM",
                               "src/upgradefinish"},
                              vou::kExitOk},
                      CliCase{"packNoOutput", {"pack", "src/uImage_DM810X_TI_EVM", "src/upgradefinish"},
                              vou::kExitUsage},
                      CliCase{"packUnknownOption", {"pack", "-x", "-o", "o", "a", "b"}, vou::kExitUsage},
                      CliCase{"packKeyWithoutValue", {"pack", "-o", "o", "a", "b", "--key"}, vou::kExitUsage},
                      CliCase{"verify", {"verify", "--key", "key.pub.pem", "signed.tar.gz"}, vou::kExitOk},
                      CliCase{"verifyOtherKey", {"verify", "--key", "other.pub.pem", "signed.tar.gz"},
                              vou::kExitBadInput},
                      CliCase{"verifyNoKey", {"verify", "signed.tar.gz"}, vou::kExitUsage},
                      CliCase{"verifyTwoArchives", {"verify", "--key", "key.pub.pem", "a", "b"}, vou::kExitUsage}),
    [](const auto &p) { return std::string(p.param.name); });

}  // namespace

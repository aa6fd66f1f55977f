// SPDX-License-Identifier: LicenseRef-vou-board
// pack --bundle against small forged bundles: what the unit would refuse or
// could not run is refused on the workstation, naming the file and the
// reason, and no archive is written; a sound bundle, however tar laid it
// out, is packed.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bundle.h"
#include "signing.h"
#include "test_files.h"
#include "test_image.h"
#include "test_scratch.h"

namespace {

namespace fs = std::filesystem;
using testfiles::Exists;
using testfiles::ReadFile;

// Relative with no leading "./", because it is used as the manifest's place under the tree, as the
// name `find` must skip and as the member a refusal must name. The last test ties it to the path
// the library itself uses.
constexpr const char *kManifest = "usr/share/vou-board/bundle.sha256";
// Values of e_machine in an ELF header, and below them values of e_type.
constexpr uint16_t kArm = 40, kX86 = 3, kX86_64 = 62;
constexpr uint16_t kExec = 2, kShared = 3;

// Writes the low `len` bytes of `value` little-endian at offset `at`, growing the string with
// zeros when it is too short. Fields can therefore be set by their offset in any order, and gaps
// read as zero: Put(b, 20, 1, 4) stores 01 00 00 00 at 20 to 23.
void Put(std::string &b, size_t at, uint64_t value, size_t len)
{
    if (b.size() < at + len) {
        b.resize(at + len, '\0');
    }
    for (size_t i = 0; i < len; ++i, value >>= 8) {
        b[at + i] = static_cast<char>(value & 0xFF);
    }
}

// A little-endian ELF of the given class and machine: the file header, then
// (32-bit only) a PT_LOAD and optionally a PT_INTERP and a PT_DYNAMIC whose
// section names one shared library.
struct ElfSpec {
    // The defaults describe the sound case, a 32-bit ARM executable with neither interpreter nor
    // library, so a fault names only the fields it changes. Set at most one of `interp` and
    // `needed`, since both would have their segment point at the same bytes.
    int bits = 32;
    uint16_t machine = kArm, type = kExec;
    bool interp = false, needed = false;
};
std::string Elf(const ElfSpec &e)
{
    std::string b = "\x7f" "ELF";
    b += static_cast<char>(e.bits == 32 ? 1 : 2);  // class
    b += '\1';                                      // little-endian
    b += '\1';                                      // version
    const size_t ehsize = e.bits == 32 ? 52 : 64;
    Put(b, 16, e.type, 2);
    Put(b, 18, e.machine, 2);
    Put(b, 20, 1, 4);
    // A 64-bit file gets no program headers, only its header size at offset 52 and zeros up to 257
    // bytes. The cases that use it expect a refusal for its class, which the identification bytes
    // and the machine already show.
    if (e.bits != 32) {
        Put(b, 52, ehsize, 2);
        Put(b, 256, 0, 1);
        return b;
    }
    std::vector<uint32_t> types = {1};  // PT_LOAD
    if (e.interp) {
        types.push_back(3);
    }
    if (e.needed) {
        types.push_back(2);
    }
    // The segment contents follow straight after the program headers: with PT_LOAD alone `data` is
    // 52 + 32 = 84, and with a second header it is 52 + 64 = 116.
    const size_t phoff = ehsize, phentsize = 32, data = phoff + phentsize * types.size();
    Put(b, 28, phoff, 4);
    Put(b, 40, ehsize, 2);
    Put(b, 42, phentsize, 2);
    Put(b, 44, types.size(), 2);
    // Every segment points at the same `data`, and the size of 16 is exactly the two 8-byte
    // dynamic entries written there. Fields left out, such as the addresses and flags, stay zero.
    for (size_t i = 0; i < types.size(); ++i) {
        const size_t ph = phoff + i * phentsize;
        Put(b, ph, types[i], 4);
        Put(b, ph + 4, data, 4);  // p_offset
        Put(b, ph + 16, 16, 4);   // p_filesz
    }
    // At `data`: the interpreter's name, or DT_NEEDED 1 then DT_NULL.
    if (e.interp) {
        // The last header was filled only up to its p_filesz, so the string ends 12 bytes short of
        // `data`. Without this padding the appended name would start at 104 instead of 116.
        b.resize(data);
        // The length is given so that the closing NUL is kept: 24 characters and the NUL make 25.
        // Built from the literal alone, the string would stop before it.
        b += std::string("/lib/ld-linux-armhf.so.3\0", 25);
    } else {
        // Also written when `needed` is false; no PT_DYNAMIC header then points here, so the bytes
        // are not a dynamic section.
        Put(b, data, 1, 4);
        Put(b, data + 4, 1, 4);
        Put(b, data + 8, 0, 8);
    }
    b.resize(b.size() + 64, '\0');
    return b;
}

// Returns the command's exit status, or -1 when it was ended by a signal or could not be started,
// so a comparison with 0 catches those failures too. For a pipeline the status is that of its last
// command.
int Shell(const std::string &command)
{
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A scratch folder holding an unpacked bundle under tree/, with the archives beside it. A test
// changes the tree, calls Manifest(), then Pack(), and hands the result to PackBundleArchive; a
// change made between Manifest() and Pack() gives a bundle that disagrees with its own manifest.
class BundleCheck : public ::testing::Test {
protected:
    // Lays out a sound tree but no manifest, so that each test can first make the changes the
    // manifest is meant to cover.
    void SetUp() override
    {
        for (const char *p : {"update", "buzzcmd", "outmode", "sdireg"}) {
            Write(std::string("usr/bin/") + p, Elf({}), 0755);
        }
        Write("etc/init.d/S90update", "#!/bin/sh\necho S90update \"$1\"\n", 0755);
        Write("usr/share/vou-board/fracclk/fracclk.c", "/* the module */\n");
        Write("usr/lib/libcommon.a", "!<arch>\n");
        Write("usr/share/image", sim::UImage("IMAGE"));
    }

public:
    // Public, like the helpers below, because the lambdas in kFaults are not members of the
    // fixture. An existing file is replaced, and the mode is set outright, so the umask has no say
    // in it.
    void Write(const std::string &rel, const std::string &text, int mode = 0644)
    {
        const std::string path = Tree(rel);
        fs::create_directories(fs::path(path).parent_path());
        // The temporary stream is closed at the end of this statement, so the whole text is on
        // disk before the mode changes and before any command reads the file.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
        fs::permissions(path, fs::perms(mode));
    }
    // `rel` may climb out of the tree: "../bundle.tar.gz" is the archive Pack() makes, which is
    // how the gzip faults reach it.
    std::string Tree(const std::string &rel = "") const { return dir_.Path("tree/" + rel); }
    // The manifest of every file but itself, as scripts/bundle.sh writes it.
    void Manifest()
    {
        // `-type f` leaves symbolic links out, and `sed` strips the "./" so that lines hold plain
        // relative paths. `xargs` splits at blanks, so a name containing one has to be added after
        // this call. A failed assertion returns from this helper only; the calling test goes on.
        ASSERT_EQ(0, Shell("cd " + Tree() + " && mkdir -p usr/share/vou-board && find . -type f ! -path ./" +
                           kManifest + " | sed 's|^\\./||' | LC_ALL=C sort | xargs sha256sum > " + kManifest));
    }
    // The bundle, by `tar` with these options over the tree's `.`.
    std::string Pack(const std::string &tarOptions = "-czf")
    {
        const std::string out = dir_.Path("bundle.tar.gz");
        fs::remove(out);
        // The options must end in the letter `f`, since the archive's name is put right after
        // them. EXPECT is used because ASSERT cannot return from a function that has a value to
        // give back.
        EXPECT_EQ(0, Shell("tar -C " + Tree() + " " + tarOptions + " " + out + " ."));
        return out;
    }
    std::string Image() const { return Tree("usr/share/image"); }
    std::string Out() const { return dir_.Path("update.tar.gz"); }

    // googletest builds a new fixture for each test, so no test sees another's tree or archives.
    testscratch::ScratchDir dir_{"bundle-check"};
};

TEST_F(BundleCheck, ASoundBundleIsPackedHoweverTarLaidItOut)
{
    // A second name of a program: tar keeps it as a hard link.
    fs::create_hard_link(Tree("usr/bin/update"), Tree("usr/bin/update-again"));
    // Made after the link, so both names of the program have a line.
    Manifest();
    // The --format layouts are GNU tar's; an ARM guest's BusyBox tar writes its one.
    const bool gnuTar = Shell("tar --version 2>/dev/null | grep -q 'GNU tar'") == 0;
    for (const char *options : {"-czf", "--format=gnu --owner=0 --group=0 -czf", "--format=ustar -czf",
                                "--format=pax -czf"}) {
        if (!gnuTar && std::string(options) != "-czf") {
            continue;
        }
        SCOPED_TRACE(options);
        const std::string bundle = Pack(options);
        // Removed each round, so that finding the file below proves this layout was packed and not
        // an earlier one.
        fs::remove(Out());
        // PackBundleArchive returns the reason for a refusal, and an empty string when it has
        // packed.
        ASSERT_EQ("", vou::PackBundleArchive(Out(), Image(), bundle, ""));
        EXPECT_TRUE(Exists(Out()));
    }
    // As scripts/bundle.sh writes it (GNU tar): files only, no folder entries.
    if (!gnuTar) {
        return;
    }
    const std::string bundle = dir_.Path("bundle.tar.gz");
    // The names come from standard input through `-T -`, and start with "./" as they do in Pack().
    ASSERT_EQ(0, Shell("cd " + Tree() + " && find . -type f | LC_ALL=C sort | tar --owner=0 --group=0 --format=gnu "
                       "--no-recursion -czf " + bundle + " -T -"));
    fs::remove(Out());
    EXPECT_EQ("", vou::PackBundleArchive(Out(), Image(), bundle, ""));
}

// Each fault: the reason names the bundle, the member and what is wrong;
// nothing is written.
struct Fault {
    // Shown when a case fails, but also read by the test: a label containing "gzip" makes `after`
    // run on the finished archive instead of on the tree.
    const char *label;
    // A change made here is covered by the manifest, so its digests match and the refusal has to
    // come from the program itself. Left empty when the case has nothing to do at this stage.
    std::function<void(BundleCheck &)> before;  // before the manifest is made
    // A change made here leaves the manifest as it was, which is what makes the digest,
    // missing-file and unlisted-file cases.
    std::function<void(BundleCheck &)> after;   // after it
    const char *member;
    const char *says;
};

// Each entry starts from a fresh copy of the sound tree, so entries do not build on each other and
// their order does not matter. `member` and `says` are looked for as parts of the reason, so they
// need not be its full wording.
const Fault kFaults[] = {
    {"no manifest", {}, [](BundleCheck &t) { fs::remove(t.Tree(kManifest)); }, kManifest,
     "no manifest"},
    {"a file of another digest", {}, [](BundleCheck &t) { t.Write("usr/share/vou-board/fracclk/fracclk.c", "changed\n"); },
     "usr/share/vou-board/fracclk/fracclk.c", "its SHA-256 differs"},
    {"a listed file missing", {}, [](BundleCheck &t) { fs::remove(t.Tree("usr/share/vou-board/fracclk/fracclk.c")); },
     "usr/share/vou-board/fracclk/fracclk.c", "not in the bundle"},
    {"a file listed in no line", {}, [](BundleCheck &t) { t.Write("usr/share/extra", "x\n"); }, "usr/share/extra",
     "listed in no line"},
    {"a line sha256sum writes for binary mode", {},
     [](BundleCheck &t) {
         // Turns the first line from "<digest>  <path>" into "<digest> *<path>"; the refusal must
         // then name the line by its number.
         ASSERT_EQ(0, Shell("cd " + t.Tree() + " && sed -i '1s/  / */' " + kManifest));
     },
     "line 1", "not \"<64 lower-case hex digits>  <path>\""},
    {"the manifest listing itself", {},
     [](BundleCheck &t) { std::ofstream(t.Tree(kManifest), std::ios::app) << std::string(64, '0') << "  " << kManifest << "\n"; },
     kManifest, "lists itself"},
    {"a name with a blank", {},
     [](BundleCheck &t) {
         // File and line are both added by hand, so the name is neither unlisted nor missing and
         // its blank is what must be refused.
         t.Write("usr/share/two words", "x\n");
         std::ofstream(t.Tree(kManifest), std::ios::app) << std::string(64, '0') << "  usr/share/two words\n";
     },
     "line", "not a plain relative path"},
    {"a program missing", [](BundleCheck &t) { fs::remove(t.Tree("usr/bin/sdireg")); }, {}, "usr/bin/sdireg",
     "missing"},
    {"an amd64 program", [](BundleCheck &t) { t.Write("usr/bin/update", Elf({.bits = 64, .machine = kX86_64}), 0755); },
     {}, "usr/bin/update", "a 64-bit ELF (x86-64), not a 32-bit ARM program"},
    {"a 32-bit x86 program", [](BundleCheck &t) { t.Write("usr/bin/outmode", Elf({.machine = kX86}), 0755); }, {},
     "usr/bin/outmode", "an ELF for x86"},
    {"a dynamic ARM program", [](BundleCheck &t) { t.Write("usr/bin/buzzcmd", Elf({.interp = true}), 0755); }, {},
     "usr/bin/buzzcmd", "dynamically linked"},
    {"an ARM program that needs a library",
     [](BundleCheck &t) { t.Write("usr/bin/update", Elf({.type = kShared, .needed = true}), 0755); }, {},
     "usr/bin/update", "needs a shared library"},
    {"a script for a program", [](BundleCheck &t) { t.Write("usr/bin/sdireg", "#!/bin/sh\n", 0755); }, {},
     "usr/bin/sdireg", "not an ELF program"},
    {"another program beside them", [](BundleCheck &t) { t.Write("usr/sbin/helper", Elf({.bits = 64, .machine = kX86_64}), 0755); },
     {}, "usr/sbin/helper", "64-bit"},
    {"a shared library", [](BundleCheck &t) { t.Write("usr/lib/libcommon.so.1", Elf({.type = kShared, .needed = true})); },
     {}, "usr/lib/libcommon.so.1", "needs a shared library"},
    {"a symbolic link", {}, [](BundleCheck &t) { fs::create_symlink("update", t.Tree("usr/bin/update2")); },
     "usr/bin/update2", "a symbolic link"},
    {"not a gzip stream", {}, [](BundleCheck &t) { t.Write("../bundle.tar.gz", "#!/bin/sh\n"); }, "", "not a gzip"},
    {"a truncated gzip stream", {},
     [](BundleCheck &t) { ASSERT_EQ(0, Shell("truncate -s 300 " + t.Tree("../bundle.tar.gz"))); }, "",
     "truncated"},
};

TEST_F(BundleCheck, WhatTheUnitWouldRefuseIsRefusedAndNothingWritten)
{
    // Taken before any fault is applied; the loop restores the tree from it.
    const fs::path clean = dir_.Path("clean");
    fs::copy(Tree(), clean, fs::copy_options::recursive);
    for (const Fault &f : kFaults) {
        SCOPED_TRACE(f.label);
        fs::remove(Out());
        fs::remove_all(Tree());
        fs::copy(clean, Tree(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        if (f.before) {
            f.before(*this);
        }
        Manifest();
        std::string bundle;
        // True for the two gzip cases, whose damage is to the archive: done before Pack(), it
        // would be lost, as Pack() removes the old archive and writes a new one.
        const bool afterPacking = std::string(f.label).find("gzip") != std::string::npos;
        if (f.after && !afterPacking) {
            f.after(*this);
        }
        bundle = Pack();
        if (f.after && afterPacking) {
            f.after(*this);
        }
        const std::string why = vou::PackBundleArchive(Out(), Image(), bundle, "");
        // rfind with position 0 can match only at the start, so the reason has to begin with the
        // bundle's path.
        EXPECT_EQ(0u, why.rfind(bundle + ": ", 0)) << why;
        EXPECT_NE(std::string::npos, why.find(f.member)) << why;
        EXPECT_NE(std::string::npos, why.find(f.says)) << why;
        EXPECT_FALSE(Exists(Out())) << "an archive was written";
    }
}

// The simulated board runs this machine's programs: with --any-programs only
// their kind goes unchecked; the manifest still must hold.
TEST_F(BundleCheck, AnyProgramsLetsThisMachinesProgramsThrough)
{
    // The running test binary stands for a program of this machine. Both files are written before
    // Manifest(), so the digests hold and only the kind of program can be objected to.
    Write("usr/bin/update", ReadFile("/proc/self/exe"), 0755);
    Write("usr/bin/bundle-mark", "v2\n");
    Manifest();
    const std::string bundle = Pack();
    EXPECT_NE("", vou::PackBundleArchive(Out(), Image(), bundle, ""));
    EXPECT_EQ("", vou::PackBundleArchive(Out(), Image(), bundle, "", true));
    // The accepted call above wrote this archive; left in place, it would make the last check
    // fail.
    fs::remove(Out());
    // Changed after Manifest(), whose line still holds the digest of "v2\n", so the bundle must be
    // refused even with the last argument true.
    Write("usr/bin/bundle-mark", "v3\n");
    EXPECT_NE(std::string::npos, vou::PackBundleArchive(Out(), Image(), Pack(), "", true).find("SHA-256 differs"));
    EXPECT_FALSE(Exists(Out()));
}

// The owners and modes a bundle's tar gives its files: pack --bundle packs
// it and names each file the unit installs otherwise (root:root, 0755 when
// packed executable for anyone, else 0644), and no other. (The tree's files
// are given the owner, so that any tar, BusyBox's too, packs them so.)
struct Owners {
    const char *label;
    unsigned uid, gid;
    int everyMode;                                    // for every file, unless 0
    std::vector<std::pair<const char *, int>> modes;  // for these files
    std::vector<std::string> notes;                   // all of them, or the first ones with `more`
    // How many notes are expected beyond those in `notes`. The tree has nine files with its
    // manifest, so a case where every file is noted lists 2 and counts 7, or lists 1 and counts 8.
    size_t more;
};

TEST_F(BundleCheck, PackNamesEachFileTheUnitGivesAnotherOwnerOrMode)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to pack files as another user's";
    }
    Manifest();
    // The modes as first written, recorded after Manifest() so that the manifest is among them.
    // Each case starts again from these, so one case's modes do not carry into the next.
    std::vector<std::pair<std::string, fs::perms>> files;
    for (const auto &e : fs::recursive_directory_iterator(Tree())) {
        if (e.is_regular_file()) {
            files.emplace_back(e.path().string(), e.status().permissions());
        }
    }
    // Notes are expected in order of path, whatever the order in `modes`: the last case sets
    // libcommon.a first, yet sdireg under usr/bin is noted before it.
    const Owners cases[] = {
        {"as scripts/bundle.sh packs it (root's, 0755 and 0644)", 0, 0, 0, {}, {}, 0},
        {"another user's, every file 0775 (tar --owner=65534 --group=65534 --mode=0775)", 65534, 65534, 0775, {},
         {"etc/init.d/S90update: packed as 65534:65534 0775, installed as root:root 0755",
          "usr/bin/buzzcmd: packed as 65534:65534 0775, installed as root:root 0755"},
         7},
        {"owned by another user, the unit's modes", 65534, 0, 0, {},
         {"etc/init.d/S90update: packed as 65534:0 0755, installed as root:root 0755"}, 8},
        {"another group's, the unit's modes", 0, 65534, 0, {},
         {"etc/init.d/S90update: packed as 0:65534 0755, installed as root:root 0755"}, 8},
        {"root's, data writable by all and a set-uid program", 0, 0, 0,
         {{"usr/lib/libcommon.a", 0666}, {"usr/bin/sdireg", 04755}, {"usr/share/image", 0600}},
         {"usr/bin/sdireg: packed as 0:0 4755, installed as root:root 0755",
          "usr/lib/libcommon.a: packed as 0:0 0666, installed as root:root 0644",
          "usr/share/image: packed as 0:0 0600, installed as root:root 0644"},
         0},
    };
    for (const Owners &c : cases) {
        SCOPED_TRACE(c.label);
        for (const auto &[path, mode] : files) {
            // Owner first, mode after: on Linux a chown can clear the set-uid bit, and the 04755
            // case needs it kept.
            ASSERT_EQ(0, chown(path.c_str(), c.uid, c.gid)) << path;
            fs::permissions(path, c.everyMode != 0 ? fs::perms(c.everyMode) : mode);
        }
        // Applied last, so these override the mode just given to every file.
        for (const auto &[path, mode] : c.modes) {
            ASSERT_EQ(0, chmod(Tree(path).c_str(), static_cast<mode_t>(mode))) << path;
        }
        const std::string bundle = Pack();
        fs::remove(Out());
        std::vector<std::string> notes;
        ASSERT_EQ("", vou::PackBundleArchive(Out(), Image(), bundle, "", false, false, &notes));
        EXPECT_TRUE(Exists(Out()));
        // Must stop the case on a mismatch, because the next line steps c.notes.size() entries
        // into `notes` and would run past the end of a shorter list.
        ASSERT_EQ(c.notes.size() + c.more, notes.size()) << testing::PrintToString(notes);
        EXPECT_EQ(c.notes, std::vector<std::string>(notes.begin(), notes.begin() + c.notes.size()));
    }
}

// The forged trees put their manifest at kManifest; if the library's path changed alone, the other
// tests would fail for a reason hard to see, and this one names it.
TEST(BundleManifest, IsWhereTheInstallerLooks)
{
    EXPECT_EQ(kManifest, vou::BundleManifestPath());
}

}  // namespace

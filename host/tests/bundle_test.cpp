// SPDX-License-Identifier: LicenseRef-vou-board
// The finishing script of a bundle update, run as the unit runs it (sh, with
// the machine's tools or BusyBox's) onto a scratch root file system: the
// whole bundle in place by renames and the service restarted, or, on any
// fault before the renames, the old files whole and nothing new left.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "bundle.h"
#include "bundle_shell.h"
#include "test_files.h"
#include "test_scratch.h"

namespace {

namespace fs = std::filesystem;
using testfiles::Exists;
using testfiles::ReadFile;
using namespace bundletest;

constexpr const char *kManifest = "usr/share/vou-board/bundle.sha256";

class BundleInstall : public ::testing::TestWithParam<Tools> {
protected:
    void SetUp() override
    {
        if (GetParam().busybox) {
            if (!InstallBusyBox(dir_.Path("busybox"))) {
                GTEST_SKIP() << "no /bin/busybox";
            }
            ASSERT_FALSE(HasFailure());
        }
        // The unit as it was: the old program, with a second link that
        // shows the new one arrives by rename (the old inode keeps the old
        // bytes), and an old init script.
        Write(Root("usr/bin/prog"), "old program\n", fs::perms(0755));
        ASSERT_EQ(0, link(Root("usr/bin/prog").c_str(), Root("old-prog-link").c_str()));
        Write(Root("etc/init.d/S90update"), "#!/bin/sh\necho old \"$1\" >> \"$VOU_BUNDLE_ROOT/restarted\"\n",
              fs::perms(0755));
        // The bundle: a new program and a new init script that records
        // being asked to restart.
        Write(Tree("usr/bin/prog"), "new program\n", fs::perms(0755));
        Write(Tree("etc/init.d/S90update"), "#!/bin/sh\necho new \"$1\" >> \"$VOU_BUNDLE_ROOT/restarted\"\n",
              fs::perms(0755));
    }

public:
    // Used by the table of faults below, too.
    std::string Root(const std::string &p) const { return dir_.Path("root/" + p); }
    std::string Tree(const std::string &p) const { return dir_.Path("tree/" + p); }

    void WriteManifest()
    {
        fs::create_directories(fs::path(Tree(kManifest)).parent_path());
        ASSERT_EQ(0, Shell("cd " + dir_.Path("tree") + " && sha256sum etc/init.d/S90update usr/bin/prog > " + kManifest));
    }

    std::string Pack()
    {
        EXPECT_EQ(0, Shell("tar -C " + dir_.Path("tree") + " -czf " + dir_.Path("bundle.tar.gz") +
                           " ."));
        return ReadFile(dir_.Path("bundle.tar.gz"));
    }

    // Runs the finishing script made of `bundle` as the service would (after
    // the shell command `before`); its exit status. BusyBox's sh is given the
    // script itself: started by its name, the script would get /bin/sh,
    // whatever that is here.
    int Run(const std::string &bundle, const std::string &before = "")
    {
        Write(dir_.Path("unpack/upgradefinish"), vou::BundleScript(bundle), fs::perms(0755));
        fs::create_directories(dir_.Path("tmp"));
        const std::string path = GetParam().busybox ? "PATH=" + dir_.Path("busybox") + " " : "";
        const std::string sh = GetParam().busybox ? "/bin/busybox sh " : "/bin/sh -c ";
        return Shell(before + path + "VOU_BUNDLE_ROOT=" + dir_.Path("root") + " TMPDIR=" + dir_.Path("tmp") + " " + sh +
                     dir_.Path("unpack/upgradefinish") + " > " + dir_.Path("out") + " 2>&1");
    }

    // No copy beside a target, no work folder.
    void ExpectNothingLeft()
    {
        for (const auto &e : fs::recursive_directory_iterator(dir_.Path("root"))) {
            EXPECT_EQ(std::string::npos, e.path().string().find(".vou-new")) << e.path();
        }
        EXPECT_TRUE(fs::is_empty(dir_.Path("tmp"))) << "the work folder stays";
    }

    std::string Out() const { return ReadFile(dir_.Path("out")); }

    testscratch::ScratchDir dir_{"bundle-install"};
};

TEST_P(BundleInstall, PutsEveryFileInPlaceThenRestartsTheService)
{
    WriteManifest();
    ASSERT_EQ(0, Run(Pack())) << Out();
    EXPECT_EQ("new program\n", ReadFile(Root("usr/bin/prog")));
    EXPECT_EQ("old program\n", ReadFile(Root("old-prog-link"))) << "replaced in place, not by a rename";
    EXPECT_EQ(fs::perms(0755), fs::status(Root("usr/bin/prog")).permissions() & fs::perms::all);
    EXPECT_EQ(ReadFile(Tree(kManifest)), ReadFile(Root(kManifest)));
    EXPECT_EQ("new restart\n", ReadFile(Root("restarted"))) << "the bundle's own init script restarts the service";
    EXPECT_NE(std::string::npos, Out().find("upgradefinish: installed the 3 files of the bundle")) << Out();
    ExpectNothingLeft();
}

// Each fault before the renames: status 1, the old files as they were, no
// restart, nothing left behind.
struct Fault {
    const char *label;
    void (*apply)(BundleInstall &t, std::string &bundle);
    const char *says;
};

const Fault kFaults[] = {
    {"a file that does not match the manifest",
     [](BundleInstall &t, std::string &bundle) {
         Write(t.Tree("usr/bin/prog"), "tampered\n", fs::perms(0755));
         bundle = t.Pack();
     },
     "does not match its manifest"},
    {"no manifest",
     [](BundleInstall &t, std::string &bundle) {
         fs::remove(t.Tree(kManifest));
         bundle = t.Pack();
     },
     "has no manifest"},
    {"a bundle that does not unpack",
     [](BundleInstall &, std::string &bundle) { bundle = std::string("\x1f\x8b", 2) + "not a gzip stream"; },
     "does not unpack"},
    // The manifest goes last: the two files before it are already copied
    // beside their targets when its folder cannot be made.
    {"a folder that cannot be made after two copies",
     [](BundleInstall &t, std::string &) { Write(t.Root("usr/share"), "a file where a folder must go\n"); },
     "cannot make the folder of usr/share/vou-board/bundle.sha256"},
};

TEST_P(BundleInstall, AFaultBeforeTheRenamesLeavesTheOldFilesWhole)
{
    for (const Fault &f : kFaults) {
        SCOPED_TRACE(f.label);
        WriteManifest();
        std::string bundle = Pack();
        f.apply(*this, bundle);
        EXPECT_EQ(1, Run(bundle)) << Out();
        EXPECT_NE(std::string::npos, Out().find(f.says)) << Out();
        EXPECT_NE(std::string::npos, Out().find("nothing installed")) << Out();
        EXPECT_EQ("old program\n", ReadFile(Root("usr/bin/prog")));
        EXPECT_FALSE(Exists(Root("restarted")));
        ExpectNothingLeft();
        // The next case starts from a sound bundle and root.
        fs::remove(Root("usr/share"));
        Write(Tree("usr/bin/prog"), "new program\n", fs::perms(0755));
    }
}

// A bundle packed by another user of the unit (its files uid 65534's, as
// tar --owner=65534 --group=65534 packs them, with the modes that user
// gave): every file installed is root's, 0755 when packed executable for
// anyone (a program or a script), else 0644, and no installed file or folder
// the install made is writable by group or others, even under umask 0. (The
// tree's files are given to that user, so that any tar, BusyBox's too,
// packs them so.)
struct Packing {
    const char *label;
    // The modes of the files in the tree before it is packed, and what each
    // must be once installed.
    struct File {
        const char *path;
        unsigned packed;
        unsigned installed;
    } files[4];
};

const Packing kPackings[] = {
    {"every file 0775 (as tar --mode=0775 packs it)",
     {{"usr/bin/prog", 0775, 0755},
      {"etc/init.d/S90update", 0775, 0755},
      {"usr/share/man/man8/prog.8", 0775, 0755},
      {kManifest, 0775, 0755}}},
    {"the modes as the user left them",
     {{"usr/bin/prog", 04777, 0755},
      {"etc/init.d/S90update", 0700, 0755},
      {"usr/share/man/man8/prog.8", 0666, 0644},
      {kManifest, 0600, 0644}}},
};

TEST_P(BundleInstall, EveryInstalledFileIsRootsWithTheBundlesModesWhateverTheTarSays)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to pack files as another user's";
    }
    Write(Tree("usr/share/man/man8/prog.8"), "a page\n");
    fs::create_directories(fs::path(Tree(kManifest)).parent_path());
    ASSERT_EQ(0, Shell("cd " + dir_.Path("tree") + " && sha256sum etc/init.d/S90update usr/bin/prog "
                       "usr/share/man/man8/prog.8 > " + kManifest));
    for (const Packing &p : kPackings) {
        SCOPED_TRACE(p.label);
        for (const auto &f : p.files) {
            ASSERT_EQ(0, chown(Tree(f.path).c_str(), 65534, 65534));
            ASSERT_EQ(0, chmod(Tree(f.path).c_str(), f.packed));
        }
        fs::remove_all(Root("usr/share"));
        ASSERT_EQ(0, Run(Pack(), "umask 000; ")) << Out();
        for (const auto &f : p.files) {
            struct stat st {};
            ASSERT_EQ(0, lstat(Root(f.path).c_str(), &st)) << f.path;
            EXPECT_EQ(0u, st.st_uid) << f.path;
            EXPECT_EQ(0u, st.st_gid) << f.path;
            EXPECT_EQ(f.installed, st.st_mode & 07777) << std::oct << f.path << " packed " << f.packed << " is "
                                                       << (st.st_mode & 07777);
        }
        for (const char *folder : {"usr/share", "usr/share/man", "usr/share/man/man8", "usr/share/vou-board"}) {
            struct stat st {};
            ASSERT_EQ(0, lstat(Root(folder).c_str(), &st)) << folder;
            EXPECT_EQ(0u, st.st_uid) << folder;
            EXPECT_EQ(0u, st.st_mode & 022) << std::oct << folder << " is " << (st.st_mode & 07777);
        }
        ExpectNothingLeft();
    }
}

INSTANTIATE_TEST_SUITE_P(Tools, BundleInstall,
                         BothTools(),
                         [](const auto &p) { return std::string(p.param.label); });

TEST(BundleScript, TheBundleFollowsTheInstallerAtTheOffsetItNames)
{
    const std::string bundle = std::string("\x1f\x8b", 2) + std::string(70000, 'b');
    const std::string script = vou::BundleScript(bundle);
    const size_t at = script.find("\nPAYLOAD_OFFSET=");
    ASSERT_NE(std::string::npos, at);
    const size_t offset = std::stoul(script.substr(at + 16));
    EXPECT_EQ(bundle, script.substr(offset));
    EXPECT_EQ(0u, script.find("#!/bin/sh\n"));
    EXPECT_EQ(std::string::npos, script.find("@PAYLOAD_OFFSET@"));
}

TEST(BundleScript, OnlyAGzipStreamPassesForABundle)
{
    EXPECT_TRUE(vou::LooksLikeBundle(std::string("\x1f\x8b\x08", 3)));
    EXPECT_FALSE(vou::LooksLikeBundle(""));
    EXPECT_FALSE(vou::LooksLikeBundle("\x1f"));
    EXPECT_FALSE(vou::LooksLikeBundle("#!/bin/sh\n"));
}

}  // namespace

// SPDX-License-Identifier: LicenseRef-vou-board
// The bundle installer on a root that lives on flash: stopped at every step
// (as a power cut stops it) and then booted (the recovery that S90update
// start runs), the root holds the whole old set or the whole new set and
// takes the next bundle; a refused rename or a stop mid-way puts the old set
// back and leaves nothing; and the order of its calls, traced with strace,
// flushes every file before a rename makes it a target. Run as the unit runs
// it, with BusyBox's applets alone, and with dash and the machine's tools.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bundle.h"
#include "bundle_shell.h"
#include "test_files.h"
#include "test_scratch.h"

namespace {

namespace fs = std::filesystem;
using testfiles::ReadFile;
using namespace bundletest;

constexpr int kKilled = 128 + 9;
constexpr const char *kJournal = "usr/share/vou-board/bundle.journal";
// Run before the path of update's copy: strace refuses its rename (ENOSPC).
const std::string kRefuseUpdate = "/usr/bin/strace -f -qq -o /dev/null -e trace=rename,renameat,renameat2 "
                                  "-e inject=rename,renameat,renameat2:error=ENOSPC -P ";
constexpr const char *kJournalCopy = "usr/share/vou-board/.bundle.journal.vou-new";

// Every folder and file under a root: its owner and mode, and a file's bytes.
using Tree = std::map<std::string, std::string>;
Tree Snapshot(const std::string &root)
{
    Tree tree;
    for (const auto &e : fs::recursive_directory_iterator(root)) {
        struct stat st {};
        EXPECT_EQ(0, lstat(e.path().c_str(), &st)) << e.path();
        const std::string mode = std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid) + " " +
                                 std::to_string(static_cast<int>(e.symlink_status().permissions()));
        tree[fs::relative(e.path(), root).string()] =
            e.is_directory() ? "folder " + mode : "file " + mode + " " + ReadFile(e.path().string());
    }
    return tree;
}

std::string Diff(const Tree &got, const Tree &want)
{
    std::string out;
    for (const auto &[path, what] : got) {
        const auto it = want.find(path);
        if (it == want.end()) {
            out += "  extra: " + path + "\n";
        } else if (it->second != what) {
            out += "  differs: " + path + "\n";
        }
    }
    for (const auto &[path, what] : want) {
        if (got.count(path) == 0) {
            out += "  missing: " + path + "\n";
        }
    }
    return out;
}

// A root with the board software of version 1 (a stand-in update program,
// an init script that records its restart, a tool, the manifest), and
// bundles of versions 2 and 3, which also bring files in folders the root
// does not have yet, packed as another user's (uid 65534) and writable by
// group and others: installed, whole or recovered, they are root's alone.
class BundleOnFlash : public ::testing::TestWithParam<Tools> {
protected:
    void SetUp() override
    {
        if (GetParam().busybox) {
            if (!InstallBusyBox(dir_.Path("bin"))) {
                GTEST_SKIP() << "no /bin/busybox";
            }
            ASSERT_FALSE(HasFailure());
            path_ = dir_.Path("bin");
            sh_ = dir_.Path("bin/sh");
        } else {
            path_ = "/usr/bin:/bin";
            sh_ = "/bin/sh";
        }
        for (int v = 1; v <= 3; ++v) {
            MakeSet(v);
        }
        ASSERT_EQ(0, Shell("cp -a " + Set(1) + " " + dir_.Path("pristine")));
        ResetRoot();
    }

    std::string Set(int v) const { return dir_.Path("set" + std::to_string(v)); }
    std::string Root(const std::string &p = "") const { return dir_.Path("root") + (p.empty() ? "" : "/" + p); }

    void MakeSet(int v)
    {
        const std::string n = std::to_string(v);
        const std::string at = Set(v) + "/";
        Write(at + "usr/bin/update", "#!/bin/sh\necho update v" + n + "\n" + std::string(20000, '#') + "\n",
              fs::perms(0755));
        Write(at + "etc/init.d/S90update", "#!/bin/sh\necho v" + n + " \"$1\" >> \"$VOU_BUNDLE_ROOT/../restarted\"\n",
              fs::perms(0755));
        Write(at + "usr/bin/buzzcmd", "buzzcmd v" + n + "\n", fs::perms(0755));
        if (v > 1) {
            Write(at + "usr/share/vou-board/fracclk/Kbuild", "obj-m v" + n + "\n");
            Write(at + "usr/lib/cmake/common/common-config.cmake", "# v" + n + "\n");
        }
        fs::create_directories(at + "usr/share/vou-board");
        ASSERT_EQ(0, Shell("cd " + Set(v) + " && find . -type f | sed 's|^\\./||' | LC_ALL=C sort | xargs sha256sum"
                           " > " + dir_.Path("manifest") + " && mv " + dir_.Path("manifest") +
                           " usr/share/vou-board/bundle.sha256"));
        if (v > 1) {
            // As another user's (uid 65534), writable by all; any tar packs
            // them so when we may give them away.
            if (geteuid() == 0) {
                ASSERT_EQ(0, Shell("chown -R 65534:65534 " + Set(v) + " && chmod -R g+w,o+w " + Set(v)));
            }
            ASSERT_EQ(0, Shell("tar -C " + Set(v) + " -czf " + dir_.Path("bundle" + n + ".tar.gz") + " ."));
            Write(Installer(v), vou::BundleScript(ReadFile(dir_.Path("bundle" + n + ".tar.gz"))), fs::perms(0755));
        }
    }
    std::string Installer(int v) const { return dir_.Path("upgradefinish" + std::to_string(v)); }

    // The root as version 1 left it; an empty TMPDIR (RAM: a power cut
    // empties it).
    void ResetRoot()
    {
        ASSERT_EQ(0, Shell("rm -rf " + Root() + " " + dir_.Path("tmp") + " && cp -a " + dir_.Path("pristine") + " " +
                           Root() + " && mkdir " + dir_.Path("tmp")));
    }
    void PowerCut() { ASSERT_EQ(0, Shell("rm -rf " + dir_.Path("tmp") + " && mkdir " + dir_.Path("tmp"))); }

    // `command` run by the unit's shell with only the tools on PATH (after
    // `stubs`, if any), onto the root; its status.
    int UnitShell(const std::string &command, const std::string &env = "", const std::string &wrap = "",
                  const std::string &stubs = "")
    {
        return Shell(wrap + " env -i PATH=" + (stubs.empty() ? "" : stubs + ":") + path_ + " VOU_BUNDLE_ROOT=" +
                     Root() + " TMPDIR=" + dir_.Path("tmp") + " " + env + " " + sh_ + " -c '" + command + "' > " +
                     dir_.Path("out") + " 2>&1");
    }
    int Install(int v, const std::string &env = "", const std::string &wrap = "", const std::string &stubs = "")
    {
        return UnitShell("exec " + sh_ + " " + Installer(v), env, wrap, stubs);
    }
    // What S90update start runs before it starts the service.
    int Boot(const std::string &env = "", const std::string &wrap = "")
    {
        return UnitShell("rm -f " + Root(kJournalCopy) + "; [ ! -f " + Root(kJournal) + " ] || sh " + Root(kJournal) +
                             " recover",
                         env, wrap);
    }
    std::string Out() const { return ReadFile(dir_.Path("out")); }
    std::string Restarted() const
    {
        return testfiles::Exists(dir_.Path("restarted")) ? ReadFile(dir_.Path("restarted")) : "";
    }

    // Every file and folder of the root is the installer's user's (root on
    // a unit) and writable by no one else.
    void ExpectRootsAlone()
    {
        for (const auto &e : fs::recursive_directory_iterator(Root())) {
            struct stat st {};
            ASSERT_EQ(0, lstat(e.path().c_str(), &st)) << e.path();
            EXPECT_TRUE(st.st_uid == geteuid() && st.st_gid == getegid() && (st.st_mode & 022) == 0)
                << e.path() << ": " << st.st_uid << ":" << st.st_gid << " mode " << std::oct << (st.st_mode & 07777);
        }
    }

    // The root after a whole install of version 2, and after version 3 on it.
    void References(Tree &v2, Tree &v3)
    {
        ASSERT_EQ(0, Install(2)) << Out();
        v2 = Snapshot(Root());
        ExpectRootsAlone();
        ASSERT_EQ(0, Install(3)) << Out();
        v3 = Snapshot(Root());
        ExpectRootsAlone();
        ASSERT_EQ("v2 restart\nv3 restart\n", Restarted());
        fs::remove(dir_.Path("restarted"));
        ResetRoot();
    }

    // Cuts the install of version 2 (run under `wrap`) after each of its
    // steps, in turn, until it ends with status `uncut`; after each cut,
    // boots, each time cutting the recovery after its next step until one
    // runs to its end; then checks the root and, with `nextPush`, installs
    // version 3 onto it.
    void CutAtEveryStep(const std::string &wrap, int uncut, bool nextPush)
    {
        Tree v2;
        Tree v3;
        References(v2, v3);
        const Tree v1 = Snapshot(Root());
        int points = 0;
        int olds = 0;
        for (int n = 1;; ++n) {
            SCOPED_TRACE("cut after step " + std::to_string(n));
            ResetRoot();
            const int status = Install(2, "VOU_BUNDLE_STOP_AT=" + std::to_string(n), wrap);
            if (status != kKilled) {
                ASSERT_EQ(uncut, status) << Out();
                break;
            }
            ASSERT_LT(n, 200) << "the install never ends";
            ++points;
            PowerCut();
            for (int m = 1;; ++m) {
                const int boot = Boot("VOU_BUNDLE_STOP_AT=" + std::to_string(m));
                if (boot == 0) {
                    break;
                }
                ASSERT_EQ(kKilled, boot) << "recovery cut after step " << m << ": " << Out();
                PowerCut();
                ASSERT_LT(m, 200) << "the recovery never ends";
            }
            const Tree now = Snapshot(Root());
            olds += now == v1;
            EXPECT_TRUE(now == v1 || now == v2) << "neither the old set:\n"
                                                << Diff(now, v1) << "nor the new one:\n"
                                                << Diff(now, v2);
            if (!nextPush) {
                continue;
            }
            fs::remove(dir_.Path("restarted"));
            ASSERT_EQ(0, Install(3)) << Out();
            EXPECT_TRUE(Snapshot(Root()) == v3) << Diff(Snapshot(Root()), v3);
            EXPECT_EQ("v3 restart\n", Restarted());
        }
        EXPECT_GE(points, 30) << "too few steps: the stop hook does not count them";
        EXPECT_GT(olds, 0);
        EXPECT_LT(olds, points) << "no cut was finished forward";
    }

    testscratch::ScratchDir dir_{"bundle-flash"};
    std::string path_;
    std::string sh_;
};

// A power cut after each step of the install (each write, flush, rename,
// removal and folder flush), then a boot whose recovery is itself cut after
// each of its steps in turn: the whole old set or the whole new set, and the
// next bundle installs whole.
TEST_P(BundleOnFlash, APowerCutAtAnyStepLeavesAWholeSetThatTakesTheNextBundle)
{
    CutAtEveryStep("", 0, true);
}

// The same while the flash refuses the rename onto update (ENOSPC): the cuts
// fall into the putting back of the old set, too. (The whole sets it leaves
// take the next bundle as above.)
TEST_P(BundleOnFlash, APowerCutWhileARefusedRenameIsUndoneLeavesAWholeSet)
{
    if (access("/usr/bin/strace", X_OK) != 0) {
        GTEST_SKIP() << "no /usr/bin/strace";
    }
    CutAtEveryStep(kRefuseUpdate + Root("usr/bin/.update.vou-new"), 1, false);
}

// A stop (SIGTERM, as the service's second stop sends it) after each step of
// the install in turn: status 1, the whole old set (or, once every rename is
// flushed, the whole new one, said so), and no journal, copy, folder or work
// file left, no restart.
TEST_P(BundleOnFlash, AStopAtAnyStepLeavesAWholeSetAndNothingElse)
{
    Tree v2;
    Tree v3;
    References(v2, v3);
    const Tree v1 = Snapshot(Root());
    int stops = 0;
    int news = 0;
    for (int n = 1;; ++n) {
        SCOPED_TRACE("stop after step " + std::to_string(n));
        ResetRoot();
        const int status = Install(2, "VOU_BUNDLE_STOP_WITH=TERM VOU_BUNDLE_STOP_AT=" + std::to_string(n));
        if (status == 0) {
            break;
        }
        ASSERT_EQ(1, status) << Out();
        ASSERT_LT(n, 200) << "the install never ends";
        ++stops;
        const Tree now = Snapshot(Root());
        news += now == v2;
        EXPECT_TRUE(now == v1 || now == v2) << "neither the old set:\n"
                                            << Diff(now, v1) << "nor the new one:\n"
                                            << Diff(now, v2);
        EXPECT_NE(std::string::npos, Out().find(now == v2 ? "the new set is installed" : "nothing installed"))
            << Out();
        EXPECT_TRUE(fs::is_empty(dir_.Path("tmp"))) << "the work folder stays";
        EXPECT_EQ("", Restarted());
    }
    EXPECT_GE(stops, 30) << "too few steps: the stop hook does not count them";
    EXPECT_GT(news, 0) << "no stop came after the renames";
}

// A rename that the flash refuses, and a stop of the script's process group
// mid-way (the service's second stop), while the new files replace the old
// ones: status 1, the old set whole, nothing of the new one left (copies,
// folders, work files), no restart.
struct Refusal {
    const char *label;
    // Applied to the installer: a wrapper command, or a stand-in mv (a
    // shell text; MV is the real one) first on PATH. BusyBox's sh runs its
    // own applets whatever PATH holds: no stand-in there.
    std::string wrap;
    std::string mv;
    const char *says;
};

TEST_P(BundleOnFlash, ARefusedRenameOrAStopMidWayPutsTheOldSetBack)
{
    const std::string update = Root("usr/bin/update");
    const Refusal refusals[] = {
        {"the flash refuses the rename onto update (ENOSPC)",
         kRefuseUpdate + Root("usr/bin/.update.vou-new"),
         "", "the install stopped half way"},
        {"the script's group is stopped (SIGTERM) at the rename onto update", "/usr/bin/setsid -w",
         "case \"$*\" in *\" " + update + "\") kill -TERM 0 ;; esac\nexec MV \"$@\"\n", "stopped"},
    };
    const Tree v1 = Snapshot(Root());
    for (const Refusal &r : refusals) {
        SCOPED_TRACE(r.label);
        ResetRoot();
        std::string stubs;
        if (!r.mv.empty()) {
            // util-linux's setsid waits for the script (-w); an ARM guest has
            // BusyBox's alone.
            if (GetParam().busybox || std::system("/usr/bin/setsid -w true >/dev/null 2>&1") != 0) {
                continue;
            }
            stubs = dir_.Path("stubs");
            std::string text = "#!" + sh_ + "\n" + r.mv;
            text.replace(text.find("MV"), 2, "/bin/mv");
            Write(stubs + "/mv", text, fs::perms(0755));
        } else if (access("/usr/bin/strace", X_OK) != 0) {
            continue;
        }
        EXPECT_EQ(1, Install(2, "", r.wrap, stubs)) << Out();
        EXPECT_NE(std::string::npos, Out().find(r.says)) << Out();
        EXPECT_NE(std::string::npos, Out().find("nothing installed")) << Out();
        EXPECT_TRUE(Snapshot(Root()) == v1) << Diff(Snapshot(Root()), v1);
        EXPECT_TRUE(fs::is_empty(dir_.Path("tmp"))) << "the work folder stays";
        EXPECT_EQ("", Restarted());
        fs::remove_all(dir_.Path("stubs"));
    }
}

// The order of the calls under strace -f -y, checked as crash-consistency
// tools check an application's: every rename's source has been flushed
// (sync, or fsync of that file) after its last write; a rename that makes
// the journal is flushed before the next rename; the renames of the copies
// onto their targets are flushed before the journal or a second name of an
// old file goes (or the journal is rewritten): until then a power cut may
// undo a rename the journal no longer tells how to redo; and the folders are
// flushed after the last rename, before the service restarts or the script
// ends.
struct Trace {
    std::vector<std::string> problems;
    int writes = 0;
    int renames = 0;
    int flushes = 0;
    int removals = 0;  // of the journal and of second names
};

// The quoted strings and the <paths> of fds in a call's text.
std::vector<std::string> Matches(const std::string &text, const std::regex &re)
{
    std::vector<std::string> out;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it) {
        out.push_back((*it)[1]);
    }
    return out;
}

Trace CheckFlushOrder(const std::string &trace)
{
    static const std::regex kLine(R"(^(\d+) +(.*)$)");
    static const std::regex kResumed(R"(^<\.\.\. \w+ resumed>(.*)$)");
    static const std::regex kCall(R"(^(\w+)\((.*)\) += (-?\d+)(<([^>]*)>)?)");
    static const std::regex kQuoted(R"re("([^"]*)")re");
    static const std::regex kFd(R"(\d+<([^>]*)>)");
    Trace t;
    std::map<std::string, std::string> pending;
    std::map<std::string, int> written;
    std::map<std::string, int> synced;
    int seq = 0;
    int flushed = 0;
    int lastRename = 0;
    int lastSwap = 0;  // the last rename of a copy onto its target
    int journalAt = 0;
    std::istringstream in(trace);
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (!std::regex_match(line, m, kLine)) {
            continue;
        }
        const std::string pid = m[1];
        std::string call = m[2];
        if (const size_t at = call.find(" <unfinished ...>"); at != std::string::npos) {
            pending[pid] = call.substr(0, at);
            continue;
        }
        if (std::regex_match(call, m, kResumed)) {
            call = pending[pid] + m[1].str();
        }
        if (!std::regex_search(call, m, kCall) || m[3] == "-1") {
            continue;
        }
        const std::string name = m[1];
        const std::string args = m[2];
        const std::string made = m[5];
        const std::vector<std::string> fds = Matches(args, kFd);
        const std::vector<std::string> paths = Matches(args, kQuoted);
        ++seq;
        if (name == "sync" || name == "syncfs") {
            flushed = seq;
            ++t.flushes;
        } else if ((name == "fsync" || name == "fdatasync") && !fds.empty()) {
            synced[fds[0]] = seq;
        } else if ((name == "openat" || name == "open" || name == "creat") && !made.empty() &&
                   (args.find("O_CREAT") != std::string::npos || args.find("O_TRUNC") != std::string::npos)) {
            written[made] = seq;
        } else if (name.starts_with("write") || name.starts_with("pwrite") || name == "ftruncate" ||
                   name == "fallocate" || name.starts_with("sendfile")) {
            if (!fds.empty() && fds[0].starts_with("/")) {
                written[fds[0]] = seq;
                ++t.writes;
            }
        } else if (name == "copy_file_range" && fds.size() >= 2) {
            written[fds[1]] = seq;
            ++t.writes;
        } else if (name.starts_with("rename") && paths.size() >= 2) {
            const std::string &from = paths[0];
            const std::string &to = paths[1];
            ++t.renames;
            if (to.ends_with(kJournal) && lastSwap > flushed) {
                t.problems.push_back("the journal is rewritten before the renames onto the targets were flushed");
            }
            if (journalAt > flushed) {
                t.problems.push_back("rename of " + from + " before the journal's rename was flushed");
            }
            if (written.count(from) && std::max(flushed, synced[from]) < written[from]) {
                t.problems.push_back("rename of " + from + " onto " + to + " before it was flushed");
            }
            written[to] = written.count(from) ? written[from] : 0;
            synced[to] = synced[from];
            written.erase(from);
            lastRename = seq;
            journalAt = to.ends_with(kJournal) ? seq : journalAt;
            lastSwap = from.ends_with(".vou-new") && !to.ends_with(kJournal) ? seq : lastSwap;
        } else if (name.starts_with("unlink") && !paths.empty() &&
                   (paths[0].ends_with(kJournal) || paths[0].ends_with(".vou-old"))) {
            ++t.removals;
            if (lastSwap > flushed) {
                t.problems.push_back("removal of " + paths[0] + " before the renames onto the targets were flushed");
            }
        } else if (name == "execve" && !paths.empty() && paths[0].ends_with("etc/init.d/S90update") &&
                   lastRename > flushed) {
            t.problems.push_back("the service restarts before the folders were flushed after the renames");
        }
    }
    if (lastRename > flushed) {
        t.problems.push_back("the script ends before the folders were flushed after the renames");
    }
    return t;
}

// The traced runs: a whole install; one whose rename onto update fails and
// that puts the old set back; the recovery at boot of one cut mid-way
// through its renames.
TEST_P(BundleOnFlash, EveryRenamedFileIsFlushedFirstAndTheFoldersAfter)
{
    if (access("/usr/bin/strace", X_OK) != 0) {
        GTEST_SKIP() << "no /usr/bin/strace";
    }
    const std::string strace = "/usr/bin/strace -f -qq -y -s 0 -o " + dir_.Path("trace") +
                               " -e trace=open,openat,creat,write,writev,pwrite64,pwritev,pwritev2,?sendfile64,"
                               "sendfile,copy_file_range,ftruncate,fallocate,fsync,fdatasync,sync,syncfs,"
                               "rename,renameat,renameat2,unlink,unlinkat,execve";
    const auto check = [&](const char *label, int minRenames) {
        SCOPED_TRACE(label);
        const Trace t = CheckFlushOrder(ReadFile(dir_.Path("trace")));
        EXPECT_GE(t.renames, minRenames);
        EXPECT_GT(t.flushes, 0);
        for (const std::string &p : t.problems) {
            ADD_FAILURE() << p;
        }
    };
    ASSERT_EQ(0, Install(2, "", strace)) << Out();
    check("a whole install", 6);
    EXPECT_GT(CheckFlushOrder(ReadFile(dir_.Path("trace"))).writes, 0) << "no write seen: the trace is not read";
    EXPECT_GT(CheckFlushOrder(ReadFile(dir_.Path("trace"))).removals, 1) << "no removal of the journal seen";

    // A stand-in mv refuses the rename onto update (BusyBox's sh runs its
    // own mv whatever PATH holds: with dash only).
    if (!GetParam().busybox) {
        ResetRoot();
        const std::string stubs = dir_.Path("stubs");
        Write(stubs + "/mv",
              "#!" + sh_ + "\ncase \"$*\" in *\" " + Root("usr/bin/update") +
                  "\") echo \"mv: No space left on device\" >&2; exit 1 ;; esac\nexec /bin/mv \"$@\"\n",
              fs::perms(0755));
        ASSERT_EQ(1, Install(2, "", strace, stubs)) << Out();
        check("a refused rename, the old set put back", 3);
        fs::remove_all(stubs);
    }

    // Cut after the first step that replaced a file of the set.
    ResetRoot();
    for (int n = 1; ReadFile(Root("etc/init.d/S90update")) == ReadFile(Set(1) + "/etc/init.d/S90update"); ++n) {
        ResetRoot();
        ASSERT_EQ(kKilled, Install(2, "VOU_BUNDLE_STOP_AT=" + std::to_string(n))) << Out();
        ASSERT_LT(n, 200);
    }
    PowerCut();
    ASSERT_EQ(0, Boot("", strace)) << Out();
    check("a recovery that finishes the renames", 2);
}

INSTANTIATE_TEST_SUITE_P(Tools, BundleOnFlash,
                         BothTools(),
                         [](const auto &p) { return std::string(p.param.label); });

}  // namespace

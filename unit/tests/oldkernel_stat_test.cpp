// The stat shim of the unit's static build: every way a program asks for a
// file's attributes gives what the file has, field by field, with values
// chosen so that a field read from the wrong place cannot match.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace {

// Builds one file whose size, mode, times and link count are known, then asks for its attributes
// by several calls and compares each answer with those values. The set-up runs afresh for each
// test in its own temporary directory. Further tests cover other file types, the errno left by
// failures, and the C library's own use of the calls in stdio and opendir.
constexpr off_t kSize = 12345;
constexpr mode_t kMode = 0640;
// The two times differ in both seconds and nanoseconds, so swapped fields show. The seconds fit
// the signed 32-bit range the shim reads.
constexpr timespec kAtime{1600000000, 987654321};
constexpr timespec kMtime{1700000000, 123456789};

class StatShim : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/oldkernel-stat-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir_ = tmpl;
        file_ = dir_ + "/file";
        const int fd = open(file_.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        ASSERT_LE(0, fd);
        const std::string bytes(kSize, 'x');
        ASSERT_EQ(kSize, write(fd, bytes.data(), bytes.size()));
        // The mode given to open is cut by the umask; fchmod sets 0640 whatever the umask is.
        ASSERT_EQ(0, fchmod(fd, kMode));
        const timespec times[2] = {kAtime, kMtime};
        // Set after the write, which would itself move the modification time.
        ASSERT_EQ(0, futimens(fd, times));
        close(fd);
        // The second name brings the link count to 2, a value an untouched new file would not
        // have.
        ASSERT_EQ(0, link(file_.c_str(), (dir_ + "/second").c_str()));
        ASSERT_EQ(0, symlink("file", (dir_ + "/link").c_str()));
    }
    void TearDown() override
    {
        // The names go first, since rmdir removes only an empty directory.
        for (const char *name : {"/file", "/second", "/link"}) {
            unlink((dir_ + name).c_str());
        }
        rmdir(dir_.c_str());
    }

    // Takes the inode number from the directory entry, a source that does not pass through the
    // stat record under test. Returns 0 when the name is not found or the directory cannot be
    // opened.
    ino_t InodeFromDirectory(const char *name) const
    {
        DIR *d = opendir(dir_.c_str());
        EXPECT_NE(nullptr, d) << std::strerror(errno);
        ino_t ino = 0;
        while (d != nullptr) {
            const dirent *e = readdir(d);
            if (e == nullptr) {
                break;
            }
            if (std::strcmp(e->d_name, name) == 0) {
                ino = e->d_ino;
            }
        }
        if (d != nullptr) {
            closedir(d);
        }
        return ino;
    }

    std::string dir_;
    std::string file_;
};

// One way of asking for the attributes of the same file. The call returns what the stat function
// returned, 0 on success, and uses whichever of the two paths it needs.
struct Way {
    const char *label;
    std::function<int(const std::string &dir, const std::string &file, struct stat &st)> call;
};

const Way kWays[] = {
    {"stat", [](const std::string &, const std::string &f, struct stat &st) { return stat(f.c_str(), &st); }},
    {"lstat", [](const std::string &, const std::string &f, struct stat &st) { return lstat(f.c_str(), &st); }},
    {"fstat",
     [](const std::string &, const std::string &f, struct stat &st) {
         const int fd = open(f.c_str(), O_RDONLY);
         const int rc = fstat(fd, &st);
         close(fd);
         return rc;
     }},
    {"fstatat by path",
     [](const std::string &, const std::string &f, struct stat &st) { return fstatat(AT_FDCWD, f.c_str(), &st, 0); }},
    {"fstatat in a directory",
     [](const std::string &d, const std::string &, struct stat &st) {
         const int dfd = open(d.c_str(), O_RDONLY | O_DIRECTORY);
         const int rc = fstatat(dfd, "file", &st, AT_SYMLINK_NOFOLLOW);
         close(dfd);
         return rc;
     }},
    {"fstatat of a descriptor",
     [](const std::string &, const std::string &f, struct stat &st) {
         const int fd = open(f.c_str(), O_RDONLY);
         // The empty path with AT_EMPTY_PATH takes the shim's descriptor branch, which uses
         // fstat64 rather than a path lookup.
         const int rc = fstatat(fd, "", &st, AT_EMPTY_PATH);
         close(fd);
         return rc;
     }},
    {"stat through a symbolic link",
     [](const std::string &d, const std::string &, struct stat &st) { return stat((d + "/link").c_str(), &st); }},
};

TEST_F(StatShim, EveryWayGivesEveryField)
{
    const ino_t ino = InodeFromDirectory("file");
    ASSERT_NE(0u, ino);
    // The file lies in this directory, on the same file system, so both must report one device
    // number.
    struct stat parent;
    ASSERT_EQ(0, stat(dir_.c_str(), &parent));
    for (const Way &way : kWays) {
        SCOPED_TRACE(way.label);
        struct stat st;
        // Filled with a pattern so that a field the call leaves unwritten cannot pass by holding
        // zero or the previous way's answer.
        std::memset(&st, 0xa5, sizeof st);
        ASSERT_EQ(0, way.call(dir_, file_, st)) << std::strerror(errno);
        EXPECT_EQ(ino, st.st_ino);
        EXPECT_EQ(parent.st_dev, st.st_dev);
        EXPECT_EQ(S_IFREG | kMode, st.st_mode);
        EXPECT_EQ(2u, st.st_nlink);
        EXPECT_EQ(geteuid(), st.st_uid);
        EXPECT_EQ(getegid(), st.st_gid);
        EXPECT_EQ(0u, st.st_rdev);
        EXPECT_EQ(kSize, st.st_size);
        EXPECT_LT(0, st.st_blksize);
        // Bounds rather than a value, as allocation depends on the file system: 12345 bytes need
        // (12345 + 511) / 512 = 25 blocks of 512 bytes, and the next line allows fewer than 4 *
        // 12856 / 512 + 64 = 164.
        EXPECT_LE((kSize + 511) / 512, st.st_blocks);
        EXPECT_GT(4 * (kSize + 511) / 512 + 64, st.st_blocks);
        EXPECT_EQ(kAtime.tv_sec, st.st_atim.tv_sec);
        EXPECT_EQ(kAtime.tv_nsec, st.st_atim.tv_nsec);
        EXPECT_EQ(kMtime.tv_sec, st.st_mtim.tv_sec);
        EXPECT_EQ(kMtime.tv_nsec, st.st_mtim.tv_nsec);
        // Changed by this test's set-up, by the machine's clock (which in a
        // test guest may be years off).
        EXPECT_NEAR(static_cast<double>(time(nullptr)), static_cast<double>(st.st_ctim.tv_sec), 600.0);
    }
}

TEST_F(StatShim, LinksDevicesAndDirectories)
{
    struct stat st;
    ASSERT_EQ(0, lstat((dir_ + "/link").c_str(), &st));
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(4, st.st_size);  // "file"
    ASSERT_EQ(0, fstatat(AT_FDCWD, (dir_ + "/link").c_str(), &st, AT_SYMLINK_NOFOLLOW));
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(0, stat("/dev/null", &st));
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    // A device with a nonzero number checks st_rdev, which is 0 for the regular file above.
    EXPECT_EQ(makedev(1, 3), st.st_rdev);
    ASSERT_EQ(0, stat(dir_.c_str(), &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // mkdtemp creates its directory with mode 0700.
    EXPECT_EQ(0700u, st.st_mode & 07777);
    // The working directory through AT_FDCWD with an empty path.
    struct stat cwd;
    struct stat dot;
    // The shim answers this by asking for "." instead, hence the comparison with stat of the same
    // name.
    ASSERT_EQ(0, fstatat(AT_FDCWD, "", &cwd, AT_EMPTY_PATH)) << std::strerror(errno);
    ASSERT_EQ(0, stat(".", &dot));
    EXPECT_EQ(dot.st_ino, cwd.st_ino);
}

TEST_F(StatShim, FailuresKeepTheirReason)
{
    struct stat st;
    errno = 0;
    EXPECT_EQ(-1, stat((dir_ + "/none").c_str(), &st));
    EXPECT_EQ(ENOENT, errno);
    errno = 0;
    EXPECT_EQ(-1, fstat(-1, &st));
    EXPECT_EQ(EBADF, errno);
    errno = 0;
    EXPECT_EQ(-1, fstat(9999, &st));
    EXPECT_EQ(EBADF, errno);
    // A flag the unit's kernel does not know is refused as it would refuse
    // it, where the C library alone would hand it to statx (and succeed on
    // a newer kernel): this also shows the shim is the one linked.
    errno = 0;
    // 0x2000 lies outside the shim's mask of 0x100, 0x800 and 0x1000, so it sets EINVAL without
    // making a system call, although the file exists.
    EXPECT_EQ(-1, fstatat(AT_FDCWD, file_.c_str(), &st, 0x2000 /* AT_STATX_FORCE_SYNC */));
    EXPECT_EQ(EINVAL, errno);
}

TEST_F(StatShim, TheCLibraryFindsItsWayThroughIt)
{
    // stdio sizes its buffer with fstat; opendir checks with it.
    FILE *f = std::fopen(file_.c_str(), "r");
    ASSERT_NE(nullptr, f) << std::strerror(errno);
    char buf[16] = {};
    EXPECT_EQ(sizeof buf, std::fread(buf, 1, sizeof buf, f));
    EXPECT_EQ('x', buf[15]);
    std::fclose(f);
    EXPECT_NE(0u, InodeFromDirectory("second"));
    // A regular file cannot be opened as a directory, and the caller must see that reason in
    // errno.
    DIR *d = opendir(file_.c_str());
    EXPECT_EQ(nullptr, d);
    EXPECT_EQ(ENOTDIR, errno);
    if (d != nullptr) {
        closedir(d);
    }
}

}  // namespace

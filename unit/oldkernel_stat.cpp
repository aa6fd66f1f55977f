// The stat family of a statically linked program, for kernels older than
// 2.6.39 (the unit's runs 2.6.37).
//
// The C library of the build (glibc 2.36, 32-bit ARM) funnels every stat
// call - stat, lstat, fstat, fstatat, their 64-bit forms, and the ones it
// makes itself in opendir, stdio and the dynamic loader - into one function
// that asks statx (Linux 4.11) and then fstatat64(fd, "", AT_EMPTY_PATH)
// (AT_EMPTY_PATH: Linux 2.6.39). On 2.6.37 the first is ENOSYS and the
// second EINVAL, so fstat, and everything built on it, fails. This object,
// linked into every program of the unit's build, defines that function and
// the two names that share its object file, and answers with the calls
// 2.6.37 has: fstat64 for a descriptor, fstatat64 for a path.
//
// The record filled here is the library's own 64-bit-time stat record; its
// layout is pinned by the static_asserts below and proven by the unit tests,
// which compare every field that fstat, stat and lstat return with what the
// kernel gave. Times come from the kernel's 32-bit fields, read as signed as
// the library itself reads them there.
#include <asm/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

// The flags 2.6.37 knows of, as <fcntl.h> spells them (not included here:
// it would bring the library's own struct stat beside the kernel's).
constexpr int kAtFdcwd = -100;
constexpr int kAtSymlinkNofollow = 0x100;
constexpr int kAtNoAutomount = 0x800;
constexpr int kAtEmptyPath = 0x1000;

struct Time64 {
    int64_t sec;
    int32_t nsec;
    int32_t pad;
};

// The library's stat record with 64-bit times (32-bit ARM).
struct Stat64Time64 {
    uint64_t dev;
    uint64_t ino;
    uint32_t mode;
    uint32_t nlink;
    uint32_t uid;
    uint32_t gid;
    uint64_t rdev;
    int64_t size;
    int32_t blksize;
    int64_t blocks;
    Time64 atim;
    Time64 mtim;
    Time64 ctim;
};
static_assert(sizeof(Stat64Time64) == 112);
static_assert(offsetof(Stat64Time64, size) == 40);
static_assert(offsetof(Stat64Time64, blocks) == 56);
static_assert(offsetof(Stat64Time64, atim) == 64);

Time64 TimeOf(unsigned long sec, unsigned long nsec)
{
    return Time64{static_cast<int32_t>(sec), static_cast<int32_t>(nsec), 0};
}

void FromKernel(const struct stat64 &k, Stat64Time64 &out)
{
    std::memset(&out, 0, sizeof out);
    out.dev = k.st_dev;
    out.ino = k.st_ino;
    out.mode = k.st_mode;
    out.nlink = k.st_nlink;
    out.uid = static_cast<uint32_t>(k.st_uid);
    out.gid = static_cast<uint32_t>(k.st_gid);
    out.rdev = k.st_rdev;
    out.size = k.st_size;
    out.blksize = static_cast<int32_t>(k.st_blksize);
    out.blocks = static_cast<int64_t>(k.st_blocks);
    out.atim = TimeOf(k.st_atime, k.st_atime_nsec);
    out.mtim = TimeOf(k.st_mtime, k.st_mtime_nsec);
    out.ctim = TimeOf(k.st_ctime, k.st_ctime_nsec);
}

// The kernel's stat64 of a descriptor or a path, with the flags 2.6.37
// knows of; -1 (EINVAL) for any other flag, as 2.6.37 would answer.
long KernelStat(int fd, const char *path, int flags, struct stat64 &k)
{
    if ((flags & ~(kAtSymlinkNofollow | kAtNoAutomount | kAtEmptyPath)) != 0) {
        errno = EINVAL;
        return -1;
    }
    if ((flags & kAtEmptyPath) != 0 && path[0] == '\0') {
        // A descriptor: AT_FDCWD itself stands for the working directory.
        return fd == kAtFdcwd ? syscall(SYS_fstatat64, fd, ".", &k, 0) : syscall(SYS_fstat64, fd, &k);
    }
    // AT_NO_AUTOMOUNT (2.6.38) is what 2.6.37 does anyway; AT_EMPTY_PATH with
    // a path means nothing.
    return syscall(SYS_fstatat64, fd, path, &k, flags & ~(kAtNoAutomount | kAtEmptyPath));
}

}  // namespace

extern "C" {

int __fstatat64_time64(int fd, const char *path, Stat64Time64 *buf, int flags)
{
    struct stat64 k;
    if (KernelStat(fd, path, flags, k) != 0) {
        return -1;
    }
    FromKernel(k, *buf);
    return 0;
}

// The library's own record with 32-bit times is the kernel's stat64.
int __fstatat64(int fd, const char *path, struct stat64 *buf, int flags)
{
    return KernelStat(fd, path, flags, *buf) == 0 ? 0 : -1;
}

int fstatat64(int fd, const char *path, struct stat64 *buf, int flags) __attribute__((alias("__fstatat64")));

}  // extern "C"

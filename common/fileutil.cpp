#include "fileutil.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "crypto_internal.h"
#include "fileutil_internal.h"

namespace {

// File system types (statfs f_type) whose regular-looking files are kernel
// attributes. The kernel's values, kept here rather than taken from
// <linux/magic.h>: headers name only the types of their own release (the
// unit's 2.6.37 names neither cgroup, tracefs (4.1) nor cgroup2 (4.5)), and
// a program may run on a newer kernel than the one it was built for.
constexpr unsigned long kPseudoFileSystems[] = {
    0x9fa0,      // proc
    0x62656572,  // sysfs
    0x64626720,  // debugfs
    0x74726163,  // tracefs
    0x73636673,  // securityfs
    0x27e0eb,    // cgroup
    0x63677270,  // cgroup2
};

}  // namespace

bool lc_detail::OnPseudoFileSystem(int fd)
{
    struct statfs fs{};
    if (fstatfs(fd, &fs) != 0) {
        return false;
    }
    const auto type = static_cast<unsigned long>(fs.f_type);
    return std::find(std::begin(kPseudoFileSystems), std::end(kPseudoFileSystems), type) !=
           std::end(kPseudoFileSystems);
}

namespace {

// Runs one fixed shell command; our own buffered output goes first.
int Shell(const char *pcCmd)
{
    std::fflush(stdout);
    return std::system(pcCmd);
}

// One whole-file write: what goes where.
struct WholeWrite {
    const char *pcPath;
    const uint8_t *pucData;
    uint32_t ulLen;
    bool bSync;
};

// Writes all of the bytes from `offset` on (pwrite), or at the file offset
// when `offset` is negative (write); retried after a signal.
bool WriteAllAt(int fd, const uint8_t *pucData, uint32_t ulLen, off_t offset)
{
    for (uint32_t done = 0; done < ulLen;) {
        const ssize_t n = offset < 0 ? write(fd, pucData + done, ulLen - done)
                                     : pwrite(fd, pucData + done, ulLen - done, offset + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<uint32_t>(n);
    }
    return true;
}

bool WriteAll(int fd, const uint8_t *pucData, uint32_t ulLen)
{
    return WriteAllAt(fd, pucData, ulLen, -1);
}

bool PWriteAll(int fd, const uint8_t *pucData, uint32_t ulLen, off_t offset)
{
    return WriteAllAt(fd, pucData, ulLen, offset);
}

// A regular file grows before its bytes are overwritten: the part beyond the
// old length goes first, and when it cannot be placed the file is cut back
// to its old length, its bytes untouched (errno of the write kept). Then the
// old bytes are overwritten and the file cut to the new length.
bool GrowThenOverwrite(int fd, const WholeWrite &w, off_t oldSize)
{
    const off_t newSize = static_cast<off_t>(w.ulLen);
    if (newSize > oldSize &&
        !PWriteAll(fd, w.pucData + oldSize, static_cast<uint32_t>(newSize - oldSize), oldSize)) {
        const int err = errno;
        const int cut = ftruncate(fd, oldSize);
        (void)cut;
        errno = err;
        return false;
    }
    const auto head = static_cast<uint32_t>(std::min(newSize, oldSize));
    return PWriteAll(fd, w.pucData, head, 0) && (newSize >= oldSize || ftruncate(fd, newSize) == 0);
}

// The new content through the descriptor of the target itself. Devices and
// pipes take it as a stream; a kernel attribute is cut to length 0 and then
// written, as "wb" writes it (its length is no content of its own).
bool WriteThrough(int fd, const WholeWrite &w)
{
    struct stat st{};
    if (fstat(fd, &st) != 0) {
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        return WriteAll(fd, w.pucData, w.ulLen);
    }
    if (lc_detail::OnPseudoFileSystem(fd)) {
        return ftruncate(fd, 0) == 0 && WriteAll(fd, w.pucData, w.ulLen);
    }
    return GrowThenOverwrite(fd, w, st.st_size);
}

// Written in place: fd is the target already open for writing, or -1 to open
// (or create) it by path.
int WriteInPlace(int fd, const WholeWrite &w)
{
    const int own = fd < 0 ? open(w.pcPath, O_WRONLY | O_CREAT | O_NOCTTY | O_CLOEXEC, 0666) : -1;
    const int out = fd < 0 ? own : fd;
    if (out < 0) {
        return -1;
    }
    const bool written = WriteThrough(out, w);
    if (own >= 0) {
        close(own);
    }
    return written ? 0 : -1;
}


// The directory part of a path (with its slash, "./" without one) and the
// name after it.
std::pair<std::string, std::string> SplitPath(const std::string &path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return {"./", path};
    }
    return {path.substr(0, slash + 1), path.substr(slash + 1)};
}

// The folder of a replacement, opened once: every later step names its
// files relative to this descriptor, so a link or folder on the path that
// another user swaps meanwhile leads nowhere else. -1 when it cannot be
// opened (a folder the caller may search and write but not read included).
int OpenFolder(const std::string &dir)
{
    return open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// A new file beside the target is named ".<name>.wf-" and twelve letters or
// digits drawn from /dev/urandom, as mkstemp names its files: in a folder
// another user may write (the sticky /tmp) nobody can know the name
// beforehand, so nobody can take it first. The writer locks it (flock) for
// as long as it has it open: a file of that name whose lock is free was left
// by a writer that died (a crash, a power cut) and goes with the next write
// of the same target. A lock, not the pid: after a reboot the pid may be
// alive again, even be ours. Names of the earlier form, ".<name>.wf-<pid>-<n>",
// are leftovers too.
constexpr size_t kTempLetters = 12;
constexpr char kTempAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

std::string TempPrefix(const std::string &base)
{
    return "." + base + ".wf-";
}

bool IsTempName(const char *pcName, const std::string &prefix)
{
    if (std::strncmp(pcName, prefix.c_str(), prefix.size()) != 0) {
        return false;
    }
    const char *tail = pcName + prefix.size();
    const auto run = [](const char *&p, auto isOne) {
        const char *start = p;
        while (*p != '\0' && isOne(static_cast<unsigned char>(*p))) {
            ++p;
        }
        return static_cast<size_t>(p - start);
    };
    const auto letter = [](unsigned char c) { return std::strchr(kTempAlphabet, c) != nullptr; };
    const auto digit = [](unsigned char c) { return std::isdigit(c) != 0; };
    const char *p = tail;
    if (run(p, letter) == kTempLetters && *p == '\0') {
        return true;
    }
    p = tail;
    return run(p, digit) > 0 && *p++ == '-' && run(p, digit) > 0 && *p == '\0';
}

// Bytes from the kernel's generator, which never waits. Where it cannot be
// read, a mix of the clock, the pid and a counter: names are then
// guessable, and a taken name makes the write go in place (ReplaceBeside).
void RandomBytes(uint8_t *pucOut, size_t len)
{
    const int fd = lc_detail::OpenRandomSource();
    size_t got = fd >= 0 && lc_detail::ReadWhole(fd, pucOut, len) ? len : 0;
    if (fd >= 0) {
        close(fd);
    }
    static std::atomic<uint64_t> s_ullCount{0};
    struct timeval now{};
    gettimeofday(&now, nullptr);
    uint64_t x = (static_cast<uint64_t>(now.tv_sec) << 20) ^ static_cast<uint64_t>(now.tv_usec) ^
                 (static_cast<uint64_t>(getpid()) << 40) ^ (s_ullCount++ * 0x9e3779b97f4a7c15ULL);
    for (; got < len; ++got) {
        x ^= x >> 30;
        x *= 0xbf58476d1ce4e5b9ULL;
        x ^= x >> 27;
        pucOut[got] = static_cast<uint8_t>(x >> 56);
    }
}

std::string TempName(const std::string &base)
{
    uint8_t bytes[kTempLetters];
    RandomBytes(bytes, sizeof bytes);
    std::string name = TempPrefix(base);
    for (const uint8_t b : bytes) {
        name += kTempAlphabet[b % (sizeof kTempAlphabet - 1)];
    }
    return name;
}

// Removes while holding its lock, so a writer that locks after us sees its
// file gone (CreateBeside) instead of losing it later.
void RemoveIfAbandoned(int dirFd, const char *pcName)
{
    const int fd = openat(dirFd, pcName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    struct stat st{};
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && flock(fd, LOCK_EX | LOCK_NB) == 0) {
        unlinkat(dirFd, pcName, 0);
    }
    close(fd);
}

void RemoveStaleTemps(int dirFd, const std::string &base)
{
    // The listing gets a descriptor of its own (closedir closes it).
    const int listFd = openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *d = listFd < 0 ? nullptr : fdopendir(listFd);
    if (d == nullptr) {
        if (listFd >= 0) {
            close(listFd);
        }
        return;
    }
    const std::string prefix = TempPrefix(base);
    for (const struct dirent *e; (e = readdir(d)) != nullptr;) {
        if (IsTempName(e->d_name, prefix)) {
            RemoveIfAbandoned(dirFd, e->d_name);
        }
    }
    closedir(d);
}

// Locks a file just made: 1 when locked, 0 when a cleaner removed it before
// the lock, -1 when it cannot be locked (the file then removed, errno kept).
int LockNew(int fd, int dirFd, const std::string &temp)
{
    if (flock(fd, LOCK_EX) != 0) {
        const int err = errno;
        unlinkat(dirFd, temp.c_str(), 0);
        errno = err;
        return -1;
    }
    struct stat st{};
    return fstat(fd, &st) == 0 && st.st_nlink > 0 ? 1 : 0;
}

// The process's umask. Newer kernels (4.7 on) show it in /proc/self/status;
// elsewhere (the unit's 2.6.37) it is read by setting it, and set back at
// once; to 077 meanwhile, so that a file another thread makes in that
// moment gets less access, never more.
mode_t CurrentUmask()
{
    if (std::FILE *fp = std::fopen("/proc/self/status", "re")) {
        char line[128];
        unsigned mask = 0;
        bool found = false;
        while (!found && std::fgets(line, sizeof line, fp) != nullptr) {
            found = std::sscanf(line, "Umask: %o", &mask) == 1;
        }
        std::fclose(fp);
        if (found) {
            return static_cast<mode_t>(mask & 0777);
        }
    }
    const mode_t mask = umask(077);
    umask(mask);
    return mask;
}

// The mode a replacement ends with: the old file's, or for a new file the
// one fopen would give it (0666 less the umask).
mode_t FinalMode(const struct stat *ptOld)
{
    return ptOld != nullptr ? ptOld->st_mode & 07777 : 0666 & ~CurrentUmask();
}

// A new file beside the target (same directory, so the rename stays on one
// file system). Nobody but its maker may open it: mode 0600, or the final
// mode where that is stricter; no other user who opens it now keeps a
// descriptor that reads the content written later. A name that is taken
// (by anyone, a symbolic link included: never followed) is passed over;
// EEXIST when a hundred names all were.
int CreateBeside(int dirFd, const std::string &base, mode_t finalMode, std::string &temp)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        temp = TempName(base);
        const int fd = openat(dirFd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                              finalMode & 0600);
        if (fd < 0 && errno != EEXIST) {
            return -1;
        }
        const int locked = fd < 0 ? 0 : LockNew(fd, dirFd, temp);
        if (locked == 1) {
            return fd;
        }
        if (fd >= 0) {
            const int err = errno;
            close(fd);
            errno = err;
        }
        if (locked < 0) {
            return -1;
        }
    }
    errno = EEXIST;
    return -1;
}

// Errors of the replacement that leave the old file as it was and writing in
// place, the way these writes always went, as the way left: a directory the
// caller may not write, a read-only or bind-mounted place, a name too long
// for the new file's, no locks, no sync (EINVAL), no descriptor beside the
// target's; and no room for a second copy. In the last case a rewrite that
// fits once still succeeds, and one that cannot grow the file leaves it as
// it was (GrowThenOverwrite). Whether a second copy would fit cannot be
// known beforehand on a compressing flash file system. And no free name
// beside it (EEXIST): another user who may write the folder cannot make the
// write fail by taking names.
bool InPlaceInstead(int err)
{
    for (const int e : {EACCES, EPERM, EROFS, EBUSY, EXDEV, ENAMETOOLONG, ENOLCK, EINVAL, EMFILE, ENFILE, ENOSPC,
                        EDQUOT, EEXIST}) {
        if (err == e) {
            return true;
        }
    }
    return false;
}

// Owner, mode and content of the new file: 0, or the errno that stopped it.
// Owner and mode before the first byte. The owner first: a change of owner
// clears the set-id bits of the mode. An owner the caller may not give
// (another user's file it may write) makes the write go in place, so the
// file is never handed to the caller.
int FillBeside(int fd, const WholeWrite &w, const struct stat *ptOld, mode_t finalMode)
{
    if ((ptOld != nullptr && fchown(fd, ptOld->st_uid, ptOld->st_gid) != 0) || fchmod(fd, finalMode) != 0) {
        return EPERM;
    }
    errno = EIO;
    if (!WriteAll(fd, w.pucData, w.ulLen) || (w.bSync && fsync(fd) != 0)) {
        return errno;
    }
    return 0;
}

// Where a replacement goes: the opened folder and the target's name in it.
struct Place {
    int dirFd;
    std::string name;
};

// The new content in a new file beside the target, renamed over it, still
// locked (a cleaner must not take it before the rename). oldFd and ptOld:
// the existing file, open for writing, or -1 and null for a new one.
int ReplaceBeside(const WholeWrite &w, const Place &at, int oldFd, const struct stat *ptOld)
{
    RemoveStaleTemps(at.dirFd, at.name);
    std::string temp;
    const mode_t finalMode = FinalMode(ptOld);
    const int fd = CreateBeside(at.dirFd, at.name, finalMode, temp);
    int err = fd < 0 ? errno : FillBeside(fd, w, ptOld, finalMode);
    if (err == 0 && renameat(at.dirFd, temp.c_str(), at.dirFd, at.name.c_str()) != 0) {
        err = errno;
    }
    if (fd >= 0) {
        if (err != 0) {
            unlinkat(at.dirFd, temp.c_str(), 0);
        }
        close(fd);  // after the unlink: the space is free for the write in place
    }
    if (err == 0) {
        return 0;
    }
    return InPlaceInstead(err) ? WriteInPlace(oldFd, w) : -1;
}

// Whether the folder's entry of that name is, itself, the file of st (not a
// link to it, not another file put there since it was opened).
bool EntryIs(const Place &at, const struct stat &st)
{
    struct stat entry{};
    return fstatat(at.dirFd, at.name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0 && entry.st_dev == st.st_dev &&
           entry.st_ino == st.st_ino;
}

// Replaced only where nothing else sees the file by another name: a regular
// file with one link, not a kernel attribute. Symbolic links to the file stay
// links; the file they lead to is replaced, in the folder it was found in and
// only while that folder's entry still is the opened file: else, or when its
// folder cannot be opened, it is written in place through its descriptor.
int WriteExisting(int fd, const WholeWrite &w)
{
    struct stat st{};
    if (fstat(fd, &st) != 0) {
        return -1;
    }
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || lc_detail::OnPseudoFileSystem(fd)) {
        return WriteInPlace(fd, w);
    }
    char *real = realpath(w.pcPath, nullptr);
    if (real == nullptr) {
        return WriteInPlace(fd, w);
    }
    const auto [dir, base] = SplitPath(real);
    std::free(real);
    const Place at{OpenFolder(dir), base};
    const int result = at.dirFd >= 0 && EntryIs(at, st) ? ReplaceBeside(w, at, fd, &st) : WriteInPlace(fd, w);
    if (at.dirFd >= 0) {
        close(at.dirFd);
    }
    return result;
}

// A new file, made in the folder the path names, opened once. A dangling
// symbolic link: the file it names is created, as fopen does; so is a file
// whose name was taken meanwhile written as fopen writes it.
int WriteNew(const WholeWrite &w)
{
    struct stat link{};
    if (lstat(w.pcPath, &link) == 0 && S_ISLNK(link.st_mode)) {
        return WriteInPlace(-1, w);
    }
    const auto [dir, base] = SplitPath(w.pcPath);
    const Place at{OpenFolder(dir), base};
    if (at.dirFd < 0) {
        return InPlaceInstead(errno) ? WriteInPlace(-1, w) : -1;
    }
    struct stat taken{};
    const bool vacant = fstatat(at.dirFd, at.name.c_str(), &taken, AT_SYMLINK_NOFOLLOW) != 0;
    const int result = vacant ? ReplaceBeside(w, at, -1, nullptr) : WriteInPlace(-1, w);
    close(at.dirFd);
    return result;
}

}  // namespace

namespace lc_detail {

std::string DebugLogLine(const struct timeval &tNow, const char *pcMsg)
{
    char head[64];
    const int len = std::snprintf(head, sizeof head, "[%10ld.%-6ld]\t", static_cast<long>(tNow.tv_sec),
                                  static_cast<long>(tNow.tv_usec));
    std::string line(head, static_cast<size_t>(len));
    line += pcMsg;
    line += '\n';
    return line;
}

void DebugAppendLog(const char *pcPath, const struct timeval &tNow, const char *pcMsg)
{
    const int fd = open(pcPath, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        return;
    }
    const std::string line = DebugLogLine(tNow, pcMsg);
    const ssize_t written = write(fd, line.data(), line.size());
    (void)written;
    close(fd);
}

int WriteWholeFile(const char *pcPath, const uint8_t *pucData, uint32_t ulLen, bool bSync)
{
    if (pcPath == nullptr || pucData == nullptr) {
        return -1;
    }
    const WholeWrite w{pcPath, pucData, ulLen, bSync};
    // Opened for writing but not cut yet: the kernel checks the caller's
    // right to write the file itself, as for a shell's ">", and the old
    // content stays until the new one is in place. No controlling terminal
    // is taken on the way when the path is a tty.
    const int fd = open(pcPath, O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return errno == ENOENT ? WriteNew(w) : -1;
    }
    const int result = WriteExisting(fd, w);
    close(fd);
    return result;
}

}  // namespace lc_detail

extern "C" {

uint8_t ExchgINT8UHLBit(uint8_t ucByte)
{
    return static_cast<uint8_t>(((ucByte >> 4) | (ucByte << 4)) & 0xFF);
}

void PrintHex(const uint8_t *pucBuf, uint32_t ulLen)
{
    if (pucBuf == nullptr && ulLen != 0) {
        return;
    }
    for (uint32_t i = 0; i < ulLen; ++i) {
        std::printf("%02x ", pucBuf[i]);
    }
    std::printf("\n");
}

void Str_To_Lower(char *pcStr)
{
    for (char *p = pcStr; p != nullptr && *p != '\0'; ++p) {
        *p = static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
    }
}

void Str_To_Upper(char *pcStr)
{
    for (char *p = pcStr; p != nullptr && *p != '\0'; ++p) {
        *p = static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
    }
}

int GetFileSize(const char *pcPath)
{
    struct stat st{};
    if (pcPath == nullptr || stat(pcPath, &st) != 0) {
        return -1;
    }
    // The result is a signed 32-bit number: a larger size would come out cut
    // to its low bits (4 GiB + 100 as 100). -1, as a stat without large-file
    // support fails on such a file.
    if (st.st_size > INT32_MAX) {
        return -1;
    }
    return static_cast<int>(st.st_size);
}

int IfFileExist(const char *pcPath)
{
    struct stat st{};
    return (pcPath != nullptr && stat(pcPath, &st) == 0) ? 1 : 0;
}

char *GetBaseName(const char *pcPath)
{
    if (pcPath == nullptr) {
        return nullptr;
    }
    const char *slash = std::strrchr(pcPath, '/');
    return const_cast<char *>(slash != nullptr ? slash + 1 : pcPath);
}

int ReadFile(const char *pcPath, uint8_t *pucBuf, uint32_t ulLen)
{
    if (pcPath == nullptr || pucBuf == nullptr) {
        return -1;
    }
    std::FILE *fp = std::fopen(pcPath, "rbe");
    if (fp == nullptr) {
        return -1;
    }
    const size_t blocks = std::fread(pucBuf, ulLen, 1, fp);
    std::fclose(fp);
    return blocks == 1 ? 0 : -1;
}

// An empty block is never "written whole", though the file is emptied.
int WriteFile_No_Sync(const char *pcPath, const uint8_t *pucData, uint32_t ulLen)
{
    const int result = lc_detail::WriteWholeFile(pcPath, pucData, ulLen, false);
    return ulLen > 0 ? result : -1;
}

int WriteFile(const char *pcPath, const uint8_t *pucData, uint32_t ulLen)
{
    if (pcPath == nullptr || pucData == nullptr) {
        return -1;
    }
    const int result = lc_detail::WriteWholeFile(pcPath, pucData, ulLen, true);
    Shell("sync");
    return ulLen > 0 ? result : -1;
}

int Reset_68013(void)
{
    std::puts("reset 68013");
    sleep(2);
    Shell("devgpio -n 60 -w 0");
    return Shell("devgpio -n 60 -w 1");
}

int MFI_Ctrl_Get(void)
{
    return IfFileExist(MFI_FLAG_FILE);
}

int MFI_Ctrl_Set(int slState)
{
    const int current = MFI_Ctrl_Get();
    if (slState == current) {
        return current == 1 ? 0 : -1;
    }
    char cmd[64];
    if (slState != 0) {
        std::snprintf(cmd, sizeof cmd, "echo 1 > %s", MFI_FLAG_FILE);
    } else {
        std::snprintf(cmd, sizeof cmd, "rm -rf  %s", MFI_FLAG_FILE);
    }
    return Shell(cmd);
}

void Debug_PrintLog(const char *pcMsg)
{
    if (pcMsg == nullptr) {
        return;
    }
    struct timeval now{};
    gettimeofday(&now, nullptr);
    lc_detail::DebugAppendLog(DEBUG_LOG_FILE, now, pcMsg);
    Shell("sync");
}

void Debug_ExportLog(void)
{
    char cmd[96];
    std::snprintf(cmd, sizeof cmd, "mv %s %s", DEBUG_LOG_FILE, DEBUG_LOG_EXPORT_DIR);
    Shell(cmd);
    Shell("sync");
}

}  // extern "C"

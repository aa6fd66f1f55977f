#include "fileutil.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fileutil_internal.h"

// File system types (statfs f_type) whose regular-looking files are kernel
// attributes. Kernel headers name only those of their own release (cgroup
// from 3.x, tracefs 4.1, cgroup2 4.5), and a build may run on a newer kernel
// than its headers: the kernel's values where a name is missing.
#ifndef PROC_SUPER_MAGIC
#define PROC_SUPER_MAGIC 0x9fa0
#endif
#ifndef SYSFS_MAGIC
#define SYSFS_MAGIC 0x62656572
#endif
#ifndef DEBUGFS_MAGIC
#define DEBUGFS_MAGIC 0x64626720
#endif
#ifndef SECURITYFS_MAGIC
#define SECURITYFS_MAGIC 0x73636673
#endif
#ifndef TRACEFS_MAGIC
#define TRACEFS_MAGIC 0x74726163
#endif
#ifndef CGROUP_SUPER_MAGIC
#define CGROUP_SUPER_MAGIC 0x27e0eb
#endif
#ifndef CGROUP2_SUPER_MAGIC
#define CGROUP2_SUPER_MAGIC 0x63677270
#endif

namespace {

// Runs one fixed shell command; our own buffered output goes first.
int Shell(const char *pcCmd)
{
    std::fflush(stdout);
    return std::system(pcCmd);
}

// In place: device nodes, pipes and kernel attributes, and files that
// cannot be replaced beside themselves.
int WriteInPlace(const char *pcPath, const uint8_t *pucData, uint32_t ulLen)
{
    std::FILE *fp = std::fopen(pcPath, "wbe");
    if (fp == nullptr) {
        return -1;
    }
    // The block counts as written once it has left the stream's buffer: a
    // failure of that last flush (disk full) is a failed write, not a close
    // failure to be ignored.
    const bool written = (ulLen == 0 || std::fwrite(pucData, ulLen, 1, fp) == 1) && std::fflush(fp) == 0;
    std::fclose(fp);
    return written ? 0 : -1;
}

// File systems whose regular-looking files are kernel attributes.
bool OnPseudoFileSystem(const char *pcPath)
{
    struct statfs fs{};
    if (statfs(pcPath, &fs) != 0) {
        return false;
    }
    const auto type = static_cast<unsigned long>(fs.f_type);
    for (const unsigned long pseudo : {SYSFS_MAGIC, PROC_SUPER_MAGIC, DEBUGFS_MAGIC, TRACEFS_MAGIC, SECURITYFS_MAGIC,
                                       CGROUP_SUPER_MAGIC, CGROUP2_SUPER_MAGIC}) {
        if (type == pseudo) {
            return true;
        }
    }
    return false;
}

bool WriteAll(int fd, const uint8_t *pucData, uint32_t ulLen)
{
    for (uint32_t done = 0; done < ulLen;) {
        const ssize_t n = write(fd, pucData + done, ulLen - done);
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

// A new file beside the target (same directory, so the rename stays on one
// file system), created with mode 0666 less the umask, as fopen creates.
int CreateBeside(const std::string &target, std::string &temp)
{
    static std::atomic<unsigned> s_ulCount{0};
    const size_t slash = target.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string("./") : target.substr(0, slash + 1);
    for (int attempt = 0; attempt < 100; ++attempt) {
        temp = dir + ".wf" + std::to_string(getpid()) + "." + std::to_string(s_ulCount++);
        const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) {
            return fd;
        }
    }
    return -1;
}

// Errors of creating or renaming beside the file that leave writing in
// place as the only way (a directory we may not write to, a bind-mounted
// file), as these writes always worked.
bool OnlyInPlace(int err)
{
    return err == EACCES || err == EPERM || err == EROFS || err == EBUSY || err == EXDEV;
}

int ReplaceFile(const std::string &target, const struct stat *ptOld, const uint8_t *pucData, uint32_t ulLen,
                bool bSync)
{
    std::string temp;
    const int fd = CreateBeside(target, temp);
    if (fd < 0) {
        return OnlyInPlace(errno) ? WriteInPlace(target.c_str(), pucData, ulLen) : -1;
    }
    if (ptOld != nullptr) {
        // Owner first: a change of owner clears the set-id bits of the mode.
        const int owned = fchown(fd, ptOld->st_uid, ptOld->st_gid);
        (void)owned;
        fchmod(fd, ptOld->st_mode & 07777);
    }
    const bool written = WriteAll(fd, pucData, ulLen) && (!bSync || fsync(fd) == 0);
    if (close(fd) != 0 || !written) {
        unlink(temp.c_str());
        return -1;
    }
    if (rename(temp.c_str(), target.c_str()) != 0) {
        const int err = errno;
        unlink(temp.c_str());
        return OnlyInPlace(err) ? WriteInPlace(target.c_str(), pucData, ulLen) : -1;
    }
    return 0;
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
    struct stat st{};
    if (stat(pcPath, &st) != 0) {
        // A new file; a dangling link is followed, as fopen does.
        struct stat link{};
        const bool dangling = lstat(pcPath, &link) == 0 && S_ISLNK(link.st_mode);
        return dangling ? WriteInPlace(pcPath, pucData, ulLen) : ReplaceFile(pcPath, nullptr, pucData, ulLen, bSync);
    }
    if (!S_ISREG(st.st_mode) || OnPseudoFileSystem(pcPath)) {
        return WriteInPlace(pcPath, pucData, ulLen);
    }
    // Through symbolic links to the file itself: the links stay.
    char *real = realpath(pcPath, nullptr);
    if (real == nullptr) {
        return WriteInPlace(pcPath, pucData, ulLen);
    }
    const std::string target = real;
    std::free(real);
    return ReplaceFile(target, &st, pucData, ulLen, bSync);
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

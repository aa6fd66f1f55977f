#include "fileutil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Runs one fixed shell command; our own buffered output goes first.
int Shell(const char *pcCmd)
{
    std::fflush(stdout);
    return std::system(pcCmd);
}

int WriteWhole(const char *pcPath, const uint8_t *pucData, uint32_t ulLen)
{
    if (pcPath == nullptr || pucData == nullptr) {
        return -1;
    }
    std::FILE *fp = std::fopen(pcPath, "wbe");
    if (fp == nullptr) {
        return -1;
    }
    // The block counts as written once it has left the stream's buffer: a
    // failure of that last flush (disk full) is a failed write, not a close
    // failure to be ignored.
    const bool written = std::fwrite(pucData, ulLen, 1, fp) == 1 && std::fflush(fp) == 0;
    std::fclose(fp);
    return written ? 0 : -1;
}

}  // namespace

namespace lc_internal {

// One debug log line for a clock reading.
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

// Appends the line with one write, so lines of concurrent callers never mix.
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

}  // namespace lc_internal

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

int WriteFile_No_Sync(const char *pcPath, const uint8_t *pucData, uint32_t ulLen)
{
    return WriteWhole(pcPath, pucData, ulLen);
}

int WriteFile(const char *pcPath, const uint8_t *pucData, uint32_t ulLen)
{
    if (pcPath == nullptr || pucData == nullptr) {
        return -1;
    }
    const int result = WriteWhole(pcPath, pucData, ulLen);
    Shell("sync");
    return result;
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
    lc_internal::DebugAppendLog(DEBUG_LOG_FILE, now, pcMsg);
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

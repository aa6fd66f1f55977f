/* Parameter store: 64 unsigned 32-bit parameters (indices 0 to 63), kept in
 * the file "/mnt/userdata/para.bin" on the user data partition.
 *
 * File format, 272 bytes, every field little-endian:
 *   offset 0    4 bytes    magic "VPAR"
 *          4    4          format version, 1
 *          8    4          parameter count, 64
 *          12   256        the 64 values, index 0 first
 *          268  4          CRC-32 (IEEE 802.3, as zlib's crc32) of bytes 0-267
 *
 * A parameter that was never set reads as 0; so does every parameter while
 * no file exists. The file is replaced whole on every Para_Set: the new
 * contents go to "para.bin.tmp" in the same directory, which is flushed
 * (fsync), renamed over "para.bin", and the directory is flushed, so a power
 * cut leaves either the old file or the new one, never a mix.
 *
 * A file that exists but does not hold a valid record (wrong size, magic,
 * version, count or CRC) is corrupt: Para_Init returns -1 and Para_Get
 * answers -1 for every index, rather than passing made-up values off as
 * stored ones, until a Para_Set writes a fresh file (the other parameters of
 * that fresh file are 0). The directory is not created: without it every
 * Para_Set fails.
 *
 * Para_Get loads the file on its first use when Para_Init has not (or could
 * not) load it. -1 is also the answer for an index outside 0-63, a null
 * pointer and any I/O failure. One mutex serialises all calls.
 */
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "board.h"
#include "board_internal.h"
#include "frame.h"
#include "io.h"

namespace {

constexpr char kDefaultDir[] = "/mnt/userdata";
constexpr char kFileName[] = "para.bin";
constexpr char kTempName[] = "para.bin.tmp";
constexpr uint8_t kMagic[4] = {'V', 'P', 'A', 'R'};
constexpr uint32_t kFormatVersion = 1;
constexpr int kParamCount = 64;
constexpr size_t kValuesOffset = 12;
constexpr size_t kCrcOffset = kValuesOffset + 4 * kParamCount;
constexpr size_t kFileSize = kCrcOffset + 4;

enum class Loaded { kNo, kYes, kCorrupt };

pthread_mutex_t s_tParaMutex = PTHREAD_MUTEX_INITIALIZER;
std::string s_strDir = kDefaultDir;
Loaded s_eLoaded = Loaded::kNo;
uint32_t s_aulValues[kParamCount];

uint32_t Crc32(const uint8_t *buf, size_t len)
{
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < len; ++i) {
        crc ^= buf[i];
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 1u) != 0 ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
        }
    }
    return ~crc;
}

void PutLe32(uint8_t *p, uint32_t v)
{
    PutINT32LittleEnd(p, static_cast<int>(v));
}

uint32_t GetLe32(const uint8_t *p)
{
    uint32_t v = 0;
    GetINT32LittleEnd(&v, p);
    return v;
}

std::string PathOf(const char *name)
{
    return s_strDir + "/" + name;
}


// Loads the file into s_aulValues. 0 when loaded (or absent: all 0), -1 on an
// I/O failure (nothing changes) or a corrupt file (marked corrupt).
int Load()
{
    const int fd = open(PathOf(kFileName).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) {
            std::memset(s_aulValues, 0, sizeof s_aulValues);
            s_eLoaded = Loaded::kYes;
            return 0;
        }
        return -1;
    }
    uint8_t buf[kFileSize + 1];
    const ssize_t n = board_detail::ReadFull(fd, buf, sizeof buf);
    close(fd);
    if (n < 0) {
        return -1;
    }
    if (static_cast<size_t>(n) != kFileSize || std::memcmp(buf, kMagic, 4) != 0 ||
        GetLe32(buf + 4) != kFormatVersion || GetLe32(buf + 8) != kParamCount ||
        GetLe32(buf + kCrcOffset) != Crc32(buf, kCrcOffset)) {
        s_eLoaded = Loaded::kCorrupt;
        return -1;
    }
    for (int i = 0; i < kParamCount; ++i) {
        s_aulValues[i] = GetLe32(buf + kValuesOffset + 4 * static_cast<size_t>(i));
    }
    s_eLoaded = Loaded::kYes;
    return 0;
}

// Writes the values as a new file replacing the old one; 0 or -1.
int Store(const uint32_t *values)
{
    uint8_t buf[kFileSize];
    std::memcpy(buf, kMagic, 4);
    PutLe32(buf + 4, kFormatVersion);
    PutLe32(buf + 8, kParamCount);
    for (int i = 0; i < kParamCount; ++i) {
        PutLe32(buf + kValuesOffset + 4 * static_cast<size_t>(i), values[i]);
    }
    PutLe32(buf + kCrcOffset, Crc32(buf, kCrcOffset));

    const std::string temp = PathOf(kTempName);
    const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return -1;
    }
    const bool written = board_detail::WriteFull(fd, buf, sizeof buf) == 0 && fsync(fd) == 0;
    const bool closed = close(fd) == 0;
    if (!written || !closed || rename(temp.c_str(), PathOf(kFileName).c_str()) != 0) {
        unlink(temp.c_str());
        return -1;
    }
    const int dirFd = open(s_strDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) {
        return -1;
    }
    const bool synced = fsync(dirFd) == 0;
    close(dirFd);
    return synced ? 0 : -1;
}

struct Lock {
    Lock() { pthread_mutex_lock(&s_tParaMutex); }
    ~Lock() { pthread_mutex_unlock(&s_tParaMutex); }
    Lock(const Lock &) = delete;
    Lock &operator=(const Lock &) = delete;
};

}  // namespace

extern "C" {

int Para_Init(void)
{
    Lock lock;
    return Load();
}

int Para_Get(int slIndex, uint32_t *pulValue)
{
    if (slIndex < 0 || slIndex >= kParamCount || pulValue == nullptr) {
        return -1;
    }
    Lock lock;
    if (s_eLoaded == Loaded::kNo && Load() != 0) {
        return -1;
    }
    if (s_eLoaded != Loaded::kYes) {
        return -1;
    }
    *pulValue = s_aulValues[slIndex];
    return 0;
}

int Para_Set(int slIndex, const uint32_t *pulValue)
{
    if (slIndex < 0 || slIndex >= kParamCount || pulValue == nullptr) {
        return -1;
    }
    Lock lock;
    if (s_eLoaded == Loaded::kNo && Load() != 0 && s_eLoaded != Loaded::kCorrupt) {
        return -1;  // the old file cannot be read: writing now would lose its values
    }
    uint32_t values[kParamCount];
    if (s_eLoaded == Loaded::kYes) {
        std::memcpy(values, s_aulValues, sizeof values);
    } else {
        std::memset(values, 0, sizeof values);  // corrupt: start a fresh file
    }
    values[slIndex] = *pulValue;
    const int result = Store(values);
    if (result == 0) {
        std::memcpy(s_aulValues, values, sizeof values);
        s_eLoaded = Loaded::kYes;
    } else {
        // The file may or may not have been replaced (a failed directory
        // flush comes after the rename): read it again on next use.
        s_eLoaded = Loaded::kNo;
    }
    return result;
}

}  // extern "C"

namespace board_detail {

void Para_SetDir(const char *pcDir)
{
    Lock lock;
    s_strDir = pcDir != nullptr ? pcDir : kDefaultDir;
    s_eLoaded = Loaded::kNo;
}

}  // namespace board_detail

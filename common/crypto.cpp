#include "crypto.h"
#include "crypto_internal.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "fileutil_internal.h"

namespace {

// CalFileMD5 read size. Any chunking gives the same digest (MD5 sees one
// byte stream); 64 KiB reads keep the memory constant and cost a sixty-fourth
// of the system calls that 1 KiB reads would, which dominate on a warm cache.
constexpr size_t kFileChunk = 64 * 1024;
constexpr size_t kKeyFileMax = 4096;     // largest key file accepted
constexpr uint32_t kSimpleKeyLen = CRYPTO_SIMPLE_KEY_CHARS + 1u;  // with its zero byte

// ---------------------------------------------------------------- keys

struct KeySet {
    bool bAes = false;
    bool bSimple = false;
    uint8_t aucAes[CRYPTO_AES_KEY_LEN] = {};
    uint8_t aucSimple[kSimpleKeyLen] = {};

    void Wipe()
    {
        OPENSSL_cleanse(aucAes, sizeof aucAes);
        OPENSSL_cleanse(aucSimple, sizeof aucSimple);
        bAes = false;
        bSimple = false;
    }
};

// A key copy that wipes itself when it leaves scope.
template <size_t N>
struct KeyCopy {
    uint8_t auc[N] = {};
    KeyCopy() = default;
    KeyCopy(const KeyCopy &) = delete;
    KeyCopy &operator=(const KeyCopy &) = delete;
    ~KeyCopy() { OPENSSL_cleanse(auc, N); }
};

std::mutex s_tKeyMutex;
KeySet s_tKeys;                  // s_aucAesUserKey and s_aucSimpleCryptKey
bool s_bKeyFileTried = false;    // the default key file is read at most once
const char *s_pcKeyFile = CRYPTO_KEY_FILE;

bool IsPrintable(char c)
{
    return c >= 0x20 && c <= 0x7E;
}

bool ValidSimpleKey(std::string_view key)
{
    return key.size() == CRYPTO_SIMPLE_KEY_CHARS && std::all_of(key.begin(), key.end(), IsPrintable);
}

int HexDigit(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

bool ParseHexKey(std::string_view text, uint8_t *out)
{
    if (text.size() != 2u * CRYPTO_AES_KEY_LEN) {
        return false;
    }
    for (size_t i = 0; i < CRYPTO_AES_KEY_LEN; ++i) {
        const int hi = HexDigit(text[2 * i]);
        const int lo = HexDigit(text[2 * i + 1]);
        if (hi < 0 || lo < 0) {
            return false;
        }
        out[i] = static_cast<uint8_t>((hi << 4) | lo);
    }
    return true;
}

bool ParseKeyText(std::string_view text, KeySet &keys)
{
    while (!text.empty()) {
        const size_t eol = text.find('\n');
        const std::string_view line = text.substr(0, eol);
        text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
        if (line.empty() || line.front() == '#') {
            continue;
        }
        const size_t eq = line.find('=');
        if (eq == std::string_view::npos) {
            return false;
        }
        const std::string_view name = line.substr(0, eq);
        const std::string_view value = line.substr(eq + 1);
        if (name == "aes_user_key" && !keys.bAes) {
            if (!ParseHexKey(value, keys.aucAes)) {
                return false;
            }
            keys.bAes = true;
        } else if (name == "simple_crypt_key" && !keys.bSimple) {
            if (!ValidSimpleKey(value)) {
                return false;
            }
            std::memcpy(keys.aucSimple, value.data(), CRYPTO_SIMPLE_KEY_CHARS);
            keys.aucSimple[CRYPTO_SIMPLE_KEY_CHARS] = 0;
            keys.bSimple = true;
        } else {
            return false;  // unknown or repeated name
        }
    }
    return true;
}

struct Fd {
    int fd;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd()
    {
        if (fd >= 0) {
            close(fd);
        }
    }
};

// The kernel's non-blocking generator, read directly. libcrypto's generator
// would wait where getrandom is missing (Linux before 3.17) until
// /dev/random becomes readable, which on a freshly booted board without
// entropy takes minutes. Only a character device is taken: anything else at
// the path could block or run dry.
constexpr char kRandomSource[] = "/dev/urandom";

}  // namespace

namespace lc_detail {

int OpenRandomSource()
{
    Fd file(open(kRandomSource, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    struct stat st;
    if (file.fd < 0 || fstat(file.fd, &st) != 0 || !S_ISCHR(st.st_mode)) {
        return -1;
    }
    const int fd = file.fd;
    file.fd = -1;
    return fd;
}

// Exactly len bytes from fd; false on an error, the end, or a read that
// would wait.
bool ReadWhole(int fd, uint8_t *pucOut, size_t len)
{
    size_t got = 0;
    while (fd >= 0 && got < len) {
        const ssize_t n = read(fd, pucOut + got, len - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        got += static_cast<size_t>(n);
    }
    return got == len;
}

}  // namespace lc_detail

namespace {

using lc_detail::OpenRandomSource;
using lc_detail::ReadWhole;

// Reads and checks a key file without touching the configured keys.
bool ReadKeyFile(const char *path, KeySet &keys)
{
    // Non-blocking open so that a FIFO planted at the path cannot hang us;
    // the checks below run on what was actually opened.
    Fd file(open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (file.fd < 0) {
        return false;
    }
    struct stat st;
    if (fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        return false;
    }
    if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        return false;  // a secret readable or replaceable by others
    }
    if (st.st_uid != 0 && st.st_uid != geteuid()) {
        return false;
    }
    if (st.st_size < 0 || static_cast<unsigned long long>(st.st_size) > kKeyFileMax) {
        return false;
    }

    KeyCopy<kKeyFileMax + 1> text;
    size_t used = 0;
    while (used <= kKeyFileMax) {
        const ssize_t n = read(file.fd, text.auc + used, kKeyFileMax + 1 - used);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return false;
        }
        if (n == 0) {
            break;
        }
        used += static_cast<size_t>(n);
    }
    if (used > kKeyFileMax) {
        return false;  // grew since fstat
    }
    KeySet parsed;
    const bool ok =
        ParseKeyText(std::string_view(reinterpret_cast<const char *>(text.auc), used), parsed);
    if (ok) {
        keys = parsed;
    }
    parsed.Wipe();
    return ok;
}

// Takes the default key file once, for the keys not configured by a call.
// Called with s_tKeyMutex held.
void LoadDefaultKeysLocked()
{
    if (s_bKeyFileTried) {
        return;
    }
    s_bKeyFileTried = true;
    KeySet fromFile;
    if (ReadKeyFile(s_pcKeyFile, fromFile)) {
        if (fromFile.bAes && !s_tKeys.bAes) {
            std::memcpy(s_tKeys.aucAes, fromFile.aucAes, sizeof s_tKeys.aucAes);
            s_tKeys.bAes = true;
        }
        if (fromFile.bSimple && !s_tKeys.bSimple) {
            std::memcpy(s_tKeys.aucSimple, fromFile.aucSimple, sizeof s_tKeys.aucSimple);
            s_tKeys.bSimple = true;
        }
    }
    fromFile.Wipe();
}

bool GetAesUserKey(uint8_t *out)
{
    std::lock_guard<std::mutex> lock(s_tKeyMutex);
    LoadDefaultKeysLocked();
    if (!s_tKeys.bAes) {
        return false;
    }
    std::memcpy(out, s_tKeys.aucAes, CRYPTO_AES_KEY_LEN);
    return true;
}

bool GetSimpleCryptKey(uint8_t *out)
{
    std::lock_guard<std::mutex> lock(s_tKeyMutex);
    LoadDefaultKeysLocked();
    if (!s_tKeys.bSimple) {
        return false;
    }
    std::memcpy(out, s_tKeys.aucSimple, kSimpleKeyLen);
    return true;
}

// ---------------------------------------------------------------- libcrypto

struct MdCtxFree {
    void operator()(EVP_MD_CTX *p) const { EVP_MD_CTX_free(p); }
};
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX *p) const { EVP_CIPHER_CTX_free(p); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// Fetched once: an implicit fetch on every init costs a provider look-up.
const EVP_MD *Md5()
{
    static const EVP_MD *const s_ptMd = [] {
        const EVP_MD *md = EVP_MD_fetch(nullptr, "MD5", nullptr);
        return md != nullptr ? md : EVP_md5();
    }();
    return s_ptMd;
}

const EVP_CIPHER *Aes128Cbc()
{
    static const EVP_CIPHER *const s_ptCipher = [] {
        const EVP_CIPHER *c = EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr);
        return c != nullptr ? c : EVP_aes_128_cbc();
    }();
    return s_ptCipher;
}

// Feeds any size through EVP's int-sized update calls.
bool CipherUpdate(EVP_CIPHER_CTX *ctx, uint8_t *out, const uint8_t *in, size_t len)
{
    constexpr size_t kStep = size_t{1} << 30;  // a multiple of the block size
    while (len > 0) {
        const size_t n = std::min(len, kStep);
        int outLen = 0;
        if (EVP_CipherUpdate(ctx, out, &outLen, in, static_cast<int>(n)) != 1 ||
            static_cast<size_t>(outLen) != n) {
            return false;
        }
        in += n;
        out += n;
        len -= n;
    }
    return true;
}

CipherCtx CbcStart(const uint8_t *key, const uint8_t *iv, bool encrypt)
{
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_CipherInit_ex(ctx.get(), Aes128Cbc(), nullptr, key, iv, encrypt ? 1 : 0) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
        return nullptr;
    }
    return ctx;
}

constexpr uint8_t kZeroIv[CRYPTO_AES_BLOCK_LEN] = {};

// CBC from a zero vector with a zero-filled partial last block: reads len
// bytes and writes len rounded up to 16.
int CbcEncryptZeroFill(uint8_t *out, const uint8_t *in, uint32_t len, const uint8_t *key)
{
    const size_t whole = len & ~size_t{15};
    const size_t part = len & 15u;
    CipherCtx ctx = CbcStart(key, kZeroIv, true);
    if (!ctx || !CipherUpdate(ctx.get(), out, in, whole)) {
        return -1;
    }
    if (part > 0) {
        KeyCopy<CRYPTO_AES_BLOCK_LEN> last;  // plaintext: wiped on exit
        std::memcpy(last.auc, in + whole, part);
        if (!CipherUpdate(ctx.get(), out + whole, last.auc, CRYPTO_AES_BLOCK_LEN)) {
            return -1;
        }
    }
    return 0;
}

// CBC from a zero vector: reads len rounded up to 16 bytes, writes exactly
// len bytes.
int CbcDecryptExact(uint8_t *out, uint32_t len, const uint8_t *in, const uint8_t *key)
{
    const size_t whole = len & ~size_t{15};
    const size_t part = len & 15u;
    CipherCtx ctx = CbcStart(key, kZeroIv, false);
    if (!ctx || !CipherUpdate(ctx.get(), out, in, whole)) {
        return -1;
    }
    if (part > 0) {
        KeyCopy<CRYPTO_AES_BLOCK_LEN> last;
        if (!CipherUpdate(ctx.get(), last.auc, in + whole, CRYPTO_AES_BLOCK_LEN)) {
            return -1;
        }
        std::memcpy(out + whole, last.auc, part);
    }
    return 0;
}

// Size of the encrypted form; false when it does not fit 32 bits.
bool RoundedSize(uint32_t len, size_t &size)
{
    if (len > UINT32_MAX - 15u) {
        return false;
    }
    size = (static_cast<size_t>(len) + 15u) & ~size_t{15};
    return true;
}

struct HeapBuf {
    uint8_t *puc;
    size_t size;
    explicit HeapBuf(size_t n) : puc(new (std::nothrow) uint8_t[n > 0 ? n : 1]), size(n) {}
    HeapBuf(const HeapBuf &) = delete;
    HeapBuf &operator=(const HeapBuf &) = delete;
    ~HeapBuf()
    {
        if (puc != nullptr) {
            OPENSSL_cleanse(puc, size);
            delete[] puc;
        }
    }
};

struct FileClose {
    void operator()(FILE *f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileClose>;

}  // namespace

// Test seam (not exported): forgets both keys and lets the next key user
// read the default key file again, from the given path.
namespace crypto_seam {
void ResetKeyState(const char *pcDefaultKeyFile)
{
    std::lock_guard<std::mutex> lock(s_tKeyMutex);
    s_tKeys.Wipe();
    s_bKeyFileTried = false;
    s_pcKeyFile = pcDefaultKeyFile;
}
}  // namespace crypto_seam

extern "C" {

int Crypto_SetAesUserKey(const uint8_t *pucKey)
{
    if (pucKey == nullptr) {
        return -1;
    }
    std::lock_guard<std::mutex> lock(s_tKeyMutex);
    std::memcpy(s_tKeys.aucAes, pucKey, CRYPTO_AES_KEY_LEN);
    s_tKeys.bAes = true;
    return 0;
}

int Crypto_SetSimpleCryptKey(const char *pcKey)
{
    if (pcKey == nullptr) {
        return -1;
    }
    const std::string_view key(pcKey, strnlen(pcKey, CRYPTO_SIMPLE_KEY_CHARS + 1u));
    if (!ValidSimpleKey(key)) {
        return -1;
    }
    std::lock_guard<std::mutex> lock(s_tKeyMutex);
    std::memcpy(s_tKeys.aucSimple, key.data(), CRYPTO_SIMPLE_KEY_CHARS);
    s_tKeys.aucSimple[CRYPTO_SIMPLE_KEY_CHARS] = 0;
    s_tKeys.bSimple = true;
    return 0;
}

int Crypto_LoadKeyFile(const char *pcPath)
{
    if (pcPath == nullptr) {
        return -1;
    }
    KeySet fromFile;
    if (!ReadKeyFile(pcPath, fromFile)) {
        return -1;
    }
    std::lock_guard<std::mutex> lock(s_tKeyMutex);
    if (fromFile.bAes) {
        std::memcpy(s_tKeys.aucAes, fromFile.aucAes, sizeof s_tKeys.aucAes);
        s_tKeys.bAes = true;
    }
    if (fromFile.bSimple) {
        std::memcpy(s_tKeys.aucSimple, fromFile.aucSimple, sizeof s_tKeys.aucSimple);
        s_tKeys.bSimple = true;
    }
    fromFile.Wipe();
    return 0;
}

void Crypto_ClearKeys(void)
{
    std::lock_guard<std::mutex> lock(s_tKeyMutex);
    s_tKeys.Wipe();
    s_bKeyFileTried = true;
}

int CalFileMD5(const char *pcPath, uint8_t *pucDigest)
{
    if (pcPath == nullptr || pucDigest == nullptr) {
        return -1;
    }
    Fd file(open(pcPath, O_RDONLY | O_CLOEXEC));
    if (file.fd < 0) {
        return -1;
    }
    MdCtx ctx(EVP_MD_CTX_new());
    const std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[kFileChunk]);
    if (!ctx || !buf || EVP_DigestInit_ex(ctx.get(), Md5(), nullptr) != 1) {
        return -1;
    }
    posix_fadvise(file.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    for (;;) {
        const ssize_t n = read(file.fd, buf.get(), kFileChunk);
        if (n == 0) {
            break;
        }
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -1;  // a digest of a prefix is no digest of the file
        }
        if (EVP_DigestUpdate(ctx.get(), buf.get(), static_cast<size_t>(n)) != 1) {
            return -1;
        }
    }
    uint8_t aucMd[EVP_MAX_MD_SIZE];
    unsigned int mdLen = 0;
    if (EVP_DigestFinal_ex(ctx.get(), aucMd, &mdLen) != 1 || mdLen != CRYPTO_MD5_LEN) {
        return -1;
    }
    std::memcpy(pucDigest, aucMd, CRYPTO_MD5_LEN);
    return 0;
}

int CalMD5(const uint8_t *pucData, uint32_t ulLen, uint8_t *pucDigest)
{
    uint8_t aucMd[EVP_MAX_MD_SIZE];
    unsigned int mdLen = 0;
    if (EVP_Digest(pucData, ulLen, aucMd, &mdLen, Md5(), nullptr) != 1 || mdLen != CRYPTO_MD5_LEN) {
        return -1;
    }
    std::memcpy(pucDigest, aucMd, CRYPTO_MD5_LEN);
    return 0;
}

int AesEncrypt(uint8_t *pucOut, const uint8_t *pucIn, uint32_t ulLen, const uint8_t *pucKey)
{
    if (pucOut == nullptr || pucIn == nullptr || pucKey == nullptr) {
        return -1;
    }
    return CbcEncryptZeroFill(pucOut, pucIn, ulLen, pucKey);
}

int AesDecrypt(uint8_t *pucOut, uint32_t ulLen, const uint8_t *pucIn, const uint8_t *pucKey)
{
    if (pucOut == nullptr || pucIn == nullptr || pucKey == nullptr) {
        return -1;
    }
    return CbcDecryptExact(pucOut, ulLen, pucIn, pucKey);
}

int My_Aes_Do(const uint8_t *pucKey, const uint8_t *pucIv, const uint8_t *pucIn, uint32_t ulLen,
              uint8_t *pucOut, uint8_t ucFlag)
{
    if ((ulLen & 15u) != 0) {
        return -1;
    }
    // The cipher context works on its own copy of the vector.
    CipherCtx ctx = CbcStart(pucKey, pucIv, ucFlag == 0);
    if (!ctx || !CipherUpdate(ctx.get(), pucOut, pucIn, ulLen)) {
        return -1;
    }
    return 0;
}

int AesEncryptToFile(const uint8_t *pucPlain, uint32_t ulLen, const char *pcPath)
{
    size_t size = 0;
    if (!RoundedSize(ulLen, size)) {
        return -1;
    }
    HeapBuf buf(size);
    if (buf.puc == nullptr || pucPlain == nullptr || pcPath == nullptr) {
        return -1;
    }
    KeyCopy<CRYPTO_AES_KEY_LEN> key;
    if (!GetAesUserKey(key.auc) || CbcEncryptZeroFill(buf.puc, pucPlain, ulLen, key.auc) != 0) {
        return -1;
    }
    // Written as WriteFile writes: replaced as a whole where that is safe.
    const int result = lc_detail::WriteWholeFile(pcPath, buf.puc, static_cast<uint32_t>(size), true);
    // The flush is a courtesy: its result changes nothing of the outcome.
    const int synced = std::system("sync");
    (void)synced;
    return result;
}

int AesDecryptFromFile(uint8_t *pucPlain, uint32_t ulLen, const char *pcPath)
{
    size_t size = 0;
    if (!RoundedSize(ulLen, size)) {
        return -1;
    }
    HeapBuf buf(size);
    if (buf.puc == nullptr || pucPlain == nullptr || pcPath == nullptr) {
        return -1;
    }
    KeyCopy<CRYPTO_AES_KEY_LEN> key;
    if (!GetAesUserKey(key.auc)) {
        return -1;
    }
    File file(std::fopen(pcPath, "rbe"));
    if (!file) {
        return -1;
    }
    if (size > 0 && std::fread(buf.puc, size, 1, file.get()) != 1) {
        return -1;  // shorter than the encrypted form of ulLen bytes
    }
    file.reset();
    return CbcDecryptExact(pucPlain, ulLen, buf.puc, key.auc);
}

uint8_t *Simple_EncryptAndDecrypt(uint8_t *pucBuf, uint32_t ulLen, uint16_t usValue)
{
    KeyCopy<kSimpleKeyLen> key;
    if (!GetSimpleCryptKey(key.auc)) {
        return nullptr;
    }
    const uint8_t value[2] = {static_cast<uint8_t>(usValue), static_cast<uint8_t>(usValue >> 8)};
    uint32_t index = 0;
    for (uint32_t i = 0; i < ulLen; ++i) {
        index = (i & 15u) ^ (index + 1u);
        if (index > CRYPTO_SIMPLE_KEY_CHARS) {
            index = 0;
        }
        pucBuf[i] = static_cast<uint8_t>(pucBuf[i] ^ key.auc[index] ^ value[i & 1u]);
    }
    return pucBuf;
}

int GetRandomData(uint8_t *pucBuf, uint32_t ulLen)
{
    constexpr size_t kValues = 64;
    KeyCopy<kValues * sizeof(uint32_t)> raw;
    Fd source(ulLen > 0 ? OpenRandomSource() : -1);
    size_t done = 0;
    while (done < ulLen) {
        const size_t left = ulLen - done;
        const size_t values = std::min(kValues, (left + 3u) / 4u);
        if (!ReadWhole(source.fd, raw.auc, values * sizeof(uint32_t))) {
            std::memset(pucBuf, 0, ulLen);
            return -1;
        }
        for (size_t v = 0; v < values; ++v) {
            uint32_t value;
            std::memcpy(&value, raw.auc + v * sizeof value, sizeof value);
            value &= 0x7FFFFFFFu;  // the range of rand(), which callers know
            const size_t n = std::min(sizeof value, ulLen - done);
            std::memcpy(pucBuf + done, &value, n);
            done += n;
        }
    }
    return 0;
}

}  // extern "C"

/*
 * Checks the library's MD5, AES, scrambler, key setup and random fill against published vectors,
 * against each other and against damaged or missing input. The keys live in process-wide state, so
 * the fixture resets them and installs known ones before each test and clears them afterwards.
 * Output buffers are often prefilled with one marker byte, which shows both that a refused call
 * wrote nothing and that a successful one stopped at its length. The key file tests cannot read
 * the stored keys back; they call the keyed operations and recognise the key in use by its output.
 */
#include "crypto.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "test_bytes.h"
#include "test_scratch.h"

namespace crypto_seam {
// Declared here by hand, so the signature has to match the definition. It puts the key state back
// to unused and names the default key file that the first keyed operation will read.
void ResetKeyState(const char *pcDefaultKeyFile);
}

namespace {

using testbytes::Ascii;
using testbytes::Bytes;
using testbytes::RandomBytes;
using testscratch::ScratchDir;

// For the test's own constants: a trailing single digit is dropped, and std::stoul throws on a
// pair that does not begin with a hex digit.
Bytes FromHex(const std::string &hex)
{
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// Writes lower-case digits, high half first, because the results are compared as text with
// lower-case digests.
std::string Hex(const uint8_t *p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

// NIST SP 800-38A, F.2.1 / F.2.2 (CBC-AES128). Its key doubles as the test
// setting of the library's AES user key: a published vector, not a secret.
const Bytes kKey = FromHex("2b7e151628aed2a6abf7158809cf4f3c");
// A non-zero start vector, needed to show that My_Aes_Do really uses the one it is given.
const Bytes kIv = FromHex("000102030405060708090a0b0c0d0e0f");
const Bytes kPlain = FromHex(
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
const Bytes kCipher = FromHex(
    "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
    "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7");
// AesEncrypt takes no vector; passing this one to My_Aes_Do must give the same ciphertext.
const Bytes kZeroIv(16, 0);

// Test scrambler key: 21 distinct, non-zero characters, so that every key
// position can be told apart in the output.
const char kSimpleKey[] = "ABCDEFGHIJKLMNOPQRSTU";

// Marker for bytes that must not be written.
constexpr uint8_t kCanary = 0xA5;

// The fatal checks in here end only this helper; the calling test continues and is reported as
// failed.
void WriteFile(const std::string &path, const Bytes &data, mode_t mode = 0600)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
    out.close();
    // Checked after close, because buffered data may reach the file only then and a full disk
    // would go unnoticed before.
    ASSERT_TRUE(out);
    // The mode is set explicitly because the umask affects new files and an existing file keeps
    // its former mode when it is rewritten.
    ASSERT_EQ(0, chmod(path.c_str(), mode));
}

// A file that cannot be opened reads as empty.
Bytes ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool Exists(const std::string &path)
{
    return access(path.c_str(), F_OK) == 0;
}

// Every test starts from the test keys; none reads the system's key file.
class CryptoTest : public ::testing::Test {
protected:
    // The reset comes first and names a file that does not exist, so a key missing from a test
    // stays missing instead of being taken from the machine. The two keys are then set by calls.
    void SetUp() override
    {
        ASSERT_FALSE(dir.Path().empty());
        crypto_seam::ResetKeyState(dir.Path("no-default-key-file").c_str());
        ASSERT_EQ(0, Crypto_SetAesUserKey(kKey.data()));
        ASSERT_EQ(0, Crypto_SetSimpleCryptKey(kSimpleKey));
    }
    void TearDown() override { Crypto_ClearKeys(); }

    const ScratchDir dir{"crypto_test"};
};

// ------------------------------------------------------------------ MD5

struct Md5Case {
    const char *msg;
    const char *digest;
};

// RFC 1321, appendix A.5.
const Md5Case kRfc1321[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

// Sends every vector through the buffer and the file routine. The first one is empty: length 0,
// possibly with a null data pointer, and an empty file must both give the digest of no data.
TEST_F(CryptoTest, Md5OfBuffersAndFilesMatchesRfc1321)
{
    for (const auto &c : kRfc1321) {
        SCOPED_TRACE(c.msg);
        const Bytes msg = Ascii(c.msg);
        uint8_t digest[16] = {};
        EXPECT_EQ(0, CalMD5(msg.data(), static_cast<uint32_t>(msg.size()), digest));
        EXPECT_EQ(c.digest, Hex(digest, 16));

        const std::string path = dir.Path("md5.bin");
        WriteFile(path, msg);
        uint8_t fileDigest[16] = {};
        EXPECT_EQ(0, CalFileMD5(path.c_str(), fileDigest));
        EXPECT_EQ(c.digest, Hex(fileDigest, 16));
    }
}

TEST_F(CryptoTest, FileMd5AcrossChunkBoundaries)
{
    std::mt19937 rng(1);
    // The sizes lie just below, on and just above 1024 and 65536, where a chunked reader could
    // lose or repeat a byte, with one larger file at the end. The buffer digest serves as the
    // reference.
    for (size_t len : {1023, 1024, 1025, 5000, 65535, 65536, 65537, 1 << 20}) {
        SCOPED_TRACE(len);
        const Bytes data = RandomBytes(rng, len);
        const std::string path = dir.Path("chunks.bin");
        WriteFile(path, data);
        uint8_t expected[16], got[16];
        ASSERT_EQ(0, CalMD5(data.data(), static_cast<uint32_t>(data.size()), expected));
        ASSERT_EQ(0, CalFileMD5(path.c_str(), got));
        EXPECT_EQ(Hex(expected, 16), Hex(got, 16));
    }
}

TEST_F(CryptoTest, FileMd5FailuresLeaveTheDigestUntouched)
{
    const std::string missing = dir.Path("missing");
    // Opens fine, but every read fails (EISDIR): no digest of a prefix may
    // pass for the file's digest.
    const std::string unreadable = dir.Path();
    // The cast gives the null pointer the same type as the other elements, which the braced list
    // needs to deduce one.
    for (const char *path : {missing.c_str(), unreadable.c_str(), static_cast<const char *>(nullptr)}) {
        SCOPED_TRACE(path ? path : "(null)");
        uint8_t digest[16];
        std::memset(digest, kCanary, sizeof digest);
        EXPECT_EQ(-1, CalFileMD5(path, digest));
        EXPECT_THAT(digest, ::testing::Each(kCanary));
    }
}

// ------------------------------------------------------------------ AES

TEST_F(CryptoTest, AesDoMatchesSp80038aAndKeepsTheVector)
{
    // Encrypts four chained blocks from a copy of the vector. CBC needs a running vector
    // internally, but the caller's copy has to stay as it was, which lets the same variable start
    // the decryptions below.
    Bytes iv = kIv;
    Bytes out(kPlain.size());
    ASSERT_EQ(0, My_Aes_Do(kKey.data(), iv.data(), kPlain.data(), 64, out.data(), 0));
    EXPECT_EQ(kCipher, out);
    EXPECT_EQ(kIv, iv);

    // Any non-zero flag decrypts.
    for (int flag : {1, 2, 0x80, 0xFF}) {
        std::fill(out.begin(), out.end(), 0);
        ASSERT_EQ(0, My_Aes_Do(kKey.data(), iv.data(), kCipher.data(), 64, out.data(), static_cast<uint8_t>(flag)));
        EXPECT_EQ(kPlain, out) << flag;
        EXPECT_EQ(kIv, iv);
    }
}

// This routine does not pad: a length that is no multiple of 16 is refused before anything is
// written. Zero is a multiple, so it succeeds and writes nothing.
TEST_F(CryptoTest, AesDoRefusesPartialBlocks)
{
    for (uint32_t len : {1u, 15u, 17u, 20u, 63u}) {
        Bytes out(64, kCanary);
        EXPECT_EQ(-1, My_Aes_Do(kKey.data(), kIv.data(), kPlain.data(), len, out.data(), 0)) << len;
        EXPECT_THAT(out, ::testing::Each(kCanary));
    }
    Bytes out(16, kCanary);
    EXPECT_EQ(0, My_Aes_Do(kKey.data(), kIv.data(), kPlain.data(), 0, out.data(), 0));
    EXPECT_THAT(out, ::testing::Each(kCanary));
}

TEST_F(CryptoTest, AesEncryptIsCbcFromAZeroVector)
{
    // First block: equal to the ECB example of SP 800-38A, F.1.1.
    uint8_t block[16];
    // With a zero vector the first XOR changes nothing, so the first CBC block equals plain block
    // encryption of the same input.
    ASSERT_EQ(0, AesEncrypt(block, kPlain.data(), 16, kKey.data()));
    EXPECT_EQ("3ad77bb40d7a3660a89ecaf32466ef97", Hex(block, 16));

    // One block cannot show chaining, so four blocks are compared with My_Aes_Do under the zero
    // vector.
    Bytes viaAesDo(64), viaEncrypt(64);
    ASSERT_EQ(0, My_Aes_Do(kKey.data(), kZeroIv.data(), kPlain.data(), 64, viaAesDo.data(), 0));
    ASSERT_EQ(0, AesEncrypt(viaEncrypt.data(), kPlain.data(), 64, kKey.data()));
    EXPECT_EQ(viaAesDo, viaEncrypt);
    Bytes back(64);
    // The argument order differs between the two: AesEncrypt takes output, input, length, key,
    // while AesDecrypt takes output, length, input, key.
    ASSERT_EQ(0, AesDecrypt(back.data(), 64, viaEncrypt.data(), kKey.data()));
    EXPECT_EQ(kPlain, back);
}

// A partial last block is completed with zeros on encryption; decryption
// writes exactly the length and nothing after it.
TEST_F(CryptoTest, AesPartialLastBlock)
{
    for (uint32_t len : {1u, 15u, 17u, 20u, 31u, 33u, 63u}) {
        SCOPED_TRACE(len);
        // Rounds up to whole blocks: 20 + 15 = 35, and clearing the low four bits leaves 32; 33
        // becomes 48. The ciphertext buffer has to hold this size, not len.
        const uint32_t rounded = (len + 15u) & ~15u;
        // The vector ends right at len, so reading a full last block from it would leave the
        // allocation, which a memory checker can report.
        const Bytes input(kPlain.begin(), kPlain.begin() + len);  // exactly len bytes to read

        Bytes cipher(rounded + 16, kCanary);
        ASSERT_EQ(0, AesEncrypt(cipher.data(), input.data(), len, kKey.data()));
        EXPECT_THAT(Bytes(cipher.begin() + rounded, cipher.end()), ::testing::Each(kCanary));

        // Builds the zero-filled input by hand and encrypts it with the routine that does not pad,
        // giving an independent reference.
        Bytes padded(rounded, 0);
        std::copy(input.begin(), input.end(), padded.begin());
        Bytes expected(rounded);
        ASSERT_EQ(0, My_Aes_Do(kKey.data(), kZeroIv.data(), padded.data(), rounded, expected.data(), 0));
        EXPECT_EQ(expected, Bytes(cipher.begin(), cipher.begin() + rounded));

        Bytes plain(rounded + 16, kCanary);
        // Takes the plaintext length, not the ciphertext size. For 20 it needs 32 ciphertext
        // bytes, yet writes 20, and the filler zeros do not appear in the output.
        ASSERT_EQ(0, AesDecrypt(plain.data(), len, cipher.data(), kKey.data()));
        EXPECT_EQ(input, Bytes(plain.begin(), plain.begin() + len));
        EXPECT_THAT(Bytes(plain.begin() + len, plain.end()), ::testing::Each(kCanary));
    }
}

// A null pointer gives -1 with the output untouched, while length 0 with valid pointers is a
// success that writes nothing.
TEST_F(CryptoTest, AesNullPointersAndEmptyInput)
{
    Bytes out(32, kCanary);
    EXPECT_EQ(-1, AesEncrypt(nullptr, kPlain.data(), 16, kKey.data()));
    EXPECT_EQ(-1, AesEncrypt(out.data(), nullptr, 16, kKey.data()));
    EXPECT_EQ(-1, AesEncrypt(out.data(), kPlain.data(), 16, nullptr));
    EXPECT_EQ(-1, AesDecrypt(nullptr, 16, kCipher.data(), kKey.data()));
    EXPECT_EQ(-1, AesDecrypt(out.data(), 16, nullptr, kKey.data()));
    EXPECT_EQ(-1, AesDecrypt(out.data(), 16, kCipher.data(), nullptr));
    EXPECT_THAT(out, ::testing::Each(kCanary));

    EXPECT_EQ(0, AesEncrypt(out.data(), kPlain.data(), 0, kKey.data()));
    EXPECT_EQ(0, AesDecrypt(out.data(), 0, kCipher.data(), kKey.data()));
    EXPECT_THAT(out, ::testing::Each(kCanary));
}

// Output and input may be the same buffer. For CBC decryption this is the delicate case, since
// each ciphertext block is still needed for the next one after its place has been overwritten.
TEST_F(CryptoTest, AesWorksInPlace)
{
    Bytes buf(kPlain.begin(), kPlain.begin() + 40);
    // 40 bytes encrypt to 48, so the shared buffer must already have the rounded size.
    buf.resize(48);
    ASSERT_EQ(0, AesEncrypt(buf.data(), buf.data(), 40, kKey.data()));
    Bytes expected(48);
    ASSERT_EQ(0, AesEncrypt(expected.data(), kPlain.data(), 40, kKey.data()));
    EXPECT_EQ(expected, buf);
    ASSERT_EQ(0, AesDecrypt(buf.data(), 40, buf.data(), kKey.data()));
    EXPECT_EQ(Bytes(kPlain.begin(), kPlain.begin() + 40), Bytes(buf.begin(), buf.begin() + 40));
}

// ------------------------------------------------------------ AES files

TEST_F(CryptoTest, EncryptedFileHoldsTheRoundedCiphertextOnly)
{
    // Covers nothing, partial blocks and whole blocks; the file sizes are 0, 16, 16, 32 and 64.
    // The plaintext length is not stored, so a reader has to know it.
    for (uint32_t len : {0u, 1u, 16u, 20u, 64u}) {
        SCOPED_TRACE(len);
        const std::string path = dir.Path("enc.bin");
        WriteFile(path, Bytes(100, 0x11));  // an older, longer file is cut
        const Bytes input(kPlain.begin(), kPlain.begin() + len);
        // An empty vector may hand out a null pointer, which would be refused as a bad argument,
        // so length 0 borrows a valid one.
        const uint8_t *in = len > 0 ? input.data() : kPlain.data();  // exactly len bytes to read
        ASSERT_EQ(0, AesEncryptToFile(in, len, path.c_str()));

        const uint32_t rounded = (len + 15u) & ~15u;
        // The spare byte keeps data() non-null for length 0 and is cut off again before the
        // comparison.
        Bytes expected(rounded + 1);
        ASSERT_EQ(0, AesEncrypt(expected.data(), in, len, kKey.data()));
        expected.resize(rounded);
        EXPECT_EQ(expected, ReadFile(path));

        Bytes plain(len + 16, kCanary);
        ASSERT_EQ(0, AesDecryptFromFile(plain.data(), len, path.c_str()));
        EXPECT_EQ(input, Bytes(plain.begin(), plain.begin() + len));
        EXPECT_THAT(Bytes(plain.begin() + len, plain.end()), ::testing::Each(kCanary));
    }
}

TEST_F(CryptoTest, DecryptFromFileOfOtherSizes)
{
    // 20 bytes of plaintext make a 32-byte file, the size that the variants below depart from.
    const Bytes input(kPlain.begin(), kPlain.begin() + 20);
    const std::string good = dir.Path("good.bin");
    ASSERT_EQ(0, AesEncryptToFile(input.data(), 20, good.c_str()));
    const Bytes cipher = ReadFile(good);
    ASSERT_EQ(32u, cipher.size());

    const std::string shortFile = dir.Path("short.bin");
    // One byte short of the needed 32. No part of the plaintext may be delivered, not even the
    // complete first block.
    WriteFile(shortFile, Bytes(cipher.begin(), cipher.begin() + 31));
    Bytes plain(20, kCanary);
    EXPECT_EQ(-1, AesDecryptFromFile(plain.data(), 20, shortFile.c_str()));
    EXPECT_THAT(plain, ::testing::Each(kCanary));

    Bytes longer = cipher;
    // Eight more bytes follow the ciphertext. Only the first 32 are needed for 20 bytes of
    // plaintext, so the rest is ignored and the call succeeds.
    longer.resize(40, 0x77);
    const std::string longFile = dir.Path("long.bin");
    WriteFile(longFile, longer);
    EXPECT_EQ(0, AesDecryptFromFile(plain.data(), 20, longFile.c_str()));
    EXPECT_EQ(input, plain);
}

// Refused arguments must not leave a file behind either, which is why the path is checked for
// existence after the calls.
TEST_F(CryptoTest, FileOperationsRefuseBadArguments)
{
    const std::string path = dir.Path("never.bin");
    Bytes plain(32, kCanary);
    EXPECT_EQ(-1, AesEncryptToFile(nullptr, 20, path.c_str()));
    EXPECT_EQ(-1, AesEncryptToFile(kPlain.data(), 20, nullptr));
    EXPECT_FALSE(Exists(path));
    EXPECT_EQ(-1, AesEncryptToFile(kPlain.data(), 20, dir.Path("no/such/dir").c_str()));
    EXPECT_EQ(-1, AesDecryptFromFile(plain.data(), 20, path.c_str()));  // missing
    EXPECT_EQ(-1, AesDecryptFromFile(nullptr, 20, path.c_str()));
    EXPECT_EQ(-1, AesDecryptFromFile(plain.data(), 20, nullptr));
    // A length whose rounded size does not fit 32 bits.
    EXPECT_EQ(-1, AesEncryptToFile(kPlain.data(), 0xFFFFFFF5u, path.c_str()));
    EXPECT_EQ(-1, AesDecryptFromFile(plain.data(), 0xFFFFFFF5u, path.c_str()));
    EXPECT_FALSE(Exists(path));
    EXPECT_THAT(plain, ::testing::Each(kCanary));
}

// The file holds ciphertext and nothing that identifies the key. A return of 0 therefore says only
// that enough bytes were read and decrypted, not that the key was the one used for writing.
TEST_F(CryptoTest, FileReadBackUnderAnotherKeyGivesOtherBytes)
{
    const std::string path = dir.Path("k.bin");
    ASSERT_EQ(0, AesEncryptToFile(kPlain.data(), 64, path.c_str()));
    Bytes other = kKey;
    // A single changed key bit is enough.
    other[0] ^= 1;
    ASSERT_EQ(0, Crypto_SetAesUserKey(other.data()));
    Bytes plain(64);
    EXPECT_EQ(0, AesDecryptFromFile(plain.data(), 64, path.c_str()));
    EXPECT_NE(kPlain, plain);
}

// ------------------------------------------------------------ scrambler

TEST_F(CryptoTest, ScramblerKeyIndexSequence)
{
    // Zero data and value: each byte shows the key character it met.
    Bytes buf(1024, 0);
    // The buffer is changed in place and its own address returned. Each byte is XORed with a key
    // character and a byte of the value, so zeros in both leave the bare key character.
    ASSERT_EQ(buf.data(), Simple_EncryptAndDecrypt(buf.data(), static_cast<uint32_t>(buf.size()), 0));
    auto index = [&](size_t i) {
        // 'A' to 'U' map to positions 0 to 20. A zero output means that the byte met position 21,
        // the end of the key string, which takes part like a key character.
        return buf[i] == 0 ? 21 : static_cast<int>(buf[i] - 'A');  // position 21 is the zero byte
    };
    // Pins the order in which key positions are used. Data scrambled earlier can be read only
    // while this sequence stays the same, so a change here is a change of format.
    const int first16[] = {1, 3, 6, 4, 1, 7, 14, 8, 1, 11, 6, 12, 1, 15, 0, 14};
    for (size_t i = 0; i < 16; ++i) {
        EXPECT_EQ(first16[i], index(i)) << i;
    }
    std::set<int> used;
    // Zero can serve as "not found yet" because byte 0 meets position 1, as the table above shows.
    size_t first21 = 0;
    for (size_t i = 0; i < buf.size(); ++i) {
        if (index(i) == 21 && first21 == 0) {
            first21 = i;
        }
        used.insert(index(i));
    }
    // Byte 53 is the first one that the key leaves unchanged.
    EXPECT_EQ(53u, first21);
    std::set<int> expected;
    // Over 1024 bytes every position from 0 to 21 occurs except 2 and 19. The exact set is
    // compared, so a rewritten index formula that reaches either of them fails.
    for (int k = 0; k <= 21; ++k) {
        if (k != 2 && k != 19) {
            expected.insert(k);
        }
    }
    EXPECT_EQ(expected, used);
}

TEST_F(CryptoTest, ScramblerValueBytesAndRoundTrip)
{
    std::mt19937 rng(4);
    const Bytes original = RandomBytes(rng, 300);

    Bytes twice = original;
    // The operation is its own inverse: the same value and key applied twice cancel out.
    Simple_EncryptAndDecrypt(twice.data(), 300, 0xBEEF);
    EXPECT_NE(original, twice);
    Simple_EncryptAndDecrypt(twice.data(), 300, 0xBEEF);
    EXPECT_EQ(original, twice);

    Bytes a = original, b = original;
    // The key bytes cancel when the two outputs are XORed, leaving the value bytes: 0x02 ^ 0x01 on
    // even positions and 0x01 ^ 0x02 on odd ones, 0x03 in both cases.
    Simple_EncryptAndDecrypt(a.data(), 300, 0x0102);
    Simple_EncryptAndDecrypt(b.data(), 300, 0x0201);
    EXPECT_NE(a, b);
    for (size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(0x03, a[i] ^ b[i]) << i;  // low byte on even, high on odd
    }

    uint8_t one = 0x5A;
    Simple_EncryptAndDecrypt(&one, 1, 0x7F21);
    // Byte 0 uses key position 1, 'B', and the low value byte: 0x5A ^ 0x42 ^ 0x21 = 0x39. The high
    // byte 0x7F has no effect on a single byte.
    EXPECT_EQ(0x5A ^ 'B' ^ 0x21, one);

    uint8_t untouched = 0x5A;
    // Length 0 still returns the buffer, so a null return remains the sign of a refusal.
    EXPECT_EQ(&untouched, Simple_EncryptAndDecrypt(&untouched, 0, 0xFFFF));
    EXPECT_EQ(0x5A, untouched);
}

// ------------------------------------------------------------ no key set

TEST_F(CryptoTest, WithoutKeysTheKeyedOperationsFail)
{
    // Clearing leaves the state without keys, and the default file is not consulted afterwards.
    Crypto_ClearKeys();
    const std::string path = dir.Path("nokey.bin");
    // The key is checked before the file is opened for writing, so a refusal creates nothing.
    EXPECT_EQ(-1, AesEncryptToFile(kPlain.data(), 20, path.c_str()));
    EXPECT_FALSE(Exists(path));

    // A file of sufficient size is put in place so that the missing key is the only reason for the
    // next call to fail.
    WriteFile(path, kCipher);
    Bytes plain(32, kCanary);
    EXPECT_EQ(-1, AesDecryptFromFile(plain.data(), 32, path.c_str()));
    EXPECT_THAT(plain, ::testing::Each(kCanary));

    Bytes buf(8, kCanary);
    EXPECT_EQ(nullptr, Simple_EncryptAndDecrypt(buf.data(), 8, 0x1234));
    EXPECT_THAT(buf, ::testing::Each(kCanary));

    // The caller-keyed operations need no setting.
    Bytes out(64);
    EXPECT_EQ(0, My_Aes_Do(kKey.data(), kIv.data(), kPlain.data(), 64, out.data(), 0));
    EXPECT_EQ(kCipher, out);
}

TEST_F(CryptoTest, SetupCallsRefuseMalformedKeys)
{
    // A key needs exactly 21 printable ASCII characters. The last two entries have the right
    // length and fail for one character alone. The escape \x80 ends where it should because L is
    // not a hex digit.
    const char *bad[] = {
        nullptr,
        "",
        "ABCDEFGHIJKLMNOPQRST",    // 20
        "ABCDEFGHIJKLMNOPQRSTUV",  // 22
        "ABCDEFGHIJ\tLMNOPQRSTU",  // control character
        "ABCDEFGHIJ\x80LMNOPQRSTU",
    };
    for (const char *key : bad) {
        EXPECT_EQ(-1, Crypto_SetSimpleCryptKey(key)) << (key ? key : "(null)");
    }
    EXPECT_EQ(-1, Crypto_SetAesUserKey(nullptr));
    // The configured keys stay.
    uint8_t one = 0;
    // Zero data and value show key position 1 again, so 'B' proves that the key from SetUp
    // survived the refused calls.
    Simple_EncryptAndDecrypt(&one, 1, 0);
    EXPECT_EQ('B', one);
    // These are 21 characters with the blanks at both ends counted; they belong to the key and are
    // not trimmed.
    EXPECT_EQ(0, Crypto_SetSimpleCryptKey("  spaces and ~!@#$%  "));
}

// ------------------------------------------------------------ key files

std::string KeyFileText(const std::string &aesHex, const std::string &simple)
{
    // Produces a comment line, an empty line and the two settings, so the accepted cases also show
    // that the first two kinds of line are skipped.
    return "# unit keys\n\naes_user_key=" + aesHex + "\nsimple_crypt_key=" + simple + "\n";
}

// Which keys a loaded file gave: the AES key is probed through a file round
// trip against AesEncrypt, the scrambler key through one byte.
struct Probe {
    Bytes aesCipher;  // AesEncryptToFile output of kPlain[0..16), empty when refused
    int simpleByte;   // scrambled zero byte, -1 when refused
};

// Probing is itself a keyed operation: if no key has been set since a reset, it triggers the
// single read of the default file.
Probe ProbeKeys(const ScratchDir &dir)
{
    Probe p{{}, -1};
    const std::string path = dir.Path("probe.bin");
    if (AesEncryptToFile(kPlain.data(), 16, path.c_str()) == 0) {
        // Read only after a successful write, so a probe file left by an earlier call cannot pass
        // for a fresh result.
        p.aesCipher = ReadFile(path);
    }
    uint8_t b = 0;
    if (Simple_EncryptAndDecrypt(&b, 1, 0) != nullptr) {
        p.simpleByte = b;
    }
    return p;
}

// Expected probe output for a key. One full block needs no filling, so it is comparable byte for
// byte with the probe file.
Bytes AesOf(const Bytes &key)
{
    Bytes out(16);
    EXPECT_EQ(0, AesEncrypt(out.data(), kPlain.data(), 16, key.data()));
    return out;
}

TEST_F(CryptoTest, KeyFileSyntax)
{
    // Mixes upper and lower case on purpose; both are accepted as hex digits.
    const std::string fileKeyHex = "000102030405060708090A0B0C0D0E0f";
    const Bytes fileKey = FromHex("000102030405060708090a0b0c0d0e0f");
    const std::string fileSimple = "zyxwvutsrqponmlkjihgf";  // key position 1: 'y'
    // hasAes and hasSimple tell which keys must come from the file. Several refused rows pair one
    // bad line with one valid line, so a loader that stored keys while still parsing would be
    // caught. The last row adds a 5000-character comment to valid settings, which leaves the size
    // as the only reason to refuse it.
    struct Case {
        const char *name;
        std::string text;
        bool accepted;
        bool hasAes;
        bool hasSimple;
    } cases[] = {
        {"both", KeyFileText(fileKeyHex, fileSimple), true, true, true},
        {"no final newline", "aes_user_key=" + fileKeyHex, true, true, false},
        {"scrambler only", "simple_crypt_key=" + fileSimple + "\n", true, false, true},
        {"comments only", "# nothing\n\n", true, false, false},
        {"short hex", KeyFileText(fileKeyHex.substr(1), fileSimple), false, false, false},
        {"bad hex", KeyFileText("g" + fileKeyHex.substr(1), fileSimple), false, false, false},
        {"short scrambler key", KeyFileText(fileKeyHex, fileSimple.substr(1)), false, false, false},
        {"long scrambler key", KeyFileText(fileKeyHex, fileSimple + "e"), false, false, false},
        {"CRLF", "aes_user_key=" + fileKeyHex + "\r\n", false, false, false},
        {"blanks around =", "aes_user_key = " + fileKeyHex + "\n", false, false, false},
        {"unknown name", "aes_key=" + fileKeyHex + "\n", false, false, false},
        {"repeated name", KeyFileText(fileKeyHex, fileSimple) + "aes_user_key=" + fileKeyHex + "\n", false,
         false, false},
        {"no =", "aes_user_key\n", false, false, false},
        {"too large", KeyFileText(fileKeyHex, fileSimple) + std::string(5000, '#'), false, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each row starts from the keys set by calls, so a key that the file does not supply must
        // still be the earlier one.
        crypto_seam::ResetKeyState(dir.Path("none").c_str());
        ASSERT_EQ(0, Crypto_SetAesUserKey(kKey.data()));
        ASSERT_EQ(0, Crypto_SetSimpleCryptKey(kSimpleKey));
        const std::string path = dir.Path("keys");
        WriteFile(path, Ascii(c.text));
        EXPECT_EQ(c.accepted ? 0 : -1, Crypto_LoadKeyFile(path.c_str()));
        // A refused file changes nothing; an accepted one sets what it holds.
        const Probe p = ProbeKeys(dir);
        // A refused file leaves kKey in place, and so does an accepted file that has no AES line.
        EXPECT_EQ(AesOf(c.hasAes ? fileKey : kKey), p.aesCipher);
        EXPECT_EQ(c.hasSimple ? 'y' : 'B', p.simpleByte);
    }
}

TEST_F(CryptoTest, KeyFileMustBePrivate)
{
    const std::string path = dir.Path("keys");
    const Bytes text = Ascii(KeyFileText("000102030405060708090a0b0c0d0e0f", "zyxwvutsrqponmlkjihgf"));
    // Each mode gives the group or others at least one permission, and a single bit of any kind is
    // enough: 0610 and 0601 grant only execution.
    for (mode_t mode : {0644, 0640, 0604, 0660, 0602, 0620, 0610, 0601, 0606}) {
        WriteFile(path, text, mode);
        EXPECT_EQ(-1, Crypto_LoadKeyFile(path.c_str())) << std::oct << mode;
    }
    // The owner's own bits do not matter as long as the other six are clear.
    for (mode_t mode : {0600, 0400, 0700}) {
        WriteFile(path, text, mode);
        EXPECT_EQ(0, Crypto_LoadKeyFile(path.c_str())) << std::oct << mode;
    }
    EXPECT_EQ(-1, Crypto_LoadKeyFile(dir.Path().c_str()));  // not a regular file
    EXPECT_EQ(-1, Crypto_LoadKeyFile(dir.Path("missing").c_str()));
    EXPECT_EQ(-1, Crypto_LoadKeyFile(nullptr));

    const std::string fifo = dir.Path("fifo");
    // Opening a FIFO for reading normally waits for a writer, and here none comes. The mode is
    // 0600, so the file type has to be the reason for the refusal.
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    EXPECT_EQ(-1, Crypto_LoadKeyFile(fifo.c_str()));  // refused, and does not hang
}

TEST_F(CryptoTest, KeyFileOfAnotherOwnerIsRefused)
{
    const std::string path = dir.Path("keys");
    WriteFile(path, Ascii(KeyFileText("000102030405060708090a0b0c0d0e0f", "zyxwvutsrqponmlkjihgf")), 0600);
    // Proves that content and mode are acceptable, which leaves the owner as the only difference
    // in the second load.
    ASSERT_EQ(0, Crypto_LoadKeyFile(path.c_str()));  // the same file, ours: taken
    // Owned by someone who is neither root nor this process's user.
    const uid_t stranger = geteuid() == 0 ? 4242 : 0;
    // A group of -1 leaves the group as it is. An ordinary user normally may not give a file away,
    // so the test is skipped then instead of failing.
    if (chown(path.c_str(), stranger, static_cast<gid_t>(-1)) != 0) {
        GTEST_SKIP() << "chown " << path << " to uid " << stranger << " failed (errno " << errno
                     << "): the case needs root";
    }
    EXPECT_EQ(-1, Crypto_LoadKeyFile(path.c_str()));
}

// Walks through the life of the default file. Each stage starts with a reset, which makes the file
// count as unread again; the second probe deliberately has none.
TEST_F(CryptoTest, DefaultKeyFileIsReadOnceAtFirstUse)
{
    const Bytes fileKey = FromHex("00112233445566778899aabbccddeeff");
    const std::string path = dir.Path("default.key");
    WriteFile(path, Ascii(KeyFileText("00112233445566778899aabbccddeeff", "zyxwvutsrqponmlkjihgf")));

    // Nothing set by a call: both keys come from the file.
    crypto_seam::ResetKeyState(path.c_str());
    // The first keyed call inside the probe causes the read, and the scrambler call after it uses
    // what was loaded then.
    Probe p = ProbeKeys(dir);
    EXPECT_EQ(AesOf(fileKey), p.aesCipher);
    EXPECT_EQ('y', p.simpleByte);

    // Changing the file later does not matter: it was read once.
    WriteFile(path, Ascii(KeyFileText(Hex(kKey.data(), 16), kSimpleKey)));
    // The file now holds the keys from SetUp, yet the probe still shows the earlier ones.
    p = ProbeKeys(dir);
    EXPECT_EQ(AesOf(fileKey), p.aesCipher);

    // A key set by a call wins; the file fills in only the other one.
    WriteFile(path, Ascii(KeyFileText("00112233445566778899aabbccddeeff", "zyxwvutsrqponmlkjihgf")));
    crypto_seam::ResetKeyState(path.c_str());
    // Set after the reset and before the first use, so the later read finds the AES key already
    // present and must not replace it.
    ASSERT_EQ(0, Crypto_SetAesUserKey(kKey.data()));
    p = ProbeKeys(dir);
    EXPECT_EQ(AesOf(kKey), p.aesCipher);
    EXPECT_EQ('y', p.simpleByte);

    // A world-readable default file gives no key at all.
    WriteFile(path, Ascii(KeyFileText("00112233445566778899aabbccddeeff", "zyxwvutsrqponmlkjihgf")), 0644);
    crypto_seam::ResetKeyState(path.c_str());
    // The default file has to pass the same permission rule as one loaded by name. There is no
    // error to return at this point, so it shows in the keyed calls being refused.
    p = ProbeKeys(dir);
    EXPECT_TRUE(p.aesCipher.empty());
    EXPECT_EQ(-1, p.simpleByte);

    // Cleared keys stay cleared: the file is not consulted again.
    WriteFile(path, Ascii(KeyFileText("00112233445566778899aabbccddeeff", "zyxwvutsrqponmlkjihgf")));
    crypto_seam::ResetKeyState(path.c_str());
    // Clearing before any use also counts as a decision about the keys, so the valid file just
    // written is not read.
    Crypto_ClearKeys();
    p = ProbeKeys(dir);
    EXPECT_TRUE(p.aesCipher.empty());
    EXPECT_EQ(-1, p.simpleByte);
}

// ------------------------------------------------------------ random fill

TEST_F(CryptoTest, RandomFillLayout)
{
    // Each 4-byte group is one value below 2^31 in host order; a tail takes
    // the first bytes of one more value. Nothing past the length is written.
    std::array<int, 4> seenHigh{};
    for (int round = 0; round < 200; ++round) {
        // Six bytes are requested: one whole value and two bytes of a second. The four behind them
        // must keep the marker.
        Bytes buf(6 + 4, kCanary);
        ASSERT_EQ(0, GetRandomData(buf.data(), 6));
        uint32_t value;
        // Copied instead of cast, because a byte buffer need not be aligned for a 32-bit read.
        std::memcpy(&value, buf.data(), 4);
        EXPECT_LT(value, 0x80000000u);
        for (size_t i = 0; i < 4; ++i) {
            // Counts how often each byte of the value had its top bit set over the 200 rounds.
            seenHigh[i] += buf[i] >= 0x80;
        }
        EXPECT_THAT(Bytes(buf.begin() + 6, buf.end()), ::testing::Each(kCanary));
    }
    // The other three bytes of a value do take the full range.
    for (size_t i = 0; i < 4; ++i) {
        // Finds the most significant byte without assuming a byte order: on a little-endian host
        // setting byte 3 yields 0x80000000, on a big-endian one byte 0 does. That byte stays below
        // 0x80 because the value is below 2^31.
        uint32_t probe = 0;
        reinterpret_cast<uint8_t *>(&probe)[i] = 0x80;
        if (probe == 0x80000000u) {
            EXPECT_EQ(0, seenHigh[i]);
        } else {
            // With evenly spread bits, 200 rounds without a single set one have a chance of
            // 2^-200, so this does not fail by accident.
            EXPECT_GT(seenHigh[i], 0);
        }
    }
    uint8_t none = kCanary;
    EXPECT_EQ(0, GetRandomData(&none, 0));
    EXPECT_EQ(kCanary, none);
}

TEST_F(CryptoTest, RandomFillsDifferAndLeaveRandAlone)
{
    // Two fills in the same second differ.
    Bytes a(32), b(32);
    ASSERT_EQ(0, GetRandomData(a.data(), 32));
    // Follows the first fill at once, so a generator seeded from the time in seconds alone would
    // repeat itself here.
    ASSERT_EQ(0, GetRandomData(b.data(), 32));
    EXPECT_NE(a, b);

    // Other users of rand() see their own sequence go on undisturbed.
    std::srand(1234);
    // Records two numbers, then replays the seed with a fill between them. If the fill drew from
    // rand() or reseeded it, the second number would differ.
    const int first = std::rand();
    const int second = std::rand();
    std::srand(1234);
    EXPECT_EQ(first, std::rand());
    ASSERT_EQ(0, GetRandomData(a.data(), 32));
    EXPECT_EQ(second, std::rand());

    // One byte in four stays below 0x80, but the other 75000 cover the full range with about 290
    // of each value, so a missing value points to a real defect.
    Bytes big(100000);
    ASSERT_EQ(0, GetRandomData(big.data(), static_cast<uint32_t>(big.size())));
    const std::set<uint8_t> distinct(big.begin(), big.end());
    EXPECT_EQ(256u, distinct.size());
}

}  // namespace

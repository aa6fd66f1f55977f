/* Digest, cipher and scrambling helpers: MD5 (RFC 1321), AES-128-CBC
 * (FIPS 197, SP 800-38A) from OpenSSL's libcrypto, a light XOR scrambler and
 * a pseudo-random fill.
 *
 * Keys
 * ----
 * Two keys are settings of the unit, provided by its integrator; no key value
 * is built into the library:
 *   - the AES user key (16 bytes) of AesEncryptToFile / AesDecryptFromFile;
 *   - the scrambler key of Simple_EncryptAndDecrypt: 21 printable ASCII
 *     characters (0x20..0x7E); the zero byte after them is key position 21
 *     and takes part in the scrambling.
 * Data written under one key is read back only under the same key.
 *
 * They are set either by a start-up call (Crypto_SetAesUserKey,
 * Crypto_SetSimpleCryptKey, or Crypto_LoadKeyFile with a path of the
 * integrator's choice), or from the key file CRYPTO_KEY_FILE, which is read
 * once, at the first operation that needs a key, for each key not set by then.
 * A key set by a call always wins over the file.
 *
 * Key file format: text lines "name=value", no blanks around '='; empty lines
 * and lines starting with '#' are ignored; each name at most once:
 *   aes_user_key=<32 hexadecimal digits, the 16 bytes in order>
 *   simple_crypt_key=<exactly 21 printable characters up to the line end>
 * Either line may be missing. The file must be a regular file of at most
 * 4096 bytes, owned by root or by the process's effective user, with no
 * permission for group or others (e.g. mode 0600 or 0400); otherwise, or on
 * any syntax error, it is refused whole and no key is taken from it.
 *
 * With no key configured, the operations needing it fail: the AES file
 * operations return -1 and touch no file, Simple_EncryptAndDecrypt returns
 * NULL and leaves the buffer as it was.
 */
#ifndef LIBCOMMON_CRYPTO_H
#define LIBCOMMON_CRYPTO_H

#include "api.h"

#define CRYPTO_KEY_FILE          "/etc/libcommon/crypto.key"
#define CRYPTO_MD5_LEN           16u
#define CRYPTO_AES_KEY_LEN       16u
#define CRYPTO_AES_BLOCK_LEN     16u
#define CRYPTO_SIMPLE_KEY_CHARS  21u

LC_BEGIN_DECLS

/* Key settings. Each returns 0, or -1 (null or malformed key, refused file)
 * with the configured keys unchanged. Meant for start-up; thread-safe. */
LC_API int Crypto_SetAesUserKey(const uint8_t *pucKey);
LC_API int Crypto_SetSimpleCryptKey(const char *pcKey);
LC_API int Crypto_LoadKeyFile(const char *pcPath);
/* Wipes both keys from memory; the key file is not read again afterwards. */
LC_API void Crypto_ClearKeys(void);

/* MD5 of a file's contents, streamed through one 64 KiB buffer (constant
 * memory for any size). 0 with the digest written; -1 when the file cannot
 * be opened or a read fails, the digest buffer then untouched. */
LC_API int CalFileMD5(const char *pcPath, uint8_t *pucDigest);
/* MD5 of a buffer; 0 (-1 only if libcrypto cannot run the digest). */
LC_API int CalMD5(const uint8_t *pucData, uint32_t ulLen, uint8_t *pucDigest);

/* AES-128-CBC from an all-zero vector. A partial last block is completed
 * with zeros: AesEncrypt writes (ulLen + 15) & ~15 bytes and reads ulLen;
 * AesDecrypt reads (ulLen + 15) & ~15 bytes and writes exactly ulLen.
 * 0, or -1 for a null pointer (nothing written). */
LC_API int AesEncrypt(uint8_t *pucOut, const uint8_t *pucIn, uint32_t ulLen, const uint8_t *pucKey);
LC_API int AesDecrypt(uint8_t *pucOut, uint32_t ulLen, const uint8_t *pucIn, const uint8_t *pucKey);

/* AES-128-CBC with the caller's vector, which is left unchanged. ucFlag 0
 * encrypts, any other value decrypts. -1 when ulLen is not a multiple of 16
 * (nothing written). */
LC_API int My_Aes_Do(const uint8_t *pucKey, const uint8_t *pucIv, const uint8_t *pucIn, uint32_t ulLen,
                     uint8_t *pucOut, uint8_t ucFlag);

/* Encrypted file under the AES user key: exactly (ulLen + 15) & ~15 bytes of
 * AesEncrypt output, no header. The reader must know ulLen; a longer file's
 * extra bytes are ignored, a shorter one is refused (-1, buffer untouched).
 * The file is written as WriteFile writes it (fileutil.h). */
LC_API int AesEncryptToFile(const uint8_t *pucPlain, uint32_t ulLen, const char *pcPath);
LC_API int AesDecryptFromFile(uint8_t *pucPlain, uint32_t ulLen, const char *pcPath);

/* XORs the buffer in place with the scrambler key and usValue (low byte on
 * even positions, high byte on odd ones); applying it twice restores the
 * buffer. Returns pucBuf, or NULL when no scrambler key is configured. */
LC_API uint8_t *Simple_EncryptAndDecrypt(uint8_t *pucBuf, uint32_t ulLen, uint16_t usValue);

/* Fills the buffer with random 31-bit values, 4 bytes each in host order
 * (the last value cut to the bytes that remain). Reads the kernel's
 * /dev/urandom, which never waits (a freshly booted unit has no entropy yet),
 * and leaves the C library's rand() sequence alone. 0, or -1 when the source
 * cannot be read (the buffer is then zeroed). */
LC_API int GetRandomData(uint8_t *pucBuf, uint32_t ulLen);

LC_END_DECLS

#endif

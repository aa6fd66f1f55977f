/* SHA-256 (FIPS 180-4), the library's own portable implementation.
 *
 * Incremental use: sha256_init, any number of sha256_update calls, then
 * sha256_final. The context is the caller's (stack or record); nothing is
 * allocated. Independent contexts may be used from any number of threads.
 *
 * Digest and chaining value: 32 bytes, H0..H7 each most significant byte
 * first. sha256_noPad reads the raw chaining value at any point: after whole
 * 64-byte blocks it is the compression of exactly those blocks from H(0),
 * without length padding; pending bytes are ignored.
 *
 * Range: the byte counts are 32-bit, so one computation must stay below
 * 4 GiB (2^32 bytes) in total.
 */
#ifndef LIBCOMMON_SHA256_H
#define LIBCOMMON_SHA256_H

#include "api.h"

#define SHA256_BLOCK_LEN   64u
#define SHA256_DIGEST_LEN  32u

LC_BEGIN_DECLS

typedef struct sha256_context {
    uint32_t hashed_len;  /* bytes already compressed, a multiple of 64 */
    uint32_t pending_len; /* bytes waiting in block, 0..63 between calls */
    uint8_t  block[128];  /* pending input; all 128 bytes serve the final padding */
    uint32_t state[8];    /* chaining value H0..H7 as host integers */
} sha256_context;

/* Round constants K and initial hash value H(0). */
LC_API extern const uint32_t sha256_k[64];
LC_API extern const uint32_t sha256_h0[8];

LC_API void sha256_init(sha256_context *ctx);
LC_API void sha256_update(sha256_context *ctx, const uint8_t *data, uint32_t len);
/* Pads, compresses the rest and writes the digest. The context keeps the
 * final chaining value; sha256_init it before the next message. */
LC_API void sha256_final(sha256_context *ctx, uint8_t *digest);
/* One-shot digest of one buffer; no heap. */
LC_API void sha256(const uint8_t *data, uint32_t len, uint8_t *digest);
/* Writes the current chaining value; pads and compresses nothing and leaves
 * the context unchanged. */
LC_API void sha256_noPad(const sha256_context *ctx, uint8_t *out);
/* Compresses count consecutive 64-byte blocks (any alignment) into state;
 * count <= 0 does nothing. Neither byte count changes. */
LC_API void sha256_transf(sha256_context *ctx, const uint8_t *blocks, int count);

LC_END_DECLS

#endif

/*
 * Computes SHA-256 over a message given in pieces. sha256_init loads the start state,
 * sha256_update feeds full 64-byte blocks to Compress and keeps the remainder in ctx->block, and
 * sha256_final pads that remainder and writes the digest. Between calls pending_len stays below 64
 * and hashed_len counts the bytes sha256_update has already compressed; their sum gives the length
 * that goes into the padding. sha256_transf and sha256_noPad reach the bare state, without
 * buffering or padding.
 */
#include "sha256.h"

#include <algorithm>
#include <cstring>

namespace {

// n must be 1 to 31: at 0 the left shift would be by 32, which is undefined for a 32-bit value.
constexpr uint32_t Rotr(uint32_t x, unsigned n)
{
    return (x >> n) | (x << (32u - n));
}

// Assembling from single bytes gives the same word on any host byte order and needs no alignment
// of p. The casts come before the shifts because a promoted int could overflow at << 24.
inline uint32_t Load32Be(const uint8_t *p)
{
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

inline void Store32Be(uint8_t *p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// The two big functions mix the working words in Round; the two small ones serve the schedule in
// Expand, and their last term is a plain shift, not a rotation.
constexpr uint32_t BigSigma0(uint32_t x) { return Rotr(x, 2) ^ Rotr(x, 13) ^ Rotr(x, 22); }
constexpr uint32_t BigSigma1(uint32_t x) { return Rotr(x, 6) ^ Rotr(x, 11) ^ Rotr(x, 25); }
constexpr uint32_t SmallSigma0(uint32_t x) { return Rotr(x, 7) ^ Rotr(x, 18) ^ (x >> 3); }
constexpr uint32_t SmallSigma1(uint32_t x) { return Rotr(x, 17) ^ Rotr(x, 19) ^ (x >> 10); }

// One round; the caller rotates the roles of the eight working words instead
// of moving them, so only d and h are written.
[[gnu::always_inline]] inline void Round(uint32_t a, uint32_t b, uint32_t c, uint32_t &d, uint32_t e,
                                         uint32_t f, uint32_t g, uint32_t &h, uint32_t kw)
{
    // Where a bit of e is 1, g ^ (f ^ g) yields f; where it is 0, g remains. This selects between
    // f and g without a NOT.
    const uint32_t t1 = h + BigSigma1(e) + (g ^ (e & (f ^ g))) + kw;  // Ch
    const uint32_t t2 = BigSigma0(a) + ((a & b) | (c & (a | b)));      // Maj
    // d now holds the next round's e and h its next a, which is why each following call passes the
    // names shifted by one place.
    d += t1;
    h = t1 + t2;
}

// Message schedule kept as a ring of the last 16 words.
[[gnu::always_inline]] inline uint32_t Expand(uint32_t *w, unsigned i)
{
    // Slot i & 15 still holds word i - 16, so += supplies that term. For i = 16, slot 0 gains
    // terms from slots 14, 9 and 1. Calls must go through i in ascending order, once each, because
    // later words build on earlier ones.
    w[i & 15u] += SmallSigma1(w[(i - 2u) & 15u]) + w[(i - 7u) & 15u] + SmallSigma0(w[(i - 15u) & 15u]);
    return w[i & 15u];
}

void Compress(uint32_t *state, const uint8_t *block)
{
    uint32_t w[16];
    for (unsigned i = 0; i < 16; ++i) {
        w[i] = Load32Be(block + 4u * i);
    }

    // The rounds work on copies because the old state is needed again for the additions at the
    // end.
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint32_t e = state[4], f = state[5], g = state[6], h = state[7];

    // Fully unrolled, every ring index is a constant and the message words
    // stay in registers or fixed slots.
#pragma GCC unroll 2
    for (unsigned i = 0; i < 16; i += 8) {
        // After eight calls the names are back in their starting roles, so the loop can step by 8
        // and repeat the same text.
        Round(a, b, c, d, e, f, g, h, sha256_k[i + 0] + w[i + 0]);
        Round(h, a, b, c, d, e, f, g, sha256_k[i + 1] + w[i + 1]);
        Round(g, h, a, b, c, d, e, f, sha256_k[i + 2] + w[i + 2]);
        Round(f, g, h, a, b, c, d, e, sha256_k[i + 3] + w[i + 3]);
        Round(e, f, g, h, a, b, c, d, sha256_k[i + 4] + w[i + 4]);
        Round(d, e, f, g, h, a, b, c, sha256_k[i + 5] + w[i + 5]);
        Round(c, d, e, f, g, h, a, b, sha256_k[i + 6] + w[i + 6]);
        Round(b, c, d, e, f, g, h, a, sha256_k[i + 7] + w[i + 7]);
    }
#pragma GCC unroll 6
    for (unsigned i = 16; i < 64; i += 8) {
        Round(a, b, c, d, e, f, g, h, sha256_k[i + 0] + Expand(w, i + 0));
        Round(h, a, b, c, d, e, f, g, sha256_k[i + 1] + Expand(w, i + 1));
        Round(g, h, a, b, c, d, e, f, sha256_k[i + 2] + Expand(w, i + 2));
        Round(f, g, h, a, b, c, d, e, sha256_k[i + 3] + Expand(w, i + 3));
        Round(e, f, g, h, a, b, c, d, sha256_k[i + 4] + Expand(w, i + 4));
        Round(d, e, f, g, h, a, b, c, sha256_k[i + 5] + Expand(w, i + 5));
        Round(c, d, e, f, g, h, a, b, sha256_k[i + 6] + Expand(w, i + 6));
        Round(b, c, d, e, f, g, h, a, sha256_k[i + 7] + Expand(w, i + 7));
    }

    // Adding the input state makes the result depend on all previous blocks, which chains them
    // together.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
}

void WriteState(const uint32_t *state, uint8_t *out)
{
    for (unsigned i = 0; i < 8; ++i) {
        Store32Be(out + 4u * i, state[i]);
    }
}

}  // namespace

extern "C" {

const uint32_t sha256_k[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

const uint32_t sha256_h0[8] = {
    0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19,
};

void sha256_init(sha256_context *ctx)
{
    // ctx->block needs no clearing: with pending_len at 0 none of its bytes count.
    ctx->hashed_len = 0;
    ctx->pending_len = 0;
    std::memcpy(ctx->state, sha256_h0, sizeof ctx->state);
}

// Bypasses ctx->block and leaves both length counters alone, so bytes hashed here do not enter the
// length that sha256_final writes. A count of 0 or less does nothing.
void sha256_transf(sha256_context *ctx, const uint8_t *blocks, int count)
{
    for (int i = 0; i < count; ++i) {
        Compress(ctx->state, blocks + static_cast<size_t>(i) * SHA256_BLOCK_LEN);
    }
}

// Example with 60 bytes pending and len 100: take is 4 and completes the block, rest is 96, giving
// one direct block and a tail of 32. hashed_len grows by 128 and pending_len becomes 32.
void sha256_update(sha256_context *ctx, const uint8_t *data, uint32_t len)
{
    const uint32_t take = std::min(len, SHA256_BLOCK_LEN - ctx->pending_len);
    // With len 0 nothing is copied, so data may then be null.
    if (take > 0) {
        std::memcpy(ctx->block + ctx->pending_len, data, take);
    }
    // Summed in 64 bits: 10 pending bytes plus a len of 0xFFFFFFFF would wrap to 9 in 32 bits and
    // look like a partial block.
    if (uint64_t{ctx->pending_len} + len < SHA256_BLOCK_LEN) {
        ctx->pending_len += len;
        return;
    }

    const uint32_t rest = len - take;
    const uint32_t blocks = rest / SHA256_BLOCK_LEN;
    const uint32_t tail = rest % SHA256_BLOCK_LEN;
    // Must run before the tail is copied, which overwrites the start of ctx->block.
    Compress(ctx->state, ctx->block);
    // Whole blocks straight from the caller's buffer, no copy.
    const uint8_t *p = data + take;
    for (uint32_t i = 0; i < blocks; ++i, p += SHA256_BLOCK_LEN) {
        Compress(ctx->state, p);
    }
    if (tail > 0) {
        std::memcpy(ctx->block, p, tail);
    }
    ctx->pending_len = tail;
    // The extra 1 is the block completed in ctx->block.
    ctx->hashed_len += (blocks + 1u) * SHA256_BLOCK_LEN;
}

// Changes the state and the buffer, so the context needs sha256_init before it can hash another
// message.
void sha256_final(sha256_context *ctx, uint8_t *digest)
{
    const uint32_t pending = ctx->pending_len % SHA256_BLOCK_LEN;
    // The 0x80 byte and the 8 length bytes must fit behind the data: 55 + 1 + 8 fills one block
    // exactly, while 56 pending bytes need a second. ctx->block therefore needs room for two
    // blocks.
    const uint32_t padded = pending < 56u ? SHA256_BLOCK_LEN : 2u * SHA256_BLOCK_LEN;
    std::memset(ctx->block + pending, 0, padded - pending);
    ctx->block[pending] = 0x80;

    // The standard's 64-bit length field. The counts are 32-bit, so the
    // message stays below 4 GiB; its bit length needs the upper word from
    // 512 MiB on.
    const uint64_t bits = static_cast<uint64_t>(ctx->hashed_len + pending) * 8u;
    Store32Be(ctx->block + padded - 8u, static_cast<uint32_t>(bits >> 32));
    Store32Be(ctx->block + padded - 4u, static_cast<uint32_t>(bits));

    Compress(ctx->state, ctx->block);
    if (padded > SHA256_BLOCK_LEN) {
        Compress(ctx->state, ctx->block + SHA256_BLOCK_LEN);
    }
    WriteState(ctx->state, digest);
}

void sha256(const uint8_t *data, uint32_t len, uint8_t *digest)
{
    sha256_context ctx;
    sha256_init(&ctx);
    sha256_update(&ctx, data, len);
    sha256_final(&ctx, digest);
}

// Gives the state after the last compressed block; bytes still waiting in ctx->block are not
// reflected. The context is only read, so hashing can continue.
void sha256_noPad(const sha256_context *ctx, uint8_t *out)
{
    WriteState(ctx->state, out);
}

}  // extern "C"

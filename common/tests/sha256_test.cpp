/*
 * Checks the SHA-256 functions against three independent references: digests written as hex
 * literals, OpenSSL's EVP_Digest, and padding built by hand and run through sha256_transf alone.
 * The helpers turn a message into a Digest by one of these routes, and the tests compare the
 * routes. Several tests also look inside sha256_context, where hashed_len counts the bytes already
 * compressed and pending_len those waiting in block. Random input comes from generators with fixed
 * seeds, so a failure repeats on the next run.
 */
#include "sha256.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "test_bytes.h"

namespace {

using testbytes::Ascii;
using testbytes::Bytes;
using testbytes::RandomBytes;
using Digest = std::array<uint8_t, 32>;

// The high half of a byte goes first, as in the usual written form: 0xe3 becomes "e3". The letters
// are lower case because the expected literals are compared as text.
std::string Hex(const Digest &d)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : d) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// The length is narrowed to 32 bits, so a message must stay below 4 GiB; the longest one here is 4
// MiB.
Digest OneShot(const Bytes &msg)
{
    Digest d{};
    sha256(msg.data(), static_cast<uint32_t>(msg.size()), d.data());
    return d;
}

Digest OpenSsl(const Bytes &msg)
{
    Digest d{};
    unsigned int len = 0;
    EXPECT_EQ(1, EVP_Digest(msg.data(), msg.size(), d.data(), &len, EVP_sha256(), nullptr));
    EXPECT_EQ(32u, len);
    return d;
}

// The bytes sha256_noPad must give for a context that has compressed nothing. The shifts run 24,
// 16, 8, 0, so the top byte of a word comes first.
Digest H0BigEndian()
{
    Digest d{};
    for (unsigned i = 0; i < 8; ++i) {
        for (unsigned j = 0; j < 4; ++j) {
            d[4 * i + j] = static_cast<uint8_t>(sha256_h0[i] >> (24 - 8 * j));
        }
    }
    return d;
}

// The chaining value of a fresh context run through the given whole blocks.
Digest CompressFromH0(const Bytes &blocks)
{
    // sha256_transf takes a count of blocks, not bytes, so the input must be a multiple of 64
    // bytes; a remainder would be dropped by the division. Empty input gives a count of 0 and
    // returns the initial value.
    sha256_context ctx;
    sha256_init(&ctx);
    sha256_transf(&ctx, blocks.data(), static_cast<int>(blocks.size() / 64));
    Digest d{};
    sha256_noPad(&ctx, d.data());
    return d;
}

// FIPS 180-4 padding written out by hand: 0x80, zeros, 64-bit bit length.
Bytes PadByHand(const Bytes &msg, uint64_t totalLen)
{
    Bytes p = msg;
    p.push_back(0x80);
    // Stopping at 56 leaves exactly 8 bytes for the length. A 55-byte message is at 56 after the
    // 0x80 and ends as one block; a 56-byte one is at 57 and gets zeros up to 120, which makes two
    // blocks.
    while (p.size() % 64 != 56) {
        p.push_back(0);
    }
    // The length is a parameter of its own so that a short tail can be padded as the end of a much
    // longer message.
    const uint64_t bits = totalLen * 8;
    // Most significant byte first, as SHA-256 requires.
    for (int i = 7; i >= 0; --i) {
        p.push_back(static_cast<uint8_t>(bits >> (8 * i)));
    }
    return p;
}

TEST(Sha256, PublishedExamples)
{
    // The lengths are 0, 3, 56, 112 and 1,000,000 bytes. 56 is the shortest message whose length
    // field no longer fits its block, and 1,000,000 is 15625 whole blocks, so its last block is
    // padding alone.
    struct Case {
        std::string msg;
        const char *digest;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrs"
         "mnopqrstnopqrstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.msg.size());
        EXPECT_EQ(c.digest, Hex(OneShot(Ascii(c.msg))));
    }
}

// A null pointer with length 0 must be accepted and leave the digest that of the empty message.
TEST(Sha256, EmptyUpdateWithNullData)
{
    sha256_context ctx;
    sha256_init(&ctx);
    sha256_update(&ctx, nullptr, 0);
    Digest d{};
    sha256_final(&ctx, d.data());
    EXPECT_EQ("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", Hex(d));
}

TEST(Sha256, SplitFeedingEqualsOneShot)
{
    std::mt19937 rng(7);
    const Bytes msg = RandomBytes(rng, 1000);
    const Digest whole = OneShot(msg);
    // The one-shot digest is the yardstick for the rest of the test, so a mismatch with OpenSSL
    // stops it here.
    ASSERT_EQ(OpenSsl(msg), whole);

    // Hashes msg in pieces whose sizes come from nextPiece. A size of 0 is passed on as an empty
    // update and the loop goes round again, so nextPiece must not return 0 for ever.
    auto feed = [&](auto nextPiece) {
        sha256_context ctx;
        sha256_init(&ctx);
        size_t at = 0;
        while (at < msg.size()) {
            const size_t n = std::min(nextPiece(), msg.size() - at);
            sha256_update(&ctx, msg.data() + at, static_cast<uint32_t>(n));
            at += n;
            // A full block never stays pending. With pieces of 65 bytes, the second call ends at
            // 130, which must show 2 pending and 128 hashed.
            EXPECT_EQ(at % 64, ctx.pending_len);
            EXPECT_EQ(at - at % 64, ctx.hashed_len);
        }
        Digest d{};
        sha256_final(&ctx, d.data());
        return d;
    };
    // One byte at a time, one either side of a block, exactly a block, and everything in a single
    // call.
    for (size_t piece : {size_t{1}, size_t{63}, size_t{64}, size_t{65}, msg.size()}) {
        SCOPED_TRACE(piece);
        EXPECT_EQ(whole, feed([piece] { return piece; }));
    }
    for (int round = 0; round < 20; ++round) {
        std::uniform_int_distribution<size_t> len(0, 200);
        EXPECT_EQ(whole, feed([&] { return len(rng); }));
    }
}

// Messages around the padding boundaries, against padding written by hand
// and run through the bare compression: 55 bytes fit one padded block, 56 to
// 63 need two, 64 is one full block and one block of padding.
TEST(Sha256, PaddingBoundaries)
{
    std::mt19937 rng(11);
    // 119, 120 and 127 repeat the cases 55, 56 and 63 with one whole block in front.
    for (size_t len : {0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128}) {
        SCOPED_TRACE(len);
        const Bytes msg = RandomBytes(rng, len);
        const Bytes padded = PadByHand(msg, len);
        // Confirms the hand-made padding itself: 55 gives 1 block, 56 and 64 give 2, and 127 gives
        // 3.
        EXPECT_EQ(len % 64 < 56 ? len / 64 + 1 : len / 64 + 2, padded.size() / 64);
        EXPECT_EQ(CompressFromH0(padded), OneShot(msg));
        EXPECT_EQ(OpenSsl(msg), OneShot(msg));
    }
}

// An update must compress the whole blocks it completes right away and keep only the rest: 70
// bytes leave 64 hashed and 6 pending.
TEST(Sha256, WholeBlocksAreCompressedAtOnce)
{
    std::mt19937 rng(3);
    struct Case {
        size_t len;
        uint32_t hashed;
        uint32_t pending;
    } cases[] = {{64, 64, 0}, {70, 64, 6}, {3 * 64 + 10, 192, 10}, {10, 0, 10}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.len);
        const Bytes msg = RandomBytes(rng, c.len);
        sha256_context ctx;
        sha256_init(&ctx);
        sha256_update(&ctx, msg.data(), static_cast<uint32_t>(msg.size()));
        EXPECT_EQ(c.hashed, ctx.hashed_len);
        EXPECT_EQ(c.pending, ctx.pending_len);
        // The pending bytes must lie at the start of block and be the end of the message.
        EXPECT_EQ(0, std::memcmp(ctx.block, msg.data() + c.hashed, c.pending));
        Digest chain{};
        sha256_noPad(&ctx, chain.data());
        // With only 10 bytes fed no block was compressed, so both sides are the initial value.
        EXPECT_EQ(CompressFromH0(Bytes(msg.begin(), msg.begin() + c.hashed)), chain);
    }
}

TEST(Sha256, NoPadReadsTheChainingValueOnly)
{
    std::mt19937 rng(5);
    const Bytes msg = RandomBytes(rng, 70);
    sha256_context ctx;
    sha256_init(&ctx);

    Digest afterInit{};
    sha256_noPad(&ctx, afterInit.data());
    EXPECT_EQ(H0BigEndian(), afterInit);

    sha256_update(&ctx, msg.data(), 64);
    Digest after64{};
    sha256_noPad(&ctx, after64.data());
    EXPECT_EQ(CompressFromH0(Bytes(msg.begin(), msg.begin() + 64)), after64);

    sha256_update(&ctx, msg.data() + 64, 6);
    // Copied before the call so that the whole context, counts and buffer included, can be
    // compared afterwards.
    const sha256_context before = ctx;
    Digest after70{};
    sha256_noPad(&ctx, after70.data());
    // The 6 pending bytes do not show in the chaining value until sha256_final pads and compresses
    // them.
    EXPECT_EQ(after64, after70);
    EXPECT_EQ(0, std::memcmp(&before, &ctx, sizeof ctx));  // left unchanged

    Digest digest{};
    sha256_final(&ctx, digest.data());
    // After sha256_final the context still holds the last chaining value, which is the digest.
    Digest afterFinal{};
    sha256_noPad(&ctx, afterFinal.data());
    EXPECT_EQ(digest, afterFinal);
    EXPECT_EQ(OpenSsl(msg), digest);
}

TEST(Sha256, TransfCountAndAlignment)
{
    std::mt19937 rng(9);
    const Bytes blocks = RandomBytes(rng, 3 * 64);
    // A count of zero or less must compress nothing and leave the state at its initial words.
    for (int count : {0, -1, -100}) {
        sha256_context ctx;
        sha256_init(&ctx);
        sha256_transf(&ctx, blocks.data(), count);
        EXPECT_EQ(0, std::memcmp(ctx.state, sha256_h0, sizeof ctx.state)) << count;
        EXPECT_EQ(0u, ctx.hashed_len);
    }

    // Blocks at every misalignment give what the aligned copy gives, and the
    // counts stay with the caller.
    const Digest aligned = CompressFromH0(blocks);
    // Eight spare bytes make room for the largest offset: 7 + 192 = 199 of 200.
    Bytes shifted(blocks.size() + 8);
    for (size_t off = 1; off < 8; ++off) {
        std::memcpy(shifted.data() + off, blocks.data(), blocks.size());
        sha256_context ctx;
        sha256_init(&ctx);
        sha256_transf(&ctx, shifted.data() + off, 3);
        EXPECT_EQ(0u, ctx.hashed_len);
        EXPECT_EQ(0u, ctx.pending_len);
        Digest d{};
        sha256_noPad(&ctx, d.data());
        EXPECT_EQ(aligned, d) << off;
    }
}

// The bit length fills the standard's 64-bit field: from 512 MiB on its
// upper word is no longer zero. Counts set directly stand in for gigabytes
// of input; the expected value is the final block padded by hand.
TEST(Sha256, LengthFieldBeyond512MiB)
{
    // 0x1FFFFFC0 + 63 bytes is the last length whose bit count fits 32 bits (0xFFFFFFF8);
    // 0x20000000 bytes is the first that does not. 60 pending bytes also push the length into a
    // second block.
    struct Case {
        uint32_t hashed;
        uint32_t pending;
    } cases[] = {{0x1FFFFFC0u, 63}, {0x20000000u, 0}, {0x20000000u, 60}, {0xFFFFFFC0u, 5}};
    std::mt19937 rng(13);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.hashed);
        const Bytes tail = RandomBytes(rng, c.pending);
        sha256_context ctx;
        sha256_init(&ctx);
        // Only the count changes and the state stays initial, so CompressFromH0 over the padded
        // tail must agree. The counts set here are multiples of 64, as whole blocks would leave
        // them.
        ctx.hashed_len = c.hashed;
        sha256_update(&ctx, tail.data(), c.pending);
        Digest got{};
        sha256_final(&ctx, got.data());

        const uint64_t total = uint64_t{c.hashed} + c.pending;
        EXPECT_EQ(CompressFromH0(PadByHand(tail, total)), got);
    }
}

TEST(Sha256, AgreesWithOpenSslOnRandomLengths)
{
    std::mt19937 rng(2024);
    std::uniform_int_distribution<size_t> small(0, 4096);
    std::uniform_int_distribution<size_t> large(4096, 4u << 20);
    for (int i = 0; i < 24; ++i) {
        // The first 18 lengths are at most 4 KiB; the last 6 go up to 4 MiB.
        const size_t len = i < 18 ? small(rng) : large(rng);
        SCOPED_TRACE(len);
        const Bytes msg = RandomBytes(rng, len);
        EXPECT_EQ(OpenSsl(msg), OneShot(msg));
    }
}

}  // namespace

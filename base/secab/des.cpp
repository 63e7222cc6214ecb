#include "base/secab/des.h"

#include <cstring>

// The cipher runs on two 32-bit halves. Each half is kept rotated right by 3 bits between
// the initial and the final permutation: then the eight 6-bit groups of the expansion E sit
// in the low six bits of the bytes of the half (groups 0, 2, 4, 6) and of the half rotated
// left by 4 (groups 1, 3, 5, 7), so a round is eight byte-indexed lookups in tables that
// combine each S-box with the permutation P, already rotated the same way. The round keys
// are stored in that byte layout.

namespace {

constexpr int kRounds = 16;
constexpr int kBlock = 8;

// FIPS 46-3 tables; bit numbers count from 1 at the most significant bit.
constexpr uint8_t kPc1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18,
                              10, 2,  59, 51, 43, 35, 27, 19, 11, 3,  60, 52, 44, 36,
                              63, 55, 47, 39, 31, 23, 15, 7,  62, 54, 46, 38, 30, 22,
                              14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};

constexpr uint8_t kPc2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,
                              26, 8,  16, 7,  27, 20, 13, 2,  41, 52, 31, 37, 47, 55, 30, 40,
                              51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};

constexpr uint8_t kShifts[kRounds] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};

constexpr uint8_t kP[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                            2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};

constexpr uint8_t kSbox[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8, 3, 10, 6, 12, 5,  9,  0,  7,  0,  15, 7,  4,  14, 2,
     13, 1,  10, 6, 12, 11, 9,  5, 3, 8,  4, 1,  14, 8,  13, 6,  2,  11, 15, 12, 9,  7,
     3,  10, 5,  0, 15, 12, 8,  2, 4, 9,  1, 7,  5,  11, 3,  14, 10, 0,  6,  13},
    {15, 1,  8,  14, 6,  11, 3,  4, 9,  7,  2, 13, 12, 0,  5,  10, 3,  13, 4,  7, 15, 2,
     8,  14, 12, 0,  1,  10, 6,  9, 11, 5,  0, 14, 7,  11, 10, 4,  13, 1,  5,  8, 12, 6,
     9,  3,  2,  15, 13, 8,  10, 1, 3,  15, 4, 2,  11, 6,  7,  12, 0,  5,  14, 9},
    {10, 0,  9,  14, 6, 3,  15, 5,  1,  13, 12, 7, 11, 4,  2,  8,  13, 7, 0,  9, 3, 4,
     6,  10, 2,  8,  5, 14, 12, 11, 15, 1,  13, 6, 4,  9,  8,  15, 3,  0, 11, 1, 2, 12,
     5,  10, 14, 7,  1, 10, 13, 0,  6,  9,  8,  7, 4,  15, 14, 3,  11, 5, 2,  12},
    {7, 13, 14, 3, 0, 6,  9, 10, 1,  2, 8,  5, 11, 12, 4,  15, 13, 8,  11, 5, 6, 15,
     0, 3,  4,  7, 2, 12, 1, 10, 14, 9, 10, 6, 9,  0,  12, 11, 7,  13, 15, 1, 3, 14,
     5, 2,  8,  4, 3, 15, 0, 6,  10, 1, 13, 8, 9,  4,  5,  11, 12, 7,  2,  14},
    {2,  12, 4, 1,  7,  10, 11, 6, 8, 5,  3, 15, 13, 0,  14, 9,  14, 11, 2,  12, 4,  7,
     13, 1,  5, 0,  15, 10, 3,  9, 8, 6,  4, 2,  1,  11, 10, 13, 7,  8,  15, 9,  12, 5,
     6,  3,  0, 14, 11, 8,  12, 7, 1, 14, 2, 13, 6,  15, 0,  9,  10, 4,  5,  3},
    {12, 1,  10, 15, 9,  2,  6, 8,  0, 13, 3,  4,  14, 7,  5, 11, 10, 15, 4, 2, 7, 12,
     9,  5,  6,  1,  13, 14, 0, 11, 3, 8,  9,  14, 15, 5,  2, 8,  12, 3,  7, 0, 4, 10,
     1,  13, 11, 6,  4,  3,  2, 12, 9, 5,  15, 10, 11, 14, 1, 7,  6,  0,  8, 13},
    {4, 11, 2,  14, 15, 0,  8,  13, 3, 12, 9,  7, 5,  10, 6,  1,  13, 0,  11, 7,  4, 9,
     1, 10, 14, 3,  5,  12, 2,  15, 8, 6,  1,  4, 11, 13, 12, 3,  7,  14, 10, 15, 6, 8,
     0, 5,  9,  2,  6,  11, 13, 8,  1, 4,  10, 7, 9,  5,  0,  15, 14, 2,  3,  12},
    {13, 2, 8,  4, 6, 15, 11, 1,  10, 9,  3, 14, 5,  0,  12, 7,  1,  15, 13, 8, 10, 3,
     7,  4, 12, 5, 6, 11, 0,  14, 9,  2,  7, 11, 4,  1,  9,  12, 14, 2,  0,  6, 10, 13,
     15, 3, 5,  8, 2, 1,  14, 7,  4,  10, 8, 13, 15, 12, 9,  0,  3,  5,  6,  11},
};

constexpr uint32_t Rol(uint32_t v, int n) {
    return (v << n) | (v >> (32 - n));
}
constexpr uint32_t Ror(uint32_t v, int n) {
    return (v >> n) | (v << (32 - n));
}

// Every row of every S-box is a permutation of 0..15: catches a mistyped entry.
constexpr bool SboxRowsArePermutations() {
    for (const auto &box : kSbox) {
        for (int row = 0; row < 4; ++row) {
            unsigned seen = 0;
            for (int col = 0; col < 16; ++col) {
                seen |= 1u << box[row * 16 + col];
            }
            if (seen != 0xffffu) {
                return false;
            }
        }
    }
    return true;
}
static_assert(SboxRowsArePermutations(), "S-box table mistyped");

struct SpTables {
    uint32_t box[8][64];
};

// box[i][v]: S-box i applied to the 6-bit group v, placed in its nibble, permuted by P and
// rotated into the working layout of the halves.
constexpr SpTables MakeSpTables() {
    SpTables sp{};
    for (int i = 0; i < 8; ++i) {
        for (int v = 0; v < 64; ++v) {
            const int row = ((v >> 4) & 2) | (v & 1);
            const int col = (v >> 1) & 0xf;
            const uint32_t s = static_cast<uint32_t>(kSbox[i][row * 16 + col]) << (28 - 4 * i);
            uint32_t p = 0;
            for (int j = 0; j < 32; ++j) {
                p |= ((s >> (32 - kP[j])) & 1u) << (31 - j);
            }
            sp.box[i][v] = Ror(p, 3);
        }
    }
    return sp;
}

constexpr SpTables kSp = MakeSpTables();

inline uint32_t LoadBe32(const uint8_t *p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

inline void StoreBe32(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// Exchanges the bits of a selected by mask << shift with the bits of b selected by mask.
inline void DeltaSwap(uint32_t &a, uint32_t &b, int shift, uint32_t mask) {
    const uint32_t t = ((a >> shift) ^ b) & mask;
    b ^= t;
    a ^= t << shift;
}

// The initial permutation as five exchanges of bit groups between the halves; each exchange
// is its own inverse, so the final permutation runs them backwards.
inline void InitialPermutation(uint32_t &l, uint32_t &r) {
    DeltaSwap(l, r, 4, 0x0f0f0f0fu);
    DeltaSwap(l, r, 16, 0x0000ffffu);
    DeltaSwap(r, l, 2, 0x33333333u);
    DeltaSwap(r, l, 8, 0x00ff00ffu);
    DeltaSwap(l, r, 1, 0x55555555u);
}

inline void FinalPermutation(uint32_t &l, uint32_t &r) {
    DeltaSwap(l, r, 1, 0x55555555u);
    DeltaSwap(r, l, 8, 0x00ff00ffu);
    DeltaSwap(r, l, 2, 0x33333333u);
    DeltaSwap(l, r, 16, 0x0000ffffu);
    DeltaSwap(l, r, 4, 0x0f0f0f0fu);
}

// The cipher function f on a rotated half with one round's two key words.
inline uint32_t Feistel(uint32_t r, const uint32_t *k) {
    uint32_t w = r ^ k[0];
    uint32_t f = kSp.box[0][(w >> 24) & 0x3f] ^ kSp.box[2][(w >> 16) & 0x3f] ^
                 kSp.box[4][(w >> 8) & 0x3f] ^ kSp.box[6][w & 0x3f];
    w = Rol(r, 4) ^ k[1];
    f ^= kSp.box[1][(w >> 24) & 0x3f] ^ kSp.box[3][(w >> 16) & 0x3f] ^ kSp.box[5][(w >> 8) & 0x3f] ^
         kSp.box[7][w & 0x3f];
    return f;
}

// Runs n consecutive 8-byte blocks through the 16 rounds of the schedule side by side, so
// the rounds of independent blocks overlap in the processor; in and out may coincide.
template <int n>
inline void CryptBlocks(const uint32_t *subkeys, const uint8_t *in, uint8_t *out) {
    uint32_t l[n];
    uint32_t r[n];
    for (int b = 0; b < n; ++b) {
        l[b] = LoadBe32(in + b * kBlock);
        r[b] = LoadBe32(in + b * kBlock + 4);
        InitialPermutation(l[b], r[b]);
        l[b] = Ror(l[b], 3);
        r[b] = Ror(r[b], 3);
    }
    for (int round = 0; round < kRounds; round += 2) {
        for (int b = 0; b < n; ++b) {
            l[b] ^= Feistel(r[b], subkeys + 2 * round);
        }
        for (int b = 0; b < n; ++b) {
            r[b] ^= Feistel(l[b], subkeys + 2 * round + 2);
        }
    }
    // The last round does not exchange the halves: the output block is R16 L16.
    for (int b = 0; b < n; ++b) {
        l[b] = Rol(l[b], 3);
        r[b] = Rol(r[b], 3);
        FinalPermutation(r[b], l[b]);
        StoreBe32(out + b * kBlock, r[b]);
        StoreBe32(out + b * kBlock + 4, l[b]);
    }
}

// Four blocks side by side run about twice as fast as one on x86-64; eight need more
// registers than there are and run slower again.
constexpr int kLanes = 4;

void CryptRun(const uint32_t *subkeys, const uint8_t *in, int32_t blocks, uint8_t *out) {
    int32_t i = 0;
    for (; i + kLanes <= blocks; i += kLanes) {
        CryptBlocks<kLanes>(subkeys, in + i * kBlock, out + i * kBlock);
    }
    for (; i < blocks; ++i) {
        CryptBlocks<1>(subkeys, in + i * kBlock, out + i * kBlock);
    }
}

}  // namespace

int32_t DesSetKey(DesCtx *ctx, const uint8_t *key) {
    if (ctx == nullptr || key == nullptr) {
        return -1;
    }
    uint64_t k = 0;
    for (int i = 0; i < kBlock; ++i) {
        k = (k << 8) | key[i];
    }
    // Permuted choice 1 drops the parity bits and splits the key into C (high) and D.
    uint64_t cd = 0;
    for (uint8_t bit : kPc1) {
        cd = (cd << 1) | ((k >> (64 - bit)) & 1u);
    }
    uint32_t c = static_cast<uint32_t>(cd >> 28);
    uint32_t d = static_cast<uint32_t>(cd & 0x0fffffffu);
    for (int round = 0; round < kRounds; ++round) {
        const int s = kShifts[round];
        c = ((c << s) | (c >> (28 - s))) & 0x0fffffffu;
        d = ((d << s) | (d >> (28 - s))) & 0x0fffffffu;
        cd = (static_cast<uint64_t>(c) << 28) | d;
        uint32_t group[8] = {};
        for (int j = 0; j < 48; ++j) {
            const uint32_t bit = static_cast<uint32_t>((cd >> (56 - kPc2[j])) & 1u);
            group[j / 6] |= bit << (5 - j % 6);
        }
        ctx->encrypt_subkeys[2 * round] =
            (group[0] << 24) | (group[2] << 16) | (group[4] << 8) | group[6];
        ctx->encrypt_subkeys[2 * round + 1] =
            (group[1] << 24) | (group[3] << 16) | (group[5] << 8) | group[7];
    }
    for (int round = 0; round < kRounds; ++round) {
        ctx->decrypt_subkeys[2 * round] = ctx->encrypt_subkeys[2 * (kRounds - 1 - round)];
        ctx->decrypt_subkeys[2 * round + 1] = ctx->encrypt_subkeys[2 * (kRounds - 1 - round) + 1];
    }
    return 0;
}

int32_t DesEncrypt(const DesCtx *ctx, const uint8_t *in, int32_t inlen, uint8_t *out,
                   int32_t *outlen) {
    if (ctx == nullptr || in == nullptr || out == nullptr || outlen == nullptr) {
        return -1;
    }
    // A negative length, or one whose padded length does not fit the result, has no output.
    if (inlen < 0 || inlen > INT32_MAX - kBlock) {
        return -1;
    }
    const int32_t blocks = inlen / kBlock;
    const int32_t rest = inlen % kBlock;
    CryptRun(ctx->encrypt_subkeys, in, blocks, out);
    // The tail is copied out before the last block is written, since out may be in.
    uint8_t last[kBlock];
    memcpy(last, in + blocks * kBlock, static_cast<size_t>(rest));
    memset(last + rest, kBlock - rest, static_cast<size_t>(kBlock - rest));
    CryptBlocks<1>(ctx->encrypt_subkeys, last, out + blocks * kBlock);
    *outlen = (blocks + 1) * kBlock;
    return 0;
}

int32_t DesDecrypt(const DesCtx *ctx, const uint8_t *in, int32_t inlen, uint8_t *out,
                   int32_t *outlen) {
    if (ctx == nullptr || in == nullptr || out == nullptr || outlen == nullptr) {
        return -1;
    }
    if (inlen < kBlock || inlen % kBlock != 0) {
        return -1;
    }
    const int32_t blocks = inlen / kBlock;
    CryptRun(ctx->decrypt_subkeys, in, blocks - 1, out);
    uint8_t last[kBlock];
    CryptBlocks<1>(ctx->decrypt_subkeys, in + (blocks - 1) * kBlock, last);
    const int pad = last[kBlock - 1];
    if (pad < 1 || pad > kBlock) {
        return -1;
    }
    for (int i = kBlock - pad; i < kBlock; ++i) {
        if (last[i] != pad) {
            return -1;
        }
    }
    memcpy(out + (blocks - 1) * kBlock, last, static_cast<size_t>(kBlock - pad));
    *outlen = inlen - pad;
    return 0;
}

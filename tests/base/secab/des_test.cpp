/*
 * Checks the DES functions, which encipher each 8-byte block independently and complete the last
 * one with padding bytes that hold their own count. Most tests build a context with ContextFor,
 * encipher through Encrypt and call DesDecrypt directly, so that refused input can be examined
 * too. Expected results come from published answers, from properties of the cipher such as weak
 * keys and reversed round keys, and from the openssl command where it can run DES. Since padding
 * is always added, even whole-block input grows by one block, and many sizes below follow from
 * that.
 */
#include "base/secab/des.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Takes two digits per byte and drops an unpaired last digit: "ABC" gives the single byte AB. Text
// that is not hexadecimal can make std::stoul throw.
Bytes FromHex(const std::string &hex) {
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

std::string ToHex(const uint8_t *p, size_t n) {
    // Upper case matters, because results are compared as strings with the upper-case constants in
    // these tests.
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 0xf];
    }
    return s;
}

DesCtx ContextFor(const Bytes &key) {
    DesCtx ctx;
    memset(&ctx, 0, sizeof ctx);
    // EXPECT is used because the fatal ASSERT macros work only in functions returning void. After
    // a failure the caller therefore still gets a context, zeroed above rather than indeterminate.
    EXPECT_EQ(DesSetKey(&ctx, key.data()), 0);
    return ctx;
}

// Returns the ciphertext including its padding. Padding adds 1 to 8 bytes, so 8 spare bytes are
// enough: 13 bytes of input get a 21-byte buffer, which is then cut to the 16 bytes reported.
Bytes Encrypt(const DesCtx &ctx, const Bytes &plain) {
    // An empty vector may have no storage at all, and a null input is refused.
    Bytes in = plain;
    in.push_back(0);
    Bytes out(plain.size() + 8);
    int32_t outlen = -1;
    EXPECT_EQ(DesEncrypt(&ctx, in.data(), static_cast<int32_t>(plain.size()), out.data(), &outlen),
              0);
    // outlen starts at -1, so a call that fails without setting it gives an empty result instead
    // of a huge size from the cast.
    out.resize(static_cast<size_t>(outlen < 0 ? 0 : outlen));
    return out;
}

// Published single-block answers: the classic worked example, entries of the variable-
// plaintext and variable-key tables (key bits outside the parity bits, all other bits zero),
// the permutation and substitution tests, the all-zero and all-one blocks, and the three
// blocks of the ECB example "Now is the time for all ".
struct KnownAnswer {
    // Each string is 16 hex digits, one 8-byte key or block.
    const char *key;
    const char *plain;
    const char *cipher;
};

// The low bit of each key byte is its parity bit, so 0101010101010101 is a key whose 56 effective
// bits are all zero. The rows of zero bytes and of FF bytes have even parity and must still be
// accepted, as ContextFor expects success.
constexpr KnownAnswer kKnownAnswers[] = {
    {"133457799BBCDFF1", "0123456789ABCDEF", "85E813540F0AB405"},
    {"0101010101010101", "8000000000000000", "95F8A5E5DD31D900"},
    {"0101010101010101", "4000000000000000", "DD7F121CA5015619"},
    {"0101010101010101", "2000000000000000", "2E8653104F3834EA"},
    {"0101010101010101", "1000000000000000", "4BD388FF6CD81D4F"},
    {"0101010101010101", "0800000000000000", "20B9E767B2FB1456"},
    {"0101010101010101", "0400000000000000", "55579380D77138EF"},
    {"0101010101010101", "0200000000000000", "6CC5DEFAAF04512F"},
    {"0101010101010101", "0100000000000000", "0D9F279BA5D87260"},
    {"0101010101010101", "0080000000000000", "D9031B0271BD5A0A"},
    {"0101010101010101", "0040000000000000", "424250B37C3DD951"},
    {"0101010101010101", "0020000000000000", "B8061B7ECD9A21E5"},
    {"0101010101010101", "0010000000000000", "F15D0F286B65BD28"},
    {"0101010101010101", "0008000000000000", "ADD0CC8D6E5DEBA1"},
    {"0101010101010101", "0004000000000000", "E6D5F82752AD63D1"},
    {"0101010101010101", "0002000000000000", "ECBFE3BD3F591A5E"},
    {"0101010101010101", "0001000000000000", "F356834379D165CD"},
    {"0101010101010101", "0000800000000000", "2B9F982F20037FA9"},
    {"0101010101010101", "0000000000000001", "166B40B44ABA4BD6"},
    {"8001010101010101", "0000000000000000", "95A8D72813DAA94D"},
    {"4001010101010101", "0000000000000000", "0EEC1487DD8C26D5"},
    {"2001010101010101", "0000000000000000", "7AD16FFB79C45926"},
    {"1001010101010101", "0000000000000000", "D3746294CA6A6CF3"},
    {"0801010101010101", "0000000000000000", "809F5F873C1FD761"},
    {"0401010101010101", "0000000000000000", "C02FAFFEC989D1FC"},
    {"0201010101010101", "0000000000000000", "4615AA1D33E72F10"},
    {"0180010101010101", "0000000000000000", "2055123350C00858"},
    {"0140010101010101", "0000000000000000", "DF3B99D6577397C8"},
    {"0120010101010101", "0000000000000000", "31FE17369B5288C9"},
    {"0110010101010101", "0000000000000000", "DFDD3CC64DAE1642"},
    {"0101010101010102", "0000000000000000", "869EFD7F9F265A09"},
    {"1046913489980131", "0000000000000000", "88D55E54F54C97B4"},
    {"1007103489988020", "0000000000000000", "0C0CC00C83EA48FD"},
    {"10071034C8980120", "0000000000000000", "83BC8EF3A6570183"},
    {"1046103489988020", "0000000000000000", "DF725DCAD94EA2E9"},
    {"7CA110454A1A6E57", "01A1D6D039776742", "690F5B0D9A26939B"},
    {"0131D9619DC1376E", "5CD54CA83DEF57DA", "7A389D10354BD271"},
    {"07A1133E4A0B2686", "0248D43806F67172", "868EBB51CAB4599A"},
    {"3849674C2602319E", "51454B582DDF440A", "7178876E01F19B2A"},
    {"04B915BA43FEB5B6", "42FD443059577FA2", "AF37FB421F8C4095"},
    {"0000000000000000", "0000000000000000", "8CA64DE9C1B123A7"},
    {"FFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFF", "7359B2163E4EDC58"},
    {"3000000000000000", "1000000000000001", "958E6E627A05557B"},
    {"1111111111111111", "1111111111111111", "F40379AB9E0EC533"},
    {"0123456789ABCDEF", "1111111111111111", "17668DFC7292532D"},
    {"1111111111111111", "0123456789ABCDEF", "8A5AE1F81AB8F2DD"},
    {"FEDCBA9876543210", "0123456789ABCDEF", "ED39D950FA74BCC4"},
    {"0E329232EA6D0D73", "8787878787878787", "0000000000000000"},
    {"0123456789ABCDEF", "4E6F772069732074", "3FA40E8A984D4815"},
    {"0123456789ABCDEF", "68652074696D6520", "6A271787AB8883F9"},
    {"0123456789ABCDEF", "666F7220616C6C20", "893D51EC4B563B53"},
};

TEST(Des, EnciphersPublishedKnownAnswersAndDeciphersThemBack) {
    for (const KnownAnswer &ka : kKnownAnswers) {
        SCOPED_TRACE(std::string("key ") + ka.key + " plain " + ka.plain);
        const DesCtx ctx = ContextFor(FromHex(ka.key));
        const Bytes plain = FromHex(ka.plain);
        const Bytes cipher = Encrypt(ctx, plain);
        // The 8 input bytes fill a block, so a second block of eight 08 bytes follows. Only the
        // first half of the ciphertext can be compared with the table.
        ASSERT_EQ(cipher.size(), 16u);
        EXPECT_EQ(ToHex(cipher.data(), 8), ka.cipher);
        Bytes back(16);
        int32_t backlen = -1;
        ASSERT_EQ(DesDecrypt(&ctx, cipher.data(), 16, back.data(), &backlen), 0);
        // Both blocks are deciphered, but the length excludes the 8 padding bytes.
        EXPECT_EQ(backlen, 8);
        EXPECT_EQ(ToHex(back.data(), 8), ka.plain);
    }
}

TEST(Des, EnciphersEveryWholeBlockOnItsOwn) {
    const DesCtx ctx = ContextFor(FromHex("0123456789ABCDEF"));
    const std::string text = "Now is the time for all ";
    const Bytes cipher = Encrypt(ctx, Bytes(text.begin(), text.end()));
    ASSERT_EQ(cipher.size(), 32u);
    // The 24 characters make three blocks plus one of padding, hence 32 bytes. The expected text
    // is the last three table rows joined; if blocks were chained, the second and third would
    // differ from their single-block answers.
    EXPECT_EQ(ToHex(cipher.data(), 24), "3FA40E8A984D48156A271787AB8883F9893D51EC4B563B53");
}

TEST(Des, IgnoresTheParityBitOfEveryKeyByte) {
    const Bytes key = FromHex("133457799BBCDFF1");
    Bytes flipped = key;
    for (uint8_t &b : flipped) {
        // Flips the lowest bit of each byte, for example 13 to 12 and 34 to 35, and so leaves the
        // 56 effective key bits alone.
        b ^= 1;
    }
    const DesCtx a = ContextFor(key);
    const DesCtx b = ContextFor(flipped);
    // Compares both complete schedules. The encryption below then ties the flipped key to a known
    // answer, so two equal but wrong schedules would not pass.
    EXPECT_EQ(memcmp(&a, &b, sizeof a), 0);
    EXPECT_EQ(ToHex(Encrypt(b, FromHex("0123456789ABCDEF")).data(), 8), "85E813540F0AB405");
}

TEST(Des, DecryptScheduleHoldsTheRoundKeysInReverseOrder) {
    const DesCtx ctx = ContextFor(FromHex("0131D9619DC1376E"));
    // The size also rules out padding bytes in the structure, so comparing whole contexts with
    // memcmp compares schedule words only.
    static_assert(sizeof(DesCtx) == 64 * sizeof(uint32_t), "two schedules of 32 words");
    for (int round = 0; round < 16; ++round) {
        // A round key takes two words, and only the pairs are reversed, not the words inside them.
        // Round 0 compares decrypt words 0 and 1 with encrypt words 30 and 31; round 15 compares
        // words 30 and 31 with 0 and 1.
        EXPECT_EQ(ctx.decrypt_subkeys[2 * round], ctx.encrypt_subkeys[30 - 2 * round]);
        EXPECT_EQ(ctx.decrypt_subkeys[2 * round + 1], ctx.encrypt_subkeys[31 - 2 * round]);
    }
    // Guards against a schedule that reads the same in both directions, for which the loop would
    // prove nothing about the order.
    EXPECT_NE(memcmp(ctx.encrypt_subkeys, ctx.decrypt_subkeys, sizeof ctx.encrypt_subkeys), 0);
}

TEST(Des, AcceptsWeakKeysWhoseEncryptionIsItsOwnInverse) {
    for (const char *hex :
         {"0101010101010101", "FEFEFEFEFEFEFEFE", "E0E0E0E0F1F1F1F1", "1F1F1F1F0E0E0E0E"}) {
        SCOPED_TRACE(hex);
        const DesCtx ctx = ContextFor(FromHex(hex));
        // A weak key gives sixteen identical round keys, so reversing their order changes nothing.
        // This is why a second encryption undoes the first.
        EXPECT_EQ(memcmp(ctx.encrypt_subkeys, ctx.decrypt_subkeys, sizeof ctx.encrypt_subkeys), 0);
        const Bytes plain = FromHex("0123456789ABCDEF");
        const Bytes once = Encrypt(ctx, plain);
        // Only the first block goes in again; the second holds the enciphered padding, not the
        // data.
        const Bytes twice = Encrypt(ctx, Bytes(once.begin(), once.begin() + 8));
        EXPECT_EQ(ToHex(twice.data(), 8), "0123456789ABCDEF");
    }
}

// The last output block must be the cipher of the tail completed with 8 - r bytes of value
// 8 - r: encrypting the explicitly padded input gives it as a whole block.
TEST(Des, PadsTheTailToAWholeBlock) {
    struct Case {
        int32_t inlen;
        int32_t outlen;
    };
    // The lengths cover empty input, exact multiples and partial tails. For example, 1455 is 181
    // blocks and 7 bytes, so a single padding byte gives 1456, while 16 gains a full block and
    // becomes 24.
    const Case cases[] = {{0, 8}, {1, 8}, {7, 8}, {8, 16}, {13, 16}, {16, 24}, {1455, 1456}};
    const DesCtx ctx = ContextFor(FromHex("7CA110454A1A6E57"));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.inlen);
        Bytes plain(static_cast<size_t>(c.inlen));
        for (size_t i = 0; i < plain.size(); ++i) {
            plain[i] = static_cast<uint8_t>(i * 37 + 11);
        }
        const Bytes cipher = Encrypt(ctx, plain);
        ASSERT_EQ(static_cast<int32_t>(cipher.size()), c.outlen);
        Bytes padded = plain;
        const uint8_t pad = static_cast<uint8_t>(c.outlen - c.inlen);
        // The first pad is the count and the second the value: 13 bytes get three bytes of 03, and
        // 8 bytes get eight of 08.
        padded.insert(padded.end(), pad, pad);
        const Bytes reference = Encrypt(ctx, padded);
        // The padded input already consists of whole blocks, so Encrypt adds one more. That extra
        // block is left out of the comparison.
        ASSERT_EQ(reference.size(), cipher.size() + 8);
        EXPECT_EQ(ToHex(cipher.data(), cipher.size()), ToHex(reference.data(), cipher.size()));
    }
}

TEST(Des, RoundTripRestoresBytesAndLength) {
    const DesCtx ctx = ContextFor(FromHex("0E329232EA6D0D73"));
    std::mt19937 rng(7);
    // Runs through every tail length from 0 to 7 with differing numbers of whole blocks before it.
    // The fixed seed above repeats the same bytes on each run.
    for (int32_t len = 0; len <= 80; ++len) {
        SCOPED_TRACE(len);
        Bytes plain(static_cast<size_t>(len));
        for (uint8_t &b : plain) {
            b = static_cast<uint8_t>(rng());
        }
        const Bytes cipher = Encrypt(ctx, plain);
        // The output buffer is as large as the ciphertext, since the plaintext length is known
        // only after the padding has been read. It is cut to backlen before the comparison.
        Bytes back(cipher.size());
        int32_t backlen = -1;
        ASSERT_EQ(DesDecrypt(&ctx, cipher.data(), static_cast<int32_t>(cipher.size()), back.data(),
                             &backlen),
                  0);
        ASSERT_EQ(backlen, len);
        back.resize(static_cast<size_t>(backlen));
        EXPECT_EQ(back, plain);
    }
}

TEST(Des, WorksInPlaceInBothDirections) {
    const DesCtx ctx = ContextFor(FromHex("3849674C2602319E"));
    for (int32_t len : {0, 5, 8, 13, 64, 1455}) {
        SCOPED_TRACE(len);
        Bytes plain(static_cast<size_t>(len));
        for (size_t i = 0; i < plain.size(); ++i) {
            plain[i] = static_cast<uint8_t>(255 - i);
        }
        const Bytes expected = Encrypt(ctx, plain);
        Bytes area = plain;
        // The buffer also receives the padding, so it needs up to 8 bytes more than the data. This
        // also gives the empty message real storage, so its pointer is not null.
        area.resize(plain.size() + 8);
        int32_t outlen = -1;
        ASSERT_EQ(DesEncrypt(&ctx, area.data(), len, area.data(), &outlen), 0);
        ASSERT_EQ(outlen, static_cast<int32_t>(expected.size()));
        area.resize(static_cast<size_t>(outlen));
        EXPECT_EQ(area, expected);
        // outlen is passed by value as the input length and by address for the result, so the call
        // has its own copy of the length before it overwrites the variable.
        ASSERT_EQ(DesDecrypt(&ctx, area.data(), outlen, area.data(), &outlen), 0);
        ASSERT_EQ(outlen, len);
        area.resize(static_cast<size_t>(outlen));
        EXPECT_EQ(area, plain);
    }
}

TEST(Des, DecryptRejectsLengthsThatAreNotWholeBlocks) {
    const DesCtx ctx = ContextFor(FromHex("0123456789ABCDEF"));
    Bytes in(32, 0x5A);
    Bytes out(32);
    // Zero is refused because even an empty message enciphers to one block. The value -8 shows
    // that being a multiple of 8 is not enough: the length must also be positive.
    for (int32_t len : {0, 1, 7, 12, 15, 17, -8}) {
        SCOPED_TRACE(len);
        int32_t outlen = 0;
        EXPECT_EQ(DesDecrypt(&ctx, in.data(), len, out.data(), &outlen), -1);
    }
}

// A final block that deciphers to these bytes carries no valid padding.
TEST(Des, DecryptRejectsBadPadding) {
    // Valid padding ends in a byte n from 1 to 8, and the last n bytes all equal n. The entries
    // break the range or the equality, including at the farthest byte that has to be checked.
    const char *const bad_blocks[] = {
        "4142434445464700",  // count 0
        "4142434445464709",  // count 9 exceeds the block
        "41424344454603FF",  // count 255
        "4142434445030302",  // count 2, but the byte before it is not 2
        "4142434445020303",  // count 3, but 03 03 is preceded by 02
        "0808080808080807",  // count 7 with an 08 among the last seven
        "0708080808080808",  // count 8 with a 07 first
    };
    const DesCtx ctx = ContextFor(FromHex("0123456789ABCDEF"));
    for (const char *hex : bad_blocks) {
        SCOPED_TRACE(hex);
        // Prefix one good block so that the bad one is deciphered as the last of two.
        const Bytes plain = FromHex(std::string("0011223344556677") + hex);
        const Bytes cipher = Encrypt(ctx, plain);  // the padding block is appended
        Bytes out(16);
        int32_t outlen = 0;
        // The ciphertext has 24 bytes. Passing 16 leaves off the valid padding block, so the bad
        // block becomes the last one.
        EXPECT_EQ(DesDecrypt(&ctx, cipher.data(), 16, out.data(), &outlen), -1);
        // The bad block can also be deciphered alone, because no block depends on the one before
        // it.
        EXPECT_EQ(DesDecrypt(&ctx, cipher.data() + 8, 8, out.data(), &outlen), -1);
    }
}

TEST(Des, AcceptsEveryValidPaddingCount) {
    const DesCtx ctx = ContextFor(FromHex("0123456789ABCDEF"));
    for (int pad = 1; pad <= 8; ++pad) {
        SCOPED_TRACE(pad);
        Bytes block(8, 0x41);
        // Writes the padding by hand: for pad 3 the block is five bytes of 41 and three of 03.
        // Deciphering only this block must then report 5 bytes, and for pad 8 it must report 0.
        memset(block.data() + 8 - pad, pad, static_cast<size_t>(pad));
        const Bytes cipher = Encrypt(ctx, block);
        Bytes out(8, 0);
        int32_t outlen = -1;
        ASSERT_EQ(DesDecrypt(&ctx, cipher.data(), 8, out.data(), &outlen), 0);
        EXPECT_EQ(outlen, 8 - pad);
        EXPECT_EQ(Bytes(out.begin(), out.begin() + outlen),
                  Bytes(block.begin(), block.end() - pad));
    }
}

TEST(Des, RejectsNullPointers) {
    DesCtx ctx = ContextFor(FromHex("0123456789ABCDEF"));
    const Bytes key = FromHex("0123456789ABCDEF");
    uint8_t in[16] = {};
    uint8_t out[16] = {};
    int32_t outlen = 0;
    // Each call nulls one pointer and keeps the others valid, so every pointer parameter is tried
    // on its own. The lengths are whole blocks and are no reason for refusal.
    EXPECT_EQ(DesSetKey(nullptr, key.data()), -1);
    EXPECT_EQ(DesSetKey(&ctx, nullptr), -1);
    EXPECT_EQ(DesEncrypt(nullptr, in, 8, out, &outlen), -1);
    EXPECT_EQ(DesEncrypt(&ctx, nullptr, 8, out, &outlen), -1);
    EXPECT_EQ(DesEncrypt(&ctx, in, 8, nullptr, &outlen), -1);
    EXPECT_EQ(DesEncrypt(&ctx, in, 8, out, nullptr), -1);
    EXPECT_EQ(DesDecrypt(nullptr, in, 16, out, &outlen), -1);
    EXPECT_EQ(DesDecrypt(&ctx, nullptr, 16, out, &outlen), -1);
    EXPECT_EQ(DesDecrypt(&ctx, in, 16, nullptr, &outlen), -1);
    EXPECT_EQ(DesDecrypt(&ctx, in, 16, out, nullptr), -1);
}

// Such lengths have no padded length within the result type; the buffers are never touched.
TEST(Des, EncryptRejectsNegativeAndOverflowingLengths) {
    const DesCtx ctx = ContextFor(FromHex("0123456789ABCDEF"));
    uint8_t in[8] = {};
    uint8_t out[8] = {};
    // INT32_MAX - 7 is 2147483640, a multiple of 8, so a full padding block would bring it to
    // 2147483648, one more than int32_t can hold. It is the smallest length that overflows; one
    // byte less would pad to 2147483640.
    for (int32_t len : {-1, -8, INT32_MIN, INT32_MAX - 7, INT32_MAX}) {
        SCOPED_TRACE(len);
        int32_t outlen = 0;
        EXPECT_EQ(DesEncrypt(&ctx, in, len, out, &outlen), -1);
    }
}

// --- Against the openssl command -----------------------------------------------------------

class TempDir {
  public:
    TempDir() {
        const char *base = getenv("TMPDIR");
        std::string tmpl =
            std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/des_test.XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        // mkdtemp replaces the X characters in place, so it needs a writable, terminated copy of
        // the template. On failure path_ stays empty, which the user of the class must check and
        // which makes the destructor remove nothing.
        if (mkdtemp(buf.data()) != nullptr) {
            path_ = buf.data();
        }
    }
    ~TempDir() {
        if (!path_.empty()) {
            std::system(("rm -rf '" + path_ + "'").c_str());
        }
    }
    // The object owns its directory; a copy would delete it while the other object still used it.
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }

  private:
    std::string path_;
};

// The stream is closed when the function returns, so the data is written out before a command
// started afterwards reads the file.
void WriteFile(const std::string &path, const Bytes &data) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
}

// Returns false only if the file cannot be opened. An empty file succeeds and leaves data empty.
bool ReadFile(const std::string &path, Bytes *data) {
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        return false;
    }
    data->assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    return true;
}

// The openssl options that make "enc -des-ecb" work here (OpenSSL 3 keeps DES in its
// legacy provider), or null when no variant reproduces a known answer.
const char *OpensslDesOptions(const std::string &dir) {
    // A build that does not know the provider options exits with an error, and the plain form is
    // tried next. The entries are string literals, so the returned pointer remains valid after
    // this array is gone.
    const char *const variants[] = {"-provider legacy -provider default", ""};
    const std::string in = dir + "/probe.in";
    const std::string out = dir + "/probe.out";
    WriteFile(in, FromHex("0123456789ABCDEF"));
    for (const char *opts : variants) {
        // With -nopad the 8-byte probe yields exactly one block, which can be compared directly
        // with the first known answer.
        const std::string cmd = "openssl enc -des-ecb -nopad -K 133457799BBCDFF1 " +
                                std::string(opts) + " -in " + in + " -out " + out +
                                " >/dev/null 2>&1";
        Bytes got;
        // The exit status alone is not trusted: the output must also match. It is read only after
        // the command has succeeded.
        if (std::system(cmd.c_str()) == 0 && ReadFile(out, &got) &&
            ToHex(got.data(), got.size()) == "85E813540F0AB405") {
            return opts;
        }
    }
    return nullptr;
}

TEST(Des, MatchesOpensslOnRandomKeysAndMessages) {
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const char *opts = OpensslDesOptions(dir.path());
    if (opts == nullptr) {
        GTEST_SKIP() << "the openssl command cannot encipher DES-ECB here (missing, or OpenSSL "
                        "3 without its legacy provider); the comparison is skipped";
    }

    constexpr int kCases = 300;
    constexpr uint32_t kSeed = 0x5eed0de5;
    // The fixed seed makes a failing case repeatable. Key, length and message are drawn from the
    // same generator in that order, so changing the order changes all later cases.
    std::mt19937 rng(kSeed);
    std::uniform_int_distribution<int> length(0, 1455);
    std::vector<Bytes> keys(kCases);
    std::vector<Bytes> plains(kCases);
    // One shell runs every case, so the test pays for one system() call.
    std::string script;
    for (int i = 0; i < kCases; ++i) {
        keys[i].resize(8);
        for (uint8_t &b : keys[i]) {
            b = static_cast<uint8_t>(rng());
        }
        plains[i].resize(static_cast<size_t>(length(rng)));
        for (uint8_t &b : plains[i]) {
            b = static_cast<uint8_t>(rng());
        }
        const std::string base = dir.path() + "/" + std::to_string(i);
        WriteFile(base + ".in", plains[i]);
        // Without -nopad, openssl adds its own padding, so the comparison covers the padding as
        // well as the cipher. The exit after a failed command is needed because the script would
        // otherwise report only the status of its last line.
        script += "openssl enc -des-ecb -K " + ToHex(keys[i].data(), 8) + " " + opts + " -in " +
                  base + ".in -out " + base + ".out || exit 1\n";
    }
    WriteFile(dir.path() + "/run.sh", Bytes(script.begin(), script.end()));
    ASSERT_EQ(std::system(("sh " + dir.path() + "/run.sh >/dev/null 2>&1").c_str()), 0);

    for (int i = 0; i < kCases; ++i) {
        SCOPED_TRACE("case " + std::to_string(i) + " of seed " + std::to_string(kSeed) + ", key " +
                     ToHex(keys[i].data(), 8) + ", length " + std::to_string(plains[i].size()));
        Bytes expected;
        ASSERT_TRUE(ReadFile(dir.path() + "/" + std::to_string(i) + ".out", &expected));
        const DesCtx ctx = ContextFor(keys[i]);
        const Bytes cipher = Encrypt(ctx, plains[i]);
        ASSERT_EQ(cipher, expected);
        Bytes back(cipher.size());
        int32_t backlen = -1;
        // Deciphers the bytes openssl produced, so decryption is checked against foreign
        // ciphertext and its padding.
        ASSERT_EQ(DesDecrypt(&ctx, expected.data(), static_cast<int32_t>(expected.size()),
                             back.data(), &backlen),
                  0);
        back.resize(static_cast<size_t>(backlen));
        ASSERT_EQ(back, plains[i]);
    }
}

}  // namespace

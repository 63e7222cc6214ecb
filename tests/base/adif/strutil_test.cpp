#include "base/adif/strutil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// The result is the number of bytes decoded or an error code. Pairs ahead of a bad digit are
// already written when the error is returned, so the bytes list may be non-empty for a failing
// case.
struct HexCase {
    const char *text;
    int32_t result;
    std::vector<uint8_t> bytes;  // the bytes written, also on failure
};

TEST(AsciiToBin, DecodesPairsHighHalfFirst) {
    const HexCase cases[] = {
        {"0a1B", 2, {0x0A, 0x1B}},
        {"abc", 1, {0xAB}},
        {"00FFff7e", 4, {0x00, 0xFF, 0xFF, 0x7E}},
        {"9", 0, {}},
        {"0g", ASCII_TO_BIN_BAD_DIGIT, {}},
        {"12 4", ASCII_TO_BIN_BAD_DIGIT, {0x12}},
        {"1234G", 2, {0x12, 0x34}},  // the odd last character is dropped unread
        {"abXd", ASCII_TO_BIN_BAD_DIGIT, {0xAB}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        int32_t len = static_cast<int32_t>(strlen(c.text));
        // Exactly the room the caller must provide, so the sanitizer sees any overrun.
        std::vector<uint8_t> out(std::max<size_t>(static_cast<size_t>(len / 2), 1));
        // Not a possible byte count, so a length that was left untouched can be told from one that
        // was written.
        int32_t binlen = -7;
        // The buffer has at least one byte because the data pointer of an empty vector may be
        // null, and a null target is refused with -1. The text "9" has len / 2 = 0 and would
        // otherwise hit that instead of returning 0.
        uint8_t *dst = out.data();
        EXPECT_EQ(ascii_to_bin(c.text, len, dst, &binlen), c.result);
        if (c.result >= 0) {
            EXPECT_EQ(binlen, c.result);
        } else {
            EXPECT_EQ(binlen, -7) << "a failed decode leaves the length alone";
        }
        // Also runs after a failure: "12 4" stores 0x12 from its first pair, then stops at the
        // blank in the second.
        for (size_t i = 0; i < c.bytes.size(); ++i) {
            EXPECT_EQ(dst[i], c.bytes[i]) << "byte " << i;
        }
    }
}

TEST(AsciiToBin, LengthTargetIsOptional) {
    uint8_t out[2] = {};
    EXPECT_EQ(ascii_to_bin("C0DE", 4, out, nullptr), 2);
    EXPECT_EQ(out[0], 0xC0);
    EXPECT_EQ(out[1], 0xDE);
}

TEST(AsciiToBin, ReadsOnlyTheGivenLength) {
    uint8_t out[1] = {};
    // The two characters after the given length are no hex digits, so reading on would turn the
    // result into an error.
    EXPECT_EQ(ascii_to_bin("12zz", 2, out, nullptr), 1);
    EXPECT_EQ(out[0], 0x12);
}

TEST(AsciiToBin, RejectsNullAndEmptyArguments) {
    uint8_t out[4] = {};
    int32_t binlen = 0;
    EXPECT_EQ(ascii_to_bin(nullptr, 4, out, &binlen), -1);
    EXPECT_EQ(ascii_to_bin("1234", 0, out, &binlen), -1);
    EXPECT_EQ(ascii_to_bin("1234", -3, out, &binlen), -1);
    EXPECT_EQ(ascii_to_bin("1234", 4, nullptr, &binlen), -1);
    // Refused calls leave the length target as it was.
    EXPECT_EQ(binlen, 0);
}

TEST(TranC2c, GivesUpperCaseDigitOrZero) {
    const char *digits = "0123456789ABCDEF";
    for (int32_t v = 0; v < 16; ++v) {
        EXPECT_EQ(tran_c2c(v), digits[v]);
    }
    // Values outside 0 to 15 fall back to '0', so the result alone does not tell them from a real
    // zero.
    EXPECT_EQ(tran_c2c(16), '0');
    EXPECT_EQ(tran_c2c(-1), '0');
    EXPECT_EQ(tran_c2c(255), '0');
}

// Straight from the definition: length - 1 of the longest proper border, -1 for none.
std::vector<int32_t> brute_fail(const std::string &p, bool reverse) {
    std::string s = reverse ? std::string(p.rbegin(), p.rend()) : p;
    std::vector<int32_t> f(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        int32_t best = -1;
        // Compares the first k characters with the k characters ending at i. Stopping at k = i
        // keeps the border shorter than the prefix itself, and since k rises, the last match is
        // the longest. For "abab" at i = 3 only k = 2 matches, which gives 1.
        for (size_t k = 1; k <= i; ++k) {
            if (s.compare(0, k, s, i + 1 - k, k) == 0) {
                best = static_cast<int32_t>(k) - 1;
            }
        }
        f[i] = best;
    }
    return f;
}

TEST(KmpFailFunc, MatchesTheBorderDefinition) {
    const char *patterns[] = {"a", "aaaa", "abab", "abcabd", "aabaaab", "\r\n\r\n", "abcxabcy"};
    for (const char *p : patterns) {
        for (bool reverse : {false, true}) {
            SCOPED_TRACE(std::string(p) + (reverse ? " reversed" : ""));
            std::string s(p);
            // Filled with 99, larger than any entry these short patterns can have, so an entry
            // that was never written shows up as a mismatch.
            std::vector<int32_t> f(s.size(), 99);
            ASSERT_EQ(kmp_fail_func(s.data(), static_cast<int32_t>(s.size()), f.data(), reverse),
                      0);
            EXPECT_EQ(f, brute_fail(s, reverse));
        }
    }
}

TEST(KmpFailFunc, KnownTables) {
    int32_t f[7];
    ASSERT_EQ(kmp_fail_func("aabaaab", 7, f, false), 0);
    // Entry 6 covers the whole "aabaaab": "aab" is both its start and its end, length 3, so the
    // entry is 2. At index 5, "aabaaa" only has "aa", giving 1.
    const int32_t forward[7] = {-1, 0, -1, 0, 1, 1, 2};
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(f[i], forward[i]) << i;
    }
    // Reversed: "baaabaa".
    ASSERT_EQ(kmp_fail_func("aabaaab", 7, f, true), 0);
    // The last three entries come from the borders "b", "ba" and "baa", with lengths 1, 2 and 3.
    // The earlier prefixes have none.
    const int32_t backward[7] = {-1, -1, -1, -1, 0, 1, 2};
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(f[i], backward[i]) << i;
    }
}

TEST(KmpFailFunc, RejectsNullEmptyPatternAndNullTable) {
    int32_t f[4];
    EXPECT_EQ(kmp_fail_func(nullptr, 4, f, false), -1);
    EXPECT_EQ(kmp_fail_func("abcd", 0, f, false), -1);
    EXPECT_EQ(kmp_fail_func("abcd", -1, f, true), -1);
    // A missing table has its own code, -2, distinct from the -1 for a bad pattern.
    EXPECT_EQ(kmp_fail_func("abcd", 4, nullptr, false), -2);
}

TEST(KmpFind, FirstAndLastOfTwoHeaderEnds) {
    const char text[] = "GET / HTTP/1.1\r\nHost: x\r\n\r\nbody\r\n\r\ntail";
    int32_t len = static_cast<int32_t>(strlen(text));
    const char *first = strstr(text, "\r\n\r\n");
    // Starts one past the first hit so that strstr cannot return the same place again.
    const char *second = strstr(first + 1, "\r\n\r\n");
    EXPECT_EQ(kmp_find_bytes(text, len, "\r\n\r\n", 4), first);
    EXPECT_EQ(kmp_rfind_bytes(text, len, "\r\n\r\n", 4), second);
}

TEST(KmpFind, MutableAreaGivesMutableAddress) {
    char text[] = "xxabxxab";
    // A writable array selects the overload that returns a plain void pointer, which is what
    // allows the write through the hit below.
    void *hit = kmp_find_bytes(text, 8, "ab", 2);
    ASSERT_EQ(hit, text + 2);
    static_cast<char *>(hit)[0] = 'A';
    EXPECT_EQ(kmp_rfind_bytes(text, 8, "ab", 2), text + 6);
}

// Both offsets count from the start of the text, also for the backward search. They are equal when
// the pattern occurs once.
struct FindCase {
    const char *text;
    const char *pat;
    int32_t first;  // offset, -1 for none
    int32_t last;
};

// Matches may overlap: "bab" occurs in "ababab" at 1 and 3, sharing the middle 'b', and the
// backward search must report 3.
TEST(KmpFind, TableOfPlacements) {
    const FindCase cases[] = {
        {"abc", "abc", 0, 0},          {"abc", "abcd", -1, -1}, {"aaaa", "aa", 0, 2},
        {"abacabab", "abab", 4, 4},    {"xyz", "q", -1, -1},    {"ababab", "bab", 1, 3},
        {"aabaaabaaab", "aaab", 3, 7}, {"z", "z", 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.text) + " / " + c.pat);
        // Heap copy of exactly the text, without its NUL, so the sanitizer catches overreads.
        std::vector<uint8_t> area(c.text, c.text + strlen(c.text));
        std::vector<uint8_t> pat(c.pat, c.pat + strlen(c.pat));
        auto len = static_cast<int32_t>(area.size());
        auto plen = static_cast<int32_t>(pat.size());
        // The cast selects the overload for constant areas; area.data() by itself is a writable
        // pointer.
        const void *f =
            kmp_find_bytes(static_cast<const void *>(area.data()), len, pat.data(), plen);
        const void *l =
            kmp_rfind_bytes(static_cast<const void *>(area.data()), len, pat.data(), plen);
        EXPECT_EQ(f, c.first < 0 ? nullptr : area.data() + c.first);
        EXPECT_EQ(l, c.last < 0 ? nullptr : area.data() + c.last);
    }
}

TEST(KmpFind, AgreesWithNaiveSearchOnRandomText) {
    // A fixed seed gives the same texts on each run, so a failure can be repeated.
    std::mt19937 rng(12345);
    for (int round = 0; round < 2000; ++round) {
        std::string text(rng() % 40 + 1, 'a');
        for (char &ch : text) {
            // Only two letters, so partial matches are frequent and the fallback through the
            // failure table gets used. Patterns of up to 5 characters can also be longer than a
            // text, which may have just 1.
            ch = static_cast<char>('a' + rng() % 2);
        }
        std::string pat(rng() % 5 + 1, 'a');
        for (char &ch : pat) {
            ch = static_cast<char>('a' + rng() % 2);
        }
        size_t f = text.find(pat);
        size_t l = text.rfind(pat);
        const char *base = text.data();
        auto len = static_cast<int32_t>(text.size());
        auto plen = static_cast<int32_t>(pat.size());
        ASSERT_EQ(kmp_find_bytes(base, len, pat.data(), plen),
                  f == std::string::npos ? nullptr : base + f)
            << text << " / " << pat;
        ASSERT_EQ(kmp_rfind_bytes(base, len, pat.data(), plen),
                  l == std::string::npos ? nullptr : base + l)
            << text << " / " << pat;
    }
}

TEST(KmpFind, PatternLongerThanLocalTableIsFound) {
    for (int32_t plen : {256, 257, 1000}) {
        SCOPED_TRACE(plen);
        std::string pat(static_cast<size_t>(plen), 'a');
        pat.back() = 'b';
        // The run of 'a' before the first copy keeps giving partial matches that fail at the final
        // 'b'. The first copy starts at 300 and the second after it and 50 filler characters, at
        // 350 + plen: 606 for a pattern of 256. The trailing 'a' makes the backward search step
        // past the end first.
        std::string text = std::string(300, 'a') + pat + std::string(50, 'c') + pat + "a";
        auto len = static_cast<int32_t>(text.size());
        const char *base = text.data();
        EXPECT_EQ(kmp_find_bytes(base, len, pat.data(), plen), base + 300);
        EXPECT_EQ(kmp_rfind_bytes(base, len, pat.data(), plen), base + 350 + plen);
    }
}

TEST(KmpFind, NullCases) {
    const char text[] = "abcabc";
    // The casts pick one overload of each function and give both the same type, so one loop can
    // check the two searches.
    for (auto fn : {static_cast<const void *(*)(const void *, int32_t, const void *, int32_t)>(
                        kmp_find_bytes),
                    static_cast<const void *(*)(const void *, int32_t, const void *, int32_t)>(
                        kmp_rfind_bytes)}) {
        EXPECT_EQ(fn(nullptr, 6, "a", 1), nullptr);
        EXPECT_EQ(fn(text, 6, nullptr, 1), nullptr);
        EXPECT_EQ(fn(text, 0, "a", 1), nullptr);
        EXPECT_EQ(fn(text, -4, "a", 1), nullptr);
        EXPECT_EQ(fn(text, 6, "a", 0), nullptr);
        EXPECT_EQ(fn(text, 6, "a", -1), nullptr);
        // The text does contain "abc", but only 2 bytes of it may be searched, fewer than the
        // pattern needs.
        EXPECT_EQ(fn(text, 2, "abc", 3), nullptr);
        // A valid call must hit, which shows that the nulls above come from the arguments.
        EXPECT_NE(fn(text, 6, "abc", 3), nullptr);
    }
}

TEST(LogEscape, WritesControlBytesAsHexAndKeepsEveryOtherByte) {
    struct Case {
        std::string text;
        std::string want;
    } cases[] = {
        {"plain text, 100% ok", "plain text, 100% ok"},
        {"a\nforged line", "a\\x0Aforged line"},
        {"\r\n\t", "\\x0D\\x0A\\x09"},
        {"\x1b[31mred\x1b[0m", "\\x1B[31mred\\x1B[0m"},
        {"del\x7f", "del\\x7F"},
        {"\x01\x1f \x20~", "\\x01\\x1F  ~"},
        // Bytes above 0x7F (GBK or UTF-8 text) stay as they are.
        {"\xc4\xfa\xba\xc3 \xe4\xbd\xa0", "\xc4\xfa\xba\xc3 \xe4\xbd\xa0"},
        {"\x80\xff", "\x80\xff"},
        {"", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(log_escape(c.text.c_str()), c.want);
        EXPECT_EQ(log_escape(c.text.data(), c.text.size()), c.want);
    }
}

TEST(LogEscape, EveryByteValueGivesNoControlByte) {
    std::string all;
    for (int b = 1; b < 256; ++b) {
        all.push_back(static_cast<char>(b));
    }
    std::string out = log_escape(all.c_str());
    for (char ch : out) {
        auto b = static_cast<unsigned char>(ch);
        EXPECT_FALSE(b < 0x20 || b == 0x7F) << static_cast<int>(b);
    }
    // 31 controls below 0x20 (NUL ends the text) and 0x7F grow by three bytes each.
    EXPECT_EQ(out.size(), all.size() + 32 * 3);
}

TEST(LogEscape, LengthFormReadsPastNulAndNullGivesEmpty) {
    const char text[] = {'a', '\0', 'b', '\n'};
    EXPECT_EQ(log_escape(text, sizeof(text)), "a\\x00b\\x0A");
    EXPECT_EQ(log_escape(text, 1), "a");
    EXPECT_EQ(log_escape(nullptr), "");
    EXPECT_EQ(log_escape(nullptr, 5), "");
}

}  // namespace

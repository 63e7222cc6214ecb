#include "base/adif/strutil.h"

#include <cstring>

#include "base/adif/memory.h"

#define STRUTIL_ALLOC(n) kalloc_dbg((n), "base/adif/strutil", __LINE__)
#define STRUTIL_FREE(p) kfree_dbg((p), "base/adif/strutil", __LINE__)

namespace {

// Patterns up to this length keep their failure table on the stack.
constexpr int32_t KMP_LOCAL_TABLE = 256;

int32_t hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    // Real digits give 0 to 15, so a negative result can only mean a bad character.
    return -1;
}

// Byte i of the pattern as read forwards, or backwards from its end.
inline uint8_t pat_at(const uint8_t *p, int32_t len, int32_t i, bool reverse) {
    return reverse ? p[len - 1 - i] : p[i];
}

bool find_args_ok(const void *pstr, int32_t len, const void *pat, int32_t patlen) {
    // Besides rejecting null, this guarantees at least one pattern byte, which the scans read
    // without a further check.
    return pstr != nullptr && pat != nullptr && len >= 1 && patlen >= 1 && patlen <= len;
}

// Forward search with a ready failure table; the offset of the first match or -1.
int32_t kmp_search(const uint8_t *s, int32_t len, const uint8_t *p, int32_t patlen,
                   const int32_t *fval) {
    int32_t j = -1;  // index of the last pattern byte matched so far
    for (int32_t i = 0; i < len; ++i) {
        // On a mismatch the table gives the next shorter prefix that still fits, and i stays put.
        // Searching "abaabab" for "abab", the mismatch at i = 3 takes j from 2 to 0 to -1; the
        // match completes at i = 6 and returns 3. A full match returns at once, so p[j + 1] stays
        // inside the pattern.
        while (j >= 0 && p[j + 1] != s[i]) {
            j = fval[j];
        }
        if (p[j + 1] == s[i]) {
            ++j;
        }
        if (j == patlen - 1) {
            return i - patlen + 1;
        }
    }
    return -1;
}

// Backward search with the reversed pattern's failure table; the offset of the last match.
int32_t kmp_rsearch(const uint8_t *s, int32_t len, const uint8_t *p, int32_t patlen,
                    const int32_t *fval) {
    int32_t j = -1;
    for (int32_t i = len - 1; i >= 0; --i) {
        // Byte j + 1 of the reversed pattern is p[patlen - 1 - (j + 1)]. With j = -1 that is the
        // last byte, where the backward comparison starts.
        while (j >= 0 && p[patlen - 2 - j] != s[i]) {
            j = fval[j];
        }
        if (p[patlen - 2 - j] == s[i]) {
            ++j;
        }
        if (j == patlen - 1) {
            // The scan moves down, so the byte that completes the match is also its first byte in
            // the text.
            return i;
        }
    }
    return -1;
}

// Failure table of patlen entries from the tracked allocator, or null.
int32_t *alloc_table(int32_t patlen) {
    return static_cast<int32_t *>(
        STRUTIL_ALLOC(static_cast<int64_t>(patlen) * static_cast<int64_t>(sizeof(int32_t))));
}

int32_t find_offset(const void *pstr, int32_t len, const void *pat, int32_t patlen) {
    if (!find_args_ok(pstr, len, pat, patlen)) {
        return -1;
    }
    const auto *s = static_cast<const uint8_t *>(pstr);
    const auto *p = static_cast<const uint8_t *>(pat);
    // Short patterns need no allocation, so their search cannot fail for lack of memory. A longer
    // one returns -1 in that case, the same result as no match.
    if (patlen <= KMP_LOCAL_TABLE) {
        int32_t local[KMP_LOCAL_TABLE];
        kmp_fail_func(p, patlen, local, false);
        return kmp_search(s, len, p, patlen, local);
    }
    int32_t *fval = alloc_table(patlen);
    if (fval == nullptr) {
        return -1;
    }
    kmp_fail_func(p, patlen, fval, false);
    int32_t off = kmp_search(s, len, p, patlen, fval);
    STRUTIL_FREE(fval);
    return off;
}

int32_t rfind_offset(const void *pstr, int32_t len, const void *pat, int32_t patlen) {
    if (!find_args_ok(pstr, len, pat, patlen)) {
        return -1;
    }
    const auto *s = static_cast<const uint8_t *>(pstr);
    const auto *p = static_cast<const uint8_t *>(pat);
    // Backward searches take their table from the allocator whatever the pattern length.
    int32_t *fval = alloc_table(patlen);
    if (fval == nullptr) {
        return -1;
    }
    kmp_fail_func(p, patlen, fval, true);
    int32_t off = kmp_rsearch(s, len, p, patlen, fval);
    STRUTIL_FREE(fval);
    return off;
}

}  // namespace

int32_t ascii_to_bin(const char *pascii, int32_t asciilen, uint8_t *pbin, int32_t *binlen) {
    if (pascii == nullptr || pbin == nullptr || asciilen < 1) {
        return -1;
    }
    // Three characters give a count of 1 and a single character gives 0, which is returned as
    // success with nothing written.
    int32_t count = asciilen / 2;
    for (int32_t i = 0; i < count; ++i) {
        int32_t hi = hex_value(pascii[2 * i]);
        int32_t lo = hex_value(pascii[2 * i + 1]);
        // Both digits are checked before they are combined, so no byte is written from a bad pair.
        // "4F" gives (4 << 4) | 15 = 79.
        if (hi < 0 || lo < 0) {
            return ASCII_TO_BIN_BAD_DIGIT;
        }
        pbin[i] = static_cast<uint8_t>((hi << 4) | lo);
    }
    if (binlen != nullptr) {
        *binlen = count;
    }
    return count;
}

int32_t kmp_fail_func(const void *p, int32_t len, int32_t *fval, bool reverse) {
    if (p == nullptr || len < 1) {
        return -1;
    }
    if (fval == nullptr) {
        return -2;
    }
    const auto *b = static_cast<const uint8_t *>(p);
    fval[0] = -1;
    // Each entry extends the border of the one before it: "abab" gives -1, -1, 0, 1. Read in
    // reverse, "abb" becomes "bba" and gives -1, 0, -1.
    for (int32_t i = 1; i < len; ++i) {
        int32_t k = fval[i - 1];
        uint8_t c = pat_at(b, len, i, reverse);
        // k falls at every step and stays below i, so the loop ends and reads only entries already
        // filled.
        while (k >= 0 && pat_at(b, len, k + 1, reverse) != c) {
            k = fval[k];
        }
        if (pat_at(b, len, k + 1, reverse) == c) {
            ++k;
        }
        fval[i] = k;
    }
    return 0;
}

const void *kmp_find_bytes(const void *pstr, int32_t len, const void *pat, int32_t patlen) {
    int32_t off = find_offset(pstr, len, pat, patlen);
    // Offset 0 is a match at the very start, so only a negative offset becomes null.
    return off < 0 ? nullptr : static_cast<const uint8_t *>(pstr) + off;
}

void *kmp_find_bytes(void *pstr, int32_t len, const void *pat, int32_t patlen) {
    int32_t off = find_offset(pstr, len, pat, patlen);
    return off < 0 ? nullptr : static_cast<uint8_t *>(pstr) + off;
}

const void *kmp_rfind_bytes(const void *pstr, int32_t len, const void *pat, int32_t patlen) {
    int32_t off = rfind_offset(pstr, len, pat, patlen);
    return off < 0 ? nullptr : static_cast<const uint8_t *>(pstr) + off;
}

void *kmp_rfind_bytes(void *pstr, int32_t len, const void *pat, int32_t patlen) {
    int32_t off = rfind_offset(pstr, len, pat, patlen);
    return off < 0 ? nullptr : static_cast<uint8_t *>(pstr) + off;
}

std::string log_escape(const char *text) {
    return text != nullptr ? log_escape(text, strlen(text)) : std::string();
}

std::string log_escape(const char *text, size_t len) {
    std::string out;
    if (text == nullptr) {
        return out;
    }
    out.reserve(len);
    for (size_t i = 0; i < len; ++i) {
        auto b = static_cast<uint8_t>(text[i]);
        if (b < 0x20 || b == 0x7F) {
            out += "\\x";
            out.push_back(tran_c2c(b >> 4));
            out.push_back(tran_c2c(b & 0x0F));
        } else {
            out.push_back(static_cast<char>(b));
        }
    }
    return out;
}

char tran_c2c(int32_t v) {
    // The range check keeps the index within the 16 digits of the literal.
    if (v < 0 || v > 15) {
        return '0';
    }
    return "0123456789ABCDEF"[v];
}

/*
 * Walks a caller-owned byte area through a cursor, reading and writing integers of one to eight
 * bytes in either byte order and runs of bytes. The typed entry points check for a null iterator
 * and then pass to one of two templates, which take the width from the value type and the byte
 * order from a flag. Those templates, the run copies and the scan all measure the space left with
 * the same helper before they touch memory or move the cursor. Binding an area comes first: until
 * then a cleared iterator has no bytes left.
 */
#include "base/adif/byteiter.h"

#include <cstring>

#include "base/adif/memory.h"

#define BYTEITER_ALLOC(n) kzalloc_dbg((n), "base/adif/byteiter", __LINE__)
#define BYTEITER_FREE(p) kfree_dbg((p), "base/adif/byteiter", __LINE__)

namespace {

// Bytes left after cur. Callers may move cur or rebind text themselves, so a cursor
// outside the area, or a missing area, leaves nothing rather than a stray address.
int32_t remaining(const ByteIter *it) {
    if (it->text == nullptr || it->cur < 0 || it->cur >= it->textlen) {
        return 0;
    }
    // Here 0 <= cur < textlen, so the difference is at least 1 and cannot overflow.
    return it->textlen - it->cur;
}

// Reads sizeof(T) bytes, most significant first when big_endian.
template <bool big_endian, typename T>
int32_t get_fixed(ByteIter *it, T *out) {
    constexpr int32_t n = static_cast<int32_t>(sizeof(T));
    if (remaining(it) < n) {
        return ITER_SHORT;
    }
    const uint8_t *p = it->text + it->cur;
    T v = 0;
    for (int32_t i = 0; i < n; ++i) {
        // Each step moves the earlier bytes up and adds the next at the bottom, so the most
        // significant byte must come first; little-endian input is therefore indexed from its far
        // end. Bytes 12 34 (hex) give 0x1234 big-endian and 0x3412 little-endian.
        v = static_cast<T>((v << 8) | p[big_endian ? i : n - 1 - i]);
    }
    if (out != nullptr) {
        *out = v;
    }
    it->cur += n;
    return 0;
}

// Writes sizeof(T) bytes, most significant first when big_endian.
template <bool big_endian, typename T>
int32_t set_fixed(ByteIter *it, T value) {
    constexpr int32_t n = static_cast<int32_t>(sizeof(T));
    if (remaining(it) < n) {
        return ITER_SHORT;
    }
    uint8_t *p = it->text + it->cur;
    for (int32_t i = 0; i < n; ++i) {
        // The low byte is peeled off first, so big-endian fills the field from its last position
        // back to its first. For 0x1234 the first pass stores 34 in p[1], the second 12 in p[0].
        p[big_endian ? n - 1 - i : i] = static_cast<uint8_t>(value & 0xFF);
        value = static_cast<T>(value >> 8);
    }
    it->cur += n;
    return 0;
}

// Clamps a run to the bytes left; 0 for a negative count.
int32_t clamp_run(const ByteIter *it, int32_t count) {
    int32_t left = remaining(it);
    if (count < 0) {
        return 0;
    }
    return count < left ? count : left;
}

}  // namespace

ByteIter *iter_alloc() {
    return static_cast<ByteIter *>(BYTEITER_ALLOC(sizeof(ByteIter)));
}

// Releases the cursor record alone; the area bound to it stays with the caller.
int32_t iter_free(ByteIter *iter) {
    if (iter == nullptr) {
        return -1;
    }
    BYTEITER_FREE(iter);
    return 0;
}

int32_t iter_init(ByteIter *iter) {
    if (iter == nullptr) {
        return -1;
    }
    iter->text = nullptr;
    iter->textlen = 0;
    iter->cur = 0;
    return 0;
}

int32_t iter_set_text(ByteIter *iter, uint8_t *text, int32_t len) {
    if (iter == nullptr) {
        return -1;
    }
    iter->text = text;
    iter->textlen = (text == nullptr || len < 0) ? 0 : len;
    iter->cur = 0;
    return 0;
}

int32_t iter_get_uint8(ByteIter *iter, uint8_t *out) {
    // With a single byte both orders give the same result, so the flag has no effect here.
    return iter == nullptr ? -1 : get_fixed<true>(iter, out);
}
int32_t iter_get_uint16BE(ByteIter *iter, uint16_t *out) {
    return iter == nullptr ? -1 : get_fixed<true>(iter, out);
}
int32_t iter_get_uint16LE(ByteIter *iter, uint16_t *out) {
    return iter == nullptr ? -1 : get_fixed<false>(iter, out);
}
int32_t iter_get_uint32BE(ByteIter *iter, uint32_t *out) {
    return iter == nullptr ? -1 : get_fixed<true>(iter, out);
}
int32_t iter_get_uint32LE(ByteIter *iter, uint32_t *out) {
    return iter == nullptr ? -1 : get_fixed<false>(iter, out);
}
int32_t iter_get_uint64BE(ByteIter *iter, uint64_t *out) {
    return iter == nullptr ? -1 : get_fixed<true>(iter, out);
}
int32_t iter_get_uint64LE(ByteIter *iter, uint64_t *out) {
    return iter == nullptr ? -1 : get_fixed<false>(iter, out);
}

int32_t iter_set_uint8(ByteIter *iter, uint8_t value) {
    return iter == nullptr ? -1 : set_fixed<true>(iter, value);
}
int32_t iter_set_uint16BE(ByteIter *iter, uint16_t value) {
    return iter == nullptr ? -1 : set_fixed<true>(iter, value);
}
int32_t iter_set_uint16LE(ByteIter *iter, uint16_t value) {
    return iter == nullptr ? -1 : set_fixed<false>(iter, value);
}
int32_t iter_set_uint32BE(ByteIter *iter, uint32_t value) {
    return iter == nullptr ? -1 : set_fixed<true>(iter, value);
}
int32_t iter_set_uint32LE(ByteIter *iter, uint32_t value) {
    return iter == nullptr ? -1 : set_fixed<false>(iter, value);
}
int32_t iter_set_uint64BE(ByteIter *iter, uint64_t value) {
    return iter == nullptr ? -1 : set_fixed<true>(iter, value);
}
int32_t iter_set_uint64LE(ByteIter *iter, uint64_t value) {
    return iter == nullptr ? -1 : set_fixed<false>(iter, value);
}

int32_t iter_get_bytes(ByteIter *iter, void *dst, int32_t count) {
    if (iter == nullptr) {
        return -1;
    }
    int32_t n = clamp_run(iter, count);
    if (n > 0) {
        if (dst != nullptr) {
            // The cursor advances by the clamped count, not the requested one: asking for 10 bytes
            // with 4 left copies 4 and returns 4. dst must not overlap the source bytes, as memcpy
            // requires.
            memcpy(dst, iter->text + iter->cur, static_cast<size_t>(n));
        }
        iter->cur += n;
    }
    return n;
}

int32_t iter_set_bytes(ByteIter *iter, const void *src, int32_t count) {
    if (iter == nullptr) {
        return -1;
    }
    int32_t n = clamp_run(iter, count);
    if (n > 0) {
        if (src != nullptr) {
            // memmove lets src lie inside the same area, even overlapping the bytes being written.
            memmove(iter->text + iter->cur, src, static_cast<size_t>(n));
        } else {
            memset(iter->text + iter->cur, 0, static_cast<size_t>(n));
        }
        iter->cur += n;
    }
    return n;
}

int32_t iter_skipTo(ByteIter *iter, const uint8_t *set, int32_t setlen) {
    if (iter == nullptr) {
        return -1;
    }
    // A null set is turned into length 0, which the loop tests before it reaches memchr, so the
    // null pointer is never searched.
    if (set == nullptr || setlen < 0) {
        setlen = 0;
    }
    int32_t skipped = 0;
    int32_t left = remaining(iter);
    while (skipped < left && (setlen == 0 || memchr(set, iter->text[iter->cur + skipped],
                                                    static_cast<size_t>(setlen)) == nullptr)) {
        ++skipped;
    }
    // The cursor stops on the matching byte, not behind it, so the next read returns that byte.
    // With the set "," and "ab,c" ahead, 2 is returned and the comma is next.
    iter->cur += skipped;
    return skipped;
}

// Cursor over a caller-owned byte area for fixed-width big- and little-endian reads and
// writes. An iterator belongs to one thread at a time; the functions keep no other state.
#ifndef QUELM_BASE_ADIF_BYTEITER_H
#define QUELM_BASE_ADIF_BYTEITER_H

#include <cstdint>

struct byte_iter_ {
    uint8_t *text;    // the area being read or written; not owned
    int32_t textlen;  // length of the area
    int32_t cur;      // offset of the next byte, 0 <= cur <= textlen
};
using ByteIter = struct byte_iter_;

// Result of a fixed-width read or write when fewer bytes remain than it needs.
constexpr int32_t ITER_SHORT = -100;

// Every function returns -1 for a null iterator.

// New zeroed iterator from the tracked allocator, or null; released with iter_free.
ByteIter *iter_alloc();
// Frees an iterator from iter_alloc; 0.
int32_t iter_free(ByteIter *iter);
// Clears all three fields; 0.
int32_t iter_init(ByteIter *iter);
// Binds the area of len bytes with cur = 0 (a null area or negative length binds an
// empty one); 0.
int32_t iter_set_text(ByteIter *iter, uint8_t *text, int32_t len);

// Fixed-width reads: 0 and cur advanced, the value stored when out is not null;
// ITER_SHORT with nothing moved when too few bytes remain.
int32_t iter_get_uint8(ByteIter *iter, uint8_t *out);
int32_t iter_get_uint16BE(ByteIter *iter, uint16_t *out);
int32_t iter_get_uint16LE(ByteIter *iter, uint16_t *out);
int32_t iter_get_uint32BE(ByteIter *iter, uint32_t *out);
int32_t iter_get_uint32LE(ByteIter *iter, uint32_t *out);
int32_t iter_get_uint64BE(ByteIter *iter, uint64_t *out);
int32_t iter_get_uint64LE(ByteIter *iter, uint64_t *out);

// Fixed-width writes: 0 and cur advanced; ITER_SHORT with nothing written when too few
// bytes remain.
int32_t iter_set_uint8(ByteIter *iter, uint8_t value);
int32_t iter_set_uint16BE(ByteIter *iter, uint16_t value);
int32_t iter_set_uint16LE(ByteIter *iter, uint16_t value);
int32_t iter_set_uint32BE(ByteIter *iter, uint32_t value);
int32_t iter_set_uint32LE(ByteIter *iter, uint32_t value);
int32_t iter_set_uint64BE(ByteIter *iter, uint64_t value);
int32_t iter_set_uint64LE(ByteIter *iter, uint64_t value);

// Copies up to count bytes out to dst (skips them when dst is null); the number taken,
// cut short silently at the end of the area.
int32_t iter_get_bytes(ByteIter *iter, void *dst, int32_t count);
// Copies up to count bytes in from src, zero bytes when src is null; the number written,
// cut short silently at the end of the area.
int32_t iter_set_bytes(ByteIter *iter, const void *src, int32_t count);
// Advances until the current byte is one of the setlen bytes of set (to the end of the
// area when none is, or the set is null or empty); the number of bytes skipped.
int32_t iter_skipTo(ByteIter *iter, const uint8_t *set, int32_t setlen);

#endif

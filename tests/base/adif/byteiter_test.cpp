/*
 * Checks a cursor that walks a byte area: fixed-width reads and writes in both byte orders, block
 * copies, and a scan for the first byte out of a set. The tests bind an area with iter_set_text,
 * which puts the cursor at 0, then move through it with the calls under test or by assigning cur.
 * Size and bounds rules run over the kOps table, while byte order is checked against literal
 * values. Fixed-width calls are all or nothing and give 0 or ITER_SHORT; block calls and the scan
 * give a count, which may be lower than asked.
 */
#include "base/adif/byteiter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// Every fixed-width operation under one signature, so the width rules run as one table.
struct FixedOp {
    const char *name;
    int32_t width;
    int32_t (*read)(ByteIter *);   // reads into a local, discarding it
    int32_t (*write)(ByteIter *);  // writes an all-ones value
};

// The getter is a template argument, not a run-time one, so every instantiation is a plain
// function whose address fits FixedOp::read.
template <typename T, int32_t (*Get)(ByteIter *, T *)>
int32_t read_any(ByteIter *it) {
    T v{};
    return Get(it, &v);
}

template <typename T, int32_t (*Set)(ByteIter *, T)>
int32_t write_any(ByteIter *it) {
    // For the 8 and 16 bit types ~T{} is computed as int and gives -1; the cast narrows it to 0xFF
    // or 0xFFFF. All-ones values look the same in either byte order and stand out in a zeroed
    // area.
    return Set(it, static_cast<T>(~T{}));
}

// The width must be the exact number of bytes the pair of calls moves, because the tests below
// size their areas and predict the cursor from it.
const FixedOp kOps[] = {
    {"uint8", 1, read_any<uint8_t, iter_get_uint8>, write_any<uint8_t, iter_set_uint8>},
    {"uint16BE", 2, read_any<uint16_t, iter_get_uint16BE>, write_any<uint16_t, iter_set_uint16BE>},
    {"uint16LE", 2, read_any<uint16_t, iter_get_uint16LE>, write_any<uint16_t, iter_set_uint16LE>},
    {"uint32BE", 4, read_any<uint32_t, iter_get_uint32BE>, write_any<uint32_t, iter_set_uint32BE>},
    {"uint32LE", 4, read_any<uint32_t, iter_get_uint32LE>, write_any<uint32_t, iter_set_uint32LE>},
    {"uint64BE", 8, read_any<uint64_t, iter_get_uint64BE>, write_any<uint64_t, iter_set_uint64BE>},
    {"uint64LE", 8, read_any<uint64_t, iter_get_uint64LE>, write_any<uint64_t, iter_set_uint64LE>},
};

TEST(ByteIter, InitClearsAndSetTextBinds) {
    ByteIter it;
    // Filled with a non-zero pattern first, so the checks after iter_init show that it cleared the
    // fields itself.
    memset(&it, 0x5A, sizeof(it));
    EXPECT_EQ(iter_init(&it), 0);
    EXPECT_EQ(it.text, nullptr);
    EXPECT_EQ(it.textlen, 0);
    EXPECT_EQ(it.cur, 0);
    uint8_t area[8] = {};
    // Moved off 0 so the last check shows that binding an area also rewinds the cursor.
    it.cur = 5;
    EXPECT_EQ(iter_set_text(&it, area, 8), 0);
    EXPECT_EQ(it.text, area);
    EXPECT_EQ(it.textlen, 8);
    EXPECT_EQ(it.cur, 0);
}

TEST(ByteIter, BigAndLittleEndianReadsOfTheSameBytes) {
    uint8_t area[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
    ByteIter it;
    iter_set_text(&it, area, sizeof(area));
    uint16_t v16 = 0;
    uint32_t v32 = 0;
    uint64_t v64 = 0;
    uint8_t v8 = 0;

    EXPECT_EQ(iter_get_uint32BE(&it, &v32), 0);
    EXPECT_EQ(v32, 0x01020304u);
    // Assigning cur is enough to read the same bytes again; the area stays bound.
    it.cur = 0;
    EXPECT_EQ(iter_get_uint32LE(&it, &v32), 0);
    EXPECT_EQ(v32, 0x04030201u);
    it.cur = 0;
    EXPECT_EQ(iter_get_uint16BE(&it, &v16), 0);
    EXPECT_EQ(v16, 0x0102);
    // Carries on at offset 2 without a rewind: bytes 03 04 with the low byte first give 0x0403.
    EXPECT_EQ(iter_get_uint16LE(&it, &v16), 0);
    EXPECT_EQ(v16, 0x0403);
    EXPECT_EQ(iter_get_uint8(&it, &v8), 0);
    EXPECT_EQ(v8, 0x05);
    // 2 + 2 + 1 bytes were read since the last rewind.
    EXPECT_EQ(it.cur, 5);
    it.cur = 0;
    EXPECT_EQ(iter_get_uint64BE(&it, &v64), 0);
    EXPECT_EQ(v64, 0x0102030405060708ull);
    it.cur = 0;
    EXPECT_EQ(iter_get_uint64LE(&it, &v64), 0);
    EXPECT_EQ(v64, 0x0807060504030201ull);
    EXPECT_EQ(it.cur, 8);
}

TEST(ByteIter, WritesSpreadBytesInTheStatedOrder) {
    // The writes below take 1 + 2 + 2 + 4 + 4 + 8 + 8 = 29 bytes. The thirtieth stays 0 and would
    // show a write that ran too far.
    uint8_t area[30] = {};
    ByteIter it;
    iter_set_text(&it, area, sizeof(area));
    EXPECT_EQ(iter_set_uint8(&it, 0xA1), 0);
    EXPECT_EQ(iter_set_uint16BE(&it, 0x0102), 0);
    EXPECT_EQ(iter_set_uint16LE(&it, 0x0102), 0);
    EXPECT_EQ(iter_set_uint32BE(&it, 0x01020304u), 0);
    EXPECT_EQ(iter_set_uint32LE(&it, 0x01020304u), 0);
    EXPECT_EQ(iter_set_uint64BE(&it, 0x0102030405060708ull), 0);
    EXPECT_EQ(iter_set_uint64LE(&it, 0x0102030405060708ull), 0);
    EXPECT_EQ(it.cur, 29);
    const uint8_t expected[30] = {0xA1, 1, 2, 2, 1, 1, 2, 3, 4, 4, 3, 2, 1, 1, 2,
                                  3,    4, 5, 6, 7, 8, 8, 7, 6, 5, 4, 3, 2, 1, 0};
    EXPECT_EQ(memcmp(area, expected, sizeof(area)), 0);

    // What was written reads back the same.
    it.cur = 1;
    uint16_t v16 = 0;
    uint64_t v64 = 0;
    EXPECT_EQ(iter_get_uint16BE(&it, &v16), 0);
    EXPECT_EQ(v16, 0x0102);
    // The last write began here: 1 + 2 + 2 + 4 + 4 + 8 = 21.
    it.cur = 21;
    EXPECT_EQ(iter_get_uint64LE(&it, &v64), 0);
    EXPECT_EQ(v64, 0x0102030405060708ull);
}

TEST(ByteIter, ExactFitSucceedsThenEveryWidthIsShort) {
    for (const auto &op : kOps) {
        SCOPED_TRACE(op.name);
        // Heap area of exactly the width: the sanitizer sees any byte past it.
        std::vector<uint8_t> area(static_cast<size_t>(op.width));
        ByteIter it;
        iter_set_text(&it, area.data(), op.width);
        EXPECT_EQ(op.read(&it), 0);
        EXPECT_EQ(it.cur, it.textlen);
        // With the cursor on the end, even a one-byte operation must be refused, so every
        // operation is tried after every exact fit.
        for (const auto &next : kOps) {
            EXPECT_EQ(next.read(&it), ITER_SHORT) << next.name;
            EXPECT_EQ(next.write(&it), ITER_SHORT) << next.name;
        }
        EXPECT_EQ(it.cur, op.width);

        // Binding the same area again rewinds the cursor, so the write gets the exact fit too.
        iter_set_text(&it, area.data(), op.width);
        EXPECT_EQ(op.write(&it), 0);
        EXPECT_EQ(it.cur, op.width);
        // The vector started out as zeros, so 0xFF here shows that the write reached the last
        // byte.
        EXPECT_EQ(area.back(), 0xFF);
    }
}

TEST(ByteIter, TooFewBytesLeftMovesAndWritesNothing) {
    for (const auto &op : kOps) {
        SCOPED_TRACE(op.name);
        // One byte more than the width, with the cursor at 2, leaves width - 1: a 64 bit operation
        // sees 7 of 9 bytes, an 8 bit one sees 0 of 2.
        std::vector<uint8_t> area(static_cast<size_t>(op.width + 1), 0x00);
        ByteIter it;
        iter_set_text(&it, area.data(), op.width + 1);
        it.cur = 2;  // width - 1 bytes left
        EXPECT_EQ(op.read(&it), ITER_SHORT);
        // The writer stores 0xFF bytes, so a write that stored some of them before giving up would
        // show in the zeroed area below.
        EXPECT_EQ(op.write(&it), ITER_SHORT);
        EXPECT_EQ(it.cur, 2);
        for (uint8_t b : area) {
            EXPECT_EQ(b, 0x00);
        }
    }
}

TEST(ByteIter, ThreeBytesLeftRefuseA32BitRead) {
    uint8_t area[7] = {1, 2, 3, 4, 5, 6, 7};
    ByteIter it;
    iter_set_text(&it, area, 7);
    uint32_t v = 0xDEADBEEF;
    EXPECT_EQ(iter_get_uint32BE(&it, &v), 0);
    EXPECT_EQ(iter_get_uint32BE(&it, &v), ITER_SHORT);
    // The first read took 4 of the 7 bytes. The refused second one must leave the output as it
    // was, so v still holds the first result.
    EXPECT_EQ(v, 0x01020304u);
    EXPECT_EQ(it.cur, 4);
}

TEST(ByteIter, ReadWithNullOutStillAdvances) {
    uint8_t area[15] = {};
    ByteIter it;
    iter_set_text(&it, area, sizeof(area));
    EXPECT_EQ(iter_get_uint8(&it, nullptr), 0);
    EXPECT_EQ(iter_get_uint16BE(&it, nullptr), 0);
    EXPECT_EQ(iter_get_uint32LE(&it, nullptr), 0);
    EXPECT_EQ(iter_get_uint64BE(&it, nullptr), 0);
    // 1 + 2 + 4 + 8 bytes: a null output drops the value but moves the cursor by the full width.
    EXPECT_EQ(it.cur, 15);
}

TEST(ByteIter, CursorOutsideTheAreaLeavesNothing) {
    uint8_t area[8] = {};
    ByteIter it;
    iter_set_text(&it, area, 8);
    uint8_t buf[4];
    // Negative positions, the exact end and positions past it must be treated alike.
    for (int32_t cur : {-1, -100, 8, 9, 1000}) {
        SCOPED_TRACE(cur);
        it.cur = cur;
        for (const auto &op : kOps) {
            EXPECT_EQ(op.read(&it), ITER_SHORT) << op.name;
            EXPECT_EQ(op.write(&it), ITER_SHORT) << op.name;
        }
        // Unlike the fixed-width calls, these report that nothing is left with a count of 0.
        EXPECT_EQ(iter_get_bytes(&it, buf, 4), 0);
        EXPECT_EQ(iter_set_bytes(&it, buf, 4), 0);
        EXPECT_EQ(iter_skipTo(&it, buf, 1), 0);
        // A cursor out of range is left where it was, not pulled back to 0 or to the end.
        EXPECT_EQ(it.cur, cur);
    }
}

TEST(ByteIter, MissingAreaOrNegativeLengthBindsAnEmptyOne) {
    ByteIter it;
    EXPECT_EQ(iter_set_text(&it, nullptr, 64), 0);
    // The length of 64 is dropped along with the null pointer; kept, it would promise bytes that
    // do not exist.
    EXPECT_EQ(it.textlen, 0);
    uint8_t area[4] = {};
    EXPECT_EQ(iter_set_text(&it, area, -3), 0);
    EXPECT_EQ(it.textlen, 0);
    for (const auto &op : kOps) {
        EXPECT_EQ(op.read(&it), ITER_SHORT) << op.name;
    }
    EXPECT_EQ(iter_set_bytes(&it, nullptr, 4), 0);
    // A record whose area pointer was cleared behind the iterator's back reads nothing.
    iter_set_text(&it, area, 4);
    // textlen is still 4 and cur still 0, so a check of the length alone would let the reads below
    // through.
    it.text = nullptr;
    EXPECT_EQ(iter_get_uint8(&it, nullptr), ITER_SHORT);
    EXPECT_EQ(iter_get_bytes(&it, nullptr, 4), 0);
}

TEST(ByteIter, GetBytesClampsToWhatIsLeft) {
    std::vector<uint8_t> area = {'a', 'b', 'c', 'd', 'e', 'f'};
    ByteIter it;
    iter_set_text(&it, area.data(), 6);
    it.cur = 2;
    uint8_t out[10] = {};
    // From position 2 of 6 only 4 bytes remain, so a request for 10 is cut to 4 and is not an
    // error.
    EXPECT_EQ(iter_get_bytes(&it, out, 10), 4);
    EXPECT_EQ(memcmp(out, "cdef", 4), 0);
    // The buffer past the returned count is not touched.
    EXPECT_EQ(out[4], 0);
    EXPECT_EQ(it.cur, 6);
    EXPECT_EQ(iter_get_bytes(&it, out, 10), 0);

    it.cur = 0;
    EXPECT_EQ(iter_get_bytes(&it, out, 2), 2);
    EXPECT_EQ(iter_get_bytes(&it, out, 0), 0);
    // A zero or negative count is a request for nothing: it gives 0 and leaves the cursor alone.
    EXPECT_EQ(iter_get_bytes(&it, out, -5), 0);
    EXPECT_EQ(it.cur, 2);
    // A null destination skips the bytes.
    EXPECT_EQ(iter_get_bytes(&it, nullptr, 3), 3);
    EXPECT_EQ(it.cur, 5);
}

TEST(ByteIter, SetBytesCopiesOrZeroesAndClamps) {
    // Filled with 0xEE so that bytes set to zero can be told from bytes never written.
    std::vector<uint8_t> area(8, 0xEE);
    ByteIter it;
    iter_set_text(&it, area.data(), 8);
    EXPECT_EQ(iter_set_bytes(&it, "xy", 2), 2);
    // A null source writes zeros, here over positions 2 to 6, and still counts and advances like a
    // copy.
    EXPECT_EQ(iter_set_bytes(&it, nullptr, 5), 5);
    const uint8_t after[8] = {'x', 'y', 0, 0, 0, 0, 0, 0xEE};
    EXPECT_EQ(memcmp(area.data(), after, 8), 0);
    EXPECT_EQ(it.cur, 7);
    // One byte is left, so only the '1' is stored and the count says so.
    EXPECT_EQ(iter_set_bytes(&it, "123456", 6), 1);
    EXPECT_EQ(area[7], '1');
    EXPECT_EQ(it.cur, 8);
    EXPECT_EQ(iter_set_bytes(&it, "1", 1), 0);
    EXPECT_EQ(iter_set_bytes(&it, "1", -1), 0);
}

TEST(ByteIter, SkipToStopsAtTheFirstByteOfTheSet) {
    struct Case {
        const char *text;
        // The length is given explicitly because the text of one case holds a NUL byte.
        int32_t len;
        const char *set;
        int32_t setlen;
        // Index of the first matching byte, or len when nothing matches.
        int32_t skipped;
    };
    // In "key=value&x" the scan stops at 3, the earliest hit in the text. An empty or null set
    // matches nothing, so the cursor runs to the end at 6, even though the null set comes with a
    // length of 4. NUL is a byte like the others: "abc\0def" stops at 3.
    const Case cases[] = {
        {"key=value&x", 11, "=&", 2, 3}, {"=abc", 4, "=", 1, 0},  {"abcdef", 6, "xyz", 3, 6},
        {"abc def", 7, " \t", 2, 3},     {"abcdef", 6, "", 0, 6}, {"abcdef", 6, nullptr, 4, 6},
        {"abc\0def", 7, "\0", 1, 3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<uint8_t> area(c.text, c.text + c.len);
        ByteIter it;
        iter_set_text(&it, area.data(), c.len);
        const auto *set = reinterpret_cast<const uint8_t *>(c.set);
        EXPECT_EQ(iter_skipTo(&it, set, c.setlen), c.skipped);
        EXPECT_EQ(it.cur, c.skipped);
        // Standing on a byte of the set, it does not move again.
        if (c.skipped < c.len) {
            EXPECT_EQ(iter_skipTo(&it, set, c.setlen), 0);
        }
    }
}

// The other arguments are usable wherever there are any, so the -1 can come only from the null
// iterator.
TEST(ByteIter, NullIteratorGivesMinusOne) {
    uint8_t b = 0;
    uint16_t w = 0;
    uint32_t d = 0;
    uint64_t q = 0;
    EXPECT_EQ(iter_init(nullptr), -1);
    EXPECT_EQ(iter_set_text(nullptr, &b, 1), -1);
    EXPECT_EQ(iter_get_uint8(nullptr, &b), -1);
    EXPECT_EQ(iter_get_uint16BE(nullptr, &w), -1);
    EXPECT_EQ(iter_get_uint16LE(nullptr, &w), -1);
    EXPECT_EQ(iter_get_uint32BE(nullptr, &d), -1);
    EXPECT_EQ(iter_get_uint32LE(nullptr, &d), -1);
    EXPECT_EQ(iter_get_uint64BE(nullptr, &q), -1);
    EXPECT_EQ(iter_get_uint64LE(nullptr, &q), -1);
    EXPECT_EQ(iter_set_uint8(nullptr, 1), -1);
    EXPECT_EQ(iter_set_uint16BE(nullptr, 1), -1);
    EXPECT_EQ(iter_set_uint16LE(nullptr, 1), -1);
    EXPECT_EQ(iter_set_uint32BE(nullptr, 1), -1);
    EXPECT_EQ(iter_set_uint32LE(nullptr, 1), -1);
    EXPECT_EQ(iter_set_uint64BE(nullptr, 1), -1);
    EXPECT_EQ(iter_set_uint64LE(nullptr, 1), -1);
    EXPECT_EQ(iter_get_bytes(nullptr, &b, 1), -1);
    EXPECT_EQ(iter_set_bytes(nullptr, &b, 1), -1);
    EXPECT_EQ(iter_skipTo(nullptr, &b, 1), -1);
    EXPECT_EQ(iter_free(nullptr), -1);
}

TEST(ByteIter, HeapIteratorStartsCleared) {
    ByteIter *it = iter_alloc();
    ASSERT_NE(it, nullptr);
    EXPECT_EQ(it->text, nullptr);
    EXPECT_EQ(it->textlen, 0);
    EXPECT_EQ(it->cur, 0);
    // This area lives on the stack, so iter_free may release the iterator but not the area bound
    // to it.
    uint8_t area[2] = {0x12, 0x34};
    iter_set_text(it, area, 2);
    uint16_t v = 0;
    EXPECT_EQ(iter_get_uint16BE(it, &v), 0);
    EXPECT_EQ(v, 0x1234);
    EXPECT_EQ(iter_free(it), 0);
}

}  // namespace

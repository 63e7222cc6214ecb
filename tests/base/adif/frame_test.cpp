/*
 * Exercises a growable byte frame and a pool that queues frames. Content lies at data[start] for
 * len bytes, inside storage of size bytes plus one spare byte; room before it takes prepended
 * bytes and room after it appended ones. Functions that may create, replace or delete a frame take
 * the address of the pointer, so tests keep that pointer in a holder or delete the frame by hand.
 * Many checks compare size and start as well as content, because the growth rules are part of what
 * is tested.
 */
#include "base/adif/frame.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/support/test_files.h"

namespace {

// Builds the string from the frame length, so NUL bytes are kept; a null frame gives an empty
// string, the same as a frame without content.
std::string Content(FRAME_PTR f) {
    return f ? std::string(reinterpret_cast<const char *>(bytePointer(f)),
                           static_cast<size_t>(frameLength(f)))
             : std::string();
}

// Whether the frame has this capacity, head room and content.
::testing::AssertionResult HasLayout(FRAME_PTR f, int32_t size, int32_t start,
                                     const std::string &content) {
    if (!f) {
        return ::testing::AssertionFailure() << "no frame";
    }
    if (f->size == size && f->start == start && Content(f) == content) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << "size " << f->size << ", start " << f->start << ", content \"" << Content(f)
           << "\"; wanted size " << size << ", start " << start << ", content \"" << content
           << "\"";
}

// A frame of `size` bytes holding `text` at offset `start`.
FRAME_PTR MakeFrame(int32_t size, int32_t start, const std::string &text) {
    // Fields are set directly rather than through the append calls, so a test gets an exact layout
    // that does not depend on the growth rules. The text must fit: start plus its length may reach
    // size but not pass it, or the memcpy would overrun the storage.
    FRAME_PTR f = createFrame(size);
    EXPECT_NE(f, nullptr);
    EXPECT_LE(start + static_cast<int32_t>(text.size()), size);
    f->start = start;
    memcpy(f->data + start, text.data(), text.size());
    f->len = static_cast<int32_t>(text.size());
    return f;
}

// Deletes the frame at the end of a scope.
struct FrameHolder {
    // Calls receive the address of this field and may swap the frame behind it, so the destructor
    // frees whatever is held by then, including nothing.
    FRAME_PTR f = nullptr;
    ~FrameHolder() { deleteFrame(&f); }
};

// ---- creation, release, size ----

TEST(Frame, CreatesEmptyZeroFilledFrameOfTheGivenSize) {
    // A negative size is treated as 0, and even then data[0] exists as the spare byte.
    struct Case {
        int32_t ask;
        int32_t size;
    } cases[] = {{0, 0}, {1, 1}, {256, 256}, {-5, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.ask);
        FRAME_PTR f = createFrame(c.ask);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->prev, nullptr);
        EXPECT_EQ(f->next, nullptr);
        EXPECT_EQ(f->start, 0);
        EXPECT_EQ(f->len, 0);
        EXPECT_EQ(f->size, c.size);
        EXPECT_EQ(f->stamp, 0);
        for (int32_t i = 0; i <= c.size; ++i) {  // the spare byte too
            ASSERT_EQ(f->data[i], 0) << i;
        }
        deleteFrame(&f);
        EXPECT_EQ(f, nullptr);
    }
}

TEST(Frame, DeleteIgnoresNullPointerOrFrame) {
    deleteFrame(nullptr);
    FRAME_PTR f = nullptr;
    deleteFrame(&f);
    EXPECT_EQ(f, nullptr);
}

TEST(Frame, EmptyKeepsStorageAndClearsTheRest) {
    FRAME_PTR f = MakeFrame(32, 5, "abc");
    FRAME_PTR other = createFrame(1);
    // Emptying must cut the links without touching the linked frame, which the test still deletes
    // itself.
    f->prev = other;
    f->next = other;
    f->stamp = 1234;
    uint8_t *data = f->data;
    EXPECT_EQ(emptyFrame(f), 0);
    EXPECT_EQ(f->len, 0);
    EXPECT_EQ(f->start, 0);
    EXPECT_EQ(f->prev, nullptr);
    EXPECT_EQ(f->next, nullptr);
    EXPECT_EQ(f->stamp, 0);
    EXPECT_EQ(f->data, data);
    EXPECT_EQ(f->size, 32);
    EXPECT_EQ(emptyFrame(nullptr), -1);
    deleteFrame(&f);
    deleteFrame(&other);
}

TEST(Frame, SizeAccessorsAndNullFrame) {
    FrameHolder h;
    h.f = MakeFrame(100, 10, "0123456789");
    EXPECT_EQ(frameLength(h.f), 10);
    EXPECT_EQ(frameSize(h.f), 100);
    // 100 bytes of storage minus 10 of head room and 10 of content; the head room does not count
    // as remaining.
    EXPECT_EQ(frameRemaining(h.f), 80);
    EXPECT_EQ(frameLength(nullptr), 0);
    EXPECT_EQ(frameSize(nullptr), 0);
    EXPECT_EQ(frameRemaining(nullptr), 0);
    EXPECT_EQ(bytePointer(h.f), h.f->data + 10);
    EXPECT_EQ(bytePointer(nullptr), nullptr);
}

TEST(Frame, SetLengthStaysInsideTheStorage) {
    FrameHolder h;
    h.f = MakeFrame(20, 5, "abc");
    // The limit is size minus start, 20 - 5 = 15, so 16 is cut to 15. The length may grow past the
    // 3 bytes stored, since the storage is what bounds it.
    struct Case {
        int32_t n;
        int32_t set;
    } cases[] = {{0, 0}, {7, 7}, {15, 15}, {16, 15}, {1000, 15}, {-3, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.n);
        EXPECT_EQ(frameSetLength(h.f, c.n), c.set);
        EXPECT_EQ(h.f->len, c.set);
    }
    EXPECT_EQ(frameSetLength(nullptr, 5), 0);
}

TEST(Frame, StringTerminatesContentInPlace) {
    FrameHolder h;
    h.f = MakeFrame(6, 2, "abcd");  // content reaches the end: the spare byte takes the NUL
    // A nonzero byte here shows that the NUL is really written, at index 2 + 4 = 6.
    h.f->data[6] = 'X';
    char *s = frameString(h.f);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "abcd");
    EXPECT_EQ(s, reinterpret_cast<char *>(h.f->data + 2));
    EXPECT_EQ(frameString(nullptr), nullptr);
    FrameHolder empty;
    empty.f = createFrame(0);
    EXPECT_STREQ(frameString(empty.f), "");
    // A frame whose fields no longer describe its storage gives no text.
    FRAME_PTR broken = MakeFrame(8, 0, "");
    // 5 + 4 = 9 passes the size of 8; further down, a length of -6 puts the end before the
    // storage.
    broken->start = 5;
    broken->len = 4;
    EXPECT_EQ(frameString(broken), nullptr);
    broken->len = -6;
    EXPECT_EQ(frameString(broken), nullptr);
    uint8_t *data = broken->data;
    broken->data = nullptr;
    EXPECT_EQ(frameString(broken), nullptr);
    broken->data = data;
    deleteFrame(&broken);
}

// ---- appending ----

TEST(Frame, PutnLastBytesCreatesFrameWithRoomBehind) {
    FrameHolder h;
    putnLastBytes(&h.f, "0123456789", 10);
    ASSERT_NE(h.f, nullptr);
    // A new frame gets 127 bytes beyond the request, 10 + 127, placed behind the content for later
    // appends.
    EXPECT_EQ(h.f->size, 137);
    EXPECT_EQ(h.f->start, 0);
    EXPECT_EQ(h.f->len, 10);
    EXPECT_EQ(Content(h.f), "0123456789");
}

TEST(Frame, PutnLastBytesIgnoresCountBelowOneAndNullAddress) {
    FRAME_PTR f = nullptr;
    putnLastBytes(&f, "abc", 0);
    putnLastBytes(&f, "abc", -1);
    EXPECT_EQ(f, nullptr);
    putnLastBytes(nullptr, "abc", 3);
    f = MakeFrame(10, 0, "ab");
    putnLastBytes(&f, "abc", 0);
    EXPECT_EQ(Content(f), "ab");
    deleteFrame(&f);
}

TEST(Frame, PutnLastBytesWithNullSourceOnlyGrows) {
    FrameHolder h;
    putnLastBytes(&h.f, nullptr, 10);
    ASSERT_NE(h.f, nullptr);
    EXPECT_EQ(h.f->size, 137);
    EXPECT_EQ(h.f->len, 0);
    FrameHolder g;
    g.f = MakeFrame(10, 0, "abcdefgh");
    putnLastBytes(&g.f, nullptr, 5);
    // The tail room was 10 - 8 = 2, so only the missing 3 of 5 bytes are added.
    EXPECT_EQ(g.f->size, 13);
    EXPECT_EQ(Content(g.f), "abcdefgh");
}

TEST(Frame, PutnLastBytesUsesTailRoomBeforeGrowing) {
    FrameHolder h;
    h.f = MakeFrame(10, 2, "ab");
    uint8_t *data = h.f->data;
    putnLastBytes(&h.f, "cdefgh", 6);  // exactly the tail room
    EXPECT_EQ(h.f->data, data);
    EXPECT_EQ(h.f->size, 10);
    EXPECT_EQ(frameRemaining(h.f), 0);
    EXPECT_EQ(Content(h.f), "abcdefgh");
}

// How the storage grows when the tail room is short.
struct GrowCase {
    const char *what;
    int32_t size, start, len, add;
    int32_t new_size, new_start;
};

class FrameTailGrowth : public ::testing::TestWithParam<GrowCase> {};

TEST_P(FrameTailGrowth, CompactsInPlaceOnlyWithLargeHeadRoom) {
    const GrowCase &c = GetParam();
    // A running alphabet makes content that was cut or moved by the wrong distance show up in the
    // comparison.
    std::string text(static_cast<size_t>(c.len), 'k');
    for (size_t i = 0; i < text.size(); ++i) {
        text[i] = static_cast<char>('a' + i % 26);
    }
    FrameHolder h;
    h.f = MakeFrame(c.size, c.start, text);
    std::string more(static_cast<size_t>(c.add), '+');
    putnLastBytes(&h.f, more.data(), c.add);
    EXPECT_TRUE(HasLayout(h.f, c.new_size, c.new_start, text + more));
}

// The shortfall is add minus the tail room. Content moves down by it, keeping the storage, when
// start is above both the shortfall and 127 and len is below start; otherwise the storage grows by
// it. In the second case the tail room is 300 - 200 - 50 = 50, so the shortfall is 50 and start
// falls from 200 to 150.
INSTANTIATE_TEST_SUITE_P(
    Cases, FrameTailGrowth,
    ::testing::Values(
        // start 200 > 100 needed, len 50 < start, start > 127: content moves to 100.
        GrowCase{"compacted", 250, 200, 50, 100, 250, 100},
        // Only part of the need is missing: the shortfall is what moves.
        GrowCase{"compacted by the shortfall", 300, 200, 50, 100, 300, 150},
        // start not above 127: reallocated by the shortfall.
        GrowCase{"small head room", 130, 120, 10, 100, 230, 120},
        // start equal to the shortfall: reallocated.
        GrowCase{"head room equal to the need", 250, 200, 50, 200, 450, 200},
        // len not below start: reallocated.
        GrowCase{"content larger than head room", 410, 200, 210, 150, 560, 200},
        GrowCase{"no head room", 10, 0, 10, 5, 15, 0}));

// One byte appended (putLastByte) or prepended (putFirstByte).
struct OneByteCase {
    const char *what;
    bool front;
    int32_t new_start;      // in a new frame of 127 bytes
    int32_t second_start;   // after a second byte
    const char *two_bytes;  // 'x' then 'y'
};

class FrameOneByte : public ::testing::TestWithParam<OneByteCase> {};

void PutOne(FRAME_PTR *pfrm, uint8_t b, bool front) {
    if (front) {
        putFirstByte(pfrm, b);
    } else {
        putLastByte(pfrm, b);
    }
}

TEST_P(FrameOneByte, NewFrameHoldsTheByteInItsMiddle) {
    const OneByteCase &c = GetParam();
    FrameHolder h;
    PutOne(&h.f, 'x', c.front);
    ASSERT_NE(h.f, nullptr);
    // 127 / 2 = 63 is where an appended first byte lands, and a prepended one lands just before it
    // at 62. The second append leaves start at 63, while the second prepend lowers it to 61.
    EXPECT_TRUE(HasLayout(h.f, 127, c.new_start, "x"));
    PutOne(&h.f, 'y', c.front);
    EXPECT_TRUE(HasLayout(h.f, 127, c.second_start, c.two_bytes));
    PutOne(nullptr, 'z', c.front);
}

TEST_P(FrameOneByte, FullSideGrowsBy127) {
    const OneByteCase &c = GetParam();
    FrameHolder h;
    h.f = MakeFrame(4, 0, "abcd");  // neither head nor tail room
    PutOne(&h.f, 'e', c.front);
    // 4 + 127 = 131. A prepend puts the new room in front, so the old content begins at 127 and
    // the byte goes to 126; an append leaves start at 0.
    EXPECT_TRUE(HasLayout(h.f, 131, c.front ? 126 : 0, c.front ? "eabcd" : "abcde"));
}

INSTANTIATE_TEST_SUITE_P(Sides, FrameOneByte,
                         ::testing::Values(OneByteCase{"append", false, 63, 63, "xy"},
                                           OneByteCase{"prepend", true, 62, 61, "yx"}));

TEST(Frame, PutLastByteCompactsWithLargeHeadRoom) {
    FrameHolder h;
    h.f = MakeFrame(202, 200, "ab");
    putLastByte(&h.f, 'c');
    // The move is 127 bytes, not the single byte missing, so start goes from 200 to 73 and many
    // later appends fit without another move.
    EXPECT_TRUE(HasLayout(h.f, 202, 73, "abc"));
}

TEST(Frame, AppendStringAndFormatString) {
    FrameHolder h;
    appendString(&h.f, "id=");
    appendFormatString(&h.f, "%d;%s", 42, "ok");
    // Empty and null text leave the content as it is, and an empty text does not create a frame.
    appendString(&h.f, "");
    appendString(&h.f, nullptr);
    EXPECT_EQ(Content(h.f), "id=42;ok");
    FRAME_PTR none = nullptr;
    appendString(&none, "");
    EXPECT_EQ(none, nullptr);
    appendFormatString(nullptr, "%d", 1);
}

TEST(Frame, FormatStringsAreCutToTheirWorkArea) {
    struct Case {
        bool append;
        // Size of the area the text is formatted in, NUL included, so at most area - 1 characters
        // arrive: 65535 when appending and 4095 when prepending.
        size_t area;
    } cases[] = {{true, 65536}, {false, 4096}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.area);
        std::string big(c.area + 500, 'w');
        FrameHolder h;
        appendString(&h.f, "|");
        if (c.append) {
            appendFormatString(&h.f, "%s", big.c_str());
            EXPECT_EQ(Content(h.f), "|" + big.substr(0, c.area - 1));
        } else {
            prependFormatString(&h.f, "%s", big.c_str());
            EXPECT_EQ(Content(h.f), big.substr(0, c.area - 1) + "|");
        }
    }
}

// ---- prepending ----

TEST(Frame, PutnFirstBytesCreatesFrameWithRoomInFront) {
    FrameHolder h;
    putnFirstBytes(&h.f, "hello", 5);
    ASSERT_NE(h.f, nullptr);
    // 5 + 127 = 132, with the 127 spare bytes in front this time; the next 4 bytes lower start to
    // 123.
    EXPECT_TRUE(HasLayout(h.f, 132, 127, "hello"));
    putnFirstBytes(&h.f, "say ", 4);  // fits in the head room
    EXPECT_TRUE(HasLayout(h.f, 132, 123, "say hello"));
}

TEST(Frame, GrowsHeadWhenPrependingIntoFullFront) {
    FrameHolder h;
    h.f = MakeFrame(10, 3, "abc");
    putnFirstBytes(&h.f, "12345", 5);  // start 3 < 5: head grows by 5
    // Growth raises start to 8, and the 5 new bytes bring it back to 3.
    EXPECT_TRUE(HasLayout(h.f, 15, 3, "12345abc"));
    // Head room equal to the count is enough.
    FrameHolder g;
    g.f = MakeFrame(10, 3, "abc");
    putnFirstBytes(&g.f, "xyz", 3);
    EXPECT_TRUE(HasLayout(g.f, 10, 0, "xyzabc"));
}

TEST(Frame, PutnFirstBytesWithNullSourceOnlyGrowsTheHead) {
    FrameHolder h;
    h.f = MakeFrame(10, 0, "abc");
    putnFirstBytes(&h.f, nullptr, 4);
    // A null source reserves room only: start rises by 4 while len stays at 3.
    EXPECT_TRUE(HasLayout(h.f, 14, 4, "abc"));
    FrameHolder g;
    putnFirstBytes(&g.f, nullptr, 4);
    ASSERT_NE(g.f, nullptr);
    EXPECT_EQ(g.f->size, 131);
    EXPECT_EQ(g.f->len, 0);
    FRAME_PTR none = nullptr;
    putnFirstBytes(&none, "abc", 0);
    putnFirstBytes(&none, "abc", -2);
    EXPECT_EQ(none, nullptr);
    putnFirstBytes(nullptr, "abc", 3);
}

TEST(Frame, PrependStringAndFormatString) {
    FrameHolder h;
    appendString(&h.f, "body");
    prependString(&h.f, ": ");
    prependFormatString(&h.f, "%s-%02d", "len", 4);
    prependString(&h.f, nullptr);
    prependString(&h.f, "");
    EXPECT_EQ(Content(h.f), "len-04: body");
}

// ---- explicit growth ----

TEST(Frame, GrowCreatesOrCompactsOrReallocates) {
    FrameHolder h;
    frameGrow(&h.f, 40);
    ASSERT_NE(h.f, nullptr);
    EXPECT_EQ(h.f->size, 40);
    frameGrow(&h.f, 0);
    frameGrow(&h.f, -3);
    EXPECT_EQ(h.f->size, 40);
    frameGrow(&h.f, 10);
    // The count is added to the size, 40 + 10, although the empty frame had 40 bytes free:
    // frameGrow does not settle for existing tail room.
    EXPECT_EQ(h.f->size, 50);
    FrameHolder g;
    g.f = MakeFrame(300, 200, "abc");
    frameGrow(&g.f, 50);
    // The compaction rule applies here too: start 200 is above 50 and 127, so the content moves
    // down by the full 50 although 97 bytes were free behind it.
    EXPECT_TRUE(HasLayout(g.f, 300, 150, "abc"));
    frameGrow(nullptr, 5);
}

TEST(Frame, GrowHeadShiftsStorageUp) {
    FrameHolder h;
    h.f = MakeFrame(8, 2, "abcd");
    frameGrowHead(&h.f, 3);  // start 2 <= 3
    EXPECT_TRUE(HasLayout(h.f, 11, 5, "abcd"));
    frameGrowHead(&h.f, 4);  // start 5 > 4: nothing
    EXPECT_EQ(h.f->size, 11);
    EXPECT_EQ(h.f->start, 5);
    frameGrowHead(&h.f, 5);  // start equal: grows
    // Unlike putnFirstBytes, for which equal head room is enough, a direct call grows unless start
    // exceeds the count.
    EXPECT_TRUE(HasLayout(h.f, 16, 10, "abcd"));
    FrameHolder g;
    frameGrowHead(&g.f, 6);
    ASSERT_NE(g.f, nullptr);
    EXPECT_EQ(g.f->size, 6);
    // A new frame is head room throughout: start equals size and no tail room is left.
    EXPECT_EQ(g.f->start, 6);
    EXPECT_EQ(g.f->len, 0);
    frameGrowHead(nullptr, 6);
}

TEST(Frame, GrowToReachesTheSize) {
    FrameHolder h;
    h.f = MakeFrame(10, 0, "abc");
    frameGrowTo(&h.f, 64);
    EXPECT_EQ(h.f->size, 64);
    EXPECT_EQ(Content(h.f), "abc");
    // The argument is a target size, not an increment, so a smaller one changes nothing.
    frameGrowTo(&h.f, 20);
    EXPECT_EQ(h.f->size, 64);
    FrameHolder g;
    g.f = MakeFrame(300, 250, "abc");  // compaction would not raise the size
    frameGrowTo(&g.f, 400);
    // Start 250 and 3 bytes of content meet the compaction rule for the missing 100 bytes, yet the
    // size has to rise. The test asks for a lower bound and leaves the exact growth open.
    EXPECT_GE(g.f->size, 400);
    EXPECT_EQ(Content(g.f), "abc");
    FrameHolder n;
    frameGrowTo(&n.f, 33);
    ASSERT_NE(n.f, nullptr);
    EXPECT_EQ(n.f->size, 33);
}

// ---- copying between frames ----

struct CopyCase {
    int32_t from, n;
    const char *want;  // null: nothing
};

class FrameCopy : public ::testing::TestWithParam<CopyCase> {};

TEST_P(FrameCopy, CopyAndAppendTakeTheClampedRange) {
    const CopyCase &c = GetParam();
    FrameHolder src;
    // The start of 4 shows that from counts within the content and not from the beginning of the
    // storage.
    src.f = MakeFrame(20, 4, "0123456789");
    FRAME_PTR copy = copyToFrame(src.f, c.from, c.n);
    if (c.want) {
        ASSERT_NE(copy, nullptr);
        EXPECT_EQ(Content(copy), c.want);
        // A copy is made to measure, with neither head room nor tail room.
        EXPECT_EQ(copy->size, static_cast<int32_t>(strlen(c.want)));
        EXPECT_EQ(copy->start, 0);
    } else {
        EXPECT_EQ(copy, nullptr);
    }
    deleteFrame(&copy);
    FrameHolder dst;
    appendString(&dst.f, "<");
    appendFrameBytes(&dst.f, src.f, c.from, c.n);
    EXPECT_EQ(Content(dst.f), std::string("<") + (c.want ? c.want : ""));
    FrameHolder fresh;
    appendFrameBytes(&fresh.f, src.f, c.from, c.n);
    EXPECT_EQ(Content(fresh.f), c.want ? c.want : "");
    EXPECT_EQ(fresh.f == nullptr, c.want == nullptr);
    EXPECT_EQ(Content(src.f), "0123456789");
}

// A negative from becomes 0 without shortening n, so -5 and 3 give three bytes. A count past the
// end is cut, 7 and 100 giving 10 - 7 = 3. A from at the length of 10 or a count below 1 yields
// nothing.
INSTANTIATE_TEST_SUITE_P(Ranges, FrameCopy,
                         ::testing::Values(CopyCase{0, 10, "0123456789"}, CopyCase{2, 3, "234"},
                                           CopyCase{-5, 3, "012"}, CopyCase{7, 100, "789"},
                                           CopyCase{9, 1, "9"}, CopyCase{10, 1, nullptr},
                                           CopyCase{3, 0, nullptr}, CopyCase{3, -1, nullptr}));

TEST(Frame, CopyFromEmptyOrNullSourceGivesNothing) {
    FrameHolder empty;
    empty.f = createFrame(10);
    EXPECT_EQ(copyToFrame(empty.f, 0, 5), nullptr);
    EXPECT_EQ(copyToFrame(nullptr, 0, 5), nullptr);
    FrameHolder dst;
    appendFrameBytes(&dst.f, empty.f, 0, 5);
    appendFrameBytes(&dst.f, nullptr, 0, 5);
    EXPECT_EQ(dst.f, nullptr);
    appendFrameBytes(nullptr, empty.f, 0, 5);
}

TEST(Frame, AppendFrameBytesToItself) {
    FrameHolder h;
    h.f = MakeFrame(6, 0, "abcdef");  // no tail room: the storage moves while copying
    // The source is the frame being grown, so its bytes must be found again after the storage has
    // changed.
    appendFrameBytes(&h.f, h.f, 1, 3);
    EXPECT_EQ(Content(h.f), "abcdefbcd");
    FrameHolder g;
    g.f = MakeFrame(210, 200, "abcdefghij");  // compaction moves the source content
    // With no tail room the shortfall is 10, so start goes from 200 to 190 and offset 0 of the
    // source moves along with it.
    appendFrameBytes(&g.f, g.f, 0, 10);
    EXPECT_EQ(Content(g.f), "abcdefghijabcdefghij");
}

// ---- files ----

TEST(Frame, AppendFileAddsTheWholeFile) {
    TestTempDir dir;
    std::string body(5000, '\0');
    for (size_t i = 0; i < body.size(); ++i) {
        // The values include NUL and repeat every 253 bytes, which is out of step with
        // power-of-two blocks, so a lost or repeated block shows.
        body[i] = static_cast<char>(i % 253);
    }
    std::string path = dir.Write("body.bin", body);
    FrameHolder h;
    EXPECT_EQ(appendFile(&h.f, path.c_str()), 5000);
    EXPECT_TRUE(Content(h.f) == body);
    appendString(&h.f, "|");
    EXPECT_EQ(appendFile(&h.f, path.c_str()), 5000);
    EXPECT_TRUE(Content(h.f) == body + "|" + body);
}

TEST(Frame, AppendFileResultCodes) {
    TestTempDir dir;
    std::string empty = dir.Write("empty", "");
    FRAME_PTR f = nullptr;
    // The codes are -1 for a null argument, -2 for a missing file, -3 for a path that cannot be
    // opened, and 0 for an empty file, which creates no frame.
    EXPECT_EQ(appendFile(nullptr, empty.c_str()), -1);
    EXPECT_EQ(appendFile(&f, nullptr), -1);
    EXPECT_EQ(appendFile(&f, dir.File("missing").c_str()), -2);
    EXPECT_EQ(appendFile(&f, empty.c_str()), 0);
    EXPECT_EQ(f, nullptr);
    // A directory has a size but cannot be opened for reading and writing.
    EXPECT_EQ(appendFile(&f, dir.path().c_str()), -3);
    EXPECT_EQ(f, nullptr);
}

// ---- reading and writing in place ----

struct PosCase {
    int32_t pos;
    int32_t byte;  // peekByte result
};

class FramePositions : public ::testing::TestWithParam<PosCase> {};

TEST_P(FramePositions, PeekAndSetByteAtEveryBound) {
    const PosCase &c = GetParam();
    FrameHolder h;
    // Positions count from the content, so 3 is the last valid one; position 4 is refused although
    // it lies inside the 16 bytes of storage.
    h.f = MakeFrame(16, 3, "wxyz");
    EXPECT_EQ(peekByte(h.f, c.pos), c.byte);
    EXPECT_EQ(setByte(h.f, c.pos, '#'), c.byte < 0 ? -1 : 0);
    if (c.byte >= 0) {
        EXPECT_EQ(peekByte(h.f, c.pos), '#');
    } else {
        EXPECT_EQ(Content(h.f), "wxyz");
    }
}

INSTANTIATE_TEST_SUITE_P(Bounds, FramePositions,
                         ::testing::Values(PosCase{0, 'w'}, PosCase{3, 'z'}, PosCase{4, -1},
                                           PosCase{-1, -1}, PosCase{100, -1}));

TEST(Frame, PeekAndSetOnEmptyOrNullFrame) {
    FrameHolder empty;
    empty.f = createFrame(8);
    char buf[4];
    // The storage has 8 bytes, but bounds follow len, which is 0.
    EXPECT_EQ(peekByte(empty.f, 0), -1);
    EXPECT_EQ(peekByte(nullptr, 0), -1);
    EXPECT_EQ(setByte(empty.f, 0, 1), -1);
    EXPECT_EQ(setByte(nullptr, 0, 1), -1);
    EXPECT_EQ(peeknBytes(empty.f, 0, buf, 1), -1);
    EXPECT_EQ(peeknBytes(nullptr, 0, buf, 1), -1);
    EXPECT_EQ(setnBytes(empty.f, 0, "a", 1), -1);
    EXPECT_EQ(setnBytes(nullptr, 0, "a", 1), -1);
}

struct RunCase {
    int32_t pos, n;
    int32_t result;
    const char *read;  // bytes peeked, when result > 0
};

class FrameRuns : public ::testing::TestWithParam<RunCase> {};

TEST_P(FrameRuns, PeekAndSetRunsClampToTheContent) {
    const RunCase &c = GetParam();
    FrameHolder h;
    h.f = MakeFrame(16, 3, "abcdef");
    char buf[16] = {};
    EXPECT_EQ(peeknBytes(h.f, c.pos, buf, c.n), c.result);
    if (c.result > 0) {
        EXPECT_EQ(std::string(buf, static_cast<size_t>(c.result)), c.read);
    }
    // The source holds 10 bytes, the largest n in the cases, so the call cannot read past it even
    // before clamping.
    EXPECT_EQ(setnBytes(h.f, c.pos, "0123456789", c.n), c.result);
    if (c.result > 0) {
        std::string want = "abcdef";
        want.replace(static_cast<size_t>(c.pos), static_cast<size_t>(c.result),
                     std::string("0123456789", static_cast<size_t>(c.result)));
        EXPECT_EQ(Content(h.f), want);
    } else {
        EXPECT_EQ(Content(h.f), "abcdef");
    }
}

// A run is cut at the end of the content: 4 and 10 give 6 - 4 = 2. A position at the length, 6, is
// refused instead of giving 0.
INSTANTIATE_TEST_SUITE_P(Bounds, FrameRuns,
                         ::testing::Values(RunCase{0, 6, 6, "abcdef"}, RunCase{2, 2, 2, "cd"},
                                           RunCase{4, 10, 2, "ef"}, RunCase{5, 1, 1, "f"},
                                           RunCase{6, 1, -1, ""}, RunCase{-1, 2, -1, ""},
                                           RunCase{0, 0, -1, ""}, RunCase{0, -4, -1, ""}));

TEST(Frame, PeekAndSetRunsNeedABuffer) {
    FrameHolder h;
    h.f = MakeFrame(8, 0, "abc");
    EXPECT_EQ(peeknBytes(h.f, 0, nullptr, 2), -1);
    EXPECT_EQ(setnBytes(h.f, 0, nullptr, 2), -1);
}

// ---- consuming ----

TEST(Frame, GetnFirstBytesConsumesFromTheFront) {
    FrameHolder h;
    h.f = MakeFrame(16, 2, "abcdef");
    char buf[16] = {};
    EXPECT_EQ(GetnFirstBytes(h.f, buf, 2), 2);
    EXPECT_EQ(std::string(buf, 2), "ab");
    EXPECT_EQ(h.f->start, 4);
    EXPECT_EQ(GetnFirstBytes(h.f, nullptr, 1), 1);  // dropped without a copy
    EXPECT_EQ(Content(h.f), "def");
    EXPECT_EQ(GetnFirstBytes(h.f, buf, 50), 3);
    EXPECT_EQ(std::string(buf, 3), "def");
    // Drained but not emptied: the frame stays where it was.
    EXPECT_EQ(h.f->len, 0);
    EXPECT_EQ(h.f->start, 8);
    // An empty frame has its own code, -2, apart from -1 for a bad count or a null frame.
    EXPECT_EQ(GetnFirstBytes(h.f, buf, 1), -2);
    EXPECT_EQ(GetnFirstBytes(h.f, buf, 0), -1);
    EXPECT_EQ(GetnFirstBytes(h.f, buf, -1), -1);
    EXPECT_EQ(GetnFirstBytes(nullptr, buf, 1), -1);
}

TEST(Frame, GetFirstByteEmptiesAtTheLastByte) {
    FrameHolder h;
    h.f = MakeFrame(16, 5, "\xFFz");
    // Must come back as 255; sign extension would turn it into the -1 that reports an empty frame.
    EXPECT_EQ(GetFirstByte(h.f), 0xFF);
    EXPECT_EQ(h.f->start, 6);
    EXPECT_EQ(GetFirstByte(h.f), 'z');
    EXPECT_EQ(h.f->len, 0);
    // Taking the last byte resets start, whereas GetnFirstBytes leaves the drained frame at its
    // advanced position.
    EXPECT_EQ(h.f->start, 0);
    EXPECT_EQ(GetFirstByte(h.f), -1);
    EXPECT_EQ(GetFirstByte(nullptr), -1);
}

struct DeleteCase {
    int32_t n;
    int32_t dropped;
    const char *front_left;  // after dropping from the front; null: the frame is emptied
    const char *rear_left;
};

class FrameDelete : public ::testing::TestWithParam<DeleteCase> {};

TEST_P(FrameDelete, FrontAndRearDropsEmptyOrDeleteWhenAllGo) {
    const DeleteCase &c = GetParam();
    struct Way {
        bool front;
        const char *left;
    } ways[] = {{true, c.front_left}, {false, c.rear_left}};
    for (const Way &w : ways) {
        SCOPED_TRACE(w.front ? "front" : "rear");
        FRAME_PTR f = MakeFrame(16, 4, "abcdef");
        // The capitalised pair takes the frame itself and, when nothing is left, empties it for
        // reuse. The lower-case pair below takes the address of the pointer and deletes the frame,
        // leaving null.
        EXPECT_EQ(w.front ? DeleteBytes(f, c.n) : DeleteRearBytes(f, c.n), c.dropped);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(Content(f), w.left ? w.left : "");
        if (!w.left) {
            EXPECT_EQ(f->start, 0);
        }
        deleteFrame(&f);
        f = MakeFrame(16, 4, "abcdef");
        EXPECT_EQ(w.front ? deleteBytes(&f, c.n) : deleteRearBytes(&f, c.n), c.dropped);
        if (w.left) {
            ASSERT_NE(f, nullptr);
            EXPECT_EQ(Content(f), w.left);
        } else {
            EXPECT_EQ(f, nullptr);
        }
        deleteFrame(&f);
    }
}

// Counts are limited to the content, so 60 drops 6; a count of 0 or below drops nothing and
// returns 0.
INSTANTIATE_TEST_SUITE_P(
    Counts, FrameDelete,
    ::testing::Values(DeleteCase{2, 2, "cdef", "abcd"}, DeleteCase{5, 5, "f", "a"},
                      DeleteCase{6, 6, nullptr, nullptr}, DeleteCase{60, 6, nullptr, nullptr},
                      DeleteCase{0, 0, "abcdef", "abcdef"}, DeleteCase{-2, 0, "abcdef", "abcdef"}));

TEST(Frame, DeleteOnNullFrameOrPointer) {
    EXPECT_EQ(DeleteBytes(nullptr, 3), 0);
    EXPECT_EQ(DeleteRearBytes(nullptr, 3), 0);
    EXPECT_EQ(deleteBytes(nullptr, 3), 0);
    FRAME_PTR f = nullptr;
    EXPECT_EQ(deleteRearBytes(&f, 3), 0);
}

// ---- searching ----

struct SearchCase {
    int32_t from;
    const char *pat;
    int32_t at;
};

class FrameSearch : public ::testing::TestWithParam<SearchCase> {};

TEST_P(FrameSearch, FindsTheFirstMatchAtOrAfterFrom) {
    const SearchCase &c = GetParam();
    FrameHolder h;
    // The content has 26 bytes: the double line end lies at 14 and at 22, the slashes at 4 and 10,
    // and the last byte at 25.
    h.f = MakeFrame(64, 9, "GET / HTTP/1.1\r\n\r\nbody\r\n\r\n");
    auto n = static_cast<int32_t>(strlen(c.pat));
    EXPECT_EQ(searchBytes(h.f, c.from, c.pat, n), c.at);
    if (n == 1) {
        EXPECT_EQ(searchChar(h.f, c.pat[0], c.from), c.at);
    }
}

// From 15 the first double line end has begun already, so the match is 22; from 23 only 3 bytes
// remain for a pattern of 4. A negative from searches from 0, and one past the end finds nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, FrameSearch,
    ::testing::Values(SearchCase{0, "\r\n\r\n", 14}, SearchCase{15, "\r\n\r\n", 22},
                      SearchCase{-4, "\r\n\r\n", 14}, SearchCase{23, "\r\n\r\n", -1},
                      SearchCase{0, "GET", 0}, SearchCase{0, "nope", -1}, SearchCase{0, "/", 4},
                      SearchCase{5, "/", 10}, SearchCase{-1, "G", 0}, SearchCase{25, "\n", 25},
                      SearchCase{26, "\n", -1}, SearchCase{100, "\n", -1}, SearchCase{0, "x", -1}));

TEST(Frame, SearchBoundsOnEmptyFramesAndPatterns) {
    FrameHolder h;
    h.f = MakeFrame(16, 0, "abc");
    EXPECT_EQ(searchBytes(h.f, 0, "abcd", 4), -1);  // longer than the content
    EXPECT_EQ(searchBytes(h.f, 1, "abc", 3), -1);   // cannot fit after from
    EXPECT_EQ(searchBytes(h.f, 0, nullptr, 2), -1);
    EXPECT_EQ(searchBytes(h.f, 0, "a", 0), -1);
    EXPECT_EQ(searchBytes(nullptr, 0, "a", 1), -1);
    EXPECT_EQ(searchChar(nullptr, 'a', 0), -1);
    FrameHolder empty;
    empty.f = createFrame(4);
    // The unused storage is zero filled, so a search that ignored len would find a match here.
    EXPECT_EQ(searchChar(empty.f, 0, 0), -1);
    EXPECT_EQ(searchBytes(empty.f, 0, "a", 1), -1);
    // Bytes above 127 are found as themselves.
    appendString(&h.f, "\xE9");
    // The byte is passed as 233, while a signed char holds -23, so the comparison must use
    // unsigned bytes.
    EXPECT_EQ(searchChar(h.f, 0xE9, 0), 3);
}

// ---- frame pool ----

TEST(FrameBuf, TakesChainsInOrderAndHandsThemOutUnlinked) {
    FRAME_BUF_PTR buf = createFrameBuf();
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(frameBufNum(buf), 0);
    EXPECT_EQ(getFrameOutofBuf(buf), nullptr);
    FRAME_PTR a = MakeFrame(8, 0, "a");
    FRAME_PTR b = MakeFrame(8, 0, "b");
    FRAME_PTR c = MakeFrame(8, 0, "c");
    a->next = b;
    b->next = c;
    // The pool clears the pointer it is given, so a separate one is passed and a stays usable for
    // the comparison below.
    FRAME_PTR chain = a;
    // The result is the total held by the pool, not the number just added: 3 here, then 4 after
    // one more.
    EXPECT_EQ(appendToBuf(buf, &chain), 3);
    EXPECT_EQ(chain, nullptr);
    FRAME_PTR d = createFrame(8);  // emptied frames are taken too
    FRAME_PTR dd = d;
    EXPECT_EQ(appendToBuf(buf, &dd), 4);
    EXPECT_EQ(dd, nullptr);
    FRAME_PTR none = nullptr;
    EXPECT_EQ(appendToBuf(buf, &none), 4);
    EXPECT_EQ(appendToBuf(buf, nullptr), 4);
    EXPECT_EQ(frameBufNum(buf), 4);
    FRAME_PTR want[] = {a, b, c, d};
    for (int i = 0; i < 4; ++i) {
        // Frames leave in the order they came, and one taken out belongs to the caller, which
        // deletes it.
        FRAME_PTR got = getFrameOutofBuf(buf);
        EXPECT_EQ(got, want[i]);
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(got->next, nullptr);
        EXPECT_EQ(got->prev, nullptr);
        EXPECT_EQ(frameBufNum(buf), 3 - i);
        deleteFrame(&got);
    }
    EXPECT_EQ(getFrameOutofBuf(buf), nullptr);
    // Usable again once drained.
    FRAME_PTR e = createFrame(4);
    EXPECT_EQ(appendToBuf(buf, &e), 1);
    // One frame is still held here; e was cleared when the pool took it, so the test has no
    // pointer left to free it with.
    destroyFrameBuf(&buf);
    EXPECT_EQ(buf, nullptr);
}

TEST(FrameBuf, EmptyDeletesEveryFrameAndNullPoolIsRefused) {
    FRAME_BUF_PTR buf = createFrameBuf();
    for (int i = 0; i < 5; ++i) {
        FRAME_PTR f = createFrame(16);
        appendToBuf(buf, &f);
    }
    EXPECT_EQ(emptyFrameBuf(buf), 0);
    EXPECT_EQ(frameBufNum(buf), 0);
    EXPECT_EQ(buf->first, nullptr);
    EXPECT_EQ(buf->last, nullptr);
    EXPECT_EQ(getFrameOutofBuf(buf), nullptr);
    destroyFrameBuf(&buf);
    destroyFrameBuf(&buf);
    destroyFrameBuf(nullptr);
    FRAME_PTR f = createFrame(1);
    EXPECT_EQ(appendToBuf(nullptr, &f), -1);
    EXPECT_NE(f, nullptr);  // not taken
    deleteFrame(&f);
    EXPECT_EQ(getFrameOutofBuf(nullptr), nullptr);
    EXPECT_EQ(frameBufNum(nullptr), 0);
    EXPECT_EQ(emptyFrameBuf(nullptr), -1);
}

}  // namespace

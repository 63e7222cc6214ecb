/*
 * Manages growable byte buffers whose content is len bytes at offset start in a storage of size
 * bytes, plus one spare byte for a NUL. Room before start serves prepends, room behind the content
 * serves appends. The put functions create a missing frame, or else grow the side that is short
 * and check the room again, because the growth functions return no result. Growth can move the
 * storage, so pointers from bytePointer and frameString must be fetched anew after a change.
 * Frames can also be chained through prev and next into a counted queue that owns them. Nothing
 * here locks.
 */
#include "base/adif/frame.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "base/adif/filepath.h"
#include "base/adif/memory.h"
#include "base/adif/strutil.h"

#define FRAME_ALLOC(n) kzalloc_dbg((n), "base/adif/frame", __LINE__)
#define FRAME_REALLOC(p, n) krealloc_dbg((p), (n), "base/adif/frame", __LINE__)
#define FRAME_FREE(p) kfree_dbg((p), "base/adif/frame", __LINE__)

namespace {

// Room a new frame gets around its first content, and where a lone byte lands in it.
constexpr int32_t kSlack = 127;
// An appended lone byte leaves 63 free bytes on each side, as 127 - 63 - 1 = 63.
constexpr int32_t kLoneByteStart = 63;
// These areas bound one formatted text, including its NUL: 65535 characters when appended, 4095
// when prepended.
constexpr int32_t kAppendArea = 65536;
constexpr int32_t kPrependArea = 4096;
// data holds size + 1 bytes, so size stays one below the 32-bit limit.
constexpr int32_t kMaxSize = INT32_MAX - 1;

uint8_t *content(FRAME_PTR f) {
    return f->data + f->start;
}

// Reallocates the storage to size + add (+ the spare byte), zero-filling the new bytes.
// False, with the frame unchanged, when the size would overflow or memory is short.
bool grow_storage(FRAME_PTR f, int32_t add) {
    if (add < 1) {
        return true;
    }
    // Comparing with kMaxSize - add avoids forming a sum that could overflow.
    if (f->size > kMaxSize - add) {
        return false;
    }
    int32_t nsize = f->size + add;
    auto *nd = static_cast<uint8_t *>(FRAME_REALLOC(f->data, static_cast<int64_t>(nsize) + 1));
    if (!nd) {
        return false;
    }
    // With size 10 and add 5 the block has 16 bytes. Bytes 0 to 10 are old, spare byte included,
    // so clearing starts at 11 and covers 5 bytes.
    memset(nd + f->size + 1, 0, static_cast<size_t>(add));
    f->data = nd;
    f->size = nsize;
    return true;
}

// New frame of size bytes whose content is n bytes of src (or nothing when src is null)
// at offset start.
FRAME_PTR create_with(int32_t size, int32_t start, const void *src, int32_t n) {
    // Callers must pass start + n <= size; first_put does so with size n + 127 and a start of 0 or
    // 127.
    FRAME_PTR f = createFrame(size);
    if (!f) {
        return nullptr;
    }
    f->start = start;
    if (src) {
        memcpy(f->data + start, src, static_cast<size_t>(n));
        f->len = n;
    }
    return f;
}

// Measures a text, refusing null and lengths no frame can hold. An empty text passes with n = 0,
// which the put functions ignore, so it never creates a frame.
bool text_length(const char *s, int32_t *n) {
    if (!s) {
        return false;
    }
    size_t l = strlen(s);
    if (l > static_cast<size_t>(kMaxSize)) {
        return false;
    }
    *n = static_cast<int32_t>(l);
    return true;
}

// The first put of n bytes into a null *pfrm: a new frame of n + 127 bytes with the content
// at offset start. False when there is a frame already.
bool first_put(FRAME_PTR *pfrm, int32_t start, const void *src, int32_t n) {
    if (*pfrm) {
        return false;
    }
    // True is returned even if no frame could be made; *pfrm then stays null, and the caller has
    // nothing more to do in either case.
    if (n <= kMaxSize - kSlack) {
        *pfrm = create_with(n + kSlack, start, src, n);
    }
    return true;
}

// Appends or prepends one byte. A new frame gets it in its middle (offset 63, or 62 when
// prepended); a full side grows by 127.
void put_one(FRAME_PTR *pfrm, uint8_t b, bool front) {
    if (!pfrm) {
        return;
    }
    if (!*pfrm) {
        *pfrm = create_with(kSlack, front ? kLoneByteStart - 1 : kLoneByteStart, &b, 1);
        return;
    }
    FRAME_PTR f = *pfrm;
    // start is the number of free bytes in front, just as frameRemaining is the number behind, so
    // one test serves both sides.
    if ((front ? f->start : frameRemaining(f)) <= 0) {
        if (front) {
            frameGrowHead(pfrm, kSlack);
        } else {
            frameGrow(pfrm, kSlack);
        }
        // If growth failed the side is still full and the byte is dropped without notice. f stays
        // valid because growth replaces the storage, not the frame record.
        if ((front ? f->start : frameRemaining(f)) <= 0) {
            return;
        }
    }
    if (front) {
        --f->start;
        content(f)[0] = b;
    } else {
        content(f)[f->len] = b;
    }
    ++f->len;
}

// Drops n bytes from the front or the end; dropping all of them empties the frame. The
// number dropped.
int32_t drop_bytes(FRAME_PTR frm, int32_t n, bool front) {
    if (!frm || n < 1) {
        return 0;
    }
    // Emptying sets start back to 0, which makes the whole storage tail room. A frame that is
    // already empty also takes this path and reports 0.
    if (n >= frm->len) {
        int32_t dropped = frm->len;
        emptyFrame(frm);
        return dropped;
    }
    // No bytes move: the dropped ones become head room. With start 10 and len 50, n = 20 gives
    // start 30 and len 30.
    if (front) {
        frm->start += n;
    }
    frm->len -= n;
    return n;
}

// As drop_bytes, but dropping all bytes deletes the frame and nulls *pfrm.
int32_t drop_or_delete(FRAME_PTR *pfrm, int32_t n, bool front) {
    if (!pfrm || !*pfrm || n < 1) {
        return 0;
    }
    // An already empty frame is deleted here too and 0 is returned, so a result of 0 does not
    // prove that *pfrm is still set.
    if (n >= (*pfrm)->len) {
        int32_t dropped = (*pfrm)->len;
        deleteFrame(pfrm);
        return dropped;
    }
    return drop_bytes(*pfrm, n, front);
}

}  // namespace

FRAME_PTR createFrame(int32_t size) {
    if (size < 0) {
        size = 0;
    }
    if (size > kMaxSize) {
        return nullptr;
    }
    auto *f = static_cast<FRAME_PTR>(FRAME_ALLOC(static_cast<int64_t>(sizeof(FRAME))));
    if (!f) {
        return nullptr;
    }
    f->data = static_cast<uint8_t *>(FRAME_ALLOC(static_cast<int64_t>(size) + 1));
    if (!f->data) {
        FRAME_FREE(f);
        return nullptr;
    }
    // start, len, the links and stamp are not set here, so a new frame being empty depends on
    // zeroed memory from the allocator.
    f->size = size;
    return f;
}

// Frees a single frame without looking at its links. A queued frame must be taken out first, or
// its neighbours would point to freed memory.
void deleteFrame(FRAME_PTR *pfrm) {
    if (!pfrm || !*pfrm) {
        return;
    }
    FRAME_FREE((*pfrm)->data);
    FRAME_FREE(*pfrm);
    *pfrm = nullptr;
}

int32_t emptyFrame(FRAME_PTR frm) {
    if (!frm) {
        return -1;
    }
    frm->len = 0;
    frm->start = 0;
    frm->prev = nullptr;
    frm->next = nullptr;
    frm->stamp = 0;
    return 0;
}

int32_t frameLength(FRAME_PTR frm) {
    return frm ? frm->len : 0;
}

int32_t frameSize(FRAME_PTR frm) {
    return frm ? frm->size : 0;
}

int32_t frameRemaining(FRAME_PTR frm) {
    // Head room does not count: size 127, start 63 and len 1 leave 63.
    return frm ? frm->size - frm->start - frm->len : 0;
}

int32_t frameSetLength(FRAME_PTR frm, int32_t n) {
    if (!frm) {
        return 0;
    }
    // Every reader trusts len to stay inside the storage, so it is kept there.
    int32_t limit = frm->size - frm->start;
    if (n > limit) {
        n = limit;
    }
    if (n < 0) {
        n = 0;
    }
    // Raising len exposes whatever the storage already holds there; the caller fills those bytes
    // itself through bytePointer.
    frm->len = n;
    return n;
}

char *frameString(FRAME_PTR frm) {
    if (!frm || !frm->data || frm->start < 0 || frm->len < 0 ||
        static_cast<int64_t>(frm->start) + frm->len > frm->size) {
        return nullptr;
    }
    // The NUL is not counted in len. In a full frame it lands in the spare byte at data[size], so
    // no growth is needed. A later append overwrites it, so call again after changing the content.
    frm->data[frm->start + frm->len] = '\0';
    return reinterpret_cast<char *>(content(frm));
}

uint8_t *bytePointer(FRAME_PTR frm) {
    if (!frm || !frm->data) {
        return nullptr;
    }
    return content(frm);
}

// A null src reserves n bytes behind the content and leaves len alone; appendFrameBytes and
// appendFile use this and fill the room themselves. A non-null src must not point into this
// frame's storage, which growth can release before the copy.
void putnLastBytes(FRAME_PTR *pfrm, const void *src, int32_t n) {
    if (!pfrm || n < 1) {
        return;
    }
    if (first_put(pfrm, 0, src, n)) {
        return;
    }
    FRAME_PTR f = *pfrm;
    int32_t room = frameRemaining(f);
    if (room < n) {
        // Just the shortfall is requested: with 30 bytes free and n = 50, growing by 20 is enough.
        // Checking the room again is how a failed growth is noticed, and the frame then keeps its
        // old content.
        frameGrow(pfrm, n - room);
        if (frameRemaining(f) < n) {
            return;
        }
    }
    if (src) {
        memcpy(content(f) + f->len, src, static_cast<size_t>(n));
        f->len += n;
    }
}

void putLastByte(FRAME_PTR *pfrm, uint8_t b) {
    put_one(pfrm, b, false);
}

void putnFirstBytes(FRAME_PTR *pfrm, const void *src, int32_t n) {
    if (!pfrm || n < 1) {
        return;
    }
    // A new frame gets 127 bytes of head room and no tail room: start 127, size n + 127.
    if (first_put(pfrm, kSlack, src, n)) {
        return;
    }
    FRAME_PTR f = *pfrm;
    if (f->start < n) {
        // The request is for n, not the shortfall, so earlier head room survives: start 10 and n =
        // 50 give start 60, and 10 again after the copy.
        frameGrowHead(pfrm, n);
        if (f->start < n) {
            return;
        }
    }
    if (src) {
        f->start -= n;
        memcpy(content(f), src, static_cast<size_t>(n));
        f->len += n;
    }
}

void putFirstByte(FRAME_PTR *pfrm, uint8_t b) {
    put_one(pfrm, b, true);
}

void appendString(FRAME_PTR *pfrm, const char *s) {
    int32_t n = 0;
    if (text_length(s, &n)) {
        putnLastBytes(pfrm, s, n);
    }
}

void prependString(FRAME_PTR *pfrm, const char *s) {
    int32_t n = 0;
    if (text_length(s, &n)) {
        putnFirstBytes(pfrm, s, n);
    }
}

void appendFormatString(FRAME_PTR *pfrm, const char *fmt, ...) {
    if (!pfrm || !fmt) {
        return;
    }
    auto *area = static_cast<char *>(FRAME_ALLOC(kAppendArea));
    if (!area) {
        return;
    }
    va_list ap;
    va_start(ap, fmt);
    // Longer text is cut to fit and still terminated, so the strlen in appendString stays inside
    // the area.
    vsnprintf(area, kAppendArea, fmt, ap);
    va_end(ap);
    appendString(pfrm, area);
    FRAME_FREE(area);
}

void prependFormatString(FRAME_PTR *pfrm, const char *fmt, ...) {
    if (!pfrm || !fmt) {
        return;
    }
    char area[kPrependArea] = {};
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(area, sizeof area, fmt, ap);
    va_end(ap);
    prependString(pfrm, area);
}

void appendFrameBytes(FRAME_PTR *pdst, FRAME_PTR src, int32_t from, int32_t n) {
    if (!pdst || !src || src->len < 1 || n < 1) {
        return;
    }
    if (from < 0) {
        from = 0;
    }
    if (from >= src->len) {
        return;
    }
    // Subtracting avoids an overflow in from + n. With len 10 and from 6, a request for 10 bytes
    // becomes 4.
    if (n > src->len - from) {
        n = src->len - from;
    }
    if (!*pdst) {
        *pdst = copyToFrame(src, from, n);
        return;
    }
    // Make the room first and take the source address afterwards: src may be the
    // destination itself, whose storage the growth can move.
    FRAME_PTR dst = *pdst;
    putnLastBytes(pdst, nullptr, n);
    if (frameRemaining(dst) < n) {
        return;
    }
    memmove(content(dst) + dst->len, content(src) + from, static_cast<size_t>(n));
    dst->len += n;
}

FRAME_PTR copyToFrame(FRAME_PTR src, int32_t from, int32_t n) {
    if (!src || src->len < 1 || n < 1) {
        return nullptr;
    }
    if (from < 0) {
        from = 0;
    }
    if (from >= src->len) {
        return nullptr;
    }
    int32_t count = src->len - from < n ? src->len - from : n;
    // The copy's size equals its content, so it has no free room and the first append to it must
    // grow.
    return create_with(count, 0, content(src) + from, count);
}

// Returns the bytes appended, 0 when the file is empty or nothing was read, -1 for null arguments,
// -2 when the file cannot be examined, -3 when it cannot be opened and -4 when the frame cannot
// take it. An empty file creates no frame.
int64_t appendFile(FRAME_PTR *pfrm, const char *path) {
    if (!pfrm || !path) {
        return -1;
    }
    int64_t size = 0;
    if (file_attr(path, nullptr, &size, nullptr, nullptr, nullptr) != 0) {
        return -2;
    }
    if (size <= 0) {
        return size;
    }
    FILE *fp = fopen(path, "rb+");
    if (!fp) {
        return -3;
    }
    // A file's size is not trusted to fit: the frame's 32-bit size bounds what is taken.
    if (size > kMaxSize - kSlack) {
        fclose(fp);
        return -4;
    }
    auto want = static_cast<int32_t>(size);
    putnLastBytes(pfrm, nullptr, want);
    FRAME_PTR f = *pfrm;
    if (!f || frameRemaining(f) < want) {
        fclose(fp);
        return -4;
    }
    int64_t got = file_read(fp, content(f) + f->len, want);
    fclose(fp);
    if (got <= 0) {
        return 0;
    }
    // len rises by the bytes actually read, which can be fewer than want if the file shrank after
    // it was measured; the rest stays as free room.
    f->len += static_cast<int32_t>(got);
    return got;
}

void frameGrow(FRAME_PTR *pfrm, int32_t add) {
    if (!pfrm || add < 1) {
        return;
    }
    if (!*pfrm) {
        *pfrm = createFrame(add);
        return;
    }
    FRAME_PTR f = *pfrm;
    // Plenty of head room: slide the content forward instead of reallocating.
    if (f->start > add && f->len < f->start && f->start > kSlack) {
        // With start 200, len 50 and add 100, the content moves to offset 100 and gains 100 bytes
        // of tail room while size stays the same. memmove is needed because the ranges overlap
        // when add is below len.
        memmove(f->data + f->start - add, content(f), static_cast<size_t>(f->len));
        f->start -= add;
        return;
    }
    grow_storage(f, add);
}

void frameGrowHead(FRAME_PTR *pfrm, int32_t n) {
    if (!pfrm || n < 1) {
        return;
    }
    if (*pfrm && (*pfrm)->start > n) {
        return;
    }
    if (!*pfrm) {
        *pfrm = createFrame(n);
        if (*pfrm) {
            (*pfrm)->start = n;
        }
        return;
    }
    FRAME_PTR f = *pfrm;
    int32_t oldsize = f->size;
    // start <= n here, so frameGrow would reallocate; doing it directly keeps the check of
    // the result in one place.
    if (!grow_storage(f, n)) {
        return;
    }
    // The new bytes were added at the end, so the old storage shifts up by n to turn them into
    // head room. Size 200, start 10 and n = 50 become size 250 and start 60.
    memmove(f->data + n, f->data, static_cast<size_t>(oldsize));
    memset(f->data, 0, static_cast<size_t>(n));
    f->start += n;
}

// n is the total storage size wanted, not extra room: head room and content count towards it, so
// fewer than n bytes may be free afterwards.
void frameGrowTo(FRAME_PTR *pfrm, int32_t n) {
    if (!pfrm || n < 1) {
        return;
    }
    if (!*pfrm) {
        *pfrm = createFrame(n);
        return;
    }
    if ((*pfrm)->size < n) {
        grow_storage(*pfrm, n - (*pfrm)->size);
    }
}

int32_t peekByte(FRAME_PTR frm, int32_t pos) {
    if (!frm || pos < 0 || pos >= frm->len) {
        return -1;
    }
    return content(frm)[pos];
}

int32_t peeknBytes(FRAME_PTR frm, int32_t pos, void *dst, int32_t n) {
    if (!frm || frm->len < 1 || !dst || n < 1 || pos < 0 || pos >= frm->len) {
        return -1;
    }
    int32_t count = frm->len - pos < n ? frm->len - pos : n;
    memcpy(dst, content(frm) + pos, static_cast<size_t>(count));
    return count;
}

int32_t setByte(FRAME_PTR frm, int32_t pos, uint8_t b) {
    if (!frm || pos < 0 || pos >= frm->len) {
        return -1;
    }
    content(frm)[pos] = b;
    return 0;
}

int32_t setnBytes(FRAME_PTR frm, int32_t pos, const void *src, int32_t n) {
    if (!frm || frm->len < 1 || !src || n < 1 || pos < 0 || pos >= frm->len) {
        return -1;
    }
    int32_t count = frm->len - pos < n ? frm->len - pos : n;
    // memmove lets src lie inside this same frame. The write stops at the end of the content, so
    // len does not change.
    memmove(content(frm) + pos, src, static_cast<size_t>(count));
    return count;
}

int32_t GetnFirstBytes(FRAME_PTR frm, void *dst, int32_t n) {
    if (!frm || n <= 0) {
        return -1;
    }
    if (frm->len <= 0) {
        return -2;
    }
    int32_t count = frm->len < n ? frm->len : n;
    // A null dst discards the bytes. Unlike GetFirstByte, draining the frame here leaves start
    // advanced, so the space in front stays head room.
    if (dst) {
        memcpy(dst, content(frm), static_cast<size_t>(count));
    }
    frm->start += count;
    frm->len -= count;
    return count;
}

int32_t GetFirstByte(FRAME_PTR frm) {
    if (!frm || frm->len <= 0) {
        return -1;
    }
    int32_t b = content(frm)[0];
    ++frm->start;
    --frm->len;
    // Once drained, the frame is reset so that start returns to 0 and appends can use the whole
    // storage again.
    if (frm->len == 0) {
        emptyFrame(frm);
    }
    return b;
}

int32_t DeleteBytes(FRAME_PTR frm, int32_t n) {
    return drop_bytes(frm, n, true);
}

int32_t DeleteRearBytes(FRAME_PTR frm, int32_t n) {
    return drop_bytes(frm, n, false);
}

int32_t deleteBytes(FRAME_PTR *pfrm, int32_t n) {
    return drop_or_delete(pfrm, n, true);
}

int32_t deleteRearBytes(FRAME_PTR *pfrm, int32_t n) {
    return drop_or_delete(pfrm, n, false);
}

int32_t searchChar(FRAME_PTR frm, int32_t ch, int32_t from) {
    if (!frm || frm->len < 1) {
        return -1;
    }
    if (from < 0) {
        from = 0;
    }
    if (from >= frm->len) {
        return -1;
    }
    const auto *base = content(frm);
    const void *hit =
        memchr(base + from, static_cast<uint8_t>(ch), static_cast<size_t>(frm->len - from));
    // The position counts from the start of the content, not from from: looking for 'a' in
    // "abcabc" with from 1 gives 3.
    return hit ? static_cast<int32_t>(static_cast<const uint8_t *>(hit) - base) : -1;
}

int32_t searchBytes(FRAME_PTR frm, int32_t from, const void *pat, int32_t n) {
    if (!frm || !pat || n < 1 || frm->len < 1) {
        return -1;
    }
    if (from < 0) {
        from = 0;
    }
    // A pattern longer than the remaining bytes cannot match, so the search is skipped.
    if (from >= frm->len || n > frm->len - from) {
        return -1;
    }
    const uint8_t *base = content(frm);
    const void *hit =
        kmp_find_bytes(static_cast<const void *>(base + from), frm->len - from, pat, n);
    return hit ? static_cast<int32_t>(static_cast<const uint8_t *>(hit) - base) : -1;
}

FRAME_BUF_PTR createFrameBuf() {
    return static_cast<FRAME_BUF_PTR>(FRAME_ALLOC(static_cast<int64_t>(sizeof(FRAME_BUF))));
}

int32_t appendToBuf(FRAME_BUF_PTR buf, FRAME_PTR *pfrm) {
    if (!buf) {
        return -1;
    }
    if (!pfrm || !*pfrm) {
        return buf->num;
    }
    FRAME_PTR head = *pfrm;
    if (buf->last) {
        buf->last->next = head;
    } else {
        buf->first = head;
    }
    FRAME_PTR prev = buf->last;
    // The given frame may head a chain: the walk sets each prev and counts each frame, so a queue
    // of 2 given a chain of 3 returns 5. The chain must end in null and hold no frame that is
    // already queued.
    for (FRAME_PTR f = head; f; f = f->next) {
        f->prev = prev;
        prev = f;
        ++buf->num;
    }
    buf->last = prev;
    *pfrm = nullptr;
    // The caller's pointer has been nulled because the queue now owns the frames.
    return buf->num;
}

FRAME_PTR getFrameOutofBuf(FRAME_BUF_PTR buf) {
    if (!buf || buf->num <= 0 || !buf->first) {
        return nullptr;
    }
    FRAME_PTR f = buf->first;
    buf->first = f->next;
    if (buf->first) {
        buf->first->prev = nullptr;
    } else {
        buf->last = nullptr;
    }
    --buf->num;
    // Were next kept, handing this frame to appendToBuf later would take the rest of its old queue
    // along.
    f->next = nullptr;
    f->prev = nullptr;
    return f;
}

int32_t frameBufNum(FRAME_BUF_PTR buf) {
    return buf ? buf->num : 0;
}

int32_t emptyFrameBuf(FRAME_BUF_PTR buf) {
    if (!buf) {
        return -1;
    }
    FRAME_PTR f = buf->first;
    while (f) {
        // next must be read first, because deleteFrame frees the record that holds it.
        FRAME_PTR next = f->next;
        deleteFrame(&f);
        f = next;
    }
    buf->first = nullptr;
    buf->last = nullptr;
    buf->num = 0;
    return 0;
}

void destroyFrameBuf(FRAME_BUF_PTR *pbuf) {
    if (!pbuf || !*pbuf) {
        return;
    }
    // The frames go before the queue record, which holds the pointer needed to reach them.
    emptyFrameBuf(*pbuf);
    FRAME_FREE(*pbuf);
    *pbuf = nullptr;
}

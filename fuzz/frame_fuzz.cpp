// Sequences of frame operations on four frame slots and one frame pool, read from the
// fuzzer's bytes. Every operation is mirrored on a plain model (the content of each slot and
// the queue of the pool); after each one the frames must hold exactly the model's bytes, keep
// start + len within size, and own size + 1 bytes of storage.
//
// Input: a list of operations, each an opcode byte, a slot byte and the operation's
// arguments (see run_op).
#include <climits>
#include <deque>
#include <string>

#include "base/adif/frame.h"
#include "fuzz/fuzz_util.h"

namespace {

// Slot bytes are taken modulo this, so any byte picks a valid slot, and an operation on two slots
// may get the same one as source and destination.
constexpr int kSlots = 4;
// Frames are not grown past this, so no sequence runs the process out of memory.
constexpr int32_t kSizeCap = 1 << 20;
// Formatted text longer than these limits is expected to be cut to them, keeping its beginning;
// op_put_format cuts the model's text the same way.
constexpr int32_t kAppendFormatMax = 65535;
constexpr int32_t kPrependFormatMax = 4095;

// One frame owned by the test beside what it should hold. Between operations frm is non-null
// exactly when present is true, and bytes is empty while present is false; an existing frame may
// also have empty bytes.
struct Slot {
    FRAME_PTR frm = nullptr;
    bool present = false;  // the model: a frame exists ...
    std::string bytes;     // ... with this content
};

// Everything one input works on. A new State is built for each input, so no frame or pooled
// content carries over from one run to the next.
struct State {
    Slot slot[kSlots];
    FRAME_BUF_PTR buf = nullptr;
    std::deque<std::string> pool;  // contents of the pooled frames, first out first
    MemFile file{"frame_fuzz"};
};

// Copies by length, so zero bytes inside the content are kept. The frame must not be null.
std::string content_of(FRAME_PTR f) {
    return std::string(reinterpret_cast<const char *>(f->data + f->start),
                       static_cast<size_t>(f->len));
}

// Checks one existing frame, in a slot or in the pool, against the content the model expects.
void check_frame(FRAME_PTR f, const std::string &want) {
    FUZZ_CHECK(f->data != nullptr);
    FUZZ_CHECK(f->start >= 0 && f->len >= 0 && f->size >= 0);
    // The sum is made in 64 bits: with start and len both near INT32_MAX a 32-bit sum would
    // overflow before it could be compared with size.
    FUZZ_CHECK(static_cast<int64_t>(f->start) + f->len <= f->size);
    // The storage holds size + 1 bytes: touching both ends lets the sanitizer prove it.
    volatile uint8_t first = f->data[0];
    // When start + len equals size, this extra byte is the one right after the content, where a
    // terminating zero has to fit. Volatile keeps the read from being dropped as unused.
    volatile uint8_t spare = f->data[f->size];
    (void)first;
    (void)spare;
    FUZZ_CHECK(frameLength(f) == f->len);
    FUZZ_CHECK(frameRemaining(f) == f->size - f->start - f->len);
    // The length has to be compared first, because the memcmp below reads want.size() bytes from
    // the frame.
    FUZZ_CHECK(static_cast<size_t>(f->len) == want.size());
    FUZZ_CHECK(memcmp(f->data + f->start, want.data(), want.size()) == 0);
}

// Runs after every operation on all slots and the whole pool, so damage to a frame the operation
// had no business with is noticed at once.
void check_state(State *st) {
    for (Slot &s : st->slot) {
        FUZZ_CHECK((s.frm != nullptr) == s.present);
        if (s.frm != nullptr) {
            check_frame(s.frm, s.bytes);
        }
    }
    // The count the pool reports, the forward links, the back links and the last pointer are each
    // checked against the model's queue, as an insert or removal could update one and miss
    // another.
    FUZZ_CHECK(frameBufNum(st->buf) == static_cast<int32_t>(st->pool.size()));
    FRAME_PTR prev = nullptr;
    FRAME_PTR f = st->buf->first;
    for (const std::string &want : st->pool) {
        FUZZ_CHECK(f != nullptr);
        FUZZ_CHECK(f->prev == prev);
        check_frame(f, want);
        prev = f;
        f = f->next;
    }
    // The list must end exactly where the model does; a leftover frame would leave f non-null
    // here. For an empty pool the loop does not run, so first and last must both be null.
    FUZZ_CHECK(f == nullptr);
    FUZZ_CHECK(st->buf->last == prev);
}

// A position or count for operations that allocate nothing: small values, 16-bit values
// and the edges of the 32-bit range.
int32_t any_count(ByteSource *in) {
    // The table needs 16 entries, one for each selector byte from 240 to 255. For example,
    // selector 242 gives entry 2, INT32_MIN.
    static constexpr int32_t kEdges[] = {
        -1,  -2,  INT32_MIN, INT32_MAX, INT32_MIN + 1, INT32_MAX - 1, 127,   128,
        255, 256, 4095,      4096,      -127,          -128,          65535, 65536};
    uint8_t k = in->u8();
    if (k < 232) {
        return k;
    }
    // Selectors 232 to 239 take two more bytes from the input for a 16-bit value; the lower ones
    // are the value themselves.
    if (k < 240) {
        return in->u16();
    }
    return kEdges[k - 240];
}

// A count for operations that may allocate it: up to 70,000, or an edge the frame must
// refuse without allocating (INT32_MAX, negative values).
int32_t grow_count(ByteSource *in) {
    // Apart from INT32_MAX the largest entry is 70,000, which bounds what one call may have to
    // allocate. Selector 251 gives entry 11, that 70,000. As above, 16 entries must cover 240 to
    // 255.
    static constexpr int32_t kEdges[] = {-1, 0, INT32_MAX, INT32_MIN, 127,  128,  63,   64,
                                         1,  2, 65536,     70000,     4096, 4095, 8192, 256};
    uint8_t k = in->u8();
    if (k < 232) {
        return k;
    }
    if (k < 240) {
        return in->u16();
    }
    return kEdges[k - 240];
}

// Looks at the size before an operation, so one operation can still carry a frame past the cap;
// further growing operations on that slot are then skipped.
bool too_big(const Slot &s) {
    return s.frm != nullptr && s.frm->size > kSizeCap;
}

// Also called on slots without a frame. deleteFrame gets the address of the pointer and must leave
// it null, or check_state would find a frame the model says is gone.
void drop(Slot *s) {
    deleteFrame(&s->frm);
    s->present = false;
    s->bytes.clear();
}

// Mirrors a put of n bytes (src null: none) at the end or the front.
void model_put(Slot *s, const std::string *src, int32_t n, bool front) {
    // A put of nothing must not create a frame, so an absent slot stays absent.
    if (n < 1) {
        return;
    }
    // With 127 spare bytes the largest first put is 2,147,483,519 bytes. Of the counts grow_count
    // can give, only INT32_MAX is above that, and it must leave the slot without a frame.
    if (!s->present) {
        // A first put creates a frame of n + 127 bytes, which fits the 32-bit size only so far.
        if (n > INT32_MAX - 1 - 127) {
            return;
        }
        // A put without a source also creates the frame, which then exists with empty content.
        s->present = true;
    }
    // All of src is added, so callers must pass its exact size as n.
    if (src != nullptr) {
        s->bytes = front ? *src + s->bytes : s->bytes + *src;
    }
}

// Bit 0 of the mode byte chooses a put without a source, bit 1 a 16-bit length instead of an 8-bit
// one.
void op_put_bytes(Slot *s, ByteSource *in, bool front) {
    uint8_t mode = in->u8();
    if (mode & 1) {
        // No source: room is made (or a frame created) and no content is added.
        int32_t n = grow_count(in);
        // Both are noted before the call, since the put may create the frame or change its size.
        bool existed = s->frm != nullptr;
        int32_t size_before = frameSize(s->frm);
        if (front) {
            putnFirstBytes(&s->frm, nullptr, n);
        } else {
            putnLastBytes(&s->frm, nullptr, n);
        }
        model_put(s, nullptr, n, front);
        if (existed && n == INT32_MAX) {
            FUZZ_CHECK(frameSize(s->frm) == size_before);  // refused, nothing allocated
        } else if (existed && n >= 1) {
            // The room asked for must be on the side the bytes would go: before start for a front
            // put, after the content for a rear one.
            FUZZ_CHECK((front ? s->frm->start : frameRemaining(s->frm)) >= n);
        }
        return;
    }
    size_t got = 0;
    int32_t want = (mode & 2) ? in->u16() : in->u8();
    // The input may hold fewer bytes than asked for, so the put and the model both use got, not
    // want.
    const uint8_t *p = in->take(static_cast<size_t>(want), &got);
    std::string src(reinterpret_cast<const char *>(p), got);
    auto n = static_cast<int32_t>(got);
    if (front) {
        putnFirstBytes(&s->frm, src.data(), n);
    } else {
        putnLastBytes(&s->frm, src.data(), n);
    }
    model_put(s, &src, n, front);
}

void op_put_string(Slot *s, ByteSource *in, bool front) {
    std::string text = in->str8();
    // The frame functions take a C string, so the content ends at the first zero byte: the input
    // "ab", zero, "cd" adds only "ab". If the first byte is zero, nothing is added and no frame is
    // created.
    std::string upto_nul = text.c_str();
    if (front) {
        prependString(&s->frm, text.c_str());
    } else {
        appendString(&s->frm, text.c_str());
    }
    model_put(s, &upto_nul, static_cast<int32_t>(upto_nul.size()), front);
}

// Builds by hand the text the format should give, in one of three forms: a padded field, a
// bracketed string or a signed number.
void op_put_format(Slot *s, ByteSource *in, bool front) {
    int32_t cap = front ? kPrependFormatMax : kAppendFormatMax;
    uint8_t mode = in->u8() % 3;
    std::string text;
    if (mode == 0) {
        // A padded field up to 70,000 characters wide crosses both work-area limits.
        int width = static_cast<int>(in->u16()) + (in->u8() & 1 ? 4500 : 0);
        // A field of width 10 is nine blanks and the "x". Widths 0 and 1 both give just "x",
        // because a width pads but does not cut.
        text.assign(static_cast<size_t>(width > 1 ? width - 1 : 0), ' ');
        text += 'x';
        if (front) {
            prependFormatString(&s->frm, "%*s", width, "x");
        } else {
            appendFormatString(&s->frm, "%*s", width, "x");
        }
    } else if (mode == 1) {
        std::string arg = in->str8();
        // Assigning from the C string drops what follows a zero byte, as %s does; the brackets are
        // added afterwards so that the closing one is kept.
        text = arg.c_str();
        if (front) {
            prependFormatString(&s->frm, "[%s]", arg.c_str());
        } else {
            appendFormatString(&s->frm, "[%s]", arg.c_str());
        }
        text = "[" + text + "]";
    } else {
        auto v = static_cast<int32_t>(in->u32());
        text = std::to_string(v);
        if (front) {
            prependFormatString(&s->frm, "%d", v);
        } else {
            appendFormatString(&s->frm, "%d", v);
        }
    }
    // The cut drops the end of the text. A prepended field of width 5000 becomes 4,095 blanks and
    // loses its "x".
    if (text.size() > static_cast<size_t>(cap)) {
        text.resize(static_cast<size_t>(cap));
    }
    model_put(s, &text, static_cast<int32_t>(text.size()), front);
}

void op_append_frame_bytes(State *st, Slot *dst, ByteSource *in) {
    Slot *src = &st->slot[in->u8() % kSlots];
    int32_t from = any_count(in);
    int32_t n = any_count(in);
    appendFrameBytes(&dst->frm, src->frm, from, n);
    // When there is nothing to take, the destination must stay as it was, and a missing one must
    // not be created.
    if (!src->present || src->bytes.empty() || n < 1) {
        return;
    }
    // A negative start is moved to 0 without shortening the count: from -2 with n 5 takes the
    // first five bytes, not three.
    if (from < 0) {
        from = 0;
    }
    auto len = static_cast<int32_t>(src->bytes.size());
    if (from >= len) {
        return;
    }
    // substr stops at the end of the source, so n may be as large as INT32_MAX. The piece is a
    // separate copy, which keeps the model right when source and destination are the same slot.
    std::string piece = src->bytes.substr(static_cast<size_t>(from), static_cast<size_t>(n));
    dst->present = true;
    dst->bytes += piece;
}

void op_copy_to_frame(State *st, Slot *dst, ByteSource *in) {
    Slot *src = &st->slot[in->u8() % kSlots];
    int32_t from = any_count(in);
    int32_t n = any_count(in);
    FRAME_PTR copy = copyToFrame(src->frm, from, n);
    std::string want;
    bool made = false;
    if (src->present && !src->bytes.empty() && n >= 1) {
        int32_t f = from < 0 ? 0 : from;
        if (f < static_cast<int32_t>(src->bytes.size())) {
            want = src->bytes.substr(static_cast<size_t>(f), static_cast<size_t>(n));
            made = true;
        }
    }
    // Nothing to copy must give null, not an empty frame.
    FUZZ_CHECK((copy != nullptr) == made);
    if (copy != nullptr) {
        // Exactly the bytes taken, no spare room.
        FUZZ_CHECK(copy->start == 0 && copy->size == copy->len);
        check_frame(copy, want);
        // The destination is dropped only after the copy and its expected content exist, because
        // it may be the source slot itself. Without a copy it is left alone.
        drop(dst);
        dst->frm = copy;
        dst->present = true;
        dst->bytes = want;
    }
}

void op_append_file(State *st, Slot *s, ByteSource *in) {
    std::string body = in->str16();
    st->file.write(body.data(), body.size());
    int64_t r = appendFile(&s->frm, st->file.path());
    // An empty file must return 0 and leave a missing frame missing, which is why the model
    // changes only for a body with bytes.
    FUZZ_CHECK(r == static_cast<int64_t>(body.size()));
    if (!body.empty()) {
        s->present = true;
        s->bytes += body;
    }
}

// The three ways to grow promise different things: 0 adds room at the end, 1 makes room in front,
// 2 raises the total size. None may change the content, which check_state compares afterwards.
void op_grow(Slot *s, ByteSource *in, uint8_t which) {
    int32_t n = grow_count(in);
    int32_t size_before = frameSize(s->frm);
    int32_t tail_before = frameRemaining(s->frm);
    bool existed = s->frm != nullptr;
    if (which == 0) {
        frameGrow(&s->frm, n);
    } else if (which == 1) {
        frameGrowHead(&s->frm, n);
    } else {
        frameGrowTo(&s->frm, n);
    }
    if (!existed) {
        // A missing frame is created with n bytes when n is a size a frame can have.
        bool made = n >= 1 && n <= INT32_MAX - 1;
        FUZZ_CHECK((s->frm != nullptr) == made);
        s->present = made;
        if (made) {
            FUZZ_CHECK(s->frm->size == n);
        }
        return;
    }
    // INT32_MAX has no room for the extra storage byte in 32 bits, so the request must be refused
    // with the frame unchanged.
    if (n == INT32_MAX) {
        FUZZ_CHECK(frameSize(s->frm) == size_before);
        return;
    }
    if (n < 1) {
        FUZZ_CHECK(frameSize(s->frm) == size_before);
        return;
    }
    if (which == 0) {
        // This promise is exact: with 10 bytes free and n 128, 138 must be free afterwards. The
        // other two ways are only held to a minimum.
        FUZZ_CHECK(frameRemaining(s->frm) == tail_before + n);
    } else if (which == 1) {
        FUZZ_CHECK(s->frm->start >= n);
    } else {
        FUZZ_CHECK(frameSize(s->frm) >= n);
    }
}

void op_peek(Slot *s, ByteSource *in, bool many) {
    int32_t pos = any_count(in);
    auto len = static_cast<int32_t>(s->bytes.size());
    bool inside = s->present && pos >= 0 && pos < len;
    if (!many) {
        int32_t b = peekByte(s->frm, pos);
        // The content byte is read as unsigned, so 0xFF must come back as 255 and stays distinct
        // from the -1 for a position outside.
        FUZZ_CHECK(b == (inside ? static_cast<uint8_t>(s->bytes[static_cast<size_t>(pos)]) : -1));
        return;
    }
    int32_t n = any_count(in);
    // A read is cut at the end of the content: with len 10 and pos 7, n 5 gives 3 and n 2 gives 2.
    // Comparing len - pos with n avoids pos + n, which could overflow.
    int32_t want = inside && n >= 1 ? (len - pos < n ? len - pos : n) : -1;
    // A destination of exactly the bytes due: a longer copy is an overflow the sanitizer sees.
    std::string dst(static_cast<size_t>(want > 0 ? want : 1), '\0');
    int32_t got = peeknBytes(s->frm, pos, &dst[0], n);
    FUZZ_CHECK(got == want);
    if (got > 0) {
        FUZZ_CHECK(dst == s->bytes.substr(static_cast<size_t>(pos), static_cast<size_t>(got)));
    }
}

// Setting only overwrites: a position outside the content gives -1, and the content does not get
// longer.
void op_set(Slot *s, ByteSource *in, bool many) {
    int32_t pos = any_count(in);
    auto len = static_cast<int32_t>(s->bytes.size());
    bool inside = s->present && pos >= 0 && pos < len;
    if (!many) {
        uint8_t b = in->u8();
        int32_t r = setByte(s->frm, pos, b);
        FUZZ_CHECK(r == (inside ? 0 : -1));
        if (inside) {
            s->bytes[static_cast<size_t>(pos)] = static_cast<char>(b);
        }
        return;
    }
    std::string src = in->str8();
    auto n = static_cast<int32_t>(src.size());
    int32_t r = setnBytes(s->frm, pos, src.data(), n);
    // Four bytes written at position 8 of 10 change the last two and return 2. An empty source
    // returns -1, not 0.
    int32_t want = inside && n >= 1 ? (len - pos < n ? len - pos : n) : -1;
    FUZZ_CHECK(r == want);
    if (want > 0) {
        s->bytes.replace(static_cast<size_t>(pos), static_cast<size_t>(want), src, 0,
                         static_cast<size_t>(want));
    }
}

// Reads from the front and removes what was read, so the model loses the same bytes.
void op_get_first(Slot *s, ByteSource *in, bool many) {
    if (!many) {
        int32_t b = GetFirstByte(s->frm);
        if (!s->present || s->bytes.empty()) {
            FUZZ_CHECK(b == -1);
            return;
        }
        FUZZ_CHECK(b == static_cast<uint8_t>(s->bytes[0]));
        s->bytes.erase(0, 1);
        return;
    }
    int32_t n = any_count(in);
    bool to_dst = in->u8() & 1;
    auto len = static_cast<int32_t>(s->bytes.size());
    // The order of the tests matters: a missing frame or a count below 1 gives -1, and only an
    // existing frame without content gives -2. The single-byte form above returns -1 for both
    // missing and empty.
    int32_t want = !s->present || n <= 0 ? -1 : (len <= 0 ? -2 : (len < n ? len : n));
    std::string dst(static_cast<size_t>(want > 0 ? want : 1), '\0');
    // With a null destination the bytes are removed without being copied; the count returned and
    // the content left must be the same as with one.
    int32_t got = GetnFirstBytes(s->frm, to_dst ? &dst[0] : nullptr, n);
    FUZZ_CHECK(got == want);
    if (got > 0) {
        if (to_dst) {
            FUZZ_CHECK(dst == s->bytes.substr(0, static_cast<size_t>(got)));
        }
        s->bytes.erase(0, static_cast<size_t>(got));
    }
}

// The two families differ once everything is deleted: the one given the pointer's address also
// removes the frame, the other keeps it with empty content.
void op_delete_bytes(Slot *s, ByteSource *in, bool front, bool by_address) {
    int32_t n = any_count(in);
    int32_t r = 0;
    if (by_address) {
        r = front ? deleteBytes(&s->frm, n) : deleteRearBytes(&s->frm, n);
    } else {
        r = front ? DeleteBytes(s->frm, n) : DeleteRearBytes(s->frm, n);
    }
    if (!s->present || n < 1) {
        FUZZ_CHECK(r == 0);
        return;
    }
    auto len = static_cast<int32_t>(s->bytes.size());
    // An existing frame that is already empty comes here too: the result is 0, and the by-address
    // form must still delete it.
    if (n >= len) {
        FUZZ_CHECK(r == len);
        s->bytes.clear();
        if (by_address) {
            s->present = false;  // dropping everything deletes the frame
        }
        return;
    }
    FUZZ_CHECK(r == n);
    if (front) {
        s->bytes.erase(0, static_cast<size_t>(n));
    } else {
        s->bytes.resize(static_cast<size_t>(len - n));
    }
}

void op_search(Slot *s, ByteSource *in, bool pattern) {
    auto len = static_cast<int32_t>(s->bytes.size());
    if (!pattern) {
        // The range is -256 to 65,279. Only the low byte counts in the search: 321 and -191 both
        // look for 65, the letter "A".
        int32_t ch = static_cast<int32_t>(in->u16()) - 256;  // bytes, and values beyond them
        int32_t from = any_count(in);
        int32_t r = searchChar(s->frm, ch, from);
        int32_t want = -1;
        int32_t f = from < 0 ? 0 : from;
        if (s->present && len > 0 && f < len) {
            size_t at =
                s->bytes.find(static_cast<char>(static_cast<uint8_t>(ch)), static_cast<size_t>(f));
            // The result is counted from the start of the content, not from the position where the
            // search began.
            want = at == std::string::npos ? -1 : static_cast<int32_t>(at);
        }
        FUZZ_CHECK(r == want);
        return;
    }
    int32_t from = any_count(in);
    std::string pat = in->str8();
    auto n = static_cast<int32_t>(pat.size());
    int32_t r = searchBytes(s->frm, from, pat.data(), n);
    int32_t want = -1;
    int32_t f = from < 0 ? 0 : from;
    // An empty pattern must give -1, although std::string::find would report a match. Comparing n
    // with len - f rules out patterns longer than the rest without a sum that could overflow.
    if (s->present && n >= 1 && len > 0 && f < len && n <= len - f) {
        size_t at = s->bytes.find(pat, static_cast<size_t>(f));
        want = at == std::string::npos ? -1 : static_cast<int32_t>(at);
    }
    FUZZ_CHECK(r == want);
}

// Decodes and runs one operation. Each case updates the model itself; the full comparison is left
// to check_state, so the cases check mostly return values and layout.
void run_op(State *st, ByteSource *in) {
    uint8_t op = in->u8() % 35;
    Slot *s = &st->slot[in->u8() % kSlots];
    // Operations that may add room are skipped on a frame already past the size cap.
    bool grows = op >= 5 && op <= 18;
    // The arguments of a skipped operation are not consumed, so its next bytes are read as the
    // next operation.
    if (grows && too_big(*s)) {
        return;
    }
    switch (op) {
        case 0: {
            int32_t size = grow_count(in);
            drop(s);
            s->frm = createFrame(size);
            // INT32_MAX is the one size refused. A negative size is accepted and gives a frame of
            // size 0.
            bool made = size <= INT32_MAX - 1;
            FUZZ_CHECK((s->frm != nullptr) == made);
            s->present = made;
            if (made) {
                FUZZ_CHECK(s->frm->size == (size < 0 ? 0 : size));
                FUZZ_CHECK(s->frm->start == 0 && s->frm->len == 0);
            }
            break;
        }
        case 1:
            drop(s);
            break;
        case 2:
            FUZZ_CHECK(emptyFrame(s->frm) == (s->present ? 0 : -1));
            s->bytes.clear();
            if (s->present) {
                // Emptying also gives back the room in front that earlier removals left.
                FUZZ_CHECK(s->frm->start == 0);
            }
            break;
        case 3: {
            int32_t n = any_count(in);
            int32_t r = frameSetLength(s->frm, n);
            if (s->present) {
                // The length may reach only to the end of the storage: with size 100 and start 20,
                // asking for 90 gives 80, and asking for -1 gives 0.
                int32_t limit = s->frm->size - s->frm->start;
                int32_t want = n > limit ? limit : (n < 0 ? 0 : n);
                FUZZ_CHECK(r == want);
                s->bytes = content_of(s->frm);  // bytes beyond the old content are the storage's
            } else {
                FUZZ_CHECK(r == 0);
            }
            break;
        }
        case 4: {
            char *text = frameString(s->frm);
            FUZZ_CHECK((text != nullptr) == s->present);
            if (text != nullptr) {
                FUZZ_CHECK(text == reinterpret_cast<char *>(bytePointer(s->frm)));
                // The terminator sits just past the content and is not counted in the length,
                // which check_state confirms.
                FUZZ_CHECK(text[s->bytes.size()] == '\0');
            }
            break;
        }
        case 5:
            op_put_bytes(s, in, false);
            break;
        case 6: {
            uint8_t b = in->u8();
            // A single byte needs no count check: it creates a missing frame, so the slot is
            // present afterwards in every case.
            putLastByte(&s->frm, b);
            s->present = true;
            s->bytes += static_cast<char>(b);
            break;
        }
        case 7:
            op_put_bytes(s, in, true);
            break;
        case 8: {
            uint8_t b = in->u8();
            putFirstByte(&s->frm, b);
            s->present = true;
            s->bytes.insert(s->bytes.begin(), static_cast<char>(b));
            break;
        }
        case 9:
            op_put_string(s, in, false);
            break;
        case 10:
            op_put_string(s, in, true);
            break;
        case 11:
            op_put_format(s, in, false);
            break;
        case 12:
            op_put_format(s, in, true);
            break;
        case 13:
            op_append_frame_bytes(st, s, in);
            break;
        case 14:
            op_copy_to_frame(st, s, in);
            break;
        case 15:
            op_append_file(st, s, in);
            break;
        case 16:
        case 17:
        case 18:
            // Opcodes 16, 17 and 18 become 0, 1 and 2, the selector op_grow expects.
            op_grow(s, in, static_cast<uint8_t>(op - 16));
            break;
        case 19:
        case 20:
            op_peek(s, in, op == 20);
            break;
        case 21:
        case 22:
            op_set(s, in, op == 22);
            break;
        case 23:
        case 24:
            // Here the lower opcode is the form for many bytes, the reverse of peek and set above.
            op_get_first(s, in, op == 23);
            break;
        case 25:
        case 26:
            op_delete_bytes(s, in, op == 25, false);
            break;
        case 27:
        case 28:
            op_delete_bytes(s, in, op == 27, true);
            break;
        case 29:
        case 30:
            op_search(s, in, op == 30);
            break;
        case 31: {
            // The pool takes the frame over and the slot's pointer must become null, or the same
            // frame would be freed twice. An empty slot adds nothing and returns the unchanged
            // count.
            int32_t num = appendToBuf(st->buf, &s->frm);
            if (s->present) {
                st->pool.push_back(s->bytes);
                s->present = false;
                s->bytes.clear();
            }
            FUZZ_CHECK(num == static_cast<int32_t>(st->pool.size()));
            FUZZ_CHECK(s->frm == nullptr);
            break;
        }
        case 32: {
            // The slot's own frame goes first, as overwriting its pointer would leak it. This
            // happens even when the pool turns out to be empty.
            drop(s);
            s->frm = getFrameOutofBuf(st->buf);
            FUZZ_CHECK((s->frm != nullptr) == !st->pool.empty());
            if (s->frm != nullptr) {
                // The frame must leave the list with both links cleared, so that it holds no
                // pointers into the pool.
                FUZZ_CHECK(s->frm->next == nullptr && s->frm->prev == nullptr);
                s->present = true;
                s->bytes = st->pool.front();
                st->pool.pop_front();
            }
            break;
        }
        case 33:
            FUZZ_CHECK(emptyFrameBuf(st->buf) == 0);
            // The pool object stays in use after being emptied, and later operations may fill it
            // again.
            st->pool.clear();
            break;
        // Only opcode 34 gets here, as the opcode is reduced modulo 35 and 0 to 33 have their own
        // cases.
        default: {
            // Read-only views of the slot.
            FUZZ_CHECK(frameLength(s->frm) == static_cast<int32_t>(s->bytes.size()));
            FUZZ_CHECK((bytePointer(s->frm) != nullptr) == s->present);
            break;
        }
    }
}

}  // namespace

// Runs operations until the input is used up, comparing frames and model after each one, so a
// failed check points at the operation just run.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    State st;
    st.buf = createFrameBuf();
    FUZZ_CHECK(st.buf != nullptr);
    ByteSource in(data, size);
    while (!in.empty()) {
        run_op(&st, &in);
        check_state(&st);
    }
    // Slots and pool own separate frames, so each is released on its own: slot frames here, frames
    // still pooled through destroyFrameBuf. A frame that neither reaches would show up as a leak.
    for (Slot &s : st.slot) {
        deleteFrame(&s.frm);
    }
    destroyFrameBuf(&st.buf);
    FUZZ_CHECK(st.buf == nullptr);
    return 0;
}

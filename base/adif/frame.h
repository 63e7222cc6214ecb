// Growable byte buffer with free room before and after its content, and a pool of spare
// frames. Operations taking FRAME_PTR * create the frame when *pfrm is null and, where they
// consume, delete it and null the pointer once it is empty; operations taking a FRAME_PTR
// only empty it. A frame is not locked: one thread uses it at a time (the owner's lock).
#ifndef QUELM_BASE_ADIF_FRAME_H
#define QUELM_BASE_ADIF_FRAME_H

#include <cstdint>
#include <ctime>

struct frame {
    struct frame *prev;  // link used only while the frame sits in a FRAME_BUF
    struct frame *next;  // same
    uint8_t *data;       // size + 1 bytes; the spare byte takes frameString's NUL
    int32_t start;       // offset of the first content byte (head room)
    int32_t len;         // number of content bytes
    int32_t size;        // capacity of data without the spare byte
    time_t stamp;        // cleared by emptyFrame
};
using FRAME = struct frame;
using FRAME_PTR = struct frame *;

// Pool of spare frames: a FIFO chain through next.
struct frame_buf {
    int32_t num;  // frames held
    FRAME_PTR first;
    FRAME_PTR last;
};
using FRAME_BUF = struct frame_buf;
using FRAME_BUF_PTR = struct frame_buf *;

// Creation, release, size. Any thread, one frame per thread at a time.

// New empty frame of size bytes (zero-filled storage of size + 1); null when memory is short.
FRAME_PTR createFrame(int32_t size);
// Frees the frame and its storage and nulls *pfrm; null pointer or frame: nothing.
void deleteFrame(FRAME_PTR *pfrm);
// Empties the frame keeping its storage (len, start, stamp 0, links null); 0, -1 for null.
int32_t emptyFrame(FRAME_PTR frm);
// Content length, capacity, free tail room; 0 for a null frame.
int32_t frameLength(FRAME_PTR frm);
int32_t frameSize(FRAME_PTR frm);
int32_t frameRemaining(FRAME_PTR frm);
// Sets the content length to n, kept within 0 and size - start; the length set, 0 for null.
int32_t frameSetLength(FRAME_PTR frm, int32_t n);
// NUL-terminates the content in place and returns it; null for a null frame or storage.
char *frameString(FRAME_PTR frm);
// Address of the first content byte, or null.
uint8_t *bytePointer(FRAME_PTR frm);

// Appending and prepending: a count below 1 or a null pfrm does nothing; a null src grows
// (or creates) the frame without adding content.

// Appends n bytes of src.
void putnLastBytes(FRAME_PTR *pfrm, const void *src, int32_t n);
// Appends one byte.
void putLastByte(FRAME_PTR *pfrm, uint8_t b);
// Prepends n bytes of src.
void putnFirstBytes(FRAME_PTR *pfrm, const void *src, int32_t n);
// Prepends one byte.
void putFirstByte(FRAME_PTR *pfrm, uint8_t b);
// Appends / prepends the text without its NUL; null text: nothing.
void appendString(FRAME_PTR *pfrm, const char *s);
void prependString(FRAME_PTR *pfrm, const char *s);
// Appends formatted text of at most 65,535 characters (longer text is cut).
void appendFormatString(FRAME_PTR *pfrm, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));
// Prepends formatted text of at most 4,095 characters (longer text is cut).
void prependFormatString(FRAME_PTR *pfrm, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));
// Appends src content bytes [from, from + n), clamped to what src holds; creates *pdst as
// copyToFrame when it is null. Nothing when src is empty.
void appendFrameBytes(FRAME_PTR *pdst, FRAME_PTR src, int32_t from, int32_t n);
// New frame holding exactly min(len - from, n) content bytes of src from offset from
// (clamped to 0); null when src is empty, from >= len or n < 1.
FRAME_PTR copyToFrame(FRAME_PTR src, int32_t from, int32_t n);
// Appends the whole file: the bytes appended; -1 null argument, -2 size unknown, the size
// when it is 0 or less, -3 cannot be opened ("rb+"), -4 too large for a frame.
int64_t appendFile(FRAME_PTR *pfrm, const char *path);

// Growth.

// Adds add bytes of room: creates a frame of add bytes when *pfrm is null; moves the content
// add bytes to the front when start > add, len < start and start > 127; else reallocates.
void frameGrow(FRAME_PTR *pfrm, int32_t add);
// Head room for n bytes: when start <= n, grows by n and shifts the storage n bytes up
// (start += n); nothing when start > n.
void frameGrowHead(FRAME_PTR *pfrm, int32_t n);
// Grows the storage until size >= n.
void frameGrowTo(FRAME_PTR *pfrm, int32_t n);

// Reading and consuming.

// Byte at content offset pos (0 to 255), -1 when pos is outside the content.
int32_t peekByte(FRAME_PTR frm, int32_t pos);
// Copies min(n, len - pos) bytes from content offset pos: the count; -1 for an empty frame,
// null dst, n < 1 or pos outside the content.
int32_t peeknBytes(FRAME_PTR frm, int32_t pos, void *dst, int32_t n);
// Overwrites the content byte at pos: 0, -1 when pos is outside the content.
int32_t setByte(FRAME_PTR frm, int32_t pos, uint8_t b);
// Overwrites min(n, len - pos) content bytes from pos: the count; -1 as peeknBytes.
int32_t setnBytes(FRAME_PTR frm, int32_t pos, const void *src, int32_t n);
// Copies (dst may be null) and consumes min(n, len) bytes from the front: the count; -1 for
// a null frame or n <= 0, -2 for an empty frame. Never empties the frame.
int32_t GetnFirstBytes(FRAME_PTR frm, void *dst, int32_t n);
// Consumes the first byte and returns it, -1 when empty; empties the frame at its last byte.
int32_t GetFirstByte(FRAME_PTR frm);
// Drop n bytes from the front / the end, emptying the frame when n >= len: the number
// dropped (0 for a null frame or n < 1).
int32_t DeleteBytes(FRAME_PTR frm, int32_t n);
int32_t DeleteRearBytes(FRAME_PTR frm, int32_t n);
// Same, but dropping every byte deletes the frame and nulls *pfrm.
int32_t deleteBytes(FRAME_PTR *pfrm, int32_t n);
int32_t deleteRearBytes(FRAME_PTR *pfrm, int32_t n);
// Content offset of the first byte ch at or after from (negative from counts as 0); -1
// when there is none, the frame is empty or from >= len.
int32_t searchChar(FRAME_PTR frm, int32_t ch, int32_t from);
// Content offset of the first n-byte pattern at or after from (negative from counts as
// 0); -1 when there is none or it cannot fit.
int32_t searchBytes(FRAME_PTR frm, int32_t from, const void *pat, int32_t n);

// Frame pool. Not locked: the owner serialises access.

// New empty pool, or null when memory is short.
FRAME_BUF_PTR createFrameBuf();
// Takes *pfrm and every frame chained behind it through next, nulls *pfrm: the new num;
// a null frame is not taken; -1 for a null pool.
int32_t appendToBuf(FRAME_BUF_PTR buf, FRAME_PTR *pfrm);
// First frame of the pool, unlinked, or null when the pool is empty.
FRAME_PTR getFrameOutofBuf(FRAME_BUF_PTR buf);
// Frames held; 0 for a null pool.
int32_t frameBufNum(FRAME_BUF_PTR buf);
// Deletes every held frame: 0, -1 for a null pool.
int32_t emptyFrameBuf(FRAME_BUF_PTR buf);
// Deletes every held frame and the pool, nulls *pbuf.
void destroyFrameBuf(FRAME_BUF_PTR *pbuf);

#endif

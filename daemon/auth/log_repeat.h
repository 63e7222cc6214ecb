// Folding of repeated log lines, as syslogd folds them: the same message from the same
// place (function and source line) within 60 s of its first writing is counted instead of
// written. The count comes out as one line "last message repeated N times" before the next
// line that is written: a different message, or the same one once its 60 s are over.
//
//     uint32_t repeated = 0;
//     if (log_repeat_take(&fold, func, line, message, monotonic_msec(), &repeated)) {
//         if (repeated > 0) write(log_repeat_text(repeated));
//         write(message);
//     }
//
// A LogRepeat belongs to one log; its caller serialises the calls (it holds its log's lock).
#ifndef QUELM_DAEMON_AUTH_LOG_REPEAT_H
#define QUELM_DAEMON_AUTH_LOG_REPEAT_H

#include <cstddef>
#include <cstdint>

constexpr int64_t LOG_REPEAT_WINDOW_MS = 60000;
constexpr size_t LOG_REPEAT_TEXT_MAX = 4095;  // characters of a message compared

struct LogRepeat {
    const char *func;  // the place of the last line written; null before the first
    int32_t line;
    int64_t first_ms;  // when it was written
    uint32_t count;    // repeats folded since
    char text[LOG_REPEAT_TEXT_MAX + 1];
};

// Decides for one message (func may be null, message is cut at LOG_REPEAT_TEXT_MAX
// characters): false when it is folded (counted); true when it is to be written, with
// *repeated the number of folded repeats to report first (0 for none). now_ms is a
// monotonic time.
bool log_repeat_take(LogRepeat *r, const char *func, int32_t line, const char *message,
                     int64_t now_ms, uint32_t *repeated);

// The count line's text, "last message repeated N times", into out (size bytes).
void log_repeat_text(uint32_t repeated, char *out, size_t size);

#endif

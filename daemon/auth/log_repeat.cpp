#include "daemon/auth/log_repeat.h"

#include <cstdio>
#include <cstring>

namespace {

bool same_place(const LogRepeat *r, const char *func, int32_t line) {
    if (r->line != line) {
        return false;
    }
    if (r->func == func) {
        return true;
    }
    return r->func != nullptr && func != nullptr && strcmp(r->func, func) == 0;
}

}  // namespace

bool log_repeat_take(LogRepeat *r, const char *func, int32_t line, const char *message,
                     int64_t now_ms, uint32_t *repeated) {
    *repeated = 0;
    if (message == nullptr) {
        message = "";
    }
    if (func == nullptr) {
        func = "";
    }
    size_t len = strnlen(message, LOG_REPEAT_TEXT_MAX);
    // The first line ever has nothing to repeat: r->func is null and the text empty, which
    // a real place never matches.
    bool same = r->func != nullptr && same_place(r, func, line) &&
                strncmp(r->text, message, len) == 0 && r->text[len] == '\0';
    if (same && now_ms - r->first_ms < LOG_REPEAT_WINDOW_MS) {
        ++r->count;
        return false;
    }
    *repeated = r->count;
    r->func = func;
    r->line = line;
    r->first_ms = now_ms;
    r->count = 0;
    memcpy(r->text, message, len);
    r->text[len] = '\0';
    return true;
}

void log_repeat_text(uint32_t repeated, char *out, size_t size) {
    snprintf(out, size, "last message repeated %u times", static_cast<unsigned>(repeated));
}

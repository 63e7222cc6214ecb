#include "daemon/auth/app_log.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>

#include "base/adif/mthread.h"
#include "base/adif/trace.h"

namespace {

// Longest message: 4,095 characters and the NUL.
constexpr size_t LOG_MESSAGE_SIZE = 4096;

// The one lock of all log output, created on first use (thread-safe static initialisation)
// and kept for the life of the process, so a line written during teardown still finds it.
CRITICAL_SECTION *log_lock() {
    static CRITICAL_SECTION *cs = [] {
        static CRITICAL_SECTION section;
        InitializeCriticalSection(&section);
        return &section;
    }();
    return cs;
}

}  // namespace

const char *app_log_level(int32_t level) {
    switch (level) {
        case LOG_TRACE:
            return "TRACE";
        case LOG_DEBUG:
            return "DEBUG";
        case LOG_INFO:
            return "INFO";
        case LOG_NOTICE:
            return "NOTICE";
        case LOG_WARNING:
            return "WARNING";
        case LOG_ERROR:
            return "ERROR";
        case LOG_CRITICAL:
            return "CRITICAL";
        case LOG_ALERT:
            return "ALERT";
        case LOG_EMERGENCY:
            return "EMERGENCY";
        default:
            return "";  // LOG_SHUTDOWN, LOG_STARTUP and unknown values
    }
}

void app_log(int32_t level, const char *func, int32_t line, const char *fmt, ...) {
    if (fmt == nullptr) {
        return;
    }
    // Formatting happens outside the lock so a slow format never holds up other threads.
    char message[LOG_MESSAGE_SIZE];
    va_list ap;
    va_start(ap, fmt);
    if (vsnprintf(message, sizeof(message), fmt, ap) < 0) {
        message[0] = '\0';
    }
    va_end(ap);

    CsGuard guard(log_lock());
    time_t now = time(nullptr);
    struct tm tm = {};
    localtime_r(&now, &tm);
    if (stdout != nullptr) {
        fprintf(stdout, "%d-%d-%d %d:%d:%d %s %s[%d] %s\n", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, app_log_level(level),
                func != nullptr ? func : "", line, message);
        fflush(stdout);
    }
}

void app_log_octect(int32_t level, const char *func, int32_t line, const void *data, int32_t start,
                    int32_t count) {
    (void)level;
    (void)func;
    (void)line;
    if (data == nullptr || count < 1) {
        return;
    }
    CsGuard guard(log_lock());
    if (stdout != nullptr) {
        printOctetToFile(stdout, data, start, count, 0);
        fflush(stdout);
    }
}

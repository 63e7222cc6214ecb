#include "daemon/auth/app_log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "base/adif/datetime.h"
#include "base/adif/mthread.h"
#include "base/adif/trace.h"
#include "daemon/auth/app_log_syslog.h"
#include "daemon/auth/log_repeat.h"

std::atomic<int32_t> g_app_log_level{APP_LOG_ALL};

namespace {

// Longest message: 4,095 characters and the NUL.
constexpr size_t LOG_MESSAGE_SIZE = 4096;
// Bytes of a function name kept for the line that reports folded repeats.
constexpr size_t kFoldFuncSize = 128;
// A whole dump as text: 92 rows of at most 10 + 52 + 16 + 1 characters.
constexpr size_t kDumpTextSize = 8192;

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

// What the output remembers between lines; all of it guarded by log_lock().
struct LogOutput {
    int32_t target;      // APP_LOG_STDOUT or APP_LOG_SYSLOG
    bool syslog_open;    // app_syslog_open was called and not closed since
    bool fold_on;        // repeated lines are folded
    LogRepeat fold;      // the last line written, and its repeats folded since
    int32_t fold_level;  // the level of that line
    // A copy of its function name: fold.func points here, so the caller's text need not
    // outlive the call.
    char fold_func[kFoldFuncSize];
};

LogOutput &output() {
    static LogOutput out = {};
    return out;
}

struct NamedLevel {
    const char *name;
    int32_t level;
};
constexpr NamedLevel kLevelNames[] = {
    {"trace", LOG_TRACE},   {"debug", LOG_DEBUG},     {"info", LOG_INFO},
    {"notice", LOG_NOTICE}, {"warning", LOG_WARNING}, {"error", LOG_ERROR},
};
constexpr NamedLevel kTargetNames[] = {
    {"stdout", APP_LOG_STDOUT},
    {"syslog", APP_LOG_SYSLOG},
};

template <size_t N>
int32_t from_name(const NamedLevel (&table)[N], const char *name) {
    if (name == nullptr) {
        return -1;
    }
    for (const NamedLevel &n : table) {
        if (strcmp(n.name, name) == 0) {
            return n.level;
        }
    }
    return -1;
}

template <size_t N>
const char *to_name(const NamedLevel (&table)[N], int32_t value) {
    for (const NamedLevel &n : table) {
        if (n.level == value) {
            return n.name;
        }
    }
    return "";
}

// One line to the target, under the lock.
void emit_line(const LogOutput &out, int32_t level, const char *func, int32_t line,
               const char *message) {
    if (out.target == APP_LOG_SYSLOG) {
        // The system logger stamps the line itself.
        app_syslog_write(app_log_syslog_priority(level), "%s %s[%d] %.4095s", app_log_level(level),
                         func, static_cast<int>(line), message);
        return;
    }
    if (stdout == nullptr) {
        return;
    }
    time_t now = time(nullptr);
    struct tm tm = {};
    localtime_r(&now, &tm);
    // A message formatted already may be longer than the lines are.
    fprintf(stdout, "%d-%d-%d %d:%d:%d %s %s[%d] %.4095s\n", tm.tm_year + 1900, tm.tm_mon + 1,
            tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, app_log_level(level), func,
            static_cast<int>(line), message);
    fflush(stdout);
}

// The count of the folded repeats, at the level and place of the line they repeat.
void emit_repeats(const LogOutput &out, uint32_t repeated, int32_t line) {
    char text[64];
    log_repeat_text(repeated, text, sizeof(text));
    emit_line(out, out.fold_level, out.fold_func, line, text);
}

// A line through the fold, under the lock.
void write_line(LogOutput *out, int32_t level, const char *func, int32_t line,
                const char *message) {
    if (!out->fold_on) {
        emit_line(*out, level, func, line, message);
        return;
    }
    int32_t folded_line = out->fold.line;  // the place of the line the repeats are of
    uint32_t repeated = 0;
    if (!log_repeat_take(&out->fold, func, line, message, monotonic_msec(), &repeated)) {
        return;
    }
    if (repeated > 0) {
        emit_repeats(*out, repeated, folded_line);
    }
    snprintf(out->fold_func, sizeof(out->fold_func), "%s", func);
    out->fold.func = out->fold_func;
    out->fold_level = level;
    emit_line(*out, level, func, line, message);
}

// Other output than a line comes between: the repeats so far are reported, and the next
// line is written even when it is the same as the last.
void break_fold(LogOutput *out) {
    if (out->fold.func != nullptr && out->fold.count > 0) {
        emit_repeats(*out, out->fold.count, out->fold.line);
    }
    out->fold.func = nullptr;
    out->fold.count = 0;
}

void dump_to_syslog(int32_t level, const void *data, int32_t start, int32_t shown) {
    char text[kDumpTextSize];
    FILE *mem = fmemopen(text, sizeof(text), "w");
    if (mem == nullptr) {
        return;
    }
    printOctetToFile(mem, data, start, shown, 0);
    long len = ftell(mem);
    fclose(mem);
    if (len <= 0 || static_cast<size_t>(len) >= sizeof(text)) {
        return;
    }
    int32_t priority = app_log_syslog_priority(level);
    const char *end = text + len;
    for (const char *row = text; row < end;) {
        const char *lf =
            static_cast<const char *>(memchr(row, '\n', static_cast<size_t>(end - row)));
        const char *row_end = lf != nullptr ? lf : end;
        app_syslog_write(priority, "%.*s", static_cast<int>(row_end - row), row);
        row = row_end + 1;
    }
}

}  // namespace

void app_log_set_level(int32_t level) {
    g_app_log_level.store(level, std::memory_order_relaxed);
}

int32_t app_log_get_level() {
    return g_app_log_level.load(std::memory_order_relaxed);
}

void app_log_set_target(int32_t target) {
    if (target != APP_LOG_STDOUT && target != APP_LOG_SYSLOG) {
        return;
    }
    CsGuard guard(log_lock());
    LogOutput &out = output();
    if (target == APP_LOG_SYSLOG && !out.syslog_open) {
        app_syslog_open();
        out.syslog_open = true;
    } else if (target == APP_LOG_STDOUT && out.syslog_open) {
        app_syslog_close();
        out.syslog_open = false;
    }
    out.target = target;
}

int32_t app_log_get_target() {
    CsGuard guard(log_lock());
    return output().target;
}

void app_log_set_fold(bool on) {
    CsGuard guard(log_lock());
    LogOutput &out = output();
    if (!on) {
        break_fold(&out);
    }
    out.fold_on = on;
}

int32_t app_log_level_from_name(const char *name) {
    return from_name(kLevelNames, name);
}

const char *app_log_level_to_name(int32_t level) {
    return to_name(kLevelNames, level);
}

int32_t app_log_target_from_name(const char *name) {
    return from_name(kTargetNames, name);
}

const char *app_log_target_to_name(int32_t target) {
    return to_name(kTargetNames, target);
}

int32_t app_log_syslog_priority(int32_t level) {
    switch (level) {
        case LOG_TRACE:
        case LOG_DEBUG:
            return APP_SYSLOG_DEBUG;
        case LOG_INFO:
            return APP_SYSLOG_INFO;
        case LOG_NOTICE:
            return APP_SYSLOG_NOTICE;
        case LOG_WARNING:
            return APP_SYSLOG_WARNING;
        case LOG_ERROR:
            return APP_SYSLOG_ERR;
        case LOG_CRITICAL:
            return APP_SYSLOG_CRIT;
        case LOG_ALERT:
            return APP_SYSLOG_ALERT;
        case LOG_EMERGENCY:
            return APP_SYSLOG_EMERG;
        default:
            return APP_SYSLOG_NOTICE;  // LOG_SHUTDOWN, LOG_STARTUP and unknown values
    }
}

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
    if (fmt == nullptr || !app_log_enabled(level)) {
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
    write_line(&output(), level, func != nullptr ? func : "", line, message);
}

void app_log_message(int32_t level, const char *func, int32_t line, const char *message) {
    if (message == nullptr || !app_log_enabled(level)) {
        return;
    }
    CsGuard guard(log_lock());
    write_line(&output(), level, func != nullptr ? func : "", line, message);
}

void app_log_octect(int32_t level, const char *func, int32_t line, const void *data, int32_t start,
                    int32_t count) {
    (void)func;
    (void)line;
    if (data == nullptr || start < 0 || count < 1 || !app_log_dump_enabled(level)) {
        return;
    }
    // A datagram of up to 1,472 bytes (an Ethernet frame's UDP payload) is shown whole; a
    // larger one only its start, so that one big datagram cannot flood the log.
    int32_t shown = count < APP_LOG_DUMP_MAX ? count : APP_LOG_DUMP_MAX;
    CsGuard guard(log_lock());
    LogOutput &out = output();
    break_fold(&out);
    if (out.target == APP_LOG_SYSLOG) {
        dump_to_syslog(level, data, start, shown);
        if (count > shown) {
            app_syslog_write(app_log_syslog_priority(level), "... %d more bytes not shown",
                             static_cast<int>(count - shown));
        }
        return;
    }
    if (stdout != nullptr) {
        printOctetToFile(stdout, data, start, shown, 0);
        if (count > shown) {
            fprintf(stdout, "... %d more bytes not shown\n", static_cast<int>(count - shown));
        }
        fflush(stdout);
    }
}

// Application log: one text line per event, and hexadecimal dumps, on standard output or to
// the system logger. Every function may be called from any thread; one process-wide lock
// keeps each line and each dump whole.
//
// The settings are process-wide and apply from the next line on. Until they are set, every
// call writes its line and dump to standard output; the daemon sets all three at every
// build of its context, from the configuration (LOG_DEBUG and standard output when the file
// does not say otherwise; folding from LOG_INFO up).
// - The level (app_log_set_level): lines of a lower level are not written, and dumps only
//   while it is LOG_DEBUG or lower. app_log_enabled and app_log_dump_enabled read it without
//   the lock, so that the macros of auth_log.h test it before they format anything.
// - The target (app_log_set_target): standard output, with the local time first, or the
//   system logger (which stamps the lines itself).
// - Folding (app_log_set_fold): the same line (message, function and source line) written
//   again within 60 s of its first writing is counted instead, and "last message repeated N
//   times" is written at its level and place before the next line or dump. Dumps are not
//   folded.
#ifndef QUELM_DAEMON_AUTH_APP_LOG_H
#define QUELM_DAEMON_AUTH_APP_LOG_H

#include <atomic>
#include <cstdint>

// Log levels, one bit each; a higher value is a graver level.
enum LOG_LEVEL : int32_t {
    LOG_SHUTDOWN = 1,
    LOG_TRACE = 2,
    LOG_DEBUG = 4,
    LOG_INFO = 8,
    LOG_NOTICE = 16,
    LOG_WARNING = 32,
    LOG_STARTUP = 64,
    LOG_ERROR = 128,
    LOG_CRITICAL = 256,
    LOG_ALERT = 512,
    LOG_EMERGENCY = 1024,
    LOG_MAX = 1024,
};

// Where the lines go.
enum APP_LOG_TARGET : int32_t {
    APP_LOG_STDOUT = 0,
    APP_LOG_SYSLOG = 1,
};

// The level before any is set: no filter.
constexpr int32_t APP_LOG_ALL = INT32_MIN;
// The level of a configuration without one.
constexpr int32_t APP_LOG_DEFAULT_LEVEL = LOG_DEBUG;
// Bytes of a dump that are written (92 rows); the rest is counted in one line
// "... N more bytes not shown".
constexpr int32_t APP_LOG_DUMP_MAX = 1472;

// The lowest level written. Relaxed atomic: a line racing with a change may be written
// under the old level, which is harmless; app_log_set_level writes it.
extern std::atomic<int32_t> g_app_log_level;

// True when a line of level is written. Any thread, lock-free.
inline bool app_log_enabled(int32_t level) {
    return level >= g_app_log_level.load(std::memory_order_relaxed);
}
// True when a dump of level is written: the level is LOG_DEBUG or lower and lets level
// through. Any thread, lock-free.
inline bool app_log_dump_enabled(int32_t level) {
    int32_t lowest = g_app_log_level.load(std::memory_order_relaxed);
    return lowest <= LOG_DEBUG && level >= lowest;
}

// Sets the lowest level written (any value: APP_LOG_ALL writes every line, LOG_DEBUG every
// one but the LOG_TRACE ones). Any thread.
void app_log_set_level(int32_t level);
// The lowest level written. Any thread.
int32_t app_log_get_level();
// Sends the lines to target (APP_LOG_STDOUT or APP_LOG_SYSLOG; another value is ignored);
// the system logger is opened by the change to it and closed by the change away. Any thread.
void app_log_set_target(int32_t target);
// The current target. Any thread.
int32_t app_log_get_target();
// Folds repeated lines from now on (on true), or writes every line again (on false, after
// the count of the repeats folded so far). Any thread.
void app_log_set_fold(bool on);

// The level of a configuration name ("trace", "debug", "info", "notice", "warning",
// "error"), -1 for any other text or null. Any thread.
int32_t app_log_level_from_name(const char *name);
// The configuration name of a level of that list, "" for any other value. Any thread.
const char *app_log_level_to_name(int32_t level);
// The target of a configuration name ("stdout", "syslog"), -1 for any other text or null;
// and the name of a target, "" for any other value. Any thread.
int32_t app_log_target_from_name(const char *name);
const char *app_log_target_to_name(int32_t target);

// The syslog priority (APP_SYSLOG_*, app_log_syslog.h) of a level: TRACE and DEBUG debug,
// INFO info, NOTICE notice, WARNING warning, ERROR err, CRITICAL crit, ALERT alert,
// EMERGENCY emerg; SHUTDOWN, STARTUP and any other value notice. Any thread.
int32_t app_log_syslog_priority(int32_t level);

// The level's printed name ("DEBUG"...), an empty text for LOG_SHUTDOWN, LOG_STARTUP and
// any value that is not a level.
const char *app_log_level(int32_t level);

// Writes "Y-M-D h:m:s LEVEL func[line] message" with the local time (to the system logger
// "LEVEL func[line] message"), the message formatted from fmt and cut at 4,095 characters.
// A null fmt, or a level below the lowest one, writes nothing.
void app_log(int32_t level, const char *func, int32_t line, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
// The same for a message formatted already (cut at 4,095 characters); null writes nothing.
void app_log_message(int32_t level, const char *func, int32_t line, const char *message);

// Dumps count bytes of data from offset start in rows of 16 (printOctetToFile, margin 0),
// at most APP_LOG_DUMP_MAX of them and then a line "... N more bytes not shown"; to the
// system logger one line per row, at level's priority. func and line are not printed.
// Writes nothing for null data, start < 0, count < 1 or when app_log_dump_enabled(level)
// is false.
void app_log_octect(int32_t level, const char *func, int32_t line, const void *data, int32_t start,
                    int32_t count);

#endif

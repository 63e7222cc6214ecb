// Application log: one text line per event, and hexadecimal dumps, on standard output.
// Every function may be called from any thread; one process-wide lock keeps each line and
// each dump whole.
#ifndef QUELM_DAEMON_AUTH_APP_LOG_H
#define QUELM_DAEMON_AUTH_APP_LOG_H

#include <cstdint>

// Log levels, one bit each. There is no level filter: every call writes its line.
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

// The level's printed name ("DEBUG"...), an empty text for LOG_SHUTDOWN, LOG_STARTUP and
// any value that is not a level.
const char *app_log_level(int32_t level);

// Writes "Y-M-D h:m:s LEVEL func[line] message" with the local time, the message
// formatted from fmt and cut at 4,095 characters. A null fmt writes nothing.
void app_log(int32_t level, const char *func, int32_t line, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));

// Dumps count bytes of data from offset start in rows of 16 (printOctetToFile, margin 0);
// level, func and line are not printed. Writes nothing for null data or count < 1.
void app_log_octect(int32_t level, const char *func, int32_t line, const void *data, int32_t start,
                    int32_t count);

#endif

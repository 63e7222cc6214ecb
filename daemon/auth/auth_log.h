// The logging macros of the daemon's modules. Most messages go to the application log and
// to the log cache with the same text: AUTH_LOG writes such a message once, with the
// calling function's name and source line, and the compiler checks its format. A message
// for the application log only uses APP_LOG, a dump APP_LOG_OCTET. Any thread. A line below
// the application log's level costs no formatting there (AUTH_LOG still formats it for the
// log cache, which keeps every line).
//
//     AUTH_LOG(mgmt, LOG_DEBUG, LOGINFO_TRACE, "probe ok.");
//     AUTH_LOG(mgmt, LOG_ERROR, LOGINFO_ERROR, "connect to %s failed.", host);
#ifndef QUELM_DAEMON_AUTH_AUTH_LOG_H
#define QUELM_DAEMON_AUTH_AUTH_LOG_H

#include <cstdarg>
#include <cstdint>
#include <cstdio>

#include "daemon/auth/app_log.h"
#include "daemon/auth/auth_loginfo.h"
#include "daemon/auth/auth_mgmt.h"

// Formats the message once (cut at 4,095 characters, as both logs cut it) and hands the
// same text to the application log at level and to the context's log cache at
// loginfo_level; a null context, or one without a cache, writes the application log only.
// Nothing is formatted when neither needs the text (the level is not written and there is
// no cache).
inline void auth_log_write(const AuthMgmt *mgmt, int32_t level, int32_t loginfo_level,
                           const char *func, int32_t line, const char *fmt, ...)
    __attribute__((format(printf, 6, 7)));

inline void auth_log_write(const AuthMgmt *mgmt, int32_t level, int32_t loginfo_level,
                           const char *func, int32_t line, const char *fmt, ...) {
    if (fmt == nullptr) {
        return;
    }
    LogCache *cache = mgmt != nullptr ? mgmt->logcache : nullptr;
    bool to_app_log = app_log_enabled(level);
    if (!to_app_log && cache == nullptr) {
        return;
    }
    // Formatting once also evaluates the arguments once.
    char message[4096];
    va_list ap;
    va_start(ap, fmt);
    if (vsnprintf(message, sizeof(message), fmt, ap) < 0) {
        message[0] = '\0';
    }
    va_end(ap);
    if (to_app_log) {
        app_log_message(level, func, line, message);
    }
    log_info(cache, loginfo_level, func, line, "%s", message);
}

#define AUTH_LOG(mgmt, level, loginfo_level, ...) \
    auth_log_write((mgmt), (level), (loginfo_level), __func__, __LINE__, __VA_ARGS__)

// The level is tested first: the arguments of a line or dump that is not written are
// neither formatted nor evaluated.
#define APP_LOG(level, ...)                                             \
    do {                                                                \
        const int32_t quelm_log_level_ = (level);                       \
        if (app_log_enabled(quelm_log_level_)) {                        \
            app_log(quelm_log_level_, __func__, __LINE__, __VA_ARGS__); \
        }                                                               \
    } while (0)

#define APP_LOG_OCTET(level, data, start, count)                                            \
    do {                                                                                    \
        const int32_t quelm_log_level_ = (level);                                           \
        if (app_log_dump_enabled(quelm_log_level_)) {                                       \
            app_log_octect(quelm_log_level_, __func__, __LINE__, (data), (start), (count)); \
        }                                                                                   \
    } while (0)

#endif

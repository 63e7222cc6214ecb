// The application log's way to the system logger: openlog/syslog of the C library, with
// the priorities given by number. <syslog.h> stays inside app_log_syslog.cpp: its macros
// LOG_DEBUG, LOG_INFO, LOG_WARNING... would replace the names of the daemon's LOG_LEVEL.
// The application log calls these under its own lock; the C library serialises syslog.
#ifndef QUELM_DAEMON_AUTH_APP_LOG_SYSLOG_H
#define QUELM_DAEMON_AUTH_APP_LOG_SYSLOG_H

#include <cstdint>

// The syslog priorities, with the values of <syslog.h>.
enum APP_SYSLOG_PRIORITY : int32_t {
    APP_SYSLOG_EMERG = 0,
    APP_SYSLOG_ALERT = 1,
    APP_SYSLOG_CRIT = 2,
    APP_SYSLOG_ERR = 3,
    APP_SYSLOG_WARNING = 4,
    APP_SYSLOG_NOTICE = 5,
    APP_SYSLOG_INFO = 6,
    APP_SYSLOG_DEBUG = 7,
};

// Names the daemon to the system logger: ident "quelmauthd", its pid in every line,
// facility daemon. The connection to /dev/log is made by the first line. Any thread.
void app_syslog_open();
// Closes the connection to the system logger. Any thread.
void app_syslog_close();
// Sends one line at priority (APP_SYSLOG_*) with facility daemon; the logger adds the time
// stamp, the ident and the pid. Any thread.
void app_syslog_write(int32_t priority, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

#endif

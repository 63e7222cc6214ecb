#include "daemon/auth/app_log_syslog.h"

#include <syslog.h>

#include <cstdarg>

static_assert(APP_SYSLOG_EMERG == LOG_EMERG && APP_SYSLOG_ALERT == LOG_ALERT &&
                  APP_SYSLOG_CRIT == LOG_CRIT && APP_SYSLOG_ERR == LOG_ERR &&
                  APP_SYSLOG_WARNING == LOG_WARNING && APP_SYSLOG_NOTICE == LOG_NOTICE &&
                  APP_SYSLOG_INFO == LOG_INFO && APP_SYSLOG_DEBUG == LOG_DEBUG,
              "the priorities by number are those of <syslog.h>");

void app_syslog_open() {
    // No LOG_CONS: without a logger the lines are lost rather than written over the console.
    openlog("quelmauthd", LOG_PID, LOG_DAEMON);
}

void app_syslog_close() {
    closelog();
}

void app_syslog_write(int32_t priority, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vsyslog(LOG_DAEMON | (priority & LOG_PRIMASK), fmt, ap);
    va_end(ap);
}

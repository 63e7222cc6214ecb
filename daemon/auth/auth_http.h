// The local HTTP API: the daemon's HTTP face for applications on the box (user information,
// the portal, play authorisation, resource information) and its diagnostics and control
// pages (the log viewer, the diagnosis report, the process id, restart and exit). It runs
// on the embedded HTTP server as that server's only request handler; requests run on the
// engine's workers under their message table's lock, several at once.
//
// Teardown comes in two steps, because the server's callbacks reach its manager through
// the engine until the engine's workers are gone: auth_http_stop while the workers still
// run (stops listening, closes every connection, waits for the handlers under way), then
// auth_http_clean once the workers are joined (frees the server).
//
// Lock order: the message table lock (held by the server around a handler), then statecs,
// then the session's locks (xchgcs before reqcs); statecs is never held across a session
// call.
#ifndef QUELM_DAEMON_AUTH_AUTH_HTTP_H
#define QUELM_DAEMON_AUTH_AUTH_HTTP_H

#include <atomic>
#include <cstdint>
#include <ctime>

#include "base/adif/mthread.h"
#include "base/http/http_core.h"
#include "base/http/http_mgmt.h"
#include "daemon/auth/auth_mgmt.h"

// Seconds a Refresh answer of the portal route announces, and answers in a series.
constexpr uint32_t AUTH_HTTP_REFRESH_SECONDS = 3;
constexpr uint32_t AUTH_HTTP_REFRESH_MAX = 4;
// Log lines one poll of the log viewer takes at most.
constexpr int32_t AUTH_HTTP_LOGINFO_LINES = 20;

// Kept in the HTTP server's owner area.
struct auth_http {
    time_t refresh_start;      // first refresh answer of the series; guarded by statecs
    uint32_t refresh_count;    // refresh answers of the series, 0 to 4; guarded by statecs
    uint32_t refresh_timeout;  // seconds of the last Refresh header, 0 after a reset; statecs
    HTTPMgmt *http_mgmt;       // the server; set once at the build
    AuthMgmt *mgmt;            // the management context; set once at the build
    // Also guards the context's is_got_portal, which only this module writes.
    CRITICAL_SECTION statecs;
    std::atomic<int32_t> stopping;  // atomic: 1 once auth_http_stop began; nothing is answered
    std::atomic<int32_t> busy;      // atomic: request handlers under way
    int32_t stopped;                // main thread only: auth_http_stop has run
};
using AuthHttp = struct auth_http;

// Builds the server and starts listening on the context's local_http_port: the record, or
// null (logged) when it cannot be made. Main thread, while the context is built.
AuthHttp *auth_http_init(AuthMgmt *mgmt);
// Stops listening, waits for the request handlers under way, then closes every connection;
// later requests get no answer. 0, -1 for null; repeating it does nothing. Main thread,
// during teardown, while the engine's workers still run.
int32_t auth_http_stop(AuthHttp *http);
// Stops (when not done yet), cleans up the server and frees the record; 0, -1 for null.
// Main thread, once the engine's workers have been joined: until then an event already
// handed to the server may still reach it.
int32_t auth_http_clean(AuthHttp *http);

// The request handler installed in the server. Worker, under the message's table lock.
int32_t auth_http_handle_request(HTTPMsg *msg);

// The diagnostics and control routes (the dispatcher calls them after its checks): the log
// viewer page or one poll's log lines, the diagnosis report, the process id, and restart
// and exit, which answer first and then raise the main loop's flag. 0 when answered, -1
// when nothing was. Worker, under the message's table lock.
int32_t auth_log_info(HTTPMsg *msg);
int32_t auth_http_do_doctor(HTTPMsg *msg);
int32_t auth_http_do_getpid(HTTPMsg *msg);
int32_t auth_http_do_restart(HTTPMsg *msg);
int32_t auth_http_do_clean(HTTPMsg *msg);

#endif

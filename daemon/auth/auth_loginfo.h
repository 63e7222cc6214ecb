// Log cache and log-server upload: the most recent 256 diagnostic lines of the daemon, kept
// in memory for the log viewer, and the upload of each error line to the operator's log
// server as one DES-enciphered UDP datagram. log_info may be called from any thread; the
// cache's lines, counter and read cursor are guarded by logcs. The upload writes only to the
// application log, never to the cache, so an upload never causes another.
//
// The uploads are limited, so that a fault which writes error lines without end cannot
// flood the log server (nor the box's uplink): a burst of 20 lines, then one line a second.
// A line over the limit is cached but not uploaded; the next line the limit lets through is
// preceded by "N error lines not uploaded", which also goes to the application log as a
// warning. Repeated lines are folded before the limit (a folded line costs nothing): the
// same message from the same place within 60 s is uploaded once, and "last message repeated
// N times" is uploaded before the next line that is.
#ifndef QUELM_DAEMON_AUTH_AUTH_LOGINFO_H
#define QUELM_DAEMON_AUTH_AUTH_LOGINFO_H

#include <netinet/in.h>

#include <cstdint>

#include "base/adif/bmempool.h"
#include "base/adif/mthread.h"
#include "base/adif/stack.h"
#include "base/secab/des.h"
#include "daemon/auth/log_repeat.h"

struct auth_mgmt;

// Levels of log_info: TRACE is cached only, ERROR is cached and uploaded. Any other value
// is cached and not uploaded.
enum LOGINFO_LEVEL : int32_t {
    LOGINFO_TRACE = 1,
    LOGINFO_ERROR = 2,
};

constexpr uint32_t LOG_UPLOAD_CMD = 0x304;    // command of an upload datagram
constexpr uint16_t LOG_UPLOAD_VERSION = 3;    // version of an upload datagram
constexpr uint16_t LOG_SERVER_PORT = 3529;    // UDP port of the log server
constexpr uint32_t LOGCACHE_MAX_LINES = 256;  // lines the cache holds
constexpr int32_t LOG_UPLOAD_HEADER_SIZE = 18;
constexpr int32_t LOG_UPLOAD_BURST = 20;          // lines the limit lets through at once
constexpr int64_t LOG_UPLOAD_INTERVAL_MS = 1000;  // and then one line per interval
constexpr size_t LOG_UPLOAD_FUNC_SIZE = 128;      // bytes of a function name the fold keeps

// One cached line. buf holds at most 255 characters and is always terminated.
struct BUF_INFO {
    uint32_t id;    // the line's number
    char buf[256];  // "h:m:s func[line] message"
};
using BUFINFO = struct BUF_INFO;
static_assert(sizeof(BUFINFO) == 260, "a cached line is one 260-byte pool unit");

// Where the log server's address stands. A name is resolved by the first upload after the
// configuration was read, never while the context is built, so that a name server that
// does not answer holds up neither the start nor the session.
enum LOGSERVER_STATE : int32_t {
    LOGSERVER_UNRESOLVED = 0,  // not asked yet
    LOGSERVER_RESOLVING = 1,   // an upload is resolving it; the others skip meanwhile
    LOGSERVER_RESOLVED = 2,    // logserver_ip holds the address
    LOGSERVER_UNKNOWN = 3,     // it did not resolve: uploads are skipped for this build
};

// The limit and the fold that the uploads of log_info go through: a token bucket of
// LOG_UPLOAD_BURST lines that gains one line per LOG_UPLOAD_INTERVAL_MS of the monotonic
// clock, and one fold of repeated lines (log_repeat.h). The process has one
// (log_upload_gate), which every cache uses, so that a rebuild of the context (every 15 s
// while the operator cannot be reached) does not refill the bucket.
struct LogUploadGate {
    CRITICAL_SECTION cs;
    int64_t credit_ms;  // the bucket, in ms of refill: a line costs one interval; cs
    int64_t refill_ms;  // monotonic time credit_ms was brought up to; cs
    uint32_t dropped;   // error lines not uploaded and not reported yet; cs
    LogRepeat fold;     // the last line uploaded, empty after one over the limit; cs
    char fold_func[LOG_UPLOAD_FUNC_SIZE];  // its function (fold.func points here); cs
};

// Lock order: logcs, devcs and the upload gate's cs are never held together.
struct logcache_ {
    CRITICAL_SECTION logcs;
    struct auth_mgmt *mgmt;        // the management context; set once at creation
    void *timer;                   // not used (always null)
    void *logserver_dev;           // upload socket, made at the first upload; guarded by devcs
    in_addr_t logserver_ip;        // network order, resolved at the first upload; guarded by devcs
    uint16_t logserver_port;       // 3529
    uint32_t nlog_info_id;         // number of the next line; guarded by logcs
    uint32_t nmax_loginfo_count;   // capacity in lines, 256
    BmemPool *log_pool;            // supplier of BUFINFO units; has its own lock
    STACK *log_stack;              // the cached lines, oldest first; guarded by logcs
    uint32_t nlog_read_cur_index;  // the log viewer's read cursor; guarded by logcs
    CRITICAL_SECTION devcs;        // makes the upload socket and resolves the server only once
    char logserver_name[64];       // the host logserver_ip is resolved from; guarded by devcs
    int32_t logserver_state;       // LOGSERVER_UNRESOLVED and on; guarded by devcs
    int32_t lookup_allowed;        // 1 once the context runs: names may be looked up; devcs
    int64_t refused_log_ms;        // when a refused datagram was last logged; the upload
                                   // socket's worker only
    DesCtx des_ctx;                // key schedule of the upload; set while the context is built
    LogUploadGate *upload_gate;    // limit and fold of the uploads: the process's; set at
                                   // creation, before any line is logged
};
using LogCache = struct logcache_;

// New cache for mgmt, taking mgmt's log_server (resolved later, by the first upload) and
// expanding its log_des_key; null for a null context or when the cache cannot be made. Main
// thread, while building the context.
LogCache *logcache_init(struct auth_mgmt *mgmt);
// Takes the log server host and DES key again from the context's settings; a changed host
// is resolved anew by the next upload. 0, -1 for a null cache, -2 without a context. Main
// thread, while building the context.
int32_t logcache_reload_settings(LogCache *cache);
// Lets uploads look the log server's name up from now on: an upload made while the context
// is still being built sends only to a dotted address and skips a name, so that the start
// never waits for a name server. 0, -1 for a null cache. Main thread, before the workers
// start.
int32_t logcache_allow_lookup(LogCache *cache);
// Removes the upload socket, waits for its callbacks under way, releases every line, the
// pool, the stack and the record, and clears the context's logcache; null is ignored. Main
// thread, during teardown (with the clean tag set, so that no new callback starts).
void logcache_clean(LogCache *cache);

// Caches one line "h:m:s func[line] message" (cut to 255 characters) and, for
// LOGINFO_ERROR, uploads it unless the cache's upload gate folds or drops it; a null cache
// is ignored. Any thread.
void log_info(LogCache *cache, int32_t level, const char *func, int32_t line, const char *fmt, ...)
    __attribute__((format(printf, 5, 6)));

// A fresh zeroed line from the pool, null for a null cache or when none can be had. Any
// thread.
BUFINFO *logcache_get_no_data_buf(LogCache *cache);
// Adds the line as the newest, giving the oldest back to the pool when more than 256 are
// held; 0, -1 for a null cache, -2 for a null line, -3 when the cache cannot grow (the
// line then goes back to the pool). Any thread.
int32_t logcache_push_bufinfo(LogCache *cache, BUFINFO *info);
// The oldest cached line whose id is at least first, moving the read cursor past it; null
// (cursor unchanged) when there is none or for a null cache. The line stays valid until 256
// newer lines were cached. Any thread.
BUFINFO *logcache_get_buf_with_data(LogCache *cache, uint32_t first);

// Uploads one line to the log server, resolving its host and making the upload socket
// first when needed; not limited itself (log_info's upload gate is). Every call takes the
// next upload sequence number; a line the gate folds or drops makes no call and takes none.
// The sendto result; -1 for a null cache or line, -2 without a context, -3 when the upload
// socket cannot be made, -4 when the server has no address (it did not resolve, another
// upload is resolving it right now, or it is a name and the context is still being built).
// Any thread.
int32_t sendlog2server(LogCache *cache, const BUFINFO *info);
// Event callback of the upload socket (vmgmt is the context): IOE_READ reads what the log
// server sent. 0; -1 without a context, -2 without a cache, -1 for any other event. Worker.
int32_t auth_log2server_pump(void *vmgmt, void *vobj, int32_t event, int32_t fdtype);
// Reads and logs every datagram waiting on the upload socket: the last read result, -102
// for one from another host or port than the log server's (logged at most once a second),
// -101 for one of the server shorter than 14 bytes; -1 for a null cache, -2 without a
// context or upload socket. The upload socket's worker.
int32_t log_server_recv(LogCache *cache);

// The process's upload gate, made on first use (a full bucket, nothing folded) and kept for
// the life of the process. Any thread.
LogUploadGate *log_upload_gate();
// Makes gate a full bucket with nothing folded or dropped, and its lock; gate_clean deletes
// the lock. For a gate of its own (the process's is made by log_upload_gate); no line may
// go through the gate meanwhile. Null is ignored.
void log_upload_gate_init(LogUploadGate *gate);
void log_upload_gate_clean(LogUploadGate *gate);

// Pool unit callbacks: init zeroes the 260 bytes of a unit handed out; clean zeroes and
// releases a unit the pool gives up. 0, -1 for null. Any thread.
int32_t buf_info_init(void *unit);
int32_t buf_info_clean(void *unit);

// The compile date and time of this module ("Jan  8 2013 17:25:52"), whose time value is
// the stamp of every upload. Any thread.
const char *logcache_build_time();

#endif

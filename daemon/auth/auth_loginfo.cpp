#include "daemon/auth/auth_loginfo.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <thread>

#include "base/adif/byteiter.h"
#include "base/adif/datetime.h"
#include "base/adif/memory.h"
#include "base/adif/tsock.h"
#include "base/eprobe/probe.h"
#include "daemon/auth/app_log.h"
#include "daemon/auth/auth_log.h"
#include "daemon/auth/auth_mgmt.h"
#include "daemon/auth/auth_pump.h"

#define LOGINFO_ALLOC(n) kzalloc_dbg((n), "auth/auth_loginfo", __LINE__)
#define LOGINFO_FREE(p) kfree_dbg((p), "auth/auth_loginfo", __LINE__)

namespace {

// logcs and the pool's own lock are never held together: a line leaving the cache goes
// back to the pool after logcs was left. An upload gate's lock is taken alone as well: the
// gate decides under it, and the datagrams are sent after it was left.

constexpr char kBuildTime[] = __DATE__ " " __TIME__;
constexpr int32_t kDatagramSize = 1472;     // what one Ethernet frame carries over UDP
constexpr int32_t kMinServerDatagram = 14;  // the protocol header
constexpr size_t kMessageSize = 4096;       // a formatted message, cut to fit
constexpr size_t kDesKeySize = 8;
constexpr int32_t kPoolEscalate = 256;
constexpr int32_t kNoServerAddress = -4;
constexpr int64_t kRefusedLogGapMs = 1000;  // a flood of foreign datagrams logs one a second

// Sequence number of the last upload, shared by every cache of the process.
std::atomic<uint32_t> g_upload_seq{0};

// Calls of the upload socket's callback under way. Raised before the clean tag is looked
// at, so that a teardown that has set the tag and then sees 0 knows that no call can still
// reach the cache it is about to free.
std::atomic<int32_t> g_pump_busy{0};

struct PumpBusy {
    PumpBusy() { g_pump_busy.fetch_add(1); }
    ~PumpBusy() { g_pump_busy.fetch_sub(1); }
    PumpBusy(const PumpBusy &) = delete;
    PumpBusy &operator=(const PumpBusy &) = delete;
};

uint32_t upload_stamp() {
    static const uint32_t stamp = static_cast<uint32_t>(get_time_from_string(kBuildTime, -1));
    return stamp;
}

void dotted(in_addr_t ip, char *out, socklen_t size) {
    struct in_addr a = {};
    a.s_addr = ip;
    if (inet_ntop(AF_INET, &a, out, size) == nullptr) {
        out[0] = '\0';
    }
}

// Takes host as the log server, to be resolved by the next upload; devcs held (or the cache
// not yet shared).
void use_server(LogCache *cache, const char *host) {
    snprintf(cache->logserver_name, sizeof(cache->logserver_name), "%s", host);
    cache->logserver_ip = SOCK_NO_ADDRESS;
    cache->logserver_state = LOGSERVER_UNRESOLVED;
}

// A host name needs the name server; dotted text (the test sock_get_hostip makes) does not.
bool needs_lookup(const char *host) {
    return isalpha(static_cast<unsigned char>(host[0])) != 0;
}

// The log server's address for an upload, resolving its host the first time. A name is
// looked up outside devcs, so that uploads of other threads skip instead of waiting for a
// name server that may not answer; dotted text is converted at once under devcs. A host
// that does not resolve is warned about once and makes every upload of this cache skip,
// never a send to SOCK_NO_ADDRESS. False when there is no address to send to.
bool server_address(LogCache *cache, in_addr_t *ip) {
    char host[sizeof(cache->logserver_name)];
    in_addr_t found = SOCK_NO_ADDRESS;
    {
        CsGuard guard(&cache->devcs);
        if (cache->logserver_state == LOGSERVER_RESOLVED) {
            *ip = cache->logserver_ip;
            return true;
        }
        if (cache->logserver_state != LOGSERVER_UNRESOLVED) {
            return false;
        }
        memcpy(host, cache->logserver_name, sizeof(host));
        if (needs_lookup(host) && cache->lookup_allowed == 0) {
            return false;  // still building: the name waits for the first upload after
        }
        if (!needs_lookup(host)) {
            found = sock_get_hostip(host);
            cache->logserver_ip = found;
            cache->logserver_state =
                found != SOCK_NO_ADDRESS ? LOGSERVER_RESOLVED : LOGSERVER_UNKNOWN;
        } else {
            cache->logserver_state = LOGSERVER_RESOLVING;
        }
    }
    if (needs_lookup(host)) {
        found = sock_get_hostip(host);
        CsGuard guard(&cache->devcs);
        // A reload meanwhile named another host, which the next upload resolves.
        if (cache->logserver_state != LOGSERVER_RESOLVING ||
            strncmp(cache->logserver_name, host, sizeof(host)) != 0) {
            return false;
        }
        cache->logserver_ip = found;
        cache->logserver_state = found != SOCK_NO_ADDRESS ? LOGSERVER_RESOLVED : LOGSERVER_UNKNOWN;
    }
    // Only the call that settled the address gets here, so the warning comes once.
    if (found == SOCK_NO_ADDRESS) {
        APP_LOG(LOG_WARNING, "log server %s has no address, error lines are not uploaded.", host);
        return false;
    }
    *ip = found;
    return true;
}

// A key shorter than 8 characters is padded with zero bytes.
void use_key(LogCache *cache, const char *key) {
    uint8_t bytes[kDesKeySize] = {};
    memcpy(bytes, key, strnlen(key, kDesKeySize));
    DesSetKey(&cache->des_ctx, bytes);
}

// Owns a buffer of kalloc_dbg for the life of a scope.
struct HeapBuffer {
    uint8_t *data = nullptr;
    ~HeapBuffer() { LOGINFO_FREE(data); }
};

// Adds the unit as the newest line under logcs, first giving it the next number when id is
// not null (and storing that number there); the line that fell out (or the unit itself
// when the stack could not grow) is given back to the pool once logcs is left.
int32_t push_line(LogCache *cache, BUFINFO *info, uint32_t *id) {
    void *leaving = nullptr;
    int32_t rc = 0;
    {
        CsGuard guard(&cache->logcs);
        if (id != nullptr) {
            info->id = cache->nlog_info_id++;
            *id = info->id;
        }
        if (sk_push(cache->log_stack, info) == 0) {
            leaving = info;
            rc = -3;
        } else if (static_cast<uint32_t>(sk_num(cache->log_stack)) > cache->nmax_loginfo_count) {
            leaving = sk_shift(cache->log_stack);
        }
    }
    if (leaving != nullptr) {
        recycleUnit(cache->log_pool, leaving);
    }
    return rc;
}

// "h:m:s func[line] message" into info->buf, cut to 255 characters.
void format_line(BUFINFO *info, const struct tm &tm, const char *func, int32_t line,
                 const char *message) {
    snprintf(info->buf, sizeof(info->buf), "%d:%d:%d %s[%d] %s", tm.tm_hour, tm.tm_min, tm.tm_sec,
             func != nullptr ? func : "", line, message);
}

// What one error line sends, in this order; decided under the gate's lock, sent after it.
struct UploadPlan {
    uint32_t dropped = 0;   // "N error lines not uploaded" first, when not 0
    uint32_t repeated = 0;  // then "last message repeated N times", when not 0, at the
    char repeat_func[LOG_UPLOAD_FUNC_SIZE] = {};  // place of the line repeated
    int32_t repeat_line = 0;
    bool send = false;  // then the line itself
};

// One token of the bucket, refilled up to now first; false when there is none. Gate's cs.
bool take_token(LogUploadGate *gate, int64_t now) {
    constexpr int64_t full = LOG_UPLOAD_BURST * LOG_UPLOAD_INTERVAL_MS;
    if (now > gate->refill_ms) {
        gate->credit_ms += now - gate->refill_ms;
        gate->refill_ms = now;
    }
    if (gate->credit_ms > full) {
        gate->credit_ms = full;
    }
    if (gate->credit_ms < LOG_UPLOAD_INTERVAL_MS) {
        return false;
    }
    gate->credit_ms -= LOG_UPLOAD_INTERVAL_MS;
    return true;
}

// The fold first, so that a folded line costs no token; then the limit. Only lines the
// server got are folded: a line over the limit leaves the fold empty, so that its repeats
// are counted one by one and the next of them the limit lets through is uploaded, never
// reported as a repeat of a line the server does not have. The notices ride with the line
// the limit lets through and take no token of their own: a notice that cost a token would,
// in a flood that lasts, take every token and leave the log server with counts and no line
// at all. Lines folded or dropped never reach sendlog2server, so they take no sequence
// number. Gate's cs.
void plan_upload(LogUploadGate *gate, const char *func, int32_t line, const char *message,
                 int64_t now, UploadPlan *plan) {
    // log_repeat_take puts the new line in place of the one its count is about.
    snprintf(plan->repeat_func, sizeof(plan->repeat_func), "%s",
             gate->fold.func != nullptr ? gate->fold.func : "");
    plan->repeat_line = gate->fold.line;
    uint32_t repeated = 0;
    if (!log_repeat_take(&gate->fold, func, line, message, now, &repeated)) {
        return;
    }
    if (!take_token(gate, now)) {
        // The line, and the repeats that would have been reported with it.
        gate->dropped += 1 + repeated;
        gate->fold.func = nullptr;
        gate->fold.count = 0;
        return;
    }
    // The fold keeps its own copy of the name: the caller's need not outlive the call.
    snprintf(gate->fold_func, sizeof(gate->fold_func), "%s", func != nullptr ? func : "");
    gate->fold.func = gate->fold_func;
    plan->dropped = gate->dropped;
    gate->dropped = 0;
    plan->repeated = repeated;
    plan->send = true;
}

// Says how many error lines were not uploaded, in the application log and to the server.
void report_dropped(LogCache *cache, uint32_t dropped, const struct tm &tm) {
    char text[64];
    snprintf(text, sizeof(text), "%u error lines not uploaded", static_cast<unsigned>(dropped));
    // Both logs show the same place.
    const int32_t here = __LINE__;
    app_log(LOG_WARNING, __func__, here, "%s", text);
    BUFINFO notice = {};
    format_line(&notice, tm, __func__, here, text);
    sendlog2server(cache, &notice);
}

// Uploads an error line as the cache's upload gate decides: folded, dropped, or sent after
// the notices it carries.
void upload_error_line(LogCache *cache, const char *func, int32_t line, const char *message,
                       const struct tm &tm, const BUFINFO *text) {
    LogUploadGate *gate = cache->upload_gate;
    if (gate == nullptr) {
        return;
    }
    UploadPlan plan;
    {
        CsGuard guard(&gate->cs);
        plan_upload(gate, func, line, message, monotonic_msec(), &plan);
    }
    if (!plan.send) {
        return;
    }
    if (plan.dropped > 0) {
        report_dropped(cache, plan.dropped, tm);
    }
    if (plan.repeated > 0) {
        char repeats[64];
        log_repeat_text(plan.repeated, repeats, sizeof(repeats));
        BUFINFO notice = {};
        format_line(&notice, tm, plan.repeat_func, plan.repeat_line, repeats);
        sendlog2server(cache, &notice);
    }
    sendlog2server(cache, text);
}

}  // namespace

LogUploadGate *log_upload_gate() {
    // Made once, thread-safely, and never released: a line logged during the process's
    // end still finds it.
    static LogUploadGate *gate = [] {
        static LogUploadGate process_gate;
        log_upload_gate_init(&process_gate);
        return &process_gate;
    }();
    return gate;
}

void log_upload_gate_init(LogUploadGate *gate) {
    if (gate == nullptr) {
        return;
    }
    gate->credit_ms = LOG_UPLOAD_BURST * LOG_UPLOAD_INTERVAL_MS;
    gate->refill_ms = monotonic_msec();
    gate->dropped = 0;
    memset(&gate->fold, 0, sizeof(gate->fold));
    memset(gate->fold_func, 0, sizeof(gate->fold_func));
    InitializeCriticalSection(&gate->cs);
}

void log_upload_gate_clean(LogUploadGate *gate) {
    if (gate == nullptr) {
        return;
    }
    DeleteCriticalSection(&gate->cs);
}

int32_t buf_info_init(void *unit) {
    if (unit == nullptr) {
        return -1;
    }
    memset(unit, 0, sizeof(BUFINFO));
    return 0;
}

// The pool calls this in place of releasing a unit it gives up, so it must release it.
int32_t buf_info_clean(void *unit) {
    if (unit == nullptr) {
        return -1;
    }
    memset(unit, 0, sizeof(BUFINFO));
    LOGINFO_FREE(unit);
    return 0;
}

const char *logcache_build_time() {
    return kBuildTime;
}

LogCache *logcache_init(AuthMgmt *mgmt) {
    if (mgmt == nullptr) {
        return nullptr;
    }
    auto *cache = static_cast<LogCache *>(LOGINFO_ALLOC(static_cast<int64_t>(sizeof(LogCache))));
    if (cache == nullptr) {
        return nullptr;
    }
    cache->mgmt = mgmt;
    cache->nmax_loginfo_count = LOGCACHE_MAX_LINES;
    cache->log_pool = BPoolInit(nullptr);
    cache->log_stack = sk_new(nullptr);
    if (cache->log_pool == nullptr || cache->log_stack == nullptr) {
        if (cache->log_pool != nullptr) {
            BPoolCleanup(cache->log_pool);
        }
        sk_free(cache->log_stack);
        LOGINFO_FREE(cache);
        return nullptr;
    }
    setInitFunc(cache->log_pool, buf_info_init);
    setFreeFunc(cache->log_pool, buf_info_clean);
    setAutoAlloc(cache->log_pool, 1);
    setUnitSize(cache->log_pool, static_cast<int32_t>(sizeof(BUFINFO)));
    setEscalate(cache->log_pool, kPoolEscalate);
    use_server(cache, mgmt->log_server);
    use_key(cache, mgmt->log_des_key);
    cache->logserver_port = LOG_SERVER_PORT;
    cache->refused_log_ms = 0;
    cache->upload_gate = log_upload_gate();
    cache->logserver_dev = nullptr;
    cache->timer = nullptr;
    InitializeCriticalSection(&cache->logcs);
    InitializeCriticalSection(&cache->devcs);
    return cache;
}

int32_t logcache_reload_settings(LogCache *cache) {
    if (cache == nullptr) {
        return -1;
    }
    AuthMgmt *mgmt = cache->mgmt;
    if (mgmt == nullptr) {
        return -2;
    }
    {
        CsGuard guard(&cache->devcs);
        if (strncmp(cache->logserver_name, mgmt->log_server, sizeof(cache->logserver_name)) != 0) {
            use_server(cache, mgmt->log_server);
        }
    }
    use_key(cache, mgmt->log_des_key);
    return 0;
}

int32_t logcache_allow_lookup(LogCache *cache) {
    if (cache == nullptr) {
        return -1;
    }
    CsGuard guard(&cache->devcs);
    cache->lookup_allowed = 1;
    return 0;
}

void logcache_clean(LogCache *cache) {
    if (cache == nullptr) {
        return;
    }
    if (cache->logserver_dev != nullptr) {
        RemoveDevice(cache->logserver_dev);
        cache->logserver_dev = nullptr;
    }
    // A callback that was already past the clean tag may still read from the server.
    while (g_pump_busy.load() != 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The cached lines go back to the pool, so that its cleanup releases them with the rest.
    while (void *line = sk_shift(cache->log_stack)) {
        recycleUnit(cache->log_pool, line);
    }
    BPoolCleanup(cache->log_pool);
    sk_free(cache->log_stack);
    DeleteCriticalSection(&cache->logcs);
    DeleteCriticalSection(&cache->devcs);
    if (cache->mgmt != nullptr && cache->mgmt->logcache == cache) {
        cache->mgmt->logcache = nullptr;
    }
    LOGINFO_FREE(cache);
    APP_LOG(LOG_DEBUG, "logcache clean ok.");
}

void log_info(LogCache *cache, int32_t level, const char *func, int32_t line, const char *fmt,
              ...) {
    if (cache == nullptr || fmt == nullptr) {
        return;
    }
    char message[kMessageSize];
    va_list ap;
    va_start(ap, fmt);
    if (vsnprintf(message, sizeof(message), fmt, ap) < 0) {
        message[0] = '\0';
    }
    va_end(ap);

    time_t now = time(nullptr);
    struct tm tm = {};
    localtime_r(&now, &tm);
    // The text is finished before the line enters the cache, and an upload works on this
    // copy: once cached, the unit may be recycled by another thread at any time.
    BUFINFO text = {};
    format_line(&text, tm, func, line, message);

    BUFINFO *unit = logcache_get_no_data_buf(cache);
    if (unit == nullptr) {
        return;
    }
    memcpy(unit->buf, text.buf, sizeof(unit->buf));
    push_line(cache, unit, &text.id);
    if (level == LOGINFO_ERROR) {
        upload_error_line(cache, func, line, message, tm, &text);
    }
}

BUFINFO *logcache_get_no_data_buf(LogCache *cache) {
    if (cache == nullptr) {
        return nullptr;
    }
    return static_cast<BUFINFO *>(blockFetchUnit(cache->log_pool, nullptr));
}

int32_t logcache_push_bufinfo(LogCache *cache, BUFINFO *info) {
    if (cache == nullptr) {
        return -1;
    }
    if (info == nullptr) {
        return -2;
    }
    return push_line(cache, info, nullptr);
}

BUFINFO *logcache_get_buf_with_data(LogCache *cache, uint32_t first) {
    if (cache == nullptr) {
        return nullptr;
    }
    CsGuard guard(&cache->logcs);
    int32_t count = sk_num(cache->log_stack);
    for (int32_t i = 0; i < count; ++i) {
        auto *info = static_cast<BUFINFO *>(sk_value(cache->log_stack, i));
        if (info != nullptr && info->id >= first) {
            cache->nlog_read_cur_index = info->id + 1;
            return info;
        }
    }
    return nullptr;
}

int32_t sendlog2server(LogCache *cache, const BUFINFO *info) {
    // Every call takes a number, also one that sends nothing.
    uint32_t seq = g_upload_seq.fetch_add(1) + 1;
    if (cache == nullptr || info == nullptr) {
        return -1;
    }
    AuthMgmt *mgmt = cache->mgmt;
    if (mgmt == nullptr) {
        return -2;
    }
    in_addr_t server_ip = SOCK_NO_ADDRESS;
    if (!server_address(cache, &server_ip)) {
        return kNoServerAddress;
    }
    void *dev;
    {
        CsGuard guard(&cache->devcs);
        if (cache->logserver_dev == nullptr) {
            int32_t retval = -1;
            cache->logserver_dev =
                UDPClient(mgmt->pcore, nullptr, 0, nullptr, &retval, auth_log2server_pump, mgmt);
        }
        dev = cache->logserver_dev;
    }
    if (dev == nullptr) {
        APP_LOG(LOG_TRACE, "failed to create udp socket for log server.");
        return -3;
    }

    uint8_t packet[kDatagramSize] = {};
    ByteIter it;
    iter_set_text(&it, packet, kDatagramSize);
    iter_set_uint32BE(&it, 0);
    iter_set_uint32BE(&it, LOG_UPLOAD_CMD);
    iter_set_uint32BE(&it, seq);
    iter_set_uint16BE(&it, LOG_UPLOAD_VERSION);
    iter_set_uint32BE(&it, upload_stamp());

    uint8_t body[kDatagramSize] = {};
    ByteIter b;
    iter_set_text(&b, body, kDatagramSize);
    // The session sets the uid under a lock held while it writes log lines; the upload
    // cannot take it, so both sides go through atomic operations.
    iter_set_uint64BE(&b, __atomic_load_n(&mgmt->uid, __ATOMIC_RELAXED));
    iter_set_uint32BE(&b, mgmt->oemid);
    iter_set_uint32BE(&b, mgmt->version);
    iter_set_uint32BE(&b, static_cast<uint32_t>(mgmt->buildtime));
    // The box's address travels with its octets reversed: 192.168.1.10 as 10, 1, 168, 192.
    char localip[sizeof(mgmt->localip)];
    snprintf(localip, sizeof(localip), "%s", mgmt->localip);
    iter_set_uint32LE(&b, ntohl(sock_get_hostip(localip)));
    auto hid_len = static_cast<int32_t>(strnlen(mgmt->hid_str, sizeof(mgmt->hid_str)));
    iter_set_uint32BE(&b, static_cast<uint32_t>(hid_len));
    iter_set_bytes(&b, mgmt->hid_str, hid_len);
    auto line_len = static_cast<int32_t>(strnlen(info->buf, sizeof(info->buf)));
    iter_set_uint32BE(&b, static_cast<uint32_t>(line_len));
    iter_set_bytes(&b, info->buf, line_len);

    // The body is at most a few hundred bytes, so its cipher text fits behind the header.
    int32_t cipher_len = 0;
    if (DesEncrypt(&cache->des_ctx, body, b.cur, packet + LOG_UPLOAD_HEADER_SIZE, &cipher_len) !=
        0) {
        return -1;
    }
    int32_t total = LOG_UPLOAD_HEADER_SIZE + cipher_len;
    iter_set_text(&it, packet, 4);
    iter_set_uint32BE(&it, static_cast<uint32_t>(total));

    struct sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = server_ip;
    to.sin_port = htons(cache->logserver_port);
    auto sent = static_cast<int32_t>(sendto(GetDeviceFD(dev), packet, static_cast<size_t>(total), 0,
                                            reinterpret_cast<struct sockaddr *>(&to), sizeof(to)));
    char addr[INET_ADDRSTRLEN];
    dotted(server_ip, addr, sizeof(addr));
    APP_LOG(LOG_DEBUG, "udp send to %s:%d, return(%d).", addr, cache->logserver_port, sent);
    return sent;
}

int32_t auth_log2server_pump(void *vmgmt, void *vobj, int32_t event, int32_t fdtype) {
    (void)vobj;
    PumpBusy busy;
    // During a teardown the cache may be going away under this worker.
    if (is_clean_tag() != 0) {
        return 0;
    }
    APP_LOG(LOG_DEBUG, "Event: %s, Type: %s.", auth_pump_event(event), auth_pump_fdtype(fdtype));
    auto *mgmt = static_cast<AuthMgmt *>(vmgmt);
    if (mgmt == nullptr) {
        return -1;
    }
    if (mgmt->logcache == nullptr) {
        return -2;
    }
    if (event == IOE_READ) {
        log_server_recv(mgmt->logcache);
        return 0;
    }
    APP_LOG(LOG_ERROR, "unknown event(%d).", event);
    return -1;
}

int32_t log_server_recv(LogCache *cache) {
    if (cache == nullptr) {
        return -1;
    }
    AuthMgmt *mgmt = cache->mgmt;
    if (mgmt == nullptr) {
        return -2;
    }
    void *dev;
    in_addr_t server_ip;
    {
        CsGuard guard(&cache->devcs);
        dev = cache->logserver_dev;
        server_ip = cache->logserver_ip;
    }
    if (dev == nullptr) {
        return -2;
    }
    int fd = GetDeviceFD(dev);
    for (;;) {
        uint8_t local[kDatagramSize];
        HeapBuffer heap;
        uint8_t *buf = local;
        size_t room = sizeof(local);
        int32_t pending = sock_get_pending(fd);
        if (pending > kDatagramSize) {
            heap.data = static_cast<uint8_t *>(LOGINFO_ALLOC(pending + 1));
            if (heap.data != nullptr) {
                buf = heap.data;
                room = static_cast<size_t>(pending);
            }
        }
        struct sockaddr_in from = {};
        socklen_t from_len = sizeof(from);
        ssize_t got =
            recvfrom(fd, buf, room, 0, reinterpret_cast<struct sockaddr *>(&from), &from_len);
        if (got <= 0) {
            return static_cast<int32_t>(got);
        }
        char addr[INET_ADDRSTRLEN];
        dotted(from.sin_addr.s_addr, addr, sizeof(addr));
        int port = ntohs(from.sin_port);
        long length = static_cast<long>(got);
        auto count = static_cast<int32_t>(got);
        // Only the log server is heard, whatever the length of what others send; a host
        // that floods the socket gets one line a second in the log, not one per datagram.
        if (from.sin_addr.s_addr != server_ip || port != cache->logserver_port) {
            int64_t now = monotonic_msec();
            if (cache->refused_log_ms == 0 || now - cache->refused_log_ms >= kRefusedLogGapMs) {
                cache->refused_log_ms = now;
                AUTH_LOG(mgmt, LOG_ERROR, LOGINFO_TRACE,
                         "udp recv from illegal remote host: %s:%d, data length(%ld).", addr, port,
                         length);
                APP_LOG_OCTET(LOG_ERROR, buf, 0, count);
            }
            return -102;
        }
        if (got < kMinServerDatagram) {
            AUTH_LOG(mgmt, LOG_ERROR, LOGINFO_TRACE,
                     "udp recv from %s:%d, invalid data length(%ld).", addr, port, length);
            APP_LOG_OCTET(LOG_ERROR, buf, 0, count);
            return -101;
        }
        AUTH_LOG(mgmt, LOG_DEBUG, LOGINFO_TRACE, "udp recv from %s:%d, data length(%ld).", addr,
                 port, length);
        APP_LOG_OCTET(LOG_DEBUG, buf, 0, count);
    }
}

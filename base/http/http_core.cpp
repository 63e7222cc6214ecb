#include "base/http/http_core.h"

#include <arpa/inet.h>
#include <errno.h>
#include <malloc.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <time.h>

#include <atomic>
#include <cstdarg>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "base/adif/filepath.h"
#include "base/adif/framext.h"
#include "base/adif/memory.h"
#include "base/eprobe/probe.h"
#include "base/http/http_cgi.h"
#include "base/http/http_mgmt.h"
#include "base/http/http_pump.h"

#define HTTP_CORE_FREE(p) kfree_dbg((p), "base/http/http_core", __LINE__)
#define HTTP_CORE_WARN(...) core_warning(__func__, __LINE__, __VA_ARGS__)

// Refusals of one kind, reported at most once a second with their count.
struct RefusalCount {
    std::atomic<uint32_t> count{0};
    std::atomic<time_t> reported{0};
};

struct HttpBudget {
    std::mutex peers_mu;
    std::unordered_map<uint32_t, int32_t> peers;  // open connections per peer address
    std::atomic<int32_t> fd_limit{0};             // first descriptor HTTP does not take
    std::atomic<time_t> fd_limit_at{-1};          // second the limit was read
    RefusalCount over_peer;
    RefusalCount over_fd;
    RefusalCount over_total;
    RefusalCount over_deadline;
};

namespace {

constexpr char kHeadEnd[] = "\r\n\r\n";

// Idle times are measured on the monotonic clock, so setting the box's clock (as it is
// once the network is up) neither closes every connection nor keeps one forever.
time_t now_seconds() {
    struct timespec ts = {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec;
}

void *id_key(uint32_t id) {
    return reinterpret_cast<void *>(static_cast<uintptr_t>(id));
}

CRITICAL_SECTION *table_lock(HTTPMgmt *mgmt, uint32_t id) {
    return &mgmt->msgCS[id % HTTP_TABLE_NUM];
}

HASHTAB *table_of(HTTPMgmt *mgmt, uint32_t id) {
    return mgmt->msg_tables[id % HTTP_TABLE_NUM];
}

// One line in the application log's form on standard output (this layer cannot reach
// the daemon's log).
void core_warning(const char *func, int line, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
void core_warning(const char *func, int line, const char *fmt, ...) {
    char text[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof(text), fmt, ap);
    va_end(ap);
    time_t t = time(nullptr);
    struct tm tm = {};
    localtime_r(&t, &tm);
    printf("%d-%d-%d %d:%d:%d %s %s[%d] %s\n", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
           tm.tm_hour, tm.tm_min, tm.tm_sec, "WARNING", func, line, text);
    fflush(stdout);
}

// Counts a refusal; the first refusal of a second reports those counted since the last
// report, so that a flood gives one line a second and not one per connection.
void note_refusal(RefusalCount *rc, const char *func, int line, const char *what) {
    rc->count.fetch_add(1, std::memory_order_relaxed);
    time_t now = now_seconds();
    time_t last = rc->reported.load(std::memory_order_relaxed);
    if (last == now || !rc->reported.compare_exchange_strong(last, now)) {
        return;
    }
    uint32_t n = rc->count.exchange(0, std::memory_order_relaxed);
    core_warning(func, line, "%u connection(s) refused or closed in the last second: %s.", n, what);
}
#define HTTP_REFUSE(mgmt, kind, what) note_refusal(&(mgmt)->budget->kind, __func__, __LINE__, what)

bool is_loopback(uint32_t ip_net) {
    return (ntohl(ip_net) >> 24) == 127;
}

// The first descriptor an HTTP accept must not take: the reserve below both the select
// limit and the soft descriptor limit, read again at most once a second.
int32_t fd_limit(HTTPMgmt *mgmt) {
    HttpBudget *b = mgmt->budget;
    time_t now = now_seconds();
    if (b->fd_limit_at.load(std::memory_order_relaxed) != now) {
        int64_t limit = FD_SETSIZE;
        struct rlimit rl = {};
        if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY &&
            static_cast<int64_t>(rl.rlim_cur) < limit) {
            limit = static_cast<int64_t>(rl.rlim_cur);
        }
        b->fd_limit.store(static_cast<int32_t>(limit - mgmt->fd_reserve),
                          std::memory_order_relaxed);
        b->fd_limit_at.store(now, std::memory_order_relaxed);
    }
    return b->fd_limit.load(std::memory_order_relaxed);
}

// Takes a place in the peer's connection budget; false when the peer has all its places.
bool take_peer_place(HTTPMgmt *mgmt, uint32_t ip) {
    std::lock_guard<std::mutex> lock(mgmt->budget->peers_mu);
    int32_t &n = mgmt->budget->peers[ip];
    if (n >= mgmt->peer_max) {
        if (n == 0) {
            mgmt->budget->peers.erase(ip);
        }
        return false;
    }
    ++n;
    return true;
}

void give_peer_place(HTTPMgmt *mgmt, uint32_t ip) {
    std::lock_guard<std::mutex> lock(mgmt->budget->peers_mu);
    auto it = mgmt->budget->peers.find(ip);
    if (it != mgmt->budget->peers.end() && --it->second <= 0) {
        mgmt->budget->peers.erase(it);
    }
}

// Brings the server's receive total in line with the record's buffer.
void account_recvbuf(HTTPMsg *msg) {
    int32_t now = frameLength(msg->recvbuf);
    if (now != msg->recv_counted) {
        __atomic_fetch_add(&msg->httpmgmt->recv_total,
                           static_cast<int64_t>(now - msg->recv_counted), __ATOMIC_RELAXED);
        msg->recv_counted = now;
    }
}

// Set when a big receive buffer was freed: the C library keeps such memory in the
// worker's arena, so the sweep gives it back to the system (once a sweep at most), and a
// crowd of peers with big unfinished heads leaves no lasting growth behind.
std::atomic<bool> g_trim_due{false};

void free_recvbuf(HTTPMsg *msg) {
    if (frameLength(msg->recvbuf) >= HTTP_RECV_CHUNK) {
        g_trim_due.store(true, std::memory_order_relaxed);
    }
    deleteFrame(&msg->recvbuf);
    if (msg->httpmgmt != nullptr) {
        account_recvbuf(msg);
    }
}

bool answer_pending(const HTTPMsg *msg) {
    return frameLength(msg->sendbuf) > 0 || msg->file != nullptr;
}

// Ends the connection when the event under way ends.
void close_connection(HTTPMsg *msg) {
    msg->closing = 1;
}

// Sends from the front of sendbuf as far as the socket takes it: false on a send error.
bool flush_sendbuf(HTTPMsg *msg) {
    while (frameLength(msg->sendbuf) > 0) {
        int32_t n = http_do_send(msg, bytePointer(msg->sendbuf), frameLength(msg->sendbuf));
        if (n < 0) {
            return false;
        }
        if (n == 0) {
            return true;  // full: the rest goes on the next write event
        }
        {
            CsGuard guard(&msg->httpmgmt->countCS);
            msg->httpmgmt->total_sent += static_cast<uint64_t>(n);
        }
        DeleteBytes(msg->sendbuf, n);
    }
    deleteFrame(&msg->sendbuf);
    return true;
}

// The answer has gone out completely: close, or read on.
void answer_done(HTTPMsg *msg) {
    // A connection taken over by a per-message handler is that handler's to end.
    if (msg->close_after != 0 && msg->handler == nullptr) {
        // Closing first leaves the closed socket's wait state on this side, not the peer's.
        shutdown(GetDeviceFD(msg->reqdev), SHUT_WR);
        close_connection(msg);
    }
}

// Runs a complete request through the handler.
void run_handler(HTTPMsg *msg) {
    HTTPMgmt *mgmt = msg->httpmgmt;
    snprintf(msg->req_meth, sizeof(msg->req_meth), "%s",
             http_get_method(&msg->req) != nullptr ? http_get_method(&msg->req) : "");
    msg->GetScheme(msg, msg->req_scheme, static_cast<int32_t>(sizeof(msg->req_scheme)));
    if (mgmt->req_handler != nullptr) {
        mgmt->req_handler(msg);
    }
}

// Handles the complete requests at the front of buf, in order, until one leaves its
// answer pending or the connection closes: the bytes used (an invalid request line uses
// every byte, which are dropped without an answer).
int32_t handle_requests(HTTPMsg *msg, const char *buf, int32_t len) {
    int32_t used = 0;
    // A per-message handler set by a request takes the connection's later bytes itself.
    while (used < len && msg->closing == 0 && !answer_pending(msg) && msg->reqdev != nullptr &&
           msg->handler == nullptr) {
        const char *p = buf + used;
        int32_t left = len - used;
        const void *end = memmem(p, static_cast<size_t>(left), kHeadEnd, 4);
        if (end == nullptr) {
            break;
        }
        int32_t head = static_cast<int32_t>(static_cast<const char *>(end) - p) + 4;
        http_init_request(&msg->req);
        http_init_respone(&msg->rsp);
        http_request_prase(p, head, &msg->req);
        if (msg->req.status == HTTP_PARSE_INVALID) {
            http_uninit_request(&msg->req);
            http_uninit_respone(&msg->rsp);
            return len;
        }
        // A request carries a body only with a Content-Length; the next request starts
        // right after it.
        int64_t body = msg->req.content.contentlength > 0 ? msg->req.content.contentlength : 0;
        if (body > 0) {
            if (body > HTTP_MAX_RECV_BUFFER) {
                HTTP_CORE_WARN(
                    "msg %u from port %u: a body of %lld bytes refused, connection "
                    "closed.",
                    msg->msgid, static_cast<unsigned>(msg->natport), static_cast<long long>(body));
                http_uninit_request(&msg->req);
                http_uninit_respone(&msg->rsp);
                close_connection(msg);
                return len;
            }
            if (head + body > left) {
                http_uninit_request(&msg->req);
                http_uninit_respone(&msg->rsp);
                break;
            }
            http_uninit_request(&msg->req);
            http_init_request(&msg->req);
            http_request_prase(p, head + static_cast<int32_t>(body), &msg->req);
        }
        used += head + static_cast<int32_t>(body);
        msg->close_after = 0;
        msg->req_head = p;
        msg->req_head_len = head;
        run_handler(msg);
        msg->req_head = nullptr;
        msg->req_head_len = 0;
        http_uninit_respone(&msg->rsp);
        http_uninit_request(&msg->req);
    }
    return used;
}

// Keeps len unparsed bytes in the record's buffer within the receive total: false when
// the connection was closed for it.
bool keep_bytes(HTTPMsg *msg, const char *bytes, int32_t len) {
    HTTPMgmt *mgmt = msg->httpmgmt;
    if (len <= 0) {
        return true;
    }
    if (msg->loopback == 0 &&
        __atomic_load_n(&mgmt->recv_total, __ATOMIC_RELAXED) + len > mgmt->recv_total_max) {
        HTTP_REFUSE(mgmt, over_total, "receive buffers full");
        close_connection(msg);
        return false;
    }
    putnLastBytes(&msg->recvbuf, bytes, len);
    account_recvbuf(msg);
    return true;
}

// Handles what the buffer holds (after an answer went out, or new bytes arrived).
void handle_buffered(HTTPMsg *msg) {
    if (frameLength(msg->recvbuf) == 0) {
        return;
    }
    int32_t used = handle_requests(msg, reinterpret_cast<const char *>(bytePointer(msg->recvbuf)),
                                   frameLength(msg->recvbuf));
    if (used >= frameLength(msg->recvbuf)) {
        free_recvbuf(msg);
        msg->head_start = 0;
    } else if (used > 0) {
        DeleteBytes(msg->recvbuf, used);
        msg->head_start = now_seconds();
    }
}

// After a request: waiting for the socket (no reading until the answer is out) or reading.
void set_interest(HTTPMsg *msg) {
    if (msg->closing != 0 || msg->reqdev == nullptr) {
        return;
    }
    if (answer_pending(msg)) {
        http_msg_wait_writable(msg, true);
    }
}

bool head_overdue(const HTTPMgmt *mgmt, const HTTPMsg *msg, time_t now) {
    return msg->loopback == 0 && msg->head_start != 0 && !answer_pending(msg) &&
           now - msg->head_start >= mgmt->head_deadline;
}

// Gives the record back: connection, buffers, file, object, table entry, budgets.
void recycle_now(HTTPMsg *msg) {
    HTTPMgmt *mgmt = msg->httpmgmt;
    if (msg->reqdev != nullptr) {
        RemoveDevice(msg->reqdev);
        msg->reqdev = nullptr;
    }
    http_msg_clean_timer(msg);
    msg->lastacttime = 0;
    // Freed, not pooled: the memory of closed connections goes back.
    free_recvbuf(msg);
    deleteFrame(&msg->sendbuf);
    http_msg_close_file(msg);
    if (msg->cleanhandler != nullptr && msg->obj != nullptr) {
        msg->cleanhandler(msg->obj);
    }
    msg->obj = nullptr;
    msg->cleanhandler = nullptr;
    msg->handler = nullptr;
    if (msg->peer_counted != 0) {
        give_peer_place(mgmt, msg->natip);
        msg->peer_counted = 0;
    }
    if (http_msg_get(mgmt, msg->msgid) == msg) {
        http_msg_del(mgmt, msg->msgid);
    }
    http_uninit_request(&msg->req);
    http_uninit_respone(&msg->rsp);
    msg->busy = 0;
    msg->doomed = 0;
    recycleUnit(mgmt->msg_pool, msg);
}

// Marks the record busy for an event; false when it is gone, not this device's or busy.
bool begin_event(HTTPMgmt *mgmt, uint32_t id, void *dev, HTTPMsg **pmsg) {
    CsGuard guard(table_lock(mgmt, id));
    HTTPMsg *msg = http_msg_get(mgmt, id);
    if (msg == nullptr || (dev != nullptr && msg->reqdev != dev) || msg->busy != 0) {
        return false;
    }
    msg->busy = 1;
    msg->busy_thread = pthread_self();
    *pmsg = msg;
    return true;
}

// Ends an event: the record is recycled when it was closed meanwhile. -1 then, else 0.
int32_t end_event(HTTPMgmt *mgmt, HTTPMsg *msg) {
    CsGuard guard(table_lock(mgmt, msg->msgid));
    msg->busy = 0;
    if (msg->doomed != 0 || msg->closing != 0) {
        recycle_now(msg);
        return -1;
    }
    return 0;
}

}  // namespace

void http_msg_wait_writable(HTTPMsg *msg, bool on) {
    if (msg == nullptr || msg->reqdev == nullptr || (msg->writing != 0) == on) {
        return;
    }
    msg->writing = on ? 1 : 0;
    SetNotify(msg->reqdev,
              on ? NOTIFY_WRITE_ON | NOTIFY_READ_OFF : NOTIFY_WRITE_OFF | NOTIFY_READ_ON);
}

HttpBudget *http_budget_new() {
    return new (std::nothrow) HttpBudget();
}

void http_budget_free(HttpBudget *budget) {
    delete budget;
}

int32_t http_msg_init(void *unit) {
    if (unit == nullptr) {
        return -1;
    }
    auto *msg = static_cast<HTTPMsg *>(unit);
    // A unit in the pool holds no frame, file or object: recycling released them.
    memset(msg, 0, sizeof(HTTPMsg));
    http_init_request(&msg->req);
    http_init_respone(&msg->rsp);
    http_msg_set_handle(msg);
    return 0;
}

int32_t http_msg_free(void *unit) {
    if (unit == nullptr) {
        return -1;
    }
    auto *msg = static_cast<HTTPMsg *>(unit);
    // Fields past the pool's two link words are intact; release whatever a record still
    // holds before its memory goes.
    http_uninit_request(&msg->req);
    http_uninit_respone(&msg->rsp);
    deleteFrame(&msg->recvbuf);
    deleteFrame(&msg->sendbuf);
    if (msg->file != nullptr) {
        fclose(msg->file);
    }
    HTTP_CORE_FREE(unit);
    return 0;
}

uint32_t http_msg_id(HTTPMgmt *mgmt) {
    if (mgmt == nullptr) {
        return 0;
    }
    CsGuard guard(&mgmt->msgidCS);
    if (++mgmt->msgid == 0) {
        ++mgmt->msgid;
    }
    return mgmt->msgid;
}

HTTPMsg *http_msg_get(HTTPMgmt *mgmt, uint32_t id) {
    if (mgmt == nullptr || table_of(mgmt, id) == nullptr) {
        return nullptr;
    }
    return static_cast<HTTPMsg *>(ht_get(table_of(mgmt, id), id_key(id)));
}

int32_t http_msg_set(HTTPMgmt *mgmt, HTTPMsg *msg) {
    if (mgmt == nullptr || msg == nullptr || table_of(mgmt, msg->msgid) == nullptr) {
        return -1;
    }
    return ht_set(table_of(mgmt, msg->msgid), id_key(msg->msgid), msg);
}

int32_t http_msg_del(HTTPMgmt *mgmt, uint32_t id) {
    if (mgmt == nullptr || table_of(mgmt, id) == nullptr) {
        return -1;
    }
    return ht_delete(table_of(mgmt, id), id_key(id)) != nullptr ? 0 : -1;
}

int32_t http_msg_recycle(HTTPMsg *msg) {
    if (msg == nullptr || msg->httpmgmt == nullptr) {
        return -1;
    }
    HTTPMgmt *mgmt = msg->httpmgmt;
    if (msg->busy != 0) {
        // Its worker is inside one of its events (or this is that event): out of the table
        // now, so that nobody finds it again, and recycled when the event ends.
        if (pthread_equal(msg->busy_thread, pthread_self()) != 0) {
            msg->closing = 1;
        } else {
            msg->doomed = 1;
        }
        if (http_msg_get(mgmt, msg->msgid) == msg) {
            http_msg_del(mgmt, msg->msgid);
        }
        return 0;
    }
    recycle_now(msg);
    return 0;
}

int32_t http_accept(HTTPMgmt *mgmt, void *obj) {
    if (mgmt == nullptr || obj == nullptr) {
        return -1;
    }
    int32_t fd = GetDeviceFD(obj);
    if (fd >= fd_limit(mgmt)) {
        // The descriptors left belong to the operator exchanges and the local ports.
        HTTP_REFUSE(mgmt, over_fd, "descriptor reserve reached");
        RemoveDevice(obj);
        return -1;
    }
    struct sockaddr_in peer = {};
    socklen_t plen = sizeof(peer);
    if (getpeername(fd, reinterpret_cast<struct sockaddr *>(&peer), &plen) != 0 ||
        peer.sin_family != AF_INET) {
        peer.sin_addr.s_addr = 0;
        peer.sin_port = 0;
    }
    bool loopback = mgmt->exempt_loopback != 0 && is_loopback(peer.sin_addr.s_addr);
    if (!loopback && !take_peer_place(mgmt, peer.sin_addr.s_addr)) {
        HTTP_REFUSE(mgmt, over_peer, "too many connections from one peer");
        RemoveDevice(obj);
        return -1;
    }
    auto *msg = static_cast<HTTPMsg *>(blockFetchUnit(mgmt->msg_pool, nullptr));
    if (msg == nullptr) {
        // Nobody else will ever look after the connection.
        if (!loopback) {
            give_peer_place(mgmt, peer.sin_addr.s_addr);
        }
        RemoveDevice(obj);
        return -1;
    }
    http_msg_init(msg);
    msg->httpmgmt = mgmt;
    if (mgmt->msgextsize > 0) {
        memset(msg->extdata, 0, static_cast<size_t>(mgmt->msgextsize));
    }
    msg->natip = peer.sin_addr.s_addr;
    msg->natport = ntohs(peer.sin_port);
    msg->loopback = loopback ? 1 : 0;
    msg->peer_counted = loopback ? 0 : 1;
    uint32_t id = http_msg_id(mgmt);
    msg->msgid = id;
    msg->lastacttime = now_seconds();
    // A peer other than loopback has the head deadline from its first moment: a silent
    // connection is a head that never comes.
    msg->head_start = loopback ? 0 : msg->lastacttime;
    // Until the record is in its table and read interest is on, no event and no sweep can
    // reach it: the table lock is needed only for the insertion.
    int32_t rv = -1;
    void *dev = AcceptRemote2(mgmt->pcore, obj, id_key(id), &rv, http_pump, mgmt);
    if (dev == nullptr) {
        recycle_now(msg);
        return -1;
    }
    msg->reqdev = dev;
    {
        CsGuard guard(table_lock(mgmt, id));
        if (http_msg_set(mgmt, msg) < 0) {
            recycle_now(msg);
            return -1;
        }
    }
    SetNotify(dev, NOTIFY_READ_ON);
    // The listener's read interest is never turned off by the engine, and SetNotify may
    // only be called on the listener's own worker, which this one need not be.
    return 0;
}

int32_t http_msg_event(HTTPMgmt *mgmt, void *dev, int32_t event) {
    if (mgmt == nullptr || dev == nullptr) {
        return -1;
    }
    uint32_t id = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(GetDevicePara(dev)));
    HTTPMsg *msg = nullptr;
    // A record recycled meanwhile (its device still waits for its closing) or a device
    // that no longer carries the record's connection gets nothing.
    if (!begin_event(mgmt, id, dev, &msg)) {
        return 0;
    }
    int32_t rc = event == IOE_READ ? http_msg_read(msg) : http_msg_send(msg);
    return end_event(mgmt, msg) < 0 ? -1 : rc;
}

int32_t http_msg_timer_event(HTTPMgmt *mgmt, void *timer) {
    if (mgmt == nullptr || timer == nullptr) {
        return -1;
    }
    uint32_t id = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(GetTimeoutPara(timer)));
    HTTPMsg *msg = nullptr;
    {
        CsGuard guard(table_lock(mgmt, id));
        msg = http_msg_get(mgmt, id);
        if (msg == nullptr) {
            StopTimer(timer);
            return 0;
        }
        // The engine releases a fired timer after this callback: the record must not stop
        // it again later, when the slot may serve another timer.
        if (msg->timer == timer) {
            msg->timer = nullptr;
        }
        if (msg->busy != 0) {
            // Its worker is inside an event of it: the timer comes again right after.
            msg->timer =
                StartTimer2(mgmt->pcore, 1, GetTimeoutCmd(timer), id_key(id), http_pump, mgmt);
            return 0;
        }
        msg->busy = 1;
        msg->busy_thread = pthread_self();
    }
    int32_t rc = msg->handler != nullptr ? msg->handler(msg, IOE_TIMEOUT) : 0;
    return end_event(mgmt, msg) < 0 ? -1 : rc;
}

int32_t http_msg_queue_answer(HTTPMsg *msg, FRAME_PTR *pframe, bool close) {
    if (msg == nullptr || msg->httpmgmt == nullptr || pframe == nullptr) {
        return -1;
    }
    int32_t len = frameLength(*pframe);
    if (msg->reqdev == nullptr || msg->closing != 0) {
        deleteFrame(pframe);
        return -1;
    }
    if (close) {
        msg->close_after = 1;
    }
    if (msg->sendbuf == nullptr) {
        msg->sendbuf = *pframe;
        *pframe = nullptr;
    } else {
        appendFrameBytes(&msg->sendbuf, *pframe, 0, len);
        deleteFrame(pframe);
    }
    if (!flush_sendbuf(msg)) {
        close_connection(msg);
        return -1;
    }
    if (answer_pending(msg)) {
        http_msg_wait_writable(msg, true);
    } else {
        answer_done(msg);
    }
    return len;
}

int32_t http_msg_read(HTTPMsg *msg) {
    if (msg == nullptr || msg->httpmgmt == nullptr) {
        return -1;
    }
    HTTPMgmt *mgmt = msg->httpmgmt;
    time_t now = now_seconds();
    msg->lastacttime = now;
    if (msg->reqdev == nullptr || msg->closing != 0) {
        return 0;
    }
    if (msg->handler != nullptr) {
        return msg->handler(msg, IOE_READ);
    }
    if (answer_pending(msg)) {
        // Nothing more is read before the answer is out.
        msg->writing = 0;
        http_msg_wait_writable(msg, true);
        return 0;
    }
    char area[HTTP_RECV_CHUNK];
    ssize_t got;
    do {
        got = recv(GetDeviceFD(msg->reqdev), area, sizeof(area), 0);
    } while (got < 0 && errno == EINTR);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return 0;
    }
    if (got <= 0) {
        close_connection(msg);
        return -1;
    }
    int32_t n = static_cast<int32_t>(got);
    {
        CsGuard guard(&mgmt->countCS);
        mgmt->total_recv += static_cast<uint64_t>(n);
    }
    if (head_overdue(mgmt, msg, now)) {
        HTTP_REFUSE(mgmt, over_deadline, "request head not complete in time");
        close_connection(msg);
        return -1;
    }
    if (frameLength(msg->recvbuf) == 0) {
        // The common case: a whole request in one read, parsed where it was read.
        int32_t used = handle_requests(msg, area, n);
        if (msg->closing != 0) {
            return -1;
        }
        if (used < n) {
            if (used > 0 || msg->head_start == 0) {
                msg->head_start = now;
            }
            if (!keep_bytes(msg, area + used, n - used)) {
                return -1;
            }
        } else {
            msg->head_start = 0;
        }
    } else {
        if (!keep_bytes(msg, area, n)) {
            return -1;
        }
        handle_buffered(msg);
    }
    // The peer decides how much it sends; a head never completed must not hold memory
    // without bound.
    if (msg->closing == 0 && frameLength(msg->recvbuf) > HTTP_MAX_RECV_BUFFER) {
        HTTP_CORE_WARN(
            "msg %u from port %u: %d bytes received without a complete request, "
            "connection closed.",
            msg->msgid, static_cast<unsigned>(msg->natport), frameLength(msg->recvbuf));
        close_connection(msg);
        return -1;
    }
    set_interest(msg);
    return msg->closing != 0 ? -1 : 0;
}

int32_t http_msg_send(HTTPMsg *msg) {
    if (msg == nullptr || msg->httpmgmt == nullptr) {
        return -1;
    }
    msg->lastacttime = now_seconds();
    if (msg->reqdev == nullptr || msg->closing != 0) {
        return 0;
    }
    if (msg->handler != nullptr) {
        return msg->handler(msg, IOE_WRITE);
    }
    if (!flush_sendbuf(msg)) {
        close_connection(msg);
        return -1;
    }
    if (frameLength(msg->sendbuf) > 0) {
        return 0;
    }
    if (msg->file != nullptr) {
        int64_t left = msg->stop_pos - msg->file_pos + 1;
        int32_t n = left < HTTP_FILE_CHUNK ? static_cast<int32_t>(left) : HTTP_FILE_CHUNK;
        if (n > 0) {
            uint8_t area[HTTP_FILE_CHUNK];
            int64_t r = -1;
            if (fseeko(msg->file, static_cast<off_t>(msg->file_pos), SEEK_SET) == 0) {
                r = file_read(msg->file, area, n);
            }
            // A file that shrank cannot give the length the head announced.
            int32_t sent = r > 0 ? http_do_send(msg, area, static_cast<int32_t>(r)) : -1;
            if (sent < 0) {
                close_connection(msg);
                return -1;
            }
            msg->file_pos += sent;
        }
        if (msg->file_pos <= msg->stop_pos) {
            return 0;
        }
        http_msg_close_file(msg);
    }
    // Nothing left to send: a write interest left on would report again on every pass.
    answer_done(msg);
    if (msg->closing == 0) {
        msg->writing = 1;
        http_msg_wait_writable(msg, false);
    }
    if (msg->closing == 0) {
        handle_buffered(msg);
        set_interest(msg);
    }
    // An answer that ends its connection is no failure.
    return 0;
}

int32_t http_check(HTTPMgmt *mgmt, void *timer) {
    if (mgmt == nullptr) {
        return -1;
    }
    uint32_t index;
    {
        CsGuard guard(&mgmt->msgidCS);
        index = mgmt->checkindex % HTTP_TABLE_NUM;
        mgmt->checkindex = (index + 1) % HTTP_TABLE_NUM;
    }
    time_t now = now_seconds();
    for (uint32_t t = 0; t < static_cast<uint32_t>(HTTP_TABLE_NUM); ++t) {
        CsGuard guard(&mgmt->msgCS[t]);
        HASHTAB *table = mgmt->msg_tables[t];
        // Idle connections in the table of this turn; overdue heads in every table.
        for (;;) {
            HTTPMsg *gone[HTTP_SWEEP_MAX];
            int32_t found = 0;
            long num = ht_num(table);
            for (long i = 0; i < num && found < HTTP_SWEEP_MAX; ++i) {
                auto *msg = static_cast<HTTPMsg *>(ht_value(table, i));
                if (msg == nullptr || msg->busy != 0) {
                    continue;
                }
                bool idle = t == index && now - msg->lastacttime > mgmt->msg_alive_time;
                if (idle || head_overdue(mgmt, msg, now)) {
                    if (!idle) {
                        HTTP_REFUSE(mgmt, over_deadline, "request head not complete in time");
                    }
                    gone[found++] = msg;
                }
            }
            // After the walk: recycling removes records and so moves the positions.
            for (int32_t i = 0; i < found; ++i) {
                recycle_now(gone[i]);
            }
            // The idle sweep closes a bounded number per turn; overdue heads all go.
            if (found < HTTP_SWEEP_MAX || t == index) {
                break;
            }
        }
    }
#ifdef __GLIBC__
    if (g_trim_due.exchange(false, std::memory_order_relaxed)) {
        malloc_trim(0);
    }
#endif
    CsGuard guard(&mgmt->msgidCS);
    if (timer != nullptr && timer == mgmt->checktimer) {
        mgmt->checktimer =
            StartTimer2(mgmt->pcore, HTTP_CHECK_SPAN, HTTP_CHECK_TIMER_ID, mgmt, http_pump, mgmt);
    }
    return 0;
}

int32_t http_msg_close_file(HTTPMsg *msg) {
    if (msg == nullptr) {
        return -1;
    }
    if (msg->file != nullptr) {
        fclose(msg->file);
        msg->file = nullptr;
    }
    msg->file_pos = 0;
    msg->stop_pos = 0;
    msg->file_sz = 0;
    return 0;
}

int32_t http_msg_start_timer(HTTPMsg *msg, int32_t cmdid, int32_t span) {
    if (msg == nullptr || msg->httpmgmt == nullptr) {
        return -1;
    }
    http_msg_clean_timer(msg);
    msg->timer = StartTimer2(msg->httpmgmt->pcore, span, cmdid, id_key(msg->msgid), http_pump,
                             msg->httpmgmt);
    return msg->timer != nullptr ? 0 : -1;
}

int32_t http_msg_clean_timer(HTTPMsg *msg) {
    if (msg == nullptr) {
        return -1;
    }
    if (msg->timer != nullptr) {
        StopTimer(msg->timer);
        msg->timer = nullptr;
    }
    return 0;
}

int32_t HttpSetHandler(HTTPMsg *msg, HttpHandler handler) {
    if (msg == nullptr) {
        return -1;
    }
    msg->handler = handler;
    return 0;
}

int32_t HttpCleanHandler(HTTPMsg *msg) {
    return HttpSetHandler(msg, nullptr);
}

int32_t HttpSetNotify(HTTPMsg *msg, int32_t type) {
    if (msg == nullptr || msg->reqdev == nullptr) {
        return -1;
    }
    return SetNotify(msg->reqdev, type);
}

int32_t HttpSetObject(HTTPMsg *msg, void *obj, ObjClean clean) {
    if (msg == nullptr) {
        return -1;
    }
    HttpCleanObject(msg);
    msg->obj = obj;
    msg->cleanhandler = clean;
    return 0;
}

int32_t HttpCleanObject(HTTPMsg *msg) {
    if (msg == nullptr) {
        return -1;
    }
    if (msg->obj != nullptr && msg->cleanhandler != nullptr) {
        msg->cleanhandler(msg->obj);
    }
    msg->obj = nullptr;
    msg->cleanhandler = nullptr;
    return 0;
}

int32_t http_do_send(HTTPMsg *msg, const void *buf, int32_t len) {
    if (msg == nullptr || msg->reqdev == nullptr || buf == nullptr || len < 0) {
        return -1;
    }
    msg->lastacttime = now_seconds();
    for (;;) {
        ssize_t n = send(GetDeviceFD(msg->reqdev), buf, static_cast<size_t>(len), MSG_NOSIGNAL);
        if (n >= 0) {
            return static_cast<int32_t>(n);
        }
        if (errno == EINTR) {
            continue;
        }
        // A full socket is no error: nothing went out this time.
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    }
}

int32_t http_msg_kill_msg(HTTPMsg *msg, uint32_t msgid) {
    if (msg == nullptr || msg->httpmgmt == nullptr) {
        return -1;
    }
    HTTPMgmt *mgmt = msg->httpmgmt;
    // No table lock is held inside an event; the record of the event under way (busy)
    // goes when its event ends.
    CsGuard guard(table_lock(mgmt, msgid));
    HTTPMsg *target = http_msg_get(mgmt, msgid);
    return target != nullptr ? http_msg_recycle(target) : -1;
}

#include "base/http/http_core.h"

#include <errno.h>
#include <sys/socket.h>
#include <time.h>

#include <cstdarg>
#include <cstring>

#include "base/adif/filepath.h"
#include "base/adif/framext.h"
#include "base/adif/memory.h"
#include "base/eprobe/probe.h"
#include "base/http/http_cgi.h"
#include "base/http/http_mgmt.h"
#include "base/http/http_pump.h"

#define HTTP_CORE_FREE(p) kfree_dbg((p), "base/http/http_core", __LINE__)
#define HTTP_CORE_WARN(...) core_warning(__func__, __LINE__, __VA_ARGS__)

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

// Gives a frame back to the server's frame pool, emptied.
void give_frame_back(HTTPMgmt *mgmt, FRAME_PTR *pfrm) {
    if (*pfrm == nullptr) {
        return;
    }
    emptyFrame(*pfrm);
    CsGuard guard(&mgmt->frameCS);
    if (mgmt->framebuf != nullptr) {
        appendToBuf(mgmt->framebuf, pfrm);
    } else {
        deleteFrame(pfrm);
    }
}

// Closes the connection of a record whose read or write failed.
void close_connection(HTTPMsg *msg) {
    deleteFrame(&msg->recvbuf);
    http_msg_recycle(msg);
}

// Runs a complete request through the handler; false when the handler closed the
// connection (the record is gone then).
bool run_handler(HTTPMsg *msg) {
    HTTPMgmt *mgmt = msg->httpmgmt;
    uint32_t id = msg->msgid;
    snprintf(msg->req_meth, sizeof(msg->req_meth), "%s",
             http_get_method(&msg->req) != nullptr ? http_get_method(&msg->req) : "");
    msg->GetScheme(msg, msg->req_scheme, static_cast<int32_t>(sizeof(msg->req_scheme)));
    if (mgmt->req_handler != nullptr) {
        mgmt->req_handler(msg);
    }
    // The handler may have recycled its own record (KillMsg); then it is in no table.
    return http_msg_get(mgmt, id) == msg;
}

}  // namespace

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
    if (msg->reqdev != nullptr) {
        RemoveDevice(msg->reqdev);
        msg->reqdev = nullptr;
    }
    http_msg_clean_timer(msg);
    msg->lastacttime = 0;
    give_frame_back(mgmt, &msg->recvbuf);
    give_frame_back(mgmt, &msg->sendbuf);
    http_msg_close_file(msg);
    if (msg->cleanhandler != nullptr && msg->obj != nullptr) {
        msg->cleanhandler(msg->obj);
    }
    msg->obj = nullptr;
    msg->cleanhandler = nullptr;
    msg->handler = nullptr;
    if (http_msg_get(mgmt, msg->msgid) == msg) {
        http_msg_del(mgmt, msg->msgid);
    }
    http_uninit_request(&msg->req);
    http_uninit_respone(&msg->rsp);
    recycleUnit(mgmt->msg_pool, msg);
    return 0;
}

int32_t http_accept(HTTPMgmt *mgmt, void *obj) {
    if (mgmt == nullptr || obj == nullptr) {
        return -1;
    }
    auto *msg = static_cast<HTTPMsg *>(blockFetchUnit(mgmt->msg_pool, nullptr));
    if (msg == nullptr) {
        // Nobody else will ever look after the connection.
        RemoveDevice(obj);
        return -1;
    }
    http_msg_init(msg);
    msg->httpmgmt = mgmt;
    if (mgmt->msgextsize > 0) {
        memset(msg->extdata, 0, static_cast<size_t>(mgmt->msgextsize));
    }
    uint32_t id = http_msg_id(mgmt);
    msg->msgid = id;
    msg->lastacttime = now_seconds();
    // Until the record is in its table and read interest is on, no event and no sweep can
    // reach it: the table lock is needed only for the insertion, and every worker contends
    // for these four locks.
    int32_t rv = -1;
    void *dev = AcceptRemote2(mgmt->pcore, obj, id_key(id), &rv, http_pump, mgmt);
    if (dev == nullptr) {
        http_msg_recycle(msg);
        return -1;
    }
    msg->reqdev = dev;
    msg->natip = GetDeviceRemoteIP(dev);
    msg->natport = static_cast<uint16_t>(GetDeviceRemotePort(dev));
    {
        CsGuard guard(table_lock(mgmt, id));
        if (http_msg_set(mgmt, msg) < 0) {
            http_msg_recycle(msg);
            return -1;
        }
    }
    SetNotify(dev, NOTIFY_READ_ON);
    // The listener's read interest is never turned off by the engine, and SetNotify may
    // only be called on the listener's own worker, which this one need not be.
    return 0;
}

int32_t http_msg_read(HTTPMsg *msg) {
    if (msg == nullptr || msg->httpmgmt == nullptr) {
        return -1;
    }
    HTTPMgmt *mgmt = msg->httpmgmt;
    msg->lastacttime = now_seconds();
    if (msg->reqdev == nullptr) {
        return 0;
    }
    if (msg->handler != nullptr) {
        return msg->handler(msg, IOE_READ);
    }
    int32_t got = 0;
    int32_t rc = frame_tcp_nb_receive(GetDeviceFD(msg->reqdev), &msg->recvbuf, &got);
    if (rc <= 0) {
        close_connection(msg);
        return -1;
    }
    {
        CsGuard guard(&mgmt->countCS);
        mgmt->total_recv += static_cast<uint64_t>(rc);
    }
    if (searchBytes(msg->recvbuf, 0, kHeadEnd, 4) >= 0) {
        http_init_request(&msg->req);
        http_init_respone(&msg->rsp);
        http_request_prase(reinterpret_cast<const char *>(bytePointer(msg->recvbuf)),
                           frameLength(msg->recvbuf), &msg->req);
        if (msg->req.status == HTTP_PARSE_COMPLETE) {
            if (!run_handler(msg)) {
                return 0;
            }
            // Whatever followed the request in the buffer goes with it.
            deleteFrame(&msg->recvbuf);
        } else if (msg->req.status == HTTP_PARSE_INVALID) {
            deleteFrame(&msg->recvbuf);
        }
        http_uninit_respone(&msg->rsp);
        http_uninit_request(&msg->req);
    }
    // The peer decides how much it sends; a head never completed must not hold memory
    // without bound.
    if (frameLength(msg->recvbuf) > HTTP_MAX_RECV_BUFFER) {
        HTTP_CORE_WARN(
            "msg %u from port %u: %d bytes received without a complete request, "
            "connection closed.",
            msg->msgid, static_cast<unsigned>(msg->natport), frameLength(msg->recvbuf));
        close_connection(msg);
        return -1;
    }
    return 0;
}

int32_t http_msg_send(HTTPMsg *msg) {
    if (msg == nullptr || msg->httpmgmt == nullptr) {
        return -1;
    }
    msg->lastacttime = now_seconds();
    if (msg->reqdev == nullptr) {
        return 0;
    }
    if (msg->handler != nullptr) {
        return msg->handler(msg, IOE_WRITE);
    }
    if (msg->file == nullptr) {
        // Nothing to stream: a write interest left on would report again on every pass.
        SetNotify(msg->reqdev, NOTIFY_WRITE_OFF);
        return 0;
    }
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
            SetNotify(msg->reqdev, NOTIFY_WRITE_OFF);
            http_msg_recycle(msg);
            return -1;
        }
        msg->file_pos += sent;
    }
    if (msg->file_pos > msg->stop_pos) {
        http_msg_close_file(msg);
        SetNotify(msg->reqdev, NOTIFY_WRITE_OFF);
    }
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
    {
        CsGuard guard(&mgmt->msgCS[index]);
        HASHTAB *table = mgmt->msg_tables[index];
        HTTPMsg *idle[HTTP_SWEEP_MAX];
        int32_t found = 0;
        time_t now = now_seconds();
        long num = ht_num(table);
        for (long i = 0; i < num && found < HTTP_SWEEP_MAX; ++i) {
            auto *msg = static_cast<HTTPMsg *>(ht_value(table, i));
            if (msg != nullptr && now - msg->lastacttime > mgmt->msg_alive_time) {
                idle[found++] = msg;
            }
        }
        // After the walk: recycling removes records and so moves the positions.
        for (int32_t i = 0; i < found; ++i) {
            http_msg_recycle(idle[i]);
        }
    }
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
    if (msgid % HTTP_TABLE_NUM == msg->msgid % HTTP_TABLE_NUM) {
        // The caller holds this table's lock already.
        HTTPMsg *target = http_msg_get(mgmt, msgid);
        return target != nullptr ? http_msg_recycle(target) : -1;
    }
    CsGuard guard(table_lock(mgmt, msgid));
    HTTPMsg *target = http_msg_get(mgmt, msgid);
    return target != nullptr ? http_msg_recycle(target) : -1;
}

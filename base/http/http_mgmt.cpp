#include "base/http/http_mgmt.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "base/adif/memory.h"
#include "base/http/http_pump.h"

#define HTTP_MGMT_ALLOC(n) kzalloc_dbg((n), "base/http/http_mgmt", __LINE__)
#define HTTP_MGMT_FREE(p) kfree_dbg((p), "base/http/http_mgmt", __LINE__)

namespace {

constexpr const char *kGenericSection = "HTTP Server Generic Option";

// A stored record belongs to the key when its id is the key.
int32_t msg_cmp(void *value, void *key) {
    const auto *msg = static_cast<const HTTPMsg *>(value);
    return msg->msgid == static_cast<uint32_t>(reinterpret_cast<uintptr_t>(key)) ? 0 : 1;
}

// The hash of a message id is the id.
unsigned long msg_hash(void *key) {
    return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(key));
}

// Answers every request with 200 and an empty body.
int32_t default_handler(HTTPMsg *msg) {
    msg->SetStatus(msg, 200, nullptr);
    return msg->Reply(msg);
}

// A number of the generic section, def when missing (or -1).
int32_t conf_number(ConfMgmt *conf, const char *key, int32_t def) {
    int32_t v = conf_get_int(conf, kGenericSection, key);
    return v == -1 ? def : v;
}

// The listener goes first, so no new connection is accepted while the sweep is being stopped. Both
// parts are skipped when absent, so repeated calls do no harm.
void stop_listen(HTTPMgmt *mgmt) {
    if (mgmt->listendev != nullptr) {
        RemoveDevice(mgmt->listendev);
        mgmt->listendev = nullptr;
    }
    // Cleared under the lock the sweep re-arms under, so a sweep running right now sees
    // that it was stopped and starts no successor (StopTimer does nothing while the
    // timer's own callback runs).
    CsGuard guard(&mgmt->msgidCS);
    if (mgmt->checktimer != nullptr) {
        StopTimer(mgmt->checktimer);
        mgmt->checktimer = nullptr;
    }
}

// Whatever was running is stopped before the new port is tried. When the open fails, the earlier
// listener is therefore gone too, and no sweep timer runs.
int32_t http_mgmt_start_listen(HTTPMgmt *mgmt) {
    stop_listen(mgmt);
    // Starts as failure, so success needs both a device and a 0 written by the call.
    int32_t rv = -1;
    void *dev = ListenRemote2(mgmt->pcore, mgmt->srvport, mgmt, &rv, http_pump, mgmt);
    if (dev == nullptr || rv != 0) {
        return -1;
    }
    mgmt->listendev = dev;
    CsGuard guard(&mgmt->msgidCS);
    mgmt->checktimer =
        StartTimer2(mgmt->pcore, mgmt->checkspan, mgmt->timerid, mgmt, http_pump, mgmt);
    return 0;
}

}  // namespace

HTTPMgmt *http_mgmt_alloc(rac_core_t *pcore, const char *confname, int32_t extsize,
                          int32_t msgextsize) {
    if (extsize < 0 || msgextsize < 0) {
        return nullptr;
    }
    auto *mgmt =
        static_cast<HTTPMgmt *>(HTTP_MGMT_ALLOC(static_cast<int64_t>(sizeof(HTTPMgmt)) + extsize));
    if (mgmt == nullptr) {
        return nullptr;
    }
    mgmt->pcore = pcore;
    mgmt->msgextsize = msgextsize;
    mgmt->peer_max = HTTP_PEER_MAX;
    mgmt->head_deadline = HTTP_HEAD_DEADLINE;
    mgmt->recv_total_max = HTTP_RECV_TOTAL_MAX;
    mgmt->fd_reserve = HTTP_FD_RESERVE;
    mgmt->exempt_loopback = 1;
    mgmt->budget = http_budget_new();
    if (mgmt->budget == nullptr) {
        HTTP_MGMT_FREE(mgmt);
        return nullptr;
    }
    if (confname != nullptr) {
        mgmt->hconf = conf_mgmt_init(confname);
        mgmt->allocconf = mgmt->hconf != nullptr ? 1 : 0;
    }
    return mgmt;
}

// The callback is only stored here; http_mgmt_init runs it once everything is built.
int32_t http_mgmt_obj_init(HTTPMgmt *mgmt, HTTPObjInit objinit, ConfMgmt *hconf) {
    if (mgmt == nullptr) {
        return -1;
    }
    mgmt->objinit = objinit;
    if (hconf != nullptr) {
        http_set_conf(mgmt, hconf);
    }
    return 0;
}

int32_t http_mgmt_obj_clean(HTTPMgmt *mgmt, HTTPObjClean objclean) {
    if (mgmt == nullptr) {
        return -1;
    }
    mgmt->objclean = objclean;
    return 0;
}

int32_t http_set_conf(HTTPMgmt *mgmt, ConfMgmt *hconf) {
    if (mgmt == nullptr) {
        return -1;
    }
    // http_mgmt_init passes the current profile back in. The same pointer must neither be freed
    // nor lose its ownership mark, so only a different one replaces it.
    if (hconf != mgmt->hconf) {
        if (mgmt->allocconf != 0 && mgmt->hconf != nullptr) {
            conf_mgmt_cleanup(mgmt->hconf);
        }
        mgmt->hconf = hconf;
        // A profile handed in stays the caller's: the server never frees it, so it must outlive
        // its use here.
        mgmt->allocconf = 0;
    }
    // Without a profile startup is left as it was, since only a profile sets it.
    if (mgmt->hconf == nullptr) {
        mgmt->srvport = HTTP_DEFAULT_PORT;
        mgmt->msg_alive_time = HTTP_DEFAULT_ALIVE;
        mgmt->timerid = HTTP_CHECK_TIMER_ID;
        mgmt->checkspan = HTTP_CHECK_SPAN;
        return 0;
    }
    mgmt->srvport = conf_number(mgmt->hconf, "Listen Port", HTTP_DEFAULT_PORT);
    // A missing key reads 255, which counts as set.
    mgmt->startup = conf_get_bool(mgmt->hconf, kGenericSection, "Start Up");
    mgmt->msg_alive_time = conf_number(mgmt->hconf, "Connection life", HTTP_DEFAULT_ALIVE);
    mgmt->timerid = conf_number(mgmt->hconf, "Timer ID", HTTP_CHECK_TIMER_ID);
    mgmt->checkspan = conf_number(mgmt->hconf, "Check Span", HTTP_CHECK_SPAN);
    return 0;
}

int32_t http_mgmt_init(HTTPMgmt *mgmt) {
    if (mgmt == nullptr) {
        return -1;
    }
    InitializeCriticalSection(&mgmt->msgidCS);
    http_set_conf(mgmt, mgmt->hconf);
    mgmt->msgid = 1;  // the first id issued is 2

    InitializeCriticalSection(&mgmt->countCS);
    mgmt->count_tick = 0;
    mgmt->total_recv = 0;
    mgmt->total_sent = 0;
    // Clears the document root, so http_set_rootdir has an effect only when called after the init.
    memset(mgmt->rootdir, 0, sizeof(mgmt->rootdir));

    bool built = true;
    for (int32_t i = 0; i < HTTP_TABLE_NUM; ++i) {
        InitializeCriticalSection(&mgmt->msgCS[i]);
        mgmt->msg_tables[i] = ht_new(32, msg_cmp);
        if (mgmt->msg_tables[i] == nullptr) {
            built = false;
        }
        ht_set_hash_func(mgmt->msg_tables[i], msg_hash);
    }

    mgmt->checkindex = 0;
    mgmt->listendev = nullptr;
    // A handler installed before the init stays.
    if (mgmt->req_handler == nullptr) {
        mgmt->req_handler = default_handler;
    }

    mgmt->msg_pool = BPoolInit(nullptr);
    if (mgmt->msg_pool != nullptr) {
        // Each unit has room for the record plus the owner's msgextsize bytes, which HTTPMsg
        // reaches through its trailing extdata.
        setUnitSize(mgmt->msg_pool, static_cast<int32_t>(sizeof(HTTPMsg)) + mgmt->msgextsize);
        setAutoAlloc(mgmt->msg_pool, 1);
        setEscalate(mgmt->msg_pool, HTTP_MSG_POOL_STEP);
        setInitFunc(mgmt->msg_pool, http_msg_init);
        setFreeFunc(mgmt->msg_pool, http_msg_free);
    } else {
        // Noted rather than returned at once, so frameCS below still gets initialised and
        // http_mgmt_cleanup can delete it.
        built = false;
    }
    InitializeCriticalSection(&mgmt->frameCS);
    mgmt->framebuf = createFrameBuf();
    // An incomplete build ends here, before the owner's callback runs or a port is opened.
    if (mgmt->framebuf == nullptr || !built) {
        return -1;
    }

    int32_t result = 0;
    if (mgmt->objinit != nullptr) {
        result = mgmt->objinit(mgmt, mgmt->extdata, mgmt->hconf);
    }
    if (mgmt->startup != 0) {
        // The outcome is not passed on: a port that cannot be opened does not change the result of
        // the init.
        http_mgmt_service_start(mgmt, mgmt->srvport, HTTP_CASE_TCP);
    }
    return result;
}

void *http_mgmt_obj(HTTPMgmt *mgmt) {
    // With extsize 0 this is still non-null, but there are no bytes behind it to use.
    return mgmt != nullptr ? mgmt->extdata : nullptr;
}

int32_t http_mgmt_set_reqhandler(HTTPMgmt *mgmt, RequestHandler handler) {
    if (mgmt == nullptr) {
        return -1;
    }
    mgmt->req_handler = handler;
    return 0;
}

int32_t http_mgmt_service_start(HTTPMgmt *mgmt, int32_t port, int32_t casetype) {
    if (mgmt == nullptr || casetype != HTTP_CASE_TCP) {
        return -1;
    }
    // Compares with the requested port, not the bound one: after a start on port 0, another start
    // on 0 keeps the listener, while 80 followed by 8080 reopens.
    if (mgmt->listendev != nullptr && mgmt->srvport == port) {
        return 0;
    }
    mgmt->srvport = port;
    return http_mgmt_start_listen(mgmt);
}

int32_t http_mgmt_service_stop(HTTPMgmt *mgmt, int32_t port) {
    (void)port;
    if (mgmt == nullptr) {
        return -1;
    }
    stop_listen(mgmt);
    return 0;
}

int32_t http_mgmt_service_port(HTTPMgmt *mgmt, int32_t casetype) {
    if (mgmt == nullptr || casetype != HTTP_CASE_TCP) {
        return 0;
    }
    if (mgmt->listendev != nullptr) {
        // Asks the device because srvport stays 0 when the kernel chose the port.
        return GetDeviceLocalPort(mgmt->listendev);
    }
    return mgmt->srvport;
}

int32_t http_mgmt_con_num(HTTPMgmt *mgmt) {
    if (mgmt == nullptr) {
        return 0;
    }
    long num = 0;
    for (int32_t i = 0; i < HTTP_TABLE_NUM; ++i) {
        // One table is locked at a time, so the sum is no snapshot: connections may come or go in
        // tables already counted.
        CsGuard guard(&mgmt->msgCS[i]);
        if (mgmt->msg_tables[i] != nullptr) {
            num += ht_num(mgmt->msg_tables[i]);
        }
    }
    return static_cast<int32_t>(num);
}

rac_core_t *http_mgmt_pcore(HTTPMgmt *mgmt) {
    return mgmt != nullptr ? mgmt->pcore : nullptr;
}

int32_t http_set_rootdir(HTTPMgmt *mgmt, const char *dir) {
    if (mgmt == nullptr || dir == nullptr) {
        return -1;
    }
    // A longer path is cut to fit and still returns 0.
    snprintf(mgmt->rootdir, sizeof(mgmt->rootdir), "%s", dir);
    return 0;
}

int32_t http_mgmt_cleanup(HTTPMgmt *mgmt) {
    if (mgmt == nullptr) {
        return -1;
    }
    stop_listen(mgmt);
    if (mgmt->objclean != nullptr) {
        mgmt->objclean(mgmt->extdata);
    }
    // The records go first: recycling one gives its frames to framebuf under frameCS and
    // the record to the pool, so those outlive every table.
    for (int32_t i = 0; i < HTTP_TABLE_NUM; ++i) {
        HASHTAB *table = mgmt->msg_tables[i];
        if (table == nullptr) {
            DeleteCriticalSection(&mgmt->msgCS[i]);
            continue;
        }
        {
            CsGuard guard(&mgmt->msgCS[i]);
            for (long left = ht_num(table); left > 0; --left) {
                auto *msg = static_cast<HTTPMsg *>(ht_value(table, 0));
                if (msg == nullptr || http_msg_recycle(msg) != 0) {
                    break;
                }
            }
        }
        ht_free(table);
        mgmt->msg_tables[i] = nullptr;
        DeleteCriticalSection(&mgmt->msgCS[i]);
    }
    if (mgmt->msg_pool != nullptr) {
        BPoolCleanup(mgmt->msg_pool);
        mgmt->msg_pool = nullptr;
    }
    destroyFrameBuf(&mgmt->framebuf);
    DeleteCriticalSection(&mgmt->frameCS);
    DeleteCriticalSection(&mgmt->countCS);
    DeleteCriticalSection(&mgmt->msgidCS);
    if (mgmt->allocconf != 0 && mgmt->hconf != nullptr) {
        conf_mgmt_cleanup(mgmt->hconf);
    }
    mgmt->hconf = nullptr;
    http_budget_free(mgmt->budget);
    mgmt->budget = nullptr;
    HTTP_MGMT_FREE(mgmt);
    return 0;
}

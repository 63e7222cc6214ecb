// The embedded HTTP server: a manager (HTTPMgmt) with its owner's area, its settings from
// an optional profile, four tables of live connection records, a pool of records, a pool
// of frames for handlers, the byte counters and the idle sweep.
//
// Lock order: msgidCS is taken and released on its own (never under a table lock); then
// one table lock msgCS[i], held only around lookups, the marking of a record busy and
// recycling (never across a handler or a send); under a table lock frameCS, countCS and
// the per-peer counts may be taken, never the other way round.
//
// The owner configures and starts the server from one thread before the engine delivers
// events for it, and cleans it up from that thread.
#ifndef QUELM_BASE_HTTP_HTTP_MGMT_H
#define QUELM_BASE_HTTP_HTTP_MGMT_H

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "base/adif/bmempool.h"
#include "base/adif/confile.h"
#include "base/adif/frame.h"
#include "base/adif/hashtab.h"
#include "base/adif/mthread.h"
#include "base/eprobe/probe.h"
#include "base/http/http_core.h"

// Called with the message for every complete request, on the connection's worker, with
// the record busy and no table lock held.
using RequestHandler = int32_t (*)(HTTPMsg *msg);
// Owner callbacks: at the end of http_mgmt_init (its result is the init's) / at cleanup.
using HTTPObjInit = int32_t (*)(HTTPMgmt *mgmt, void *extdata, ConfMgmt *hconf);
using HTTPObjClean = int32_t (*)(void *extdata);

constexpr int32_t HTTP_TABLE_NUM = 4;              // message id m lives in table m % 4
constexpr int32_t HTTP_DEFAULT_PORT = 80;          // "Listen Port"
constexpr int32_t HTTP_DEFAULT_ALIVE = 20;         // "Connection life", seconds
constexpr int32_t HTTP_CHECK_TIMER_ID = 98765789;  // "Timer ID" of the idle sweep
constexpr int32_t HTTP_CHECK_SPAN = 5000;          // "Check Span", ms between sweeps
constexpr int32_t HTTP_CASE_TCP = 2;               // the only service type
constexpr int32_t HTTP_SWEEP_MAX = 32;             // records closed by one sweep at most
constexpr int32_t HTTP_MSG_POOL_STEP = 100;        // records the pool makes at a time
constexpr int32_t HTTP_FRAME_SIZE = 256;           // size of a new handler frame
// Budgets, so that no peer can starve the box. Loopback peers (the box's own programs)
// are exempt from the first two and from the receive total.
constexpr int32_t HTTP_PEER_MAX = 16;             // connections per peer address
constexpr int32_t HTTP_HEAD_DEADLINE = 10;        // seconds for a whole request head
constexpr int64_t HTTP_RECV_TOTAL_MAX = 4 << 20;  // bytes of all receive buffers
constexpr int32_t HTTP_FD_RESERVE = 64;           // descriptors HTTP accepts never take
constexpr int32_t HTTP_FRAME_POOL_MAX = 64;       // handler frames kept for reuse
constexpr int32_t HTTP_FRAME_KEEP_MAX = 4096;     // larger handler frames are freed

struct HTTPMgmt {
    int32_t msg_alive_time;  // idle seconds before a connection is closed
    int32_t srvport;
    int32_t startup;  // listen during http_mgmt_init
    CRITICAL_SECTION msgidCS;
    uint32_t msgid;                          // guarded by msgidCS
    CRITICAL_SECTION msgCS[HTTP_TABLE_NUM];  // entry i: table i and its messages' events
    HASHTAB *msg_tables[HTTP_TABLE_NUM];     // table i guarded by msgCS[i]
    void *checktimer;                        // guarded by msgidCS
    uint32_t checkindex;                     // guarded by msgidCS
    int32_t timerid;
    int32_t checkspan;
    CRITICAL_SECTION frameCS;
    FRAME_BUF_PTR framebuf;  // guarded by frameCS
    void *listendev;         // owner thread only
    BmemPool *msg_pool;      // locks itself
    RequestHandler req_handler;
    void *xmlmgmt;  // not used
    ConfMgmt *hconf;
    rac_core_t *pcore;
    uint32_t allocconf;  // hconf was loaded by this server
    CRITICAL_SECTION countCS;
    time_t count_tick;    // guarded by countCS
    uint64_t total_recv;  // guarded by countCS
    uint64_t total_sent;  // guarded by countCS
    char rootdir[512];
    HTTPObjInit objinit;
    void *hobjconf;  // not used
    HTTPObjClean objclean;
    int msgextsize;
    // Budgets (defaults above), settable between http_mgmt_alloc and the service start.
    int32_t peer_max;
    int32_t head_deadline;
    int64_t recv_total_max;
    int32_t fd_reserve;
    int32_t exempt_loopback;  // 1 (default): loopback peers skip the per-peer budgets
    int64_t recv_total;       // bytes held by all receive buffers (atomic access)
    HttpBudget *budget;       // per-peer counts and refusal counters
    alignas(alignof(std::max_align_t)) uint8_t extdata[];  // extsize bytes of the owner's
};

// New manager with extsize owner bytes on the engine core; with confname, loads that
// profile. Null when memory is short. Owner thread.
HTTPMgmt *http_mgmt_alloc(rac_core_t *pcore, const char *confname, int32_t extsize,
                          int32_t msgextsize);
// Stores the owner-init callback and applies hconf when given. 0, -1 for null mgmt.
int32_t http_mgmt_obj_init(HTTPMgmt *mgmt, HTTPObjInit objinit, ConfMgmt *hconf);
// Stores the owner-clean callback. 0, -1 for null mgmt.
int32_t http_mgmt_obj_clean(HTTPMgmt *mgmt, HTTPObjClean objclean);
// Applies a profile (section "HTTP Server Generic Option"), defaults without one. 0, -1
// for null mgmt. Owner thread, before the service starts.
int32_t http_set_conf(HTTPMgmt *mgmt, ConfMgmt *hconf);
// Builds locks, tables and pools, runs objinit and, with startup set, starts listening.
// The result of objinit (0 without one), -1 for null mgmt. Owner thread.
int32_t http_mgmt_init(HTTPMgmt *mgmt);
// The owner's area, null for null mgmt. Any thread.
void *http_mgmt_obj(HTTPMgmt *mgmt);
// Installs the request handler. 0, -1 for null mgmt. Owner thread, before listening.
int32_t http_mgmt_set_reqhandler(HTTPMgmt *mgmt, RequestHandler handler);
// Listens on port (0: one the kernel chooses) for casetype 2: 0, or -1 for another type
// or when the port cannot be opened; 0 at once when already listening there. Owner thread.
int32_t http_mgmt_service_start(HTTPMgmt *mgmt, int32_t port, int32_t casetype);
// Stops listening and the idle sweep. 0, -1 for null mgmt. Owner thread.
int32_t http_mgmt_service_stop(HTTPMgmt *mgmt, int32_t port);
// For casetype 2 the bound port while listening, else srvport; 0 for other types.
int32_t http_mgmt_service_port(HTTPMgmt *mgmt, int32_t casetype);
// Live connections, each table read under its lock. Any thread holding no table lock.
int32_t http_mgmt_con_num(HTTPMgmt *mgmt);
// The engine core, null for null mgmt. Any thread.
rac_core_t *http_mgmt_pcore(HTTPMgmt *mgmt);
// Sets the document root of the path helpers (at most 511 bytes). 0, -1 for null.
int32_t http_set_rootdir(HTTPMgmt *mgmt, const char *dir);
// Stops the service, runs objclean, closes every connection and frees the server.
// 0, -1 for null. Owner thread, once no event of the server can run any more.
int32_t http_mgmt_cleanup(HTTPMgmt *mgmt);

#endif

// Connection records of the embedded HTTP server: one HTTPMsg per accepted connection,
// pooled by the server, found by message id in one of four tables. Accepting, reading,
// parsing, streaming file bodies, the idle sweep and recycling live here, with the
// per-message helpers of the handler table.
//
// A record's events run on the engine worker its device is bound to, one at a time. While
// an event runs the record is marked busy (set and cleared under its table lock, entry
// msgid % 4 of the server's msgCS), and the table lock is not held: the handler, its sends
// and its parsing never make other workers queue. Another thread that recycles a busy
// record (sweep, KillMsg, teardown) only takes it out of its table and marks it; the worker
// recycles it when the event ends.
//
// Answers never wait for the socket: what the socket does not take at once stays in the
// record and goes out on write events, and no further request of the connection is
// handled before the answer is out, so pipelined requests are answered in order. The
// server closes the connection itself once an answer carrying "Connection: close" (or of
// status 400 and above) has gone out.
#ifndef QUELM_BASE_HTTP_HTTP_CORE_H
#define QUELM_BASE_HTTP_HTTP_CORE_H

#include <pthread.h>
#include <cstddef>
#include <cstdint>

#include <cstdio>
#include <ctime>

#include "base/adif/frame.h"
#include "base/http/http_praser.h"

struct HTTPMgmt;
struct HTTPMsg;

// Per-message event handler: (msg, IOE_READ / IOE_WRITE / IOE_TIMEOUT) -> result.
using HttpHandler = int32_t (*)(HTTPMsg *msg, int32_t event);
// Releases a per-message object.
using ObjClean = int32_t (*)(void *obj);

// File bodies go out in pieces of this size, one per write event.
constexpr int32_t HTTP_FILE_CHUNK = 32768;
// A receive buffer larger than this without a complete request closes the connection.
constexpr int32_t HTTP_MAX_RECV_BUFFER = 65536;
// Bytes read from the socket at a time.
constexpr int32_t HTTP_RECV_CHUNK = 16384;

// One connection. busy and doomed are guarded by the table lock of msgid; the rest belongs
// to the event under way (busy set), else to the holder of the table lock.
struct HTTPMsg {
    uint32_t natip;      // peer address, network order
    uint16_t natport;    // peer port
    uint32_t msgid;      // never 0
    void *reqdev;        // the connection's device
    time_t lastacttime;  // monotonic seconds of the last read or write
    void *pcore;         // not used: the engine is reached through httpmgmt
    HTTPMgmt *httpmgmt;
    FRAME_PTR recvbuf;
    FRAME_PTR sendbuf;  // answer bytes the socket has not taken yet
    HttpReq req;
    HttpRsp rsp;
    char req_meth[64];
    char req_scheme[512];  // "http://" + Host + URI
    char file_name[512];   // not used
    FILE *file;            // file body being streamed
    int64_t file_pos;      // next byte to send
    int64_t stop_pos;      // last byte to send, inclusive
    int64_t file_sz;

    // Handler table (filled by http_msg_set_handle, http_cgi.h). Null entries have no
    // implementation.
    int32_t (*DecodeURL)(char *text, int32_t len);
    int32_t (*EncodeURL)(FRAME_PTR *pframe, const uint8_t *bytes, int32_t len);
    void *(*GetPCore)(HTTPMsg *msg);
    HTTPMgmt *(*GetHTTPMgmt)(HTTPMsg *msg);
    void *(*GetMgmtObj)(HTTPMsg *msg);
    void *(*GetMsgObj)(HTTPMsg *msg);
    void *(*GetReqDev)(HTTPMsg *msg);
    void *(*GetResDev)(HTTPMsg *msg);
    int32_t (*GenerateURL)(const char *name, const char *value, char *url, int32_t size);
    FRAME_PTR (*GetFrame)(HTTPMsg *msg);
    int32_t (*RecycleFrame)(HTTPMsg *msg, FRAME_PTR frame);
    uint32_t (*GetSrcIP)(HTTPMsg *msg);
    uint16_t (*GetSrcPort)(HTTPMsg *msg);
    uint32_t (*GetMsgID)(HTTPMsg *msg);
    const char *(*GetMethod)(HTTPMsg *msg);
    const char *(*GetURL)(HTTPMsg *msg);
    int32_t (*GetScheme)(HTTPMsg *msg, char *buf, int32_t len);
    int32_t (*GetHost)(HTTPMsg *msg, char *buf, int32_t len);
    int32_t (*GetPort)(HTTPMsg *msg);
    int32_t (*GetPathP)(HTTPMsg *msg, const char **ppath, int32_t *plen);
    int32_t (*GetPath)(HTTPMsg *msg, char *buf, int32_t len);
    int32_t (*GetPathOnly)(HTTPMsg *msg, char *buf, int32_t len);
    int32_t (*GetFileOnly)(HTTPMsg *msg, char *buf, int32_t len);
    int32_t (*GetFileExt)(HTTPMsg *msg, char *buf, int32_t len);
    int32_t (*GetRealPath)(HTTPMsg *msg, char *buf, int32_t len);
    int32_t (*GetRealFile)(HTTPMsg *msg, char *buf, int32_t len);
    int32_t (*GetQuery)(HTTPMsg *msg, char *buf, int32_t len);
    int32_t (*GetQueryValue)(HTTPMsg *msg, const char *key, char *buf, int32_t len);
    int32_t (*GetQueryUint)(HTTPMsg *msg, const char *key, uint32_t *pval);
    int32_t (*GetQueryInt)(HTTPMsg *msg, const char *key, int32_t *pval);
    int32_t (*GetQueryUlong)(HTTPMsg *msg, const char *key, uint64_t *pval);
    int32_t (*GetQueryLong)(HTTPMsg *msg, const char *key, int64_t *pval);
    int32_t (*GetQueryKeyExist)(HTTPMsg *msg, const char *key);
    int32_t (*GetReqContent)(HTTPMsg *msg, char *buf, int32_t len);
    int32_t (*GetReqFormValue)(HTTPMsg *msg, const char *key, char *buf, int32_t len);
    int32_t (*GetReqFormUint)(HTTPMsg *msg, const char *key, uint32_t *pval);
    int32_t (*GetReqFormInt)(HTTPMsg *msg, const char *key, int32_t *pval);
    int32_t (*GetReqFormUlong)(HTTPMsg *msg, const char *key, uint64_t *pval);
    int32_t (*GetReqFormLong)(HTTPMsg *msg, const char *key, int64_t *pval);
    int32_t (*GetReqFormKeyExist)(HTTPMsg *msg, const char *key);
    int32_t (*DisplayDirectory)(HTTPMsg *msg);
    int32_t (*GetReqHdr)(HTTPMsg *msg, const char *name, int32_t nlen, char *buf, int32_t len);
    int32_t (*GetReqContentType)(HTTPMsg *msg, char *buf, int32_t len);
    int64_t (*GetReqContentLength)(HTTPMsg *msg);
    int32_t (*GetReqEtag)(HTTPMsg *msg, char *buf, int32_t len);
    int32_t (*GetCookie)(HTTPMsg *msg, const char *name, int32_t nlen, char *buf, int32_t len);
    int32_t (*SetStatus)(HTTPMsg *msg, uint32_t code, const char *reason);
    int32_t (*SetCookie)(HTTPMsg *msg, const char *name, const char *value, const char *expire,
                         const char *path, const char *domain, int32_t secure);
    int32_t (*AddResHdr)(HTTPMsg *msg, const char *name, int32_t nlen, const char *value,
                         int32_t vlen);
    int32_t (*SetResContentType)(HTTPMsg *msg, const char *type, int32_t len);
    int32_t (*SetResContentLength)(HTTPMsg *msg, int64_t len);
    int32_t (*SetResContent)(HTTPMsg *msg, const char *body, int64_t len);
    int32_t (*SetResFileContent)(HTTPMsg *msg, const char *filename);
    int32_t (*Send)(HTTPMsg *msg, const void *buf, int32_t len);
    int32_t (*RedirectReply)(HTTPMsg *msg, const char *url);
    int32_t (*Reply)(HTTPMsg *msg);
    HttpHandler handler;  // per-message event handler, or null
    int32_t (*SetIOHandler)(HTTPMsg *msg, HttpHandler handler);
    int32_t (*CleanIOHandler)(HTTPMsg *msg);
    int32_t (*SetNotify)(HTTPMsg *msg, int32_t type);
    int32_t (*StartTimer)(HTTPMsg *msg, int32_t cmdid, int32_t span);
    int32_t (*SetObject)(HTTPMsg *msg, void *obj, ObjClean clean);
    int32_t (*CleanObject)(HTTPMsg *msg);
    int32_t (*CleanTimer)(HTTPMsg *msg);
    void *obj;  // per-message object, released with cleanhandler
    ObjClean cleanhandler;
    int32_t (*KillMsg)(HTTPMsg *msg, uint32_t msgid);

    void *timer;  // per-message timer, or null

    uint8_t busy;           // an event of the record runs on its worker
    pthread_t busy_thread;  // that worker, while busy
    uint8_t doomed;         // recycled by another thread while busy: the worker finishes it
    uint8_t closing;        // the event under way closes the connection when it ends
    uint8_t close_after;    // the answer under way ends the connection
    uint8_t writing;        // write interest on and read interest off until the answer is out
    uint8_t loopback;       // exempt from the per-peer budgets (a loopback peer)
    uint8_t peer_counted;   // counted in the per-peer connection budget
    time_t head_start;      // monotonic seconds when the pending request began, 0 when none
    int32_t recv_counted;   // bytes of recvbuf counted in the server's receive total
    // The raw head of the request whose handler runs (GetReqHdr reads every header from
    // it); null outside the handler.
    const char *req_head;
    int32_t req_head_len;
    // msgextsize bytes of the owner's; last, so that the pool unit can carry them.
    alignas(alignof(std::max_align_t)) uint8_t extdata[];
};

// Pool callbacks: resets a unit to an empty record with its handler table / releases a
// unit the pool gives up, memory included. 0, -1 for null. Any thread.
int32_t http_msg_init(void *unit);
int32_t http_msg_free(void *unit);

// The next message id: 2 first, 0 skipped when the counter wraps. Takes msgidCS; hold no
// table lock.
uint32_t http_msg_id(HTTPMgmt *mgmt);

// Table of id: lookup / insert / removal. The caller holds the table lock of the id.
HTTPMsg *http_msg_get(HTTPMgmt *mgmt, uint32_t id);
int32_t http_msg_set(HTTPMgmt *mgmt, HTTPMsg *msg);
int32_t http_msg_del(HTTPMgmt *mgmt, uint32_t id);

// Closes the connection and gives the record back to the pool, buffers freed. The caller
// holds the record's table lock; a busy record is only taken out of its table and left
// for its worker to finish. Inside the record's own event it only marks the connection
// for closing. 0, -1 for null.
int32_t http_msg_recycle(HTTPMsg *msg);

// Runs one event of a connection (IOE_READ or IOE_WRITE) of device dev with the record
// marked busy; the record is recycled afterwards when it was closed meanwhile. Takes the
// table lock of the record around the lookup and the end only. 0, or below 0 when the
// connection was closed. On the device's worker.
int32_t http_msg_event(HTTPMgmt *mgmt, void *dev, int32_t event);
// Runs a per-message timer the same way (again a moment later when the record is busy).
int32_t http_msg_timer_event(HTTPMgmt *mgmt, void *timer);

// Takes over the answer in *pframe (null afterwards): sends what the socket takes now and
// keeps the rest for the write events; the answer ends the connection when close is set.
// Its length, or -1 when the connection failed (it is closed when the event ends). Inside
// the record's event.
int32_t http_msg_queue_answer(HTTPMsg *msg, FRAME_PTR *pframe, bool close);

// Turns to waiting for the socket (write interest on, read off) or back to reading, when
// the record is not so already. Inside the record's event.
void http_msg_wait_writable(HTTPMsg *msg, bool on);

// Budget state of a server (connections per peer, refusal counters); made and freed with
// the server.
struct HttpBudget;
HttpBudget *http_budget_new();
void http_budget_free(HttpBudget *budget);

// IOE_ACCEPT: takes a record for the new device obj and starts reading. 0, -1 when no
// record or device could be had. On the worker of obj; takes the record's table lock.
int32_t http_accept(HTTPMgmt *mgmt, void *obj);
// IOE_READ: receives, parses each complete request in order and runs the request handler.
// Below 0 when the connection was closed (the record is recycled when the event ends).
int32_t http_msg_read(HTTPMsg *msg);
// IOE_WRITE: sends what is left of the answer, then the next piece of a file body; once
// the answer is out, closes the connection or goes on with the requests already
// received. Below 0 when sending failed (the connection is closed then).
int32_t http_msg_send(HTTPMsg *msg);
// Idle sweep of one table, the next one each time; every table is also searched for
// peers not exempt from the budgets whose request head is overdue. timer is the sweep
// timer that fired: when it is still the server's sweep timer a new one is started, else
// (null, or the sweep was stopped meanwhile) none is. 0, -1 for null mgmt. Any thread
// holding no lock.
int32_t http_check(HTTPMgmt *mgmt, void *timer);

// Closes a file body being streamed and clears its positions; 0, -1 for null.
int32_t http_msg_close_file(HTTPMsg *msg);

// Per-message helpers of the handler table.

// Starts the message's timer (span ms, command cmdid, para the message id), stopping a
// previous one; 0, -1 when no timer could be started.
int32_t http_msg_start_timer(HTTPMsg *msg, int32_t cmdid, int32_t span);
// Stops the message's timer; 0.
int32_t http_msg_clean_timer(HTTPMsg *msg);
// Set / clear the per-message event handler; 0.
int32_t HttpSetHandler(HTTPMsg *msg, HttpHandler handler);
int32_t HttpCleanHandler(HTTPMsg *msg);
// SetNotify of the connection's device (on its worker only); its result.
int32_t HttpSetNotify(HTTPMsg *msg, int32_t type);
// Releases a previous object with its callback, then stores obj and clean; 0.
int32_t HttpSetObject(HTTPMsg *msg, void *obj, ObjClean clean);
// Releases the object with its callback and clears it; 0.
int32_t HttpCleanObject(HTTPMsg *msg);
// Stamps the activity time and sends len bytes in one call: the count sent, -1 on error.
int32_t http_do_send(HTTPMsg *msg, const void *buf, int32_t len);
// Recycles the record with id msgid under its table lock (msg's own record included: it
// goes when its event ends). 0, -1 when there is no such record.
int32_t http_msg_kill_msg(HTTPMsg *msg, uint32_t msgid);

#endif

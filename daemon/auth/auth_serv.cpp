#include "daemon/auth/auth_serv.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <thread>

#include "base/adif/byteiter.h"
#include "base/adif/memory.h"
#include "base/adif/tsock.h"
#include "base/eprobe/probe.h"
#include "daemon/auth/app_log.h"
#include "daemon/auth/auth_log.h"
#include "daemon/auth/auth_loginfo.h"
#include "daemon/auth/auth_sess.h"

#define SERV_ALLOC(n) kzalloc_dbg((n), "auth/auth_serv", __LINE__)
#define SERV_FREE(p) kfree_dbg((p), "auth/auth_serv", __LINE__)

namespace {

constexpr int32_t kFrameSize = 1024;
// Longest handling a teardown waits for: a play authorisation of three exchanges and the
// login wait.
constexpr int32_t kCleanWaitMs = 90000;
constexpr uint16_t kAnswerVersion = 1;
constexpr uint32_t kStatusOk = 0;
constexpr uint32_t kStatusNotLoggedIn = 1;
constexpr uint32_t kStatusSessionFailed = 3;
constexpr uint32_t kStatusInvalidSession = 105;  // the server no longer knows the login
constexpr int32_t kHidSize = 20;
constexpr int32_t kFileIdLen = 32;
// The login wait after an invalid session: polled every 100 ms for more than 4 seconds.
constexpr useconds_t kLoginPollUs = 100000;
constexpr time_t kLoginWaitSeconds = 4;

// Results of auth_serv_decode beyond the common ones.
constexpr int32_t kBadLength = -103;
constexpr int32_t kShortSend = -104;
constexpr int32_t kUnknownCommand = -105;
constexpr int32_t kTooLong = -106;
// Results of auth_serv_recv.
constexpr int32_t kRunt = -100;
constexpr int32_t kForeignSender = -200;

// Callbacks of the port running now (counted before the clean tag is looked at, so that a
// teardown sees every one that got past it). One context exists at a time.
std::atomic<int32_t> g_serv_busy{0};

// The status an answer carries for an exchange with result r; the exchange lock held.
uint32_t session_status(const AuthSess *sess, int32_t r) {
    if (r < 0) {
        return kStatusSessionFailed;
    }
    uint32_t res = sess->xchg_status;
    return res != 0 ? res : static_cast<uint32_t>(r);
}

// Bytes of the hardware identity before its first zero byte.
int32_t hid_length(const AuthMgmt *mgmt) {
    int32_t n = 0;
    while (n < kHidSize && mgmt->hid[n] != 0) {
        ++n;
    }
    return n;
}

int32_t hid_text_length(const AuthMgmt *mgmt) {
    return static_cast<int32_t>(strnlen(mgmt->hid_str, sizeof(mgmt->hid_str)));
}

// hid length, hid bytes, hid text length, hid text.
void put_hid(ByteIter *it, const AuthMgmt *mgmt) {
    int32_t n = hid_length(mgmt);
    iter_set_uint16BE(it, static_cast<uint16_t>(n));
    iter_set_bytes(it, mgmt->hid, n);
    int32_t t = hid_text_length(mgmt);
    iter_set_uint16BE(it, static_cast<uint16_t>(t));
    iter_set_bytes(it, mgmt->hid_str, t);
}

// The play request as the requester sent it: what every play authorisation of one datagram
// puts into the context's media record before it asks the session.
struct PlayRequest {
    uint32_t media_id;
    uint32_t series_id;
    char file_id[kFileIdLen + 1];
    uint32_t product_id;
    uint32_t play_type;
    uint16_t ext_data_len;
    uint8_t ext_data[sizeof(AuthMedia::ext_data)];
};

// What one play authorisation left in the media record, copied while the exchange is held.
struct PlayAnswer {
    uint32_t status;
    uint32_t res_status;
    uint16_t return_url_len;
    char return_url[sizeof(AuthMedia::return_url)];
};

// Reads the play request body; fields missing from a short body stay 0, an ext_data_len
// beyond its field is refused (false).
bool read_play_request(ByteIter *it, PlayRequest *req) {
    *req = PlayRequest{};
    iter_get_uint32BE(it, &req->media_id);
    iter_get_uint32BE(it, &req->series_id);
    iter_get_bytes(it, req->file_id, kFileIdLen);
    iter_get_uint32BE(it, &req->product_id);
    iter_get_uint32BE(it, &req->play_type);
    if (it->cur < it->textlen) {
        iter_get_uint16BE(it, &req->ext_data_len);
        if (req->ext_data_len > sizeof(req->ext_data)) {
            return false;
        }
        iter_get_bytes(it, req->ext_data, req->ext_data_len);
    }
    return true;
}

// Puts the request into the context's media record (the answer fields stay as the last
// call left them); the caller holds the session's exchange lock.
void load_media(AuthMgmt *mgmt, const PlayRequest &req) {
    AuthMedia *m = &mgmt->media;
    m->media_id = req.media_id;
    m->series_id = req.series_id;
    memcpy(m->file_id, req.file_id, sizeof(m->file_id));
    m->product_id = req.product_id;
    m->play_type = req.play_type;
    m->ext_data_len = req.ext_data_len;
    memcpy(m->ext_data, req.ext_data, sizeof(m->ext_data));
}

// One play authorisation through the session, with the answer fields copied out while the
// exchange is still held, so that no other local interface's exchange can change them.
void playauth_once(AuthMgmt *mgmt, AuthSess *sess, const PlayRequest &req, PlayAnswer *ans) {
    CsGuard xchg(&sess->xchgcs);
    load_media(mgmt, req);
    int32_t r = auth_sess_playauth(sess);
    ans->status = session_status(sess, r);
    auth_sess_play_result(sess, r, &ans->res_status, &ans->return_url_len, ans->return_url,
                          sizeof(ans->return_url));
}

bool url_empty(const PlayAnswer &ans) {
    return ans.return_url_len == 0 || ans.return_url[0] == '\0';
}

// A 1,472-byte answer: the header is written by answer_begin, the length patched by
// answer_end. Fields that do not fit are cut by the byte iterator.
struct Answer {
    uint8_t buf[LOCAL_UDP_MAX];
    ByteIter it;
};

}  // namespace

LocalDatagram::~LocalDatagram() {
    if (heap != nullptr) {
        SERV_FREE(heap);
    }
}

int64_t local_udp_read(int fd, LocalDatagram *dg) {
    if (dg == nullptr) {
        return -1;
    }
    dg->data = dg->area;
    int32_t room = LOCAL_UDP_MAX;
    int32_t pending = sock_get_pending(fd);
    if (pending == 0) {
        // An empty queue reads 0 too, and a datagram arriving before the read would be cut
        // to the local area whatever its size: a peek tells the two apart and gives the
        // true size of what is at the head now. The callers read under their rescs, so no
        // other reader can take the head between the peek and the read.
        uint8_t probe = 0;
        ssize_t next = recv(fd, &probe, 1, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
        if (next < 0) {
            dg->len = -1;
            return dg->len;
        }
        pending = next > INT32_MAX ? INT32_MAX : static_cast<int32_t>(next);
    }
    if (pending > LOCAL_UDP_MAX && dg->heap == nullptr) {
        dg->heap = static_cast<uint8_t *>(SERV_ALLOC(static_cast<int64_t>(pending) + 1));
        if (dg->heap != nullptr) {
            dg->data = dg->heap;
            room = pending;
        }
        // Without memory the datagram is still taken off the socket, cut to the local
        // area, so that its length field no longer matches and it is refused.
    }
    socklen_t fromlen = sizeof(dg->from);
    memset(&dg->from, 0, sizeof(dg->from));
    dg->len = recvfrom(fd, dg->data, static_cast<size_t>(room), 0,
                       reinterpret_cast<struct sockaddr *>(&dg->from), &fromlen);
    return dg->len;
}

void local_log_dump(const AuthMgmt *mgmt, int32_t level, int32_t loginfo_level, const char *func,
                    int32_t line, const uint8_t *data, int64_t len, const char *fmt, ...) {
    LogCache *cache = mgmt != nullptr ? mgmt->logcache : nullptr;
    bool to_app_log = app_log_enabled(level);
    // Every datagram comes here twice (received, answered): below the application log's
    // level its line is formatted only for the log cache, and no dump is made.
    if (!to_app_log && cache == nullptr) {
        return;
    }
    char message[4096];
    va_list ap;
    va_start(ap, fmt);
    if (vsnprintf(message, sizeof(message), fmt, ap) < 0) {
        message[0] = '\0';
    }
    va_end(ap);
    if (to_app_log) {
        app_log_message(level, func, line, message);
        if (app_log_dump_enabled(level)) {
            app_log_octect(level, func, line, data, 0, static_cast<int32_t>(len));
        }
    }
    log_info(cache, loginfo_level, func, line, "%s", message);
}

const char *local_addr_text(in_addr_t ip, char *text, size_t size) {
    struct in_addr a = {};
    a.s_addr = ip;
    if (inet_ntop(AF_INET, &a, text, static_cast<socklen_t>(size)) == nullptr) {
        snprintf(text, size, "?");
    }
    return text;
}

int32_t local_udp_send(const AuthMgmt *mgmt, const char *func, int32_t line, int fd, in_addr_t ip,
                       uint16_t port, const uint8_t *data, int32_t len) {
    struct sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = ip;
    to.sin_port = htons(port);
    ssize_t sent = sendto(fd, data, static_cast<size_t>(len), 0,
                          reinterpret_cast<const struct sockaddr *>(&to), sizeof(to));
    char addr[INET_ADDRSTRLEN];
    local_addr_text(ip, addr, sizeof(addr));
    local_log_dump(mgmt, LOG_DEBUG, LOGINFO_TRACE, func, line, data, len,
                   "udp send to %s:%d, return(%d).", addr, port, static_cast<int>(sent));
    if (sent != len) {
        auth_log_write(mgmt, LOG_ERROR, LOGINFO_ERROR, func, line,
                       "sendto return(%d), remote host: %s:%d.", static_cast<int>(sent), addr,
                       port);
    }
    return static_cast<int32_t>(sent);
}

bool local_port_parts(CRITICAL_SECTION *rescs, FRAME_PTR *resfrm) {
    InitializeCriticalSection(rescs);
    *resfrm = createFrame(kFrameSize);
    if (*resfrm == nullptr) {
        DeleteCriticalSection(rescs);
        return false;
    }
    emptyFrame(*resfrm);
    return true;
}

void local_port_release(void *listen_dev, const std::atomic<int32_t> *busy, int32_t wait_ms,
                        CRITICAL_SECTION *rescs, FRAME_PTR *resfrm) {
    // A worker that got past the clean tag before it was set may still be handling a
    // datagram: the socket stays until it has sent its answer (an exchange under way fails
    // at once once the tag is set, so that answer is its failure), and the record goes only
    // once it has left.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    while (busy->load() > 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (listen_dev != nullptr) {
        RemoveDevice(listen_dev);
    }
    DeleteCriticalSection(rescs);
    deleteFrame(resfrm);
}

LocalCheck local_udp_check(const AuthMgmt *mgmt, const char *func, int32_t line,
                           const LocalDatagram &dg, int32_t header_len) {
    char addr[INET_ADDRSTRLEN];
    local_addr_text(dg.from.sin_addr.s_addr, addr, sizeof(addr));
    int port = ntohs(dg.from.sin_port);
    long len = static_cast<long>(dg.len);
    if (dg.len < header_len) {
        local_log_dump(mgmt, LOG_ERROR, LOGINFO_ERROR, func, line, dg.data, dg.len,
                       "udp recv from %s:%d, invalid data length(%ld).", addr, port, len);
        return LOCAL_RUNT;
    }
    if (mgmt == nullptr || dg.from.sin_addr.s_addr != mgmt->localhost) {
        local_log_dump(mgmt, LOG_ERROR, LOGINFO_ERROR, func, line, dg.data, dg.len,
                       "udp recv from illegal remote host: %s:%d, data length(%ld).", addr, port,
                       len);
        return LOCAL_FOREIGN;
    }
    local_log_dump(mgmt, LOG_DEBUG, LOGINFO_TRACE, func, line, dg.data, dg.len,
                   "udp recv from %s:%d, data length(%ld).", addr, port, len);
    return LOCAL_TAKEN;
}

void local_answer_begin(ByteIter *it, uint8_t *buf, uint32_t command, uint32_t sequence) {
    memset(buf, 0, LOCAL_UDP_MAX);
    iter_set_text(it, buf, LOCAL_UDP_MAX);
    iter_set_uint32BE(it, 0);
    iter_set_uint32BE(it, command + LOCAL_RESP_FLAG);
    iter_set_uint32BE(it, sequence);
    iter_set_uint16BE(it, kAnswerVersion);
}

int32_t local_answer_end(ByteIter *it) {
    int32_t len = it->cur;
    ByteIter head;
    iter_set_text(&head, it->text, it->textlen);
    iter_set_uint32BE(&head, static_cast<uint32_t>(len));
    return len;
}

AuthServ *auth_serv_init(AuthMgmt *mgmt) {
    if (mgmt == nullptr) {
        return nullptr;
    }
    auto *serv = static_cast<AuthServ *>(SERV_ALLOC(static_cast<int64_t>(sizeof(AuthServ))));
    if (serv == nullptr) {
        return nullptr;
    }
    serv->peer_ip = 0;
    serv->peer_port = 0;
    serv->mgmt = mgmt;
    if (!local_port_parts(&serv->rescs, &serv->resfrm)) {
        SERV_FREE(serv);
        return nullptr;
    }

    char local[INET_ADDRSTRLEN];
    local_addr_text(mgmt->localhost, local, sizeof(local));
    int32_t retval = -1;
    errno = 0;  // a failure that sets no errno is told apart from a stale one
    serv->listen_dev =
        ListenUDP3(mgmt->pcore, local, mgmt->local_serv_port, serv, &retval, auth_serv_pump, mgmt);
    if (serv->listen_dev == nullptr) {
        const int err = errno;  // the logging below may overwrite it
        AUTH_LOG(mgmt, LOG_ERROR, LOGINFO_ERROR, "local udp  %s:%u listen failure.", local,
                 static_cast<unsigned>(mgmt->local_serv_port));
        AUTH_LOG(mgmt, LOG_ERROR, LOGINFO_ERROR, "cannot bind udp %s:%u: %s.", local,
                 static_cast<unsigned>(mgmt->local_serv_port),
                 err != 0 ? strerror(err) : "no reason given");
        local_port_release(nullptr, &g_serv_busy, 0, &serv->rescs, &serv->resfrm);
        SERV_FREE(serv);
        return nullptr;
    }
    AUTH_LOG(mgmt, LOG_DEBUG, LOGINFO_TRACE, "local udp port:%u listen ok.",
             static_cast<unsigned>(mgmt->local_serv_port));
    return serv;
}

int32_t auth_serv_clean(AuthServ *serv) {
    if (serv == nullptr) {
        return -1;
    }
    AuthMgmt *mgmt = serv->mgmt;
    local_port_release(serv->listen_dev, &g_serv_busy, kCleanWaitMs, &serv->rescs, &serv->resfrm);
    SERV_FREE(serv);
    AUTH_LOG(mgmt, LOG_DEBUG, LOGINFO_TRACE, "ok.");
    return 0;
}

int32_t auth_serv_pump(void *vmgmt, void *vobj, int32_t event, int32_t fdtype) {
    (void)fdtype;
    LocalBusyMark busy(&g_serv_busy);
    if (is_clean_tag()) {
        return 0;
    }
    auto *mgmt = static_cast<AuthMgmt *>(vmgmt);
    if (mgmt == nullptr) {
        return -1;
    }
    if (event != IOE_READ) {
        AUTH_LOG(mgmt, LOG_ERROR, LOGINFO_ERROR, "unknown event(%d).", static_cast<int>(event));
        return -1;
    }
    auto *serv = static_cast<AuthServ *>(GetDevicePara(vobj));
    if (serv == nullptr) {
        AUTH_LOG(mgmt, LOG_ERROR, LOGINFO_ERROR, "IOE_READ, but object not exist.");
        return -1;
    }
    auth_serv_recv(serv);
    return 0;
}

int32_t auth_serv_recv(AuthServ *serv) {
    if (serv == nullptr) {
        return -1;
    }
    AuthMgmt *mgmt = serv->mgmt;
    if (mgmt == nullptr) {
        return -2;
    }
    if (serv->listen_dev == nullptr) {
        return -3;
    }
    int fd = GetDeviceFD(serv->listen_dev);
    LocalDatagram dg;
    {
        // A read that finds nothing (a wake-up with the queue already drained) leaves with
        // a non-positive result.
        CsGuard guard(&serv->rescs);
        local_udp_read(fd, &dg);
    }
    if (dg.len <= 0) {
        return static_cast<int32_t>(dg.len);
    }
    switch (LOCAL_UDP_CHECK(mgmt, dg, SERV_REQ_HEADER_LEN)) {
        case LOCAL_RUNT:
            return kRunt;
        case LOCAL_FOREIGN:
            return kForeignSender;
        default:
            break;
    }
    // The sender is recorded together with the handling, so an answer always goes to the
    // sender of the datagram it answers.
    CsGuard guard(&serv->rescs);
    serv->peer_ip = dg.from.sin_addr.s_addr;
    serv->peer_port = ntohs(dg.from.sin_port);
    emptyFrame(serv->resfrm);
    putnLastBytes(&serv->resfrm, dg.data, static_cast<int32_t>(dg.len));
    auth_serv_decode(serv);
    return 0;
}

namespace {

// The handling's messages carry the name of auth_serv_decode, whose parts these helpers are.
constexpr char kDecode[] = "auth_serv_decode";
#define DECODE_LOG(mgmt, level, loginfo_level, ...) \
    auth_log_write((mgmt), (level), (loginfo_level), kDecode, __LINE__, __VA_ARGS__)

void answer_module_info(const AuthMgmt *mgmt, ByteIter *it) {
    DECODE_LOG(mgmt, LOG_DEBUG, LOGINFO_TRACE, "module info request.");
    iter_set_uint32BE(it, kStatusOk);
    iter_set_uint32BE(it, mgmt->oemid);
    iter_set_uint32BE(it, mgmt->version);
    iter_set_uint32BE(it, static_cast<uint32_t>(mgmt->buildtime));
    put_hid(it, mgmt);
}

// The session's login fields as one whole: the session writes them under its reqcs.
struct LoginView {
    uint64_t sid;
    uint64_t uid;
    char epg_url[sizeof(AuthMgmt::epg_url)];
};

void read_login(const AuthMgmt *mgmt, AuthSess *sess, LoginView *v) {
    CsGuard req(&sess->reqcs);
    v->sid = mgmt->sid;
    v->uid = mgmt->uid;
    memcpy(v->epg_url, mgmt->epg_url, sizeof(v->epg_url));
    v->epg_url[sizeof(v->epg_url) - 1] = '\0';
}

void answer_user_info(const AuthMgmt *mgmt, AuthSess *sess, ByteIter *it) {
    DECODE_LOG(mgmt, LOG_DEBUG, LOGINFO_TRACE, "user info request.");
    LoginView login;
    read_login(mgmt, sess, &login);
    if (login.sid == 0) {
        iter_set_uint32BE(it, kStatusNotLoggedIn);
        return;
    }
    iter_set_uint32BE(it, kStatusOk);
    iter_set_uint64BE(it, login.uid);
    char epg[LOCAL_UDP_MAX];
    epg[0] = '\0';
    if (login.epg_url[0] != '\0') {
        snprintf(epg, sizeof(epg), "%s?uid=%lld&oemid=%ld&hid=%.*s", login.epg_url,
                 static_cast<long long>(login.uid), static_cast<long>(mgmt->oemid),
                 static_cast<int>(sizeof(mgmt->hid_str) - 1), mgmt->hid_str);
        DECODE_LOG(mgmt, LOG_DEBUG, LOGINFO_TRACE, "ready for request epg_url =  %s", epg);
    }
    int32_t n = static_cast<int32_t>(strlen(epg));
    iter_set_uint16BE(it, static_cast<uint16_t>(n));
    iter_set_bytes(it, epg, n);
    put_hid(it, mgmt);
}

constexpr int32_t kLogCacheOnly = 128;  // cached, never uploaded

// Returns false when the request is refused and nothing is to be answered.
bool answer_play_auth(AuthServ *serv, AuthSess *sess, ByteIter *req, ByteIter *it) {
    AuthMgmt *mgmt = serv->mgmt;
    PlayRequest pr;
    if (!read_play_request(req, &pr)) {
        DECODE_LOG(mgmt, LOG_WARNING, LOGINFO_TRACE,
                   "playauth ext_data_len(%u) exceeds %d bytes, request refused.",
                   static_cast<unsigned>(pr.ext_data_len), static_cast<int>(sizeof(pr.ext_data)));
        return false;
    }
    {
        CsGuard xchg(&sess->xchgcs);
        memset(&mgmt->media, 0, sizeof(mgmt->media));
    }
    DECODE_LOG(mgmt, LOG_DEBUG, LOGINFO_TRACE,
               "playauth mid: %u, sid: %u, fid: %s, pid: %u, playtype: %u.", pr.media_id,
               pr.series_id, pr.file_id, pr.product_id, pr.play_type);
    PlayAnswer ans;
    playauth_once(mgmt, sess, pr, &ans);
    uint32_t status = ans.status;
    if (ans.res_status == kStatusInvalidSession) {
        LoginView login;
        read_login(mgmt, sess, &login);
        DECODE_LOG(mgmt, LOG_DEBUG, kLogCacheOnly,
                   "sess->res_status = %d,  sess->state = %d  sid=%llu",
                   static_cast<int>(ans.res_status), static_cast<int>(sess->state.load()),
                   static_cast<unsigned long long>(login.sid));
        // The login and the wait run without the exchange lock: the session needs it free
        // to become ready again.
        int32_t r = auth_sess_login(sess);
        if (r != 0) {
            status = static_cast<uint32_t>(r);
        } else {
            time_t start = auth_sess_now();
            while (sess->state.load() != SESS_STATE_READY &&
                   auth_sess_now() - start <= kLoginWaitSeconds && is_clean_tag() == 0) {
                usleep(kLoginPollUs);
            }
            int32_t state = sess->state.load();
            if (state == SESS_STATE_READY) {
                playauth_once(mgmt, sess, pr, &ans);
                status = ans.status;
            } else {
                app_log(LOG_DEBUG, kDecode, __LINE__, "try to login... sess->stat = %d ",
                        static_cast<int>(state));
                status = kStatusSessionFailed;
            }
        }
    }
    if (url_empty(ans)) {
        DECODE_LOG(mgmt, LOG_DEBUG, kLogCacheOnly,
                   "error, playauth return empty url. return_status = %d , return_length = %d, "
                   "return_url=%s",
                   static_cast<int>(ans.res_status), static_cast<int>(ans.return_url_len),
                   ans.return_url);
        playauth_once(mgmt, sess, pr, &ans);
        status = ans.status;
    }
    DECODE_LOG(mgmt, LOG_DEBUG, LOGINFO_TRACE, "playauth return %d, return_url: %s.",
               static_cast<int>(status), ans.return_url);
    int32_t n = static_cast<int32_t>(strlen(ans.return_url));
    iter_set_uint32BE(it, status);
    iter_set_uint16BE(it, static_cast<uint16_t>(n));
    iter_set_bytes(it, ans.return_url, n);
    if (n == 0) {
        DECODE_LOG(mgmt, LOG_DEBUG, kLogCacheOnly,
                   "error, playauth return empty url. return_status = %d , return_length = %d, "
                   "return_url=%s",
                   static_cast<int>(status), static_cast<int>(ans.return_url_len), ans.return_url);
    }
    return true;
}

// Returns false when the request is refused and nothing is to be answered.
bool answer_res_query(AuthServ *serv, AuthSess *sess, uint32_t length, ByteIter *it) {
    AuthMgmt *mgmt = serv->mgmt;
    DECODE_LOG(mgmt, LOG_DEBUG, LOGINFO_TRACE, "resource query request.");
    uint32_t body = length - SERV_REQ_HEADER_LEN;
    if (body > sizeof(mgmt->res_info_data)) {
        DECODE_LOG(mgmt, LOG_WARNING, LOGINFO_TRACE,
                   "resource query length(%u) exceeds %d bytes, request refused.",
                   static_cast<unsigned>(body), static_cast<int>(sizeof(mgmt->res_info_data)));
        return false;
    }
    uint8_t info[sizeof(ResInfoResp::return_res_info)];
    uint32_t info_len = 0;
    uint32_t status = 0;
    {
        CsGuard xchg(&sess->xchgcs);
        memset(mgmt->res_info_data, 0, sizeof(mgmt->res_info_data));
        mgmt->res_info_data_len = body;
        peeknBytes(serv->resfrm, SERV_REQ_HEADER_LEN, mgmt->res_info_data,
                   static_cast<int32_t>(body));
        int32_t r = auth_sess_res_info(sess);
        status = session_status(sess, r);
        // The exchanges' answer record holds whichever answer an exchange took last: only a
        // resource answer has resource bytes, the others' bytes would pass for them.
        if (sess->xchgres.cmdid == AUTH_RES_INFO_RESP) {
            const ResInfoResp &res = sess->xchgres.data.resinfo_resp;
            info_len = res.return_res_info_len;
            if (info_len > sizeof(info)) {
                info_len = sizeof(info);
            }
            memcpy(info, res.return_res_info, info_len);
        }
    }
    iter_set_uint32BE(it, status);
    iter_set_bytes(it, info, static_cast<int32_t>(info_len));
    return true;
}

}  // namespace

int32_t auth_serv_decode(AuthServ *serv) {
    if (serv == nullptr) {
        return -1;
    }
    AuthMgmt *mgmt = serv->mgmt;
    if (mgmt == nullptr) {
        return -2;
    }
    AuthSess *sess = mgmt->sess;
    if (sess == nullptr) {
        return -3;
    }
    if (serv->listen_dev == nullptr) {
        return -4;
    }
    ByteIter req;
    iter_set_text(&req, bytePointer(serv->resfrm), frameLength(serv->resfrm));
    uint32_t length = 0;
    iter_get_uint32BE(&req, &length);
    if (length != static_cast<uint32_t>(frameLength(serv->resfrm))) {
        AUTH_LOG(mgmt, LOG_ERROR, LOGINFO_ERROR, "invalid pdu length(%d).",
                 static_cast<int>(length));
        return kBadLength;
    }
    uint32_t command = 0;
    uint32_t sequence = 0;
    uint16_t version = 0;
    iter_get_uint32BE(&req, &command);
    iter_get_uint32BE(&req, &sequence);
    iter_get_uint16BE(&req, &version);
    if (command < SERV_CMD_MODULE_INFO || command > SERV_CMD_RES_QUERY) {
        AUTH_LOG(mgmt, LOG_ERROR, LOGINFO_ERROR, "unknown command id(%d).",
                 static_cast<int>(command));
        return kUnknownCommand;
    }

    Answer ans;
    local_answer_begin(&ans.it, ans.buf, command, sequence);
    switch (command) {
        case SERV_CMD_MODULE_INFO:
            answer_module_info(mgmt, &ans.it);
            break;
        case SERV_CMD_USER_INFO:
            answer_user_info(mgmt, sess, &ans.it);
            break;
        case SERV_CMD_PLAY_AUTH:
            if (!answer_play_auth(serv, sess, &req, &ans.it)) {
                return kTooLong;
            }
            break;
        case SERV_CMD_MODULE_EXIT:
            AUTH_LOG(mgmt, LOG_DEBUG, LOGINFO_TRACE, "module exit request.");
            iter_set_uint32BE(&ans.it, kStatusOk);
            iter_set_uint32BE(&ans.it, mgmt->oemid);
            iter_set_uint32BE(&ans.it, mgmt->version);
            iter_set_uint32BE(&ans.it, static_cast<uint32_t>(mgmt->buildtime));
            break;
        default:  // SERV_CMD_RES_QUERY
            if (!answer_res_query(serv, sess, length, &ans.it)) {
                return kTooLong;
            }
            break;
    }
    int32_t len = local_answer_end(&ans.it);
    int32_t sent = LOCAL_UDP_SEND(mgmt, GetDeviceFD(serv->listen_dev), serv->peer_ip,
                                  serv->peer_port, ans.buf, len);
    if (sent != len) {
        return kShortSend;
    }
    // Only an exit whose answer went out whole ends the daemon.
    if (command == SERV_CMD_MODULE_EXIT) {
        exit_daemon();
    }
    return 0;
}

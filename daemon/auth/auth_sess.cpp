#include "daemon/auth/auth_sess.h"

#include <arpa/inet.h>
#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <thread>

#include "base/adif/byteiter.h"
#include "base/adif/datetime.h"
#include "base/adif/framext.h"
#include "base/adif/memory.h"
#include "base/adif/strutil.h"
#include "base/adif/tsock.h"
#include "base/eprobe/probe.h"
#include "daemon/auth/app_log.h"
#include "daemon/auth/auth_diagnose.h"
#include "daemon/auth/auth_errorcode.h"
#include "daemon/auth/auth_log.h"
#include "daemon/auth/auth_loginfo.h"
#include "daemon/auth/auth_pump.h"
#include "daemon/auth/auth_stat.h"

#define SESS_ALLOC(n) kzalloc_dbg((n), "auth/auth_sess", __LINE__)
#define SESS_FREE(p) kfree_dbg((p), "auth/auth_sess", __LINE__)

// The two level pairs most messages use: (debug) and (error).
#define SESS_DEBUG(mgmt, ...) AUTH_LOG((mgmt), LOG_DEBUG, LOGINFO_TRACE, __VA_ARGS__)
#define SESS_ERROR(mgmt, ...) AUTH_LOG((mgmt), LOG_ERROR, LOGINFO_ERROR, __VA_ARGS__)
// A message that a file-local helper writes for the public operation named func.
#define SESS_LOG_FOR(func, mgmt, level, loginfo_level, ...) \
    auth_log_write((mgmt), (level), (loginfo_level), (func), __LINE__, __VA_ARGS__)
#define SESS_OCTET_FOR(func, level, data, start, count) \
    app_log_octect((level), (func), __LINE__, (data), (start), (count))

namespace {

constexpr int32_t kFrameSize = 1024;
// Attempts per server within one probe or reconnect. A further attempt is made when ConnectRemote2
// returned null; a connection that is merely pending ends the loop, and the timer watches it from
// there.
constexpr int32_t kConnectAttempts = 3;

// Timer delays (ms) and step time-outs (s).
constexpr int32_t kFirstTickMs = 1;
// Time a session gets to hold a login before auth_sess_timer restarts the daemon. The period
// begins at the build, and again at a failed login when no watchdog is running.
constexpr int32_t kWatchdogMs = 15000;
constexpr int32_t kProbeWaitMs = 1000;
constexpr int32_t kReconnectWaitMs = 5000;
constexpr int32_t kErrorTickMs = 100;
constexpr int32_t kRequestTickMs = 3;
constexpr int32_t kAliveAnswerMs = 3000;
constexpr int32_t kAliveIntervalMs = 90000;
constexpr int32_t kImmediateMs = 1;
// The time-outs below are compared with whole seconds from time(), so a step can end up to a
// second earlier or later than the nominal value.
constexpr time_t kConnectTimeout = 5;
constexpr time_t kProbeRetry = 3;
constexpr time_t kRedirectPause = 1;
constexpr time_t kAnswerTimeout = 3;
// The wait after a failed registration or login is this step times the number of failures: 3 s
// after the first, 6 s after the second, up to 27 s after the ninth. A tenth failure sets the
// count back to 1, so the wait is 3 s again.
constexpr int32_t kBackoffStep = 3;
constexpr int32_t kBackoffMaxCount = 9;
constexpr time_t kAliveInterval = 90;
// Failures in a row after which the keep-alive changes its way: from UDP it goes over to TCP, from
// TCP the session logs in again.
constexpr int32_t kAliveFailMax = 3;

// Transaction limits (ms).
constexpr int32_t kTxConnectMs = 5000;
constexpr int32_t kTxSendMs = 5000;
constexpr int32_t kTxReceiveMs = 8000;
constexpr int32_t kTxLengthField = 4;
constexpr uint32_t kTxMinLength = 5;
// A wait of a transaction looks at the clean tag this often, so that a teardown never waits
// for the operator's time-outs.
constexpr int32_t kStopSliceMs = 100;

constexpr int32_t kDiagOk = 0;
constexpr int32_t kDiagFailed = 10000;
// URL lengths in answers must stay below this value: 1,023 passes, 1,024 is refused.
constexpr int32_t kUrlField = 1024;
// Upper limit on how long auth_sess_clean waits for callbacks that are still running; after it the
// release goes on regardless.
constexpr int32_t kCleanWaitMs = 30000;

// Operations whose messages file-local helpers write.
constexpr char kEncodeFunc[] = "auth_sess_pdu_encode";
constexpr char kDecodeFunc[] = "auth_sess_pdu_decode";
constexpr char kRecvFunc[] = "auth_sess_recv";

// Results of an exchange beyond the transaction's.
constexpr int32_t kNotLoggedIn = -106;
constexpr int32_t kNotItsAnswer = -107;

// Indexed directly by the state value, so the order here must follow the order of the SESS_STATE
// values. A state added in the middle needs its entry at the same place in both tables.
const char *const kStateNames[] = {
    "SESS_STATE_INIT",           "SESS_STATE_PROBE",          "SESS_STATE_PROBE_ERROR",
    "SESS_STATE_REDIRECT",       "SESS_STATE_REDIRECT_ERROR", "SESS_STATE_REGISTER",
    "SESS_STATE_REGISTER_ERROR", "SESS_STATE_LOGIN",          "SESS_STATE_LOGIN_ERROR",
    "SESS_STATE_READY",          "SESS_STATE_ALIVE",          "SESS_STATE_ALIVE_ERROR",
};

const char *const kStateDescriptions[] = {
    "SESS_STATE_INIT,  initializing...",
    "SESS_STATE_PROBE,  connecting...",
    "SESS_STATE_PROBE_ERROR , connect timeout",
    "SESS_STATE_REDIRECT, redirecting...",
    "SESS_STATE_REDIRECT_ERROR, redirect timeout",
    "SESS_STATE_REGISTER, registing...",
    "SESS_STATE_REGISTER_ERROR, regist timeout",
    "SESS_STATE_LOGIN, logining....",
    "SESS_STATE_LOGIN_ERROR, login timeout",
    "SESS_STATE_READY, auth start success. readdying...",
    "SESS_STATE_ALIVE, auth send aliveing..",
    "SESS_STATE_ALIVE_ERROR, auth send alive timeout",
};
constexpr int32_t kStateCount = static_cast<int32_t>(sizeof(kStateNames) / sizeof(kStateNames[0]));
// Compares the sizes of two pointer arrays, so it catches a missing entry in one table but not two
// entries that changed places.
static_assert(sizeof(kStateDescriptions) == sizeof(kStateNames), "one description per state");

struct StatusText {
    uint32_t status;
    const char *text;
};
const StatusText kStatusTexts[] = {
    {0, "OK"},
    {101, "invalid user. may be in blacklist. ret=101"},
    {102, " user doesn't exist. ret=102"},
    {103, " user didn't ordered. ret= 103"},
    {104, " acess http server failed. ret=104"},
    {105, " invalid session. user maybe offline. ret=105"},
    {106, " terminal info doesn't match. ret=106"},
    {107, " invalid terminal type.ret=107"},
    {108, " no uid could be got from server. ret=108"},
    {109, " register failed. find different oemid since last registed. ret=109"},
    {110, " terminal doesn't exist. ret=110"},
    {111, " invalid parameter. ret=111"},
    {112, " no product . ret=112"},
    {113, " no product. ret=113"},
    {114, " balance not enough. ret=114"},
    {123, "FORCE_EXIT ret=123"},
    {256, " unexpected error. ret = 256"},
};

// Searches the table from the front and falls back to a fixed text, so the result can go straight
// into a format string. Status 105 finds its entry, while 115 has none and gives UNKNOWN.
const char *status_text(uint32_t status) {
    for (const StatusText &s : kStatusTexts) {
        if (s.status == status) {
            return s.text;
        }
    }
    return "UNKNOWN";
}

time_t now() {
    return auth_sess_now();
}

// The check every operation starts with: 0, -1 for a null session, -2 without a context.
int32_t check_sess(const AuthSess *sess) {
    if (sess == nullptr) {
        return -1;
    }
    return sess->mgmt == nullptr ? -2 : 0;
}

// Dotted text of an address in network order.
struct Dotted {
    // The text lives inside the object, so Dotted(ip).text is valid as a log argument until the
    // end of that full expression. A pointer kept beyond it would dangle; code that needs the text
    // longer names the object, as recv_udp does.
    char text[INET_ADDRSTRLEN];
    explicit Dotted(in_addr_t ip) {
        struct in_addr a;
        a.s_addr = ip;
        if (inet_ntop(AF_INET, &a, text, sizeof(text)) == nullptr) {
            text[0] = '\0';
        }
    }
};

// Widens the id through uintptr_t so that it fits the pointer-sized parameter handed to the engine
// with a connection. The value is a number, not an address, and must not be dereferenced.
void *id_para(uint32_t id) {
    return reinterpret_cast<void *>(static_cast<uintptr_t>(id));
}

QUELMAUTH_DIAGNOSE *diag() {
    return get_diagnose_instance();
}
const char *code_text(int32_t code) {
    return get_errorcode_description(code);
}

// The current server, copied under probecs for a caller that uses it without the lock.
struct Server {
    in_addr_t ip;
    char name[sizeof(AuthSess::server_name)];
    uint16_t tcp_port;
    uint16_t udp_port;
};

// Copies address, name and ports in one hold of probecs, so they belong to the same server even
// while another worker picks the next one. Several callers hold reqcs or rescs here; across the
// session those are taken before probecs, and the reverse order could deadlock.
Server current_server(AuthSess *sess) {
    Server s;
    CsGuard g(&sess->probecs);
    s.ip = sess->server_ip;
    memcpy(s.name, sess->server_name, sizeof(s.name));
    s.name[sizeof(s.name) - 1] = '\0';
    s.tcp_port = sess->server_tcp_port;
    s.udp_port = sess->server_udp_port;
    return s;
}

// Gives each connection attempt a number of its own. A completion of an attempt that has since
// been replaced then matches neither a node's devid nor tcp_dev_id, and auth_sess_get_connected
// closes it instead of adopting it. After 0xFFFFFFFF the counter wraps to 0 and goes on at 1.
uint32_t next_devid(AuthSess *sess) {
    CsGuard g(&sess->devcs);
    if (++sess->devid == 0) {
        sess->devid = 1;  // 0 marks "no device"
    }
    return sess->devid;
}

// The timers. Each handle is replaced under timercs, so two threads re-arming at once
// never leave a handle that was stopped (and may already serve another timer).
void stop_check(AuthSess *sess) {
    CsGuard g(&sess->timercs);
    if (sess->check_timer != nullptr) {
        StopTimer(sess->check_timer);
        sess->check_timer = nullptr;
    }
}

// At most one check timer is kept, and the latest caller's delay counts. When a login cannot be
// sent, auth_sess_login arms a 3 ms tick and auth_sess_login_error then replaces it with one of
// 100 ms. check_timer is null afterwards if the timer could not be started.
void arm_check(AuthSess *sess, int32_t ms) {
    CsGuard g(&sess->timercs);
    if (sess->check_timer != nullptr) {
        StopTimer(sess->check_timer);
    }
    sess->check_timer =
        StartTimer2(sess->mgmt->pcore, ms, SESS_TIMER_CHECK, sess, auth_pump, sess->mgmt);
}

void stop_restart(AuthSess *sess) {
    CsGuard g(&sess->timercs);
    if (sess->restart_timer != nullptr) {
        StopTimer(sess->restart_timer);
        sess->restart_timer = nullptr;
    }
}

// Starts the watchdog unless one runs (or always, with only_if_none false).
void arm_restart(AuthSess *sess, bool only_if_none) {
    CsGuard g(&sess->timercs);
    // With only_if_none the deadline of a running watchdog stands, so a series of failed logins a
    // few seconds apart cannot push the restart further and further away.
    if (sess->restart_timer != nullptr) {
        if (only_if_none) {
            return;
        }
        StopTimer(sess->restart_timer);
    }
    sess->restart_timer = StartTimer2(sess->mgmt->pcore, kWatchdogMs, SESS_TIMER_RESTART, sess,
                                      auth_pump, sess->mgmt);
}

// Drops tcp_dev; reqcs held.
void drop_tcp_dev_locked(AuthSess *sess) {
    // The id and the connected flag go together with the device, so an event still under way for
    // the old connection no longer matches in auth_sess_recv or auth_sess_get_connected, and
    // auth_sess_send does not write to it.
    if (sess->tcp_dev != nullptr) {
        RemoveDevice(sess->tcp_dev);
    }
    sess->tcp_dev = nullptr;
    sess->tcp_dev_id = 0;
    sess->connected = 0;
}

// Forgets dev where the probe keeps it; probecs held. True when it was a probe device.
bool forget_probe_device_locked(AuthSess *sess, void *dev) {
    AuthMgmt *mgmt = sess->mgmt;
    bool found = false;
    // Clears just the pointer; removing the device is left to the caller. Without this, the next
    // probe or the teardown would find the stale pointer in the node and remove the same device a
    // second time.
    for (int32_t i = 0; mgmt->entry_node != nullptr && i < mgmt->entry_count; ++i) {
        if (mgmt->entry_node[i].pdev == dev) {
            mgmt->entry_node[i].pdev = nullptr;
            found = true;
        }
    }
    return found;
}

bool logged_in(AuthSess *sess) {
    CsGuard g(&sess->reqcs);
    // Both ids are read in one hold of reqcs. auth_sess_login sets sid to 0 before it sends its
    // request, so a session that is logging in again counts as logged out until the answer
    // arrives.
    return sess->mgmt->uid != 0 && sess->mgmt->sid != 0;
}

// The play statistics payload a keep-alive carries, copied under the port's own lock so
// that the request is built from one whole report.
struct PlayReport {
    uint32_t play_status;
    uint32_t req_len;
    uint8_t req_data[sizeof(AuthStat::req_data)];
};

bool take_play_report(AuthStat *stat, PlayReport *report) {
    // With no statistics port the report is left unset and the caller passes null on; fill_request
    // then refuses the keep-alive with -3, because it needs the port as well.
    if (stat == nullptr) {
        return false;
    }
    CsGuard g(&stat->rescs);
    report->play_status = stat->play_status;
    // The stored length is cut to the array size before the copy, so an oversized value can
    // neither read past the port's buffer nor write past the report.
    report->req_len = stat->req_len > sizeof(report->req_data)
                          ? static_cast<uint32_t>(sizeof(report->req_data))
                          : stat->req_len;
    memcpy(report->req_data, stat->req_data, report->req_len);
    return true;
}

void copy_partners(const AuthMgmt *mgmt, uint16_t *uid_len, uint8_t *uid, uint16_t *hid_len,
                   uint8_t *hid) {
    // A length beyond the field travels as it is, so that the encoder refuses the request
    // instead of a shortened identifier going out.
    *uid_len = static_cast<uint16_t>(mgmt->partner_uid_len > 0 ? mgmt->partner_uid_len : 0);
    *hid_len = static_cast<uint16_t>(mgmt->partner_hid_len > 0 ? mgmt->partner_hid_len : 0);
    // The copy is capped even though the announced length is not. For a length of
    // AUTH_PDU_PARTNER_ID_MAX + 5 the PDU announces that number but receives just the maximum, so
    // the field in the PDU is not overrun before the encoder sees the length.
    memcpy(uid, mgmt->partner_uid,
           *uid_len < AUTH_PDU_PARTNER_ID_MAX ? *uid_len : AUTH_PDU_PARTNER_ID_MAX);
    memcpy(hid, mgmt->partner_hid,
           *hid_len < AUTH_PDU_PARTNER_ID_MAX ? *hid_len : AUTH_PDU_PARTNER_ID_MAX);
}

// Longest play report a keep-alive carries: the body also holds the sid and the play status.
constexpr uint32_t kAliveReportMax = AUTH_PDU_PLAIN_MAX - 8 - 4;

// Fills the body of cmd into pdu; reqcs held (it guards the login fields). 0 or -3. A keep-alive
// takes report when given, else the port's record as it is.
int32_t fill_request(AuthSess *sess, AuthPdu *pdu, uint32_t cmd, const PlayReport *report) {
    AuthMgmt *mgmt = sess->mgmt;
    // The play statistics port is read only by the requests that carry its report: a play
    // authorisation or resource query of the HTTP API may still run while a teardown
    // destroys that port.
    switch (cmd) {
        case AUTH_REGISTER_REQ: {
            RegisterReq *r = &pdu->data.register_req;
            memcpy(r->hid, mgmt->hid, sizeof(r->hid));
            r->oemid = mgmt->oemid;
            copy_partners(mgmt, &r->partner_uid_len, r->partner_uid, &r->partner_hid_len,
                          r->partner_hid);
            r->mac = auth_pdu_mac_value(mgmt->mac);
            r->local_ip = mgmt->lip;
            r->client_ver = mgmt->version;
            r->build_time = static_cast<uint32_t>(mgmt->buildtime);
            return 0;
        }
        case AUTH_LOGIN_REQ: {
            LoginReq *r = &pdu->data.login_req;
            r->uid = mgmt->uid;
            memcpy(r->hid, mgmt->hid, sizeof(r->hid));
            r->oemid = mgmt->oemid;
            copy_partners(mgmt, &r->partner_uid_len, r->partner_uid, &r->partner_hid_len,
                          r->partner_hid);
            r->term_type = mgmt->termtype;
            r->mac = auth_pdu_mac_value(mgmt->mac);
            r->local_ip = mgmt->lip;
            r->client_ver = mgmt->version;
            r->build_time = static_cast<uint32_t>(mgmt->buildtime);
            r->vendorid = mgmt->vendorid;
            r->spid = mgmt->spid;
            r->auth_type = 0;
            r->siglen = 0;
            r->signature = nullptr;
            r->certlen = 0;
            r->certificate = nullptr;
            return 0;
        }
        case AUTH_ALIVE_REQ: {
            const AuthStat *stat = mgmt->stat;
            if (stat == nullptr) {
                return -3;
            }
            AliveReq *r = &pdu->data.alive_req;
            r->sid = mgmt->sid;
            uint32_t play_status = report != nullptr ? report->play_status : stat->play_status;
            if (play_status == PLAY_STATUS_ALIVE) {
                r->play_status = 1;
                if (report != nullptr) {
                    r->req_len = report->req_len;
                    r->req_data = report->req_data;
                } else {
                    r->req_len = stat->req_len > sizeof(stat->req_data)
                                     ? static_cast<uint32_t>(sizeof(stat->req_data))
                                     : stat->req_len;
                    r->req_data = stat->req_data;
                }
            } else {
                r->play_status = 0;
                r->req_len = 0;
                r->req_data = nullptr;
            }
            if (r->req_len > kAliveReportMax) {
                // The report cannot go in one PDU; refusing the whole keep-alive would fail
                // every keep-alive while the report stays stored and drop the login over it.
                SESS_ERROR(mgmt, "keep-alive sent without its play report: length(%u) above %d.",
                           r->req_len, kAliveReportMax);
                r->play_status = 0;
                r->req_len = 0;
                r->req_data = nullptr;
            }
            return 0;
        }
        case AUTH_PLAY_AUTH_REQ: {
            PlayAuthReq *r = &pdu->data.playauth_req;
            const AuthMedia *m = &mgmt->media;
            r->sid = mgmt->sid;
            memcpy(r->hid, mgmt->hid, sizeof(r->hid));
            r->media_id = m->media_id;
            r->series_id = m->series_id;
            memcpy(r->file_id, m->file_id, AUTH_PDU_FILE_ID_LEN);
            r->file_id[AUTH_PDU_FILE_ID_LEN] = '\0';
            r->product_id = m->product_id;
            r->play_type = m->play_type;
            r->ext_data_len = m->ext_data_len;  // beyond the field: the encoder refuses it
            memcpy(
                r->ext_data, m->ext_data,
                m->ext_data_len < AUTH_PDU_EXT_DATA_MAX ? m->ext_data_len : AUTH_PDU_EXT_DATA_MAX);
            return 0;
        }
        case AUTH_PLAY_BEGIN_REQ:
        case AUTH_PLAY_END_REQ: {
            AuthStat *stat = mgmt->stat;
            if (stat == nullptr) {
                return -3;
            }
            uint32_t len = stat->req_len > sizeof(stat->req_data)
                               ? static_cast<uint32_t>(sizeof(stat->req_data))
                               : stat->req_len;
            if (cmd == AUTH_PLAY_BEGIN_REQ) {
                pdu->data.playbgn_req.sid = mgmt->sid;
                pdu->data.playbgn_req.req_len = len;
                pdu->data.playbgn_req.req_data = stat->req_data;
            } else {
                pdu->data.playend_req.sid = mgmt->sid;
                pdu->data.playend_req.req_len = len;
                pdu->data.playend_req.req_data = stat->req_data;
            }
            return 0;
        }
        case AUTH_RES_INFO_REQ: {
            ResInfoReq *r = &pdu->data.resinfo_req;
            r->sid = mgmt->sid;
            r->req_len = mgmt->res_info_data_len > sizeof(mgmt->res_info_data)
                             ? static_cast<uint32_t>(sizeof(mgmt->res_info_data))
                             : mgmt->res_info_data_len;
            r->req_data = mgmt->res_info_data;
            return 0;
        }
        default:
            return -3;
    }
}

// Builds the request of cmd into pdu and its wire form into *pfrm: the session's own
// request (reqpdu, reqfrm) or an exchange's (xchgreq, xchgfrm, xchgcs held).
int32_t encode_request_into(AuthSess *sess, AuthPdu *pdu, FRAME_PTR *pfrm, uint32_t cmd,
                            const PlayReport *report) {
    AuthMgmt *mgmt = sess->mgmt;
    int32_t ret;
    {
        CsGuard g(&sess->reqcs);
        auth_pdu_init(pdu, mgmt);
        pdu->length = 0;
        pdu->cmdid = cmd;
        pdu->seqid = auth_sess_pduid(sess);
        pdu->version = AUTH_PDU_VERSION;
        ret = fill_request(sess, pdu, cmd, report);
        if (ret != 0) {
            emptyFrame(*pfrm);
            SESS_LOG_FOR(kEncodeFunc, mgmt, LOG_ERROR, LOGINFO_ERROR, "pdu encode error.");
            return ret;
        }
        ret = auth_pdu_encode(pdu, pfrm);
    }
    if (ret != 0) {
        SESS_LOG_FOR(kEncodeFunc, mgmt, LOG_ERROR, LOGINFO_ERROR, "pdu encode error, return(%d).",
                     ret);
        return -100;
    }
    return 0;
}

int32_t encode_request(AuthSess *sess, uint32_t cmd, const PlayReport *report) {
    int32_t ret = encode_request_into(sess, &sess->reqpdu, &sess->reqfrm, cmd, report);
    CsGuard g(&sess->reqcs);
    sess->asked = ret == 0 ? cmd : 0;
    return ret;
}

// Hands a pending forced exit to the play statistics port. Called with no session lock
// held, since the port takes its own lock, which ranks before the session's.
void pass_force_exit(AuthSess *sess) {
    // exchange reads and clears the flag in one step, so of two threads arriving together one
    // forwards the exit and the other finds 0. The flag is needed because alive_answer learns of
    // the exit while rescs is held and cannot call the port from there.
    if (sess->force_exit.exchange(0) == 0) {
        return;
    }
    AuthStat *stat = sess->mgmt->stat;
    if (stat == nullptr) {
        return;
    }
    int32_t ret = auth_stat_force_exit(stat);
    if (ret < 0) {
        SESS_ERROR(sess->mgmt, "auth_stat_force_exit return(%d).", ret);
    }
}

// What the answers do, on the session's own answer record (rescs held) or on an exchange's
// (xchgcs held).

int32_t playauth_answer(AuthSess *sess, const AuthPdu *res) {
    AuthMgmt *mgmt = sess->mgmt;
    const PlayAuthResp *resp = &res->data.playauth_resp;
    if (resp->status != 0) {
        AUTH_LOG(mgmt, LOG_ERROR, LOGINFO_TRACE, "response status(%d): %s.",
                 static_cast<int>(resp->status), status_text(resp->status));
    } else {
        SESS_DEBUG(mgmt, "play auth response ok.");
    }
    if (resp->return_url_len >= kUrlField) {
        SESS_ERROR(mgmt, "return_url_len(%d) invalid.", resp->return_url_len);
        return -102;
    }
    AuthMedia *media = &mgmt->media;
    memset(media->return_url, 0, sizeof(media->return_url));
    if (resp->return_url_len == 0) {
        return 0;
    }
    memcpy(media->return_url, resp->return_url, resp->return_url_len);
    if (resp->status == 0) {
        media->return_url_len = resp->return_url_len;
        SESS_DEBUG(mgmt, "play url: %s.", log_escape(media->return_url).c_str());
    } else {
        SESS_DEBUG(mgmt, "return url: %s.", log_escape(media->return_url).c_str());
    }
    return 0;
}

int32_t alive_answer(AuthSess *sess, const AuthPdu *res) {
    AuthMgmt *mgmt = sess->mgmt;
    if (mgmt->stat == nullptr) {
        return -3;
    }
    uint32_t status = res->data.alive_resp.status;
    bool udp = sess->alive_tcp.load() == 0;
    if (status == 0) {
        SESS_DEBUG(mgmt, "alive response ok.");
    } else if (status == AUTH_STATUS_FORCE_EXIT) {
        SESS_DEBUG(mgmt, "alive response: force exit.");
        sess->force_exit = 1;
    } else {
        SESS_ERROR(mgmt, "response status(%d): %s.", static_cast<int>(status), status_text(status));
        if (udp) {
            auth_sess_alive_error(sess);
        }
        return -3;
    }
    if (udp) {
        auth_sess_alive_ok(sess);
    }
    return 0;
}

int32_t playbgn_answer(AuthSess *sess, AuthPdu *res) {
    AuthMgmt *mgmt = sess->mgmt;
    AuthStat *stat = mgmt->stat;
    if (stat == nullptr) {
        return -3;
    }
    PlayBeginResp *resp = &res->data.playbgn_resp;
    stat->resp_data = resp->resp_data;
    stat->resp_data_len = resp->resp_data_len;
    if (resp->status != 0) {
        SESS_ERROR(mgmt, "response status(%d): %s.", static_cast<int>(resp->status),
                   status_text(resp->status));
        return 0;
    }
    SESS_DEBUG(mgmt, "play begin response ok.");
    stat->server_time = resp->server_time;
    stat->natip = resp->nat_ip;
    stat->db_key = resp->db_key;
    SESS_DEBUG(mgmt, "client public ip: %s, server stamp: %u, access log id: %u",
               Dotted(resp->nat_ip).text, resp->server_time, resp->db_key);
    return 0;
}

int32_t playend_answer(AuthSess *sess, const AuthPdu *res) {
    AuthMgmt *mgmt = sess->mgmt;
    if (mgmt->stat == nullptr) {
        return -3;
    }
    uint32_t status = res->data.playend_resp.status;
    if (status != 0) {
        SESS_ERROR(mgmt, "response status(%d): %s.", static_cast<int>(status), status_text(status));
    } else {
        SESS_DEBUG(mgmt, "play end response ok.");
    }
    return 0;
}

// Acts on the answer of a keep-alive, play authorisation, play begin or play end (a resource
// answer is only read by its caller): the handler's result, 0 for any other answer.
int32_t exchange_answer(AuthSess *sess, AuthPdu *res) {
    switch (res->cmdid) {
        case AUTH_PLAY_AUTH_RESP:
            return playauth_answer(sess, res);
        case AUTH_ALIVE_RESP:
            return alive_answer(sess, res);
        case AUTH_PLAY_BEGIN_RESP:
            return playbgn_answer(sess, res);
        case AUTH_PLAY_END_RESP:
            return playend_answer(sess, res);
        default:
            return 0;
    }
}

// The status field of the decoded answer, by command.
uint32_t answer_status(const AuthPdu *pdu) {
    switch (pdu->cmdid) {
        case AUTH_REDIRECT_RESP:
            return pdu->data.redirect_resp.status;
        case AUTH_LOGIN_RESP:
            return pdu->data.login_resp.status;
        case AUTH_REGISTER_RESP:
            return pdu->data.register_resp.status;
        case AUTH_PLAY_AUTH_RESP:
            return pdu->data.playauth_resp.status;
        case AUTH_ALIVE_RESP:
            return pdu->data.alive_resp.status;
        case AUTH_PLAY_BEGIN_RESP:
            return pdu->data.playbgn_resp.status;
        case AUTH_PLAY_END_RESP:
            return pdu->data.playend_resp.status;
        case AUTH_RES_INFO_RESP:
            return pdu->data.resinfo_resp.status;
        default:
            // pdu_decode_locked asks just for the commands listed above, so this value does not
            // arise through it. A new answer type has to be added here and in both switches there.
            return 0;
    }
}

// The clear header of a PDU.
struct PduHead {
    uint32_t length;
    uint32_t cmdid;
    uint32_t seqid;
};

// Reads the header at p, of which n bytes have arrived: true when the whole PDU is there and
// its length is within bounds (otherwise the decoder tells why).
bool read_head(const uint8_t *p, int32_t n, PduHead *head) {
    if (n < AUTH_PDU_HEADER_LEN) {
        return false;
    }
    ByteIter it;
    iter_set_text(&it, const_cast<uint8_t *>(p), AUTH_PDU_HEADER_LEN);
    iter_get_uint32BE(&it, &head->length);
    iter_get_uint32BE(&it, &head->cmdid);
    iter_get_uint32BE(&it, &head->seqid);
    return head->length >= static_cast<uint32_t>(AUTH_PDU_HEADER_LEN) &&
           head->length <= static_cast<uint32_t>(AUTH_PDU_MAX) &&
           head->length <= static_cast<uint32_t>(n);
}

// The same for the PDU at the front of frm.
bool peek_whole_pdu(FRAME_PTR frm, PduHead *head) {
    uint8_t h[AUTH_PDU_HEADER_LEN];
    if (peeknBytes(frm, 0, h, AUTH_PDU_HEADER_LEN) != AUTH_PDU_HEADER_LEN) {
        return false;
    }
    return read_head(h, frameLength(frm), head);
}

// auth_sess_pdu_decode with rescs already held: the session's own answers (registration,
// login, redirect, keep-alive datagrams). Only the answer to the request the session has
// outstanding is taken, or a redirect; anything else is dropped unread, so that a stray or
// forged answer can change no field of the session.
int32_t pdu_decode_locked(AuthSess *sess) {
    AuthMgmt *mgmt = sess->mgmt;
    uint32_t asked;
    uint32_t asked_seq;
    {
        CsGuard g(&sess->reqcs);
        asked = sess->asked;
        asked_seq = sess->reqpdu.seqid;
    }
    PduHead head = {};
    bool dropped = false;
    while (peek_whole_pdu(sess->resfrm, &head)) {
        bool wanted = asked != 0 && (head.cmdid == asked + 1 || head.cmdid == AUTH_REDIRECT_RESP);
        if (wanted) {
            break;
        }
        SESS_LOG_FOR(kDecodeFunc, mgmt, LOG_WARNING, LOGINFO_ERROR,
                     "cmdid error, request:%u, response:%u.", asked, head.cmdid);
        // The PDU behind it may be the awaited answer: it is not left waiting for a read
        // event that may never come.
        DeleteBytes(sess->resfrm, static_cast<int32_t>(head.length));
        dropped = true;
    }
    if (dropped && frameLength(sess->resfrm) == 0) {
        return -3;
    }
    int32_t ret;
    {
        // A redirect answer replaces the edge list, which reconnects read under probecs.
        CsGuard g(&sess->probecs);
        ret = auth_pdu_decode(&sess->respdu, sess->resfrm);
    }
    if (ret != 0) {
        if (ret == AUTH_PDU_DEC_BAD_LENGTH) {
            // Nothing can be taken from a stream whose length field is out of bounds, and
            // every later PDU would wait behind it: the bytes are dropped.
            emptyFrame(sess->resfrm);
        }
        SESS_LOG_FOR(kDecodeFunc, mgmt, LOG_ERROR, LOGINFO_ERROR, "pdu decode error, ret(%d).",
                     ret);
        return -100;
    }
    AuthPdu *res = &sess->respdu;
    if (res->seqid != asked_seq) {
        // The session's own answers with another sequence id are still taken: a server that
        // numbers its answers its own way would otherwise never let the box log in.
        SESS_LOG_FOR(kDecodeFunc, mgmt, LOG_WARNING, LOGINFO_ERROR,
                     "seqid error, request:%u, response:%u. sess->respdu.cmdid = %d", asked_seq,
                     res->seqid, static_cast<int>(res->cmdid));
    }
    {
        CsGuard g(&sess->reqcs);
        if (sess->asked == asked) {
            sess->asked = 0;  // answered: a second answer to it is not asked for
        }
    }
    switch (res->cmdid) {
        case AUTH_REDIRECT_RESP:
        case AUTH_LOGIN_RESP:
        case AUTH_REGISTER_RESP:
        case AUTH_PLAY_AUTH_RESP:
        case AUTH_ALIVE_RESP:
        case AUTH_PLAY_BEGIN_RESP:
        case AUTH_PLAY_END_RESP:
        case AUTH_RES_INFO_RESP:
            sess->res_status = answer_status(res);
            break;
        default:
            return -3;
    }
    switch (res->cmdid) {
        case AUTH_REDIRECT_RESP:
            return auth_sess_redirect_decode(sess);
        case AUTH_LOGIN_RESP:
            return auth_sess_login_decode(sess);
        case AUTH_REGISTER_RESP:
            return auth_sess_register_decode(sess);
        default:  // a resource answer stays in respdu for the caller
            return exchange_answer(sess, res);
    }
}

// Makes the keep-alive UDP socket when there is none; reqcs held. 0, or -3 (then keep-alive
// switches to TCP).
int32_t ensure_udp_dev_locked(AuthSess *sess) {
    if (sess->udp_dev != nullptr) {
        return 0;
    }
    // The id is drawn with reqcs held, so devcs is taken inside reqcs. Code under devcs must
    // therefore not ask for reqcs.
    uint32_t id = next_devid(sess);
    int32_t retval = -1;
    void *dev =
        UDPClient(sess->mgmt->pcore, nullptr, 0, id_para(id), &retval, auth_pump, sess->mgmt);
    if (dev == nullptr) {
        SESS_ERROR(sess->mgmt, "failed to create udp socket, use tcp for keep-alive.");
        // The switch to TCP lasts until three TCP keep-alives in a row have failed;
        // auth_sess_timer then goes back to the configured mode together with the new login.
        sess->alive_tcp = 1;
        return -3;
    }
    sess->udp_dev = dev;
    sess->udp_dev_id = id;
    return 0;
}

// Makes the next usable node of the edge list (once redirected) or of the entry list (one
// that answered a probe) the current server; probecs held. 0, or the reconnect's -3 to -6.
int32_t choose_server_locked(AuthSess *sess) {
    AuthMgmt *mgmt = sess->mgmt;
    AuthNode *list;
    int32_t count;
    if (sess->redirected == 1) {
        list = mgmt->edge_node;
        count = mgmt->edge_count;
        if (list == nullptr || count < 1) {
            return -5;
        }
    } else {
        list = mgmt->entry_node;
        count = mgmt->entry_count;
        if (list == nullptr || count < 1) {
            return -3;
        }
    }
    const AuthNode *node = nullptr;
    for (int32_t tries = 0; tries <= count; ++tries) {
        int32_t index = (sess->server_index + 1) % count;
        if (index < 0) {
            index = 0;
        }
        sess->server_index = index;
        const AuthNode *candidate = &list[index];
        bool usable = sess->redirected == 1 ? candidate->ip != 0 && candidate->tcp_port != 0 &&
                                                  candidate->udp_port != 0
                                            : candidate->conn_end > 0;
        if (usable) {
            node = candidate;
            break;
        }
    }
    if (node == nullptr) {
        return sess->redirected == 1 ? -6 : -4;
    }
    sess->server_ip = node->ip;
    snprintf(sess->server_name, sizeof(sess->server_name), "%s", node->name);
    sess->server_tcp_port = node->tcp_port;
    sess->server_udp_port = node->udp_port;
    sess->server_type = node->type;
    return 0;
}

// Continues a completed connection by the state the session is in.
int32_t continue_connected(AuthSess *sess) {
    AuthMgmt *mgmt = sess->mgmt;
    int32_t ret;
    // An error state is treated like its waiting state, because a connection may complete after
    // the step has timed out and is then still put to use. Registration and login are built anew
    // here, which is how a request that found no connection in auth_sess_send finally goes out.
    switch (sess->state.load()) {
        case SESS_STATE_PROBE:
        case SESS_STATE_PROBE_ERROR:
            return auth_sess_probe_ok(sess);
        case SESS_STATE_REDIRECT:
        case SESS_STATE_REDIRECT_ERROR:
            return auth_sess_redirect_ok(sess);
        case SESS_STATE_REGISTER:
        case SESS_STATE_REGISTER_ERROR:
            ret = auth_sess_register(sess);
            if (ret < 0) {
                SESS_ERROR(mgmt, "register error, return(%d).", ret);
                auth_sess_register_error(sess);
            }
            return ret;
        case SESS_STATE_LOGIN:
        case SESS_STATE_LOGIN_ERROR:
            ret = auth_sess_login(sess);
            if (ret < 0) {
                SESS_ERROR(mgmt, "login error, return(%d).", ret);
                auth_sess_login_error(sess);
            }
            return ret;
        default:  // INIT, READY, ALIVE, ALIVE_ERROR
            return 0;
    }
}

int32_t login_or_error(AuthSess *sess) {
    // auth_sess_login returns a failure without counting it. The error step adds what the retry
    // needs: the higher fail count, the LOGIN_ERROR state with its back-off, and the watchdog.
    int32_t ret = auth_sess_login(sess);
    if (ret < 0) {
        SESS_ERROR(sess->mgmt, "login error, return(%d).", ret);
        auth_sess_login_error(sess);
    }
    return ret;
}

// Reads the datagrams waiting on the keep-alive socket.
int32_t recv_udp(AuthSess *sess, void *dev) {
    AuthMgmt *mgmt = sess->mgmt;
    int fd = GetDeviceFD(dev);
    for (;;) {
        uint8_t local[AUTH_PDU_MAX];
        std::unique_ptr<uint8_t[]> heap;
        uint8_t *buf = local;
        size_t cap = sizeof(local);
        // recvfrom cuts a datagram to the buffer and discards the rest, so one longer than the
        // stack buffer is read into a heap buffer of its size. The log lines and the decoder then
        // see its true length.
        int32_t pending = sock_get_pending(fd);
        if (pending > AUTH_PDU_MAX) {
            heap.reset(new (std::nothrow) uint8_t[static_cast<size_t>(pending) + 1]);
            if (heap == nullptr) {
                return 0;
            }
            buf = heap.get();
            cap = static_cast<size_t>(pending);
        }
        struct sockaddr_in from;
        socklen_t fromlen = sizeof(from);
        memset(&from, 0, sizeof(from));
        ssize_t n = recvfrom(fd, buf, cap, 0, reinterpret_cast<struct sockaddr *>(&from), &fromlen);
        if (n <= 0) {
            return 0;
        }
        Dotted sender(from.sin_addr.s_addr);
        int sender_port = ntohs(from.sin_port);
        auto len = static_cast<long>(n);
        if (n < AUTH_PDU_HEADER_LEN) {
            SESS_LOG_FOR(kRecvFunc, mgmt, LOG_ERROR, LOGINFO_ERROR,
                         "udp recv from %s:%d, invalid data length(%ld).", sender.text, sender_port,
                         len);
            SESS_OCTET_FOR(kRecvFunc, LOG_ERROR, buf, 0, static_cast<int32_t>(n));
            return -101;
        }
        // Address and UDP port come from one copy and are compared with those of the server in use
        // now. After a change of server, a late datagram from the earlier one ends here with -102
        // and does not touch the session.
        Server server = current_server(sess);
        if (from.sin_addr.s_addr != server.ip || sender_port != server.udp_port) {
            SESS_LOG_FOR(kRecvFunc, mgmt, LOG_ERROR, LOGINFO_ERROR,
                         "udp recv from illegal remote host: %s:%d, data length(%ld).", sender.text,
                         sender_port, len);
            SESS_OCTET_FOR(kRecvFunc, LOG_ERROR, buf, 0, static_cast<int32_t>(n));
            return -102;
        }
        SESS_LOG_FOR(kRecvFunc, mgmt, LOG_DEBUG, LOGINFO_TRACE,
                     "udp recv from %s:%d, data length(%ld).", sender.text, sender_port, len);
        SESS_OCTET_FOR(kRecvFunc, LOG_DEBUG, buf, 0, static_cast<int32_t>(n));
        {
            CsGuard g(&sess->rescs);
            // A datagram holds a PDU from its first byte, so the frame is emptied first. Bytes
            // left by an earlier read would otherwise be taken for the length field.
            emptyFrame(sess->resfrm);
            putnLastBytes(&sess->resfrm, buf, static_cast<int32_t>(n));
            pdu_decode_locked(sess);
        }
        // Called after the block above so that rescs is free again; the statistics port takes its
        // own lock, which comes before those of the session.
        pass_force_exit(sess);
    }
}

// Reads and discards what a connection that is no longer the session's received.
int32_t recv_junk(AuthSess *sess, void *dev) {
    AuthMgmt *mgmt = sess->mgmt;
    FRAME_PTR junk = nullptr;
    int32_t count = 0;
    // The data is thrown away, but the read is still needed: its negative result is how the end of
    // the connection is noticed, and that is the point at which the device is removed.
    int32_t ret = frame_tcp_nb_receive(GetDeviceFD(dev), &junk, &count);
    deleteFrame(&junk);
    if (count > 0) {
        SESS_LOG_FOR(kRecvFunc, mgmt, LOG_DEBUG, LOGINFO_TRACE,
                     "tcp recv from %s:%d, JUNK data length(%ld).",
                     Dotted(GetDeviceRemoteIP(dev)).text, GetDeviceRemotePort(dev),
                     static_cast<long>(count));
    }
    if (ret < 0) {
        SESS_LOG_FOR(kRecvFunc, mgmt, LOG_DEBUG, LOGINFO_ERROR,
                     "tcp recv return(%ld), rcvlen(%ld), UNEXPECTED connection closed.",
                     static_cast<long>(ret), static_cast<long>(count));
        {
            // The node's pointer is cleared before the device is removed, so a probe running on
            // another worker does not pick up a device that is already gone.
            CsGuard g(&sess->probecs);
            forget_probe_device_locked(sess, dev);
        }
        RemoveDevice(dev);
    }
    return 0;
}

// The waits of a transaction, in slices, so that a teardown (the clean tag) ends them
// within a slice instead of after the operator's time-outs.
int32_t slice_ms(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left < 1) {
        return 0;
    }
    return left < kStopSliceMs ? static_cast<int32_t>(left) : kStopSliceMs;
}

// 1 when fd is writable within ms, 0 otherwise (also when the teardown began).
int32_t write_ready_within(int fd, int32_t ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        int32_t slice = slice_ms(deadline);
        if (slice == 0 || is_clean_tag()) {
            return 0;
        }
        if (sock_write_ready(fd, slice) == 1) {
            return 1;
        }
    }
}

// tcp_send or tcp_receive of count bytes within ms: count when all moved, 0 when the time
// ran out or the teardown began, -1 on an error or an ended stream; *moved counts the bytes.
int32_t move_within(int fd, uint8_t *buf, int32_t count, int32_t ms, int32_t *moved, bool sending) {
    *moved = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        int32_t slice = slice_ms(deadline);
        if (slice == 0 || is_clean_tag()) {
            return 0;
        }
        int32_t n = 0;
        int32_t want = count - *moved;
        int32_t r = sending ? tcp_send(fd, buf + *moved, want, slice, &n)
                            : tcp_receive(fd, buf + *moved, want, slice, &n);
        *moved += n;
        if (*moved == count) {
            return count;
        }
        if (r < 0) {
            return -1;
        }
    }
}

// A transaction: sends req (under lock when given) to the current server on a connection of
// its own and reads one whole PDU into pdu (AUTH_PDU_MAX bytes), its length into *length.
// The results of auth_sess_transaction; the connection is always closed.
int32_t transaction_into(AuthSess *sess, FRAME_PTR req, CRITICAL_SECTION *lock, uint8_t *pdu,
                         uint32_t *length) {
    AuthMgmt *mgmt = sess->mgmt;
    Server server = current_server(sess);
    Dotted host(server.ip);
    int port = server.tcp_port;
    SESS_DEBUG(mgmt, "connect %s:%d, waiting...", host.text, port);
    int fd = tcp_nb_connect2(server.ip, server.tcp_port, nullptr, 0, nullptr);
    if (fd < 0) {
        SESS_ERROR(mgmt, "connect %s:%d failed. errorcode=%d ", host.text, port, errno);
        return -100;
    }
    if (write_ready_within(fd, kTxConnectMs) != 1) {
        APP_LOG(LOG_ERROR, "connect %s:%d failed. socket ready timeout.", host.text, port);
        log_info(mgmt->logcache, LOGINFO_ERROR, "auth_sess_transaction", __LINE__,
                 "connect %s:%d failed.socket ready timeout.", host.text, port);
        close(fd);
        return -101;
    }
    SESS_DEBUG(mgmt, "connect %s:%d ok.", host.text, port);
    {
        std::optional<CsGuard> g;
        if (lock != nullptr) {
            g.emplace(lock);
        }
        int32_t len = frameLength(req);
        int32_t sent = 0;
        int32_t ret = move_within(fd, bytePointer(req), len, kTxSendMs, &sent, true);
        SESS_DEBUG(mgmt, "tcp send to %s:%d, return(%d).", host.text, port, ret);
        APP_LOG_OCTET(LOG_DEBUG, bytePointer(req), 0, len);
        if (ret < 1 || sent != len) {
            SESS_ERROR(mgmt, "tcp_send %s:%d return(%d).", host.text, port, ret);
            close(fd);
            return -102;
        }
    }
    int32_t got = 0;
    int32_t ret = move_within(fd, pdu, kTxLengthField, kTxReceiveMs, &got, false);
    if (ret != kTxLengthField || got != kTxLengthField) {
        SESS_ERROR(mgmt, "tcp_receive %s:%d, recvlen(%d), return(%d). errorcode=%d ", host.text,
                   port, got, ret, errno);
        close(fd);
        return -103;
    }
    ByteIter it;
    iter_set_text(&it, pdu, kTxLengthField);
    uint32_t len = 0;
    iter_get_uint32BE(&it, &len);
    if (len < kTxMinLength || len > static_cast<uint32_t>(AUTH_PDU_MAX)) {
        SESS_ERROR(mgmt, "tcp_receive %s:%d, pdu length(%d) error.", host.text, port,
                   static_cast<int>(len));
        close(fd);
        return -104;
    }
    auto rest = static_cast<int32_t>(len) - kTxLengthField;
    got = 0;
    ret = move_within(fd, pdu + kTxLengthField, rest, kTxReceiveMs, &got, false);
    if (ret != rest || got != rest) {
        SESS_ERROR(mgmt, "tcp_receive %s:%d, recvlen(%d), return(%d).", host.text, port, got, ret);
        close(fd);
        return -105;
    }
    close(fd);
    SESS_DEBUG(mgmt, "tcp recv from %s:%d, return(%d).", host.text, port, static_cast<int>(len));
    APP_LOG_OCTET(LOG_DEBUG, pdu, 0, static_cast<int32_t>(len));
    *length = len;
    return 0;
}

// Takes the answer an exchange's transaction brought, when it is the answer to the
// exchange's request: its command is the request's + 1 and (strict_seq) its sequence id the
// request's. Anything else is refused unread (-107), so that it changes nothing. xchgcs held.
int32_t take_exchange_answer(AuthSess *sess, const uint8_t *pdu, uint32_t length, bool strict_seq) {
    AuthMgmt *mgmt = sess->mgmt;
    const AuthPdu *req = &sess->xchgreq;
    PduHead head = {};
    if (!read_head(pdu, static_cast<int32_t>(length), &head)) {
        SESS_LOG_FOR(kDecodeFunc, mgmt, LOG_ERROR, LOGINFO_ERROR, "pdu decode error, ret(%d).",
                     AUTH_PDU_DEC_SHORT_HEADER);
        return -100;
    }
    if (head.cmdid != req->cmdid + 1) {
        SESS_LOG_FOR(kDecodeFunc, mgmt, LOG_WARNING, LOGINFO_ERROR,
                     "cmdid error, request:%u, response:%u.", req->cmdid, head.cmdid);
        return kNotItsAnswer;
    }
    if (head.seqid != req->seqid) {
        SESS_LOG_FOR(kDecodeFunc, mgmt, LOG_WARNING, LOGINFO_ERROR,
                     "seqid error, request:%u, response:%u. sess->respdu.cmdid = %d", req->seqid,
                     head.seqid, static_cast<int>(head.cmdid));
        if (strict_seq) {
            return kNotItsAnswer;
        }
    }
    emptyFrame(sess->xchgfrm);
    putnLastBytes(&sess->xchgfrm, pdu, static_cast<int32_t>(length));
    AuthPdu *res = &sess->xchgres;
    int32_t ret = auth_pdu_decode(res, sess->xchgfrm);
    emptyFrame(sess->xchgfrm);
    if (ret != 0) {
        // Nothing of an answer that did not decode is left for the caller to read.
        auth_pdu_init(res, mgmt);
        SESS_LOG_FOR(kDecodeFunc, mgmt, LOG_ERROR, LOGINFO_ERROR, "pdu decode error, ret(%d).",
                     ret);
        return -100;
    }
    uint32_t status = answer_status(res);
    sess->xchg_status = status;
    sess->res_status = status;
    return exchange_answer(sess, res);  // a resource answer stays in xchgres for the caller
}

// One exchange on the exchange's own frames: the request of cmd, its transaction and its
// answer; the first negative result, with *stage 0 (encode), 1 (transaction) or 2 (answer).
// xchgcs held.
int32_t run_exchange(AuthSess *sess, uint32_t cmd, const PlayReport *report, bool strict_seq,
                     int32_t *stage) {
    *stage = 0;
    int32_t ret = encode_request_into(sess, &sess->xchgreq, &sess->xchgfrm, cmd, report);
    if (ret < 0) {
        return ret;
    }
    *stage = 1;
    uint8_t pdu[AUTH_PDU_MAX];
    uint32_t length = 0;
    ret = transaction_into(sess, sess->xchgfrm, nullptr, pdu, &length);
    if (ret < 0) {
        return ret;
    }
    *stage = 2;
    return take_exchange_answer(sess, pdu, length, strict_seq);
}

// Logged in, and not in the middle of logging in again.
bool ready_for_exchange(AuthSess *sess) {
    int32_t state = sess->state.load();
    return (state == SESS_STATE_READY || state == SESS_STATE_ALIVE ||
            state == SESS_STATE_ALIVE_ERROR) &&
           logged_in(sess);
}

// An exchange of a local interface: refused at once (-106) while the session is not logged
// in, since no server would take it; the caller answers with its failure status.
int32_t local_exchange(AuthSess *sess, uint32_t cmd, int32_t *stage) {
    if (!ready_for_exchange(sess)) {
        *stage = 1;
        AUTH_LOG(sess->mgmt, LOG_WARNING, LOGINFO_TRACE,
                 "request %u not sent: the session is not logged in (%s).", cmd,
                 auth_sess_state(sess));
        return kNotLoggedIn;
    }
    return run_exchange(sess, cmd, nullptr, true, stage);
}

// Keep-alive by transaction or by datagram, built from report (the port's record as it is
// when null); xchgcs held.
int32_t alive_tcp_with(AuthSess *sess, const PlayReport *report) {
    int32_t stage = 0;
    return run_exchange(sess, AUTH_ALIVE_REQ, report, false, &stage);
}

int32_t alive_udp_with(AuthSess *sess, const PlayReport *report) {
    int32_t ret = encode_request(sess, AUTH_ALIVE_REQ, report);
    if (ret < 0) {
        return ret;
    }
    // Here 0 means that the datagram has been sent. The answer comes in later through
    // auth_sess_recv, and its absence is noticed by the check timer.
    return auth_sess_send(sess, 0);
}

}  // namespace

// Building and releasing.

AuthSess *auth_sess_init(AuthMgmt *mgmt) {
    if (mgmt == nullptr) {
        return nullptr;
    }
    void *mem = SESS_ALLOC(static_cast<int64_t>(sizeof(AuthSess)));
    if (mem == nullptr) {
        return nullptr;
    }
    // The zero-filled block holds no live objects yet: start the record's lifetime here so
    // its atomic words are proper objects, all zero.
    AuthSess *sess = new (mem) AuthSess();
    sess->mgmt = mgmt;
    sess->server_index = -1;
    sess->alive_tcp = static_cast<int32_t>(mgmt->alive_tcp);
    InitializeCriticalSection(&sess->reqcs);
    InitializeCriticalSection(&sess->rescs);
    InitializeCriticalSection(&sess->pducs);
    InitializeCriticalSection(&sess->probecs);
    InitializeCriticalSection(&sess->devcs);
    InitializeCriticalSection(&sess->xchgcs);
    InitializeCriticalSection(&sess->timercs);
    sess->started = now();
    sess->reqfrm = createFrame(kFrameSize);
    sess->resfrm = createFrame(kFrameSize);
    sess->xchgfrm = createFrame(kFrameSize);
    emptyFrame(sess->reqfrm);
    emptyFrame(sess->resfrm);
    emptyFrame(sess->xchgfrm);
    auth_pdu_init(&sess->reqpdu, mgmt);
    auth_pdu_init(&sess->respdu, mgmt);
    auth_pdu_init(&sess->xchgreq, mgmt);
    auth_pdu_init(&sess->xchgres, mgmt);
    if (sess->reqfrm == nullptr || sess->resfrm == nullptr || sess->xchgfrm == nullptr) {
        auth_sess_clean(sess);
        return nullptr;
    }

    arm_check(sess, kFirstTickMs);
    if (sess->check_timer == nullptr) {
        SESS_ERROR(mgmt, "start check timer failed.");
        auth_sess_clean(sess);
        return nullptr;
    }
    arm_restart(sess, false);
    return sess;
}

int32_t auth_sess_clean(AuthSess *sess) {
    if (int32_t bad = check_sess(sess)) {
        return bad;
    }
    AuthMgmt *mgmt = sess->mgmt;
    stop_restart(sess);
    stop_check(sess);
    // A callback that passed the clean tag before it was set may still be inside: let it
    // leave before the record goes.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kCleanWaitMs);
    while (auth_pump_busy() > 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    stop_restart(sess);
    stop_check(sess);
    {
        CsGuard g(&sess->reqcs);
        drop_tcp_dev_locked(sess);
        if (sess->udp_dev != nullptr) {
            RemoveDevice(sess->udp_dev);
        }
        sess->udp_dev = nullptr;
        sess->udp_dev_id = 0;
    }
    {
        // Probe connections still pending would otherwise outlive the engine with their
        // sockets open.
        CsGuard g(&sess->probecs);
        for (int32_t i = 0; mgmt->entry_node != nullptr && i < mgmt->entry_count; ++i) {
            AuthNode *node = &mgmt->entry_node[i];
            if (node->pdev != nullptr) {
                RemoveDevice(node->pdev);
                node->pdev = nullptr;
            }
            node->devid = 0;
        }
    }
    DeleteCriticalSection(&sess->reqcs);
    DeleteCriticalSection(&sess->rescs);
    DeleteCriticalSection(&sess->pducs);
    DeleteCriticalSection(&sess->probecs);
    DeleteCriticalSection(&sess->devcs);
    DeleteCriticalSection(&sess->xchgcs);
    DeleteCriticalSection(&sess->timercs);
    deleteFrame(&sess->reqfrm);
    deleteFrame(&sess->resfrm);
    deleteFrame(&sess->xchgfrm);
    sess->~AuthSess();
    SESS_FREE(sess);
    SESS_DEBUG(mgmt, "ok.");
    return 0;
}

// The timer.

int32_t auth_sess_timer(AuthSess *sess, int32_t cmd) {
    if (int32_t bad = check_sess(sess)) {
        return bad;
    }
    AuthMgmt *mgmt = sess->mgmt;
    if (cmd == SESS_TIMER_RESTART) {
        stop_restart(sess);
        if (!logged_in(sess)) {
            restart_daemon(mgmt);
        }
        return 0;
    }
    if (cmd != SESS_TIMER_CHECK) {
        return 0;
    }
    stop_check(sess);
    time_t t = now();
    long run = static_cast<long>(t - sess->started);
    SESS_DEBUG(mgmt, "session state: %s, total run time: %d:%d:%d.", auth_sess_state(sess),
               static_cast<int>(run / 3600), static_cast<int>(run % 3600 / 60),
               static_cast<int>(run % 60));

    long wait = 0;
    int32_t ret = 0;
    switch (sess->state.load()) {
        case SESS_STATE_INIT:
            ret = auth_sess_probe(sess);
            break;
        case SESS_STATE_PROBE:
            wait = static_cast<long>(sess->probe_start + kConnectTimeout - t);
            if (wait < 1) {
                ret = auth_sess_probe_error(sess);
            }
            break;
        case SESS_STATE_PROBE_ERROR:
            wait = static_cast<long>(sess->probe_end + kProbeRetry - t);
            if (wait < 1) {
                ret = auth_sess_probe(sess);
            }
            break;
        case SESS_STATE_REDIRECT:
            wait = static_cast<long>(sess->redirect_start + kConnectTimeout - t);
            if (wait < 1) {
                ret = auth_sess_redirect_error(sess);
            }
            break;
        case SESS_STATE_REDIRECT_ERROR: {
            int32_t edges;
            {
                CsGuard g(&sess->probecs);
                edges = mgmt->edge_count;
            }
            if (sess->redirect_fail < edges) {
                ret = auth_sess_redirect(sess);
            } else {
                wait = static_cast<long>(sess->redirect_end + kRedirectPause - t);
                if (wait < 1) {
                    sess->redirect_fail = 0;
                    ret = auth_sess_redirect(sess);
                }
            }
            break;
        }
        case SESS_STATE_REGISTER:
            wait = static_cast<long>(sess->register_start + kAnswerTimeout - t);
            if (wait < 1) {
                ret = auth_sess_register_error(sess);
            }
            break;
        case SESS_STATE_REGISTER_ERROR:
            if (sess->register_fail <= 0 || sess->register_fail > kBackoffMaxCount) {
                sess->register_fail = 1;
            }
            wait = static_cast<long>(sess->register_end + kBackoffStep * sess->register_fail - t);
            if (wait < 1) {
                ret = auth_sess_register(sess);
                if (ret < 0) {
                    SESS_ERROR(mgmt, "register error, return(%d).", ret);
                    auth_sess_register_error(sess);
                }
            }
            break;
        case SESS_STATE_LOGIN:
            wait = static_cast<long>(sess->login_start + kAnswerTimeout - t);
            if (wait < 1) {
                ret = auth_sess_login_error(sess);
            }
            break;
        case SESS_STATE_LOGIN_ERROR:
            if (sess->login_fail <= 0 || sess->login_fail > kBackoffMaxCount) {
                sess->login_fail = 1;
            }
            wait = static_cast<long>(sess->login_end + kBackoffStep * sess->login_fail - t);
            if (wait < 1) {
                ret = login_or_error(sess);
            }
            break;
        case SESS_STATE_READY:
            wait = static_cast<long>(sess->alive_end + kAliveInterval - t);
            if (wait < 1) {
                ret = auth_sess_alive(sess);
            }
            break;
        case SESS_STATE_ALIVE:
            wait = static_cast<long>(sess->alive_start + kAnswerTimeout - t);
            if (wait < 1) {
                ret = auth_sess_alive_error(sess);
            }
            break;
        case SESS_STATE_ALIVE_ERROR:
            if (sess->alive_fail < kAliveFailMax) {
                ret = auth_sess_alive(sess);
            } else if (sess->alive_tcp == 1) {
                SESS_ERROR(mgmt, "alive fail count reach maximum, try to login again.");
                sess->alive_tcp = static_cast<int32_t>(mgmt->alive_tcp);
                sess->alive_fail = 0;
                {
                    CsGuard g(&sess->reqcs);
                    mgmt->sid = 0;
                }
                ret = login_or_error(sess);
            } else {
                SESS_ERROR(mgmt, "alive fail count reach maximum, use tcp for keep-alive.");
                sess->alive_tcp = 1;
                sess->alive_fail = 0;
                ret = auth_sess_alive(sess);
            }
            break;
        default:
            break;
    }
    if (wait > 0) {
        SESS_DEBUG(mgmt, "wait another %d seconds.", static_cast<int>(wait));
        arm_check(sess, static_cast<int32_t>(wait * 1000));
    }
    return ret;
}

// Connecting.

int32_t auth_sess_reconnect(AuthSess *sess) {
    if (int32_t bad = check_sess(sess)) {
        return bad;
    }
    AuthMgmt *mgmt = sess->mgmt;
    {
        CsGuard g(&sess->reqcs);
        drop_tcp_dev_locked(sess);
    }
    {
        CsGuard g(&sess->probecs);
        if (int32_t ret = choose_server_locked(sess)) {
            return ret;
        }
    }
    Server server = current_server(sess);
    for (int32_t attempt = 0; attempt < kConnectAttempts; ++attempt) {
        if (is_clean_tag()) {
            return -7;  // a teardown waits for no name server
        }
        uint32_t id = next_devid(sess);
        APP_LOG(LOG_DEBUG, "start to connect ...");
        SESS_DEBUG(mgmt, "connect %s:%d, waiting...", log_escape(server.name).c_str(),
                   server.tcp_port);
        int32_t retval = -1;
        void *dev;
        {
            // Held across the call, so that a completion on another worker finds the new
            // id and device in place, and records its outcome after the pending one.
            CsGuard g(&sess->reqcs);
            sess->tcp_dev_id = id;
            dev = ConnectRemote2(mgmt->pcore, server.name, server.tcp_port, id_para(id), &retval,
                                 auth_pump, mgmt);
            sess->tcp_dev = dev;
            if (dev != nullptr && retval < 0) {
                diagnose_rt_server(diag(), "%s",
                                   diagnose_rt_server_format(kDiagFailed, code_text(10006)));
            }
        }
        if (dev != nullptr && retval >= 0) {
            return auth_sess_get_connected(sess, dev, id);
        }
        if (dev != nullptr) {
            arm_check(sess, kReconnectWaitMs);
            return 0;
        }
        SESS_ERROR(mgmt, "ConnectRemote2 return NULL. ret = %d ", retval);
    }
    {
        CsGuard g(&sess->reqcs);
        sess->tcp_dev_id = 0;
    }
    diagnose_rt_server(diag(), "%s", diagnose_rt_server_format(kDiagFailed, code_text(10006)));
    return -7;
}

int32_t auth_sess_get_connected(AuthSess *sess, void *dev, uint32_t devid) {
    if (int32_t bad = check_sess(sess)) {
        return bad;
    }
    AuthMgmt *mgmt = sess->mgmt;
    if (devid == 0) {
        return -3;
    }
    AuthNode *node = nullptr;
    int32_t index = -1;
    bool won = false;
    {
        CsGuard g(&sess->probecs);
        for (int32_t i = 0; mgmt->entry_node != nullptr && i < mgmt->entry_count; ++i) {
            if (mgmt->entry_node[i].devid == devid) {
                node = &mgmt->entry_node[i];
                index = i;
                node->conn_end = now();
                node->conn_time = static_cast<int32_t>(node->conn_end - node->conn_start);
                break;
            }
        }
    }
    if (node != nullptr) {
        int32_t cost;
        {
            CsGuard g(&sess->probecs);
            cost = node->conn_time;
        }
        SESS_DEBUG(mgmt, "entry connect %s:%d ok, time cost: %d seconds.",
                   log_escape(node->name).c_str(), node->tcp_port, cost);
        CsGuard q(&sess->reqcs);
        CsGuard g(&sess->probecs);
        // Recorded under probecs, where the probe looks before it records its pending state.
        diagnose_es_server(diag(), diagnose_es_server_format(kDiagOk, code_text(10001), "%s", ""));
        if (sess->probed == 1) {
            SESS_DEBUG(mgmt, "entry connect %s:%d close.", log_escape(node->name).c_str(),
                       node->tcp_port);
            RemoveDevice(dev);
            node->pdev = nullptr;
            node->devid = 0;
            return 0;
        }
        sess->probed = 1;
        sess->server_index = index;
        // The device is the session's now; the node no longer holds it.
        node->pdev = nullptr;
        if (sess->tcp_dev != nullptr && sess->tcp_dev != dev) {
            RemoveDevice(sess->tcp_dev);
        }
        sess->tcp_dev = dev;
        sess->tcp_dev_id = devid;
        sess->connected = 1;
        won = true;
    } else {
        CsGuard q(&sess->reqcs);
        if (devid != sess->tcp_dev_id) {
            AUTH_LOG(mgmt, LOG_DEBUG, LOGINFO_ERROR, "UNEXPECTED connection close.");
            {
                CsGuard g(&sess->probecs);
                forget_probe_device_locked(sess, dev);
            }
            RemoveDevice(dev);
            diagnose_rt_server(diag(), "%s",
                               diagnose_rt_server_format(kDiagFailed, code_text(10007)));
            return 0;
        }
        Server server = current_server(sess);
        SESS_DEBUG(mgmt, "edge connect %s:%d ok.", log_escape(server.name).c_str(),
                   server.tcp_port);
        sess->tcp_dev = dev;
        sess->connected = 1;
        diagnose_rt_server(diag(), "%s", diagnose_rt_server_format(kDiagOk, code_text(10005)));
    }
    if (won && sess->state == SESS_STATE_INIT) {
        // A reset ran while this probe connection completed: the probe it starts finds the
        // winner and leaves the session to this completion.
        return auth_sess_probe_ok(sess);
    }
    return continue_connected(sess);
}

int32_t auth_sess_connfail(AuthSess *sess, void *dev) {
    if (int32_t bad = check_sess(sess)) {
        return bad;
    }
    {
        // reqcs and probecs are held together over the whole reset, so no other worker sees the
        // device gone while probed and the state still describe the old connection.
        CsGuard q(&sess->reqcs);
        bool known = false;
        if (dev != nullptr && sess->tcp_dev == dev) {
            sess->tcp_dev = nullptr;
            sess->tcp_dev_id = 0;
            sess->connected = 0;
            known = true;
        }
        CsGuard g(&sess->probecs);
        if (dev != nullptr && forget_probe_device_locked(sess, dev)) {
            known = true;
        }
        if (!known) {
            // The engine reports a failure again until the removal has run: the first
            // report removed the device and reset the session already.
            return 0;
        }
        // A reset session probes anew: the entry server that won before is not kept.
        sess->probed = 0;
        sess->state = SESS_STATE_INIT;
        RemoveDevice(dev);
    }
    // A server that refuses at once (an entry server, or the edge a redirect names, after
    // which the entry server is asked again) would otherwise be connected to in a tight
    // loop, and each refusal logged and uploaded: the probe comes no sooner than the probe
    // back-off after the one before. Connections still pending keep their chance meanwhile.
    long wait = static_cast<long>(sess->probe_start + kProbeRetry - now());
    if (wait > 0) {
        arm_check(sess, static_cast<int32_t>(wait * 1000));
        return 0;
    }
    return auth_sess_timer(sess, SESS_TIMER_CHECK);
}

// Probing the entry servers.

int32_t auth_sess_probe(AuthSess *sess) {
    if (int32_t bad = check_sess(sess)) {
        return bad;
    }
    AuthMgmt *mgmt = sess->mgmt;
    {
        CsGuard g(&sess->probecs);
        if (sess->probed != 0) {
            // An entry server has won since the session was reset; its completion carries
            // the session on.
            return 0;
        }
        sess->probe_start = now();
        sess->state = SESS_STATE_PROBE;
    }
    int32_t count = mgmt->entry_node != nullptr ? mgmt->entry_count : 0;
    int32_t failed = 0;
    int32_t retval = -1;
    for (int32_t i = 0; i < count; ++i) {
        AuthNode *node = &mgmt->entry_node[i];
        {
            CsGuard g(&sess->probecs);
            if (sess->probed != 0) {
                break;
            }
        }
        bool pending = false;
        for (int32_t attempt = 0; attempt < kConnectAttempts && !pending; ++attempt) {
            if (is_clean_tag()) {
                // Each connect may first wait on the name server: a teardown does not.
                return 0;
            }
            uint32_t id = next_devid(sess);
            SESS_DEBUG(mgmt, "connect %s:%d, waiting...", log_escape(node->name).c_str(),
                       node->tcp_port);
            void *dev;
            {
                // Held across the call, so that a completion on another worker finds the
                // node's new id and device in place.
                CsGuard g(&sess->probecs);
                // An attempt of an earlier probe that is still pending gives way to this one.
                if (node->pdev != nullptr) {
                    RemoveDevice(node->pdev);
                    node->pdev = nullptr;
                }
                node->devid = id;
                node->conn_start = now();
                dev = ConnectRemote2(mgmt->pcore, node->name, node->tcp_port, id_para(id), &retval,
                                     auth_pump, mgmt);
                node->pdev = dev;
            }
            if (dev != nullptr && retval >= 0) {
                auth_sess_get_connected(sess, dev, id);
                return 0;
            }
            if (dev != nullptr) {
                pending = true;
            } else {
                SESS_ERROR(mgmt, "ConnectRemote2 return NULL. ret = %d ", retval);
            }
        }
        if (!pending) {
            ++failed;
        }
    }
    if (is_clean_tag()) {
        return 0;
    }
    {
        // A connection of this probe may already have completed on another worker and
        // recorded its success, which the pending state must not overwrite.
        CsGuard g(&sess->probecs);
        if (sess->probed != 1) {
            diagnose_es_server(
                diag(), diagnose_es_server_format(kDiagFailed, code_text(10002), "ret=%d", retval));
        }
    }
    if (failed == count) {
        auth_sess_probe_error(sess);
        return -4;
    }
    CsGuard g(&sess->probecs);
    if (sess->probed == 1) {
        return 0;
    }
    if (sess->state != SESS_STATE_PROBE) {
        // A connection of this probe failed meanwhile: its reset has armed the timer for
        // the next probe, which a 1 s tick must not bring forward.
        return 0;
    }
    SESS_DEBUG(mgmt, "connect waiting 1 seconds... ret = %d ", retval);
    arm_check(sess, kProbeWaitMs);
    return 0;
}

int32_t auth_sess_probe_ok(AuthSess *sess) {
    if (int32_t bad = check_sess(sess)) {
        return bad;
    }
    AuthMgmt *mgmt = sess->mgmt;
    sess->probe_end = now();
    {
        // The winner's data is copied from its node in one hold, so current_server does not hand
        // out the name of one server with the address of another.
        CsGuard g(&sess->probecs);
        int32_t i = sess->server_index;
        if (mgmt->entry_node != nullptr && i >= 0 && i < mgmt->entry_count) {
            const AuthNode *node = &mgmt->entry_node[i];
            snprintf(sess->server_name, sizeof(sess->server_name), "%s", node->name);
            sess->server_ip = node->ip;
            sess->server_tcp_port = node->tcp_port;
            sess->server_type = node->type;
        }
    }
    SESS_DEBUG(mgmt, "probe ok.");
    // The state can return to probing after a redirect, when an edge connection has failed; the
    // success is then recorded for the server contact that follows a redirect.
    if (sess->redirected == 1) {
        diagnose_rt_server(diag(), "%s", diagnose_rt_server_format(kDiagOk, code_text(10005)));
    } else {
        diagnose_es_server(diag(), diagnose_es_server_format(kDiagOk, code_text(10001), "%s", ""));
    }
    return auth_sess_access(sess);
}

int32_t auth_sess_probe_error(AuthSess *sess) {
    if (int32_t bad = check_sess(sess)) {
        return bad;
    }
    AuthMgmt *mgmt = sess->mgmt;
    if (is_clean_tag()) {
        return 0;
    }
    sess->probe_end = now();
    sess->state = SESS_STATE_PROBE_ERROR;
    int32_t fails = ++sess->probe_fail;
    SESS_ERROR(mgmt, "probe fail count: %d, try later.", fails);
    arm_check(sess, kImmediateMs);
    return 0;
}

int32_t auth_sess_access(AuthSess *sess) {
    if (int32_t bad = check_sess(sess)) {
        return bad;
    }
    AuthMgmt *mgmt = sess->mgmt;
    uint64_t uid;
    {
        CsGuard g(&sess->reqcs);
        uid = mgmt->uid;
    }
    // Without a uid the registration comes first, and auth_sess_register_ok goes on to the login.
    // With one, the registration is skipped for good, since the login just needs the stored uid.
    if (uid == 0) {
        int32_t ret = auth_sess_register(sess);
        if (ret < 0) {
            SESS_ERROR(mgmt, "register error, return(%d).", ret);
            auth_sess_register_error(sess);
        }
        return ret;
    }
    // Without a session id the login is due. With one, a probe or redirect has run while
    // logged in (a reset after a failed connection, a redirect answer to a later request):
    // nothing else would take the session back to READY, so it logs in again.
    return login_or_error(sess);
}

// Redirect.

int32_t auth_sess_redirect(AuthSess *sess) {
    if (int32_t bad = check_sess(sess)) {
        return bad;
    }
    AuthMgmt *mgmt = sess->mgmt;
    sess->redirect_start = now();
    sess->state = SESS_STATE_REDIRECT;
    if (sess->redirected == 0) {
        sess->redirected = 1;
        int32_t edges;
        {
            CsGuard g(&sess->probecs);
            sess->server_index = -1;
            edges = mgmt->edge_node != nullptr ? mgmt->edge_count : 0;
            for (int32_t i = 0; i < edges; ++i) {
                const AuthNode *node = &mgmt->edge_node[i];
                SESS_DEBUG(mgmt, "edge node name: %s, tcp port: %u, udp port: %u, http port: %u",
                           log_escape(node->name).c_str(), node->tcp_port, node->udp_port,
                           node->http_port);
            }
        }
        if (edges < 1) {
            diagnose_es_redirect(diag(), "%s",
                                 diagnose_es_redirect_format(kDiagFailed, code_text(10004)));
        } else {
            diagnose_es_redirect(diag(), "%s",
                                 diagnose_es_redirect_format(kDiagOk, code_text(10003)));
        }
    }
    int32_t ret = auth_sess_reconnect(sess);
    if (ret < 0) {
        auth_sess_redirect_error(sess);
        return ret;
    }
    return 0;
}

int32_t auth_sess_redirect_ok(AuthSess *sess) {
    if (int32_t bad = check_sess(sess)) {
        return bad;
    }
    AuthMgmt *mgmt = sess->mgmt;
    sess->redirect_end = now();
    SESS_DEBUG(mgmt, "redirect ok.");
    diagnose_es_server(diag(), diagnose_es_server_format(kDiagOk, code_text(10001), "%s", ""));
    return auth_sess_access(sess);
}

int32_t auth_sess_redirect_error(AuthSess *sess) {
    if (int32_t bad = check_sess(sess)) {
        return bad;
    }
    AuthMgmt *mgmt = sess->mgmt;
    sess->redirect_end = now();
    sess->state = SESS_STATE_REDIRECT_ERROR;
    int32_t fails = ++sess->redirect_fail;
    AUTH_LOG(mgmt, LOG_ERROR, LOGINFO_TRACE, "redirect fail count: %d, try later.", fails);
    arm_check(sess, kErrorTickMs);
    return 0;
}

// Registration.

int32_t auth_sess_register(AuthSess *sess) {
    if (int32_t bad = check_sess(sess)) {
        return bad;
    }
    sess->register_start = now();
    sess->state = SESS_STATE_REGISTER;
    int32_t ret = auth_sess_pdu_encode(sess, AUTH_REGISTER_REQ);
    if (ret != 0) {
        diagnose_rt_regist(
            diag(), diagnose_rt_regist_format(kDiagFailed, code_text(10009), " ret=%d", ret));
    } else {
        ret = auth_sess_send(sess, 1);
    }
    arm_check(sess, kRequestTickMs);
    return ret;
}

int32_t auth_sess_register_ok(AuthSess *sess) {
    if (int32_t bad = check_sess(sess)) {
        return bad;
    }
    AuthMgmt *mgmt = sess->mgmt;
    sess->register_end = now();
    // A success starts the back-off anew, so a later failure waits 3 s again. The login follows
    // directly on the same connection if it is still up.
    sess->register_fail = 0;
    uint64_t uid;
    {
        CsGuard g(&sess->reqcs);
        uid = mgmt->uid;
    }
    SESS_DEBUG(mgmt, "register ok, uid: %llu.", static_cast<unsigned long long>(uid));
    diagnose_rt_regist(diag(), diagnose_rt_regist_format(kDiagOk, code_text(10008), "%s", ""));
    return login_or_error(sess);
}

int32_t auth_sess_register_error(AuthSess *sess) {
    if (int32_t bad = check_sess(sess)) {
        return bad;
    }
    AuthMgmt *mgmt = sess->mgmt;
    sess->register_end = now();
    sess->state = SESS_STATE_REGISTER_ERROR;
    int32_t fails = ++sess->register_fail;
    AUTH_LOG(mgmt, LOG_ERROR, LOGINFO_TRACE, "register fail count: %d, try later.", fails);
    arm_check(sess, kErrorTickMs);
    return 0;
}

// Login.

int32_t auth_sess_login(AuthSess *sess) {
    if (int32_t bad = check_sess(sess)) {
        return bad;
    }
    AuthMgmt *mgmt = sess->mgmt;
    uint64_t uid;
    {
        CsGuard g(&sess->reqcs);
        mgmt->sid = 0;
        uid = mgmt->uid;
    }
    stop_check(sess);
    sess->login_start = now();
    sess->state = SESS_STATE_LOGIN;
    int32_t ret = auth_sess_pdu_encode(sess, AUTH_LOGIN_REQ);
    if (ret == 0) {
        SESS_DEBUG(mgmt, "AUTH_LOGIN_REQ. uid=%llu", static_cast<unsigned long long>(uid));
        ret = auth_sess_send(sess, 1);
    } else {
        diagnose_rt_login(diag(),
                          diagnose_rt_login_format(kDiagFailed, code_text(10012), "ret=%d", ret));
    }
    arm_check(sess, kRequestTickMs);
    return ret;
}

int32_t auth_sess_login_ok(AuthSess *sess) {
    if (int32_t bad = check_sess(sess)) {
        return bad;
    }
    AuthMgmt *mgmt = sess->mgmt;
    time_t t = now();
    sess->login_end = t;
    sess->alive_end = t;
    // The times first: a tick in between must find them in place for the state it reads.
    sess->state = SESS_STATE_READY;
    uint64_t sid;
    uint32_t balance;
    {
        CsGuard g(&sess->reqcs);
        if (sess->tcp_dev != nullptr) {
            Server server = current_server(sess);
            SESS_DEBUG(mgmt, "edge connect %s:%d close.", log_escape(server.name).c_str(),
                       server.tcp_port);
        }
        drop_tcp_dev_locked(sess);
        sid = mgmt->sid;
        balance = mgmt->balance;
    }
    sess->login_fail = 0;
    SESS_DEBUG(mgmt, "login ok, sid: %llu, balance: %u.", static_cast<unsigned long long>(sid),
               balance);
    diagnose_rt_login(diag(), diagnose_rt_login_format(kDiagOk, code_text(10014), "%s", ""));
    arm_check(sess, kAliveIntervalMs);
    return 0;
}

int32_t auth_sess_login_error(AuthSess *sess) {
    if (int32_t bad = check_sess(sess)) {
        return bad;
    }
    AuthMgmt *mgmt = sess->mgmt;
    sess->login_end = now();
    sess->state = SESS_STATE_LOGIN_ERROR;
    int32_t fails = ++sess->login_fail;
    AUTH_LOG(mgmt, LOG_ERROR, LOGINFO_TRACE, "login fail count: %d, try later.", fails);
    arm_check(sess, kErrorTickMs);
    arm_restart(sess, true);
    return 0;
}

// Decoded answers.

int32_t auth_sess_redirect_decode(AuthSess *sess) {
    if (int32_t bad = check_sess(sess)) {
        return bad;
    }
    AuthMgmt *mgmt = sess->mgmt;
    uint32_t status = sess->res_status;
    if (status != 0) {
        SESS_ERROR(mgmt, "response status(%d): %s.", static_cast<int>(status), status_text(status));
        // A refused redirect is answered by trying the next server of the list in use, and that
        // result becomes the result of the decoding.
        return auth_sess_reconnect(sess);
    }
    // The result is not passed on, because auth_sess_redirect has already counted a failure and
    // armed the retry itself.
    auth_sess_redirect(sess);
    return 0;
}

int32_t auth_sess_register_decode(AuthSess *sess) {
    if (int32_t bad = check_sess(sess)) {
        return bad;
    }
    AuthMgmt *mgmt = sess->mgmt;
    uint32_t status = sess->res_status;
    if (status != 0) {
        SESS_ERROR(mgmt, "response status(%d): %s.", static_cast<int>(status), status_text(status));
        diagnose_rt_regist(diag(), diagnose_rt_regist_format(kDiagFailed, code_text(10010), "%s",
                                                             status_text(status)));
        // The refusal is dealt with completely here, back-off included. 0 tells the caller that
        // the answer was understood, so no second failure is counted.
        auth_sess_register_error(sess);
        return 0;
    }
    const RegisterResp *resp = &sess->respdu.data.register_resp;
    // An answer without a uid leaves the state at REGISTER. No error step runs here; the answer
    // time-out in auth_sess_timer then turns it into a failure and a retry.
    if (resp->uid == 0) {
        SESS_ERROR(mgmt, "assigned uid invalid.");
        return -100;
    }
    {
        CsGuard g(&sess->reqcs);
        // Atomic as well: the log upload reads the uid while lines are written under reqcs,
        // so it cannot take that lock.
        __atomic_store_n(&mgmt->uid, resp->uid, __ATOMIC_RELAXED);
        mgmt->spid = resp->spid;
    }
    // Called after reqcs has been released, as it goes on to build and send the login.
    auth_sess_register_ok(sess);
    return 0;
}

int32_t auth_sess_login_decode(AuthSess *sess) {
    if (int32_t bad = check_sess(sess)) {
        return bad;
    }
    AuthMgmt *mgmt = sess->mgmt;
    uint32_t status = sess->res_status;
    if (status != 0) {
        SESS_ERROR(mgmt, "response status(%d): %s.", static_cast<int>(status), status_text(status));
        diagnose_rt_login(diag(), diagnose_rt_login_format(kDiagFailed, code_text(10013), "%s",
                                                           status_text(status)));
        auth_sess_login_error(sess);
        return 0;
    }
    const LoginResp *resp = &sess->respdu.data.login_resp;
    if (resp->sid == 0) {
        SESS_ERROR(mgmt, "assigned sid invalid.");
        return -100;
    }
    // Checked whole before anything is stored: a refused answer leaves no sid behind that
    // would pass for a login.
    if (resp->epg_url_len >= kUrlField) {
        SESS_ERROR(mgmt, "epg_url_len(%d) invalid.", resp->epg_url_len);
        return -101;
    }
    if (resp->ad_url_len >= kUrlField) {
        SESS_ERROR(mgmt, "ad_url_len(%d) invalid.", resp->ad_url_len);
        return -102;
    }
    char epg_url[sizeof(mgmt->epg_url)];
    {
        CsGuard g(&sess->reqcs);
        mgmt->sid = resp->sid;
        memset(mgmt->epg_url, 0, sizeof(mgmt->epg_url));
        memcpy(mgmt->epg_url, resp->epg_url, resp->epg_url_len);
        memset(mgmt->ad_url, 0, sizeof(mgmt->ad_url));
        memcpy(mgmt->ad_url, resp->ad_url, resp->ad_url_len);
        mgmt->natip = resp->nat_ip;
        mgmt->spid = resp->spid;
        mgmt->balance = resp->balance;
        memcpy(epg_url, mgmt->epg_url, sizeof(epg_url));
    }
    SESS_DEBUG(mgmt, "client public ip: %s, epg url: %s", Dotted(resp->nat_ip).text,
               log_escape(epg_url).c_str());
    auth_sess_login_ok(sess);
    return 0;
}

// Names and texts.

const char *auth_sess_state(AuthSess *sess) {
    if (sess == nullptr) {
        return "";
    }
    // Read once into a local, so the range check and the table access use the same value even
    // while another thread changes the state. A value outside the table gives an empty string.
    int32_t state = sess->state;
    return state >= 0 && state < kStateCount ? kStateNames[state] : "";
}

const char *get_sess_state_description(int32_t state) {
    return state >= 0 && state < kStateCount ? kStateDescriptions[state] : "";
}

const char *auth_sess_res_status(AuthSess *sess) {
    return sess == nullptr ? "UNKNOWN" : status_text(sess->res_status);
}

// Requests and answers.

uint32_t auth_sess_pduid(AuthSess *sess) {
    if (sess == nullptr) {
        return 0;
    }
    CsGuard g(&sess->pducs);
    // Seeding with the same second restarts the same sequence, so a second call within that second
    // would first draw the previous id again. The loop goes on until the value differs from the
    // last one.
    srand(static_cast<unsigned>(now()));
    uint32_t v;
    do {
        auto r1 = static_cast<uint32_t>(rand());
        auto r2 = static_cast<uint32_t>(rand());
        auto r3 = static_cast<uint32_t>(rand());
        // rand() is only sure to deliver 15 bits, so three draws are combined: shifted by 0, 15
        // and 30 they reach all 32 bits.
        v = r1 ^ (r2 << 15) ^ (r3 << 30);
    } while (v == sess->pduid);
    sess->pduid = v;
    return v;
}

int32_t auth_sess_pdu_encode(AuthSess *sess, uint32_t cmd) {
    if (int32_t bad = check_sess(sess)) {
        return bad;
    }
    // With no report given, a keep-alive built this way takes the play data directly from the
    // statistics port's record.
    return encode_request(sess, cmd, nullptr);
}

int32_t auth_sess_send(AuthSess *sess, int32_t tcp) {
    if (int32_t bad = check_sess(sess)) {
        return bad;
    }
    AuthMgmt *mgmt = sess->mgmt;
    if (tcp != 0) {
        {
            CsGuard g(&sess->reqcs);
            if (sess->tcp_dev != nullptr && sess->connected == 1) {
                Server server = current_server(sess);
                int32_t len = frameLength(sess->reqfrm);
                int32_t sent = 0;
                int32_t ret = move_within(GetDeviceFD(sess->tcp_dev), bytePointer(sess->reqfrm),
                                          len, kTxSendMs, &sent, true);
                SESS_DEBUG(mgmt, "tcp send to %s:%d, return(%d).", log_escape(server.name).c_str(),
                           server.tcp_port, ret);
                APP_LOG_OCTET(LOG_DEBUG, bytePointer(sess->reqfrm), 0, len);
                if (ret == len && sent == len && len > 0) {
                    return 0;
                }
                SESS_ERROR(mgmt, "tcp send to %s:%d return(%d).", log_escape(server.name).c_str(),
                           server.tcp_port, ret);
            }
        }
        // The request goes again from the state that completes the new connection.
        return auth_sess_reconnect(sess);
    }
    CsGuard g(&sess->reqcs);
    if (ensure_udp_dev_locked(sess) != 0) {
        return -3;
    }
    Server server = current_server(sess);
    struct sockaddr_in to;
    memset(&to, 0, sizeof(to));
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = server.ip;
    to.sin_port = htons(server.udp_port);
    int32_t len = frameLength(sess->reqfrm);
    ssize_t n =
        sendto(GetDeviceFD(sess->udp_dev), bytePointer(sess->reqfrm), static_cast<size_t>(len), 0,
               reinterpret_cast<struct sockaddr *>(&to), sizeof(to));
    SESS_DEBUG(mgmt, "udp send to %s:%d, return(%d).", Dotted(server.ip).text, server.udp_port,
               static_cast<int>(n));
    APP_LOG_OCTET(LOG_DEBUG, bytePointer(sess->reqfrm), 0, len);
    if (n < len) {
        SESS_ERROR(mgmt, "udp send to %s:%d return(%d).", log_escape(server.name).c_str(),
                   server.udp_port, static_cast<int>(n));
        return -100;
    }
    return 0;
}

int32_t auth_sess_recv(AuthSess *sess, void *dev, uint32_t devid) {
    if (int32_t bad = check_sess(sess)) {
        return bad;
    }
    AuthMgmt *mgmt = sess->mgmt;
    bool is_tcp;
    bool is_udp;
    {
        CsGuard g(&sess->reqcs);
        is_tcp = devid != 0 && devid == sess->tcp_dev_id && dev == sess->tcp_dev;
        is_udp = devid != 0 && devid == sess->udp_dev_id && dev == sess->udp_dev;
    }
    if (is_udp) {
        return recv_udp(sess, dev);
    }
    if (!is_tcp) {
        return recv_junk(sess, dev);
    }
    bool reconnect = false;
    {
        CsGuard g(&sess->rescs);
        int32_t count = 0;
        int32_t before = frameLength(sess->resfrm);
        int32_t ret = frame_tcp_nb_receive(GetDeviceFD(dev), &sess->resfrm, &count);
        if (ret < 0) {
            AUTH_LOG(mgmt, LOG_DEBUG, LOGINFO_ERROR,
                     "tcp recv return(%ld), rcvlen(%ld), connection closed.",
                     static_cast<long>(ret), static_cast<long>(count));
            CsGuard q(&sess->reqcs);
            if (sess->tcp_dev == dev) {
                drop_tcp_dev_locked(sess);
            }
            reconnect = count == 0;
        }
        if (count > 0) {
            Server server = current_server(sess);
            SESS_DEBUG(mgmt, "tcp recv from %s:%d, data length(%ld).",
                       log_escape(server.name).c_str(), server.tcp_port, static_cast<long>(count));
            APP_LOG_OCTET(LOG_DEBUG, bytePointer(sess->resfrm), before, count);
            pdu_decode_locked(sess);
        }
        if (ret < 0) {
            // An ended stream never completes the PDU it left unfinished; kept, those bytes
            // would be taken for the head of the next connection's first answer.
            emptyFrame(sess->resfrm);
        }
    }
    if (reconnect) {
        // A connection that ends while the registration or login waits for its answer
        // fails that request: it goes again after the back-off, on a new connection.
        // Sending it again at once would connect to a server that drops every connection
        // in a tight loop.
        int32_t state = sess->state;
        if (state == SESS_STATE_REGISTER) {
            auth_sess_register_error(sess);
        } else if (state == SESS_STATE_LOGIN) {
            auth_sess_login_error(sess);
        } else {
            auth_sess_reconnect(sess);
        }
    }
    return 0;
}

int32_t auth_sess_pdu_decode(AuthSess *sess) {
    if (int32_t bad = check_sess(sess)) {
        return bad;
    }
    CsGuard g(&sess->rescs);
    return pdu_decode_locked(sess);
}

int32_t auth_sess_transaction(AuthSess *sess) {
    if (int32_t bad = check_sess(sess)) {
        return bad;
    }
    uint8_t pdu[AUTH_PDU_MAX];
    uint32_t length = 0;
    int32_t ret = transaction_into(sess, sess->reqfrm, &sess->reqcs, pdu, &length);
    if (ret < 0) {
        return ret;
    }
    CsGuard g(&sess->rescs);
    emptyFrame(sess->resfrm);
    putnLastBytes(&sess->resfrm, pdu, static_cast<int32_t>(length));
    return 0;
}

time_t auth_sess_now() {
    // 0 stands for "never" in the step times and in a node's conn_end: start at 1.
    return monotonic_sec() + 1;
}

// Keep-alive.

int32_t auth_sess_alive(AuthSess *sess) {
    if (int32_t bad = check_sess(sess)) {
        return bad;
    }
    AuthMgmt *mgmt = sess->mgmt;
    if (!logged_in(sess)) {
        return -3;
    }
    sess->alive_start = now();
    sess->state = SESS_STATE_ALIVE;
    SESS_DEBUG(mgmt, "%s alive request trying...", sess->alive_tcp == 1 ? "tcp" : "udp");
    if (sess->alive_tcp == 0) {
        CsGuard g(&sess->reqcs);
        ensure_udp_dev_locked(sess);
    }
    // The report is taken before the exchange lock: the port's lock ranks before it.
    PlayReport report;
    const PlayReport *carried = take_play_report(mgmt->stat, &report) ? &report : nullptr;
    int32_t ret;
    if (sess->alive_tcp != 0) {
        {
            CsGuard g(&sess->xchgcs);
            ret = alive_tcp_with(sess, carried);
        }
        if (ret >= 0) {
            auth_sess_alive_ok(sess);
        } else {
            SESS_ERROR(mgmt, "auth_sess_alive_tcp return %d.", ret);
            auth_sess_alive_error(sess);
        }
    } else {
        {
            CsGuard g(&sess->xchgcs);
            ret = alive_udp_with(sess, carried);
        }
        if (ret < 0) {
            SESS_ERROR(mgmt, "auth_sess_alive_udp return %d.", ret);
            auth_sess_alive_error(sess);
        } else {
            arm_check(sess, kAliveAnswerMs);
        }
    }
    pass_force_exit(sess);
    return ret;
}

int32_t auth_sess_alive_ok(AuthSess *sess) {
    if (int32_t bad = check_sess(sess)) {
        return bad;
    }
    sess->alive_end = now();
    sess->state = SESS_STATE_READY;
    sess->alive_fail = 0;
    arm_check(sess, kAliveIntervalMs);
    return 0;
}

int32_t auth_sess_alive_error(AuthSess *sess) {
    if (int32_t bad = check_sess(sess)) {
        return bad;
    }
    AuthMgmt *mgmt = sess->mgmt;
    sess->alive_end = now();
    sess->state = SESS_STATE_ALIVE_ERROR;
    int32_t fails = ++sess->alive_fail;
    SESS_ERROR(mgmt, "alive mode: %s, fail count: %d.", sess->alive_tcp == 1 ? "tcp" : "udp",
               fails);
    arm_check(sess, kImmediateMs);
    return 0;
}

int32_t auth_sess_alive_tcp(AuthSess *sess) {
    if (int32_t bad = check_sess(sess)) {
        return bad;
    }
    return alive_tcp_with(sess, nullptr);
}

int32_t auth_sess_alive_udp(AuthSess *sess) {
    if (int32_t bad = check_sess(sess)) {
        return bad;
    }
    return alive_udp_with(sess, nullptr);
}

// The exchanges of the local interfaces.

int32_t auth_sess_playauth(AuthSess *sess) {
    if (int32_t bad = check_sess(sess)) {
        return bad;
    }
    int32_t stage = 0;
    int32_t ret = local_exchange(sess, AUTH_PLAY_AUTH_REQ, &stage);
    static const int32_t kCodes[] = {10016, 10017, 10018};
    if (ret < 0) {
        diagnose_playauth(
            diag(), diagnose_playauth_format(kDiagFailed, code_text(kCodes[stage]), "ret=%d", ret));
        if (ret != kNotLoggedIn && ret != kNotItsAnswer) {
            // The next exchange goes to the next server. Only the choice moves: the
            // session's own connection, if it has one, is left to the session.
            CsGuard g(&sess->probecs);
            choose_server_locked(sess);
        }
        return ret;
    }
    diagnose_playauth(diag(), diagnose_playauth_format(kDiagOk, code_text(10015), "%s", ""));
    return ret;
}

void auth_sess_play_result(AuthSess *sess, int32_t r, uint32_t *res_status, uint16_t *url_len,
                           char *url, size_t cap) {
    *res_status = 0;
    *url_len = 0;
    if (cap > 0) {
        url[0] = '\0';
    }
    if (sess == nullptr || sess->mgmt == nullptr || r < 0 || cap == 0) {
        return;
    }
    const AuthMedia *m = &sess->mgmt->media;
    *res_status = sess->xchg_status;
    *url_len = m->return_url_len;
    snprintf(url, cap, "%.*s", static_cast<int>(sizeof(m->return_url)), m->return_url);
}

int32_t auth_sess_playbgn(AuthSess *sess) {
    if (int32_t bad = check_sess(sess)) {
        return bad;
    }
    int32_t stage = 0;
    int32_t ret = local_exchange(sess, AUTH_PLAY_BEGIN_REQ, &stage);
    return ret < 0 ? ret : 0;
}

int32_t auth_sess_playend(AuthSess *sess) {
    if (int32_t bad = check_sess(sess)) {
        return bad;
    }
    int32_t stage = 0;
    int32_t ret = local_exchange(sess, AUTH_PLAY_END_REQ, &stage);
    return ret < 0 ? ret : 0;
}

int32_t auth_sess_res_info(AuthSess *sess) {
    if (int32_t bad = check_sess(sess)) {
        return bad;
    }
    int32_t stage = 0;
    int32_t ret = local_exchange(sess, AUTH_RES_INFO_REQ, &stage);
    static const int32_t kCodes[] = {10020, 10021, 10022};
    if (ret < 0) {
        diagnose_tcp_proxy(diag(), diagnose_tcp_proxy_format(kDiagFailed, code_text(kCodes[stage]),
                                                             "ret=%d", ret));
        return ret;
    }
    diagnose_tcp_proxy(diag(), diagnose_tcp_proxy_format(kDiagOk, code_text(10019), "%s", ""));
    return ret;
}

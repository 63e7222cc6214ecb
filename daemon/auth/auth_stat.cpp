#include "daemon/auth/auth_stat.h"

#include <arpa/inet.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "base/adif/byteiter.h"
#include "base/adif/memory.h"
#include "base/eprobe/probe.h"
#include "daemon/auth/app_log.h"
#include "daemon/auth/auth_log.h"
#include "daemon/auth/auth_loginfo.h"
#include "daemon/auth/auth_mgmt.h"
#include "daemon/auth/auth_serv.h"
#include "daemon/auth/auth_sess.h"

#define STAT_ALLOC(n) kzalloc_dbg((n), "auth/auth_stat", __LINE__)
#define STAT_FREE(p) kfree_dbg((p), "auth/auth_stat", __LINE__)

namespace {

// Longest handling a teardown waits for: a play begin or end, one exchange.
constexpr int32_t kCleanWaitMs = 30000;
constexpr uint32_t kStatusOk = 0;
constexpr uint32_t kStatusFailed = 1;  // the session call failed; also the forced exit's mark

constexpr int32_t kNoObject = -20;
constexpr int32_t kBadLength = -103;
constexpr int32_t kShortSend = -104;
constexpr int32_t kUnknownCommand = -105;
constexpr int32_t kTooLong = -106;
constexpr int32_t kNoPlayer = -5;
constexpr int32_t kNoticeShort = -100;

// Callbacks of the port running now, socket and watchdog (counted before the clean tag is
// looked at, so that a teardown sees every one that got past it). One context at a time.
std::atomic<int32_t> g_stat_busy{0};

uint32_t now_seconds() {
    return static_cast<uint32_t>(time(nullptr));
}

// Stops the watchdog when one runs and forgets it; rescs held.
void stop_watchdog(AuthStat *stat) {
    if (stat->check_timer != nullptr) {
        StopTimer(stat->check_timer);
        stat->check_timer = nullptr;
    }
}

// Starts the watchdog anew; rescs held. A watchdog that cannot be started leaves the play
// without one.
void restart_watchdog(AuthStat *stat) {
    stop_watchdog(stat);
    stat->check_timer = StartTimer2(stat->mgmt->pcore, STAT_CHECK_PERIOD_MS, STAT_TIMER_CHECK, stat,
                                    auth_stat_pump, stat->mgmt);
}

// Copies the report bytes (everything after the header) into req_data; rescs held.
void store_report(AuthStat *stat) {
    int32_t n = frameLength(stat->resfrm) - STAT_REQ_HEADER_LEN;
    if (n < 0) {
        n = 0;
    }
    memset(stat->req_data, 0, sizeof(stat->req_data));
    stat->req_len = static_cast<uint32_t>(n);
    peeknBytes(stat->resfrm, STAT_REQ_HEADER_LEN, stat->req_data, n);
}

// The watchdog's expiry, from the pump or from auth_stat_timer, whose name its message
// carries; rescs held.
void watchdog_expired(AuthStat *stat, int32_t cmd) {
    if (cmd != STAT_TIMER_CHECK) {
        return;
    }
    stat->play_status = PLAY_STATUS_END;
    auth_log_write(stat->mgmt, LOG_DEBUG, LOGINFO_TRACE, "auth_stat_timer", __LINE__,
                   "Play End, Unexpected Exit.");
    // Inside the timer's own callback the stop does nothing; the engine releases it.
    stop_watchdog(stat);
}

// Passes the stored report to the server with call (auth_sess_playbgn or auth_sess_playend,
// named name) and writes what the answer carries after its header: for an accepted play
// begin the server's deciphered answer body, for an accepted play end status 0; when not
// accepted, status 1 if the call failed, else the server's status. The exchange is held
// until the answer fields are read, so that no other exchange replaces them. rescs held.
void forward_report(AuthStat *stat, AuthSess *sess, int32_t (*call)(AuthSess *), const char *name,
                    ByteIter *ans) {
    CsGuard xchg(&sess->xchgcs);
    int32_t r = call(sess);
    uint32_t res = r < 0 ? 0 : sess->xchg_status;
    if (r < 0 || res != 0) {
        auth_log_write(stat->mgmt, LOG_ERROR, LOGINFO_ERROR, "auth_stat_decode", __LINE__,
                       "%s return(%d), status: %u.", name, static_cast<int>(r),
                       static_cast<unsigned>(res));
        iter_set_uint32BE(ans, r < 0 ? kStatusFailed : res);
    } else if (call != auth_sess_playbgn) {
        iter_set_uint32BE(ans, kStatusOk);
    } else if (stat->resp_data != nullptr) {
        iter_set_bytes(ans, stat->resp_data, static_cast<int32_t>(stat->resp_data_len));
    }
}

// The answer header: length, command, sequence, version 1, the daemon's time.
void answer_begin(ByteIter *it, uint8_t *buf, uint32_t command, uint32_t sequence) {
    local_answer_begin(it, buf, command, sequence);
    iter_set_uint32BE(it, now_seconds());
}

}  // namespace

AuthStat *auth_stat_init(AuthMgmt *mgmt) {
    if (mgmt == nullptr) {
        return nullptr;
    }
    auto *stat = static_cast<AuthStat *>(STAT_ALLOC(static_cast<int64_t>(sizeof(AuthStat))));
    if (stat == nullptr) {
        return nullptr;
    }
    stat->mgmt = mgmt;
    if (!local_port_parts(&stat->rescs, &stat->resfrm)) {
        STAT_FREE(stat);
        return nullptr;
    }
    // The port answers only the box's own player, so it listens on the loopback address
    // alone: a datagram from the home network never reaches the daemon, let alone its log.
    char local[INET_ADDRSTRLEN];
    local_addr_text(mgmt->localhost, local, sizeof(local));
    int32_t retval = -1;
    errno = 0;  // a failure that sets no errno is told apart from a stale one
    stat->listen_dev =
        ListenUDP3(mgmt->pcore, local, mgmt->local_stat_port, stat, &retval, auth_stat_pump, mgmt);
    if (stat->listen_dev == nullptr) {
        const int err = errno;  // the logging below may overwrite it
        AUTH_LOG(mgmt, LOG_ERROR, LOGINFO_ERROR, "local udp port:%u listen failure.",
                 static_cast<unsigned>(mgmt->local_stat_port));
        AUTH_LOG(mgmt, LOG_ERROR, LOGINFO_ERROR, "cannot bind udp %s:%u: %s.", local,
                 static_cast<unsigned>(mgmt->local_stat_port),
                 err != 0 ? strerror(err) : "no reason given");
        local_port_release(nullptr, &g_stat_busy, 0, &stat->rescs, &stat->resfrm);
        STAT_FREE(stat);
        return nullptr;
    }
    AUTH_LOG(mgmt, LOG_DEBUG, LOGINFO_TRACE, "local udp port:%u listen ok.",
             static_cast<unsigned>(mgmt->local_stat_port));
    return stat;
}

int32_t auth_stat_clean(AuthStat *stat) {
    if (stat == nullptr) {
        return -1;
    }
    AuthMgmt *mgmt = stat->mgmt;
    if (mgmt == nullptr) {
        return -2;
    }
    {
        CsGuard guard(&stat->rescs);
        stop_watchdog(stat);
    }
    local_port_release(stat->listen_dev, &g_stat_busy, kCleanWaitMs, &stat->rescs, &stat->resfrm);
    STAT_FREE(stat);
    AUTH_LOG(mgmt, LOG_DEBUG, LOGINFO_TRACE, "ok.");
    return 0;
}

int32_t auth_stat_pump(void *vmgmt, void *vobj, int32_t event, int32_t fdtype) {
    (void)fdtype;
    LocalBusyMark busy(&g_stat_busy);
    if (is_clean_tag()) {
        return 0;
    }
    auto *mgmt = static_cast<AuthMgmt *>(vmgmt);
    if (mgmt == nullptr) {
        return -1;
    }
    if (event == IOE_READ) {
        auto *stat = static_cast<AuthStat *>(GetDevicePara(vobj));
        if (stat == nullptr) {
            AUTH_LOG(mgmt, LOG_DEBUG, LOGINFO_ERROR, "IOE_READ, but object not exist.");
            return kNoObject;
        }
        auth_stat_recv(stat);
        return 0;
    }
    if (event == IOE_TIMEOUT) {
        int32_t cmd = GetTimeoutCmd(vobj);
        auto *stat = static_cast<AuthStat *>(GetTimeoutPara(vobj));
        if (stat == nullptr) {
            AUTH_LOG(mgmt, LOG_DEBUG, LOGINFO_ERROR, "IOE_TIMEOUT, but object not exist.");
            return kNoObject;
        }
        CsGuard guard(&stat->rescs);
        // A begin or alive handled while this expiry waited for rescs has started a new
        // watchdog (the stop could not cancel one already firing): this expiry is stale.
        if (vobj != stat->check_timer) {
            return 0;
        }
        watchdog_expired(stat, cmd);
        return 0;
    }
    return 0;
}

int32_t auth_stat_recv(AuthStat *stat) {
    if (stat == nullptr) {
        return -1;
    }
    AuthMgmt *mgmt = stat->mgmt;
    if (mgmt == nullptr) {
        return -2;
    }
    if (stat->listen_dev == nullptr) {
        return -3;
    }
    int fd = GetDeviceFD(stat->listen_dev);
    for (;;) {
        LocalDatagram dg;
        {
            // The size asked for is that of the datagram at the head of the queue: another
            // worker taking that one between the question and the read would leave a longer
            // one to be cut to the smaller buffer.
            CsGuard guard(&stat->rescs);
            local_udp_read(fd, &dg);
        }
        if (dg.len <= 0) {
            return 0;
        }
        // The player runs on the box: a report from elsewhere is not taken, and its sender
        // never becomes the peer that a forced-exit notice goes to. Datagrams still queued
        // after a dropped one are read at the next read event.
        if (LOCAL_UDP_CHECK(mgmt, dg, STAT_REQ_HEADER_LEN) != LOCAL_TAKEN) {
            return 0;
        }
        CsGuard guard(&stat->rescs);
        stat->peer_ip = dg.from.sin_addr.s_addr;
        stat->peer_port = ntohs(dg.from.sin_port);
        emptyFrame(stat->resfrm);
        putnLastBytes(&stat->resfrm, dg.data, static_cast<int32_t>(dg.len));
        auth_stat_decode(stat);
    }
}

int32_t auth_stat_decode(AuthStat *stat) {
    if (stat == nullptr) {
        return -1;
    }
    AuthMgmt *mgmt = stat->mgmt;
    if (mgmt == nullptr) {
        return -2;
    }
    AuthSess *sess = mgmt->sess;
    if (sess == nullptr) {
        return -3;
    }
    if (stat->listen_dev == nullptr) {
        return -4;
    }
    int32_t total = frameLength(stat->resfrm);
    ByteIter req;
    iter_set_text(&req, bytePointer(stat->resfrm), total);
    uint32_t length = 0;
    iter_get_uint32BE(&req, &length);
    if (length != static_cast<uint32_t>(total)) {
        AUTH_LOG(mgmt, LOG_ERROR, LOGINFO_ERROR, "invalid pdu length(%d).",
                 static_cast<int>(length));
        return kBadLength;
    }
    uint32_t command = 0;
    uint32_t sequence = 0;
    uint16_t version = 0;
    uint32_t stamp = 0;
    iter_get_uint32BE(&req, &command);
    iter_get_uint32BE(&req, &sequence);
    iter_get_uint16BE(&req, &version);
    iter_get_uint32BE(&req, &stamp);

    bool report = command == STAT_CMD_PLAY_BEGIN || command == STAT_CMD_PLAY_END ||
                  command == STAT_CMD_PLAY_ALIVE;
    int32_t report_len = total - STAT_REQ_HEADER_LEN;
    if (report && report_len > static_cast<int32_t>(sizeof(stat->req_data))) {
        // A report that does not fit req_data is not passed on cut: it would reach the
        // server as a different report.
        AUTH_LOG(mgmt, LOG_WARNING, LOGINFO_TRACE,
                 "report length(%d) exceeds %d bytes, request refused.",
                 static_cast<int>(report_len), static_cast<int>(sizeof(stat->req_data)));
        return kTooLong;
    }

    uint8_t buf[LOCAL_UDP_MAX];
    ByteIter ans;
    answer_begin(&ans, buf, command, sequence);
    switch (command) {
        case STAT_CMD_PING:
            AUTH_LOG(mgmt, LOG_DEBUG, LOGINFO_TRACE, "Ping Request.");
            iter_set_uint32BE(&ans, kStatusOk);
            iter_set_uint32BE(&ans, mgmt->oemid);
            iter_set_uint32BE(&ans, mgmt->version);
            iter_set_uint32BE(&ans, static_cast<uint32_t>(mgmt->buildtime));
            break;
        case STAT_CMD_PLAY_BEGIN:
            stat->play_status = PLAY_STATUS_BEGIN;
            AUTH_LOG(mgmt, LOG_DEBUG, LOGINFO_TRACE, "Play Begin.");
            restart_watchdog(stat);
            store_report(stat);
            forward_report(stat, sess, auth_sess_playbgn, "auth_sess_playbgn", &ans);
            break;
        case STAT_CMD_PLAY_END:
            stat->play_status = PLAY_STATUS_END;
            AUTH_LOG(mgmt, LOG_DEBUG, LOGINFO_TRACE, "Play End, Normal Exit.");
            stop_watchdog(stat);
            store_report(stat);
            forward_report(stat, sess, auth_sess_playend, "auth_sess_playend", &ans);
            break;
        case STAT_CMD_PLAY_ALIVE:
            stat->play_status = PLAY_STATUS_ALIVE;
            AUTH_LOG(mgmt, LOG_DEBUG, LOGINFO_TRACE, "Play Alive.");
            restart_watchdog(stat);
            store_report(stat);
            iter_set_uint32BE(&ans, kStatusOk);
            break;
        default:
            AUTH_LOG(mgmt, LOG_ERROR, LOGINFO_ERROR, "unknown command id(%d).",
                     static_cast<int>(command));
            return kUnknownCommand;
    }
    int32_t len = local_answer_end(&ans);
    int32_t sent = LOCAL_UDP_SEND(mgmt, GetDeviceFD(stat->listen_dev), stat->peer_ip,
                                  stat->peer_port, buf, len);
    return sent == len ? 0 : kShortSend;
}

int32_t auth_stat_timer(AuthStat *stat, int32_t cmd) {
    if (stat == nullptr) {
        return -1;
    }
    if (stat->mgmt == nullptr) {
        return -2;
    }
    CsGuard guard(&stat->rescs);
    watchdog_expired(stat, cmd);
    return 0;
}

int32_t auth_stat_force_exit(AuthStat *stat) {
    if (stat == nullptr) {
        return -1;
    }
    AuthMgmt *mgmt = stat->mgmt;
    if (mgmt == nullptr) {
        return -2;
    }
    if (mgmt->sess == nullptr) {
        return -3;
    }
    if (stat->listen_dev == nullptr) {
        return -4;
    }
    CsGuard guard(&stat->rescs);
    if (stat->peer_port == 0) {
        return kNoPlayer;
    }
    stat->play_status = PLAY_STATUS_END;
    AUTH_LOG(mgmt, LOG_DEBUG, LOGINFO_TRACE, "Play End, Force Exit.");
    stop_watchdog(stat);
    uint8_t buf[LOCAL_UDP_MAX];
    ByteIter it;
    uint32_t now = now_seconds();
    // The notice answers no request: its sequence is the time, like its stamp.
    local_answer_begin(&it, buf, STAT_CMD_PLAY_ALIVE, now);
    iter_set_uint32BE(&it, now);
    iter_set_uint32BE(&it, kStatusFailed);
    int32_t len = local_answer_end(&it);
    int32_t sent = LOCAL_UDP_SEND(mgmt, GetDeviceFD(stat->listen_dev), stat->peer_ip,
                                  stat->peer_port, buf, len);
    return sent == len ? 0 : kNoticeShort;
}

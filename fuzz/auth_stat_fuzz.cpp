// The play statistics port's datagram handling (auth_stat_pump, auth_stat_recv,
// auth_stat_decode), with the watchdog's expiry (auth_stat_timer) and the forced exit
// (auth_stat_force_exit) between the datagrams, in a context whose session reaches no server
// (every play begin and play end is refused at once). The port is followed by a model of the
// playback: every answer and forced-exit notice is compared byte for byte with the one worked
// out here (the time stamps within the seconds the call took), datagrams that must go
// unanswered must stay so, and after each step play_status, the watchdog, the stored report
// and the sender must be as the model says. After each input the engine and the log cache
// must hold no more than before it, the running watchdog aside.
//
// Every input starts from a port that has heard nothing. Input: up to 64 steps, each a kind
// byte and what that kind reads:
//   bits 0-2: 0 ping, 1 play begin, 2 play end, 3 play alive (requests of these commands);
//             4 a request whose command (u32) follows; 5, 6 raw bytes (length u16, bytes);
//             7 an action byte: bit 0 a watchdog expiry (auth_stat_timer), its command 7560
//             when bit 1 is set, else a u32 that follows; bit 3 the watchdog's timer event
//             through the callback; bit 2 then a forced exit;
//   bits 3-5: 6 sent from 127.0.0.2; 7 the callback is first told of a write event;
//   bit 6 (requests): a length field (u32) follows and replaces the true one.
// A request: sequence u32, version u16, stamp u32, body length u16, body.
#include <algorithm>
#include <ctime>
#include <string>

#include "daemon/auth/auth_serv.h"
#include "daemon/auth/auth_stat.h"
#include "fuzz/fuzz_util.h"

namespace {

constexpr int kMaxSteps = 64;
constexpr size_t kHeader = STAT_REQ_HEADER_LEN;
constexpr size_t kStampAt = 14;
constexpr uint32_t kFailed = 1;  // the session call failed; also the forced exit's mark

struct Target {
    FuzzPorts ports;
    AuthStat *stat = nullptr;
    uint16_t port = 0;
    int fd = -1;

    Target() {
        stat = auth_stat_init(ports.mgmt());
        FUZZ_CHECK(stat != nullptr);
        // The session takes the reports of play begin and play end from the port's record.
        ports.mgmt()->stat = stat;
        fd = GetDeviceFD(stat->listen_dev);
        port = static_cast<uint16_t>(GetDeviceLocalPort(stat->listen_dev));
        ports.mgmt()->local_stat_port = port;
        ports.keep_baseline();
    }
};

Target &target() {
    static Target *t = new Target();
    return *t;
}

// Back to a port that has heard nothing: no playback, no watchdog, no report, no player.
void reset_port(AuthStat *stat) {
    FUZZ_CHECK(auth_stat_timer(stat, STAT_TIMER_CHECK) == 0);
    CsGuard g(&stat->rescs);
    FUZZ_CHECK(stat->check_timer == nullptr);
    stat->play_status = PLAY_STATUS_NONE;
    memset(stat->req_data, 0, sizeof(stat->req_data));
    stat->req_len = 0;
    stat->peer_ip = 0;
    stat->peer_port = 0;
}

// What the port must be after each step.
struct Model {
    uint32_t play_status = PLAY_STATUS_NONE;
    bool watchdog = false;
    std::string report;
    bool player = false;  // a datagram was accepted: the peer is the local client
};

// What handling one datagram must lead to; the answer's stamp is checked apart.
struct Expected {
    bool answered = false;
    std::string answer;
};

Expected handle(const std::string &d, bool foreign, const AuthMgmt *mgmt, Model *m) {
    Expected e;
    if (d.size() < kHeader || foreign) {
        return e;
    }
    m->player = true;
    if (fuzz_be32_at(d, 0) != d.size()) {
        return e;
    }
    uint32_t command = fuzz_be32_at(d, 4);
    std::string report = d.substr(kHeader);
    bool is_report = command == STAT_CMD_PLAY_BEGIN || command == STAT_CMD_PLAY_END ||
                     command == STAT_CMD_PLAY_ALIVE;
    if (is_report && report.size() > sizeof(AuthStat::req_data)) {
        return e;  // refused, nothing changes
    }
    std::string a;
    fuzz_put32(&a, 0);
    fuzz_put32(&a, command + LOCAL_RESP_FLAG);
    fuzz_put32(&a, fuzz_be32_at(d, 8));
    fuzz_put16(&a, 1);
    fuzz_put32(&a, 0);  // the stamp
    switch (command) {
        case STAT_CMD_PING:
            fuzz_put32(&a, 0);
            fuzz_put32(&a, mgmt->oemid);
            fuzz_put32(&a, mgmt->version);
            fuzz_put32(&a, static_cast<uint32_t>(mgmt->buildtime));
            break;
        case STAT_CMD_PLAY_BEGIN:
            m->play_status = PLAY_STATUS_BEGIN;
            m->watchdog = true;
            m->report = report;
            fuzz_put32(&a, kFailed);
            break;
        case STAT_CMD_PLAY_END:
            m->play_status = PLAY_STATUS_END;
            m->watchdog = false;
            m->report = report;
            fuzz_put32(&a, kFailed);
            break;
        case STAT_CMD_PLAY_ALIVE:
            m->play_status = PLAY_STATUS_ALIVE;
            m->watchdog = true;
            m->report = report;
            fuzz_put32(&a, 0);
            break;
        default:
            return e;
    }
    std::string len;
    fuzz_put32(&len, static_cast<uint32_t>(a.size()));
    a.replace(0, 4, len);
    e.answered = true;
    e.answer = a;
    return e;
}

// A datagram from the port equals the expected one but for its stamp (and, when
// seq_is_stamp, its sequence), which must be a time between t0 and t1.
void check_datagram(const std::string &got, const std::string &want, time_t t0, time_t t1,
                    bool seq_is_stamp) {
    FUZZ_CHECK(got.size() == want.size());
    uint32_t stamp = fuzz_be32_at(got, kStampAt);
    FUZZ_CHECK(stamp >= static_cast<uint32_t>(t0) && stamp <= static_cast<uint32_t>(t1));
    std::string norm = got;
    norm.replace(kStampAt, 4, want, kStampAt, 4);
    if (seq_is_stamp) {
        FUZZ_CHECK(fuzz_be32_at(got, 8) == stamp);
        norm.replace(8, 4, want, 8, 4);
    }
    FUZZ_CHECK(norm == want);
}

void check_port(const Target &t, const Model &m) {
    const AuthStat *stat = t.stat;
    FUZZ_CHECK(stat->play_status == m.play_status);
    FUZZ_CHECK((stat->check_timer != nullptr) == m.watchdog);
    FUZZ_CHECK(stat->req_len == m.report.size());
    FUZZ_CHECK(memcmp(stat->req_data, m.report.data(), m.report.size()) == 0);
    FUZZ_CHECK(std::all_of(stat->req_data + m.report.size(),
                           stat->req_data + sizeof(stat->req_data),
                           [](uint8_t b) { return b == 0; }));
    if (m.player) {
        FUZZ_CHECK(stat->peer_ip == t.ports.client_ip(false));
        FUZZ_CHECK(stat->peer_port == t.ports.client_port(false));
    } else {
        FUZZ_CHECK(stat->peer_ip == 0 && stat->peer_port == 0);
    }
}

void run_datagram(Target *t, ByteSource *in, uint8_t kind, Model *m) {
    AuthMgmt *mgmt = t->ports.mgmt();
    uint8_t how = (kind >> 3) & 7;
    bool foreign = how == 6;
    uint8_t sel = kind & 7;
    static constexpr uint32_t kCommands[] = {STAT_CMD_PING, STAT_CMD_PLAY_BEGIN, STAT_CMD_PLAY_END,
                                             STAT_CMD_PLAY_ALIVE};
    std::string d;
    if (sel >= 5) {
        d = fuzz_raw_datagram(in);
    } else {
        uint32_t command = sel == 4 ? in->u32() : kCommands[sel];
        d = fuzz_local_request(in, command, (kind & 0x40) != 0, true);
    }
    Expected e = handle(d, foreign, mgmt, m);

    t->ports.deliver(foreign, t->port, t->fd, d);
    if (how == 7) {
        // Nothing is done for other events; the datagram waits for the read event.
        FUZZ_CHECK(auth_stat_pump(mgmt, t->stat->listen_dev, IOE_WRITE, FDT_UDPSRV) == 0);
        FUZZ_CHECK(t->ports.answers(false, false).empty());
    }
    time_t t0 = time(nullptr);
    FUZZ_CHECK(auth_stat_pump(mgmt, t->stat->listen_dev, IOE_READ, FDT_UDPSRV) == 0);
    time_t t1 = time(nullptr);
    std::vector<std::string> got = t->ports.answers(foreign, e.answered);
    FUZZ_CHECK(t->ports.answers(!foreign, false).empty());
    FUZZ_CHECK(got.size() == (e.answered ? 1u : 0u));
    if (e.answered) {
        check_datagram(got[0], e.answer, t0, t1, false);
    }
}

void run_action(Target *t, ByteSource *in, Model *m) {
    uint8_t action = in->u8();
    if (action & 1) {
        int32_t cmd = (action & 2) ? STAT_TIMER_CHECK : static_cast<int32_t>(in->u32());
        FUZZ_CHECK(auth_stat_timer(t->stat, cmd) == 0);
        if (cmd == STAT_TIMER_CHECK) {
            m->play_status = PLAY_STATUS_END;
            m->watchdog = false;
        }
        FUZZ_CHECK(t->ports.answers(false, false).empty());
    }
    if (action & 8) {
        // The watchdog's expiry as the engine hands it to the callback; without a watchdog
        // the callback finds no record behind the (null) timer.
        void *timer = t->stat->check_timer;
        int32_t rc = auth_stat_pump(t->ports.mgmt(), timer, IOE_TIMEOUT, FDT_TIMER);
        FUZZ_CHECK(rc == (timer == nullptr ? -20 : 0));
        if (timer != nullptr) {
            m->play_status = PLAY_STATUS_END;
            m->watchdog = false;
        }
        FUZZ_CHECK(t->ports.answers(false, false).empty());
    }
    if (action & 4) {
        time_t t0 = time(nullptr);
        int32_t rc = auth_stat_force_exit(t->stat);
        time_t t1 = time(nullptr);
        std::vector<std::string> got = t->ports.answers(false, m->player);
        if (!m->player) {
            FUZZ_CHECK(rc == -5 && got.empty());
            return;
        }
        FUZZ_CHECK(rc == 0);
        m->play_status = PLAY_STATUS_END;
        m->watchdog = false;
        std::string notice;
        fuzz_put32(&notice, 22);
        fuzz_put32(&notice, STAT_CMD_PLAY_ALIVE + LOCAL_RESP_FLAG);
        fuzz_put32(&notice, 0);  // the time, as the stamp
        fuzz_put16(&notice, 1);
        fuzz_put32(&notice, 0);
        fuzz_put32(&notice, kFailed);
        FUZZ_CHECK(got.size() == 1);
        check_datagram(got[0], notice, t0, t1, true);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Target &t = target();
    reset_port(t.stat);
    ByteSource in(data, size);
    Model m;
    for (int n = 0; n < kMaxSteps && !in.empty(); ++n) {
        uint8_t kind = in.u8();
        if ((kind & 7) == 7) {
            run_action(&t, &in, &m);
        } else {
            run_datagram(&t, &in, kind, &m);
        }
        check_port(t, m);
        FUZZ_CHECK(t.ports.answers(true, false).empty());
    }
    t.ports.drain_uploads();
    t.ports.check_flat(m.watchdog ? 1 : 0);
    return 0;
}

// The local service port's datagram handling (auth_serv_pump, auth_serv_recv,
// auth_serv_decode) on datagrams sent to it over loopback from 127.0.0.1 and from another
// address, in a context whose session reaches no server (every exchange is refused at once).
// Every answer is compared byte for byte with the one worked out here from the request and
// the context, datagrams that must go unanswered must stay so, and the context's records the
// handling writes (the play request in media, the resource request in res_info_data, the
// sender, the exit request) must hold what the request carried. After each input the engine
// and the log cache must hold no more than before it.
//
// Every exchange with the session fails before an answer is decoded, so the exchanges'
// answer record keeps what it held before the input: nothing, or an answer of an earlier
// exchange that the input puts there.
//
// Input, first byte: bit 0 set: the login fields of the context follow (sid u64, uid u64,
// oemid u32, the 6 bytes of the network address as hid, epg_url length u16 and bytes, at most
// 1,023 kept); clear: not logged in, the context's defaults. Bit 1 set: the exchanges' answer
// record holds an answer decoded from what follows (the answer's command: one byte choosing
// a play authorisation, keep-alive, login, registration, play begin, play end or resource
// answer; status u32; a run: length u16 and bytes, the URL of a play authorisation or the
// bytes of a resource answer); clear: it holds none.
// Then up to 64 datagrams, each a kind byte and what that kind reads:
//   bits 0-2: 0-4 a request of command 1-5; 5 a request whose command (u32) follows;
//             6, 7 raw bytes (length u16, bytes);
//   bits 3-5: 6 sent from 127.0.0.2; 7 the callback is first told of a write event;
//   bit 6 (requests): a length field (u32) follows and replaces the true one.
// A request: sequence u32, version u16, body length u16, body.
#include <algorithm>
#include <string>

#include "base/adif/frame.h"
#include "daemon/auth/auth_serv.h"
#include "daemon/auth/auth_sess.h"
#include "fuzz/fuzz_util.h"

namespace {

constexpr int kMaxDatagrams = 64;
constexpr size_t kHeader = SERV_REQ_HEADER_LEN;
constexpr size_t kAnswerMax = LOCAL_UDP_MAX;
constexpr uint32_t kSessionFailed = 3;
constexpr uint32_t kNotLoggedIn = 1;

struct Target {
    FuzzPorts ports;
    AuthServ *serv = nullptr;
    uint16_t port = 0;
    int fd = -1;

    Target() {
        serv = auth_serv_init(ports.mgmt());
        FUZZ_CHECK(serv != nullptr);
        ports.mgmt()->serv = serv;
        fd = GetDeviceFD(serv->listen_dev);
        port = static_cast<uint16_t>(GetDeviceLocalPort(serv->listen_dev));
        ports.mgmt()->local_serv_port = port;
        ports.keep_baseline();
    }
};

Target &target() {
    static Target *t = new Target();
    return *t;
}

// The context fields the answers are made of, as this input sets them.
struct Login {
    uint64_t sid = 0;
    uint64_t uid = 0;
    uint32_t oemid = 999;
    uint8_t hid[20] = {0x02, 0x11, 0xAA, 0xBB, 0xCC, 0xDD};
    std::string hid_str = "0211AABBCCDD";
    std::string epg_url;
};

void apply_login(AuthMgmt *mgmt, const Login &l) {
    {
        CsGuard g(&mgmt->sess->reqcs);
        mgmt->sid = l.sid;
        mgmt->uid = l.uid;
        memset(mgmt->epg_url, 0, sizeof(mgmt->epg_url));
        memcpy(mgmt->epg_url, l.epg_url.data(), l.epg_url.size());
    }
    mgmt->oemid = l.oemid;
    memcpy(mgmt->hid, l.hid, sizeof(mgmt->hid));
    snprintf(mgmt->hid_str, sizeof(mgmt->hid_str), "%s", l.hid_str.c_str());
}

Login read_login(ByteSource *in) {
    Login l;
    l.sid = in->u64();
    l.uid = in->u64();
    l.oemid = in->u32();
    memset(l.hid, 0, sizeof(l.hid));
    char text[13];
    for (int i = 0; i < 6; ++i) {
        l.hid[i] = in->u8();
        snprintf(text + 2 * i, 3, "%02X", l.hid[i]);
    }
    l.hid_str = text;
    std::string epg = in->str16();
    // The context's field holds a C string: up to 1,023 characters before a NUL.
    l.epg_url = epg.substr(0, std::min(epg.find('\0'), sizeof(AuthMgmt::epg_url) - 1));
    return l;
}

// An answer written as the port's byte iterator writes it into its 1,472-byte buffer: a
// fixed-width field that does not fit is left out, a run is cut at the end.
class AnswerModel {
  public:
    AnswerModel(uint32_t command, uint32_t sequence) {
        u32(0);
        u32(command + LOCAL_RESP_FLAG);
        u32(sequence);
        u16(1);
    }
    void u16(uint16_t v) {
        std::string f;
        fuzz_put16(&f, v);
        fixed(f);
    }
    void u32(uint32_t v) {
        std::string f;
        fuzz_put32(&f, v);
        fixed(f);
    }
    void u64(uint64_t v) {
        std::string f;
        fuzz_put64(&f, v);
        fixed(f);
    }
    void run(const std::string &bytes) {
        out_.append(bytes, 0, std::min(bytes.size(), kAnswerMax - out_.size()));
    }
    std::string done() {
        std::string len;
        fuzz_put32(&len, static_cast<uint32_t>(out_.size()));
        out_.replace(0, 4, len);
        return out_;
    }

  private:
    void fixed(const std::string &f) {
        if (out_.size() + f.size() <= kAnswerMax) {
            out_ += f;
        }
    }
    std::string out_;
};

// The request body as the port's byte iterator reads it: a fixed-width field with too few
// bytes left is not read (and stays 0), a run takes what is there.
class BodyReader {
  public:
    BodyReader(const std::string &d, size_t at) : d_(d), at_(at) {}
    bool more() const { return at_ < d_.size(); }
    uint32_t u32() { return static_cast<uint32_t>(fixed(4)); }
    uint16_t u16() { return static_cast<uint16_t>(fixed(2)); }
    std::string run(size_t n) {
        std::string r = d_.substr(at_, std::min(n, d_.size() - at_));
        at_ += r.size();
        return r;
    }

  private:
    uint64_t fixed(size_t n) {
        if (d_.size() - at_ < n) {
            return 0;
        }
        at_ += n;
        return fuzz_be_at(d_, at_ - n, n);
    }
    const std::string &d_;
    size_t at_;
};

void put_hid(AnswerModel *a, const Login &l) {
    size_t n = 0;
    while (n < sizeof(l.hid) && l.hid[n] != 0) {
        ++n;
    }
    a->u16(static_cast<uint16_t>(n));
    a->run(std::string(reinterpret_cast<const char *>(l.hid), n));
    a->u16(static_cast<uint16_t>(l.hid_str.size()));
    a->run(l.hid_str);
}

// Puts an answer of an earlier exchange into the exchanges' answer record (or none) and
// returns the resource bytes a failed resource query may then carry: those of a resource
// answer that was accepted, nothing of any other answer.
std::string prime_answer(AuthMgmt *mgmt, ByteSource *in, bool prime) {
    static constexpr uint32_t kAnswers[] = {
        AUTH_PLAY_AUTH_RESP,  AUTH_ALIVE_RESP,    AUTH_LOGIN_RESP,   AUTH_REGISTER_RESP,
        AUTH_PLAY_BEGIN_RESP, AUTH_PLAY_END_RESP, AUTH_RES_INFO_RESP};
    AuthSess *sess = mgmt->sess;
    CsGuard x(&sess->xchgcs);
    FUZZ_CHECK(auth_pdu_init(&sess->xchgres, mgmt) == 0);
    if (!prime) {
        return "";
    }
    AuthPdu ans;
    FUZZ_CHECK(auth_pdu_init(&ans, mgmt) == 0);
    ans.cmdid = kAnswers[in->u8() % 7];
    ans.seqid = 1;
    ans.version = AUTH_PDU_VERSION;
    uint32_t status = in->u32();
    std::string run = in->str16();
    switch (ans.cmdid) {
        case AUTH_PLAY_AUTH_RESP: {
            PlayAuthResp &r = ans.data.playauth_resp;
            r.status = status;
            r.return_url_len = static_cast<uint16_t>(std::min(run.size(), sizeof(r.return_url)));
            memcpy(r.return_url, run.data(), r.return_url_len);
            break;
        }
        case AUTH_RES_INFO_RESP: {
            ResInfoResp &r = ans.data.resinfo_resp;
            r.status = status;
            // A length beyond the field is left for the encoder to refuse.
            r.return_res_info_len = static_cast<uint32_t>(run.size());
            memcpy(r.return_res_info, run.data(), std::min(run.size(), sizeof(r.return_res_info)));
            break;
        }
        default:
            // The other answers start with their status.
            ans.data.alive_resp.status = status;
            break;
    }
    FRAME_PTR frm = nullptr;
    int32_t rc = auth_pdu_encode_resp(&ans, &frm);
    if (rc == 0) {
        FUZZ_CHECK(auth_pdu_decode(&sess->xchgres, frm) == 0);
    }
    deleteFrame(&frm);
    bool resource = rc == 0 && ans.cmdid == AUTH_RES_INFO_RESP && status == 0;
    return resource ? run : "";
}

struct PlayRequest {
    uint32_t media_id, series_id, product_id, play_type;
    std::string file_id;
    uint16_t ext_data_len;
    std::string ext_data;
};

// What handling one datagram must lead to.
struct Expected {
    bool accepted = false;  // recorded as the sender (long enough, from 127.0.0.1)
    bool answered = false;
    std::string answer;
    uint32_t command = 0;  // of an answered request
    PlayRequest play = {};
    std::string res_body;
};

Expected expect(const std::string &d, bool foreign, const Login &l, const AuthMgmt *mgmt,
                const std::string &held) {
    Expected e;
    if (d.size() < kHeader || foreign) {
        return e;
    }
    e.accepted = true;
    if (fuzz_be32_at(d, 0) != d.size()) {
        return e;
    }
    uint32_t command = fuzz_be32_at(d, 4);
    AnswerModel a(command, fuzz_be32_at(d, 8));
    switch (command) {
        case SERV_CMD_MODULE_INFO:
            a.u32(0);
            a.u32(l.oemid);
            a.u32(mgmt->version);
            a.u32(static_cast<uint32_t>(mgmt->buildtime));
            put_hid(&a, l);
            break;
        case SERV_CMD_USER_INFO: {
            if (l.sid == 0) {
                a.u32(kNotLoggedIn);
                break;
            }
            a.u32(0);
            a.u64(l.uid);
            char epg[LOCAL_UDP_MAX] = "";
            if (!l.epg_url.empty()) {
                snprintf(epg, sizeof(epg), "%s?uid=%lld&oemid=%ld&hid=%s", l.epg_url.c_str(),
                         static_cast<long long>(l.uid), static_cast<long>(l.oemid),
                         l.hid_str.c_str());
            }
            a.u16(static_cast<uint16_t>(strlen(epg)));
            a.run(epg);
            put_hid(&a, l);
            break;
        }
        case SERV_CMD_PLAY_AUTH: {
            BodyReader r(d, kHeader);
            PlayRequest &p = e.play;
            p.media_id = r.u32();
            p.series_id = r.u32();
            p.file_id = r.run(32);
            p.product_id = r.u32();
            p.play_type = r.u32();
            p.ext_data_len = r.more() ? r.u16() : 0;
            if (p.ext_data_len > sizeof(AuthMedia::ext_data)) {
                return e;  // refused
            }
            p.ext_data = r.run(p.ext_data_len);
            // Every exchange is refused: status 3 and no URL.
            a.u32(kSessionFailed);
            a.u16(0);
            break;
        }
        case SERV_CMD_MODULE_EXIT:
            a.u32(0);
            a.u32(l.oemid);
            a.u32(mgmt->version);
            a.u32(static_cast<uint32_t>(mgmt->buildtime));
            break;
        case SERV_CMD_RES_QUERY:
            e.res_body = d.substr(kHeader);
            if (e.res_body.size() > sizeof(AuthMgmt::res_info_data)) {
                return e;  // refused
            }
            a.u32(kSessionFailed);
            a.run(held);
            break;
        default:
            return e;
    }
    e.answered = true;
    e.command = command;
    e.answer = a.done();
    return e;
}

bool all_zero(const uint8_t *p, size_t n) {
    return std::all_of(p, p + n, [](uint8_t b) { return b == 0; });
}

// The records the handling wrote hold what the request carried.
void check_records(const AuthMgmt *mgmt, const Expected &e) {
    if (e.command == SERV_CMD_PLAY_AUTH) {
        const AuthMedia &m = mgmt->media;
        const PlayRequest &p = e.play;
        FUZZ_CHECK(m.media_id == p.media_id && m.series_id == p.series_id);
        FUZZ_CHECK(m.product_id == p.product_id && m.play_type == p.play_type);
        FUZZ_CHECK(memcmp(m.file_id, p.file_id.data(), p.file_id.size()) == 0);
        FUZZ_CHECK(all_zero(reinterpret_cast<const uint8_t *>(m.file_id) + p.file_id.size(),
                            sizeof(m.file_id) - p.file_id.size()));
        FUZZ_CHECK(m.ext_data_len == p.ext_data_len);
        FUZZ_CHECK(memcmp(m.ext_data, p.ext_data.data(), p.ext_data.size()) == 0);
        FUZZ_CHECK(
            all_zero(m.ext_data + p.ext_data.size(), sizeof(m.ext_data) - p.ext_data.size()));
        FUZZ_CHECK(m.return_url_len == 0 && m.return_url[0] == '\0');
    }
    if (e.command == SERV_CMD_RES_QUERY) {
        FUZZ_CHECK(mgmt->res_info_data_len == e.res_body.size());
        FUZZ_CHECK(memcmp(mgmt->res_info_data, e.res_body.data(), e.res_body.size()) == 0);
        FUZZ_CHECK(all_zero(mgmt->res_info_data + e.res_body.size(),
                            sizeof(mgmt->res_info_data) - e.res_body.size()));
    }
}

std::string next_datagram(ByteSource *in, uint8_t kind, bool *foreign, bool *write_first) {
    uint8_t how = (kind >> 3) & 7;
    *foreign = how == 6;
    *write_first = how == 7;
    uint8_t sel = kind & 7;
    if (sel >= 6) {
        return fuzz_raw_datagram(in);
    }
    uint32_t command = sel == 5 ? in->u32() : sel + 1u;
    return fuzz_local_request(in, command, (kind & 0x40) != 0, false);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Target &t = target();
    AuthMgmt *mgmt = t.ports.mgmt();
    ByteSource in(data, size);
    uint8_t setup = in.u8();
    Login login = (setup & 1) ? read_login(&in) : Login();
    apply_login(mgmt, login);
    std::string held = prime_answer(mgmt, &in, (setup & 2) != 0);

    for (int n = 0; n < kMaxDatagrams && !in.empty(); ++n) {
        bool foreign = false;
        bool write_first = false;
        std::string d = next_datagram(&in, in.u8(), &foreign, &write_first);
        Expected e = expect(d, foreign, login, mgmt, held);

        in_addr_t peer_ip = t.serv->peer_ip;
        uint16_t peer_port = t.serv->peer_port;
        t.ports.deliver(foreign, t.port, t.fd, d);
        if (write_first) {
            // Any other event is refused, and the datagram waits for the read event.
            FUZZ_CHECK(auth_serv_pump(mgmt, t.serv->listen_dev, IOE_WRITE, FDT_UDPSRV) == -1);
        }
        FUZZ_CHECK(auth_serv_pump(mgmt, t.serv->listen_dev, IOE_READ, FDT_UDPSRV) == 0);

        std::vector<std::string> got = t.ports.answers(foreign, e.answered);
        std::vector<std::string> other = t.ports.answers(!foreign, false);
        FUZZ_CHECK(other.empty());
        FUZZ_CHECK(got.size() == (e.answered ? 1u : 0u));
        if (e.answered) {
            FUZZ_CHECK(got[0] == e.answer);
        }
        if (e.accepted) {
            FUZZ_CHECK(t.serv->peer_ip == t.ports.client_ip(false));
            FUZZ_CHECK(t.serv->peer_port == t.ports.client_port(false));
        } else {
            FUZZ_CHECK(t.serv->peer_ip == peer_ip && t.serv->peer_port == peer_port);
        }
        check_records(mgmt, e);
        bool exits = e.answered && e.command == SERV_CMD_MODULE_EXIT;
        FUZZ_CHECK(g_is_need_exit.load() == (exits ? 1 : 0));
        g_is_need_exit.store(0);
        FUZZ_CHECK(g_is_need_restart.load() == 0);
    }
    t.ports.drain_uploads();
    t.ports.check_flat(0);
    return 0;
}

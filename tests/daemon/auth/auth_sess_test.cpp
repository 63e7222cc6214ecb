// The session inside the test process, against operator servers of the test on loopback
// (the real PDU codec over real sockets) and a real engine.
#include "daemon/auth/auth_sess.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/adif/byteiter.h"
#include "base/adif/frame.h"
#include "base/adif/mthread.h"
#include "base/eprobe/probe.h"
#include "daemon/auth/auth_diagnose.h"
#include "daemon/auth/auth_pdu.h"
#include "daemon/auth/auth_pump.h"
#include "daemon/auth/auth_stat.h"
#include "tests/support/engine_core.h"
#include "tests/support/pdu_peer.h"
#include "tests/support/sess_harness.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The attribute lets the compiler check the arguments against the format. It stands on a separate
// declaration because GCC does not accept it in this place on a definition.
std::string Fmt(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string Fmt(const char *fmt, ...) {
    // Longer text is cut to 511 characters and still terminated, so an expected line beyond that
    // would be matched by its beginning only.
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    return buf;
}

// Sets what the tests vary: known ids, the keep-alive transport (1 for TCP, 0 for UDP) and whether
// there is a play record. The entry servers are left as they are, since StartDirect and StartIdle
// set them.
SessOptions Options(uint64_t uid, uint64_t sid, uint32_t alive_tcp = 1, bool with_stat = true) {
    SessOptions o;
    o.uid = uid;
    o.sid = sid;
    o.alive_tcp = alive_tcp;
    o.with_stat = with_stat;
    return o;
}

// The diagnosis is one instance for the process and the session writes to it while it runs, so the
// tests compare strings in a copy taken at one moment.
QUELMAUTH_DIAGNOSE Diag() {
    QUELMAUTH_DIAGNOSE copy;
    diagnose_copy(get_diagnose_instance(), &copy);
    return copy;
}

// The address is in network byte order, the ports are plain numbers. The HTTP port is fixed
// because the redirect test looks for 8081 in the log line of the edge node.
AuthNode Edge(uint16_t tcp_port, uint16_t udp_port) {
    AuthNode n = {};
    n.ip = htonl(INADDR_LOOPBACK);
    n.tcp_port = tcp_port;
    n.udp_port = udp_port;
    n.http_port = 8081;
    return n;
}

// Points the session at peer as its current server, as a reconnect would.
void UseServer(AuthSess *sess, const PduPeer &peer) {
    // All the fields change under one lock, so that a holder of probecs cannot see the address of
    // one server with the port of another.
    CsGuard g(&sess->probecs);
    sess->server_ip = htonl(INADDR_LOOPBACK);
    snprintf(sess->server_name, sizeof(sess->server_name), "127.0.0.1");
    sess->server_tcp_port = peer.tcp_port();
    sess->server_udp_port = peer.udp_port();
    // The same value that the session holds after following a redirect to an edge server.
    sess->server_type = 2;
}

// A handler that gives every request the reply kind (kSilent, kClose).
PeerHandler Every(PeerReply::Kind kind) {
    // The kind is captured by value because the handler is called long after Every has returned.
    return [kind](const PeerRequest &) {
        PeerReply r;
        r.kind = kind;
        return r;
    };
}

class SessTest : public testing::Test {
  protected:
    void SetUp() override {
        diagnose_reset(get_diagnose_instance());
        ASSERT_TRUE(peer_.Start());
    }
    void TearDown() override {
        harness_.Stop();
        peer_.Stop();
    }
    // A session whose one entry server is peer_.
    void StartDirect(SessOptions options = SessOptions()) {
        options.entries = {{"127.0.0.1", peer_.tcp_port()}};
        ASSERT_TRUE(harness_.Start(options));
    }
    // A session with no entry server, for the exchanges against peer_.
    void StartIdle(SessOptions options = SessOptions()) {
        options.entries.clear();
        ASSERT_TRUE(harness_.Start(options));
        UseServer(harness_.sess(), peer_);
    }
    // An idle session taken for logged in (uid 100001, sid 5), as the exchanges need it.
    // READY is set once its first (empty) probe has armed the 3 s retry, so that no tick
    // in between probes over it; the retry then finds the next keep-alive 90 s away.
    void StartLoggedIn() {
        StartIdle(Options(100001, 5));
        ASSERT_TRUE(tap_.WaitFor("wait another 3 seconds.", seconds(2)));
        sess()->alive_end = auth_sess_now();
        sess()->state = SESS_STATE_READY;
    }
    AuthSess *sess() { return harness_.sess(); }
    AuthMgmt *mgmt() { return harness_.mgmt(); }

    // Waits a little for a line: the tap reads standard output on a thread of its own.
    bool Logged(const std::string &text) { return tap_.WaitFor(text, seconds(2)); }

    // Declared first and so destroyed last: the tap is there before the peer and the session write
    // anything and until both are gone.
    StdoutTap tap_;
    PduPeer peer_;
    SessHarness harness_;
};

// Texts.

TEST(SessText, NamesAndDescribesEveryState) {
    struct Case {
        int32_t state;
        const char *name;
        const char *description;
    };
    // The texts are compared character by character, spacing and spelling included, so a change to
    // one of them in the session has to be made here too. The last two rows are numbers outside
    // the named states.
    const Case cases[] = {
        {SESS_STATE_INIT, "SESS_STATE_INIT", "SESS_STATE_INIT,  initializing..."},
        {SESS_STATE_PROBE, "SESS_STATE_PROBE", "SESS_STATE_PROBE,  connecting..."},
        {SESS_STATE_PROBE_ERROR, "SESS_STATE_PROBE_ERROR",
         "SESS_STATE_PROBE_ERROR , connect timeout"},
        {SESS_STATE_REDIRECT, "SESS_STATE_REDIRECT", "SESS_STATE_REDIRECT, redirecting..."},
        {SESS_STATE_REDIRECT_ERROR, "SESS_STATE_REDIRECT_ERROR",
         "SESS_STATE_REDIRECT_ERROR, redirect timeout"},
        {SESS_STATE_REGISTER, "SESS_STATE_REGISTER", "SESS_STATE_REGISTER, registing..."},
        {SESS_STATE_REGISTER_ERROR, "SESS_STATE_REGISTER_ERROR",
         "SESS_STATE_REGISTER_ERROR, regist timeout"},
        {SESS_STATE_LOGIN, "SESS_STATE_LOGIN", "SESS_STATE_LOGIN, logining...."},
        {SESS_STATE_LOGIN_ERROR, "SESS_STATE_LOGIN_ERROR", "SESS_STATE_LOGIN_ERROR, login timeout"},
        {SESS_STATE_READY, "SESS_STATE_READY",
         "SESS_STATE_READY, auth start success. readdying..."},
        {SESS_STATE_ALIVE, "SESS_STATE_ALIVE", "SESS_STATE_ALIVE, auth send aliveing.."},
        {SESS_STATE_ALIVE_ERROR, "SESS_STATE_ALIVE_ERROR",
         "SESS_STATE_ALIVE_ERROR, auth send alive timeout"},
        {12, "", ""},
        {-1, "", ""},
    };
    auto sess = std::make_unique<AuthSess>();
    // One function takes the session and reads its state, the other takes the bare number; both
    // must cover the same set. An unknown state gives an empty string and not null, so the result
    // can be printed without a check.
    for (const Case &c : cases) {
        sess->state = c.state;
        EXPECT_STREQ(auth_sess_state(sess.get()), c.name) << c.state;
        EXPECT_STREQ(get_sess_state_description(c.state), c.description) << c.state;
    }
    EXPECT_STREQ(auth_sess_state(nullptr), "");
}

TEST(SessText, GivesTheTextOfEveryServerStatus) {
    struct Case {
        uint32_t status;
        const char *text;
    };
    // The leading space of many texts is part of them: it is why the log line for a refused
    // registration reads "response status(109):  register" with two spaces. 115 lies in the gap
    // between 114 and 123, 999 above them all; both fall to the default.
    const Case cases[] = {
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
        {999, "UNKNOWN"},
        {115, "UNKNOWN"},
    };
    auto sess = std::make_unique<AuthSess>();
    for (const Case &c : cases) {
        sess->res_status = c.status;
        EXPECT_STREQ(auth_sess_res_status(sess.get()), c.text) << c.status;
    }
    EXPECT_STREQ(auth_sess_res_status(nullptr), "UNKNOWN");
}

// Fixes the order of the first two checks: -1 for no session, then -2 for a session without its
// management context. Callers can tell the two apart, and neither case gets as far as a socket or
// a lock of the context.
TEST(SessArgs, RefusesNullSessionAndMissingContext) {
    auto bare = std::make_unique<AuthSess>();  // no management context
    using Op = int32_t (*)(AuthSess *);
    const Op ops[] = {
        auth_sess_clean,           auth_sess_reconnect,       auth_sess_probe,
        auth_sess_probe_ok,        auth_sess_probe_error,     auth_sess_access,
        auth_sess_redirect,        auth_sess_redirect_ok,     auth_sess_redirect_error,
        auth_sess_register,        auth_sess_register_ok,     auth_sess_register_error,
        auth_sess_login,           auth_sess_login_ok,        auth_sess_login_error,
        auth_sess_redirect_decode, auth_sess_register_decode, auth_sess_login_decode,
        auth_sess_pdu_decode,      auth_sess_transaction,     auth_sess_alive,
        auth_sess_alive_ok,        auth_sess_alive_error,     auth_sess_alive_tcp,
        auth_sess_alive_udp,       auth_sess_playauth,        auth_sess_playbgn,
        auth_sess_playend,         auth_sess_res_info,
    };
    for (Op op : ops) {
        EXPECT_EQ(op(nullptr), -1);
        EXPECT_EQ(op(bare.get()), -2);
    }
    EXPECT_EQ(auth_sess_timer(nullptr, SESS_TIMER_CHECK), -1);
    EXPECT_EQ(auth_sess_timer(bare.get(), SESS_TIMER_CHECK), -2);
    EXPECT_EQ(auth_sess_get_connected(nullptr, nullptr, 1), -1);
    EXPECT_EQ(auth_sess_get_connected(bare.get(), nullptr, 1), -2);
    EXPECT_EQ(auth_sess_connfail(nullptr, nullptr), -1);
    EXPECT_EQ(auth_sess_pdu_encode(nullptr, AUTH_LOGIN_REQ), -1);
    EXPECT_EQ(auth_sess_pdu_encode(bare.get(), AUTH_LOGIN_REQ), -2);
    EXPECT_EQ(auth_sess_send(nullptr, 1), -1);
    EXPECT_EQ(auth_sess_recv(bare.get(), nullptr, 1), -2);
    // These two do not return a status, so their refusal is the neutral value of their type: 0 for
    // an id, null for a session.
    EXPECT_EQ(auth_sess_pduid(nullptr), 0u);
    EXPECT_EQ(auth_sess_init(nullptr), nullptr);
}

// Requests.

TEST_F(SessTest, DrawsSequenceIdsThatDifferFromTheLastOne) {
    StartIdle();
    // Only neighbours are compared; an id may come back later. That is enough to tell a late
    // answer to the previous request from the answer to the current one.
    uint32_t last = auth_sess_pduid(sess());
    for (int i = 0; i < 50; ++i) {
        uint32_t id = auth_sess_pduid(sess());
        EXPECT_NE(id, last);
        last = id;
    }
}

// Encodes cmd and decodes the frame the way the server does.
std::unique_ptr<PeerRequest> EncodeAndRead(AuthSess *sess, uint32_t cmd, int32_t *ret) {
    *ret = auth_sess_pdu_encode(sess, cmd);
    // The body buffer sits in the same object as the decoded PDU, so anything the PDU refers to in
    // it lasts as long as the request the caller gets.
    auto req = std::make_unique<PeerRequest>();
    // The frame belongs to the session and is guarded by reqcs. The lock is taken after the
    // encoding call, and the tests start no second encoder in between.
    CsGuard g(&sess->reqcs);
    FRAME_PTR copy = nullptr;
    // The decoder gets a copy, so the session's own request frame stays as it was encoded. If no
    // copy could be made, the result counts as a failed decode (-1).
    putnLastBytes(&copy, bytePointer(sess->reqfrm), frameLength(sess->reqfrm));
    int32_t dec =
        copy == nullptr ? -1 : auth_pdu_decode_req(&req->pdu, copy, req->body, AUTH_PDU_MAX);
    deleteFrame(&copy);
    // A failed encode keeps its own negative result. A frame that encodes but cannot be read gives
    // a number near 1000 instead: a decode result of -6 becomes 994, which no one can take for an
    // encode error.
    if (*ret == 0 && dec != 0) {
        *ret = 1000 + dec;  // encoded but not readable
    }
    return req;
}

TEST_F(SessTest, BuildsRegistrationAndLoginFromTheContext) {
    StartIdle(Options(4711, 0));
    // Set after the start, which is early enough: the encoder reads the context at each call. The
    // id holds control bytes and not text, so its length counts and the comparison is by memory.
    mgmt()->partner_uid_len = 3;
    memcpy(mgmt()->partner_uid, "\x01\x02\x03", 3);
    mgmt()->termtype = 7;
    int32_t ret = 0;
    auto reg = EncodeAndRead(sess(), AUTH_REGISTER_REQ, &ret);
    ASSERT_EQ(ret, 0);
    const RegisterReq &r = reg->pdu.data.register_req;
    EXPECT_EQ(reg->pdu.cmdid, static_cast<uint32_t>(AUTH_REGISTER_REQ));
    EXPECT_EQ(reg->pdu.version, AUTH_PDU_VERSION);
    EXPECT_EQ(memcmp(r.hid, mgmt()->hid, sizeof(r.hid)), 0);
    // 999, 11 and 1357666000 are not set in this test; they come with the context that the harness
    // builds.
    EXPECT_EQ(r.oemid, 999u);
    EXPECT_EQ(r.partner_uid_len, 3);
    EXPECT_EQ(memcmp(r.partner_uid, "\x01\x02\x03", 3), 0);
    EXPECT_EQ(r.partner_hid_len, 0);
    // The six MAC bytes travel as a 48-bit number: 00 00 02 00 c6 33 64 0a.
    EXPECT_EQ(r.mac, 0x0200c633640aull);
    EXPECT_EQ(r.local_ip, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(r.client_ver, 11u);
    EXPECT_EQ(r.build_time, 1357666000u);

    // The login takes the user id from the options and the terminal type from the context, where
    // the registration above identified the terminal by its hardware id.
    auto login = EncodeAndRead(sess(), AUTH_LOGIN_REQ, &ret);
    ASSERT_EQ(ret, 0);
    const LoginReq &l = login->pdu.data.login_req;
    EXPECT_EQ(l.uid, 4711u);
    EXPECT_EQ(l.term_type, 7);
    EXPECT_EQ(l.mac, 0x0200c633640aull);
    EXPECT_EQ(l.vendorid, 1u);
    EXPECT_EQ(l.spid, 1u);
    EXPECT_EQ(l.auth_type, 0);
    EXPECT_EQ(l.siglen, 0);
    EXPECT_EQ(l.certlen, 0);
    // Each encoding draws a new sequence id, also when two requests follow each other at once.
    EXPECT_NE(reg->pdu.seqid, login->pdu.seqid);
}

TEST_F(SessTest, KeepAliveCarriesThePlayReportOnlyWhilePlayIsAlive) {
    StartIdle(Options(0, 99));
    AuthStat *stat = harness_.stat();
    // The five stored bytes stay the same through all the cases. Only the play status changes, so
    // it alone decides whether the report goes along.
    stat->req_len = 5;
    memcpy(stat->req_data, "hello", 5);
    struct Case {
        uint32_t play_status;
        uint32_t wire_status;
        uint32_t len;
    };
    // Playing sends status 1 and the report; the three other states send 0 and no bytes, although
    // req_len is still 5. The session id goes along in each case.
    const Case cases[] = {{PLAY_STATUS_ALIVE, 1, 5},
                          {PLAY_STATUS_BEGIN, 0, 0},
                          {PLAY_STATUS_END, 0, 0},
                          {PLAY_STATUS_NONE, 0, 0}};
    for (const Case &c : cases) {
        stat->play_status = c.play_status;
        int32_t ret = 0;
        auto req = EncodeAndRead(sess(), AUTH_ALIVE_REQ, &ret);
        ASSERT_EQ(ret, 0);
        EXPECT_EQ(req->pdu.data.alive_req.sid, 99u);
        EXPECT_EQ(req->pdu.data.alive_req.play_status, c.wire_status);
        EXPECT_EQ(req->pdu.data.alive_req.req_len, c.len);
    }
}

// A stored report too long for one PDU must not fail every keep-alive (and with them the
// login): the keep-alive goes without it, and says so.
TEST_F(SessTest, KeepAliveLeavesOutAPlayReportTooLongForOnePdu) {
    StartIdle(Options(0, 99));
    AuthStat *stat = harness_.stat();
    stat->play_status = PLAY_STATUS_ALIVE;
    // The whole buffer is filled, so even the longest case reads bytes that were set.
    memset(stat->req_data, 'r', sizeof(stat->req_data));
    struct Case {
        uint32_t len;
        uint32_t wire_status;
        uint32_t wire_len;
    };
    // 1,443 is the last length that goes along and 1,444 the first that is left out; 1,472 is well
    // past the limit. When the report is dropped, the status drops to 0 with it, so the server is
    // not told of a report that is missing.
    const Case cases[] = {{1443, 1, 1443}, {1444, 0, 0}, {1472, 0, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.len);
        stat->req_len = c.len;
        int32_t ret = 0;
        auto req = EncodeAndRead(sess(), AUTH_ALIVE_REQ, &ret);
        // The encode still succeeds without the report, and the session id below is what keeps the
        // login going.
        ASSERT_EQ(ret, 0);
        EXPECT_EQ(req->pdu.data.alive_req.sid, 99u);
        EXPECT_EQ(req->pdu.data.alive_req.play_status, c.wire_status);
        EXPECT_EQ(req->pdu.data.alive_req.req_len, c.wire_len);
    }
    EXPECT_TRUE(Logged("keep-alive sent without its play report: length(1444) above 1443."));
}

TEST_F(SessTest, BuildsPlayAndResourceRequests) {
    StartIdle(Options(0, 77));
    // Number, text and raw bytes are mixed on purpose: each kind has its own way through the
    // codec, and distinct values would show two fields that were swapped.
    AuthMedia &m = mgmt()->media;
    m.media_id = 5;
    m.series_id = 6;
    snprintf(m.file_id, sizeof(m.file_id), "file-0001");
    m.product_id = 8;
    m.play_type = 2;
    m.ext_data_len = 3;
    memcpy(m.ext_data, "ext", 3);
    int32_t ret = 0;
    auto pa = EncodeAndRead(sess(), AUTH_PLAY_AUTH_REQ, &ret);
    ASSERT_EQ(ret, 0);
    const PlayAuthReq &p = pa->pdu.data.playauth_req;
    EXPECT_EQ(p.sid, 77u);
    EXPECT_EQ(p.media_id, 5u);
    EXPECT_EQ(p.series_id, 6u);
    EXPECT_STREQ(p.file_id, "file-0001");
    EXPECT_EQ(p.product_id, 8u);
    EXPECT_EQ(p.play_type, 2u);
    EXPECT_EQ(p.ext_data_len, 3);
    EXPECT_EQ(memcmp(p.ext_data, "ext", 3), 0);

    // Begin and end take their bytes from the same stored report. The test sets no play status for
    // them, unlike the keep-alive, which looks at it before it adds the report.
    AuthStat *stat = harness_.stat();
    stat->req_len = 4;
    memcpy(stat->req_data, "play", 4);
    auto bgn = EncodeAndRead(sess(), AUTH_PLAY_BEGIN_REQ, &ret);
    ASSERT_EQ(ret, 0);
    EXPECT_EQ(bgn->pdu.data.playbgn_req.sid, 77u);
    ASSERT_EQ(bgn->pdu.data.playbgn_req.req_len, 4u);
    EXPECT_EQ(memcmp(bgn->pdu.data.playbgn_req.req_data, "play", 4), 0);
    auto end = EncodeAndRead(sess(), AUTH_PLAY_END_REQ, &ret);
    ASSERT_EQ(ret, 0);
    EXPECT_EQ(end->pdu.data.playend_req.req_len, 4u);

    // The resource query comes from the management context and not from the play record, so it
    // needs no play to be known.
    mgmt()->res_info_data_len = 6;
    memcpy(mgmt()->res_info_data, "query?", 6);
    auto res = EncodeAndRead(sess(), AUTH_RES_INFO_REQ, &ret);
    ASSERT_EQ(ret, 0);
    EXPECT_EQ(res->pdu.data.resinfo_req.sid, 77u);
    ASSERT_EQ(res->pdu.data.resinfo_req.req_len, 6u);
    EXPECT_EQ(memcmp(res->pdu.data.resinfo_req.req_data, "query?", 6), 0);
}

TEST_F(SessTest, RefusesUnknownCommandsMissingPortAndOversizeRequests) {
    // Without a play record there is nothing to build a keep-alive or a play report from; the last
    // argument leaves it out.
    StartIdle(Options(0, 0, 1, false));
    struct Case {
        uint32_t cmd;
        int32_t ret;
        const char *log;
    };
    // The first command is an answer, which the session has no request for. The other three are
    // real requests that lack the play record. All of them stop at -3, before the codec is asked.
    const Case cases[] = {
        {AUTH_LOGIN_RESP, -3, "pdu encode error."},
        {AUTH_ALIVE_REQ, -3, "pdu encode error."},
        {AUTH_PLAY_BEGIN_REQ, -3, "pdu encode error."},
        {AUTH_PLAY_END_REQ, -3, "pdu encode error."},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(auth_sess_pdu_encode(sess(), c.cmd), c.ret) << c.cmd;
    }
    EXPECT_TRUE(Logged("auth_sess_pdu_encode["));
    // 2,000 bytes of resource query would make a plaintext above 1,455 bytes: refused, and
    // nothing is left in the request frame that could be sent instead.
    mgmt()->res_info_data_len = 2000;
    // -100 means that the codec refused, where -3 above meant that there was nothing to give it.
    // Here 8 + 4 + 2,000 = 2,012 bytes of plaintext stand against the 1,455 allowed; the codec's
    // own -4 shows only in the log.
    EXPECT_EQ(auth_sess_pdu_encode(sess(), AUTH_RES_INFO_REQ), -100);
    EXPECT_TRUE(Logged("pdu encode error, return(-4)."));
    {
        CsGuard g(&sess()->reqcs);
        EXPECT_EQ(frameLength(sess()->reqfrm), 0);
    }
    // The longest query that fits: 8 + 4 + 1,443 bytes.
    mgmt()->res_info_data_len = 1443;
    EXPECT_EQ(auth_sess_pdu_encode(sess(), AUTH_RES_INFO_REQ), 0);
    {
        CsGuard g(&sess()->reqcs);
        // 1,456 is 182 times 8, so one byte of padding is enough. The whole frame stays below
        // 1,472, the largest length that a transaction accepts in an answer.
        EXPECT_EQ(frameLength(sess()->reqfrm), 1470);  // 14 + 1,456 (1,455 padded)
    }
    // A play-authorisation extension beyond its field is refused, not cut.
    mgmt()->media.ext_data_len = 1025;
    // The query is still at its permitted 1,443 bytes, so this refusal comes from the extension
    // alone.
    EXPECT_EQ(auth_sess_pdu_encode(sess(), AUTH_PLAY_AUTH_REQ), -100);
}

// The way to READY.

TEST_F(SessTest, ReachesReadyByRegisteringAndLoggingInOnTheEntryServer) {
    StartDirect();
    ASSERT_TRUE(harness_.WaitState(SESS_STATE_READY, seconds(5)));
    // These are the ids that the peer's default answers hand out, so they show that both answers
    // were decoded and stored, not just that the state was reached.
    EXPECT_EQ(harness_.Uid(), 100001u);
    EXPECT_EQ(harness_.Sid(), 200001u);
    EXPECT_STREQ(mgmt()->epg_url, "http://127.0.0.1/epg/index.html");
    EXPECT_STREQ(mgmt()->ad_url, "http://127.0.0.1/ad/index.html");
    EXPECT_EQ(mgmt()->natip, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(mgmt()->balance, 100u);
    EXPECT_EQ(peer_.Count(AUTH_REGISTER_REQ), 1);
    EXPECT_EQ(peer_.Count(AUTH_LOGIN_REQ), 1);
    // Logged in, the session holds no connection.
    EXPECT_TRUE(PollFor([&] { return peer_.ClosedByClient() == 1; }, 2000));
    {
        // The device pointer and its id go together under reqcs: the id is what tells the
        // session's own connection from a stray one, so both must be cleared when it closes.
        CsGuard g(&sess()->reqcs);
        EXPECT_EQ(sess()->tcp_dev, nullptr);
        EXPECT_EQ(sess()->tcp_dev_id, 0u);
    }
    // With a single entry the index can only be that of the first server.
    EXPECT_EQ(sess()->server_index, 0);
    int port = peer_.tcp_port();
    // Each line is looked for as a part of the output. Two of them stop where a value begins that
    // differs from run to run, the time cost and the number of bytes sent.
    for (const std::string &line : {
             Fmt("connect 127.0.0.1:%d, waiting...", port),
             Fmt("entry connect 127.0.0.1:%d ok, time cost: ", port),  // whole seconds
             std::string("probe ok."),
             std::string("register ok, uid: 100001."),
             std::string("AUTH_LOGIN_REQ. uid=100001"),
             std::string("client public ip: 127.0.0.1, epg url: http://127.0.0.1/epg/index.html"),
             Fmt("edge connect 127.0.0.1:%d close.", port),
             std::string("login ok, sid: 200001, balance: 100."),
             Fmt("tcp send to 127.0.0.1:%d, return(", port),
         }) {
        EXPECT_TRUE(Logged(line)) << line;
    }
    // Checks the layout around the message as well: the level and the function name come before it
    // on the same line.
    EXPECT_NE(tap_.Line("login ok, sid").find(" DEBUG auth_sess_login_ok["), std::string::npos);
    QUELMAUTH_DIAGNOSE d = Diag();
    // The one peer plays both parts here: the connection is recorded as that of the entry server,
    // registration and login as those of the server behind it. Status 0 is success in all three.
    EXPECT_STREQ(d.str_connect_es_server,
                 "<es_server status=\"0\">connect es server success  </es_server>");
    EXPECT_STREQ(d.str_rt_regist, "<regist status=\"0\">regist success  </regist>");
    EXPECT_STREQ(d.str_rt_login, "<login status=\"0\">login success  </login>");
    // The first tick's log line and the check timer that keeps the keep-alive due.
    EXPECT_TRUE(Logged("session state: SESS_STATE_INIT, total run time: 0:0:"));
    // The timer is replaced while the session runs, so the pointer is read under its own lock,
    // held to the end of the test.
    CsGuard g(&sess()->timercs);
    EXPECT_NE(sess()->check_timer, nullptr);
}

TEST_F(SessTest, LogsInWithoutRegisteringWhenTheUserIdIsKnown) {
    // A user id other than 0 stands for an earlier registration, so the session goes straight from
    // the connection to the login.
    StartDirect(Options(555, 0));
    ASSERT_TRUE(harness_.WaitState(SESS_STATE_READY, seconds(5)));
    EXPECT_EQ(peer_.Count(AUTH_REGISTER_REQ), 0);
    ASSERT_EQ(peer_.Count(AUTH_LOGIN_REQ), 1);
    // Index 0 can be the login only because no registration was sent before it, as the counts
    // above have made sure.
    EXPECT_EQ(peer_.Requests()[0]->pdu.data.login_req.uid, 555u);
}

TEST_F(SessTest, FollowsTheRedirectPastAnEntryCopyAndAnUnreachableEdge) {
    PduPeer edge;
    ASSERT_TRUE(edge.Start());
    uint16_t closed = ClosedTcpPort();
    // The three entries meet three rules in turn: a server equal to the entry server is left out,
    // a closed port is tried and given up, and the next one is used.
    std::vector<AuthNode> servers = {Edge(peer_.tcp_port(), 3541),  // equals the entry server
                                     Edge(closed, 3541), Edge(edge.tcp_port(), edge.udp_port())};
    // The entry server answers with this same list each time it is asked, so the session itself
    // has to remember which edge it has tried.
    peer_.SetHandler([&](const PeerRequest &req) { return peer_.Redirect(req, servers); });
    StartDirect();
    // More time than a direct login gets, because the failed edge costs a second round through the
    // entry server.
    ASSERT_TRUE(harness_.WaitState(SESS_STATE_READY, seconds(8)));
    EXPECT_EQ(edge.Count(AUTH_REGISTER_REQ), 1);
    EXPECT_EQ(edge.Count(AUTH_LOGIN_REQ), 1);
    EXPECT_EQ(sess()->redirected, 1);
    {
        CsGuard g(&sess()->probecs);
        // Type, ports and count are read under probecs, the lock that UseServer takes when it
        // writes the server fields. Of the three servers sent, two were kept.
        EXPECT_EQ(sess()->server_type, 2);
        EXPECT_EQ(sess()->server_tcp_port, edge.tcp_port());
        EXPECT_EQ(sess()->server_udp_port, edge.udp_port());
        EXPECT_EQ(mgmt()->edge_count, 2);  // the copy of the entry server was left out
    }
    // The first edge refused: the session started over from the entry servers and the
    // second redirect went on to the next edge.
    EXPECT_TRUE(
        Logged(Fmt("edge node name: 127.0.0.1, tcp port: %d, udp port: 3541, "
                   "http port: 8081",
                   closed)));
    EXPECT_TRUE(Logged("connect failed."));
    EXPECT_TRUE(Logged(Fmt("edge connect 127.0.0.1:%d ok.", edge.tcp_port())));
    EXPECT_TRUE(Logged("redirect ok."));
    // One request led to the closed edge and another to the live one. It is a lower bound because
    // only the successful path is fixed, not the number of rounds.
    EXPECT_GE(peer_.Count(AUTH_REGISTER_REQ), 2);
    QUELMAUTH_DIAGNOSE d = Diag();
    EXPECT_STREQ(d.str_es_redirect,
                 "<redirect status=\"0\">es server redirect success </redirect>");
    EXPECT_STREQ(d.str_connect_rt_server,
                 "<rt_server status=\"0\">connect rt server success </rt_server>");
    // The edge is local to this test and TearDown does not know it, so it is stopped here.
    edge.Stop();
}

TEST_F(SessTest, KeepsTheEntryServerThatCompletesFirstAndClosesTheLaterOne) {
    StuckListener slow;
    ASSERT_TRUE(slow.ok());
    SessOptions options;
    // The stuck server is listed first, so an answer from index 1 proves that the session takes
    // the first to connect and not the first in the list.
    options.entries = {{"127.0.0.1", slow.port()}, {"127.0.0.1", peer_.tcp_port()}};
    ASSERT_TRUE(harness_.Start(options));
    ASSERT_TRUE(harness_.WaitState(SESS_STATE_READY, seconds(5)));
    EXPECT_EQ(sess()->server_index, 1);
    // Only now may the first connection complete, after the login on the other server is over. A
    // SYN is repeated at growing intervals, hence the long wait for the log line.
    slow.Release();
    // The first server's connection completes at its next SYN and is closed at once.
    EXPECT_TRUE(tap_.WaitFor(Fmt("entry connect 127.0.0.1:%d close.", slow.port()), seconds(5)));
    // The late connection must leave both the chosen server and the state alone; otherwise a slow
    // server could pull a finished login away.
    EXPECT_EQ(sess()->server_index, 1);
    EXPECT_EQ(sess()->state, SESS_STATE_READY);
}

TEST_F(SessTest, TimesOutARegistrationThatIsNeverAnswered) {
    peer_.SetHandler(Every(PeerReply::kSilent));
    StartDirect();
    // The silence is timed from here, so the test first waits until the request has its turn.
    ASSERT_TRUE(harness_.WaitState(SESS_STATE_REGISTER, seconds(2)));
    auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(harness_.WaitState(SESS_STATE_REGISTER_ERROR, seconds(6)));
    auto took = std::chrono::steady_clock::now() - started;
    // Whole seconds shorten the wait: a start at 10.9 is stored as 10 and reaches a difference of
    // 3 at 13.0, after 2.1 s. The rest down to 1.5 s allows for the moment at which the test
    // noticed the state.
    EXPECT_GE(took, milliseconds(1500));  // 3 s counted in whole seconds
    EXPECT_TRUE(Logged("register fail count: 1, try later."));
    EXPECT_NE(tap_.Line("register fail count: 1").find(" ERROR "), std::string::npos);
}

TEST_F(SessTest, RetriesARefusedRegistrationAfterThreeSeconds) {
    int refused = 0;
    peer_.SetHandler([&](const PeerRequest &req) {
        // The counter moves only for registrations, since the command is compared first. The first
        // one is refused with 109; the second one and the login get 0.
        if (req.pdu.cmdid == AUTH_REGISTER_REQ && refused++ == 0) {
            return PduPeer::DefaultAnswer(req, 109);
        }
        return PduPeer::DefaultAnswer(req, 0);
    });
    StartDirect();
    ASSERT_TRUE(tap_.WaitFor("register fail count: 1, try later.", seconds(3)));
    EXPECT_TRUE(
        Logged("response status(109):  register failed. find different oemid "
               "since last registed. ret=109."));
    // Taken before the retry, because a successful registration writes its own text over this one.
    // 10000 marks a failed step, and the server's status text is built into the message.
    QUELMAUTH_DIAGNOSE d = Diag();
    EXPECT_STREQ(d.str_rt_regist,
                 "<regist status=\"10000\">regist data decode failed.   register failed. find "
                 "different oemid since last registed. ret=109</regist>");
    auto refused_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(harness_.WaitState(SESS_STATE_READY, seconds(6)));
    auto took = std::chrono::steady_clock::now() - refused_at;
    // The lower bound shows that the back-off was kept, again with up to a second lost to
    // whole-second counting; the upper one shows that it was not run through twice.
    EXPECT_GE(took, milliseconds(1900));
    EXPECT_LE(took, milliseconds(4500));
    EXPECT_EQ(peer_.Count(AUTH_REGISTER_REQ), 2);
    // Success clears the counter, so an earlier refusal does not weigh on a later failure.
    EXPECT_EQ(sess()->register_fail, 0);
}

TEST_F(SessTest, RejectsALoginAnswerWithAFullLengthPortalAddressAndStoresNothingOfIt) {
    peer_.SetHandler([](const PeerRequest &req) {
        PeerReply r = PduPeer::DefaultAnswer(req, 0);
        if (req.pdu.cmdid == AUTH_LOGIN_REQ) {
            r.pdu.data.login_resp.epg_url_len = 1024;
            memset(r.pdu.data.login_resp.epg_url, 'e', 1024);
        }
        return r;
    });
    StartDirect();
    ASSERT_TRUE(tap_.WaitFor("epg_url_len(1024) invalid.", seconds(3)));
    // A refused answer leaves no sid that would pass for a login.
    EXPECT_EQ(harness_.Sid(), 0u);
    EXPECT_EQ(sess()->state, SESS_STATE_LOGIN);  // no error step: the tick times it out
    EXPECT_FALSE(tap_.Contains("login fail count"));
    EXPECT_STREQ(mgmt()->epg_url, "");
    EXPECT_TRUE(harness_.WaitState(SESS_STATE_LOGIN_ERROR, seconds(5)));
}

TEST_F(SessTest, LogsASequenceIdMismatchAndStillTakesTheAnswer) {
    peer_.SetHandler([](const PeerRequest &req) {
        PeerReply r = PduPeer::DefaultAnswer(req, 0);
        // Applies to each answer, so reaching READY shows that a mismatch is a matter for the log
        // and does not hold up registration or login.
        r.pdu.seqid = req.pdu.seqid + 1;
        return r;
    });
    StartDirect();
    ASSERT_TRUE(harness_.WaitState(SESS_STATE_READY, seconds(5)));
    auto reqs = peer_.Requests();
    ASSERT_GE(reqs.size(), 1u);
    // The first request is the registration, so the expected line names the command of its answer,
    // 30.
    uint32_t seq = reqs[0]->pdu.seqid;
    std::string line = "seqid error, request:" + std::to_string(seq) +
                       ", response:" + std::to_string(seq + 1) + ". sess->respdu.cmdid = 30";
    EXPECT_TRUE(Logged(line)) << line;
    EXPECT_NE(tap_.Line("seqid error").find(" WARNING auth_sess_pdu_decode["), std::string::npos);
}

// An answer to no request of the session's, on its own connection, is dropped unread: a play
// authorisation answer before the registration's, and a second registration answer behind
// it, which arrives while the login is outstanding. Neither may change a field; the real
// answers carry the session on.
TEST_F(SessTest, IgnoresAnswersNoRequestAskedFor) {
    peer_.SetHandler([&](const PeerRequest &req) {
        PeerReply r = PduPeer::DefaultAnswer(req, 0);
        if (req.pdu.cmdid != AUTH_REGISTER_REQ) {
            return r;
        }
        PeerReply stray = PduPeer::DefaultAnswer(req, 0);
        stray.pdu = AuthPdu{};
        stray.pdu.cmdid = AUTH_PLAY_AUTH_RESP;
        stray.pdu.seqid = req.pdu.seqid;
        stray.pdu.version = AUTH_PDU_VERSION;
        PeerReply again = PduPeer::DefaultAnswer(req, 0);
        again.pdu.data.register_resp.uid = 777;
        r.kind = PeerReply::kRaw;
        r.raw = peer_.Encode(stray) + peer_.Encode(PduPeer::DefaultAnswer(req, 0)) +
                peer_.Encode(again);
        return r;
    });
    StartDirect();
    ASSERT_TRUE(harness_.WaitState(SESS_STATE_READY, seconds(5)));
    EXPECT_TRUE(Logged("cmdid error, request:29, response:14."));
    EXPECT_NE(tap_.Line("cmdid error, request:29").find(" WARNING auth_sess_pdu_decode["),
              std::string::npos);
    EXPECT_TRUE(Logged("cmdid error, request:27, response:30."));
    EXPECT_EQ(tap_.Count("register ok, uid:"), 1);
    CsGuard g(&sess()->reqcs);
    EXPECT_EQ(mgmt()->uid, 100001u);
}

TEST_F(SessTest, DecodesAnAnswerThatArrivesInTwoPieces) {
    peer_.SetHandler([](const PeerRequest &req) {
        PeerReply r = PduPeer::DefaultAnswer(req, 0);
        // The pause puts the two parts into separate reads. The first read finds too few bytes
        // (-6) and must keep them, because the second part holds only the rest of the PDU.
        r.split_ms = 150;
        return r;
    });
    StartDirect();
    ASSERT_TRUE(harness_.WaitState(SESS_STATE_READY, seconds(5)));
    // The first piece is logged as not decodable yet and waits in the frame.
    EXPECT_TRUE(Logged("pdu decode error, ret(-6)."));
}

TEST_F(SessTest, DropsAStreamWhoseLengthFieldIsOutOfBounds) {
    int sent = 0;
    peer_.SetHandler([&](const PeerRequest &req) {
        PeerReply r = PduPeer::DefaultAnswer(req, 0);
        // Only the first answer is spoilt; the handler is used for each request, so the counter
        // keeps later ones intact.
        if (sent++ == 0) {
            // A header announcing 65,535 bytes, then a good answer behind it.
            std::string good = peer_.Encode(r);
            // The first four bytes are the length, 0x0000ffff = 65,535. The explicit 14 is needed
            // because a string built from the literal alone would end at its first zero byte.
            r.kind = PeerReply::kRaw;
            r.raw =
                std::string("\x00\x00\xff\xff\x00\x00\x00\x1e\x00\x00\x00\x01\x00\x03", 14) + good;
        }
        return r;
    });
    StartDirect();
    ASSERT_TRUE(tap_.WaitFor("pdu decode error, ret(-5).", seconds(3)));
    {
        // With a false length there is no way to tell where the next PDU starts, so the good
        // answer behind it goes too. Unlike an incomplete PDU (-6), this result (-5) empties the
        // frame.
        CsGuard g(&sess()->rescs);
        EXPECT_EQ(frameLength(sess()->resfrm), 0);
    }
    // Still waiting for the registration: had the second answer been read, the session would have
    // moved on to the login.
    EXPECT_EQ(sess()->state, SESS_STATE_REGISTER);
}

TEST_F(SessTest, ReconnectsWhenTheServerClosesTheConnection) {
    int closes = 0;
    peer_.SetHandler([&](const PeerRequest &req) {
        // The first registration meets a closed connection, the second one on the new connection
        // is answered.
        if (req.pdu.cmdid == AUTH_REGISTER_REQ && closes++ == 0) {
            PeerReply r;
            r.kind = PeerReply::kClose;
            return r;
        }
        return PduPeer::DefaultAnswer(req, 0);
    });
    StartDirect();
    ASSERT_TRUE(harness_.WaitState(SESS_STATE_READY, seconds(5)));
    EXPECT_TRUE(Logged("tcp recv return(-1), rcvlen(0), connection closed."));
    EXPECT_TRUE(Logged("start to connect ..."));
    // Exactly one further connection, and one further registration on it: the session neither
    // gives up nor opens several at a time.
    EXPECT_EQ(peer_.Accepted(), 2);
    EXPECT_EQ(peer_.Count(AUTH_REGISTER_REQ), 2);
}

TEST_F(SessTest, DropsWhatAnEndedConnectionLeftUnfinished) {
    int answered = 0;
    peer_.SetHandler([&](const PeerRequest &req) {
        PeerReply r = PduPeer::DefaultAnswer(req, 0);
        if (req.pdu.cmdid == AUTH_REGISTER_REQ && answered++ == 0) {
            // The header and part of the body, then the connection ends.
            std::string whole = peer_.Encode(r);
            r.kind = PeerReply::kRaw;
            // 26 bytes are the 14 of the header and 12 of the body, so the length can be read but
            // the PDU cannot be completed.
            r.raw = whole.substr(0, 26);
            r.close_after = true;
        }
        return r;
    });
    StartDirect();
    ASSERT_TRUE(tap_.WaitFor("pdu decode error, ret(-6).", seconds(2)));
    // The next answer, on a new connection, is read from its own first byte: within the
    // answer time-out and the first back-off.
    ASSERT_TRUE(harness_.WaitState(SESS_STATE_READY, seconds(8)));
    EXPECT_EQ(peer_.Accepted(), 2);
    EXPECT_EQ(peer_.Count(AUTH_REGISTER_REQ), 2);
    // One error is the first fragment itself. If its 26 bytes had stayed in the frame, the new
    // answer would have been appended to them and read from the wrong place, which would log a
    // second error.
    EXPECT_EQ(tap_.Count("pdu decode error"), 1);
    CsGuard g(&sess()->rescs);
    EXPECT_EQ(frameLength(sess()->resfrm), 0);
}

TEST_F(SessTest, BacksOffFromAServerThatEndsEveryConnectionBeforeAnswering) {
    // No registration can succeed here, so what the test sees is the pace of the attempts alone.
    peer_.SetHandler(Every(PeerReply::kClose));
    StartDirect();
    ASSERT_TRUE(tap_.WaitFor("register fail count: 1, try later.", seconds(2)));
    auto failed_at = std::chrono::steady_clock::now();
    EXPECT_EQ(sess()->state, SESS_STATE_REGISTER_ERROR);
    // The registration goes again, on a new connection, after the back-off (3 s counted in
    // whole seconds), not at once.
    EXPECT_FALSE(PollFor([&] { return peer_.Accepted() >= 2; }, 1500)) << peer_.Accepted();
    ASSERT_TRUE(tap_.WaitFor("register fail count: 2, try later.", seconds(4)));
    EXPECT_GE(std::chrono::steady_clock::now() - failed_at, milliseconds(1900));
    // Two failures, two connections: each attempt uses one connection and each is followed by its
    // own back-off.
    EXPECT_EQ(peer_.Accepted(), 2);
    EXPECT_EQ(peer_.Count(AUTH_REGISTER_REQ), 2);
}

// Keep-alive.

class ReadyTest : public SessTest {
  protected:
    void ReachReady(SessOptions options = SessOptions()) {
        // The login itself runs over TCP, whichever transport the options choose for the
        // keep-alive.
        StartDirect(options);
        ASSERT_TRUE(harness_.WaitState(SESS_STATE_READY, seconds(5)));
        // The keep-alive goes to the current server (the entry server, logged in directly).
        CsGuard g(&sess()->probecs);
        // A redirect would have brought a UDP port with it. The entry server is known by its TCP
        // port alone, so the port is supplied here for the datagram tests.
        sess()->server_udp_port = peer_.udp_port();
    }
};

TEST_F(ReadyTest, KeepsTheLoginAliveByTransaction) {
    ReachReady();
    harness_.stat()->play_status = PLAY_STATUS_ALIVE;
    harness_.stat()->req_len = 3;
    memcpy(harness_.stat()->req_data, "abc", 3);
    // Kept for comparison with the time after the answer. It counts whole seconds, so a quick
    // exchange may leave it unchanged; the check below allows for equality.
    time_t before = sess()->alive_end;
    // Over TCP the call includes the whole transaction, so state, counter and request can be
    // checked as soon as it returns.
    EXPECT_EQ(auth_sess_alive(sess()), 0);
    EXPECT_EQ(sess()->state, SESS_STATE_READY);
    EXPECT_EQ(sess()->alive_fail, 0);
    EXPECT_GE(sess()->alive_end, before);
    ASSERT_EQ(peer_.Count(AUTH_ALIVE_REQ), 1);
    const PeerRequest &req = *peer_.Requests().back();
    EXPECT_FALSE(req.udp);
    EXPECT_EQ(req.pdu.data.alive_req.sid, 200001u);
    EXPECT_EQ(req.pdu.data.alive_req.play_status, 1u);
    ASSERT_EQ(req.pdu.data.alive_req.req_len, 3u);
    EXPECT_EQ(memcmp(req.pdu.data.alive_req.req_data, "abc", 3), 0);
    EXPECT_TRUE(Logged("tcp alive request trying..."));
    EXPECT_TRUE(Logged("alive response ok."));
    // The transaction's connection is its own and is closed.
    EXPECT_TRUE(PollFor([&] { return peer_.ClosedByClient() == 2; }, 2000));
}

TEST_F(ReadyTest, LogsInAgainAfterThreeFailedKeepAlives) {
    ReachReady();
    // Only keep-alives are refused. Registration and login still get 0, so the new login that
    // follows can succeed.
    peer_.SetHandler([](const PeerRequest &req) {
        return PduPeer::DefaultAnswer(req, req.pdu.cmdid == AUTH_ALIVE_REQ ? 256 : 0);
    });
    // This call is the first failure; the two others come from the session's own tick.
    EXPECT_EQ(auth_sess_alive(sess()), -3);
    EXPECT_TRUE(Logged("response status(256):  unexpected error. ret = 256."));
    EXPECT_TRUE(Logged("auth_sess_alive_tcp return -3."));
    // The tick retries at once while fewer than three failed, then logs in again.
    ASSERT_TRUE(tap_.WaitFor("alive fail count reach maximum, try to login again.", seconds(3)));
    EXPECT_TRUE(Logged("alive mode: tcp, fail count: 3."));
    ASSERT_TRUE(harness_.WaitState(SESS_STATE_READY, seconds(5)));
    // Three keep-alives and no fourth, then one login more than before. The new login sets the
    // failure counter back to 0.
    EXPECT_EQ(peer_.Count(AUTH_ALIVE_REQ), 3);
    EXPECT_EQ(peer_.Count(AUTH_LOGIN_REQ), 2);
    EXPECT_EQ(sess()->alive_fail, 0);
    EXPECT_EQ(harness_.Sid(), 200001u);
}

// A callback for a device that is only used for sending: whatever event the engine reports, there
// is nothing to do.
int32_t IgnoreEvents(void *, void *, int32_t, int32_t) {
    return 0;
}

TEST_F(ReadyTest, PassesAForcedExitToThePlayerAndStaysReady) {
    ReachReady();
    // The port's record with a socket of its own and a player that has spoken to it.
    int player = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in pa = {};
    // The port is left at 0, so the system picks a free one at bind; getsockname then fills in the
    // number that the play record needs.
    pa.sin_family = AF_INET;
    pa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(pa);
    ASSERT_EQ(bind(player, reinterpret_cast<struct sockaddr *>(&pa), sizeof(pa)), 0);
    getsockname(player, reinterpret_cast<struct sockaddr *>(&pa), &len);
    AuthStat *stat = harness_.stat();
    int32_t retval = 0;
    void *dev = UDPClient(mgmt()->pcore, nullptr, 0, nullptr, &retval, IgnoreEvents, nullptr);
    ASSERT_NE(dev, nullptr);
    {
        // The notice goes out on listen_dev to this address, so device, address and status are set
        // under one lock. The address keeps network byte order, while the port is turned into a
        // plain number.
        CsGuard g(&stat->rescs);
        stat->listen_dev = dev;
        stat->peer_ip = pa.sin_addr.s_addr;
        stat->peer_port = ntohs(pa.sin_port);
        stat->play_status = PLAY_STATUS_ALIVE;
    }
    // Larger than the 22 bytes expected, so that a longer datagram would show in the received size
    // and not be cut to fit.
    uint8_t answer[64];
    struct pollfd p = {player, POLLIN, 0};

    peer_.SetHandler([](const PeerRequest &req) {
        return PduPeer::DefaultAnswer(req, req.pdu.cmdid == AUTH_ALIVE_REQ ? 123 : 0);
    });
    // A forced exit is an answer like any other to the keep-alive: it counts as success and leaves
    // the login as it is. It concerns the player only.
    EXPECT_EQ(auth_sess_alive(sess()), 0);
    EXPECT_EQ(sess()->state, SESS_STATE_READY);
    EXPECT_TRUE(Logged("alive response: force exit."));
    ASSERT_EQ(poll(&p, 1, 2000), 1);
    ssize_t n = recv(player, answer, sizeof(answer), 0);
    ASSERT_EQ(n, 22);
    ByteIter it;
    iter_set_text(&it, answer, 22);
    uint32_t length = 0, command = 0, status = 0;
    iter_get_uint32BE(&it, &length);
    iter_get_uint32BE(&it, &command);
    // Length and command fill bytes 0 to 7. The status is the last field, bytes 18 to 21 of the
    // 22, so the iterator is moved past the ten bytes between.
    it.cur = 18;
    iter_get_uint32BE(&it, &status);
    EXPECT_EQ(length, 22u);
    EXPECT_EQ(command, 0x80000103u);
    EXPECT_EQ(status, 1u);
    // The play counts as ended once the notice is out, so the next keep-alive goes without a play
    // report.
    EXPECT_EQ(stat->play_status, static_cast<uint32_t>(PLAY_STATUS_END));
    // Exactly one notice.
    EXPECT_EQ(poll(&p, 1, 200), 0);
    {
        CsGuard g(&stat->rescs);
        // The session lets go of the device before it is removed, so it cannot send on a device
        // that no longer exists.
        stat->listen_dev = nullptr;
    }
    RemoveDevice(dev);
    close(player);
}

class UdpReadyTest : public ReadyTest {
  protected:
    void SetUp() override {
        // The base part comes first because it starts the peer that the login needs. The last
        // argument, 0, selects datagrams for the keep-alive.
        ReadyTest::SetUp();
        ReachReady(Options(0, 0, 0));
    }
};

TEST_F(UdpReadyTest, KeepsTheLoginAliveByDatagram) {
    // The call returns once the datagram is sent. The answer is handled later by the engine, so
    // the result is awaited in the log and not read at once.
    EXPECT_EQ(auth_sess_alive(sess()), 0);
    ASSERT_TRUE(tap_.WaitFor("alive response ok.", seconds(2)));
    EXPECT_TRUE(harness_.WaitState(SESS_STATE_READY, seconds(1)));
    EXPECT_EQ(sess()->alive_fail, 0);
    ASSERT_EQ(peer_.Count(AUTH_ALIVE_REQ), 1);
    EXPECT_TRUE(peer_.Requests().back()->udp);
    EXPECT_TRUE(Logged("udp alive request trying..."));
    // 30 bytes go out, a 14-byte header and 16 of body; 22 come back, the header and the 8-byte
    // enciphered status.
    EXPECT_TRUE(Logged(Fmt("udp send to 127.0.0.1:%d, return(30).", peer_.udp_port())));
    EXPECT_TRUE(Logged(Fmt("udp recv from 127.0.0.1:%d, data length(22).", peer_.udp_port())));
}

TEST_F(UdpReadyTest, RefusesARuntDatagramAndOneFromAnotherPort) {
    peer_.SetHandler([](const PeerRequest &) {
        PeerReply r;
        r.kind = PeerReply::kRaw;
        r.raw = std::string(13, '\x01');
        return r;
    });
    EXPECT_EQ(auth_sess_alive(sess()), 0);
    ASSERT_TRUE(tap_.WaitFor(
        Fmt("udp recv from 127.0.0.1:%d, invalid data length(13).", peer_.udp_port()), seconds(2)));
    EXPECT_NE(tap_.Line("invalid data length(13)").find(" ERROR auth_sess_recv["),
              std::string::npos);

    // A well-formed answer, but from another port of the server's host.
    peer_.SetHandler(Every(PeerReply::kSilent));
    EXPECT_EQ(auth_sess_alive(sess()), 0);
    ASSERT_TRUE(peer_.WaitCount(AUTH_ALIVE_REQ, 2, seconds(2)));
    const PeerRequest &req = *peer_.Requests().back();
    std::string answer = peer_.Encode(PduPeer::DefaultAnswer(req, 0));
    ASSERT_TRUE(peer_.SendUdp(peer_.LastUdpSource(), answer, true));
    ASSERT_TRUE(tap_.WaitFor("udp recv from illegal remote host: 127.0.0.1:", seconds(2)));
    EXPECT_FALSE(tap_.Contains("alive response ok."));
    // Unanswered, the keep-alive times out 3 s after it was sent (and the check tick that
    // sees it may come later on a loaded machine).
    EXPECT_TRUE(tap_.WaitFor("alive mode: udp, fail count: 1.", seconds(15)));
}

// Transactions.

struct TxCase {
    // Becomes the ending of the test's name, where GoogleTest allows only letters, digits and
    // underscores.
    const char *name;
    // Empty stands for a server that closes without sending a byte.
    std::string raw;   // what the server sends back
    bool close_after;  // and whether it closes then
    // The three results mark how far the reading came: -103 no length field, -104 a length out of
    // bounds, -105 a body that stayed incomplete.
    int32_t ret;
    const char *log;  // the error line after "tcp_receive 127.0.0.1:PORT"
};

// Adds the parameter to the session fixture, so each case runs with a peer and a session of its
// own.
class TransactionTest : public SessTest, public testing::WithParamInterface<TxCase> {};

// Starts from four zero bytes and sets each by index, so zeros count as content: 1,473 = 0x5c1
// becomes 00 00 05 c1.
std::string BigEndian32(uint32_t v) {
    std::string s(4, '\0');
    s[0] = static_cast<char>(v >> 24);
    s[1] = static_cast<char>(v >> 16);
    s[2] = static_cast<char>(v >> 8);
    s[3] = static_cast<char>(v);
    return s;
}

TEST_P(TransactionTest, FailsWithItsResultAndClosesTheConnection) {
    const TxCase &c = GetParam();
    peer_.SetHandler([&](const PeerRequest &) {
        PeerReply r;
        r.kind = c.raw.empty() ? PeerReply::kClose : PeerReply::kRaw;
        r.raw = c.raw;
        r.close_after = c.close_after;
        return r;
    });
    StartIdle(Options(0, 1));
    // The kind of request does not matter for these cases; it only puts a frame in place for the
    // transaction to send.
    ASSERT_EQ(auth_sess_pdu_encode(sess(), AUTH_PLAY_END_REQ), 0);
    EXPECT_EQ(auth_sess_transaction(sess()), c.ret);
    std::string line = "tcp_receive 127.0.0.1:" + std::to_string(peer_.tcp_port()) + c.log;
    EXPECT_TRUE(Logged(line)) << line;
    // A connection the server left open is closed by the session.
    if (!c.close_after && !c.raw.empty()) {
        EXPECT_TRUE(PollFor([&] { return peer_.ClosedByClient() == 1; }, 2000));
    }
}

// 4 would cover the length field alone, with no room for a header, and 1,473 is one above the
// limit. 30 announces 26 bytes after the field, of which 16 come. In the last two cases the
// connection ends, so the log shows return(-1), and the test need not wait for a time-out.
INSTANTIATE_TEST_SUITE_P(
    Sess, TransactionTest,
    testing::Values(
        TxCase{"LengthFieldFour", BigEndian32(4), false, -104, ", pdu length(4) error."},
        TxCase{"LengthFieldAboveTheLimit", BigEndian32(1473), false, -104,
               ", pdu length(1473) error."},
        TxCase{"ClosedBeforeTheLength", "", false, -103, ", recvlen(0), return(-1). errorcode="},
        TxCase{"ThirtyAnnouncedTwentySent", BigEndian32(30) + std::string(16, 'x'), true, -105,
               ", recvlen(16), return(-1)."}),
    [](const testing::TestParamInfo<TxCase> &p) { return std::string(p.param.name); });

TEST_F(SessTest, TransactionToAClosedPortFailsToSend) {
    StartIdle(Options(0, 1));
    {
        // The idle session still points at peer_; only the port is exchanged, for one that nobody
        // listens on.
        CsGuard g(&sess()->probecs);
        sess()->server_tcp_port = ClosedTcpPort();
    }
    ASSERT_EQ(auth_sess_pdu_encode(sess(), AUTH_PLAY_END_REQ), 0);
    // A refused connection shows up when the request is sent, with a result of its own, and is not
    // mistaken for an answer that failed to come (-103).
    EXPECT_EQ(auth_sess_transaction(sess()), -102);
    EXPECT_TRUE(Logged("return(-1)."));
}

TEST_F(SessTest, TransactionStoresTheWholeAnswer) {
    StartIdle(Options(0, 1));
    ASSERT_EQ(auth_sess_pdu_encode(sess(), AUTH_PLAY_END_REQ), 0);
    // The transaction stops at the raw frame. Decoding is a separate step, so the answer can be
    // measured here while it is still enciphered.
    ASSERT_EQ(auth_sess_transaction(sess()), 0);
    {
        CsGuard g(&sess()->rescs);
        EXPECT_EQ(frameLength(sess()->resfrm), 22);  // 14 + an 8-byte enciphered status
    }
    EXPECT_TRUE(Logged(Fmt("tcp recv from 127.0.0.1:%d, return(22).", peer_.tcp_port())));
    EXPECT_TRUE(PollFor([&] { return peer_.ClosedByClient() == 1; }, 2000));
}

// The exchanges of the local interfaces.

TEST_F(SessTest, AuthorisesAPlayAndRecordsTheOutcome) {
    StartLoggedIn();
    {
        CsGuard x(&sess()->xchgcs);
        EXPECT_EQ(auth_sess_playauth(sess()), 0);
        EXPECT_EQ(sess()->res_status, 0u);
        EXPECT_STREQ(mgmt()->media.return_url, "rtsp://127.0.0.1/play/1");
        EXPECT_EQ(mgmt()->media.return_url_len, 23);
    }
    EXPECT_TRUE(Logged("play auth response ok."));
    EXPECT_TRUE(Logged("play url: rtsp://127.0.0.1/play/1."));
    EXPECT_STREQ(Diag().str_playauth,
                 "<playauth status=\"0\">playauth handle success  </playauth>");

    // Refused with 105: still an answer, with the verdict in res_status.
    peer_.SetHandler([](const PeerRequest &req) { return PduPeer::DefaultAnswer(req, 105); });
    mgmt()->media.return_url_len = 0;
    {
        CsGuard x(&sess()->xchgcs);
        EXPECT_EQ(auth_sess_playauth(sess()), 0);
        EXPECT_EQ(sess()->res_status, 105u);
        EXPECT_STREQ(mgmt()->media.return_url, "rtsp://127.0.0.1/play/1");
        EXPECT_EQ(mgmt()->media.return_url_len, 0);  // only an accepted URL sets the length
    }
    EXPECT_TRUE(Logged("response status(105):  invalid session. user maybe offline. ret=105."));
    EXPECT_TRUE(Logged("return url: rtsp://127.0.0.1/play/1."));
}

TEST_F(SessTest, RecordsEachFailedStepOfAPlayAuthorisation) {
    StartLoggedIn();
    CsGuard x(&sess()->xchgcs);
    // Encoding: an extension beyond its field.
    mgmt()->media.ext_data_len = 2000;
    EXPECT_EQ(auth_sess_playauth(sess()), -100);
    EXPECT_STREQ(Diag().str_playauth,
                 "<playauth status=\"10000\">playauth data encode failed.  ret=-100</playauth>");
    mgmt()->media.ext_data_len = 0;
    // The transaction: the server closes without answering.
    UseServer(sess(), peer_);
    peer_.SetHandler(Every(PeerReply::kClose));
    EXPECT_EQ(auth_sess_playauth(sess()), -103);
    EXPECT_STREQ(Diag().str_playauth,
                 "<playauth status=\"10000\">playauth data send failed. "
                 "network error.  ret=-103</playauth>");
    // Decoding: a whole PDU whose body does not decipher.
    UseServer(sess(), peer_);
    peer_.SetHandler([](const PeerRequest &req) {
        PeerReply r;
        r.kind = PeerReply::kRaw;
        r.raw = BigEndian32(30) + BigEndian32(AUTH_PLAY_AUTH_RESP) + BigEndian32(req.pdu.seqid) +
                std::string("\x00\x03", 2) + std::string(16, '\x5a');
        return r;
    });
    EXPECT_EQ(auth_sess_playauth(sess()), -100);
    EXPECT_STREQ(Diag().str_playauth,
                 "<playauth status=\"10000\">playauth data decode failed.  ret=-100</playauth>");
    // Whatever the deciphered bytes happen to hold, the answer cannot be read.
    EXPECT_TRUE(Logged("pdu decode error, ret(-"));
}

TEST_F(SessTest, RefusesAPlayUrlThatFillsItsField) {
    peer_.SetHandler([](const PeerRequest &req) {
        PeerReply r = PduPeer::DefaultAnswer(req, 0);
        r.pdu.data.playauth_resp.return_url_len = 1024;
        memset(r.pdu.data.playauth_resp.return_url, 'u', 1024);
        return r;
    });
    StartLoggedIn();
    CsGuard x(&sess()->xchgcs);
    EXPECT_EQ(auth_sess_playauth(sess()), -102);
    EXPECT_TRUE(Logged("return_url_len(1024) invalid."));
}

TEST_F(SessTest, ReportsPlayBeginAndEnd) {
    StartLoggedIn();
    AuthStat *stat = harness_.stat();
    stat->req_len = 2;
    memcpy(stat->req_data, "pb", 2);
    {
        CsGuard x(&sess()->xchgcs);
        EXPECT_EQ(auth_sess_playbgn(sess()), 0);
        EXPECT_EQ(sess()->res_status, 0u);
        EXPECT_EQ(stat->resp_data, sess()->xchgres.data.playbgn_resp.resp_data);
        EXPECT_EQ(stat->resp_data_len, 16u);  // status, time, address, key
        EXPECT_EQ(stat->server_time, 1700000000u);
        EXPECT_EQ(stat->natip, htonl(INADDR_LOOPBACK));
        EXPECT_EQ(stat->db_key, 1u);
    }
    EXPECT_TRUE(Logged("play begin response ok."));
    EXPECT_TRUE(Logged("client public ip: 127.0.0.1, server stamp: 1700000000, access log id: 1"));
    {
        CsGuard x(&sess()->xchgcs);
        EXPECT_EQ(auth_sess_playend(sess()), 0);
    }
    EXPECT_TRUE(Logged("play end response ok."));
    const auto reqs = peer_.Requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0]->pdu.data.playbgn_req.req_len, 2u);
    EXPECT_EQ(reqs[1]->pdu.cmdid, static_cast<uint32_t>(AUTH_PLAY_END_REQ));

    peer_.SetHandler([](const PeerRequest &req) { return PduPeer::DefaultAnswer(req, 114); });
    CsGuard x(&sess()->xchgcs);
    EXPECT_EQ(auth_sess_playbgn(sess()), 0);
    EXPECT_EQ(sess()->res_status, 114u);
    EXPECT_TRUE(Logged("response status(114):  balance not enough. ret=114."));
}

TEST_F(SessTest, QueriesResourceInformation) {
    StartLoggedIn();
    mgmt()->res_info_data_len = 3;
    memcpy(mgmt()->res_info_data, "q=1", 3);
    {
        CsGuard x(&sess()->xchgcs);
        EXPECT_EQ(auth_sess_res_info(sess()), 0);
        const ResInfoResp &r = sess()->xchgres.data.resinfo_resp;
        EXPECT_EQ(r.return_res_info_len, 8u);
        EXPECT_STREQ(reinterpret_cast<const char *>(r.return_res_info), "res-info");
    }
    EXPECT_STREQ(Diag().str_tcp_proxy, "<proxy status=\"0\">proxy handle success  </proxy>");
    peer_.SetHandler(Every(PeerReply::kClose));
    CsGuard x(&sess()->xchgcs);
    EXPECT_EQ(auth_sess_res_info(sess()), -103);
    EXPECT_STREQ(
        Diag().str_tcp_proxy,
        "<proxy status=\"10000\">proxy data send failed. network error.  ret=-103</proxy>");
}

// An answer that is not the one to the exchange's request: another command (a registration
// that would set the uid, a redirect that would move the session, a login that would set the
// sid, a play end), or the right command with another sequence id.
struct WrongAnswerCase {
    const char *name;
    uint32_t request;  // AUTH_PLAY_AUTH_REQ or AUTH_RES_INFO_REQ
    uint32_t answer;   // the command answered with
    bool other_seq;    // the sequence id + 1
    const char *log;
};

class WrongAnswerTest : public SessTest, public testing::WithParamInterface<WrongAnswerCase> {};

TEST_P(WrongAnswerTest, FailsTheExchangeAndChangesNothing) {
    const WrongAnswerCase &c = GetParam();
    peer_.SetHandler([&](const PeerRequest &req) {
        PeerReply r = PduPeer::DefaultAnswer(req, 0);
        if (c.answer != req.pdu.cmdid + 1) {
            r.pdu = AuthPdu{};
            r.pdu.cmdid = c.answer;
            r.pdu.seqid = req.pdu.seqid;
            r.pdu.version = AUTH_PDU_VERSION;
            switch (c.answer) {
                case AUTH_REGISTER_RESP:
                    r.pdu.data.register_resp.uid = 777;
                    break;
                case AUTH_LOGIN_RESP:
                    r.pdu.data.login_resp.sid = 999;
                    break;
                case AUTH_REDIRECT_RESP:
                    r.pdu.data.redirect_resp.status = 256;  // would reconnect elsewhere
                    break;
                default:
                    break;
            }
        }
        if (c.other_seq) {
            r.pdu.seqid = req.pdu.seqid + 1;
        }
        return r;
    });
    StartLoggedIn();
    uint16_t port = peer_.tcp_port();
    int32_t ret;
    {
        CsGuard x(&sess()->xchgcs);
        ret = c.request == AUTH_PLAY_AUTH_REQ ? auth_sess_playauth(sess())
                                              : auth_sess_res_info(sess());
        EXPECT_NE(sess()->xchgres.cmdid, c.answer);
        EXPECT_STREQ(mgmt()->media.return_url, "");
    }
    EXPECT_EQ(ret, -107);
    EXPECT_TRUE(Logged(c.log)) << c.log;
    EXPECT_EQ(peer_.Count(c.request), 1);
    EXPECT_EQ(harness_.Sid(), 5u);
    {
        CsGuard g(&sess()->reqcs);
        EXPECT_EQ(mgmt()->uid, 100001u);
    }
    EXPECT_EQ(sess()->state, SESS_STATE_READY);
    CsGuard g(&sess()->probecs);
    EXPECT_EQ(sess()->server_tcp_port, port);
    EXPECT_EQ(sess()->tcp_dev, nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Sess, WrongAnswerTest,
    testing::Values(WrongAnswerCase{"PlayAuthByARegistration", AUTH_PLAY_AUTH_REQ,
                                    AUTH_REGISTER_RESP, false,
                                    "cmdid error, request:13, response:30."},
                    WrongAnswerCase{"PlayAuthByARedirect", AUTH_PLAY_AUTH_REQ, AUTH_REDIRECT_RESP,
                                    false, "cmdid error, request:13, response:2."},
                    WrongAnswerCase{"PlayAuthByAPlayEnd", AUTH_PLAY_AUTH_REQ, AUTH_PLAY_END_RESP,
                                    false, "cmdid error, request:13, response:34."},
                    WrongAnswerCase{"PlayAuthWithAnotherSequenceId", AUTH_PLAY_AUTH_REQ,
                                    AUTH_PLAY_AUTH_RESP, true, "seqid error, request:"},
                    WrongAnswerCase{"ResourceQueryByALogin", AUTH_RES_INFO_REQ, AUTH_LOGIN_RESP,
                                    false, "cmdid error, request:100, response:28."},
                    WrongAnswerCase{"ResourceQueryWithAnotherSequenceId", AUTH_RES_INFO_REQ,
                                    AUTH_RES_INFO_RESP, true, "seqid error, request:"}),
    [](const testing::TestParamInfo<WrongAnswerCase> &p) { return std::string(p.param.name); });

TEST_F(SessTest, RefusesAnExchangeWhileNotLoggedIn) {
    StartIdle(Options(100001, 0));
    CsGuard x(&sess()->xchgcs);
    EXPECT_EQ(auth_sess_playauth(sess()), -106);
    EXPECT_EQ(auth_sess_res_info(sess()), -106);
    EXPECT_TRUE(Logged("request 13 not sent: the session is not logged in ("));
    EXPECT_EQ(peer_.Requests().size(), 0u);
}

TEST_F(SessTest, ExchangesOfSeveralCallersDoNotInterleave) {
    StartLoggedIn();
    peer_.SetHandler([](const PeerRequest &req) {
        PeerReply r = PduPeer::DefaultAnswer(req, 0);
        r.delay_ms = 5;
        return r;
    });
    std::atomic<int> wrong{0};
    auto caller = [&](int n) {
        for (int i = 0; i < 10; ++i) {
            CsGuard x(&sess()->xchgcs);
            if (n == 0) {
                if (auth_sess_playauth(sess()) != 0 ||
                    sess()->xchgres.cmdid != static_cast<uint32_t>(AUTH_PLAY_AUTH_RESP)) {
                    ++wrong;
                }
            } else if (auth_sess_res_info(sess()) != 0 ||
                       sess()->xchgres.data.resinfo_resp.return_res_info_len != 8u) {
                ++wrong;
            }
        }
    };
    std::thread a(caller, 0);
    std::thread b(caller, 1);
    a.join();
    b.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_FALSE(tap_.Contains("seqid error"));
}

// Connections that are not the session's.

int32_t JunkPump(void *vmgmt, void *vobj, int32_t event, int32_t) {
    auto *mgmt = static_cast<AuthMgmt *>(vmgmt);
    // Hands the bytes to the session under the id 4242, which is not that of the session's own
    // connection. The session then has to treat them as foreign. Other events need no action.
    if (event == IOE_READ) {
        auth_sess_recv(mgmt->sess, vobj, 4242);
    }
    return 0;
}

TEST_F(SessTest, DrainsAndClosesAConnectionThatIsNoLongerTheSessions) {
    StartIdle();
    // A bare listener and not the peer, because the test itself decides when to send and when to
    // close.
    int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    ASSERT_EQ(bind(lfd, reinterpret_cast<struct sockaddr *>(&a), sizeof(a)), 0);
    listen(lfd, 4);
    getsockname(lfd, reinterpret_cast<struct sockaddr *>(&a), &len);
    int32_t retval = 0;
    // The number travels in the pointer-sized argument of the connection; it is not an address and
    // is not to be dereferenced.
    void *dev = ConnectRemote2(mgmt()->pcore, "127.0.0.1", ntohs(a.sin_port),
                               reinterpret_cast<void *>(static_cast<uintptr_t>(4242)), &retval,
                               JunkPump, mgmt());
    ASSERT_NE(dev, nullptr);
    int conn = accept(lfd, nullptr, nullptr);
    ASSERT_GE(conn, 0);
    ASSERT_EQ(write(conn, "junk", 4), 4);
    // Waits until the bytes have been read before closing, so that the data and the end of the
    // connection are seen as two separate events.
    ASSERT_TRUE(tap_.WaitFor("JUNK data length(4).", seconds(2)));
    close(conn);
    ASSERT_TRUE(
        tap_.WaitFor("tcp recv return(-1), rcvlen(0), UNEXPECTED connection closed.", seconds(2)));
    close(lfd);
}

TEST_F(SessTest, ClosesACompletedConnectionThatIsNotTheSessions) {
    StartIdle();
    int32_t retval = 0;
    // Uses the session's real pump with an id the session did not give out. The idle session
    // expects no connection, so one that completes has to be closed and not adopted as its own.
    void *dev = ConnectRemote2(mgmt()->pcore, "127.0.0.1", peer_.tcp_port(),
                               reinterpret_cast<void *>(static_cast<uintptr_t>(777)), &retval,
                               auth_pump, mgmt());
    ASSERT_NE(dev, nullptr);
    ASSERT_TRUE(tap_.WaitFor("UNEXPECTED connection close.", seconds(2)));
    // The peer's count confirms that the socket was really closed, not just reported so in the
    // log.
    EXPECT_TRUE(PollFor([&] { return peer_.ClosedByClient() == 1; }, 2000));
    EXPECT_STREQ(Diag().str_connect_rt_server,
                 "<rt_server status=\"10000\">unexpected rt server closed. </rt_server>");
}

}  // namespace

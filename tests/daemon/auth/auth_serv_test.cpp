// The local service port over real UDP on loopback: first in this process, with a session
// that reaches no operator server, then as part of the whole daemon in a network namespace,
// logged in through the operator stand-in.
#include "daemon/auth/auth_serv.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/eprobe/probe.h"
#include "daemon/auth/app_log.h"
#include "daemon/auth/auth_loginfo.h"
#include "daemon/auth/auth_sess.h"
#include "tests/support/local_ports.h"
#include "tests/support/netns.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr milliseconds kWait = seconds(10);
// A value unlike the sequence numbers of the other requests here, so the answer to the barrier
// request cannot be taken for a late answer to the request under test.
constexpr uint32_t kBarrierSeq = 0x0BA7713E;

// The play request body: media_id, series_id, file_id (32), product_id, play_type.
std::string PlayBody(uint32_t mid, uint32_t sid, const std::string &fid, uint32_t pid,
                     uint32_t type) {
    std::string f = fid;
    // Pads a short id with zero bytes and cuts a longer one, so the fields behind it stay at fixed
    // offsets. The body is 4 + 4 + 32 + 4 + 4 = 48 bytes.
    f.resize(32, '\0');
    return Be32(mid) + Be32(sid) + f + Be32(pid) + Be32(type);
}

// The index-th request of a client in the concurrency runs: module info, user info, play
// authorisation and resource query in turn.
std::string MixedRequest(int index, uint32_t seq) {
    switch (index % 4) {
        case 0:
            return ServRequest(SERV_CMD_MODULE_INFO, seq);
        case 1:
            return ServRequest(SERV_CMD_USER_INFO, seq);
        case 2:
            // The sequence number is also sent as the media id, so play requests with different
            // sequence numbers differ in their bodies too.
            return ServRequest(SERV_CMD_PLAY_AUTH, seq, PlayBody(seq, 2, "f", 3, 4));
        default:
            return ServRequest(SERV_CMD_RES_QUERY, seq, "q");
    }
}

class ServTest : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(ctx_.Build()) << ctx_.error();
        mgmt_ = ctx_.mgmt();
        // The service is created and stored in the context before the workers start, so no worker
        // can find a context without it. Prepare runs in the same quiet period, which is why
        // derived fixtures can write to the context without a lock.
        serv_ = auth_serv_init(mgmt_);
        ASSERT_NE(serv_, nullptr);
        mgmt_->serv = serv_;
        Prepare();
        ctx_.Start();
        ASSERT_TRUE(client_.ok());
        port_ = mgmt_->local_serv_port;
    }

    void TearDown() override {
        ctx_.Teardown();
        g_is_need_exit.store(0);
        app_log_set_level(APP_LOG_DEFAULT_LEVEL);
    }

    // Sets up the context before the engine's workers start (they read it from then on).
    virtual void Prepare() {}

    // Sends the request and returns its answer.
    LocalReply Ask(const std::string &request) {
        // A missing answer is a failure that does not end the test, since a function that returns
        // a value cannot use a fatal assertion. The parser then runs on an empty string and the
        // checks of the caller fail as well.
        std::string d = FirstAnswer(&client_, port_, {request}, kWait);
        EXPECT_FALSE(d.empty()) << "no answer";
        return ParseServReply(d);
    }

    // What must stay unanswered (handled once message is cached), then a module-info
    // request whose answer must come first.
    void ExpectNoAnswer(const std::string &request, const std::string &message,
                        UdpClient *sender = nullptr) {
        // The barrier request goes out from client_ even when another sender is given, because a
        // sender on a foreign address would get no answer to it. An empty result means that the
        // barrier's answer was the first to arrive.
        EXPECT_EQ(ctx_.Dropped(sender != nullptr ? sender : &client_, &client_, port_, request,
                               message, ServRequest(SERV_CMD_MODULE_INFO, kBarrierSeq)),
                  "");
    }

    LocalContext ctx_;
    AuthMgmt *mgmt_ = nullptr;
    AuthServ *serv_ = nullptr;
    UdpClient client_;
    uint16_t port_ = 0;
};

TEST_F(ServTest, ListensOnTheLoopbackAddressOnly) {
    sockaddr_in sa{};
    socklen_t len = sizeof(sa);
    // The address is read back from the kernel, so the check covers the socket as it is bound and
    // not just what the log line claims.
    ASSERT_EQ(getsockname(GetDeviceFD(serv_->listen_dev), reinterpret_cast<sockaddr *>(&sa), &len),
              0);
    EXPECT_EQ(sa.sin_addr.s_addr, inet_addr("127.0.0.1"));
    EXPECT_EQ(ntohs(sa.sin_port), port_);
    EXPECT_EQ(ctx_.WaitMessage("auth_serv_init",
                               "local udp port:" + std::to_string(port_) + " listen ok.", "DEBUG",
                               CacheLevel::kCached),
              "");
}

TEST_F(ServTest, InitFailsWhenThePortIsTaken) {
    uint16_t taken = 0;
    // Port 0 lets the kernel choose a free port, which this socket then occupies. The service from
    // SetUp keeps its own port; the changed context value matters just for the second init.
    int fd = BindUdp(nullptr, "127.0.0.1", 0, &taken);
    ASSERT_GE(fd, 0);
    mgmt_->local_serv_port = taken;
    EXPECT_EQ(auth_serv_init(mgmt_), nullptr);
    close(fd);
    ASSERT_TRUE(ctx_.WaitUploaded("listen failure."));
    EXPECT_EQ(ctx_.WaitMessage("auth_serv_init",
                               "local udp  127.0.0.1:" + std::to_string(taken) + " listen failure.",
                               "ERROR", CacheLevel::kError),
              "");
    EXPECT_EQ(auth_serv_init(nullptr), nullptr);
}

TEST_F(ServTest, AnswersModuleInfoWithTheIdentity) {
    LocalReply r = Ask(ServRequest(SERV_CMD_MODULE_INFO, 77, "ignored body", 9));
    // header 18, oemid, version, buildtime, hid length 6 + 6, text length 2 + 12
    ASSERT_EQ(r.raw.size(), 18u + 12 + 8 + 14);
    EXPECT_EQ(r.length, r.raw.size());
    // An answer carries the command of its request with the top bit set, so command 1 comes back
    // as 0x80000001.
    EXPECT_EQ(r.command, 0x80000001u);
    EXPECT_EQ(r.sequence, 77u);
    EXPECT_EQ(r.version, 1u);
    EXPECT_EQ(r.status, 0u);
    EXPECT_EQ(GetBe32(r.body, 0), 999u);
    EXPECT_EQ(GetBe32(r.body, 4), 11u);
    EXPECT_EQ(GetBe32(r.body, 8), 1357636551u);
    EXPECT_EQ(GetBe16(r.body, 12), 6u);
    EXPECT_EQ(r.body.substr(14, 6), std::string("\x02\x11\xAA\xBB\xCC\xDD", 6));
    EXPECT_EQ(GetBe16(r.body, 20), 12u);
    EXPECT_EQ(r.body.substr(22), "0211AABBCCDD");
    EXPECT_EQ(
        ctx_.WaitMessage("auth_serv_decode", "module info request.", "DEBUG", CacheLevel::kCached),
        "");
    // The request is a 14-byte header plus the 12 characters of the ignored body, 26 bytes in all.
    // The answer is the 52 bytes added up above, which is the value the send line reports.
    EXPECT_EQ(ctx_.WaitMessage("auth_serv_recv",
                               "udp recv from 127.0.0.1:" + std::to_string(client_.port()) +
                                   ", data length(26).",
                               "DEBUG", CacheLevel::kCached),
              "");
    EXPECT_EQ(ctx_.WaitMessage(
                  "auth_serv_decode",
                  "udp send to 127.0.0.1:" + std::to_string(client_.port()) + ", return(52).",
                  "DEBUG", CacheLevel::kCached),
              "");
    EXPECT_EQ(serv_->peer_port, client_.port());
}

TEST_F(ServTest, EchoesTheSequenceAndAnswersWithVersionOne) {
    struct Case {
        uint32_t sequence;
        // The pairs cover zero, the largest values and a sequence with the top bit set. The
        // sequence must return unchanged, while the version in the answer does not follow the one
        // in the request.
        uint16_t version;
    } cases[] = {{0, 0}, {1, 1}, {0xFFFFFFFF, 0xFFFF}, {0x80000000, 3}};
    for (const Case &c : cases) {
        LocalReply r = Ask(ServRequest(SERV_CMD_MODULE_INFO, c.sequence, "", c.version));
        EXPECT_EQ(r.sequence, c.sequence);
        EXPECT_EQ(r.version, 1u) << c.version;
    }
}

TEST_F(ServTest, DropsARuntWithItsMessages) {
    // One byte short of the 14-byte header. The length field still says 14, as the dump shows with
    // 00 00 00 0E, so it is the size of the datagram that gets it refused. The dump ends after the
    // first of the two version bytes.
    std::string runt = ServRequest(SERV_CMD_MODULE_INFO, 1).substr(0, 13);
    std::string text =
        "udp recv from 127.0.0.1:" + std::to_string(client_.port()) + ", invalid data length(13).";
    ExpectNoAnswer(runt, text);
    ASSERT_TRUE(ctx_.WaitUploaded(text));
    EXPECT_EQ(ctx_.WaitMessage("auth_serv_recv", text, "ERROR", CacheLevel::kError), "");
    // The bytes are dumped after the line.
    EXPECT_NE(ctx_.Out().find("\n0x0000    00 00 00 0E 00 00 00 01 00 00 00 01 00  "),
              std::string::npos);
}

TEST_F(ServTest, DropsDatagramsFromOtherAddresses) {
    // This address is on the loopback network too, so the datagram does reach the service socket.
    // It is the check of the sender's address that drops it.
    UdpClient foreign("127.0.0.2");
    ASSERT_TRUE(foreign.ok());
    std::string text =
        "udp recv from illegal remote host: 127.0.0.2:" + std::to_string(foreign.port()) +
        ", data length(14).";
    ExpectNoAnswer(ServRequest(SERV_CMD_MODULE_INFO, 5), text, &foreign);
    ASSERT_TRUE(ctx_.WaitUploaded(text));
    EXPECT_EQ(ctx_.WaitMessage("auth_serv_recv", text, "ERROR", CacheLevel::kError), "");
    EXPECT_EQ(serv_->peer_port, client_.port()) << "the foreign sender was recorded";
}

TEST_F(ServTest, DropsRequestsWhoseLengthFieldIsWrong) {
    // The true length is 14, so the values lie above it, one below it, at zero and at the top of
    // the range. The message prints the field as a signed number, so 0xFFFFFFFF appears as -1.
    for (int64_t length : {20LL, 13LL, 0LL, 0xFFFFFFFFLL}) {
        std::string text = "invalid pdu length(" +
                           std::to_string(static_cast<int32_t>(static_cast<uint32_t>(length))) +
                           ").";
        ExpectNoAnswer(ServRequest(SERV_CMD_MODULE_INFO, 5, "", 3, length), text);
        ASSERT_TRUE(ctx_.WaitUploaded(text));
        EXPECT_EQ(ctx_.WaitMessage("auth_serv_decode", text, "ERROR", CacheLevel::kError), "");
    }
}

TEST_F(ServTest, DropsUnknownCommands) {
    // Commands 1 to 5 are served, so 0 and 6 are the nearest misses. 0x80000001 is the command of
    // an answer and is printed as -2147483647. 0x101 has the low byte of a module-info request and
    // would pass if the upper bytes were ignored.
    for (uint32_t command : {0u, 6u, 0x80000001u, 0x101u}) {
        std::string text =
            "unknown command id(" + std::to_string(static_cast<int32_t>(command)) + ").";
        ExpectNoAnswer(ServRequest(command, 5), text);
        ASSERT_TRUE(ctx_.WaitUploaded(text));
        EXPECT_EQ(ctx_.WaitMessage("auth_serv_decode", text, "ERROR", CacheLevel::kError), "");
    }
}

TEST_F(ServTest, UserInfoBeforeLoginIsTheHeaderAndStatusOne) {
    LocalReply r = Ask(ServRequest(SERV_CMD_USER_INFO, 9));
    // The answer header is length, command and sequence with 4 bytes each, 2 bytes of version and
    // 4 bytes of status, 18 in all. Without a login nothing follows it.
    EXPECT_EQ(r.raw.size(), 18u);
    EXPECT_EQ(r.length, 18u);
    EXPECT_EQ(r.command, 0x80000002u);
    EXPECT_EQ(r.status, 1u);
    EXPECT_EQ(
        ctx_.WaitMessage("auth_serv_decode", "user info request.", "DEBUG", CacheLevel::kCached),
        "");
}

struct EpgCase {
    std::string epg;
    std::string hid_str;
    // Holds raw bytes and may contain a zero byte, so its size has to come from the string object
    // and not from a terminator.
    std::string hid;
    std::string address;  // "" when none is sent
    // The length the answer is expected to state, which can be smaller than the number of bytes in
    // hid: a leading zero byte makes it 0.
    uint16_t hid_len;
};

class ServUserInfoTest : public ServTest, public testing::WithParamInterface<EpgCase> {
  protected:
    void Prepare() override {
        const EpgCase &c = GetParam();
        // A session id makes the box count as logged in, so user info is answered with status 0
        // and a body. The plain fixture leaves it unset and gets status 1.
        mgmt_->sid = 55;
        mgmt_->uid = 7;
        snprintf(mgmt_->epg_url, sizeof(mgmt_->epg_url), "%s", c.epg.c_str());
        snprintf(mgmt_->hid_str, sizeof(mgmt_->hid_str), "%s", c.hid_str.c_str());
        // Clears the identity the context came with, so no byte of it can remain behind the one
        // copied in next.
        memset(mgmt_->hid, 0, sizeof(mgmt_->hid));
        memcpy(mgmt_->hid, c.hid.data(), c.hid.size());
    }
};

TEST_P(ServUserInfoTest, CarriesThePersonalisedEpgAddress) {
    const EpgCase &c = GetParam();
    LocalReply r = Ask(ServRequest(SERV_CMD_USER_INFO, 10));
    EXPECT_EQ(r.status, 0u);
    EXPECT_EQ(GetBe64(r.body, 0), 7u);
    uint16_t n = GetBe16(r.body, 8);
    ASSERT_EQ(n, c.address.size());
    EXPECT_EQ(r.body.substr(10, n), c.address);
    // Each variable part has a 2-byte length before it, so the offset is carried along. For the
    // address starting with E, n is 34: the identity length sits at 44, its six bytes at 46, the
    // text length at 52 and the text at 54.
    size_t at = 10 + n;
    EXPECT_EQ(GetBe16(r.body, at), c.hid_len);
    EXPECT_EQ(r.body.substr(at + 2, c.hid_len), c.hid.substr(0, c.hid_len));
    // With an identity length of 0 this moves on by the length field alone, because no identity
    // bytes are sent in that case.
    at += 2 + c.hid_len;
    EXPECT_EQ(GetBe16(r.body, at), 12u);
    EXPECT_EQ(r.body.substr(at + 2), c.hid_str);
    EXPECT_EQ(r.length, r.raw.size());
    if (!c.address.empty()) {
        // A cached line holds 255 characters: the start of the address shows both levels.
        EXPECT_EQ(ctx_.WaitMessage("auth_serv_decode",
                                   "ready for request epg_url =  " + c.address.substr(0, 100),
                                   "DEBUG", CacheLevel::kCached),
                  "");
        EXPECT_NE(AppLogLine(ctx_.Out(), "DEBUG", "auth_serv_decode",
                             "ready for request epg_url =  " + c.address),
                  "");
    } else {
        // A line that must be absent can only be looked for once it had time to appear. Another
        // answered request comes in between before the log is searched.
        Ask(ServRequest(SERV_CMD_MODULE_INFO, kBarrierSeq));
        EXPECT_EQ(AppLogLine(ctx_.Out(), "DEBUG", "auth_serv_decode", "ready for request"), "")
            << "an empty EPG address is logged";
    }
}

// The added query string is 33 characters here, so the longest address becomes 1056. Its answer
// takes 18 + 8 + 2 + 1056 + 2 + 6 + 2 + 12 = 1106 bytes, below the 1472 of one datagram. The
// identity with a leading zero needs an explicit size, since conversion from a plain literal would
// stop at that byte.
INSTANTIATE_TEST_SUITE_P(
    Addresses, ServUserInfoTest,
    testing::Values(
        // A network address whose leading byte is 0x00 gives hid length 0.
        EpgCase{"http://e/p", "0011AABBCCDD", std::string("\x00\x11\xAA\xBB\xCC\xDD", 6),
                "http://e/p?uid=7&oemid=999&hid=0011AABBCCDD", 0},
        EpgCase{"E", "0211AABBCCDD", "\x02\x11\xAA\xBB\xCC\xDD",
                "E?uid=7&oemid=999&hid=0211AABBCCDD", 6},
        EpgCase{"", "0211AABBCCDD", "\x02\x11\xAA\xBB\xCC\xDD", "", 6},
        // The longest EPG address still fits the answer.
        EpgCase{std::string(1023, 'u'), "0211AABBCCDD", "\x02\x11\xAA\xBB\xCC\xDD",
                std::string(1023, 'u') + "?uid=7&oemid=999&hid=0211AABBCCDD", 6}));

TEST_F(ServTest, PlayAuthWithoutServerAnswersStatusThreeAndNoUrl) {
    // The four numbers differ from each other, so fields read in the wrong order would show in the
    // logged line.
    LocalReply r = Ask(ServRequest(SERV_CMD_PLAY_AUTH, 31, PlayBody(1, 2, "file-1", 3, 4)));
    EXPECT_EQ(r.command, 0x80000003u);
    EXPECT_EQ(r.sequence, 31u);
    EXPECT_EQ(r.status, 3u);
    EXPECT_EQ(r.body, Be16(0));
    // The 18-byte header is followed by a 2-byte URL length of zero. The length is present even
    // when there is no URL.
    EXPECT_EQ(r.raw.size(), 20u);
    EXPECT_EQ(ctx_.WaitMessage("auth_serv_decode",
                               "playauth mid: 1, sid: 2, fid: file-1, pid: 3, playtype: 4.",
                               "DEBUG", CacheLevel::kCached),
              "");
    EXPECT_EQ(ctx_.WaitMessage("auth_serv_decode", "playauth return 3, return_url: .", "DEBUG",
                               CacheLevel::kCached),
              "");
    // The empty URL is logged before the repeat and again with the status at the end.
    EXPECT_EQ(ctx_.WaitMessage("auth_serv_decode",
                               "error, playauth return empty url. return_status = 0 , "
                               "return_length = 0, return_url=",
                               "DEBUG", CacheLevel::kCached),
              "");
    // The status was still 0 in the first of these lines and is 3 in this one, so the failure
    // status is set between the two attempts to log an empty URL.
    EXPECT_EQ(ctx_.WaitMessage("auth_serv_decode",
                               "error, playauth return empty url. return_status = 3 , "
                               "return_length = 0, return_url=",
                               "DEBUG", CacheLevel::kCached),
              "");
}

TEST_F(ServTest, ReadsWhatAShortPlayRequestHolds) {
    struct Case {
        std::string body;
        uint32_t media_id, series_id;
        std::string file_id;
        uint32_t product_id, play_type;
        uint16_t ext_data_len;
        std::string ext_data;
    } cases[] = {
        // 20 body bytes: media and series id and 12 bytes of the file id.
        {Be32(5) + Be32(6) + "ABCDEFGHIJKL", 5, 6, "ABCDEFGHIJKL", 0, 0, 0, ""},
        {"", 0, 0, "", 0, 0, 0, ""},
        {PlayBody(1, 2, "f", 3, 4) + "\x00", 1, 2, "f", 3, 4, 0, ""},
        {PlayBody(1, 2, "f", 3, 4) + Be16(4) + "wxyz", 1, 2, "f", 3, 4, 4, "wxyz"},
        // A length beyond the bytes present keeps its value; the rest stays zero.
        {PlayBody(1, 2, "f", 3, 4) + Be16(100) + "ab", 1, 2, "f", 3, 4, 100, "ab"},
        {PlayBody(1, 2, std::string(32, 'z'), 3, 4) + Be16(1024) + std::string(1024, 'e'), 1, 2,
         std::string(32, 'z'), 3, 4, 1024, std::string(1024, 'e')},
    };
    // The cases share one media record, so what an earlier request stored must be gone. After
    // wxyz, the case with ab expects zero bytes where y and z were, and the empty body expects
    // zeros where 5 and 6 were.
    for (const Case &c : cases) {
        Ask(ServRequest(SERV_CMD_PLAY_AUTH, 1, c.body));
        // The record is read under the service lock because workers write to it. The guard ends
        // with each pass, so the test does not hold the lock while it waits for the next answer.
        CsGuard g(&serv_->rescs);
        const AuthMedia &m = mgmt_->media;
        EXPECT_EQ(m.media_id, c.media_id);
        EXPECT_EQ(m.series_id, c.series_id);
        EXPECT_EQ(std::string(m.file_id), c.file_id);
        // The field has room for a terminator behind 32 characters. The case that fills all 32
        // would otherwise make the string read above run past the id.
        EXPECT_EQ(m.file_id[32], '\0');
        EXPECT_EQ(m.product_id, c.product_id);
        EXPECT_EQ(m.play_type, c.play_type);
        EXPECT_EQ(m.ext_data_len, c.ext_data_len);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(m.ext_data), c.ext_data.size()),
                  c.ext_data);
        // Everything behind the expected bytes up to the end of the field must be zero. That
        // includes the case whose stated length is 100 although 2 bytes came with it.
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(m.ext_data) + c.ext_data.size(),
                              sizeof(m.ext_data) - c.ext_data.size()),
                  std::string(sizeof(m.ext_data) - c.ext_data.size(), '\0'));
    }
}

TEST_F(ServTest, RefusesExtDataBeyondItsField) {
    // One byte above the limit; the test before this one shows that 1024 bytes are still accepted.
    std::string body = PlayBody(1, 2, "f", 3, 4) + Be16(1025) + std::string(1025, 'e');
    {
        CsGuard g(&serv_->rescs);
        // A value the request does not carry, since its media id is 1. If it is still there
        // afterwards, the length was checked before anything was stored. The block releases the
        // lock before the request is sent.
        mgmt_->media.media_id = 4711;
    }
    ExpectNoAnswer(ServRequest(SERV_CMD_PLAY_AUTH, 1, body), "playauth ext_data_len(1025)");
    EXPECT_EQ(ctx_.WaitMessage("auth_serv_decode",
                               "playauth ext_data_len(1025) exceeds 1024 bytes, request refused.",
                               "WARNING", CacheLevel::kCached),
              "");
    CsGuard g(&serv_->rescs);
    EXPECT_EQ(mgmt_->media.media_id, 4711u) << "the media record was touched";
}

TEST_F(ServTest, ResourceQueryPassesTheBodyAndAnswersWhatTheSessionHolds) {
    // The session cannot complete the query, so the exchanges' answer record is what was
    // there before: an earlier resource answer.
    {
        CsGuard g(&mgmt_->sess->xchgcs);
        mgmt_->sess->xchgres.cmdid = AUTH_RES_INFO_RESP;
        ResInfoResp &res = mgmt_->sess->xchgres.data.resinfo_resp;
        res.return_res_info_len = 5;
        memcpy(res.return_res_info, "hello", 5);
    }
    LocalReply r = Ask(ServRequest(SERV_CMD_RES_QUERY, 8, "query-bytes"));
    EXPECT_EQ(r.command, 0x80000005u);
    EXPECT_EQ(r.status, 3u);
    EXPECT_EQ(r.body, "hello");
    EXPECT_EQ(ctx_.WaitMessage("auth_serv_decode", "resource query request.", "DEBUG",
                               CacheLevel::kCached),
              "");
    CsGuard g(&mgmt_->sess->xchgcs);
    EXPECT_EQ(mgmt_->res_info_data_len, 11u);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(mgmt_->res_info_data), 12),
              std::string("query-bytes\0", 12));
}

// The exchanges' answer record is shared by every exchange: after a play authorisation it
// holds that answer, whose URL bytes read as a resource answer would pass
// for a length of millions and 1,454 bytes of resource information.
TEST_F(ServTest, FailedResourceQueryCarriesNothingOfAnotherAnswer) {
    AuthSess *sess = mgmt_->sess;
    {
        AuthPdu play;
        ASSERT_EQ(auth_pdu_init(&play, mgmt_), 0);
        play.cmdid = AUTH_PLAY_AUTH_RESP;
        play.seqid = 7;
        play.version = AUTH_PDU_VERSION;
        const char url[] = "rtsp://203.0.113.7/movie.ts";
        play.data.playauth_resp.return_url_len = sizeof(url) - 1;
        memcpy(play.data.playauth_resp.return_url, url, sizeof(url) - 1);
        FRAME_PTR frm = nullptr;
        ASSERT_EQ(auth_pdu_encode_resp(&play, &frm), 0);
        CsGuard x(&sess->xchgcs);
        EXPECT_EQ(auth_pdu_decode(&sess->xchgres, frm), 0);
        deleteFrame(&frm);
        ASSERT_EQ(sess->xchgres.cmdid, AUTH_PLAY_AUTH_RESP);
    }
    LocalReply r = Ask(ServRequest(SERV_CMD_RES_QUERY, 8, "query-bytes"));
    EXPECT_EQ(r.status, 3u);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.raw.size(), 18u);
}

TEST_F(ServTest, ResourceAnswerIsCutToOneDatagram) {
    {
        CsGuard g(&mgmt_->sess->xchgcs);
        mgmt_->sess->xchgres.cmdid = AUTH_RES_INFO_RESP;
        ResInfoResp &res = mgmt_->sess->xchgres.data.resinfo_resp;
        res.return_res_info_len = 3000;
        memset(res.return_res_info, 'r', 3000);
    }
    LocalReply r = Ask(ServRequest(SERV_CMD_RES_QUERY, 8));
    EXPECT_EQ(r.raw.size(), 1472u);
    EXPECT_EQ(r.length, 1472u);
    EXPECT_EQ(r.body, std::string(1454, 'r'));
}

TEST_F(ServTest, ResourceBodiesUpToTheirFieldAreTakenLongerOnesRefused) {
    // Longer than one stack area: read through the heap.
    std::string fits(4096, 'q');
    // This fills the query field exactly. With the header the datagram is 4110 bytes, well above
    // the 1472-byte receive buffer.
    Ask(ServRequest(SERV_CMD_RES_QUERY, 8, fits));
    {
        CsGuard g(&mgmt_->sess->xchgcs);
        EXPECT_EQ(mgmt_->res_info_data_len, 4096u);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(mgmt_->res_info_data), 4096), fits);
    }
    ExpectNoAnswer(ServRequest(SERV_CMD_RES_QUERY, 8, std::string(4097, 'q')),
                   "resource query length(4097)");
    EXPECT_EQ(ctx_.WaitMessage("auth_serv_decode",
                               "resource query length(4097) exceeds 4096 bytes, request refused.",
                               "WARNING", CacheLevel::kCached),
              "");
    CsGuard g(&mgmt_->sess->xchgcs);
    // The refused query was 4097 bytes long, so the old length shows that the stored query stayed
    // in place.
    EXPECT_EQ(mgmt_->res_info_data_len, 4096u);
}

TEST_F(ServTest, ExitAnswersThenAsksTheDaemonToEnd) {
    // Starts from a known value, so the 1 seen later can be put down to this request.
    g_is_need_exit.store(0);
    LocalReply r = Ask(ServRequest(SERV_CMD_MODULE_EXIT, 44));
    EXPECT_EQ(r.command, 0x80000004u);
    // The exit answer is the 18-byte header plus three 4-byte numbers. Unlike the module-info
    // answer it carries no hardware identity.
    EXPECT_EQ(r.raw.size(), 30u);
    EXPECT_EQ(r.status, 0u);
    EXPECT_EQ(GetBe32(r.body, 0), 999u);
    EXPECT_EQ(GetBe32(r.body, 4), 11u);
    EXPECT_EQ(GetBe32(r.body, 8), 1357636551u);
    // The flag is set after the answer has been sent, so the client can hold the answer before the
    // flag has changed. A single read here could come too early.
    EXPECT_TRUE(WaitUntil([] { return g_is_need_exit.load() == 1; }, kWait));
    EXPECT_EQ(
        ctx_.WaitMessage("auth_serv_decode", "module exit request.", "DEBUG", CacheLevel::kCached),
        "");
}

TEST_F(ServTest, ExitWhoseAnswerFailsKeepsTheDaemonRunning) {
    g_is_need_exit.store(0);
    // The test plays the part of a worker and calls the decoder itself. The lock keeps the frame
    // and the peer address it sets up from being changed by a worker that takes the same lock.
    CsGuard g(&serv_->rescs);
    // Bytes left from an earlier request would stand in front of this one and be read as its
    // header.
    emptyFrame(serv_->resfrm);
    std::string req = ServRequest(SERV_CMD_MODULE_EXIT, 44);
    putnLastBytes(&serv_->resfrm, req.data(), static_cast<int32_t>(req.size()));
    // Port 0 cannot be sent to.
    serv_->peer_ip = inet_addr("127.0.0.1");
    serv_->peer_port = 0;
    EXPECT_EQ(auth_serv_decode(serv_), -104);
    // A failed send must leave the flag alone: a client that got no answer would otherwise find
    // the daemon gone without notice.
    EXPECT_EQ(g_is_need_exit.load(), 0);
    ASSERT_TRUE(ctx_.WaitUploaded("remote host: 127.0.0.1:0."));
    EXPECT_EQ(ctx_.WaitMessage("auth_serv_decode", "sendto return(-1), remote host: 127.0.0.1:0.",
                               "ERROR", CacheLevel::kError),
              "");
}

TEST_F(ServTest, CallsWithoutTheirPartsReturnTheirCodes) {
    EXPECT_EQ(auth_serv_recv(nullptr), -1);
    EXPECT_EQ(auth_serv_decode(nullptr), -1);
    EXPECT_EQ(auth_serv_clean(nullptr), -1);
    AuthServ bare = {};
    EXPECT_EQ(auth_serv_recv(&bare), -2);
    EXPECT_EQ(auth_serv_decode(&bare), -2);
    bare.mgmt = mgmt_;
    EXPECT_EQ(auth_serv_recv(&bare), -3);
    // This context has a session, so the decoder gets past that check and stops at the parts the
    // empty service lacks, with -4. The context without a session below gives -3, so the session
    // is checked before those parts.
    EXPECT_EQ(auth_serv_decode(&bare), -4);
    AuthMgmt no_session = {};
    bare.mgmt = &no_session;
    EXPECT_EQ(auth_serv_decode(&bare), -3);
}

TEST_F(ServTest, PumpServesReadsOnlyOutsideTheCleanTag) {
    // A null context, an event other than a read and a null device all give -1. The log lines
    // checked further down tell the last two apart.
    EXPECT_EQ(auth_serv_pump(nullptr, serv_->listen_dev, IOE_READ, FDT_UDPSRV), -1);
    EXPECT_EQ(auth_serv_pump(mgmt_, serv_->listen_dev, IOE_WRITE, FDT_UDPSRV), -1);
    EXPECT_EQ(auth_serv_pump(mgmt_, nullptr, IOE_READ, FDT_UDPSRV), -1);
    // Nothing pending: the read finds nothing and the pump still reports it handled.
    EXPECT_EQ(auth_serv_pump(mgmt_, serv_->listen_dev, IOE_READ, FDT_UDPSRV), 0);
    ASSERT_TRUE(ctx_.WaitUploaded("IOE_READ, but object not exist."));
    EXPECT_EQ(ctx_.WaitMessage("auth_serv_pump", "unknown event(7).", "ERROR", CacheLevel::kError),
              "");
    EXPECT_EQ(ctx_.WaitMessage("auth_serv_pump", "IOE_READ, but object not exist.", "ERROR",
                               CacheLevel::kError),
              "");
    set_clean_tag();
    // Every argument here is one that was refused above, yet the result is 0, so the tag is looked
    // at before the arguments.
    EXPECT_EQ(auth_serv_pump(nullptr, nullptr, IOE_WRITE, FDT_UDPSRV), 0);
    clear_clean_tag();
}

TEST_F(ServTest, CleanLogsOk) {
    set_clean_tag();
    // Takes the service out of the context first, so that the teardown does not find one that has
    // already been cleaned.
    mgmt_->serv = nullptr;
    EXPECT_EQ(auth_serv_clean(serv_), 0);
    ASSERT_TRUE(ctx_.WaitCached(" auth_serv_clean["));
    EXPECT_EQ(ctx_.WaitMessage("auth_serv_clean", "ok.", "DEBUG", CacheLevel::kCached), "");
}

TEST_F(ServTest, FourClientsEachGetTheirOwnAnswers) {
    // The 1000 requests are shared out as 250 for each of the four clients. The result is a text
    // describing what went wrong, so an empty one means that nothing did.
    std::string problems = RunConcurrentClients(port_, 1000, MixedRequest, ParseServReply);
    EXPECT_EQ(problems, "");
}

// Datagrams keep arriving while the port reads: a datagram longer than the 1,472-byte
// buffer must still be read whole and answered.
TEST_F(ServTest, LongDatagramsAmongShortOnesAreReadWholeAndAnswered) {
    EXPECT_EQ(RunBursts(
                  &client_, port_, 20, 60,
                  [](int index, uint32_t seq) {
                      // Odd requests are 14 + 1500 = 1514 bytes and even ones just 14, so long and
                      // short datagrams alternate on the socket.
                      return ServRequest(SERV_CMD_MODULE_INFO, seq,
                                         std::string(index % 2 ? 1500 : 0, 'm'));
                  },
                  ParseServReply),
              "");
    // A long datagram read with the size of a short one would be cut to 1472 bytes while its
    // length field says 1514. The decoder would report that as an invalid length, so the text must
    // not appear.
    EXPECT_EQ(ctx_.Out().find("invalid pdu length("), std::string::npos);
}

// Each datagram's lines and dumps reach the application log only at the levels that write
// them; the log cache keeps every line whatever the level, and an error line is written at
// each level of the table. Each case's lines differ from the others' (a body and a runt of
// lengths of their own), so that none is folded as a repeat.
TEST_F(ServTest, DatagramLinesAndDumpsFollowTheApplicationLogLevel) {
    struct Case {
        int32_t level;
        bool debug_lines;  // the handling's DEBUG lines are written
        bool dumps;        // the datagrams are dumped
    } cases[] = {{LOG_INFO, false, false}, {LOG_WARNING, false, false}, {LOG_DEBUG, true, true}};
    const std::string peer = "127.0.0.1:" + std::to_string(client_.port());
    int body = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(app_log_level(c.level));
        app_log_set_level(c.level);
        size_t from = ctx_.Out().size();
        // A body length of each case's own keeps its lines apart from the others', in the
        // cache too.
        ++body;
        const std::string runt = ServRequest(SERV_CMD_MODULE_INFO, 1).substr(0, 14 - body);
        const std::string runt_text = "udp recv from " + peer + ", invalid data length(" +
                                      std::to_string(14 - body) + ").";
        LocalReply r = Ask(ServRequest(SERV_CMD_MODULE_INFO, 40 + body, std::string(body, 'b')));
        EXPECT_EQ(r.sequence, 40u + body);
        char length_hex[8];
        snprintf(length_hex, sizeof(length_hex), "%02X", 14 + body);
        std::string recv_text =
            "udp recv from " + peer + ", data length(" + std::to_string(14 + body) + ").";
        std::string send_text = "udp send to " + peer + ", return(52).";
        ASSERT_TRUE(ctx_.WaitCached(recv_text));
        ASSERT_TRUE(ctx_.WaitCached(send_text));
        EXPECT_TRUE(ctx_.Cached("] module info request."));
        ExpectNoAnswer(runt, runt_text);
        std::string out = ctx_.Out().substr(from);
        EXPECT_EQ(AppLogLine(out, "DEBUG", "auth_serv_recv", recv_text) != "", c.debug_lines)
            << out;
        EXPECT_EQ(AppLogLine(out, "DEBUG", "auth_serv_decode", "module info request.") != "",
                  c.debug_lines)
            << out;
        EXPECT_EQ(AppLogLine(out, "DEBUG", "auth_serv_decode", send_text) != "", c.debug_lines)
            << out;
        EXPECT_NE(AppLogLine(out, "ERROR", "auth_serv_recv", runt_text), "") << out;
        // The first row of each dump: the request (its length, command 1), the answer (52
        // bytes, command 1 answered) and the runt (its length field 14, sequence 1).
        for (const std::string &row :
             {"\n0x0000    00 00 00 " + std::string(length_hex) + " 00 00 00 01 ",
              std::string("\n0x0000    00 00 00 34 80 00 00 01 "),
              std::string("\n0x0000    00 00 00 0E 00 00 00 01 00 00 00 ")}) {
            EXPECT_EQ(out.find(row) != std::string::npos, c.dumps) << row << "\n" << out;
        }
    }
}

// ---- the whole daemon ---------------------------------------------------------------------

constexpr uint16_t kServPort = 3558;
// An array and not a pointer, so that sizeof minus one gives the length of the URL in the expected
// answers.
constexpr char kPlayUrl[] = "rtsp://198.51.100.9/live/channel1";
constexpr char kEpgUrl[] = "http://198.51.100.9/portal/index.html";

class ServDaemonTest : public PortsDaemonTest {
  protected:
    // The longer timeouts are for requests during which the daemon has to log in again before it
    // can answer.
    LocalReply Ask(const std::string &request, milliseconds timeout = kWait) {
        return AskPort(kServPort, request, ParseServReply, timeout);
    }

    // What must stay unanswered (handled once the daemon logged message), then a
    // module-info request whose answer must come first.
    void ExpectNoAnswer(UdpClient *sender, const std::string &request, const std::string &message,
                        uint32_t barrier) {
        // The caller gives each barrier its own sequence number, so within one test the answer to
        // an earlier barrier cannot pass for that of a later one.
        EXPECT_EQ(Dropped(sender, kServPort, request, message,
                          ServRequest(SERV_CMD_MODULE_INFO, barrier, "", 7)),
                  "")
            << message;
    }
};

TEST_F(ServDaemonTest, DaemonDropsMalformedAndForeignDatagrams) {
    StartDaemon({});
    UdpClient foreign("198.51.100.10", &host_);
    ASSERT_TRUE(foreign.ok());
    struct Case {
        UdpClient *sender;
        std::string request;
        std::string message;  // the daemon's error line
    } cases[] = {
        {client_.get(), ServRequest(SERV_CMD_MODULE_INFO, 1).substr(0, 13),
         ", invalid data length(13)."},
        {&foreign, ServRequest(SERV_CMD_MODULE_INFO, 2),
         "udp recv from illegal remote host: 198.51.100.10:" + std::to_string(foreign.port()) +
             ", data length(14)."},
        {client_.get(), ServRequest(SERV_CMD_MODULE_INFO, 3, "", 3, 20), "invalid pdu length(20)."},
        {client_.get(), ServRequest(0, 4), "unknown command id(0)."},
        {client_.get(), ServRequest(6, 5), "unknown command id(6)."},
    };
    uint32_t barrier = 1000;
    // Every case runs against the same daemon, so each barrier answer also shows that the service
    // still works after the datagram before it. The barriers are numbered 1001 to 1005.
    for (const Case &c : cases) {
        ExpectNoAnswer(c.sender, c.request, c.message, ++barrier);
        // Error lines reach the log server.
        EXPECT_TRUE(daemon_->WaitOpsim({"opsim: log ", c.message})) << c.message;
    }
}

TEST_F(ServDaemonTest, UserInfoBeforeLoginIsEighteenBytesWithStatusOne) {
    // The entry server never answers: the box stays without a session id.
    StartDaemon({"--fault", "entry=silent"}, false);
    LocalReply r = Ask(ServRequest(SERV_CMD_USER_INFO, 0x1234, "", 2));
    EXPECT_EQ(r.raw.size(), 18u);
    EXPECT_EQ(r.length, 18u);
    EXPECT_EQ(r.command, 0x80000002u);
    EXPECT_EQ(r.sequence, 0x1234u);
    EXPECT_EQ(r.version, 1u);
    EXPECT_EQ(r.status, 1u);
}

class ServDaemonZeroMacTest : public ServDaemonTest {
  protected:
    // The hardware identity is taken from the network address, so the zero leading byte has to be
    // set on the interface before the daemon starts.
    NetnsConfig HostConfig() const override {
        NetnsConfig c;
        c.mac = "00:11:aa:bb:cc:dd";
        return c;
    }
};

TEST_F(ServDaemonZeroMacTest, UserInfoCarriesTheEpgAddressWithUidOemidAndHid) {
    StartDaemon({"--uid", "7", "--epg-url", kEpgUrl});
    LocalReply r = Ask(ServRequest(SERV_CMD_USER_INFO, 9));
    EXPECT_EQ(r.status, 0u);
    EXPECT_EQ(GetBe64(r.body, 0), 7u);
    std::string address = std::string(kEpgUrl) + "?uid=7&oemid=999&hid=0011AABBCCDD";
    ASSERT_EQ(GetBe16(r.body, 8), address.size());
    EXPECT_EQ(r.body.substr(10, address.size()), address);
    size_t at = 10 + address.size();
    // The hardware identity starts with a zero byte: its length is 0.
    EXPECT_EQ(GetBe16(r.body, at), 0u);
    // No identity bytes follow a length of 0, so the text length comes directly behind it, at 2
    // and not at 8.
    EXPECT_EQ(GetBe16(r.body, at + 2), 12u);
    EXPECT_EQ(r.body.substr(at + 4), "0011AABBCCDD");
    EXPECT_EQ(r.length, r.raw.size());
    EXPECT_NE(Out().find("] ready for request epg_url =  " + address + "\n"), std::string::npos);

    LocalReply m = Ask(ServRequest(SERV_CMD_MODULE_INFO, 10));
    // Three 4-byte numbers come first, which puts the identity length at 12. It is 0 here, so the
    // text length is at 14 and the text at 16; with a six-byte identity they are at 20 and 22.
    EXPECT_EQ(GetBe16(m.body, 12), 0u);
    EXPECT_EQ(GetBe16(m.body, 14), 12u);
    EXPECT_EQ(m.body.substr(16), "0011AABBCCDD");
}

TEST_F(ServDaemonTest, ShortPlayRequestStillAsksTheServer) {
    StartDaemon({"--play-url", kPlayUrl});
    // The body ends after 12 of the 32 file id bytes. The missing fields are sent on to the
    // operator server as zero, and the request is not refused for being short.
    LocalReply r = Ask(ServRequest(SERV_CMD_PLAY_AUTH, 77, Be32(5) + Be32(6) + "ABCDEFGHIJKL"));
    EXPECT_EQ(r.command, 0x80000003u);
    EXPECT_EQ(r.sequence, 77u);
    EXPECT_EQ(r.status, 0u);
    EXPECT_EQ(r.body, Be16(sizeof(kPlayUrl) - 1) + kPlayUrl);
    std::string req = daemon_->OpsimLine({" req ", " PLAY_AUTH "});
    EXPECT_EQ(OpsimField(req, "media_id"), "5") << req;
    EXPECT_EQ(OpsimField(req, "series_id"), "6");
    EXPECT_EQ(OpsimField(req, "file_id"), "ABCDEFGHIJKL");
    EXPECT_EQ(OpsimField(req, "product_id"), "0");
    EXPECT_EQ(OpsimField(req, "play_type"), "0");
    EXPECT_EQ(OpsimField(req, "ext_data_len"), "0");
    // The first answer brought a URL, so the repeat made for an empty one must not take place.
    EXPECT_EQ(daemon_->OpsimCount({" req ", " PLAY_AUTH "}), 1);
    EXPECT_NE(Out().find("] playauth return 0, return_url: " + std::string(kPlayUrl) + "."),
              std::string::npos);
}

TEST_F(ServDaemonTest, InvalidSessionLogsInOnceAndAsksAgain) {
    StartDaemon({"--refuse", "playauth=1:105", "--play-url", kPlayUrl});
    // Fixes the starting point: one login belongs to the start of the daemon, so a count of 2
    // later means exactly one more.
    ASSERT_EQ(daemon_->OpsimCount({" req ", " LOGIN "}), 1);
    LocalReply r =
        Ask(ServRequest(SERV_CMD_PLAY_AUTH, 78, PlayBody(1, 2, "movie", 3, 4)), seconds(30));
    EXPECT_EQ(r.status, 0u);
    EXPECT_EQ(r.body, Be16(sizeof(kPlayUrl) - 1) + kPlayUrl);
    EXPECT_EQ(daemon_->OpsimCount({" req ", " LOGIN "}), 2) << daemon_->OpsimOut();
    // The first play request is refused with status 105 and the second follows the new login. The
    // client sees just the result of the second, status 0 with the URL.
    EXPECT_EQ(daemon_->OpsimCount({" req ", " PLAY_AUTH "}), 2);
    EXPECT_EQ(daemon_->OpsimCount({" ans ", " PLAY_AUTH_RESP ", "status=105"}), 1);
    std::string line = AppLogLine(Out(), "DEBUG", "auth_serv_decode", "sess->res_status = 105,");
    EXPECT_NE(line.find("sess->res_status = 105,  sess->state = "), std::string::npos) << line;
    // Cached without upload: an error line logged after it reaches the log server, it not.
    ExpectNoAnswer(client_.get(), ServRequest(7, 1), "unknown command id(7).", 4000);
    ASSERT_TRUE(daemon_->WaitOpsim({"opsim: log ", "unknown command id(7)."}));
    // The absence is checked after a later error line has reached the log server, because a line
    // that was merely slow would otherwise count as not uploaded.
    EXPECT_EQ(daemon_->OpsimCount({"opsim: log ", "sess->res_status"}), 0);
}

TEST_F(ServDaemonTest, LoginThatIsNotBackInTimeGivesStatusThree) {
    // Every login answer comes 6 s late: the first login of the box still completes (late),
    // the one after the invalid session does not within the wait.
    StartDaemon(
        {"--refuse", "playauth=1:105", "--play-url", kPlayUrl, "--fault", "login=delay:6000"});
    LocalReply r =
        Ask(ServRequest(SERV_CMD_PLAY_AUTH, 90, PlayBody(1, 2, "movie", 3, 4)), seconds(40));
    std::string line =
        AppLogLine(Out(), "DEBUG", "auth_serv_decode", "try to login... sess->stat = ");
    EXPECT_NE(line, "") << Out();
    // The refusal left no URL, so it is asked for once more; the session is still logging in
    // again, so that second exchange is not sent and fails.
    EXPECT_NE(Out().find("request 13 not sent: the session is not logged in (SESS_STATE_LOGIN"),
              std::string::npos);
    EXPECT_EQ(daemon_->OpsimCount({" req ", " PLAY_AUTH "}), 1);
    EXPECT_EQ(r.status, 3u);
    EXPECT_EQ(r.body, Be16(0));
    // Application log only.
    ExpectNoAnswer(client_.get(), ServRequest(7, 1), "unknown command id(7).", 4001);
    ASSERT_TRUE(daemon_->WaitOpsim({"opsim: log ", "unknown command id(7)."}));
    EXPECT_EQ(daemon_->OpsimCount({"opsim: log ", "try to login"}), 0);
}

TEST_F(ServDaemonTest, EmptyUrlIsAskedForOnceMore) {
    StartDaemon({"--play-url", ""});
    LocalReply r = Ask(ServRequest(SERV_CMD_PLAY_AUTH, 79, PlayBody(1, 2, "movie", 3, 4)));
    EXPECT_EQ(r.status, 0u);
    EXPECT_EQ(r.body, Be16(0));
    // An empty URL with status 0 still leads to a repeat, but to one only: the second empty answer
    // is passed on to the client with its status.
    EXPECT_EQ(daemon_->OpsimCount({" req ", " PLAY_AUTH "}), 2);
    std::string out = Out();
    EXPECT_NE(out.find("] error, playauth return empty url. return_status = 0 , return_length = 0, "
                       "return_url=\n"),
              std::string::npos);
    EXPECT_NE(out.find("] playauth return 0, return_url: .\n"), std::string::npos);
}

TEST_F(ServDaemonTest, ResourceQueryCarriesBothWays) {
    StartDaemon({"--res-info", "resource answer"});
    LocalReply r = Ask(ServRequest(SERV_CMD_RES_QUERY, 80, "what"));
    EXPECT_EQ(r.command, 0x80000005u);
    EXPECT_EQ(r.status, 0u);
    EXPECT_EQ(r.body, "resource answer");
    std::string req = daemon_->OpsimLine({" req ", " RES_INFO "});
    EXPECT_EQ(OpsimField(req, "data_len"), "4") << req;
    // The operator log shows the bytes in hexadecimal: 77 68 61 74 is the word what, four bytes as
    // the length field says.
    EXPECT_EQ(OpsimField(req, "data"), "77686174");
}

TEST_F(ServDaemonTest, RefusedPlayAuthCarriesTheServerStatus) {
    StartDaemon({"--status", "playauth=114", "--play-url", kPlayUrl});
    LocalReply r = Ask(ServRequest(SERV_CMD_PLAY_AUTH, 81, PlayBody(1, 2, "movie", 3, 4)));
    // The status of the operator server is passed on as it is and not replaced by the 3 used when
    // no answer was obtained.
    EXPECT_EQ(r.status, 114u);
    // A refusal does not count as a URL for the request, so it is asked once more; the URL the
    // server gave with it still travels.
    EXPECT_EQ(daemon_->OpsimCount({" req ", " PLAY_AUTH "}), 2);
    EXPECT_EQ(r.body, Be16(sizeof(kPlayUrl) - 1) + kPlayUrl);
}

TEST_F(ServDaemonTest, ExitEndsTheDaemonAfterItsAnswer) {
    StartDaemon({});
    LocalReply r = Ask(ServRequest(SERV_CMD_MODULE_EXIT, 82));
    EXPECT_EQ(r.command, 0x80000004u);
    EXPECT_EQ(r.raw.size(), 30u);
    EXPECT_EQ(r.status, 0u);
    EXPECT_EQ(GetBe32(r.body, 0), 999u);
    EXPECT_EQ(GetBe32(r.body, 4), 11u);
    // The answer is already here when the wait starts, so the daemon ends after sending it. An
    // empty result means that it is still running; a signal or a nonzero exit code fails the check
    // below.
    std::optional<int> status = daemon_->daemon().WaitExit(seconds(20));
    ASSERT_TRUE(status.has_value()) << "still running";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    EXPECT_NE(Out().find("] module exit request.\n"), std::string::npos);
}

TEST_F(ServDaemonTest, FourClientsEachGetTheirOwnAnswersFromTheDaemon) {
    StartDaemon({"--play-url", kPlayUrl, "--res-info", "info"});
    std::string problems =
        RunConcurrentClients(kServPort, 1000, MixedRequest, ParseServReply, &host_);
    EXPECT_EQ(problems, "");
    // A quarter of each client's 250 requests are play authorisations (indices 2, 6, ...).
    EXPECT_EQ(daemon_->OpsimCount({" req ", " PLAY_AUTH "}), 4 * 62);
    // With 250 requests per client the play requests have the indices 2, 6 and so on up to 246,
    // which is 2 + 4 * 61 and makes 62. The equal counts show that each was asked once and got its
    // URL without a repeat.
    EXPECT_EQ(CountOf(Out(), "] playauth return 0, return_url: rtsp"), 4 * 62);
    // None of the mixed requests asks for an exit, so the daemon must outlive the whole run.
    EXPECT_TRUE(daemon_->daemon().Running());
}

}  // namespace

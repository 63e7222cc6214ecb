// The session's long timers inside the test process: the UDP keep-alive that falls back to
// TCP, and the transaction time-outs.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "base/adif/mthread.h"
#include "daemon/auth/auth_pdu.h"
#include "daemon/auth/auth_sess.h"
#include "tests/support/pdu_peer.h"
#include "tests/support/sess_harness.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Gives each test a peer on loopback and a harness that holds the session. Members are destroyed
// in reverse order, so the tap outlives both and can still take their last lines.
class SessSlowTest : public testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(peer_.Start()); }
    // The session stops first, while the peer it may still be talking to is running.
    void TearDown() override {
        harness_.Stop();
        peer_.Stop();
    }
    void UseServer(uint16_t tcp_port) {
        // Address, name and ports belong together and are shared with the running session, so they
        // change under one lock. Only the TCP port varies; datagrams go to peer_ whichever
        // listener the test chose.
        CsGuard g(&harness_.sess()->probecs);
        harness_.sess()->server_ip = htonl(INADDR_LOOPBACK);
        snprintf(harness_.sess()->server_name, sizeof(harness_.sess()->server_name), "127.0.0.1");
        harness_.sess()->server_tcp_port = tcp_port;
        harness_.sess()->server_udp_port = peer_.udp_port();
    }

    StdoutTap tap_;
    PduPeer peer_;
    SessHarness harness_;
};

TEST_F(SessSlowTest, SwitchesToTcpAfterThreeUnansweredDatagrams) {
    // Only datagrams go unanswered: the login and the keep-alive after the switch use TCP and get
    // status 0.
    peer_.SetHandler([](const PeerRequest &req) {
        if (req.udp) {
            PeerReply r;
            r.kind = PeerReply::kSilent;
            return r;
        }
        return PduPeer::DefaultAnswer(req, 0);
    });
    SessOptions options;
    options.entries = {{"127.0.0.1", peer_.tcp_port()}};
    options.alive_tcp = 0;
    ASSERT_TRUE(harness_.Start(options));
    ASSERT_TRUE(harness_.WaitState(SESS_STATE_READY, seconds(5)));
    UseServer(peer_.tcp_port());
    // 0 says only that the keep-alive was started; that no answer comes shows later, in the log.
    EXPECT_EQ(auth_sess_alive(harness_.sess()), 0);
    // Three datagrams, 3 s each without an answer, then the switch and a TCP keep-alive.
    ASSERT_TRUE(
        tap_.WaitFor("alive fail count reach maximum, use tcp for keep-alive.", seconds(14)));
    EXPECT_TRUE(tap_.WaitFor("alive mode: udp, fail count: 3.", seconds(1)));
    ASSERT_TRUE(tap_.WaitFor("tcp alive request trying...", seconds(2)));
    ASSERT_TRUE(harness_.WaitState(SESS_STATE_READY, seconds(3)));
    EXPECT_EQ(harness_.sess()->alive_tcp, 1);
    int udp = 0;
    int tcp = 0;
    // The list also holds the requests of the login, so it is filtered by command before counting.
    for (const auto &r : peer_.Requests()) {
        if (r->pdu.cmdid == AUTH_ALIVE_REQ) {
            (r->udp ? udp : tcp)++;
        }
    }
    EXPECT_EQ(udp, 3);
    EXPECT_EQ(tcp, 1);
}

TEST_F(SessSlowTest, TransactionGivesUpOnAConnectionThatNeverCompletes) {
    StuckListener stuck;
    ASSERT_TRUE(stuck.ok());
    ASSERT_TRUE(harness_.Start(SessOptions()));
    UseServer(stuck.port());
    // Encoding leaves the frame that the transaction then sends, so it has to come first.
    ASSERT_EQ(auth_sess_pdu_encode(harness_.sess(), AUTH_RES_INFO_REQ), 0);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(auth_sess_transaction(harness_.sess()), -101);
    // Only a lower bound: a quicker return would mean some other failure than the time-out, while
    // a busy machine can only lengthen the wait.
    EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(4900));
    EXPECT_TRUE(tap_.WaitFor(
        "connect 127.0.0.1:" + std::to_string(stuck.port()) + " failed. socket ready timeout.",
        seconds(1)));
}

TEST_F(SessSlowTest, TransactionGivesUpOnAServerThatNeverAnswers) {
    struct Case {
        std::string raw;
        int32_t ret;
        std::string log;
    };
    // With nothing sent, the wait for the length field ends at 0 bytes: -103. In the second case
    // the field says 0x1e = 30 bytes, itself included, so 26 should follow but 16 do: -105.
    // return(0) marks the time-out; a closed connection logs return(-1).
    const Case cases[] = {
        {"", -103, ", recvlen(0), return(0). errorcode="},
        {std::string("\x00\x00\x00\x1e", 4) + std::string(16, 'x'), -105,
         ", recvlen(16), return(0)."},
    };
    ASSERT_TRUE(harness_.Start(SessOptions()));
    for (const Case &c : cases) {
        peer_.SetHandler([&](const PeerRequest &) {
            PeerReply r;
            r.kind = c.raw.empty() ? PeerReply::kSilent : PeerReply::kRaw;
            r.raw = c.raw;
            return r;
        });
        UseServer(peer_.tcp_port());
        ASSERT_EQ(auth_sess_pdu_encode(harness_.sess(), AUTH_RES_INFO_REQ), 0);
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(auth_sess_transaction(harness_.sess()), c.ret);
        EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(7900));
        std::string line = "tcp_receive 127.0.0.1:" + std::to_string(peer_.tcp_port()) + c.log;
        EXPECT_TRUE(tap_.WaitFor(line, seconds(1))) << line;
    }
    // The session closed both connections the server left open.
    auto until = std::chrono::steady_clock::now() + seconds(2);
    // The peer notices a close on its own side, so the count is polled for up to 2 s and not read
    // just once.
    while (peer_.ClosedByClient() < 2 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(milliseconds(10));
    }
    EXPECT_EQ(peer_.ClosedByClient(), 2);
}

}  // namespace

// The real daemon's session on its long timers: probe and registration back-off, the
// restart watchdog, and the keep-alive every 90 s.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

#include "base/adif/mthread.h"
#include "daemon/auth/auth_pdu.h"
#include "tests/support/pdu_peer.h"
#include "tests/support/sess_daemon.h"

namespace {

using std::chrono::seconds;

std::string Conf(const std::string &entry, const std::string &entry1) {
    return "entry_name = " + entry + "\nentry_name1 = " + entry1 + "\nlog_server = 127.0.0.1\n";
}

using SessDaemonSlow = SessDaemonTest;

TEST_F(SessDaemonSlow, ProbesAgainWhenNoEntryServerAnswersAndRestartsAfter15Seconds) {
    ASSERT_TRUE(Blackhole("198.51.100.20"));
    ASSERT_TRUE(Blackhole("198.51.100.23"));
    ASSERT_TRUE(StartDaemon(Conf("198.51.100.20", "198.51.100.23")));
    ASSERT_TRUE(WaitOut("probe fail count: 2, try later.", seconds(20)));
    // PROBE for 5 s, PROBE_ERROR for 3 s, PROBE again.
    int probe = SecondsBetween("connect 198.51.100.20:3538, waiting...", "probe fail count: 1");
    EXPECT_GE(probe, 4);
    EXPECT_LE(probe, 6);
    int pause = SecondsBetween("probe fail count: 1", "connect 198.51.100.20:3538, waiting...", 2);
    EXPECT_GE(pause, 2);
    EXPECT_LE(pause, 4);
    EXPECT_GE(OutCount("session state: SESS_STATE_PROBE_ERROR"), 1);
    // No login 15 s after start: the watchdog has the daemon rebuilt.
    ASSERT_TRUE(WaitOut("quelmauth daemon begin.", seconds(10), 2));
    int restart = SecondsBetween("quelmauth daemon begin.", "quelmauth daemon begin.", 2);
    EXPECT_GE(restart, 14);
    EXPECT_LE(restart, 16);
    EXPECT_TRUE(WaitOut("auth_sess_clean", seconds(1)));
}

TEST_F(SessDaemonSlow, TimesOutAnUnansweredRegistrationAndBacksOff) {
    ASSERT_TRUE(StartOpsim({"--listen", "127.0.0.1", "--direct", "--fault", "entry=silent"}));
    ASSERT_TRUE(StartDaemon(Conf("127.0.0.1", "127.0.0.1")));
    ASSERT_TRUE(WaitOut("register fail count: 2, try later.", seconds(14)));
    // 3 s for the answer, then 3 s of back-off, then 3 s for the answer again.
    int first = SecondsBetween("tcp send to 127.0.0.1:3538", "register fail count: 1");
    EXPECT_GE(first, 2);
    EXPECT_LE(first, 4);
    int backoff = SecondsBetween("register fail count: 1", "tcp send to 127.0.0.1:3538", 2);
    EXPECT_GE(backoff, 2);
    EXPECT_LE(backoff, 4);
    EXPECT_EQ(OpsimCount({"req role=entry", "REGISTER"}), 2);
    EXPECT_EQ(OpsimCount({"ans role=entry"}), 0);
}

TEST_F(SessDaemonSlow, RetriesARefusedRegistrationAfterThreeThenSixSeconds) {
    ASSERT_TRUE(StartOpsim({"--listen", "127.0.0.1", "--direct", "--refuse", "register=2:109"}));
    ASSERT_TRUE(StartDaemon(Conf("127.0.0.1", "127.0.0.1")));
    ASSERT_TRUE(WaitOut("login ok, sid: 200001, balance: 100.", seconds(14)));
    EXPECT_EQ(OutCount("response status(109):  register failed. find different oemid since last "
                       "registed. ret=109."),
              2);
    int first = SecondsBetween("register fail count: 1", "tcp send to 127.0.0.1:3538", 2);
    EXPECT_GE(first, 2);
    EXPECT_LE(first, 4);
    int second = SecondsBetween("register fail count: 2", "tcp send to 127.0.0.1:3538", 3);
    EXPECT_GE(second, 5);
    EXPECT_LE(second, 7);
    EXPECT_EQ(OpsimCount({"req role=entry", "REGISTER"}), 3);
}

TEST_F(SessDaemonSlow, KeepsTheLoginAliveEvery90Seconds) {
    ASSERT_TRUE(StartOpsim({"--listen", "127.0.0.1", "--direct"}));
    ASSERT_TRUE(StartDaemon(Conf("127.0.0.1", "127.0.0.1")));
    ASSERT_TRUE(WaitOut("login ok, sid: 200001, balance: 100.", seconds(10)));
    ASSERT_TRUE(WaitOut("alive response ok.", seconds(100)));
    int interval = SecondsBetween("login ok, sid", "tcp alive request trying...");
    EXPECT_GE(interval, 89);
    EXPECT_LE(interval, 92);
    EXPECT_TRUE(WaitOpsim({"req role=entry", "proto=tcp", " ALIVE ", "sid=200001"}, seconds(1)));
    // The daemon stays logged in: no restart, no second login.
    EXPECT_EQ(OutCount("quelmauth daemon begin."), 1);
    EXPECT_EQ(OutCount("login ok"), 1);
}

TEST_F(SessDaemonSlow, LogsInAgainAfterThreeFailedKeepAlives) {
    ASSERT_TRUE(StartOpsim({"--listen", "127.0.0.1", "--direct", "--refuse", "alive=3:256"}));
    ASSERT_TRUE(StartDaemon(Conf("127.0.0.1", "127.0.0.1")));
    ASSERT_TRUE(WaitOut("login ok, sid: 200001, balance: 100.", seconds(10)));
    ASSERT_TRUE(WaitOut("alive fail count reach maximum, try to login again.", seconds(100)));
    EXPECT_EQ(OutCount("auth_sess_alive_tcp return -3."), 3);
    EXPECT_TRUE(WaitOut("login ok, sid: 200001, balance: 100.", seconds(10), 2));
    EXPECT_EQ(OpsimCount({"req role=entry", " ALIVE "}), 3);
}

TEST_F(SessDaemonSlow, StaysReadyWhenTheServerOrdersAForcedExit) {
    ASSERT_TRUE(StartOpsim({"--listen", "127.0.0.1", "--direct", "--status", "alive=123"}));
    ASSERT_TRUE(StartDaemon(Conf("127.0.0.1", "127.0.0.1")));
    ASSERT_TRUE(WaitOut("login ok, sid: 200001, balance: 100.", seconds(10)));
    ASSERT_TRUE(WaitOut("alive response: force exit.", seconds(100)));
    // No player has spoken to the play statistics port: nothing to tell, and the session
    // stays logged in.
    EXPECT_TRUE(WaitOut("auth_stat_force_exit return(-5).", seconds(2)));
    EXPECT_EQ(OutCount("alive mode: tcp, fail count"), 0);
    EXPECT_EQ(OutCount("login ok"), 1);
}

// A server of the test inside the namespace that logs the box in and then answers its
// keep-alive transactions with broken length fields.
TEST_F(SessDaemonSlow, RecoversFromKeepAliveAnswersWithBrokenLengths) {
    PduPeer peer;
    std::atomic<int> alives{0};
    peer.SetHandler([&](const PeerRequest &req) {
        PeerReply r = PduPeer::DefaultAnswer(req, 0);
        if (req.pdu.cmdid == AUTH_ALIVE_REQ) {
            ++alives;
            r.kind = PeerReply::kRaw;
            if (alives.load() == 1) {
                r.raw = std::string("\x00\x00\x00\x04", 4);  // a length field of 4
            } else if (alives.load() == 2) {
                // 30 bytes announced, 20 sent, the connection kept open.
                r.raw = std::string("\x00\x00\x00\x1e", 4) + std::string(16, 'x');
            } else {
                r.kind = PeerReply::kAnswer;
            }
        }
        return r;
    });
    ASSERT_TRUE(peer.Start(3538, 16, "127.0.0.1",
                           [this](int domain, int type) { return host_.Socket(domain, type); }));
    ASSERT_TRUE(StartDaemon(Conf("127.0.0.1", "127.0.0.1")));
    ASSERT_TRUE(WaitOut("login ok, sid: 200001, balance: 100.", seconds(10)));
    ASSERT_TRUE(WaitOut("tcp_receive 127.0.0.1:3538, pdu length(4) error.", seconds(100)));
    EXPECT_TRUE(WaitOut("auth_sess_alive_tcp return -104.", seconds(1)));
    // The tick retries at once; the second answer stops short and times out after 8 s.
    ASSERT_TRUE(WaitOut("tcp_receive 127.0.0.1:3538, recvlen(16), return(0).", seconds(12)));
    EXPECT_TRUE(WaitOut("auth_sess_alive_tcp return -105.", seconds(1)));
    int waited = SecondsBetween("auth_sess_alive_tcp return -104.",
                                "tcp_receive 127.0.0.1:3538, recvlen(16)");
    EXPECT_GE(waited, 7);
    EXPECT_LE(waited, 9);
    // The third keep-alive is answered: the session is back in READY.
    ASSERT_TRUE(WaitOut("alive response ok.", seconds(5)));
    EXPECT_EQ(OutCount("login ok"), 1);
    EXPECT_EQ(alives.load(), 3);
    // Each transaction closed its connection.
    EXPECT_TRUE(WaitUntil([&] { return peer.ClosedByClient() >= 4; }, seconds(2)));
    peer.Stop();
}

}  // namespace

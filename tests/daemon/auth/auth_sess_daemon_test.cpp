// The real daemon's session against the operator stand-in, in a private network namespace.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tests/support/sess_daemon.h"

namespace {

using std::chrono::seconds;

std::string Conf(const std::string &entry, const std::string &entry1) {
    return "entry_name = " + entry + "\nentry_name1 = " + entry1 + "\nlog_server = 127.0.0.1\n";
}

using SessDaemon = SessDaemonTest;

TEST_F(SessDaemon, ReachesReadyByLoggingInOnTheEntryServer) {
    ASSERT_TRUE(StartOpsim({"--listen", "127.0.0.1", "--direct", "--sid", "4711"}));
    ASSERT_TRUE(StartDaemon(Conf("127.0.0.1", "127.0.0.1")));
    ASSERT_TRUE(WaitOut("login ok, sid: 4711, balance: 100.", seconds(10)));
    // The box's identity as the server sees it: the MAC of eth0 in the mac field.
    EXPECT_TRUE(WaitOpsim(
        {"req role=entry", "REGISTER", "mac=0200C633640A", "local_ip=198.51.100.10"}, seconds(1)));
    EXPECT_EQ(OpsimCount({"req role=entry", " LOGIN ", "uid=100001"}), 1);
    EXPECT_TRUE(WaitOut("edge connect 127.0.0.1:3538 close.", seconds(1)));
    // The box closes every entry connection: the winner once logged in, and the second
    // probe connection, which is made only when the first did not complete at once.
    int accepted = OpsimCount({"accept role=entry"});
    EXPECT_GE(accepted, 1);
    EXPECT_TRUE(WaitOpsim({"closed role=entry", "reason=peer"}, seconds(2), accepted));
    EXPECT_EQ(OutCount("register ok, uid: 100001."), 1);
}

TEST_F(SessDaemon, FollowsTheRedirectPastAnEntryCopyAndAnEdgeThatNeverAnswers) {
    // The second entry server (198.51.100.20) never answers; the redirect names it again as
    // an edge, then an edge that never answers, then the edge that serves.
    ASSERT_TRUE(Blackhole("198.51.100.20"));
    ASSERT_TRUE(Blackhole("198.51.100.22"));
    ASSERT_TRUE(
        StartOpsim({"--listen", "127.0.0.1", "--redirect",
                    "198.51.100.20:3538:3539,198.51.100.22:3540:3541,127.0.0.2:3540:3541"}));
    ASSERT_TRUE(StartDaemon(Conf("127.0.0.1", "198.51.100.20")));
    ASSERT_TRUE(WaitOut("login ok, sid: 200001, balance: 100.", seconds(15)));
    // The copy of the entry server is left out of the edge list.
    EXPECT_EQ(OutCount("edge node name: 198.51.100.20"), 0);
    EXPECT_EQ(OutCount("edge node name: 198.51.100.22, tcp port: 3540, udp port: 3541"), 1);
    EXPECT_EQ(OutCount("edge node name: 127.0.0.2, tcp port: 3540, udp port: 3541"), 1);
    // The unanswered edge times out after 5 s; the next one is tried at once.
    EXPECT_EQ(OutCount("redirect fail count: 1, try later."), 1);
    int waited = SecondsBetween("connect 198.51.100.22:3540, waiting...",
                                "redirect fail count: 1, try later.");
    EXPECT_GE(waited, 4);
    EXPECT_LE(waited, 6);
    EXPECT_TRUE(WaitOut("edge connect 127.0.0.2:3540 ok.", seconds(1)));
    EXPECT_TRUE(WaitOut("redirect ok.", seconds(1)));
    EXPECT_TRUE(WaitOpsim({"req role=edge", "REGISTER"}, seconds(1)));
    EXPECT_TRUE(WaitOpsim({"req role=edge", " LOGIN "}, seconds(1)));
}

TEST_F(SessDaemon, ReachesReadyAgainAfterAFailedConnectionResetsTheSession) {
    // 198.51.100.21 has no neighbour: its connection fails once address resolution gives up.
    ASSERT_TRUE(StartOpsim(
        {"--listen", "127.0.0.1", "--redirect", "198.51.100.21:3540:3541,127.0.0.2:3540:3541"}));
    ASSERT_TRUE(StartDaemon("entry_name = 127.0.0.1\nlog_server = 127.0.0.1\n"));
    ASSERT_TRUE(WaitOut("login ok, sid: 200001, balance: 100.", seconds(15)));
    EXPECT_GE(OutCount("connect failed."), 1);
    // The reset probed the entry server anew, which redirected again, to the next edge.
    EXPECT_EQ(OutCount("session state: SESS_STATE_INIT"), 2);
    EXPECT_EQ(OpsimCount({"req role=entry", "REGISTER"}), 2);
    EXPECT_TRUE(WaitOut("edge connect 127.0.0.2:3540 ok.", seconds(1)));
}

TEST_F(SessDaemon, KeepsTheSecondEntryServerWhenItCompletesFirst) {
    ASSERT_TRUE(Blackhole("198.51.100.20"));
    ASSERT_TRUE(StartOpsim({"--listen", "127.0.0.1", "--direct"}));
    ASSERT_TRUE(StartDaemon(Conf("198.51.100.20", "127.0.0.1")));
    ASSERT_TRUE(WaitOut("login ok, sid: 200001, balance: 100.", seconds(10)));
    EXPECT_EQ(OutCount("entry connect 127.0.0.1:3538 ok"), 1);
    // The first entry server comes up: the waiting connection completes at its next SYN
    // and is closed at once, and the session stays with the second one.
    ASSERT_TRUE(Sh("ip addr add 198.51.100.20/32 dev lo"));
    ASSERT_TRUE(StartOpsim({"--listen", "198.51.100.20", "--direct"}));
    ASSERT_TRUE(WaitOut("entry connect 198.51.100.20:3538 close.", seconds(10)));
    EXPECT_TRUE(WaitOpsim({"closed role=entry", "reason=peer"}, seconds(2), 1, 1));
    EXPECT_EQ(OpsimCount({"req role=entry"}, 1), 0);
    EXPECT_EQ(OutCount("login ok"), 1);
}

TEST_F(SessDaemon, RejectsALoginAnswerWithAFullLengthPortalAddress) {
    ASSERT_TRUE(StartOpsim(
        {"--listen", "127.0.0.1", "--direct", "--epg-url", "http://" + std::string(1017, 'e')}));
    ASSERT_TRUE(StartDaemon(Conf("127.0.0.1", "127.0.0.1")));
    ASSERT_TRUE(WaitOut("epg_url_len(1024) invalid.", seconds(10)));
    EXPECT_EQ(OutCount("login ok"), 0);
    EXPECT_EQ(OutCount("login fail count"), 0);
    // No error step ran: the tick finds the login timed out 3 s later.
    EXPECT_TRUE(WaitOut("login fail count: 1, try later.", seconds(6)));
}

TEST_F(SessDaemon, LogsASequenceIdMismatchAndTakesTheAnswer) {
    ASSERT_TRUE(StartOpsim({"--listen", "127.0.0.1", "--direct", "--fault", "register=badseq/1"}));
    ASSERT_TRUE(StartDaemon(Conf("127.0.0.1", "127.0.0.1")));
    ASSERT_TRUE(WaitOut("login ok, sid: 200001, balance: 100.", seconds(10)));
    EXPECT_EQ(OutCount("seqid error, request:"), 1);
    EXPECT_EQ(OutCount(". sess->respdu.cmdid = 30"), 1);
    EXPECT_EQ(OutCount("register ok, uid: 100001."), 1);
}

}  // namespace

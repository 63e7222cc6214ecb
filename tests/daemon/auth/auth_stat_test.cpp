// The play statistics port over real UDP on loopback: first in this process, with a
// session that reaches no operator server, then as part of the whole daemon in a network
// namespace, logged in through the operator stand-in.
#include "daemon/auth/auth_stat.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/eprobe/probe.h"
#include "daemon/auth/auth_loginfo.h"
#include "daemon/auth/auth_serv.h"
#include "daemon/auth/auth_sess.h"
#include "tests/support/engine_core.h"
#include "tests/support/local_ports.h"
#include "tests/support/netns.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr milliseconds kWait = seconds(10);
// Far from the small sequence numbers the in-process tests give their own requests, so an answer
// to the barrier ping cannot be taken for an answer to the request under test.
constexpr uint32_t kBarrierSeq = 0x0BA7713E;

class StatTest : public testing::Test {
  protected:
    // The record is hung on mgmt_ before ctx_.Start(), so whatever Start sets going finds it in
    // place. A fatal failure here makes gtest skip the test body, so the tests may use stat_ and
    // port_ without checking them.
    void SetUp() override {
        ASSERT_TRUE(ctx_.Build()) << ctx_.error();
        mgmt_ = ctx_.mgmt();
        stat_ = auth_stat_init(mgmt_);
        ASSERT_NE(stat_, nullptr);
        mgmt_->stat = stat_;
        ctx_.Start();
        ASSERT_TRUE(client_.ok());
        port_ = mgmt_->local_stat_port;
    }

    // gtest calls this even when SetUp stopped half-way, so Teardown has to cope with a context
    // that was not fully built or started.
    void TearDown() override { ctx_.Teardown(); }

    // A null client means the fixture's own. If no answer comes within kWait the failure is
    // recorded but the test goes on with the parse of an empty string, so further failures after
    // "no answer" are only its consequences.
    LocalReply Ask(const std::string &request, UdpClient *client = nullptr) {
        UdpClient *c = client != nullptr ? client : &client_;
        std::string d = FirstAnswer(c, port_, {request}, kWait);
        EXPECT_FALSE(d.empty()) << "no answer";
        return ParseStatReply(d);
    }

    // What must stay unanswered (handled once message is cached), then a ping whose answer
    // must come first.
    void ExpectNoAnswer(const std::string &request, const std::string &message,
                        UdpClient *sender = nullptr) {
        // The barrier ping leaves from client_ even when another sender made the request. Being
        // accepted, it also makes client_ the port's peer, which tests that look at the peer
        // afterwards must allow for.
        EXPECT_EQ(ctx_.Dropped(sender != nullptr ? sender : &client_, &client_, port_, request,
                               message, StatRequest(STAT_CMD_PING, kBarrierSeq)),
                  "");
    }

    // Reads fields of the record under its lock.
    template <typename F>
    auto Locked(F f) {
        // The guard lives until the result of f has been built, so the value is consistent when
        // read. A timer pointer obtained this way is only good for comparing, since the port may
        // release the timer once the lock is gone.
        CsGuard g(&stat_->rescs);
        return f();
    }

    LocalContext ctx_;
    AuthMgmt *mgmt_ = nullptr;
    AuthStat *stat_ = nullptr;
    UdpClient client_;
    // A copy, so a test that changes mgmt_->local_stat_port still talks to the socket opened in
    // SetUp.
    uint16_t port_ = 0;
};

TEST_F(StatTest, ListensOnTheLoopbackAddressOnly) {
    sockaddr_in sa{};
    socklen_t len = sizeof(sa);
    ASSERT_EQ(getsockname(GetDeviceFD(stat_->listen_dev), reinterpret_cast<sockaddr *>(&sa), &len),
              0);
    EXPECT_EQ(sa.sin_addr.s_addr, inet_addr("127.0.0.1"));
    EXPECT_EQ(ntohs(sa.sin_port), port_);
    EXPECT_EQ(stat_->play_status, PLAY_STATUS_NONE);
    EXPECT_EQ(stat_->peer_port, 0u);
    EXPECT_EQ(stat_->check_timer, nullptr);
    EXPECT_EQ(ctx_.WaitMessage("auth_stat_init",
                               "local udp port:" + std::to_string(port_) + " listen ok.", "DEBUG",
                               CacheLevel::kCached),
              "");
}

TEST_F(StatTest, InitFailsWhenThePortIsTaken) {
    uint16_t taken = 0;
    int fd = BindUdp(nullptr, "0.0.0.0", 0, &taken);
    ASSERT_GE(fd, 0);
    mgmt_->local_stat_port = taken;
    EXPECT_EQ(auth_stat_init(mgmt_), nullptr);
    close(fd);
    std::string text = "local udp port:" + std::to_string(taken) + " listen failure.";
    ASSERT_TRUE(ctx_.WaitUploaded(text));
    EXPECT_EQ(ctx_.WaitMessage("auth_stat_init", text, "ERROR", CacheLevel::kError), "");
    EXPECT_NE(ctx_.Out().find("cannot bind udp 127.0.0.1:" + std::to_string(taken) + ": "),
              std::string::npos)
        << ctx_.Out();
    EXPECT_EQ(auth_stat_init(nullptr), nullptr);
}

// The 34 bytes are the 22 that a plain answer has, status included, and 12 more for three
// big-endian 32-bit numbers at offsets 0, 4 and 8 of the body. Only the sequence number is echoed:
// the 7 and 12345 put in the request do not come back, as the answer has version 1 and the current
// time.
TEST_F(StatTest, PingIsAnsweredWithTheIdentityInThirtyFourBytes) {
    // Whole seconds taken on both sides of the exchange bracket the stamp, so the test holds even
    // when the second changes in between.
    uint32_t before = static_cast<uint32_t>(time(nullptr));
    LocalReply r = Ask(StatRequest(STAT_CMD_PING, 21, "", 7, 12345));
    uint32_t after = static_cast<uint32_t>(time(nullptr));
    ASSERT_EQ(r.raw.size(), 34u);
    EXPECT_EQ(r.length, 34u);
    EXPECT_EQ(r.command, 0x80000001u);
    EXPECT_EQ(r.sequence, 21u);
    EXPECT_EQ(r.version, 1u);
    EXPECT_GE(r.stamp, before);
    EXPECT_LE(r.stamp, after);
    EXPECT_EQ(r.status, 0u);
    EXPECT_EQ(GetBe32(r.body, 0), 999u);
    EXPECT_EQ(GetBe32(r.body, 4), 11u);
    EXPECT_EQ(GetBe32(r.body, 8), 1357636551u);
    EXPECT_EQ(ctx_.WaitMessage("auth_stat_decode", "Ping Request.", "DEBUG", CacheLevel::kCached),
              "");
    std::string peer = "127.0.0.1:" + std::to_string(client_.port());
    EXPECT_EQ(ctx_.WaitMessage("auth_stat_recv", "udp recv from " + peer + ", data length(18).",
                               "DEBUG", CacheLevel::kCached),
              "");
    EXPECT_EQ(ctx_.WaitMessage("auth_stat_decode", "udp send to " + peer + ", return(34).", "DEBUG",
                               CacheLevel::kCached),
              "");
}

// A request without a report is 18 bytes, so 17 is the longest datagram that is still too short.
// It is refused by the receiving function, before anything is decoded.
TEST_F(StatTest, DropsARuntWithItsMessages) {
    std::string text =
        "udp recv from 127.0.0.1:" + std::to_string(client_.port()) + ", invalid data length(17).";
    ExpectNoAnswer(StatRequest(STAT_CMD_PING, 1).substr(0, 17), text);
    ASSERT_TRUE(ctx_.WaitUploaded(text));
    EXPECT_EQ(ctx_.WaitMessage("auth_stat_recv", text, "ERROR", CacheLevel::kError), "");
}

TEST_F(StatTest, DropsReportsFromOtherAddressesAndNeverAnswersThem) {
    UdpClient foreign("127.0.0.2");
    ASSERT_TRUE(foreign.ok());
    std::string text =
        "udp recv from illegal remote host: 127.0.0.2:" + std::to_string(foreign.port()) +
        ", data length(24).";
    ExpectNoAnswer(StatRequest(STAT_CMD_PLAY_ALIVE, 5, "remote"), text, &foreign);
    ASSERT_TRUE(ctx_.WaitUploaded(text));
    EXPECT_EQ(ctx_.WaitMessage("auth_stat_recv", text, "ERROR", CacheLevel::kError), "");
    Locked([&] {
        EXPECT_EQ(stat_->play_status, PLAY_STATUS_NONE);
        EXPECT_EQ(stat_->req_len, 0u);
        // The peer is client_ because of the barrier ping, which shows that a ping is enough to
        // become the peer.
        EXPECT_EQ(stat_->peer_port, client_.port()) << "the foreign sender became the peer";
        return 0;
    });
}

TEST_F(StatTest, ForcedExitBeforeAnyPlayerSpokeSendsNothing) {
    UdpClient foreign("127.0.0.2");
    // A foreign sender does not count as a player.
    ASSERT_TRUE(foreign.Send(port_, StatRequest(STAT_CMD_PLAY_BEGIN, 5)));
    // Without this wait the forced exit could run before the foreign datagram was handled, and -5
    // would prove nothing about it.
    ASSERT_TRUE(ctx_.WaitUploaded("udp recv from illegal remote host: 127.0.0.2:"));
    EXPECT_EQ(auth_stat_force_exit(stat_), -5);
    std::string d;
    EXPECT_FALSE(foreign.Receive(&d, milliseconds(100)));
    EXPECT_EQ(AppLogLine(ctx_.Out(), "DEBUG", "auth_stat_force_exit", "Play End, Force Exit."), "");
}

// The length field must equal the size received, whichever way it is wrong: the first case claims
// 34 bytes for a datagram of 18, the second claims 18 for one of 18 + 3 = 21. The ids are logged
// in decimal, so 0x104 shows as 260.
TEST_F(StatTest, DropsWrongLengthsAndUnknownIds) {
    struct Case {
        std::string request;
        std::string text;
    } cases[] = {
        {StatRequest(STAT_CMD_PING, 1, "", 3, 0, 34), "invalid pdu length(34)."},
        {StatRequest(STAT_CMD_PLAY_ALIVE, 1, "abc", 3, 0, 18), "invalid pdu length(18)."},
        {StatRequest(0, 1), "unknown command id(0)."},
        {StatRequest(0x104, 1), "unknown command id(260)."},
        {StatRequest(2, 1), "unknown command id(2)."},
    };
    for (const Case &c : cases) {
        ExpectNoAnswer(c.request, c.text);
        ASSERT_TRUE(ctx_.WaitUploaded(c.text));
        EXPECT_EQ(ctx_.WaitMessage("auth_stat_decode", c.text, "ERROR", CacheLevel::kError), "");
    }
    // Checked once after all the cases, since a single accepted one would have left a mark: the
    // second case is a play alive whose report would have set both fields.
    Locked([&] {
        EXPECT_EQ(stat_->play_status, PLAY_STATUS_NONE);
        EXPECT_EQ(stat_->req_len, 0u);
        return 0;
    });
}

// The cases share one record and their order matters. The empty begin after "alive" shows that the
// stored length falls back to 0, the end stops the watchdog, and the last alive starts a play
// again after its end, with the longest report that is accepted, 1472 bytes.
TEST_F(StatTest, StoresEachReportAndMovesThePlayStatus) {
    struct Case {
        uint32_t command;
        std::string report;
        uint32_t status;  // of the answer
        uint32_t play_status;
        bool watchdog;
        const char *text;
    } cases[] = {
        {STAT_CMD_PLAY_BEGIN, "0123456789", 1, PLAY_STATUS_BEGIN, true, "Play Begin."},
        {STAT_CMD_PLAY_ALIVE, "alive", 0, PLAY_STATUS_ALIVE, true, "Play Alive."},
        {STAT_CMD_PLAY_BEGIN, "", 1, PLAY_STATUS_BEGIN, true, "Play Begin."},
        {STAT_CMD_PLAY_END, "the end", 1, PLAY_STATUS_END, false, "Play End, Normal Exit."},
        {STAT_CMD_PLAY_ALIVE, std::string(1472, 'x'), 0, PLAY_STATUS_ALIVE, true, "Play Alive."},
    };
    for (const Case &c : cases) {
        LocalReply r = Ask(StatRequest(c.command, 70, c.report));
        // An answer carries the command of its request with the top bit set, so a begin, 0x101, is
        // answered with 0x80000101.
        EXPECT_EQ(r.command, c.command + 0x80000000u);
        EXPECT_EQ(r.raw.size(), 22u);
        EXPECT_EQ(r.status, c.status) << c.text;
        Locked([&] {
            EXPECT_EQ(stat_->play_status, c.play_status) << c.text;
            EXPECT_EQ(stat_->req_len, c.report.size()) << c.text;
            // The stored report is bytes with a separate length, so it is compared over the length
            // sent and not up to a terminating zero.
            EXPECT_EQ(std::string(reinterpret_cast<const char *>(stat_->req_data), c.report.size()),
                      c.report);
            // Begin and alive leave a watchdog running, and end leaves none.
            EXPECT_EQ(stat_->check_timer != nullptr, c.watchdog) << c.text;
            return 0;
        });
        EXPECT_EQ(ctx_.WaitMessage("auth_stat_decode", c.text, "DEBUG", CacheLevel::kCached), "");
    }
    // Without a server both session calls fail: status 1 and the error line.
    for (std::string call : {"auth_sess_playbgn", "auth_sess_playend"}) {
        EXPECT_EQ(
            ctx_.WaitMessage("auth_stat_decode", call + " return(-", "ERROR", CacheLevel::kError),
            "");
        std::string line = AppLogLine(ctx_.Out(), "ERROR", "auth_stat_decode", call);
        // The session call fails with a negative return and leaves the status at 0. The port must
        // not pass that 0 on as success, which is why the client got status 1 above.
        EXPECT_NE(line.find("), status: 0."), std::string::npos) << line;
    }
}

// One byte over the limit of 1472, tried with each command that carries a report. A refusal must
// come before any change: the earlier report of 4 bytes, the status and the running watchdog all
// stay, even for a play end, which would otherwise stop the timer.
TEST_F(StatTest, RefusesAReportLongerThanItsField) {
    Ask(StatRequest(STAT_CMD_PLAY_ALIVE, 1, "kept"));
    void *timer = Locked([&] { return stat_->check_timer; });
    for (uint32_t command : {STAT_CMD_PLAY_BEGIN, STAT_CMD_PLAY_END, STAT_CMD_PLAY_ALIVE}) {
        ExpectNoAnswer(StatRequest(command, 1, std::string(1473, 'x')), "report length(1473)");
    }
    EXPECT_EQ(ctx_.WaitMessage("auth_stat_decode",
                               "report length(1473) exceeds 1472 bytes, request refused.",
                               "WARNING", CacheLevel::kCached),
              "");
    Locked([&] {
        EXPECT_EQ(stat_->play_status, PLAY_STATUS_ALIVE);
        EXPECT_EQ(stat_->req_len, 4u);
        EXPECT_EQ(stat_->check_timer, timer);
        return 0;
    });
}

// Counts free timers to catch leaks. With 100 free at the start, the begin takes one and leaves
// 99; the alive takes another and gives the first back, so 99 again and not 98; the end returns
// the count to 100. The counts are polled because a timer may be given back a little after the
// answer.
TEST_F(StatTest, WatchdogRestartsAndStopsReleasingItsTimer) {
    int32_t idle = FreeTimers(mgmt_->pcore);
    Ask(StatRequest(STAT_CMD_PLAY_BEGIN, 1));
    Locked([&] {
        EXPECT_NE(stat_->check_timer, nullptr);
        EXPECT_EQ(GetTimeoutCmd(stat_->check_timer), STAT_TIMER_CHECK);
        // The timer carries the record itself as its value, which is how an expiry finds its way
        // back to the play it watches.
        EXPECT_EQ(GetTimeoutPara(stat_->check_timer), stat_);
        return 0;
    });
    Ask(StatRequest(STAT_CMD_PLAY_ALIVE, 2));
    // One watchdog at a time: the first was given back when the second started.
    EXPECT_NE(Locked([&] { return stat_->check_timer; }), nullptr);
    EXPECT_TRUE(PollFor([&] { return FreeTimers(mgmt_->pcore) == idle - 1; }, 5000))
        << FreeTimers(mgmt_->pcore) << " free of " << idle;
    Ask(StatRequest(STAT_CMD_PLAY_END, 3));
    EXPECT_EQ(Locked([&] { return stat_->check_timer; }), nullptr);
    EXPECT_TRUE(PollFor([&] { return FreeTimers(mgmt_->pcore) == idle; }, 5000));
}

TEST_F(StatTest, WatchdogExpiryEndsThePlay) {
    Ask(StatRequest(STAT_CMD_PLAY_BEGIN, 1));
    // The expiry as the engine delivers it: a timer of the port's command and value that is
    // its watchdog, here started to fire at once in place of the six-minute one.
    {
        // The swap is made under the lock so that no other holder of it sees the stopped timer
        // still in check_timer, or an expiry of the new one before its pointer is stored. An
        // expiry whose timer is not the one in check_timer would be ignored.
        CsGuard g(&stat_->rescs);
        StopTimer(stat_->check_timer);
        stat_->check_timer =
            StartTimer2(mgmt_->pcore, 1, STAT_TIMER_CHECK, stat_, auth_stat_pump, mgmt_);
        ASSERT_NE(stat_->check_timer, nullptr);
    }
    ASSERT_TRUE(PollFor([&] { return Locked([&] { return stat_->play_status; }) == 3u; }, 5000));
    EXPECT_EQ(Locked([&] { return stat_->check_timer; }), nullptr);
    ASSERT_TRUE(ctx_.WaitCached("Play End, Unexpected Exit."));
    EXPECT_EQ(ctx_.WaitMessage("auth_stat_timer", "Play End, Unexpected Exit.", "DEBUG",
                               CacheLevel::kCached),
              "");
}

TEST_F(StatTest, AnExpiryOvertakenByARestartIsIgnored) {
    Ask(StatRequest(STAT_CMD_PLAY_ALIVE, 1));
    void *current = Locked([&] { return stat_->check_timer; });
    // A timer that is no longer the watchdog fires: nothing changes.
    void *stale = StartTimer2(mgmt_->pcore, 1, STAT_TIMER_CHECK, stat_, auth_stat_pump, mgmt_);
    ASSERT_NE(stale, nullptr);
    int32_t idle = FreeTimers(mgmt_->pcore);
    // One more free timer means the stale one has been given back. Without waiting for that, the
    // checks below would also pass simply because it had not fired yet.
    ASSERT_TRUE(PollFor([&] { return FreeTimers(mgmt_->pcore) == idle + 1; }, 5000));
    Locked([&] {
        EXPECT_EQ(stat_->play_status, PLAY_STATUS_ALIVE);
        EXPECT_EQ(stat_->check_timer, current);
        return 0;
    });
}

// Calls the timer function directly, past the check of the timer's identity. Another command
// returns 0 and changes nothing; the watchdog command ends the play and clears check_timer
// although the real timer has not expired.
TEST_F(StatTest, TimerCallTakesOnlyTheWatchdogCommand) {
    Ask(StatRequest(STAT_CMD_PLAY_ALIVE, 1));
    EXPECT_EQ(auth_stat_timer(stat_, 7550), 0);
    Locked([&] {
        EXPECT_EQ(stat_->play_status, PLAY_STATUS_ALIVE);
        EXPECT_NE(stat_->check_timer, nullptr);
        return 0;
    });
    EXPECT_EQ(auth_stat_timer(stat_, STAT_TIMER_CHECK), 0);
    Locked([&] {
        EXPECT_EQ(stat_->play_status, PLAY_STATUS_END);
        EXPECT_EQ(stat_->check_timer, nullptr);
        return 0;
    });
    EXPECT_EQ(auth_stat_timer(nullptr, STAT_TIMER_CHECK), -1);
    AuthStat bare = {};
    EXPECT_EQ(auth_stat_timer(&bare, STAT_TIMER_CHECK), -2);
}

// Two clients speak in turn, and the notice must go to the one heard last, whatever it sent. The
// notice answers no request, so it has no sequence number to echo and repeats its time stamp
// there.
TEST_F(StatTest, ForcedExitTellsTheLastPlayer) {
    UdpClient first;
    Ask(StatRequest(STAT_CMD_PLAY_BEGIN, 1), &first);
    Ask(StatRequest(STAT_CMD_PLAY_ALIVE, 2));
    uint32_t before = static_cast<uint32_t>(time(nullptr));
    EXPECT_EQ(auth_stat_force_exit(stat_), 0);
    std::string d;
    ASSERT_TRUE(client_.Receive(&d, kWait));
    uint32_t after = static_cast<uint32_t>(time(nullptr));
    LocalReply r = ParseStatReply(d);
    EXPECT_EQ(d.size(), 22u);
    EXPECT_EQ(r.length, 22u);
    EXPECT_EQ(r.command, 0x80000103u);
    EXPECT_EQ(r.version, 1u);
    EXPECT_GE(r.stamp, before);
    EXPECT_LE(r.stamp, after);
    EXPECT_EQ(r.sequence, r.stamp);
    EXPECT_EQ(r.status, 1u);
    EXPECT_FALSE(first.Receive(&d, milliseconds(50))) << "the earlier player was told";
    Locked([&] {
        EXPECT_EQ(stat_->play_status, PLAY_STATUS_END);
        EXPECT_EQ(stat_->check_timer, nullptr);
        return 0;
    });
    EXPECT_EQ(ctx_.WaitMessage("auth_stat_force_exit", "Play End, Force Exit.", "DEBUG",
                               CacheLevel::kCached),
              "");
    EXPECT_EQ(ctx_.WaitMessage(
                  "auth_stat_force_exit",
                  "udp send to 127.0.0.1:" + std::to_string(client_.port()) + ", return(22).",
                  "DEBUG", CacheLevel::kCached),
              "");
}

TEST_F(StatTest, ForcedExitWhoseNoticeFailsReportsIt) {
    {
        CsGuard g(&stat_->rescs);
        stat_->peer_ip = inet_addr("127.0.0.1");
        // An address without a port counts as no player, so the call gives -5 before trying to
        // send.
        stat_->peer_port = 0;
    }
    EXPECT_EQ(auth_stat_force_exit(stat_), -5);
    // An address that cannot be sent to from here.
    {
        CsGuard g(&stat_->rescs);
        stat_->peer_ip = htonl(INADDR_BROADCAST);
        stat_->peer_port = 9;
    }
    EXPECT_EQ(auth_stat_force_exit(stat_), -100);
    ASSERT_TRUE(ctx_.WaitUploaded("remote host: 255.255.255.255:9."));
    EXPECT_EQ(ctx_.WaitMessage("auth_stat_force_exit",
                               "sendto return(-1), remote host: 255.255.255.255:9.", "ERROR",
                               CacheLevel::kError),
              "");
}

// The parts are checked in a fixed order, each with its own code: the record, its mgmt, the
// session in mgmt, then what the record itself holds. Each step below supplies one more part so
// that the next check is reached.
TEST_F(StatTest, CallsWithoutTheirPartsReturnTheirCodes) {
    EXPECT_EQ(auth_stat_recv(nullptr), -1);
    EXPECT_EQ(auth_stat_decode(nullptr), -1);
    EXPECT_EQ(auth_stat_force_exit(nullptr), -1);
    EXPECT_EQ(auth_stat_clean(nullptr), -1);
    AuthStat bare = {};
    EXPECT_EQ(auth_stat_recv(&bare), -2);
    EXPECT_EQ(auth_stat_decode(&bare), -2);
    EXPECT_EQ(auth_stat_force_exit(&bare), -2);
    EXPECT_EQ(auth_stat_clean(&bare), -2);
    AuthMgmt no_session = {};
    bare.mgmt = &no_session;
    EXPECT_EQ(auth_stat_recv(&bare), -3);
    EXPECT_EQ(auth_stat_decode(&bare), -3);
    EXPECT_EQ(auth_stat_force_exit(&bare), -3);
    // This mgmt has a session, so the calls get past -3 and stop at the record, which is still all
    // zero and has no listening device.
    bare.mgmt = mgmt_;
    EXPECT_EQ(auth_stat_decode(&bare), -4);
    EXPECT_EQ(auth_stat_force_exit(&bare), -4);
}

// A missing mgmt gives -1 and a missing device -20, for reads and timeouts alike. An event the
// port has no use for, such as a write, gives 0, and so does a read with no datagram sent
// beforehand.
TEST_F(StatTest, PumpServesReadsAndTimersOutsideTheCleanTag) {
    EXPECT_EQ(auth_stat_pump(nullptr, stat_->listen_dev, IOE_READ, FDT_UDPSRV), -1);
    EXPECT_EQ(auth_stat_pump(mgmt_, nullptr, IOE_READ, FDT_UDPSRV), -20);
    EXPECT_EQ(auth_stat_pump(mgmt_, nullptr, IOE_TIMEOUT, FDT_TIMER), -20);
    EXPECT_EQ(auth_stat_pump(mgmt_, stat_->listen_dev, IOE_WRITE, FDT_UDPSRV), 0);
    EXPECT_EQ(auth_stat_pump(mgmt_, stat_->listen_dev, IOE_READ, FDT_UDPSRV), 0);
    ASSERT_TRUE(ctx_.WaitUploaded("IOE_TIMEOUT, but object not exist."));
    EXPECT_EQ(ctx_.WaitMessage("auth_stat_pump", "IOE_READ, but object not exist.", "DEBUG",
                               CacheLevel::kError),
              "");
    EXPECT_EQ(ctx_.WaitMessage("auth_stat_pump", "IOE_TIMEOUT, but object not exist.", "DEBUG",
                               CacheLevel::kError),
              "");
    // With the tag set the pump returns 0 even without mgmt, where it gave -1 above, so the tag is
    // looked at before the arguments. It takes no argument and is not part of the fixture, so it
    // is cleared again for whatever runs next.
    set_clean_tag();
    EXPECT_EQ(auth_stat_pump(nullptr, nullptr, IOE_READ, FDT_UDPSRV), 0);
    clear_clean_tag();
}

TEST_F(StatTest, CleanStopsTheWatchdogAndLogsOk) {
    Ask(StatRequest(STAT_CMD_PLAY_ALIVE, 1));
    ASSERT_NE(Locked([&] { return stat_->check_timer; }), nullptr);
    // The session goes first, so that the port's watchdog is the only timer left.
    set_clean_tag();
    auth_sess_clean(mgmt_->sess);
    mgmt_->sess = nullptr;
    int32_t free_before = FreeTimers(mgmt_->pcore);
    // Like the session above, the record is taken off mgmt_ so that nothing can reach it through
    // there once it is cleaned.
    mgmt_->stat = nullptr;
    EXPECT_EQ(auth_stat_clean(stat_), 0);
    // Read without polling: the watchdog's timer has to be back by the time the clean call
    // returns.
    EXPECT_EQ(FreeTimers(mgmt_->pcore), free_before + 1);
    ASSERT_TRUE(ctx_.WaitCached(" auth_stat_clean["));
    EXPECT_EQ(ctx_.WaitMessage("auth_stat_clean", "ok.", "DEBUG", CacheLevel::kCached), "");
}

TEST_F(StatTest, FourClientsEachGetTheirOwnAnswers) {
    const uint32_t kinds[] = {STAT_CMD_PING, STAT_CMD_PLAY_ALIVE, STAT_CMD_PLAY_BEGIN,
                              STAT_CMD_PLAY_END};
    // The kind of request follows from its index, so pings, with their longer answers, are mixed
    // with reports on the one socket. An answer sent to the wrong client or with another request's
    // sequence number ends up in problems.
    std::string problems = RunConcurrentClients(
        port_, 1000,
        [&](int index, uint32_t seq) { return StatRequest(kinds[index % 4], seq, "report"); },
        ParseStatReply);
    EXPECT_EQ(problems, "");
}

// Several workers read the one socket at once, and datagrams keep arriving while they do: a
// datagram longer than the 1,472-byte buffer must still be read whole, whichever worker
// gets it, and answered. 60 a burst is about 90 kB, within the default receive buffer.
TEST_F(StatTest, LongDatagramsAmongShortOnesAreReadWholeAndAnswered) {
    // Odd requests are pings with 1500 bytes behind the header, 1518 in all, and even ones are
    // bare pings of 18. The limit of 1472 bytes on reports does not apply to a ping, so both kinds
    // must be answered.
    EXPECT_EQ(RunBursts(
                  &client_, port_, 20, 60,
                  [](int index, uint32_t seq) {
                      return StatRequest(STAT_CMD_PING, seq,
                                         std::string(index % 2 ? 1500 : 0, 'p'));
                  },
                  ParseStatReply),
              "");
    // A datagram cut to the buffer no longer matches its length field.
    EXPECT_EQ(ctx_.Out().find("invalid pdu length("), std::string::npos);
}

// ---- the whole daemon ---------------------------------------------------------------------

constexpr uint16_t kStatPort = 3528;

class StatDaemonTest : public PortsDaemonTest {
  protected:
    LocalReply Ask(const std::string &request) {
        return AskPort(kStatPort, request, ParseStatReply);
    }
    // Here the caller picks the barrier's sequence number, and the destination can be another
    // address of the box than loopback.
    void ExpectNoAnswer(UdpClient *sender, const std::string &request, const std::string &message,
                        uint32_t barrier, const std::string &to = "127.0.0.1") {
        EXPECT_EQ(
            Dropped(sender, kStatPort, request, message, StatRequest(STAT_CMD_PING, barrier), to),
            "")
            << message;
    }
};

TEST_F(StatDaemonTest, PingIsThirtyFourBytesAndBadDatagramsAreDropped) {
    StartDaemon({});
    LocalReply r = Ask(StatRequest(STAT_CMD_PING, 5, "", 9, 77));
    EXPECT_EQ(r.raw.size(), 34u);
    EXPECT_EQ(r.length, 34u);
    EXPECT_EQ(r.command, 0x80000001u);
    EXPECT_EQ(r.sequence, 5u);
    EXPECT_EQ(r.version, 1u);
    EXPECT_EQ(r.status, 0u);
    EXPECT_EQ(GetBe32(r.body, 0), 999u);
    EXPECT_EQ(GetBe32(r.body, 4), 11u);

    UdpClient foreign("198.51.100.10", &host_);
    ASSERT_TRUE(foreign.ok());
    struct Case {
        UdpClient *sender;
        std::string to;
        std::string request;
        std::string message;
    } cases[] = {
        {client_.get(), "127.0.0.1", StatRequest(STAT_CMD_PING, 1).substr(0, 17),
         ", invalid data length(17)."},
        {client_.get(), "127.0.0.1", StatRequest(STAT_CMD_PING, 3, "", 3, 0, 19),
         "invalid pdu length(19)."},
        {client_.get(), "127.0.0.1", StatRequest(0x104, 4), "unknown command id(260)."},
    };
    uint32_t barrier = 2000;
    for (const Case &c : cases) {
        ExpectNoAnswer(c.sender, c.request, c.message, ++barrier, c.to);
        EXPECT_TRUE(daemon_->WaitOpsim({"opsim: log ", c.message})) << c.message;
    }
    // The port listens on 127.0.0.1 alone: a report to the box's other address never
    // reaches the daemon, which neither answers nor logs it.
    ASSERT_TRUE(
        foreign.Send(kStatPort, StatRequest(STAT_CMD_PLAY_ALIVE, 2, "remote"), "198.51.100.10"));
    EXPECT_EQ(Ask(StatRequest(STAT_CMD_PING, ++barrier)).sequence, barrier);
    std::string late;
    EXPECT_FALSE(foreign.Receive(&late, milliseconds(200))) << "the foreign report was answered";
    EXPECT_EQ(Out().find("udp recv from 198.51.100.10:"), std::string::npos);
    EXPECT_EQ(Out().find("] Play Alive.\n"), std::string::npos) << "the foreign report was taken";
}

// When the server accepts a begin, its body takes the place of the port's own status field: 18
// bytes of header and the 18 of the body make 36, not 22 and 18. The two extra bytes show that the
// body is passed on whole, without being cut to the known fields.
TEST_F(StatDaemonTest, AcceptedPlayBeginIsAnsweredWithTheServerBodyOnly) {
    // status 0, server time, public address, access log id, and two bytes more.
    const std::string body =
        "00000000"
        "5F5E1000"
        "C6336401"
        "00000007"
        "CAFE";
    StartDaemon({"--play-begin-body", body});
    LocalReply r = Ask(StatRequest(STAT_CMD_PLAY_BEGIN, 31, "report-123"));
    EXPECT_EQ(r.command, 0x80000101u);
    EXPECT_EQ(r.sequence, 31u);
    EXPECT_EQ(r.version, 1u);
    ASSERT_EQ(r.raw.size(), 18u + 18);
    EXPECT_EQ(r.length, 36u);
    // The length is given explicitly because the body starts with zero bytes; without it the
    // string would be empty.
    EXPECT_EQ(r.after, std::string("\x00\x00\x00\x00\x5F\x5E\x10\x00\xC6\x33\x64\x01"
                                   "\x00\x00\x00\x07\xCA\xFE",
                                   18));
    std::string req = daemon_->OpsimLine({" req ", " PLAY_BEGIN "});
    EXPECT_EQ(OpsimField(req, "data_len"), "10") << req;
    // The report reaches the server unchanged: these are the ten characters of "report-123" in
    // hex.
    EXPECT_EQ(OpsimField(req, "data"), "7265706F72742D313233");
    EXPECT_NE(Out().find("] Play Begin.\n"), std::string::npos);
}

TEST_F(StatDaemonTest, RefusedReportsCarryTheServerStatus) {
    // Each option refuses one call with the given status and lets later ones through, which is
    // what the second half of the test relies on.
    StartDaemon({"--refuse", "playbegin=1:105", "--refuse", "playend=1:114"});
    LocalReply begin = Ask(StatRequest(STAT_CMD_PLAY_BEGIN, 1, "r"));
    EXPECT_EQ(begin.raw.size(), 22u);
    EXPECT_EQ(begin.status, 105u);
    LocalReply end = Ask(StatRequest(STAT_CMD_PLAY_END, 2, "r"));
    EXPECT_EQ(end.raw.size(), 22u);
    EXPECT_EQ(end.command, 0x80000102u);
    EXPECT_EQ(end.status, 114u);
    // A refusal is a call that worked, return(0), with a status other than 0, and that status goes
    // to the player as it is. A call that fails outright returns a negative number instead.
    EXPECT_NE(Out().find("] auth_sess_playbgn return(0), status: 105.\n"), std::string::npos);
    EXPECT_NE(Out().find("] auth_sess_playend return(0), status: 114.\n"), std::string::npos);
    // Then both are accepted.
    EXPECT_GT(Ask(StatRequest(STAT_CMD_PLAY_BEGIN, 3, "r")).raw.size(), 18u);
    // Unlike an accepted begin, an accepted end is answered in the plain 22-byte form with status
    // 0.
    LocalReply end2 = Ask(StatRequest(STAT_CMD_PLAY_END, 4, "r"));
    EXPECT_EQ(end2.raw.size(), 22u);
    EXPECT_EQ(end2.status, 0u);
}

TEST_F(StatDaemonTest, FourClientsEachGetTheirOwnAnswersFromTheDaemon) {
    StartDaemon({});
    const uint32_t kinds[] = {STAT_CMD_PING, STAT_CMD_PLAY_ALIVE, STAT_CMD_PLAY_BEGIN,
                              STAT_CMD_PLAY_END};
    std::string problems = RunConcurrentClients(
        kStatPort, 1000,
        [&](int index, uint32_t seq) { return StatRequest(kinds[index % 4], seq, "report"); },
        ParseStatReply, &host_);
    EXPECT_EQ(problems, "");
    // Begin and end each a quarter of the 250 requests of every client.
    EXPECT_EQ(daemon_->OpsimCount({" req ", " PLAY_BEGIN "}), 4 * 62);
    EXPECT_EQ(daemon_->OpsimCount({" req ", " PLAY_END "}), 4 * 62);
    EXPECT_TRUE(daemon_->daemon().Running());
}

}  // namespace

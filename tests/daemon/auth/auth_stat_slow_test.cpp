// The play statistics port's long timers, in the whole daemon: the six-minute player
// watchdog, and the forced exit that a keep-alive answer (every 90 s) orders.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "daemon/auth/auth_stat.h"
#include "tests/support/local_ports.h"
#include "tests/support/netns.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

constexpr uint16_t kStatPort = 3528;
constexpr char kExpired[] = "] Play End, Unexpected Exit.\n";

// Time from now until then.
milliseconds Left(Clock::time_point then) {
    return std::chrono::duration_cast<milliseconds>(then - Clock::now());
}

class StatSlowTest : public PortsDaemonTest {
  protected:
    LocalReply Ask(const std::string &request) {
        return AskPort(kStatPort, request, ParseStatReply);
    }
};

TEST_F(StatSlowTest, SilentPlayerEndsAfterSixMinutesCountedFromItsLastReport) {
    StartDaemon({});
    Clock::time_point begin = Clock::now();
    EXPECT_EQ(Ask(StatRequest(STAT_CMD_PLAY_BEGIN, 1, "b")).command, 0x80000101u);
    // Half-way a play alive starts the six minutes anew.
    std::this_thread::sleep_until(begin + seconds(180));
    Clock::time_point alive = Clock::now();
    EXPECT_EQ(Ask(StatRequest(STAT_CMD_PLAY_ALIVE, 2, "a")).status, 0u);
    // Six minutes after the begin the play still runs...
    EXPECT_FALSE(daemon_->daemon().WaitForOut(kExpired, Left(begin + seconds(360 + 15))))
        << "expired counting from the begin";
    // ...and six minutes after the alive it has ended, with nothing sent to anyone.
    ASSERT_TRUE(daemon_->daemon().WaitForOut(kExpired, Left(alive + seconds(360 + 20))));
    EXPECT_GE(Clock::now() - alive, seconds(359));
    std::string nothing;
    EXPECT_FALSE(client_->Receive(&nothing, milliseconds(0)));
    EXPECT_EQ(daemon_->OpsimCount({" req ", " PLAY_END "}), 0);
    EXPECT_EQ(CountOf(Out(), kExpired), 1);
}

TEST_F(StatSlowTest, ForcedExitReachesTheLastPlayerWithTheLatestReportOnTheKeepAlive) {
    // Every keep-alive answer orders a forced exit.
    StartDaemon({"--status", "alive=123"});
    // The first keep-alive, 90 s after the login, finds no player yet.
    ASSERT_TRUE(daemon_->WaitOpsim({" req ", " ALIVE "}, 1, seconds(120)));
    ASSERT_TRUE(daemon_->daemon().WaitForOut("] auth_stat_force_exit return(-5).", seconds(10)));
    EXPECT_TRUE(daemon_->WaitOpsim({"opsim: log ", "auth_stat_force_exit return(-5)."}));
    std::string first = daemon_->OpsimLine({" req ", " ALIVE "});
    EXPECT_EQ(OpsimField(first, "play_status"), "0") << first;
    EXPECT_EQ(OpsimField(first, "data_len"), "0");

    UdpClient earlier("127.0.0.1", &host_);
    ASSERT_TRUE(earlier.ok());
    ASSERT_TRUE(earlier.Send(kStatPort, StatRequest(STAT_CMD_PLAY_BEGIN, 3, "begin")));
    std::string d;
    ASSERT_TRUE(earlier.Receive(&d, seconds(10)));
    EXPECT_EQ(Ask(StatRequest(STAT_CMD_PLAY_ALIVE, 4, "alive-report")).status, 0u);

    // The next keep-alive carries the report and its answer stops the player.
    ASSERT_TRUE(client_->Receive(&d, seconds(120))) << Out();
    LocalReply n = ParseStatReply(d);
    EXPECT_EQ(d.size(), 22u);
    EXPECT_EQ(n.length, 22u);
    EXPECT_EQ(n.command, 0x80000103u);
    EXPECT_EQ(n.version, 1u);
    EXPECT_EQ(n.sequence, n.stamp);
    EXPECT_EQ(n.status, 1u);
    EXPECT_FALSE(earlier.Receive(&d, milliseconds(100))) << "the earlier player was told";
    std::string second = daemon_->OpsimLine({" req ", " ALIVE "}, 2);
    EXPECT_EQ(OpsimField(second, "play_status"), "1") << second;
    EXPECT_EQ(OpsimField(second, "data"), "616C6976652D7265706F7274");
    EXPECT_NE(Out().find("] Play End, Force Exit.\n"), std::string::npos);
}

}  // namespace

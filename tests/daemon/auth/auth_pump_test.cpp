// The session's event callback with real devices and timers of a real engine.
#include "daemon/auth/auth_pump.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "base/eprobe/probe.h"
#include "daemon/auth/auth_mgmt.h"
#include "daemon/auth/auth_sess.h"
#include "tests/support/engine_core.h"
#include "tests/support/pdu_peer.h"
#include "tests/support/sess_harness.h"

namespace {

using std::chrono::seconds;

// Both name tables share this row type: value goes into the naming function, and name is the text
// expected back, compared by content because EXPECT_STREQ is used.
struct NameCase {
    int32_t value;
    const char *name;
};

TEST(AuthPumpEvent, NamesEveryEventCodeAndUnknownOtherwise) {
    // The codes 1 to 9 form one unbroken range, so the rows for 0, 10 and -1 test just outside
    // both ends and a negative value.
    const NameCase cases[] = {
        {1, "IOE_CONNECTED"},       {2, "IOE_CONNFAIL"},     {3, "IOE_ACCEPT"}, {4, "IOE_READ"},
        {5, "IOE_POOLACCCON_READ"}, {6, "IOE_POOLCON_READ"}, {7, "IOE_WRITE"},  {8, "IOE_CRASH"},
        {9, "IOE_TIMEOUT"},         {0, "UNKNOWN"},          {10, "UNKNOWN"},   {-1, "UNKNOWN"},
    };
    for (const NameCase &c : cases) {
        EXPECT_STREQ(auth_pump_event(c.value), c.name) << c.value;
    }
}

TEST(AuthPumpFdtype, NamesEveryDeviceTypeAndUnknownOtherwise) {
    // The device types are single bits with a gap at 32. The value 3 is 1 and 2 combined and must
    // still give UNKNOWN, so the lookup has to match whole values and not test bits.
    const NameCase cases[] = {
        {1, "FDT_LISTEN"},  {2, "FDT_CONNECTED"}, {4, "FDT_ACCEPTED"},  {8, "FDT_UDPSRV"},
        {16, "FDT_UDPCLI"}, {64, "FDT_TIMER"},    {128, "FDT_USERCMD"}, {32, "UNKNOWN"},
        {0, "UNKNOWN"},     {3, "UNKNOWN"},
    };
    for (const NameCase &c : cases) {
        EXPECT_STREQ(auth_pump_fdtype(c.value), c.name) << c.value;
    }
}

// Serves as the callback of the timers and devices on the idle core. The tests call auth_pump
// directly, so the engine's own route to a callback has nothing to do.
int32_t Ignore(void *, void *, int32_t, int32_t) {
    return 0;
}

// A session without entry servers on a running engine, and a second, idle core for devices
// and timers the test hands to the pump itself.
class PumpTest : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(harness_.Start(SessOptions()));
        idle_ = MakeCore(1);
        ASSERT_NE(idle_, nullptr);
    }
    void TearDown() override {
        idle_.reset();
        harness_.Stop();
    }
    bool Logged(const std::string &text) { return tap_.WaitFor(text, seconds(2)); }
    AuthMgmt *mgmt() { return harness_.mgmt(); }

    StdoutTap tap_;
    SessHarness harness_;
    CorePtr idle_;
};

TEST_F(PumpTest, RefusesEventsWithoutContextOrSession) {
    // The null fourth argument is where other tests pass a session. The id 4321 is there to be
    // found in the log.
    void *timer = StartTimer2(idle_.get(), 100000, 4321, nullptr, Ignore, nullptr);
    ASSERT_NE(timer, nullptr);
    EXPECT_EQ(auth_pump(nullptr, timer, IOE_TIMEOUT, FDT_TIMER), -1);
    // Value initialisation leaves the context without a session, which gives -2, while a missing
    // context gives -1.
    AuthMgmt bare = {};
    EXPECT_EQ(auth_pump(&bare, timer, IOE_TIMEOUT, FDT_TIMER), -2);
    // The event is logged before the context is looked at.
    EXPECT_TRUE(Logged("Event: IOE_TIMEOUT, Type: FDT_TIMER."));
    EXPECT_TRUE(Logged("Timer ID: 4321."));
    StopTimer(timer);
}

TEST_F(PumpTest, RefusesATimerWithoutSessionAndAnUnknownEvent) {
    void *timer = StartTimer2(idle_.get(), 100000, 4321, nullptr, Ignore, nullptr);
    ASSERT_NE(timer, nullptr);
    EXPECT_EQ(auth_pump(mgmt(), timer, IOE_TIMEOUT, FDT_TIMER), -1);
    EXPECT_TRUE(Logged("IOE_TIMEOUT, timer id=4321, but no session exist."));
    EXPECT_NE(tap_.Line("but no session exist").find(" ERROR auth_pump["), std::string::npos);
    // Both refusals return -1, so the log text is what tells a timer without a session from an
    // event the pump does not handle.
    EXPECT_EQ(auth_pump(mgmt(), timer, IOE_WRITE, FDT_TIMER), -1);
    EXPECT_TRUE(Logged("unknown event(7)."));
    StopTimer(timer);
}

TEST_F(PumpTest, RefusesDevicesWithoutId) {
    int32_t retval = 0;
    void *dev = UDPClient(idle_.get(), nullptr, 0, nullptr, &retval, Ignore, nullptr);
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(auth_pump(mgmt(), dev, IOE_CONNECTED, FDT_CONNECTED), -100);
    EXPECT_TRUE(Logged("IOE_CONNECTED device id invalid."));
    EXPECT_EQ(auth_pump(mgmt(), dev, IOE_READ, FDT_UDPCLI), -1);
    EXPECT_TRUE(Logged("IOE_READ device id invalid."));
    EXPECT_TRUE(Logged("FD: " + std::to_string(GetDeviceFD(dev)) + ", RemoteAddr: <0.0.0.0:0>."));
    // The idle core never runs a removal: its cleanup closes the socket.
}

TEST_F(PumpTest, HandsATimerToItsOwnSession) {
    AuthSess *sess = harness_.sess();
    void *timer = StartTimer2(idle_.get(), 100000, SESS_TIMER_CHECK, sess, Ignore, nullptr);
    ASSERT_NE(timer, nullptr);
    // The running session may already have written such lines. Waiting for one more than the count
    // taken here ties the new line to a time after this point.
    int before = tap_.Count("session state: ");
    EXPECT_EQ(auth_pump(mgmt(), timer, IOE_TIMEOUT, FDT_TIMER), 0);
    EXPECT_TRUE(tap_.WaitFor("session state: ", seconds(2), before + 1));
    StopTimer(timer);
}

TEST_F(PumpTest, DoesNothingWhileTheDaemonShutsDown) {
    AuthSess *sess = harness_.sess();
    void *timer = StartTimer2(idle_.get(), 100000, 4321, sess, Ignore, nullptr);
    ASSERT_NE(timer, nullptr);
    // With the tag set, the null context and the write event below return 0, although both give -1
    // in the tests above. The tag is therefore looked at before the arguments.
    set_clean_tag();
    EXPECT_EQ(auth_pump(mgmt(), timer, IOE_TIMEOUT, FDT_TIMER), 0);
    EXPECT_EQ(auth_pump(nullptr, timer, IOE_TIMEOUT, FDT_TIMER), 0);
    EXPECT_EQ(auth_pump(mgmt(), timer, IOE_WRITE, FDT_TIMER), 0);
    // The tag is cleared before the fatal assertion further down, which would leave the test body
    // at once and pass a set tag on to later tests.
    clear_clean_tag();
    // A line written now comes after anything the calls above could have written.
    fprintf(stdout, "clean-tag-marker\n");
    fflush(stdout);
    ASSERT_TRUE(Logged("clean-tag-marker"));
    EXPECT_FALSE(tap_.Contains("Timer ID: 4321."));
    EXPECT_FALSE(tap_.Contains("unknown event(7)."));
    StopTimer(timer);
}

TEST(PumpConnfail, ResetsTheSessionAndProbesAgainThreeSecondsAfterTheProbeBefore) {
    StdoutTap tap;
    // One entry server leaves its connection pending and the other refuses at once, so the test
    // sees a failed connect while a second one is still open.
    StuckListener pending;
    ASSERT_TRUE(pending.ok());
    uint16_t closed = ClosedTcpPort();
    SessHarness harness;
    SessOptions options;
    options.entries = {{"127.0.0.1", closed}, {"127.0.0.1", pending.port()}};
    ASSERT_TRUE(harness.Start(options));
    std::string refused = "connect 127.0.0.1:" + std::to_string(closed) + ", waiting...";
    std::string waiting = "connect 127.0.0.1:" + std::to_string(pending.port()) + ", waiting...";
    // The refusal resets the session to INIT at once...
    ASSERT_TRUE(tap.WaitFor("Event: IOE_CONNFAIL, Type: FDT_CONNECTED.", seconds(2)));
    EXPECT_TRUE(tap.WaitFor("connect failed.", seconds(2)));
    EXPECT_TRUE(harness.WaitState(SESS_STATE_INIT, seconds(2)));
    auto reset_at = std::chrono::steady_clock::now();
    // ...but the next probe comes no sooner than 3 s (whole seconds) after the one before,
    // and the other entry server's connection keeps waiting meanwhile: a server that
    // refuses at once is not connected to in a tight loop.
    EXPECT_FALSE(tap.WaitFor(refused, std::chrono::milliseconds(1500), 2));
    EXPECT_EQ(tap.Count(waiting), 1);
    ASSERT_TRUE(tap.WaitFor(refused, seconds(3), 2));
    // The bound is below 3 s because whole seconds are compared. A probe at 10.9 s counts as 10,
    // so the next may come at 13.0 s, just 2.1 s later; the remaining 0.2 s allows for the delay
    // until reset_at is taken.
    EXPECT_GE(std::chrono::steady_clock::now() - reset_at, std::chrono::milliseconds(1900));
    EXPECT_TRUE(tap.WaitFor(waiting, seconds(1), 2));
    EXPECT_TRUE(tap.WaitFor("session state: SESS_STATE_INIT", seconds(1), 2));
    // A refused connection resets the session but leaves this failure counter at zero.
    EXPECT_EQ(harness.sess()->probe_fail, 0);
    EXPECT_NE(tap.Line("connect failed.").find(" ERROR auth_pump["), std::string::npos);
    harness.Stop();
}

TEST(PumpConnected, LogsTheDeviceAndItsPeer) {
    StdoutTap tap;
    PduPeer peer;
    ASSERT_TRUE(peer.Start());
    SessHarness harness;
    SessOptions options;
    options.entries = {{"127.0.0.1", peer.tcp_port()}};
    ASSERT_TRUE(harness.Start(options));
    ASSERT_TRUE(harness.WaitState(SESS_STATE_READY, seconds(5)));
    EXPECT_TRUE(tap.WaitFor("Event: IOE_CONNECTED, Type: FDT_CONNECTED.", seconds(1)));
    EXPECT_TRUE(tap.WaitFor(", RemoteAddr: <127.0.0.1:" + std::to_string(peer.tcp_port()) + ">.",
                            seconds(1)));
    EXPECT_TRUE(tap.WaitFor("Event: IOE_READ, Type: FDT_CONNECTED.", seconds(1)));
    EXPECT_TRUE(tap.WaitFor("Timer ID: 7550.", seconds(1)));
    // The session is stopped before its peer, so it does not see the connection drop while it is
    // still running.
    harness.Stop();
    peer.Stop();
}

}  // namespace

// The real daemon against every fault the operator stand-in can play, each one limited to
// its first connections or requests so that the stand-in behaves again: the daemon stays up
// (or has itself rebuilt by its watchdog), its local ports keep answering, and it is READY
// again within the time its back-off rules give. Each case prints the recovery it measured.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/local_ports.h"
#include "tests/support/sess_daemon.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

// The rules the bounds are made of, in seconds. The session counts its steps in whole
// seconds, so a step may end up to a second after its nominal time: the margin covers it.
constexpr int kAnswer = 3;      // a registration or login answer is waited for
constexpr int kProbePause = 3;  // a probe comes no sooner than this after the one before
constexpr int kWatchdog = 15;   // after the session was built: a restart unless logged in
constexpr int kRestart = 1;     // teardown, the main loop's 200 ms poll and the rebuild
constexpr int kTxReceive = 8;   // a keep-alive transaction waits for its answer
constexpr int kMargin = 2;
// The pause after the k-th failed registration or login in a row.
constexpr int Backoff(int k) {
    return 3 * k;
}
// A fault that binds the session to a connection that never serves: the registration is
// retried on it until the watchdog has the daemon rebuilt, whose new session connects anew.
constexpr int kByWatchdog = kWatchdog + kRestart + kMargin;
// One lost registration or login answer: the 3 s time-out, then the first back-off.
constexpr int kOneLostAnswer = kAnswer + Backoff(1) + kMargin;
// A keep-alive that fails is tried again at once.
constexpr int kAliveAgain = 1 + kMargin;

constexpr char kConf[] = "entry_name = 127.0.0.1\nlog_server = 127.0.0.1\n";
constexpr char kLoginOk[] = "login ok, sid: 200001, balance: 100.";
constexpr char kAliveOk[] = "alive response ok.";

enum class Topology {
    kDirect,    // the entry server registers and logs the box in itself
    kRedirect,  // the entry server redirects to the edge server 127.0.0.2
};

// Where in the session's life the fault strikes.
enum class Stage {
    kStart,      // on the way to the first login: READY again is "login ok"
    kKeepAlive,  // on the first keep-alive, 90 s after the login: READY again is its success
};

struct Scenario {
    const char *name;
    Topology topology;
    std::vector<std::string> fault;   // the stand-in options that play it
    std::vector<std::string> struck;  // parts of the stand-in line that shows it struck
    const char *met;                  // a daemon line that shows the daemon met it
    int bound_s;                      // READY again at most this long after it struck
    int restarts;                     // watchdog restarts it takes
    Stage stage = Stage::kStart;
    const char *setup = "";   // shell commands run in the namespace first
    const char *absent = "";  // a daemon line that must not appear
};

void PrintTo(const Scenario &c, std::ostream *os) {
    *os << c.name;
}

std::vector<std::string> StandIn(Topology t) {
    if (t == Topology::kDirect) {
        return {"--listen", "127.0.0.1", "--direct"};
    }
    return {"--listen", "127.0.0.1", "--redirect", "127.0.0.2:3540:3541"};
}

double SecondsSince(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

milliseconds Left(Clock::time_point since, int bound_s) {
    auto left = since + seconds(bound_s) - Clock::now();
    return left > milliseconds(0) ? std::chrono::duration_cast<milliseconds>(left)
                                  : milliseconds(0);
}

class FaultScenario : public SessDaemonTest, public testing::WithParamInterface<Scenario> {};

TEST_P(FaultScenario, RecoversOnceTheStandInBehavesAgain) {
    const Scenario &c = GetParam();
    if (c.setup[0] != '\0') {
        ASSERT_TRUE(Sh(c.setup));
    }
    std::vector<std::string> args = StandIn(c.topology);
    args.insert(args.end(), c.fault.begin(), c.fault.end());
    ASSERT_TRUE(StartOpsim(args));
    ASSERT_TRUE(StartDaemon(kConf));
    bool keep_alive = c.stage == Stage::kKeepAlive;
    if (keep_alive) {
        ASSERT_TRUE(WaitOut(kLoginOk, seconds(10)));
    }
    ASSERT_TRUE(WaitOpsim(c.struck, keep_alive ? seconds(100) : seconds(10)))
        << "the fault never struck";
    Clock::time_point struck_at = Clock::now();
    int fds_struck = DaemonFds();
    ASSERT_GT(fds_struck, 0) << "the daemon's descriptors cannot be read";
    // The log upload makes its socket at its first line and keeps it for the context's life:
    // made after this sample, it is the daemon's own, not something the fault left.
    bool uploaded_at_strike = OpsimCount({"opsim: log "}) > 0;
    ExpectServicePortServes();

    const char *ready = keep_alive ? kAliveOk : kLoginOk;
    ASSERT_TRUE(WaitOut(ready, Left(struck_at, c.bound_s)))
        << "not READY again within " << c.bound_s << " s";
    double took = SecondsSince(struck_at);
    ReportRecovery(c.name, took, c.bound_s);

    EXPECT_GE(OutCount(c.met), 1) << c.met;
    if (c.absent[0] != '\0') {
        EXPECT_EQ(OutCount(c.absent), 0) << c.absent;
    }
    EXPECT_EQ(OutCount("quelmauth daemon begin."), 1 + c.restarts);
    // The stand-in saw the login that made the box READY (and the keep-alive after it).
    EXPECT_GE(WholeAnswers(" LOGIN_RESP "), 1);
    if (keep_alive) {
        EXPECT_GE(WholeAnswers(" ALIVE_RESP "), 1);
        EXPECT_EQ(OutCount("login ok"), 1);  // no new login was needed
    }
    ExpectUserInfo(100001);
    EXPECT_TRUE(daemon_->Running());
    // Nothing the fault made (connections, a rebuilt context) is left open once READY.
    int upload_socket = !uploaded_at_strike && OpsimCount({"opsim: log "}) > 0 ? 1 : 0;
    EXPECT_TRUE(WaitUntil([&] { return DaemonFds() <= fds_struck + upload_socket; }, seconds(2)))
        << DaemonFds() << " descriptors open, " << fds_struck << " when the fault struck"
        << (upload_socket != 0 ? ", before the log upload's socket was made" : "");
}

// Each bound is written from the rules above; where a fault keeps the session on a
// connection that never serves, the watchdog's rebuild is the recovery (kByWatchdog).
INSTANTIATE_TEST_SUITE_P(
    Faults, FaultScenario,
    testing::Values(
        // Silence: accepted, read, never answered.
        Scenario{"EntrySilentOnTheFirstConnection",
                 Topology::kDirect,
                 {"--fault", "entry=silent/1"},
                 {"opsim: drop role=entry", "fault=silent"},
                 "register fail count: 2, try later.",
                 kByWatchdog,
                 1},
        Scenario{"EdgeSilentOnTheFirstConnection",
                 Topology::kRedirect,
                 {"--fault", "edge=silent/1"},
                 {"opsim: drop role=edge", "fault=silent"},
                 "register fail count: 2, try later.",
                 kByWatchdog,
                 1},
        Scenario{"RegistrationUnansweredOnce",
                 Topology::kDirect,
                 {"--fault", "register=silent/1"},
                 {"opsim: drop ", "REGISTER", "fault=silent"},
                 "register fail count: 1, try later.",
                 kOneLostAnswer,
                 0},
        Scenario{"LoginUnansweredOnce",
                 Topology::kDirect,
                 {"--fault", "login=silent/1"},
                 {"opsim: drop ", " LOGIN ", "fault=silent"},
                 "login fail count: 1, try later.",
                 kOneLostAnswer,
                 0},
        Scenario{"RedirectUnansweredOnce",
                 Topology::kRedirect,
                 {"--fault", "redirect=silent/1"},
                 {"opsim: drop role=entry", "fault=silent"},
                 "register fail count: 1, try later.",
                 kOneLostAnswer,
                 0},
        Scenario{"KeepAliveUnansweredOnce",
                 Topology::kDirect,
                 {"--fault", "alive=silent/1"},
                 {"opsim: drop ", " ALIVE ", "fault=silent"},
                 "auth_sess_alive_tcp return -103.",
                 kTxReceive + kMargin,
                 0,
                 Stage::kKeepAlive},

        // Closed on accept, or instead of the answer. A connection that ends while the
        // registration waits for its answer fails the registration: back-off, then anew.
        Scenario{"EntryClosesTheFirstTwoConnections",
                 Topology::kDirect,
                 {"--fault", "entry=close/2"},
                 {"opsim: fault role=entry kind=close"},
                 "connection closed.",
                 Backoff(1) + Backoff(2) + kMargin,
                 0},
        Scenario{"EdgeClosesTheFirstTwoConnections",
                 Topology::kRedirect,
                 {"--fault", "edge=close/2"},
                 {"opsim: fault role=edge kind=close"},
                 "connection closed.",
                 Backoff(1) + Backoff(2) + kMargin,
                 0},
        Scenario{"RegistrationClosedOnce",
                 Topology::kDirect,
                 {"--fault", "register=close/1"},
                 {"opsim: drop ", "REGISTER", "fault=close"},
                 "register fail count: 1, try later.",
                 Backoff(1) + kMargin,
                 0},
        Scenario{"LoginClosedOnce",
                 Topology::kDirect,
                 {"--fault", "login=close/1"},
                 {"opsim: drop ", " LOGIN ", "fault=close"},
                 "login fail count: 1, try later.",
                 Backoff(1) + kMargin,
                 0},
        Scenario{"RedirectClosedOnce",
                 Topology::kRedirect,
                 {"--fault", "redirect=close/1"},
                 {"opsim: drop role=entry", "fault=close"},
                 "register fail count: 1, try later.",
                 Backoff(1) + kMargin,
                 0},
        Scenario{"KeepAliveClosedOnce",
                 Topology::kDirect,
                 {"--fault", "alive=close/1"},
                 {"opsim: drop ", " ALIVE ", "fault=close"},
                 "auth_sess_alive_tcp return -103.",
                 kAliveAgain,
                 0,
                 Stage::kKeepAlive},

        // Garbage: bytes that are no PDU, their length field far beyond the limit.
        Scenario{"EntryGarbageOnTheFirstConnection",
                 Topology::kDirect,
                 {"--fault", "entry=garbage/1"},
                 {"opsim: ans role=entry", "fault=garbage"},
                 "pdu decode error, ret(-5).",
                 kByWatchdog,
                 1},
        Scenario{"RegistrationGarbageOnce",
                 Topology::kDirect,
                 {"--fault", "register=garbage/1"},
                 {"REGISTER_RESP", "fault=garbage"},
                 "pdu decode error, ret(-5).",
                 kOneLostAnswer,
                 0},
        Scenario{"LoginGarbageOnce",
                 Topology::kDirect,
                 {"--fault", "login=garbage/1"},
                 {"LOGIN_RESP", "fault=garbage"},
                 "pdu decode error, ret(-5).",
                 kOneLostAnswer,
                 0},
        Scenario{"RedirectGarbageOnce",
                 Topology::kRedirect,
                 {"--fault", "redirect=garbage/1"},
                 {" REDIRECT ", "fault=garbage"},
                 "pdu decode error, ret(-5).",
                 kOneLostAnswer,
                 0},
        Scenario{"KeepAliveGarbageOnce",
                 Topology::kDirect,
                 {"--fault", "alive=garbage/1"},
                 {"ALIVE_RESP", "fault=garbage"},
                 "auth_sess_alive_tcp return -104.",
                 kAliveAgain,
                 0,
                 Stage::kKeepAlive},

        // A right header whose body does not decipher.
        Scenario{"EdgeBadBodyOnTheFirstConnection",
                 Topology::kRedirect,
                 {"--fault", "edge=badbody/1"},
                 {"opsim: ans role=edge", "fault=badbody"},
                 "pdu decode error, ret(-11).",
                 kByWatchdog,
                 1},
        Scenario{"RegistrationBadBodyOnce",
                 Topology::kDirect,
                 {"--fault", "register=badbody/1"},
                 {"REGISTER_RESP", "fault=badbody"},
                 "pdu decode error, ret(-11).",
                 kOneLostAnswer,
                 0},
        Scenario{"LoginBadBodyOnce",
                 Topology::kDirect,
                 {"--fault", "login=badbody/1"},
                 {"LOGIN_RESP", "fault=badbody"},
                 "pdu decode error, ret(-13).",
                 kOneLostAnswer,
                 0},
        Scenario{"RedirectBadBodyOnce",
                 Topology::kRedirect,
                 {"--fault", "redirect=badbody/1"},
                 {" REDIRECT ", "fault=badbody"},
                 "AUTH_REDIRECT_RESP decry error!",
                 kOneLostAnswer,
                 0},
        Scenario{"KeepAliveBadBodyOnce",
                 Topology::kDirect,
                 {"--fault", "alive=badbody/1"},
                 {"ALIVE_RESP", "fault=badbody"},
                 "pdu decode error, ret(-15).",
                 kAliveAgain,
                 0,
                 Stage::kKeepAlive},

        // Answers later than the time-outs; the connection cannot be delayed. A late
        // answer that comes before the retry is still taken. The clock starts at the request.
        Scenario{"RedirectFourSecondsLate",
                 Topology::kRedirect,
                 {"--fault", "redirect=delay:4000/1"},
                 {"opsim: req role=entry", " REGISTER "},
                 "register fail count: 1, try later.",
                 4 + kMargin,
                 0},
        Scenario{"RegistrationFourSecondsLate",
                 Topology::kDirect,
                 {"--fault", "register=delay:4000/1"},
                 {"opsim: req ", " REGISTER "},
                 "register fail count: 1, try later.",
                 4 + kMargin,
                 0},
        Scenario{"LoginFourSecondsLate",
                 Topology::kDirect,
                 {"--fault", "login=delay:4000/1"},
                 {"opsim: req ", " LOGIN "},
                 "login fail count: 1, try later.",
                 4 + kMargin,
                 0},
        // Every answer of the first connection late: registration at 4 s, login at 8 s.
        Scenario{"EveryAnswerOfTheFirstConnectionFourSecondsLate",
                 Topology::kDirect,
                 {"--fault", "entry=delay:4000/1"},
                 {"opsim: req ", " REGISTER "},
                 "login fail count: 1, try later.",
                 4 + 4 + kMargin,
                 0},
        Scenario{"KeepAliveLaterThanItsTransactionWaits",
                 Topology::kDirect,
                 {"--fault", "alive=delay:9000/1"},
                 {"opsim: req ", " ALIVE "},
                 "auth_sess_alive_tcp return -103.",
                 kTxReceive + kMargin,
                 0,
                 Stage::kKeepAlive},
        Scenario{"KeepAliveLateWithinItsTransaction",
                 Topology::kDirect,
                 {"--fault", "alive=delay:4000/1"},
                 {"opsim: req ", " ALIVE "},
                 kAliveOk,
                 4 + kMargin,
                 0,
                 Stage::kKeepAlive,
                 "",
                 "alive mode: tcp, fail count"},

        // The request's sequence id + 1 in the answer: logged and taken.
        Scenario{"KeepAliveWithAWrongSequenceId",
                 Topology::kDirect,
                 {"--fault", "alive=badseq/1"},
                 {"ALIVE_RESP", "fault=badseq"},
                 "seqid error, request:",
                 kAliveAgain,
                 0,
                 Stage::kKeepAlive,
                 "",
                 "alive mode: tcp, fail count"},

        // Cut short: the header and half the body, then the connection is closed. What
        // the ended stream left unfinished must not be taken for the next answer's head.
        Scenario{"RegistrationCutShortOnce",
                 Topology::kDirect,
                 {"--fault", "register=short/1"},
                 {"REGISTER_RESP", "fault=short"},
                 "pdu decode error, ret(-6).",
                 kOneLostAnswer,
                 0,
                 Stage::kStart,
                 "",
                 "pdu decode error, ret(-1"},
        Scenario{"LoginCutShortOnce",
                 Topology::kDirect,
                 {"--fault", "login=short/1"},
                 {"LOGIN_RESP", "fault=short"},
                 "pdu decode error, ret(-6).",
                 kOneLostAnswer,
                 0,
                 Stage::kStart,
                 "",
                 "pdu decode error, ret(-1"},
        Scenario{"RedirectCutShortOnce",
                 Topology::kRedirect,
                 {"--fault", "redirect=short/1"},
                 {" REDIRECT ", "fault=short"},
                 "pdu decode error, ret(-6).",
                 kOneLostAnswer,
                 0,
                 Stage::kStart,
                 "",
                 "pdu decode error, ret(-1"},
        Scenario{"EdgeCutsTheFirstConnectionShort",
                 Topology::kRedirect,
                 {"--fault", "edge=short/1"},
                 {"opsim: ans role=edge", "fault=short"},
                 "pdu decode error, ret(-6).",
                 kOneLostAnswer,
                 0,
                 Stage::kStart,
                 "",
                 "pdu decode error, ret(-1"},
        Scenario{"KeepAliveCutShortOnce",
                 Topology::kDirect,
                 {"--fault", "alive=short/1"},
                 {"ALIVE_RESP", "fault=short"},
                 "auth_sess_alive_tcp return -105.",
                 kAliveAgain,
                 0,
                 Stage::kKeepAlive},

        // A length field beyond the 1,472-byte limit: one past it, or the largest there is.
        Scenario{"RegistrationLengthJustPastTheLimitOnce",
                 Topology::kDirect,
                 {"--fault", "register=biglen/1"},
                 {"REGISTER_RESP", "fault=biglen:1473"},
                 "pdu decode error, ret(-5).",
                 kOneLostAnswer,
                 0},
        Scenario{"LoginLengthHugeOnce",
                 Topology::kDirect,
                 {"--fault", "login=biglen:4294967295/1"},
                 {"LOGIN_RESP", "fault=biglen:4294967295"},
                 "pdu decode error, ret(-5).",
                 kOneLostAnswer,
                 0},
        Scenario{"RedirectLengthJustPastTheLimitOnce",
                 Topology::kRedirect,
                 {"--fault", "redirect=biglen/1"},
                 {" REDIRECT ", "fault=biglen:1473"},
                 "pdu decode error, ret(-5).",
                 kOneLostAnswer,
                 0},
        Scenario{"EntryLengthsPastTheLimitOnTheFirstConnection",
                 Topology::kDirect,
                 {"--fault", "entry=biglen/1"},
                 {"opsim: ans role=entry", "fault=biglen"},
                 "pdu decode error, ret(-5).",
                 kByWatchdog,
                 1},
        Scenario{"KeepAliveLengthJustPastTheLimitOnce",
                 Topology::kDirect,
                 {"--fault", "alive=biglen/1"},
                 {"ALIVE_RESP", "fault=biglen:1473"},
                 "tcp_receive 127.0.0.1:3538, pdu length(1473) error.",
                 kAliveAgain,
                 0,
                 Stage::kKeepAlive},
        Scenario{"KeepAliveLengthHugeOnce",
                 Topology::kDirect,
                 {"--fault", "alive=biglen:4294967295/1"},
                 {"ALIVE_RESP", "fault=biglen:4294967295"},
                 "auth_sess_alive_tcp return -104.",
                 kAliveAgain,
                 0,
                 Stage::kKeepAlive},

        // A redirect to no usable node, once; the second redirect names the edge that serves.
        // An edge that refuses: the session starts over from the entry server, no sooner
        // than 3 s after the probe before.
        Scenario{"RedirectToAnEdgeThatRefuses",
                 Topology::kRedirect,
                 {"--fault", "redirect=edges:127.0.0.3:9:9/1"},
                 {" REDIRECT ", "fault=edges"},
                 "connect failed.",
                 kProbePause + kMargin,
                 0},
        // An edge that never answers, or one the box cannot even try (no ports, no route):
        // the session keeps to the edge list it got until the watchdog has it rebuilt.
        Scenario{"RedirectToAnEdgeThatNeverAnswers",
                 Topology::kRedirect,
                 {"--fault", "redirect=edges:198.51.100.42:3540:3541/1"},
                 {" REDIRECT ", "fault=edges"},
                 "redirect fail count: 1, try later.",
                 kByWatchdog,
                 1,
                 Stage::kStart,
                 "ip neigh replace 198.51.100.42 lladdr 02:00:00:00:00:20 dev eth0 nud permanent"},
        Scenario{"RedirectToAnEdgeWithoutPorts",
                 Topology::kRedirect,
                 {"--fault", "redirect=edges:198.51.100.43/1"},
                 {" REDIRECT ", "fault=edges"},
                 "redirect fail count: 1, try later.",
                 kByWatchdog,
                 1},
        Scenario{"RedirectToAnEdgeWithoutRoute",
                 Topology::kRedirect,
                 {"--fault", "redirect=edges:198.51.100.44:3540:3541/1"},
                 {" REDIRECT ", "fault=edges"},
                 "redirect fail count: 1, try later.",
                 kByWatchdog,
                 1,
                 Stage::kStart,
                 "ip route add unreachable 198.51.100.44/32"},
        // Lists the box cannot use at all are undecodable answers: the registration is
        // taken as unanswered.
        Scenario{"RedirectListingOnlyTheEntryServer",
                 Topology::kRedirect,
                 {"--fault", "redirect=edges:127.0.0.1:3538:3539/1"},
                 {" REDIRECT ", "fault=edges"},
                 "pdu decode error, ret(-101).",
                 kOneLostAnswer,
                 0},
        Scenario{"RedirectListingNoServer",
                 Topology::kRedirect,
                 {"--fault", "redirect=edges:/1"},
                 {" REDIRECT ", "fault=edges"},
                 "pdu decode error, ret(-100).",
                 kOneLostAnswer,
                 0},

        // A keep-alive refused: tried again at once.
        Scenario{"KeepAliveRefusedAsAnInvalidSession",
                 Topology::kDirect,
                 {"--refuse", "alive=1:105"},
                 {"ALIVE_RESP", "refused=1"},
                 "response status(105):  invalid session. user maybe offline. ret=105.",
                 kAliveAgain,
                 0,
                 Stage::kKeepAlive},
        Scenario{"KeepAliveRefusedWithAnUnexpectedError",
                 Topology::kDirect,
                 {"--refuse", "alive=1:256"},
                 {"ALIVE_RESP", "refused=1"},
                 "response status(256):  unexpected error. ret = 256.",
                 kAliveAgain,
                 0,
                 Stage::kKeepAlive}),
    [](const testing::TestParamInfo<Scenario> &param) { return param.param.name; });

// Every status of the server status table, and one the box does not know, refusing the
// registration once and then the login once.
struct Refusal {
    uint32_t status;
    const char *text;  // as the box names it
};

void PrintTo(const Refusal &r, std::ostream *os) {
    *os << r.status;
}

class RefusalScenario : public SessDaemonTest, public testing::WithParamInterface<Refusal> {};

TEST_P(RefusalScenario, RetriesTheRefusedRegistrationAndLoginAfterTheirBackOff) {
    const Refusal &r = GetParam();
    std::string status = std::to_string(r.status);
    ASSERT_TRUE(StartOpsim({"--listen", "127.0.0.1", "--direct", "--refuse", "register=1:" + status,
                            "--refuse", "login=1:" + status}));
    ASSERT_TRUE(StartDaemon(kConf));
    ASSERT_TRUE(WaitOpsim({"REGISTER_RESP", "status=" + status + " refused=1"}, seconds(10)));
    Clock::time_point register_refused = Clock::now();
    ExpectServicePortServes();
    // Each refusal costs the first back-off.
    const int bound = Backoff(1) + kMargin;
    ASSERT_TRUE(WaitOpsim({"LOGIN_RESP", "status=" + status + " refused=1"},
                          Left(register_refused, bound)));
    double registered = SecondsSince(register_refused);
    Clock::time_point login_refused = Clock::now();
    ASSERT_TRUE(WaitOut(kLoginOk, Left(login_refused, bound)));
    double logged_in = SecondsSince(login_refused);
    ReportRecovery("refusal " + status + " of the registration", registered, bound);
    ReportRecovery("refusal " + status + " of the login", logged_in, bound);

    std::string line = "response status(" + status + "): " + r.text + ".";
    EXPECT_EQ(OutCount(line), 2) << line;
    EXPECT_EQ(OutCount("register fail count: 1, try later."), 1);
    EXPECT_EQ(OutCount("login fail count: 1, try later."), 1);
    EXPECT_EQ(OutCount("quelmauth daemon begin."), 1);
    EXPECT_EQ(WholeAnswers(" LOGIN_RESP "), 1);
    ExpectUserInfo(100001);
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, RefusalScenario,
    testing::Values(Refusal{101, "invalid user. may be in blacklist. ret=101"},
                    Refusal{102, " user doesn't exist. ret=102"},
                    Refusal{103, " user didn't ordered. ret= 103"},
                    Refusal{104, " acess http server failed. ret=104"},
                    Refusal{105, " invalid session. user maybe offline. ret=105"},
                    Refusal{106, " terminal info doesn't match. ret=106"},
                    Refusal{107, " invalid terminal type.ret=107"},
                    Refusal{108, " no uid could be got from server. ret=108"},
                    Refusal{109,
                            " register failed. find different oemid since last registed. ret=109"},
                    Refusal{110, " terminal doesn't exist. ret=110"},
                    Refusal{111, " invalid parameter. ret=111"},
                    Refusal{112, " no product . ret=112"}, Refusal{113, " no product. ret=113"},
                    Refusal{114, " balance not enough. ret=114"},
                    Refusal{123, "FORCE_EXIT ret=123"},
                    Refusal{256, " unexpected error. ret = 256"}, Refusal{999, "UNKNOWN"}),
    [](const testing::TestParamInfo<Refusal> &param) {
        return "Status" + std::to_string(param.param.status);
    });

// Servers that fail every time, without limit: the daemon must keep to its back-off rather
// than connect again in a tight loop (which would burn the box's processor, flood its log
// and the log server, and hammer the operator's servers).
using FaultPace = SessDaemonTest;

TEST_F(FaultPace, ProbesAnEntryServerThatRefusesConnectionsOnceEveryThreeSeconds) {
    // Nothing listens on the entry address yet: every connection is refused at once.
    ASSERT_TRUE(StartDaemon(kConf));
    ASSERT_TRUE(WaitOut("connect failed.", seconds(5)));
    Clock::time_point first = Clock::now();
    // Probes at 0, 3, 6 and 9 s (whole seconds): never a fifth within 10 s.
    EXPECT_FALSE(WaitOut("connect 127.0.0.1:3538, waiting...", seconds(10), 5))
        << OutCount("connect 127.0.0.1:3538, waiting...") << " probes";
    int probes = OutCount("connect 127.0.0.1:3538, waiting...");
    printf("entry refusing: %d probes in %.1f s\n", probes, SecondsSince(first));
    RecordProperty("probes_in_10s", probes);
    EXPECT_GE(probes, 3);
    // The entry server comes up: the next probe reaches it.
    ASSERT_TRUE(StartOpsim({"--listen", "127.0.0.1", "--direct"}));
    Clock::time_point up = Clock::now();
    ASSERT_TRUE(WaitOut(kLoginOk, Left(up, kProbePause + kMargin)));
    ReportRecovery("entry server up again", SecondsSince(up), kProbePause + kMargin);
    EXPECT_EQ(OutCount("quelmauth daemon begin."), 1);
}

TEST_F(FaultPace, AsksTheEntryServerAgainAtMostEveryThreeSecondsWhileItsEdgeRefuses) {
    ASSERT_TRUE(StartOpsim({"--listen", "127.0.0.1", "--redirect", "127.0.0.2:3540:3541", "--fault",
                            "redirect=edges:127.0.0.3:9:9"}));
    ASSERT_TRUE(StartDaemon(kConf));
    ASSERT_TRUE(WaitOut("connect failed.", seconds(5)));
    Clock::time_point first = Clock::now();
    EXPECT_FALSE(WaitOpsim({"opsim: req role=entry"}, seconds(10), 6))
        << OpsimCount({"opsim: req role=entry"}) << " requests";
    int asked = OpsimCount({"opsim: req role=entry"});
    printf("edge refusing: %d requests to the entry server in %.1f s\n", asked,
           SecondsSince(first));
    RecordProperty("entry_requests_in_10s", asked);
    EXPECT_GE(asked, 3);
    EXPECT_TRUE(daemon_->Running());
    ExpectServicePortServes();
}

TEST_F(FaultPace, BacksOffFromAnEntryServerThatClosesEveryConnection) {
    ASSERT_TRUE(StartOpsim({"--listen", "127.0.0.1", "--direct", "--fault", "entry=close"}));
    ASSERT_TRUE(StartDaemon(kConf));
    ASSERT_TRUE(WaitOpsim({"opsim: fault role=entry kind=close"}, seconds(5)));
    Clock::time_point first = Clock::now();
    // Connections at 0, 3 and 9 s after the back-off of the first and the second failure.
    EXPECT_FALSE(WaitOpsim({"opsim: fault role=entry kind=close"}, seconds(10), 5))
        << OpsimCount({"opsim: fault role=entry kind=close"}) << " connections";
    int connections = OpsimCount({"opsim: fault role=entry kind=close"});
    printf("entry closing: %d connections in %.1f s\n", connections, SecondsSince(first));
    RecordProperty("connections_in_10s", connections);
    EXPECT_GE(connections, 2);
    EXPECT_GE(OutCount("register fail count: 2, try later."), 1);
    EXPECT_TRUE(daemon_->Running());
    ExpectServicePortServes();
}

}  // namespace

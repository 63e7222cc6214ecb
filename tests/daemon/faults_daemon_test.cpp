// The real daemon against the operator stand-in's faults that cost the session no waiting:
// answers carrying another sequence id, and a refused redirect. It stays up, its local ports
// answer, and it is READY at once. (The faults that wait on time-outs and back-offs are in
// faults_daemon_slow_test.cpp.)
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/sess_daemon.h"

namespace {

using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

// Nothing of the session's back-off is involved: READY follows within the margin for
// whole-second time stamps and a busy machine.
constexpr int kBound = 2;

// Both entry nodes name the stand-in, so that no probe logs (and uploads) the failure of an
// entry node without a name while the registration answer is handled.
constexpr char kConf[] =
    "entry_name = 127.0.0.1\nentry_name1 = 127.0.0.1\nlog_server = 127.0.0.1\n";
constexpr char kLoginOk[] = "login ok, sid: 200001, balance: 100.";

struct QuickFault {
    const char *name;
    std::vector<std::string> opsim;   // the whole stand-in command line
    std::vector<std::string> struck;  // parts of the stand-in line that shows the fault
    const char *met;                  // a daemon line that shows the daemon met it
    int met_count;                    // how often
};

void PrintTo(const QuickFault &c, std::ostream *os) {
    *os << c.name;
}

class QuickFaultDaemon : public SessDaemonTest, public testing::WithParamInterface<QuickFault> {};

TEST_P(QuickFaultDaemon, IsReadyAtOnce) {
    const QuickFault &c = GetParam();
    ASSERT_TRUE(StartOpsim(c.opsim));
    ASSERT_TRUE(StartDaemon(kConf));
    ASSERT_TRUE(WaitOpsim(c.struck, seconds(10))) << "the fault never struck";
    Clock::time_point struck_at = Clock::now();
    ASSERT_TRUE(WaitOut(kLoginOk, seconds(kBound)));
    ReportRecovery(c.name, std::chrono::duration<double>(Clock::now() - struck_at).count(), kBound);
    EXPECT_EQ(OutCount(c.met), c.met_count) << c.met;
    EXPECT_EQ(OutCount("quelmauth daemon begin."), 1);
    EXPECT_EQ(OutCount("fail count"), 0);
    EXPECT_GE(WholeAnswers(" LOGIN_RESP "), 1);
    ExpectServicePortServes();
    ExpectUserInfo(100001);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, QuickFaultDaemon,
    testing::Values(
        // Registration and login answered with the request's sequence id + 1: each is
        // logged and taken.
        QuickFault{"EveryAnswerWithAWrongSequenceId",
                   {"--listen", "127.0.0.1", "--direct", "--fault", "entry=badseq"},
                   {"REGISTER_RESP", "fault=badseq"},
                   "seqid error, request:",
                   2},
        // The same for the redirect, and for the edge's registration and login.
        QuickFault{"EveryAnswerWithAWrongSequenceIdThroughTheRedirect",
                   {"--listen", "127.0.0.1", "--redirect", "127.0.0.2:3540:3541", "--fault",
                    "entry=badseq", "--fault", "edge=badseq"},
                   {" REDIRECT ", "fault=badseq"},
                   "seqid error, request:",
                   3},
        // A redirect refused: the session connects to the entry server again and its next
        // registration is redirected.
        QuickFault{"RedirectRefusedOnce",
                   {"--listen", "127.0.0.1", "--redirect", "127.0.0.2:3540:3541", "--refuse",
                    "redirect=1:256"},
                   {" REDIRECT ", "status=256 refused=1"},
                   "response status(256):  unexpected error. ret = 256.",
                   1}),
    [](const testing::TestParamInfo<QuickFault> &param) { return param.param.name; });

}  // namespace

// The real daemon when another local program holds one of its ports: an unprivileged
// process of the box (user 65534) binds the service port, the play statistics port or the
// HTTP port before the daemon starts, or in the moment a restart has released it. The
// daemon builds again once a second; when the port comes free within 10 s it serves as
// before, else it ends with status 1 so that its supervisor starts it again. Either way its
// error lines say which address and port could not be bound, and why.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/exit_status.h"
#include "tests/support/http_api.h"
#include "tests/support/sess_daemon.h"

namespace {

using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

// A copy of this test binary started with this variable set is a squatter, not a test run.
constexpr char kSquatEnv[] = "QUELM_SQUAT_ROLE";

// The squatter: argv is PROTO ("udp" or "tcp") ADDRESS PORT. It tries to bind every 100 us
// for up to 60 s (so that it takes a port in the moment its owner lets it go), prints
// "squatting PROTO ADDRESS:PORT uid N" once it holds it, and holds it until it is killed.
// A TCP squatter listens, as a program that answers in the daemon's place would.
int RunSquatter(const std::vector<std::string> &args) {
    if (args.size() != 4 || (args[1] != "udp" && args[1] != "tcp")) {
        fprintf(stderr, "usage: squatter udp|tcp ADDRESS PORT\n");
        return 2;
    }
    const bool tcp = args[1] == "tcp";
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(atoi(args[3].c_str())));
    if (inet_pton(AF_INET, args[2].c_str(), &sa.sin_addr) != 1) {
        fprintf(stderr, "bad address %s\n", args[2].c_str());
        return 2;
    }
    int s = socket(AF_INET, tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
    if (s < 0) {
        fprintf(stderr, "socket: %s\n", strerror(errno));
        return 1;
    }
    if (tcp) {
        // Past connections of the daemon's listener left in TIME_WAIT do not keep it out.
        int on = 1;
        setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    }
    printf("trying %s %s:%s\n", args[1].c_str(), args[2].c_str(), args[3].c_str());
    fflush(stdout);
    const Clock::time_point until = Clock::now() + seconds(60);
    int err = 0;
    for (;;) {
        if (bind(s, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) == 0 &&
            (!tcp || listen(s, 16) == 0)) {
            break;
        }
        err = errno;
        if (Clock::now() >= until) {
            fprintf(stderr, "gave up: %s\n", strerror(err));
            return 1;
        }
        usleep(100);
    }
    printf("squatting %s %s:%s uid %d\n", args[1].c_str(), args[2].c_str(), args[3].c_str(),
           static_cast<int>(getuid()));
    fflush(stdout);
    for (;;) {
        pause();
    }
}

// Runs before main: a copy started as the squatter never reaches the tests.
__attribute__((constructor)) void SquatterEntry() {
    if (getenv(kSquatEnv) == nullptr) {
        return;
    }
    std::string cmdline = TestTempDir::Read("/proc/self/cmdline");
    std::vector<std::string> args;
    size_t at = 0;
    while (at < cmdline.size()) {
        size_t end = cmdline.find('\0', at);
        if (end == std::string::npos) {
            end = cmdline.size();
        }
        args.push_back(cmdline.substr(at, end - at));
        at = end + 1;
    }
    int code = RunSquatter(args);
    fflush(nullptr);
    _exit(code);
}

// Both entry nodes name the stand-in, which is the log server too.
constexpr char kConf[] =
    "entry_name = 127.0.0.1\nentry_name1 = 127.0.0.1\nlog_server = 127.0.0.1\n";
constexpr char kLogin[] = "] login ok, sid: ";
constexpr char kBegin[] = "] quelmauth daemon begin.";
constexpr char kRetry[] = "] a local port cannot be bound, next build in 1 s (";
constexpr char kGaveUp[] = "] quelmauth daemon init failed.";
constexpr char kInUse[] = "Address already in use";
constexpr uint16_t kHttpPort = 8080;

// One of the daemon's ports, and what the daemon says about it.
struct Port {
    const char *proto;       // what the squatter binds
    const char *squat_addr;  // the address it binds (the daemon's own, or a part of it)
    uint16_t port;
    const char *failure;  // the line the build writes when it cannot have the port
    const char *reason;   // the line naming address, port and cause (the cause follows)
    const char *ok;       // the line of a build that has it
};

const Port kServicePort = {"udp",
                           "127.0.0.1",
                           3558,
                           "] local udp  127.0.0.1:3558 listen failure.",
                           "] cannot bind udp 127.0.0.1:3558: ",
                           "] local udp port:3558 listen ok."};
// The statistics port is bound on every local address: a program on the loopback address
// alone keeps it from the daemon just as well.
const Port kStatPort = {"udp",
                        "127.0.0.1",
                        3528,
                        "] local udp port:3528 listen failure.",
                        "] cannot bind udp 127.0.0.1:3528: ",
                        "] local udp port:3528 listen ok."};
const Port kHttp = {"tcp",
                    "0.0.0.0",
                    kHttpPort,
                    "] http_mgmt_service_start return(-1).",
                    "] cannot listen on tcp 0.0.0.0:8080: ",
                    "] local http port:8080 listen ok."};

enum class When { kFirstStart, kRestart };

struct SquatCase {
    const char *name;
    Port port;
    When when;
};

void PrintTo(const SquatCase &c, std::ostream *os) {
    *os << c.name;
}

class SquatDaemonTest : public SessDaemonTest {
  protected:
    void TearDown() override {
        if (squatter_ > 0) {
            host_.Signal(squatter_, SIGKILL);
        }
        if (HasFailure()) {
            printf("--- squatter:\n%s\n", TestTempDir::Read(squatter_out_).c_str());
        }
        SessDaemonTest::TearDown();
    }

    // Starts the squatter on port as user 65534 and waits until it is trying to bind; the
    // binary is a copy of this one in a folder that user may enter.
    bool StartSquatter(const Port &port) {
        if (squatter_exe_.empty()) {
            squatter_exe_ = squatter_dir_.File("squatter");
            std::error_code ec;
            std::filesystem::copy_file("/proc/self/exe", squatter_exe_, ec);
            if (ec || chmod(squatter_dir_.path().c_str(), 0755) != 0 ||
                chmod(squatter_exe_.c_str(), 0755) != 0) {
                ADD_FAILURE() << "cannot copy the squatter: " << ec.message();
                return false;
            }
        }
        NetnsSpawnOptions o;
        o.argv = {"setpriv",     "--reuid=65534", "--regid=65534", "--clear-groups",
                  squatter_exe_, port.proto,      port.squat_addr, std::to_string(port.port)};
        o.env = {std::string(kSquatEnv) + "=1"};
        squatter_out_ = host_.work_dir() + "/squatter" + std::to_string(++squatters_) + ".out";
        o.out_path = squatter_out_;
        o.err_path = squatter_out_;
        squatter_ = host_.Spawn(o).pid;
        if (squatter_ < 0) {
            ADD_FAILURE() << "cannot start the squatter: " << host_.error();
            return false;
        }
        if (!WaitForText(squatter_out_, "trying ", seconds(10))) {
            ADD_FAILURE() << "the squatter did not start: " << TestTempDir::Read(squatter_out_);
            return false;
        }
        return true;
    }

    bool Squatting() const {
        return TestTempDir::Read(squatter_out_).find("squatting ") != std::string::npos;
    }

    // Kills the squatter and waits until it has gone.
    void StopSquatter() {
        ASSERT_TRUE(host_.Signal(squatter_, SIGKILL));
        ASSERT_TRUE(host_.WaitExit(squatter_, seconds(10)).has_value());
        squatter_ = -1;
    }

    // Brings the squatter onto port, as c says: before the daemon's first start, or in
    // the moment a restart has released the port. A restart whose rebuild takes the port
    // back first is repeated (up to 5 times) with a new squatter.
    void Squat(const SquatCase &c) {
        ASSERT_TRUE(StartOpsim({"--listen", "127.0.0.1", "--direct"}));
        if (c.when == When::kFirstStart) {
            ASSERT_TRUE(StartSquatter(c.port));
            ASSERT_TRUE(WaitUntil([&] { return Squatting(); }, seconds(10)));
            squat_at_ = Clock::now();
            ASSERT_TRUE(StartDaemon(kConf));
            return;
        }
        ASSERT_TRUE(StartDaemon(kConf));
        ASSERT_TRUE(WaitOut(kLogin, seconds(20)));
        for (int round = 1; round <= 5; ++round) {
            const int ok_before = OutCount(c.port.ok);
            ASSERT_TRUE(StartSquatter(c.port));
            squat_at_ = Clock::now();
            HttpAnswer a = AskInHost(&host_, HttpRequest("/restart"));
            ASSERT_EQ(a.status, 200) << a.head << a.body;
            ASSERT_TRUE(WaitUntil([&] { return Squatting() || OutCount(c.port.ok) > ok_before; },
                                  seconds(20)))
                << "neither the squatter nor the rebuild took the port";
            if (Squatting()) {
                return;
            }
            printf("round %d: the rebuild took the port back first\n", round);
            ASSERT_NO_FATAL_FAILURE(StopSquatter());
            // The restarted daemon serves before the next round.
            ASSERT_TRUE(WaitOut(kLogin, seconds(20), round + 1));
        }
        FAIL() << "the squatter never got in between a restart's teardown and its rebuild";
    }

    // The error lines of the failed build name the port's address, the port and the cause
    // (only the upload of the first line to the log server may come between them).
    void ExpectFailureLines(const Port &port) {
        ASSERT_TRUE(WaitOut(port.failure, seconds(20)));
        ASSERT_TRUE(WaitOut(port.reason, seconds(5)));
        const std::string out = daemon_->Out();
        const size_t reason = out.find(port.reason, out.find(port.failure));
        ASSERT_NE(reason, std::string::npos) << "the cause follows the failure line";
        const std::string reason_line = out.substr(reason, out.find('\n', reason) - reason);
        EXPECT_EQ(reason_line, std::string(port.reason) + kInUse + ".");
        EXPECT_TRUE(AppLogHas(out, "ERROR", port.failure + 2)) << out;
        EXPECT_TRUE(AppLogHas(out, "ERROR", port.reason + 2)) << out;
    }

    // Taken before the start or the restart whose build the squatter spoils: the daemon's
    // first failed build comes later.
    Clock::time_point squat_at_;
    TestTempDir squatter_dir_;
    std::string squatter_exe_;
    std::string squatter_out_;
    pid_t squatter_ = -1;
    int squatters_ = 0;
};

class SquatLeaves : public SquatDaemonTest, public testing::WithParamInterface<SquatCase> {};

// The squatter goes while the daemon builds again: the next build has the port, the
// session logs in, and the daemon itself answers on every port.
TEST_P(SquatLeaves, TheDaemonServesAgainAndSaidWhatFailed) {
    const SquatCase &c = GetParam();
    ASSERT_NO_FATAL_FAILURE(Squat(c));
    const int logins_before = OutCount(kLogin);
    ASSERT_NO_FATAL_FAILURE(ExpectFailureLines(c.port));
    ASSERT_TRUE(WaitOut(kRetry, seconds(10)));
    const int ok_before = OutCount(c.port.ok);
    ASSERT_NO_FATAL_FAILURE(StopSquatter());
    ASSERT_TRUE(WaitOut(c.port.ok, seconds(10), ok_before + 1));
    ASSERT_TRUE(WaitOut(kLogin, seconds(20), logins_before + 1));
    EXPECT_TRUE(daemon_->Running());
    EXPECT_EQ(OutCount(kGaveUp), 0);
    // One build that failed at least, and the one that worked.
    const int first_builds = c.when == When::kFirstStart ? 0 : 1;
    EXPECT_GE(OutCount(kBegin), first_builds + 2);
    EXPECT_EQ(OutCount(c.port.failure), OutCount(kRetry));
    ExpectServicePortServes();
    ExpectUserInfo(100001);
    HttpAnswer pid = AskInHost(&host_, HttpRequest("/getpid"));
    EXPECT_EQ(pid.body, std::to_string(daemon_->pid())) << "the HTTP port is the daemon's";
}

INSTANTIATE_TEST_SUITE_P(
    Ports, SquatLeaves,
    testing::Values(SquatCase{"ServicePortAtStart", kServicePort, When::kFirstStart},
                    SquatCase{"StatisticsPortAtStart", kStatPort, When::kFirstStart},
                    SquatCase{"HttpPortAtStart", kHttp, When::kFirstStart},
                    SquatCase{"ServicePortAtRestart", kServicePort, When::kRestart},
                    SquatCase{"HttpPortAtRestart", kHttp, When::kRestart}),
    [](const testing::TestParamInfo<SquatCase> &param) { return param.param.name; });

class SquatStays : public SquatDaemonTest, public testing::WithParamInterface<SquatCase> {};

// The squatter keeps the port: the daemon builds again once a second for 10 s, then ends
// with status 1, the failure a supervisor restarts.
TEST_P(SquatStays, TheDaemonEndsWithStatusOneAfterTenSeconds) {
    const SquatCase &c = GetParam();
    ASSERT_NO_FATAL_FAILURE(Squat(c));
    ASSERT_NO_FATAL_FAILURE(ExpectFailureLines(c.port));
    std::optional<int> status = daemon_->WaitExit(seconds(40));
    const double took = std::chrono::duration<double>(Clock::now() - squat_at_).count();
    EXPECT_TRUE(ExitedWith(status, 1)) << Describe(status);
    printf("%s: ended %.2f s after the start or restart\n", c.name, took);
    RecordProperty("ended_ms", static_cast<int>(took * 1000));
    // The daemon's window opens with its first build, which comes after squat_at_: 10 s
    // is a lower bound on any machine. The upper one leaves 10 s for builds and waits.
    EXPECT_GE(took, 10.0);
    EXPECT_LT(took, 20.0);
    const std::string out = daemon_->Out();
    EXPECT_EQ(OutCount(kGaveUp), 1);
    EXPECT_EQ(out.find(std::string(kGaveUp) + "\n"), out.size() - strlen(kGaveUp) - 1)
        << "the last line";
    EXPECT_TRUE(AppLogHas(out, "ERROR", kGaveUp + 2)) << out;
    // Once a second for 10 s: 11 builds at most, each of them failing at the port and, all
    // but the last, followed by the retry line.
    const int failed = OutCount(c.port.failure);
    EXPECT_GE(failed, 2);
    EXPECT_LE(failed, 11);
    EXPECT_EQ(OutCount(c.port.reason), failed);
    EXPECT_EQ(OutCount(kRetry), failed - 1);
    EXPECT_EQ(OutCount(kBegin), failed + (c.when == When::kFirstStart ? 0 : 1));
    EXPECT_EQ(out.find("] recv SIGTERM"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Ports, SquatStays,
    testing::Values(SquatCase{"ServicePortAtRestart", kServicePort, When::kRestart},
                    SquatCase{"HttpPortAtStart", kHttp, When::kFirstStart}),
    [](const testing::TestParamInfo<SquatCase> &param) { return param.param.name; });

// SIGTERM while the daemon waits to build again ends it at once, as an ordinary stop.
TEST_F(SquatDaemonTest, SigtermBetweenBuildsEndsItAtOnceWithStatusZero) {
    const SquatCase c{"ServicePortAtRestart", kServicePort, When::kRestart};
    ASSERT_NO_FATAL_FAILURE(Squat(c));
    ASSERT_TRUE(WaitOut(kRetry, seconds(20)));
    const Clock::time_point sent = Clock::now();
    ASSERT_TRUE(daemon_->Signal(SIGTERM));
    std::optional<int> status = daemon_->WaitExit(seconds(20));
    const double took = std::chrono::duration<double>(Clock::now() - sent).count();
    EXPECT_TRUE(ExitedWith(status, 0)) << Describe(status);
    printf("ended %.3f s after SIGTERM\n", took);
    RecordProperty("ended_ms", static_cast<int>(took * 1000));
    EXPECT_LT(took, 5.0);
    const std::string out = daemon_->Out();
    EXPECT_NE(out.find("] recv SIGTERM, g_auth_mgmt((nil)).\n"), std::string::npos) << out;
    EXPECT_NE(out.find("] quelmauth daemon end.\n"), std::string::npos) << out;
    EXPECT_EQ(OutCount(kGaveUp), 0);
}

}  // namespace

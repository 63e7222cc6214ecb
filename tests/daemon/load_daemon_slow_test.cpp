// The whole daemon under load, in a network namespace beside the operator stand-in: a
// thousand HTTP connections held at once and more than the engine can take, and floods of
// mixed datagrams on both local UDP ports. Every test reports its figures on standard output
// (lines beginning "figures:"); the assertions are what must hold whatever the machine.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/http/http_mgmt.h"
#include "daemon/auth/auth_serv.h"
#include "daemon/auth/auth_stat.h"
#include "tests/support/http_api.h"
#include "tests/support/load_clients.h"
#include "tests/support/local_ports.h"
#include "tests/support/test_files.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

constexpr uint16_t kHttpPort = 8080;
constexpr uint16_t kServPort = 3558;
constexpr uint16_t kStatPort = 3528;
constexpr int kSelectLimit = 1024;  // descriptors the engine can watch: 0 to 1023

// What the stand-in answers, and so what the daemon's pages and answers must show.
constexpr char kUid[] = "100001";
constexpr char kSid[] = "4711";
constexpr char kEpgUrl[] = "http://198.51.100.9/portal/index.html";
constexpr char kPlayUrl[] = "rtsp://198.51.100.9/live/load";
constexpr char kResInfo[] = "<res id=\"7\">load</res>";
// Play-begin answer body: status 0, server time, public address, access log id.
constexpr char kPlayBeginBody[] = "000000005F5E1000C633640100000007";
// The MAC of the namespace's eth0 (02:00:c6:33:64:0a) as text, and its bytes before the
// first zero byte, which is what the binary answers carry.
const std::string kHidBytes("\x02", 1);
constexpr char kHid[] = "0200C633640A";
constexpr uint32_t kOemid = 999;
constexpr uint32_t kVersion = 11;

// Resident memory tells what the daemon keeps only with the plain allocator: a sanitizer's
// holds freed blocks in quarantine. (The daemon is built like this test.)
#ifdef QUELM_SANITIZED_HEAP
constexpr bool kRssShowsGrowth = false;
#else
constexpr bool kRssShowsGrowth = true;
#endif

// Growth of resident memory from before to after stays below bound_kb.
void ExpectRssBounded(long before_kb, long after_kb, long bound_kb, const std::string &what) {
    if (kRssShowsGrowth) {
        EXPECT_LT(after_kb - before_kb, bound_kb) << "kB of resident memory more " << what;
    }
}

double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

std::string Page(const std::string &lines) {
    return "<html>\n<head>\n</head>\n<body>\n" + lines + "</body>\n</html>\n";
}

const std::string &UserJson() {
    static const std::string json = std::string("{\"status\":\"0\",\"uid\":\"") + kUid +
                                    "\",\"hid\":\"" + kHid + "\",\"oemid\":\"999\",\"portal\":\"" +
                                    kEpgUrl + "\"}";
    return json;
}

// The text between from and the next to in text, "" when missing.
std::string Between(const std::string &text, const std::string &from, const std::string &to) {
    size_t at = text.find(from);
    if (at == std::string::npos) {
        return "";
    }
    at += from.size();
    size_t end = text.find(to, at);
    return end == std::string::npos ? "" : text.substr(at, end - at);
}

// What a crowd's connections got when each asked for a page at once.
struct CrowdAnswers {
    int right = 0;         // complete answers with status 200 and exactly the body expected
    double seconds = 0.0;  // until the last answer
};

CrowdAnswers AskCrowd(HttpCrowd *crowd, const std::string &uri, const std::string &body) {
    CrowdAnswers c;
    auto t0 = Clock::now();
    std::vector<HttpAnswer> answers = crowd->AskAll(HttpRequest(uri), 60000);
    c.seconds = Seconds(Clock::now() - t0);
    for (const HttpAnswer &a : answers) {
        c.right += a.complete && a.status == 200 && a.body == body ? 1 : 0;
    }
    return c;
}

// The module-info answer as it must read; the build time is the daemon's own.
std::string ModuleInfoAnswer(uint32_t buildtime, uint32_t sequence) {
    std::string after = Be32(0) + Be32(kOemid) + Be32(kVersion) + Be32(buildtime) + Be16(1) +
                        kHidBytes + Be16(12) + kHid;
    return Be32(static_cast<uint32_t>(14 + after.size())) +
           Be32(SERV_CMD_MODULE_INFO | LOCAL_RESP_FLAG) + Be32(sequence) + Be16(1) + after;
}

std::string UserInfoAnswer(uint32_t sequence) {
    std::string epg = std::string(kEpgUrl) + "?uid=" + kUid + "&oemid=999&hid=" + kHid;
    std::string after = Be32(0) + Be64(100001) + Be16(static_cast<uint16_t>(epg.size())) + epg +
                        Be16(1) + kHidBytes + Be16(12) + kHid;
    return Be32(static_cast<uint32_t>(14 + after.size())) +
           Be32(SERV_CMD_USER_INFO | LOCAL_RESP_FLAG) + Be32(sequence) + Be16(1) + after;
}

// A play-statistics answer with status and body; its stamp (bytes 14 to 17) is the daemon's
// clock and is written as 0 here.
std::string StatAnswer(uint32_t command, uint32_t sequence, const std::string &after) {
    return Be32(static_cast<uint32_t>(18 + after.size())) + Be32(command | LOCAL_RESP_FLAG) +
           Be32(sequence) + Be16(1) + Be32(0) + after;
}

std::string PingAnswer(uint32_t buildtime, uint32_t sequence) {
    return StatAnswer(STAT_CMD_PING, sequence,
                      Be32(0) + Be32(kOemid) + Be32(kVersion) + Be32(buildtime));
}

// An answer with its stamp written as 0.
std::string Unstamped(std::string raw) {
    if (raw.size() >= 18) {
        raw.replace(14, 4, Be32(0));
    }
    return raw;
}

class LoadDaemonTest : public PortsDaemonTest {
  protected:
    void SetUp() override {
        PortsDaemonTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        // The test holds every client end itself.
        ASSERT_TRUE(RaiseOwnFdLimit(8192));
    }

    // Starts the stand-in and the daemon, which logs in, and finds the daemon's host pid.
    void StartLoaded() {
        StartDaemon({"--uid", kUid, "--sid", kSid, "--epg-url", kEpgUrl, "--play-url", kPlayUrl,
                     "--res-info", kResInfo, "--play-begin-body", kPlayBeginBody});
        if (HasFatalFailure()) {
            return;
        }
        pid_ = HostPidOf(host_, daemon_->daemon().pid());
        ASSERT_GT(pid_, 0);
        ASSERT_TRUE(GetFdLimit(pid_, &inherited_soft_, &inherited_hard_));
    }

    // Sends request to port and returns its answer. (A failure does not print the daemon's
    // log, which a flood makes very long.)
    LocalReply Ask(uint16_t port, const std::string &request,
                   LocalReply (*parse)(const std::string &)) {
        std::string d = FirstAnswer(client_.get(), port, {request}, seconds(10));
        EXPECT_FALSE(d.empty()) << "no answer on port " << port;
        return parse(d);
    }

    // One request on a fresh connection inside the namespace.
    HttpAnswer Fetch(const std::string &uri) {
        HttpCrowd one(&host_, kHttpPort);
        one.Open(1, 5000);
        return one.AskAll(HttpRequest(uri), 15000)[0];
    }

    // The /ping page as it must read; the build time is the daemon's own text.
    std::string PingPage() const {
        return Page(std::string("uid: ") + kUid + "<br />\nhid: " + kHid + "<br />\noemid: " +
                    std::to_string(kOemid) + "<br />\nclient version: " + std::to_string(kVersion) +
                    "<br />\nbuild time: " + build_time_ + "<br />\nsession id: " + kSid +
                    "<br />\nportal url: " + kEpgUrl + "<br />\n");
    }

    // Reads the pages whose contents the load must not change; the first call learns the
    // build time text.
    void ExpectPages(const std::string &when) {
        HttpAnswer ping = Fetch("/ping");
        if (build_time_.empty()) {
            build_time_ = Between(ping.body, "build time: ", "<br />");
            ASSERT_FALSE(build_time_.empty()) << ping.body;
        }
        EXPECT_EQ(ping.status, 200) << when;
        EXPECT_EQ(ping.Header("Content-Type"), "text/html") << when;
        EXPECT_EQ(ping.body, PingPage()) << when;
        HttpAnswer user = Fetch("/user?output=json");
        EXPECT_EQ(user.status, 200) << when;
        EXPECT_EQ(user.Header("Content-Type"), "application/json") << when;
        EXPECT_EQ(user.body, UserJson()) << when;
        HttpAnswer pid = Fetch("/getpid");
        EXPECT_EQ(pid.body, std::to_string(daemon_->daemon().pid())) << when;
        HttpAnswer play = Fetch("/playauth?output=json&mid=5&fid=load");
        EXPECT_EQ(play.body, std::string("{\"status\":\"0\",\"return_url\":\"") + kPlayUrl + "\"}")
            << when;
    }

    // Learns the build time from one module-info answer and checks the rest of it.
    void LearnBuildTime() {
        LocalReply r = Ask(kServPort, ServRequest(SERV_CMD_MODULE_INFO, 1), ParseServReply);
        buildtime_ = GetBe32(r.body, 8);
        ASSERT_NE(buildtime_, 0u);
        EXPECT_EQ(r.raw, ModuleInfoAnswer(buildtime_, 1));
    }

    // Both UDP ports answer a request of each kind correctly.
    void ExpectPortsAnswer(const std::string &when, uint32_t sequence) {
        LocalReply m = Ask(kServPort, ServRequest(SERV_CMD_MODULE_INFO, sequence), ParseServReply);
        EXPECT_EQ(m.raw, ModuleInfoAnswer(buildtime_, sequence)) << when;
        LocalReply u =
            Ask(kServPort, ServRequest(SERV_CMD_USER_INFO, sequence + 1), ParseServReply);
        EXPECT_EQ(u.raw, UserInfoAnswer(sequence + 1)) << when;
        LocalReply p = Ask(kStatPort, StatRequest(STAT_CMD_PING, sequence + 2), ParseStatReply);
        EXPECT_EQ(Unstamped(p.raw), PingAnswer(buildtime_, sequence + 2)) << when;
    }

    ProcFigures Figures() const { return ReadProcFigures(pid_); }

    // CPU time the daemon uses while the test does nothing for window.
    double IdleCpu(milliseconds window) const {
        ProcFigures before = Figures();
        std::this_thread::sleep_for(window);
        return Figures().cpu_s - before.cpu_s;
    }

    // Waits until the daemon has exactly fds descriptors open.
    bool WaitFds(int fds, milliseconds timeout = milliseconds(15000)) const {
        return WaitUntil([&] { return Figures().fds == fds; }, timeout, milliseconds(50));
    }

    pid_t pid_ = -1;
    rlim_t inherited_soft_ = 0;
    rlim_t inherited_hard_ = 0;
    std::string build_time_;
    uint32_t buildtime_ = 0;
};

// HTTP: the soft descriptor limit the daemon runs with; 0 keeps the one it inherited.
class LoadHttpTest : public LoadDaemonTest, public testing::WithParamInterface<rlim_t> {
  protected:
    // Starts the daemon, sets its limit, learns the idle figures and checks the pages.
    void StartHttp() {
        StartLoaded();
        if (HasFatalFailure()) {
            return;
        }
        limit_ = GetParam() == 0 ? inherited_soft_ : GetParam();
        ASSERT_TRUE(SetFdLimit(pid_, limit_));
        rlim_t now = 0;
        ASSERT_TRUE(GetFdLimit(pid_, &now, nullptr));
        ASSERT_EQ(now, limit_);
        LearnBuildTime();
        ExpectPages("before the load");
        ExpectPortsAnswer("before the load", 10);
        // Every short connection of the checks is closed again.
        ASSERT_TRUE(WaitUntil(
            [&] {
                int a = Figures().fds;
                std::this_thread::sleep_for(milliseconds(200));
                return Figures().fds == a;
            },
            seconds(10)));
        idle_ = Figures();
        // Descriptors the daemon can give to connections: below its limit and below the
        // select limit, less the reserve that HTTP accepts leave to the operator exchanges
        // and the local ports.
        room_ = static_cast<int>(std::min<rlim_t>(limit_, kSelectLimit)) - HTTP_FD_RESERVE -
                idle_.fds;
    }

    struct LimitRound {
        int held = 0;
        ProcFigures closed;  // once every connection of the round is gone
    };

    // 1,500 connections at once, more than the daemon can hold: those it cannot take are
    // closed at once, those it takes are served, nothing spins, and once the client closed
    // them all (with resets when reset is set) the daemon is as before.
    LimitRound CrowdPastTheLimit(const std::string &name, bool reset) {
        constexpr int kCrowd = 1500;
        LimitRound round;
        HttpCrowd crowd(&host_, kHttpPort);
        auto t0 = Clock::now();
        int completed = crowd.Open(kCrowd, 2000);
        double open_s = Seconds(Clock::now() - t0);
        // Every connect completes; those the daemon cannot take are closed at once, not left
        // waiting in the listener's queue. The daemon holds each one the client sees open.
        // Settled when the same holds 200 ms later: a connection the daemon has just taken
        // over its budget is still open on both sides until its close gets through.
        HttpCrowd::Tally t;
        auto holds = [&](HttpCrowd::Tally *tally) {
            *tally = crowd.Check();
            return tally->pending == 0 && tally->open + tally->closed == kCrowd &&
                   Figures().fds - idle_.fds == tally->open;
        };
        bool settled = WaitUntil(
            [&] {
                HttpCrowd::Tally later;
                if (!holds(&t)) {
                    return false;
                }
                std::this_thread::sleep_for(milliseconds(200));
                return holds(&later) && later.open == t.open;
            },
            seconds(20), milliseconds(100));
        EXPECT_TRUE(settled) << name << ": open " << t.open << ", closed " << t.closed
                             << ", pending " << t.pending << ", failed " << t.failed << "; daemon "
                             << FiguresText(Figures());
        EXPECT_EQ(completed, kCrowd);
        EXPECT_EQ(t.failed, 0);
        EXPECT_GE(t.open, std::min(1000, room_));
        EXPECT_LE(t.open, room_);
        EXPECT_GE(t.closed, kCrowd - room_);
        round.held = t.open;
        ProcFigures held = Figures();
        EXPECT_LE(held.max_fd, kSelectLimit - 1);
        EXPECT_LE(held.fds, static_cast<int>(limit_));
        // Refusing is done once per connection: while they are held, the daemon rests.
        double idle_cpu = IdleCpu(milliseconds(3000));
        EXPECT_LT(idle_cpu, 0.3) << name << ": the daemon works while nothing happens";

        // During: the UDP ports answer, a newcomer is refused as cleanly while the limit
        // holds, and every connection the daemon holds is answered (each answer ends its
        // connection, which makes room again).
        ExpectPortsAnswer(name + " round, at the connection limit", 40);
        HttpCrowd late(&host_, kHttpPort);
        late.Open(1, 2000);
        EXPECT_TRUE(WaitUntil([&] { return late.Check().closed == 1; }, seconds(10))) << name;
        late.CloseAll();
        CrowdAnswers users = AskCrowd(&crowd, "/user?output=json", UserJson());
        EXPECT_EQ(users.right, t.open) << name;

        ProcFigures busy = Figures();
        crowd.CloseAll(reset);
        EXPECT_TRUE(WaitFds(idle_.fds)) << name << ": " << FiguresText(Figures());
        round.closed = Figures();
        EXPECT_LT(IdleCpu(milliseconds(1000)), 0.2) << name;
        ExpectPages(name + " round, after the limit");
        ExpectPortsAnswer(name + " round, after the limit", 50);
        EXPECT_TRUE(daemon_->daemon().Running());
        printf(
            "figures: %s round, limit=%lu (inherited %lu/%lu) room=%d opened=%d in %.2fs "
            "held=%d refused=%d user_answers=%d in %.2fs idle_cpu_held=%.3fs closed with %s\n"
            "figures: idle %s\nfigures: held %s\nfigures: after requests %s\n"
            "figures: closed %s\n",
            name.c_str(), static_cast<unsigned long>(limit_),
            static_cast<unsigned long>(inherited_soft_),
            static_cast<unsigned long>(inherited_hard_), room_, completed, open_s, t.open, t.closed,
            users.right, users.seconds, idle_cpu, reset ? "resets" : "ends of stream",
            FiguresText(idle_).c_str(), FiguresText(held).c_str(), FiguresText(busy).c_str(),
            FiguresText(round.closed).c_str());
        return round;
    }

    rlim_t limit_ = 0;
    ProcFigures idle_;
    int room_ = 0;
};

TEST_P(LoadHttpTest, ConnectionsUpToTheReserveAreHeldAtOnceAndEachGetsItsAnswer) {
    ASSERT_NO_FATAL_FAILURE(StartHttp());
    // As many as the daemon's room allows, up to 1,000 (the select limit and the reserve
    // leave fewer).
    const int n = std::min(1000, room_);
    ASSERT_GT(n, 500) << "a descriptor limit of " << limit_ << " leaves room for " << room_;
    HttpCrowd crowd(&host_, kHttpPort);
    auto t0 = Clock::now();
    ASSERT_EQ(crowd.Open(n, 2000), n);
    double open_s = Seconds(Clock::now() - t0);
    // Each is taken in and held: one descriptor more per connection, none refused.
    EXPECT_TRUE(WaitFds(idle_.fds + n)) << FiguresText(Figures());
    HttpCrowd::Tally t = crowd.Check();
    EXPECT_EQ(t.open, n);
    ProcFigures held = Figures();
    double idle_cpu = IdleCpu(milliseconds(2000));
    EXPECT_LT(idle_cpu, 0.3) << "the daemon works while nothing happens";

    // Every connection asks at once; every answer is the whole page, and ends its
    // connection. Then as many new connections ask again.
    CrowdAnswers pings = AskCrowd(&crowd, "/ping", PingPage());
    EXPECT_EQ(pings.right, n);
    EXPECT_TRUE(WaitFds(idle_.fds)) << FiguresText(Figures());
    crowd.CloseAll(false);
    HttpCrowd again(&host_, kHttpPort);
    ASSERT_EQ(again.Open(n, 2000), n);
    EXPECT_TRUE(WaitFds(idle_.fds + n)) << FiguresText(Figures());
    CrowdAnswers users = AskCrowd(&again, "/user?output=json", UserJson());
    EXPECT_EQ(users.right, n);
    ProcFigures busy = Figures();
    ExpectPortsAnswer("while the connections are held", 20);

    again.CloseAll(false);
    EXPECT_TRUE(WaitFds(idle_.fds)) << FiguresText(Figures());
    ProcFigures after = Figures();
    EXPECT_LT(IdleCpu(milliseconds(1000)), 0.2);
    ExpectPages("after the connections");
    ExpectPortsAnswer("after the connections", 30);
    EXPECT_TRUE(daemon_->daemon().Running());
    printf(
        "figures: limit=%lu (inherited %lu/%lu) connections=%d open=%.2fs ping=%.2fs (%d right) "
        "user=%.2fs (%d right) idle_cpu_held=%.3fs\n"
        "figures: idle %s\nfigures: held %s\nfigures: after requests %s\nfigures: closed %s\n",
        static_cast<unsigned long>(limit_), static_cast<unsigned long>(inherited_soft_),
        static_cast<unsigned long>(inherited_hard_), n, open_s, pings.seconds, pings.right,
        users.seconds, users.right, idle_cpu, FiguresText(idle_).c_str(), FiguresText(held).c_str(),
        FiguresText(busy).c_str(), FiguresText(after).c_str());
}

TEST_P(LoadHttpTest, PastTheLimitConnectionsAreRefusedAndTheDaemonKeepsServing) {
    ASSERT_NO_FATAL_FAILURE(StartHttp());
    // Twice: what the first crowd leaves behind (slots, descriptors, memory) would show in
    // the second. The first ends with orderly closes, the second with resets.
    LimitRound first = CrowdPastTheLimit("first", false);
    LimitRound second = CrowdPastTheLimit("second", true);
    EXPECT_EQ(second.held, first.held);
    ExpectRssBounded(first.closed.rss_kb, second.closed.rss_kb, 256, "after the second crowd");
}

// The limit the daemon inherits from the test; 1,024, the common default, where accept
// itself fails once the descriptors are used up; and 4,096, where accepted descriptors go
// past 1,023 and the engine must close them.
INSTANTIATE_TEST_SUITE_P(Limits, LoadHttpTest,
                         testing::Values(rlim_t{0}, rlim_t{1024}, rlim_t{4096}),
                         [](const testing::TestParamInfo<rlim_t> &p) {
                             return p.param == 0 ? std::string("Inherited")
                                                 : "Soft" + std::to_string(p.param);
                         });

// UDP floods.

constexpr int kFlood = 100000;

// Counters of one flood as the kernel and the daemon's log give them.
struct FloodFigures {
    FloodResult run;
    int64_t socket_drops = 0;  // at the daemon's socket, during the flood
    UdpCounters before;
    UdpCounters after;
    int reads = 0;    // datagrams the daemon read from the flood's client
    int answers = 0;  // answers it logged sending to that client
    ProcFigures figures;
    size_t log_bytes = 0;  // the daemon's standard output so far
};

class LoadUdpTest : public LoadDaemonTest {
  protected:
    void StartUdp() {
        StartLoaded();
        if (HasFatalFailure()) {
            return;
        }
        LearnBuildTime();
        // The upload socket is made at the first error line: once before the figures.
        ASSERT_TRUE(client_->Send(kServPort, ServRequest(0, 2)));
        ASSERT_TRUE(daemon_->WaitOpsim({"opsim: log ", "unknown command id(0)."}));
        ExpectPortsAnswer("before the floods", 100);
        idle_ = Figures();
    }

    // Sends the flood to port, waits until the daemon has read what reached it, and
    // gathers the figures.
    FloodFigures Flood(uint16_t port, const std::vector<FloodDatagram> &datagrams,
                       const FloodOptions &options = FloodOptions()) {
        FloodFigures f;
        f.before = ReadUdpCounters(pid_);
        int64_t drops0 = UdpSocketDrops(pid_, port);
        f.run = RunFlood(&host_, pid_, port, datagrams, options);
        EXPECT_TRUE(f.run.ok);
        const std::string recv_mark =
            "udp recv from 127.0.0.1:" + std::to_string(f.run.client_port) + ", ";
        const std::string send_mark =
            "udp send to 127.0.0.1:" + std::to_string(f.run.client_port) + ", return(";
        // Every datagram either reached the daemon, which logs each one it reads, or was
        // dropped by the kernel at its socket. The log is read where the daemon writes it.
        FileCounter log("/proc/" + std::to_string(pid_) + "/fd/1", {recv_mark, send_mark});
        EXPECT_TRUE(log.ok());
        bool all = WaitUntil(
            [&] {
                f.socket_drops = UdpSocketDrops(pid_, port) - drops0;
                const std::vector<int64_t> &counts = log.Update();
                f.reads = static_cast<int>(counts[0]);
                f.answers = static_cast<int>(counts[1]);
                f.log_bytes = static_cast<size_t>(log.bytes());
                return static_cast<uint64_t>(f.reads + f.socket_drops) >= f.run.sent;
            },
            seconds(60), milliseconds(200));
        EXPECT_TRUE(all) << "sent " << f.run.sent << ", read " << f.reads << ", dropped "
                         << f.socket_drops;
        f.after = ReadUdpCounters(pid_);
        f.figures = Figures();
        return f;
    }

    // A flood as fast as the daemon reads it: the sender keeps the daemon's socket at most a
    // quarter full, which leaves room for the datagrams sent between two looks.
    static FloodOptions Paced() {
        FloodOptions o;
        o.max_queued = std::max<int64_t>(UdpDefaultReceiveBuffer() / 4, 16 * 1024);
        return o;
    }

    // Requests of every kind, one at a time after the floods, each answered right.
    void ExpectServBatch() {
        for (uint32_t i = 0; i < 10; ++i) {
            ExpectPortsAnswer("after the flood", 200 + 3 * i);
        }
        for (uint32_t seq : {300u, 301u}) {
            std::string play = Be32(5) + Be32(6) + std::string(32, 'f') + Be32(7) + Be32(1);
            LocalReply r =
                Ask(kServPort, ServRequest(SERV_CMD_PLAY_AUTH, seq, play), ParseServReply);
            EXPECT_EQ(r.length, r.raw.size());
            EXPECT_EQ(r.command, SERV_CMD_PLAY_AUTH | LOCAL_RESP_FLAG);
            EXPECT_EQ(r.sequence, seq);
            EXPECT_EQ(r.status, 0u);
            EXPECT_EQ(r.body, Be16(sizeof(kPlayUrl) - 1) + kPlayUrl);
            LocalReply q =
                Ask(kServPort, ServRequest(SERV_CMD_RES_QUERY, seq + 10, "query"), ParseServReply);
            EXPECT_EQ(q.length, q.raw.size());
            EXPECT_EQ(q.sequence, seq + 10);
            EXPECT_EQ(q.status, 0u);
            EXPECT_EQ(q.body, kResInfo);
        }
        ExpectPages("after the flood");
    }

    void ExpectStatBatch() {
        for (uint32_t i = 0; i < 10; ++i) {
            ExpectPortsAnswer("after the flood", 200 + 3 * i);
            LocalReply a =
                Ask(kStatPort, StatRequest(STAT_CMD_PLAY_ALIVE, 240 + i, "alive"), ParseStatReply);
            EXPECT_EQ(Unstamped(a.raw), StatAnswer(STAT_CMD_PLAY_ALIVE, 240 + i, Be32(0)));
        }
        // The reports that reach the operator's servers go through too.
        LocalReply begin =
            Ask(kStatPort, StatRequest(STAT_CMD_PLAY_BEGIN, 300, "begin"), ParseStatReply);
        EXPECT_EQ(begin.length, begin.raw.size());
        EXPECT_EQ(begin.command, STAT_CMD_PLAY_BEGIN | LOCAL_RESP_FLAG);
        EXPECT_EQ(begin.sequence, 300u);
        EXPECT_EQ(begin.after, std::string("\x00\x00\x00\x00\x5F\x5E\x10\x00\xC6\x33\x64\x01"
                                           "\x00\x00\x00\x07",
                                           16));
        LocalReply end = Ask(kStatPort, StatRequest(STAT_CMD_PLAY_END, 301, "end"), ParseStatReply);
        EXPECT_EQ(Unstamped(end.raw), StatAnswer(STAT_CMD_PLAY_END, 301, Be32(0)));
        ExpectPages("after the flood");
    }

    // What must hold after a flood, whatever the kernel dropped.
    void ExpectFloodAccounted(const FloodFigures &f) {
        EXPECT_EQ(f.run.sent, static_cast<uint64_t>(kFlood));
        EXPECT_EQ(static_cast<uint64_t>(f.reads + f.socket_drops), f.run.sent);
        EXPECT_EQ(f.run.wrong, 0u);
        EXPECT_EQ(f.run.unexpected, 0u);
        for (const std::string &fault : f.run.faults) {
            ADD_FAILURE() << fault;
        }
        // Every answer the daemon sent arrived, or the kernel dropped it at the client.
        EXPECT_EQ(static_cast<int64_t>(f.run.answered) + std::max<int64_t>(f.run.client_drops, 0),
                  f.answers);
        // A valid request goes unanswered only when the kernel dropped datagrams.
        EXPECT_LE(static_cast<int64_t>(f.run.expected_answers - f.run.answered),
                  f.socket_drops + std::max<int64_t>(f.run.client_drops, 0));
        EXPECT_TRUE(daemon_->daemon().Running());
    }

    static void Report(const char *name, const FloodFigures &f) {
        printf(
            "figures: %s flood: sent=%llu in %.2fs, valid=%llu answered=%llu (%.1f%%) until "
            "%.2fs, daemon read=%d answered=%d, dropped at the daemon's socket=%lld, at the "
            "client=%lld; namespace Udp RcvbufErrors +%llu InErrors +%llu InDatagrams +%llu; "
            "daemon %s, log %zu bytes\n",
            name, static_cast<unsigned long long>(f.run.sent), f.run.send_seconds,
            static_cast<unsigned long long>(f.run.expected_answers),
            static_cast<unsigned long long>(f.run.answered),
            f.run.expected_answers == 0 ? 0.0 : 100.0 * f.run.answered / f.run.expected_answers,
            f.run.total_seconds, f.reads, f.answers, static_cast<long long>(f.socket_drops),
            static_cast<long long>(f.run.client_drops),
            static_cast<unsigned long long>(f.after.rcvbuf_errors - f.before.rcvbuf_errors),
            static_cast<unsigned long long>(f.after.in_errors - f.before.in_errors),
            static_cast<unsigned long long>(f.after.in_datagrams - f.before.in_datagrams),
            FiguresText(f.figures).c_str(), f.log_bytes);
    }

    ProcFigures idle_;
};

// One kind of datagram of a flood: its share in percent, and how one is made from the
// generator, the sequence it must be answered with when it is valid, and a sequence that no
// valid request of the flood carries.
struct FloodKind {
    int percent;
    std::function<FloodDatagram(std::mt19937 &rng, uint32_t seq, uint32_t bad_seq)> make;
};

// kFlood datagrams of the kinds in their shares (which add up to 100), in random order;
// sequences of valid requests start at base.
std::vector<FloodDatagram> MakeFlood(const std::vector<FloodKind> &kinds, uint32_t base,
                                     uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<FloodDatagram> all;
    all.reserve(kFlood);
    for (int i = 0; i < kFlood; ++i) {
        int pick = static_cast<int>(rng() % 100);
        size_t k = 0;
        while (k + 1 < kinds.size() && pick >= kinds[k].percent) {
            pick -= kinds[k].percent;
            ++k;
        }
        all.push_back(kinds[k].make(rng, base + static_cast<uint32_t>(i),
                                    0xF0000000u | static_cast<uint32_t>(i)));
    }
    return all;
}

// A request of either port: command, sequence, body.
using Request = std::string (*)(uint32_t command, uint32_t sequence, const std::string &body);
std::string Serv(uint32_t command, uint32_t sequence, const std::string &body) {
    return ServRequest(command, sequence, body);
}
std::string Stat(uint32_t command, uint32_t sequence, const std::string &body) {
    return StatRequest(command, sequence, body);
}

FloodDatagram Unanswered(std::string data) {
    FloodDatagram d;
    d.data = std::move(data);
    return d;
}

// What either port must drop without an answer, 52 % in all: random bytes whose length
// field (0xFF first) never matches their size, datagrams shorter than the header, length
// fields that are not the datagram's, and the unknown command ids given.
std::vector<FloodKind> BadKinds(Request request, uint32_t command, size_t header,
                                std::vector<uint32_t> unknown) {
    return {
        {15,
         [](std::mt19937 &rng, uint32_t, uint32_t) {
             std::string g(1 + rng() % 200, '\0');
             for (char &c : g) {
                 c = static_cast<char>(rng() & 0xFF);
             }
             g[0] = static_cast<char>(0xFF);
             return Unanswered(g);
         }},
        {12,
         [=](std::mt19937 &rng, uint32_t, uint32_t bad) {
             return Unanswered(request(command, bad, "").substr(0, 1 + rng() % (header - 1)));
         }},
        {12,
         [=](std::mt19937 &rng, uint32_t, uint32_t bad) {
             std::string r = request(command, bad, std::string(rng() % 40, 'w'));
             const uint32_t wrong[] = {0, static_cast<uint32_t>(header - 1),
                                       static_cast<uint32_t>(r.size() + 1 + rng() % 5000),
                                       static_cast<uint32_t>(r.size() - 1), 0xFFFFFFFFu};
             return Unanswered(r.replace(0, 4, Be32(wrong[rng() % 5])));
         }},
        {13,
         [=](std::mt19937 &rng, uint32_t, uint32_t bad) {
             return Unanswered(
                 request(unknown[rng() % unknown.size()], bad, std::string(rng() % 20, 'u')));
         }},
    };
}

std::vector<FloodKind> Joined(std::vector<FloodKind> a, const std::vector<FloodKind> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The service port's flood: 37 % valid requests (module information with any version, user
// information, a few longer than the 1,472-byte buffer), the bad datagrams of both ports,
// and bodies beyond their fields. No request ends the daemon or reaches the operator's
// servers.
std::vector<FloodDatagram> ServFlood(uint32_t buildtime, uint32_t base, uint32_t seed) {
    auto answered = [](std::string data, std::string answer) {
        FloodDatagram d;
        d.data = std::move(data);
        d.answer = std::move(answer);
        return d;
    };
    std::vector<FloodKind> valid = {
        {20,
         [=](std::mt19937 &rng, uint32_t seq, uint32_t) {
             return answered(
                 ServRequest(SERV_CMD_MODULE_INFO, seq, "", static_cast<uint16_t>(rng())),
                 ModuleInfoAnswer(buildtime, seq));
         }},
        {15,
         [=](std::mt19937 &, uint32_t seq, uint32_t) {
             return answered(ServRequest(SERV_CMD_USER_INFO, seq), UserInfoAnswer(seq));
         }},
        {2,
         [=](std::mt19937 &rng, uint32_t seq, uint32_t) {
             return answered(Serv(SERV_CMD_MODULE_INFO, seq, std::string(1473 + rng() % 100, 'x')),
                             ModuleInfoAnswer(buildtime, seq));
         }},
        // A play request whose ext_data_len is beyond its field, a resource query beyond
        // its 4,096-byte field: both refused.
        {10,
         [](std::mt19937 &rng, uint32_t, uint32_t bad) {
             uint16_t ext = static_cast<uint16_t>(1025 + rng() % 3000);
             return Unanswered(Serv(SERV_CMD_PLAY_AUTH, bad,
                                    std::string(48, '\1') + Be16(ext) + std::string(64, 'e')));
         }},
        {1,
         [](std::mt19937 &rng, uint32_t, uint32_t bad) {
             return Unanswered(Serv(SERV_CMD_RES_QUERY, bad, std::string(4097 + rng() % 500, 'r')));
         }},
    };
    return MakeFlood(Joined(valid, BadKinds(Serv, SERV_CMD_USER_INFO, 14,
                                            {0, 6, 7, 0x101, 0x80000001u, 0xFFFFFFFFu})),
                     base, seed);
}

// The play-statistics port's flood: 46 % valid pings and play-alive reports (a few longer
// than the 1,472-byte buffer), the bad datagrams of both ports, and reports beyond their
// 1,472-byte field. No request reaches the operator's servers.
std::vector<FloodDatagram> StatFlood(uint32_t buildtime, uint32_t base, uint32_t seed) {
    // Answers carry the daemon's clock as their stamp.
    auto answered = [](std::string data, std::string answer) {
        FloodDatagram d;
        d.data = std::move(data);
        d.answer = std::move(answer);
        d.mask_from = 14;
        d.mask_to = 18;
        return d;
    };
    std::vector<FloodKind> valid = {
        {25,
         [=](std::mt19937 &rng, uint32_t seq, uint32_t) {
             return answered(
                 StatRequest(STAT_CMD_PING, seq, "", static_cast<uint16_t>(rng()), rng()),
                 PingAnswer(buildtime, seq));
         }},
        {19,
         [=](std::mt19937 &rng, uint32_t seq, uint32_t) {
             return answered(Stat(STAT_CMD_PLAY_ALIVE, seq, std::string(rng() % 64, 'a')),
                             StatAnswer(STAT_CMD_PLAY_ALIVE, seq, Be32(0)));
         }},
        // A report that fills its field: the datagram is longer than the buffer.
        {2,
         [=](std::mt19937 &, uint32_t seq, uint32_t) {
             return answered(Stat(STAT_CMD_PLAY_ALIVE, seq, std::string(1472, 'b')),
                             StatAnswer(STAT_CMD_PLAY_ALIVE, seq, Be32(0)));
         }},
        {2,
         [](std::mt19937 &rng, uint32_t, uint32_t bad) {
             return Unanswered(
                 Stat(STAT_CMD_PLAY_ALIVE, bad, std::string(1473 + rng() % 600, 'e')));
         }},
    };
    return MakeFlood(Joined(valid, BadKinds(Stat, STAT_CMD_PLAY_ALIVE, 18,
                                            {0, 2, 0x100, 0x104, 0x80000001u, 0xFFFFFFFFu})),
                     base, seed);
}

// One local UDP port and its flood.
struct FloodedPort {
    const char *name;
    uint16_t port;
    std::vector<FloodDatagram> (*flood)(uint32_t buildtime, uint32_t base, uint32_t seed);
};

void PrintTo(const FloodedPort &p, std::ostream *os) {
    *os << p.name;
}

class LoadPortTest : public LoadUdpTest, public testing::WithParamInterface<FloodedPort> {
  protected:
    FloodFigures Flood(uint32_t base, uint32_t seed, const FloodOptions &options = {}) {
        const FloodedPort &p = GetParam();
        return LoadUdpTest::Flood(p.port, p.flood(buildtime_, base, seed), options);
    }
    void ExpectBatch() {
        if (GetParam().port == kServPort) {
            ExpectServBatch();
        } else {
            ExpectStatBatch();
        }
    }
};

TEST_P(LoadPortTest, TakesTwoFloodsAsFastAsTheTestCanSend) {
    ASSERT_NO_FATAL_FAILURE(StartUdp());
    FloodFigures first = Flood(1000000, GetParam().port + 1);
    ExpectFloodAccounted(first);
    FloodFigures second = Flood(2000000, GetParam().port + 2);
    ExpectFloodAccounted(second);
    // Memory does not grow with each flood of bad datagrams.
    ExpectRssBounded(first.figures.rss_kb, second.figures.rss_kb, 512, "after the second flood");
    ExpectBatch();
    // Descriptors as before (the session's last short connection is closed on its worker
    // soon after), and the daemon rests again.
    EXPECT_TRUE(WaitFds(idle_.fds)) << FiguresText(Figures());
    ProcFigures after = Figures();
    EXPECT_LT(IdleCpu(milliseconds(1000)), 0.2);
    Report((std::string(GetParam().name) + ", unpaced, first").c_str(), first);
    Report((std::string(GetParam().name) + ", unpaced, second").c_str(), second);
    printf("figures: %s: idle %s\nfigures: after %s\n", GetParam().name, FiguresText(idle_).c_str(),
           FiguresText(after).c_str());
}

TEST_P(LoadPortTest, FloodAtTheDaemonsPaceLosesNoRequest) {
    ASSERT_NO_FATAL_FAILURE(StartUdp());
    FloodFigures f = Flood(3000000, GetParam().port + 3, Paced());
    ExpectFloodAccounted(f);
    // With room in the socket for every datagram, nothing is dropped and every valid
    // request is answered.
    EXPECT_EQ(f.socket_drops, 0);
    EXPECT_EQ(f.run.answered, f.run.expected_answers);
    // 100,000 datagrams read, most of them bad: what memory they left is bounded.
    ExpectRssBounded(idle_.rss_kb, f.figures.rss_kb, 1024, "after the flood");
    ExpectBatch();
    EXPECT_TRUE(WaitFds(idle_.fds)) << FiguresText(Figures());
    ProcFigures after = Figures();
    EXPECT_LT(IdleCpu(milliseconds(1000)), 0.2);
    Report((std::string(GetParam().name) + ", paced").c_str(), f);
    printf("figures: %s: idle %s\nfigures: after %s\n", GetParam().name, FiguresText(idle_).c_str(),
           FiguresText(after).c_str());
}

INSTANTIATE_TEST_SUITE_P(Ports, LoadPortTest,
                         testing::Values(FloodedPort{"service port", kServPort, ServFlood},
                                         FloodedPort{"play statistics port", kStatPort, StatFlood}),
                         [](const testing::TestParamInfo<FloodedPort> &p) {
                             return p.param.port == kServPort ? std::string("ServicePort")
                                                              : std::string("StatPort");
                         });

}  // namespace

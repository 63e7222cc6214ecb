// Soaks of the real daemon beside the operator stand-in, each in its own namespace: many
// restarts through the HTTP API, many play authorisations through the service port and the
// HTTP API at once, and a long login kept alive while a player reports to the play
// statistics port. Each counts what was answered and lost and samples the daemon's open
// descriptors and resident memory, which must not grow.
//
// The sizes come from the environment (scripts/soak sets the full ones); the defaults are
// the short runs CI makes:
//   QUELM_SOAK_RESTARTS       restarts (40)
//   QUELM_SOAK_PLAYS          play authorisations through each of the two ports (1000)
//   QUELM_SOAK_ALIVE_SECONDS  seconds of the keep-alive soak (285: three keep-alives)
//   QUELM_SOAK_BUSY_RESTARTS  restarts made while clients ask for plays (40)
// Every figure is printed on a line of its own that begins with "soak: ".
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "daemon/auth/auth_serv.h"
#include "daemon/auth/auth_stat.h"
#include "tests/support/daemon_host.h"
#include "tests/support/http_api.h"
#include "tests/support/http_server.h"
#include "tests/support/local_ports.h"
#include "tests/support/proc_stats.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

constexpr uint16_t kServPort = 3558;
constexpr uint16_t kStatPort = 3528;
constexpr uint64_t kUid = 100001;  // the stand-in's registration answer
// Sanitizer builds of the daemon (built with the same flags as this test) hold more than
// the daemon itself: ThreadSanitizer runs a thread of its own, and both sanitizers keep
// freed memory resident for a while (AddressSanitizer's quarantine) and map shadow memory
// as more is touched. There resident memory is printed but not bounded.
#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif
#else
constexpr bool kThreadSanitizer = false;
#endif
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif
constexpr bool kRssBounded = !kThreadSanitizer && !kAddressSanitizer;

// The main thread and the engine's five workers; the daemon has no other thread.
constexpr int kDaemonThreads = 6 + (kThreadSanitizer ? 1 : 0);
const std::string kXmlHead = "<?xml version=\"1.0\"?>\n";

// Daemon log texts the soaks count.
const std::string kBegin = "quelmauth daemon begin.";
const std::string kLoginOk = "] login ok, sid: ";
const std::string kCleanOk = "] clean ok.";
const std::string kInitFailed = "quelmauth daemon init failed.";

// What the daemon holds at one moment: its figures, its descriptors and its sockets.
struct Snapshot {
    ProcStats stats;
    std::map<int, std::string> fds;    // descriptor -> what it refers to
    std::vector<std::string> sockets;  // as FdSockets describes them
    bool settled = false;              // taken by SettledSample once the daemon was settled
};

// A settled daemon holds the same descriptors over this span.
constexpr auto kSettleGap = milliseconds(100);

// The sockets of the snapshot that are on their way in or out, one per line.
std::string TransientText(const Snapshot &s) {
    std::string out;
    for (const std::string &d : s.sockets) {
        if (IsTransientSocket(d)) {
            out += d + "\n";
        }
    }
    return out;
}

// Resident memory may stay this much above the warm-up's: a tenth of it, at least 512 KB.
// The warm-up has made the engine's tables, the log cache and the allocator's arenas for
// every thread; what varies after it is the allocator keeping freed pages of a busy moment
// resident, and which of its cached thread stacks the new workers of a restart get. Over
// 500 restarts on 2 cores RSS moves between 5.3 and 5.8 MB in steps of about 164 KB, and
// lies at the low end in about half of the early samples: so the soaks that restart take
// the highest RSS sampled during the warm-up, not one sample that may be a low. In the full
// soaks a leak of about 1 KB per restart or 30 bytes per play authorisation goes past the
// bound; the short runs of CI catch leaks about ten times that.
constexpr long kRssSlackMinKb = 512;
long RssBoundKb(long warm_kb) {
    return warm_kb + std::max(warm_kb / 10, kRssSlackMinKb);
}

// A soak size: the environment's positive value, else the short run of CI.
long SoakSize(const char *name, long ci) {
    const char *v = getenv(name);
    char *end = nullptr;
    long n = v != nullptr ? strtol(v, &end, 10) : 0;
    return v != nullptr && end != v && *end == '\0' && n > 0 ? n : ci;
}

void Figure(const std::string &text) {
    printf("soak: %s\n", text.c_str());
    fflush(stdout);
}

double SecondsSince(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

std::string Fixed(double v, int decimals = 1) {
    char buf[64];
    snprintf(buf, sizeof(buf), "%.*f", decimals, v);
    return buf;
}

// "min/median/max" of the values.
std::string Spread(std::vector<double> v, int decimals = 1) {
    if (v.empty()) {
        return "-";
    }
    std::sort(v.begin(), v.end());
    return Fixed(v.front(), decimals) + "/" + Fixed(v[v.size() / 2], decimals) + "/" +
           Fixed(v.back(), decimals);
}

// True for an application log line ("Y-M-D h:m:s LEVEL func[line] text") written at the
// level WARNING or a graver one.
bool IsAlarmLine(const std::string &line) {
    if (line.empty() || line[0] < '0' || line[0] > '9') {
        return false;
    }
    size_t date = line.find(' ');
    size_t clock = date == std::string::npos ? date : line.find(' ', date + 1);
    if (clock == std::string::npos || line.find('-') > date || line.find(':', date) > clock) {
        return false;
    }
    std::string level = line.substr(clock + 1, line.find(' ', clock + 1) - clock - 1);
    for (const char *alarm : {"WARNING", "ERROR", "CRITICAL", "ALERT", "EMERGENCY"}) {
        if (level == alarm) {
            return true;
        }
    }
    return false;
}

// What a program's output has said so far, read piece by piece: how many lines hold each
// of the texts watched, and every alarm line.
class OutTally {
  public:
    OutTally(const std::string &path, std::vector<std::string> texts)
        : follower_(path), texts_(std::move(texts)) {}
    void Poll() {
        for (const std::string &line : follower_.NewLines()) {
            ++lines_;
            // A folded message counts once more for each repeat its count line reports.
            if (int repeats = RepeatedTimes(line)) {
                for (const auto &[t, in_entry] : entry_) {
                    counts_[t] += repeats * in_entry;
                }
                continue;
            }
            if (IsLogLineStart(line, 0)) {
                entry_.clear();
            }
            for (const std::string &t : texts_) {
                if (line.find(t) != std::string::npos) {
                    ++counts_[t];
                    ++entry_[t];
                    last_[t] = lines_;
                }
            }
            if (IsAlarmLine(line)) {
                alarms_.push_back(line);
            }
        }
    }
    int Count(const std::string &text) const {
        auto it = counts_.find(text);
        return it != counts_.end() ? it->second : 0;
    }
    // The number (from 1) of the last line that held text, 0 when none did.
    long LastLine(const std::string &text) const {
        auto it = last_.find(text);
        return it != last_.end() ? it->second : 0;
    }
    const std::vector<std::string> &alarms() const { return alarms_; }
    uint64_t bytes() const { return follower_.offset(); }
    std::string AlarmSample() const {
        std::string s;
        for (size_t i = 0; i < alarms_.size() && i < 10; ++i) {
            s += alarms_[i] + "\n";
        }
        return s;
    }

  private:
    LineFollower follower_;
    std::vector<std::string> texts_;
    std::map<std::string, int> counts_;
    std::map<std::string, int> entry_;  // matches of each text in the message being read
    std::map<std::string, long> last_;
    long lines_ = 0;
    std::vector<std::string> alarms_;
};

// Lines of text holding every part.
std::vector<std::string> LinesWith(const std::string &text, const std::vector<std::string> &parts) {
    std::vector<std::string> out;
    size_t from = 0;
    for (size_t nl; (nl = text.find('\n', from)) != std::string::npos; from = nl + 1) {
        std::string line = text.substr(from, nl - from);
        bool all = true;
        for (const std::string &p : parts) {
            all = all && line.find(p) != std::string::npos;
        }
        if (all) {
            out.push_back(line);
        }
    }
    return out;
}

std::string Hex(const std::string &bytes) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(kDigits[c >> 4]);
        out.push_back(kDigits[c & 15]);
    }
    return out;
}

// Answers counted by the threads of a soak; the first problems are kept for the report.
struct Tally {
    std::atomic<long> ok{0};
    std::atomic<long> wrong{0};
    std::atomic<long> lost{0};
    std::mutex mu;
    std::vector<std::string> problems;  // guarded by mu

    void Wrong(const std::string &what) {
        ++wrong;
        Note(what);
    }
    void Lost(const std::string &what) {
        ++lost;
        Note(what);
    }
    std::string Problems() {
        std::lock_guard<std::mutex> lock(mu);
        std::string s;
        for (const std::string &p : problems) {
            s += p + "\n";
        }
        return s;
    }

  private:
    void Note(const std::string &what) {
        std::lock_guard<std::mutex> lock(mu);
        if (problems.size() < 10) {
            problems.push_back(what);
        }
    }
};

// Sends request from client to port and reads answers until the one with sequence seq
// comes (an answer to an earlier request given up on is skipped); "" when none came.
std::string AskUdp(UdpClient *client, uint16_t port, const std::string &request, uint32_t seq,
                   size_t header, milliseconds timeout) {
    if (!client->Send(port, request)) {
        return "";
    }
    auto deadline = Clock::now() + timeout;
    std::string d;
    while (Clock::now() < deadline) {
        auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
        if (!client->Receive(&d, std::max(left, milliseconds(1)))) {
            return "";
        }
        if (d.size() >= header && GetBe32(d, 8) == seq) {
            return d;
        }
    }
    return "";
}

// Runs count requests on clients threads at once, one request in flight per thread:
// client c asks ask(c, first + c), ask(c, first + c + clients)...
void RunClients(int clients, long first, long count,
                const std::function<void(int client, long index)> &ask) {
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            for (long i = first + c; i < first + count; i += clients) {
                ask(c, i);
            }
        });
    }
    for (std::thread &t : threads) {
        t.join();
    }
}

class Soak : public HttpDaemonTest {
  protected:
    // Prints the ends of the outputs (not all of them: a soak writes megabytes) when the
    // test failed, then ends the daemon, which must end in order.
    void TearDown() override;

    // Starts the stand-in with args and the daemon, and waits until it logged in.
    void StartLoggedIn(const std::vector<std::string> &args);

    ProcStats Sample() const { return ReadProcStats(host_pid_); }
    Snapshot Snap() const;
    // A snapshot taken once the daemon is settled: it holds the same descriptors as
    // kSettleGap before, and none of its sockets is a connection on its way in or out (one
    // whose peer has just closed it, most often a client of this test, is still open on a
    // worker that has not yet run). The last snapshot, not settled, after timeout. Only a
    // settled daemon holds what it keeps for its life and nothing else, so the descriptor
    // counts that are compared come from settled snapshots alone.
    Snapshot SettledSample(milliseconds timeout = seconds(20)) const;
    // Fails the test unless end, like warm, is settled and holds the descriptors of warm
    // with resident memory within the bound; what varies is printed.
    void ExpectSteady(const char *soak, const Snapshot &warm, const Snapshot &end) const;

    // The daemon's answer to a user information request on the service port reports the
    // login.
    bool ServiceReportsLogin(UdpClient *client, uint32_t seq);
    // /user answers status 0 and the registered uid.
    bool ApiReportsLogin();

    pid_t host_pid_ = -1;
};

// The texts one per line, sorted.
std::string Lines(std::vector<std::string> texts) {
    std::sort(texts.begin(), texts.end());
    std::string out;
    for (const std::string &t : texts) {
        out += t + "\n";
    }
    return out;
}

std::string Tail(const std::string &text, int lines) {
    size_t at = text.size();
    for (int n = 0; n <= lines && at != std::string::npos && at > 0; ++n) {
        at = text.rfind('\n', at - 1);
    }
    return at == std::string::npos ? text : text.substr(at + 1);
}

void Soak::TearDown() {
    if (HasFailure()) {
        printf("---- daemon output (end) ----\n%s\n---- stand-in output (end) ----\n%s\n",
               daemon_ != nullptr ? Tail(daemon_->Out(), 150).c_str() : "",
               Tail(TestTempDir::Read(opsim_out_), 60).c_str());
        if (host_pid_ > 0) {
            printf("---- daemon descriptors ----\n%s\n%s", FdKindsText(FdKinds(host_pid_)).c_str(),
                   Lines(FdSockets(host_pid_)).c_str());
        }
        fflush(stdout);
    }
    if (daemon_ == nullptr || daemon_->pid() < 0) {
        return;
    }
    if (daemon_->Running()) {
        std::optional<int> status = daemon_->Terminate(seconds(30));
        EXPECT_TRUE(status.has_value() && WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
            << "the daemon did not end in order: " << (status ? *status : -1);
    }
    std::string err = daemon_->Err();
    for (const char *mark : {"WARNING: ThreadSanitizer", "ERROR: AddressSanitizer",
                             "ERROR: LeakSanitizer", "runtime error:"}) {
        EXPECT_EQ(err.find(mark), std::string::npos) << err;
    }
}

void Soak::StartLoggedIn(const std::vector<std::string> &args) {
    ASSERT_TRUE(StartOpsim(args));
    ASSERT_TRUE(StartDaemon());
    host_pid_ = daemon_->HostPid();
    ASSERT_GT(host_pid_, 0) << "the daemon's process is not visible from here";
    ProcStats s = Sample();
    // The readers are checked against what is known of the daemon.
    ASSERT_TRUE(s.ok);
    EXPECT_EQ(s.threads, kDaemonThreads);
    EXPECT_GT(s.fds, 3);
    EXPECT_GT(s.rss_kb, 0);
}

Snapshot Soak::Snap() const {
    Snapshot s;
    s.fds = FdTable(host_pid_);
    s.stats = Sample();
    s.sockets = FdSockets(host_pid_);
    return s;
}

Snapshot Soak::SettledSample(milliseconds timeout) const {
    const auto deadline = Clock::now() + timeout;
    Snapshot last = Snap();
    for (;;) {
        // The span between the two snapshots compared is what makes the daemon settled:
        // two taken at once would agree on anything.
        std::this_thread::sleep_for(kSettleGap);
        Snapshot next = Snap();
        next.settled = next.stats.ok && next.fds == last.fds &&
                       next.stats.fds == static_cast<int>(next.fds.size()) &&
                       TransientText(next).empty();
        if (next.settled || Clock::now() >= deadline) {
            return next;
        }
        last = std::move(next);
    }
}

void Soak::ExpectSteady(const char *soak, const Snapshot &warm_snap,
                        const Snapshot &end_snap) const {
    const ProcStats &warm = warm_snap.stats;
    const ProcStats &end = end_snap.stats;
    EXPECT_TRUE(end.ok) << soak << ": the daemon's process is gone";
    EXPECT_TRUE(warm_snap.settled) << soak << ": the daemon did not settle after the warm-up:\n"
                                   << Lines(warm_snap.sockets);
    EXPECT_TRUE(end_snap.settled) << soak << ": the daemon did not settle at the end; on the way "
                                  << "in or out:\n"
                                  << TransientText(end_snap);
    std::map<std::string, int> kinds = FdKinds(end_snap.fds);
    EXPECT_EQ(end.fds, warm.fds) << soak;
    EXPECT_EQ(FdKindsText(kinds), FdKindsText(FdKinds(warm_snap.fds)))
        << soak << ": sockets after the warm-up:\n"
        << Lines(warm_snap.sockets) << "at the end:\n"
        << Lines(end_snap.sockets);
    EXPECT_TRUE(!kRssBounded || end.rss_kb <= RssBoundKb(warm.rss_kb))
        << soak << ": resident memory grew from " << warm.rss_kb << " KB to " << end.rss_kb
        << " KB";
    EXPECT_EQ(end.threads, kDaemonThreads) << soak;
    // The test's files by their names alone: its folder is of no interest in a figure.
    std::map<std::string, int> named;
    for (const auto &k : kinds) {
        bool own = k.first.compare(0, daemon_->folder().size(), daemon_->folder()) == 0;
        named[own ? k.first.substr(k.first.rfind('/') + 1) : k.first] += k.second;
    }
    Figure(std::string(soak) + " fds after warm-up " + std::to_string(warm.fds) + ", at the end " +
           std::to_string(end.fds) + " (" + FdKindsText(named) + ")");
    Figure(std::string(soak) + " rss_kb after warm-up " + std::to_string(warm.rss_kb) +
           ", at the end " + std::to_string(end.rss_kb) + " (bound " +
           (kRssBounded ? std::to_string(RssBoundKb(warm.rss_kb)) : "none: a sanitizer build") +
           "), threads " + std::to_string(end.threads));
}

bool Soak::ServiceReportsLogin(UdpClient *client, uint32_t seq) {
    std::string d = AskUdp(client, kServPort, ServRequest(SERV_CMD_USER_INFO, seq), seq,
                           SERV_REQ_HEADER_LEN, seconds(2));
    LocalReply r = ParseServReply(d);
    return r.has_status && r.command == (SERV_CMD_USER_INFO | LOCAL_RESP_FLAG) && r.status == 0 &&
           GetBe64(r.body, 0) == kUid;
}

bool Soak::ApiReportsLogin() {
    HttpAnswer a = AskInHost(&host_, HttpRequest("/user"), 8080, 5000);
    return a.complete && a.status == 200 &&
           a.body.find("<status>0</status>\n<uid>" + std::to_string(kUid) + "</uid>") !=
               std::string::npos;
}

// Prints a series in rows of 25 values.
void FigureSeries(const std::string &name, const std::vector<long> &values) {
    for (size_t from = 0; from < values.size(); from += 25) {
        std::vector<long> row(
            values.begin() + static_cast<long>(from),
            values.begin() + static_cast<long>(std::min(values.size(), from + 25)));
        Figure(name + " [" + std::to_string(from + 1) + "..] " + SeriesText(row));
    }
}

// ---- Restarts ----

TEST_F(Soak, RestartsThroughTheHttpApiKeepDescriptorsAndMemorySteady) {
    const long restarts = SoakSize("QUELM_SOAK_RESTARTS", 40);
    // Ten restarts at least: RSS rises for the first few tens (see RssBoundKb).
    const long warm_up = std::min(restarts, std::max(10L, restarts / 10));
    ASSERT_NO_FATAL_FAILURE(StartLoggedIn({}));
    OutTally out(daemon_->out_path(), {kBegin, kLoginOk, kCleanOk, kInitFailed});
    out.Poll();
    ASSERT_EQ(out.Count(kLoginOk), 1);
    UdpClient serv("127.0.0.1", &host_);
    ASSERT_TRUE(serv.ok());
    uint32_t seq = 0;
    ASSERT_TRUE(ServiceReportsLogin(&serv, ++seq));
    const ProcStats first = SettledSample().stats;

    std::vector<long> fds;
    std::vector<long> rss;
    std::vector<double> ms;
    Snapshot warm;
    auto start = Clock::now();
    for (long i = 1; i <= restarts; ++i) {
        auto t0 = Clock::now();
        HttpAnswer a = AskInHost(&host_, HttpRequest("/restart"));
        ASSERT_EQ(a.status, 200) << "restart " << i;
        ASSERT_EQ(a.body, kXmlHead + "<status>0</status>") << "restart " << i;
        // The answer comes before the teardown: the new context is there and has logged in.
        ASSERT_TRUE(WaitUntil(
            [&] {
                out.Poll();
                return out.Count(kBegin) >= i + 1 && out.LastLine(kLoginOk) > out.LastLine(kBegin);
            },
            seconds(30), milliseconds(20)))
            << "restart " << i << " did not log in again";
        // Serving again: the new HTTP server and the new service port both know the login.
        ASSERT_TRUE(
            WaitUntil([&] { return ApiReportsLogin() && ServiceReportsLogin(&serv, ++seq); },
                      seconds(10), milliseconds(20)))
            << "restart " << i << " logged in but does not serve";
        ms.push_back(SecondsSince(t0) * 1000);
        // The series shows the daemon as it is found; the counts compared are settled.
        Snapshot snap = i == warm_up ? SettledSample() : Snapshot{Sample(), {}, {}, false};
        const ProcStats &s = snap.stats;
        ASSERT_TRUE(s.ok) << "the daemon's process is gone after restart " << i;
        ASSERT_EQ(InnermostPid(host_pid_), daemon_->pid()) << "not the same process";
        EXPECT_EQ(s.threads, kDaemonThreads) << "restart " << i;
        fds.push_back(s.fds);
        rss.push_back(s.rss_kb);
        if (i == warm_up) {
            warm = snap;
            warm.stats.rss_kb = *std::max_element(rss.begin(), rss.end());
        }
    }
    double total = SecondsSince(start);
    out.Poll();
    const Snapshot end = SettledSample();
    ExpectSteady("restarts", warm, end);
    // Each restart in the same process: one teardown, one build, one login each.
    EXPECT_EQ(out.Count(kBegin), restarts + 1);
    EXPECT_EQ(out.Count(kCleanOk), restarts);
    EXPECT_EQ(out.Count(kLoginOk), restarts + 1);
    EXPECT_EQ(out.Count(kInitFailed), 0);
    HttpAnswer pid = AskInHost(&host_, HttpRequest("/getpid"));
    EXPECT_EQ(pid.body, std::to_string(daemon_->pid()));
    EXPECT_TRUE(out.alarms().empty()) << out.alarms().size() << " alarm lines:\n"
                                      << out.AlarmSample();
    EXPECT_EQ(OpsimCount({"opsim: log "}), 0) << "error lines were uploaded";

    Figure("restarts " + std::to_string(restarts) + " in " + Fixed(total) + " s, warm-up " +
           std::to_string(warm_up) + ", each (restart to serving again) min/median/max ms " +
           Spread(ms, 0));
    Figure("restarts logins " + std::to_string(out.Count(kLoginOk)) + ", alarm lines " +
           std::to_string(out.alarms().size()) + ", output " + std::to_string(out.bytes()) +
           " bytes");
    Figure("restarts before the first: fds " + std::to_string(first.fds) + ", rss_kb " +
           std::to_string(first.rss_kb));
    FigureSeries("restarts fds", fds);
    FigureSeries("restarts rss_kb", rss);
}

// ---- Play authorisations ----

const std::string kPlayUrl = "rtsp://198.51.100.9/live/soak?a=1&b=2";
const std::string kPlayUrlXml = "rtsp://198.51.100.9/live/soak?a=1&amp;b=2";
constexpr uint32_t kSeriesId = 7;
constexpr uint32_t kProductId = 5;
constexpr uint32_t kPlayType = 1;
// Media ids of the HTTP requests start here, those of the service port at 1: every request
// reaches the server with an id of its own.
constexpr long kHttpMediaBase = 1000000;

std::string FileId(long mid) {
    return "soak-" + std::to_string(mid);
}

// The service port's play request for media id mid.
std::string ServPlay(long mid, uint32_t seq) {
    std::string fid = FileId(mid);
    fid.resize(32, '\0');
    return ServRequest(SERV_CMD_PLAY_AUTH, seq,
                       Be32(static_cast<uint32_t>(mid)) + Be32(kSeriesId) + fid + Be32(kProductId) +
                           Be32(kPlayType));
}

// Checks one answer of the service port; "" when it is right.
std::string ServPlayProblem(const std::string &d, uint32_t seq) {
    LocalReply r = ParseServReply(d);
    std::string want = Be16(static_cast<uint16_t>(kPlayUrl.size())) + kPlayUrl;
    if (r.length != d.size() || r.command != (SERV_CMD_PLAY_AUTH | LOCAL_RESP_FLAG) ||
        r.sequence != seq || r.version != 1 || !r.has_status || r.status != 0 || r.body != want) {
        return "service port, sequence " + std::to_string(seq) + ": answer " + Hex(d);
    }
    return "";
}

// The /playauth request for media id mid, JSON or XML.
std::string ApiPlayUri(long mid, bool json) {
    return "/playauth?mid=" + std::to_string(mid) + "&sid=" + std::to_string(kSeriesId) +
           "&fid=" + FileId(mid) + "&pid=" + std::to_string(kProductId) +
           "&playtype=" + std::to_string(kPlayType) + (json ? "&output=json&rand=" : "&rand=") +
           std::to_string(mid);
}

std::string ApiPlayProblem(const HttpAnswer &a, long mid, bool json) {
    std::string want = json ? "{\"status\":\"0\",\"return_url\":\"" + kPlayUrl + "\"}"
                            : kXmlHead + "<playauth>\n<status>0</status>\n<return_url>" +
                                  kPlayUrlXml + "</return_url>\n</playauth>";
    std::string type = json ? "application/json" : "text/xml";
    if (!a.complete || a.status != 200 || a.body != want || a.Header("Content-Type") != type) {
        return "/playauth, mid " + std::to_string(mid) + ": " + a.head + a.body;
    }
    return "";
}

TEST_F(Soak, PlayAuthorisationsThroughBothPortsAreAllAnsweredWithThePlayUrl) {
    const long plays = SoakSize("QUELM_SOAK_PLAYS", 1000);
    const long warm_up = std::max(100L, plays / 10);
    constexpr int kClientsPerPort = 2;
    ASSERT_NO_FATAL_FAILURE(StartLoggedIn({"--play-url", kPlayUrl}));

    std::vector<std::unique_ptr<UdpClient>> clients;
    for (int c = 0; c < kClientsPerPort; ++c) {
        clients.push_back(std::make_unique<UdpClient>("127.0.0.1", &host_));
        ASSERT_TRUE(clients.back()->ok());
    }
    Tally udp;
    Tally api;
    std::mutex latency_mu;
    std::vector<double> latency_ms;  // guarded by latency_mu
    auto note_latency = [&](Clock::time_point t0) {
        double v = SecondsSince(t0) * 1000;
        std::lock_guard<std::mutex> lock(latency_mu);
        latency_ms.push_back(v);
    };
    auto ask_udp = [&](int c, long i) {
        long mid = 1 + i;
        auto seq = static_cast<uint32_t>(mid);
        auto t0 = Clock::now();
        std::string d = AskUdp(clients[static_cast<size_t>(c)].get(), kServPort, ServPlay(mid, seq),
                               seq, SERV_REQ_HEADER_LEN, seconds(30));
        note_latency(t0);
        if (d.empty()) {
            udp.Lost("service port, sequence " + std::to_string(seq) + ": no answer");
            return;
        }
        std::string problem = ServPlayProblem(d, seq);
        if (problem.empty()) {
            ++udp.ok;
        } else {
            udp.Wrong(problem);
        }
    };
    auto ask_api = [&](int, long i) {
        long mid = kHttpMediaBase + i;
        bool json = i % 2 == 0;
        auto t0 = Clock::now();
        HttpAnswer a = AskInHost(&host_, HttpRequest(ApiPlayUri(mid, json)), 8080, 30000);
        note_latency(t0);
        if (!a.complete) {
            api.Lost("/playauth, mid " + std::to_string(mid) + ": no answer");
            return;
        }
        std::string problem = ApiPlayProblem(a, mid, json);
        if (problem.empty()) {
            ++api.ok;
        } else {
            api.Wrong(problem);
        }
    };
    // Both ports at once, a few clients on each.
    auto run = [&](long first, long count) {
        std::thread u([&] { RunClients(kClientsPerPort, first, count, ask_udp); });
        std::thread h([&] { RunClients(kClientsPerPort, first, count, ask_api); });
        u.join();
        h.join();
    };

    run(0, warm_up);
    const Snapshot warm = SettledSample();
    std::atomic<bool> done{false};
    std::vector<long> rss_series;
    std::vector<long> fds_series;
    std::thread sampler([&] {
        while (!done.load()) {
            ProcStats s = Sample();
            rss_series.push_back(s.rss_kb);
            fds_series.push_back(s.fds);
            WaitUntil([&] { return done.load(); }, seconds(1), milliseconds(50));
        }
    });
    latency_ms.clear();
    auto start = Clock::now();
    run(warm_up, plays);
    double took = SecondsSince(start);
    done.store(true);
    sampler.join();
    const Snapshot end = SettledSample();

    const long total = warm_up + plays;
    EXPECT_EQ(udp.ok.load(), total) << udp.Problems();
    EXPECT_EQ(api.ok.load(), total) << api.Problems();
    ExpectSteady("plays", warm, end);

    // The server saw every request once, each with its own media id, and accepted it.
    std::string opsim = TestTempDir::Read(opsim_out_);
    std::vector<std::string> requests = LinesWith(opsim, {"opsim: req ", " PLAY_AUTH "});
    std::multiset<long> ids;
    for (const std::string &line : requests) {
        ids.insert(atol(OpsimField(line, "media_id").c_str()));
    }
    std::multiset<long> want;
    for (long i = 0; i < total; ++i) {
        want.insert(1 + i);
        want.insert(kHttpMediaBase + i);
    }
    EXPECT_EQ(requests.size(), static_cast<size_t>(2 * total));
    EXPECT_TRUE(ids == want) << "the media ids that reached the server differ from those asked";
    size_t accepted = LinesWith(opsim, {"opsim: ans ", " PLAY_AUTH_RESP ", " status=0 "}).size();
    EXPECT_EQ(accepted, static_cast<size_t>(2 * total));
    OutTally out(daemon_->out_path(), {"] playauth return 0, return_url: " + kPlayUrl + ".",
                                       "return empty url", kLoginOk});
    out.Poll();
    EXPECT_EQ(out.Count("] playauth return 0, return_url: " + kPlayUrl + "."), 2 * total);
    EXPECT_EQ(out.Count("return empty url"), 0);
    EXPECT_EQ(out.Count(kLoginOk), 1);
    EXPECT_TRUE(out.alarms().empty()) << out.alarms().size() << " alarm lines:\n"
                                      << out.AlarmSample();
    EXPECT_EQ(OpsimCount({"opsim: log "}), 0) << "error lines were uploaded";

    Figure("plays " + std::to_string(plays) + " per port after a warm-up of " +
           std::to_string(warm_up) + " per port, " + std::to_string(kClientsPerPort) +
           " clients per port at once, in " + Fixed(took) + " s (" +
           Fixed(2.0 * static_cast<double>(plays) / took, 0) + " per second)");
    Figure("plays service port answered " + std::to_string(udp.ok.load()) + ", wrong " +
           std::to_string(udp.wrong.load()) + ", lost " + std::to_string(udp.lost.load()));
    Figure("plays /playauth answered " + std::to_string(api.ok.load()) + ", wrong " +
           std::to_string(api.wrong.load()) + ", lost " + std::to_string(api.lost.load()));
    Figure("plays at the server: requests " + std::to_string(requests.size()) + ", accepted " +
           std::to_string(accepted) + ", daemon output " + std::to_string(out.bytes()) + " bytes");
    Figure("plays latency min/median/max ms " + Spread(latency_ms, 1));
    FigureSeries("plays fds (every second)", fds_series);
    FigureSeries("plays rss_kb (every second)", rss_series);
}

// ---- Keep-alives while a player reports ----

// The play-begin answer body the stand-in sends: status 0, server time, public address,
// access log id, and four bytes more. The player gets exactly these bytes back.
const std::string kBeginBodyHex = "000000006553F100CB00710700000FA1534F414B";
const std::string kBeginBody(
    "\x00\x00\x00\x00\x65\x53\xF1\x00\xCB\x00\x71\x07\x00\x00\x0F\xA1"
    "SOAK",
    20);
constexpr auto kReportPeriod = seconds(2);
// A playback lasts this many reports: play begin with a play alive at once, play alives,
// a ping halfway, then the play end just before the next begin (a channel change), so the
// playback is reported alive nearly all the time.
constexpr long kCycleReports = 15;
constexpr auto kSamplePeriod = seconds(15);
// When each keep-alive must arrive at the stand-in, counted from the login or the one
// before: the period of 90 s, within the second of the session's check timer and the
// quarter second this test polls at.
constexpr double kAliveEarliest = 88.0;
constexpr double kAliveLatest = 93.0;

// Checks one answer of the play statistics port to command cmd with sequence seq; "" when
// it is right.
std::string StatProblem(uint32_t cmd, uint32_t seq, const std::string &d) {
    LocalReply r = ParseStatReply(d);
    auto now = static_cast<int64_t>(time(nullptr));
    bool head = r.length == d.size() && r.command == (cmd | LOCAL_RESP_FLAG) && r.sequence == seq &&
                r.version == 1 && std::abs(static_cast<int64_t>(r.stamp) - now) <= 5;
    bool body = false;
    switch (cmd) {
        case STAT_CMD_PLAY_BEGIN:
            body = r.after == kBeginBody;
            break;
        case STAT_CMD_PLAY_END:
        case STAT_CMD_PLAY_ALIVE:
            body = d.size() == 22 && r.status == 0;
            break;
        case STAT_CMD_PING:
            body = d.size() == 34 && r.status == 0 && GetBe32(r.body, 0) == 999 &&
                   GetBe32(r.body, 4) == 11;
            break;
        default:
            break;
    }
    return head && body ? ""
                        : "command " + std::to_string(cmd) + ", sequence " + std::to_string(seq) +
                              ": answer " + Hex(d);
}

TEST_F(Soak, KeepAlivesArriveEvery90SecondsWhileAPlayerReports) {
    const long duration = SoakSize("QUELM_SOAK_ALIVE_SECONDS", 285);
    ASSERT_NO_FATAL_FAILURE(StartLoggedIn({"--play-begin-body", kBeginBodyHex}));
    const auto login = Clock::now();
    UdpClient player("127.0.0.1", &host_);
    ASSERT_TRUE(player.ok());

    // Keep-alives as they reach the stand-in: seconds after the login, and the line.
    std::vector<std::pair<double, std::string>> alives;
    LineFollower opsim(opsim_out_);
    auto follow_opsim = [&] {
        for (const std::string &line : opsim.NewLines()) {
            if (line.find("opsim: req ") != std::string::npos &&
                line.find(" ALIVE ") != std::string::npos) {
                alives.emplace_back(SecondsSince(login), line);
            }
        }
    };

    std::map<uint32_t, Tally> answers;                       // by command
    std::map<uint32_t, std::multiset<std::string>> reports;  // bodies sent, hex, by command
    uint32_t seq = 0;
    auto report = [&](uint32_t cmd, const std::string &body) {
        uint32_t s = ++seq;
        reports[cmd].insert(Hex(body));
        std::string d = AskUdp(&player, kStatPort, StatRequest(cmd, s, body), s,
                               STAT_REQ_HEADER_LEN, seconds(30));
        if (d.empty()) {
            answers[cmd].Lost("command " + std::to_string(cmd) + ", sequence " + std::to_string(s) +
                              ": no answer");
            return;
        }
        std::string problem = StatProblem(cmd, s, d);
        if (problem.empty()) {
            ++answers[cmd].ok;
        } else {
            answers[cmd].Wrong(problem);
        }
    };

    std::vector<long> fds_series;
    std::vector<long> rss_series;
    Snapshot warm;
    long cycle = -1;
    auto next_sample = login;
    for (long k = 0; SecondsSince(login) < static_cast<double>(duration); ++k) {
        // The player's steady pace; the stand-in's output is followed meanwhile.
        auto next = login + k * kReportPeriod;
        while (Clock::now() < next) {
            follow_opsim();
            std::this_thread::sleep_for(
                std::min<Clock::duration>(milliseconds(250), next - Clock::now()));
        }
        long p = k % kCycleReports;
        if (p == 0) {
            if (cycle >= 0) {
                report(STAT_CMD_PLAY_END, "end-" + std::to_string(cycle));
            }
            ++cycle;
            report(STAT_CMD_PLAY_BEGIN, "begin-" + std::to_string(cycle));
            report(STAT_CMD_PLAY_ALIVE, "alive-" + std::to_string(cycle) + "-0");
        } else if (p == kCycleReports / 2) {
            report(STAT_CMD_PING, "");
        } else {
            report(STAT_CMD_PLAY_ALIVE, "alive-" + std::to_string(cycle) + "-" + std::to_string(p));
        }
        if (Clock::now() >= next_sample) {
            // The first playback has ended and the next begun: the warm-up.
            bool warm_now = warm.stats.fds < 0 && cycle >= 1;
            Snapshot snap = warm_now ? SettledSample() : Snapshot{Sample(), {}, {}, false};
            const ProcStats &s = snap.stats;
            fds_series.push_back(s.fds);
            rss_series.push_back(s.rss_kb);
            if (warm_now) {
                warm = snap;
            }
            next_sample += kSamplePeriod;
        }
    }
    report(STAT_CMD_PLAY_END, "end-" + std::to_string(cycle));
    const double soaked = SecondsSince(login);
    follow_opsim();
    ASSERT_GE(warm.stats.fds, 0) << "the soak is too short for a warm-up";
    const Snapshot end = SettledSample();

    // Every report answered as it should be.
    long sent = 0;
    for (auto &r : reports) {
        sent += static_cast<long>(r.second.size());
        Tally &t = answers[r.first];
        EXPECT_EQ(t.ok.load(), static_cast<long>(r.second.size())) << "command " << r.first << ":\n"
                                                                   << t.Problems();
    }
    // Every keep-alive on time, none missing at the end.
    ASSERT_FALSE(alives.empty()) << "no keep-alive reached the stand-in";
    std::vector<double> gaps;
    double previous = 0;
    int carried = 0;
    for (const auto &a : alives) {
        gaps.push_back(a.first - previous);
        EXPECT_GE(a.first - previous, kAliveEarliest) << "keep-alive at " << a.first << " s";
        EXPECT_LE(a.first - previous, kAliveLatest) << "keep-alive at " << a.first << " s";
        previous = a.first;
        // A keep-alive carries the player's last play alive report, whole, while the
        // playback is reported alive, and nothing otherwise.
        std::string status = OpsimField(a.second, "play_status");
        std::string data = OpsimField(a.second, "data");
        if (status == "1") {
            ++carried;
            EXPECT_EQ(reports[STAT_CMD_PLAY_ALIVE].count(data), 1u) << a.second;
        } else {
            EXPECT_EQ(status, "0") << a.second;
            EXPECT_EQ(OpsimField(a.second, "data_len"), "0") << a.second;
        }
    }
    EXPECT_LT(soaked - previous, kAliveLatest) << "a keep-alive is missing at the end";
    EXPECT_GE(carried, 1) << "no keep-alive carried the player's report";
    std::string opsim_out = TestTempDir::Read(opsim_out_);
    size_t alive_ok = LinesWith(opsim_out, {"opsim: ans ", " ALIVE_RESP ", " status=0 "}).size();
    EXPECT_EQ(alive_ok, alives.size());
    // Play begins and ends reached the server at once, each report once.
    for (uint32_t cmd : {STAT_CMD_PLAY_BEGIN, STAT_CMD_PLAY_END}) {
        std::multiset<std::string> forwarded;
        const char *name = cmd == STAT_CMD_PLAY_BEGIN ? " PLAY_BEGIN " : " PLAY_END ";
        for (const std::string &line : LinesWith(opsim_out, {"opsim: req ", name})) {
            forwarded.insert(OpsimField(line, "data"));
        }
        EXPECT_TRUE(forwarded == reports[cmd])
            << name << forwarded.size() << " forwarded of " << reports[cmd].size();
    }
    OutTally out(daemon_->out_path(),
                 {"] alive response ok.", "alive mode: ", "Unexpected Exit", kLoginOk, kBegin});
    out.Poll();
    EXPECT_EQ(out.Count("] alive response ok."), static_cast<int>(alives.size()));
    EXPECT_EQ(out.Count("alive mode: "), 0);
    EXPECT_EQ(out.Count("Unexpected Exit"), 0);
    EXPECT_EQ(out.Count(kLoginOk), 1);
    EXPECT_EQ(out.Count(kBegin), 1);
    EXPECT_TRUE(out.alarms().empty()) << out.alarms().size() << " alarm lines:\n"
                                      << out.AlarmSample();
    EXPECT_EQ(OpsimCount({"opsim: log "}), 0) << "error lines were uploaded";
    ExpectSteady("alive", warm, end);

    Figure("alive logged in for " + Fixed(soaked) + " s: keep-alives " +
           std::to_string(alives.size()) + " (answered " + std::to_string(alive_ok) +
           "), carrying a play report " + std::to_string(carried) + ", gaps min/median/max s " +
           Spread(gaps, 2));
    std::string answered;
    for (auto &a : answers) {
        answered += " " + std::to_string(a.first) + ":" + std::to_string(a.second.ok.load()) + "/" +
                    std::to_string(reports[a.first].size()) + " (lost " +
                    std::to_string(a.second.lost.load()) + ")";
    }
    Figure("alive player reports sent " + std::to_string(sent) + " in " +
           std::to_string(cycle + 1) + " playbacks, answered by command" + answered);
    Figure("alive daemon output " + std::to_string(out.bytes()) + " bytes, alarm lines " +
           std::to_string(out.alarms().size()));
    FigureSeries("alive fds (every 15 s)", fds_series);
    FigureSeries("alive rss_kb (every 15 s)", rss_series);
}

// ---- Restarts while clients ask for plays ----

// How long a service-port client of the busy soak waits for an answer before it sends its
// next request (a late answer is still taken while a later request waits), and how long it
// waits at the end for the answers still due; how long an HTTP client waits for an answer.
constexpr auto kBusyUdpWait = milliseconds(300);
constexpr auto kBusyUdpDrain = seconds(3);
constexpr int kBusyApiWaitMs = 15000;

// A request of the busy soak that did not get its right answer.
struct Miss {
    enum Kind { kFailed, kWrong, kUnanswered, kRefused, kClosed, kSilent };
    Kind kind;
    Clock::time_point from;  // the request was sent (or its connection begun)
    Clock::time_point to;    // its answer came, or the client gave up
    std::string what;
    long mid;  // its media id, 0 when not known
};

const char *KindName(Miss::Kind k) {
    switch (k) {
        case Miss::kFailed:
            return "answered as failed";
        case Miss::kWrong:
            return "answered wrong";
        case Miss::kUnanswered:
            return "unanswered";
        case Miss::kRefused:
            return "connection refused";
        case Miss::kClosed:
            return "closed without an answer";
        case Miss::kSilent:
            return "never answered, connection left open";
    }
    return "?";
}

std::string Ms(Clock::time_point t, Clock::time_point origin) {
    return Fixed(std::chrono::duration<double, std::milli>(t - origin).count(), 0);
}

// What the clients of one port counted; any thread.
struct BusyTally {
    std::atomic<long> right{0};
    std::mutex mu;
    std::vector<Miss> misses;  // guarded by mu

    void Add(Miss::Kind kind, Clock::time_point from, Clock::time_point to, const std::string &what,
             long mid = 0) {
        std::lock_guard<std::mutex> lock(mu);
        misses.push_back({kind, from, to, what, mid});
    }
    long Count(Miss::Kind kind) {
        std::lock_guard<std::mutex> lock(mu);
        return std::count_if(misses.begin(), misses.end(),
                             [&](const Miss &m) { return m.kind == kind; });
    }
};

// From sending /restart until the new context served both ports again.
struct RestartWindow {
    Clock::time_point from;
    Clock::time_point to;
};

bool DuringARestart(const Miss &m, const std::vector<RestartWindow> &windows) {
    for (const RestartWindow &w : windows) {
        if (m.from <= w.to && m.to >= w.from) {
            return true;
        }
    }
    return false;
}

// A request may go without its right answer only when a restart took the context it
// reached away: it is answered as failed, or it is lost with the context (a datagram the
// old port never read, a connection the old server closed, a connection refused while no
// server listened). Outside the restarts every request is answered right, and nothing is
// ever answered wrong (a success without the URL, say) or left without an answer on an
// open connection. The problems, timed in ms from the start of the soak; a wrong answer
// with what the daemon and the stand-in logged of its media id (daemon and opsim: their
// outputs).
std::string BusyProblems(const char *port, BusyTally *t, const std::vector<RestartWindow> &windows,
                         Clock::time_point origin, const std::string &daemon,
                         const std::string &opsim, long *outside) {
    std::lock_guard<std::mutex> lock(t->mu);
    std::string out;
    *outside = 0;
    int shown = 0;
    for (const Miss &m : t->misses) {
        bool excused = (m.kind == Miss::kFailed || m.kind == Miss::kUnanswered ||
                        m.kind == Miss::kRefused || m.kind == Miss::kClosed) &&
                       DuringARestart(m, windows);
        if (excused) {
            continue;
        }
        ++*outside;
        if (shown++ >= 10) {
            continue;
        }
        out += std::string(port) + ", " + KindName(m.kind) + " (" + Ms(m.from, origin) + " to " +
               Ms(m.to, origin) + " ms): " + m.what + "\n";
        if (m.kind == Miss::kWrong && m.mid != 0) {
            std::string id = std::to_string(m.mid);
            // The request's line and what followed it (other workers' lines among them).
            size_t at = daemon.find("playauth mid: " + id + ",");
            if (at != std::string::npos) {
                at = daemon.rfind('\n', at);
                at = at == std::string::npos ? 0 : at + 1;
            }
            for (int n = 0; n < 16 && at < daemon.size(); ++n) {
                size_t nl = std::min(daemon.find('\n', at), daemon.size());
                out += "  daemon: " + daemon.substr(at, nl - at) + "\n";
                at = nl + 1;
            }
            for (const std::string &line : LinesWith(opsim, {" media_id=" + id + " "})) {
                out += "  stand-in: " + line + "\n";
            }
        }
    }
    return out;
}

// Sizes of the figures of one port: "right R, as failed F, ...", each miss kind seen.
std::string BusyCounts(BusyTally *t, std::initializer_list<Miss::Kind> kinds) {
    std::string out = "right " + std::to_string(t->right.load());
    for (Miss::Kind k : kinds) {
        out += std::string(", ") + KindName(k) + " " + std::to_string(t->Count(k));
    }
    return out;
}

// Restarts through /restart while two service-port clients and three /playauth clients ask
// for plays without pause, each request a media id of its own: the requests that meet a
// teardown are answered as failed or go with the context (BusyProblems), none is answered
// wrong, and no connection is left open; after one more restart without the load the
// daemon holds the descriptors it held after its first login.
TEST_F(Soak, RestartsWhileClientsAskForPlaysAnswerEachRightOrAsFailed) {
    const long restarts = SoakSize("QUELM_SOAK_BUSY_RESTARTS", 40);
    constexpr int kUdpClients = 2;
    constexpr int kApiClients = 3;
    ASSERT_NO_FATAL_FAILURE(StartLoggedIn({"--play-url", kPlayUrl}));
    OutTally out(daemon_->out_path(), {kBegin, kLoginOk, kInitFailed});
    // The descriptors are compared with those of a context that has served no request,
    // before the load and after one last restart without it; memory with the highest
    // sample under the load during the first restarts.
    const Snapshot before = SettledSample();
    const auto origin = Clock::now();
    std::atomic<bool> stop{false};
    BusyTally udp;
    BusyTally api;
    const std::string failed_xml =
        kXmlHead + "<playauth>\n<status>3</status>\n<return_url></return_url>\n</playauth>";
    std::vector<std::thread> threads;
    for (int c = 0; c < kUdpClients; ++c) {
        threads.emplace_back([&, c] {
            UdpClient client("127.0.0.1", &host_);
            // Requests sent and not answered yet, by sequence number: when each was sent.
            std::map<uint32_t, Clock::time_point> pending;
            auto take = [&](const std::string &d) {
                auto now = Clock::now();
                uint32_t seq = d.size() >= SERV_REQ_HEADER_LEN ? GetBe32(d, 8) : 0;
                auto it = pending.find(seq);
                if (it == pending.end()) {
                    udp.Add(Miss::kWrong, now, now, "an answer to no request: " + Hex(d));
                    return;
                }
                LocalReply r = ParseServReply(d);
                if (ServPlayProblem(d, seq).empty()) {
                    ++udp.right;
                } else if (r.length == d.size() && r.status == 3 && r.body == Be16(0)) {
                    udp.Add(Miss::kFailed, it->second, now, "sequence " + std::to_string(seq));
                } else {
                    udp.Add(Miss::kWrong, it->second, now, ServPlayProblem(d, seq), seq);
                }
                pending.erase(it);
            };
            for (long i = 0; !stop.load(); ++i) {
                long mid = 1 + c * 10000000L + i;
                auto seq = static_cast<uint32_t>(mid);
                auto sent = Clock::now();
                if (!client.Send(kServPort, ServPlay(mid, seq))) {
                    udp.Add(Miss::kUnanswered, sent, Clock::now(), "not sent");
                    continue;
                }
                pending[seq] = sent;
                // A short wait: a request sent while the port is down between two contexts
                // is gone, and the next one should reach the new port at once. An answer
                // that comes later is taken while a later request waits.
                auto deadline = sent + kBusyUdpWait;
                std::string d;
                while (pending.count(seq) != 0 && Clock::now() < deadline) {
                    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
                    if (client.Receive(&d, std::max(left, milliseconds(1)))) {
                        take(d);
                    }
                }
            }
            std::string d;
            while (!pending.empty() && client.Receive(&d, kBusyUdpDrain)) {
                take(d);
            }
            for (const auto &p : pending) {
                udp.Add(Miss::kUnanswered, p.second, p.second + kBusyUdpWait,
                        "sequence " + std::to_string(p.first));
            }
        });
    }
    for (int c = 0; c < kApiClients; ++c) {
        threads.emplace_back([&, c] {
            for (long i = 0; !stop.load(); ++i) {
                long mid = kHttpMediaBase + c * 10000000L + i;
                std::string what = "mid " + std::to_string(mid);
                auto begun = Clock::now();
                int fd = ConnectInHost(&host_, 8080);
                if (fd < 0) {
                    // While the API is down the client tries again every few milliseconds,
                    // so that it is among the first to reach the new context.
                    api.Add(Miss::kRefused, begun, Clock::now(), what);
                    WaitUntil([&] { return stop.load(); }, milliseconds(2));
                    continue;
                }
                std::string request = HttpRequest(ApiPlayUri(mid, false));
                HttpAnswer a;
                if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
                    static_cast<ssize_t>(request.size())) {
                    a = ReadAnswer(fd, kBusyApiWaitMs);
                }
                // Without a whole answer: did the daemon close the connection (end of
                // stream or reset waiting), or leave it open?
                bool open = !a.complete && StaysQuiet(fd, 0);
                close(fd);
                auto now = Clock::now();
                if (a.complete && ApiPlayProblem(a, mid, false).empty()) {
                    ++api.right;
                } else if (a.complete && a.status == 200 && a.body == failed_xml) {
                    api.Add(Miss::kFailed, begun, now, what);
                } else if (a.complete) {
                    api.Add(Miss::kWrong, begun, now, ApiPlayProblem(a, mid, false), mid);
                } else {
                    api.Add(open ? Miss::kSilent : Miss::kClosed, begun, now,
                            what + (a.head.empty() ? "" : ", part of an answer: " + a.head));
                }
            }
        });
    }
    UdpClient serv("127.0.0.1", &host_);
    uint32_t seq = 0;
    std::vector<double> ms;
    std::vector<RestartWindow> windows;  // written here, read once the clients are joined
    const long warm_up = std::max(1L, restarts / 5);
    long warm_rss = -1;
    for (long i = 1; i <= restarts; ++i) {
        auto t0 = Clock::now();
        windows.push_back({t0, Clock::time_point::max()});
        HttpAnswer a = AskInHost(&host_, HttpRequest("/restart"));
        EXPECT_EQ(a.body, kXmlHead + "<status>0</status>") << "restart " << i;
        // The new context is there, and has logged in (once or more) since it began.
        bool back = WaitUntil(
            [&] {
                out.Poll();
                return out.Count(kBegin) >= i + 1 && out.LastLine(kLoginOk) > out.LastLine(kBegin);
            },
            seconds(30), milliseconds(20));
        EXPECT_TRUE(back) << "restart " << i << " did not log in again";
        bool serving =
            back &&
            WaitUntil([&] { return ApiReportsLogin() && ServiceReportsLogin(&serv, ++seq); },
                      seconds(10), milliseconds(20));
        EXPECT_TRUE(serving) << "restart " << i << " does not serve";
        if (!serving) {
            break;
        }
        windows.back().to = Clock::now();
        ms.push_back(SecondsSince(t0) * 1000);
        if (i <= warm_up) {
            warm_rss = std::max(warm_rss, Sample().rss_kb);
        }
    }
    const double took = SecondsSince(origin);
    stop.store(true);
    for (std::thread &t : threads) {
        t.join();
    }
    // One more restart without load: what a context holds for its life (the log upload
    // socket, made with the first error line) goes with it, what was leaked stays.
    HttpAnswer quiet = AskInHost(&host_, HttpRequest("/restart"));
    EXPECT_EQ(quiet.status, 200);
    EXPECT_TRUE(WaitUntil(
        [&] {
            out.Poll();
            return out.Count(kBegin) >= restarts + 2 &&
                   out.LastLine(kLoginOk) > out.LastLine(kBegin) && ApiReportsLogin();
        },
        seconds(30), milliseconds(20)))
        << "the last restart did not log in again";
    const Snapshot end = SettledSample();

    long udp_outside = 0;
    long api_outside = 0;
    const std::string daemon_out = daemon_->Out();
    const std::string opsim_out = TestTempDir::Read(opsim_out_);
    std::string problems =
        BusyProblems("service port", &udp, windows, origin, daemon_out, opsim_out, &udp_outside) +
        BusyProblems("/playauth", &api, windows, origin, daemon_out, opsim_out, &api_outside);
    EXPECT_EQ(udp_outside + api_outside, 0) << problems;
    EXPECT_EQ(udp.Count(Miss::kWrong) + api.Count(Miss::kWrong), 0);
    EXPECT_EQ(api.Count(Miss::kSilent), 0);
    EXPECT_GT(udp.right.load(), 0);
    EXPECT_GT(api.right.load(), 0);
    EXPECT_EQ(out.Count(kInitFailed), 0);
    Snapshot warm = before;
    warm.stats.rss_kb = warm_rss;
    ExpectSteady("busy", warm, end);
    Figure("busy restarts " + std::to_string(ms.size()) + " of " + std::to_string(restarts) +
           " in " + Fixed(took) + " s, each (restart to serving again) min/median/max ms " +
           Spread(ms, 0) + ", logins " + std::to_string(out.Count(kLoginOk)));
    Figure("busy service port (" + std::to_string(kUdpClients) + " clients) " +
           BusyCounts(&udp, {Miss::kFailed, Miss::kWrong, Miss::kUnanswered}) +
           "; outside the restarts " + std::to_string(udp_outside));
    Figure("busy /playauth (" + std::to_string(kApiClients) + " clients) " +
           BusyCounts(&api,
                      {Miss::kFailed, Miss::kWrong, Miss::kClosed, Miss::kSilent, Miss::kRefused}) +
           "; outside the restarts " + std::to_string(api_outside));
    Figure("busy alarm lines " + std::to_string(out.alarms().size()));
}

}  // namespace

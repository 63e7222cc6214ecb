#include "tests/support/sess_daemon.h"

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace {

// A last line still without its newline is returned as well, so a caller reading live output can
// see a line half written.
std::vector<std::string> Lines(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        out.push_back(line);
    }
    return out;
}

// The parts may stand in any order and may overlap. An empty list matches every line.
bool HoldsAll(const std::string &line, const std::vector<std::string> &parts) {
    for (const std::string &p : parts) {
        if (line.find(p) == std::string::npos) {
            return false;
        }
    }
    return true;
}

// Seconds of the day from a daemon line "Y-M-D h:m:s LEVEL ...", -1 when it has none.
int LineSeconds(const std::string &line) {
    int y, mo, d, h, mi, s;
    if (sscanf(line.c_str(), "%d-%d-%d %d:%d:%d", &y, &mo, &d, &h, &mi, &s) != 6) {
        return -1;
    }
    // The date fields only prove the line's shape and are dropped: 01:02:03 gives 3600 + 120 + 3 =
    // 3723.
    return h * 3600 + mi * 60 + s;
}

// Host process id of the process in host whose executable is exe, -1 when there is none.
pid_t HostPidOf(const NetnsHost &host, const std::string &exe) {
    for (pid_t pid : host.HostPids()) {
        char target[4096];
        std::string link = "/proc/" + std::to_string(pid) + "/exe";
        ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
        // A process that has ended or whose link cannot be read is passed over. The comparison is
        // on the whole path, so exe must be spelled as the kernel resolves it.
        if (n > 0 && std::string(target, static_cast<size_t>(n)) == exe) {
            return pid;
        }
    }
    return -1;
}

}  // namespace

std::string SessOpsimPath() {
    return std::string(QUELM_BUILD_DIR) + "/quelm-opsim";
}

void SessDaemonTest::TearDown() {
    // A daemon that ended earlier skips the exit status check, but its standard error is still
    // searched below.
    if (daemon_ != nullptr && daemon_->Running()) {
        // SIGTERM tears the context down in order; the daemon ends with 0, and a sanitizer
        // build that found a fault (or a leak at exit) says so on standard error.
        std::optional<int> status = daemon_->Terminate(std::chrono::seconds(20));
        // A missing status, an end by signal and a non-zero exit code each fail here.
        EXPECT_TRUE(status.has_value() && WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
            << "daemon exit status " << (status ? *status : -1);
    }
    if (daemon_ != nullptr) {
        std::string err = daemon_->Err();
        EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
        EXPECT_EQ(err.find("runtime error"), std::string::npos) << err;
    }
    // Placed after the checks above so that a failure found by them prints the logs too, and
    // before the resets because Dump still reads from daemon_.
    if (HasFailure()) {
        printf("%s\n", Dump().c_str());
    }
    // The client and the daemon object were both built with a pointer to host_, so they go before
    // it stops.
    port_client_.reset();
    daemon_.reset();
    host_.Stop();
}

bool SessDaemonTest::StartOpsim(const std::vector<std::string> &args) {
    NetnsSpawnOptions o;
    o.argv = {SessOpsimPath()};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    std::string out = host_.work_dir() + "/opsim" + std::to_string(opsim_out_.size()) + ".out";
    o.out_path = out;
    o.err_path = out;
    if (host_.Spawn(o).pid < 0) {
        ADD_FAILURE() << "cannot start the stand-in: " << host_.error();
        return false;
    }
    opsim_out_.push_back(out);
    if (!WaitForText(out, "opsim: ready", std::chrono::seconds(10))) {
        ADD_FAILURE() << "the stand-in did not get ready: " << TestTempDir::Read(out);
        return false;
    }
    return true;
}

bool SessDaemonTest::StartDaemon(const std::string &conf) {
    // Replaces any earlier daemon object. The new one is kept even when installing or starting
    // fails, so its error text can be read here and its output in TearDown.
    daemon_ = std::make_unique<DaemonHost>(&host_);
    if (!daemon_->Install(conf) || !daemon_->Start()) {
        ADD_FAILURE() << "cannot start the daemon: " << daemon_->error();
        return false;
    }
    return true;
}

bool SessDaemonTest::Sh(const std::string &script) {
    NetnsRunResult r = host_.Shell(script);
    if (!r.Exited() || r.ExitCode() != 0) {
        ADD_FAILURE() << script << ": " << r.out << r.err;
        return false;
    }
    return true;
}

bool SessDaemonTest::Blackhole(const std::string &address) {
    // "replace" works whether or not the neighbour entry exists, so the call can be repeated for
    // one address. "permanent" keeps the kernel from ageing the entry out.
    return Sh("ip neigh replace " + address + " lladdr 02:00:00:00:00:20 dev eth0 nud permanent");
}

std::vector<std::string> SessDaemonTest::OpsimLines(size_t n) const {
    // An index that was not started reads as no output, so counts are 0 and a wait for a line runs
    // into its timeout.
    if (n >= opsim_out_.size()) {
        return {};
    }
    return Lines(TestTempDir::Read(opsim_out_[n]));
}

int SessDaemonTest::OpsimCount(const std::vector<std::string> &parts, size_t n) const {
    int count = 0;
    for (const std::string &l : OpsimLines(n)) {
        count += HoldsAll(l, parts) ? 1 : 0;
    }
    return count;
}

bool SessDaemonTest::WaitOpsim(const std::vector<std::string> &parts,
                               std::chrono::milliseconds timeout, int count, size_t n) const {
    // More lines than asked for also satisfy the wait. A test that needs an exact number has to
    // check OpsimCount afterwards.
    return WaitUntil([&] { return OpsimCount(parts, n) >= count; }, timeout);
}

int SessDaemonTest::OutCount(const std::string &text) const {
    if (daemon_ == nullptr) {
        return 0;
    }
    return CountLogged(daemon_->Out(), text);
}

bool SessDaemonTest::WaitOut(const std::string &text, std::chrono::milliseconds timeout,
                             int count) const {
    return WaitUntil([&] { return OutCount(text) >= count; }, timeout);
}

int SessDaemonTest::SecondsBetween(const std::string &a, const std::string &b, int nth_b) const {
    if (daemon_ == nullptr) {
        return -1;
    }
    int ta = -1;
    int tb = -1;
    int seen_b = 0;
    // ta comes from the first line with a that has a readable time stamp, tb from the nth_b-th
    // line with b. Lines with b are counted from the start of the output, including those before
    // a, so the result is negative when that line came first. Stamps 10:00:05 and 10:00:12 give 7.
    for (const std::string &l : Lines(daemon_->Out())) {
        if (ta < 0 && l.find(a) != std::string::npos) {
            ta = LineSeconds(l);
        }
        if (l.find(b) != std::string::npos && ++seen_b == nth_b) {
            tb = LineSeconds(l);
        }
    }
    return ta < 0 || tb < 0 ? -1 : tb - ta;
}

std::string SessDaemonTest::Dump() const {
    std::string s;
    for (size_t i = 0; i < opsim_out_.size(); ++i) {
        s += "--- stand-in " + std::to_string(i) + ":\n" + TestTempDir::Read(opsim_out_[i]);
    }
    if (daemon_ != nullptr) {
        std::string out = daemon_->Out();
        // Keeps the last 60000 bytes, those nearest the failure, so the text may begin in the
        // middle of a line. The daemon's standard error is not cut.
        if (out.size() > 60000) {
            out = out.substr(out.size() - 60000);
        }
        s += "--- daemon:\n" + out + daemon_->Err();
    }
    return s;
}

bool SessDaemonTest::AskServicePort(const std::string &request, LocalReply *reply,
                                    std::chrono::milliseconds timeout) {
    // The client is kept for later calls. The reply is not matched to the request here;
    // AskServiceCommand does that by command and sequence.
    if (port_client_ == nullptr) {
        port_client_ = std::make_unique<UdpClient>("127.0.0.1", &host_);
    }
    if (!port_client_->ok()) {
        ADD_FAILURE() << "no client socket in the namespace";
        return false;
    }
    constexpr uint16_t kServicePort = 3558;
    auto until = std::chrono::steady_clock::now() + timeout;
    // The deadline is checked only between rounds, so the last one can overrun it by its 500 ms
    // receive. With 5 s and no answer, that makes about ten sends.
    while (std::chrono::steady_clock::now() < until) {
        std::string answer;
        if (port_client_->Send(kServicePort, request) &&
            port_client_->Receive(&answer, std::chrono::milliseconds(500))) {
            *reply = ParseServReply(answer);
            return true;
        }
    }
    return false;
}

LocalReply SessDaemonTest::AskServiceCommand(uint32_t command, uint32_t sequence) {
    LocalReply reply;
    if (!AskServicePort(ServRequest(command, sequence), &reply, std::chrono::seconds(5))) {
        ADD_FAILURE() << "the service port did not answer command " << command;
        // The failure is already recorded, and the caller's own checks go on with an unfilled
        // reply.
        return reply;
    }
    // An answer repeats the command with the top bit set: command 2 comes back as 0x80000002.
    EXPECT_EQ(reply.command, command | 0x80000000u);
    EXPECT_EQ(reply.sequence, sequence);
    return reply;
}

void SessDaemonTest::ExpectServicePortServes() {
    constexpr uint32_t kModuleInfo = 1;
    EXPECT_EQ(AskServiceCommand(kModuleInfo, 77).status, 0u);
}

void SessDaemonTest::ExpectUserInfo(uint64_t uid) {
    constexpr uint32_t kUserInfo = 2;
    LocalReply user = AskServiceCommand(kUserInfo, 78);
    EXPECT_EQ(user.status, 0u);
    EXPECT_EQ(GetBe64(user.body, 0), uid);
}

int SessDaemonTest::WholeAnswers(const std::string &name, size_t n) const {
    int count = 0;
    for (const std::string &l : OpsimLines(n)) {
        bool answer = l.compare(0, 11, "opsim: ans ") == 0 && l.find(name) != std::string::npos &&
                      l.find(" status=0") != std::string::npos;
        bool broken = false;
        for (const char *kind : {"fault=garbage", "fault=badbody", "fault=short", "fault=biglen",
                                 "fault=edges", "fault=cmd", "fault=longepg"}) {
            broken = broken || l.find(kind) != std::string::npos;
        }
        count += answer && !broken ? 1 : 0;
    }
    return count;
}

void SessDaemonTest::ReportRecovery(const std::string &what, double seconds, int bound_s) {
    int fds = DaemonFds();
    long rss = DaemonRssKb();
    RecordProperty("recovery_ms", static_cast<int>(seconds * 1000));
    RecordProperty("bound_s", bound_s);
    RecordProperty("daemon_fds", fds);
    RecordProperty("daemon_rss_kb", static_cast<int>(rss));
    // The daemon's first start prints the begin line too, so three such lines mean two restarts.
    // Passing bound_s is only reported here; it fails nothing.
    printf(
        "fault %s: recovered %.2f s after it struck (bound %d s), %d restart(s), "
        "%d fds, %ld kB resident\n",
        what.c_str(), seconds, bound_s, OutCount("quelmauth daemon begin.") - 1, fds, rss);
    fflush(stdout);
}

int SessDaemonTest::DaemonFds() const {
    // The pid is looked up on each call, so a daemon process that has been replaced is still
    // found. A result of -1 means it could not be read, as distinct from a count of 0.
    pid_t pid = daemon_ != nullptr ? HostPidOf(host_, daemon_->exe()) : -1;
    DIR *dir = pid > 0 ? opendir(("/proc/" + std::to_string(pid) + "/fd").c_str()) : nullptr;
    if (dir == nullptr) {
        return -1;
    }
    int count = 0;
    while (struct dirent *e = readdir(dir)) {
        count += e->d_name[0] != '.' ? 1 : 0;
    }
    closedir(dir);
    return count;
}

long SessDaemonTest::DaemonRssKb() const {
    pid_t pid = daemon_ != nullptr ? HostPidOf(host_, daemon_->exe()) : -1;
    std::ifstream status(pid > 0 ? "/proc/" + std::to_string(pid) + "/status" : "");
    std::string line;
    while (std::getline(status, line)) {
        long kb = 0;
        // A blank in the format matches any run of spaces or tabs, which covers the kernel's
        // padding before the number.
        if (sscanf(line.c_str(), "VmRSS: %ld kB", &kb) == 1) {
            return kb;
        }
    }
    return -1;
}

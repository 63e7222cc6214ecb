#include "tests/support/sess_daemon.h"

#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <sstream>

namespace {

std::vector<std::string> Lines(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        out.push_back(line);
    }
    return out;
}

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
    return h * 3600 + mi * 60 + s;
}

}  // namespace

std::string SessOpsimPath() {
    return std::string(QUELM_BUILD_DIR) + "/quelm-opsim";
}

void SessDaemonTest::TearDown() {
    if (daemon_ != nullptr && daemon_->Running()) {
        // SIGTERM tears the context down in order; the daemon ends with 0, and a sanitizer
        // build that found a fault (or a leak at exit) says so on standard error.
        std::optional<int> status = daemon_->Terminate(std::chrono::seconds(20));
        EXPECT_TRUE(status.has_value() && WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
            << "daemon exit status " << (status ? *status : -1);
    }
    if (daemon_ != nullptr) {
        std::string err = daemon_->Err();
        EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
        EXPECT_EQ(err.find("runtime error"), std::string::npos) << err;
    }
    if (HasFailure()) {
        printf("%s\n", Dump().c_str());
    }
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
    return Sh("ip neigh replace " + address + " lladdr 02:00:00:00:00:20 dev eth0 nud permanent");
}

int SessDaemonTest::OpsimCount(const std::vector<std::string> &parts, size_t n) const {
    if (n >= opsim_out_.size()) {
        return 0;
    }
    int count = 0;
    for (const std::string &l : Lines(TestTempDir::Read(opsim_out_[n]))) {
        count += HoldsAll(l, parts) ? 1 : 0;
    }
    return count;
}

bool SessDaemonTest::WaitOpsim(const std::vector<std::string> &parts,
                               std::chrono::milliseconds timeout, int count, size_t n) const {
    return WaitUntil([&] { return OpsimCount(parts, n) >= count; }, timeout);
}

int SessDaemonTest::OutCount(const std::string &text) const {
    if (daemon_ == nullptr) {
        return 0;
    }
    int count = 0;
    for (const std::string &l : Lines(daemon_->Out())) {
        count += l.find(text) != std::string::npos ? 1 : 0;
    }
    return count;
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
        if (out.size() > 60000) {
            out = out.substr(out.size() - 60000);
        }
        s += "--- daemon:\n" + out + daemon_->Err();
    }
    return s;
}

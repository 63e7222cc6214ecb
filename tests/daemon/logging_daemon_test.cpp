// The real daemon's application log as the configuration sets it: the level (which lines and
// dumps are written, a bad value refused with debug kept), the system logger as target (a
// datagram socket at /dev/log of the namespace), and repeated lines folded while the
// operator cannot be reached.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/local_ports.h"
#include "tests/support/netns.h"
#include "tests/support/sess_daemon.h"
#include "tests/support/test_files.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr uint64_t kUid = 100001;  // the uid the stand-in registers

std::vector<std::string> SplitLines(const std::string &text) {
    std::vector<std::string> lines;
    size_t from = 0;
    for (size_t lf = text.find('\n'); lf != std::string::npos; lf = text.find('\n', from)) {
        lines.push_back(text.substr(from, lf - from));
        from = lf + 1;
    }
    return lines;
}

bool IsDumpRow(const std::string &line) {
    return line.rfind("0x", 0) == 0 && line.size() > 10 && line.compare(6, 4, "    ") == 0;
}

class LoggingDaemon : public SessDaemonTest {
  protected:
    // The stand-in, then the daemon with extra as the end of its file; true once the box has
    // logged in and its service port has said so.
    bool StartLoggedIn(const std::string &extra) {
        if (!StartOpsim({"--listen", "127.0.0.1", "--direct"}) ||
            !StartDaemon("entry_name = 127.0.0.1\nentry_name1 = 127.0.0.1\n"
                         "log_server = 127.0.0.1\n" +
                         extra)) {
            return false;
        }
        if (!WaitUntil([this] { return WholeAnswers(" LOGIN_RESP ") >= 1; }, seconds(15))) {
            ADD_FAILURE() << "no login answer";
            return false;
        }
        // The answer is on its way; the service port tells when the box has taken it.
        uint32_t sequence = 100;
        return WaitUntil(
            [&] {
                LocalReply user = AskServiceCommand(2, ++sequence);
                return user.status == 0 && GetBe64(user.body, 0) == kUid;
            },
            seconds(10), milliseconds(100));
    }
};

struct LevelCase {
    const char *label;
    std::string conf;     // the level line, "" for none
    bool debug;           // debug lines and dumps are written
    bool warning;         // the warning about the unknown key is written
    std::string setting;  // the level in the settings line ("" when it is not written)
    std::string error;    // an error line that must be written, "" for none
};

class LoggingLevel : public LoggingDaemon, public testing::WithParamInterface<LevelCase> {};

// Every file also names an unknown key, which gives a warning line at each build.
TEST_P(LoggingLevel, WritesTheLinesOfItsLevelAndDumpsOnlyAtDebugOrBelow) {
    const LevelCase &c = GetParam();
    ASSERT_TRUE(StartLoggedIn(c.conf + "unknown_mark = 1\n"));
    const std::string out = daemon_->Out();
    std::vector<std::string> lines = SplitLines(out);
    int debug_lines = 0;
    int dump_rows = 0;
    for (const std::string &line : lines) {
        if (line.find(" DEBUG ") != std::string::npos) {
            ++debug_lines;
            // Before the file is read, the first build logs as every build did.
            if (!c.debug) {
                EXPECT_NE(line.find("] quelmauth daemon begin."), std::string::npos) << line;
            }
        }
        dump_rows += IsDumpRow(line) ? 1 : 0;
    }
    if (c.debug) {
        // Every line as it comes: the probe's connections alone log the same line twice.
        EXPECT_EQ(out.find("] last message repeated "), std::string::npos) << out;
        EXPECT_GT(debug_lines, 20) << out;
        EXPECT_GT(dump_rows, 4) << out;
        EXPECT_NE(out.find("] login ok, sid: "), std::string::npos) << out;
        EXPECT_NE(out.find("] config info: \n log_level= " + c.setting +
                           " ,\n log_target= "
                           "stdout \n"),
                  std::string::npos)
            << out;
    } else {
        EXPECT_LE(debug_lines, 1) << out;
        EXPECT_EQ(dump_rows, 0) << out;
        EXPECT_EQ(out.find("config info:"), std::string::npos) << out;
    }
    const std::string warning = "] config key unknown_mark on line ";
    EXPECT_EQ(out.find(warning) != std::string::npos, c.warning) << out;
    if (!c.error.empty()) {
        EXPECT_NE(out.find(" ERROR report_refused_settings["), std::string::npos) << out;
        EXPECT_NE(out.find(c.error), std::string::npos) << out;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Levels, LoggingLevel,
    testing::Values(
        LevelCase{"NoKey", "", true, true, "debug", ""},
        LevelCase{"Trace", "log_level = trace\n", true, true, "trace", ""},
        LevelCase{"Debug", "log_level = debug\n", true, true, "debug", ""},
        LevelCase{"Info", "log_level = info\n", false, true, "", ""},
        LevelCase{"Notice", "log_level = notice\n", false, true, "", ""},
        LevelCase{"Warning", "log_level = warning\n", false, true, "", ""},
        LevelCase{"Error", "log_level = error\n", false, false, "", ""},
        LevelCase{"BadValueKeepsDebug", "log_level = verbose\n", true, true, "debug",
                  "] config log_level on line 4 is \"verbose\", not trace, debug, info, notice, "
                  "warning or error: ignored, the default kept.\n"}),
    [](const testing::TestParamInfo<LevelCase> &p) { return std::string(p.param.label); });

// The sample configuration that the install puts beside the daemon: every key commented
// out but log_level = info, which the daemon takes without a warning or an error.
TEST_F(LoggingDaemon, TheInstalledSampleLogsAtInfo) {
    const std::string sample =
        TestTempDir::Read(std::string(QUELM_SOURCE_DIR) + "/packaging/quelmauth.conf");
    ASSERT_NE(sample.find("\nlog_level = info\n"), std::string::npos) << sample;
    ASSERT_TRUE(StartDaemon(sample));
    ExpectServicePortServes();
    std::string out = daemon_->Out();
    int debug_lines = 0;
    for (const std::string &line : SplitLines(out)) {
        debug_lines += line.find(" DEBUG ") != std::string::npos ? 1 : 0;
        EXPECT_EQ(line.find("] config "), std::string::npos) << line;
        EXPECT_FALSE(IsDumpRow(line)) << line;
    }
    EXPECT_LE(debug_lines, 1) << out;  // the start line, written before the file is read
}

// Collects every datagram of a socket on a thread of its own: a local datagram socket queues
// only a few, and the daemon's syslog waits for room.
class DatagramReader {
  public:
    explicit DatagramReader(int fd) : fd_(fd), thread_([this] { Run(); }) {}
    ~DatagramReader() {
        stop_.store(true);
        shutdown(fd_, SHUT_RDWR);
        thread_.join();
    }
    DatagramReader(const DatagramReader &) = delete;
    DatagramReader &operator=(const DatagramReader &) = delete;
    std::vector<std::string> Got() {
        std::lock_guard<std::mutex> lock(mu_);
        return got_;
    }

  private:
    void Run() {
        char buf[8192];
        while (!stop_.load()) {
            ssize_t n = recv(fd_, buf, sizeof(buf), 0);
            if (n > 0) {
                std::lock_guard<std::mutex> lock(mu_);
                got_.emplace_back(buf, static_cast<size_t>(n));
            } else if (n == 0) {
                return;  // shut down
            }
        }
    }
    int fd_;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::vector<std::string> got_;  // guarded by mu_
    std::thread thread_;
};

// The daemon's datagrams for /dev/log go to a socket of this test: the namespace gets a
// tmpfs over /dev (its mounts are private, the host's /dev is untouched) holding links to
// the host's device files and /dev/log linked to the test's socket.
TEST_F(LoggingDaemon, SyslogTargetSendsTheLinesToDevLog) {
    NetnsRunResult propagation = host_.Shell("findmnt -no PROPAGATION /dev");
    if (propagation.out.find("private") == std::string::npos) {
        GTEST_SKIP() << "the namespace's /dev is not a private mount: " << propagation.out;
    }
    const std::string sock = host_.work_dir() + "/log.sock";
    struct sockaddr_un a = {};
    ASSERT_LT(sock.size(), sizeof(a.sun_path));
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof(a.sun_path), "%s", sock.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof(a)), 0);
    const std::string hostdev = host_.work_dir() + "/hostdev";
    ASSERT_TRUE(Sh("set -e; mkdir -p " + hostdev + "; mount --rbind /dev " + hostdev +
                   "; mount -t tmpfs -o mode=755,size=64k tmpfs /dev; for f in " + hostdev +
                   "/*; do ln -s \"$f\" /dev/; done; ln -s " + sock + " /dev/log"));
    {
        DatagramReader reader(fd);
        ASSERT_TRUE(StartLoggedIn("log_target = syslog\n"));
        const std::string ident = " quelmauthd[" + std::to_string(daemon_->pid()) + "]: ";
        auto has = [&](const std::string &prefix, const std::string &text) {
            for (const std::string &d : reader.Got()) {
                size_t at = d.find(ident);
                if (d.rfind(prefix, 0) == 0 && at != std::string::npos &&
                    d.compare(at + ident.size(), text.size(), text) == 0) {
                    return true;
                }
            }
            return false;
        };
        // Facility daemon (3): debug 31, error 27. The logger stamps the line; the daemon
        // sends no time stamp of its own.
        EXPECT_TRUE(WaitUntil([&] { return has("<31>", "DEBUG auth_mgmt_init["); }, seconds(5)));
        EXPECT_TRUE(has("<31>", "DEBUG auth_sess_"));
        EXPECT_TRUE(WaitUntil([&] { return has("<31>", "0x0000    "); }, seconds(5)))
            << "dump rows";
        EXPECT_TRUE(has("<31>", "DEBUG apply_config[")) << "the settings line";
        std::string out = daemon_->Out();
        // Standard output has only what came before the file was read.
        EXPECT_NE(out.find("] quelmauth daemon begin."), std::string::npos) << out;
        EXPECT_EQ(out.find("local ip:"), std::string::npos) << out;
        EXPECT_EQ(out.find("login ok"), std::string::npos) << out;
        EXPECT_EQ(out.find("0x0000    "), std::string::npos) << out;
        // The daemon ends before the reader, which it may be waiting on.
        std::optional<int> status = daemon_->Terminate();
        EXPECT_TRUE(status.has_value() && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
        EXPECT_TRUE(has("<31>", "DEBUG auth_mgmt_clean[")) << "the teardown";
    }
    close(fd);
}

// With no entry server listening, the two entry connections of every probe fail with the
// same line from the same place; at warning nothing else is written until the watchdog has
// the context rebuilt, whose warning about the unknown key ends the fold.
TEST_F(LoggingDaemon, RepeatedConnectFailuresAreFoldedIntoOneCountLine) {
    ASSERT_TRUE(
        StartDaemon("entry_name = 127.0.0.1\nentry_name1 = 127.0.0.2\nlog_server = 127.0.0.1\n"
                    "log_level = warning\nunknown_mark = 1\n"));
    const std::string failed = "] connect failed.";
    const std::string count = "] last message repeated ";
    ASSERT_TRUE(daemon_->WaitForOut(count, seconds(40))) << daemon_->Out();
    std::vector<std::string> lines = SplitLines(daemon_->Out());
    // The place of the connect failure line: " ERROR func[line]".
    std::string place;
    for (const std::string &line : lines) {
        size_t at = line.find(failed);
        if (at != std::string::npos) {
            size_t level = line.find(" ERROR ");
            ASSERT_NE(level, std::string::npos) << line;
            place = line.substr(level, at + 1 - level);
            break;
        }
    }
    ASSERT_FALSE(place.empty()) << daemon_->Out();
    int written = 0;
    int folded = 0;
    bool count_line = false;
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string &line = lines[i];
        if (line.find(place + " connect failed.") != std::string::npos) {
            ++written;
            // Only folding keeps the next line from being the same.
            if (i + 1 < lines.size()) {
                EXPECT_EQ(lines[i + 1].find(place + " connect failed."), std::string::npos)
                    << lines[i + 1];
            }
        }
        size_t at = line.find(place + " last message repeated ");
        if (at != std::string::npos) {
            count_line = true;
            unsigned n = 0;
            char tail[16] = "";
            ASSERT_EQ(sscanf(line.c_str() + at + place.size(), " last message repeated %u %15s", &n,
                             tail),
                      2)
                << line;
            EXPECT_STREQ(tail, "times");
            EXPECT_GE(n, 1u) << line;
            folded += static_cast<int>(n);
        }
    }
    EXPECT_TRUE(count_line) << daemon_->Out();
    EXPECT_GE(folded, 2) << daemon_->Out();
    EXPECT_GT(folded, written) << daemon_->Out();
    EXPECT_EQ(daemon_->Out().find(" DEBUG auth_pump["), std::string::npos);
}

}  // namespace

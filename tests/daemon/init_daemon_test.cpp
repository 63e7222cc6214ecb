// Where the init script sends the daemon's application log: to the system log through
// logger (BusyBox's or util-linux's, received here by a BusyBox syslogd on a /dev/log of the
// namespace's own) when a logger is on PATH and a syslog daemon listens, otherwise to a file
// that the script caps at 256 KiB with one old copy. The script runs under BusyBox ash as a
// box has it and under the system's sh; its reader outlives it and ends with the daemon.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/daemon_host.h"
#include "tests/support/init_script.h"
#include "tests/support/netns.h"
#include "tests/support/test_files.h"

namespace {

using std::chrono::seconds;

const char kBusyBox[] = "/bin/busybox";
const char kUtilLinuxLogger[] = "/usr/bin/logger";
const char kIdentityLine[] = "] local ip: ";
const char kServiceListening[] = "] local udp port:3558 listen ok.";
const char kTeardownEnd[] = "] quelmauth daemon end.";
// The script's cap of its log file.
constexpr size_t kLogCap = 256 * 1024;
// The logger that the script leaves to read the daemon's output, as its command line reads
// (util-linux's logger cuts its "daemon.info" argument in place).
const char kLoggerReader[] = "logger -t quelmauthd -p daemon";

const std::vector<std::string> kSh = {"/bin/sh"};
const std::vector<std::string> kAsh = {kBusyBox, "sh"};

std::string ShellName(const std::vector<std::string> &shell) {
    return shell.size() > 1 ? "BusyBox ash" : shell[0];
}

class InitLogTest : public NetnsTest {
  protected:
    void SetUp() override {
        NetnsTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        ASSERT_TRUE(std::filesystem::exists(InitScriptPath())) << InitScriptPath();
        ASSERT_TRUE(daemon_.Install("")) << daemon_.error();
        init_.daemon = daemon_.exe();
        syslog_ = tools_.File("messages");
    }

    // False, failing the test, when a program it needs is missing.
    static bool Have(const std::string &program) {
        if (access(program.c_str(), X_OK) == 0) {
            return true;
        }
        ADD_FAILURE() << program << " is missing (Debian packages busybox and bsdutils)";
        return false;
    }

    // Gives the namespace its own /dev; with a syslog daemon, BusyBox syslogd writing every
    // message it receives on /dev/log to syslog_.
    void PrepareDev(bool with_syslogd) {
        std::string error;
        ASSERT_TRUE(PrivateDev(&host_, &error)) << error;
        if (!with_syslogd) {
            return;
        }
        NetnsSpawnOptions o;
        o.argv = {kBusyBox, "syslogd", "-n", "-O", syslog_};
        ASSERT_GT(host_.Spawn(o).pid, 0) << host_.error();
        ASSERT_TRUE(WaitUntil([&] { return host_.Shell("[ -S /dev/log ]").ExitCode() == 0; },
                              seconds(10), std::chrono::milliseconds(50)))
            << "syslogd made no /dev/log";
    }

    // Runs the script with a PATH of every program but logger and busybox, plus logger
    // when it is not "".
    void UsePath(const std::string &logger) {
        std::vector<std::pair<std::string, std::string>> extra;
        if (!logger.empty()) {
            extra.emplace_back("logger", logger);
        }
        std::string error;
        init_.path = PathWithout(tools_.File("bin"), {"logger", "busybox"}, extra, &error);
        ASSERT_NE(init_.path, "") << error;
        NetnsRunResult which =
            host_.Run({"env", "PATH=" + init_.path, "sh", "-c", "command -v logger || echo none"});
        ASSERT_EQ(which.out, logger.empty() ? "none\n" : init_.path + "/logger\n");
    }

    // Starts the daemon through the script and checks the answer; the daemon's pid.
    pid_t Start() {
        NetnsRunResult r = init_.Run("start");
        pid_t pid = -1;
        std::string text = TestTempDir::Read(init_.pidfile());
        if (!text.empty()) {
            pid = std::stoi(text);
        }
        EXPECT_EQ(r.ExitCode(), 0) << r.out << r.err << TestTempDir::Read(init_.log());
        EXPECT_EQ(r.out, "Starting quelmauthd: ok (pid " + std::to_string(pid) + ")\n");
        EXPECT_EQ(r.err, "");
        return pid;
    }

    // Stops the daemon through the script and checks that the reader it left ended too.
    // The reader first gets the signals of a terminal's hangup and of a shutdown's SIGTERM
    // to every process, which it outlasts: the daemon's last lines still reach the log.
    void Stop(pid_t reader) {
        for (int sig : {SIGHUP, SIGINT, SIGTERM}) {
            EXPECT_TRUE(host_.Signal(reader, sig)) << host_.error();
        }
        NetnsRunResult r = init_.Run("stop");
        EXPECT_EQ(r.ExitCode(), 0) << r.out << r.err;
        EXPECT_EQ(r.out, "Stopping quelmauthd: ok\n");
        EXPECT_TRUE(host_.WaitExit(reader, seconds(10)).has_value())
            << "the log reader outlived the daemon";
        NetnsRunResult status = init_.Run("status");
        EXPECT_EQ(status.ExitCode(), 3) << status.out;
    }

    // Where the daemon's standard output goes: "pipe:[...]" or a file's path.
    std::string OutputOf(pid_t pid) {
        return host_.Run({"readlink", "/proc/" + std::to_string(pid) + "/fd/1"}).out;
    }

    // The lines of path holding text.
    static std::vector<std::string> LinesWith(const std::string &path, const std::string &text) {
        std::vector<std::string> out;
        std::istringstream in(TestTempDir::Read(path));
        for (std::string line; std::getline(in, line);) {
            if (line.find(text) != std::string::npos) {
                out.push_back(line);
            }
        }
        return out;
    }

    DaemonHost daemon_{&host_};
    InitScript init_{&host_};
    TestTempDir tools_;
    std::string syslog_;
};

struct SyslogCase {
    const char *name;
    std::vector<std::string> shell;
    const char *logger;
};

void PrintTo(const SyslogCase &c, std::ostream *os) {
    *os << c.name;
}

const SyslogCase kSyslogCases[] = {
    {"BusyBoxLoggerUnderBusyBoxAsh", kAsh, kBusyBox},
    {"UtilLinuxLoggerUnderSh", kSh, kUtilLinuxLogger},
};

class InitSyslogTest : public InitLogTest, public testing::WithParamInterface<SyslogCase> {};

TEST_P(InitSyslogTest, SendsTheLogToTheSystemLogWithTagAndFacility) {
    const SyslogCase &c = GetParam();
    if (!Have(kBusyBox) || !Have(c.logger)) {
        return;
    }
    ASSERT_NO_FATAL_FAILURE(PrepareDev(true));
    ASSERT_NO_FATAL_FAILURE(UsePath(c.logger));
    init_.shell = c.shell;
    SCOPED_TRACE(ShellName(c.shell));

    const pid_t pid = Start();
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(WaitForText(syslog_, kIdentityLine, seconds(20))) << TestTempDir::Read(syslog_);
    std::vector<std::string> lines = LinesWith(syslog_, kIdentityLine);
    ASSERT_EQ(lines.size(), 1u) << TestTempDir::Read(syslog_);
    EXPECT_NE(lines[0].find(" daemon.info quelmauthd: "), std::string::npos) << lines[0];
    EXPECT_FALSE(std::filesystem::exists(init_.log())) << TestTempDir::Read(init_.log());
    EXPECT_EQ(OutputOf(pid).rfind("pipe:", 0), 0u);
    // The script has ended; the reader it left stays while the daemon runs.
    const pid_t reader = host_.FindProcess(kLoggerReader);
    ASSERT_GT(reader, 0) << "no logger runs after start";

    Stop(reader);
    // The daemon's last lines, written after the script had ended, reached the system log.
    lines = LinesWith(syslog_, kTeardownEnd);
    ASSERT_EQ(lines.size(), 1u) << TestTempDir::Read(syslog_);
    EXPECT_NE(lines[0].find(" daemon.info quelmauthd: "), std::string::npos) << lines[0];
}

INSTANTIATE_TEST_SUITE_P(Init, InitSyslogTest, testing::ValuesIn(kSyslogCases),
                         [](const testing::TestParamInfo<SyslogCase> &param) {
                             return std::string(param.param.name);
                         });

struct FileCase {
    const char *name;
    std::vector<std::string> shell;
    const char *logger;  // the logger on PATH, "" for none
    bool syslogd;        // a syslog daemon listens on /dev/log
    std::vector<std::string> env;
};

void PrintTo(const FileCase &c, std::ostream *os) {
    *os << c.name;
}

// Each condition of the system log missing on its own: the logger, the syslog daemon, the
// setting.
const FileCase kFileCases[] = {
    {"NoLoggerOnPathUnderSh", kSh, "", true, {}},
    {"NoLoggerOnPathUnderBusyBoxAsh", kAsh, "", true, {}},
    {"LoggerWithoutASyslogDaemon", kSh, kUtilLinuxLogger, false, {}},
    {"SystemLogTurnedOffBySetting", kAsh, kBusyBox, true, {"QUELM_SYSLOG=no"}},
};

class InitFileTest : public InitLogTest, public testing::WithParamInterface<FileCase> {};

TEST_P(InitFileTest, WithoutASystemLogAppendsTheLogToTheFile) {
    const FileCase &c = GetParam();
    if (!Have(kBusyBox) || (c.logger[0] != '\0' && !Have(c.logger))) {
        return;
    }
    ASSERT_NO_FATAL_FAILURE(PrepareDev(c.syslogd));
    ASSERT_NO_FATAL_FAILURE(UsePath(c.logger));
    init_.shell = c.shell;
    init_.env = c.env;
    // Lines of an earlier run stay: the file is appended to.
    init_.dir().Write("quelmauth.log", "an earlier line\n");

    const pid_t pid = Start();
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(WaitForText(init_.log(), kIdentityLine, seconds(20)))
        << TestTempDir::Read(init_.log());
    EXPECT_EQ(TestTempDir::Read(init_.log()).rfind("an earlier line\n", 0), 0u);
    EXPECT_EQ(OutputOf(pid).rfind("pipe:", 0), 0u);
    const pid_t reader = host_.FindProcess(InitScriptPath());
    ASSERT_GT(reader, 0) << "no reader runs after start";
    EXPECT_EQ(host_.FindProcess(kLoggerReader), -1);

    Stop(reader);
    EXPECT_EQ(LinesWith(init_.log(), kTeardownEnd).size(), 1u) << TestTempDir::Read(init_.log());
    if (c.syslogd) {
        EXPECT_TRUE(LinesWith(syslog_, "quelmauthd").empty()) << TestTempDir::Read(syslog_);
    }
    EXPECT_FALSE(std::filesystem::exists(init_.log() + ".1"));
}

INSTANTIATE_TEST_SUITE_P(Init, InitFileTest, testing::ValuesIn(kFileCases),
                         [](const testing::TestParamInfo<FileCase> &param) {
                             return std::string(param.param.name);
                         });

TEST_F(InitLogTest, WithoutACapTheDaemonWritesTheFileItself) {
    ASSERT_NO_FATAL_FAILURE(UsePath(""));
    init_.env = {"QUELM_LOG_MAX=0"};
    const pid_t pid = Start();
    ASSERT_GT(pid, 0);
    EXPECT_EQ(OutputOf(pid), init_.log() + "\n");
    EXPECT_EQ(host_.FindProcess(InitScriptPath()), -1) << "a reader runs";
    ASSERT_TRUE(WaitForText(init_.log(), kIdentityLine, seconds(20)))
        << TestTempDir::Read(init_.log());
    NetnsRunResult r = init_.Run("stop");
    EXPECT_EQ(r.out, "Stopping quelmauthd: ok\n");
    EXPECT_EQ(LinesWith(init_.log(), kTeardownEnd).size(), 1u) << TestTempDir::Read(init_.log());
}

struct FailureCase {
    const char *name;
    bool syslog;  // a logger on PATH, beside the syslog daemon
};

void PrintTo(const FailureCase &c, std::ostream *os) {
    *os << c.name;
}

const FailureCase kFailureCases[] = {
    {"ToTheFile", false},
    {"ToTheSystemLog", true},
};

class InitFailureTest : public InitLogTest, public testing::WithParamInterface<FailureCase> {};

TEST_P(InitFailureTest, AStartThatFailsSaysWhereTheReasonWent) {
    const FailureCase &c = GetParam();
    if (!Have(kBusyBox)) {
        return;
    }
    ASSERT_NO_FATAL_FAILURE(PrepareDev(true));
    ASSERT_NO_FATAL_FAILURE(UsePath(c.syslog ? kBusyBox : ""));
    init_.env = {"QUELM_OPTIONS=--no-such-option"};
    NetnsRunResult r = init_.Run("start");
    EXPECT_EQ(r.ExitCode(), 1) << r.out << r.err;
    const std::string where = c.syslog ? syslog_ : init_.log();
    EXPECT_EQ(r.out, "Starting quelmauthd: failed, see " +
                         (c.syslog ? "the system log (tag quelmauthd)" : init_.log()) + "\n");
    // The daemon's usage on its standard error, before it could detach.
    ASSERT_TRUE(WaitForText(where, "Usage: quelmauthd.dbg ", seconds(10)))
        << TestTempDir::Read(where);
    if (c.syslog) {
        EXPECT_EQ(LinesWith(syslog_, "quelmauthd: Usage: quelmauthd.dbg ").size(), 1u)
            << TestTempDir::Read(syslog_);
    }
}

INSTANTIATE_TEST_SUITE_P(Init, InitFailureTest, testing::ValuesIn(kFailureCases),
                         [](const testing::TestParamInfo<FailureCase> &param) {
                             return std::string(param.param.name);
                         });

struct CapCase {
    const char *name;
    std::vector<std::string> shell;
};

void PrintTo(const CapCase &c, std::ostream *os) {
    *os << c.name;
}

const CapCase kCapCases[] = {
    {"UnderSh", kSh},
    {"UnderBusyBoxAsh", kAsh},
};

class InitCapTest : public InitLogTest, public testing::WithParamInterface<CapCase> {
  protected:
    // The first line of the file at path, "" when there is none.
    static std::string FirstLine(const std::string &path) {
        std::string text = TestTempDir::Read(path);
        return text.substr(0, text.find('\n'));
    }

    // Length of the longest line of text, its line feed included.
    static size_t LongestLine(const std::string &text) {
        size_t longest = 0;
        for (size_t at = 0; at < text.size();) {
            size_t end = text.find('\n', at);
            end = end == std::string::npos ? text.size() : end + 1;
            longest = std::max(longest, end - at);
            at = end;
        }
        return longest;
    }
};

TEST_P(InitCapTest, RenamesTheFileAt256KiBAndKeepsOneOldCopy) {
    const CapCase &c = GetParam();
    if (!Have(kBusyBox)) {
        return;
    }
    ASSERT_NO_FATAL_FAILURE(UsePath(""));
    init_.shell = c.shell;
    const pid_t pid = Start();
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(WaitForText(init_.log(), kServiceListening, seconds(20)))
        << TestTempDir::Read(init_.log());
    const pid_t reader = host_.FindProcess(InitScriptPath());
    ASSERT_GT(reader, 0) << "no reader runs after start";

    // Every datagram to the service port is logged with a dump of its bytes: the log grows
    // until the file has been renamed twice, the second old copy replacing the first.
    const int fd = host_.Socket(AF_INET, SOCK_DGRAM);
    ASSERT_GE(fd, 0);
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(3558);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string datagram(1200, 'Q');
    const std::string old = init_.log() + ".1";
    std::string first_copy;
    size_t largest = 0;
    const bool rotated_twice = WaitUntil(
        [&] {
            for (int i = 0; i < 20; ++i) {
                sendto(fd, datagram.data(), datagram.size(), 0,
                       reinterpret_cast<const sockaddr *>(&to), sizeof(to));
            }
            std::error_code ec;
            const uintmax_t size = std::filesystem::file_size(init_.log(), ec);
            if (!ec) {
                largest = std::max<size_t>(largest, size);
            }
            const std::string copy = FirstLine(old);
            if (first_copy.empty()) {
                first_copy = copy;
            }
            return !copy.empty() && copy != first_copy;
        },
        seconds(120), std::chrono::milliseconds(20));
    close(fd);
    ASSERT_TRUE(rotated_twice) << "log " << largest << " bytes at most, old copy "
                               << (first_copy.empty() ? "never made" : "made once");

    Stop(reader);
    const std::string log = TestTempDir::Read(init_.log());
    const std::string copy = TestTempDir::Read(old);
    const size_t line = std::max(LongestLine(log), LongestLine(copy));
    EXPECT_LE(largest, kLogCap + line);
    EXPECT_LE(log.size(), kLogCap + line);
    EXPECT_LE(copy.size(), kLogCap + line);
    // Renamed when the next line would not fit, not sooner.
    EXPECT_GT(copy.size() + line, kLogCap);
    EXPECT_EQ(copy.back(), '\n');
    EXPECT_EQ(log.back(), '\n');
    EXPECT_NE(log.find(kTeardownEnd), std::string::npos);
    std::set<std::string> files;
    for (const auto &entry : std::filesystem::directory_iterator(init_.dir().path())) {
        files.insert(entry.path().filename());
    }
    EXPECT_EQ(files, (std::set<std::string>{"quelmauth.log", "quelmauth.log.1"}));
}

INSTANTIATE_TEST_SUITE_P(Init, InitCapTest, testing::ValuesIn(kCapCases),
                         [](const testing::TestParamInfo<CapCase> &param) {
                             return std::string(param.param.name);
                         });

}  // namespace

// The daemon's command line as a process sees it: help, version, unknown options, the
// foreground, another configuration file, the pid file and the partner identifiers among the
// options; and the init script, which knows the daemon by its pid file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/adif/datetime.h"
#include "tests/support/daemon_host.h"
#include "tests/support/exit_status.h"
#include "tests/support/http_api.h"
#include "tests/support/http_server.h"
#include "tests/support/init_script.h"
#include "tests/support/local_ports.h"
#include "tests/support/netns.h"
#include "tests/support/test_files.h"

namespace {

using std::chrono::seconds;

std::string CliPath() {
    return std::string(QUELM_BUILD_DIR) + "/quelm-cli";
}

const char kIdentityLine[] = "] local ip: ";
const char kServiceListening[] = "] local udp port:3558 listen ok.";
const char kHttpListening[] = "] local http port:8080 listen ok.";
const char kTeardownEnd[] = "] quelmauth daemon end.\n";
const char kUsage[] = "Usage: quelmauthd.dbg [OPTION]... [PARTNER_UID [PARTNER_HID]]\n";

// The "version: V, build time: T" that a daemon's identity line reports, as "V|T".
std::string ReportedVersion(const std::string &log) {
    size_t at = log.find(", version: ");
    if (at == std::string::npos) {
        return "";
    }
    at += strlen(", version: ");
    size_t comma = log.find(", build time: ", at);
    size_t end = log.find(".\n", comma);
    if (comma == std::string::npos || end == std::string::npos) {
        return "";
    }
    const size_t time_at = comma + strlen(", build time: ");
    return log.substr(at, comma - at) + "|" + log.substr(time_at, end - time_at);
}

class CliDaemonTest : public NetnsTest {
  protected:
    // Runs the installed daemon d with args as a child of the namespace's first process
    // until it ends.
    NetnsRunResult RunDaemon(DaemonHost *d, const std::vector<std::string> &args) {
        std::vector<std::string> argv = {d->exe()};
        argv.insert(argv.end(), args.begin(), args.end());
        return host_.Run(argv, seconds(20));
    }

    // True while a live process of the namespace runs from exe.
    bool ProcessOf(const std::string &exe, pid_t *pid = nullptr) {
        for (const NetnsProcessInfo &p : host_.Processes()) {
            if (p.exe == exe && p.state != 'Z' && p.state != 'X') {
                if (pid != nullptr) {
                    *pid = p.pid;
                }
                return true;
            }
        }
        return false;
    }

    NetnsProcessInfo Info(pid_t pid) {
        for (const NetnsProcessInfo &p : host_.Processes()) {
            if (p.pid == pid) {
                return p;
            }
        }
        return NetnsProcessInfo();
    }

    void ExpectOrderlyEnd(DaemonHost *d) {
        std::optional<int> status = d->Terminate();
        EXPECT_TRUE(ExitedWith(status, 0)) << Describe(status) << "\n" << d->Out();
        EXPECT_NE(d->Out().find(kTeardownEnd), std::string::npos) << d->Out();
    }
};

TEST_F(CliDaemonTest, HelpPrintsTheUsageOnStandardOutputAndEnds) {
    DaemonHost d(&host_);
    ASSERT_TRUE(d.Install("")) << d.error();
    for (const char *option : {"-h", "--help"}) {
        SCOPED_TRACE(option);
        NetnsRunResult r = RunDaemon(&d, {option, "0A0B"});
        EXPECT_EQ(r.ExitCode(), 0) << r.err;
        EXPECT_EQ(r.out.rfind(kUsage, 0), 0u) << r.out;
        for (const char *line : {"  -f, --foreground ", "  -c, --config FILE ",
                                 "  -p, --pidfile FILE ", "  -h, --help ", "  -V, --version "}) {
            EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
        }
        EXPECT_EQ(r.err, "");
        EXPECT_FALSE(ProcessOf(d.exe())) << "help starts no daemon";
    }
}

TEST_F(CliDaemonTest, VersionIsTheOneTheDaemonReportsAndIsAnsweredBesideARunningDaemon) {
    DaemonHost d(&host_);
    ASSERT_TRUE(d.Install("")) << d.error();
    ASSERT_TRUE(d.Start()) << d.error();
    ASSERT_TRUE(d.WaitForOut(kIdentityLine)) << d.Out() << d.Err();
    const std::string reported = ReportedVersion(d.Out());
    ASSERT_NE(reported, "") << d.Out();
    const std::string build_time = reported.substr(reported.find('|') + 1);
    EXPECT_NE(get_time_from_string(build_time.c_str(), -1), -1) << build_time;
    for (const char *option : {"-V", "--version"}) {
        SCOPED_TRACE(option);
        // Options are read before the instance check: the running daemon does not matter.
        NetnsRunResult r = RunDaemon(&d, {option});
        EXPECT_EQ(r.ExitCode(), 0) << r.err;
        EXPECT_EQ(r.out, "quelmauth daemon version " + reported.substr(0, reported.find('|')) +
                             ", build time: " + build_time + "\n");
        EXPECT_EQ(r.err, "");
    }
    ExpectOrderlyEnd(&d);
}

TEST_F(CliDaemonTest, AnUnknownOptionOrAMissingFileNamePrintsTheUsageOnStandardErrorAndEnds2) {
    const std::vector<std::vector<std::string>> cases = {
        {"-x"}, {"--bogus"}, {"0A0B", "-q"}, {"-c"}, {"--pidfile"}, {"-c", ""}, {"--config="},
    };
    DaemonHost d(&host_);
    ASSERT_TRUE(d.Install("")) << d.error();
    for (const std::vector<std::string> &args : cases) {
        SCOPED_TRACE(args.back());
        NetnsRunResult r = RunDaemon(&d, args);
        EXPECT_EQ(r.ExitCode(), 2) << r.out << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(kUsage), std::string::npos) << r.err;
        EXPECT_FALSE(ProcessOf(d.exe()));
    }
}

TEST_F(CliDaemonTest, ForegroundStaysUnderAnotherParentWithItsOwnPid) {
    for (const char *option : {"-f", "--foreground"}) {
        SCOPED_TRACE(option);
        DaemonHost d(&host_);
        ASSERT_TRUE(d.Install("")) << d.error();
        NetnsSpawnOptions spawn;
        spawn.argv = {d.exe(), option};
        spawn.parent = NetnsParent::kIntermediate;
        spawn.out_path = d.out_path();
        spawn.err_path = d.folder() + "/foreground.err";
        NetnsChild child = host_.Spawn(spawn);
        ASSERT_GT(child.pid, 0) << host_.error();
        ASSERT_TRUE(WaitForText(d.out_path(), kIdentityLine, seconds(20)))
            << TestTempDir::Read(d.out_path());
        pid_t running = -1;
        ASSERT_TRUE(ProcessOf(d.exe(), &running));
        EXPECT_EQ(running, child.pid) << "the process started is the daemon: it did not fork";
        NetnsProcessInfo info = Info(child.pid);
        EXPECT_NE(info.ppid, 1);
        const std::string pid = std::to_string(child.pid);
        NetnsRunResult sid = host_.Shell("cut -d' ' -f6 /proc/" + pid + "/stat");
        EXPECT_NE(sid.out, pid + "\n") << "leads no session of its own";
        // Standard error stays the one it was given: the parameter reader writes there.
        EXPECT_NE(TestTempDir::Read(spawn.err_path).find(" - Variable oemid not found."),
                  std::string::npos);
        ASSERT_TRUE(host_.Signal(child.pid, SIGTERM));
        std::optional<int> status = host_.WaitExit(child.pid, seconds(20));
        EXPECT_TRUE(ExitedWith(status, 0)) << Describe(status);
        EXPECT_NE(TestTempDir::Read(d.out_path()).find(kTeardownEnd), std::string::npos);
    }
}

TEST_F(CliDaemonTest, AsTheFirstProcessOfAPidNamespaceItDoesNotDetach) {
    // A container's entry point: process 1 of its PID namespace, whose parent is outside.
    DaemonHost d(&host_);
    ASSERT_TRUE(d.Install("")) << d.error();
    NetnsSpawnOptions spawn;
    spawn.argv = {"unshare", "-p", "-f", "--mount-proc", d.exe()};
    spawn.out_path = d.out_path();
    NetnsChild starter = host_.Spawn(spawn);
    ASSERT_GT(starter.pid, 0) << host_.error();
    ASSERT_TRUE(WaitForText(d.out_path(), kIdentityLine, seconds(20)))
        << TestTempDir::Read(d.out_path()) << TestTempDir::Read(starter.err_path);
    pid_t daemon = -1;
    ASSERT_TRUE(ProcessOf(d.exe(), &daemon));
    EXPECT_EQ(Info(daemon).ppid, starter.pid) << "still the first child of unshare";
    EXPECT_EQ(host_.Shell("grep NSpid /proc/" + std::to_string(daemon) + "/status").out,
              "NSpid:\t" + std::to_string(daemon) + "\t1\n");
    ASSERT_TRUE(host_.Signal(daemon, SIGTERM));
    std::optional<int> status = host_.WaitExit(starter.pid, seconds(20));
    EXPECT_TRUE(ExitedWith(status, 0)) << Describe(status);
    EXPECT_NE(TestTempDir::Read(d.out_path()).find(kTeardownEnd), std::string::npos);
}

struct ConfigCase {
    const char *name;
    NetnsParent parent;
    bool relative;  // the file named relative to the starter's working directory
    bool long_form;
};

const ConfigCase kConfigCases[] = {
    {"AbsoluteUnderTheFirstProcess", NetnsParent::kFirstProcess, false, false},
    {"RelativeWhenDetached", NetnsParent::kIntermediate, true, false},
    {"LongFormWhenDetached", NetnsParent::kIntermediate, false, true},
};

class CliConfigTest : public CliDaemonTest, public testing::WithParamInterface<ConfigCase> {};

TEST_P(CliConfigTest, ReadsTheNamedFileInsteadOfTheOneBesideTheExecutable) {
    const ConfigCase &c = GetParam();
    DaemonHost d(&host_);
    ASSERT_TRUE(d.Install("oemid = 1111\n")) << d.error();
    TestTempDir other;
    const std::string file = other.Write("box.conf", "oemid = 4321\n");
    DaemonStartOptions options;
    options.parent = c.parent;
    const std::string named = c.relative ? "box.conf" : file;
    if (c.relative) {
        options.cwd = other.path();
    }
    options.args = c.long_form ? std::vector<std::string>{"--config=" + named}
                               : std::vector<std::string>{"-c", named};
    ASSERT_TRUE(d.Start(options)) << d.error();
    ASSERT_TRUE(d.WaitForOut(kIdentityLine)) << d.Out() << d.Err();
    std::string out = d.Out();
    EXPECT_NE(out.find("expected location of config file: " + file + " \n"), std::string::npos)
        << out;
    EXPECT_NE(out.find(", oemid: 4321, version: 11"), std::string::npos) << out;
    // A restart reads the same file again (a new key there is taken). The identity line comes
    // before the HTTP API listens.
    ASSERT_TRUE(d.WaitForOut(kHttpListening)) << d.Out();
    other.Write("box.conf", "oemid = 4321\nlocal_http_port = 8090\n");
    HttpAnswer a = AskInHost(&host_, HttpRequest("/restart"));
    ASSERT_TRUE(a.complete) << a.head;
    ASSERT_TRUE(d.WaitForOut(" local_http_port= 8090,")) << d.Out();
    ExpectOrderlyEnd(&d);
}

INSTANTIATE_TEST_SUITE_P(Cli, CliConfigTest, testing::ValuesIn(kConfigCases),
                         [](const testing::TestParamInfo<ConfigCase> &param) {
                             return std::string(param.param.name);
                         });

// How a daemon with a pid file is ended.
enum class End { kSigterm, kExitRequest };

struct PidFileCase {
    const char *name;
    NetnsParent parent;
    bool relative;
    End end;
};

const PidFileCase kPidFileCases[] = {
    {"DetachedEndedBySigterm", NetnsParent::kIntermediate, false, End::kSigterm},
    {"DetachedRelativeEndedByAnExitRequest", NetnsParent::kIntermediate, true, End::kExitRequest},
    {"UnderTheFirstProcessEndedByAnExitRequest", NetnsParent::kFirstProcess, false,
     End::kExitRequest},
};

class CliPidFileTest : public CliDaemonTest, public testing::WithParamInterface<PidFileCase> {};

TEST_P(CliPidFileTest, HoldsTheDaemonsPidWhileItRunsAndIsRemovedAtItsEnd) {
    const PidFileCase &c = GetParam();
    DaemonHost d(&host_);
    ASSERT_TRUE(d.Install("")) << d.error();
    TestTempDir run;
    const std::string file = run.File("quelmauthd.pid");
    DaemonStartOptions options;
    options.parent = c.parent;
    if (c.relative) {
        options.cwd = run.path();
    }
    options.args = {"-p", c.relative ? "quelmauthd.pid" : file};
    ASSERT_TRUE(d.Start(options)) << d.error();
    ASSERT_TRUE(d.WaitForOut(kIdentityLine)) << d.Out() << d.Err();
    const std::string expected = std::to_string(d.pid()) + "\n";
    EXPECT_TRUE(WaitUntil([&] { return TestTempDir::Read(file) == expected; }, seconds(10)))
        << TestTempDir::Read(file) << " instead of " << expected;
    std::optional<int> status;
    if (c.end == End::kSigterm) {
        status = d.Terminate();
    } else {
        ASSERT_TRUE(d.WaitForOut(kServiceListening)) << d.Out();
        NetnsRunResult r = host_.Run({CliPath(), "exit"}, seconds(30));
        EXPECT_EQ(r.ExitCode(), 0) << r.out << r.err;
        status = d.WaitExit();
    }
    EXPECT_TRUE(ExitedWith(status, 0)) << Describe(status) << d.Out();
    EXPECT_FALSE(std::filesystem::exists(file));
}

INSTANTIATE_TEST_SUITE_P(Cli, CliPidFileTest, testing::ValuesIn(kPidFileCases),
                         [](const testing::TestParamInfo<PidFileCase> &param) {
                             return std::string(param.param.name);
                         });

TEST_F(CliDaemonTest, ASecondStartLeavesTheRunningDaemonsPidFileAlone) {
    DaemonHost first(&host_);
    ASSERT_TRUE(first.Install("")) << first.error();
    TestTempDir run;
    const std::string file = run.File("quelmauthd.pid");
    DaemonStartOptions options;
    options.args = {"--pidfile", file};
    ASSERT_TRUE(first.Start(options)) << first.error();
    ASSERT_TRUE(first.WaitForOut(kIdentityLine)) << first.Out();
    const std::string expected = std::to_string(first.pid()) + "\n";
    ASSERT_TRUE(WaitUntil([&] { return TestTempDir::Read(file) == expected; }, seconds(10)));

    DaemonHost second(&host_);
    ASSERT_TRUE(second.Install("")) << second.error();
    NetnsRunResult r = RunDaemon(&second, {"-p", file});
    EXPECT_EQ(r.ExitCode(), 0);
    EXPECT_EQ(r.out, "quelm auth daemon is running. \n");
    EXPECT_EQ(TestTempDir::Read(file), expected);
    ExpectOrderlyEnd(&first);
    EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(CliDaemonTest, APidFileThatCannotBeMadeIsNamedOnTheTerminalAndEndsIt1) {
    DaemonHost d(&host_);
    ASSERT_TRUE(d.Install("")) << d.error();
    const std::string file = d.folder() + "/no such folder/quelmauthd.pid";
    NetnsRunResult r = RunDaemon(&d, {"-p", file});
    EXPECT_EQ(r.ExitCode(), 1) << r.out << r.err;
    EXPECT_NE(r.err.find("cannot open the pid file " + file + ": No such file or directory"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(ProcessOf(d.exe()));
}

struct PartnerCase {
    const char *name;
    std::vector<std::string> args;
    const char *uid;  // as the stand-in prints it
    const char *hid;
};

const PartnerCase kPartnerCases[] = {
    {"BetweenOptions", {"0A0b", "-f", "-p", "", "0C0D"}, "0A0B", "0C0D"},
    {"AfterTheOptions", {"--foreground", "-p", "", "0A0", "0c"}, "0A", "0C"},
    {"AfterDoubleDash", {"-p", "", "--", "ABCD", "-1"}, "ABCD", ""},
};

class CliPartnerTest : public CliDaemonTest, public testing::WithParamInterface<PartnerCase> {};

TEST_P(CliPartnerTest, AnArgumentThatIsNotAnOptionIsAPartnerIdentifier) {
    const PartnerCase &c = GetParam();
    NetnsSpawnOptions opsim;
    opsim.argv = {OpsimPath(), "--listen", "127.0.0.1"};
    opsim.out_path = host_.work_dir() + "/opsim.out";
    opsim.err_path = opsim.out_path;
    ASSERT_GT(host_.Spawn(opsim).pid, 0) << host_.error();
    ASSERT_TRUE(WaitForText(opsim.out_path, "opsim: ready", seconds(10)));

    DaemonHost d(&host_);
    ASSERT_TRUE(d.Install("entry_name = 127.0.0.1\nentry_name1 = 127.0.0.1\n")) << d.error();
    TestTempDir run;
    DaemonStartOptions options;
    options.args = c.args;
    for (std::string &a : options.args) {
        if (a.empty()) {
            a = run.File("quelmauthd.pid");  // the value of -p
        }
    }
    ASSERT_TRUE(d.Start(options)) << d.error();
    const std::string ids =
        std::string(" partner_uid=") + c.uid + " partner_hid=" + c.hid + " mac=";
    EXPECT_TRUE(WaitUntil(
        [&] {
            std::string out = TestTempDir::Read(opsim.out_path);
            size_t at = out.find(" REGISTER seq=");
            return at != std::string::npos && out.find(ids, at) != std::string::npos;
        },
        seconds(20)))
        << TestTempDir::Read(opsim.out_path) << d.Out();
    EXPECT_EQ(TestTempDir::Read(run.File("quelmauthd.pid")), std::to_string(d.pid()) + "\n");
    ExpectOrderlyEnd(&d);
}

INSTANTIATE_TEST_SUITE_P(Cli, CliPartnerTest, testing::ValuesIn(kPartnerCases),
                         [](const testing::TestParamInfo<PartnerCase> &param) {
                             return std::string(param.param.name);
                         });

// The init script as configured by the build, run inside the namespace with its settings
// in the environment. Its log goes to its file, whether or not this machine has a system
// log (the destinations are tested in init_daemon_test).
class InitScriptTest : public CliDaemonTest {
  protected:
    void SetUp() override {
        CliDaemonTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        ASSERT_TRUE(std::filesystem::exists(InitScriptPath())) << InitScriptPath();
        ASSERT_TRUE(daemon_.Install("")) << daemon_.error();
        init_.daemon = daemon_.exe();
        init_.env = {"QUELM_SYSLOG=no"};
        pidfile_ = init_.pidfile();
        log_ = init_.log();
    }

    NetnsRunResult Init(const std::string &command) { return init_.Run(command); }

    // Waits for text in the log, which the script's reader writes after the daemon did.
    bool LogHas(const std::string &text) { return WaitForText(log_, text, seconds(10)); }

    DaemonHost daemon_{&host_};
    InitScript init_{&host_};
    std::string pidfile_;
    std::string log_;
};

TEST_F(InitScriptTest, KnowsTheDaemonByItsPidFileOnly) {
    // A program named like the daemon, in a PID namespace of its own: neither the daemon
    // nor the script takes it for the daemon, and stop leaves it alone.
    TestTempDir tools;
    const std::string decoy = tools.File("quelmauthd.dbg");
    std::error_code ec;
    std::filesystem::copy_file("/bin/sleep", decoy, ec);
    ASSERT_FALSE(ec) << ec.message();
    NetnsSpawnOptions spawn;
    spawn.argv = {"unshare", "-p", "-f", decoy, "600"};
    ASSERT_GT(host_.Spawn(spawn).pid, 0) << host_.error();
    pid_t decoy_pid = -1;
    ASSERT_TRUE(WaitUntil([&] { return ProcessOf(decoy, &decoy_pid); }, seconds(10)));

    NetnsRunResult status = Init("status");
    EXPECT_EQ(status.ExitCode(), 3) << status.out << status.err;
    EXPECT_EQ(status.out, "quelmauthd is not running\n");

    NetnsRunResult start = Init("start");
    EXPECT_EQ(start.ExitCode(), 0) << start.out << start.err << TestTempDir::Read(log_);
    pid_t pid = -1;
    ASSERT_TRUE(ProcessOf(daemon_.exe(), &pid)) << TestTempDir::Read(log_);
    EXPECT_EQ(start.out, "Starting quelmauthd: ok (pid " + std::to_string(pid) + ")\n");
    EXPECT_EQ(TestTempDir::Read(pidfile_), std::to_string(pid) + "\n");
    EXPECT_TRUE(LogHas(kIdentityLine)) << TestTempDir::Read(log_);

    NetnsRunResult again = Init("start");
    EXPECT_EQ(again.ExitCode(), 0);
    EXPECT_EQ(again.out, "quelmauthd is already running (pid " + std::to_string(pid) + ")\n");

    status = Init("status");
    EXPECT_EQ(status.ExitCode(), 0);
    EXPECT_EQ(status.out, "quelmauthd is running (pid " + std::to_string(pid) + ")\n");

    NetnsRunResult stop = Init("stop");
    EXPECT_EQ(stop.ExitCode(), 0) << stop.out << stop.err;
    EXPECT_EQ(stop.out, "Stopping quelmauthd: ok\n");
    EXPECT_FALSE(ProcessOf(daemon_.exe()));
    EXPECT_FALSE(std::filesystem::exists(pidfile_));
    EXPECT_TRUE(LogHas(kTeardownEnd)) << TestTempDir::Read(log_);
    EXPECT_TRUE(ProcessOf(decoy)) << "the decoy was not signalled";

    status = Init("status");
    EXPECT_EQ(status.ExitCode(), 3) << status.out;
    stop = Init("stop");
    EXPECT_EQ(stop.ExitCode(), 0);
    EXPECT_EQ(stop.out, "quelmauthd is not running\n");
}

TEST_F(InitScriptTest, APidFileLeftBehindNamesNoDaemonAndItsProcessIsNotSignalled) {
    // The pid a crashed daemon left behind, now another program's.
    NetnsSpawnOptions spawn;
    spawn.argv = {"sleep", "600"};
    NetnsChild other = host_.Spawn(spawn);
    ASSERT_GT(other.pid, 0) << host_.error();
    init_.dir().Write("quelmauthd.pid", std::to_string(other.pid) + "\n");

    NetnsRunResult status = Init("status");
    EXPECT_EQ(status.ExitCode(), 1) << status.out;
    EXPECT_EQ(status.out, "quelmauthd is not running, but " + pidfile_ + " is left\n");
    NetnsRunResult stop = Init("stop");
    EXPECT_EQ(stop.ExitCode(), 0);
    EXPECT_EQ(stop.out, "quelmauthd is not running\n");
    EXPECT_EQ(Info(other.pid).pid, other.pid) << "the other program was not signalled";

    // start replaces the file with the new daemon's.
    NetnsRunResult start = Init("start");
    EXPECT_EQ(start.ExitCode(), 0) << start.out << TestTempDir::Read(log_);
    pid_t pid = -1;
    ASSERT_TRUE(ProcessOf(daemon_.exe(), &pid));
    EXPECT_EQ(TestTempDir::Read(pidfile_), std::to_string(pid) + "\n");
    stop = Init("stop");
    EXPECT_EQ(stop.ExitCode(), 0) << stop.out;
    EXPECT_FALSE(std::filesystem::exists(pidfile_));
}

}  // namespace

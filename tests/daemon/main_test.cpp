// The whole daemon as a process: started inside a private network and PID namespace, with
// its output captured, and ended by signals.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/adif/datetime.h"
#include "tests/support/daemon_host.h"
#include "tests/support/exit_status.h"
#include "tests/support/netns.h"
#include "tests/support/test_files.h"

namespace {

using std::chrono::seconds;

// True when the texts appear in text in this order.
bool InOrder(const std::string &text, const std::vector<std::string> &parts) {
    size_t at = 0;
    for (const std::string &p : parts) {
        // The search resumes behind the previous match, so parts cannot overlap and a part listed
        // twice must occur twice. Taking the earliest match each time is enough: it leaves the
        // most text for the parts that follow.
        at = text.find(p, at);
        if (at == std::string::npos) {
            return false;
        }
        at += p.size();
    }
    return true;
}

// The line of the application log that holds text, "" when none does.
std::string LogLine(const std::string &log, const std::string &text) {
    size_t at = log.find(text);
    if (at == std::string::npos) {
        return "";
    }
    // Without a newline before the match the text is on the first line, which begins at 0. The
    // newline itself belongs to neither end of the result, so callers can compare it with text
    // that has no line end.
    size_t begin = log.rfind('\n', at);
    begin = begin == std::string::npos ? 0 : begin + 1;
    size_t end = log.find('\n', at);
    return log.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

// Serves as the sign that startup is over: StartDaemon waits for it, and tests that start the
// daemon by hand wait for it too. A test that expects the daemon to give up early must not wait
// for it.
const char kIdentityLine[] = "] local ip: ";
const char kTeardownEnd[] = "] quelmauth daemon end.\n";

class DaemonTest : public NetnsTest {
  protected:
    // Installs a daemon with conf, starts it and waits until its build is done.
    void StartDaemon(DaemonHost *d, const std::string &conf,
                     const DaemonStartOptions &options = DaemonStartOptions()) {
        // An ASSERT here leaves only this helper, not the test that called it. Output and error
        // text go into the message because a daemon that never gets ready explains itself only
        // there.
        ASSERT_TRUE(d->Install(conf)) << d->error();
        ASSERT_TRUE(d->Start(options)) << d->error();
        ASSERT_TRUE(d->WaitForOut(kIdentityLine)) << d->Out() << d->Err();
    }

    // SIGTERM ends the daemon with status 0 after the whole teardown, within the 5 s that a
    // stop may take.
    void ExpectOrderlyEnd(DaemonHost *d) {
        const auto sent = std::chrono::steady_clock::now();
        std::optional<int> status = d->Terminate();
        const auto took = std::chrono::steady_clock::now() - sent;
        EXPECT_TRUE(ExitedWith(status, 0)) << Describe(status) << "\n" << d->Out();
        EXPECT_LT(took, seconds(5));
        std::string out = d->Out();
        EXPECT_TRUE(InOrder(
            out, {" DEBUG ", "] recv SIGTERM, g_auth_mgmt(0x", ").\n", "] pcore(0x", "), sess(0x",
                  "] logcache clean ok.\n", "] clean ok.\n", " DEBUG ", kTeardownEnd}))
            << out;
    }
};

TEST_F(DaemonTest, RunsAsAChildOfTheFirstProcessWithoutForking) {
    DaemonHost d(&host_);
    StartDaemon(&d, "");
    EXPECT_EQ(host_.FindProcess(d.exe()), d.pid());
    bool found = false;
    for (const NetnsProcessInfo &p : host_.Processes()) {
        if (p.pid == d.pid()) {
            found = true;
            EXPECT_EQ(p.ppid, 1);
        }
    }
    EXPECT_TRUE(found);
    std::string out = d.Out();
    EXPECT_TRUE(
        InOrder(out, {" DEBUG build_context[", "] quelmauth daemon begin.\n",
                      "expected location of config file: " + d.folder() + "/quelmauth.conf \n",
                      "] config info: ", kIdentityLine}))
        << out;
    // Standard error stays: the parameter reader reports each key it misses there.
    std::string err = d.Err();
    for (const char *key : {"entry_name", "entry_name1", "oemid", "default_epg_url",
                            "local_http_port", "log_server", "log_des_key", "loginfo_remote"}) {
        EXPECT_NE(err.find(std::string(" - Variable ") + key + " not found."), std::string::npos)
            << key << "\n"
            << err;
    }
    ExpectOrderlyEnd(&d);
}

TEST_F(DaemonTest, DetachesWhenItsParentIsAnotherProcess) {
    DaemonHost d(&host_);
    DaemonStartOptions options;
    options.parent = NetnsParent::kIntermediate;
    StartDaemon(&d, "", options);
    // The process that was started ends with 0 while the daemon lives on under another parent,
    // which is what a detaching start looks like from outside.
    EXPECT_TRUE(ExitedWith(d.starter_status(), 0)) << Describe(d.starter_status());
    for (const NetnsProcessInfo &p : host_.Processes()) {
        if (p.pid == d.pid()) {
            EXPECT_EQ(p.ppid, 1) << "the orphan belongs to the first process";
        }
    }
    const std::string pid = std::to_string(d.pid());
    NetnsRunResult cwd = host_.Run({"readlink", "/proc/" + pid + "/cwd"});
    EXPECT_EQ(cwd.out, "/\n");
    // Field 6 of the stat file is the session id, and it equals the pid only for a session leader.
    // Splitting at blanks works because the program name in field 2 contains none.
    NetnsRunResult sid = host_.Shell("cut -d' ' -f6 /proc/" + pid + "/stat");
    EXPECT_EQ(sid.out, pid + "\n") << "leads a session of its own";
    NetnsRunResult in = host_.Run({"readlink", "/proc/" + pid + "/fd/0"});
    NetnsRunResult err = host_.Run({"readlink", "/proc/" + pid + "/fd/2"});
    // Standard input and standard error both lead to /dev/null, so the messages about missing
    // keys, which the foreground daemon prints, must be absent from the captured error output.
    EXPECT_EQ(in.out, "/dev/null\n");
    EXPECT_EQ(err.out, "/dev/null\n");
    // Its standard output is the one it was given.
    EXPECT_EQ(d.Err().find("not found"), std::string::npos) << d.Err();
    ExpectOrderlyEnd(&d);
}

TEST_F(DaemonTest, ASecondStartSaysTheDaemonRunsAndEnds) {
    DaemonHost first(&host_);
    StartDaemon(&first, "");
    // Both ways of starting are tried, because the one under the first process stays in the
    // foreground while the other detaches, and either must notice the running daemon.
    for (NetnsParent parent : {NetnsParent::kFirstProcess, NetnsParent::kIntermediate}) {
        DaemonHost second(&host_);
        ASSERT_TRUE(second.Install("")) << second.error();
        NetnsSpawnOptions spawn;
        spawn.argv = {second.exe()};
        spawn.parent = parent;
        NetnsChild child = host_.Spawn(spawn);
        ASSERT_GT(child.pid, 0) << host_.error();
        std::optional<int> status = host_.WaitExit(child.pid, seconds(20));
        EXPECT_TRUE(ExitedWith(status, 0)) << Describe(status);
        // Compared as a whole, not searched: the notice must be the only thing printed, with no
        // startup lines before it.
        EXPECT_EQ(TestTempDir::Read(child.out_path), "quelm auth daemon is running. \n");
        // The second installation has an executable path of its own, so the first daemon, still
        // running, is not mistaken for a leftover. A child forked while detaching would be found
        // here.
        EXPECT_EQ(host_.FindProcess(second.exe()), -1) << "nothing of it stays behind";
    }
    EXPECT_TRUE(first.Running());
    ExpectOrderlyEnd(&first);
}

// Another process that the instance check meets: a copy of program as file in folder,
// started with argv (the copy's path in place of "@"); removed once started when removed.
struct DecoyCase {
    const char *name;
    const char *folder;
    const char *file;
    const char *program;
    std::vector<std::string> argv;
    bool removed;
    bool counts;  // it keeps the daemon from starting
};

const DecoyCase kDecoyCases[] = {
    // Only the executable's own file name counts, not a folder on its way.
    {"MarkerInAFolderName",
     "not.QuelmAuthD.dbg.dir",
     "sleep",
     "/bin/sleep",
     {"@", "600"},
     false,
     false},
    {"MarkerAsAPrefixOfTheFileName",
     "tools",
     "quelmauthd.dbg.old",
     "/bin/sleep",
     {"@", "600"},
     false,
     false},
    {"FileNameInUpperCase", "tools", "QUELMAUTHD.DBG", "/bin/sleep", {"@", "600"}, false, true},
    // A daemon whose file an update replaced still runs.
    {"FileRemovedWhileItRuns", "tools", "quelmauthd.dbg", "/bin/sleep", {"@", "600"}, true, true},
    // Ended, but not reaped by its parent: it serves nothing.
    {"Zombie",
     "tools",
     "quelmauthd.dbg",
     "/bin/true",
     {"sh", "-c", "'@' & exec sleep 600"},
     false,
     false},
    // In a PID namespace of its own (a container's, seen from outside): another box's.
    {"InAnotherPidNamespace",
     "tools",
     "quelmauthd.dbg",
     "/bin/sleep",
     {"unshare", "-p", "-f", "@", "600"},
     false,
     false},
};

class DaemonDecoyTest : public DaemonTest, public testing::WithParamInterface<DecoyCase> {};

TEST_P(DaemonDecoyTest, AnotherProcessCountsAsRunningByItsExecutablesFileNameOnly) {
    const DecoyCase &c = GetParam();
    TestTempDir tools;
    const std::string folder = tools.File(c.folder);
    std::filesystem::create_directories(folder);
    const std::string copy = folder + "/" + c.file;
    std::error_code ec;
    std::filesystem::copy_file(c.program, copy, ec);
    ASSERT_FALSE(ec) << ec.message();
    NetnsSpawnOptions spawn;
    for (std::string arg : c.argv) {
        size_t at = arg.find('@');
        spawn.argv.push_back(at == std::string::npos ? arg : arg.replace(at, 1, copy));
    }
    NetnsChild other = host_.Spawn(spawn);
    ASSERT_GT(other.pid, 0) << host_.error();
    // Started: a live process runs the copy, or (the zombie) a child of the shell has ended.
    const bool zombie = std::string(c.program) == "/bin/true";
    ASSERT_TRUE(WaitUntil(
        [&] {
            for (const NetnsProcessInfo &p : host_.Processes()) {
                if (zombie ? p.ppid == other.pid && p.state == 'Z'
                           : p.exe == copy && p.state != 'Z') {
                    return true;
                }
            }
            return false;
        },
        seconds(10)));
    if (c.removed) {
        ASSERT_TRUE(std::filesystem::remove(copy));
    }

    DaemonHost d(&host_);
    ASSERT_TRUE(d.Install("")) << d.error();
    ASSERT_TRUE(d.Start()) << d.error();
    if (c.counts) {
        std::optional<int> status = d.WaitExit();
        EXPECT_TRUE(ExitedWith(status, 0)) << Describe(status);
        EXPECT_EQ(d.Out(), "quelm auth daemon is running. \n");
    } else {
        ASSERT_TRUE(d.WaitForOut(kIdentityLine)) << d.Out() << d.Err();
        EXPECT_EQ(d.Out().find("is running"), std::string::npos);
        ExpectOrderlyEnd(&d);
    }
    host_.Signal(other.pid, SIGKILL);
}

INSTANTIATE_TEST_SUITE_P(Decoys, DaemonDecoyTest, testing::ValuesIn(kDecoyCases),
                         [](const testing::TestParamInfo<DecoyCase> &param) {
                             return std::string(param.param.name);
                         });

TEST_F(DaemonTest, HangupBrokenPipeAndTerminalSignalsDoNotEndIt) {
    DaemonHost d(&host_);
    StartDaemon(&d, "");
    // By default SIGHUP and SIGPIPE end a process, the three terminal signals stop it, and SIGCHLD
    // is ignored. A stopped process still exists, so only the orderly end afterwards tells a stop
    // from normal running.
    for (int sig : {SIGHUP, SIGPIPE, SIGCHLD, SIGTSTP, SIGTTOU, SIGTTIN}) {
        ASSERT_TRUE(d.Signal(sig)) << sig;
    }
    // Had one of them ended or stopped the daemon, SIGTERM would not end it orderly.
    EXPECT_TRUE(d.Running());
    ExpectOrderlyEnd(&d);
}

TEST_F(DaemonTest, ReadsTheConfigurationByTheParameterFileRules) {
    const std::string conf =
        "# entry_name = commented.example.net\n"                           // 1
        "entry_name1\n"                                                    // 2
        "entry_name = \"a  quoted host \" ; the quotes keep the blanks\n"  // 3
        "oemid = 42 ; the first assignment counts\n"                       // 4
        "oemid = 43\n"                                                     // 5
        "local_http_port =\n"                                              // 6
        "default_epg_url = http://epg.test/index.html ;\n"                 // 7
        "log_server = \"log.test\n"                                        // 8
        "loginfo_remote = 1 # remote viewer\n";                            // 9
    DaemonHost d(&host_);
    StartDaemon(&d, conf);
    std::string out = d.Out();
    // The printout adds one blank before and one after each value. The quoted host therefore shows
    // two blanks before its comma, one its own and one from the format, and an empty value shows
    // as two blanks. The port has no value in the file and comes out as 8080, the default.
    EXPECT_NE(out.find("] config info: \n entry_name= a  quoted host  ,\n entry_name1=  ,\n "
                       "oemid= 42,\n local_http_port= 8080,\n default_epg_url= "
                       "http://epg.test/index.html  \n\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("] config info: \n log_server=  ,\n log_des_key=  ,\n loginfo_remote= 1 "
                       "\n\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find(", oemid: 42, version: 11, build time: "), std::string::npos) << out;
    const std::string file = d.folder() + "/quelmauth.conf";
    std::string err = d.Err();
    EXPECT_NE(err.find("Error reading parameter file " + file + " line 6 - Missing value.\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("Error reading parameter file " + file + " line 8 - Missing end quote.\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find(" line 1 "), std::string::npos) << err;
    EXPECT_EQ(err.find(" line 2 "), std::string::npos) << err;
    // An assignment without a value is reported twice: once as a bad line, and again as a missing
    // variable when the key is looked up.
    EXPECT_NE(
        err.find("Error reading parameter file " + file + " - Variable local_http_port not found."),
        std::string::npos)
        << err;
    ExpectOrderlyEnd(&d);
}

class DaemonIdentityTest : public DaemonTest {
  protected:
    // The network exists before a test body runs, so a test that needs a certain hardware address
    // has to supply it through this override in a fixture of its own.
    NetnsConfig HostConfig() const override {
        NetnsConfig config;
        config.mac = "00:1a:2b:3c:4d:5e";
        config.address = "198.51.100.20";
        return config;
    }
};

TEST_F(DaemonIdentityTest, TakesHidAndLocalAddressFromEth0) {
    DaemonHost d(&host_);
    StartDaemon(&d, "");
    std::string out = d.Out();
    EXPECT_NE(out.find("] nic type=1, wlan=0:  mac = 001A 2B3C 4D5E\n\n"), std::string::npos)
        << out;
    // The hid is the hardware address in upper case without its colons: 00:1a:2b:3c:4d:5e gives
    // 001A2B3C4D5E. The oemid 999 is the value used when the configuration sets none.
    EXPECT_NE(out.find("] local ip: 198.51.100.20, hid: 001A2B3C4D5E, oemid: 999, version: 11, "
                       "build time: "),
              std::string::npos)
        << out;
    ExpectOrderlyEnd(&d);
}

TEST_F(DaemonTest, ErrorLinesReachTheLogServerEncipheredWithTheConfiguredKey) {
    // Bound before the daemon starts, because the error lines are sent during startup and a UDP
    // datagram without a listener is lost.
    int server = BindUdp(&host_, "127.0.0.1", 3529);
    ASSERT_GE(server, 0) << strerror(errno);
    // Each host name has 64 characters, one more than the 63 allowed, so each is refused with one
    // error line. That makes exactly the two uploads received below, entry_name first.
    const std::string conf =
        "log_server = 127.0.0.1\nlog_des_key = TestKeyA\noemid = 4711\n"
        "entry_name = " +
        std::string(64, 'a') + "\nentry_name1 = " + std::string(64, 'b') + "\n";
    DaemonHost d(&host_);
    StartDaemon(&d, conf);
    std::vector<LogUpload> uploads;
    for (int i = 0; i < 2; ++i) {
        std::string datagram;
        ASSERT_TRUE(ReceiveDatagram(server, &datagram, seconds(20))) << d.Out();
        LogUpload u;
        std::string why;
        ASSERT_TRUE(DecodeLogUpload(datagram, "TestKeyA", &u, &why)) << why;
        EXPECT_EQ(u.length, datagram.size());
        uploads.push_back(u);
    }
    close(server);
    // The datagram can arrive before the daemon has logged the send, so the output is read only
    // once that line is there.
    ASSERT_TRUE(d.WaitForOut("] udp send to 127.0.0.1:3529, return("));
    std::string out = d.Out();
    // The build time the daemon reports, as its uploads carry it.
    size_t at = out.find("build time: ");
    ASSERT_NE(at, std::string::npos) << out;
    at += strlen("build time: ");
    // The time is cut out of the identity line, up to the full stop that ends it, and parsed into
    // the number that the uploads must carry.
    std::string stamp_text = out.substr(at, out.find(".\n", at) - at);
    time_t buildtime = get_time_from_string(stamp_text.c_str(), -1);
    ASSERT_NE(buildtime, -1);
    const char *keys[] = {"entry_name", "entry_name1"};
    for (int i = 0; i < 2; ++i) {
        const LogUpload &u = uploads[static_cast<size_t>(i)];
        SCOPED_TRACE(i);
        EXPECT_EQ(u.command, 0x304u);
        EXPECT_EQ(u.sequence, static_cast<uint32_t>(i + 1));
        EXPECT_EQ(u.version, 3);
        // The stamp is the log module's own compile time, taken in the same build.
        EXPECT_LT(std::labs(static_cast<long>(u.stamp) - static_cast<long>(buildtime)), 86400L);
        EXPECT_EQ(u.uid, 0u);
        EXPECT_EQ(u.oemid, 4711u);
        EXPECT_EQ(u.body_version, 11u);
        EXPECT_EQ(u.buildtime, static_cast<uint32_t>(buildtime));
        // The address bytes travel in reverse: 10, 100, 51, 198 stands for 198.51.100.10. The
        // expected hid holds the same address in hexadecimal, as C6 33 64 0A behind 0200.
        const uint8_t reversed[4] = {10, 100, 51, 198};
        EXPECT_EQ(memcmp(u.address, reversed, 4), 0);
        EXPECT_EQ(u.hid, "0200C633640A");
        // The uploaded line is the cached text of the error line the daemon wrote.
        std::string message =
            std::string("config ") + keys[i] + " is longer than 63 characters, ignored.";
        std::string app_line = LogLine(out, message);
        ASSERT_FALSE(app_line.empty()) << out;
        EXPECT_NE(app_line.find(" ERROR report_refused_settings["), std::string::npos) << app_line;
        // The two copies differ in what stands before the function name: the log line has its
        // level there, the upload a clock prefix. Both are cut to start at the function name and
        // must then agree to the last character.
        std::string where = app_line.substr(app_line.find("report_refused_settings["));
        size_t prefix = ClockPrefixLength(u.line);
        EXPECT_GT(prefix, 0u) << u.line;
        EXPECT_EQ(u.line.substr(prefix), where);
    }
    ExpectOrderlyEnd(&d);
}

TEST_F(DaemonTest, APartnerIdentifierOfMoreThan128DigitsIsIgnoredWithAWarning) {
    DaemonHost d(&host_);
    DaemonStartOptions options;
    // The first argument is the uid, two digits over the limit of 128. The second, the hid, is
    // short and mixes upper and lower case, so a warning about it would mean that the length check
    // hit the wrong argument.
    options.args = {std::string(130, 'a'), "0A0b"};
    StartDaemon(&d, "", options);
    std::string out = d.Out();
    EXPECT_NE(out.find(" WARNING auth_mgmt_decode_partner["), std::string::npos) << out;
    EXPECT_NE(out.find("] partner uid is longer than 128 hexadecimal digits, ignored.\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("partner hid is longer"), std::string::npos) << out;
    ExpectOrderlyEnd(&d);
}

TEST_F(DaemonTest, AnExecutablePathOf255CharactersFallsBackToTheWorkingDirectory) {
    DaemonHost d(&host_);
    // folder + "/" + sub + "/quelmauthd.dbg" comes to exactly 255 characters.
    const size_t fixed = d.folder().size() + 1 + std::string("/quelmauthd.dbg").size();
    // Keeps the unsigned subtraction below from wrapping around, and leaves a filler of at least
    // 56 characters.
    ASSERT_LT(fixed, 200u);
    const std::string sub(255 - fixed, 's');
    // The file beside the executable says 1111 and the one in the working directory 4321, so the
    // oemid in the identity line tells which of the two was read.
    ASSERT_TRUE(d.Install("oemid = 1111\n", sub)) << d.error();
    // Confirms that Install lays out the path the way the sum above assumes; one character less
    // and the fallback would not be tested.
    ASSERT_EQ(d.exe().size(), 255u);
    TestTempDir cwd;
    cwd.Write("quelmauth.conf", "oemid = 4321\n");
    DaemonStartOptions options;
    options.cwd = cwd.path();
    ASSERT_TRUE(d.Start(options)) << d.error();
    ASSERT_TRUE(d.WaitForOut(kIdentityLine)) << d.Out() << d.Err();
    std::string out = d.Out();
    EXPECT_NE(out.find("expected location of config file: quelmauth.conf \n"), std::string::npos)
        << out;
    EXPECT_NE(out.find(" ERROR report_refused_settings["), std::string::npos) << out;
    EXPECT_NE(out.find("] executable path of 255 characters or more, config file: "
                       "quelmauth.conf.\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find(", oemid: 4321, version: 11"), std::string::npos) << out;
    ExpectOrderlyEnd(&d);
}

TEST_F(DaemonTest, AnExecutablePathOf254CharactersIsUsed) {
    DaemonHost d(&host_);
    const size_t fixed = d.folder().size() + 1 + std::string("/quelmauthd.dbg").size();
    // One character shorter than in the test before, which pins the limit from both sides: 254 is
    // the longest path still used, 255 the first one refused.
    const std::string sub(254 - fixed, 's');
    ASSERT_TRUE(d.Install("oemid = 1111\n", sub)) << d.error();
    ASSERT_EQ(d.exe().size(), 254u);
    ASSERT_TRUE(d.Start()) << d.error();
    ASSERT_TRUE(d.WaitForOut(kIdentityLine)) << d.Out() << d.Err();
    std::string out = d.Out();
    // The value 1111 is set only in the file installed with the executable, so seeing it proves
    // that the location was derived from the full path.
    EXPECT_NE(out.find(", oemid: 1111, version: 11"), std::string::npos) << out;
    EXPECT_EQ(out.find("executable path of"), std::string::npos) << out;
    ExpectOrderlyEnd(&d);
}

}  // namespace

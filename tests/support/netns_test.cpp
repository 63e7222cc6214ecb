/*
 * Exercises the namespace host from both sides: programs inside it report what they see, while the
 * test process reaches them through the sockets, process ids and output files the host hands out.
 * Fixture cases find host_ already started; where a program must be ready before the test acts,
 * its output file is polled for a text first, and its wait status is collected afterwards.
 * Parameterised suites repeat one body over interface settings, ways to end and kinds of parent.
 * The remaining cases build their own hosts, try the helpers without one, or run this binary again
 * as another user.
 */
#include "tests/support/netns.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

class NetnsHostTest : public NetnsTest {};

// Reads what a TCP server at address:port of the host's namespace answers first.
std::string ReadAnswer(NetnsHost &host, const std::string &address, uint16_t port) {
    // A socket stays in the network namespace it was created in, so connect below reaches the
    // host's servers although this thread never enters the namespace.
    int fd = host.Socket(AF_INET, SOCK_STREAM);
    if (fd < 0) {
        return std::string("socket: ") + strerror(errno);
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
    std::string got;
    // Errors come back as text in place of the answer, so the caller's comparison fails and shows
    // the reason. errno is read before close can change it.
    if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0) {
        got = std::string("connect: ") + strerror(errno);
    } else {
        char buf[256];
        ssize_t n;
        // Reads to end of file, so the server has to close the connection after its answer; one
        // that kept it open would block the test here.
        while ((n = read(fd, buf, sizeof(buf))) > 0) {
            got.append(buf, static_cast<size_t>(n));
        }
    }
    close(fd);
    return got;
}

// ---- interfaces ---------------------------------------------------------------------------

class NetnsConfigTest : public NetnsTest, public testing::WithParamInterface<NetnsConfig> {
  protected:
    NetnsConfig HostConfig() const override { return GetParam(); }
};

TEST_P(NetnsConfigTest, Eth0CarriesTheConfiguredMacAndAddress) {
    const NetnsConfig &want = GetParam();
    NetnsRunResult link = host_.Run({"ip", "-o", "link", "show", "dev", "eth0"});
    ASSERT_EQ(link.ExitCode(), 0) << link.err;
    // The blank after the value makes the match end where the field ends. In the address check
    // below, a wanted prefix of 2 would otherwise be found in "/24".
    EXPECT_NE(link.out.find("link/ether " + want.mac + " "), std::string::npos) << link.out;
    NetnsRunResult addr = host_.Run({"ip", "-o", "-4", "addr", "show", "dev", "eth0"});
    ASSERT_EQ(addr.ExitCode(), 0) << addr.err;
    EXPECT_NE(addr.out.find("inet " + want.address + "/" + std::to_string(want.prefix) + " "),
              std::string::npos)
        << addr.out;

    // The daemon reads its identity with these requests; ask them the same way.
    int fd = host_.Socket(AF_INET, SOCK_DGRAM);
    ASSERT_GE(fd, 0) << strerror(errno);
    // Both requests share this structure. The kernel finds the interface by ifr_name, which stays
    // intact, but the answers share one union, so the MAC has to be formatted before SIOCGIFADDR
    // overwrites it.
    ifreq ifr{};
    snprintf(ifr.ifr_name, sizeof(ifr.ifr_name), "eth0");
    ASSERT_EQ(ioctl(fd, SIOCGIFHWADDR, &ifr), 0) << strerror(errno);
    EXPECT_EQ(ifr.ifr_hwaddr.sa_family, ARPHRD_ETHER);
    // sa_data is plain char; where that is signed, a byte such as c6 would be sign-extended and
    // printed as ffffffc6.
    const auto *hw = reinterpret_cast<const unsigned char *>(ifr.ifr_hwaddr.sa_data);
    // Six pairs of digits, five colons and the terminator: 12 + 5 + 1 = 18.
    char mac[18];
    snprintf(mac, sizeof(mac), "%02x:%02x:%02x:%02x:%02x:%02x", hw[0], hw[1], hw[2], hw[3], hw[4],
             hw[5]);
    EXPECT_EQ(mac, want.mac);
    ASSERT_EQ(ioctl(fd, SIOCGIFADDR, &ifr), 0) << strerror(errno);
    char ip[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(&ifr.ifr_addr)->sin_addr, ip, sizeof(ip));
    EXPECT_EQ(ip, want.address);
    close(fd);
}

// The second set differs from the defaults in MAC, address and prefix, so a host that ignored its
// configuration would fail here.
INSTANTIATE_TEST_SUITE_P(Configs, NetnsConfigTest,
                         testing::Values(NetnsConfig(),
                                         NetnsConfig{"02:00:c6:33:64:7f", "198.51.100.77", 25}));

TEST_F(NetnsHostTest, OnlyLoopbackAndEth0ExistAndLoopbackIsUp) {
    NetnsRunResult dev = host_.Run({"cat", "/proc/net/dev"});
    ASSERT_EQ(dev.ExitCode(), 0) << dev.err;
    std::istringstream lines(dev.out);
    std::string line, names;
    std::getline(lines, line);  // two header lines
    std::getline(lines, line);
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string name;
        // The first word of a row is the interface name with its colon, so the two expected rows
        // add up to "lo:eth0:". An additional interface, or another order, changes the string.
        words >> name;
        names += name;
    }
    EXPECT_EQ(names, "lo:eth0:");
    NetnsRunResult lo = host_.Run({"ip", "-o", "link", "show", "dev", "lo"});
    EXPECT_NE(lo.out.find("<LOOPBACK,UP,LOWER_UP>"), std::string::npos) << lo.out;
}

TEST_F(NetnsHostTest, LocalTrafficReachesBothAddressesWithoutCarrier) {
    NetnsRunResult link = host_.Run({"ip", "-o", "link", "show", "dev", "eth0"});
    // The missing carrier is the point of this case: traffic to a machine's own address is
    // delivered through loopback, so it must arrive although eth0 has no link.
    EXPECT_NE(link.out.find("NO-CARRIER"), std::string::npos) << link.out;
    NetnsChild listener = host_.Spawn(NetnsTool("tcp-listen", {"0.0.0.0", "3538", "here"}));
    ASSERT_GT(listener.pid, 0) << host_.error();
    // The listener prints this line once it has bound its port; connecting earlier could be
    // refused.
    ASSERT_TRUE(WaitForText(listener.out_path, "listening 0.0.0.0:3538", seconds(10)))
        << TestTempDir::Read(listener.err_path);
    EXPECT_EQ(ReadAnswer(host_, "127.0.0.1", 3538), "here\n");
    EXPECT_EQ(ReadAnswer(host_, host_.config().address, 3538), "here\n");
    // Same connection, this time from a process inside. It needs bash, because /dev/tcp is a
    // redirection feature of that shell and not a real file.
    NetnsRunResult inside = host_.Run(
        {"bash", "-c", "exec 3<>/dev/tcp/" + host_.config().address + "/3538 && cat <&3"});
    EXPECT_EQ(inside.out, "here\n") << inside.err;
}

// ---- processes ----------------------------------------------------------------------------

TEST_F(NetnsHostTest, ProcessesSeeTheirOwnPidNamespace) {
    // UnprivilegedRunSkipsOrPasses starts this test by name and searches the output for its result
    // line, so a rename has to be repeated there.
    NetnsRunResult r = host_.Shell("echo $$ $PPID");
    ASSERT_EQ(r.ExitCode(), 0) << r.err;
    int pid = 0, ppid = -1;
    ASSERT_EQ(sscanf(r.out.c_str(), "%d %d", &pid, &ppid), 2) << r.out;
    EXPECT_GT(pid, 1);
    // A new PID namespace counts from 1, so a shell started this early has a small number. The
    // bound is a rough one that tells it from typical host ids.
    EXPECT_LT(pid, 1000);
    EXPECT_EQ(ppid, 1);

    std::vector<NetnsProcessInfo> all = host_.Processes();
    ASSERT_FALSE(all.empty()) << host_.error();
    EXPECT_EQ(all[0].pid, 1);
    EXPECT_LT(all.size(), 10u) << "processes of the host are visible";
    std::vector<pid_t> host_pids = host_.HostPids();
    ASSERT_FALSE(host_pids.empty());
    // HostPids uses the host's numbering, in which the first process is not 1 but init_host_pid().
    EXPECT_NE(std::find(host_pids.begin(), host_pids.end(), host_.init_host_pid()),
              host_pids.end());
}

TEST_F(NetnsHostTest, IntermediateParentIsNotTheFirstProcess) {
    NetnsSpawnOptions options;
    options.argv = {"sh", "-c", "echo $PPID"};
    options.parent = NetnsParent::kIntermediate;
    NetnsChild child = host_.Spawn(options);
    ASSERT_GT(child.pid, 0) << host_.error();
    std::optional<int> status = host_.WaitExit(child.pid, seconds(10));
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
    // $PPID is the intermediate's id. The file is read only after WaitExit, when the shell has
    // finished writing it.
    int ppid = atoi(TestTempDir::Read(child.out_path).c_str());
    EXPECT_GT(ppid, 1);
}

struct EndCase {
    const char *name;
    std::vector<std::string> argv;
    NetnsParent parent;
    int send;  // signal sent once it printed "ready", 0 for none
    int code;  // expected exit code, -1 when a signal ends it
    // Expected signal that ends it, 0 when it exits. Each case sets either this or code, as a wait
    // status carries one or the other.
    int signal;
};

class NetnsEndTest : public NetnsTest, public testing::WithParamInterface<EndCase> {};

TEST_P(NetnsEndTest, ExitCodeOrSignalIsReported) {
    const EndCase &c = GetParam();
    NetnsSpawnOptions options;
    options.argv = c.argv;
    options.parent = c.parent;
    NetnsChild child = host_.Spawn(options);
    // Holds for the missing program too: its process is created and then ends with code 127, so
    // the failure shows in the wait status and not in Spawn.
    ASSERT_GT(child.pid, 0) << host_.error();
    if (c.send != 0) {
        // Without this wait the signal could arrive before the shell has set its trap, and
        // TrappedTerm would then end by SIGTERM instead of exiting with 3.
        ASSERT_TRUE(WaitForText(child.out_path, "ready", seconds(10)));
        ASSERT_TRUE(host_.Signal(child.pid, c.send)) << host_.error();
    }
    std::optional<int> status = host_.WaitExit(child.pid, seconds(10));
    ASSERT_TRUE(status.has_value());
    // Wrapping the raw status lets ExitCode and Signal decode it, which puts both under test as
    // well. For "exit 7" they give 7 and 0, for a SIGTERM death -1 and SIGTERM.
    NetnsRunResult r;
    r.status = *status;
    EXPECT_EQ(r.ExitCode(), c.code);
    EXPECT_EQ(r.Signal(), c.signal);
}

// The cases that are sent a signal use "exec sleep", so that the signalled pid is the sleep
// itself, or a background sleep with wait, which a trapped signal interrupts at once; a shell with
// a foreground child would run its trap only after that child ended.
const EndCase kEndCases[] = {
    {"ExitCode", {"sh", "-c", "exit 7"}, NetnsParent::kFirstProcess, 0, 7, 0},
    {"ExitCodeThroughIntermediate", {"sh", "-c", "exit 7"}, NetnsParent::kIntermediate, 0, 7, 0},
    {"OwnSignal", {"sh", "-c", "kill -TERM $$"}, NetnsParent::kFirstProcess, 0, -1, SIGTERM},
    {"Term",
     {"sh", "-c", "echo ready; exec sleep 1000"},
     NetnsParent::kFirstProcess,
     SIGTERM,
     -1,
     SIGTERM},
    {"KillThroughIntermediate",
     {"sh", "-c", "echo ready; exec sleep 1000"},
     NetnsParent::kIntermediate,
     SIGKILL,
     -1,
     SIGKILL},
    {"TrappedTerm",
     {"sh", "-c", "trap 'exit 3' TERM; echo ready; sleep 1000 & wait"},
     NetnsParent::kFirstProcess,
     SIGTERM,
     3,
     0},
    {"MissingProgram", {"/nonexistent/program"}, NetnsParent::kFirstProcess, 0, 127, 0},
};

INSTANTIATE_TEST_SUITE_P(Cases, NetnsEndTest, testing::ValuesIn(kEndCases),
                         [](const testing::TestParamInfo<EndCase> &p) {
                             // gtest accepts only unique names of letters, digits and underscores
                             // here, which limits what EndCase::name may hold.
                             return std::string(p.param.name);
                         });

TEST_F(NetnsHostTest, RunCapturesOutputAndKillsWhatOverstays) {
    NetnsRunResult r = host_.Shell("echo out; echo err >&2; exit 4");
    EXPECT_EQ(r.out, "out\n");
    EXPECT_EQ(r.err, "err\n");
    EXPECT_EQ(r.ExitCode(), 4);
    NetnsRunResult slow = host_.Run({"sleep", "1000"}, milliseconds(200));
    EXPECT_EQ(slow.status, -1);
    EXPECT_FALSE(slow.Exited());
    // Polled, so the case does not depend on the killed process having vanished by the time Run
    // returns.
    EXPECT_TRUE(WaitUntil([&] { return host_.FindProcess("sleep 1000") < 0; }, seconds(10)));
}

// Stand-in for the daemon's start: it detaches unless the first process started it.
constexpr const char *kStandIn = R"sh(#!/bin/sh
if [ "$PPID" != 1 ] && [ "$1" != detached ]; then
    "$0" detached &
    exit 0
fi
trap 'echo stopping; kill $sleeper; exit 0' TERM
echo "running $(cat "$(dirname "$0")/quelmauth.conf")"
sleep 1000 &
sleeper=$!
wait $sleeper
)sh";

class NetnsDaemonStartTest : public NetnsTest, public testing::WithParamInterface<NetnsParent> {};

TEST_P(NetnsDaemonStartTest, DaemonRunsUntilTerminated) {
    TestTempDir dir;
    // The script file is created without execute permission, so running the installed copy depends
    // on InstallDaemon setting it.
    std::string script = host_.work_dir() + "/standin.sh";
    { std::ofstream(script) << kStandIn; }
    const std::string daemon = InstallDaemon(dir, "entry_name = es.example\n", script);
    ASSERT_EQ(daemon, dir.File("quelmauthd.dbg"));

    NetnsSpawnOptions options;
    options.argv = {daemon};
    options.parent = GetParam();
    // Both streams share one log outside the host's work folder; the detached copy inherits them,
    // so its lines arrive there too.
    options.out_path = dir.File("daemon.log");
    options.err_path = options.out_path;
    NetnsChild starter = host_.Spawn(options);
    ASSERT_GT(starter.pid, 0) << host_.error();
    pid_t pid;
    if (GetParam() == NetnsParent::kIntermediate) {
        // The starter detaches: it exits 0 and the daemon goes on as an orphan.
        std::optional<int> status = host_.WaitExit(starter.pid, seconds(10));
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(*status, 0);
        ASSERT_TRUE(WaitForText(options.out_path, "running entry_name = es.example", seconds(10)));
        // The starter has ended by now, so a match must be the detached copy. The name is found in
        // the command line, as the executable of a script is its shell.
        pid = host_.FindProcess("quelmauthd.dbg");
        EXPECT_NE(pid, starter.pid);
    } else {
        ASSERT_TRUE(WaitForText(options.out_path, "running entry_name = es.example", seconds(10)));
        pid = host_.FindProcess("quelmauthd.dbg");
        EXPECT_EQ(pid, starter.pid);
    }
    ASSERT_GT(pid, 1);
    bool found = false;
    for (const NetnsProcessInfo &p : host_.Processes()) {
        if (p.pid == pid) {
            found = true;
            // Expected either way: the direct child was started by process 1, and the orphan was
            // adopted by it.
            EXPECT_EQ(p.ppid, 1);
        }
    }
    EXPECT_TRUE(found);
    // With a timeout of zero this only asks, and an empty result means the daemon is still
    // running.
    EXPECT_FALSE(host_.WaitExit(pid, milliseconds(0)).has_value());
    ASSERT_TRUE(host_.Signal(pid, SIGTERM)) << host_.error();
    std::optional<int> status = host_.WaitExit(pid, seconds(10));
    ASSERT_TRUE(status.has_value());
    // The script's trap ends with "exit 0", so the status is a normal exit and not death by
    // SIGTERM. For the detached copy this also shows that an orphan's status is kept.
    EXPECT_EQ(*status, 0);
    EXPECT_NE(TestTempDir::Read(options.out_path).find("stopping"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Parents, NetnsDaemonStartTest,
                         testing::Values(NetnsParent::kFirstProcess, NetnsParent::kIntermediate),
                         [](const testing::TestParamInfo<NetnsParent> &p) {
                             return p.param == NetnsParent::kFirstProcess ? "ChildOfFirst"
                                                                          : "Detached";
                         });

// ---- isolation and teardown ---------------------------------------------------------------

TEST(NetnsHosts, TwoHostsBindTheSamePortAtOnce) {
    std::string why = NetnsSkipReason();
    if (!why.empty()) {
        GTEST_SKIP() << why;
    }
    NetnsHost hosts[2];
    const NetnsConfig configs[2] = {{"02:00:c6:33:64:01", "198.51.100.1", 24},
                                    {"02:00:c6:33:64:02", "198.51.100.2", 24}};
    bool started[2] = {false, false};
    std::thread starters[2];
    for (int i = 0; i < 2; ++i) {
        // The index is captured by value because the loop changes it while the threads run. Each
        // thread writes only its own element of started, and the results are read after both
        // joins.
        starters[i] = std::thread([&, i] { started[i] = hosts[i].Start(configs[i]); });
    }
    for (std::thread &t : starters) {
        t.join();
    }
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(started[i]) << hosts[i].error();
    }
    NetnsChild listeners[2];
    for (int i = 0; i < 2; ++i) {
        listeners[i] = hosts[i].Spawn(
            NetnsTool("tcp-listen", {"0.0.0.0", "8080", "host-" + std::to_string(i)}));
        ASSERT_GT(listeners[i].pid, 0) << hosts[i].error();
    }
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(WaitForText(listeners[i].out_path, "listening 0.0.0.0:8080", seconds(10)))
            << TestTempDir::Read(listeners[i].err_path);
    }
    for (int i = 0; i < 2; ++i) {
        // The token names the host, so an answer from the wrong namespace shows up as a mismatch,
        // even at the loopback address both hosts have.
        const std::string want = "host-" + std::to_string(i) + "\n";
        EXPECT_EQ(ReadAnswer(hosts[i], configs[i].address, 8080), want);
        NetnsRunResult inside =
            hosts[i].Run({"bash", "-c", "exec 3<>/dev/tcp/127.0.0.1/8080 && cat <&3"});
        EXPECT_EQ(inside.out, want) << inside.err;
    }
    // Within one host the port is taken: the check above could have failed.
    NetnsSpawnOptions second = NetnsTool("tcp-listen", {"0.0.0.0", "8080", "again"});
    NetnsChild third = hosts[0].Spawn(second);
    std::optional<int> status = hosts[0].WaitExit(third.pid, seconds(10));
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1);
    EXPECT_NE(TestTempDir::Read(third.err_path).find("Address already in use"), std::string::npos);
}

TEST_F(NetnsHostTest, StopLeavesNoProcessBehind) {
    NetnsSpawnOptions plain;
    plain.argv = {"sleep", "1000"};
    ASSERT_GT(host_.Spawn(plain).pid, 0);
    NetnsSpawnOptions orphan;
    // The shell exits at once and leaves its sleep as an orphan, which Stop must find although
    // neither Spawn nor the intermediate knows its pid.
    orphan.argv = {"sh", "-c", "sleep 1001 & exit 0"};
    orphan.parent = NetnsParent::kIntermediate;
    ASSERT_GT(host_.Spawn(orphan).pid, 0);
    NetnsSpawnOptions stubborn;
    // Ignored signals stay ignored across fork and exec, so this sleep shrugs off TERM, HUP and
    // INT as its shell does, and SIGKILL is needed to end it.
    stubborn.argv = {"sh", "-c", "trap '' TERM HUP INT; sleep 1002"};
    ASSERT_GT(host_.Spawn(stubborn).pid, 0);
    ASSERT_TRUE(WaitUntil(
        [&] {
            int sleeps = 0;
            for (const NetnsProcessInfo &p : host_.Processes()) {
                // Only command lines that begin with "sleep 100" count, which takes in 1000, 1001
                // and 1002 but not the shells, where the same words stand further along.
                sleeps += p.cmdline.rfind("sleep 100", 0) == 0;
            }
            return sleeps == 3;
        },
        seconds(10)));
    // Recorded while the host runs, since the list is empty after Stop and the check below needs
    // the old ids.
    std::vector<pid_t> before = host_.HostPids();
    EXPECT_GE(before.size(), 5u);  // the first process, three sleeps and a shell

    host_.Stop();
    EXPECT_TRUE(host_.HostPids().empty());
    for (pid_t pid : before) {
        // Signal 0 only probes. A killed but unreaped process would still accept it, so ESRCH
        // proves that each one was reaped too.
        EXPECT_TRUE(kill(pid, 0) != 0 && errno == ESRCH) << "host pid " << pid << " still exists";
    }
    EXPECT_FALSE(host_.started());
    // On a stopped host, calls have to fail in their usual way: Run with status -1 and an error
    // text, Socket with a negative descriptor.
    NetnsRunResult after = host_.Shell("true");
    EXPECT_EQ(after.status, -1);
    EXPECT_FALSE(host_.error().empty());
    EXPECT_LT(host_.Socket(AF_INET, SOCK_DGRAM), 0);
    host_.Stop();  // a second stop does nothing
}

// ---- helpers without a namespace ------------------------------------------------------------

TEST(NetnsHelpers, InstallDaemonCopiesTheBinaryWithItsConfiguration) {
    TestTempDir dir;
    const std::string conf = "entry_name = 198.51.100.20\nlocal_http_port = 8080\n";
    const std::string path = InstallDaemon(dir, conf, "/bin/true");
    ASSERT_EQ(path, dir.File("quelmauthd.dbg"));
    EXPECT_EQ(access(path.c_str(), X_OK), 0);
    EXPECT_EQ(TestTempDir::Read(path), TestTempDir::Read("/bin/true"));
    EXPECT_EQ(TestTempDir::Read(dir.File("quelmauth.conf")), conf);
    // A binary that cannot be copied must give an empty path.
    EXPECT_EQ(InstallDaemon(dir, conf, dir.File("missing")), "");
    EXPECT_EQ(DaemonBuildPath(), std::string(QUELM_BUILD_DIR) + "/quelmauthd.dbg");
}

TEST(NetnsHelpers, WaitUntilPollsUntilTheConditionHoldsOrTimeRunsOut) {
    int calls = 0;
    EXPECT_TRUE(WaitUntil([&] { return ++calls == 3; }, seconds(10), milliseconds(1)));
    // Exactly three calls: the condition is not evaluated again once it has held.
    EXPECT_EQ(calls, 3);
    calls = 0;
    EXPECT_FALSE(WaitUntil([&] { return ++calls < 0; }, milliseconds(30), milliseconds(1)));
    EXPECT_GT(calls, 1);

    TestTempDir dir;
    const std::string path = dir.File("log");
    std::thread writer([&] {
        std::ofstream out(path);
        out << "first line\n" << std::flush;
        out << "quelmauth daemon begin.\n";
    });
    // The first poll may come before the writer has created the file, so a missing file has to
    // count as "not yet".
    EXPECT_TRUE(WaitForText(path, "daemon begin.", seconds(10)));
    writer.join();
    EXPECT_FALSE(WaitForText(path, "never written", milliseconds(30)));
}

// An unprivileged user either gets a namespace of its own (mapped to root) or a skip with a
// reason: never a failure.
TEST(NetnsHelpers, UnprivilegedRunSkipsOrPasses) {
    // Only root can switch to another user, so for everybody else this case has nothing to run.
    if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0) {
        GTEST_SKIP() << "needs root and setpriv to become another user";
    }
    char self[4096];
    // readlink adds no terminator, hence the byte kept free for it.
    ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    ASSERT_GT(n, 0);
    self[n] = '\0';
    struct stat st;
    ASSERT_EQ(stat(self, &st), 0);
    // The unprivileged user could not start the binary without this bit, and that failure would
    // say nothing about namespaces.
    if ((st.st_mode & S_IXOTH) == 0) {
        GTEST_SKIP() << "the test binary is not executable by other users";
    }
    const std::string cmd = std::string("cd / && setpriv --reuid=65534 --regid=65534 ") +
                            "--clear-groups " + self +
                            " --gtest_filter=NetnsHostTest.ProcessesSeeTheirOwnPidNamespace 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[512];
    size_t got;
    while ((got = fread(buf, 1, sizeof(buf), p)) > 0) {
        out.append(buf, got);
    }
    int status = pclose(p);
    // A skipped test also leaves exit code 0, and so can a filter that matches nothing; the result
    // lines searched for below show that the test was really reached.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    const bool passed = out.find("[       OK ] NetnsHostTest.ProcessesSee") != std::string::npos;
    const bool skipped = out.find("[  SKIPPED ] NetnsHostTest.ProcessesSee") != std::string::npos;
    EXPECT_TRUE(passed || skipped) << out;
    RecordProperty("unprivileged", passed ? "passed" : "skipped");
}

}  // namespace

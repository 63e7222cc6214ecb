// The whole daemon seen from the home network and with a name server that does not answer:
// a device of the LAN sits in a namespace of its own, joined to the box by a veth pair whose
// box end is eth0, and a name server socket in the box takes queries and never answers.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "daemon/auth/auth_stat.h"
#include "tests/support/daemon_host.h"
#include "tests/support/local_ports.h"
#include "tests/support/sess_daemon.h"
#include "tests/support/udp_drain.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr uint16_t kStatPort = 3528;
constexpr char kBoxAddress[] = "198.51.100.10";
constexpr char kLanAddress[] = "198.51.100.20";
constexpr char kLoginOk[] = "login ok, sid: 200001, balance: 100.";
constexpr char kStatListening[] = "local udp port:3528 listen ok.";

class LanDaemonTest : public SessDaemonTest {
  protected:
    void TearDown() override {
        if (lan_ >= 0) {
            close(lan_);
        }
        SessDaemonTest::TearDown();
    }

    // Replaces the box's tap eth0 by a veth pair to a LAN namespace holding kLanAddress, and
    // opens the LAN device's UDP socket there. The LAN namespace is held by a process of the
    // box (no name under /run/netns, which is the machine's own), so it ends with the box.
    bool JoinLan() {
        NetnsSpawnOptions o;
        o.argv = {"unshare", "-n", "sleep", "3600"};
        pid_t holder = host_.Spawn(o).pid;
        if (holder < 0) {
            ADD_FAILURE() << "cannot start the LAN namespace: " << host_.error();
            return false;
        }
        const std::string self_ns = "/proc/self/ns/net";
        const std::string lan_ns = "/proc/" + std::to_string(holder) + "/ns/net";
        // The holder's network is its own once unshare has run sleep.
        if (!WaitUntil(
                [&] {
                    NetnsRunResult r = host_.Shell("[ \"$(readlink " + lan_ns +
                                                   ")\" != \"$(readlink " + self_ns + ")\" ]");
                    return r.Exited() && r.ExitCode() == 0;
                },
                seconds(10), milliseconds(20))) {
            ADD_FAILURE() << "the LAN namespace was not made";
            return false;
        }
        const std::string lan = "nsenter -t " + std::to_string(holder) + " -n ";
        const std::string mac = host_.config().mac;
        if (!Sh("ip link del eth0 && ip link add eth0 type veth peer name lan0 && "
                "ip link set eth0 address " +
                mac + " && ip addr add " + kBoxAddress + "/24 dev eth0 && ip link set lan0 netns " +
                std::to_string(holder) + " && " + lan + "ip link set lo up && " + lan +
                "ip addr add " + kLanAddress + "/24 dev lan0 && " + lan +
                "ip link set lan0 up && ip link set eth0 up")) {
            return false;
        }
        // The box's /proc shows its own processes.
        std::string path = "/proc/" + std::to_string(host_.init_host_pid()) + "/root" + lan_ns;
        int ns = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (ns < 0) {
            ADD_FAILURE() << path << ": " << strerror(errno);
            return false;
        }
        int err = 0;
        std::thread([&] {
            if (setns(ns, CLONE_NEWNET) != 0) {
                err = errno;
                return;
            }
            lan_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            err = errno;
        }).join();
        close(ns);
        if (lan_ < 0) {
            ADD_FAILURE() << "no socket in the LAN namespace: " << strerror(err);
            return false;
        }
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = inet_addr(kLanAddress);
        if (bind(lan_, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
            ADD_FAILURE() << "bind " << kLanAddress << ": " << strerror(errno);
            return false;
        }
        return true;
    }

    bool LanSend(uint16_t port, const std::string &data) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = inet_addr(kBoxAddress);
        return sendto(lan_, data.data(), data.size(), 0, reinterpret_cast<sockaddr *>(&to),
                      sizeof(to)) == static_cast<ssize_t>(data.size());
    }

    int lan_ = -1;
};

TEST_F(LanDaemonTest, StatisticsPortIsDeafToTheLanAndAnswersTheBox) {
    ASSERT_TRUE(JoinLan());
    ASSERT_TRUE(StartOpsim({"--listen", "127.0.0.1", "--direct"}));
    ASSERT_TRUE(
        StartDaemon("entry_name = 127.0.0.1\nentry_name1 = 127.0.0.1\n"
                    "log_server = 127.0.0.1\n"));
    ASSERT_TRUE(WaitOut(kStatListening, seconds(20))) << Dump();

    // The LAN reaches the box's address: a socket of the box on it hears the device.
    uint16_t probe_port = 0;
    int probe = BindUdp(&host_, kBoxAddress, 0, &probe_port);
    ASSERT_GE(probe, 0) << strerror(errno);
    ASSERT_TRUE(LanSend(probe_port, "can you hear me"));
    std::string heard;
    sockaddr_in from{};
    EXPECT_TRUE(ReceiveDatagram(probe, &heard, seconds(10), &from));
    EXPECT_EQ(heard, "can you hear me");
    EXPECT_EQ(from.sin_addr.s_addr, inet_addr(kLanAddress));
    close(probe);

    // A flood from the LAN to the statistics port, pings and reports of every length.
    constexpr int kFlood = 200;
    for (int i = 0; i < kFlood; ++i) {
        std::string d = i % 2 == 0 ? StatRequest(STAT_CMD_PING, 100 + i)
                                   : StatRequest(STAT_CMD_PLAY_ALIVE, 100 + i, "x").substr(0, 20);
        ASSERT_TRUE(LanSend(kStatPort, d)) << i << ": " << strerror(errno);
    }
    // The box's own player is answered, after all of them went out.
    UdpClient player("127.0.0.1", &host_);
    ASSERT_TRUE(player.ok());
    std::string answer =
        FirstAnswer(&player, kStatPort, {StatRequest(STAT_CMD_PING, 7)}, seconds(10));
    ASSERT_FALSE(answer.empty()) << Dump();
    LocalReply r = ParseStatReply(answer);
    EXPECT_EQ(r.command, 0x80000001u);
    EXPECT_EQ(r.sequence, 7u);
    EXPECT_EQ(r.status, 0u);

    sockaddr_in lan_from{};
    socklen_t len = sizeof(lan_from);
    char buf[2048];
    EXPECT_LT(recvfrom(lan_, buf, sizeof(buf), MSG_DONTWAIT,
                       reinterpret_cast<sockaddr *>(&lan_from), &len),
              0)
        << "the LAN device got an answer";
    const std::string out = daemon_->Out();
    EXPECT_EQ(out.find(kLanAddress), std::string::npos) << "the LAN datagrams were logged";
    EXPECT_EQ(out.find("invalid data length"), std::string::npos);
    EXPECT_EQ(OpsimCount({"opsim: log "}), 0) << "an upload was made";
    EXPECT_TRUE(daemon_->Running());
}

// Every host of the configuration is a dotted address; the log server is the built-in name,
// and the name server takes queries without ever answering. The daemon asks it nothing on
// the way from its start to the login.
TEST_F(LanDaemonTest, UnansweringNameServerDoesNotHoldUpTheLogin) {
    int dns = BindUdp(&host_, "127.0.0.53", 53);
    ASSERT_GE(dns, 0) << strerror(errno);
    const std::string conf = host_.work_dir() + "/resolv.conf";
    ASSERT_TRUE(Sh("printf 'nameserver 127.0.0.53\\noptions timeout:5 attempts:2\\n' > " + conf +
                   " && mount --bind " + conf + " /etc/resolv.conf"));
    // The name server is in use: a lookup from the box reaches it.
    NetnsRunResult lookup = host_.Run({"getent", "ahostsv4", "log.example.org"}, seconds(1));
    (void)lookup;  // killed after a second: it waits for an answer that never comes
    ASSERT_GE(PendingQueries(dns), 1) << "the box does not ask 127.0.0.53";

    ASSERT_TRUE(StartOpsim({"--listen", "127.0.0.1", "--direct"}));
    ASSERT_TRUE(StartDaemon("entry_name = 127.0.0.1\nentry_name1 = 127.0.0.1\n"));
    ASSERT_TRUE(WaitOut(kLoginOk, seconds(30))) << Dump();
    int s = SecondsBetween("quelmauth daemon begin.", kLoginOk);
    printf("start to login: %d s (a lookup of the log server would have taken 10 s)\n", s);
    EXPECT_EQ(PendingQueries(dns), 0) << "the daemon asked the name server before its login";
    EXPECT_GE(s, 0);
    EXPECT_LT(s, 10);
    ExpectServicePortServes();
    close(dns);
}

}  // namespace

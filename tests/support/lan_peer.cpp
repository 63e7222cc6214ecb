#include "tests/support/lan_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

LanPeer::LanPeer(NetnsHost *host) : host_(host) {}

LanPeer::~LanPeer() {
    if (ns_ >= 0) {
        close(ns_);
    }
}

bool LanPeer::Fail(const std::string &what) {
    error_ = what;
    return false;
}

bool LanPeer::Join(const std::vector<std::string> &addresses) {
    if (ns_ >= 0) {
        return Fail("already joined");
    }
    if (addresses.empty()) {
        return Fail("no address for the LAN");
    }
    NetnsSpawnOptions o;
    o.argv = {"unshare", "-n", "sleep", "3600"};
    pid_t holder = host_->Spawn(o).pid;
    if (holder < 0) {
        return Fail("cannot start the LAN namespace: " + host_->error());
    }
    const std::string self_ns = "/proc/self/ns/net";
    const std::string lan_ns = "/proc/" + std::to_string(holder) + "/ns/net";
    // The holder's network is its own once unshare has run sleep.
    if (!WaitUntil(
            [&] {
                NetnsRunResult r = host_->Shell("[ \"$(readlink " + lan_ns +
                                                ")\" != \"$(readlink " + self_ns + ")\" ]");
                return r.Exited() && r.ExitCode() == 0;
            },
            std::chrono::seconds(10), std::chrono::milliseconds(20))) {
        return Fail("the LAN namespace was not made");
    }
    const NetnsConfig &c = host_->config();
    const std::string lan = "nsenter -t " + std::to_string(holder) + " -n ";
    const std::string prefix = "/" + std::to_string(c.prefix);
    std::string script =
        "ip link del eth0 && ip link add eth0 type veth peer name lan0 && "
        "ip link set eth0 address " +
        c.mac + " && ip addr add " + c.address + prefix + " dev eth0 && ip link set lan0 netns " +
        std::to_string(holder) + " && " + lan + "ip link set lo up";
    for (const std::string &a : addresses) {
        script += " && " + lan + "ip addr add " + a + prefix + " dev lan0";
    }
    script += " && " + lan + "ip link set lan0 up && ip link set eth0 up";
    NetnsRunResult r = host_->Shell(script);
    if (!r.Exited() || r.ExitCode() != 0) {
        return Fail(script + ": " + r.out + r.err);
    }
    // The box's /proc shows its own processes.
    std::string path = "/proc/" + std::to_string(host_->init_host_pid()) + "/root" + lan_ns;
    ns_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (ns_ < 0) {
        return Fail(path + ": " + strerror(errno));
    }
    return true;
}

std::vector<int> LanPeer::Sockets(int n, int type) {
    std::vector<int> fds;
    if (ns_ < 0) {
        Fail("not joined");
        return fds;
    }
    // A network namespace is a property of the thread: a short-lived thread enters it and
    // makes the sockets, which stay in it whichever thread uses them afterwards.
    int err = 0;
    std::thread([&] {
        if (setns(ns_, CLONE_NEWNET) != 0) {
            err = errno;
            return;
        }
        for (int i = 0; i < n; ++i) {
            int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
            if (fd < 0) {
                err = errno;
                return;
            }
            fds.push_back(fd);
        }
    }).join();
    if (static_cast<int>(fds.size()) < n) {
        Fail(std::string("socket in the LAN namespace: ") + strerror(err));
    }
    return fds;
}

int LanPeer::Connect(const std::string &from, uint16_t port, int rcvbuf) {
    std::vector<int> one = ConnectMany(1, from, port, rcvbuf);
    return one.empty() ? -1 : one[0];
}

std::vector<int> LanPeer::ConnectMany(int n, const std::string &from, uint16_t port, int rcvbuf) {
    std::vector<int> fds = Sockets(n, SOCK_STREAM);
    fds.resize(static_cast<size_t>(n), -1);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = inet_addr(from.c_str());
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = inet_addr(box_address().c_str());
    for (int &fd : fds) {
        if (fd < 0) {
            continue;
        }
        if (rcvbuf > 0) {
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
        }
        if (bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof(local)) != 0) {
            Fail("bind " + from + ": " + strerror(errno));
        } else if (connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof(to)) != 0) {
            Fail("connect from " + from + " to " + box_address() + ":" + std::to_string(port) +
                 ": " + strerror(errno));
        } else {
            continue;
        }
        close(fd);
        fd = -1;
    }
    return fds;
}

std::vector<std::string> LanAddresses(const std::string &prefix, int first, int count) {
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) {
        out.push_back(prefix + std::to_string(first + i));
    }
    return out;
}

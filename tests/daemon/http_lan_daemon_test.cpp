// The real daemon's HTTP API against hosts of the home network: a LAN namespace joined to
// the box's eth0 by a veth pair plays one or several devices. Peers that never read, more
// connections than one peer may hold, heads that dribble or never complete, and an API
// filled up to the descriptor reserve leave the box serving: the local API answers within a
// second, the service port's operator exchanges go through, and the memory and the
// descriptors the peers took come back once they are gone. Figures are printed on lines
// beginning "figures:".
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/http/http_mgmt.h"
#include "tests/support/http_api.h"
#include "tests/support/http_server.h"
#include "tests/support/lan_peer.h"
#include "tests/support/load_clients.h"
#include "tests/support/socket_fd.h"
#include "tests/support/test_files.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

constexpr uint16_t kHttpPort = 8080;
constexpr char kLanPrefix[] = "198.51.100.";
constexpr int kLanFirst = 20;  // the LAN's hosts are .20, .21...
constexpr int kSelectLimit = 1024;
constexpr char kPlayUrl[] = "rtsp://198.51.100.9/live/lan";
constexpr char kResInfo[] = "lan-resources";
// A small receive buffer: a peer that reads nothing takes little of the box's memory.
constexpr int kPeerRcvbuf = 2048;
// The local API's answer to the box's own programs, however busy the LAN keeps it.
constexpr milliseconds kLocalAnswerBound(1000);

// Resident memory tells what the daemon keeps only with the plain allocator: a sanitizer's
// holds freed blocks in quarantine. (The daemon is built like this test.)
#ifdef QUELM_SANITIZED_HEAP
constexpr bool kRssShowsGrowth = false;
#else
constexpr bool kRssShowsGrowth = true;
#endif

std::string CliPath() {
    return std::string(QUELM_BUILD_DIR) + "/quelm-cli";
}

double Ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// True once the peer has ended the connection (end of stream, reset or hang-up), seen
// without reading: whatever it sent before stays in the socket.
bool PeerEnded(int fd) {
    pollfd p = {fd, POLLRDHUP, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// Bytes sent on fd that the peer's kernel has not acknowledged yet.
int Unacknowledged(int fd) {
    int n = 0;
    return ioctl(fd, SIOCOUTQ, &n) == 0 ? n : -1;
}

// Bytes waiting to be read in the daemon's connections on local port port (the rx_queue
// column of its namespace's /proc/net/tcp; the listener's own line counts its backlog and
// is left out), -1 when the table cannot be read.
long DaemonUnread(pid_t pid, uint16_t port) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/net/tcp");
    if (!in) {
        return -1;
    }
    std::string line;
    std::getline(in, line);  // the column names
    long unread = 0;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string slot, local, remote, state, queues;
        f >> slot >> local >> remote >> state >> queues;
        size_t colon = local.find(':');
        size_t qcolon = queues.find(':');
        if (colon == std::string::npos || qcolon == std::string::npos || state == "0A") {
            continue;
        }
        if (std::stoul(local.substr(colon + 1), nullptr, 16) == port) {
            unread += std::stol(queues.substr(qcolon + 1), nullptr, 16);
        }
    }
    return unread;
}

// How the local API answered one /ping of the box's own (from 127.0.0.1 inside the box).
struct LocalAnswer {
    bool ok = false;  // complete, status 200
    double ms = 0.0;
};

LocalAnswer AskLocalPing(NetnsHost *host) {
    auto t0 = Clock::now();
    // A long read timeout: a slow answer is measured, not cut off.
    HttpAnswer a = AskInHost(host, HttpRequest("/ping"), kHttpPort, 10000);
    LocalAnswer r;
    r.ms = Ms(Clock::now() - t0);
    r.ok = a.complete && a.status == 200;
    return r;
}

// What is wrong with a series of local answers: "" when every one is complete with status
// 200 and came within the bound.
std::string LocalAnswersProblem(const std::vector<LocalAnswer> &answers) {
    std::string problem;
    for (size_t i = 0; i < answers.size(); ++i) {
        if (!answers[i].ok || answers[i].ms >= Ms(kLocalAnswerBound)) {
            problem += " #" + std::to_string(i) + (answers[i].ok ? " took " : " failed after ") +
                       std::to_string(static_cast<int>(answers[i].ms)) + " ms;";
        }
    }
    return problem;
}

std::string AnswerTimes(const std::vector<LocalAnswer> &answers) {
    double worst = 0.0;
    for (const LocalAnswer &a : answers) {
        worst = std::max(worst, a.ms);
    }
    char text[64];
    snprintf(text, sizeof(text), "%zu local answers, slowest %.1f ms", answers.size(), worst);
    return text;
}

// The box's own program asking the local API for /ping, one request after another with a
// short pause, on a thread of its own while the LAN does its worst.
class LocalApiProbe {
  public:
    explicit LocalApiProbe(NetnsHost *host)
        : thread_([this, host] {
              while (!stop_.load()) {
                  answers_.push_back(AskLocalPing(host));
                  std::this_thread::sleep_for(milliseconds(100));  // pace, not a wait
              }
          }) {}
    ~LocalApiProbe() { Stop(); }
    LocalApiProbe(const LocalApiProbe &) = delete;
    LocalApiProbe &operator=(const LocalApiProbe &) = delete;

    // Ends the probe; every answer it got, in order.
    const std::vector<LocalAnswer> &Stop() {
        stop_.store(true);
        if (thread_.joinable()) {
            thread_.join();
        }
        return answers_;
    }

  private:
    std::atomic<bool> stop_{false};
    std::vector<LocalAnswer> answers_;  // the probe thread's until Stop has joined it
    std::thread thread_;
};

// Connections of the test's side, closed with the test.
class Conns {
  public:
    Conns() = default;
    ~Conns() { CloseAll(); }
    Conns(const Conns &) = delete;
    Conns &operator=(const Conns &) = delete;
    void Add(const std::vector<int> &fds) { fds_.insert(fds_.end(), fds.begin(), fds.end()); }
    int operator[](size_t i) const { return fds_[i]; }
    size_t size() const { return fds_.size(); }
    int Ended() const {
        return static_cast<int>(std::count_if(fds_.begin(), fds_.end(), PeerEnded));
    }
    void CloseAll() {
        for (int &fd : fds_) {
            if (fd >= 0) {
                close(fd);
                fd = -1;
            }
        }
    }

  private:
    std::vector<int> fds_;
};

class HttpLanDaemonTest : public HttpDaemonTest {
  protected:
    // The daemon is ended while the peers of at_teardown_ are still connected: SIGTERM's
    // orderly teardown ends with status 0, and a sanitizer build reports nothing.
    void TearDown() override {
        if (daemon_ != nullptr && daemon_->Running()) {
            std::optional<int> status = daemon_->Terminate(seconds(20));
            EXPECT_TRUE(status.has_value() && WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
                << "daemon exit status " << (status ? *status : -1);
        }
        if (daemon_ != nullptr) {
            const std::string err = daemon_->Err();
            EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
            EXPECT_EQ(err.find("runtime error"), std::string::npos) << err;
        }
        HttpDaemonTest::TearDown();
        at_teardown_.CloseAll();
    }

    // Joins a LAN of hosts devices, starts the stand-in and the daemon, and learns the
    // daemon's figures at rest (after a few answers, which make what every answer needs).
    void StartWithLan(int hosts) {
        ASSERT_TRUE(RaiseOwnFdLimit(4096));
        lan_hosts_ = LanAddresses(kLanPrefix, kLanFirst, hosts);
        ASSERT_TRUE(lan_.Join(lan_hosts_)) << lan_.error();
        ASSERT_TRUE(StartOpsim({"--play-url", kPlayUrl, "--res-info", kResInfo}));
        ASSERT_TRUE(StartDaemon());
        pid_ = daemon_->HostPid();
        ASSERT_GT(pid_, 0);
        // The LAN reaches the daemon: a device's request is refused as the routes say.
        Fd probe(lan_.Connect(lan_hosts_[0], kHttpPort));
        ASSERT_GE(probe.get(), 0) << lan_.error();
        const std::string req = HttpRequest("/ping");
        ASSERT_EQ(send(probe.get(), req.data(), req.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(req.size()));
        HttpAnswer a = ReadAnswer(probe.get(), 10000);
        EXPECT_TRUE(a.complete);
        EXPECT_EQ(a.status, 403);
        probe.Close();
        ExpectLocalApiAnswers("before the LAN peers");
        ASSERT_TRUE(WaitSettled()) << FiguresText(Figures());
        idle_ = Figures();
    }

    ProcFigures Figures() const { return ReadProcFigures(pid_); }

    // Waits until the daemon's descriptors stay the same for a moment (the short
    // connections of a check are all closed).
    bool WaitSettled() const {
        return WaitUntil(
            [&] {
                int a = Figures().fds;
                std::this_thread::sleep_for(milliseconds(200));
                return Figures().fds == a;
            },
            seconds(10));
    }

    bool WaitFds(int fds, milliseconds timeout = seconds(20)) const {
        return WaitUntil([&] { return Figures().fds == fds; }, timeout, milliseconds(50));
    }

    // Five local /ping answers in a row, each within the bound.
    void ExpectLocalApiAnswers(const std::string &when) {
        std::vector<LocalAnswer> answers;
        for (int i = 0; i < 5; ++i) {
            answers.push_back(AskLocalPing(&host_));
        }
        EXPECT_EQ(LocalAnswersProblem(answers), "") << when;
    }

    // The answers of a probe that ran through a phase: each within the bound, and enough
    // of them to show it asked all along.
    void ExpectProbe(LocalApiProbe *probe, size_t at_least, const std::string &when) {
        const std::vector<LocalAnswer> &answers = probe->Stop();
        EXPECT_GE(answers.size(), at_least) << when;
        EXPECT_EQ(LocalAnswersProblem(answers), "") << when;
        printf("figures: %s: %s\n", when.c_str(), AnswerTimes(answers).c_str());
    }

    // Resident memory of after is within bound_kb of the daemon's at rest.
    void ExpectRssBack(const ProcFigures &after, long bound_kb, const std::string &when) {
        if (kRssShowsGrowth) {
            EXPECT_LT(after.rss_kb - idle_.rss_kb, bound_kb)
                << "kB of resident memory more " << when << " (at rest " << idle_.rss_kb << " kB)";
        }
    }

    // Waits until the daemon's resident memory is within bound_kb of its memory at rest:
    // the buffers of big heads are given back to the system by the next sweep (5 s).
    void ExpectRssFallsBack(long bound_kb, const std::string &when) {
        if (kRssShowsGrowth) {
            EXPECT_TRUE(WaitUntil([&] { return Figures().rss_kb - idle_.rss_kb < bound_kb; },
                                  seconds(15), milliseconds(200)))
                << "kB of resident memory more " << when << ": "
                << Figures().rss_kb - idle_.rss_kb << " (at rest " << idle_.rss_kb << " kB)";
        }
    }

    // A play authorisation and a resource query through the service port, each answered
    // with the stand-in's values over a fresh operator exchange.
    void ExpectServicePortExchanges(const std::string &when) {
        NetnsRunResult play = host_.Run(
            {CliPath(), "play-auth", "--media-id", "5", "--file-id", "lan-film"}, seconds(30));
        EXPECT_EQ(play.ExitCode(), 0) << when << ": " << play.out << play.err;
        EXPECT_NE(play.out.find(std::string(" status=0 ")), std::string::npos) << play.out;
        EXPECT_NE(play.out.find(std::string(" url=") + kPlayUrl + "\n"), std::string::npos)
            << play.out;
        NetnsRunResult res = host_.Run({CliPath(), "res-query", "lan"}, seconds(30));
        EXPECT_EQ(res.ExitCode(), 0) << when << ": " << res.out << res.err;
        EXPECT_NE(res.out.find(std::string(" res=") + kResInfo + "\n"), std::string::npos)
            << res.out;
    }

    LanPeer lan_{&host_};
    std::vector<std::string> lan_hosts_;
    Conns at_teardown_;
    pid_t pid_ = -1;
    ProcFigures idle_;
};

// Twenty connections of one device that ask for /ping and never read a byte. The four past
// the peer's cap are closed at once, before they ask; the sixteen held cost the daemon one
// descriptor each, get their 403, and are closed from the daemon's side though nobody
// reads it; the local API answers throughout, and the peer's places come back.
TEST_F(HttpLanDaemonTest, NeverReadingPeersPastTheCapLeaveTheLocalApiAnswering) {
    ASSERT_NO_FATAL_FAILURE(StartWithLan(1));
    const std::string &peer = lan_hosts_[0];
    LocalApiProbe probe(&host_);
    Conns conns;
    conns.Add(lan_.ConnectMany(HTTP_PEER_MAX + 4, peer, kHttpPort, kPeerRcvbuf));
    for (size_t i = 0; i < conns.size(); ++i) {
        ASSERT_GE(conns[i], 0) << i << ": " << lan_.error();
    }
    // Sixteen are held and four, whichever the daemon took last, are past the cap.
    EXPECT_TRUE(WaitUntil([&] { return conns.Ended() >= 4; }, seconds(10))) << conns.Ended();
    std::vector<int> held;
    std::vector<int> refused;
    for (size_t i = 0; i < conns.size(); ++i) {
        (PeerEnded(conns[i]) ? refused : held).push_back(conns[i]);
    }
    EXPECT_EQ(held.size(), static_cast<size_t>(HTTP_PEER_MAX));
    EXPECT_TRUE(WaitFds(idle_.fds + HTTP_PEER_MAX)) << FiguresText(Figures());
    EXPECT_GE(OutCount("too many connections from one peer."), 1);
    // Those closed at once got nothing.
    for (int fd : refused) {
        char c;
        EXPECT_LE(recv(fd, &c, 1, MSG_DONTWAIT), 0);
    }

    const std::string req = HttpRequest("/ping");
    for (int fd : held) {
        EXPECT_EQ(send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    }
    ExpectLocalApiAnswers("while sixteen requests of a never-reading peer are answered");
    // The daemon ends each connection without anyone reading its answer.
    EXPECT_TRUE(
        WaitUntil([&] { return conns.Ended() == static_cast<int>(conns.size()); }, seconds(15)))
        << conns.Ended();
    EXPECT_TRUE(WaitFds(idle_.fds)) << FiguresText(Figures());
    ExpectProbe(&probe, 1, "while one LAN peer never reads");
    // What each held connection was sent: the whole 403 answer, then the end.
    for (int fd : held) {
        HttpAnswer a = ReadAnswer(fd, 5000);
        EXPECT_TRUE(a.complete);
        EXPECT_EQ(a.status, 403);
        EXPECT_TRUE(WaitForClose(fd, 5000));
    }
    conns.CloseAll();

    // The places are back: sixteen more from the same device are all held.
    Conns again;
    again.Add(lan_.ConnectMany(HTTP_PEER_MAX, peer, kHttpPort, kPeerRcvbuf));
    EXPECT_TRUE(WaitFds(idle_.fds + HTTP_PEER_MAX)) << FiguresText(Figures());
    EXPECT_EQ(again.Ended(), 0);
    ExpectLocalApiAnswers("while the peer holds its sixteen again");
    again.CloseAll();
    EXPECT_TRUE(WaitFds(idle_.fds)) << FiguresText(Figures());
    ProcFigures after = Figures();
    // A record and a descriptor per held connection, nothing else: what is left is the
    // allocator's rounding, far below a page per connection.
    ExpectRssBack(after, 256, "after the never-reading peer left");
    EXPECT_TRUE(daemon_->Running());
    printf("figures: at rest %s\nfigures: after %s\n", FiguresText(idle_).c_str(),
           FiguresText(after).c_str());

    // The daemon ends while the peer holds its sixteen: half of them asked and never read,
    // half are in the middle of a head.
    at_teardown_.Add(lan_.ConnectMany(HTTP_PEER_MAX, peer, kHttpPort, kPeerRcvbuf));
    EXPECT_TRUE(WaitFds(idle_.fds + HTTP_PEER_MAX)) << FiguresText(Figures());
    for (size_t i = 0; i < at_teardown_.size(); ++i) {
        const std::string part = i % 2 == 0 ? req : req.substr(0, req.size() / 2);
        send(at_teardown_[i], part.data(), part.size(), MSG_NOSIGNAL);
    }
}

// Heads that never complete, from six devices at once, sixteen connections each: half of
// the first device's dribble a byte a second, every other one sends 60,000 bytes of a head
// without its end. Together they offer more than the 4 MiB that all receive buffers may
// hold: connections past it are closed at once, the rest hold at most that much. Every one
// goes at the head deadline, not before; the daemon's memory stays within the total while
// they are held and after they are gone, and the local API answers throughout.
TEST_F(HttpLanDaemonTest, DribblingAndBigUnfinishedHeadsGoAtTheDeadlineWithinTheReceiveTotal) {
    constexpr int kHosts = 6;
    constexpr int kBig = 60000;
    ASSERT_NO_FATAL_FAILURE(StartWithLan(kHosts));
    LocalApiProbe probe(&host_);

    struct Peer {
        int fd = -1;
        bool dribbles = false;
        Clock::time_point connected;
        Clock::time_point ended;
        bool ended_seen = false;
        bool refused = false;  // closed before its head was all read: over the total
    };
    std::vector<Peer> peers;
    Conns conns;
    for (int h = 0; h < kHosts; ++h) {
        std::vector<int> fds = lan_.ConnectMany(HTTP_PEER_MAX, lan_hosts_[h], kHttpPort);
        Clock::time_point t = Clock::now();
        conns.Add(fds);
        for (int i = 0; i < HTTP_PEER_MAX; ++i) {
            ASSERT_GE(fds[i], 0) << lan_.error();
            Peer p;
            p.fd = fds[i];
            p.dribbles = h == 0 && i % 2 == 0;
            p.connected = t;
            peers.push_back(p);
        }
    }
    // Every connection is held before any head arrives.
    EXPECT_TRUE(WaitFds(idle_.fds + kHosts * HTTP_PEER_MAX)) << FiguresText(Figures());

    std::string head = "GET /ping HTTP/1.1\r\nHost: 198.51.100.10\r\nX-Fill: ";
    head.append(kBig - head.size(), 'f');
    int big = 0;
    for (Peer &p : peers) {
        if (p.dribbles) {
            send(p.fd, "GET /ping HT", 12, MSG_NOSIGNAL);
            continue;
        }
        // A peer closed meanwhile for the receive total cannot take the rest.
        timeval limit = {20, 0};
        setsockopt(p.fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
        send(p.fd, head.data(), head.size(), MSG_NOSIGNAL);
        ++big;
    }
    ASSERT_GT(static_cast<int64_t>(big) * kBig, HTTP_RECV_TOTAL_MAX);

    // Once every byte sent has reached the daemon and the daemon has read it, what it holds
    // is what the receive total lets it hold.
    EXPECT_TRUE(WaitUntil(
        [&] {
            for (const Peer &p : peers) {
                if (!p.dribbles && !PeerEnded(p.fd) && Unacknowledged(p.fd) != 0) {
                    return false;
                }
            }
            return DaemonUnread(pid_, kHttpPort) == 0;
        },
        seconds(20), milliseconds(50)));
    // Counted again until two counts 300 ms apart agree: the end of a connection the
    // daemon has just closed may still be on its way.
    int held_big = -1;
    for (int last = -2; held_big != last && Clock::now() - peers.back().connected < seconds(8);) {
        last = held_big;
        if (last >= 0) {
            std::this_thread::sleep_for(milliseconds(300));
        }
        held_big = 0;
        for (Peer &p : peers) {
            p.refused = !p.dribbles && PeerEnded(p.fd);
            held_big += !p.dribbles && !p.refused ? 1 : 0;
        }
    }
    const bool before_deadline = Clock::now() - peers.back().connected < seconds(9);
    ProcFigures held = Figures();
    // Workers that read at the same moment each check the total before either adds to it:
    // the total may be passed by what one read of each other worker brings.
    const int64_t total_max = HTTP_RECV_TOTAL_MAX + 4 * HTTP_RECV_CHUNK;
    EXPECT_LE(static_cast<int64_t>(held_big) * kBig, total_max);
    if (before_deadline) {
        // Read before any deadline came: the total is used, less what one connection's
        // refusal may leave free at the moment another comes.
        EXPECT_GE(static_cast<int64_t>(held_big + 2) * kBig, HTTP_RECV_TOTAL_MAX) << held_big;
    }
    EXPECT_TRUE(WaitUntil([&] { return OutCount("receive buffers full.") >= 1; }, seconds(10)));
    // Each kept byte of a head is one byte of a buffer, plus a little per connection, the
    // records and the allocator's rounding: 4 MiB and a quarter more at most.
    if (kRssShowsGrowth) {
        EXPECT_LT(held.rss_kb - idle_.rss_kb, (HTTP_RECV_TOTAL_MAX >> 10) * 5 / 4)
            << FiguresText(held);
    }

    // The dribblers go on, a byte a second, until the daemon ends every connection.
    auto dribble_start = Clock::now();
    for (;;) {
        int open = 0;
        for (Peer &p : peers) {
            if (p.ended_seen) {
                continue;
            }
            if (PeerEnded(p.fd)) {
                p.ended_seen = true;
                p.ended = Clock::now();
                continue;
            }
            ++open;
            if (p.dribbles) {
                send(p.fd, "T", 1, MSG_NOSIGNAL);
            }
        }
        if (open == 0 || Clock::now() - dribble_start > seconds(40)) {
            break;
        }
        std::this_thread::sleep_for(milliseconds(1000));  // the dribble's pace
    }
    for (size_t i = 0; i < peers.size(); ++i) {
        const Peer &p = peers[i];
        ASSERT_TRUE(p.ended_seen) << i << (p.dribbles ? " (dribbling)" : " (big head)");
        // Every big head the daemon kept was kept until its deadline (whole seconds of the
        // daemon's clock from its accept), not shorter. A dribbler's next byte may find the
        // total full and end it sooner: the deadline of dribbled heads alone is the budget
        // test's.
        if (!p.refused && !p.dribbles) {
            EXPECT_GE(p.ended - p.connected, seconds(HTTP_HEAD_DEADLINE - 1)) << i;
        }
    }
    const int refused = big - held_big;
    if (before_deadline) {
        EXPECT_GE(refused, big - static_cast<int>(total_max / kBig));
    }
    EXPECT_GE(OutCount("request head not complete in time."), 1);
    EXPECT_TRUE(WaitFds(idle_.fds)) << FiguresText(Figures());
    conns.CloseAll();
    ExpectProbe(&probe, 20, "while heads of six LAN peers never complete");

    ExpectLocalApiAnswers("after the heads");
    ASSERT_TRUE(WaitSettled());
    // The buffers are freed with their connections and given back to the system: the
    // memory falls back, after this crowd and after a second one whose peers close.
    ExpectRssFallsBack(1024, "after the heads' peers left");
    ProcFigures after = Figures();
    Conns second;
    for (int h = 1; h < kHosts; ++h) {
        second.Add(lan_.ConnectMany(HTTP_PEER_MAX, lan_hosts_[h], kHttpPort));
    }
    EXPECT_TRUE(WaitFds(idle_.fds + (kHosts - 1) * HTTP_PEER_MAX)) << FiguresText(Figures());
    for (size_t i = 0; i < second.size(); ++i) {
        timeval limit = {20, 0};
        setsockopt(second[i], SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
        send(second[i], head.data(), head.size(), MSG_NOSIGNAL);
    }
    EXPECT_TRUE(WaitUntil(
        [&] {
            for (size_t i = 0; i < second.size(); ++i) {
                if (!PeerEnded(second[i]) && Unacknowledged(second[i]) != 0) {
                    return false;
                }
            }
            return DaemonUnread(pid_, kHttpPort) == 0;
        },
        seconds(20), milliseconds(50)));
    ProcFigures held_again = Figures();
    second.CloseAll();
    EXPECT_TRUE(WaitFds(idle_.fds)) << FiguresText(Figures());
    ASSERT_TRUE(WaitSettled());
    ExpectRssFallsBack(1024, "after the second crowd");
    ProcFigures after_again = Figures();
    printf("figures: second crowd held %s\nfigures: after the second crowd %s\n",
           FiguresText(held_again).c_str(), FiguresText(after_again).c_str());
    EXPECT_TRUE(daemon_->Running());
    printf(
        "figures: %d big heads of %d bytes, %d held, %d refused at once; read %s the deadline\n"
        "figures: at rest %s\nfigures: held %s\nfigures: after %s\n",
        big, kBig, held_big, refused, before_deadline ? "before" : "after",
        FiguresText(idle_).c_str(), FiguresText(held).c_str(), FiguresText(after).c_str());
}

// At a soft descriptor limit of 1,024, the box's own connections fill the API until
// accepts stop: 64 descriptors below the limit stay free. With the API full, connections
// from the LAN and from the box are closed at once, while a play authorisation and a
// resource query over the service port, each a fresh operator exchange, go through. Once
// the connections close, the API answers again.
TEST_F(HttpLanDaemonTest, FullApiLeavesTheReserveToTheOperatorExchanges) {
    ASSERT_NO_FATAL_FAILURE(StartWithLan(1));
    constexpr rlim_t kLimit = 1024;
    ASSERT_TRUE(SetFdLimit(pid_, kLimit));
    rlim_t now = 0;
    ASSERT_TRUE(GetFdLimit(pid_, &now, nullptr));
    ASSERT_EQ(now, kLimit);
    ExpectServicePortExchanges("before the API is full");
    ASSERT_TRUE(WaitSettled());
    idle_ = Figures();
    const int first_kept = static_cast<int>(std::min<rlim_t>(kLimit, kSelectLimit)) -
                           HTTP_FD_RESERVE;  // the lowest descriptor accepts leave
    const int room = first_kept - idle_.fds;
    ASSERT_GT(room, 800) << FiguresText(idle_);

    // More than the room: the daemon holds what fits and closes the rest at once.
    constexpr int kOver = 50;
    HttpCrowd crowd(&host_, kHttpPort);
    ASSERT_EQ(crowd.Open(room + kOver, 5000), room + kOver);
    HttpCrowd::Tally t;
    EXPECT_TRUE(WaitUntil(
        [&] {
            t = crowd.Check();
            return t.pending == 0 && t.open + t.closed == room + kOver &&
                   Figures().fds - idle_.fds == t.open;
        },
        seconds(20), milliseconds(100)))
        << "open " << t.open << ", closed " << t.closed << ", pending " << t.pending << "; daemon "
        << FiguresText(Figures());
    ProcFigures full = Figures();
    EXPECT_EQ(t.failed, 0);
    EXPECT_LE(t.open, room);
    EXPECT_GE(t.closed, kOver);
    // Accepts stopped at the reserve: none of its descriptors is taken, every one is free.
    EXPECT_LT(full.max_fd, first_kept) << FiguresText(full);
    EXPECT_LE(full.fds, first_kept) << FiguresText(full);
    EXPECT_GE(OutCount("descriptor reserve reached."), 1);

    // Newcomers are closed at once, the LAN's and the box's alike.
    Fd lan(lan_.Connect(lan_hosts_[0], kHttpPort));
    ASSERT_GE(lan.get(), 0) << lan_.error();
    EXPECT_TRUE(WaitForClose(lan.get(), 10000));
    Fd local(ConnectInHost(&host_, kHttpPort));
    ASSERT_GE(local.get(), 0);
    EXPECT_TRUE(WaitForClose(local.get(), 10000));
    // The operator exchanges take descriptors of the reserve.
    ExpectServicePortExchanges("while the API is full");
    EXPECT_TRUE(WaitOpsim({"opsim: req ", " PLAY_AUTH "}, 2));
    EXPECT_EQ(OutCount("errorcode=24"), 0);
    EXPECT_TRUE(WaitFds(full.fds)) << FiguresText(Figures());
    EXPECT_EQ(crowd.Check().open, t.open);

    crowd.CloseAll(false);
    EXPECT_TRUE(WaitFds(idle_.fds)) << FiguresText(Figures());
    ExpectLocalApiAnswers("after the connections closed");
    ExpectServicePortExchanges("after the connections closed");
    ASSERT_TRUE(WaitSettled());
    ProcFigures after = Figures();
    // The connection records go back to their pool, which keeps them for the next
    // connections (about 2 kB each, with the allocator's share): a second crowd as large
    // reuses them and adds nothing.
    ExpectRssBack(after, 3 * room, "after the API was full");
    HttpCrowd again(&host_, kHttpPort);
    EXPECT_EQ(again.Open(room, 5000), room);
    EXPECT_TRUE(WaitFds(idle_.fds + room)) << FiguresText(Figures());
    again.CloseAll(false);
    EXPECT_TRUE(WaitFds(idle_.fds)) << FiguresText(Figures());
    ASSERT_TRUE(WaitSettled());
    ProcFigures after_again = Figures();
    if (kRssShowsGrowth) {
        EXPECT_LT(after_again.rss_kb - after.rss_kb, 256) << FiguresText(after_again);
    }
    ExpectLocalApiAnswers("after the second crowd");
    printf("figures: after the second crowd %s\n", FiguresText(after_again).c_str());
    EXPECT_TRUE(daemon_->Running());
    printf(
        "figures: room=%d held=%d refused=%d\nfigures: at rest %s\nfigures: full %s\n"
        "figures: after %s\n",
        room, t.open, t.closed, FiguresText(idle_).c_str(), FiguresText(full).c_str(),
        FiguresText(after).c_str());
}

}  // namespace

// The real daemon's HTTP API against peers other than loopback (connections from the box's
// eth0 address, which the daemon sees as a host of the network): peers that never read,
// more connections than one peer may hold, and heads that never complete leave the local
// API answering.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/http_api.h"
#include "tests/support/http_server.h"
#include "tests/support/socket_fd.h"

namespace {

constexpr char kBoxAddress[] = "198.51.100.10";
constexpr int kPeerCap = 16;

class HttpBudgetDaemonTest : public HttpDaemonTest {
  protected:
    // A connection from and to the box's eth0 address inside the namespace, with a small
    // receive buffer (a peer that reads nothing takes little); -1 on failure.
    int ConnectFromNetwork() {
        return ConnectTcp(host_.Socket(AF_INET, SOCK_STREAM), kBoxAddress, 8080, 2048);
    }

    // n connections from the network (a failure for any that cannot be made).
    std::vector<std::unique_ptr<Fd>> OpenPeers(int n) {
        std::vector<std::unique_ptr<Fd>> peers;
        for (int i = 0; i < n; ++i) {
            peers.push_back(std::make_unique<Fd>(ConnectFromNetwork()));
            EXPECT_GE(peers.back()->get(), 0) << i;
        }
        return peers;
    }

    // The local API answers /ping within a second, five times in a row.
    void ExpectLocalPingAnswers() {
        for (int i = 0; i < 5; ++i) {
            HttpAnswer a = AskInHost(&host_, HttpRequest("/ping"), 8080, 1000);
            EXPECT_TRUE(a.complete) << i << Dump();
            EXPECT_EQ(a.status, 200) << i;
        }
    }
};

// Twenty connections of one network peer that ask for /ping and never read: the first 16
// are answered (403) and closed by the daemon, the four past the peer's cap are closed at
// once, and the local API answers throughout.
TEST_F(HttpBudgetDaemonTest, NeverReadingPeersPastTheCapLeaveTheLocalApiAnswering) {
    ASSERT_TRUE(StartOpsim());
    ASSERT_TRUE(StartDaemon());
    std::vector<std::unique_ptr<Fd>> peers = OpenPeers(kPeerCap + 4);
    for (auto &p : peers) {
        const std::string req = HttpRequest("/ping");
        send(p->get(), req.data(), req.size(), MSG_NOSIGNAL);
    }
    ExpectLocalPingAnswers();
    // Every one of them ends from the daemon's side: answered and closed, or refused.
    for (size_t i = 0; i < peers.size(); ++i) {
        EXPECT_TRUE(WaitForClose(peers[i]->get(), 10000)) << i;
    }
    EXPECT_TRUE(daemon_->Running());
    ExpectLocalPingAnswers();
}

// Peers past the cap that hold their connections silently: the daemon keeps 16, closes
// the rest at once and says so in one warning line a second; the heads that never come
// close the 16 after the head deadline, and their places come back.
TEST_F(HttpBudgetDaemonTest, SilentAndDribblingHeadsGoAfterTheDeadline) {
    ASSERT_TRUE(StartOpsim());
    ASSERT_TRUE(StartDaemon());
    // The deadline runs from each accept, which comes after this.
    auto start = std::chrono::steady_clock::now();
    std::vector<std::unique_ptr<Fd>> peers = OpenPeers(kPeerCap + 4);
    // Half of those kept dribble a head, one byte a second; the others stay silent.
    for (int i = 0; i < kPeerCap; i += 2) {
        send(peers[i]->get(), "GET /ping HT", 12, MSG_NOSIGNAL);
    }
    for (int i = kPeerCap; i < kPeerCap + 4; ++i) {
        EXPECT_TRUE(WaitForClose(peers[i]->get(), 5000)) << i;
    }
    EXPECT_TRUE(WaitUntil([&] { return OutCount("too many connections from one peer.") >= 1; },
                          std::chrono::seconds(5)))
        << Dump();
    ExpectLocalPingAnswers();
    std::vector<bool> closed(kPeerCap, false);
    int open = kPeerCap;
    while (open > 0 && std::chrono::steady_clock::now() - start < std::chrono::seconds(30)) {
        for (int i = 0; i < kPeerCap; ++i) {
            if (closed[i]) {
                continue;
            }
            if (i % 2 == 0) {
                send(peers[i]->get(), "T", 1, MSG_NOSIGNAL);
            }
            char c;
            ssize_t n = recv(peers[i]->get(), &c, 1, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
                closed[i] = true;
                --open;
            }
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    EXPECT_EQ(open, 0);
    // Not before the deadline: ten seconds, counted in whole seconds, since the accepts.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(9));
    EXPECT_TRUE(WaitUntil([&] { return OutCount("request head not complete in time.") >= 1; },
                          std::chrono::seconds(5)))
        << Dump();
    ExpectLocalPingAnswers();
    // The peer's places are back.
    Fd again(ConnectFromNetwork());
    ASSERT_GE(again.get(), 0);
    const std::string req = HttpRequest("/ping");
    ASSERT_EQ(send(again.get(), req.data(), req.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(req.size()));
    HttpAnswer a = ReadAnswer(again.get(), 5000);
    EXPECT_TRUE(a.complete);
    EXPECT_EQ(a.status, 403);
    EXPECT_TRUE(daemon_->Running());
}

}  // namespace

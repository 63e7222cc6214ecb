// Answers that never block a worker, and the budgets that keep one peer from starving the
// others: real loopback sockets against the embedded server on its own engine core. The
// budgets meant for peers other than loopback are applied to loopback here
// (exempt_loopback 0); the daemon's LAN peers are tested in the namespace fixture.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/adif/mthread.h"
#include "base/http/http_core.h"
#include "base/http/http_mgmt.h"
#include "tests/support/http_server.h"
#include "tests/support/socket_fd.h"
#include "tests/support/tcp_pair.h"
#include "tests/support/test_files.h"

namespace {

constexpr int kWaitMs = 5000;
constexpr size_t kBigBody = 1 << 20;

std::string Get(const std::string &uri) {
    return "GET " + uri + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

const std::string &BigBody() {
    static const std::string body = PatternBytes(kBigBody);
    return body;
}

// "/big" answers 1 MiB through a small socket buffer (far more than the socket takes at
// once), anything else a short text; neither asks for the end of the connection.
void BigOrSmall(HTTPMsg *msg) {
    std::string uri = msg->GetURL(msg);
    if (uri == "/big") {
        int small = 8192;
        setsockopt(GetDeviceFD(msg->GetReqDev(msg)), SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
        http_set_content(BigBody().data(), static_cast<int64_t>(BigBody().size()), &msg->rsp);
    } else {
        std::string body = "small " + uri;
        http_set_content(body.data(), static_cast<int64_t>(body.size()), &msg->rsp);
    }
    msg->SetStatus(msg, 200, nullptr);
    msg->Reply(msg);
}

// A blocking client with a small receive buffer, connected to the server.
int ConnectSmall(uint16_t port) {
    return ConnectTcp(socket(AF_INET, SOCK_STREAM, 0), "127.0.0.1", port, 4096);
}

int64_t RecvTotal(HTTPMgmt *mgmt) {
    return __atomic_load_n(&mgmt->recv_total, __ATOMIC_RELAXED);
}

// A server that is configured by the test before it listens.
class BudgetServer {
  public:
    BudgetServer(TestHttpServer::Handler handler, int32_t workers,
                 const std::function<void(HTTPMgmt *)> &configure)
        : server_(std::move(handler), Options(workers)) {
        if (server_.mgmt() == nullptr) {
            return;
        }
        configure(server_.mgmt());
        if (http_mgmt_service_start(server_.mgmt(), 0, HTTP_CASE_TCP) == 0) {
            port_ = static_cast<uint16_t>(http_mgmt_service_port(server_.mgmt(), HTTP_CASE_TCP));
        }
    }
    bool ok() const { return port_ != 0; }
    uint16_t port() const { return port_; }
    HTTPMgmt *mgmt() const { return server_.mgmt(); }
    TestHttpServer &server() { return server_; }

  private:
    static TestHttpServer::Options Options(int32_t workers) {
        TestHttpServer::Options o;
        o.workers = workers;
        o.listen = false;
        return o;
    }
    TestHttpServer server_;
    uint16_t port_ = 0;
};

// A peer that asks for a big answer and reads nothing holds up nobody: on a single worker,
// a second connection is answered while the first answer still waits for its reader, and
// the big answer then arrives whole, sent on write events.
TEST(HttpAnswers, NeverReadingPeerDoesNotHoldUpAnotherAndItsAnswerCompletesLater) {
    BudgetServer server(BigOrSmall, 1, [](HTTPMgmt *) {});
    ASSERT_TRUE(server.ok());
    Fd stalled(ConnectSmall(server.port()));
    ASSERT_TRUE(WriteAll(stalled.get(), Get("/big")));
    ASSERT_TRUE(PollUntil([&] { return server.server().requests() == 1; }, kWaitMs));

    Fd other(ConnectLoopback(server.port()));
    ASSERT_TRUE(WriteAll(other.get(), Get("/ping")));
    // Well within the 2 s a blocking send to the stalled peer would take first.
    HttpAnswer quick = ReadAnswer(other.get(), 1000);
    ASSERT_TRUE(quick.complete);
    EXPECT_EQ(quick.body, "small /ping");
    EXPECT_EQ(http_mgmt_con_num(server.mgmt()), 2);

    HttpAnswer big = ReadAnswer(stalled.get(), kWaitMs);
    ASSERT_TRUE(big.complete);
    EXPECT_TRUE(big.body == BigBody());
    // Both answers counted as they went out, the big one in many pieces.
    EXPECT_TRUE(PollUntil(
        [&] {
            return server.server().TotalSent() ==
                   quick.head.size() + quick.body.size() + big.head.size() + big.body.size();
        },
        kWaitMs));
    // The connection stays for a next request, which is answered after the big one.
    ASSERT_TRUE(WriteAll(stalled.get(), Get("/after")));
    EXPECT_EQ(ReadAnswer(stalled.get(), kWaitMs).body, "small /after");
}

// Connections closed while their answers wait for readers that never read (the teardown
// of an owner does so while the workers run), then the server goes: every buffer is
// released and every client sees its connection end.
TEST(HttpAnswers, TeardownWhileNeverReadingPeersAreConnected) {
    constexpr int kPeers = 8;
    auto server = std::make_unique<BudgetServer>(BigOrSmall, 2, [](HTTPMgmt *) {});
    ASSERT_TRUE(server->ok());
    std::vector<std::unique_ptr<Fd>> peers;
    for (int i = 0; i < kPeers; ++i) {
        peers.push_back(std::make_unique<Fd>(ConnectSmall(server->port())));
        ASSERT_TRUE(WriteAll(peers.back()->get(), Get("/big") + Get("/queued")));
    }
    ASSERT_TRUE(PollUntil([&] { return server->server().requests() == kPeers; }, kWaitMs));
    HTTPMgmt *mgmt = server->mgmt();
    http_mgmt_service_stop(mgmt, server->port());
    for (int32_t i = 0; i < HTTP_TABLE_NUM; ++i) {
        CsGuard guard(&mgmt->msgCS[i]);
        while (ht_num(mgmt->msg_tables[i]) > 0) {
            ASSERT_EQ(http_msg_recycle(static_cast<HTTPMsg *>(ht_value(mgmt->msg_tables[i], 0))),
                      0);
        }
    }
    for (auto &p : peers) {
        EXPECT_TRUE(WaitForClose(p->get(), kWaitMs));
    }
    EXPECT_TRUE(PollUntil([&] { return RecvTotal(mgmt) == 0; }, kWaitMs));
    server.reset();
}

// Over the per-peer cap, a new connection is closed at once and one warning line tells
// it; the places come back when the peer's connections close.
TEST(HttpBudget, ClosesConnectionsPastThePerPeerCapAndGivesThePlacesBack) {
    constexpr int kCap = 3;
    BudgetServer server(BigOrSmall, 2, [](HTTPMgmt *m) {
        m->exempt_loopback = 0;
        m->peer_max = kCap;
    });
    ASSERT_TRUE(server.ok());
    FdCapture out(1);
    std::vector<std::unique_ptr<Fd>> conns;
    for (int i = 0; i < kCap + 2; ++i) {
        conns.push_back(std::make_unique<Fd>(ConnectLoopback(server.port())));
        if (i < kCap) {
            ASSERT_TRUE(
                PollUntil([&] { return http_mgmt_con_num(server.mgmt()) == i + 1; }, kWaitMs));
        }
    }
    for (int i = kCap; i < kCap + 2; ++i) {
        EXPECT_TRUE(WaitForClose(conns[i]->get(), kWaitMs)) << i;
    }
    EXPECT_EQ(http_mgmt_con_num(server.mgmt()), kCap);
    for (int i = 0; i < kCap; ++i) {
        ASSERT_TRUE(WriteAll(conns[i]->get(), Get("/in")));
        EXPECT_EQ(ReadAnswer(conns[i]->get(), kWaitMs).body, "small /in") << i;
    }
    std::string log = out.Finish();
    size_t first = log.find(
        "refused or closed in the last second: too many connections from "
        "one peer.");
    EXPECT_NE(first, std::string::npos) << log;
    for (auto &c : conns) {
        c->Close();
    }
    ASSERT_TRUE(PollUntil([&] { return http_mgmt_con_num(server.mgmt()) == 0; }, kWaitMs));
    std::vector<std::unique_ptr<Fd>> again;
    for (int i = 0; i < kCap; ++i) {
        again.push_back(std::make_unique<Fd>(ConnectLoopback(server.port())));
        ASSERT_TRUE(WriteAll(again.back()->get(), Get("/again")));
        EXPECT_EQ(ReadAnswer(again.back()->get(), kWaitMs).body, "small /again") << i;
    }
}

// A request head not complete within the deadline ends its connection, whether the peer
// keeps dribbling bytes or falls silent; a peer exempt from the budgets keeps its slow
// head.
TEST(HttpBudget, ClosesAConnectionWhoseHeadIsNotCompleteInTime) {
    struct Case {
        const char *name;
        int32_t exempt;
        bool dribble;  // sends another byte after the deadline instead of staying silent
        bool closed;
    };
    const Case cases[] = {
        {"silent", 0, false, true},
        {"dribbling", 0, true, true},
        {"exempt", 1, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        BudgetServer server(BigOrSmall, 2, [&](HTTPMgmt *m) {
            m->exempt_loopback = c.exempt;
            m->head_deadline = 1;
        });
        ASSERT_TRUE(server.ok());
        Fd fd(ConnectLoopback(server.port()));
        ASSERT_TRUE(WriteAll(fd.get(), "GET /slow HT"));
        ASSERT_TRUE(PollUntil([&] { return server.server().TotalRecv() == 12; }, kWaitMs));
        // The deadline is in whole seconds of the monotonic clock: let two of them pass.
        std::this_thread::sleep_for(std::chrono::milliseconds(2100));
        if (c.dribble) {
            ASSERT_TRUE(WriteAll(fd.get(), "T"));
        }
        http_check(server.mgmt(), nullptr);
        if (c.closed) {
            EXPECT_TRUE(WaitForClose(fd.get(), kWaitMs));
            EXPECT_TRUE(PollUntil([&] { return RecvTotal(server.mgmt()) == 0; }, kWaitMs));
        } else {
            EXPECT_TRUE(StaysQuiet(fd.get(), 100));
            ASSERT_TRUE(WriteAll(fd.get(), "P/1.1\r\n\r\n"));
            EXPECT_EQ(ReadAnswer(fd.get(), kWaitMs).body, "small /slow");
        }
        EXPECT_EQ(server.server().requests(), c.closed ? 0 : 1);
    }
}

// The receive buffers of all connections together stay under their cap: the connection
// whose bytes would pass it is closed, the others keep theirs, and the memory is given
// back when they leave.
TEST(HttpBudget, ClosesTheConnectionThatWouldPassTheTotalOfReceiveBuffers) {
    constexpr int64_t kCap = 100 * 1024;
    BudgetServer server(BigOrSmall, 2, [](HTTPMgmt *m) {
        m->exempt_loopback = 0;
        m->recv_total_max = kCap;
    });
    ASSERT_TRUE(server.ok());
    FdCapture out(1);
    const std::string unfinished = "GET /" + std::string(60 * 1024, 'a');
    Fd first(ConnectLoopback(server.port()));
    ASSERT_TRUE(WriteAll(first.get(), unfinished));
    ASSERT_TRUE(PollUntil(
        [&] { return RecvTotal(server.mgmt()) == static_cast<int64_t>(unfinished.size()); },
        kWaitMs));
    Fd second(ConnectLoopback(server.port()));
    WriteAll(second.get(), unfinished);  // may fail once the server has closed it
    EXPECT_TRUE(WaitForClose(second.get(), kWaitMs));
    EXPECT_LE(RecvTotal(server.mgmt()), kCap);
    // The first one is still there and completes its request.
    ASSERT_TRUE(WriteAll(first.get(), " HTTP/1.1\r\n\r\n"));
    HttpAnswer a = ReadAnswer(first.get(), kWaitMs);
    EXPECT_TRUE(a.complete);
    EXPECT_TRUE(PollUntil([&] { return RecvTotal(server.mgmt()) == 0; }, kWaitMs));
    std::string log = out.Finish();
    EXPECT_NE(log.find("refused or closed in the last second: receive buffers full."),
              std::string::npos)
        << log;
}

// HTTP accepts leave the last descriptors below the soft limit to others: with the limit
// lowered, connections that would take them are closed at once, the ones below are
// served, and the process can still open sockets of its own.
TEST(HttpBudget, KeepsADescriptorReserveBelowTheSoftLimit) {
    struct rlimit saved = {};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    int probe = dup(0);
    ASSERT_GE(probe, 0);
    close(probe);
    constexpr int kReserve = 16;
    constexpr int kRoom = 6;  // descriptors HTTP may take above the lowest free one
    BudgetServer server(BigOrSmall, 2, [&](HTTPMgmt *m) { m->fd_reserve = kReserve; });
    ASSERT_TRUE(server.ok());
    int lowest = dup(0);
    ASSERT_GE(lowest, 0);
    close(lowest);
    struct rlimit lowered = saved;
    lowered.rlim_cur = static_cast<rlim_t>(lowest + kRoom + kReserve);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
    FdCapture out(1);
    std::vector<std::unique_ptr<Fd>> conns;
    int served = 0;
    int refused = 0;
    for (int i = 0; i < kRoom; ++i) {
        conns.push_back(std::make_unique<Fd>(ConnectLoopback(server.port())));
        ASSERT_GE(conns.back()->get(), 0);
        ASSERT_TRUE(WriteAll(conns.back()->get(), Get("/fd")));
        HttpAnswer a = ReadAnswer(conns.back()->get(), 2000);
        if (a.complete) {
            ++served;
        } else {
            EXPECT_TRUE(WaitForClose(conns.back()->get(), kWaitMs));
            ++refused;
        }
    }
    // The reserve is still free for the process.
    int own = socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_GE(own, 0);
    if (own >= 0) {
        close(own);
    }
    std::string log = out.Finish();
    conns.clear();
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_GE(served, 1);
    EXPECT_GE(refused, 1);
    EXPECT_NE(log.find("refused or closed in the last second: descriptor reserve reached."),
              std::string::npos)
        << log;
}

}  // namespace

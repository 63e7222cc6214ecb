#include "base/http/http_core.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/adif/bmempool.h"
#include "base/adif/mthread.h"
#include "base/http/http_mgmt.h"
#include "tests/support/http_server.h"
#include "tests/support/socket_fd.h"
#include "tests/support/tcp_pair.h"
#include "tests/support/test_files.h"

namespace {

// Limit for things that must happen. Checks that nothing happens use 50 to 200 ms instead, because
// they have to sit out their time even when they pass.
constexpr int kWaitMs = 5000;

// Answers "hello <uri>" the way the daemon's routes answer.
void Hello(HTTPMsg *msg) {
    std::string body = std::string("hello ") + msg->GetURL(msg);
    msg->SetResContent(msg, body.data(), static_cast<int64_t>(body.size()));
    // The 10 is the length of "text/plain".
    msg->SetResContentType(msg, "text/plain", 10);
    // No reason phrase is given here; the core supplies the standard one, as the "200 OK" in the
    // curl test shows.
    msg->SetStatus(msg, 200, nullptr);
    msg->Reply(msg);
}

// The same without asking for the connection to end: the connection stays for more.
void HelloKeepAlive(HTTPMsg *msg) {
    std::string body = std::string("hello ") + msg->GetURL(msg);
    http_set_content(body.data(), static_cast<int64_t>(body.size()), &msg->rsp);
    msg->SetResContentType(msg, "text/plain", 10);
    msg->SetStatus(msg, 200, nullptr);
    msg->Reply(msg);
}

// The closing blank line completes the head, so one write of this string is one whole request
// without a body.
std::string Get(const std::string &uri) {
    return "GET " + uri + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

// Runs fn on the record with this id under its table lock; false when there is none.
bool WithMsg(HTTPMgmt *mgmt, uint32_t id, const std::function<void(HTTPMsg *)> &fn) {
    // The id alone decides both the lock and the table. The lock stays held while fn runs, so the
    // record pointer must not be kept after fn returns.
    CsGuard guard(&mgmt->msgCS[id % HTTP_TABLE_NUM]);
    HTTPMsg *msg = http_msg_get(mgmt, id);
    if (msg == nullptr) {
        return false;
    }
    fn(msg);
    return true;
}

// Ids of the live records, read table by table.
std::vector<uint32_t> LiveIds(HTTPMgmt *mgmt) {
    std::vector<uint32_t> ids;
    // Only one table is locked at a time, so this is no snapshot of the whole server. Callers
    // first wait until the connection count has settled.
    for (int32_t i = 0; i < HTTP_TABLE_NUM; ++i) {
        CsGuard guard(&mgmt->msgCS[i]);
        for (long k = 0; k < ht_num(mgmt->msg_tables[i]); ++k) {
            ids.push_back(static_cast<HTTPMsg *>(ht_value(mgmt->msg_tables[i], k))->msgid);
        }
    }
    // Table order is not id order: with four tables, ids 2, 3, 4, 5 are read as 4, 5, 2, 3.
    // Sorting restores the order in which they were given out.
    std::sort(ids.begin(), ids.end());
    return ids;
}

TEST(HttpMsgId, StartsAtTwoAndSkipsZeroOnWrap) {
    TestHttpServer server(nullptr, {1, nullptr, nullptr, false});
    ASSERT_TRUE(server.ok());
    HTTPMgmt *mgmt = server.mgmt();
    // The counter starts at 1 and is advanced before it is returned, so 1 is first handed out
    // after a wrap.
    EXPECT_EQ(http_msg_id(mgmt), 2u);
    EXPECT_EQ(http_msg_id(mgmt), 3u);
    EXPECT_EQ(http_msg_id(mgmt), 4u);
    {
        CsGuard guard(&mgmt->msgidCS);
        // Puts the counter two steps before the wrap: the next call gives 0xFFFFFFFF, and the one
        // after would give 0 but moves on to 1. Zero has to stay free because it is the result for
        // a null manager.
        mgmt->msgid = 0xFFFFFFFEu;
    }
    EXPECT_EQ(http_msg_id(mgmt), 0xFFFFFFFFu);
    EXPECT_EQ(http_msg_id(mgmt), 1u);
    EXPECT_EQ(http_msg_id(mgmt), 2u);
    EXPECT_EQ(http_msg_id(nullptr), 0u);
}

TEST(HttpCore, GivesConnectionsIdsTwoThreeFourInAcceptOrder) {
    std::mutex mu;
    std::vector<uint32_t> ids;
    TestHttpServer server([&](HTTPMsg *msg) {
        {
            // The handler runs outside the test's thread, so the list is shared. The lock ends
            // before Hello sends the answer.
            std::lock_guard<std::mutex> lock(mu);
            ids.push_back(msg->GetMsgID(msg));
        }
        Hello(msg);
    });
    ASSERT_TRUE(server.ok());
    // Each connection is answered before the next one is opened, so the order in which the handler
    // sees them is also the accept order.
    for (int i = 0; i < 3; ++i) {
        Fd c(ConnectLoopback(server.port()));
        ASSERT_TRUE(WriteAll(c.get(), Get("/id")));
        EXPECT_TRUE(ReadAnswer(c.get(), kWaitMs).complete);
    }
    // Declared after the server, so this lock is released before the server is torn down and
    // cannot block a handler.
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(ids, (std::vector<uint32_t>{2, 3, 4}));
}

TEST(HttpCore, AnswersCurl) {
    TestHttpServer server(Hello);
    ASSERT_TRUE(server.ok());
    // With -i curl prints the head before the body, so both can be checked in one string.
    CurlResult r =
        RunCurl({"-i", "http://127.0.0.1:" + std::to_string(server.port()) + "/a%20b?x=1"});
    ASSERT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(r.out.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("\r\nContent-Type: text/plain\r\n"), std::string::npos);
    EXPECT_NE(r.out.find("\r\nContent-Length: 14\r\n"), std::string::npos);
    EXPECT_NE(r.out.find("\r\nConnection: close\r\n"), std::string::npos);
    // The body is "hello " with 6 bytes plus "/a b?x=1" with 8, which makes the 14 of
    // Content-Length. The %20 has become one blank, and the query is still part of the URL.
    EXPECT_EQ(r.out.substr(r.out.size() - 14), "hello /a b?x=1");
}

TEST(HttpCore, AnswersTwoRequestsOnOneConnectionAndKeepsItOpenWithoutConnectionClose) {
    TestHttpServer server(HelloKeepAlive);
    ASSERT_TRUE(server.ok());
    Fd c(ConnectLoopback(server.port()));
    ASSERT_TRUE(WriteAll(c.get(), Get("/one")));
    HttpAnswer first = ReadAnswer(c.get(), kWaitMs);
    ASSERT_TRUE(WriteAll(c.get(), Get("/two")));
    HttpAnswer second = ReadAnswer(c.get(), kWaitMs);
    EXPECT_EQ(first.body, "hello /one");
    EXPECT_EQ(second.body, "hello /two");
    EXPECT_EQ(server.requests(), 2);
    // An answer that does not ask for the end leaves the connection to the peer.
    EXPECT_TRUE(StaysQuiet(c.get(), 200));
    EXPECT_EQ(http_mgmt_con_num(server.mgmt()), 1);
    c.Close();
    EXPECT_TRUE(PollUntil([&] { return http_mgmt_con_num(server.mgmt()) == 0; }, kWaitMs));
}

TEST(HttpCore, HandlesAHeadArrivingInThreeSegmentsOnceItIsComplete) {
    TestHttpServer server(Hello);
    ASSERT_TRUE(server.ok());
    Fd c(ConnectLoopback(server.port()));
    const std::string parts[] = {"GET /split HT", "TP/1.1\r\nHost: 127.0.0.1\r\n", "\r\n"};
    uint64_t sent = 0;
    for (const std::string &part : parts) {
        ASSERT_TRUE(WriteAll(c.get(), part));
        sent += part.size();
        // Each segment is read on its own before the next one leaves.
        ASSERT_TRUE(PollUntil([&] { return server.TotalRecv() == sent; }, kWaitMs));
        if (&part != &parts[2]) {
            EXPECT_EQ(server.requests(), 0);
        }
    }
    HttpAnswer a = ReadAnswer(c.get(), kWaitMs);
    EXPECT_EQ(a.body, "hello /split");
    // Answered once, and closed by the server after its "Connection: close" answer.
    EXPECT_TRUE(WaitForClose(c.get(), kWaitMs));
    EXPECT_EQ(server.requests(), 1);
}

TEST(HttpCore, DropsAnInvalidRequestLineAndAnswersTheNextRequest) {
    TestHttpServer server(Hello);
    ASSERT_TRUE(server.ok());
    Fd c(ConnectLoopback(server.port()));
    // The blank in front of the method is what makes this request line invalid; the head is
    // otherwise complete.
    std::string bad = " GET /bad HTTP/1.1\r\n\r\n";
    ASSERT_TRUE(WriteAll(c.get(), bad));
    // The bad bytes must have been read before the good request leaves. If both came in one read,
    // the good one would be discarded with the rest.
    ASSERT_TRUE(PollUntil([&] { return server.TotalRecv() == bad.size(); }, kWaitMs));
    EXPECT_TRUE(StaysQuiet(c.get(), 100));
    ASSERT_TRUE(WriteAll(c.get(), Get("/good")));
    HttpAnswer a = ReadAnswer(c.get(), kWaitMs);
    // Shows that the buffer was emptied: had the bad line stayed in front, this request would have
    // been parsed as part of it. The count of 1 shows that the handler never saw the bad one.
    EXPECT_EQ(a.body, "hello /good");
    EXPECT_EQ(server.requests(), 1);
}

// Requests sent together in one segment, with and without bodies, are answered one
// after the other in their order; an answer that ends the connection ends the stream.
TEST(HttpCore, AnswersPipelinedRequestsInOrder) {
    const std::string post =
        "POST /form HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 7\r\n\r\n"
        "GET /no";
    struct Case {
        const char *name;
        TestHttpServer::Handler handler;
        std::string stream;
        std::vector<std::string> bodies;  // the answers, in order
        bool closed;                      // the server closed after them
    };
    const Case cases[] = {
        {"keep-alive",
         HelloKeepAlive,
         Get("/1") + Get("/2") + Get("/3"),
         {"hello /1", "hello /2", "hello /3"},
         false},
        {"body", HelloKeepAlive, post + Get("/after"), {"hello /form", "hello /after"}, false},
        {"close", Hello, Get("/first") + Get("/second"), {"hello /first"}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TestHttpServer server(c.handler);
        ASSERT_TRUE(server.ok());
        Fd fd(ConnectLoopback(server.port()));
        ASSERT_TRUE(WriteAll(fd.get(), c.stream));
        for (const std::string &body : c.bodies) {
            HttpAnswer a = ReadAnswer(fd.get(), kWaitMs);
            ASSERT_TRUE(a.complete);
            EXPECT_EQ(a.body, body);
        }
        if (c.closed) {
            EXPECT_TRUE(WaitForClose(fd.get(), kWaitMs));
        } else {
            EXPECT_TRUE(StaysQuiet(fd.get(), 100));
        }
        EXPECT_EQ(server.requests(), static_cast<int>(c.bodies.size()));
    }
}

// The server ends the connection itself after the last byte of an answer that asks for
// it, or of an error answer; the client sees the end of the stream.
TEST(HttpCore, ClosesAfterAnAnswerWithConnectionCloseOrAnErrorStatus) {
    struct Case {
        const char *uri;
        bool closed;
    };
    TestHttpServer server([](HTTPMsg *msg) {
        std::string uri = msg->GetURL(msg);
        if (uri == "/close") {
            Hello(msg);
        } else if (uri == "/missing") {
            http_set_content("no", 2, &msg->rsp);
            msg->SetStatus(msg, 404, nullptr);
            msg->Reply(msg);
        } else {
            HelloKeepAlive(msg);
        }
    });
    ASSERT_TRUE(server.ok());
    const Case cases[] = {{"/close", true}, {"/missing", true}, {"/open", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.uri);
        Fd fd(ConnectLoopback(server.port()));
        ASSERT_TRUE(WriteAll(fd.get(), Get(c.uri)));
        ASSERT_TRUE(ReadAnswer(fd.get(), kWaitMs).complete);
        if (c.closed) {
            EXPECT_TRUE(WaitForClose(fd.get(), kWaitMs));
        } else {
            EXPECT_TRUE(StaysQuiet(fd.get(), 100));
        }
    }
}

TEST(HttpCore, ClosesAConnectionWhoseBufferPassesTheLimitWithoutAHead) {
    TestHttpServer server(Hello);
    ASSERT_TRUE(server.ok());
    Fd at_limit(ConnectLoopback(server.port()));
    Fd over(ConnectLoopback(server.port()));
    ASSERT_TRUE(PollUntil([&] { return http_mgmt_con_num(server.mgmt()) == 2; }, kWaitMs));

    // Exactly the limit is still kept.
    std::string junk(HTTP_MAX_RECV_BUFFER, 'a');
    ASSERT_TRUE(WriteAll(at_limit.get(), junk));
    // The total covers the whole server. It can be compared with this one client's bytes because
    // the other connection has sent nothing yet.
    ASSERT_TRUE(PollUntil([&] { return server.TotalRecv() == junk.size(); }, kWaitMs));
    EXPECT_TRUE(StaysQuiet(at_limit.get(), 100));
    EXPECT_EQ(http_mgmt_con_num(server.mgmt()), 2);

    // Capturing standard output starts only now, so the log holds what the second connection
    // causes.
    FdCapture out(1);
    // Adds 16 bytes to the 65,536 of the limit. They end a line but not the head, so the buffer
    // passes the limit while the request is still incomplete.
    ASSERT_TRUE(WriteAll(over.get(), junk + "GET / HTTP/1.1\r\n"));
    bool closed = WaitForClose(over.get(), kWaitMs);
    ASSERT_TRUE(PollUntil([&] { return http_mgmt_con_num(server.mgmt()) == 1; }, kWaitMs));
    std::string log = out.Finish();
    EXPECT_TRUE(closed);
    EXPECT_NE(log.find(" WARNING http_msg_read["), std::string::npos) << log;
    const std::string tail = " bytes received without a complete request, connection closed.\n";
    size_t at = log.find(tail);
    ASSERT_NE(at, std::string::npos) << log;
    // The byte count stands just before the tail, so the search goes back from there to the
    // preceding blank, and the number starts one character later.
    size_t num = log.rfind(' ', at - 1);
    // Only a lower bound is checked, since the count depends on how the bytes were split into
    // reads: at most 65,552, and anything above 65,536 triggers the close.
    EXPECT_GT(atoi(log.c_str() + num + 1), HTTP_MAX_RECV_BUFFER) << log;
    EXPECT_EQ(server.requests(), 0);

    // The connection at the limit still completes its request and is answered... as the
    // parser reads it: its method is the 65,536 bytes before the first blank.
    ASSERT_TRUE(WriteAll(at_limit.get(), " / HTTP/1.1\r\n\r\n"));
    HttpAnswer a = ReadAnswer(at_limit.get(), kWaitMs);
    EXPECT_TRUE(a.complete);
    EXPECT_EQ(server.requests(), 1);
}

// Parent and child take turns over two pipes. The parent sends the port, the child connects 500
// times and reports one byte, the parent checks the count and sends one byte back, and the child
// then sends its requests, reports how many answers were right and exits. The one-byte messages
// make sure that all connections are open at once before the first request.
TEST(HttpCore, AnswersFiveHundredConcurrentConnections) {
    constexpr int kClients = 500;
    // The clients live in a child process: with them, the server's own descriptors would
    // pass the engine's select limit of 1024.
    int to_child[2];
    int to_parent[2];
    ASSERT_EQ(pipe(to_child), 0);
    ASSERT_EQ(pipe(to_parent), 0);
    // Forking comes before the server is created, so the child does not inherit a process in which
    // server threads were running. This is also why the port has to be sent through the pipe.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Each side closes the ends it does not use. Otherwise a read would not see the end of the
        // pipe when the other side dies, and the test would hang.
        close(to_child[1]);
        close(to_parent[0]);
        uint16_t port = 0;
        if (read(to_child[0], &port, sizeof(port)) != sizeof(port)) {
            // Leaves with _exit so that the child neither runs the test program's exit handlers
            // nor flushes copied output buffers. The codes 2 to 6 tell the parent which step
            // failed.
            _exit(2);
        }
        std::vector<int> fds;
        for (int i = 0; i < kClients; ++i) {
            int fd = ConnectLoopback(port);
            if (fd < 0) {
                _exit(3);
            }
            fds.push_back(fd);
        }
        char go = 'c';
        if (write(to_parent[1], &go, 1) != 1 || read(to_child[0], &go, 1) != 1) {
            _exit(4);
        }
        // All requests are written before the first answer is read, so the server has many of them
        // pending together.
        for (int i = 0; i < kClients; ++i) {
            if (!WriteAll(fds[i], Get("/c" + std::to_string(i)))) {
                _exit(5);
            }
        }
        int32_t answered = 0;
        for (int i = 0; i < kClients; ++i) {
            HttpAnswer a = ReadAnswer(fds[i], 20000);
            // The index in the URI ties each answer to its connection, so an answer sent to the
            // wrong client is not counted.
            if (a.complete && a.body == "hello /c" + std::to_string(i)) {
                ++answered;
            }
        }
        if (write(to_parent[1], &answered, sizeof(answered)) != sizeof(answered)) {
            _exit(6);
        }
        for (int fd : fds) {
            close(fd);
        }
        _exit(0);
    }
    close(to_child[0]);
    close(to_parent[1]);
    {
        TestHttpServer server(Hello);
        ASSERT_TRUE(server.ok());
        uint16_t port = server.port();
        ASSERT_EQ(write(to_child[1], &port, sizeof(port)), static_cast<ssize_t>(sizeof(port)));
        char ready = 0;
        ASSERT_EQ(read(to_parent[0], &ready, 1), 1);
        // The kernel completes a connect before the server accepts it, so the child's byte does
        // not yet mean that 500 records exist.
        EXPECT_TRUE(PollUntil([&] { return http_mgmt_con_num(server.mgmt()) == kClients; }, 20000));
        char go = 'g';
        ASSERT_EQ(write(to_child[1], &go, 1), 1);
        int32_t answered = -1;
        EXPECT_EQ(read(to_parent[0], &answered, sizeof(answered)),
                  static_cast<ssize_t>(sizeof(answered)));
        EXPECT_EQ(answered, kClients);
        EXPECT_EQ(server.requests(), kClients);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        // The child's exit has closed its sockets, but the server still has to notice each one.
        // The pool figures below are final only when no connection is left.
        EXPECT_TRUE(PollUntil([&] { return http_mgmt_con_num(server.mgmt()) == 0; }, 20000));
        int32_t allocated = 0;
        int32_t remaining = 0;
        int32_t exhausted = 0;
        getProfile(server.mgmt()->msg_pool, &allocated, &remaining, &exhausted);
        // The pool grew in steps of 100 and every record came back.
        EXPECT_EQ(allocated % HTTP_MSG_POOL_STEP, 0);
        // With 500 records in use at once and steps of 100, the pool must have grown to at least
        // five steps.
        EXPECT_GE(allocated, kClients);
        EXPECT_EQ(exhausted, 0);
        EXPECT_EQ(remaining, allocated);
    }
    close(to_child[1]);
    close(to_parent[0]);
}

TEST(HttpCore, ReusesPooledRecordsAndCountsBytes) {
    TestHttpServer server(Hello);
    ASSERT_TRUE(server.ok());
    uint64_t received = 0;
    uint64_t sent = 0;
    for (int i = 0; i < 3; ++i) {
        Fd c(ConnectLoopback(server.port()));
        std::string req = Get("/n" + std::to_string(i));
        ASSERT_TRUE(WriteAll(c.get(), req));
        HttpAnswer a = ReadAnswer(c.get(), kWaitMs);
        ASSERT_TRUE(a.complete);
        received += req.size();
        // The sent counter is compared with head and body together, so headers count as sent bytes
        // too.
        sent += a.head.size() + a.body.size();
        c.Close();
        // Waiting for zero returns the record to the pool before the next client connects.
        ASSERT_TRUE(PollUntil([&] { return http_mgmt_con_num(server.mgmt()) == 0; }, kWaitMs));
    }
    EXPECT_EQ(server.TotalRecv(), received);
    EXPECT_EQ(server.TotalSent(), sent);
    int32_t allocated = 0;
    int32_t exhausted = 0;
    getProfile(server.mgmt()->msg_pool, &allocated, nullptr, &exhausted);
    // Three connections, one after another, never need more than the first step of the pool.
    EXPECT_EQ(allocated, HTTP_MSG_POOL_STEP);
    EXPECT_EQ(exhausted, 0);
}

TEST(HttpCore, RecordsThePeerAddressAndPort) {
    std::mutex mu;
    uint32_t ip = 0;
    uint16_t port = 0;
    TestHttpServer server([&](HTTPMsg *msg) {
        {
            std::lock_guard<std::mutex> lock(mu);
            ip = msg->GetSrcIP(msg);
            port = msg->GetSrcPort(msg);
        }
        Hello(msg);
    });
    ASSERT_TRUE(server.ok());
    Fd c(ConnectLoopback(server.port()));
    struct sockaddr_in local = {};
    socklen_t len = sizeof(local);
    // The client's own local address is the peer address the server sees, so it gives the expected
    // port.
    ASSERT_EQ(getsockname(c.get(), reinterpret_cast<struct sockaddr *>(&local), &len), 0);
    ASSERT_TRUE(WriteAll(c.get(), Get("/peer")));
    ASSERT_TRUE(ReadAnswer(c.get(), kWaitMs).complete);
    std::lock_guard<std::mutex> lock(mu);
    // The two values use different byte orders: the address is compared in network order, the port
    // in host order.
    EXPECT_EQ(ip, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(port, ntohs(local.sin_port));
}

TEST(HttpCheck, ClosesOnlyConnectionsIdleLongerThanTheirLife) {
    TestHttpServer server(Hello);
    ASSERT_TRUE(server.ok());
    HTTPMgmt *mgmt = server.mgmt();
    std::vector<std::unique_ptr<Fd>> clients;
    for (int i = 0; i < 8; ++i) {
        clients.push_back(std::make_unique<Fd>(ConnectLoopback(server.port())));
    }
    // One idle connection holds a partial request.
    ASSERT_TRUE(WriteAll(clients[0]->get(), "GET /part"));
    ASSERT_TRUE(PollUntil([&] { return http_mgmt_con_num(mgmt) == 8; }, kWaitMs));
    ASSERT_TRUE(PollUntil([&] { return server.TotalRecv() == 9; }, kWaitMs));
    // The record of each client, found by its port.
    std::map<uint16_t, uint32_t> id_of_port;
    for (uint32_t id : LiveIds(mgmt)) {
        WithMsg(mgmt, id, [&](HTTPMsg *msg) { id_of_port[msg->natport] = id; });
    }
    std::vector<bool> idle(clients.size());
    for (size_t i = 0; i < clients.size(); ++i) {
        struct sockaddr_in local = {};
        socklen_t len = sizeof(local);
        getsockname(clients[i]->get(), reinterpret_cast<struct sockaddr *>(&local), &len);
        uint32_t id = id_of_port.at(ntohs(local.sin_port));
        // Even clients were idle a second longer than the connection life, odd ones a
        // second less.
        idle[i] = i % 2 == 0;
        ASSERT_TRUE(WithMsg(mgmt, id, [&](HTTPMsg *msg) {
            msg->lastacttime -= idle[i] ? mgmt->msg_alive_time + 1 : mgmt->msg_alive_time - 1;
        }));
    }
    // Called without the sweep timer: four calls visit the four tables once each.
    for (int i = 0; i < HTTP_TABLE_NUM; ++i) {
        EXPECT_EQ(http_check(mgmt, nullptr), 0);
    }
    EXPECT_EQ(http_mgmt_con_num(mgmt), 4);
    for (size_t i = 0; i < clients.size(); ++i) {
        if (idle[i]) {
            EXPECT_TRUE(WaitForClose(clients[i]->get(), kWaitMs)) << i;
        } else {
            EXPECT_TRUE(StaysQuiet(clients[i]->get(), 50)) << i;
        }
    }
    // The partial buffer of a swept record is freed, not kept.
    {
        CsGuard guard(&mgmt->frameCS);
        EXPECT_EQ(frameBufNum(mgmt->framebuf), 0);
    }
    EXPECT_TRUE(PollUntil([&] { return __atomic_load_n(&mgmt->recv_total, __ATOMIC_RELAXED) == 0; },
                          kWaitMs));
    EXPECT_EQ(http_check(nullptr, nullptr), -1);
}

TEST(HttpCheck, ClosesAtMostThirtyTwoConnectionsOfOneTablePerSweep) {
    TestHttpServer server(Hello);
    ASSERT_TRUE(server.ok());
    HTTPMgmt *mgmt = server.mgmt();
    // Ids are consecutive and the table is the id modulo the number of tables, so the connections
    // spread evenly whatever the first id is.
    constexpr int kConnections = 40 * HTTP_TABLE_NUM;  // 40 in every table
    std::vector<std::unique_ptr<Fd>> clients;
    for (int i = 0; i < kConnections; ++i) {
        clients.push_back(std::make_unique<Fd>(ConnectLoopback(server.port())));
    }
    ASSERT_TRUE(PollUntil([&] { return http_mgmt_con_num(mgmt) == kConnections; }, kWaitMs));
    for (uint32_t id : LiveIds(mgmt)) {
        WithMsg(mgmt, id, [&](HTTPMsg *msg) { msg->lastacttime -= mgmt->msg_alive_time + 5; });
    }
    http_check(mgmt, nullptr);
    // One table lost 32 of its 40 (the sweep timer may have visited another one meanwhile).
    int swept = 0;
    for (int32_t i = 0; i < HTTP_TABLE_NUM; ++i) {
        CsGuard guard(&mgmt->msgCS[i]);
        long left = ht_num(mgmt->msg_tables[i]);
        // A table was either left alone with 40 or visited once and left with 8; another number
        // would mean that the limit per visit did not hold.
        EXPECT_TRUE(left == 40 || left == 40 - HTTP_SWEEP_MAX) << left;
        swept += left == 40 - HTTP_SWEEP_MAX ? 1 : 0;
    }
    EXPECT_GE(swept, 1);
}

// A 40,000-byte file: the head goes out with Reply, then one write event sends 32,768 bytes
// and the next the remaining 7,232, after which the file is closed.
struct StreamLog {
    std::mutex mu;
    std::vector<int64_t> pieces;  // bytes each write event sent
    int64_t reply = 0;            // Reply's result
    bool file_closed = false;
};
// An I/O handler is a plain function pointer without captures, so WatchWrites reaches the running
// test's log through this.
StreamLog *g_stream = nullptr;

// Watches the core's write events: steps aside, lets the core send, and notes the piece.
int32_t WatchWrites(HTTPMsg *msg, int32_t event) {
    if (event != IOE_WRITE) {
        return 0;
    }
    // Read before sending, because the position moves with the send and is back at 0 once the file
    // is closed.
    int64_t before = msg->file_pos;
    msg->CleanIOHandler(msg);
    int32_t rc = http_msg_send(msg);
    if (rc < 0) {
        // Returned at once, before the message is looked at again.
        return rc;
    }
    std::lock_guard<std::mutex> lock(g_stream->mu);
    if (msg->file != nullptr) {
        g_stream->pieces.push_back(msg->file_pos - before);
        // The handler was removed for the send, so it must be set again or the next write event
        // would go unrecorded.
        msg->SetIOHandler(msg, WatchWrites);
    } else {
        // The file is already closed and its position reset, so the last piece is worked out from
        // the total: 40,000 - 32,768 = 7,232.
        g_stream->pieces.push_back(40000 - before);
        g_stream->file_closed = msg->file_pos == 0 && msg->stop_pos == 0;
    }
    return rc;
}

TEST(HttpCore, StreamsALargeFileInPiecesOf32768AndClosesIt) {
    TestTempDir dir;
    std::string content = PatternBytes(40000);
    std::string path = dir.Write("big.bin", content);
    StreamLog log;
    g_stream = &log;
    TestHttpServer server([&](HTTPMsg *msg) {
        // Room for a whole piece per send, so pieces are the core's and not the socket's.
        int big = 1 << 20;
        setsockopt(GetDeviceFD(msg->GetReqDev(msg)), SOL_SOCKET, SO_SNDBUF, &big, sizeof(big));
        msg->SetResFileContent(msg, path.c_str());
        msg->SetStatus(msg, 200, nullptr);
        // Set before Reply, so that the first write event cannot slip past it.
        msg->SetIOHandler(msg, WatchWrites);
        int32_t rc = msg->Reply(msg);
        // Taken only after Reply has returned, because WatchWrites locks the same mutex.
        std::lock_guard<std::mutex> lock(log.mu);
        log.reply = rc;
    });
    ASSERT_TRUE(server.ok());
    Fd c(ConnectLoopback(server.port()));
    int big = 1 << 20;
    setsockopt(c.get(), SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
    ASSERT_TRUE(WriteAll(c.get(), Get("/big.bin")));
    HttpAnswer a = ReadAnswer(c.get(), kWaitMs);
    ASSERT_TRUE(a.complete);
    EXPECT_EQ(a.Header("Content-Length"), "40000");
    // The range names the last byte and not the length, hence 39999.
    EXPECT_EQ(a.Header("Content-Range"), "bytes 0-39999/40000");
    // Comparing inside EXPECT_TRUE keeps 40,000 bytes out of a failure message.
    EXPECT_TRUE(a.body == content);
    // The client may hold the whole file before the server has noted its last piece, so the
    // complete answer alone is not enough to read the log.
    ASSERT_TRUE(PollUntil(
        [&] {
            std::lock_guard<std::mutex> lock(log.mu);
            return log.file_closed;
        },
        kWaitMs));
    std::lock_guard<std::mutex> lock(log.mu);
    // Reply's result equals the size of the head, so none of the file went out with it.
    EXPECT_EQ(log.reply, static_cast<int64_t>(a.head.size()));
    EXPECT_EQ(log.pieces, (std::vector<int64_t>{32768, 7232}));
    g_stream = nullptr;
}

TEST(HttpCore, GivesLaterReadsToAPerMessageHandler) {
    std::mutex mu;
    std::vector<std::string> seen;
    // The inner handler cannot capture anything, so it finds the test's objects through these
    // static pointers. They are assigned separately because an initializer would run only the
    // first time.
    static std::vector<std::string> *s_seen = nullptr;
    static std::mutex *s_mu = nullptr;
    s_seen = &seen;
    s_mu = &mu;
    TestHttpServer server([](HTTPMsg *msg) {
        msg->SetIOHandler(msg, [](HTTPMsg *m, int32_t event) -> int32_t {
            char buf[64];
            // The handler takes the bytes from the socket itself; the core has not read them for
            // it.
            ssize_t n = recv(GetDeviceFD(m->GetReqDev(m)), buf, sizeof(buf), 0);
            if (n <= 0) {
                // Also covers the end of the test, where the client is destroyed before the server
                // and this handler sees its close.
                return m->KillMsg(m, m->GetMsgID(m));  // the peer has gone
            }
            std::lock_guard<std::mutex> lock(*s_mu);
            s_seen->push_back(std::to_string(event) + ":" +
                              std::string(buf, static_cast<size_t>(n)));
            return 0;
        });
        Hello(msg);
    });
    ASSERT_TRUE(server.ok());
    Fd c(ConnectLoopback(server.port()));
    ASSERT_TRUE(WriteAll(c.get(), Get("/takeover")));
    ASSERT_TRUE(ReadAnswer(c.get(), kWaitMs).complete);
    ASSERT_TRUE(WriteAll(c.get(), "raw bytes"));
    EXPECT_TRUE(PollUntil(
        [&] {
            std::lock_guard<std::mutex> lock(mu);
            return !seen.empty();
        },
        kWaitMs));
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(seen, (std::vector<std::string>{std::to_string(IOE_READ) + ":raw bytes"}));
    // Still 1: the raw bytes went to the handler and were not treated as another request.
    EXPECT_EQ(server.requests(), 1);
}

struct TimerLog {
    std::mutex mu;
    int timeouts = 0;
    int cleaned = 0;
};
TimerLog *g_timer = nullptr;

int32_t CountTimeout(HTTPMsg *msg, int32_t event) {
    if (event == IOE_TIMEOUT) {
        {
            // The block ends this lock before KillMsg is called. Closing the record runs
            // CountClean, which takes the same mutex.
            std::lock_guard<std::mutex> lock(g_timer->mu);
            g_timer->timeouts++;
        }
        // The record closes itself from its own timer.
        msg->KillMsg(msg, msg->GetMsgID(msg));
    }
    return 0;
}

int32_t CountClean(void *obj) {
    std::lock_guard<std::mutex> lock(g_timer->mu);
    // Adds the value behind the pointer instead of 1, so the count is right only if the very
    // object given to SetObject comes back.
    g_timer->cleaned += *static_cast<int *>(obj);
    return 0;
}

TEST(HttpCore, RunsAPerMessageTimerAndReleasesTheObjectWhenTheRecordGoes) {
    TimerLog log;
    g_timer = &log;
    // The record keeps this address after the request handler has returned, so the variable must
    // not live on the handler's stack.
    static int one = 1;
    TestHttpServer server([](HTTPMsg *msg) {
        msg->SetObject(msg, &one, CountClean);
        msg->SetIOHandler(msg, CountTimeout);
        EXPECT_EQ(msg->StartTimer(msg, 4242, 10), 0);
        Hello(msg);
    });
    ASSERT_TRUE(server.ok());
    // Taken before the client connects, as the level the count must return to when the record's
    // timer has been given back.
    int32_t free_timers = FreeTimers(server.core());
    Fd c(ConnectLoopback(server.port()));
    ASSERT_TRUE(WriteAll(c.get(), Get("/timer")));
    ASSERT_TRUE(ReadAnswer(c.get(), kWaitMs).complete);
    EXPECT_TRUE(WaitForClose(c.get(), kWaitMs));
    EXPECT_TRUE(PollUntil([&] { return http_mgmt_con_num(server.mgmt()) == 0; }, kWaitMs));
    EXPECT_TRUE(PollUntil([&] { return FreeTimers(server.core()) == free_timers; }, kWaitMs));
    std::lock_guard<std::mutex> lock(log.mu);
    // Exactly one of each: the timer did not fire again after the record closed, and the object
    // was released once.
    EXPECT_EQ(log.timeouts, 1);
    EXPECT_EQ(log.cleaned, 1);
    g_timer = nullptr;
}

TEST(HttpCore, KillsAnotherConnectionById) {
    TestHttpServer server([&](HTTPMsg *msg) {
        std::string uri = msg->GetURL(msg);
        if (uri.rfind("/kill/", 0) == 0) {
            // The prefix "/kill/" has 6 characters, so the id starts at offset 6.
            uint32_t victim = static_cast<uint32_t>(atoi(uri.c_str() + 6));
            int32_t rc = msg->KillMsg(msg, victim);
            // The first call has already removed the record, so the same id is no longer found and
            // the result is -1.
            int32_t again = msg->KillMsg(msg, victim);
            std::string body = std::to_string(rc) + " " + std::to_string(again);
            msg->SetResContent(msg, body.data(), static_cast<int64_t>(body.size()));
            msg->Reply(msg);
            return;
        }
        Hello(msg);
    });
    ASSERT_TRUE(server.ok());
    Fd victim(ConnectLoopback(server.port()));
    ASSERT_TRUE(PollUntil([&] { return http_mgmt_con_num(server.mgmt()) == 1; }, kWaitMs));
    // The victim is the only connection at this point, so the first id is its own; the killer
    // connects afterwards.
    uint32_t victim_id = LiveIds(server.mgmt()).at(0);
    Fd killer(ConnectLoopback(server.port()));
    ASSERT_TRUE(WriteAll(killer.get(), Get("/kill/" + std::to_string(victim_id))));
    EXPECT_EQ(ReadAnswer(killer.get(), kWaitMs).body, "0 -1");
    EXPECT_TRUE(WaitForClose(victim.get(), kWaitMs));
}

TEST(HttpCore, ClosesTheConnectionWhenThePeerCloses) {
    TestHttpServer server(Hello);
    ASSERT_TRUE(server.ok());
    int32_t free_devices = FreeDevices(server.core());
    Fd c(ConnectLoopback(server.port()));
    ASSERT_TRUE(PollUntil([&] { return http_mgmt_con_num(server.mgmt()) == 1; }, kWaitMs));
    // Leaves an unfinished request in the buffer, so the close has to release a record that still
    // holds received bytes.
    ASSERT_TRUE(WriteAll(c.get(), "GET /half"));
    ASSERT_TRUE(PollUntil([&] { return server.TotalRecv() == 9; }, kWaitMs));
    c.Close();
    EXPECT_TRUE(PollUntil([&] { return http_mgmt_con_num(server.mgmt()) == 0; }, kWaitMs));
    // The listener was open when the first count was taken, so only the connection's device has to
    // come back.
    EXPECT_TRUE(PollUntil([&] { return FreeDevices(server.core()) == free_devices; }, kWaitMs));
}

TEST(HttpMsgPool, InitResetsARecordAndFillsItsHandlerTable) {
    // Filled with a nonzero pattern, so a field that the init call left untouched would not pass
    // for a cleared one.
    std::vector<uint8_t> unit(sizeof(HTTPMsg), 0xAB);
    ASSERT_EQ(http_msg_init(unit.data()), 0);
    auto *msg = reinterpret_cast<HTTPMsg *>(unit.data());
    EXPECT_EQ(msg->msgid, 0u);
    EXPECT_EQ(msg->recvbuf, nullptr);
    EXPECT_EQ(msg->file, nullptr);
    // Zero is a valid length, so a length that is not known is marked with -1.
    EXPECT_EQ(msg->req.content.contentlength, -1);
    EXPECT_NE(msg->Reply, nullptr);
    EXPECT_NE(msg->GetQueryValue, nullptr);
    EXPECT_EQ(http_msg_init(nullptr), -1);
    EXPECT_EQ(http_msg_free(nullptr), -1);
}

}  // namespace

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "base/http/http_core.h"
#include "base/http/http_mgmt.h"
#include "tests/support/http_server.h"
#include "tests/support/tcp_pair.h"

namespace {

using Clock = std::chrono::steady_clock;

// Answers without asking for the end of the connection, so that one connection carries
// every request of the test.
void Hello(HTTPMsg *msg) {
    http_set_content("hello", 5, &msg->rsp);
    msg->SetStatus(msg, 200, nullptr);
    msg->Reply(msg);
}

double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The real sweep with the default settings: each of the four tables is examined every
// 20 s and a connection idle for more than 20 whole seconds is closed, so a silent
// connection goes after 20 to about 41 s, while one that sends every 10 s stays.
TEST(HttpCoreSlow, SweepClosesASilentConnectionAndKeepsOneThatSendsEveryTenSeconds) {
    TestHttpServer server(Hello);
    ASSERT_TRUE(server.ok());
    int silent = ConnectLoopback(server.port());
    Clock::time_point start = Clock::now();
    int active = ConnectLoopback(server.port());
    ASSERT_GE(silent, 0);
    ASSERT_GE(active, 0);
    ASSERT_TRUE(PollUntil([&] { return http_mgmt_con_num(server.mgmt()) == 2; }, 5000));

    const std::string request = "GET /alive HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    Clock::time_point next_send = start;
    double closed_after = -1;
    int answered = 0;
    while (SecondsSince(start) < 50) {
        if (Clock::now() >= next_send) {
            ASSERT_TRUE(WriteAll(active, request));
            HttpAnswer a = ReadAnswer(active, 5000);
            ASSERT_TRUE(a.complete) << "after " << SecondsSince(start) << " s";
            ++answered;
            next_send += std::chrono::seconds(10);
        }
        if (WaitForClose(silent, 100)) {
            closed_after = SecondsSince(start);
            break;
        }
    }
    EXPECT_GT(closed_after, 20.0);
    EXPECT_LE(closed_after, 42.0);
    // The sends at 0 and 10 s come before the close; the one at 20 s races a close just
    // past 20 s. Each send was answered (asserted above).
    EXPECT_GE(answered, 2);
    EXPECT_EQ(http_mgmt_con_num(server.mgmt()), 1);
    // The active connection is still served.
    ASSERT_TRUE(WriteAll(active, request));
    EXPECT_TRUE(ReadAnswer(active, 5000).complete);
    close(silent);
    close(active);
}

}  // namespace

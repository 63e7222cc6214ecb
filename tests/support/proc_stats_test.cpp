#include "tests/support/proc_stats.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/netns.h"

namespace {

TEST(ProcStats, TellsTransientSocketsFromSteadyOnes) {
    struct {
        const char *description;
        bool transient;
    } table[] = {
        {"tcp 127.0.0.1:8080 127.0.0.1:40112 CLOSE_WAIT", true},
        {"tcp 127.0.0.1:40112 127.0.0.1:3538 SYN_SENT", true},
        {"tcp 127.0.0.1:8080 127.0.0.1:40112 SYN_RECV", true},
        {"tcp 127.0.0.1:8080 127.0.0.1:40112 FIN_WAIT1", true},
        {"tcp 127.0.0.1:8080 127.0.0.1:40112 FIN_WAIT2", true},
        {"tcp 127.0.0.1:8080 127.0.0.1:40112 LAST_ACK", true},
        {"tcp 127.0.0.1:8080 127.0.0.1:40112 CLOSING", true},
        {"tcp 127.0.0.1:40112 127.0.0.1:3538 ESTABLISHED", false},
        {"tcp 0.0.0.0:8080 0.0.0.0:0 LISTEN", false},
        {"udp 127.0.0.1:3558 0.0.0.0:0", false},
        {"unix socket:[4242]", false},
    };
    for (const auto &row : table) {
        EXPECT_EQ(IsTransientSocket(row.description), row.transient) << row.description;
    }
}

TEST(ProcStats, FdTableChangesWithEveryDescriptorOpenedOrClosed) {
    const pid_t self = getpid();
    std::map<int, std::string> first = FdTable(self);
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(FdTable(self), first);  // nothing changed in between
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    std::map<int, std::string> open = FdTable(self);
    ASSERT_EQ(open.count(p[0]), 1u);
    EXPECT_EQ(open[p[0]].compare(0, 6, "pipe:["), 0) << open[p[0]];
    EXPECT_EQ(open.size(), first.size() + 2);
    EXPECT_EQ(FdKinds(open), FdKinds(self));
    EXPECT_EQ(FdKinds(open)["pipe"], FdKinds(first)["pipe"] + 2);
    close(p[0]);
    close(p[1]);
    EXPECT_EQ(FdTable(self), first);
    EXPECT_TRUE(FdTable(-1).empty());
}

// A loopback connection whose client closes: the accepted end stays in CLOSE_WAIT, a
// transient socket, until this process closes it too.
TEST(ProcStats, AConnectionWhosePeerClosedIsTransient) {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(sa);
    ASSERT_EQ(bind(listener, reinterpret_cast<struct sockaddr *>(&sa), sizeof(sa)), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<struct sockaddr *>(&sa), &len), 0);
    int client = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(connect(client, reinterpret_cast<struct sockaddr *>(&sa), sizeof(sa)), 0);
    int accepted = accept(listener, nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    const std::string port = std::to_string(ntohs(sa.sin_port));
    auto accepted_end = [&] {
        for (const std::string &d : FdSockets(getpid())) {
            if (d.compare(0, 4, "tcp ") == 0 && d.find("127.0.0.1:" + port + " ") == 4 &&
                d.find(" LISTEN") == std::string::npos) {
                return d;
            }
        }
        return std::string();
    };
    std::string steady = accepted_end();
    EXPECT_NE(steady.find(" ESTABLISHED"), std::string::npos) << steady;
    EXPECT_FALSE(IsTransientSocket(steady));
    close(client);
    std::string closing;
    EXPECT_TRUE(WaitUntil(
        [&] {
            closing = accepted_end();
            return IsTransientSocket(closing);
        },
        std::chrono::seconds(5)));
    EXPECT_NE(closing.find(" CLOSE_WAIT"), std::string::npos) << closing;
    close(accepted);
    EXPECT_EQ(accepted_end(), "");
    close(listener);
}

}  // namespace

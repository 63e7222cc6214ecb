/*
 * Exercises the socket helpers against real kernel sockets, from name lookup and timed transfers
 * to listing the network interfaces of the machine. The transfer tests use connected pairs over
 * which one side writes, reads, stalls or closes while the helper under test runs on the other,
 * and they check both the return value and the separate byte count. The interface tests build
 * devices in a private network namespace, call get_selfaddr there, and send the items back as one
 * byte string that Encode packs and Decode unpacks. Ports are mostly requested as 0 and read back,
 * so that tests do not compete for fixed numbers.
 */
#include "base/adif/tsock.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/netns_child.h"
#include "tests/support/tcp_pair.h"

namespace {

// The result stays in network byte order, as inet_pton stores it, so it can be compared directly
// with what the helpers return and with sin_addr. Pass only valid dotted text: a is filled in only
// when parsing succeeds.
uint32_t Ip(const char *dotted) {
    struct in_addr a;
    EXPECT_EQ(inet_pton(AF_INET, dotted, &a), 1) << dotted;
    return a.s_addr;
}

// Tests bind to port 0 and let the kernel choose, then ask getsockname which port it was. The
// value is converted to host order, the form the connect and create helpers take. On failure -1
// comes back, which no real port can equal.
int LocalPort(int fd) {
    struct sockaddr_in sin;
    socklen_t len = sizeof sin;
    if (getsockname(fd, reinterpret_cast<struct sockaddr *>(&sin), &len) != 0) {
        return -1;
    }
    return ntohs(sin.sin_port);
}

// Unlike the port, the address is left in network order, so that it matches the values made by Ip.
uint32_t LocalAddr(int fd) {
    struct sockaddr_in sin;
    socklen_t len = sizeof sin;
    if (getsockname(fd, reinterpret_cast<struct sockaddr *>(&sin), &len) != 0) {
        return 0;
    }
    return sin.sin_addr.s_addr;
}

// v starts at -1, so an option that cannot be read gives a value that differs from the 0 and 1 the
// tests expect. Reading SO_ERROR also clears the pending error, so a second read does not show the
// same failure again.
int SockOpt(int fd, int level, int name) {
    int v = -1;
    socklen_t len = sizeof v;
    getsockopt(fd, level, name, &v, &len);
    return v;
}

bool IsNonBlocking(int fd) {
    return (fcntl(fd, F_GETFL) & O_NONBLOCK) != 0;
}

// ---- name resolution ----

struct HostCase {
    // May be null: one row passes a null pointer to check that it is refused like a bad name.
    const char *text;
    const char *expect;  // dotted; null for the all-ones address
};

class SockGetHostip : public ::testing::TestWithParam<HostCase> {};

TEST_P(SockGetHostip, ConvertsTextToNetworkOrderAddress) {
    const HostCase &c = GetParam();
    uint32_t want = c.expect ? Ip(c.expect) : SOCK_NO_ADDRESS;
    // A null text cannot be streamed as a C string, so the message puts a placeholder in its
    // place.
    EXPECT_EQ(sock_get_hostip(c.text), want) << (c.text ? c.text : "(null)");
}

INSTANTIATE_TEST_SUITE_P(
    Texts, SockGetHostip,
    ::testing::Values(HostCase{"127.0.0.1", "127.0.0.1"}, HostCase{"198.51.100.7", "198.51.100.7"},
                      HostCase{"0.0.0.0", "0.0.0.0"}, HostCase{"localhost", "127.0.0.1"},
                      HostCase{"", nullptr}, HostCase{nullptr, nullptr}, HostCase{"1.2.3", nullptr},
                      HostCase{"256.1.1.1", nullptr}, HostCase{"10.0.0.1x", nullptr},
                      HostCase{" 10.0.0.1", nullptr}, HostCase{"-host", nullptr},
                      HostCase{"no-such-host.invalid", nullptr}));

// Eight threads make 50 lookups each, 400 in all. A resolver that kept its answer in storage
// shared between threads could hand one thread the half-written result of another, which would be
// counted in wrong.
TEST(SockGetHostipConcurrency, ResolvesFromManyThreadsAtOnce) {
    const uint32_t loopback = Ip("127.0.0.1");
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // t is copied because the loop changes it while the threads run. The other locals are
        // captured by reference and outlive the threads, which are joined below.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                // The sum i + t makes neighbouring threads differ at the same i: with i = 0,
                // thread 0 passes the dotted text and thread 1 passes the name. Both paths thus
                // tend to run at the same time.
                uint32_t got = sock_get_hostip((i + t) % 2 ? "localhost" : "127.0.0.1");
                if (got != loopback) {
                    ++wrong;
                }
            }
        });
    }
    for (auto &th : threads) {
        th.join();
    }
    EXPECT_EQ(wrong.load(), 0);
}

// ---- small socket requests ----

TEST(SetSocketNonblocking, SwitchesTheSocketToNonBlocking) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    // A new socket starts in blocking mode. Checking it first shows that the later result comes
    // from the call and not from the starting state.
    ASSERT_FALSE(IsNonBlocking(fd));
    EXPECT_EQ(set_socket_nonblocking(fd), 0);
    EXPECT_TRUE(IsNonBlocking(fd));
    close(fd);
}

TEST(SockGetPending, CountsWaitingBytesAndGivesZeroOnFailure) {
    TcpPair p;
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(sock_get_pending(p.server()), 0);
    ASSERT_TRUE(WriteAll(p.client(), std::string(100, 'x')));
    // The 100 bytes need not be countable the moment the write returns, so the count is polled for
    // up to five seconds.
    EXPECT_TRUE(PollUntil([&] { return sock_get_pending(p.server()) == 100; }, 5000));
    // A bad descriptor gives 0, the same answer as an empty socket, so callers cannot use the
    // count to detect errors.
    EXPECT_EQ(sock_get_pending(-1), 0);
}

TEST(SockWriteReady, ReportsWritableSocket) {
    TcpPair p;
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(sock_write_ready(p.client(), 1000), 1);
    // A wait of 0 asks for the present state and returns at once, and a writable socket must still
    // be reported as ready.
    EXPECT_EQ(sock_write_ready(p.client(), 0), 1);
}

TEST(SockWriteReady, TimesOutOnFullSendBufferAndFailsOnBadArguments) {
    TcpPair p(4096, 4096);
    ASSERT_TRUE(p.ok());
    // The fill loop depends on this. On a blocking socket send would sleep once the buffers are
    // full, and the loop would not end; here it returns -1 and stops the loop.
    set_socket_nonblocking(p.client());
    std::string chunk(65536, 'z');
    // Fill the path until the kernel refuses more bytes.
    while (send(p.client(), chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
    }
    // Nobody reads the server end, so no room appears during the 50 ms and the wait runs out with
    // 0.
    EXPECT_EQ(sock_write_ready(p.client(), 50), 0);
    EXPECT_EQ(sock_write_ready(-1, 10), 0);
    // The server end has sent nothing and has room to write, so this 0 comes from the negative
    // wait and not from a full buffer.
    EXPECT_EQ(sock_write_ready(p.server(), -1), 0);
}

// ---- connect ----

TEST(TcpNbConnect, ConnectsToListenerWithOptionsSet) {
    int lfd = tcp_server_create("127.0.0.1", 0);
    ASSERT_GE(lfd, 0);
    int port = LocalPort(lfd);
    struct Way {
        const char *name;
        bool by_text;
    } ways[] = {{"text", true}, {"binary", false}};
    // Both entry points must behave alike: one takes the address as text, the other as a
    // network-order number.
    for (const Way &w : ways) {
        SCOPED_TRACE(w.name);
        // 77 is neither of the results the helper reports, so a flag it failed to set would show
        // up.
        int32_t consucc = 77;
        int fd = w.by_text ? tcp_nb_connect("127.0.0.1", port, nullptr, 0, &consucc)
                           : tcp_nb_connect2(Ip("127.0.0.1"), port, nullptr, 0, &consucc);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(consucc, 0);
        EXPECT_TRUE(IsNonBlocking(fd));
        EXPECT_EQ(SockOpt(fd, SOL_SOCKET, SO_REUSEADDR), 1);
        EXPECT_EQ(SockOpt(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
        // A non-blocking connect may still be under way when the descriptor is returned. The
        // socket becomes writable when the attempt ends, whether it succeeded or not, so SO_ERROR
        // must be read after this wait to learn the outcome.
        EXPECT_EQ(sock_write_ready(fd, 5000), 1);
        EXPECT_EQ(SockOpt(fd, SOL_SOCKET, SO_ERROR), 0);
        int afd = accept(lfd, nullptr, nullptr);
        EXPECT_GE(afd, 0);
        close(afd);
        close(fd);
    }
    close(lfd);
}

TEST(TcpNbConnect, ResolvesHostNames) {
    int lfd = tcp_server_create("127.0.0.1", 0);
    ASSERT_GE(lfd, 0);
    int fd = tcp_nb_connect("localhost", LocalPort(lfd), nullptr, 0, nullptr);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(sock_write_ready(fd, 5000), 1);
    EXPECT_EQ(SockOpt(fd, SOL_SOCKET, SO_ERROR), 0);
    close(fd);
    close(lfd);
}

TEST(TcpNbConnect, FailsAtOnceForAnAddressThatCannotBeReached) {
    // An unknown name gives the all-ones address, to which TCP cannot connect.
    int32_t consucc = 0;
    EXPECT_EQ(tcp_nb_connect("no-such-host.invalid", 80, nullptr, 0, &consucc), -1);
    EXPECT_EQ(consucc, -1);
    // Set back to 0 so that the -1 left by the call above cannot pass for the result of the next
    // one.
    consucc = 0;
    EXPECT_EQ(tcp_nb_connect2(SOCK_NO_ADDRESS, 80, nullptr, 0, &consucc), -1);
    EXPECT_EQ(consucc, -1);
    EXPECT_EQ(tcp_nb_connect2(SOCK_NO_ADDRESS, 80, nullptr, 0, nullptr), -1);
}

TEST(TcpNbConnectDeathTest, PortOutsideRangeEndsTheProcess) {
    // In this style each death statement runs in a freshly started copy of the test program
    // instead of a bare fork. That matters in a program whose tests also create threads, since a
    // fork keeps only the calling thread.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // 65536 is the first value that does not fit in 16 bits. Cut down to a port number it would
    // become 0, and 70000 would become 4464, so a silent conversion would use a different port
    // from the one requested. The last argument is a pattern that the error output must contain.
    EXPECT_DEATH(tcp_nb_connect2(Ip("127.0.0.1"), 65536, nullptr, 0, nullptr), "port");
    EXPECT_DEATH(tcp_nb_connect2(Ip("127.0.0.1"), -1, nullptr, 0, nullptr), "port");
    EXPECT_DEATH(tcp_nb_connect("127.0.0.1", 70000, nullptr, 0, nullptr), "port");
    EXPECT_DEATH(tcp_server_create("0.0.0.0", 65536), "port");
}

// ---- send and receive ----

TEST(TcpSend, RejectsBadArgumentsAndClearsTheCount) {
    TcpPair p;
    ASSERT_TRUE(p.ok());
    char buf[4] = {};
    // Each row spoils one argument and leaves the rest valid, so a refusal can be traced to that
    // argument.
    struct Case {
        int fd;
        const void *buf;
        int32_t n;
    } cases[] = {
        {-1, buf, 4}, {p.client(), nullptr, 4}, {p.client(), buf, 0}, {p.client(), buf, -3}};
    for (const Case &c : cases) {
        // The count starts at 99 and must be 0 after the refusal. Callers may therefore read it
        // after a rejected call without setting it first.
        int32_t act = 99;
        EXPECT_EQ(tcp_send(c.fd, c.buf, c.n, 100, &act), -1);
        EXPECT_EQ(act, 0);
        act = 99;
        // The same rows serve for receiving. Dropping const is allowed because buf is an ordinary
        // writable array.
        EXPECT_EQ(tcp_receive(c.fd, const_cast<void *>(c.buf), c.n, 100, &act), -1);
        EXPECT_EQ(act, 0);
    }
}

TEST(TcpSend, SendsEverythingWhileThePeerReads) {
    TcpPair p(4096, 4096);
    ASSERT_TRUE(p.ok());
    set_socket_nonblocking(p.client());
    // Two megabytes are far more than the socket pair is meant to hold at once, so the send has to
    // continue after many partial writes. The pattern would reveal a piece that was lost, repeated
    // or sent from the wrong offset.
    const std::string data = PatternBytes(2 * 1024 * 1024);
    // With waits of 0 and -1 the whole transfer must still complete, so neither value means giving
    // up at the first full buffer.
    for (int32_t waitms : {0, -1, 30000}) {
        SCOPED_TRACE(waitms);
        std::string got;
        // The reader has to run beside the send. Reading afterwards would leave tcp_send waiting
        // for room that nobody makes.
        std::thread reader([&] { got = ReadExactly(p.server(), data.size()); });
        int32_t act = 0;
        EXPECT_EQ(
            tcp_send(p.client(), data.data(), static_cast<int32_t>(data.size()), waitms, &act),
            static_cast<int32_t>(data.size()));
        reader.join();
        EXPECT_EQ(act, static_cast<int32_t>(data.size()));
        // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of 2 MB.
        EXPECT_TRUE(got == data);
    }
}

TEST(TcpSend, TimesOutWhenThePeerStopsReadingAndReportsBytesSent) {
    TcpPair p(4096, 4096);
    ASSERT_TRUE(p.ok());
    set_socket_nonblocking(p.client());
    // Nobody reads while the call runs, and 8 MB is meant to exceed what both ends can buffer, so
    // the send stops part of the way through.
    const std::string data(8 * 1024 * 1024, 'q');
    int32_t act = -5;
    auto t0 = std::chrono::steady_clock::now();
    int32_t r = tcp_send(p.client(), data.data(), static_cast<int32_t>(data.size()), 300, &act);
    auto elapsed = std::chrono::steady_clock::now() - t0;
    // A time-out gives 0 and an error gives -1. In both cases the progress is found in act, not in
    // the return value.
    EXPECT_EQ(r, 0);
    EXPECT_GT(act, 0);
    EXPECT_LT(act, static_cast<int32_t>(data.size()));
    EXPECT_GE(elapsed, std::chrono::milliseconds(300));
    // The bytes reported are the bytes the peer can read.
    EXPECT_EQ(ReadExactly(p.server(), static_cast<size_t>(act)).size(), static_cast<size_t>(act));
}

TEST(TcpSend, DeadlineCoversTheWholeCallNotEachWait) {
    TcpPair p(4096, 4096);
    ASSERT_TRUE(p.ok());
    set_socket_nonblocking(p.client());
    // The reader keeps every wait short by taking a little now and then, so only a deadline
    // over the whole call can end this 64 MB send early.
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        // Taking at most 1 KB every 5 ms frees roughly 80 KB in the 400 ms of the call, a tiny
        // part of the 64 MB. If the time limit started again after each bit of progress, the send
        // would go on for minutes.
        char buf[1024];
        // Without this the reader could sleep in recv on an empty socket and miss the stop flag,
        // and the join below would hang.
        set_socket_nonblocking(p.server());
        while (!stop) {
            (void)recv(p.server(), buf, sizeof buf, 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    const std::string data(64 * 1024 * 1024, 'd');
    int32_t act = 0;
    int32_t r = tcp_send(p.client(), data.data(), static_cast<int32_t>(data.size()), 400, &act);
    stop = true;
    reader.join();
    EXPECT_EQ(r, 0);
    EXPECT_GT(act, 0);
    EXPECT_LT(act, static_cast<int32_t>(data.size()));
}

TEST(TcpSend, FailsOnAConnectionThePeerHasReset) {
    TcpPair p;
    ASSERT_TRUE(p.ok());
    // The reset has to reach the client before the send starts, otherwise the kernel could still
    // accept the 1024 bytes and the count would not be 0.
    ASSERT_TRUE(ResetFromServer(&p));
    const std::string data(1024, 'r');
    int32_t act = -1;
    EXPECT_EQ(tcp_send(p.client(), data.data(), 1024, 1000, &act), -1);
    EXPECT_EQ(act, 0);
}

TEST(TcpReceive, ReadsTheExactCountAcrossSeveralSends) {
    TcpPair p;
    ASSERT_TRUE(p.ok());
    const std::string data = PatternBytes(30000);
    std::thread writer([&] {
        // 30000 bytes go out as four pieces of 7000 and a last one of 2000, which substr shortens
        // by itself. The pauses make it likely that the receiver meets an empty socket between
        // pieces and has to wait again.
        for (size_t off = 0; off < data.size(); off += 7000) {
            WriteAll(p.client(), data.substr(off, 7000));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    std::string buf(data.size() + 10, '\0');
    int32_t act = 0;
    EXPECT_EQ(tcp_receive(p.server(), &buf[0], static_cast<int32_t>(data.size()), 10000, &act),
              static_cast<int32_t>(data.size()));
    writer.join();
    EXPECT_EQ(act, static_cast<int32_t>(data.size()));
    EXPECT_TRUE(buf.compare(0, data.size(), data) == 0);
    // The descriptor is in non-blocking mode after the call, so code that later reads from it
    // directly must expect EAGAIN.
    EXPECT_TRUE(IsNonBlocking(p.server()));
    // Nothing beyond the count was taken.
    ASSERT_TRUE(WriteAll(p.client(), "tail"));
    char tail[4];
    // If the first call had read past its count, these four bytes would be missing or shifted. The
    // call also shows that the count pointer may be null.
    EXPECT_EQ(tcp_receive(p.server(), tail, 4, 0, nullptr), 4);
    EXPECT_EQ(std::string(tail, 4), "tail");
}

TEST(TcpReceive, FailsWhenThePeerClosesEarlyAndReportsBytesRead) {
    TcpPair p;
    ASSERT_TRUE(p.ok());
    ASSERT_TRUE(WriteAll(p.client(), "12345"));
    // Closing after the write lets the five bytes arrive ahead of the end of the stream.
    p.CloseClient();
    char buf[10];
    int32_t act = 0;
    // The result is -1 although five bytes were stored. A caller that wants the partial data has
    // to look at act.
    EXPECT_EQ(tcp_receive(p.server(), buf, 10, 2000, &act), -1);
    EXPECT_EQ(act, 5);
    EXPECT_EQ(std::string(buf, 5), "12345");
}

TEST(TcpReceive, TimesOutWithPartialCount) {
    TcpPair p;
    ASSERT_TRUE(p.ok());
    ASSERT_TRUE(WriteAll(p.client(), "abc"));
    char buf[10];
    int32_t act = 0;
    auto t0 = std::chrono::steady_clock::now();
    // Three of the ten bytes arrive and the connection stays open, so this is a time-out with 0,
    // not the -1 of a closed peer.
    EXPECT_EQ(tcp_receive(p.server(), buf, 10, 200, &act), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(200));
    EXPECT_EQ(act, 3);
}

// ---- server sockets ----

TEST(TcpServerCreate, ListensWithOptionsOnTheGivenAddress) {
    struct Case {
        const char *ip;
        const char *bound;
    } cases[] = {{"127.0.0.1", "127.0.0.1"}, {"0.0.0.0", "0.0.0.0"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.ip);
        int fd = tcp_server_create(c.ip, 0);
        ASSERT_GE(fd, 1);
        // SO_ACCEPTCONN is 1 only on a socket that is listening, so this tells a bound socket from
        // one that can take connections.
        EXPECT_EQ(SockOpt(fd, SOL_SOCKET, SO_ACCEPTCONN), 1);
        EXPECT_EQ(SockOpt(fd, SOL_SOCKET, SO_REUSEADDR), 1);
        EXPECT_EQ(SockOpt(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
        EXPECT_EQ(LocalAddr(fd), Ip(c.bound));
        EXPECT_GT(LocalPort(fd), 0);
        close(fd);
    }
}

TEST(TcpServerCreate, FailsForBadAddressOrPortInUse) {
    // Null is refused here, whereas udp_server_create takes it as the wildcard address.
    EXPECT_EQ(tcp_server_create(nullptr, 0), -1);
    EXPECT_EQ(tcp_server_create("not-an-address", 0), -1);
    EXPECT_EQ(tcp_server_create("198.51.100.1", 0), -1);  // not a local address
    int fd = tcp_server_create("127.0.0.1", 0);
    ASSERT_GE(fd, 0);
    // On Linux SO_REUSEADDR does not let a second socket bind to a port on which another one is
    // listening, so this fails although the helper sets that option.
    EXPECT_EQ(tcp_server_create("127.0.0.1", LocalPort(fd)), -1);
    close(fd);
}

TEST(UdpServerCreate, BindsAndReceivesDatagrams) {
    struct Case {
        const char *ip;
        const char *bound;
    } cases[] = {{"127.0.0.1", "127.0.0.1"}, {nullptr, "0.0.0.0"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.bound);
        int fd = udp_server_create(c.ip, 0);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(SockOpt(fd, SOL_SOCKET, SO_TYPE), SOCK_DGRAM);
        // Linux lets two UDP sockets share a port when both set SO_REUSEADDR. Leaving it off is
        // what makes the second bind fail in the port-in-use test below.
        EXPECT_EQ(SockOpt(fd, SOL_SOCKET, SO_REUSEADDR), 0);
        EXPECT_EQ(LocalAddr(fd), Ip(c.bound));
        int tx = socket(AF_INET, SOCK_DGRAM, 0);
        struct sockaddr_in to;
        memset(&to, 0, sizeof to);
        to.sin_family = AF_INET;
        // The datagram goes to loopback in both cases; a socket bound to the wildcard address must
        // receive it as well.
        to.sin_addr.s_addr = Ip("127.0.0.1");
        to.sin_port = htons(static_cast<uint16_t>(LocalPort(fd)));
        ASSERT_EQ(sendto(tx, "ping", 4, 0, reinterpret_cast<struct sockaddr *>(&to), sizeof to), 4);
        char buf[8];
        EXPECT_EQ(recv(fd, buf, sizeof buf, 0), 4);
        close(tx);
        close(fd);
    }
}

TEST(UdpServerCreate, FailsForBadAddressPortOrPortInUse) {
    EXPECT_EQ(udp_server_create("1.2.3", 0), -1);
    // For UDP a port outside the range is an ordinary error, while the TCP helpers end the process
    // for it.
    EXPECT_EQ(udp_server_create("127.0.0.1", 65536), -1);
    EXPECT_EQ(udp_server_create("127.0.0.1", -1), -1);
    int fd = udp_server_create("127.0.0.1", 0);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(udp_server_create("127.0.0.1", LocalPort(fd)), -1);
    close(fd);
}

// ---- interface ordering on prepared lists ----

struct Nic {
    const char *name;
    int32_t type;
    int32_t wlan;
};

struct OrderCase {
    const char *what;
    std::vector<Nic> in;
    // The interface names in the order expected after the call.
    std::vector<const char *> out;
};

class OrderSelfaddr : public ::testing::TestWithParam<OrderCase> {};

TEST_P(OrderSelfaddr, PutsEthernetFirstAndWiredBeforeWireless) {
    const OrderCase &c = GetParam();
    std::vector<AddrItem> items(c.in.size());
    for (size_t i = 0; i < c.in.size(); ++i) {
        memset(&items[i], 0, sizeof items[i]);
        // snprintf cuts a name that is too long and still ends it with a zero byte, so the
        // comparison below reads a proper string.
        snprintf(items[i].ifac, sizeof items[i].ifac, "%s", c.in[i].name);
        items[i].type = c.in[i].type;
        items[i].wlan = c.in[i].wlan;
        items[i].mtu = static_cast<int32_t>(1000 + i);  // travels with its item
    }
    order_selfaddr(static_cast<int32_t>(items.size()), items.data());
    ASSERT_EQ(items.size(), c.out.size());
    for (size_t i = 0; i < items.size(); ++i) {
        EXPECT_STREQ(items[i].ifac, c.out[i]) << "position " << i;
        // Finds the starting position j of this item by its name and checks that mtu still holds
        // 1000 + j. This catches an ordering that moves the names but leaves other fields behind.
        // Names must be unique within a case for the search to work.
        for (size_t j = 0; j < c.in.size(); ++j) {
            if (strcmp(c.in[j].name, items[i].ifac) == 0) {
                EXPECT_EQ(items[i].mtu, static_cast<int32_t>(1000 + j));
            }
        }
    }
}

constexpr int32_t kEth = ADDR_TYPE_ETHERNET;
constexpr int32_t kPpp = ADDR_TYPE_PPP;
constexpr int32_t kSlip = ADDR_TYPE_SLIP;

// The expected lists reflect swaps, not shifts. From ppp0, eth0, tun0, eth1 the first swap gives
// eth0, ppp0, tun0, eth1 and the second gives eth0, eth1, tun0, ppp0, so ppp0 ends up behind tun0.
// Likewise wl0, wl1, eth0 becomes eth0, wl1, wl0. A stable sort would break these rows.
INSTANTIATE_TEST_SUITE_P(
    Lists, OrderSelfaddr,
    ::testing::Values(
        OrderCase{"wireless eth0, wired eth1, ppp0",
                  {{"eth0", kEth, 1}, {"eth1", kEth, 0}, {"ppp0", kPpp, 0}},
                  {"eth1", "eth0", "ppp0"}},
        OrderCase{"ethernet moved ahead of ppp",
                  {{"ppp0", kPpp, 0}, {"eth0", kEth, 0}},
                  {"eth0", "ppp0"}},
        OrderCase{"ethernet group keeps its listed order; others follow the swaps",
                  {{"ppp0", kPpp, 0}, {"eth0", kEth, 0}, {"tun0", 0, 0}, {"eth1", kEth, 0}},
                  {"eth0", "eth1", "tun0", "ppp0"}},
        OrderCase{"wired swapped in front of two wireless",
                  {{"wl0", kEth, 1}, {"wl1", kEth, 1}, {"eth0", kEth, 0}},
                  {"eth0", "wl1", "wl0"}},
        OrderCase{"wired non-ethernet stays behind wireless ethernet",
                  {{"ppp0", kPpp, 0}, {"wl0", kEth, 1}},
                  {"wl0", "ppp0"}},
        OrderCase{
            "no ethernet: unchanged", {{"ppp0", kPpp, 0}, {"sl0", kSlip, 0}}, {"ppp0", "sl0"}},
        OrderCase{"only wireless: unchanged", {{"wl0", kEth, 1}, {"wl1", kEth, 1}}, {"wl0", "wl1"}},
        OrderCase{"single item", {{"eth0", kEth, 0}}, {"eth0"}}));

TEST(OrderSelfaddrBounds, EmptyOrNullListIsLeftAlone) {
    order_selfaddr(0, nullptr);
    order_selfaddr(-1, nullptr);
    AddrItem one;
    memset(&one, 0, sizeof one);
    one.type = kEth;
    // A count of 0 must leave a real item alone as well, not just a null list.
    order_selfaddr(0, &one);
    EXPECT_EQ(one.type, kEth);
}

// ---- interface enumeration in a private network namespace ----

std::string Encode(int32_t n, const AddrItem *items) {
    // The layout is the raw count followed by n raw items. Raw memory will do because the same
    // program writes and reads it, so sizes and padding agree.
    std::string s(reinterpret_cast<const char *>(&n), sizeof n);
    s.append(reinterpret_cast<const char *>(items),
             sizeof(AddrItem) * static_cast<size_t>(n > 0 ? n : 0));
    return s;
}

// Undoes Encode. The count is checked for being negative before it is converted to size_t, where
// -1 would become a huge number, and the length must then match exactly. A malformed report
// records a failure and gives an empty list.
std::vector<AddrItem> Decode(const std::string &s) {
    std::vector<AddrItem> out;
    int32_t n = 0;
    if (s.size() < sizeof n) {
        ADD_FAILURE() << "short report";
        return out;
    }
    memcpy(&n, s.data(), sizeof n);
    if (n < 0 || s.size() != sizeof n + sizeof(AddrItem) * static_cast<size_t>(n)) {
        ADD_FAILURE() << "bad report";
        return out;
    }
    out.resize(static_cast<size_t>(n));
    // An empty vector may have a null data pointer, which memcpy must not be given.
    if (n > 0) {
        memcpy(out.data(), s.data() + sizeof n, sizeof(AddrItem) * static_cast<size_t>(n));
    }
    return out;
}

// Creates the interfaces with `setup`, optionally replaces /proc by a tmpfs holding
// `procnetdev` as /proc/net/dev (no file at all when it is the text "none"), then lists
// `num` interfaces (of a room of num + 1 items, the last one a sentinel).
std::vector<AddrItem> ListInNamespace(const std::vector<std::string> &setup, int32_t num,
                                      const char *procnetdev = nullptr) {
    // This function runs inside the namespace and has one string for its answer: an error text
    // when it returns false, the encoded items when it returns true.
    NetnsResult r = RunInNetns([&](std::string *out) {
        for (const std::string &cmd : setup) {
            if (!Sh(cmd, out)) {
                return false;
            }
        }
        if (procnetdev) {
            // Mounted after the setup commands, so that those still see the real /proc.
            if (mount("none", "/proc", "tmpfs", 0, nullptr) != 0) {
                *out = "cannot mount a tmpfs over /proc";
                return false;
            }
            if (strcmp(procnetdev, "none") != 0) {
                // The new tmpfs is empty, so the directory has to exist before the file can be
                // created in it.
                mkdir("/proc/net", 0755);
                FILE *fp = fopen("/proc/net/dev", "w");
                if (!fp) {
                    *out = "cannot write the replacement /proc/net/dev";
                    return false;
                }
                fputs(procnetdev, fp);
                fclose(fp);
            }
        }
        std::vector<AddrItem> items(static_cast<size_t>(num) + 1);
        // Every byte gets the same pattern, so the loop below can notice a single changed byte in
        // the extra item.
        memset(items.data(), 0xA5, sizeof(AddrItem) * items.size());
        int32_t n = get_selfaddr(num, items.data());
        const auto *tail =
            reinterpret_cast<const unsigned char *>(&items[static_cast<size_t>(num)]);
        for (size_t i = 0; i < sizeof(AddrItem); ++i) {
            if (tail[i] != 0xA5) {
                *out = "an item beyond num was written";
                return false;
            }
        }
        *out = Encode(n, items.data());
        return true;
    });
    if (r.status == NetnsResult::kSkipped) {
        ADD_FAILURE() << "the namespace was refused after a first one was granted: " << r.text;
        return {};
    }
    EXPECT_EQ(r.status, NetnsResult::kOk) << r.text;
    // On other results the text is a message and not item data, so it must not reach Decode.
    return r.status == NetnsResult::kOk ? Decode(r.text) : std::vector<AddrItem>{};
}

// Skips the test when the namespace cannot be had here.
#define SKIP_WITHOUT_NETNS()                                                           \
    do {                                                                               \
        NetnsResult probe = RunInNetns([](std::string *) { return true; });            \
        if (probe.status == NetnsResult::kSkipped) {                                   \
            GTEST_SKIP() << "private network namespace not available: " << probe.text; \
        }                                                                              \
    } while (0)

std::string Mac(const AddrItem &it) {
    // Six pairs of digits, five colons and the final zero byte make 18.
    char b[18];
    snprintf(b, sizeof b, "%02x:%02x:%02x:%02x:%02x:%02x", it.mac[0], it.mac[1], it.mac[2],
             it.mac[3], it.mac[4], it.mac[5]);
    return b;
}

// The order matters: the device has to exist before its address can be set.
std::vector<std::string> Tap(const std::string &name, const std::string &mac) {
    return {"ip tuntap add dev " + name + " mode tap", "ip link set " + name + " address " + mac};
}

std::vector<std::string> Join(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (const auto &p : parts) {
        all.insert(all.end(), p.begin(), p.end());
    }
    return all;
}

TEST(GetSelfaddr, ListsEthernetInterfacesWithTheirIdentityAndSkipsLoopback) {
    // This is a macro because GTEST_SKIP returns from the function it stands in, which has to be
    // the test itself.
    SKIP_WITHOUT_NETNS();
    auto setup = Join(
        {{"ip link set lo up", "ip tuntap add dev tun0 mode tun"},
         Tap("eth0", "02:00:5e:00:00:01"),
         {"ip addr add 198.51.100.10/24 dev eth0", "ip link set eth0 mtu 1400"},
         Tap("eth1", "02:00:5e:00:00:02"),
         {"ip link add vm0 type veth peer name vm1", "ip link set vm0 address 02:00:5e:00:00:03"}});
    // Room for eight is more than the five interfaces left without lo, so the size of the result
    // is not set by num.
    std::vector<AddrItem> items = ListInNamespace(setup, 8);
    ASSERT_EQ(items.size(), 5u);
    // Listed order lo, tun0, eth0, eth1, vm1, vm0 (veth peers register peer first); tun0 is
    // not Ethernet and is swapped behind them.
    const char *names[] = {"eth0", "eth1", "vm1", "vm0", "tun0"};
    for (size_t i = 0; i < items.size(); ++i) {
        EXPECT_STREQ(items[i].ifac, names[i]) << i;
        EXPECT_EQ(items[i].wlan, 0);
        EXPECT_EQ(items[i].desc[0], '\0');
        EXPECT_STRNE(items[i].ifac, "lo");
    }
    EXPECT_EQ(items[0].ip, Ip("198.51.100.10"));
    EXPECT_EQ(Mac(items[0]), "02:00:5e:00:00:01");
    EXPECT_EQ(items[0].mtu, 1400);
    EXPECT_EQ(items[0].type, ADDR_TYPE_ETHERNET);
    // An interface without an IPv4 address is still listed, with 0 as its address.
    EXPECT_EQ(items[1].ip, 0u);
    EXPECT_EQ(Mac(items[1]), "02:00:5e:00:00:02");
    EXPECT_EQ(items[1].mtu, 1500);
    EXPECT_EQ(items[3].type, ADDR_TYPE_ETHERNET);
    EXPECT_EQ(Mac(items[3]), "02:00:5e:00:00:03");
    EXPECT_EQ(items[4].type, ADDR_TYPE_OTHER);  // a tun device has no hardware address type
}

TEST(GetSelfaddr, ReportsNoMoreThanNumItems) {
    SKIP_WITHOUT_NETNS();
    std::vector<std::string> setup = {"ip link set lo up"};
    for (int i = 0; i < 6; ++i) {
        // The index is appended to a single 0 digit, which forms a valid last octet for indexes up
        // to 9.
        auto t = Tap("eth" + std::to_string(i), "02:00:5e:00:01:0" + std::to_string(i));
        setup.insert(setup.end(), t.begin(), t.end());
    }
    std::vector<AddrItem> items = ListInNamespace(setup, 5);
    ASSERT_EQ(items.size(), 5u);
    for (size_t i = 0; i < items.size(); ++i) {
        EXPECT_EQ(std::string(items[i].ifac), "eth" + std::to_string(i));
    }
    // One item only: the first Ethernet one.
    items = ListInNamespace(setup, 1);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_STREQ(items[0].ifac, "eth0");
}

TEST(GetSelfaddr, GivesNothingForNoRoomOrOnlyLoopback) {
    AddrItem one;
    // These two calls need no namespace and stand before the skip, so they run on every machine.
    EXPECT_EQ(get_selfaddr(0, &one), 0);
    EXPECT_EQ(get_selfaddr(3, nullptr), 0);
    SKIP_WITHOUT_NETNS();
    EXPECT_EQ(ListInNamespace({"ip link set lo up"}, 4).size(), 0u);
}

TEST(GetSelfaddr, AsksTheKernelForAddressedInterfacesWithoutProcNetDev) {
    SKIP_WITHOUT_NETNS();
    auto setup = Join({{"ip link set lo up"},
                       Tap("eth0", "02:00:5e:00:00:11"),
                       {"ip addr add 198.51.100.10/24 dev eth0",
                        "ip addr add 198.51.100.11/24 dev eth0 label eth0:1"},
                       Tap("eth1", "02:00:5e:00:00:12")});
    // Without the file, and with a file that holds only its two header lines.
    for (const char *file : {"none", "Inter-|\n face |\n"}) {
        SCOPED_TRACE(file);
        std::vector<AddrItem> items = ListInNamespace(setup, 6, file);
        // eth1 has no IPv4 address, lo is loopback: only eth0 and its alias remain.
        ASSERT_EQ(items.size(), 2u);
        EXPECT_STREQ(items[0].ifac, "eth0");
        EXPECT_EQ(items[0].ip, Ip("198.51.100.10"));
        EXPECT_STREQ(items[1].ifac, "eth0:1");
        EXPECT_EQ(items[1].ip, Ip("198.51.100.11"));
        // The alias has no hardware of its own and must report the hardware address of eth0.
        EXPECT_EQ(Mac(items[1]), "02:00:5e:00:00:11");
        EXPECT_EQ(items[1].type, ADDR_TYPE_ETHERNET);
    }
}

TEST(GetSelfaddr, ReadsNamesAndAliasesFromEachLineOfProcNetDev) {
    SKIP_WITHOUT_NETNS();
    auto setup = Join({{"ip link set lo up"},
                       Tap("eth0", "02:00:5e:00:00:21"),
                       {"ip addr add 198.51.100.20/24 dev eth0",
                        "ip addr add 198.51.100.21/24 dev eth0 label eth0:7"},
                       Tap("eth2", "02:00:5e:00:00:22"),
                       Tap("eth3", "02:00:5e:00:00:23")});
    // An over-long line whose tail looks like another interface: the tail is not a line.
    std::string longline = "  eth2:" + std::string(700, ' ') + "eth3: 1 2 3\n";
    std::string file =
        "Inter-|   Receive\n face |bytes\n"
        "    lo: 0 0 0\n"
        "  eth0:7: 5 6 7\n"            // an alias keeps its number
        "ghost0: 0 0\n"                // unknown to the kernel: its slot is reused
        "averyveryverylongname0: 0\n"  // cannot be an interface name
        "eth0:12 0 0\n"                // colon not followed by digits and colon
        + longline;
    std::vector<AddrItem> items = ListInNamespace(setup, 6, file.c_str());
    ASSERT_EQ(items.size(), 3u);
    EXPECT_STREQ(items[0].ifac, "eth0:7");
    EXPECT_EQ(items[0].ip, Ip("198.51.100.21"));
    // In "eth0:12 0 0" the 12 is a counter printed right after the colon, so the name ends at
    // eth0. In "eth0:7:" the second colon makes 7 part of the name.
    EXPECT_STREQ(items[1].ifac, "eth0");
    EXPECT_EQ(items[1].ip, Ip("198.51.100.20"));
    EXPECT_STREQ(items[2].ifac, "eth2");
}

TEST(GetSelfaddr, TakesAtMostSixteenNames) {
    SKIP_WITHOUT_NETNS();
    auto setup = Join({Tap("eth0", "02:00:5e:00:00:31")});
    std::string file = "h1\nh2\n";
    for (int i = 0; i < 16; ++i) {
        file += "ghost" + std::to_string(i) + ": 0 0\n";
    }
    std::string with_eth0_17th = file + "  eth0: 0 0\n";
    // Sixteen unknown names use up the limit, so eth0 in seventeenth place is not looked at. Names
    // the kernel does not know count towards the limit even though they give no item.
    EXPECT_EQ(ListInNamespace(setup, 4, with_eth0_17th.c_str()).size(), 0u);
    std::string with_eth0_16th = "h1\nh2\n";
    // With fifteen unknown names eth0 is the sixteenth and is still found, which fixes the limit
    // from the other side.
    for (int i = 0; i < 15; ++i) {
        with_eth0_16th += "ghost" + std::to_string(i) + ": 0 0\n";
    }
    with_eth0_16th += "  eth0: 0 0\n";
    std::vector<AddrItem> items = ListInNamespace(setup, 4, with_eth0_16th.c_str());
    ASSERT_EQ(items.size(), 1u);
    EXPECT_STREQ(items[0].ifac, "eth0");
}

}  // namespace

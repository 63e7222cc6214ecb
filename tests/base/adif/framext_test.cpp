/*
 * Runs the non-blocking frame receive and the timed frame send over connected TCP sockets. A test
 * prepares one end of a TcpPair, calls the function on the other, then checks the return value,
 * the byte count reported through the last argument and the frame's content. The recv defined here
 * stands in front of the C library's, so a test can put Watch and Unwatch around a call and
 * compare its single reads.
 */
#include "base/adif/framext.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/adif/frame.h"
#include "base/adif/tsock.h"
#include "tests/support/tcp_pair.h"

namespace {

// Results of the receive calls made on one watched descriptor (-errno for a failure).
std::atomic<int> g_watched_fd{-1};
std::vector<long> g_recv_results;  // written only by the thread that calls on g_watched_fd

// Clears the old results before publishing the descriptor. Call it on the thread that will do the
// receiving, since the vector has no lock.
void Watch(int fd) {
    g_recv_results.clear();
    g_watched_fd = fd;
}

std::vector<long> Unwatch() {
    g_watched_fd = -1;
    return g_recv_results;
}

std::string Content(FRAME_PTR f) {
    return f ? std::string(reinterpret_cast<const char *>(bytePointer(f)),
                           static_cast<size_t>(frameLength(f)))
             : std::string();
}

}  // namespace

// Pass-through to the C library's recv that records each call's result on the watched
// descriptor, so that tests can tell how the stream was read. The kernel does the work.
extern "C" ssize_t recv(int fd, void *buf, size_t n, int flags) {
    using RecvFn = ssize_t (*)(int, void *, size_t, int);
    // RTLD_NEXT searches past this definition; an ordinary lookup by name could find this same
    // function and recurse.
    static RecvFn real = reinterpret_cast<RecvFn>(dlsym(RTLD_NEXT, "recv"));
    ssize_t r = real(fd, buf, n, flags);
    // The idle value of g_watched_fd is -1, so without the first test a recv on descriptor -1
    // would be recorded.
    if (fd >= 0 && fd == g_watched_fd) {
        // push_back may allocate and change errno, which the caller still needs to tell EAGAIN
        // from a real error.
        int err = errno;
        g_recv_results.push_back(r >= 0 ? static_cast<long>(r) : -err);
        errno = err;
    }
    return r;
}

namespace {

TEST(FrameTcpNbReceive, DrainsPendingBytesInChunksUntilAReadWouldBlock) {
    TcpPair p;
    ASSERT_TRUE(p.ok());
    const std::string data = PatternBytes(20000);
    ASSERT_TRUE(WriteAll(p.client(), data));
    // All bytes must be waiting before the call, or the read sizes would depend on arrival times:
    // 8192 + 8192 + 3616 = 20000.
    ASSERT_TRUE(PollUntil([&] { return PendingBytes(p.server()) == 20000; }, 5000));
    FRAME_PTR f = nullptr;
    int32_t act = -1;
    Watch(p.server());
    int32_t r = frame_tcp_nb_receive(p.server(), &f, &act);
    std::vector<long> calls = Unwatch();
    EXPECT_EQ(r, 20000);
    EXPECT_EQ(act, 20000);
    EXPECT_EQ(calls, (std::vector<long>{8192, 8192, 3616, -EAGAIN}));
    EXPECT_TRUE(Content(f) == data);
    EXPECT_NE(fcntl(p.server(), F_GETFL) & O_NONBLOCK, 0);
    deleteFrame(&f);
}

TEST(FrameTcpNbReceive, AppendsAfterExistingContent) {
    TcpPair p;
    ASSERT_TRUE(p.ok());
    ASSERT_TRUE(WriteAll(p.client(), "world"));
    ASSERT_TRUE(PollUntil([&] { return PendingBytes(p.server()) == 5; }, 5000));
    FRAME_PTR f = createFrame(4);
    appendString(&f, "hello ");
    EXPECT_EQ(frame_tcp_nb_receive(p.server(), &f, nullptr), 5);
    EXPECT_EQ(Content(f), "hello world");
    deleteFrame(&f);
}

TEST(FrameTcpNbReceive, ReportsThePeersCloseAfterItsLastBytes) {
    TcpPair p;
    ASSERT_TRUE(p.ok());
    ASSERT_TRUE(WriteAll(p.client(), std::string(100, 'c')));
    p.CloseClient();
    // Waiting for POLLIN alone could end before the close arrives, and the second read would then
    // give EAGAIN in place of 0.
    ASSERT_TRUE(PollUntil(
        [&] {
            struct pollfd pf = {p.server(), POLLIN | POLLRDHUP, 0};
            return poll(&pf, 1, 0) == 1 && (pf.revents & POLLRDHUP) != 0;
        },
        5000));
    FRAME_PTR f = nullptr;
    int32_t act = 0;
    Watch(p.server());
    EXPECT_EQ(frame_tcp_nb_receive(p.server(), &f, &act), 100);
    EXPECT_EQ(Unwatch(), (std::vector<long>{100, 0}));
    EXPECT_EQ(act, 100);
    EXPECT_EQ(frameLength(f), 100);
    // With no bytes left ahead of the close, the result is now -1: act goes from 7 to 0 and the
    // frame keeps its 100 bytes.
    act = 7;
    EXPECT_EQ(frame_tcp_nb_receive(p.server(), &f, &act), -1);
    EXPECT_EQ(act, 0);
    EXPECT_EQ(frameLength(f), 100);
    deleteFrame(&f);
}

enum class Source { kOpenIdle, kPeerClosed, kNotASocket };

TEST(FrameTcpNbReceive, ResultWithoutBytesTellsWouldBlockFromCloseAndError) {
    struct Case {
        const char *what;
        Source source;
        int32_t want;
    } cases[] = {{"open, nothing pending", Source::kOpenIdle, 0},
                 {"closed by the peer", Source::kPeerClosed, -1},
                 {"not a socket", Source::kNotASocket, -1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TcpPair p;
        ASSERT_TRUE(p.ok());
        int fd = p.server();
        int pipefd[2] = {-1, -1};
        if (c.source == Source::kPeerClosed) {
            p.CloseClient();
            ASSERT_TRUE(PollUntil(
                [&] {
                    struct pollfd pf = {fd, POLLIN, 0};
                    return poll(&pf, 1, 0) == 1;
                },
                5000));
        } else if (c.source == Source::kNotASocket) {
            // The pipe holds a byte and is readable, but recv on it fails with ENOTSOCK, so this
            // case meets an error and not a would-block.
            ASSERT_EQ(pipe(pipefd), 0);
            ASSERT_EQ(write(pipefd[1], "x", 1), 1);
            fd = pipefd[0];
        }
        FRAME_PTR f = nullptr;
        int32_t act = 5;
        EXPECT_EQ(frame_tcp_nb_receive(fd, &f, &act), c.want);
        EXPECT_EQ(act, 0);
        EXPECT_EQ(f, nullptr);
        if (pipefd[0] >= 0) {
            close(pipefd[0]);
            close(pipefd[1]);
        }
    }
}

// The count is zeroed even when the arguments are refused, and its own address may be null.
TEST(FrameTcpNbReceive, RejectsMissingDescriptorOrFrameAddress) {
    TcpPair p;
    ASSERT_TRUE(p.ok());
    FRAME_PTR f = nullptr;
    int32_t act = 9;
    EXPECT_EQ(frame_tcp_nb_receive(-1, &f, &act), -1);
    EXPECT_EQ(act, 0);
    act = 9;
    EXPECT_EQ(frame_tcp_nb_receive(p.server(), nullptr, &act), -1);
    EXPECT_EQ(act, 0);
    EXPECT_EQ(frame_tcp_nb_receive(-1, nullptr, nullptr), -1);
}

TEST(FrameTcpSend, SendsTheWholeContentWithoutConsumingIt) {
    TcpPair p(4096, 4096);
    ASSERT_TRUE(p.ok());
    set_socket_nonblocking(p.client());
    FRAME_PTR f = nullptr;
    const std::string body = PatternBytes(1024 * 1024);
    putnLastBytes(&f, body.data(), static_cast<int32_t>(body.size()));
    prependString(&f, "head:");  // content no longer starts at offset 0
    const std::string want = "head:" + body;
    // Waits of 0 and -5 must deliver all 1048576 + 5 bytes just as 30000 does, so they must not
    // act as an immediate timeout. The frame is not consumed and serves all three passes.
    for (int32_t waitms : {0, -5, 30000}) {
        SCOPED_TRACE(waitms);
        std::string got;
        // The reader drains the socket while the send runs; got may be looked at only after the
        // join.
        std::thread reader([&] { got = ReadExactly(p.server(), want.size()); });
        int32_t act = 0;
        EXPECT_EQ(frame_tcp_send(p.client(), f, waitms, &act), static_cast<int32_t>(want.size()));
        reader.join();
        EXPECT_EQ(act, static_cast<int32_t>(want.size()));
        EXPECT_TRUE(got == want);
        EXPECT_TRUE(Content(f) == want);
    }
    deleteFrame(&f);
}

// Nobody reads, so the 8 MiB fill the socket buffers and the send stalls. A timeout returns 0,
// unlike the -1 of a failure, and act tells how much went out.
TEST(FrameTcpSend, TimesOutWhenThePeerStopsReading) {
    TcpPair p(4096, 4096);
    ASSERT_TRUE(p.ok());
    set_socket_nonblocking(p.client());
    FRAME_PTR f = nullptr;
    putnLastBytes(&f, std::string(8 * 1024 * 1024, 's').data(), 8 * 1024 * 1024);
    int32_t act = 0;
    EXPECT_EQ(frame_tcp_send(p.client(), f, 300, &act), 0);
    EXPECT_GT(act, 0);
    EXPECT_LT(act, frameLength(f));
    deleteFrame(&f);
}

TEST(FrameTcpSend, FailsOnResetPeerAndBadArguments) {
    TcpPair p;
    ASSERT_TRUE(p.ok());
    FRAME_PTR f = nullptr;
    appendString(&f, "payload");
    FRAME_PTR empty = createFrame(16);
    struct Case {
        int fd;
        FRAME_PTR frm;
    } cases[] = {{-1, f}, {p.client(), nullptr}, {p.client(), empty}};
    // Negative descriptor, null frame and frame without content are each refused, with act going
    // from 3 to 0.
    for (const Case &c : cases) {
        int32_t act = 3;
        EXPECT_EQ(frame_tcp_send(c.fd, c.frm, 100, &act), -1);
        EXPECT_EQ(act, 0);
    }
    ASSERT_TRUE(ResetFromServer(&p));
    EXPECT_EQ(frame_tcp_send(p.client(), f, 1000, nullptr), -1);
    deleteFrame(&f);
    deleteFrame(&empty);
}

}  // namespace

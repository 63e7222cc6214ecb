/*
 * Makes both ends of a TCP connection within one thread: a temporary listener with a backlog of
 * one lets connect finish before accept is called, and is closed once the pair exists. A failed
 * constructor leaves both descriptors at -1, so callers check ok() before using them. The free
 * functions work on plain blocking descriptors, and ResetFromServer combines CloseServer with
 * PollUntil to wait for the kernel's reply.
 */
#include "tests/support/tcp_pair.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

TcpPair::TcpPair(int sndbuf, int rcvbuf) {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    if (listener < 0) {
        return;
    }
    if (rcvbuf > 0) {
        // Accepted sockets inherit the listener's receive buffer.
        setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    }
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof sin);
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t slen = sizeof sin;
    // Port 0 in sin makes bind pick a free port; getsockname writes it back into sin, which
    // connect uses below.
    if (bind(listener, reinterpret_cast<struct sockaddr *>(&sin), sizeof sin) != 0 ||
        listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<struct sockaddr *>(&sin), &slen) != 0) {
        close(listener);
        return;
    }
    client_ = socket(AF_INET, SOCK_STREAM, 0);
    if (client_ >= 0 && sndbuf > 0) {
        setsockopt(client_, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
    }
    if (client_ < 0 ||
        connect(client_, reinterpret_cast<struct sockaddr *>(&sin), sizeof sin) != 0) {
        CloseClient();
        close(listener);
        return;
    }
    server_ = accept(listener, nullptr, nullptr);
    close(listener);
    if (server_ < 0) {
        CloseClient();
    }
}

TcpPair::~TcpPair() {
    CloseClient();
    CloseServer();
}

void TcpPair::CloseClient() {
    if (client_ >= 0) {
        close(client_);
        client_ = -1;
    }
}

void TcpPair::CloseServer() {
    if (server_ >= 0) {
        close(server_);
        server_ = -1;
    }
}

bool ResetFromServer(TcpPair *pair) {
    pair->CloseServer();
    // The client has only seen an orderly close, so this send can still succeed; the byte reaching
    // the closed socket provokes the reset.
    if (send(pair->client(), "x", 1, MSG_NOSIGNAL) != 1) {
        return false;
    }
    return PollUntil(
        [&] {
            struct pollfd pf = {pair->client(), POLLOUT, 0};
            // poll reports POLLERR and POLLHUP even though only POLLOUT is asked for.
            return poll(&pf, 1, 0) == 1 && (pf.revents & (POLLERR | POLLHUP)) != 0;
        },
        5000);
}

bool WriteAll(int fd, const std::string &data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

std::string ReadExactly(int fd, size_t n) {
    std::string out;
    char buf[65536];
    while (out.size() < n) {
        // Capped at what is still missing, so bytes past n stay queued for the next read.
        size_t want = n - out.size() < sizeof buf ? n - out.size() : sizeof buf;
        ssize_t r = recv(fd, buf, want, 0);
        if (r <= 0) {
            break;
        }
        out.append(buf, static_cast<size_t>(r));
    }
    return out;
}

bool PollUntil(const std::function<bool()> &cond, int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!cond()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            // One last check, so a condition that came true since the check above still counts.
            return cond();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

int PendingBytes(int fd) {
    int n = 0;
    return ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

std::string PatternBytes(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        // i * 7 alone repeats every 256 bytes; i / 251 shifts it, so byte 256 is 1 while byte 0 is
        // 0.
        s[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    }
    return s;
}

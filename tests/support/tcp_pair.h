// Test helpers: a connected TCP pair on the loopback interface, built with plain POSIX
// calls so that it does not depend on the socket helpers under test, and polling waits.
#ifndef QUELM_TESTS_SUPPORT_TCP_PAIR_H
#define QUELM_TESTS_SUPPORT_TCP_PAIR_H

#include <cstdint>
#include <functional>
#include <string>

// Both ends of one loopback TCP connection, closed on destruction.
class TcpPair {
  public:
    // Connects; sndbuf / rcvbuf above 0 set SO_SNDBUF on the client and SO_RCVBUF on the
    // server end before the connection is made. ok() tells whether it worked.
    explicit TcpPair(int sndbuf = 0, int rcvbuf = 0);
    ~TcpPair();
    TcpPair(const TcpPair &) = delete;
    TcpPair &operator=(const TcpPair &) = delete;

    bool ok() const { return client_ >= 0 && server_ >= 0; }
    int client() const { return client_; }
    int server() const { return server_; }
    // Closes one end now (later calls see -1).
    void CloseClient();
    void CloseServer();

  private:
    int client_ = -1;
    int server_ = -1;
};

// Closes the server end and makes it answer the client with a reset (a byte sent to the
// closed end); true once the reset has reached the client end.
bool ResetFromServer(TcpPair *pair);
// Writes all of data to fd with blocking writes; false on error.
bool WriteAll(int fd, const std::string &data);
// Reads from a blocking fd until n bytes arrived or the stream ends; the bytes read.
std::string ReadExactly(int fd, size_t n);
// Polls cond every millisecond until it holds or timeout_ms passed; its last value.
bool PollUntil(const std::function<bool()> &cond, int timeout_ms);
// Bytes waiting to be read on fd (FIONREAD), -1 on error.
int PendingBytes(int fd);
// A byte pattern of n bytes that differs from one position to the next.
std::string PatternBytes(size_t n);

#endif

// Test helpers for plain TCP clients: a descriptor closed when it goes out of scope, and a
// blocking connect of a given socket with a chosen receive buffer.
#ifndef QUELM_TESTS_SUPPORT_SOCKET_FD_H
#define QUELM_TESTS_SUPPORT_SOCKET_FD_H

#include <cstdint>

// Owns one descriptor (or -1) and closes it on destruction or Close.
class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { Close(); }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd_; }
    void Close();

  private:
    int fd_;
};

// Connects the TCP socket fd to address:port (dotted IPv4), with rcvbuf bytes of receive
// buffer first when above 0 (a small one makes a peer that reads nothing take little).
// fd, or -1 after closing it on failure (also for fd -1).
int ConnectTcp(int fd, const char *address, uint16_t port, int rcvbuf = 0);

#endif

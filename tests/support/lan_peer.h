// A device of the box's home network for full-daemon tests: a network namespace of its own,
// joined to the box's namespace by a veth pair whose box end replaces the box's eth0 (same
// MAC, same address), holding one or more addresses of the box's subnet. Sockets made in
// it belong to the test process, so a test can be any number of LAN hosts at once. Join
// before the daemon starts: the daemon reads eth0 when it starts. One thread at a time.
#ifndef QUELM_TESTS_SUPPORT_LAN_PEER_H
#define QUELM_TESTS_SUPPORT_LAN_PEER_H

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/netns.h"

class LanPeer {
  public:
    explicit LanPeer(NetnsHost *host);
    ~LanPeer();
    LanPeer(const LanPeer &) = delete;
    LanPeer &operator=(const LanPeer &) = delete;

    // Makes the namespace (held by a process of the box, so it ends with the box) and the
    // veth pair, and gives the LAN end every address of addresses (dotted, in the box's
    // subnet); false with error() on failure.
    bool Join(const std::vector<std::string> &addresses);

    // n sockets (close-on-exec) of the LAN namespace; fewer when one could not be made
    // (error() says why).
    std::vector<int> Sockets(int n, int type);
    // A TCP connection from from (one of the LAN's addresses, port chosen by the kernel) to
    // the box's address at port, with rcvbuf bytes of receive buffer first when above 0;
    // -1 with error() on failure.
    int Connect(const std::string &from, uint16_t port, int rcvbuf = 0);
    // n such connections, one after another; -1 in place of each that failed.
    std::vector<int> ConnectMany(int n, const std::string &from, uint16_t port, int rcvbuf = 0);

    // The box's end: the address of eth0.
    const std::string &box_address() const { return host_->config().address; }
    std::string error() const { return error_; }

  private:
    bool Fail(const std::string &what);

    NetnsHost *host_;
    int ns_ = -1;  // the LAN namespace, opened from the box's /proc
    std::string error_;
};

// count addresses of the dotted /24 prefix ("198.51.100."), from host number first on:
// the addresses of a LAN of several hosts.
std::vector<std::string> LanAddresses(const std::string &prefix, int first, int count);

#endif

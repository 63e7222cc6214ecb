// IPv4 socket helpers shared by the event engine and the protocol modules: non-blocking
// connect, send and receive of an exact byte count under one deadline, readiness waits,
// host-name resolution, server sockets and the list of the box's network interfaces.
// Every function may be called from any thread.
#ifndef QUELM_BASE_ADIF_TSOCK_H
#define QUELM_BASE_ADIF_TSOCK_H

#include <cstdint>

// One network interface of the box, as listed by get_selfaddr.
struct addr_item {
    char ifac[136];  // interface name, NUL-terminated
    uint32_t ip;     // IPv4 address in network order, 0 when it has none
    uint8_t mac[8];  // the first 6 bytes hold the hardware address
    int32_t mtu;     // 0 when unknown
    int32_t type;    // interface class, ADDR_TYPE_*
    char desc[16];   // left empty
    int32_t wlan;    // 1 when the interface answers the wireless-extension name request
};
using AddrItem = struct addr_item;

// Interface classes of AddrItem type, from the Linux hardware type.
enum : int32_t {
    ADDR_TYPE_OTHER = 0,
    ADDR_TYPE_ETHERNET = 1,  // hardware type 1
    ADDR_TYPE_PRONET = 2,    // hardware type 4
    ADDR_TYPE_FDDI = 3,      // hardware type 774
    ADDR_TYPE_PPP = 4,       // hardware type 512
    ADDR_TYPE_LOOPBACK = 5,  // hardware type 772, never listed
    ADDR_TYPE_SLIP = 6,      // hardware type 256
};

// The all-ones address that sock_get_hostip gives for what it cannot resolve.
constexpr uint32_t SOCK_NO_ADDRESS = 0xFFFFFFFFu;

// Switches the socket to non-blocking mode; 0.
int32_t set_socket_nonblocking(int fd);

// IPv4 address of a host name (text beginning with a letter, resolved with a resolver that
// is safe for concurrent callers) or of a dotted address, in network order;
// SOCK_NO_ADDRESS for null, unknown or invalid text.
uint32_t sock_get_hostip(const char *host);

// Bytes waiting to be read on the socket, 0 when that cannot be asked.
int32_t sock_get_pending(int fd);

// Waits up to ms milliseconds for the socket to become writable: 1 when it is, 0 on
// timeout or error.
int32_t sock_write_ready(int fd, int32_t ms);

// Starts a non-blocking TCP connection to dsthost (name or dotted text) and dstport; the
// socket, or -1 (then *consucc, when given, is -1; else 0). localip and localport are not
// used. A port outside 0 to 65535 ends the process.
int tcp_nb_connect(const char *dsthost, int32_t dstport, const char *localip, int32_t localport,
                   int32_t *consucc);
// As tcp_nb_connect with a binary address in network order.
int tcp_nb_connect2(uint32_t dstip, int32_t dstport, const char *localip, int32_t localport,
                    int32_t *consucc);

// Sends towrite bytes within waitms milliseconds for the whole call (no limit when
// waitms <= 0): towrite, 0 on timeout, -1 on error; *actsndnum counts the bytes sent.
int32_t tcp_send(int fd, const void *sendbuf, int32_t towrite, int32_t waitms, int32_t *actsndnum);
// Receives exactly toread bytes within waitms milliseconds for the whole call (no limit when
// waitms <= 0), making the socket non-blocking: toread, 0 on timeout, -1 on error or end
// of stream; *actrcvnum counts the bytes received.
int32_t tcp_receive(int fd, void *rcvbuf, int32_t toread, int32_t waitms, int32_t *actrcvnum);

// Listening TCP socket on local_ip ("0.0.0.0" for every local address) and port, backlog
// 1024; -1 on failure. A port outside 0 to 65535 ends the process.
int tcp_server_create(const char *local_ip, int32_t port);
// UDP socket bound to the dotted address localip (every local address when null) and port;
// -1 on failure, also for a port outside 0 to 65535.
int udp_server_create(const char *localip, int32_t port);

// Lists up to num interfaces of the box into items, loopback left out, in the order of
// order_selfaddr; the number written.
int32_t get_selfaddr(int32_t num, AddrItem *items);
// Reorders num listed items by swaps: Ethernet items to the front in their listed order,
// then within that group the wired ones (wlan 0) before the wireless ones.
void order_selfaddr(int32_t num, AddrItem *items);

#endif

#include "base/adif/tsock.h"

#include <arpa/inet.h>
#include <errno.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Hardware types of SIOCGIFHWADDR (ARPHRD_*).
constexpr int kHwEther = 1;
constexpr int kHwPronet = 4;
constexpr int kHwFddi = 774;
constexpr int kHwPpp = 512;
constexpr int kHwLoopback = 772;
constexpr int kHwSlip = 256;

// Wireless-extension name request; answered only by wireless interfaces.
constexpr unsigned long kSiocGiwName = 0x8B01;

constexpr int kMaxIfNames = 16;
constexpr int kListenBacklog = 1024;

struct IfName {
    char name[IFNAMSIZ];
};

int64_t now_us() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

void check_port(const char *func, int32_t port) {
    if (port < 0 || port > 65535) {
        fprintf(stderr, "%s: port %d outside 0 to 65535\n", func, port);
        abort();
    }
}

// Parses strictly dotted IPv4 text into *ip (network order).
bool parse_dotted(const char *text, uint32_t *ip) {
    struct in_addr a;
    if (inet_pton(AF_INET, text, &a) != 1) {
        return false;
    }
    *ip = a.s_addr;
    return true;
}

// Waits on one descriptor for events: 1 reported, 0 timed out, -1 error, -2 interrupted,
// -3 woken without the wanted event. timeout_ms < 0 waits without a limit. poll has no
// descriptor ceiling, unlike an fd_set.
int wait_one(int fd, short events, int timeout_ms) {
    struct pollfd p;
    p.fd = fd;
    p.events = events;
    p.revents = 0;
    int r = poll(&p, 1, timeout_ms);
    if (r < 0) {
        return errno == EINTR ? -2 : -1;
    }
    if (r == 0) {
        return 0;
    }
    return (p.revents & events) ? 1 : -3;
}

bool would_block(int err) {
    return err == EAGAIN || err == EWOULDBLOCK;
}

// Milliseconds left of a deadline of waitms from start: -1 for no limit, 0 when used up.
// A part of a millisecond counts as a whole one, so the call never ends before waitms.
int time_left(int32_t waitms, int64_t start) {
    if (waitms <= 0) {
        return -1;
    }
    int64_t left_us = static_cast<int64_t>(waitms) * 1000 - (now_us() - start);
    return left_us <= 0 ? 0 : static_cast<int>((left_us + 999) / 1000);
}

int32_t hw_class(int hwtype) {
    switch (hwtype) {
        case kHwEther:
            return ADDR_TYPE_ETHERNET;
        case kHwPronet:
            return ADDR_TYPE_PRONET;
        case kHwFddi:
            return ADDR_TYPE_FDDI;
        case kHwPpp:
            return ADDR_TYPE_PPP;
        case kHwLoopback:
            return ADDR_TYPE_LOOPBACK;
        case kHwSlip:
            return ADDR_TYPE_SLIP;
        default:
            return ADDR_TYPE_OTHER;
    }
}

// Reads one whole line into buf (cut to its size); false at end of file. The rest of an
// over-long line is skipped so that it never counts as a line of its own.
bool read_line(FILE *fp, char *buf, int size) {
    if (!fgets(buf, size, fp)) {
        return false;
    }
    if (!strchr(buf, '\n')) {
        int c;
        while ((c = fgetc(fp)) != EOF && c != '\n') {
        }
    }
    return true;
}

// Interface name of a /proc/net/dev line: leading blanks skipped, up to the first blank or
// colon, keeping an alias ("eth0:1:"). False when the line holds no usable name.
bool parse_dev_line(const char *line, IfName *out) {
    const char *p = line;
    while (*p == ' ' || *p == '\t') {
        ++p;
    }
    const char *end = p;
    while (*end && *end != ' ' && *end != '\t' && *end != ':' && *end != '\n') {
        ++end;
    }
    if (*end == ':') {
        const char *q = end + 1;
        while (isdigit(static_cast<unsigned char>(*q))) {
            ++q;
        }
        if (q > end + 1 && *q == ':') {
            end = q;
        }
    }
    size_t n = static_cast<size_t>(end - p);
    // A name that cannot be a kernel interface name is dropped rather than cut, so that a
    // cut name never asks about another interface.
    if (n == 0 || n >= IFNAMSIZ) {
        return false;
    }
    memcpy(out->name, p, n);
    out->name[n] = '\0';
    return true;
}

int names_from_proc(IfName *names) {
    FILE *fp = fopen("/proc/net/dev", "r");
    if (!fp) {
        return 0;
    }
    char line[512];
    int count = 0;
    if (read_line(fp, line, sizeof line) && read_line(fp, line, sizeof line)) {
        while (count < kMaxIfNames && read_line(fp, line, sizeof line)) {
            if (parse_dev_line(line, &names[count])) {
                ++count;
            }
        }
    }
    fclose(fp);
    return count;
}

// Names of the configured interfaces with an IPv4 address; -1 when the request fails.
int names_from_ifconf(int sock, IfName *names) {
    struct ifreq reqs[kMaxIfNames];
    struct ifconf ifc;
    memset(reqs, 0, sizeof reqs);
    ifc.ifc_len = static_cast<int>(sizeof reqs);
    ifc.ifc_req = reqs;
    if (ioctl(sock, SIOCGIFCONF, &ifc) < 0) {
        return -1;
    }
    int entries = ifc.ifc_len / static_cast<int>(sizeof(struct ifreq));
    int count = 0;
    for (int i = 0; i < entries && i < kMaxIfNames; ++i) {
        if (reqs[i].ifr_addr.sa_family != AF_INET) {
            continue;
        }
        snprintf(names[count].name, sizeof names[count].name, "%.*s", IFNAMSIZ - 1,
                 reqs[i].ifr_name);
        ++count;
    }
    return count;
}

void fill_request(struct ifreq *req, const char *name) {
    memset(req, 0, sizeof *req);
    // The precision bounds the copy the way the size does; it keeps the ARM cross compilers
    // from reporting a truncation that cannot happen to a checked interface name.
    snprintf(req->ifr_name, sizeof req->ifr_name, "%.*s", IFNAMSIZ - 1, name);
}

// Fills item from the interface requests; false when the interface is to be skipped.
bool describe_interface(int sock, const char *name, AddrItem *item) {
    memset(item, 0, sizeof *item);
    struct ifreq req;
    fill_request(&req, name);
    req.ifr_addr.sa_family = AF_INET;
    if (ioctl(sock, SIOCGIFADDR, &req) == 0 && req.ifr_addr.sa_family == AF_INET) {
        struct sockaddr_in sin;
        memcpy(&sin, &req.ifr_addr, sizeof sin);
        item->ip = sin.sin_addr.s_addr;
    }
    snprintf(item->ifac, sizeof item->ifac, "%.*s", static_cast<int>(sizeof item->ifac) - 1, name);
    fill_request(&req, name);
    if (ioctl(sock, SIOCGIFMTU, &req) == 0) {
        item->mtu = req.ifr_mtu;
    }
    fill_request(&req, name);
    if (ioctl(sock, SIOCGIFHWADDR, &req) != 0 || req.ifr_hwaddr.sa_family == kHwLoopback) {
        return false;
    }
    memcpy(item->mac, req.ifr_hwaddr.sa_data, 6);
    item->type = hw_class(req.ifr_hwaddr.sa_family);
    fill_request(&req, name);
    item->wlan = ioctl(sock, kSiocGiwName, &req) == 0 ? 1 : 0;
    return true;
}

// Swaps into each position from the first the first later item that passes keep; stops at
// the first position for which none is left. Returns the number of positions filled.
template <typename Pred>
int32_t gather_front(AddrItem *items, int32_t num, Pred keep) {
    int32_t pos = 0;
    for (; pos < num; ++pos) {
        int32_t j = pos;
        while (j < num && !keep(items[j])) {
            ++j;
        }
        if (j == num) {
            break;
        }
        if (j != pos) {
            AddrItem tmp = items[pos];
            items[pos] = items[j];
            items[j] = tmp;
        }
    }
    return pos;
}

// The loop of tcp_send (sending, buf only read) and tcp_receive: moves count bytes under
// one deadline for the whole call, counting them in *moved.
int32_t move_bytes(int fd, uint8_t *buf, int32_t count, int32_t waitms, int32_t *moved,
                   bool sending) {
    if (moved) {
        *moved = 0;
    }
    if (fd == -1 || !buf || count < 1) {
        return -1;
    }
    int64_t start = waitms > 0 ? now_us() : 0;
    if (!sending) {
        set_socket_nonblocking(fd);
    }
    int32_t done = 0;
    while (done < count) {
        auto want = static_cast<size_t>(count - done);
        // MSG_NOSIGNAL: a peer that has gone reports an error here instead of a signal.
        ssize_t r =
            sending ? send(fd, buf + done, want, MSG_NOSIGNAL) : recv(fd, buf + done, want, 0);
        if (r > 0) {
            done += static_cast<int32_t>(r);
            if (moved) {
                *moved += static_cast<int32_t>(r);
            }
            continue;
        }
        if (r == 0) {  // nothing accepted, or the peer closed
            return -1;
        }
        if (errno == EINTR && sending) {  // a receive waits instead, as if it would block
            continue;
        }
        if (errno != EINTR && !would_block(errno)) {
            return -1;
        }
        int left = time_left(waitms, start);
        if (left == 0) {
            return 0;
        }
        int w = wait_one(fd, sending ? POLLOUT : POLLIN, left);
        if (w == -2 || w == 1) {
            continue;
        }
        return w == 0 ? 0 : -1;
    }
    return count;
}

}  // namespace

int32_t set_socket_nonblocking(int fd) {
    int on = 1;
    ioctl(fd, FIONBIO, &on);
    return 0;
}

uint32_t sock_get_hostip(const char *host) {
    if (!host) {
        return SOCK_NO_ADDRESS;
    }
    uint32_t ip = SOCK_NO_ADDRESS;
    if (isalpha(static_cast<unsigned char>(host[0]))) {
        struct addrinfo hints;
        memset(&hints, 0, sizeof hints);
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        struct addrinfo *res = nullptr;
        if (getaddrinfo(host, nullptr, &hints, &res) == 0 && res) {
            for (struct addrinfo *ai = res; ai; ai = ai->ai_next) {
                if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(struct sockaddr_in)) {
                    struct sockaddr_in sin;
                    memcpy(&sin, ai->ai_addr, sizeof sin);
                    ip = sin.sin_addr.s_addr;
                    break;
                }
            }
        }
        if (res) {
            freeaddrinfo(res);
        }
        return ip;
    }
    if (!parse_dotted(host, &ip)) {
        return SOCK_NO_ADDRESS;
    }
    return ip;
}

int32_t sock_get_pending(int fd) {
    int pending = 0;
    if (ioctl(fd, FIONREAD, &pending) < 0) {
        return 0;
    }
    return pending;
}

int32_t sock_write_ready(int fd, int32_t ms) {
    // A negative time is not a valid time-out: not ready, as select would refuse it.
    if (fd < 0 || ms < 0) {
        return 0;
    }
    return wait_one(fd, POLLOUT, ms) == 1 ? 1 : 0;
}

int tcp_nb_connect(const char *dsthost, int32_t dstport, const char *localip, int32_t localport,
                   int32_t *consucc) {
    check_port(__func__, dstport);
    return tcp_nb_connect2(sock_get_hostip(dsthost), dstport, localip, localport, consucc);
}

int tcp_nb_connect2(uint32_t dstip, int32_t dstport, const char *localip, int32_t localport,
                    int32_t *consucc) {
    (void)localip;
    (void)localport;
    check_port(__func__, dstport);
    if (consucc) {
        *consucc = 0;
    }
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        if (consucc) {
            *consucc = -1;
        }
        return -1;
    }
    set_socket_nonblocking(fd);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof sin);
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = dstip;
    sin.sin_port = htons(static_cast<uint16_t>(dstport));
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&sin), sizeof sin) == 0 ||
        errno == EINPROGRESS || would_block(errno)) {
        return fd;
    }
    int err = errno;
    close(fd);
    errno = err;  // callers log the reason
    if (consucc) {
        *consucc = -1;
    }
    return -1;
}

int32_t tcp_send(int fd, const void *sendbuf, int32_t towrite, int32_t waitms, int32_t *actsndnum) {
    return move_bytes(fd, static_cast<uint8_t *>(const_cast<void *>(sendbuf)), towrite, waitms,
                      actsndnum, true);
}

int32_t tcp_receive(int fd, void *rcvbuf, int32_t toread, int32_t waitms, int32_t *actrcvnum) {
    return move_bytes(fd, static_cast<uint8_t *>(rcvbuf), toread, waitms, actrcvnum, false);
}

int tcp_server_create(const char *local_ip, int32_t port) {
    check_port(__func__, port);
    if (!local_ip) {
        return -1;
    }
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 1) {
        if (fd == 0) {
            close(fd);
        }
        return -1;
    }
    int on = 1;
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof sin);
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
              setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == 0;
    if (ok) {
        if (strcmp(local_ip, "0.0.0.0") == 0) {
            sin.sin_addr.s_addr = htonl(INADDR_ANY);
        } else {
            ok = parse_dotted(local_ip, &sin.sin_addr.s_addr);
        }
    }
    ok = ok && bind(fd, reinterpret_cast<struct sockaddr *>(&sin), sizeof sin) == 0 &&
         listen(fd, kListenBacklog) == 0;
    if (!ok) {
        int err = errno;
        close(fd);
        errno = err;  // callers log the reason
        return -1;
    }
    return fd;
}

int udp_server_create(const char *localip, int32_t port) {
    if (port < 0 || port > 65535) {
        return -1;
    }
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof sin);
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(port));
    sin.sin_addr.s_addr = htonl(INADDR_ANY);
    if (localip && !parse_dotted(localip, &sin.sin_addr.s_addr)) {
        return -1;
    }
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        return -1;
    }
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&sin), sizeof sin) != 0) {
        int err = errno;
        close(fd);
        errno = err;  // callers log the reason
        return -1;
    }
    return fd;
}

int32_t get_selfaddr(int32_t num, AddrItem *items) {
    if (num < 1 || !items) {
        return 0;
    }
    int sock = socket(AF_INET, SOCK_DGRAM, 0);
    if (sock < 0) {
        return 0;
    }
    IfName names[kMaxIfNames];
    int count = names_from_proc(names);
    if (count == 0) {
        count = names_from_ifconf(sock, names);
    }
    if (count <= 0) {
        close(sock);
        return 0;
    }
    memset(items, 0, sizeof(AddrItem) * static_cast<size_t>(num));
    int32_t filled = 0;
    for (int i = 0; i < count && filled < num; ++i) {
        if (!describe_interface(sock, names[i].name, &items[filled])) {
            memset(&items[filled], 0, sizeof(AddrItem));
            continue;
        }
        ++filled;
    }
    close(sock);
    order_selfaddr(filled, items);
    return filled;
}

void order_selfaddr(int32_t num, AddrItem *items) {
    if (num < 1 || !items) {
        return;
    }
    int32_t ethernet =
        gather_front(items, num, [](const AddrItem &it) { return it.type == ADDR_TYPE_ETHERNET; });
    gather_front(items, ethernet,
                 [](const AddrItem &it) { return it.type == ADDR_TYPE_ETHERNET && it.wlan == 0; });
}

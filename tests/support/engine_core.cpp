/*
 * Gives engine tests small probes of a running core and of the process's descriptors. Pool counts
 * are read under the mutex of their own pool, and the socket helpers let the kernel pick ports by
 * binding port 0 and asking for the result. Sockets opened for a single use are closed before the
 * helper returns, while LoopbackUdp hands its descriptor to the caller.
 */
#include "tests/support/engine_core.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "base/eprobe/rac_core.h"
#include "tests/support/netns.h"
#include "tests/support/tcp_pair.h"

void CoreCleanup::operator()(rac_core_t *core) const {
    probe_cleanup(core);
}

// A null from probe_init becomes an empty CorePtr, and unique_ptr then never runs the deleter.
CorePtr MakeCore(int32_t workers) {
    return CorePtr(probe_init(5, workers, 3, 600, 0));
}

// The count is a snapshot that workers may change once the lock is gone. The three pools have
// separate mutexes, so their counts don't describe one single moment.
int32_t FreeDevices(rac_core_t *core) {
    RacLock lock(core->connection_mutex);
    return core->free_connection_n;
}

int32_t FreeTimers(rac_core_t *core) {
    RacLock lock(core->timer_mutex);
    return core->free_timer_n;
}

uint32_t FreeOperates(rac_core_t *core) {
    RacLock lock(core->operates_mutex);
    return core->operates_free_n;
}

struct sockaddr_in LoopbackAddr(uint16_t port) {
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port);
    return sa;
}

int LoopbackUdp(uint16_t *port) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        return -1;
    }
    struct sockaddr_in sa = LoopbackAddr(0);
    socklen_t len = sizeof(sa);
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof(sa)) != 0 ||
        getsockname(fd, reinterpret_cast<struct sockaddr *>(&sa), &len) != 0) {
        close(fd);
        return -1;
    }
    // port may be null, and it is written only on success.
    if (port != nullptr) {
        *port = ntohs(sa.sin_port);
    }
    return fd;
}

bool SendUdp(uint16_t port, const std::string &data) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        return false;
    }
    struct sockaddr_in sa = LoopbackAddr(port);
    ssize_t n = sendto(fd, data.data(), data.size(), 0, reinterpret_cast<struct sockaddr *>(&sa),
                       sizeof(sa));
    close(fd);
    // True means the kernel took the whole datagram, not that a socket received it.
    return n == static_cast<ssize_t>(data.size());
}

uint16_t ClosedTcpPort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sa = LoopbackAddr(0);
    socklen_t len = sizeof(sa);
    bind(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof(sa));
    getsockname(fd, reinterpret_cast<struct sockaddr *>(&sa), &len);
    close(fd);  // bound but never listening: nothing accepts on it once closed
    return ntohs(sa.sin_port);
}

// POSIX hands out the lowest free number, so with 0 to 5 open this returns 6. The number is closed
// again on return, and equal results before and after a step show that the lowest free slot did
// not move.
int NextFreeFd() {
    int fd = open("/dev/null", O_RDONLY);
    if (fd >= 0) {
        close(fd);
    }
    return fd;
}

bool FdOpen(int fd) {
    return fcntl(fd, F_GETFD) != -1;
}

bool PollFor(const std::function<bool()> &cond, int timeout_ms) {
    return WaitUntil(cond, std::chrono::milliseconds(timeout_ms), std::chrono::milliseconds(1));
}

int BytesPending(int fd) {
    return PendingBytes(fd);
}

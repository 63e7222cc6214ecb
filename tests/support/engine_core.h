// Test helpers for the event engine: a core that is cleaned up with the test, the free
// counts of its pools, and loopback UDP sockets made with plain POSIX calls.
#ifndef QUELM_TESTS_SUPPORT_ENGINE_CORE_H
#define QUELM_TESTS_SUPPORT_ENGINE_CORE_H

#include <netinet/in.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/eprobe/probe.h"

// Deletes a core with probe_cleanup.
struct CoreCleanup {
    void operator()(rac_core_t *core) const;
};
using CorePtr = std::unique_ptr<rac_core_t, CoreCleanup>;

// probe_init with the daemon's unused arguments and the given worker count.
CorePtr MakeCore(int32_t workers);

// Free slots of the core's pools, read under their mutexes.
int32_t FreeDevices(rac_core_t *core);
int32_t FreeTimers(rac_core_t *core);
uint32_t FreeOperates(rac_core_t *core);

// The address 127.0.0.1:port.
struct sockaddr_in LoopbackAddr(uint16_t port);
// A UDP socket bound to 127.0.0.1 on a port the kernel chooses; -1 on failure.
int LoopbackUdp(uint16_t *port);
// Sends one datagram to 127.0.0.1:port from a throw-away socket; false on failure.
bool SendUdp(uint16_t port, const std::string &data);
// A loopback TCP port on which nothing listens right now.
uint16_t ClosedTcpPort();
// The number the kernel would give to the next descriptor opened now.
int NextFreeFd();
// Polls cond every millisecond: true once it holds, false when timeout_ms passed first.
bool PollFor(const std::function<bool()> &cond, int timeout_ms);
// Bytes waiting to be read on fd, -1 on error.
int BytesPending(int fd);
// True while fd is an open descriptor.
bool FdOpen(int fd);

#endif

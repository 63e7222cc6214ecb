// The local service port: the UDP request/answer interface on 127.0.0.1:3558 through which
// programs on the box ask for the daemon's identity, the user's data and EPG address, a play
// authorisation or operator resource information, or tell the daemon to exit. Requests that
// need the operator's servers run synchronously through the session on the worker that read
// the datagram.
//
// Lock order: rescs before any lock of the session.
#ifndef QUELM_DAEMON_AUTH_AUTH_SERV_H
#define QUELM_DAEMON_AUTH_AUTH_SERV_H

#include <netinet/in.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "base/adif/byteiter.h"
#include "base/adif/frame.h"
#include "base/adif/mthread.h"
#include "daemon/auth/auth_mgmt.h"

// Command ids of the requests.
enum : uint32_t {
    SERV_CMD_MODULE_INFO = 1,
    SERV_CMD_USER_INFO = 2,
    SERV_CMD_PLAY_AUTH = 3,
    SERV_CMD_MODULE_EXIT = 4,
    SERV_CMD_RES_QUERY = 5,
};

// Marks an answer of either local port: the answer's command is the request's id with it.
constexpr uint32_t LOCAL_RESP_FLAG = 0x80000000u;
// The longest datagram the local ports read into their stack buffer and send.
constexpr int32_t LOCAL_UDP_MAX = 1472;

constexpr int32_t SERV_REQ_HEADER_LEN = 14;  // length, command, sequence, version

struct auth_serv {
    void *listen_dev;        // the bound UDP socket; set at the build
    in_addr_t peer_ip;       // sender of the last accepted datagram, network order; guarded
                             // by rescs
    uint16_t peer_port;      // its port, host order; guarded by rescs
    CRITICAL_SECTION rescs;  // serialises reading and handling, session calls included
    FRAME_PTR resfrm;        // the datagram being handled; guarded by rescs
    AuthMgmt *mgmt;          // the management context; set at the build
};
using AuthServ = struct auth_serv;

// New port bound to 127.0.0.1 on mgmt's local_serv_port and registered with the engine;
// null for a null context, on allocation failure or when the port cannot be bound. Main
// thread, while the context is built.
AuthServ *auth_serv_init(AuthMgmt *mgmt);
// Removes the device, waits for callbacks still running and releases the record; 0, -1 for
// null. Main thread, during teardown (the clean tag set).
int32_t auth_serv_clean(AuthServ *serv);
// Event callback of the socket; vmgmt is the context. Worker threads.
int32_t auth_serv_pump(void *vmgmt, void *vobj, int32_t event, int32_t fdtype);
// Reads and handles one datagram: 0 when one was accepted, the read result when nothing was
// read, -100 for a runt, -200 for a foreign sender; -1 null, -2 no context, -3 no device.
// Worker threads.
int32_t auth_serv_recv(AuthServ *serv);
// Handles the datagram held in resfrm and answers its sender; 0 or a negative code (-1 null,
// -2 no context, -3 no session, -4 no device, -103 length field, -104 short send, -105
// unknown command, -106 body too long for its field). Called with rescs held.
int32_t auth_serv_decode(AuthServ *serv);

// Shared by both local ports (this one and the play statistics port).

// One datagram taken off a local port's socket: into the stack area when it fits, else into
// a heap area of its size, released with it.
struct LocalDatagram {
    uint8_t area[LOCAL_UDP_MAX];
    uint8_t *heap = nullptr;  // tracked allocation, or null
    uint8_t *data = area;     // where the datagram lies
    ssize_t len = 0;          // the recvfrom result
    struct sockaddr_in from = {};
    LocalDatagram() = default;
    LocalDatagram(const LocalDatagram &) = delete;
    LocalDatagram &operator=(const LocalDatagram &) = delete;
    ~LocalDatagram();
};

// Makes the lock and the 1,024-byte datagram frame of a port's record; false (nothing left
// made) when the frame cannot be had. Main thread, while the context is built.
bool local_port_parts(CRITICAL_SECTION *rescs, FRAME_PTR *resfrm);
// Removes the device (when given), waits until no callback counted in busy runs (at most
// wait_ms milliseconds), then deletes the lock and the frame. Main thread, during teardown.
void local_port_release(void *listen_dev, const std::atomic<int32_t> *busy, int32_t wait_ms,
                        CRITICAL_SECTION *rescs, FRAME_PTR *resfrm);

// Reads one datagram (one recvfrom, flags 0) of the non-blocking socket fd into dg, whole
// whatever its size; the recvfrom result, -1 when nothing is queued. Any thread, under the
// port's rescs: the size asked for first is that of the datagram at the head of the queue.
int64_t local_udp_read(int fd, LocalDatagram *dg);

// What a port makes of a datagram it read.
enum LocalCheck : int32_t {
    LOCAL_RUNT,     // shorter than the port's header
    LOCAL_FOREIGN,  // from another address than 127.0.0.1 (the context's localhost)
    LOCAL_TAKEN,    // to be handled
};
// Sorts the datagram in dg (at least 1 byte) and logs it as written by func at line: a runt
// "udp recv from %s:%d, invalid data length(%ld).", a foreign one "udp recv from illegal
// remote host: %s:%d, data length(%ld)." (both error with a dump, log cache error), else
// "udp recv from %s:%d, data length(%ld)." (debug with a dump, trace). Any thread.
LocalCheck local_udp_check(const AuthMgmt *mgmt, const char *func, int32_t line,
                           const LocalDatagram &dg, int32_t header_len);
// Logs the formatted message to the application log at level with a dump of len bytes of
// data, and to the context's log cache at loginfo_level, as written by func at line. Any
// thread.
void local_log_dump(const AuthMgmt *mgmt, int32_t level, int32_t loginfo_level, const char *func,
                    int32_t line, const uint8_t *data, int64_t len, const char *fmt, ...)
    __attribute__((format(printf, 8, 9)));
// Sends len bytes of data on fd to ip:port (network order, host order) with one sendto and
// logs it ("udp send to", and "sendto return" when it fell short); the sendto result. Any
// thread.
int32_t local_udp_send(const AuthMgmt *mgmt, const char *func, int32_t line, int fd, in_addr_t ip,
                       uint16_t port, const uint8_t *data, int32_t len);
// The dotted text of ip (network order) in text (size bytes); text. Any thread.
const char *local_addr_text(in_addr_t ip, char *text, size_t size);
// Binds it to buf (LOCAL_UDP_MAX bytes, zeroed first) and writes the answer header of a
// request: length 0, command + LOCAL_RESP_FLAG, sequence, version 1. Any thread.
void local_answer_begin(ByteIter *it, uint8_t *buf, uint32_t command, uint32_t sequence);
// Writes the number of bytes written so far into the length field; that number. Any thread.
int32_t local_answer_end(ByteIter *it);

// Marks one callback of a local port as running for its life, so that the port's teardown
// can wait until none runs. Any thread.
class LocalBusyMark {
  public:
    explicit LocalBusyMark(std::atomic<int32_t> *busy) : busy_(busy) { busy_->fetch_add(1); }
    ~LocalBusyMark() { busy_->fetch_sub(1); }
    LocalBusyMark(const LocalBusyMark &) = delete;
    LocalBusyMark &operator=(const LocalBusyMark &) = delete;

  private:
    std::atomic<int32_t> *busy_;
};

#define LOCAL_LOG_DUMP(mgmt, level, loginfo_level, data, len, ...) \
    local_log_dump((mgmt), (level), (loginfo_level), __func__, __LINE__, (data), (len), __VA_ARGS__)
#define LOCAL_UDP_CHECK(mgmt, dg, header_len) \
    local_udp_check((mgmt), __func__, __LINE__, (dg), (header_len))
#define LOCAL_UDP_SEND(mgmt, fd, ip, port, data, len) \
    local_udp_send((mgmt), __func__, __LINE__, (fd), (ip), (port), (data), (len))

#endif

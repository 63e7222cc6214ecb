// Pieces shared by the fuzz targets: a check that reports and aborts (libFuzzer then keeps
// the input as a crash artifact), a reader that takes values from the front of the fuzzer's
// bytes, an in-memory file for the readers that take a file name, the lines of a file as
// fgets reads them, big-endian fields, and a management context in this process for the
// targets of the local UDP ports.
#ifndef QUELM_FUZZ_FUZZ_UTIL_H
#define QUELM_FUZZ_FUZZ_UTIL_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sanitizer/common_interface_defs.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/adif/bmempool.h"
#include "base/adif/mthread.h"
#include "base/adif/stack.h"
#include "base/eprobe/probe.h"
#include "base/eprobe/rac_core.h"
#include "daemon/auth/auth_loginfo.h"
#include "daemon/auth/auth_mgmt.h"
#include "daemon/auth/auth_sess.h"

// The message goes through the sanitizer's report channel, which stays open when libFuzzer
// closes the target's stderr (-close_fd_mask=2) to silence the code under test.
[[noreturn]] inline void fuzz_fail(const char *file, int line, const char *what) {
    char msg[512];
    snprintf(msg, sizeof msg, "fuzz check failed: %s:%d: %s", file, line, what);
    __sanitizer_report_error_summary(msg);
    abort();
}

#define FUZZ_CHECK(cond) ((cond) ? (void)0 : fuzz_fail(__FILE__, __LINE__, #cond))

// Takes values from the front of the input in order; past its end every value is 0 and
// every run empty, so any input is a complete program.
class ByteSource {
  public:
    ByteSource(const uint8_t *data, size_t size) : data_(data), size_(size) {}

    bool empty() const { return pos_ >= size_; }
    size_t left() const { return size_ - pos_; }

    uint8_t u8() { return pos_ < size_ ? data_[pos_++] : 0; }
    uint16_t u16() {
        uint16_t hi = u8();
        return static_cast<uint16_t>(hi << 8 | u8());
    }
    uint32_t u32() {
        uint32_t hi = u16();
        return hi << 16 | u16();
    }
    uint64_t u64() {
        uint64_t hi = u32();
        return hi << 32 | u32();
    }

    // Up to n bytes (fewer at the end of the input); the pointer stays valid with the input.
    const uint8_t *take(size_t n, size_t *got) {
        *got = n < left() ? n : left();
        const uint8_t *p = data_ + pos_;
        pos_ += *got;
        return p;
    }
    // A run whose length is the next byte.
    std::string str8() {
        size_t n = 0;
        const uint8_t *p = take(u8(), &n);
        return std::string(reinterpret_cast<const char *>(p), n);
    }
    // A run whose length is the next two bytes.
    std::string str16() {
        size_t n = 0;
        const uint8_t *p = take(u16(), &n);
        return std::string(reinterpret_cast<const char *>(p), n);
    }
    // Everything not read yet.
    std::string rest() {
        size_t n = 0;
        const uint8_t *p = take(left(), &n);
        return std::string(reinterpret_cast<const char *>(p), n);
    }

  private:
    const uint8_t *data_;
    size_t size_;
    size_t pos_ = 0;
};

// An anonymous in-memory file reachable by name ("/proc/self/fd/N"): the readers under test
// open it themselves, and nothing is left on disk.
class MemFile {
  public:
    explicit MemFile(const char *name) {
        fd_ = memfd_create(name, 0);
        if (fd_ < 0) {
            perror("memfd_create");
            abort();
        }
        snprintf(path_, sizeof path_, "/proc/self/fd/%d", fd_);
    }
    MemFile(const MemFile &) = delete;
    MemFile &operator=(const MemFile &) = delete;
    ~MemFile() { close(fd_); }

    const char *path() const { return path_; }

    // Replaces the whole content.
    void write(const void *data, size_t n) {
        if (ftruncate(fd_, 0) != 0) {
            abort();
        }
        const auto *p = static_cast<const uint8_t *>(data);
        size_t done = 0;
        while (done < n) {
            ssize_t w = pwrite(fd_, p + done, n - done, static_cast<off_t>(done));
            if (w <= 0) {
                abort();
            }
            done += static_cast<size_t>(w);
        }
    }

    // The whole content.
    std::string read() const {
        std::string out;
        char buf[4096];
        off_t at = 0;
        for (;;) {
            ssize_t r = pread(fd_, buf, sizeof buf, at);
            if (r <= 0) {
                break;
            }
            out.append(buf, static_cast<size_t>(r));
            at += r;
        }
        return out;
    }

  private:
    int fd_ = -1;
    char path_[32] = {};
};

// The lines of a file as fgets reads them with a buffer of max_chars + 1 bytes: each piece
// ends after a line feed or after max_chars characters, and counts only up to its first NUL
// byte, as the reader then sees a C string.
inline std::vector<std::string> fgets_lines(const std::string &file, size_t max_chars) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < file.size()) {
        size_t end = at;
        while (end < file.size() && end - at < max_chars) {
            if (file[end++] == '\n') {
                break;
            }
        }
        std::string piece = file.substr(at, end - at);
        lines.push_back(piece.substr(0, piece.find('\0')));
        at = end;
    }
    return lines;
}

// Big-endian fields, as every wire format of the daemon carries them.
inline uint16_t fuzz_be16(const uint8_t *p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}
inline uint32_t fuzz_be32(const uint8_t *p) {
    return static_cast<uint32_t>(fuzz_be16(p)) << 16 | fuzz_be16(p + 2);
}
inline void fuzz_put16(std::string *s, uint16_t v) {
    s->push_back(static_cast<char>(v >> 8));
    s->push_back(static_cast<char>(v));
}
inline void fuzz_put32(std::string *s, uint32_t v) {
    fuzz_put16(s, static_cast<uint16_t>(v >> 16));
    fuzz_put16(s, static_cast<uint16_t>(v));
}
inline void fuzz_put64(std::string *s, uint64_t v) {
    fuzz_put32(s, static_cast<uint32_t>(v >> 32));
    fuzz_put32(s, static_cast<uint32_t>(v));
}
// The n-byte big-endian field (n at most 8) at off of a text; 0 when the text is too short
// for it.
inline uint64_t fuzz_be_at(const std::string &s, size_t off, size_t n) {
    if (s.size() < off + n) {
        return 0;
    }
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) {
        v = v << 8 | static_cast<uint8_t>(s[off + i]);
    }
    return v;
}
inline uint32_t fuzz_be32_at(const std::string &s, size_t off) {
    return static_cast<uint32_t>(fuzz_be_at(s, off, 4));
}
inline uint16_t fuzz_be16_at(const std::string &s, size_t off) {
    return static_cast<uint16_t>(fuzz_be_at(s, off, 2));
}

// A datagram for a local port taken from the input: raw bytes (length u16, bytes).
inline std::string fuzz_raw_datagram(ByteSource *in) {
    size_t got = 0;
    const uint8_t *p = in->take(in->u16(), &got);
    return std::string(reinterpret_cast<const char *>(p), got);
}

// A request of a local port around a body from the input: [length u32 when fake_length],
// sequence u32, version u16, [stamp u32 when with_stamp: the play statistics port's header],
// body length u16, body. Its length field is the true length unless fake_length.
inline std::string fuzz_local_request(ByteSource *in, uint32_t command, bool fake_length,
                                      bool with_stamp) {
    uint32_t length = fake_length ? in->u32() : 0;
    std::string head;
    fuzz_put32(&head, command);
    fuzz_put32(&head, in->u32());  // sequence
    fuzz_put16(&head, in->u16());  // version
    if (with_stamp) {
        fuzz_put32(&head, in->u32());
    }
    size_t got = 0;
    const uint8_t *body = in->take(in->u16(), &got);
    std::string d;
    fuzz_put32(&d, fake_length ? length : static_cast<uint32_t>(4 + head.size() + got));
    d += head;
    d.append(reinterpret_cast<const char *>(body), got);
    return d;
}

// A management context for the local UDP ports, built once by a target:
// - an engine core whose one worker is never started, so that the target is the only reader
//   of a port's socket: it sends a datagram, calls the port's event callback itself, and the
//   datagrams are handled one at a time in the order they were sent;
// - a log cache whose uploads go to a socket of this context, emptied after every input;
// - a session whose current server is a loopback TCP port bound here on which nothing
//   listens, so that every exchange is refused at once: no waits, nothing leaves the host;
// - two client sockets, on 127.0.0.1 (an application of the box) and on 127.0.0.2 (any
//   other sender).
// The port's module is made by the target. Nothing is ever torn down: the process ends.
class FuzzPorts {
  public:
    FuzzPorts() {
        clear_clean_tag();
        mgmt_ = new AuthMgmt();
        mgmt_->pcore = probe_init(5, 1, 3, 600, 0);
        require(mgmt_->pcore != nullptr, "engine core");
        mgmt_->localhost = inet_addr("127.0.0.1");
        mgmt_->local_serv_port = 0;  // the kernel picks the ports' ports
        mgmt_->local_stat_port = 0;
        mgmt_->oemid = 999;
        mgmt_->version = 11;
        mgmt_->buildtime = 1357636551;
        mgmt_->alive_tcp = 1;
        const uint8_t mac[6] = {0x02, 0x11, 0xAA, 0xBB, 0xCC, 0xDD};
        memcpy(mgmt_->hid, mac, sizeof(mac));
        memcpy(mgmt_->mac, mac, sizeof(mac));
        snprintf(mgmt_->hid_str, sizeof(mgmt_->hid_str), "0211AABBCCDD");
        snprintf(mgmt_->localip, sizeof(mgmt_->localip), "127.0.0.1");
        mgmt_->lip = inet_addr("127.0.0.1");
        snprintf(mgmt_->log_server, sizeof(mgmt_->log_server), "127.0.0.1");
        snprintf(mgmt_->log_des_key, sizeof(mgmt_->log_des_key), "FuzzKey1");

        uint16_t upload_port = 0;
        uploads_ = udp_socket("127.0.0.1", &upload_port);
        int big = 4 << 20;
        setsockopt(uploads_, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
        mgmt_->logcache = logcache_init(mgmt_);
        require(mgmt_->logcache != nullptr, "log cache");
        mgmt_->logcache->logserver_port = upload_port;

        // Bound but not listening: a connection attempt is answered with a reset at once.
        refuser_ = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in sa = loopback(0);
        socklen_t len = sizeof(sa);
        require(refuser_ >= 0 &&
                    bind(refuser_, reinterpret_cast<struct sockaddr *>(&sa), sizeof(sa)) == 0 &&
                    getsockname(refuser_, reinterpret_cast<struct sockaddr *>(&sa), &len) == 0,
                "refusing TCP port");
        mgmt_->sess = auth_sess_init(mgmt_);
        require(mgmt_->sess != nullptr, "session");
        {
            AuthSess *sess = mgmt_->sess;
            CsGuard g(&sess->probecs);
            sess->server_ip = inet_addr("127.0.0.1");
            snprintf(sess->server_name, sizeof(sess->server_name), "127.0.0.1");
            sess->server_tcp_port = ntohs(sa.sin_port);
            sess->server_udp_port = ntohs(sa.sin_port);
            sess->server_type = 1;
        }

        client_[0] = udp_socket("127.0.0.1", &client_port_[0]);
        client_[1] = udp_socket("127.0.0.2", &client_port_[1]);
    }
    FuzzPorts(const FuzzPorts &) = delete;
    FuzzPorts &operator=(const FuzzPorts &) = delete;

    AuthMgmt *mgmt() const { return mgmt_; }
    in_addr_t client_ip(bool foreign) const {
        return inet_addr(foreign ? "127.0.0.2" : "127.0.0.1");
    }
    uint16_t client_port(bool foreign) const { return client_port_[foreign ? 1 : 0]; }

    // Sends d from a client to 127.0.0.1:port and waits until the port's socket port_fd
    // holds a datagram; aborts when none arrives within a second.
    void deliver(bool foreign, uint16_t port, int port_fd, const std::string &d) {
        struct sockaddr_in to = loopback(port);
        ssize_t n = sendto(client_[foreign ? 1 : 0], d.data(), d.size(), 0,
                           reinterpret_cast<struct sockaddr *>(&to), sizeof(to));
        require(n == static_cast<ssize_t>(d.size()), "sendto to the port");
        struct pollfd p = {port_fd, POLLIN, 0};
        require(poll(&p, 1, 1000) == 1, "datagram on the port's socket");
    }

    // The datagrams waiting on a client's socket; with wait_first, the first one may take up
    // to 2 s to arrive.
    std::vector<std::string> answers(bool foreign, bool wait_first) {
        int fd = client_[foreign ? 1 : 0];
        std::vector<std::string> got;
        if (wait_first) {
            struct pollfd p = {fd, POLLIN, 0};
            poll(&p, 1, 2000);
        }
        char buf[65536];
        for (;;) {
            ssize_t n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
            if (n < 0) {
                return got;
            }
            got.emplace_back(buf, static_cast<size_t>(n));
        }
    }

    // Reads away the log uploads received so far; their number.
    int drain_uploads() {
        char buf[2048];
        int n = 0;
        while (recv(uploads_, buf, sizeof(buf), MSG_DONTWAIT) >= 0) {
            ++n;
        }
        return n;
    }

    // What the engine and the log cache hold, to see that nothing grows with the inputs.
    int32_t free_timers() const {
        RacLock lock(mgmt_->pcore->timer_mutex);
        return mgmt_->pcore->free_timer_n;
    }
    uint32_t free_operates() const {
        RacLock lock(mgmt_->pcore->operates_mutex);
        return mgmt_->pcore->operates_free_n;
    }
    int32_t free_devices() const {
        RacLock lock(mgmt_->pcore->connection_mutex);
        return mgmt_->pcore->free_connection_n;
    }
    int32_t cached_lines() const {
        LogCache *cache = mgmt_->logcache;
        CsGuard g(&cache->logcs);
        return sk_num(cache->log_stack);
    }
    int32_t pool_units() const {
        int32_t allocated = 0;
        getProfile(mgmt_->logcache->log_pool, &allocated, nullptr, nullptr);
        return allocated;
    }

    // Takes the engine's free slots as they must stay from input to input; called once every
    // module that takes slots at its start is made. The log cache's upload socket, made at
    // the first error line, is made here first.
    void keep_baseline() {
        log_info(mgmt_->logcache, LOGINFO_ERROR, __func__, __LINE__, "fuzz context ready.");
        drain_uploads();
        timers_ = free_timers();
        operates_ = free_operates();
        devices_ = free_devices();
    }
    // Nothing of the engine or the log cache grew: timers_running timers taken since the
    // baseline (a watchdog left running), no operation queued, no device made, at most the
    // cache's 256 lines and the units its pool adds in one step (256).
    void check_flat(int32_t timers_running) const {
        FUZZ_CHECK(free_timers() == timers_ - timers_running);
        FUZZ_CHECK(free_operates() == operates_);
        FUZZ_CHECK(free_devices() == devices_);
        FUZZ_CHECK(cached_lines() <= static_cast<int32_t>(LOGCACHE_MAX_LINES));
        FUZZ_CHECK(pool_units() <= 2 * static_cast<int32_t>(LOGCACHE_MAX_LINES));
    }

  private:
    static void require(bool ok, const char *what) {
        if (!ok) {
            fuzz_fail(__FILE__, __LINE__, what);
        }
    }
    static struct sockaddr_in loopback(uint16_t port) {
        struct sockaddr_in sa = {};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sa.sin_port = htons(port);
        return sa;
    }
    // A non-blocking UDP socket bound to ip on a port the kernel picks.
    static int udp_socket(const char *ip, uint16_t *port) {
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        struct sockaddr_in sa = loopback(0);
        sa.sin_addr.s_addr = inet_addr(ip);
        socklen_t len = sizeof(sa);
        require(fd >= 0 && bind(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof(sa)) == 0 &&
                    getsockname(fd, reinterpret_cast<struct sockaddr *>(&sa), &len) == 0,
                ip);
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        *port = ntohs(sa.sin_port);
        return fd;
    }

    AuthMgmt *mgmt_ = nullptr;
    int uploads_ = -1;
    int refuser_ = -1;
    int client_[2] = {-1, -1};
    uint16_t client_port_[2] = {0, 0};
    int32_t timers_ = 0;
    uint32_t operates_ = 0;
    int32_t devices_ = 0;
};

#endif

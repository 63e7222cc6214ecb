// Load clients for full-daemon tests: a crowd of TCP connections to the local HTTP API held
// open at once, a UDP flood sender that counts the answers it gets back, and readers of a
// process's figures (descriptors, resident memory, CPU time, descriptor limit) and of the
// kernel's UDP counters of a namespace. Each object belongs to the thread that made it.
#ifndef QUELM_TESTS_SUPPORT_LOAD_CLIENTS_H
#define QUELM_TESTS_SUPPORT_LOAD_CLIENTS_H

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/http_server.h"
#include "tests/support/netns.h"

// Host pid of the namespace process whose pid inside is ns_pid, -1 when none.
pid_t HostPidOf(const NetnsHost &host, pid_t ns_pid);

// What the kernel says about a process at one moment.
struct ProcFigures {
    bool ok = false;     // false when the process could not be read
    int fds = 0;         // open descriptors
    int max_fd = -1;     // highest open descriptor
    long rss_kb = 0;     // resident memory
    long vm_kb = 0;      // virtual memory
    int threads = 0;     // threads
    double cpu_s = 0.0;  // user + system CPU time so far
    std::string state;   // the State line of /proc/PID/status
};
ProcFigures ReadProcFigures(pid_t host_pid);
// "fds=N max_fd=N rss=N kB cpu=N s threads=N", for reports.
std::string FiguresText(const ProcFigures &f);

// Reads a process's descriptor limit; false when it cannot.
bool GetFdLimit(pid_t host_pid, rlim_t *soft, rlim_t *hard);
// Sets a running process's soft descriptor limit (the hard one rises with it when lower);
// false when the kernel refuses.
bool SetFdLimit(pid_t host_pid, rlim_t soft);
// Raises this process's own soft limit (and the hard one where it is lower) to at least
// want descriptors; false when that is not allowed.
bool RaiseOwnFdLimit(rlim_t want);

// The kernel's UDP counters of the network namespace a process runs in (the "Udp:" line of
// /proc/PID/net/snmp).
struct UdpCounters {
    bool ok = false;
    uint64_t in_datagrams = 0;
    uint64_t no_ports = 0;
    uint64_t in_errors = 0;
    uint64_t out_datagrams = 0;
    uint64_t rcvbuf_errors = 0;
    uint64_t sndbuf_errors = 0;
};
UdpCounters ReadUdpCounters(pid_t host_pid);
// Datagrams the kernel dropped at the sockets bound to local port (the "drops" column of
// /proc/PID/net/udp, summed), -1 when no such socket is listed.
int64_t UdpSocketDrops(pid_t host_pid, uint16_t port);
// The same for the socket bound to local address:port exactly (a client socket).
int64_t UdpSocketDropsAt(pid_t host_pid, const std::string &address, uint16_t port);
// Bytes waiting in the receive queues of the sockets bound to local port (the "rx_queue"
// column), -1 when no such socket is listed.
int64_t UdpSocketQueued(pid_t host_pid, uint16_t port);
// The kernel's default receive buffer of a socket (net.core.rmem_default), 0 when unknown.
int64_t UdpDefaultReceiveBuffer();

// Counts texts in a growing file (a daemon's standard output), reading only what was added
// since the last look, so that a log of any size is never held in memory. A text may span
// two reads.
class FileCounter {
  public:
    FileCounter(const std::string &path, std::vector<std::string> texts);
    ~FileCounter();
    FileCounter(const FileCounter &) = delete;
    FileCounter &operator=(const FileCounter &) = delete;

    bool ok() const { return fd_ >= 0; }
    // Reads what was added; the occurrences of each text so far, in the order given.
    const std::vector<int64_t> &Update();
    int64_t bytes() const { return bytes_; }  // read so far

  private:
    int fd_ = -1;
    std::vector<std::string> texts_;
    std::vector<int64_t> counts_;
    std::string carry_;  // the end of the last read, where a text may begin
    size_t keep_ = 0;    // longest text - 1
    int64_t bytes_ = 0;
};

// Many TCP connections to 127.0.0.1:port inside a namespace, held open together. The peer
// of a connection may close it at once (refusal) or keep it; Tally tells which.
class HttpCrowd {
  public:
    HttpCrowd(NetnsHost *host, uint16_t port);
    ~HttpCrowd();
    HttpCrowd(const HttpCrowd &) = delete;
    HttpCrowd &operator=(const HttpCrowd &) = delete;

    // Opens n more connections one after another, each given connect_ms to complete; the
    // number whose connect completed. One that did not complete in time stays pending.
    int Open(int n, int connect_ms);

    struct Tally {
        int open = 0;     // connected, no end of stream seen
        int closed = 0;   // connected, then closed or reset by the peer
        int pending = 0;  // connect still in progress
        int failed = 0;   // connect failed or no socket could be made
    };
    // Looks at every connection without waiting: reads and discards any data, notes end of
    // stream and resets.
    Tally Check();

    // Sends request on every open connection, then reads one answer on each, all at once,
    // within timeout_ms. Answers are in connection order; a connection that was not open,
    // or whose answer did not complete, gives complete = false.
    std::vector<HttpAnswer> AskAll(const std::string &request, int timeout_ms);

    // Closes every connection (abortively with linger 0 when reset is set, so the peer
    // sees a reset instead of an end of stream).
    void CloseAll(bool reset = false);
    size_t size() const { return conns_.size(); }

  private:
    enum class State { kPending, kOpen, kClosed, kFailed };
    struct Conn {
        int fd = -1;
        State state = State::kFailed;
        std::string in;  // bytes received and not yet given out
    };
    void Settle(Conn *c);

    NetnsHost *host_;
    uint16_t port_;
    std::vector<Conn> conns_;
};

// Splits one HTTP response off the front of data: complete when the head and the body its
// Content-Length announces are there (then *used is the bytes it took).
HttpAnswer ParseHttpAnswer(const std::string &data, size_t *used);

// A UDP flood: every datagram of a list sent as fast as a socket can send them to
// 127.0.0.1:port inside a namespace, while a second thread reads what comes back.
struct FloodDatagram {
    std::string data;
    // The answer this datagram must get, "" when it must get none. Answers are matched by
    // their sequence field (offset 8), which must be unique among the answered datagrams;
    // bytes from mask_from to mask_to (exclusive) are not compared (a time stamp).
    std::string answer;
    size_t mask_from = 0;
    size_t mask_to = 0;
};

struct FloodResult {
    bool ok = false;                  // the sockets could be made
    uint64_t sent = 0;                // datagrams the socket took
    uint64_t send_failures = 0;       // sends refused (full buffer after retries)
    uint64_t expected_answers = 0;    // datagrams that must be answered
    uint64_t answered = 0;            // of those, answered correctly
    uint64_t wrong = 0;               // answers that did not match their datagram
    uint64_t unexpected = 0;          // answers to no answered datagram, or twice
    std::vector<std::string> faults;  // the first few wrong or unexpected answers
    double send_seconds = 0.0;        // time to send them all
    double total_seconds = 0.0;       // until the last answer (or the quiet wait ended)
    uint16_t client_port = 0;         // port of the sending socket
    int64_t client_drops = 0;         // drops at the sending socket, read at the end
};

struct FloodOptions {
    // 0 sends as fast as the socket takes them. Otherwise the sender looks at the receive
    // queue of the socket bound to the port every few datagrams and waits while it holds
    // more than this many bytes, so that the kernel has room for every datagram.
    int64_t max_queued = 0;
    // How long the reader waits for more answers once everything is sent and the receiver's
    // queue is empty.
    std::chrono::milliseconds quiet = std::chrono::seconds(2);
};

// Sends every datagram, then waits until every expected answer came, or nothing came for
// the quiet time while the receiver's queue was empty. host_pid (any process of the namespace)
// reads the sockets' counters.
FloodResult RunFlood(NetnsHost *host, pid_t host_pid, uint16_t port,
                     const std::vector<FloodDatagram> &datagrams,
                     const FloodOptions &options = FloodOptions());

#endif

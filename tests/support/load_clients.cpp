/*
 * Puts TCP and UDP load on a server through sockets obtained from a NetnsHost, and reads from
 * /proc what the kernel records about the process and its network namespace. HttpCrowd keeps many
 * non-blocking connections at once; Settle moves each one through its states and gathers its
 * input, and the other methods act on what it finds. RunFlood sends from the calling thread while
 * a second thread checks the answers, and both consult the receiver's queue figures from /proc,
 * one to pace itself and one to know when to stop. FileCounter follows a growing file and counts
 * texts in what was added.
 */
#include "tests/support/load_clients.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <unordered_map>

#include "tests/support/local_ports.h"

namespace {

using Clock = std::chrono::steady_clock;

// Reads to the end of the stream, since files under /proc report a size of 0. One that cannot be
// opened gives an empty text, which the parsers below treat as missing values.
std::string ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

// The number after "Key:" in a /proc status text, -1 when missing.
long StatusValue(const std::string &status, const std::string &key) {
    // The line break in front keeps a key from matching the tail of a longer name. It also hides a
    // key on the very first line, unless the caller puts a break before the text.
    size_t at = status.find("\n" + key + ":");
    if (at == std::string::npos) {
        return -1;
    }
    // Skips the break, the key and the colon: for "\nVmRSS:\t 1234 kB" that is 5 + 2 = 7
    // characters, after which atol passes over the blanks and stops at " kB", giving 1234.
    return atol(status.c_str() + at + key.size() + 2);
}

std::string StatusText(const std::string &status, const std::string &key) {
    size_t at = status.find("\n" + key + ":");
    if (at == std::string::npos) {
        return "";
    }
    at += key.size() + 2;
    while (at < status.size() && (status[at] == '\t' || status[at] == ' ')) {
        ++at;
    }
    // On a last line without a line break, find gives npos and the substring runs to the end of
    // the text.
    return status.substr(at, status.find('\n', at) - at);
}

// Less than a whole millisecond counts as 0, which AskAll takes as time being up.
int RemainingMs(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

void SetNonBlocking(int fd) {
    int flags = fcntl(fd, F_GETFL, 0);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Rows of /proc/PID/net/udp: local address (as the kernel prints it), local port, drops.
struct UdpRow {
    uint32_t address = 0;
    uint16_t port = 0;
    // Receive memory in use by the socket, in bytes, not a number of datagrams.
    int64_t rx_queue = 0;
    int64_t drops = 0;
};

std::vector<UdpRow> UdpRows(pid_t host_pid) {
    std::vector<UdpRow> rows;
    // This path lists the IPv4 UDP sockets of the whole network namespace the process lives in,
    // including those of other processes there.
    std::istringstream in(ReadFile("/proc/" + std::to_string(host_pid) + "/net/udp"));
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::vector<std::string> cols;
        for (std::string c; f >> c;) {
            cols.push_back(c);
        }
        // A full row has 13 columns; the local address is column 1, the queues column 4 and the
        // drops the last, counting from 0.
        if (cols.size() < 13) {
            continue;
        }
        const std::string &local = cols[1];
        size_t colon = local.find(':');
        if (colon == std::string::npos) {
            continue;
        }
        UdpRow r;
        // The address is the raw network-order word printed as a host-order number, so it
        // reads back as the s_addr value inet_addr gives.
        r.address = static_cast<uint32_t>(strtoul(local.substr(0, colon).c_str(), nullptr, 16));
        // The port is printed as an ordinary number, without the address's byte order: "1F90" is
        // 8080.
        r.port = static_cast<uint16_t>(strtoul(local.substr(colon + 1).c_str(), nullptr, 16));
        // "tx_queue:rx_queue", both in hexadecimal.
        const std::string &queues = cols[4];
        size_t q = queues.find(':');
        if (q != std::string::npos) {
            r.rx_queue = strtoll(queues.substr(q + 1).c_str(), nullptr, 16);
        }
        // Decimal, unlike the hexadecimal columns above.
        r.drops = atoll(cols.back().c_str());
        rows.push_back(r);
    }
    return rows;
}

// field summed over the sockets bound to local port, -1 when none is listed.
int64_t SumForPort(pid_t host_pid, uint16_t port, int64_t UdpRow::*field) {
    int64_t sum = -1;
    for (const UdpRow &r : UdpRows(host_pid)) {
        if (r.port == port) {
            // The first match replaces the -1 by 0 before adding, so sockets with 3 and 4 give 7,
            // and a result of 0 still means that a socket was found.
            sum = (sum < 0 ? 0 : sum) + r.*field;
        }
    }
    return sum;
}

}  // namespace

// Finds the host's number for a process known by its pid inside the namespace, by comparing that
// pid with each host process; -1 when none fits.
pid_t HostPidOf(const NetnsHost &host, pid_t ns_pid) {
    for (pid_t h : host.HostPids()) {
        std::string status = ReadFile("/proc/" + std::to_string(h) + "/status");
        std::string nspid = StatusText(status, "NSpid");
        // "NSpid: HOST ... INNERMOST": the last number is the pid inside.
        size_t last = nspid.find_last_of(" \t");
        // For "4711\t12" this takes "12". A single number means that there is no inner pid
        // namespace, and it is used as it is.
        std::string inner = last == std::string::npos ? nspid : nspid.substr(last + 1);
        // The text is empty when the process ended after it was listed; atoi would turn that into
        // pid 0.
        if (!inner.empty() && atoi(inner.c_str()) == ns_pid) {
            return h;
        }
    }
    return -1;
}

// Fills the figures one by one from a process that may be running, so they do not belong to one
// instant. ok is set at the very end: after an early return some fields may be filled while ok
// keeps its initial value.
ProcFigures ReadProcFigures(pid_t host_pid) {
    ProcFigures f;
    std::string base = "/proc/" + std::to_string(host_pid);
    DIR *dir = opendir((base + "/fd").c_str());
    if (dir == nullptr) {
        return f;
    }
    while (struct dirent *e = readdir(dir)) {
        // Passes over "." and ".."; the other entries are named by descriptor number.
        if (e->d_name[0] == '.') {
            continue;
        }
        ++f.fds;
        f.max_fd = std::max(f.max_fd, atoi(e->d_name));
    }
    closedir(dir);
    // The added line break lets the key search match the first line as well.
    std::string status = "\n" + ReadFile(base + "/status");
    f.rss_kb = StatusValue(status, "VmRSS");
    f.vm_kb = StatusValue(status, "VmSize");
    f.threads = static_cast<int>(StatusValue(status, "Threads"));
    f.state = StatusText(status, "State");
    std::string stat = ReadFile(base + "/stat");
    // The command name stands in brackets and may itself contain spaces and ')', so the last ')'
    // marks its end.
    size_t paren = stat.rfind(')');
    if (paren == std::string::npos) {
        return f;
    }
    // After the command: state is field 3, utime 14 and stime 15.
    std::istringstream rest(stat.substr(paren + 2));
    std::vector<std::string> fields;
    for (std::string x; rest >> x;) {
        fields.push_back(x);
    }
    // The list starts at field 3, so field n has index n - 3: utime is 11 and stime 12, which
    // takes at least 13 entries. With 100 ticks a second, 250 and 50 ticks make 3.0 s.
    if (fields.size() < 13) {
        return f;
    }
    double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    f.cpu_s = (atof(fields[11].c_str()) + atof(fields[12].c_str())) / ticks;
    f.ok = true;
    return f;
}

std::string FiguresText(const ProcFigures &f) {
    char text[160];
    snprintf(text, sizeof(text), "fds=%d max_fd=%d rss=%ld kB cpu=%.2f s threads=%d", f.fds,
             f.max_fd, f.rss_kb, f.cpu_s, f.threads);
    return text;
}

bool GetFdLimit(pid_t host_pid, rlim_t *soft, rlim_t *hard) {
    struct rlimit now = {};
    // With no new limit given, prlimit just reads the current one.
    if (prlimit(host_pid, RLIMIT_NOFILE, nullptr, &now) != 0) {
        return false;
    }
    if (soft != nullptr) {
        *soft = now.rlim_cur;
    }
    if (hard != nullptr) {
        *hard = now.rlim_max;
    }
    return true;
}

bool SetFdLimit(pid_t host_pid, rlim_t soft) {
    struct rlimit now = {};
    if (prlimit(host_pid, RLIMIT_NOFILE, nullptr, &now) != 0) {
        return false;
    }
    // The hard limit is raised when needed but not lowered, because getting it back would take
    // privilege. With a hard limit of 4096, asking for 100 sets 100/4096 and asking for 10000 sets
    // 10000/10000.
    struct rlimit want = {soft, std::max(now.rlim_max, soft)};
    return prlimit(host_pid, RLIMIT_NOFILE, &want, nullptr) == 0;
}

bool RaiseOwnFdLimit(rlim_t want) {
    struct rlimit now = {};
    if (getrlimit(RLIMIT_NOFILE, &now) != 0) {
        return false;
    }
    // A limit that is already high enough stays as it is, so this does not lower anything.
    if (now.rlim_cur >= want) {
        return true;
    }
    struct rlimit more = {want, std::max(now.rlim_max, want)};
    return setrlimit(RLIMIT_NOFILE, &more) == 0;
}

// Reads totals for the whole network namespace of the process, not for one socket; a caller who
// wants the effect of a test compares two readings.
UdpCounters ReadUdpCounters(pid_t host_pid) {
    UdpCounters u;
    std::istringstream in(ReadFile("/proc/" + std::to_string(host_pid) + "/net/snmp"));
    std::vector<std::string> names;
    std::vector<std::string> values;
    for (std::string line; std::getline(in, line);) {
        // The blank after the colon keeps the "UdpLite:" lines out.
        if (line.rfind("Udp: ", 0) != 0) {
            continue;
        }
        std::istringstream f(line.substr(5));
        std::vector<std::string> cols;
        for (std::string c; f >> c;) {
            cols.push_back(c);
        }
        (names.empty() ? names : values) = cols;
    }
    // The file has two such lines, first the column names and then the numbers, paired by
    // position; unequal lengths would pair them wrongly.
    if (names.empty() || names.size() != values.size()) {
        return u;
    }
    // Looked up by name, so the column order does not matter. A name the kernel does not list
    // reads as 0, with ok still true.
    std::map<std::string, uint64_t> v;
    for (size_t i = 0; i < names.size(); ++i) {
        v[names[i]] = strtoull(values[i].c_str(), nullptr, 10);
    }
    u.in_datagrams = v["InDatagrams"];
    u.no_ports = v["NoPorts"];
    u.in_errors = v["InErrors"];
    u.out_datagrams = v["OutDatagrams"];
    u.rcvbuf_errors = v["RcvbufErrors"];
    u.sndbuf_errors = v["SndbufErrors"];
    u.ok = true;
    return u;
}

int64_t UdpSocketDrops(pid_t host_pid, uint16_t port) {
    return SumForPort(host_pid, port, &UdpRow::drops);
}

int64_t UdpSocketDropsAt(pid_t host_pid, const std::string &address, uint16_t port) {
    // Compared as the raw s_addr word. A socket bound to the wildcard address has address 0 and
    // does not match a specific one.
    uint32_t want = inet_addr(address.c_str());
    for (const UdpRow &r : UdpRows(host_pid)) {
        if (r.port == port && r.address == want) {
            return r.drops;
        }
    }
    return -1;
}

int64_t UdpSocketQueued(pid_t host_pid, uint16_t port) {
    return SumForPort(host_pid, port, &UdpRow::rx_queue);
}

int64_t UdpDefaultReceiveBuffer() {
    return atoll(ReadFile("/proc/sys/net/core/rmem_default").c_str());
}

FileCounter::FileCounter(const std::string &path, std::vector<std::string> texts)
    : texts_(std::move(texts)), counts_(texts_.size(), 0) {
    // If this fails, Update reads nothing and the counts stay at 0.
    fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    for (const std::string &t : texts_) {
        // One byte less than the longest text is the longest piece that can begin a match without
        // completing it, and so all that must be carried between reads.
        keep_ = std::max(keep_, t.empty() ? 0 : t.size() - 1);
    }
}

FileCounter::~FileCounter() {
    if (fd_ >= 0) {
        close(fd_);
    }
}

// Adds what was appended to the file since the last call to the running totals and returns them
// all, in the order of the texts. The descriptor keeps the file position between calls, so nothing
// is read twice.
const std::vector<int64_t> &FileCounter::Update() {
    std::vector<char> chunk(1 << 20);
    ssize_t n;
    while (fd_ >= 0 && (n = read(fd_, chunk.data(), chunk.size())) > 0) {
        bytes_ += n;
        std::string area = carry_;
        area.append(chunk.data(), static_cast<size_t>(n));
        for (size_t i = 0; i < texts_.size(); ++i) {
            const std::string &t = texts_[i];
            if (t.empty()) {
                continue;
            }
            // Occurrences that lie wholly in the carried part were counted last time.
            size_t from = carry_.size() >= t.size() ? carry_.size() - t.size() + 1 : 0;
            // With 7 bytes carried and a text of 3, the search starts at 7 - 3 + 1 = 5: a match
            // there covers bytes 5 to 7, and byte 7 is new. A text longer than the carried part is
            // searched from 0.
            for (size_t at = area.find(t, from); at != std::string::npos;
                 at = area.find(t, at + t.size())) {
                ++counts_[i];
            }
        }
        // Keeps the tail, so that a text split between two reads or two calls is still found.
        carry_ = area.size() > keep_ ? area.substr(area.size() - keep_) : area;
    }
    return counts_;
}

HttpCrowd::HttpCrowd(NetnsHost *host, uint16_t port) : host_(host), port_(port) {}

HttpCrowd::~HttpCrowd() {
    CloseAll();
}

// Opens n connections one after another and returns how many completed the handshake. Each may
// wait up to connect_ms, so 100 unanswered ones at 50 ms take about 5 s. Those still pending are
// kept and may complete in a later Settle.
int HttpCrowd::Open(int n, int connect_ms) {
    int completed = 0;
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port_);
    for (int i = 0; i < n; ++i) {
        Conn c;
        c.fd = host_->Socket(AF_INET, SOCK_STREAM);
        if (c.fd < 0) {
            // Recorded even without a socket, so that conns_ grows by n and AskAll's answers keep
            // their positions.
            conns_.push_back(c);
            continue;
        }
        SetNonBlocking(c.fd);
        if (connect(c.fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof(sa)) == 0) {
            c.state = State::kOpen;
        } else if (errno == EINPROGRESS) {
            c.state = State::kPending;
            struct pollfd pf = {c.fd, POLLOUT, 0};
            if (poll(&pf, 1, connect_ms) > 0) {
                Settle(&c);
            }
        }
        // A closed connection counts too: the peer may accept and close before Settle has looked.
        completed += c.state == State::kOpen || c.state == State::kClosed ? 1 : 0;
        conns_.push_back(std::move(c));
    }
    return completed;
}

// Brings one connection up to date without waiting. A pending one that has just opened goes
// straight on to the reading loop, so data or a close that is already there shows in the same
// call.
void HttpCrowd::Settle(Conn *c) {
    if (c->state == State::kPending) {
        struct pollfd pf = {c->fd, POLLOUT, 0};
        if (poll(&pf, 1, 0) <= 0) {
            return;
        }
        // Being writable tells that the connection attempt is over, not how it ended; SO_ERROR
        // tells which.
        int err = 0;
        socklen_t len = sizeof(err);
        getsockopt(c->fd, SOL_SOCKET, SO_ERROR, &err, &len);
        c->state = err == 0 ? State::kOpen : State::kFailed;
    }
    while (c->state == State::kOpen) {
        char buf[16384];
        ssize_t n = recv(c->fd, buf, sizeof(buf), MSG_DONTWAIT);
        if (n > 0) {
            c->in.append(buf, static_cast<size_t>(n));
        } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            // What arrived before the close stays in c->in, so a complete answer can still be
            // taken from it.
            c->state = State::kClosed;
        } else if (errno != EINTR) {
            break;
        }
    }
}

HttpCrowd::Tally HttpCrowd::Check() {
    Tally t;
    for (Conn &c : conns_) {
        // A peer's close goes unnoticed until the socket is read, so each connection is settled
        // before it is counted.
        Settle(&c);
        switch (c.state) {
            case State::kOpen:
                ++t.open;
                break;
            case State::kClosed:
                ++t.closed;
                break;
            case State::kPending:
                ++t.pending;
                break;
            case State::kFailed:
                ++t.failed;
                break;
        }
    }
    return t;
}

// Parses without changing data, so it can be tried again as more arrives. used is written when the
// answer is complete and left untouched otherwise.
HttpAnswer ParseHttpAnswer(const std::string &data, size_t *used) {
    HttpAnswer a;
    size_t end = data.find("\r\n\r\n");
    if (end == std::string::npos) {
        return a;
    }
    a.head = data.substr(0, end + 4);
    if (a.head.compare(0, 9, "HTTP/1.1 ") == 0) {
        a.status = atoi(a.head.c_str() + 9);
    }
    size_t length = static_cast<size_t>(atoll(a.Header("Content-Length").c_str()));
    // The head is part of data, so the subtraction cannot wrap. With a head of 80 bytes and a
    // length of 20, 90 bytes are too few; 100 are enough and set used to 100.
    if (data.size() - a.head.size() < length) {
        return a;
    }
    a.body = data.substr(a.head.size(), length);
    a.complete = true;
    if (used != nullptr) {
        *used = a.head.size() + length;
    }
    return a;
}

// Sends the request on every open connection before collecting any answer, so that the requests
// are in progress together. answers[i] belongs to conns_[i] and stays at its default if that
// connection was not open or did not answer in time.
std::vector<HttpAnswer> HttpCrowd::AskAll(const std::string &request, int timeout_ms) {
    std::vector<HttpAnswer> answers(conns_.size());
    std::vector<size_t> waiting;
    for (size_t i = 0; i < conns_.size(); ++i) {
        Conn &c = conns_[i];
        Settle(&c);
        if (c.state != State::kOpen) {
            continue;
        }
        // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE
        // that would end the test.
        ssize_t n = send(c.fd, request.data(), request.size(), MSG_NOSIGNAL);
        if (n == static_cast<ssize_t>(request.size())) {
            waiting.push_back(i);
        } else {
            // After a partial send the stream holds half a request, so the connection is not used
            // for another one.
            c.state = State::kClosed;
        }
    }
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!waiting.empty()) {
        std::vector<size_t> still;
        for (size_t i : waiting) {
            Conn &c = conns_[i];
            size_t used = 0;
            HttpAnswer a = ParseHttpAnswer(c.in, &used);
            if (a.complete) {
                answers[i] = a;
                // Removes just this answer; bytes after it remain for the next call.
                c.in.erase(0, used);
            } else if (c.state == State::kOpen) {
                // A connection that closed with an incomplete answer is not kept, as nothing more
                // can come.
                still.push_back(i);
            }
        }
        waiting.swap(still);
        // Tested after the parsing, so an answer that came with the last poll still counts.
        if (waiting.empty() || RemainingMs(deadline) == 0) {
            break;
        }
        std::vector<struct pollfd> pfs;
        for (size_t i : waiting) {
            pfs.push_back({conns_[i].fd, POLLIN, 0});
        }
        if (poll(pfs.data(), pfs.size(), std::min(RemainingMs(deadline), 200)) < 0 &&
            errno != EINTR) {
            break;
        }
        // pfs[k] was built from waiting[k], so the positions agree; entries without an event keep
        // revents at 0.
        for (size_t k = 0; k < pfs.size(); ++k) {
            if (pfs[k].revents != 0) {
                Settle(&conns_[waiting[k]]);
            }
        }
    }
    return answers;
}

void HttpCrowd::CloseAll(bool reset) {
    for (Conn &c : conns_) {
        if (c.fd < 0) {
            continue;
        }
        if (reset) {
            // Lingering for 0 seconds makes close send a reset instead of the normal end of
            // stream.
            struct linger lg = {1, 0};
            setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
        }
        close(c.fd);
        c.fd = -1;
    }
    conns_.clear();
}

// Sender and reader share one socket but write different members of result, so these need no lock;
// the join comes before the final figures are computed. host_pid serves to look up both the
// receiver's queue and this client's drops, so both sockets must be in that process's network
// namespace.
FloodResult RunFlood(NetnsHost *host, pid_t host_pid, uint16_t port,
                     const std::vector<FloodDatagram> &datagrams, const FloodOptions &options) {
    // Datagrams between two looks at the receiver's queue when paced.
    constexpr size_t kPaceEvery = 8;
    FloodResult result;
    int fd = host->Socket(AF_INET, SOCK_DGRAM);
    if (fd < 0) {
        return result;
    }
    struct sockaddr_in local = {};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(local);
    // sin_port is 0, so the kernel picks a free port and getsockname tells which.
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&local), sizeof(local)) != 0 ||
        getsockname(fd, reinterpret_cast<struct sockaddr *>(&local), &len) != 0) {
        close(fd);
        return result;
    }
    result.client_port = ntohs(local.sin_port);
    // Room for every answer of a burst, so that the figures show the daemon's side.
    int big = 32 << 20;
    // The forced form may exceed the system's maximum but needs privilege; the plain one is cut to
    // that maximum.
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof(big)) != 0) {
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
    }
    std::unordered_map<uint32_t, size_t> by_sequence;
    for (size_t i = 0; i < datagrams.size(); ++i) {
        if (!datagrams[i].answer.empty()) {
            // Answers are matched by the 32-bit value at byte 8, so it must differ between the
            // datagrams that expect one. Datagrams with an empty answer are sent but not waited
            // for.
            by_sequence[GetBe32(datagrams[i].answer, 8)] = i;
            ++result.expected_answers;
        }
    }

    std::atomic<bool> sending_done{false};
    std::vector<bool> seen(datagrams.size(), false);
    auto start = Clock::now();
    Clock::time_point last_answer = start;
    std::thread reader([&] {
        std::vector<char> buf(65536);
        Clock::time_point quiet_from = Clock::now();
        while (result.answered + result.wrong < result.expected_answers) {
            struct pollfd pf = {fd, POLLIN, 0};
            // Wakes every 50 ms even in silence, to notice that sending has ended.
            int r = poll(&pf, 1, 50);
            if (r <= 0) {
                if (!sending_done.load()) {
                    continue;
                }
                // Datagrams still queued at the receiver may yet be answered.
                if (UdpSocketQueued(host_pid, port) > 0) {
                    // A queue that is not empty starts the quiet time afresh. A socket that has
                    // vanished gives -1 and does not, so the reader still ends.
                    quiet_from = Clock::now();
                } else if (Clock::now() - quiet_from > options.quiet) {
                    break;
                }
                continue;
            }
            // Poll may announce a datagram that is then discarded; a blocking recv could hang
            // here.
            ssize_t n = recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
            if (n <= 0) {
                continue;
            }
            quiet_from = last_answer = Clock::now();
            std::string d(buf.data(), static_cast<size_t>(n));
            auto it = by_sequence.find(GetBe32(d, 8));
            // A second answer with the same sequence is unexpected, even if the first one was
            // wrong.
            if (it == by_sequence.end() || seen[it->second]) {
                ++result.unexpected;
                if (result.faults.size() < 5) {
                    result.faults.push_back("unexpected answer of " + std::to_string(d.size()) +
                                            " bytes, sequence " + std::to_string(GetBe32(d, 8)));
                }
                continue;
            }
            seen[it->second] = true;
            const FloodDatagram &want = datagrams[it->second];
            std::string got = d;
            std::string expect = want.answer;
            // Bytes from mask_from up to but not including mask_to may differ: 4 and 8 blank bytes
            // 4 to 7 in both copies. Answers of unequal size are not masked and fail the
            // comparison anyway.
            if (want.mask_to > want.mask_from && got.size() == expect.size() &&
                want.mask_to <= got.size()) {
                std::fill(got.begin() + static_cast<long>(want.mask_from),
                          got.begin() + static_cast<long>(want.mask_to), '\0');
                std::fill(expect.begin() + static_cast<long>(want.mask_from),
                          expect.begin() + static_cast<long>(want.mask_to), '\0');
            }
            if (got == expect) {
                ++result.answered;
            } else {
                ++result.wrong;
                if (result.faults.size() < 5) {
                    result.faults.push_back("wrong answer to datagram " +
                                            std::to_string(it->second) + " (" +
                                            std::to_string(d.size()) + " bytes)");
                }
            }
        }
    });

    struct sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    for (size_t i = 0; i < datagrams.size(); ++i) {
        const FloodDatagram &d = datagrams[i];
        // Each look reads a /proc file, so it is taken before datagrams 0, 8, 16 and so on, not
        // before each one.
        if (options.max_queued > 0 && i % kPaceEvery == 0) {
            // A receiver that stopped reading does not hold the sender for ever.
            auto give_up = Clock::now() + std::chrono::seconds(10);
            while (UdpSocketQueued(host_pid, port) > options.max_queued && Clock::now() < give_up) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        bool done = false;
        // Interruptions and a shortage of buffers are tried again, up to 100 times; other errors
        // end the attempts at once.
        for (int attempt = 0; attempt < 100 && !done; ++attempt) {
            ssize_t n = sendto(fd, d.data.data(), d.data.size(), 0,
                               reinterpret_cast<struct sockaddr *>(&to), sizeof(to));
            if (n == static_cast<ssize_t>(d.data.size())) {
                done = true;
            } else if (n < 0 && errno != EINTR && errno != EAGAIN && errno != ENOBUFS) {
                break;
            }
        }
        if (done) {
            ++result.sent;
        } else {
            ++result.send_failures;
        }
    }
    // Includes the time spent waiting for the receiver's queue to shrink.
    result.send_seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // Must come before the join: with answers missing, the reader does not give up until it sees
    // this.
    sending_done = true;
    reader.join();
    // Measured to the last datagram received, which leaves out the quiet time the reader waits at
    // the end.
    result.total_seconds = std::chrono::duration<double>(last_answer - start).count();
    // Read before the close, because the row disappears with the socket. A count above 0 means
    // that datagrams were lost on this side.
    result.client_drops = UdpSocketDropsAt(host_pid, "127.0.0.1", result.client_port);
    close(fd);
    // Tells that the run took place, not that the answers were right.
    result.ok = true;
    return result;
}

#include "tools/opsim/opsim_server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/adif/frame.h"
#include "base/adif/tsock.h"
#include "daemon/auth/auth_pdu.h"
#include "tools/opsim/opsim_answer.h"
#include "tools/opsim/opsim_logsrv.h"
#include "tools/opsim/opsim_print.h"

namespace {

constexpr size_t kReadChunk = 8192;
constexpr size_t kUdpArea = 65536;  // a whole datagram, so an oversized one is seen as such
constexpr int32_t kInFrameSize = 2048;

int64_t now_ms() {
    struct timespec ts;
    // The monotonic clock keeps the due times of delayed answers right when the wall clock is set.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::string ip_text(in_addr_t ip) {
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &ip, text, sizeof(text));
    return text;
}

std::string dotted(in_addr_t ip, uint16_t port) {
    struct sockaddr_in sa = {};
    sa.sin_addr.s_addr = ip;
    sa.sin_port = htons(port);
    return opsim_peer_text(sa);
}

// Asks the kernel which port the socket really has, which matters when port 0 was configured and
// the kernel chose one. Returns 0 when that fails.
uint16_t bound_port(int fd) {
    struct sockaddr_in sa = {};
    socklen_t len = sizeof(sa);
    if (getsockname(fd, reinterpret_cast<struct sockaddr *>(&sa), &len) != 0) {
        return 0;
    }
    return ntohs(sa.sin_port);
}

std::string local_text(int fd) {
    struct sockaddr_in sa = {};
    socklen_t len = sizeof(sa);
    if (getsockname(fd, reinterpret_cast<struct sockaddr *>(&sa), &len) != 0) {
        return "?";
    }
    return opsim_peer_text(sa);
}

const char *fault_name(const OpsimFault &f) {
    switch (f.kind) {
        case OPSIM_FAULT_SILENT:
            return "silent";
        case OPSIM_FAULT_CLOSE:
            return "close";
        case OPSIM_FAULT_GARBAGE:
            return "garbage";
        case OPSIM_FAULT_BADBODY:
            return "badbody";
        case OPSIM_FAULT_DELAY:
            return "delay";
        case OPSIM_FAULT_BADSEQ:
            return "badseq";
        case OPSIM_FAULT_SHORT:
            return "short";
        case OPSIM_FAULT_BIGLEN:
            return "biglen";
        case OPSIM_FAULT_EDGES:
            return "edges";
        case OPSIM_FAULT_CMD:
            return "cmd";
        case OPSIM_FAULT_LONGEPG:
            return "longepg";
        default:
            return "none";
    }
}

enum SockKind { SOCK_SIGNAL, SOCK_LISTEN, SOCK_EDGE_UDP, SOCK_LOG, SOCK_CONN };

struct Listener {
    int fd;
    int32_t role;  // OPSIM_ROLE_ENTRY or OPSIM_ROLE_EDGE
};

// One accepted TCP connection.
struct Conn {
    // The record has no destructor, so fd and in are released by close_conn; erasing the map entry
    // alone would leak both.
    int fd = -1;
    int32_t role = OPSIM_ROLE_ENTRY;
    struct sockaddr_in peer = {};
    FRAME_PTR in = nullptr;        // received bytes not yet decoded
    std::string out;               // answer bytes not yet written
    OpsimFault fault = {};         // bound at accept, for every request of the connection
    bool close_when_sent = false;  // a short answer: the connection ends once it went out
};

// Where a request came from, and so where its answer goes.
struct Origin {
    int32_t role;
    const char *proto;
    struct sockaddr_in peer;
    // An id and not a pointer, because the connection may be gone by the time a delayed answer is
    // due. It is 0 for UDP.
    uint64_t conn;  // TCP: the connection's id
    // -1 for TCP; deliver and handle_request tell the two transports apart by this value.
    int udp_fd;     // UDP: the socket to answer from
};

// Holds its own copies of the origin, bytes and line, since the request they came from is
// overwritten or freed long before the answer is due.
struct Delayed {
    int64_t due;
    Origin to;
    std::string bytes;
    std::string line;  // printed once the bytes went out
};

struct Server {
    const OpsimConfig *cfg = nullptr;
    // Only edge_node and edge_count are used: the redirect list, pointing into nodes.
    std::unique_ptr<AuthMgmt> edges{new AuthMgmt()};
    // Must not grow or shrink once open_edges has stored its data pointer in edges, because the
    // elements could move.
    std::vector<AuthNode> nodes;
    int sig_fd = -1;
    std::vector<Listener> listeners;
    std::vector<int> edge_udp;
    int log_fd = -1;
    // Starts at 1, so the 0 of a UDP origin matches no connection. Ids count up and are not reused
    // as descriptors are, so a late answer cannot reach a newer connection.
    uint64_t next_conn = 1;
    std::map<uint64_t, Conn> conns;
    std::vector<Delayed> delayed;  // in due order
    // The three counters run for the whole process and not per peer: two boxes asking at the same
    // time share one limit.
    int32_t refused[OPSIM_ANSWER_COUNT] = {};
    int32_t answer_fault_used[OPSIM_ANSWER_COUNT] = {};
    int32_t role_fault_used[OPSIM_ROLE_COUNT] = {};
    std::unique_ptr<uint8_t[]> udp_area{new uint8_t[kUdpArea]};
};

// The edge node the redirect answer carries for e.
AuthNode edge_node(const OpsimEdge &e) {
    AuthNode node = {};
    node.type = 2;
    node.ip = e.ip;
    node.tcp_port = e.tcp_port;
    node.udp_port = e.udp_port;
    node.http_port = e.http_port;
    return node;
}

// A fault with a limit applies to its first limit uses only; each use is counted here.
bool take_fault(const OpsimFault &f, int32_t *used) {
    // A limit of 0 means no limit. With a limit of 2, the calls that find *used at 0 and 1 take
    // the fault, and the third returns false and leaves the count at 2.
    if (f.kind == OPSIM_FAULT_NONE || (f.limit > 0 && *used >= f.limit)) {
        return false;
    }
    ++*used;
    return true;
}

// An unknown id is ignored, so closing twice does no harm. After a close, every reference or
// iterator to this connection is dead, and answer bytes still pending are dropped.
void close_conn(Server *s, uint64_t id, const char *reason) {
    auto it = s->conns.find(id);
    if (it == s->conns.end()) {
        return;
    }
    Conn &c = it->second;
    // Printed before the erase because the line is built from the record itself.
    opsim_line_emit(std::string("closed role=") + opsim_role_key(c.role) +
                    " peer=" + opsim_peer_text(c.peer) + " reason=" + reason);
    close(c.fd);
    deleteFrame(&c.in);
    s->conns.erase(it);
}

// Writes what the connection has pending; false when the connection failed.
bool flush_conn(Conn *c) {
    // send may take only part: of 100 pending bytes with 60 accepted, the 40 left move to the
    // front and are tried again.
    while (!c->out.empty()) {
        ssize_t n = send(c->fd, c->out.data(), c->out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            // A full socket buffer is no failure. The rest stays in out, and serve polls for
            // POLLOUT as long as there is any.
            return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        }
        c->out.erase(0, static_cast<size_t>(n));
    }
    return true;
}

// Sends the bytes to the origin now and prints the line; with close_after, a TCP connection
// is closed once the bytes went out.
void deliver(Server *s, const Origin &to, const std::string &bytes, const std::string &line,
             bool close_after = false) {
    // A datagram goes out in one call and leaves nothing pending, so this branch returns before
    // close_after or the connection table matters.
    if (to.udp_fd >= 0) {
        sendto(to.udp_fd, bytes.data(), bytes.size(), 0,
               reinterpret_cast<const struct sockaddr *>(&to.peer), sizeof(to.peer));
        opsim_line_emit(line);
        return;
    }
    auto it = s->conns.find(to.conn);
    if (it == s->conns.end()) {
        // The peer left before a delayed answer was due.
        opsim_line_emit("drop" + line.substr(line.find(' ')) + " reason=closed");
        return;
    }
    // Appended behind whatever is still unsent, so answers leave in the order they were delivered
    // and never mix.
    it->second.out.append(bytes);
    // Or-ed in, so a later delivery without close_after cannot clear the mark.
    it->second.close_when_sent |= close_after;
    opsim_line_emit(line);
    if (!flush_conn(&it->second)) {
        close_conn(s, to.conn, "error");
    } else if (it->second.out.empty() && it->second.close_when_sent) {
        close_conn(s, to.conn, "fault");
    }
}

void schedule(Server *s, Delayed d) {
    auto at = s->delayed.begin();
    // Walks past entries with the same due time, so equal ones keep their order of arrival. The
    // front is then the earliest, which is the only entry serve looks at for its timeout.
    while (at != s->delayed.end() && at->due <= d.due) {
        ++at;
    }
    s->delayed.insert(at, std::move(d));
}

std::string origin_text(const Origin &o) {
    return std::string("role=") + opsim_role_key(o.role) + " proto=" + o.proto +
           " peer=" + opsim_peer_text(o.peer);
}

// Prints the request and answers it as the settings say; false when the connection was
// closed on purpose.
bool handle_request(Server *s, const Origin &o, const AuthPdu *req, const OpsimFault &conn_fault) {
    const OpsimConfig *cfg = s->cfg;
    int32_t request = opsim_answer_of_request(req->cmdid);
    std::string line = "req " + origin_text(o);
    opsim_line_add(&line, " cmd=%u %s seq=%u ver=%u len=%u", req->cmdid,
                   opsim_request_name(request), req->seqid, req->version, req->length);
    opsim_line_request(&line, req);
    opsim_line_emit(line);

    int32_t answer = (o.role == OPSIM_ROLE_ENTRY && !cfg->direct) ? OPSIM_REDIRECT : request;
    OpsimFault fault = {};
    if (take_fault(cfg->answer_fault[answer], &s->answer_fault_used[answer])) {
        fault = cfg->answer_fault[answer];
    } else if (o.role == OPSIM_ROLE_UDP) {
        if (take_fault(cfg->role_fault[OPSIM_ROLE_UDP], &s->role_fault_used[OPSIM_ROLE_UDP])) {
            fault = cfg->role_fault[OPSIM_ROLE_UDP];
        }
    } else {
        fault = conn_fault;
    }

    if (fault.kind == OPSIM_FAULT_SILENT || fault.kind == OPSIM_FAULT_CLOSE) {
        std::string drop = "drop " + origin_text(o);
        opsim_line_add(&drop, " cmd=%u %s seq=%u fault=%s", req->cmdid, opsim_request_name(request),
                       req->seqid, fault_name(fault));
        opsim_line_emit(drop);
        if (fault.kind == OPSIM_FAULT_CLOSE && o.udp_fd < 0) {
            close_conn(s, o.conn, "fault");
            return false;
        }
        return true;
    }

    // Only a real answer counts as a refusal: a broken one, or the answer of another
    // command, is no verdict on this request.
    bool broken = fault.kind == OPSIM_FAULT_GARBAGE || fault.kind == OPSIM_FAULT_BADBODY ||
                  fault.kind == OPSIM_FAULT_SHORT || fault.kind == OPSIM_FAULT_BIGLEN ||
                  fault.kind == OPSIM_FAULT_CMD || fault.kind == OPSIM_FAULT_LONGEPG;
    bool refused = !broken && s->refused[answer] < cfg->refuse_count[answer];
    // The answer whose body goes out: another command's for a cmd fault.
    int32_t sent = fault.kind == OPSIM_FAULT_CMD ? opsim_answer_of_cmdid(fault.cmdid) : answer;
    uint32_t status = cfg->status[sent];
    if (refused) {
        ++s->refused[answer];
        status = cfg->refuse_status[answer];
    }
    uint32_t seqid = fault.kind == OPSIM_FAULT_BADSEQ ? req->seqid + 1 : req->seqid;
    uint32_t cmdid = opsim_answer_cmdid(sent);

    std::string ans = "ans " + origin_text(o);
    opsim_line_add(&ans, " cmd=%u %s seq=%u", cmdid, opsim_answer_name(sent), seqid);
    FRAME_PTR frm = nullptr;
    std::string bytes;
    int32_t ret = 0;
    if (fault.kind == OPSIM_FAULT_CMD && fault.value_given) {
        // The wrong answer carries its own uid or sid, so that taking it shows.
        OpsimConfig alt = *cfg;
        if (sent == OPSIM_REGISTER) {
            alt.uid = fault.value;
        } else {
            alt.sid = fault.value;
        }
        ret = opsim_encode_answer(&alt, s->edges.get(), sent, status, false, seqid, o.peer, &ans,
                                  &frm);
    } else if (fault.kind == OPSIM_FAULT_LONGEPG) {
        ret = opsim_encode_long_epg(cfg, fault.length, seqid, o.peer, &ans, &frm);
    } else if (fault.kind == OPSIM_FAULT_GARBAGE) {
        bytes = opsim_garbage();
    } else if (fault.kind == OPSIM_FAULT_BADBODY) {
        ret = opsim_seal(cmdid, seqid, nullptr, 0, true, &frm);
    } else if (fault.kind == OPSIM_FAULT_EDGES) {
        // The list of the fault instead of the served one; only edge_node and edge_count
        // of the record are read.
        std::vector<AuthNode> nodes;
        for (const OpsimEdge &e : fault.edges) {
            nodes.push_back(edge_node(e));
        }
        std::unique_ptr<AuthMgmt> list(new AuthMgmt());
        list->edge_node = nodes.empty() ? nullptr : nodes.data();
        list->edge_count = static_cast<int32_t>(nodes.size());
        ret = opsim_encode_answer(cfg, list.get(), answer, status, refused, seqid, o.peer, &ans,
                                  &frm);
    } else {
        ret = opsim_encode_answer(cfg, s->edges.get(), sent, status, refused, seqid, o.peer, &ans,
                                  &frm);
    }
    if (frm != nullptr) {
        bytes.assign(reinterpret_cast<const char *>(bytePointer(frm)),
                     static_cast<size_t>(frameLength(frm)));
        deleteFrame(&frm);
    }
    if (ret == 0 && !bytes.empty() && fault.kind == OPSIM_FAULT_SHORT) {
        bytes = opsim_cut_short(bytes);
    } else if (ret == 0 && !bytes.empty() && fault.kind == OPSIM_FAULT_BIGLEN) {
        bytes = opsim_set_length(bytes, fault.length);
    }
    if (ret != 0 || bytes.empty()) {
        std::string err = "error " + origin_text(o);
        opsim_line_add(&err, " cmd=%u %s seq=%u encode=%d", cmdid, opsim_answer_name(answer), seqid,
                       ret);
        opsim_line_emit(err);
        return true;
    }
    if (refused) {
        opsim_line_add(&ans, " refused=%d", s->refused[answer]);
    }
    if (fault.kind != OPSIM_FAULT_NONE) {
        opsim_line_add(&ans, " fault=%s", fault_name(fault));
        if (fault.kind == OPSIM_FAULT_DELAY) {
            opsim_line_add(&ans, ":%d", fault.delay_ms);
        } else if (fault.kind == OPSIM_FAULT_BIGLEN || fault.kind == OPSIM_FAULT_LONGEPG) {
            opsim_line_add(&ans, ":%u", fault.length);
        } else if (fault.kind == OPSIM_FAULT_CMD) {
            opsim_line_add(&ans, ":%u", fault.cmdid);
            if (fault.value_given) {
                opsim_line_add(&ans, ":%llu", static_cast<unsigned long long>(fault.value));
            }
        }
    }
    opsim_line_add(&ans, " bytes=%zu", bytes.size());
    if (fault.kind == OPSIM_FAULT_DELAY) {
        schedule(s, Delayed{now_ms() + fault.delay_ms, o, bytes, ans});
        return true;
    }
    // A short answer on a stream ends it: the box then holds a PDU that cannot complete.
    deliver(s, o, bytes, ans, fault.kind == OPSIM_FAULT_SHORT);
    return s->conns.count(o.conn) > 0 || o.udp_fd >= 0;
}

// What is no request; hdr, when given, is the header of a PDU the decoder consumed.
void bad_request(const Origin &o, int32_t ret, size_t len, const AuthPdu *hdr) {
    std::string line = "bad " + origin_text(o);
    opsim_line_add(&line, " ret=%d len=%zu", ret, len);
    if (hdr != nullptr) {
        opsim_line_add(&line, " cmd=%u seq=%u", hdr->cmdid, hdr->seqid);
    }
    opsim_line_emit(line);
}

// Decodes and answers every whole request the connection holds.
void serve_conn_input(Server *s, uint64_t id) {
    std::unique_ptr<AuthPdu> req(new AuthPdu());
    std::unique_ptr<uint8_t[]> body(new uint8_t[AUTH_PDU_MAX]);
    for (;;) {
        // Looked up anew in each round, because answering the previous request may have erased the
        // entry.
        auto it = s->conns.find(id);
        if (it == s->conns.end()) {
            return;
        }
        Conn &c = it->second;
        Origin o = {c.role, "tcp", c.peer, id, -1};
        // Taken before decoding, since the decoder removes bytes from the frame; a bad length is
        // reported with the amount that was held.
        int32_t have = frameLength(c.in);
        int32_t ret = auth_pdu_decode_req(req.get(), c.in, body.get(), AUTH_PDU_MAX);
        // The rest of the PDU has not arrived yet. What is there stays in c.in, and the next
        // read_conn appends to it.
        if (ret == AUTH_PDU_DEC_SHORT_HEADER || ret == AUTH_PDU_DEC_INCOMPLETE ||
            ret == AUTH_PDU_DEC_NULL_FRAME) {
            return;
        }
        if (ret == AUTH_PDU_DEC_BAD_LENGTH) {
            // The stream cannot be framed any more.
            bad_request(o, ret, static_cast<size_t>(have), nullptr);
            close_conn(s, id, "bad");
            return;
        }
        if (ret != 0) {
            bad_request(o, ret, req->length, req.get());
            // Relies on the decoder having taken the bad PDU out of the frame; otherwise this loop
            // would meet the same bytes for ever.
            continue;
        }
        // A copy, because handle_request takes it by reference and may erase the connection that
        // c.fault belongs to.
        OpsimFault fault = c.fault;
        if (!handle_request(s, o, req.get(), fault)) {
            return;
        }
    }
}

void read_conn(Server *s, uint64_t id) {
    auto it = s->conns.find(id);
    if (it == s->conns.end()) {
        return;
    }
    Conn &c = it->second;
    char buf[kReadChunk];
    // One read per poll round is enough: poll reports the socket again while bytes remain, and the
    // other sockets get their turn in between.
    ssize_t n = recv(c.fd, buf, sizeof(buf), MSG_DONTWAIT);
    // The peer ended its side. Half a request in the frame and answers not yet due are given up
    // with the connection.
    if (n == 0) {
        close_conn(s, id, "peer");
        return;
    }
    if (n < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            close_conn(s, id, "error");
        }
        return;
    }
    if (c.in == nullptr) {
        c.in = createFrame(kInFrameSize);
    }
    putnLastBytes(&c.in, buf, static_cast<int32_t>(n));
    serve_conn_input(s, id);
}

void accept_all(Server *s, const Listener &l) {
    // Takes every waiting connection and ends when accept4 fails, normally because the queue is
    // empty. That needs a non-blocking listener; a blocking one would halt the whole loop here.
    for (;;) {
        struct sockaddr_in peer = {};
        socklen_t len = sizeof(peer);
        int fd = accept4(l.fd, reinterpret_cast<struct sockaddr *>(&peer), &len,
                         SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            return;
        }
        const OpsimFault &f = s->cfg->role_fault[l.role];
        // One use is counted for each accepted connection, however many requests it brings: with a
        // limit of 1, the first connection is faulty throughout and the second is normal.
        bool faulty = take_fault(f, &s->role_fault_used[l.role]);
        // Closed before a byte is read and never entered in conns, so this peer gets a "fault"
        // line and no "accept" or "closed" line.
        if (faulty && f.kind == OPSIM_FAULT_CLOSE) {
            opsim_line_emit(std::string("fault role=") + opsim_role_key(l.role) +
                            " kind=close peer=" + opsim_peer_text(peer));
            close(fd);
            continue;
        }
        Conn c;
        c.fd = fd;
        c.role = l.role;
        c.peer = peer;
        if (faulty) {
            c.fault = f;
        }
        opsim_line_emit(std::string("accept role=") + opsim_role_key(l.role) +
                        " peer=" + opsim_peer_text(peer) + " local=" + local_text(fd));
        s->conns.emplace(s->next_conn++, c);
    }
}

void read_edge_udp(Server *s, int fd) {
    std::unique_ptr<AuthPdu> req(new AuthPdu());
    std::unique_ptr<uint8_t[]> body(new uint8_t[AUTH_PDU_MAX]);
    for (;;) {
        struct sockaddr_in peer = {};
        socklen_t len = sizeof(peer);
        // With MSG_TRUNC the result is the datagram's real length, even when that is more than the
        // area could take.
        ssize_t n = recvfrom(fd, s->udp_area.get(), kUdpArea, MSG_DONTWAIT | MSG_TRUNC,
                             reinterpret_cast<struct sockaddr *>(&peer), &len);
        if (n < 0) {
            return;
        }
        Origin o = {OPSIM_ROLE_UDP, "udp", peer, 0, fd};
        if (n > AUTH_PDU_MAX) {
            bad_request(o, AUTH_PDU_DEC_BAD_LENGTH, static_cast<size_t>(n), nullptr);
            continue;
        }
        // A fresh frame for each datagram, so that the remains of a broken one cannot run into the
        // next.
        FRAME_PTR frm = createFrame(kInFrameSize);
        putnLastBytes(&frm, s->udp_area.get(), static_cast<int32_t>(n));
        int32_t ret = auth_pdu_decode_req(req.get(), frm, body.get(), AUTH_PDU_MAX);
        deleteFrame(&frm);
        if (ret != 0) {
            // Past the header checks the decoder has read the header.
            bool framed = ret != AUTH_PDU_DEC_SHORT_HEADER && ret != AUTH_PDU_DEC_BAD_LENGTH &&
                          ret != AUTH_PDU_DEC_INCOMPLETE;
            bad_request(o, ret, static_cast<size_t>(n), framed ? req.get() : nullptr);
            continue;
        }
        // The empty fault is a placeholder: handle_request finds the UDP role's fault by itself.
        // Its result matters only for connections and is not used.
        handle_request(s, o, req.get(), OpsimFault{});
    }
}

void read_log(Server *s) {
    for (;;) {
        struct sockaddr_in peer = {};
        socklen_t len = sizeof(peer);
        ssize_t n = recvfrom(s->log_fd, s->udp_area.get(), kUdpArea, MSG_DONTWAIT | MSG_TRUNC,
                             reinterpret_cast<struct sockaddr *>(&peer), &len);
        if (n < 0) {
            return;
        }
        // n is the real length and may exceed the area; only the bytes that were stored may be
        // handed on.
        size_t got = static_cast<size_t>(n) < kUdpArea ? static_cast<size_t>(n) : kUdpArea;
        opsim_line_emit(opsim_log_line(s->cfg->log_key, s->udp_area.get(), got, peer));
    }
}

bool fail_socket(const char *what, const std::string &addr) {
    // Uses errno, so it has to follow the failed open before another call can change it. Going to
    // standard error keeps standard output to event lines.
    fprintf(stderr, "quelm-opsim: cannot open %s %s: %s\n", what, addr.c_str(), strerror(errno));
    return false;
}

void print_listen(const char *role, const char *proto, const std::string &addr) {
    opsim_line_emit(std::string("listen role=") + role + " proto=" + proto + " addr=" + addr);
}

bool open_entries(Server *s) {
    for (const OpsimListen &l : s->cfg->entries) {
        int fd = tcp_server_create(ip_text(l.ip).c_str(), l.port);
        // Sockets opened before the failing one are already in listeners, and opsim_run closes
        // them through close_all.
        if (fd < 0) {
            return fail_socket("entry server", dotted(l.ip, l.port));
        }
        set_socket_nonblocking(fd);
        s->listeners.push_back({fd, OPSIM_ROLE_ENTRY});
        // Prints the bound port, so whoever configured port 0 learns from this line where to
        // connect.
        print_listen("entry", "tcp", dotted(l.ip, bound_port(fd)));
    }
    return true;
}

// Opens one edge socket; -1 with *served false when the address is not on this host (the
// edge is then only advertised), -1 with *served true on any other failure.
int open_edge_socket(const OpsimEdge &e, bool tcp, bool *served) {
    std::string ip = ip_text(e.ip);
    int fd =
        tcp ? tcp_server_create(ip.c_str(), e.tcp_port) : udp_server_create(ip.c_str(), e.udp_port);
    *served = fd >= 0 || errno != EADDRNOTAVAIL;
    if (fd >= 0) {
        set_socket_nonblocking(fd);
    }
    return fd;
}

bool open_edges(Server *s) {
    const std::vector<OpsimEdge> &edges = s->cfg->edges;
    // Sized once before the loop, so that the pointers into it stay good and nodes[i] belongs to
    // edges[i].
    s->nodes.assign(edges.size(), AuthNode{});
    for (size_t i = 0; i < edges.size(); ++i) {
        const OpsimEdge &e = edges[i];
        AuthNode *node = &s->nodes[i];
        *node = edge_node(e);
        // An edge named twice with the same fixed ports is served once.
        bool tcp_dup = false;
        bool udp_dup = false;
        for (size_t j = 0; j < i; ++j) {
            // Port 0 is never a duplicate, as the kernel gives each such socket a port of its own.
            // Two edges with the same ip and TCP port 7000 share the first one's socket.
            tcp_dup |= e.tcp_port != 0 && edges[j].ip == e.ip && edges[j].tcp_port == e.tcp_port;
            udp_dup |= e.udp_port != 0 && edges[j].ip == e.ip && edges[j].udp_port == e.udp_port;
        }
        for (int tcp = 1; tcp >= 0; --tcp) {
            // Only the second socket is skipped; the node stays in the redirect list with its
            // configured port.
            if (tcp ? tcp_dup : udp_dup) {
                continue;
            }
            const char *proto = tcp ? "tcp" : "udp";
            // Points into the node, so the bound port written through it ends up in the redirect
            // list: a configured 0 becomes, say, 40123, and boxes are sent to a port that exists.
            uint16_t *port = tcp ? &node->tcp_port : &node->udp_port;
            bool served = true;
            int fd = open_edge_socket(e, tcp != 0, &served);
            if (fd < 0 && served) {
                return fail_socket(tcp ? "edge server" : "edge udp server", dotted(e.ip, *port));
            }
            if (fd < 0) {
                // The node keeps its configured port here and is still handed out in redirects,
                // though nothing in this process answers there.
                opsim_line_emit(std::string("unserved role=edge proto=") + proto +
                                " addr=" + dotted(e.ip, *port));
                continue;
            }
            *port = bound_port(fd);
            if (tcp) {
                s->listeners.push_back({fd, OPSIM_ROLE_EDGE});
            } else {
                s->edge_udp.push_back(fd);
            }
            print_listen(tcp ? "edge" : "udp", proto, dotted(e.ip, *port));
        }
    }
    s->edges->edge_node = s->nodes.empty() ? nullptr : s->nodes.data();
    s->edges->edge_count = static_cast<int32_t>(s->nodes.size());
    return true;
}

bool open_log(Server *s) {
    // log_fd stays -1, which keeps the log socket out of the poll set and out of close_all.
    if (!s->cfg->log_enabled) {
        return true;
    }
    s->log_fd = udp_server_create(ip_text(s->cfg->log_addr).c_str(), s->cfg->log_port);
    if (s->log_fd < 0) {
        return fail_socket("log server", dotted(s->cfg->log_addr, s->cfg->log_port));
    }
    set_socket_nonblocking(s->log_fd);
    print_listen("log", "udp", dotted(s->cfg->log_addr, bound_port(s->log_fd)));
    return true;
}

bool open_signals(Server *s) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    // Blocked signals stay pending until the signalfd reports them. Without this, the default
    // action would end the process before its connections were closed and their lines printed.
    if (sigprocmask(SIG_BLOCK, &set, nullptr) != 0) {
        return false;
    }
    // send already passes MSG_NOSIGNAL; this covers writes to standard output after its reader has
    // gone.
    signal(SIGPIPE, SIG_IGN);
    s->sig_fd = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    return s->sig_fd >= 0;
}

void close_all(Server *s) {
    // close_conn erases the entry, so the loop takes the first one each time and does not step an
    // iterator through the map.
    while (!s->conns.empty()) {
        close_conn(s, s->conns.begin()->first, "exit");
    }
    for (const Listener &l : s->listeners) {
        close(l.fd);
    }
    for (int fd : s->edge_udp) {
        close(fd);
    }
    // The descriptors start at -1, so this also works after a start that failed halfway.
    if (s->log_fd >= 0) {
        close(s->log_fd);
    }
    if (s->sig_fd >= 0) {
        close(s->sig_fd);
    }
}

// Says what the pollfd at the same position stands for; the two vectors must be filled in step.
struct Watched {
    SockKind kind;
    size_t index;  // into listeners or edge_udp
    uint64_t conn;
};

void serve(Server *s) {
    std::vector<struct pollfd> fds;
    std::vector<Watched> what;
    for (;;) {
        // Rebuilt in each round because connections come and go, and because the events wanted
        // depend on what is pending.
        fds.clear();
        what.clear();
        fds.push_back({s->sig_fd, POLLIN, 0});
        what.push_back({SOCK_SIGNAL, 0, 0});
        for (size_t i = 0; i < s->listeners.size(); ++i) {
            fds.push_back({s->listeners[i].fd, POLLIN, 0});
            what.push_back({SOCK_LISTEN, i, 0});
        }
        for (size_t i = 0; i < s->edge_udp.size(); ++i) {
            fds.push_back({s->edge_udp[i], POLLIN, 0});
            what.push_back({SOCK_EDGE_UDP, i, 0});
        }
        if (s->log_fd >= 0) {
            fds.push_back({s->log_fd, POLLIN, 0});
            what.push_back({SOCK_LOG, 0, 0});
        }
        for (const auto &kv : s->conns) {
            short events = POLLIN;
            // Asked for only while bytes wait. An idle socket is nearly always writable, so a
            // constant POLLOUT would make poll return at once and the loop spin.
            if (!kv.second.out.empty()) {
                events |= POLLOUT;
            }
            fds.push_back({kv.second.fd, events, 0});
            what.push_back({SOCK_CONN, 0, kv.first});
        }
        // -1 waits without limit. An answer due in 300 ms gives a timeout of 300, and an overdue
        // one gives 0, so it goes out right after the poll.
        int timeout = -1;
        if (!s->delayed.empty()) {
            int64_t wait = s->delayed.front().due - now_ms();
            timeout = wait < 0 ? 0 : static_cast<int>(wait);
        }
        int n = poll(fds.data(), fds.size(), timeout);
        // An interrupted poll leaves n at -1; the event loop is then skipped, but due answers are
        // still sent.
        if (n < 0 && errno != EINTR) {
            fprintf(stderr, "quelm-opsim: poll: %s\n", strerror(errno));
            return;
        }
        for (size_t i = 0; n > 0 && i < fds.size(); ++i) {
            if (fds[i].revents == 0) {
                continue;
            }
            const Watched &w = what[i];
            switch (w.kind) {
                case SOCK_SIGNAL:
                    opsim_line_emit("exit");
                    // The signal's descriptor is first in the set, so no other event of this round
                    // is handled, and answers still queued are not sent.
                    return;
                case SOCK_LISTEN:
                    accept_all(s, s->listeners[w.index]);
                    break;
                case SOCK_EDGE_UDP:
                    read_edge_udp(s, s->edge_udp[w.index]);
                    break;
                case SOCK_LOG:
                    read_log(s);
                    break;
                case SOCK_CONN: {
                    auto it = s->conns.find(w.conn);
                    if (it == s->conns.end()) {
                        break;
                    }
                    // Writing comes before reading, so that a connection marked to close can end
                    // below before another request is taken from it.
                    if ((fds[i].revents & POLLOUT) != 0 && !flush_conn(&it->second)) {
                        close_conn(s, w.conn, "error");
                        break;
                    }
                    if (it->second.out.empty() && it->second.close_when_sent) {
                        close_conn(s, w.conn, "fault");
                        break;
                    }
                    // Hang-ups and errors go through read_conn too: its recv returns the remaining
                    // bytes, the end or the error, and the close reason follows from that.
                    if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                        read_conn(s, w.conn);
                    }
                    break;
                }
            }
        }
        // Read once, so the loop ends even if delivering takes time. Coming after the events, it
        // already knows of a peer that left in this round, and its answer is printed as a drop.
        int64_t now = now_ms();
        while (!s->delayed.empty() && s->delayed.front().due <= now) {
            // Taken out of the queue before it is delivered, so the entry is sent once.
            Delayed d = std::move(s->delayed.front());
            s->delayed.erase(s->delayed.begin());
            deliver(s, d.to, d.bytes, d.line);
        }
    }
}

}  // namespace

int32_t opsim_run(const OpsimConfig *cfg) {
    if (cfg == nullptr) {
        return 2;
    }
    Server s;
    s.cfg = cfg;
    // Signals come first, so that one arriving while the sockets are opened stays pending and ends
    // the loop in the regular way. The chain stops at the first step that fails.
    bool ok = open_signals(&s) && open_entries(&s) && open_edges(&s) && open_log(&s);
    if (!ok) {
        close_all(&s);
        return 2;
    }
    // Printed after all the "listen" lines, when each served socket is open, so a test that waits
    // for it can connect at once.
    opsim_line_emit("ready");
    serve(&s);
    close_all(&s);
    return 0;
}

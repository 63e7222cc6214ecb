/*
 * Decodes client requests arriving over TCP and UDP, records them and sends back scripted replies,
 * all from one poll loop on its own thread. Start opens the sockets and the wake pipe, then
 * launches Run, which passes ready descriptors to HandleTcp and HandleUdp; both decode, append to
 * requests_ and call Act, which gets a reply from the handler or DefaultAnswer and sends it. Test
 * threads share the counters, the request list, the handler and the redirect list with that thread
 * under mu_, while stop_ and paused_ are atomics. Connections belong to the loop thread alone and
 * need no lock. Replies are sent on that same thread, so a delayed one holds up all other traffic.
 */
#include "tests/support/pdu_peer.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "base/adif/frame.h"

namespace {

constexpr char kEpgUrl[] = "http://127.0.0.1/epg/index.html";
constexpr char kAdUrl[] = "http://127.0.0.1/ad/index.html";
constexpr char kPlayUrl[] = "rtsp://127.0.0.1/play/1";
constexpr char kResInfo[] = "res-info";

bool SendAll(int fd, const char *data, size_t n) {
    while (n > 0) {
        // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; without it
        // SIGPIPE would by default kill the whole test process.
        ssize_t w = send(fd, data, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) {
            continue;
        }
        // Accepted connections are non-blocking, so a full send buffer shows up here. Waiting up
        // to 100 ms for room and retrying keeps the bytes in order.
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            struct pollfd p = {fd, POLLOUT, 0};
            poll(&p, 1, 100);
            continue;
        }
        if (w <= 0) {
            return false;
        }
        data += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

void SetNonBlocking(int fd) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

}  // namespace

// State of one accepted connection, touched only by the loop thread. An fd of -1 marks it closed:
// the handlers only set that mark, and Run later frees frm and erases the entry. frm holds
// received bytes that do not yet form a whole request.
struct PduPeer::Conn {
    int fd = -1;
    int id = 0;
    FRAME_PTR frm = nullptr;
};

PduPeer::PduPeer() {
    codec_mgmt_ = new AuthMgmt();
}

PduPeer::~PduPeer() {
    // The thread must be joined before codec_mgmt_ goes, because it encodes replies through it.
    Stop();
    delete codec_mgmt_;
}

in_addr_t PduPeer::Loopback() {
    return htonl(INADDR_LOOPBACK);
}

bool PduPeer::Start(uint16_t tcp_port, int backlog, const std::string &bind_ip,
                    SocketMaker make_socket, uint16_t udp_port) {
    make_socket_ = make_socket ? std::move(make_socket) : [](int domain, int type) {
        return socket(domain, type | SOCK_CLOEXEC, 0);
    };
    bind_ip_ = inet_addr(bind_ip.c_str());
    listen_fd_ = make_socket_(AF_INET, SOCK_STREAM);
    udp_fd_ = make_socket_(AF_INET, SOCK_DGRAM);
    // A false return here or below leaves the descriptors already opened in the members, where
    // Stop closes them.
    if (listen_fd_ < 0 || udp_fd_ < 0 || pipe(wake_) != 0) {
        return false;
    }
    int on = 1;
    // Lets a fixed tcp_port be bound again while connections of an earlier listener are still in
    // TIME_WAIT.
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = bind_ip_;
    a.sin_port = htons(tcp_port);
    socklen_t len = sizeof(a);
    // With port 0 the kernel picks one, so getsockname reads the real number back into the same
    // struct.
    if (bind(listen_fd_, reinterpret_cast<struct sockaddr *>(&a), sizeof(a)) != 0 ||
        listen(listen_fd_, backlog) != 0 ||
        getsockname(listen_fd_, reinterpret_cast<struct sockaddr *>(&a), &len) != 0) {
        return false;
    }
    tcp_port_ = ntohs(a.sin_port);
    // The address is reused for the UDP socket; only the port is replaced, or it would ask for the
    // TCP port number.
    a.sin_port = htons(udp_port);
    len = sizeof(a);
    if (bind(udp_fd_, reinterpret_cast<struct sockaddr *>(&a), sizeof(a)) != 0 ||
        getsockname(udp_fd_, reinterpret_cast<struct sockaddr *>(&a), &len) != 0) {
        return false;
    }
    udp_port_ = ntohs(a.sin_port);
    // The accept and receive loops run until a call reports nothing left, so on a blocking socket
    // they would hang the thread. This has to happen before the thread starts.
    SetNonBlocking(listen_fd_);
    SetNonBlocking(udp_fd_);
    thread_ = std::thread([this] { Run(); });
    return true;
}

void PduPeer::Stop() {
    if (thread_.joinable()) {
        // The flag is set before the wake byte is written, so a loop woken by that byte already
        // sees it.
        stop_ = true;
        char b = 0;
        if (write(wake_[1], &b, 1) != 1) {
            // The thread also leaves at its next poll timeout.
        }
        thread_.join();
    }
    // Runs only after the join, so the thread never polls a closed descriptor. Resetting each to
    // -1 makes a second call harmless, such as the destructor's after an explicit Stop.
    for (int *fd : {&listen_fd_, &udp_fd_, &wake_[0], &wake_[1]}) {
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
    }
}

void PduPeer::SetHandler(PeerHandler handler) {
    std::lock_guard<std::mutex> lock(mu_);
    handler_ = std::move(handler);
}

void PduPeer::PauseAccept(bool paused) {
    // The byte makes the loop rebuild its poll set at once. Before Start there is no pipe, and
    // only the flag is stored.
    paused_ = paused;
    char b = 0;
    if (wake_[1] >= 0 && write(wake_[1], &b, 1) != 1) {
        // Noticed at the next poll timeout.
    }
}

std::vector<std::shared_ptr<PeerRequest>> PduPeer::Requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    // Copies the pointers, not the requests, so the caller can read them without the lock. A
    // request is no longer changed once it is in the list.
    return requests_;
}

int PduPeer::Count(uint32_t cmdid) const {
    std::lock_guard<std::mutex> lock(mu_);
    int n = 0;
    for (const auto &r : requests_) {
        n += r->pdu.cmdid == cmdid ? 1 : 0;
    }
    return n;
}

bool PduPeer::WaitCount(uint32_t cmdid, int n, std::chrono::milliseconds timeout) const {
    auto until = std::chrono::steady_clock::now() + timeout;
    // The count is checked before the deadline, so a zero timeout still gives one full check.
    while (Count(cmdid) < n) {
        if (std::chrono::steady_clock::now() >= until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

int PduPeer::Accepted() const {
    std::lock_guard<std::mutex> lock(mu_);
    return accepted_;
}

int PduPeer::ClosedByClient() const {
    std::lock_guard<std::mutex> lock(mu_);
    return closed_by_client_;
}

struct sockaddr_in PduPeer::LastUdpSource() const {
    std::lock_guard<std::mutex> lock(mu_);
    return last_udp_;
}

bool PduPeer::SendUdp(const struct sockaddr_in &to, const std::string &bytes,
                      bool from_other_port) {
    int fd = udp_fd_;
    if (from_other_port) {
        fd = make_socket_(AF_INET, SOCK_DGRAM);
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        // The port stays 0, so the kernel assigns a free one and the receiver sees a familiar
        // address with an unfamiliar port.
        a.sin_addr.s_addr = bind_ip_;  // the same host, another port
        if (fd < 0 || bind(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof(a)) != 0) {
            if (fd >= 0) {
                close(fd);
            }
            return false;
        }
    }
    ssize_t n = sendto(fd, bytes.data(), bytes.size(), 0,
                       reinterpret_cast<const struct sockaddr *>(&to), sizeof(to));
    if (from_other_port) {
        close(fd);
    }
    return n == static_cast<ssize_t>(bytes.size());
}

PeerReply PduPeer::DefaultAnswer(const PeerRequest &req, uint32_t status) {
    PeerReply reply;
    AuthPdu &p = reply.pdu;
    // Relies on each answer command being numbered one above its request.
    p.cmdid = req.pdu.cmdid + 1;
    p.seqid = req.pdu.seqid;
    p.version = req.pdu.version;
    auto &d = p.data;
    switch (req.pdu.cmdid) {
        case AUTH_REGISTER_REQ:
            d.register_resp.status = status;
            d.register_resp.uid = 100001;
            d.register_resp.spid = 1;
            break;
        case AUTH_LOGIN_REQ:
            d.login_resp.status = status;
            d.login_resp.sid = 200001;
            // Length and copy both leave out the terminating zero, so the reader must go by the
            // length field.
            d.login_resp.epg_url_len = static_cast<uint16_t>(strlen(kEpgUrl));
            memcpy(d.login_resp.epg_url, kEpgUrl, strlen(kEpgUrl));
            d.login_resp.ad_url_len = static_cast<uint16_t>(strlen(kAdUrl));
            memcpy(d.login_resp.ad_url, kAdUrl, strlen(kAdUrl));
            // The client's own address as the peer saw it: the IP stays in network order, while
            // the port is converted to host order.
            d.login_resp.nat_ip = req.from.sin_addr.s_addr;
            d.login_resp.nat_port = ntohs(req.from.sin_port);
            d.login_resp.spid = 1;
            d.login_resp.balance = 100;
            break;
        case AUTH_ALIVE_REQ:
            d.alive_resp.status = status;
            break;
        case AUTH_PLAY_AUTH_REQ:
            d.playauth_resp.status = status;
            d.playauth_resp.return_url_len = static_cast<uint16_t>(strlen(kPlayUrl));
            memcpy(d.playauth_resp.return_url, kPlayUrl, strlen(kPlayUrl));
            break;
        case AUTH_PLAY_BEGIN_REQ:
            d.playbgn_resp.status = status;
            d.playbgn_resp.server_time = 1700000000;
            d.playbgn_resp.nat_ip = req.from.sin_addr.s_addr;
            d.playbgn_resp.db_key = 1;
            break;
        case AUTH_PLAY_END_REQ:
            d.playend_resp.status = status;
            break;
        case AUTH_RES_INFO_REQ:
            d.resinfo_resp.status = status;
            d.resinfo_resp.return_res_info_len = static_cast<uint32_t>(strlen(kResInfo));
            memcpy(d.resinfo_resp.return_res_info, kResInfo, strlen(kResInfo));
            break;
        default:
            // A command without a known answer gets no reply at all, so the cmdid computed above
            // is never encoded.
            reply.kind = PeerReply::kSilent;
            break;
    }
    return reply;
}

PeerReply PduPeer::Redirect(const PeerRequest &req, const std::vector<AuthNode> &servers) {
    PeerReply reply;
    reply.pdu.cmdid = AUTH_REDIRECT_RESP;
    reply.pdu.seqid = req.pdu.seqid;
    reply.pdu.version = req.pdu.version;
    reply.pdu.data.redirect_resp.status = 0;
    reply.pdu.data.redirect_resp.server_count = static_cast<uint32_t>(servers.size());
    std::lock_guard<std::mutex> lock(mu_);
    // The list is kept in the peer, not in the reply, and Encode picks it up from there. A later
    // Redirect replaces it, so encode one redirect before building another with different servers.
    edges_ = servers;
    return reply;
}

std::string PduPeer::Encode(const PeerReply &reply) {
    AuthPdu pdu = reply.pdu;
    FRAME_PTR frm = nullptr;
    int32_t ret;
    {
        std::lock_guard<std::mutex> lock(mu_);
        // The codec gets a borrowed pointer into edges_. It is cleared again before the lock is
        // released, because a later Redirect may reallocate that storage.
        codec_mgmt_->edge_node = edges_.empty() ? nullptr : edges_.data();
        codec_mgmt_->edge_count = static_cast<int32_t>(edges_.size());
        pdu.mgmt = codec_mgmt_;
        ret = auth_pdu_encode_resp(&pdu, &frm);
        codec_mgmt_->edge_node = nullptr;
        codec_mgmt_->edge_count = 0;
    }
    std::string out;
    if (ret == 0 && frm != nullptr) {
        out.assign(reinterpret_cast<const char *>(bytePointer(frm)),
                   static_cast<size_t>(frameLength(frm)));
    }
    deleteFrame(&frm);
    return out;
}

void PduPeer::Act(int fd, const PeerRequest &req, bool udp, const struct sockaddr_in &to,
                  bool *close_conn) {
    // The handler is copied and called without the lock: it may itself call Redirect, Encode or
    // Count, which take mu_, and a std::mutex cannot be locked twice by one thread.
    PeerHandler handler;
    {
        std::lock_guard<std::mutex> lock(mu_);
        handler = handler_;
    }
    PeerReply reply = handler ? handler(req) : DefaultAnswer(req, 0);
    if (reply.delay_ms > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(reply.delay_ms));
    }
    std::string bytes;
    switch (reply.kind) {
        case PeerReply::kAnswer:
            bytes = Encode(reply);
            break;
        case PeerReply::kRaw:
            bytes = reply.raw;
            break;
        case PeerReply::kSilent:
            return;
        case PeerReply::kClose:
            *close_conn = true;
            return;
    }
    if (udp) {
        // Splitting and closing do not apply to datagrams, so those fields of the reply are
        // ignored.
        sendto(udp_fd_, bytes.data(), bytes.size(), 0,
               reinterpret_cast<const struct sockaddr *>(&to), sizeof(to));
        return;
    }
    // Makes the client reassemble a PDU from two reads: 5 bytes go out as 2, then 3. A split_ms of
    // 0 still makes two sends; a reply of one byte or none goes out in one piece.
    if (reply.split_ms >= 0 && bytes.size() > 1) {
        size_t half = bytes.size() / 2;
        SendAll(fd, bytes.data(), half);
        std::this_thread::sleep_for(std::chrono::milliseconds(reply.split_ms));
        SendAll(fd, bytes.data() + half, bytes.size() - half);
    } else {
        SendAll(fd, bytes.data(), bytes.size());
    }
    if (reply.close_after) {
        *close_conn = true;
    }
}

void PduPeer::HandleTcp(Conn *conn) {
    char buf[4096];
    for (;;) {
        ssize_t n = recv(conn->fd, buf, sizeof(buf), 0);
        if (n > 0) {
            // Bytes are appended to what earlier calls left over, so a request may arrive in any
            // number of pieces.
            putnLastBytes(&conn->frm, buf, static_cast<int32_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A reset or other receive error counts as closed by the client too. Closes made by the
        // peer itself, further down, are not counted.
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
            close(conn->fd);
            conn->fd = -1;
            std::lock_guard<std::mutex> lock(mu_);
            ++closed_by_client_;
            return;
        }
        break;
    }
    // One read may bring several requests, so decoding goes on until the frame is empty. This
    // relies on the decoder taking each request's bytes off the frame.
    while (conn->frm != nullptr && frameLength(conn->frm) > 0) {
        // Held by shared pointer because the decoded PDU points into the body beside it; a plain
        // copy would still point into the original.
        auto req = std::make_shared<PeerRequest>();
        int32_t ret = auth_pdu_decode_req(&req->pdu, conn->frm, req->body, sizeof(req->body));
        // The rest of the request is still on its way; the frame stays with the connection until
        // the next call adds to it.
        if (ret == AUTH_PDU_DEC_INCOMPLETE || ret == AUTH_PDU_DEC_SHORT_HEADER) {
            return;
        }
        if (ret != 0) {
            emptyFrame(conn->frm);  // a stream the peer cannot read: dropped
            return;
        }
        req->conn = conn->id;
        socklen_t len = sizeof(req->from);
        getpeername(conn->fd, reinterpret_cast<struct sockaddr *>(&req->from), &len);
        {
            std::lock_guard<std::mutex> lock(mu_);
            // Recorded before the reply is made, so a handler finds the current request in the
            // list, and WaitCount can return before the answer has gone out.
            requests_.push_back(req);
        }
        bool close_conn = false;
        Act(conn->fd, *req, false, req->from, &close_conn);
        if (close_conn) {
            close(conn->fd);
            conn->fd = -1;
            return;
        }
    }
}

void PduPeer::HandleUdp() {
    for (;;) {
        uint8_t buf[AUTH_PDU_MAX + 64];
        struct sockaddr_in from = {};
        socklen_t len = sizeof(from);
        ssize_t n = recvfrom(udp_fd_, buf, sizeof(buf), 0,
                             reinterpret_cast<struct sockaddr *>(&from), &len);
        // Usually the socket is drained. An empty datagram ends the pass as well, and whatever is
        // queued behind it makes the next poll return at once.
        if (n <= 0) {
            return;
        }
        {
            std::lock_guard<std::mutex> lock(mu_);
            // Noted before decoding, so a datagram that cannot be decoded still updates the
            // source.
            last_udp_ = from;
        }
        FRAME_PTR frm = nullptr;
        // Each datagram gets a frame of its own, so an incomplete request is dropped instead of
        // being joined with the next one.
        putnLastBytes(&frm, buf, static_cast<int32_t>(n));
        auto req = std::make_shared<PeerRequest>();
        int32_t ret = auth_pdu_decode_req(&req->pdu, frm, req->body, sizeof(req->body));
        deleteFrame(&frm);
        if (ret != 0) {
            continue;
        }
        req->udp = true;
        req->from = from;
        {
            std::lock_guard<std::mutex> lock(mu_);
            requests_.push_back(req);
        }
        bool unused = false;
        Act(udp_fd_, *req, true, from, &unused);
    }
}

void PduPeer::Run() {
    std::vector<std::unique_ptr<Conn>> conns;
    int next_id = 1;
    while (!stop_) {
        std::vector<struct pollfd> fds;
        fds.push_back({wake_[0], POLLIN, 0});
        fds.push_back({udp_fd_, POLLIN, 0});
        // poll skips negative descriptors, so pausing disables the listener while keeping its
        // slot; the fixed positions 0 to 2 and the connections from 3 on depend on that.
        fds.push_back({paused_ ? -1 : listen_fd_, POLLIN, 0});
        for (const auto &c : conns) {
            fds.push_back({c->fd, POLLIN, 0});
        }
        // The 100 ms timeout bounds how long the loop sleeps before rechecking its flags if no
        // wake byte came. An interrupted poll leaves every revents at 0, so the pass does nothing.
        if (poll(fds.data(), fds.size(), 100) < 0 && errno != EINTR) {
            break;
        }
        if (fds[0].revents & POLLIN) {
            char b[64];
            // Clears up to 64 queued wake-ups in one go; unread bytes would make every following
            // poll return immediately.
            if (read(wake_[0], b, sizeof(b)) < 0) {
                // Nothing to drain.
            }
        }
        if (fds[1].revents & POLLIN) {
            HandleUdp();
        }
        if (!paused_ && (fds[2].revents & POLLIN)) {
            for (;;) {
                int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (fd < 0) {
                    break;
                }
                auto c = std::make_unique<Conn>();
                c->fd = fd;
                c->id = next_id++;
                conns.push_back(std::move(c));
                std::lock_guard<std::mutex> lock(mu_);
                ++accepted_;
            }
        }
        // Slot i belongs to conns[i - 3]: slot 3 is the first connection. This holds because new
        // connections are only appended and closed ones are erased after this loop; those just
        // accepted wait for the next poll.
        for (size_t i = 3; i < fds.size(); ++i) {
            if (fds[i].revents != 0) {
                Conn *c = conns[i - 3].get();
                if (c->fd >= 0) {
                    HandleTcp(c);
                }
            }
        }
        for (auto it = conns.begin(); it != conns.end();) {
            if ((*it)->fd < 0) {
                deleteFrame(&(*it)->frm);
                it = conns.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto &c : conns) {
        if (c->fd >= 0) {
            close(c->fd);
        }
        deleteFrame(&c->frm);
    }
}

// Test helper: an operator server inside the test process, speaking the real PDU codec over
// real loopback sockets. One peer is a TCP listener and a UDP socket on 127.0.0.1; each
// request it decodes is recorded and answered as the test's handler says (an answer, raw
// bytes, nothing, or a close). The peer runs its own thread; every call is thread-safe.
#ifndef QUELM_TESTS_SUPPORT_PDU_PEER_H
#define QUELM_TESTS_SUPPORT_PDU_PEER_H

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "daemon/auth/auth_mgmt.h"
#include "daemon/auth/auth_pdu.h"

// One request as the peer decoded it. The pointer fields of pdu point into body.
struct PeerRequest {
    AuthPdu pdu;
    uint8_t body[AUTH_PDU_MAX];
    bool udp = false;
    int conn = 0;  // number of the TCP connection (1, 2...), 0 for a datagram
    struct sockaddr_in from = {};
};

struct PeerReply {
    enum Kind {
        kAnswer,  // pdu, encoded as an answer
        kRaw,     // the bytes of raw as they are
        kSilent,  // nothing
        kClose,   // close the connection (TCP) without answering
    };
    Kind kind = kAnswer;
    AuthPdu pdu = {};
    std::string raw;
    bool close_after = false;  // close the connection once the reply went out (TCP)
    int delay_ms = 0;          // wait before replying (the peer's thread waits)
    int split_ms = -1;         // >= 0: send the first half, wait split_ms, then the rest
};

using PeerHandler = std::function<PeerReply(const PeerRequest &)>;

class PduPeer {
  public:
    PduPeer();
    ~PduPeer();
    PduPeer(const PduPeer &) = delete;
    PduPeer &operator=(const PduPeer &) = delete;

    // Makes a socket (domain, type); the default is socket(2) in the test's own network.
    using SocketMaker = std::function<int(int domain, int type)>;
    // Binds both sockets to bind_ip (ports chosen by the kernel; tcp_port and udp_port when
    // non-zero) and starts the thread; false when that fails. backlog is the listener's
    // accept queue. make_socket makes them in another network (a test namespace).
    bool Start(uint16_t tcp_port = 0, int backlog = 16, const std::string &bind_ip = "127.0.0.1",
               SocketMaker make_socket = nullptr, uint16_t udp_port = 0);
    void Stop();

    uint16_t tcp_port() const { return tcp_port_; }
    uint16_t udp_port() const { return udp_port_; }
    // The loopback address in network order.
    static in_addr_t Loopback();
    // The address the peer is bound to, network order.
    in_addr_t address() const { return bind_ip_; }

    // Answers every request from now on; the default answers each with status 0.
    void SetHandler(PeerHandler handler);
    // Accepts no connection from now on while paused (connections wait in the queue).
    void PauseAccept(bool paused);

    // Everything decoded so far, and the count of one command.
    std::vector<std::shared_ptr<PeerRequest>> Requests() const;
    int Count(uint32_t cmdid) const;
    // Waits until at least n requests of cmdid arrived.
    bool WaitCount(uint32_t cmdid, int n, std::chrono::milliseconds timeout) const;
    // Connections accepted, and connections the other side has closed so far.
    int Accepted() const;
    int ClosedByClient() const;
    // The source of the last datagram received, port 0 before any.
    struct sockaddr_in LastUdpSource() const;
    // Sends bytes as one datagram from the peer's UDP socket (or from a throw-away socket
    // when from_other_port) to to; false on failure.
    bool SendUdp(const struct sockaddr_in &to, const std::string &bytes, bool from_other_port);

    // The answer the peer gives by default to req with status: the answer command of the
    // request with the request's seqid and version, and its fields filled in (uid 100001,
    // spid 1, sid 200001, balance 100, an EPG and an advertisement URL, a play URL...).
    static PeerReply DefaultAnswer(const PeerRequest &req, uint32_t status);
    // A redirect answer to req naming servers (ip in network order and the three ports).
    PeerReply Redirect(const PeerRequest &req, const std::vector<AuthNode> &servers);
    // The wire bytes of reply's answer PDU, "" when it cannot be encoded.
    std::string Encode(const PeerReply &reply);

  private:
    struct Conn;
    void Run();
    void HandleTcp(Conn *conn);
    void HandleUdp();
    void Act(int fd, const PeerRequest &req, bool udp, const struct sockaddr_in &to,
             bool *close_conn);

    SocketMaker make_socket_;
    in_addr_t bind_ip_ = 0;
    int listen_fd_ = -1;
    int udp_fd_ = -1;
    int wake_[2] = {-1, -1};
    uint16_t tcp_port_ = 0;
    uint16_t udp_port_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> paused_{false};

    mutable std::mutex mu_;
    PeerHandler handler_;                                 // guarded by mu_
    std::vector<std::shared_ptr<PeerRequest>> requests_;  // guarded by mu_
    int accepted_ = 0;                                    // guarded by mu_
    int closed_by_client_ = 0;                            // guarded by mu_
    struct sockaddr_in last_udp_ = {};                    // guarded by mu_
    AuthMgmt *codec_mgmt_ = nullptr;  // holds the edge list of redirect answers; mu_
    std::vector<AuthNode> edges_;     // guarded by mu_
};

#endif

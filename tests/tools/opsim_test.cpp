// The operator stand-in, run as a process and driven over real loopback sockets the way the
// box drives the operator's servers: requests encoded with the box's PDU encoder, answers
// read as the box's transactions read them and decoded with the box's decoder.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/adif/frame.h"
#include "base/adif/memory.h"
#include "base/adif/tsock.h"
#include "daemon/auth/auth_loginfo.h"
#include "daemon/auth/auth_mgmt.h"
#include "daemon/auth/auth_pdu.h"
#include "tests/support/engine_core.h"
#include "tests/support/local_ports.h"
#include "tests/support/netns.h"
#include "tests/support/test_files.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Longest wait for something the child process does, such as printing a line or ending. The waits
// built on it end as soon as their condition holds, so a generous value costs time just in failing
// runs.
constexpr milliseconds kWait = seconds(10);
// Limit for one socket step, in milliseconds because poll() and the box's tcp helpers take a plain
// number. It must stay well above the delays the fault tests ask for (300 and 400), or a late
// answer would be read as none.
constexpr int32_t kIoMs = 5000;
constexpr uint8_t kMac[6] = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
constexpr char kBoxIp[] = "198.51.100.10";

// Text after the last newline is dropped, so a line the child is still writing is not matched
// half-finished: "a\nb" gives just "a", and "b" appears once its newline is in the file.
std::vector<std::string> SplitLines(const std::string &text) {
    std::vector<std::string> lines;
    size_t from = 0;
    for (size_t nl; (nl = text.find('\n', from)) != std::string::npos; from = nl + 1) {
        lines.push_back(text.substr(from, nl - from));
    }
    return lines;
}

// The parts may occur in any order and may overlap, because each search starts at the beginning of
// the line. An empty list matches every line. A number should be given with what follows it:
// "cmd=2" alone would also match "cmd=29", while "cmd=2 REDIRECT" does not.
bool HasAll(const std::string &line, const std::vector<std::string> &parts) {
    for (const std::string &p : parts) {
        if (line.find(p) == std::string::npos) {
            return false;
        }
    }
    return true;
}

// ---- the stand-in process -----------------------------------------------------------------

class Opsim {
  public:
    explicit Opsim(const TestTempDir &dir)
        : out_(dir.File("opsim.out")), err_(dir.File("opsim.err")) {}
    // Covers tests that leave early through a failed ASSERT. If the child was stopped already, or
    // was not started, pid_ is -1 and the call returns at once.
    ~Opsim() { Stop(); }
    Opsim(const Opsim &) = delete;
    Opsim &operator=(const Opsim &) = delete;

    // Starts the program and waits for "ready"; false when it ended first.
    bool Start(const std::vector<std::string> &args) {
        pid_ = Spawn(args);
        if (pid_ < 0) {
            return false;
        }
        // Ended() is part of the condition so that a program that refuses its options fails the
        // start right away instead of after kWait. On a timeout pid_ stays set, so a later Stop()
        // still terminates the child.
        bool ready = WaitUntil([&] { return Has({"opsim: ready"}) || Ended(); }, kWait);
        // Ended() is asked again because the wait also finishes when the process has died, and a
        // process can print the ready line and then exit.
        return ready && !Ended();
    }

    // Runs the program to its end; its exit status.
    int Run(const std::vector<std::string> &args) {
        pid_ = Spawn(args);
        if (pid_ < 0) {
            return -1;
        }
        WaitUntil([&] { return Ended(); }, kWait);
        // The code is taken before Stop() because Stop() gives up the pid. A child that a signal
        // ended, or that is still running after kWait, yields -1, which differs from the 0 and 2
        // the option tests expect.
        int code = Ended() && WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
        Stop();
        return code;
    }

    // SIGTERM and wait; the exit code, -1 when it had to be killed.
    int Stop() {
        if (pid_ < 0) {
            return -1;
        }
        // A child that has ended was already reaped by Ended(), so its pid may belong to another
        // process by now; the signal is sent just while the child is known to be ours.
        if (!Ended()) {
            kill(pid_, SIGTERM);
            if (!WaitUntil([&] { return Ended(); }, kWait)) {
                kill(pid_, SIGKILL);
                // SIGKILL cannot be caught, so this blocking wait returns soon and leaves no
                // zombie. status_ then records a death by signal, which makes the return value
                // below -1.
                waitpid(pid_, &status_, 0);
                ended_ = true;
            }
        }
        // Marks the object as having no child, which makes a second Stop() harmless: after
        // TearDown has stopped the process, the destructor's call finds -1 and does nothing.
        pid_ = -1;
        return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
    }

    // Started and not stopped yet (it may have ended by itself meanwhile).
    bool started() const { return pid_ > 0; }
    // The file is read anew on each call, so Lines(), Count() and WaitLine() see what the child
    // has written up to that moment.
    std::string Out() const { return TestTempDir::Read(out_); }
    std::string Err() const { return TestTempDir::Read(err_); }
    std::vector<std::string> Lines() const { return SplitLines(Out()); }

    // Looks at the output so far and does not wait. It suits lines whose printing is already
    // established by something the test has seen; for a line that may still be on its way, use
    // WaitLine().
    bool Has(const std::vector<std::string> &parts) const { return Count(parts) > 0; }
    int Count(const std::vector<std::string> &parts) const {
        int n = 0;
        for (const std::string &l : Lines()) {
            n += HasAll(l, parts) ? 1 : 0;
        }
        return n;
    }
    // The n-th (from 1) line holding every part, once it has been printed; "" on timeout.
    std::string WaitLine(const std::vector<std::string> &parts, int n = 1) const {
        std::string found;
        WaitUntil(
            [&] {
                // The count starts from zero in each poll because Lines() again returns the output
                // from its beginning. A counter kept across polls would count the first line twice
                // and report it as the second.
                int seen = 0;
                for (const std::string &l : Lines()) {
                    // The counter moves only on matching lines, since && skips the increment when
                    // HasAll() fails. With n = 2 the first match sets seen to 1 and the second
                    // returns its line.
                    if (HasAll(l, parts) && ++seen == n) {
                        found = l;
                        return true;
                    }
                }
                return false;
            },
            kWait);
        return found;
    }
    // The port of the "listen" line of role (0 when there is none).
    uint16_t Port(const std::string &role, int n = 1) const {
        // The tests let the kernel choose ports, so this line is how they learn them. The space
        // after the role ends the match, so a role is not taken for a longer one that starts with
        // the same letters.
        std::string line = WaitLine({"opsim: listen role=" + role + " "}, n);
        std::string addr = OpsimField(line, "addr");
        // The port is what follows the last colon: an address field ending in ":41234" gives
        // 41234. The number is in host byte order, so callers apply htons() where a socket address
        // needs it.
        size_t colon = addr.rfind(':');
        return colon == std::string::npos
                   ? 0
                   : static_cast<uint16_t>(std::stoi(addr.substr(colon + 1)));
    }

  private:
    pid_t Spawn(const std::vector<std::string> &args) {
        // The argument vector is built before the fork because allocating memory in the child
        // could deadlock if another thread held the allocator's lock at that moment.
        std::vector<std::string> argv = {OpsimPath()};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char *> cargv;
        for (std::string &a : argv) {
            // The pointers refer to the buffers of the strings in argv, so argv must not change
            // from here on. They stay valid in the child, which has a copy of the whole address
            // space until execv replaces it.
            cargv.push_back(&a[0]);
        }
        // execv finds the end of the arguments by this null pointer.
        cargv.push_back(nullptr);
        // Only async-signal-safe calls between fork and exec.
        pid_t pid = fork();
        if (pid == 0) {
            // O_TRUNC empties the file of an earlier run, whose lines would otherwise satisfy a
            // search made for this one.
            int out = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int err = open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) {
                // _exit skips the exit handlers and stdio flushing that the child inherited from
                // the test process, which could print the parent's buffered output a second time.
                // The code 127 keeps a failed launch apart from the program's own exit codes.
                _exit(127);
            }
            execv(cargv[0], cargv.data());
            _exit(127);
        }
        // From here Ended() polls the new child. If fork failed, the returned -1 keeps Ended()
        // from calling waitpid, and both Start() and Run() return before using it.
        ended_ = false;
        return pid;
    }
    bool Ended() {
        // WNOHANG makes this a check without waiting. A child can be reaped once, so ended_
        // remembers the result and status_ keeps the exit status for Run() and Stop(); another
        // waitpid on the pid would fail or hit an unrelated child.
        if (!ended_ && pid_ > 0 && waitpid(pid_, &status_, WNOHANG) == pid_) {
            ended_ = true;
        }
        return ended_;
    }

    std::string out_;
    std::string err_;
    pid_t pid_ = -1;
    int status_ = 0;
    // True while there is no child, so that Ended() does not report a running process before the
    // first Spawn().
    bool ended_ = true;
};

// ---- the box's side -----------------------------------------------------------------------

struct MgmtFree {
    // The two lists come from different allocators and must go back the same way: edge_node
    // through kfree_dbg, entry_node through delete because BoxMgmt() makes it with new. A record
    // without an entry node, as in the log server test, is fine since deleting null does nothing.
    void operator()(AuthMgmt *m) const {
        kfree_dbg(m->edge_node, "tests/tools/opsim_test", __LINE__);  // the decoder's list
        delete m->entry_node;
        delete m;
    }
};
using MgmtPtr = std::unique_ptr<AuthMgmt, MgmtFree>;

// A management record whose entry list names the entry server at 127.0.0.1:entry_port, as
// the box's has, so that the redirect decoder skips it.
MgmtPtr BoxMgmt(uint16_t entry_port) {
    // The parentheses ask for value initialisation, which zeroes a plain struct; without them such
    // fields would hold whatever was in memory.
    MgmtPtr m(new AuthMgmt());
    m->entry_node = new AuthNode();
    m->entry_node->type = 1;
    snprintf(m->entry_node->name, sizeof(m->entry_node->name), "127.0.0.1");
    // inet_addr returns the address in network byte order, while tcp_port is kept in host order.
    // The checks on edge_node compare the fields in the same two forms.
    m->entry_node->ip = inet_addr("127.0.0.1");
    m->entry_node->tcp_port = entry_port;
    m->entry_count = 1;
    return m;
}

// The header fields are set after auth_pdu_init so that the given values are the ones that stand.
// Decoding a redirect fills the record behind the PDU, which is how Decode() updates a record it
// is not passed; mgmt therefore has to outlive the PDU. Answer PDUs start with 0 for both numbers
// and get them from the wire.
std::unique_ptr<AuthPdu> NewPdu(AuthMgmt *mgmt, uint32_t cmdid, uint32_t seqid) {
    std::unique_ptr<AuthPdu> pdu(new AuthPdu());
    auth_pdu_init(pdu.get(), mgmt);
    pdu->cmdid = cmdid;
    pdu->seqid = seqid;
    pdu->version = AUTH_PDU_VERSION;
    return pdu;
}

// The zero byte in the middle would cut the data if it were handled as a C string, and 0xFF would
// show up wrongly if bytes were printed as signed. The request line must show all six bytes:
// 7374617400FF.
const uint8_t kStat[] = {'s', 't', 'a', 't', 0x00, 0xFF};
const uint8_t kQuery[] = {'q', '=', '1'};
const uint8_t kExt[] = {0xE1, 0xE2};

// Fills the body of a request as the box's session does.
void FillRequest(AuthPdu *pdu) {
    // The cmdid that NewPdu() stored picks the member of data to fill. An unlisted command keeps
    // the body that initialisation left.
    switch (pdu->cmdid) {
        case AUTH_REGISTER_REQ: {
            RegisterReq &r = pdu->data.register_req;
            for (int i = 0; i < AUTH_PDU_HID_LEN; ++i) {
                // Each byte differs from its neighbours, so a shifted or shortened id shows in the
                // printed form: A0, A1 and so on up to B3, twenty bytes.
                r.hid[i] = static_cast<uint8_t>(0xA0 + i);
            }
            r.oemid = 999;
            r.partner_uid_len = 2;
            r.partner_uid[0] = 0xAB;
            r.partner_uid[1] = 0xCD;
            r.mac = auth_pdu_mac_value(kMac);
            r.local_ip = inet_addr(kBoxIp);
            // Four different bytes reveal a wrong byte order. The log prints the value in decimal:
            // 1 * 16777216 + 2 * 65536 + 3 * 256 + 4 = 16909060.
            r.client_ver = 0x01020304;
            r.build_time = 1357666000;
            break;
        }
        case AUTH_LOGIN_REQ: {
            // The hid, partner, signature and certificate fields are left unset on purpose of the
            // expected line, which shows twenty zero bytes for the hid and empty values with zero
            // lengths for the others.
            LoginReq &r = pdu->data.login_req;
            r.uid = 4242;
            r.oemid = 999;
            r.term_type = 3;
            r.mac = auth_pdu_mac_value(kMac);
            r.local_ip = inet_addr(kBoxIp);
            r.vendorid = 11;
            r.spid = 12;
            break;
        }
        case AUTH_ALIVE_REQ:
            pdu->data.alive_req.sid = 77;
            pdu->data.alive_req.play_status = 1;
            pdu->data.alive_req.req_len = sizeof(kStat);
            // The PDU holds a pointer to the data, not a copy. The arrays live at namespace scope,
            // so they are still there when Encode() reads them after this function has returned.
            pdu->data.alive_req.req_data = kStat;
            break;
        case AUTH_PLAY_AUTH_REQ: {
            PlayAuthReq &r = pdu->data.playauth_req;
            r.sid = 77;
            r.media_id = 5;
            r.series_id = 6;
            // The space makes the log escape the value: the request line shows file\x200001, which
            // keeps fields separated by spaces readable by OpsimField().
            snprintf(r.file_id, sizeof(r.file_id), "file 0001");
            r.product_id = 8;
            r.play_type = 9;
            r.ext_data_len = sizeof(kExt);
            // Unlike req_data in the other requests, these bytes are copied into the body itself,
            // so the length must be set along with them.
            memcpy(r.ext_data, kExt, sizeof(kExt));
            break;
        }
        case AUTH_PLAY_BEGIN_REQ:
            pdu->data.playbgn_req.sid = 77;
            pdu->data.playbgn_req.req_len = sizeof(kStat);
            pdu->data.playbgn_req.req_data = kStat;
            break;
        case AUTH_PLAY_END_REQ:
            pdu->data.playend_req.sid = 77;
            pdu->data.playend_req.req_len = sizeof(kStat);
            pdu->data.playend_req.req_data = kStat;
            break;
        case AUTH_RES_INFO_REQ:
            pdu->data.resinfo_req.sid = 77;
            pdu->data.resinfo_req.req_len = sizeof(kQuery);
            pdu->data.resinfo_req.req_data = kQuery;
            break;
        default:
            break;
    }
}

std::string Encode(AuthPdu *pdu) {
    FRAME_PTR frm = nullptr;
    int32_t ret = auth_pdu_encode(pdu, &frm);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and does not compile in a
    // function that returns a string.
    EXPECT_EQ(ret, 0);
    // The string is built with an explicit length since a PDU contains zero bytes, and it is a
    // copy, so the frame can be released before the return.
    std::string wire(reinterpret_cast<const char *>(bytePointer(frm)),
                     static_cast<size_t>(frameLength(frm)));
    deleteFrame(&frm);
    return wire;
}

std::string Request(AuthMgmt *mgmt, uint32_t cmdid, uint32_t seqid) {
    std::unique_ptr<AuthPdu> pdu = NewPdu(mgmt, cmdid, seqid);
    FillRequest(pdu.get());
    return Encode(pdu.get());
}

// The reading helpers below report failure as an empty string, and most callers pass that straight
// in. A lost connection or a timeout then reaches the test through the decode result alone.
int32_t Decode(const std::string &wire, AuthPdu *pdu) {
    FRAME_PTR frm = nullptr;
    putnLastBytes(&frm, wire.data(), static_cast<int32_t>(wire.size()));
    int32_t ret = auth_pdu_decode(pdu, frm);
    deleteFrame(&frm);
    return ret;
}

// Sole owner of a descriptor, with -1 for none. Copying is disabled because two owners would close
// the same number twice, and the second close could hit a descriptor opened in between.
class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { Reset(); }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd_; }
    void Reset(int fd = -1) {
        // Zero is a valid descriptor, so the test is for negative numbers and not for zero.
        if (fd_ >= 0) {
            close(fd_);
        }
        fd_ = fd;
    }

  private:
    int fd_;
};

int ConnectTo(uint16_t port) {
    int consucc = 0;
    int fd = tcp_nb_connect2(inet_addr("127.0.0.1"), port, nullptr, 0, &consucc);
    // A non-blocking connect may still be in progress when the call returns; the socket becomes
    // writable once the attempt is over. On a timeout fd is closed here because no Fd owns it yet.
    if (fd >= 0 && sock_write_ready(fd, kIoMs) != 1) {
        close(fd);
        return -1;
    }
    return fd;
}

bool SendAll(int fd, const std::string &wire) {
    int32_t sent = 0;
    // A partial send counts as failure: the peer would wait for the rest of the PDU and the test
    // would time out with a less telling error.
    return tcp_send(fd, wire.data(), static_cast<int32_t>(wire.size()), kIoMs, &sent) ==
           static_cast<int32_t>(wire.size());
}

// Reads one answer as the box's transaction does: the 4-byte length, then the rest. A
// length outside the PDU limits ends the read with the 4 bytes alone.
std::string ReadAnswer(int fd) {
    uint8_t head[4];
    int32_t got = 0;
    if (tcp_receive(fd, head, 4, kIoMs, &got) != 4) {
        return "";
    }
    // The length is in network byte order and counts its own four bytes. Each byte is widened to
    // 32 bits before the shift, since shifting a promoted int by 24 could run into the sign bit.
    uint32_t len =
        (uint32_t{head[0]} << 24) | (uint32_t{head[1]} << 16) | (uint32_t{head[2]} << 8) | head[3];
    std::string wire(reinterpret_cast<const char *>(head), 4);
    // Below 5 the subtraction that follows would give an empty rest or wrap around: 0 - 4 is
    // 4294967292 bytes. The upper limit keeps a broken length from leading to a huge allocation
    // and a read that times out; "GARB" read as a length is 1195463234.
    if (len < 5 || len > static_cast<uint32_t>(AUTH_PDU_MAX)) {
        return wire;
    }
    // A length field of 38 leaves 34 bytes to read after the four already taken.
    std::string rest(len - 4, '\0');
    if (tcp_receive(fd, &rest[0], static_cast<int32_t>(rest.size()), kIoMs, &got) !=
        static_cast<int32_t>(rest.size())) {
        return "";
    }
    return wire + rest;
}

// True when fd has nothing to read right now and is still open.
bool Quiet(int fd) {
    struct pollfd p = {fd, POLLIN, 0};
    // A closed connection also makes poll report the descriptor as readable, so a result of 0
    // shows both silence and an open connection. The timeout is 0, which says nothing about the
    // future; callers first wait for the printed line that shows the request was dealt with.
    return poll(&p, 1, 0) == 0;
}

// True once the peer has closed fd (a read returns the end of the stream).
bool ClosedByPeer(int fd) {
    struct pollfd p = {fd, POLLIN, 0};
    // A timeout means the connection is still open and silent, which is a failure here. If the
    // peer sent data instead, recv returns 1 and the result is false as well.
    if (poll(&p, 1, kIoMs) != 1) {
        return false;
    }
    // Data sent to a closed socket may turn the end of the stream into a reset.
    char c;
    ssize_t n = recv(fd, &c, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
}

// Everything the peer sends until it closes the connection; "" when it does not close in time.
std::string ReadToEnd(int fd) {
    std::string all;
    for (;;) {
        struct pollfd p = {fd, POLLIN, 0};
        // On a timeout the bytes received so far are thrown away, so an answer that was cut short
        // but left the connection open does not pass for one that was followed by a close.
        if (poll(&p, 1, kIoMs) != 1) {
            return "";
        }
        char buf[2048];
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n == 0) {
            return all;
        }
        if (n < 0) {
            // A reset also ends the connection, so what came before it is returned. Other errors
            // give an empty string.
            return errno == ECONNRESET ? all : "";
        }
        all.append(buf, static_cast<size_t>(n));
    }
}

uint32_t LengthField(const std::string &wire) {
    if (wire.size() < 4) {
        return 0;
    }
    // Reading through uint8_t avoids sign extension where char is signed; a byte of 0x80 or more
    // would otherwise spill ones into the higher bytes. The bytes 00 00 05 C1 give 5 * 256 + 193 =
    // 1473.
    const auto *b = reinterpret_cast<const uint8_t *>(wire.data());
    return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}

std::string WithLengthField(std::string wire, uint32_t length) {
    // Writes the most significant byte first, with shifts of 24, 16, 8 and 0, so 38 becomes 00 00
    // 00 26. The string is taken by value and the caller's copy stays as it was; one shorter than
    // four bytes is changed only as far as it goes.
    for (int i = 0; i < 4 && static_cast<size_t>(i) < wire.size(); ++i) {
        wire[static_cast<size_t>(i)] = static_cast<char>(length >> (24 - 8 * i));
    }
    return wire;
}

// One TCP exchange on a new connection.
std::string Exchange(uint16_t port, const std::string &wire) {
    // The connection closes when fd goes out of scope, so each call counts as a new connection.
    // The faults limited to the first connections depend on that.
    Fd fd(ConnectTo(port));
    if (fd.get() < 0 || !SendAll(fd.get(), wire)) {
        return "";
    }
    return ReadAnswer(fd.get());
}

int UdpSocket() {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = inet_addr("127.0.0.1");
    // The port in sa is still 0 from the initialiser, so the kernel picks a free one. Answers come
    // back to that port, which is why a test reads them from the socket it sent with.
    bind(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof(sa));
    return fd;
}

bool SendDatagram(int fd, uint16_t port, const std::string &data) {
    struct sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = inet_addr("127.0.0.1");
    to.sin_port = htons(port);
    // A datagram is sent in one piece, so there is no loop for a remainder as there would be on a
    // stream.
    return sendto(fd, data.data(), data.size(), 0, reinterpret_cast<struct sockaddr *>(&to),
                  sizeof(to)) == static_cast<ssize_t>(data.size());
}

std::string ReceiveDatagram(int fd, struct sockaddr_in *from) {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, kIoMs) != 1) {
        return "";
    }
    char buf[2048];
    socklen_t len = sizeof(*from);
    ssize_t n = recvfrom(fd, buf, sizeof(buf), 0, reinterpret_cast<struct sockaddr *>(from), &len);
    // Timeouts, errors and empty datagrams all give an empty string. The sender's address in from
    // is filled by recvfrom and means something just when data came back.
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

// GoogleTest creates a fresh fixture for each test, so each has its own process, temporary
// directory and box record, and counters such as the number of faults used start from zero.
class OpsimTest : public testing::Test {
  protected:
    // A stand-in that was started ends cleanly on SIGTERM, with nothing on standard error
    // (where the sanitizer builds report what they find).
    void TearDown() override {
        // Tests that use Run() have stopped the process by now and skip these checks, which would
        // not fit them: a refused start exits with 2 and writes to standard error.
        if (opsim_.started()) {
            // Stopping comes first because the exit line, and whatever a sanitizer reports at
            // exit, are written while the process shuts down. Reading the files earlier would miss
            // both.
            EXPECT_EQ(opsim_.Stop(), 0);
            EXPECT_EQ(opsim_.Err(), "");
            EXPECT_NE(opsim_.Out().find("opsim: exit\n"), std::string::npos);
        }
    }

    // Starts the stand-in with an entry server on a free loopback port and then args; the
    // box's record names that entry server.
    bool StartEntry(const std::vector<std::string> &args) {
        // Port 0 lets the kernel choose, so tests running in parallel do not collide. The given
        // options follow the listen option.
        std::vector<std::string> all = {"--listen", "127.0.0.1:0"};
        all.insert(all.end(), args.begin(), args.end());
        if (!opsim_.Start(all)) {
            return false;
        }
        entry_ = opsim_.Port("entry");
        // The port was unknown when box_ was built with 0. It has to be set before a redirect is
        // decoded, because the decoder skips a listed server that is the box's own entry server.
        box_->entry_node[0].tcp_port = entry_;
        return entry_ != 0;
    }
    // One request of the box on a new connection to port: the decode result of the answer,
    // which is left in ans_.
    int32_t Ask(uint16_t port, uint32_t cmdid, uint32_t seqid) {
        // ans_ is reused from one request to the next and holds the latest answer only, so a test
        // must check its fields before asking again. A redirect also updates the edge list in
        // box_.
        return Decode(Exchange(port, Request(box_.get(), cmdid, seqid)), ans_.get());
    }
    // The same on the open connection fd.
    int32_t AskOn(int fd, uint32_t cmdid, uint32_t seqid) {
        if (!SendAll(fd, Request(box_.get(), cmdid, seqid))) {
            // Stands for a request that could not be sent. It differs from the 0 that the callers
            // expect, so the assertion fails there.
            return INT32_MIN;
        }
        return Decode(ReadAnswer(fd), ans_.get());
    }

    // The order of these members matters: opsim_ takes its file names from dir_, and ans_ is tied
    // to box_. Destruction runs in reverse, so the process is stopped before its directory goes
    // and the PDU is gone before its record.
    TestTempDir dir_;
    Opsim opsim_{dir_};
    uint16_t entry_ = 0;
    MgmtPtr box_ = BoxMgmt(0);
    std::unique_ptr<AuthPdu> ans_ = NewPdu(box_.get(), 0, 0);
};

// ---- direct answers -------------------------------------------------------------------------

TEST_F(OpsimTest, AnswersRegisterAndLoginOnOneConnectionWithTheConfiguredValues) {
    // The values differ from one another and from the defaults seen in other tests, such as uid
    // 100001 and sid 200001, so a swapped or ignored option shows. The space in the second URL
    // must travel unchanged but be escaped in the log.
    ASSERT_TRUE(StartEntry({"--direct", "--uid", "4242", "--spid", "7", "--sid", "99887766",
                            "--epg-url", "http://epg.test/index", "--ad-url", "http://ad.test/a b",
                            "--natip", "203.0.113.7", "--nat-port", "5000", "--balance", "1234"}))
        << opsim_.Err();

    Fd fd(ConnectTo(entry_));
    ASSERT_GE(fd.get(), 0);
    ASSERT_EQ(AskOn(fd.get(), AUTH_REGISTER_REQ, 0x01020304), 0);
    EXPECT_EQ(ans_->cmdid, AUTH_REGISTER_RESP);
    EXPECT_EQ(ans_->seqid, 0x01020304u);
    EXPECT_EQ(ans_->data.register_resp.status, 0u);
    EXPECT_EQ(ans_->data.register_resp.uid, 4242u);
    EXPECT_EQ(ans_->data.register_resp.spid, 7u);

    // The session logs in on the same connection.
    ASSERT_EQ(AskOn(fd.get(), AUTH_LOGIN_REQ, 0xFFFFFFFF), 0);
    EXPECT_EQ(ans_->cmdid, AUTH_LOGIN_RESP);
    EXPECT_EQ(ans_->seqid, 0xFFFFFFFFu);
    const LoginResp &login = ans_->data.login_resp;
    EXPECT_EQ(login.status, 0u);
    EXPECT_EQ(login.sid, 99887766u);
    // The comparison uses the transmitted length, so a length that is too large or too small fails
    // even if the characters before a terminator match.
    EXPECT_EQ(std::string(login.epg_url, login.epg_url_len), "http://epg.test/index");
    EXPECT_EQ(std::string(login.ad_url, login.ad_url_len), "http://ad.test/a b");
    EXPECT_EQ(login.nat_ip, inet_addr("203.0.113.7"));
    EXPECT_EQ(login.nat_port, 5000);
    EXPECT_EQ(login.spid, 7u);
    EXPECT_EQ(login.balance, 1234u);

    std::string reg = opsim_.WaitLine({"opsim: req ", "cmd=29 REGISTER "});
    // These pieces start with a space to pin each field's name: " seq=" cannot match the end of a
    // longer name.
    EXPECT_TRUE(HasAll(reg, {"role=entry proto=tcp peer=127.0.0.1:", " seq=16909060 ver=3 ",
                             " hid=A0A1A2A3A4A5A6A7A8A9AAABACADAEAFB0B1B2B3 oemid=999",
                             " partner_uid=ABCD partner_hid= mac=001A2B3C4D5E",
                             " local_ip=198.51.100.10 client_ver=16909060 build_time=1357666000"}))
        << reg;
    std::string ans_line = opsim_.WaitLine({"opsim: ans ", "cmd=28 LOGIN_RESP"});
    EXPECT_TRUE(HasAll(ans_line, {" seq=4294967295 status=0 sid=99887766",
                                  " epg_url=http://epg.test/index ad_url=http://ad.test/a\\x20b",
                                  " nat_ip=203.0.113.7 nat_port=5000 spid=7 balance=1234"}))
        << ans_line;
}

TEST_F(OpsimTest, TellsTheBoxItsOwnAddressAsThePublicOneByDefault) {
    ASSERT_TRUE(StartEntry({})) << opsim_.Err();
    Fd fd(ConnectTo(entry_));
    ASSERT_GE(fd.get(), 0);
    ASSERT_EQ(AskOn(fd.get(), AUTH_LOGIN_REQ, 5), 0);
    struct sockaddr_in self = {};
    socklen_t len = sizeof(self);
    // On loopback no address translation takes place, so the local end of this socket is what the
    // server sees as its peer. The port is 0 in no sense fixed: the kernel chose it at connect,
    // hence the query.
    ASSERT_EQ(getsockname(fd.get(), reinterpret_cast<struct sockaddr *>(&self), &len), 0);
    // The address stays in network order on both sides and is compared as it is; the port is
    // decoded to host order and needs ntohs() on the socket's side.
    EXPECT_EQ(ans_->data.login_resp.nat_ip, self.sin_addr.s_addr);
    EXPECT_EQ(ans_->data.login_resp.nat_port, ntohs(self.sin_port));
}

struct CommandCase {
    uint32_t request;
    uint32_t answer;
    const char *printed;  // what the request line shows of the body
};

// GoogleTest finds this overload through the argument's type and uses it wherever it prints the
// parameter. Without it the struct would be dumped as raw bytes, including pointer values that
// change between runs.
void PrintTo(const CommandCase &c, std::ostream *os) {
    *os << "cmdid " << c.request;
}

class OpsimCommandTest : public OpsimTest, public testing::WithParamInterface<CommandCase> {};

TEST_P(OpsimCommandTest, PrintsTheRequestAndAnswersWithItsAnswerCommand) {
    const CommandCase &c = GetParam();
    // The content has quotes and a line break, which the answer must carry unchanged. The "@" in
    // front of the path makes the option take its value from the file.
    std::string res = dir_.Write("res.txt", "<res id=\"1\">line one\nline two</res>");
    ASSERT_TRUE(
        StartEntry({"--play-url", "rtsp://media.test/7", "--res-info", "@" + res, "--server-time",
                    "1700000000", "--db-key", "31337", "--natip", "203.0.113.9"}))
        << opsim_.Err();
    // The sequence number has its top bit set and prints as 2882400001, so a signed conversion
    // anywhere on the way would show.
    ASSERT_EQ(Decode(Exchange(entry_, Request(box_.get(), c.request, 0xABCDEF01)), ans_.get()), 0);
    EXPECT_EQ(ans_->cmdid, c.answer);
    EXPECT_EQ(ans_->seqid, 0xABCDEF01u);

    // Three answers carry values set by the options above and are checked field by field. For the
    // others the test relies on the command, the sequence number and the printed status.
    switch (c.answer) {
        case AUTH_PLAY_AUTH_RESP:
            EXPECT_EQ(std::string(ans_->data.playauth_resp.return_url,
                                  ans_->data.playauth_resp.return_url_len),
                      "rtsp://media.test/7");
            break;
        case AUTH_PLAY_BEGIN_RESP:
            EXPECT_EQ(ans_->data.playbgn_resp.server_time, 1700000000u);
            EXPECT_EQ(ans_->data.playbgn_resp.nat_ip, inet_addr("203.0.113.9"));
            EXPECT_EQ(ans_->data.playbgn_resp.db_key, 31337u);
            // Four 32-bit values make up the 16 bytes: status, server time, public address and
            // database key.
            EXPECT_EQ(ans_->data.playbgn_resp.resp_data_len, 16u);
            break;
        case AUTH_RES_INFO_RESP:
            EXPECT_EQ(
                std::string(reinterpret_cast<const char *>(ans_->data.resinfo_resp.return_res_info),
                            ans_->data.resinfo_resp.return_res_info_len),
                "<res id=\"1\">line one\nline two</res>");
            break;
        default:
            break;
    }
    // The space after the number keeps one command from matching another that begins with the same
    // digits.
    std::string line = opsim_.WaitLine({"opsim: req ", "cmd=" + std::to_string(c.request) + " "});
    EXPECT_NE(line.find(c.printed), std::string::npos) << line;
    EXPECT_NE(line.find(" seq=2882400001 ver=3 len="), std::string::npos) << line;
    EXPECT_TRUE(opsim_.Has(
        {"opsim: ans ", "cmd=" + std::to_string(c.answer) + " ", "seq=2882400001 status=0"}))
        << opsim_.Out();
}

// The len values count the whole PDU with its 14 header bytes: 38 leaves 24 for the body and 30
// leaves 16. PLAY_BEGIN and RES_INFO share len=30 although they carry 6 and 3 bytes of data, so
// data_len is what tells them apart. The register case checks just the name because the first test
// covers its body.
INSTANTIATE_TEST_SUITE_P(
    Commands, OpsimCommandTest,
    testing::Values(
        CommandCase{AUTH_REGISTER_REQ, AUTH_REGISTER_RESP, " REGISTER seq="},
        CommandCase{AUTH_LOGIN_REQ, AUTH_LOGIN_RESP,
                    " uid=4242 hid=0000000000000000000000000000000000000000 oemid=999"
                    " partner_uid= partner_hid= term_type=3 mac=001A2B3C4D5E"
                    " local_ip=198.51.100.10 client_ver=0 build_time=0 vendorid=11 spid=12"
                    " auth_type=0 siglen=0 signature= certlen=0 certificate="},
        CommandCase{AUTH_ALIVE_REQ, AUTH_ALIVE_RESP,
                    " ALIVE seq=2882400001 ver=3 len=38 sid=77 play_status=1 data_len=6"
                    " data=7374617400FF"},
        CommandCase{AUTH_PLAY_AUTH_REQ, AUTH_PLAY_AUTH_RESP,
                    " sid=77 hid=0000000000000000000000000000000000000000 media_id=5"
                    " series_id=6 file_id=file\\x200001 product_id=8 play_type=9"
                    " ext_data_len=2 ext_data=E1E2"},
        CommandCase{AUTH_PLAY_BEGIN_REQ, AUTH_PLAY_BEGIN_RESP,
                    " PLAY_BEGIN seq=2882400001 ver=3 len=30 sid=77 data_len=6"
                    " data=7374617400FF"},
        CommandCase{AUTH_PLAY_END_REQ, AUTH_PLAY_END_RESP,
                    " PLAY_END seq=2882400001 ver=3 len=30 sid=77 data_len=6 data=7374617400FF"},
        CommandCase{AUTH_RES_INFO_REQ, AUTH_RES_INFO_RESP,
                    " RES_INFO seq=2882400001 ver=3 len=30 sid=77 data_len=3 data=713D31"}));

TEST_F(OpsimTest, SendsTheGivenPlayBeginBodyWhole) {
    // Twenty bytes: the four 32-bit fields of a play-begin answer and four more that no field
    // names. The third word is the public address byte by byte, C6 33 64 01 being 198, 51, 100 and
    // 1.
    const std::string body_hex =
        "00000000"
        "65538000"
        "C6336401"
        "00000007"
        "DEADBEEF";
    ASSERT_TRUE(StartEntry({"--play-begin-body", body_hex})) << opsim_.Err();
    ASSERT_EQ(Ask(entry_, AUTH_PLAY_BEGIN_REQ, 9), 0);
    const PlayBeginResp &r = ans_->data.playbgn_resp;
    EXPECT_EQ(r.status, 0u);
    EXPECT_EQ(r.server_time, 0x65538000u);
    EXPECT_EQ(r.nat_ip, inet_addr("198.51.100.1"));
    EXPECT_EQ(r.db_key, 7u);
    const uint8_t want[] = {0,    0,    0, 0, 0x65, 0x53, 0x80, 0,    0xC6, 0x33,
                            0x64, 0x01, 0, 0, 0,    7,    0xDE, 0xAD, 0xBE, 0xEF};
    // The extra bytes must reach the box too, so the raw data is compared over its full length and
    // not just the decoded fields.
    ASSERT_EQ(r.resp_data_len, sizeof(want));
    EXPECT_EQ(memcmp(r.resp_data, want, sizeof(want)), 0);
    EXPECT_TRUE(opsim_.Has({"opsim: ans ", "cmd=32 PLAY_BEGIN_RESP seq=9 body=" + body_hex}))
        << opsim_.Out();
}

TEST_F(OpsimTest, StatusOptionSetsTheStatusOfEveryAnswerOfThatCommand) {
    ASSERT_TRUE(StartEntry(
        {"--status", "login=105", "--status", "playauth=102", "--play-url", "http://why.test/"}))
        << opsim_.Err();
    // Two rounds show that the status holds beyond the first answer, unlike a refusal, which is
    // used up. A failed login carries no session, hence sid 0.
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(Ask(entry_, AUTH_LOGIN_REQ, 1), 0);
        EXPECT_EQ(ans_->data.login_resp.status, 105u);
        EXPECT_EQ(ans_->data.login_resp.sid, 0u);
    }
    ASSERT_EQ(Ask(entry_, AUTH_PLAY_AUTH_REQ, 2), 0);
    EXPECT_EQ(ans_->data.playauth_resp.status, 102u);
    // The URL is sent even with a non-zero status, so a refusal can still point the box to a page.
    EXPECT_STREQ(ans_->data.playauth_resp.return_url, "http://why.test/");
    // A command without a status option keeps status 0, which shows the two settings do not leak
    // into other answers.
    ASSERT_EQ(Ask(entry_, AUTH_REGISTER_REQ, 3), 0);
    EXPECT_EQ(ans_->data.register_resp.status, 0u);
}

// ---- redirect and edges ---------------------------------------------------------------------

TEST_F(OpsimTest, RedirectAnswerListsTheEdgesAndTheEdgesAnswerThemselves) {
    // An edge is written as address, TCP port, UDP port and HTTP port. The zeros make the kernel
    // choose, so the redirect answer has to advertise the ports really opened, while 8080 is
    // passed on as given.
    ASSERT_TRUE(StartEntry(
        {"--redirect", "127.0.0.1:0:0:8080,198.51.100.77:4000:4001:8081", "--status", "alive=123"}))
        << opsim_.Err();
    uint16_t edge_tcp = opsim_.Port("edge");
    uint16_t edge_udp = opsim_.Port("udp");
    ASSERT_NE(edge_tcp, 0);
    ASSERT_NE(edge_udp, 0);
    // The second edge is not on this host: it is only advertised.
    EXPECT_TRUE(opsim_.Has({"opsim: unserved role=edge proto=tcp addr=198.51.100.77:4000"}));

    ASSERT_EQ(Ask(entry_, AUTH_REGISTER_REQ, 41), 0);
    EXPECT_EQ(ans_->cmdid, AUTH_REDIRECT_RESP);
    EXPECT_EQ(ans_->seqid, 41u);
    EXPECT_EQ(ans_->data.redirect_resp.status, 0u);
    // The decoder leaves the list in the box's record, not in the answer. Had an edge matched the
    // entry server's address and port it would be skipped and the count would be lower.
    ASSERT_EQ(box_->edge_count, 2);
    EXPECT_EQ(box_->edge_node[0].ip, inet_addr("127.0.0.1"));
    EXPECT_EQ(box_->edge_node[0].tcp_port, edge_tcp);
    EXPECT_EQ(box_->edge_node[0].udp_port, edge_udp);
    EXPECT_EQ(box_->edge_node[0].http_port, 8080);
    EXPECT_STREQ(box_->edge_node[1].name, "198.51.100.77");
    EXPECT_EQ(box_->edge_node[1].tcp_port, 4000);
    EXPECT_EQ(box_->edge_node[1].udp_port, 4001);
    EXPECT_EQ(box_->edge_node[1].http_port, 8081);
    std::string servers = "servers=127.0.0.1:" + std::to_string(edge_tcp) + ":" +
                          std::to_string(edge_udp) + ":8080,198.51.100.77:4000:4001:8081";
    EXPECT_TRUE(opsim_.Has({"opsim: ans role=entry", "cmd=2 REDIRECT seq=41 status=0 " + servers}))
        << opsim_.Out();

    // The edge registers the box itself.
    ASSERT_EQ(Ask(edge_tcp, AUTH_REGISTER_REQ, 42), 0);
    EXPECT_EQ(ans_->cmdid, AUTH_REGISTER_RESP);
    EXPECT_EQ(ans_->data.register_resp.uid, 100001u);
    EXPECT_TRUE(opsim_.Has({"opsim: req role=edge proto=tcp", "cmd=29 REGISTER seq=42"}));

    // Keep-alive by datagram, answered from the edge's UDP port.
    Fd udp(UdpSocket());
    ASSERT_TRUE(SendDatagram(udp.get(), edge_udp, Request(box_.get(), AUTH_ALIVE_REQ, 43)));
    struct sockaddr_in from = {};
    ASSERT_EQ(Decode(ReceiveDatagram(udp.get(), &from), ans_.get()), 0);
    EXPECT_EQ(ntohs(from.sin_port), edge_udp);
    EXPECT_EQ(ans_->cmdid, AUTH_ALIVE_RESP);
    EXPECT_EQ(ans_->seqid, 43u);
    // The status option applies to a command whatever the transport, so it holds for the datagram
    // as well.
    EXPECT_EQ(ans_->data.alive_resp.status, 123u);
    EXPECT_TRUE(opsim_.Has({"opsim: req role=udp proto=udp", "cmd=23 ALIVE seq=43"}));
}

TEST_F(OpsimTest, RedirectStatusIsSentWithoutAList) {
    ASSERT_TRUE(StartEntry({"--redirect", "127.0.0.1:0:0", "--status", "redirect=256"}))
        << opsim_.Err();
    // A login is redirected just like a registration. The answer decodes with result 0 although it
    // carries a failure status, so the caller has to look at the status before it uses the edge
    // list.
    ASSERT_EQ(Ask(entry_, AUTH_LOGIN_REQ, 1), 0);
    EXPECT_EQ(ans_->cmdid, AUTH_REDIRECT_RESP);
    EXPECT_EQ(ans_->data.redirect_resp.status, 256u);
    EXPECT_EQ(box_->edge_count, 0);
}

// ---- faults ---------------------------------------------------------------------------------

enum class Expect {
    kSilent,   // the request is read, no answer comes, the connection stays open
    kClosed,   // the connection is closed without an answer
    kGarbage,  // the answer's length field is far beyond the limit
    kBadBody,  // a PDU whose body does not decipher
    kDelayed,  // the right answer, not before the delay
    kBadSeq,   // the right answer with the request's seqid + 1
    kShort,    // the header and half of the body, then the connection is closed
    kBigLen,   // the right answer under a length field beyond the limit
};

// The cases are written as aggregates in field order. The last field has a default so that just
// the cases about a broken length need to give it.
struct FaultCase {
    const char *name;
    std::vector<std::string> args;
    Expect expect;
    const char *line;     // printed by the stand-in
    uint32_t length = 0;  // kBigLen: the length field sent
};

void PrintTo(const FaultCase &c, std::ostream *os) {
    *os << c.name;
}

class OpsimFaultTest : public OpsimTest, public testing::WithParamInterface<FaultCase> {};

TEST_P(OpsimFaultTest, AnswersAsTheFaultSays) {
    const FaultCase &c = GetParam();
    ASSERT_TRUE(StartEntry(c.args)) << opsim_.Err();

    Fd fd(ConnectTo(entry_));
    ASSERT_GE(fd.get(), 0);
    // Taken before the request is sent, so the measured time cannot come out shorter than the
    // delay. The steady clock is not moved by changes to the system time.
    auto sent_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(SendAll(fd.get(), Request(box_.get(), AUTH_REGISTER_REQ, 1000)));
    switch (c.expect) {
        case Expect::kSilent:
            // Quiet() looks at one instant. Without waiting for this line first it would pass
            // simply because the server had not read the request yet.
            ASSERT_FALSE(opsim_.WaitLine({c.line}).empty()) << opsim_.Out();
            EXPECT_TRUE(Quiet(fd.get()));
            break;
        case Expect::kClosed:
            EXPECT_TRUE(ClosedByPeer(fd.get()));
            break;
        case Expect::kGarbage: {
            std::string wire = ReadAnswer(fd.get());
            // The first four letters stand where the length should be, and as a number they are
            // far above the limit, so ReadAnswer() returned just those.
            ASSERT_EQ(wire, "GARB");
            // Brings the data to 16 bytes, more than the 14 of a header, so that the decoder
            // judges the length field instead of reporting too few bytes.
            wire += "AGE-GARBAGE-";
            EXPECT_EQ(Decode(wire, ans_.get()), AUTH_PDU_DEC_BAD_LENGTH);
            break;
        }
        case Expect::kBadBody:
            // Only the redirect decoder tells a failed decipherment apart.
            EXPECT_EQ(Decode(ReadAnswer(fd.get()), ans_.get()), AUTH_PDU_DEC_DECRYPT);
            // The header is readable although the body is not, so the command and the sequence
            // number still come out and can be matched with the request.
            EXPECT_EQ(ans_->cmdid, AUTH_REDIRECT_RESP);
            EXPECT_EQ(ans_->seqid, 1000u);
            break;
        case Expect::kDelayed:
            ASSERT_EQ(Decode(ReadAnswer(fd.get()), ans_.get()), 0);
            EXPECT_GE(std::chrono::steady_clock::now() - sent_at, milliseconds(400));
            EXPECT_EQ(ans_->seqid, 1000u);
            EXPECT_EQ(ans_->data.register_resp.uid, 100001u);
            break;
        case Expect::kBadSeq:
            ASSERT_EQ(Decode(ReadAnswer(fd.get()), ans_.get()), 0);
            EXPECT_EQ(ans_->cmdid, AUTH_REGISTER_RESP);
            // The request carried 1000. The answer decodes without error, so a caller notices the
            // mismatch just by comparing the sequence numbers itself.
            EXPECT_EQ(ans_->seqid, 1001u);
            break;
        case Expect::kShort: {
            // The registration answer is 38 bytes: 14 of header and 24 of body.
            std::string wire = ReadToEnd(fd.get());
            // 14 bytes of header and half of the 24-byte body, 12, make 26. ReadToEnd() returns
            // them only because the connection was closed afterwards.
            ASSERT_EQ(wire.size(), 26u);
            // The length field still promises the whole 38 bytes, which is why the decoder calls
            // the data incomplete and not malformed.
            EXPECT_EQ(LengthField(wire), 38u);
            EXPECT_EQ(Decode(wire, ans_.get()), AUTH_PDU_DEC_INCOMPLETE);
            EXPECT_FALSE(opsim_.WaitLine({"opsim: closed role=entry", "reason=fault"}).empty())
                << opsim_.Out();
            break;
        }
        case Expect::kBigLen: {
            std::string wire = ReadAnswer(fd.get());
            ASSERT_EQ(wire.size(), 4u);
            EXPECT_EQ(LengthField(wire), c.length);
            // The zeros bring the data to 34 bytes, so the result comes from the length field and
            // not from a missing header.
            EXPECT_EQ(Decode(wire + std::string(30, '\0'), ans_.get()), AUTH_PDU_DEC_BAD_LENGTH);
            // Behind the field comes the whole answer: with its true length it decodes.
            std::string rest(34, '\0');
            int32_t got = 0;
            ASSERT_EQ(tcp_receive(fd.get(), &rest[0], 34, kIoMs, &got), 34);
            ASSERT_EQ(Decode(WithLengthField(wire + rest, 38), ans_.get()), 0);
            EXPECT_EQ(ans_->cmdid, AUTH_REGISTER_RESP);
            EXPECT_EQ(ans_->seqid, 1000u);
            EXPECT_EQ(ans_->data.register_resp.uid, 100001u);
            // Nothing follows the answer and the connection stays open: the fault changes the
            // length field alone.
            EXPECT_TRUE(Quiet(fd.get()));
            break;
        }
    }
    // Checked last for the cases that did not wait for it. WaitLine() is used because an answer or
    // a close can reach the test before the line is in the file.
    EXPECT_FALSE(opsim_.WaitLine({c.line}).empty()) << opsim_.Out();
}

// Faults are keyed by server role or by command, and several kinds are tried both ways. The 22
// bytes of the bad body are 14 of header and 8 of body. The default broken length is 1473, one
// above the limit of 1472, and 4294967295 would turn into -1 in a signed variable. The function at
// the end names the tests, so names may hold only letters, digits and underscores and must be
// unique.
INSTANTIATE_TEST_SUITE_P(
    Faults, OpsimFaultTest,
    testing::Values(FaultCase{"EntrySilent",
                              {"--fault", "entry=silent"},
                              Expect::kSilent,
                              "opsim: drop role=entry proto=tcp"},
                    FaultCase{"RegisterSilent",
                              {"--fault", "register=silent"},
                              Expect::kSilent,
                              "cmd=29 REGISTER seq=1000 fault=silent"},
                    FaultCase{"EntryClose",
                              {"--fault", "entry=close"},
                              Expect::kClosed,
                              "opsim: fault role=entry kind=close peer=127.0.0.1:"},
                    FaultCase{"RegisterClose",
                              {"--fault", "register=close"},
                              Expect::kClosed,
                              "opsim: drop role=entry proto=tcp"},
                    FaultCase{"EntryGarbage",
                              {"--fault", "entry=garbage"},
                              Expect::kGarbage,
                              "cmd=30 REGISTER_RESP seq=1000 fault=garbage bytes=64"},
                    FaultCase{"RedirectBadBody",
                              {"--redirect", "127.0.0.1:0:0", "--fault", "entry=badbody"},
                              Expect::kBadBody,
                              "cmd=2 REDIRECT seq=1000 fault=badbody bytes=22"},
                    FaultCase{"RegisterDelay",
                              {"--fault", "register=delay:400"},
                              Expect::kDelayed,
                              "fault=delay:400"},
                    FaultCase{"EntryBadSeq",
                              {"--fault", "entry=badseq"},
                              Expect::kBadSeq,
                              "cmd=30 REGISTER_RESP seq=1001 status=0"},
                    FaultCase{"EntryShort",
                              {"--fault", "entry=short"},
                              Expect::kShort,
                              "cmd=30 REGISTER_RESP seq=1000 status=0 uid=100001 spid=1 "
                              "fault=short bytes=26"},
                    FaultCase{"RegisterShort",
                              {"--fault", "register=short"},
                              Expect::kShort,
                              "cmd=30 REGISTER_RESP seq=1000 status=0 uid=100001 spid=1 "
                              "fault=short bytes=26"},
                    FaultCase{"EntryBigLenJustPastTheLimit",
                              {"--fault", "entry=biglen"},
                              Expect::kBigLen,
                              "cmd=30 REGISTER_RESP seq=1000 status=0 uid=100001 spid=1 "
                              "fault=biglen:1473 bytes=38",
                              1473},
                    FaultCase{"RegisterBigLenHuge",
                              {"--fault", "register=biglen:4294967295"},
                              Expect::kBigLen,
                              "fault=biglen:4294967295 bytes=38",
                              4294967295u}),
    [](const testing::TestParamInfo<FaultCase> &param) { return param.param.name; });

TEST_F(OpsimTest, FaultWithALimitOnlyHitsTheFirstConnections) {
    ASSERT_TRUE(StartEntry({"--fault", "entry=close/2"})) << opsim_.Err();
    for (int i = 0; i < 2; ++i) {
        Fd fd(ConnectTo(entry_));
        ASSERT_GE(fd.get(), 0);
        // No request is sent here: the fault strikes at the connection itself, so each of these
        // two connections uses up one of the two hits. The third is served normally.
        EXPECT_TRUE(ClosedByPeer(fd.get())) << i;
    }
    ASSERT_EQ(Ask(entry_, AUTH_REGISTER_REQ, 3), 0);
    EXPECT_EQ(ans_->cmdid, AUTH_REGISTER_RESP);
    EXPECT_EQ(opsim_.Count({"opsim: fault role=entry kind=close"}), 2);
}

TEST_F(OpsimTest, CommandFaultWithALimitOnlyHitsTheFirstRequests) {
    ASSERT_TRUE(StartEntry({"--fault", "login=silent/1"})) << opsim_.Err();
    Fd fd(ConnectTo(entry_));
    ASSERT_GE(fd.get(), 0);
    ASSERT_TRUE(SendAll(fd.get(), Request(box_.get(), AUTH_LOGIN_REQ, 1)));
    // Shows that the request was read and used up the one silent hit. Looking at the socket before
    // this would prove nothing.
    ASSERT_FALSE(opsim_.WaitLine({"cmd=27 LOGIN seq=1 fault=silent"}).empty()) << opsim_.Out();
    EXPECT_TRUE(Quiet(fd.get()));
    // The box gives up on the answer and asks again.
    ASSERT_EQ(AskOn(fd.get(), AUTH_LOGIN_REQ, 2), 0);
    EXPECT_EQ(ans_->seqid, 2u);
    EXPECT_EQ(ans_->data.login_resp.sid, 200001u);
}

TEST_F(OpsimTest, ShortAnswerWithALimitEndsOnlyTheFirstConnections) {
    ASSERT_TRUE(StartEntry({"--fault", "login=short/1"})) << opsim_.Err();
    Fd fd(ConnectTo(entry_));
    ASSERT_GE(fd.get(), 0);
    ASSERT_TRUE(SendAll(fd.get(), Request(box_.get(), AUTH_LOGIN_REQ, 1)));
    std::string wire = ReadToEnd(fd.get());
    // More than a bare header arrived, so part of the body was sent before the cut.
    ASSERT_GT(wire.size(), 14u);
    EXPECT_GT(LengthField(wire), wire.size());
    EXPECT_EQ(Decode(wire, ans_.get()), AUTH_PDU_DEC_INCOMPLETE);
    // The box logs in again on a new connection, which gets the whole answer.
    Fd again(ConnectTo(entry_));
    ASSERT_GE(again.get(), 0);
    ASSERT_EQ(AskOn(again.get(), AUTH_LOGIN_REQ, 2), 0);
    EXPECT_EQ(ans_->data.login_resp.sid, 200001u);
    EXPECT_TRUE(Quiet(again.get()));
    // Both counts are 1, which shows that the second login was answered without the fault and that
    // its connection was not closed because of one.
    EXPECT_EQ(opsim_.Count({"opsim: ans ", "fault=short"}), 1);
    EXPECT_EQ(opsim_.Count({"opsim: closed role=entry", "reason=fault"}), 1);
}

struct UdpFaultCase {
    const char *name;
    const char *fault;
    int32_t decoded;  // of the datagram as it came
    size_t size;      // of the datagram: an alive answer is 22 bytes whole
    uint32_t length;  // its length field
    const char *printed;
};

void PrintTo(const UdpFaultCase &c, std::ostream *os) {
    *os << c.fault;
}

class OpsimUdpFaultTest : public OpsimTest, public testing::WithParamInterface<UdpFaultCase> {};

TEST_P(OpsimUdpFaultTest, CutsTheDatagramOrBreaksItsLengthField) {
    const UdpFaultCase &c = GetParam();
    // No entry server is started here, since the redirect option alone opens the edge's ports. The
    // box talks to the UDP port directly.
    ASSERT_TRUE(opsim_.Start({"--redirect", "127.0.0.1:0:0", "--fault", c.fault})) << opsim_.Err();
    uint16_t port = opsim_.Port("udp");
    Fd udp(UdpSocket());
    ASSERT_TRUE(SendDatagram(udp.get(), port, Request(box_.get(), AUTH_ALIVE_REQ, 3)));
    struct sockaddr_in from = {};
    std::string got = ReceiveDatagram(udp.get(), &from);
    ASSERT_EQ(got.size(), c.size);
    // A cut datagram keeps the true length of 22 in its field, while a broken length leaves the
    // size at 22 and changes the field. Checking both size and field separates the two faults.
    EXPECT_EQ(LengthField(got), c.length);
    EXPECT_EQ(Decode(got, ans_.get()), c.decoded);
    EXPECT_FALSE(
        opsim_.WaitLine({"opsim: ans role=udp proto=udp", "cmd=24 ALIVE_RESP seq=3", c.printed})
            .empty())
        << opsim_.Out();
    // Without a limit every datagram is hit, and the server goes on serving.
    ASSERT_TRUE(SendDatagram(udp.get(), port, Request(box_.get(), AUTH_ALIVE_REQ, 4)));
    EXPECT_EQ(ReceiveDatagram(udp.get(), &from).size(), c.size);
}

// A whole alive answer has 14 header bytes and 8 of body; the short fault keeps half the body, 14
// + 4 = 18. The role key and the command key must have the same effect.
INSTANTIATE_TEST_SUITE_P(
    Udp, OpsimUdpFaultTest,
    testing::Values(UdpFaultCase{"UdpShort", "udp=short", AUTH_PDU_DEC_INCOMPLETE, 18, 22,
                                 "fault=short bytes=18"},
                    UdpFaultCase{"AliveShort", "alive=short", AUTH_PDU_DEC_INCOMPLETE, 18, 22,
                                 "fault=short bytes=18"},
                    UdpFaultCase{"UdpBigLen", "udp=biglen:5000", AUTH_PDU_DEC_BAD_LENGTH, 22, 5000,
                                 "fault=biglen:5000 bytes=22"},
                    UdpFaultCase{"AliveBigLen", "alive=biglen", AUTH_PDU_DEC_BAD_LENGTH, 22, 1473,
                                 "fault=biglen:1473 bytes=22"}),
    [](const testing::TestParamInfo<UdpFaultCase> &param) { return param.param.name; });

TEST_F(OpsimTest, EdgeFaultsLeaveTheEntryAlone) {
    ASSERT_TRUE(StartEntry(
        {"--redirect", "127.0.0.1:0:0", "--fault", "edge=close", "--fault", "udp=silent"}))
        << opsim_.Err();
    uint16_t edge = opsim_.Port("edge");
    uint16_t udp_port = opsim_.Port("udp");
    // The entry server still answers with a redirect although its edge closes connections and
    // drops datagrams: a fault on one role must not touch another.
    ASSERT_EQ(Ask(entry_, AUTH_REGISTER_REQ, 1), 0);
    EXPECT_EQ(ans_->cmdid, AUTH_REDIRECT_RESP);

    Fd fd(ConnectTo(edge));
    ASSERT_GE(fd.get(), 0);
    EXPECT_TRUE(ClosedByPeer(fd.get()));
    EXPECT_FALSE(opsim_.WaitLine({"opsim: fault role=edge kind=close"}).empty());

    Fd udp(UdpSocket());
    ASSERT_TRUE(SendDatagram(udp.get(), udp_port, Request(box_.get(), AUTH_ALIVE_REQ, 2)));
    // Waiting for the drop line first makes the silence meaningful, since the datagram has then
    // been received and discarded.
    ASSERT_FALSE(opsim_.WaitLine({"opsim: drop role=udp proto=udp", "seq=2 fault=silent"}).empty())
        << opsim_.Out();
    EXPECT_TRUE(Quiet(udp.get()));
}

TEST_F(OpsimTest, DelayedAnswerToAPeerThatLeftIsDropped) {
    ASSERT_TRUE(StartEntry({"--fault", "login=delay:300"})) << opsim_.Err();
    {
        Fd fd(ConnectTo(entry_));
        ASSERT_GE(fd.get(), 0);
        ASSERT_TRUE(SendAll(fd.get(), Request(box_.get(), AUTH_LOGIN_REQ, 8)));
        // The request must have been read before the block ends and closes the socket. The answer
        // is then still held back for 300 ms and comes due when its connection is gone.
        ASSERT_FALSE(opsim_.WaitLine({"cmd=27 LOGIN seq=8"}).empty());
    }
    EXPECT_FALSE(opsim_.WaitLine({"opsim: drop ", "seq=8", "reason=closed"}).empty())
        << opsim_.Out();
}

TEST_F(OpsimTest, RedirectFaultListsOtherServersForTheFirstAnswersOnly) {
    // The comma separates servers and the final "/2" is the number of answers affected, not part
    // of the last address.
    ASSERT_TRUE(StartEntry({"--redirect", "127.0.0.1:0:0", "--fault",
                            "redirect=edges:198.51.100.9:4000:4001:8080,127.0.0.3/2"}))
        << opsim_.Err();
    uint16_t edge_tcp = opsim_.Port("edge");
    for (uint32_t seq = 1; seq <= 2; ++seq) {
        ASSERT_EQ(Ask(entry_, AUTH_REGISTER_REQ, seq), 0);
        EXPECT_EQ(ans_->cmdid, AUTH_REDIRECT_RESP);
        // Two again in the second round: a new redirect replaces the box's list and does not add
        // to it.
        ASSERT_EQ(box_->edge_count, 2) << seq;
        EXPECT_STREQ(box_->edge_node[0].name, "198.51.100.9");
        EXPECT_EQ(box_->edge_node[0].tcp_port, 4000);
        EXPECT_EQ(box_->edge_node[0].udp_port, 4001);
        EXPECT_EQ(box_->edge_node[0].http_port, 8080);
        // Ports not written go out as 0, which leaves the server unusable to the box.
        EXPECT_STREQ(box_->edge_node[1].name, "127.0.0.3");
        EXPECT_EQ(box_->edge_node[1].tcp_port, 0);
        EXPECT_EQ(box_->edge_node[1].udp_port, 0);
    }
    EXPECT_EQ(opsim_.Count({"opsim: ans role=entry", "cmd=2 REDIRECT",
                            "servers=198.51.100.9:4000:4001:8080,127.0.0.3:0:0:0 fault=edges"}),
              2)
        << opsim_.Out();
    // The third answer carries the list that is served; the fault's servers never were.
    ASSERT_EQ(Ask(entry_, AUTH_REGISTER_REQ, 3), 0);
    // With both hits used up the answer falls back to the configured edge, whose port is the one
    // opened at start.
    ASSERT_EQ(box_->edge_count, 1);
    EXPECT_EQ(box_->edge_node[0].tcp_port, edge_tcp);
    EXPECT_FALSE(opsim_.Has({"opsim: listen", "198.51.100.9"}));
    EXPECT_FALSE(opsim_.Has({"opsim: listen", "127.0.0.3"}));
}

TEST_F(OpsimTest, RedirectFaultWithAnEmptyListNamesNoServer) {
    ASSERT_TRUE(StartEntry({"--redirect", "127.0.0.1:0:0", "--fault", "redirect=edges:/1"}))
        << opsim_.Err();
    // An empty list with status 0 contradicts itself, and the decoder has its own result for it.
    // With a failure status an empty list is accepted, as the redirect status test shows.
    ASSERT_EQ(Ask(entry_, AUTH_LOGIN_REQ, 5), AUTH_PDU_DEC_REDIRECT_COUNT);
    EXPECT_TRUE(opsim_.Has({"opsim: ans role=entry",
                            "cmd=2 REDIRECT seq=5 status=0 servers= "
                            "fault=edges bytes=30"}))
        << opsim_.Out();
    ASSERT_EQ(Ask(entry_, AUTH_LOGIN_REQ, 6), 0);
    EXPECT_EQ(box_->edge_count, 1);
}

// ---- answers that are not the request's own ---------------------------------------------

struct WrongAnswerCase {
    const char *name;
    std::vector<std::string> args;  // after the entry server's
    uint32_t request;
    bool at_edge;  // asked of the edge (the entry redirects every request)
    uint32_t answer;
    uint32_t status;
    uint64_t id;                    // the uid of a 30, the sid of a 28
    std::vector<std::string> line;  // parts of the stand-in's answer line
};

void PrintTo(const WrongAnswerCase &c, std::ostream *os) {
    *os << c.name;
}

class OpsimWrongAnswerTest : public OpsimTest,
                             public testing::WithParamInterface<WrongAnswerCase> {};

TEST_P(OpsimWrongAnswerTest, AnswersWithTheBodyOfTheOtherCommandAndTheRequestsSequenceId) {
    const WrongAnswerCase &c = GetParam();
    ASSERT_TRUE(StartEntry(c.args)) << opsim_.Err();
    uint16_t port = c.at_edge ? opsim_.Port("edge") : entry_;
    ASSERT_NE(port, 0);
    ASSERT_EQ(Ask(port, c.request, 1000), 0) << opsim_.Out();
    EXPECT_EQ(ans_->cmdid, c.answer);
    EXPECT_EQ(ans_->seqid, 1000u);
    switch (c.answer) {
        case AUTH_REGISTER_RESP:
            EXPECT_EQ(ans_->data.register_resp.status, c.status);
            EXPECT_EQ(ans_->data.register_resp.uid, c.id);
            break;
        case AUTH_LOGIN_RESP: {
            const LoginResp &r = ans_->data.login_resp;
            EXPECT_EQ(r.status, c.status);
            EXPECT_EQ(r.sid, c.id);
            EXPECT_EQ(std::string(r.epg_url, r.epg_url_len), "http://198.51.100.1/epg/index.html");
            EXPECT_EQ(r.balance, 100u);
            break;
        }
        case AUTH_REDIRECT_RESP:
            EXPECT_EQ(ans_->data.redirect_resp.status, c.status);
            // The list served by the stand-in, as the box keeps it.
            ASSERT_EQ(box_->edge_count, 1);
            EXPECT_EQ(box_->edge_node[0].ip, inet_addr("127.0.0.1"));
            EXPECT_EQ(box_->edge_node[0].tcp_port, opsim_.Port("edge"));
            EXPECT_EQ(box_->edge_node[0].udp_port, opsim_.Port("udp"));
            break;
        case AUTH_PLAY_AUTH_RESP:
            EXPECT_EQ(ans_->data.playauth_resp.status, c.status);
            EXPECT_STREQ(ans_->data.playauth_resp.return_url, "rtsp://wrong.test/1");
            break;
        default:
            ADD_FAILURE() << "no check for answer " << c.answer;
    }
    EXPECT_FALSE(opsim_.WaitLine(c.line).empty()) << opsim_.Out();
    // The request itself is printed as usual.
    EXPECT_TRUE(opsim_.Has({"opsim: req ", "cmd=" + std::to_string(c.request) + " ", "seq=1000"}))
        << opsim_.Out();
}

INSTANTIATE_TEST_SUITE_P(
    Faults, OpsimWrongAnswerTest,
    testing::Values(
        WrongAnswerCase{"PlayAuthorisationAnsweredByARegistrationOfItsOwnUid",
                        {"--fault", "playauth=cmd:30:777"},
                        AUTH_PLAY_AUTH_REQ,
                        false,
                        AUTH_REGISTER_RESP,
                        0,
                        777,
                        {"opsim: ans role=entry proto=tcp",
                         " cmd=30 REGISTER_RESP seq=1000 status=0 uid=777 spid=1"
                         " fault=cmd:30:777 bytes=38"}},
        WrongAnswerCase{"RegistrationAnswerTakesTheStatusOfItsCommand",
                        {"--status", "register=109", "--fault", "playauth=cmd:30"},
                        AUTH_PLAY_AUTH_REQ,
                        false,
                        AUTH_REGISTER_RESP,
                        109,
                        0,
                        {" cmd=30 REGISTER_RESP seq=1000 status=109 fault=cmd:30 bytes=22"}},
        WrongAnswerCase{"PlayBeginAnsweredByTheRedirectToTheServedEdges",
                        {"--redirect", "127.0.0.1:0:0", "--fault", "playbegin=cmd:2"},
                        AUTH_PLAY_BEGIN_REQ,
                        true,
                        AUTH_REDIRECT_RESP,
                        0,
                        0,
                        {"opsim: ans role=edge proto=tcp", " cmd=2 REDIRECT seq=1000 status=0",
                         " servers=127.0.0.1:", " fault=cmd:2 bytes=38"}},
        WrongAnswerCase{"PlayEndAnsweredByALoginOfItsOwnSid",
                        {"--sid", "31337", "--fault", "playend=cmd:28:999"},
                        AUTH_PLAY_END_REQ,
                        false,
                        AUTH_LOGIN_RESP,
                        0,
                        999,
                        {" cmd=28 LOGIN_RESP seq=1000 status=0 sid=999 epg_url=http:",
                         " fault=cmd:28:999 bytes="}},
        WrongAnswerCase{"LoginAnswerWithoutAValueCarriesTheConfiguredSid",
                        {"--sid", "31337", "--fault", "resinfo=cmd:28"},
                        AUTH_RES_INFO_REQ,
                        false,
                        AUTH_LOGIN_RESP,
                        0,
                        31337,
                        {" cmd=28 LOGIN_RESP seq=1000 status=0 sid=31337 ", " fault=cmd:28 "}},
        WrongAnswerCase{"ResourceQueryAnsweredByAPlayAuthorisation",
                        {"--play-url", "rtsp://wrong.test/1", "--fault", "resinfo=cmd:14"},
                        AUTH_RES_INFO_REQ,
                        false,
                        AUTH_PLAY_AUTH_RESP,
                        0,
                        0,
                        {" cmd=14 PLAY_AUTH_RESP seq=1000 status=0"
                         " return_url=rtsp://wrong.test/1 fault=cmd:14 bytes="}}),
    [](const testing::TestParamInfo<WrongAnswerCase> &param) { return param.param.name; });

TEST_F(OpsimTest, WrongAnswerWithALimitIsNoRefusal) {
    ASSERT_TRUE(StartEntry({"--refuse", "playauth=1:105", "--fault", "playauth=cmd:30:777/1"}))
        << opsim_.Err();
    ASSERT_EQ(Ask(entry_, AUTH_PLAY_AUTH_REQ, 1), 0);
    EXPECT_EQ(ans_->cmdid, AUTH_REGISTER_RESP);
    EXPECT_EQ(ans_->data.register_resp.uid, 777u);
    // The wrong answer used up the fault, not the refusal.
    ASSERT_EQ(Ask(entry_, AUTH_PLAY_AUTH_REQ, 2), 0);
    EXPECT_EQ(ans_->cmdid, AUTH_PLAY_AUTH_RESP);
    EXPECT_EQ(ans_->data.playauth_resp.status, 105u);
    ASSERT_EQ(Ask(entry_, AUTH_PLAY_AUTH_REQ, 3), 0);
    EXPECT_EQ(ans_->cmdid, AUTH_PLAY_AUTH_RESP);
    EXPECT_EQ(ans_->data.playauth_resp.status, 0u);
    EXPECT_TRUE(opsim_.Has({"cmd=14 PLAY_AUTH_RESP seq=2 status=105", "refused=1"}))
        << opsim_.Out();
    EXPECT_EQ(opsim_.Count({"opsim: ans ", "fault=cmd:"}), 1);
}

struct ExchangeCase {
    const char *key;
    uint32_t request;
    uint32_t answer;
};

void PrintTo(const ExchangeCase &c, std::ostream *os) {
    *os << c.key;
}

class OpsimBadSeqExchangeTest : public OpsimTest,
                                public testing::WithParamInterface<ExchangeCase> {};

TEST_P(OpsimBadSeqExchangeTest, AnswersTheExchangeWithTheNextSequenceId) {
    const ExchangeCase &c = GetParam();
    ASSERT_TRUE(StartEntry({"--fault", std::string(c.key) + "=badseq/1"})) << opsim_.Err();
    ASSERT_EQ(Ask(entry_, c.request, 0xFFFFFFFF), 0);
    EXPECT_EQ(ans_->cmdid, c.answer);
    EXPECT_EQ(ans_->seqid, 0u);  // + 1 wraps
    ASSERT_EQ(Ask(entry_, c.request, 7), 0);
    EXPECT_EQ(ans_->cmdid, c.answer);
    EXPECT_EQ(ans_->seqid, 7u);
    std::string cmd = " cmd=" + std::to_string(c.answer) + " ";
    EXPECT_TRUE(opsim_.Has({"opsim: ans ", cmd, " seq=0 status=0", " fault=badseq bytes="}))
        << opsim_.Out();
    EXPECT_EQ(opsim_.Count({"opsim: ans ", "fault=badseq"}), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, OpsimBadSeqExchangeTest,
    testing::Values(ExchangeCase{"playauth", AUTH_PLAY_AUTH_REQ, AUTH_PLAY_AUTH_RESP},
                    ExchangeCase{"playbegin", AUTH_PLAY_BEGIN_REQ, AUTH_PLAY_BEGIN_RESP},
                    ExchangeCase{"playend", AUTH_PLAY_END_REQ, AUTH_PLAY_END_RESP},
                    ExchangeCase{"resinfo", AUTH_RES_INFO_REQ, AUTH_RES_INFO_RESP}),
    [](const testing::TestParamInfo<ExchangeCase> &param) { return param.param.key; });

struct LongEpgCase {
    const char *name;
    std::vector<std::string> args;
    uint16_t length;     // epg_url_len sent
    const char *ad_url;  // as it arrives after the long run
    size_t bytes;        // the whole PDU
};

void PrintTo(const LongEpgCase &c, std::ostream *os) {
    *os << c.name;
}

class OpsimLongEpgTest : public OpsimTest, public testing::WithParamInterface<LongEpgCase> {};

TEST_P(OpsimLongEpgTest, SendsALoginWithAValidSidAndAnOverLongEpgAddressOnce) {
    const LongEpgCase &c = GetParam();
    std::vector<std::string> args = {"--sid",   "4711",        "--epg-url",  "http://epg.test/",
                                     "--natip", "203.0.113.7", "--nat-port", "5000",
                                     "--spid",  "9",           "--balance",  "77"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ASSERT_TRUE(StartEntry(args)) << opsim_.Err();

    std::string wire = Exchange(entry_, Request(box_.get(), AUTH_LOGIN_REQ, 31));
    ASSERT_EQ(wire.size(), c.bytes);
    ASSERT_LE(wire.size(), static_cast<size_t>(AUTH_PDU_MAX));
    // The box's decoder reads it whole: the fields after the run are where they belong.
    ASSERT_EQ(Decode(wire, ans_.get()), 0);
    const LoginResp &r = ans_->data.login_resp;
    EXPECT_EQ(ans_->cmdid, AUTH_LOGIN_RESP);
    EXPECT_EQ(ans_->seqid, 31u);
    EXPECT_EQ(r.status, 0u);
    EXPECT_EQ(r.sid, 4711u);
    EXPECT_EQ(r.epg_url_len, c.length);
    // The field keeps the first 1,024 bytes: the address, filled up with 'x'.
    std::string kept(r.epg_url, sizeof(r.epg_url));
    EXPECT_EQ(kept, "http://epg.test/" + std::string(sizeof(r.epg_url) - 16, 'x'));
    EXPECT_EQ(std::string(r.ad_url, r.ad_url_len), c.ad_url);
    EXPECT_EQ(r.nat_ip, inet_addr("203.0.113.7"));
    EXPECT_EQ(r.nat_port, 5000);
    EXPECT_EQ(r.spid, 9u);
    EXPECT_EQ(r.balance, 77u);
    std::string line = opsim_.WaitLine({"opsim: ans ", "cmd=28 LOGIN_RESP seq=31"});
    EXPECT_TRUE(HasAll(
        line, {" status=0 sid=4711 epg_url_len=" + std::to_string(c.length) + " ",
               " nat_ip=203.0.113.7 nat_port=5000 spid=9 balance=77",
               " fault=longepg:" + std::to_string(c.length) + " bytes=" + std::to_string(c.bytes)}))
        << line;
    EXPECT_EQ(line.find("xxxx"), std::string::npos) << line;

    // Once only: the next login is the usual one.
    ASSERT_EQ(Ask(entry_, AUTH_LOGIN_REQ, 32), 0);
    EXPECT_EQ(ans_->data.login_resp.sid, 4711u);
    EXPECT_EQ(std::string(ans_->data.login_resp.epg_url, ans_->data.login_resp.epg_url_len),
              "http://epg.test/");
    EXPECT_EQ(opsim_.Count({"opsim: ans ", "fault=longepg"}), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, OpsimLongEpgTest,
    testing::Values(
        // 30 fixed bytes and 1,024 of the run: 1,054 bytes of body, 1,056 enciphered.
        LongEpgCase{"OneByteMoreThanTheBoxKeeps", {"--fault", "login=longepg/1"}, 1024, "", 1070},
        // 30 + 1,300 + 6: the longest run would fill the body up to its 1,455-byte limit.
        LongEpgCase{"LongerRunBeforeAnAdvertisementAddress",
                    {"--ad-url", "ad.url", "--fault", "login=longepg:1300/1"},
                    1300,
                    "ad.url",
                    1358},
        LongEpgCase{"TheLongestRunThatFits", {"--fault", "login=longepg:1425/1"}, 1425, "", 1470}),
    [](const testing::TestParamInfo<LongEpgCase> &param) { return param.param.name; });

// ---- refusals -------------------------------------------------------------------------------

TEST_F(OpsimTest, RefusesTheFirstNRequestsThenAccepts) {
    // The form is a count and an optional status: "2:109" refuses twice with 109, "1" refuses once
    // with the default.
    ASSERT_TRUE(StartEntry({"--refuse", "register=2:109", "--refuse", "login=1"})) << opsim_.Err();
    const uint32_t want[] = {109, 109, 0};
    for (uint32_t i = 0; i < 3; ++i) {
        ASSERT_EQ(Ask(entry_, AUTH_REGISTER_REQ, i), 0);
        EXPECT_EQ(ans_->data.register_resp.status, want[i]) << i;
        // A refused registration gives out no id, so uid is 0 for the first two answers and 100001
        // for the third.
        EXPECT_EQ(ans_->data.register_resp.uid, want[i] == 0 ? 100001u : 0u) << i;
    }
    EXPECT_TRUE(opsim_.Has({"cmd=30 REGISTER_RESP seq=0 status=109 refused=1"})) << opsim_.Out();
    EXPECT_TRUE(opsim_.Has({"cmd=30 REGISTER_RESP seq=1 status=109 refused=2"})) << opsim_.Out();

    // Without a status the refusal is the unexpected error.
    ASSERT_EQ(Ask(entry_, AUTH_LOGIN_REQ, 7), 0);
    EXPECT_EQ(ans_->data.login_resp.status, 256u);
    ASSERT_EQ(Ask(entry_, AUTH_LOGIN_REQ, 8), 0);
    EXPECT_EQ(ans_->data.login_resp.status, 0u);
}

TEST_F(OpsimTest, RequestsRedirectedByTheEntryDoNotCountAsRefused) {
    ASSERT_TRUE(StartEntry({"--redirect", "127.0.0.1:0:0", "--refuse", "register=1:108"}))
        << opsim_.Err();
    uint16_t edge = opsim_.Port("edge");
    ASSERT_EQ(Ask(entry_, AUTH_REGISTER_REQ, 1), 0);
    EXPECT_EQ(ans_->cmdid, AUTH_REDIRECT_RESP);
    // If the redirected request had used up the single refusal, this one would be accepted. It is
    // refused with 108, so the count starts at the server that answers for itself, and the next
    // request gets 0.
    ASSERT_EQ(Ask(edge, AUTH_REGISTER_REQ, 2), 0);
    EXPECT_EQ(ans_->data.register_resp.status, 108u);
    ASSERT_EQ(Ask(edge, AUTH_REGISTER_REQ, 3), 0);
    EXPECT_EQ(ans_->data.register_resp.status, 0u);
}

// ---- what is not a request ------------------------------------------------------------------

TEST_F(OpsimTest, ReportsWhatIsNoRequest) {
    ASSERT_TRUE(StartEntry({})) << opsim_.Err();

    // An answer sent to the server is no request; the next PDU on the stream is served.
    auto pdu = NewPdu(box_.get(), AUTH_ALIVE_RESP, 5);
    FRAME_PTR frm = nullptr;
    // The response encoder is needed here because Encode() calls the one for requests.
    ASSERT_EQ(auth_pdu_encode_resp(pdu.get(), &frm), 0);
    std::string answer(reinterpret_cast<const char *>(bytePointer(frm)),
                       static_cast<size_t>(frameLength(frm)));
    deleteFrame(&frm);
    Fd fd(ConnectTo(entry_));
    ASSERT_GE(fd.get(), 0);
    // Both PDUs go out in one send, so the server has to find the border between them from the
    // first one's length field of 22.
    ASSERT_TRUE(SendAll(fd.get(), answer + Request(box_.get(), AUTH_ALIVE_REQ, 6)));
    ASSERT_EQ(Decode(ReadAnswer(fd.get()), ans_.get()), 0);
    EXPECT_EQ(ans_->seqid, 6u);
    EXPECT_TRUE(opsim_.Has({"opsim: bad role=entry proto=tcp", "ret=-21 len=22 cmd=24 seq=5"}))
        << opsim_.Out();

    // A length field beyond the limit ends the stream.
    ASSERT_TRUE(SendAll(fd.get(), std::string("\x00\x00\x10\x00", 4) + std::string(12, 'x')));
    // With no usable length there is no telling where the next PDU begins, so the server gives up
    // the connection. A well-formed PDU with a wrong command, as above, does not have that effect.
    EXPECT_TRUE(ClosedByPeer(fd.get()));
    EXPECT_TRUE(opsim_.Has({"opsim: bad role=entry proto=tcp", "ret=-5 len=16"})) << opsim_.Out();
    EXPECT_TRUE(opsim_.Has({"opsim: closed role=entry", "reason=bad"})) << opsim_.Out();
}

TEST_F(OpsimTest, ReportsDatagramsThatAreNoRequest) {
    ASSERT_TRUE(opsim_.Start({"--redirect", "127.0.0.1:0:0"})) << opsim_.Err();
    uint16_t port = opsim_.Port("udp");
    Fd udp(UdpSocket());
    // One byte less than the 14-byte header.
    ASSERT_TRUE(SendDatagram(udp.get(), port, std::string(13, '\0')));
    EXPECT_FALSE(opsim_.WaitLine({"opsim: bad role=udp proto=udp", "ret=-4 len=13"}).empty())
        << opsim_.Out();
    // A datagram cut short of its own length field.
    std::string alive = Request(box_.get(), AUTH_ALIVE_REQ, 4);
    // The alive request has 38 bytes, so 30 are sent while its length field still says 38. On a
    // datagram the rest cannot follow, which makes it an error and not something to wait for.
    ASSERT_TRUE(SendDatagram(udp.get(), port, alive.substr(0, alive.size() - 8)));
    EXPECT_FALSE(opsim_.WaitLine({"opsim: bad role=udp proto=udp", "ret=-6 len=30"}).empty())
        << opsim_.Out();
    // The complete request is served after the bad ones, since each datagram stands alone and
    // leaves nothing behind.
    ASSERT_TRUE(SendDatagram(udp.get(), port, alive));
    struct sockaddr_in from = {};
    ASSERT_EQ(Decode(ReceiveDatagram(udp.get(), &from), ans_.get()), 0);
    EXPECT_EQ(ans_->seqid, 4u);
}

// ---- log server -----------------------------------------------------------------------------

// Runs the daemon's own log cache and uploader against the stand-in's log server.
TEST_F(OpsimTest, LogServerDeciphersAnUploadWithItsKey) {
    ASSERT_TRUE(
        opsim_.Start({"--log-key", "QuElMkEy", "--log-addr", "127.0.0.1", "--log-port", "0"}))
        << opsim_.Err();
    uint16_t port = opsim_.Port("log");
    ASSERT_NE(port, 0);

    CorePtr core = MakeCore(1);
    ASSERT_NE(core, nullptr);
    MgmtPtr mgmt(new AuthMgmt());
    mgmt->pcore = core.get();
    snprintf(mgmt->log_server, sizeof(mgmt->log_server), "127.0.0.1");
    snprintf(mgmt->log_des_key, sizeof(mgmt->log_des_key), "QuElMkEy");
    snprintf(mgmt->localip, sizeof(mgmt->localip), "192.168.1.10");
    snprintf(mgmt->hid_str, sizeof(mgmt->hid_str), "001A2B3C4D5E");
    mgmt->uid = 123456789012ull;
    mgmt->oemid = 999;
    mgmt->version = 0x01000000;
    mgmt->buildtime = 1357666000;
    LogCache *cache = logcache_init(mgmt.get());
    ASSERT_NE(cache, nullptr);
    mgmt->logcache = cache;
    cache->logserver_port = port;
    // The message mixes a backslash, a carriage return and a line feed. Printed raw they would
    // split the record over several lines, so the log must escape them.
    log_info(cache, LOGINFO_ERROR, "f", 12, "abc \\ %s", "with\r\nbreaks");
    // This level is not uploaded. Standing between two errors, it would show as a gap in the
    // sequence numbers or as a third line if it were sent or counted.
    log_info(cache, LOGINFO_TRACE, "g", 13, "not uploaded");
    log_info(cache, LOGINFO_ERROR, "h", 14, "second");

    std::string first = opsim_.WaitLine({"opsim: log peer=127.0.0.1:"});
    ASSERT_FALSE(first.empty()) << opsim_.Out();
    EXPECT_TRUE(HasAll(first, {" ver=3 ", " uid=123456789012 oemid=999 version=16777216",
                               " buildtime=1357666000 ip=192.168.1.10 hid=001A2B3C4D5E"}))
        << first;
    // Six is the length of " line=", so text starts with the uploaded line itself. The part up to
    // its first space varies between runs and is skipped in the comparison below.
    std::string text = first.substr(first.find(" line=") + 6);
    EXPECT_EQ(text.substr(text.find(' ')), " f[12] abc \\\\ with\\r\\nbreaks") << first;
    // line_len counts the bytes before escaping. The backslash, the carriage return and the line
    // feed each print as two characters, so the printed text is three longer.
    EXPECT_EQ(OpsimField(first, "line_len"), std::to_string(text.size() - 3));  // 3 escapes
    std::string second = opsim_.WaitLine({"opsim: log peer="}, 2);
    EXPECT_NE(second.find(" h[14] second"), std::string::npos) << second;
    EXPECT_EQ(std::stoul(OpsimField(second, "seq")), std::stoul(OpsimField(first, "seq")) + 1);
    EXPECT_EQ(OpsimField(second, "stamp"), OpsimField(first, "stamp"));
    EXPECT_EQ(opsim_.Count({"opsim: log "}), 2);
    // The cache must be shut down while the record and the core it was given still exist; both are
    // released when the test returns.
    logcache_clean(cache);
}

TEST_F(OpsimTest, LogServerReportsDatagramsItCannotRead) {
    ASSERT_TRUE(opsim_.Start({"--log-key", "ABCDEFGH", "--log-port", "0"})) << opsim_.Err();
    uint16_t port = opsim_.Port("log");
    Fd udp(UdpSocket());
    // The length field says 18, the size of this header alone. The count is passed explicitly
    // because the literal contains zero bytes.
    const std::string header_only =
        std::string("\x00\x00\x00\x12\x00\x00\x03\x04\x00\x00\x00\x01\x00\x03\x00\x00\x00\x00", 18);
    std::string wrong_cmd = header_only + std::string(8, '\0');
    // 18 bytes of header and 8 of body make 26, so the length is right here and the changed
    // command byte is the one thing wrong.
    wrong_cmd[3] = 26;
    wrong_cmd[7] = 5;
    std::string wrong_length = header_only + std::string(8, '\0');
    std::string odd_body = header_only + std::string(5, '\0');
    // The length matches again, 18 + 5 = 23, but five bytes are not a whole cipher block of eight,
    // so deciphering has to fail.
    odd_body[3] = 23;
    struct Case {
        std::string data;
        // Each datagram breaks one rule and passes those before it, so the reason shows which
        // check caught it. The 26-byte case with the length reason still carries the 18 of the
        // bare header.
        const char *reason;
    } cases[] = {{std::string(13, 'x'), "len=13 reason=short"},
                 {wrong_length, "len=26 reason=length"},
                 {wrong_cmd, "len=26 reason=cmd"},
                 {header_only, "len=18 reason=decipher"},
                 {odd_body, "len=23 reason=decipher"}};
    for (const Case &c : cases) {
        ASSERT_TRUE(SendDatagram(udp.get(), port, c.data));
        EXPECT_FALSE(opsim_.WaitLine({"opsim: log-bad peer=127.0.0.1:", c.reason}).empty())
            << c.reason << "\n"
            << opsim_.Out();
    }
}

// ---- options --------------------------------------------------------------------------------

TEST_F(OpsimTest, ScenarioFileHoldsTheSameOptionsOnePerLine) {
    // The lines exercise the file's syntax: a comment, a blank line, a Windows line end,
    // surrounding spaces, and options with and without the leading dashes. The value runs to the
    // end of the line, so "two words" needs no quotes.
    std::string scenario = dir_.Write("case.txt",
                                      "# a login refused for an invalid session\n"
                                      "\n"
                                      "--listen 127.0.0.1:0\r\n"
                                      "  status login=105  \n"
                                      "res-info two words\n"
                                      "direct\n");
    // Options on the command line are combined with those of the file, and the login status from
    // the file remains in force.
    ASSERT_TRUE(opsim_.Start({"--scenario", scenario, "--status", "resinfo=0"})) << opsim_.Err();
    entry_ = opsim_.Port("entry");
    ASSERT_EQ(Ask(entry_, AUTH_LOGIN_REQ, 1), 0);
    EXPECT_EQ(ans_->data.login_resp.status, 105u);
    ASSERT_EQ(Ask(entry_, AUTH_RES_INFO_REQ, 2), 0);
    EXPECT_STREQ(reinterpret_cast<const char *>(ans_->data.resinfo_resp.return_res_info),
                 "two words");
}

TEST_F(OpsimTest, HelpDescribesEveryOption) {
    EXPECT_EQ(opsim_.Run({"--help"}), 0);
    std::string out = opsim_.Out();
    for (const char *opt :
         {"--listen", "--redirect", "--direct", "--edge-port", "--status", "--refuse", "--fault",
          "--uid", "--sid", "--epg-url", "--ad-url", "--natip", "--balance", "--play-url",
          "--res-info", "--play-begin-body", "--log-key", "--log-port", "--scenario"}) {
        EXPECT_NE(out.find(opt), std::string::npos) << opt;
    }
    for (const char *kind : {"silent", "close", "garbage", "badbody", "delay:MS", "badseq", "short",
                             "biglen[:LEN]", "edges:LIST", "cmd:ID[:N]", "longepg[:LEN]"}) {
        EXPECT_NE(out.find(kind), std::string::npos) << kind;
    }
}

struct BadOptions {
    std::vector<std::string> args;
    const char *message;
};

void PrintTo(const BadOptions &c, std::ostream *os) {
    *os << c.message;
}

class OpsimBadOptionsTest : public OpsimTest, public testing::WithParamInterface<BadOptions> {};

TEST_P(OpsimBadOptionsTest, RefusesToStart) {
    const BadOptions &c = GetParam();
    // The code 2 stands for refused options. It cannot be confused with a program that failed to
    // launch, which gives 127, or one that hung or crashed, which gives -1.
    EXPECT_EQ(opsim_.Run(c.args), 2);
    EXPECT_NE(opsim_.Err().find(c.message), std::string::npos) << opsim_.Err();
    EXPECT_EQ(opsim_.Out().find("opsim: ready"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Options, OpsimBadOptionsTest,
    testing::Values(
        BadOptions{{}, "nothing to serve"},
        BadOptions{{"--listen", "127.0.0.1:0", "--bogus"}, "unknown option --bogus"},
        BadOptions{{"--listen", "example.net"}, "--listen wants ADDR[:PORT]"},
        BadOptions{{"--listen", "127.0.0.1:70000"}, "--listen wants ADDR[:PORT]"},
        BadOptions{{"--listen", "127.0.0.1:0", "--status", "logon=1"}, "--status wants CMD=N"},
        BadOptions{{"--listen", "127.0.0.1:0", "--refuse", "login=1:0"}, "non-zero STATUS"},
        BadOptions{{"--listen", "127.0.0.1:0", "--fault", "entry=sometimes"}, "--fault wants"},
        BadOptions{{"--listen", "127.0.0.1:0", "--fault", "nobody=close"}, "unknown key"},
        BadOptions{{"--listen", "127.0.0.1:0", "--fault", "entry=biglen:1472"}, "above 1472"},
        BadOptions{{"--listen", "127.0.0.1:0", "--fault", "entry=biglen:4294967296"},
                   "--fault wants"},
        BadOptions{{"--listen", "127.0.0.1:0", "--fault", "entry=biglen:"}, "--fault wants"},
        BadOptions{{"--listen", "127.0.0.1:0", "--fault", "entry=short:3"}, "--fault wants"},
        BadOptions{{"--listen", "127.0.0.1:0", "--fault", "login=edges:198.51.100.9"},
                   "redirect answers only"},
        BadOptions{{"--listen", "127.0.0.1:0", "--fault", "entry=edges:"}, "redirect answers only"},
        BadOptions{{"--listen", "127.0.0.1:0", "--fault", "redirect=edges:example.net"},
                   "--fault wants"},
        BadOptions{{"--listen", "127.0.0.1:0", "--fault", "redirect=edges:198.51.100.9,"},
                   "--fault wants"},
        BadOptions{{"--listen", "127.0.0.1:0", "--fault", "playauth=cmd:13"}, "--fault wants"},
        BadOptions{{"--listen", "127.0.0.1:0", "--fault", "playauth=cmd:"}, "--fault wants"},
        BadOptions{{"--listen", "127.0.0.1:0", "--fault", "playauth=cmd:14:5"}, "--fault wants"},
        BadOptions{{"--listen", "127.0.0.1:0", "--fault", "playauth=cmd:30:1:2"}, "--fault wants"},
        BadOptions{{"--listen", "127.0.0.1:0", "--fault", "login=longepg:1023"}, "--fault wants"},
        BadOptions{{"--listen", "127.0.0.1:0", "--fault", "playauth=longepg"},
                   "login answers only"},
        BadOptions{{"--listen", "127.0.0.1:0", "--fault", "edge=longepg"}, "login answers only"},
        BadOptions{{"--listen", "127.0.0.1:0", "--fault", "login=longepg:1426"},
                   "does not fit a login answer"},
        BadOptions{{"--listen", "127.0.0.1:0", "--ad-url", "a", "--fault", "login=longepg:1425"},
                   "does not fit a login answer"},
        BadOptions{{"--listen", "127.0.0.1:0", "--log-key", "short"}, "8 characters"},
        BadOptions{{"--listen", "127.0.0.1:0", "--log-port", "3529"}, "need --log-key"},
        BadOptions{{"--listen", "127.0.0.1:0", "--uid"}, "--uid needs a value"},
        BadOptions{{"--listen", "127.0.0.1:0", "--play-begin-body", "0G"}, "hex digits"},
        BadOptions{{"--listen", "127.0.0.1:0", "--epg-url", std::string(1025, 'u')},
                   "do not fit a login answer"},
        BadOptions{{"--listen", "127.0.0.1:0", "--scenario", "/nonexistent/case"},
                   "cannot read scenario"},
        BadOptions{{"--listen", "203.0.113.250"}, "cannot open entry server 203.0.113.250:3538"}));

// ---- the fixed ports ------------------------------------------------------------------------

class OpsimNetnsTest : public NetnsTest {};

TEST_F(OpsimNetnsTest, ServesTheEntryAndLogPortsByDefault) {
    NetnsSpawnOptions options;
    options.argv = {OpsimPath(), "--listen", "198.51.100.10", "--log-key", "ABCDEFGH"};
    NetnsChild child = host_.Spawn(options);
    ASSERT_GT(child.pid, 0) << host_.error();
    ASSERT_TRUE(WaitForText(child.out_path, "opsim: ready", kWait))
        << TestTempDir::Read(child.out_path) << TestTempDir::Read(child.err_path);
    std::string out = TestTempDir::Read(child.out_path);
    // The newline at the end makes the port match in full, so a longer number starting with the
    // same digits would not pass.
    EXPECT_NE(out.find("opsim: listen role=entry proto=tcp addr=198.51.100.10:3538\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("opsim: listen role=log proto=udp addr=0.0.0.0:3529\n"), std::string::npos)
        << out;

    Fd fd(host_.Socket(AF_INET, SOCK_STREAM));
    ASSERT_GE(fd.get(), 0);
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(AUTH_ENTRY_TCP_PORT);
    sa.sin_addr.s_addr = inet_addr("198.51.100.10");
    ASSERT_EQ(connect(fd.get(), reinterpret_cast<struct sockaddr *>(&sa), sizeof(sa)), 0)
        << strerror(errno);
    MgmtPtr box = BoxMgmt(AUTH_ENTRY_TCP_PORT);
    ASSERT_TRUE(SendAll(fd.get(), Request(box.get(), AUTH_REGISTER_REQ, 77)));
    auto ans = NewPdu(box.get(), 0, 0);
    ASSERT_EQ(Decode(ReadAnswer(fd.get()), ans.get()), 0);
    EXPECT_EQ(ans->cmdid, AUTH_REGISTER_RESP);
    EXPECT_EQ(ans->seqid, 77u);

    Fd udp(host_.Socket(AF_INET, SOCK_DGRAM));
    ASSERT_GE(udp.get(), 0);
    // The address is reused with another port. The log server listens on all of the namespace's
    // addresses, so it is reached under the entry server's address too.
    sa.sin_port = htons(LOG_SERVER_PORT);
    ASSERT_EQ(
        sendto(udp.get(), "short", 5, 0, reinterpret_cast<struct sockaddr *>(&sa), sizeof(sa)), 5);
    // Five bytes are too few for a log header, but the complaint proves that the datagram arrived
    // at the default port.
    EXPECT_TRUE(WaitForText(child.out_path, "opsim: log-bad peer=", kWait))
        << TestTempDir::Read(child.out_path);
    EXPECT_TRUE(host_.Signal(child.pid, SIGTERM));
    // This process belongs to host_ and not to an Opsim object, so the clean exit that the other
    // fixture checks in TearDown has to be checked here.
    std::optional<int> status = host_.WaitExit(child.pid, kWait);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    EXPECT_TRUE(WaitForText(child.out_path, "opsim: exit\n", kWait));
}

}  // namespace

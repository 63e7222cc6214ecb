// Test helpers for the daemon's two local UDP ports (the service port and the play
// statistics port): request builders and answer readers for their wire format, a client
// socket, a capture of the application log, and two hosts for the ports:
// - LocalContext: a management context in this process (an engine, a log cache uploading to
//   a test log server, a session that reaches no operator server);
// - PortsDaemon: the real daemon in a network namespace beside the operator stand-in,
//   logged in through it.
#ifndef QUELM_TESTS_SUPPORT_LOCAL_PORTS_H
#define QUELM_TESTS_SUPPORT_LOCAL_PORTS_H

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/eprobe/probe.h"
#include "daemon/auth/auth_loginfo.h"
#include "daemon/auth/auth_mgmt.h"
#include "tests/support/daemon_host.h"
#include "tests/support/engine_core.h"
#include "tests/support/netns.h"
#include "tests/support/test_files.h"

// Big-endian fields as they travel.
std::string Be16(uint16_t v);
std::string Be32(uint32_t v);
std::string Be64(uint64_t v);
// The field at off; 0 when the text is too short.
uint16_t GetBe16(const std::string &s, size_t off);
uint32_t GetBe32(const std::string &s, size_t off);
uint64_t GetBe64(const std::string &s, size_t off);

// A service-port request: the 14-byte header and body; length -1 writes the true length.
std::string ServRequest(uint32_t command, uint32_t sequence, const std::string &body = "",
                        uint16_t version = 3, int64_t length = -1);
// A play-statistics request: the 18-byte header (with stamp) and body.
std::string StatRequest(uint32_t command, uint32_t sequence, const std::string &body = "",
                        uint16_t version = 3, uint32_t stamp = 0, int64_t length = -1);

// An answer of either port split into its fields. header is 14 (service port: no stamp) or
// 18 (play statistics: with stamp); status is the 4 bytes after it, body the rest.
struct LocalReply {
    std::string raw;
    uint32_t length = 0;
    uint32_t command = 0;
    uint32_t sequence = 0;
    uint16_t version = 0;
    uint32_t stamp = 0;  // play statistics only
    bool has_status = false;
    uint32_t status = 0;
    std::string body;   // after the status
    std::string after;  // everything after the header (status included)
};
LocalReply ParseServReply(const std::string &datagram);
LocalReply ParseStatReply(const std::string &datagram);

// A UDP socket for the test's side, bound to address on a port the kernel picks; made in
// host's namespace when host is given.
class UdpClient {
  public:
    explicit UdpClient(const std::string &address = "127.0.0.1", NetnsHost *host = nullptr);
    ~UdpClient();
    UdpClient(const UdpClient &) = delete;
    UdpClient &operator=(const UdpClient &) = delete;

    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    uint16_t port() const { return port_; }
    // Sends one datagram to to_address:to_port; false when it did not go out whole.
    bool Send(uint16_t to_port, const std::string &data,
              const std::string &to_address = "127.0.0.1");
    // The next datagram within timeout; false when none came.
    bool Receive(std::string *data, std::chrono::milliseconds timeout, sockaddr_in *from = nullptr);

  private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

// A UDP port on 127.0.0.1 that is free right now.
uint16_t FreeUdpPort();

// Sends each request to port and returns the answer that arrives first (the requests before
// the last are expected to stay unanswered); "" when none came.
std::string FirstAnswer(UdpClient *client, uint16_t port, const std::vector<std::string> &requests,
                        std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Sends request from sender to port and waits until handled() holds (the message its
// handling logs last is there); then sends barrier from asker, whose first answer must be
// the barrier's (same sequence, version 1), while sender got none. "" when so, else what
// went wrong. (Datagrams read by different workers may be handled out of order, so the
// barrier alone does not show that the request before was dealt with.)
std::string CheckDropped(UdpClient *sender, UdpClient *asker, uint16_t port,
                         const std::string &request, const std::function<bool()> &handled,
                         const std::string &barrier, const std::string &to = "127.0.0.1");

// Four clients send total requests to port at once (a quarter each, at most 8 in flight per
// client); request(index, sequence) makes a client's index-th request. Every answer, read
// with parse, must reach its own sender, match its length field, carry the sequence of an
// outstanding request of that sender, and come once. "" when all went so, else what did not.
// The clients are made in host's namespace when host is given.
std::string RunConcurrentClients(uint16_t port, int total,
                                 const std::function<std::string(int, uint32_t)> &request,
                                 LocalReply (*parse)(const std::string &),
                                 NetnsHost *host = nullptr);

// Sends rounds bursts of burst requests to port from client, each burst at once (so that the
// socket holds a queue and every worker reads), then waits for the burst's answers; a round
// ends when 2 s pass without one. request(index, sequence) makes the index-th request of the
// run. Every answer, read with parse, must match its length field, carry a response command
// and the sequence of an outstanding request of its burst. "" when every request was
// answered so, else what went wrong.
std::string RunBursts(UdpClient *client, uint16_t port, int rounds, int burst,
                      const std::function<std::string(int, uint32_t)> &request,
                      LocalReply (*parse)(const std::string &));

// Standard output of this process goes to a file while the capture lives; text() reads what
// was written so far (every application log line is flushed at once).
class StdoutCapture {
  public:
    StdoutCapture();
    ~StdoutCapture();
    StdoutCapture(const StdoutCapture &) = delete;
    StdoutCapture &operator=(const StdoutCapture &) = delete;
    std::string text() const;

  private:
    TestTempDir dir_;
    std::string path_;
    int saved_ = -1;
};

// The application log line that holds " LEVEL func[" and text, "" when there is none.
std::string AppLogLine(const std::string &log, const std::string &level, const std::string &func,
                       const std::string &text);

// Where one message goes, as the tables of the ports give it.
enum class CacheLevel {
    kNone,    // not in the log cache
    kCached,  // cached, not uploaded (LOGINFO_TRACE, or a level that is not uploaded)
    kError,   // cached and uploaded (LOGINFO_ERROR)
};

// A management context in this process for the local ports: an engine core (workers not
// started), a log cache whose uploads go to a test log server, and a session without entry
// servers, so that every session call fails at once. The ports' modules are made by the
// test and torn down with the context.
class LocalContext {
  public:
    LocalContext();
    ~LocalContext();
    LocalContext(const LocalContext &) = delete;
    LocalContext &operator=(const LocalContext &) = delete;

    // Builds it all; false with a reason in error().
    bool Build(int32_t workers = 5);
    // Starts the engine's workers.
    void Start();
    // Clean tag, the modules, the session, the log cache, the engine.
    void Teardown();

    AuthMgmt *mgmt() const { return mgmt_; }
    const std::string &error() const { return error_; }

    // Whether a cached line holds text.
    bool Cached(const std::string &text) const;
    // Waits until a cached line holds text.
    bool WaitCached(const std::string &text,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Lines uploaded so far (reads what the test log server received).
    std::vector<std::string> Uploads();
    bool Uploaded(const std::string &text);
    // Waits until a line holding text was uploaded.
    bool WaitUploaded(const std::string &text,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // The application log so far.
    std::string Out() const { return capture_ != nullptr ? capture_->text() : ""; }

    // Checks that text was written by func at app_level ("DEBUG", "ERROR"...) and reached
    // the cache as cache says; the message must already be complete (see the barriers of
    // the tests). An empty string when so, else what is wrong.
    std::string CheckMessage(const std::string &func, const std::string &text,
                             const std::string &app_level, CacheLevel cache);

    // CheckMessage repeated until it finds no fault or timeout passed: its last finding.
    // For messages written after the datagram that shows their handling.
    std::string WaitMessage(const std::string &func, const std::string &text,
                            const std::string &app_level, CacheLevel cache,
                            std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // CheckDropped, handled once a cached line holds message.
    std::string Dropped(UdpClient *sender, UdpClient *asker, uint16_t port,
                        const std::string &request, const std::string &message,
                        const std::string &barrier);

  private:
    AuthMgmt *mgmt_ = nullptr;
    CorePtr core_;
    // The uploads' limit of this context alone: a test that uploads is not held back by the
    // lines the tests before it uploaded in the same process.
    LogUploadGate gate_ = {};
    bool gate_made_ = false;
    int log_server_ = -1;
    bool started_ = false;
    std::vector<std::string> uploads_;
    std::unique_ptr<StdoutCapture> capture_;
    std::string error_;
};

// The operator stand-in's program in the build folder.
std::string OpsimPath();

// The daemon in a namespace with the operator stand-in on 127.0.0.1 answering as entry
// server itself, and playing the log server.
class PortsDaemon {
  public:
    explicit PortsDaemon(NetnsHost *host);
    ~PortsDaemon();
    PortsDaemon(const PortsDaemon &) = delete;
    PortsDaemon &operator=(const PortsDaemon &) = delete;

    // Starts the stand-in with opsim_args added to its own, then the daemon with conf added
    // to its configuration; with wait_login, waits until the daemon logged in. False with a
    // reason in error().
    bool Start(const std::vector<std::string> &opsim_args = {}, bool wait_login = true,
               const std::string &conf = "");

    DaemonHost &daemon() { return daemon_; }
    std::string OpsimOut() const;
    // Lines of the stand-in's output holding every part.
    int OpsimCount(const std::vector<std::string> &parts) const;
    bool WaitOpsim(const std::vector<std::string> &parts, int count = 1,
                   std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
    std::string OpsimLine(const std::vector<std::string> &parts, int nth = 1) const;
    const std::string &error() const { return error_; }

    static constexpr char kLogKey[] = "PortsKey";

  private:
    NetnsHost *host_;
    DaemonHost daemon_;
    TestTempDir dir_;
    std::string opsim_out_;
    std::string error_;
};

// Base fixture of the full-daemon tests of the ports: a namespace host (skipped where none
// can be made), the daemon beside the stand-in, and a client socket on 127.0.0.1 inside.
class PortsDaemonTest : public NetnsTest {
  protected:
    void SetUp() override;
    // Ends a daemon still running with SIGTERM (an orderly end, status 0) and fails the test
    // when a sanitizer reported anything on the daemon's standard error.
    void TearDown() override;
    // Starts the stand-in and the daemon (PortsDaemon::Start); a fatal failure when that fails.
    void StartDaemon(const std::vector<std::string> &opsim_args, bool wait_login = true);
    // Sends request to port from client_ and returns its answer, read with parse.
    LocalReply AskPort(uint16_t port, const std::string &request,
                       LocalReply (*parse)(const std::string &),
                       std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // CheckDropped with client_ as asker, handled once the daemon's output holds message;
    // the request goes to address to.
    std::string Dropped(UdpClient *sender, uint16_t port, const std::string &request,
                        const std::string &message, const std::string &barrier,
                        const std::string &to = "127.0.0.1");
    std::string Out() { return daemon_->daemon().Out(); }

    std::unique_ptr<PortsDaemon> daemon_;
    std::unique_ptr<UdpClient> client_;
};

// How often part occurs in text.
int CountOf(const std::string &text, const std::string &part);

// The value of " KEY=" in a printed line of the stand-in, up to the next blank.
std::string OpsimField(const std::string &line, const std::string &key);

#endif

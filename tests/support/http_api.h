// Test helpers for the daemon's local HTTP API: a management context in this process that
// runs the API on a free loopback port (an engine, a log cache uploading to a test log
// server, optionally a session that reaches no operator server), raw-socket clients that
// can send what curl cannot (any method, any source address on the loopback range), and a
// check that a text is valid JSON.
#ifndef QUELM_TESTS_SUPPORT_HTTP_API_H
#define QUELM_TESTS_SUPPORT_HTTP_API_H

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "daemon/auth/auth_http.h"
#include "daemon/auth/auth_loginfo.h"
#include "daemon/auth/auth_mgmt.h"
#include "tests/support/daemon_host.h"
#include "tests/support/http_server.h"
#include "tests/support/local_ports.h"
#include "tests/support/netns.h"

class HttpApiContext {
  public:
    struct Options {
        bool session = false;  // a session without entry servers: every exchange fails at once
        int32_t loginfo_remote = 0;
        std::string localip = "198.51.100.10";  // the box's own address text
        int32_t workers = 5;
        uint16_t port = 0;  // 0: a port that is free right now
    };

    HttpApiContext();
    ~HttpApiContext();
    HttpApiContext(const HttpApiContext &) = delete;
    HttpApiContext &operator=(const HttpApiContext &) = delete;

    // Builds the context and the API and starts the engine's workers; false with error().
    bool Build(const Options &options);
    bool Build() { return Build(Options()); }
    // The daemon's teardown order: clean tag, auth_http_stop, the session, the engine
    // (workers joined), auth_http_clean, the log cache, the core, the record. Safe to repeat.
    void Teardown();
    // The first two steps alone, for tests of what a stopped API does.
    void StopApi();

    AuthMgmt *mgmt() const { return mgmt_; }
    AuthHttp *http() const { return http_; }
    uint16_t port() const { return port_; }
    const std::string &error() const { return error_; }

    // Login results as the session stores them (under its reqcs when there is one).
    void SetLogin(uint64_t uid, uint64_t sid, const std::string &epg_url);

    // The application log of this context (after the teardown: all it wrote).
    std::string Out() const { return capture_ != nullptr ? capture_->text() : last_out_; }
    // Every cached line, oldest first (reads past the viewer's cursor without moving it).
    std::vector<std::string> CachedLines() const;
    bool Cached(const std::string &text) const;
    bool WaitCached(const std::string &text,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Lines uploaded to the test log server so far.
    std::vector<std::string> Uploads();
    bool WaitUploaded(const std::string &text,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10));

  private:
    AuthMgmt *mgmt_ = nullptr;
    rac_core_t *core_ = nullptr;
    AuthHttp *http_ = nullptr;
    uint16_t port_ = 0;
    bool started_ = false;
    bool stopped_ = false;
    int log_server_ = -1;
    // The uploads' limit of this context alone: a test that uploads is not held back by the
    // lines the tests before it uploaded in the same process.
    LogUploadGate gate_ = {};
    bool gate_made_ = false;
    std::vector<std::string> uploads_;
    std::unique_ptr<StdoutCapture> capture_;
    std::string last_out_;
    std::string error_;
};

// A TCP port on which nothing listens on any address right now.
uint16_t FreeTcpPort();

// "METHOD uri HTTP/1.1" with a Host header and the empty line.
std::string HttpRequest(const std::string &uri, const std::string &method = "GET");

// A connection to 127.0.0.1:port made from the local address from (any 127.x.y.z), or -1.
int ConnectFrom(uint16_t port, const std::string &from);

// Sends request on a new connection from from and reads one answer.
HttpAnswer AskRaw(uint16_t port, const std::string &request, const std::string &from = "127.0.0.1",
                  int timeout_ms = 10000);
// AskRaw of HttpRequest(uri).
HttpAnswer AskGet(uint16_t port, const std::string &uri, const std::string &from = "127.0.0.1");
// Sends request on a new connection and returns true when nothing comes back and the
// connection stays open for quiet_ms.
bool AskGetsNoAnswer(uint16_t port, const std::string &request, int quiet_ms = 500,
                     const std::string &from = "127.0.0.1");

// True when a line of the application log out carries " level " before text begins on it
// (text may run over several lines).
bool AppLogHas(const std::string &out, const std::string &level, const std::string &text);

// "" when text is one valid JSON value (RFC 8259), else where it is not.
std::string JsonProblem(const std::string &text);

// A TCP connection to 127.0.0.1:port inside host's namespace, -1 on failure. Any thread.
int ConnectInHost(NetnsHost *host, uint16_t port);
// Sends request on a new connection inside host's namespace and reads one answer within
// timeout_ms (incomplete when none came). Any thread.
HttpAnswer AskInHost(NetnsHost *host, const std::string &request, uint16_t port = 8080,
                     int timeout_ms = 15000);

// Full-daemon fixture of the HTTP API: a namespace host with the real daemon and the
// operator stand-in on 127.0.0.1 (answering as entry server itself and playing the log
// server), curl and raw sockets as clients inside the namespace. The daemon may start
// before the stand-in, to be seen before its login.
class HttpDaemonTest : public NetnsTest {
  protected:
    void TearDown() override;

    // Starts the stand-in with args added to its own and waits until it is ready.
    bool StartOpsim(const std::vector<std::string> &args = {});
    // Installs the daemon with conf added to its configuration and starts it; waits until
    // the HTTP API listens (on port), and with wait_login until it logged in.
    bool StartDaemon(const std::string &conf = "", bool wait_login = true, uint16_t port = 8080);
    // Waits until the daemon logged in count times in all.
    bool WaitLogin(int count = 1, std::chrono::milliseconds timeout = std::chrono::seconds(40));

    // curl -i of http://host:port + uri inside the namespace (not following redirects).
    HttpAnswer Curl(const std::string &uri, const std::vector<std::string> &extra = {},
                    const std::string &host = "127.0.0.1", uint16_t port = 8080);
    // A TCP connection to 127.0.0.1:port inside the namespace, -1 on failure.
    int Connect(uint16_t port = 8080);
    // request on a new connection inside: its answer / whether none comes for quiet_ms.
    HttpAnswer Raw(const std::string &request, uint16_t port = 8080);
    bool RawNoAnswer(const std::string &request, int quiet_ms = 1000, uint16_t port = 8080);

    int OutCount(const std::string &text) const;
    int OpsimCount(const std::vector<std::string> &parts) const;
    bool WaitOpsim(const std::vector<std::string> &parts, int count = 1,
                   std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
    std::string Dump() const;

    static constexpr char kLogKey[] = "HttpDmnK";

    std::unique_ptr<DaemonHost> daemon_;
    std::string opsim_out_;
};

// Where text holds a byte below 0x20 other than a line end, or 0x7F; npos when none.
size_t RawControlAt(const std::string &text);

#endif

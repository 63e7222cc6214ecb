// Test helpers for the embedded HTTP server: a server on a loopback port chosen by the
// kernel, running on its own engine core with a request handler given as a function, and
// plain-socket and curl clients to talk to it.
#ifndef QUELM_TESTS_SUPPORT_HTTP_SERVER_H
#define QUELM_TESTS_SUPPORT_HTTP_SERVER_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/http/http_core.h"
#include "base/http/http_mgmt.h"
#include "tests/support/engine_core.h"

// A started server. The handler runs on the engine's workers, under the message's table
// lock, possibly on several workers at once.
class TestHttpServer {
  public:
    using Handler = std::function<void(HTTPMsg *msg)>;
    struct Options {
        int32_t workers = 5;
        const char *confname = nullptr;  // profile loaded by the server
        ConfMgmt *conf = nullptr;        // profile given by the test (it keeps it)
        bool listen = true;              // false: initialised only
        bool own_handler = true;         // false: the server's default handler answers
    };

    explicit TestHttpServer(Handler handler);
    TestHttpServer(Handler handler, const Options &options);
    ~TestHttpServer();
    TestHttpServer(const TestHttpServer &) = delete;
    TestHttpServer &operator=(const TestHttpServer &) = delete;

    bool ok() const { return mgmt_ != nullptr && (port_ != 0 || !listening_); }
    uint16_t port() const { return port_; }
    HTTPMgmt *mgmt() const { return mgmt_; }
    rac_core_t *core() const { return core_.get(); }
    int requests() const { return requests_.load(); }
    uint64_t TotalRecv() const;
    uint64_t TotalSent() const;

    // Stops listening, waits (5 s at most) until every connection record is gone and every
    // device closed, stops the engine and frees the server; then no callback runs any
    // more. Clients should have closed first. Safe to repeat.
    void Shutdown();

  private:
    static int32_t OnRequest(HTTPMsg *msg);

    CorePtr core_;
    HTTPMgmt *mgmt_ = nullptr;
    Handler handler_;
    uint16_t port_ = 0;
    bool listening_ = false;
    int32_t free_devices_ = 0;  // the core's free slots before the server registered any
    std::atomic<int> requests_{0};
};

// A blocking TCP socket connected to 127.0.0.1:port, -1 on failure.
int ConnectLoopback(uint16_t port);

// One HTTP response as a client reads it.
struct HttpAnswer {
    bool complete = false;  // head and the whole Content-Length body arrived
    int status = 0;
    std::string head;  // through the empty line
    std::string body;
    // Value of the first header line with this name (case-sensitive), "" when none.
    std::string Header(const std::string &name) const;
    // Number of header lines with exactly this name.
    int HeaderCount(const std::string &name) const;
};

// Reads one response from fd within timeout_ms: the head byte by byte (so a following
// response stays in the socket), then the body its Content-Length announces.
HttpAnswer ReadAnswer(int fd, int timeout_ms);
// True when the peer closes fd (end of stream or reset) within timeout_ms; any data that
// arrives meanwhile is read and discarded.
bool WaitForClose(int fd, int timeout_ms);
// True when nothing arrives on fd and it stays open for ms milliseconds.
bool StaysQuiet(int fd, int ms);

struct CurlResult {
    int exit_code = -1;  // curl's exit status, -1 when it could not run
    std::string out;     // its standard output
};
// Runs curl with these arguments (after "-sS --max-time 20") and collects its output.
CurlResult RunCurl(const std::vector<std::string> &args);

#endif

// The local HTTP API in this process: a real server on a loopback port, real sockets, a
// management context whose session (where there is one) reaches no operator server.
#include "daemon/auth/auth_http.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/http/http_cgi.h"
#include "base/http/http_mgmt.h"
#include "daemon/auth/auth_diagnose.h"
#include "daemon/auth/auth_loginfo.h"
#include "daemon/auth/auth_sess.h"
#include "tests/support/http_api.h"
#include "tests/support/netns.h"

namespace {

using std::chrono::milliseconds;

// Tests append the expected document to this and compare whole bodies, so the single newline after
// the declaration is checked as well.
const std::string kXmlHead = "<?xml version=\"1.0\"?>\n";
// The frame shared by the plain HTML answers. The tail follows the content directly, so Page("")
// is a page with nothing between the body tags, and that is what the refresh answers of the portal
// route are compared with.
const std::string kPageHead = "<html>\n<head>\n</head>\n<body>\n";
const std::string kPageTail = "</body>\n</html>\n";
// Several expected strings below spell the same digits out in full, so a change here has to be
// made there too.
const std::string kHid = "0211AABBCCDD";

// Adds no newline of its own: lines has to end in one wherever the server writes one, as in
// "Portal Not Available.\n".
std::string Page(const std::string &lines) {
    return kPageHead + lines + kPageTail;
}

// A request of uri with exactly these header lines ("Name: value" each).
std::string RequestWith(const std::string &uri, const std::vector<std::string> &headers) {
    // Adds no Host line by itself. An empty list gives "GET /user HTTP/1.1\r\n\r\n", which is how
    // the tests send a request without a Host. Header text goes in unchanged, so control bytes put
    // there by a test reach the server raw.
    std::string req = "GET " + uri + " HTTP/1.1\r\n";
    for (const std::string &h : headers) {
        req += h + "\r\n";
    }
    // This second line end closes the header block; without it the server would go on waiting for
    // more headers.
    return req + "\r\n";
}

// Built from kPageHead and kPageTail when the program starts. Constants of one source file are
// initialised in the order they are written, so this one has to stay below those two.
const std::string kForbiddenPage =
    kPageHead + "Forbidden: this page answers requests from 127.0.0.1 only.\n" + kPageTail;

// googletest makes a new fixture object for each test, so each has its own context, server and
// refresh counter. The restart and exit flags are globals outside the context, which is why the
// tests that use them set them to 0 themselves.
class AuthHttpTest : public testing::Test {
  protected:
    // Options() is called here and not in a constructor because the derived version is reached
    // only once the object is complete. If the build fails, the assertion ends SetUp and
    // googletest does not run the test's body.
    void SetUp() override { ASSERT_TRUE(ctx_.Build(Options())) << ctx_.error(); }
    virtual HttpApiContext::Options Options() const { return HttpApiContext::Options(); }

    HttpAnswer Get(const std::string &uri, const std::string &from = "127.0.0.1") {
        return AskGet(ctx_.port(), uri, from);
    }
    bool NoAnswer(const std::string &uri, const std::string &method = "GET") {
        return AskGetsNoAnswer(ctx_.port(), HttpRequest(uri, method));
    }
    // Puts a logged-in state straight into the context, with no exchange. The first number comes
    // back as the uid and the second as the session id, as the /ping page shows: "uid: 100001" and
    // "session id: 200001".
    void Login(const std::string &epg = "http://epg.example.net/portal/index.html") {
        ctx_.SetLogin(100001, 200001, epg);
    }
    // A request of uri with some header lines, and whether it is to be served.
    struct HeaderCase {
        // Complete "Name: value" lines in sending order. An empty list means a request without
        // headers, unless the caller of ExpectServedOrRefused gives a host line.
        std::vector<std::string> headers;
        bool served;
    };
    // Asks uri with each case's headers (and host, when not empty): served answers are 200
    // and begin with body, the others are the 403 page.
    void ExpectServedOrRefused(const std::string &uri, const std::vector<HeaderCase> &cases,
                               const std::string &body, const std::string &host = "") {
        for (const HeaderCase &c : cases) {
            // A copy, because the host line is added per request and the table of cases stays as
            // the test wrote it.
            std::vector<std::string> headers = c.headers;
            // With a valid host line given, the Host rule passes in each case and the headers
            // under test decide the result. The Host test leaves it empty, so that its cases
            // control the Host themselves.
            if (!host.empty()) {
                headers.push_back(host);
            }
            std::string req = RequestWith(uri, headers);
            // Prints the full request next to a failed check, which tells the table's cases apart.
            SCOPED_TRACE(req);
            HttpAnswer a = AskRaw(ctx_.port(), req);
            if (c.served) {
                EXPECT_EQ(a.status, 200);
                // rfind with start position 0 can match only at the beginning, so this is a prefix
                // test. Text after the prefix is not looked at, so a caller needing an exact body
                // has to compare it itself.
                EXPECT_EQ(a.body.rfind(body, 0), 0u) << a.body;
            } else {
                EXPECT_EQ(a.status, 403);
                EXPECT_EQ(a.Header("Content-Type"), "text/html");
                EXPECT_EQ(a.body, kForbiddenPage);
            }
        }
    }

    HttpApiContext ctx_;
};

// Routes that need the session run on a context with one; it reaches no operator server,
// so every exchange fails at once.
class AuthHttpSessionTest : public AuthHttpTest {
  protected:
    HttpApiContext::Options Options() const override {
        HttpApiContext::Options o;
        // Without this option the context has no session, and the routes that need one send no
        // answer, as the play authorisation test on the plain fixture shows.
        o.session = true;
        return o;
    }
};

// Opens the log viewer to peers other than 127.0.0.1. The option has to come through Options()
// because SetUp starts the server with it before the test body runs.
class AuthHttpRemoteViewerTest : public AuthHttpTest {
  protected:
    HttpApiContext::Options Options() const override {
        HttpApiContext::Options o;
        o.loginfo_remote = 1;
        return o;
    }
};

// ---- Start and teardown ----

TEST(AuthHttpInit, RefusesNoContextOrNoEngine) {
    EXPECT_EQ(auth_http_init(nullptr), nullptr);
    // The empty braces value-initialise the record. It stands for a context in which nothing has
    // been set up, which is a different refusal from the null pointer above.
    AuthMgmt bare{};
    EXPECT_EQ(auth_http_init(&bare), nullptr);
    // From here on each entry point gets a null pointer and must return -1 instead of reading
    // through it. No server runs in this test.
    EXPECT_EQ(auth_http_stop(nullptr), -1);
    EXPECT_EQ(auth_http_clean(nullptr), -1);
    EXPECT_EQ(auth_http_handle_request(nullptr), -1);
    EXPECT_EQ(auth_log_info(nullptr), -1);
    EXPECT_EQ(auth_http_do_doctor(nullptr), -1);
    EXPECT_EQ(auth_http_do_getpid(nullptr), -1);
    EXPECT_EQ(auth_http_do_restart(nullptr), -1);
    EXPECT_EQ(auth_http_do_clean(nullptr), -1);
}

TEST_F(AuthHttpTest, ListensOnTheConfiguredPortAndSaysSo) {
    // The port is asked back from the engine, so the test sees what is really listened on and not
    // just what was configured.
    EXPECT_EQ(http_mgmt_service_port(ctx_.http()->http_mgmt, HTTP_CASE_TCP), ctx_.port());
    EXPECT_EQ(ctx_.http()->mgmt, ctx_.mgmt());
    EXPECT_EQ(ctx_.http()->refresh_count, 0u);
    std::string text = "local http port:" + std::to_string(ctx_.port()) + " listen ok.";
    // Out() and the log cache are two separate destinations of the same line, so both are checked.
    // The cache is what the log viewer later reads from.
    EXPECT_TRUE(AppLogHas(ctx_.Out(), "DEBUG", text)) << ctx_.Out();
    EXPECT_TRUE(ctx_.Cached(text));
}

TEST(AuthHttpInit, PortInUseIsLoggedAsErrorAndGivesNoApi) {
    HttpApiContext first;
    ASSERT_TRUE(first.Build()) << first.error();
    HttpApiContext second;
    HttpApiContext::Options o;
    // Both servers are in this process, and the first still holds the port, so starting the second
    // one must fail. A failed start leaves no half-built API behind: http() stays null.
    o.port = first.port();
    EXPECT_FALSE(second.Build(o));
    EXPECT_EQ(second.http(), nullptr);
    std::string text = "http_mgmt_service_start return(-1).";
    EXPECT_TRUE(AppLogHas(second.Out(), "ERROR", text)) << second.Out();
    EXPECT_TRUE(second.Cached(text));
    EXPECT_TRUE(second.WaitUploaded(text));
    // The first one still answers.
    EXPECT_EQ(AskGet(first.port(), "/user").status, 200);
}

TEST_F(AuthHttpTest, StopClosesOpenConnectionsAndNewOnesAreRefused) {
    // A connection that never sends a request. Stopping has to close it too, not just connections
    // with an answer under way.
    int idle = ConnectFrom(ctx_.port(), "127.0.0.1");
    ASSERT_GE(idle, 0);
    // The server must have taken the idle connection in before it stops; one that is still
    // on its way in at the stop is only closed once the engine is cleaned up.
    ASSERT_TRUE(WaitUntil([&] { return http_mgmt_con_num(ctx_.http()->http_mgmt) >= 1; },
                          milliseconds(5000)));
    // Shows that the server was serving normally with the idle connection open, so what is seen
    // after the stop is the effect of the stop.
    ASSERT_EQ(Get("/user").status, 200);
    ctx_.StopApi();
    EXPECT_TRUE(WaitForClose(idle, 5000));
    close(idle);
    // Polled, because a connection attempt may still succeed for a moment after StopApi returns.
    // Such a socket is closed and the attempt repeated, so no descriptors pile up; the check ends
    // with the first refused attempt.
    EXPECT_TRUE(WaitUntil(
        [&] {
            int fd = ConnectFrom(ctx_.port(), "127.0.0.1");
            if (fd >= 0) {
                close(fd);
            }
            return fd < 0;
        },
        milliseconds(5000)));
    EXPECT_EQ(auth_http_stop(ctx_.http()), 0);  // again: nothing more to do
    // Torn down here and not left to the fixture, because the closing log line can only be read
    // while ctx_ still exists.
    ctx_.Teardown();
    EXPECT_TRUE(AppLogHas(ctx_.Out(), "DEBUG", "http clean ok.")) << ctx_.Out();
}

TEST_F(AuthHttpTest, TeardownWhileClientsKeepAskingIsClean) {
    // Both are shared with the client threads: done is written here and read there, answered the
    // other way round. Atomics make that valid without a lock.
    std::atomic<bool> done{false};
    std::atomic<int> answered{0};
    const char *uris[] = {"/user?output=json", "/ping", "/", "/loginfo?index=0", "/nothing"};
    std::vector<std::thread> clients;
    for (int t = 0; t < 4; ++t) {
        clients.emplace_back([&, t] {
            for (int i = 0; !done.load(); ++i) {
                // The thread number shifts the starting point, so the four clients ask for
                // different routes at the same time: thread 2 begins with "/", then
                // "/loginfo?index=0", then "/nothing". The short timeout of 500 ms lets a client
                // notice done soon, even when its request is never answered.
                HttpAnswer a =
                    AskRaw(ctx_.port(), HttpRequest(uris[(t + i) % 5]), "127.0.0.1", 500);
                if (a.complete) {
                    answered++;
                }
            }
        });
    }
    // Teardown starts only after 50 complete answers, so the clients are known to be in full swing
    // by then.
    ASSERT_TRUE(WaitUntil([&] { return answered.load() >= 50; }, milliseconds(10000)));
    // done must be set after this call. Set before it, the clients could finish first and the
    // teardown would meet no traffic.
    ctx_.Teardown();
    done = true;
    for (std::thread &c : clients) {
        c.join();
    }
    EXPECT_GE(answered.load(), 50);
}

// ---- Method, routes, sender ----

TEST_F(AuthHttpTest, OnlyGetInAnyCaseIsServedOtherMethodsGet405) {
    // "GETX" and "GE" show that the method is compared as a whole word and not by prefix in either
    // direction. HEAD is refused like the others but logged as a warning instead of an error,
    // hence the level in the table.
    struct Case {
        const char *method;
        bool served;
        const char *level;  // of the "unsupported method" line
    } cases[] = {{"GET", true, ""},          {"get", true, ""},          {"gEt", true, ""},
                 {"GETX", false, "ERROR"},   {"POST", false, "ERROR"},   {"PUT", false, "ERROR"},
                 {"HEAD", false, "WARNING"}, {"head", false, "WARNING"}, {"GE", false, "ERROR"},
                 {"OPTIONS", false, "ERROR"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.method);
        // The path is in capitals as well, so a served case proves that neither method nor path
        // depends on case.
        HttpAnswer a = AskRaw(ctx_.port(), HttpRequest("/USER", c.method));
        ASSERT_TRUE(a.complete) << a.head;
        if (c.served) {
            EXPECT_EQ(a.status, 200);
            EXPECT_NE(a.body.find("<user>"), std::string::npos);
        } else {
            EXPECT_NE(a.head.find("HTTP/1.1 405 Method Not Allowed\r\n"), std::string::npos)
                << a.head;
            // The answer names the one accepted method, ends the connection and states an empty
            // body, so a client need not wait for more.
            EXPECT_EQ(a.Header("Allow"), "GET");
            EXPECT_EQ(a.Header("Connection"), "close");
            EXPECT_EQ(a.Header("Content-Length"), "0");
            EXPECT_EQ(a.body, "");
            std::string text = std::string("unsupported method: ") + c.method + ".";
            EXPECT_TRUE(AppLogHas(ctx_.Out(), c.level, text)) << ctx_.Out();
            EXPECT_TRUE(ctx_.Cached(text));
        }
    }
    // A refused method is answered before the ordinary request line is written, so the log holds
    // the "unsupported method" line and no "request from" line for it.
    EXPECT_EQ(CountOf(ctx_.Out(), "request from: 127.0.0.1, method: POST"), 0);
    EXPECT_FALSE(AppLogHas(ctx_.Out(), "ERROR", "unsupported method: HEAD."));
}

TEST_F(AuthHttpTest, RoutesCompareTheWholePathWithoutRegardToCase) {
    // The answers tell which route ran. "/users" and "/pingx" begin like real routes but get the
    // general page. "/PING" gets 404, the ping route's answer before login. "/url?x=1" lacks the q
    // parameter and counts as unknown, while "/URL?Q=box" reaches the redirect route and adds
    // "login failed".
    struct Case {
        const char *uri;
        int status;
        const char *type;
        const char *body;  // the whole body
    } cases[] = {
        {"/users", 200, "text/html", "URL: /users Not Available.\n"},
        {"/pingx", 200, "text/html", "URL: /pingx Not Available.\n"},
        {"/PING", 404, "text/plain", ""},
        {"/url?x=1", 200, "text/html", "URL: /url?x=1 Not Available.\n"},
        {"/URL?Q=box", 200, "text/html", "URL: /URL?Q=box Not Available . login failed. \n"},
        {"/a/user", 200, "text/html", "URL: /a/user Not Available.\n"},
        {"/loginfo/x", 200, "text/html", "URL: /loginfo/x Not Available.\n"},
    };
    for (const Case &c : cases) {
        HttpAnswer a = Get(c.uri);
        EXPECT_EQ(a.status, c.status) << c.uri;
        EXPECT_EQ(a.Header("Content-Type"), c.type) << c.uri;
        // Only the 200 answers carry the HTML frame; the 404 of the ping route has no body at all.
        std::string want = c.status == 200 ? Page(c.body) : c.body;
        EXPECT_EQ(a.body, want) << c.uri;
    }
    // The server runs in the test's own process, so its process id is the one getpid gives here.
    EXPECT_EQ(Get("/GetPid").body, std::to_string(getpid()));
    EXPECT_NE(Get("/User?output=JSON").body.find("\"uid\""), std::string::npos);
    EXPECT_TRUE(
        AppLogHas(ctx_.Out(), "DEBUG", "request from: 127.0.0.1, method: GET, url: /users."));
}

TEST_F(AuthHttpTest, FaviconIs404WhateverItsCase) {
    // The last form shows that a query string does not keep the path from matching.
    for (const char *uri : {"/favicon.ico", "/FAVICON.ICO", "/Favicon.Ico?x=1"}) {
        HttpAnswer a = Get(uri);
        ASSERT_TRUE(a.complete) << uri;
        EXPECT_NE(a.head.find("HTTP/1.1 404 Not Found\r\n"), std::string::npos) << a.head;
        EXPECT_EQ(a.Header("Connection"), "close");
        EXPECT_EQ(a.Header("Content-Length"), "0");
        EXPECT_EQ(a.body, "");
    }
}

// Neither a refused method nor the favicon holds its connection until the idle sweep.
TEST_F(AuthHttpTest, ServerClosesAfterThe405AndTheFavicon404) {
    struct Case {
        const char *method;
        const char *uri;
        int status;
    } cases[] = {{"POST", "/user", 405},
                 {"HEAD", "/ping", 405},
                 {"PUT", "/", 405},
                 {"GET", "/favicon.ico", 404},
                 {"get", "/FAVICON.ICO", 404}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.uri);
        // The test holds the socket itself, so after the answer it can watch for the server's end
        // closing while its own end is still open.
        int fd = ConnectFrom(ctx_.port(), "127.0.0.1");
        ASSERT_GE(fd, 0);
        std::string req = HttpRequest(c.uri, c.method);
        // MSG_NOSIGNAL turns a write to a connection closed by the peer into an error result,
        // where the default would be a SIGPIPE that ends the test process.
        ASSERT_EQ(send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
        HttpAnswer a = ReadAnswer(fd, 5000);
        EXPECT_TRUE(a.complete);
        EXPECT_EQ(a.status, c.status);
        EXPECT_TRUE(WaitForClose(fd, 3000));
        close(fd);
    }
}

TEST_F(AuthHttpTest, AnswersCarryConnectionClose) {
    HttpAnswer a = Get("/user");
    EXPECT_EQ(a.Header("Connection"), "close");
    // The length counts body bytes, so it must equal the size of what was received.
    EXPECT_EQ(a.Header("Content-Length"), std::to_string(a.body.size()));
}

TEST_F(AuthHttpTest, OtherSourceAddressGetsForbiddenAndNoRouteRuns) {
    // The flag is global and may have been raised earlier in the process. Starting from 0, the
    // check after the loop can tell that /restart did not run.
    g_is_need_restart = 0;
    // The favicon is in the list because it would be 404 for a local request: getting 403 shows
    // that the sender check comes before the routes.
    for (const char *uri : {"/ping", "/user", "/restart", "/", "/favicon.ico"}) {
        HttpAnswer a = Get(uri, "127.0.0.2");
        EXPECT_EQ(a.status, 403) << uri;
        EXPECT_NE(a.head.find("HTTP/1.1 403 Forbidden\r\n"), std::string::npos) << uri;
        EXPECT_EQ(a.Header("Content-Type"), "text/html");
        EXPECT_EQ(a.body, Page("Forbidden: this page answers requests from 127.0.0.1 only.\n"));
    }
    EXPECT_EQ(g_is_need_restart.load(), 0);
    EXPECT_TRUE(AppLogHas(ctx_.Out(), "WARNING", "request is not from localhost."));
    // A request refused for its sender is still logged with address and path. This differs from a
    // refusal for a foreign Host, which leaves no such line.
    EXPECT_TRUE(
        AppLogHas(ctx_.Out(), "DEBUG", "request from: 127.0.0.2, method: GET, url: /restart."));
}

TEST_F(AuthHttpTest, LogViewerIsForbiddenToOtherPeersByDefault) {
    for (const char *uri : {"/loginfo", "/loginfo?index=0", "/LOGINFO"}) {
        HttpAnswer a = Get(uri, "127.0.0.2");
        EXPECT_EQ(a.status, 403) << uri;
        EXPECT_NE(a.body.find("Forbidden"), std::string::npos);
    }
    EXPECT_EQ(Get("/loginfo").status, 200);
}

TEST_F(AuthHttpRemoteViewerTest, LogViewerIsServedToOtherPeersWhenConfigured) {
    HttpAnswer a = Get("/loginfo", "127.0.0.2");
    EXPECT_EQ(a.status, 200);
    // The same page as for 127.0.0.1: its polls go wherever it was loaded from.
    EXPECT_EQ(a.body, Get("/loginfo").body);
    // The poll needs its own check, since a page served to the peer would stay empty if its
    // requests for lines were refused.
    HttpAnswer poll = Get("/loginfo?index=0", "127.0.0.2");
    EXPECT_EQ(poll.status, 200);
    EXPECT_EQ(poll.Header("Content-Type"), "text/html; charset=GBK");
    // The other routes stay for 127.0.0.1 alone.
    EXPECT_EQ(Get("/ping", "127.0.0.2").status, 403);
    // The viewer is routed before the request is logged.
    EXPECT_EQ(CountOf(ctx_.Out(), "url: /loginfo"), 0);
}

// ---- What a web page may make the box's browser ask ----

TEST_F(AuthHttpTest, HostMustBeLocalhostOrAnIpv4AddressWithOrWithoutAPort) {
    const std::string port = std::to_string(ctx_.port());
    ExpectServedOrRefused("/user",
                          {
                              {{}, true},  // HTTP/1.0 clients send none
                              {{"Host: 127.0.0.1"}, true},
                              {{"Host: 127.0.0.1:" + port}, true},
                              {{"Host: localhost"}, true},
                              {{"Host: LocalHost:" + port}, true},
                              {{"Host: 198.51.100.10:8080"}, true},
                              {{"host:0.0.0.0"}, true},
                              {{"Host:   localhost:1   "}, true},
                              {{"Host: evil.example"}, false},
                              {{"Host: evil.example:" + port}, false},
                              {{"Host: 127.0.0.1.nip.io:" + port}, false},
                              {{"Host: localhost.:" + port}, false},
                              {{"Host: localhost:"}, false},
                              {{"Host: localhost:99999"}, false},
                              {{"Host: 127.0.0.1:80a"}, false},
                              {{"Host: 256.0.0.1"}, false},
                              {{"Host: 127.1"}, false},
                              {{"Host: 1.2.3.4.5"}, false},
                              {{"Host: 0x7f.0.0.1"}, false},
                              {{"Host: [::1]:" + port}, false},
                              {{"Host: localhost evil"}, false},
                              {{"Host:  "}, false},
                          },
                          kXmlHead + "<user>");
    // The warning gives the path without a query and the Host value as sent, port included, so the
    // refused name can be found in the log.
    EXPECT_TRUE(AppLogHas(ctx_.Out(), "WARNING",
                          "request for /user refused: Host evil.example:" + port +
                              " is neither localhost nor an IPv4 address."))
        << ctx_.Out();
}

TEST_F(AuthHttpTest, ForeignHostIsRefusedOnEveryRouteTheViewerAndTheControlsIncluded) {
    // /exit and /restart are among the routes asked below; from 0, a flag raised by a refused
    // request would show.
    g_is_need_exit = 0;
    g_is_need_restart = 0;
    for (const char *uri : {"/", "/ping", "/loginfo", "/loginfo?index=0", "/doctor", "/getpid",
                            "/exit", "/restart", "/nothing"}) {
        HttpAnswer a = AskRaw(ctx_.port(), RequestWith(uri, {"Host: rebind.example:8080"}));
        EXPECT_EQ(a.status, 403) << uri;
        EXPECT_EQ(a.body, kForbiddenPage) << uri;
    }
    EXPECT_EQ(g_is_need_exit.load(), 0);
    EXPECT_EQ(g_is_need_restart.load(), 0);
    // Refused before anything else, so no route logged the request.
    EXPECT_EQ(CountOf(ctx_.Out(), "url: /getpid."), 0);
}

TEST_F(AuthHttpTest, ControlRoutesRefuseRequestsAnotherSiteMade) {
    ExpectServedOrRefused("/getpid",
                          {
                              {{}, true},
                              {{"Referer: http://127.0.0.1:8080/loginfo"}, true},
                              {{"Referer: https://LOCALHOST/x?y=1"}, true},
                              {{"Referer: http://localhost:3000/a#b"}, true},
                              {{"Referer: http://evil.example/page.html"}, false},
                              {{"Referer: http://127.0.0.1@evil.example/"}, false},
                              {{"Referer: http://127.0.0.1.evil.example/"}, false},
                              {{"Referer: https://localhost.evil.example:8080/"}, false},
                              {{"Referer: http://evil.example/?back=http://127.0.0.1/"}, false},
                              {{"Referer: 127.0.0.1"}, false},
                              {{"Referer: http://[::1]:8080/"}, false},
                              {{"Referer: http://127.0.0.1:80x/"}, false},
                          },
                          std::to_string(getpid()),
                          "Host: 127.0.0.1:" + std::to_string(ctx_.port()));
    EXPECT_TRUE(AppLogHas(ctx_.Out(), "WARNING",
                          "request for /getpid refused: Referer http://evil.example/page.html is "
                          "another site."))
        << ctx_.Out();
}

TEST_F(AuthHttpTest, ControlRoutesRefuseAnOriginOfAnotherSite) {
    // When both headers are present both have to name a local host: the last two cases fail on one
    // of them alone, whichever it is. "null" is a value browsers send when they will not name the
    // origin, and it is refused; an empty value is treated like a missing header.
    ExpectServedOrRefused(
        "/getpid",
        {
            {{"Origin: http://127.0.0.1:8080"}, true},
            {{"Origin: http://localhost:3000"}, true},
            {{"Origin: http://127.0.0.1", "Referer: http://localhost/a"}, true},
            {{"Origin:"}, true},  // names nothing
            {{"Origin: http://evil.example"}, false},
            {{"origin: http://evil.example"}, false},
            {{"Origin: null"}, false},
            {{"Origin: http://127.0.0.1.evil.example"}, false},
            {{"Origin: http://127.0.0.1:8080", "Referer: http://evil.example/"}, false},
            {{"Origin: http://evil.example", "Referer: http://127.0.0.1/"}, false},
        },
        std::to_string(getpid()), "Host: 127.0.0.1:" + std::to_string(ctx_.port()));
    EXPECT_TRUE(AppLogHas(ctx_.Out(), "WARNING",
                          "request for /getpid refused: Origin http://evil.example is another "
                          "site."));
    // Header names are matched without regard to case.
    HttpAnswer a = AskRaw(ctx_.port(), RequestWith("/user", {"host: rebind.example"}));
    EXPECT_EQ(a.status, 403);
}

TEST_F(AuthHttpTest, LanPeerIsRefusedBeforeTheSiteRulesAreLookedAt) {
    // The sender check stays first for the box's own address too.
    HttpAnswer a =
        AskRaw(ctx_.port(), RequestWith("/getpid", {"Referer: http://127.0.0.1/"}), "127.0.0.2");
    // The Referer is one the control routes accept, so the 403 can only come from the peer
    // address; the warning checked next confirms which rule answered.
    EXPECT_EQ(a.status, 403);
    EXPECT_TRUE(AppLogHas(ctx_.Out(), "WARNING", "request is not from localhost."));
}

// ---- Portal ----

TEST_F(AuthHttpTest, WithoutSessionFourRefreshesThenThePortalThenAgain) {
    // Answers 1 to 4 are refresh pages, the fifth is the portal answer and sets the counter back,
    // and the sixth is a refresh again. One request more than a full round is needed to see the
    // restart.
    for (int i = 1; i <= 6; ++i) {
        HttpAnswer a = Get("/");
        ASSERT_EQ(a.status, 200) << i;
        EXPECT_EQ(a.Header("Pragma"), "no-cache") << i;
        EXPECT_EQ(a.Header("Cache-Control"), "no-cache, no-store") << i;
        EXPECT_EQ(a.Header("Expires"), "0") << i;
        if (i == 5) {
            // The fifth page must not carry a Refresh header, or the browser would keep reloading
            // a page that is meant to be the final word.
            EXPECT_EQ(a.HeaderCount("Refresh"), 0);
            EXPECT_EQ(a.body, Page("Portal Not Available.\n"));
        } else {
            EXPECT_EQ(a.Header("Refresh"), "3;URL=/") << i;
            EXPECT_EQ(a.body, Page("")) << i;
            // The logged count starts over with the round: request 6 gives 6 - 5 = 1.
            int count = i < 5 ? i : i - 5;
            EXPECT_TRUE(AppLogHas(ctx_.Out(), "DEBUG",
                                  "Refresh Count: " + std::to_string(count) +
                                      ", Reply Http Header: <Refresh: 3;URL=/>."))
                << i;
        }
    }
    // The sixth request has begun a new round, so the count stands at 1 and the timeout at the 3
    // seconds announced in the header.
    EXPECT_EQ(ctx_.http()->refresh_count, 1u);
    EXPECT_EQ(ctx_.http()->refresh_timeout, 3u);
}

TEST_F(AuthHttpTest, FifthAnswerWithoutSessionRedirectsWhenThePortalIsKnown) {
    ctx_.SetLogin(0, 0, "epg.example.net/index.html");
    for (int i = 1; i <= 4; ++i) {
        ASSERT_EQ(Get("/").Header("Refresh"), "3;URL=/");
    }
    HttpAnswer a = Get("/");
    EXPECT_EQ(a.status, 301);
    EXPECT_EQ(a.Header("Location"),
              "http://epg.example.net/index.html?uid=0&hid=" + kHid + "&oemid=999");
    // Redirecting ends the round: both values are back at 0, so another "/" without a session
    // would begin with the first refresh.
    EXPECT_EQ(ctx_.http()->refresh_count, 0u);
    EXPECT_EQ(ctx_.http()->refresh_timeout, 0u);
}

TEST_F(AuthHttpTest, RefreshCarriesTheRequestUriWithControlCharactersEncoded) {
    // The server decodes the URI and encodes it again for the header: %0d goes in and %0D comes
    // out. Written decoded, the CR LF would end the Refresh line and turn the rest into a
    // Set-Cookie header of its own, which the next two checks rule out.
    HttpAnswer a = Get("/?a=%0d%0aSet-Cookie:%20x=1");
    EXPECT_EQ(a.Header("Refresh"), "3;URL=/?a=%0D%0ASet-Cookie:%20x=1");
    EXPECT_EQ(a.HeaderCount("Set-Cookie"), 0);
    EXPECT_EQ(a.head.find("\r\nSet-Cookie"), std::string::npos) << a.head;
}

TEST_F(AuthHttpTest, WithSessionRedirectsToThePortalWithTheIdentity) {
    // The identity is joined with "?" when the address has no query and with "&" when it has one.
    // A scheme is recognised in any case and kept as written. The third address has a space and a
    // line break, which must appear as %20 and %0D%0A so that no X-Evil header arises.
    struct Case {
        const char *epg;
        const char *location;
    } cases[] = {
        {"epg.example.net/index.html",
         "http://epg.example.net/index.html?uid=100001&hid=0211AABBCCDD&oemid=999"},
        {"HTTP://epg.example.net/p?lang=en",
         "HTTP://epg.example.net/p?lang=en&uid=100001&hid=0211AABBCCDD&oemid=999"},
        {"http://epg.example.net/a b\r\nX-Evil: 1",
         "http://epg.example.net/a%20b%0D%0AX-Evil:%201?uid=100001&hid=0211AABBCCDD&oemid=999"},
    };
    for (const Case &c : cases) {
        ctx_.SetLogin(100001, 200001, c.epg);
        // With a session id set, the first request already redirects; the refresh pages are for
        // the time before login.
        HttpAnswer a = Get("/");
        EXPECT_EQ(a.status, 301) << c.epg;
        EXPECT_NE(a.head.find("HTTP/1.1 301 Moved Permanently\r\n"), std::string::npos);
        EXPECT_EQ(a.Header("Location"), c.location) << c.epg;
        EXPECT_EQ(a.HeaderCount("X-Evil"), 0);
        EXPECT_EQ(a.Header("Pragma"), "no-cache");
        EXPECT_TRUE(AppLogHas(ctx_.Out(), "DEBUG", std::string("RedirectReply: \n") + c.location));
    }
    // With a session but no address there is nothing to redirect to. The page comes at once,
    // without the four refreshes.
    ctx_.SetLogin(100001, 200001, "");
    EXPECT_EQ(Get("/").body, Page("Portal Not Available.\n"));
}

// ---- URL redirect and ping ----

TEST_F(AuthHttpTest, UrlRouteBeforeLoginShowsTheEscapedUri) {
    // The URI is decoded first and then escaped for HTML, so %3C becomes "<" and then "&lt;". The
    // other order would put a live tag into the page.
    HttpAnswer a = Get("/url?q=%3Cimg%20src=x%20onerror=alert(1)%3E");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, Page("URL: /url?q=&lt;img src=x onerror=alert(1)&gt; Not Available . login "
                           "failed. \n"));
}

TEST_F(AuthHttpTest, UrlRouteAfterLoginRedirectsToTheRestOfTheUri) {
    Login();
    struct Case {
        const char *uri;
        const char *location;
    } cases[] = {
        {"/url?q=example.com/a?b=1&c=2", "http://example.com/a?b=1&c=2"},
        {"/URL?q=http://example.com/x", "http://example.com/x"},
        {"/url?q=HTTP://example.com/x", "HTTP://example.com/x"},
        {"/url?q=example.com/%0d%0aSet-Cookie:%20a=1",
         "http://example.com/%0D%0ASet-Cookie:%20a=1"},
    };
    for (const Case &c : cases) {
        HttpAnswer a = Get(c.uri);
        EXPECT_EQ(a.status, 301) << c.uri;
        EXPECT_EQ(a.Header("Location"), c.location) << c.uri;
        EXPECT_EQ(a.HeaderCount("Set-Cookie"), 0);
    }
    // The portal route logs its redirects under this word; this route does not, so the count stays
    // 0 after four redirects.
    EXPECT_EQ(CountOf(ctx_.Out(), "RedirectReply"), 0);
}

TEST_F(AuthHttpTest, PingBeforeLoginIs404AndUploaded) {
    HttpAnswer a = Get("/ping");
    EXPECT_EQ(a.status, 404);
    EXPECT_EQ(a.Header("Content-Type"), "text/plain");
    EXPECT_EQ(a.Header("Content-Length"), "0");
    EXPECT_TRUE(AppLogHas(ctx_.Out(), "DEBUG", "Reply Status: 404."));
    // Waited for and not checked at once, because the upload may complete after the client has its
    // answer.
    EXPECT_TRUE(ctx_.WaitUploaded("Reply Status: 404."));
}

TEST_F(AuthHttpTest, PingAfterLoginListsTheIdentity) {
    Login();
    HttpAnswer a = Get("/ping");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.Header("Content-Type"), "text/html");
    // The version and build time are literal text here, so they have to be fixed values of the
    // test context and not those of the test's own build.
    EXPECT_EQ(a.body, Page("uid: 100001<br />\nhid: 0211AABBCCDD<br />\noemid: 999<br />\n"
                           "client version: 11<br />\nbuild time: Jan  8 2013 17:25:51<br />\n"
                           "session id: 200001<br />\n"
                           "portal url: http://epg.example.net/portal/index.html<br />\n"));
    EXPECT_TRUE(AppLogHas(ctx_.Out(), "DEBUG", "Reply: \n" + a.body));
}

// ---- User information ----

TEST_F(AuthHttpTest, UserBeforeRegistrationInAllThreeForms) {
    // The form follows the query: output=json with a callback gives a script, output=json alone
    // gives JSON, and neither gives XML. Status "1" stands for not logged in. The XML form also
    // has version and buildtime, which the JSON forms lack.
    HttpAnswer jsonp = Get("/user?output=json&callback=cb&rand=42");
    EXPECT_EQ(jsonp.Header("Content-Type"), "text/javascript");
    EXPECT_EQ(jsonp.body,
              "cb({\"status\":\"1\",\"uid\":\"0\",\"hid\":\"0211AABBCCDD\",\"oemid\":\"999\","
              "\"portal\":\"\"});");
    EXPECT_TRUE(AppLogHas(ctx_.Out(), "DEBUG", "output: json, callback: cb, rand: 42"));
    HttpAnswer json = Get("/user?output=JSON");
    EXPECT_EQ(json.Header("Content-Type"), "application/json");
    EXPECT_EQ(JsonProblem(json.body), "");
    EXPECT_EQ(json.body.rfind("{\"status\":\"1\",", 0), 0u) << json.body;
    HttpAnswer xml = Get("/user");
    EXPECT_EQ(xml.Header("Content-Type"), "text/xml");
    EXPECT_EQ(xml.body, kXmlHead +
                            "<user>\n<status>1</status>\n<uid>0</uid>\n<hid>0211AABBCCDD</hid>\n"
                            "<oemid>999</oemid>\n<portal></portal>\n<version>11</version>"
                            "<buildtime>Jan  8 2013 17:25:51</buildtime></user>");
    EXPECT_TRUE(AppLogHas(ctx_.Out(), "DEBUG", "Reply: \n" + xml.body));
    // Asking before login must not set the latch that later holds the status at 0.
    EXPECT_EQ(ctx_.mgmt()->is_got_portal, 0);
}

TEST_F(AuthHttpTest, UserAfterLoginEscapesAmpersandsInJsonOnly) {
    // The "&" of the address comes out as "&amp;" in the JSON form and in the XML form alike.
    Login("http://epg.example.net/p?a=1&b=2");
    HttpAnswer json = Get("/user?output=json&callback=cb");
    EXPECT_EQ(json.body,
              "cb({\"status\":\"0\",\"uid\":\"100001\",\"hid\":\"0211AABBCCDD\","
              "\"oemid\":\"999\",\"portal\":\"http://epg.example.net/p?a=1&amp;b=2\"});");
    HttpAnswer xml = Get("/user");
    EXPECT_NE(xml.body.find("<status>0</status>\n<uid>100001</uid>\n"), std::string::npos);
    EXPECT_NE(xml.body.find("<portal>http://epg.example.net/p?a=1&amp;b=2</portal>"),
              std::string::npos);
    // Answering /user after login has set the latch; the next check depends on it.
    EXPECT_EQ(ctx_.mgmt()->is_got_portal, 1);
    // Once latched, the status stays 0 even when the session id is gone.
    ctx_.SetLogin(100001, 0, "http://epg.example.net/p");
    EXPECT_NE(Get("/user").body.find("<status>0</status>"), std::string::npos);
}

TEST_F(AuthHttpTest, UserJsonEscapesQuotesBackslashesAndControls) {
    Login("http://epg.example.net/\"q\"\\x\n\t&");
    HttpAnswer a = Get("/user?output=json");
    EXPECT_EQ(JsonProblem(a.body), "") << a.body;
    EXPECT_NE(
        a.body.find("\"portal\":\"http://epg.example.net/\\\"q\\\"\\\\x\\u000A\\u0009&amp;\""),
        std::string::npos)
        << a.body;
}

TEST_F(AuthHttpTest, CallbackThatIsNoPlainIdentifierPathIsNotEchoed) {
    // Letters, digits, "_", "$" and "." pass in these cases. Any other name is treated as if no
    // callback had been given, and the answer becomes plain JSON. The check applies to the decoded
    // text, so "a%20b" fails for its space.
    struct Case {
        const char *callback;
        bool echoed;
    } cases[] = {
        {"cb", true},   {"jQuery_1.cb$2", true}, {"alert(1)//", false}, {"a-b", false},
        {"x;y", false}, {"%3Cscript%3E", false}, {"a%20b", false},
    };
    for (const Case &c : cases) {
        HttpAnswer a = Get(std::string("/user?output=json&callback=") + c.callback);
        if (c.echoed) {
            EXPECT_EQ(a.Header("Content-Type"), "text/javascript") << c.callback;
            EXPECT_EQ(a.body.rfind(std::string(c.callback) + "({", 0), 0u) << a.body;
            EXPECT_EQ(a.body.substr(a.body.size() - 2), ");");
        } else {
            EXPECT_EQ(a.Header("Content-Type"), "application/json") << c.callback;
            EXPECT_EQ(JsonProblem(a.body), "") << c.callback << ": " << a.body;
        }
    }
}

// Operator text in the pages: never markup of its own, and given back by a parser.
TEST_F(AuthHttpTest, OperatorPortalTextIsEscapedInEveryPage) {
    const std::string epg = "http://epg.example.net/p?a=\"1\"&b='2'<script>alert(1)</script>";
    const std::string escaped =
        "http://epg.example.net/p?a=&quot;1&quot;&amp;b=&#39;2&#39;&lt;script&gt;alert(1)"
        "&lt;/script&gt;";
    Login(epg);
    HttpAnswer ping = Get("/ping");
    EXPECT_EQ(ping.Header("Content-Type"), "text/html");
    EXPECT_NE(ping.body.find("portal url: " + escaped + "<br />\n"), std::string::npos)
        << ping.body;
    HttpAnswer xml = Get("/user");
    EXPECT_NE(xml.body.find("<portal>" + escaped + "</portal>\n"), std::string::npos) << xml.body;
    // Looking for the raw pieces as well as the escaped text catches a second, unescaped copy
    // elsewhere in the page.
    for (const HttpAnswer *a : {&ping, &xml}) {
        EXPECT_EQ(a->body.find("<script>"), std::string::npos) << a->body;
        EXPECT_EQ(a->body.find("'2'"), std::string::npos);
        EXPECT_EQ(a->body.find("\"1\""), std::string::npos);
    }
    // JSON keeps its own form: the portal member as before.
    HttpAnswer json = Get("/user?output=json");
    EXPECT_EQ(JsonProblem(json.body), "") << json.body;
    // Here the double quotes get a backslash and "&" becomes "&amp;", while the single quotes and
    // angle brackets stay as they are.
    EXPECT_NE(json.body.find("\"portal\":\"http://epg.example.net/p?a=\\\"1\\\"&amp;b='2'"
                             "<script>alert(1)</script>\""),
              std::string::npos)
        << json.body;
    // The logged answer is the page as sent.
    EXPECT_TRUE(AppLogHas(ctx_.Out(), "DEBUG", "Reply: \n" + ping.body));
}

TEST_F(AuthHttpTest, ControlBytesOfOperatorTextBecomeReferencesOrAreLeftOut) {
    // The literal is split on purpose: a \x escape takes in as many hex digits as follow, so
    // "\x01a" would be the one byte 0x1a instead of 0x01 and the letter a. The same goes for \x7f
    // before the e.
    Login(
        "http://e.example/\x01"
        "a\tb\nc\rd\x7f"
        "e\x1b[2J");
    const std::string want = "http://e.example/a&#9;b&#10;c&#13;d&#127;e[2J";
    HttpAnswer xml = Get("/user");
    EXPECT_NE(xml.body.find("<portal>" + want + "</portal>"), std::string::npos) << xml.body;
    HttpAnswer ping = Get("/ping");
    EXPECT_NE(ping.body.find("portal url: " + want + "<br />"), std::string::npos) << ping.body;
    HttpAnswer json = Get("/user?output=json");
    EXPECT_EQ(JsonProblem(json.body), "") << json.body;
    EXPECT_NE(json.body.find("\\u0001a\\u0009b\\u000Ac\\u000Dd\\u007Fe\\u001B[2J"),
              std::string::npos)
        << json.body;
    for (const HttpAnswer *a : {&xml, &ping, &json}) {
        EXPECT_EQ(RawControlAt(a->body.substr(a->body.find("http://e.example"))), std::string::npos)
            << a->body;
    }
    // /ping and /user also log their answers, so the same text has passed through the log.
    EXPECT_EQ(RawControlAt(ctx_.Out()), std::string::npos) << ctx_.Out();
}

TEST_F(AuthHttpTest, PeerTextInLogLinesHasItsControlBytesWrittenAsHex) {
    // The four requests put control bytes into four different log lines: the path, the query
    // values, the refused Host and the unsupported method. Their answers do not matter here.
    Get("/x%0aFORGED%1b[31m%7f");
    Get("/user?output=x%0Ay&callback=c%1B&rand=%7F%09");
    AskRaw(ctx_.port(), RequestWith("/user", {"Host: evil\x1b[2J.example"}));
    // Sent as raw bytes because the method itself holds a control byte.
    AskRaw(ctx_.port(), "P\x1bST / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    std::string out = ctx_.Out();
    EXPECT_TRUE(AppLogHas(out, "DEBUG",
                          "request from: 127.0.0.1, method: GET, url: /x\\x0AFORGED\\x1B[31m"
                          "\\x7F."))
        << out;
    EXPECT_TRUE(AppLogHas(out, "DEBUG", "output: x\\x0Ay, callback: c\\x1B, rand: \\x7F\\x09"));
    EXPECT_TRUE(AppLogHas(out, "WARNING",
                          "request for /user refused: Host evil\\x1B[2J.example is neither"));
    EXPECT_TRUE(AppLogHas(out, "ERROR", "unsupported method: P\\x1BST."));
    EXPECT_TRUE(ctx_.Cached("url: /x\\x0AFORGED\\x1B[31m\\x7F."));
    // If the newline had got through, the text after it would start a line of its own and look
    // like a separate log entry.
    EXPECT_EQ(out.find("\nFORGED"), std::string::npos);
    EXPECT_EQ(RawControlAt(out), std::string::npos) << out;
    for (const std::string &line : ctx_.CachedLines()) {
        EXPECT_EQ(RawControlAt(line), std::string::npos) << line;
    }
}

// ---- Play authorisation ----

TEST_F(AuthHttpTest, PlayauthWithoutSessionGetsNoAnswer) {
    // These routes depend on the session, and without one they send nothing, not even an error
    // page. The context is the plain one, built without a session.
    EXPECT_TRUE(NoAnswer("/playauth?output=json&mid=1"));
    EXPECT_TRUE(NoAnswer("/query?output=json"));
    EXPECT_TRUE(NoAnswer("/doctor"));
}

TEST_F(AuthHttpSessionTest, PlayauthReadsTheQueryIntoMediaAndReportsAFailedSession) {
    // mid, sid, pid and playtype have four different values, so a value stored in the wrong field
    // would show. The failure of the exchange is told by status 3 in the body; the HTTP status
    // stays 200.
    HttpAnswer a = Get("/playauth?output=json&rand=7&mid=5&sid=6&fid=abc&pid=7&playtype=2&ext=hi");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.Header("Content-Type"), "application/json");
    EXPECT_EQ(a.body, "{\"status\":\"3\",\"return_url\":\"\"}");
    const AuthMedia &m = ctx_.mgmt()->media;
    EXPECT_EQ(m.media_id, 5u);
    EXPECT_EQ(m.series_id, 6u);
    EXPECT_STREQ(m.file_id, "abc");
    EXPECT_EQ(m.product_id, 7u);
    EXPECT_EQ(m.play_type, 2u);
    EXPECT_EQ(m.ext_data_len, 2u);
    // Compared with an explicit length: ext_data is a byte field whose size is kept in
    // ext_data_len.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(m.ext_data), 2), "hi");
    std::string out = ctx_.Out();
    EXPECT_TRUE(AppLogHas(out, "DEBUG", "output: json, callback: , rand: 7"));
    EXPECT_TRUE(AppLogHas(out, "DEBUG", "playauth mid: 5, sid: 6, fid: abc, pid: 7, playtype: 2."));
    // The URL stays empty: the request is repeated once and the line written again.
    EXPECT_EQ(CountOf(out, "error, playauth return empty url."), 2) << out;
    EXPECT_TRUE(AppLogHas(out, "DEBUG", "playauth return 3, return_url: ."));
    EXPECT_TRUE(ctx_.Cached("error, playauth return empty url."));
}

TEST_F(AuthHttpSessionTest, PlayauthXmlAndJsonpForms) {
    HttpAnswer xml = Get("/playauth?mid=1");
    EXPECT_EQ(xml.Header("Content-Type"), "text/xml");
    EXPECT_EQ(xml.body, kXmlHead +
                            "<playauth>\n<status>3</status>\n<return_url></return_url>\n"
                            "</playauth>");
    // The callback has a dot, so this also covers a function that is a member of an object.
    HttpAnswer jsonp = Get("/playauth?output=json&callback=play.cb");
    EXPECT_EQ(jsonp.Header("Content-Type"), "text/javascript");
    EXPECT_EQ(jsonp.body, "play.cb({\"status\":\"3\",\"return_url\":\"\"});");
}

TEST_F(AuthHttpSessionTest, PortalPagesCallsKeepWorkingWithTheirOriginAndReferer) {
    // A portal page on the operator's server asks, as a script element (JSONP) or an
    // XMLHttpRequest would, with the portal's address in Referer and Origin.
    const std::string host = "Host: 127.0.0.1:" + std::to_string(ctx_.port());
    // The same Origin and Referer would be refused on a control route such as /getpid. The data
    // routes must accept them, because the portal page is served from another host than this API.
    // Only the Host has to be local.
    const std::vector<std::string> portal = {host, "Origin: http://epg.example.net",
                                             "Referer: http://epg.example.net/portal/index.html"};
    struct Case {
        const char *uri;
        const char *type;
        const char *begins;
    } cases[] = {
        {"/user?output=json&callback=jsonp_1&rand=3", "text/javascript", "jsonp_1({\"status\""},
        {"/user?output=json", "application/json", "{\"status\""},
        {"/user", "text/xml", "<?xml version=\"1.0\"?>\n<user>"},
        {"/playauth?output=json&callback=cb&mid=1", "text/javascript", "cb({\"status\":\"3\""},
        {"/playauth?mid=1", "text/xml", "<?xml version=\"1.0\"?>\n<playauth>"},
        {"/query?callback=cb&reqinfo=x", "text/javascript", "cb('<status>-6</status>');"},
        {"/query?reqinfo=x", "text/xml", "<?xml version=\"1.0\"?>\n<status>-6</status>"},
    };
    for (const Case &c : cases) {
        HttpAnswer a = AskRaw(ctx_.port(), RequestWith(c.uri, portal));
        EXPECT_EQ(a.status, 200) << c.uri;
        EXPECT_EQ(a.Header("Content-Type"), c.type) << c.uri;
        // A prefix is enough here: the test is about being served in the right form, and other
        // tests compare the full bodies.
        EXPECT_EQ(a.body.rfind(c.begins, 0), 0u) << c.uri << ": " << a.body;
    }
}

TEST_F(AuthHttpSessionTest, PlayAndQueryTextInLogLinesHasItsControlBytesWrittenAsHex) {
    Get("/playauth?fid=a%0Ab%1B&mid=1");
    // reqinfo is decoded twice: %250A becomes %0A and then a newline, which the log must show as
    // \x0A. The output value is decoded once.
    Get("/query?output=x%0D&reqinfo=r%250Ae");
    std::string out = ctx_.Out();
    EXPECT_TRUE(AppLogHas(out, "DEBUG", "playauth mid: 1, sid: 0, fid: a\\x0Ab\\x1B, pid: 0"))
        << out;
    EXPECT_TRUE(AppLogHas(out, "DEBUG",
                          "resource request infomation : \n output=x\\x0D callback=  \n "
                          "r\\x0Ae"))
        << out;
    EXPECT_EQ(RawControlAt(out), std::string::npos) << out;
}

TEST_F(AuthHttpSessionTest, PlayauthCutsLongFieldsToTheirRecords) {
    // Both values exceed what the record takes: 40 characters are cut to 32 and 1500 bytes to
    // 1023. The request still succeeds, since long input is shortened and not refused.
    std::string fid(40, 'f');
    std::string ext(1500, 'e');
    ASSERT_EQ(Get("/playauth?fid=" + fid + "&ext=" + ext + "&mid=-4").status, 200);
    const AuthMedia &m = ctx_.mgmt()->media;
    EXPECT_EQ(std::string(m.file_id), std::string(32, 'f'));
    EXPECT_EQ(m.ext_data_len, 1023u);
    EXPECT_EQ(m.media_id, 0u);  // a negative number is not read
}

// ---- Resource information ----

TEST_F(AuthHttpSessionTest, QueryDecodesReqinfoOnceMoreAndAnswersXml) {
    // The first decoding turns "a%2541b%2520c" into "a%41b%20c" and the second turns that into
    // "aAb c", which is 5 bytes long. Decoding once would leave the percent forms in the stored
    // data.
    HttpAnswer a = Get("/query?output=xml&reqinfo=a%2541b%2520c");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.Header("Content-Type"), "text/xml");
    EXPECT_EQ(a.body, kXmlHead + "<status>-6</status>");
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(ctx_.mgmt()->res_info_data)), "aAb c");
    EXPECT_EQ(ctx_.mgmt()->res_info_data_len, 5u);
    EXPECT_TRUE(AppLogHas(ctx_.Out(), "DEBUG",
                          "resource request infomation : \n output=xml callback=  \n aAb c"));
    // Unlike /user and /ping, this route does not write its answer to the log.
    EXPECT_EQ(CountOf(ctx_.Out(), "Reply: \n<?xml version=\"1.0\"?>\n<status>-6"), 0);
}

TEST_F(AuthHttpSessionTest, QueryJsonHasAnEmptyBody) {
    // With output=json a failed query is answered by the headers alone. The callback changes the
    // content type but wraps nothing, so the body stays empty in both cases.
    HttpAnswer a = Get("/query?output=json");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.Header("Content-Type"), "application/json");
    EXPECT_EQ(a.Header("Content-Length"), "0");
    EXPECT_EQ(a.body, "");
    HttpAnswer cb = Get("/query?output=json&callback=cb");
    EXPECT_EQ(cb.Header("Content-Type"), "text/javascript");
    EXPECT_EQ(cb.body, "");
}

TEST_F(AuthHttpSessionTest, QueryWithCallbackWrapsTheStatus) {
    HttpAnswer a = Get("/query?callback=cb&reqinfo=x");
    EXPECT_EQ(a.Header("Content-Type"), "text/javascript");
    EXPECT_EQ(a.body, "cb('<status>-6</status>');");
    // A callback that is not accepted counts as missing, so the answer falls back to the XML form
    // and does not repeat the text.
    HttpAnswer bad = Get("/query?callback=alert(1)&reqinfo=x");
    EXPECT_EQ(bad.Header("Content-Type"), "text/xml");
    EXPECT_EQ(bad.body, kXmlHead + "<status>-6</status>");
}

// The exchanges' answer record is shared by every exchange: after a play authorisation, a
// failed query must not hand out the URL's bytes as resource bytes.
TEST_F(AuthHttpSessionTest, FailedQueryCarriesNothingOfAnotherAnswer) {
    AuthSess *sess = ctx_.mgmt()->sess;
    {
        // The record belongs to the session's exchanges, so it is written under their lock. The
        // guard ends with this block, before the requests below, so the lock is not held while the
        // server works on them.
        CsGuard x(&sess->xchgcs);
        sess->xchgres.cmdid = AUTH_PLAY_AUTH_RESP;
        const char url[] = "rtsp://203.0.113.7/movie.ts";
        // sizeof counts the terminating zero of the literal, and the record's length must not.
        sess->xchgres.data.playauth_resp.return_url_len = sizeof(url) - 1;
        memcpy(sess->xchgres.data.playauth_resp.return_url, url, sizeof(url) - 1);
    }
    // The whole body is compared, so any byte of the URL left in the shared record and passed on
    // would fail the test.
    HttpAnswer a = Get("/query?output=xml&reqinfo=x");
    EXPECT_EQ(a.body, kXmlHead + "<status>-6</status>");
    HttpAnswer cb = Get("/query?callback=cb&reqinfo=x");
    EXPECT_EQ(cb.body, "cb('<status>-6</status>');");
}

// ---- Not available ----

TEST_F(AuthHttpTest, NotAvailablePageEscapesTheUri) {
    // The encoded tag is decoded and then escaped. The "&amp;" already in the URI is escaped like
    // any other text and becomes "&amp;amp;", so the page shows exactly what was asked for.
    HttpAnswer a = Get("/%3Cimg%20src=x%20onerror='alert(1)'%3E&amp;\"");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, Page("URL: /&lt;img src=x onerror=&#39;alert(1)&#39;&gt;&amp;amp;&quot; "
                           "Not Available.\n"));
}

// ---- Diagnostics pages ----

TEST_F(AuthHttpTest, ViewerPagePollsTheHostItCameFromEveryThreeSecondsAndNamesGbk) {
    {
        // Moves the read cursor away from 0 so that the check at the end can see the page set it
        // back. It is written under the cache's lock because the server uses it from another
        // thread.
        CsGuard guard(&ctx_.mgmt()->logcache->logcs);
        ctx_.mgmt()->logcache->nlog_read_cur_index = 5;
    }
    HttpAnswer a = Get("/loginfo");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.Header("Content-Type"), "text/html; charset=GBK");
    const std::string &p = a.body;
    // Loose bounds: they notice a page that was cut short or repeated without fixing its exact
    // length.
    EXPECT_GT(p.size(), 1500u);
    EXPECT_LT(p.size(), 2300u);
    EXPECT_EQ(p.find('\n'), std::string::npos);  // one line
    EXPECT_EQ(p.rfind("<html><head><meta charset='GBK'/>", 0), 0u) << p;
    // A path alone: the browser asks the host and port the page came from.
    EXPECT_NE(p.find("send_request('GET','/loginfo?index='+index,"), std::string::npos) << p;
    EXPECT_EQ(p.find("http://"), std::string::npos);
    EXPECT_NE(p.find("<div id='log' index='0'></div>"), std::string::npos);
    EXPECT_NE(p.find("setTimeout('reqloginfo()',3000)"), std::string::npos);
    EXPECT_NE(p.find("onload='reqloginfo()'"), std::string::npos);
    // A percent sign here would point to a format directive left unfilled.
    EXPECT_EQ(p.find('%'), std::string::npos);
    // The four texts, as GBK bytes.
    EXPECT_NE(
        p.find("\xb2\xbb\xc4\xdc\xb4\xb4\xbd\xa8XMLHttpRequest\xb6\xd4\xcf\xf3\xca\xb5\xc0\xfd"),
        std::string::npos);
    EXPECT_NE(p.find("\xcf\xec\xd3\xa6\xc0\xe0\xb1\xf0\xb2\xce\xca\xfd\xb4\xed\xce\xf3\xa1\xa3"),
              std::string::npos);
    EXPECT_NE(
        p.find("http\xc7\xeb\xc7\xf3\xc0\xe0\xb1\xf0\xb2\xce\xca\xfd\xb4\xed\xce\xf3\xa1\xa3"),
        std::string::npos);
    // The escapes keep the GBK bytes independent of this source file's own encoding. "\xa3" can be
    // followed by "http" directly because h is not a hex digit and ends the escape.
    EXPECT_NE(p.find("\xc4\xfa\xcb\xf9\xc7\xeb\xc7\xf3\xb5\xc4\xd2\xb3\xc3\xe6\xd3\xd0\xd2\xec\xb3"
                     "\xa3\xa1\xa3http_request.status = '+http_request.status"),
              std::string::npos);
    // Serving the page has set the cursor to the oldest line, so a viewer that is opened or
    // reloaded begins with the full cache.
    CsGuard guard(&ctx_.mgmt()->logcache->logcs);
    EXPECT_EQ(ctx_.mgmt()->logcache->nlog_read_cur_index, 0u);
}

TEST_F(AuthHttpTest, ViewerPollsTakeAtMostTwentyLinesThenOnlyNewOnes) {
    LogCache *cache = ctx_.mgmt()->logcache;
    for (int i = 0; i < 45; ++i) {
        log_info(cache, LOGINFO_TRACE, "probe_line", i, "viewer line %d", i);
    }
    // The copy made now is still the full expectation later, because viewer requests are not
    // logged and so add no lines while the test polls.
    std::vector<std::string> cached = ctx_.CachedLines();
    ASSERT_EQ(Get("/loginfo").status, 200);  // cursor to the oldest line
    std::string all;
    int polls = 0;
    for (;;) {
        // The index in the query does not matter: the position is kept on the server, and
        // repeating 7 still moves forward.
        HttpAnswer a = Get("/loginfo?index=7");
        ASSERT_EQ(a.status, 200);
        int n = CountOf(a.body, "<dd>");
        EXPECT_LE(n, 20);
        EXPECT_EQ(n, CountOf(a.body, "</dd>"));
        all += a.body;
        ++polls;
        if (n == 0) {
            EXPECT_EQ(a.body, "");
            break;
        }
        // Ends the loop if the server never runs out of lines, for instance because the cursor
        // does not advance.
        ASSERT_LT(polls, 10);
    }
    std::string want;
    for (const std::string &l : cached) {
        want += "<dd>" + l + "</dd>";
    }
    // Joined in order, the polls must equal the cache: no line lost, repeated or out of place
    // where one poll ends and the next begins.
    EXPECT_EQ(all, want);
    // At least 45 lines at 20 a poll need three polls (20, 20 and the rest), and the empty one
    // that ends the loop makes four.
    EXPECT_GE(polls, 4);
    log_info(cache, LOGINFO_TRACE, "probe_line", 99, "one more line");
    HttpAnswer next = Get("/loginfo?index=0");
    EXPECT_EQ(CountOf(next.body, "<dd>"), 1);
    EXPECT_NE(next.body.find("probe_line[99] one more line</dd>"), std::string::npos);
}

TEST_F(AuthHttpTest, ViewerLinesAreHtmlEscaped) {
    // These two requests use up the lines written at start, so the next poll begins with the line
    // added below.
    Get("/loginfo");
    Get("/loginfo?index=0");
    // The text stands in the place of the format, so it must not contain a percent sign.
    log_info(ctx_.mgmt()->logcache, LOGINFO_TRACE, "probe_line", 1, "<img src=x onerror=a()>&");
    HttpAnswer a = Get("/loginfo?index=0");
    EXPECT_NE(a.body.find("&lt;img src=x onerror=a()&gt;&amp;</dd>"), std::string::npos) << a.body;
    EXPECT_EQ(a.body.find("<img"), std::string::npos);
}

TEST_F(AuthHttpSessionTest, DoctorListsTheSessionStateThenTheSevenTextsInOrder) {
    // The texts are kept in one shared instance, not in the context, so they are reset at the end
    // to keep them out of later tests. Each text has its own letter, which makes a swapped pair
    // visible.
    QUELMAUTH_DIAGNOSE *d = get_diagnose_instance();
    diagnose_es_server(d, "<es_server>A</es_server>");
    diagnose_es_redirect(d, "%s", "<redirect>B</redirect>");
    diagnose_rt_server(d, "%s", "<rt_server>C</rt_server>");
    diagnose_rt_regist(d, "<regist>D</regist>");
    diagnose_rt_login(d, "<login>E</login>");
    diagnose_playauth(d, "<playauth>F</playauth>");
    diagnose_tcp_proxy(d, "<proxy>G</proxy>");
    HttpAnswer a = Get("/doctor");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.Header("Content-Type"), "text/xml");
    std::string head = kXmlHead + "<doctor><sess_status>";
    ASSERT_EQ(a.body.rfind(head, 0), 0u) << a.body;
    size_t end = a.body.find("</sess_status>");
    ASSERT_NE(end, std::string::npos);
    std::string state = a.body.substr(head.size(), end - head.size());
    bool known = false;
    // The session keeps trying while the test runs, so its state at this moment is not
    // predictable. Any description of a defined state is accepted, and other text is not.
    for (int32_t s = SESS_STATE_INIT; s <= SESS_STATE_ALIVE_ERROR; ++s) {
        known = known || state == get_sess_state_description(s);
    }
    EXPECT_TRUE(known) << state;
    // The session's failed probes rewrite the entry server's text meanwhile: only its
    // place is fixed.
    std::string rest = a.body.substr(end);
    ASSERT_EQ(rest.rfind("</sess_status><es_server", 0), 0u) << rest;
    size_t redirect = rest.find("</es_server><redirect>B</redirect>");
    ASSERT_NE(redirect, std::string::npos) << rest;
    // The page has its own order: the proxy text comes before the playauth text although it was
    // set after it.
    EXPECT_EQ(rest.substr(redirect),
              "</es_server><redirect>B</redirect><rt_server>C</rt_server><regist>D</regist>"
              "<login>E</login><proxy>G</proxy><playauth>F</playauth></doctor>");
    // The answer of this route is not written to the log.
    EXPECT_EQ(CountOf(ctx_.Out(), "Reply: \n" + kXmlHead + "<doctor>"), 0);
    diagnose_reset(d);
}

TEST_F(AuthHttpTest, GetpidAnswersTheProcessId) {
    HttpAnswer a = Get("/getpid");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.Header("Content-Type"), "text/html");
    EXPECT_EQ(a.body, std::to_string(getpid()));
}

TEST_F(AuthHttpTest, RestartAndExitAnswerThenRaiseTheirFlags) {
    // The server only raises a flag and nothing in this test acts on it, so the routes can be
    // called without ending the test process. "/EXIT" also covers a path in capitals.
    struct Case {
        const char *uri;
        std::atomic<int32_t> *flag;
    } cases[] = {{"/restart", &g_is_need_restart}, {"/EXIT", &g_is_need_exit}};
    for (const Case &c : cases) {
        c.flag->store(0);
        // Not for a page of another site.
        for (const char *header :
             {"Referer: http://evil.example/", "Referer: http://evil.example:8080"}) {
            HttpAnswer refused =
                AskRaw(ctx_.port(), RequestWith(c.uri, {"Host: 127.0.0.1", header}));
            EXPECT_EQ(refused.status, 403) << c.uri << " " << header;
        }
        EXPECT_EQ(c.flag->load(), 0) << c.uri;
        // The box's own callers, with or without the headers a local page sends.
        HttpAnswer local = AskRaw(
            ctx_.port(), RequestWith(c.uri, {"Host: 127.0.0.1", "Referer: http://localhost/"}));
        EXPECT_EQ(local.status, 200) << c.uri;
        HttpAnswer a = Get(c.uri);
        EXPECT_EQ(a.status, 200) << c.uri;
        EXPECT_EQ(a.Header("Content-Type"), "text/xml");
        EXPECT_EQ(a.body, kXmlHead + "<status>0</status>");
        // Waited for because the answer goes out first and the flag may be raised a moment after
        // the client has read it.
        EXPECT_TRUE(WaitUntil([&] { return c.flag->load() != 0; }, milliseconds(5000))) << c.uri;
        // Leaves the global flag at 0, so tests that run later in this process do not see it
        // raised.
        c.flag->store(0);
    }
}

TEST_F(AuthHttpTest, StoppedApiAnswersNothing) {
    // Connected before the stop, since a new connection would simply be refused afterwards and
    // never reach the handler.
    int fd = ConnectFrom(ctx_.port(), "127.0.0.1");
    ASSERT_GE(fd, 0);
    ctx_.StopApi();
    // Whatever still reaches the handler is not answered; the connection goes.
    std::string req = HttpRequest("/user");
    // The result is ignored because the server may already have closed its end, which makes the
    // send fail. MSG_NOSIGNAL keeps that failure from ending the test process.
    send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    EXPECT_TRUE(WaitForClose(fd, 5000));
    close(fd);
}

}  // namespace

// The local HTTP API in a real browser. Headless Chromium opens the log viewer, as
// 127.0.0.1 and as localhost, and the page's own script polls the log lines into its log
// element; Chromium's virtual time runs the page's timers without waiting for them in real
// time, so the number of polls the page made within a time budget is known exactly. Pages
// of other sites (names mapped to 127.0.0.1 by Chromium's resolver rules, served by a test
// server) call the API the way the operator's portal does, and the way a hostile page or
// a rebinding name would.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/http/http_cgi.h"
#include "daemon/auth/auth_http.h"
#include "daemon/auth/auth_loginfo.h"
#include "daemon/auth/auth_mgmt.h"
#include "tests/support/http_api.h"
#include "tests/support/http_server.h"
#include "tests/support/netns.h"
#include "tests/support/test_files.h"

extern char **environ;

namespace {

// Chromium of the Debian package, or "" when it is not installed.
std::string ChromiumPath() {
    for (const char *p : {"/usr/bin/chromium", "/usr/bin/chromium-browser"}) {
        if (access(p, X_OK) == 0) {
            return p;
        }
    }
    return "";
}

// Runs argv with standard output to out_path (standard error to err_path); kills it after
// timeout. The exit status, -1 when it did not end in time or could not start.
int RunTo(const std::vector<std::string> &argv, const std::string &out_path,
          const std::string &err_path, std::chrono::seconds timeout) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // A group of its own, so that the browser's helper processes go with it.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    std::vector<char *> args;
    for (const std::string &a : argv) {
        args.push_back(const_cast<char *>(a.c_str()));
    }
    args.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, args[0], &fa, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        return -1;
    }
    int status = 0;
    bool ended = WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; },
                           std::chrono::duration_cast<std::chrono::milliseconds>(timeout),
                           std::chrono::milliseconds(20));
    if (!ended) {
        kill(-pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -1;
    }
    kill(-pid, SIGKILL);  // helpers left behind, if any
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The DOM of url after budget_ms of the page's virtual time; a name of the form NAME.example
// resolves to 127.0.0.1.
std::string DumpDom(const std::string &url, int budget_ms, const TestTempDir &dir) {
    static int run = 0;
    std::string tag = std::to_string(budget_ms) + "-" + std::to_string(++run);
    std::vector<std::string> argv = {ChromiumPath(),
                                     "--headless",
                                     "--disable-gpu",
                                     "--disable-quic",
                                     "--no-first-run",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--user-data-dir=" + dir.File("profile-" + tag),
                                     "--host-resolver-rules=MAP *.example 127.0.0.1",
                                     "--dump-dom",
                                     "--virtual-time-budget=" + std::to_string(budget_ms)};
    if (geteuid() == 0) {
        argv.push_back("--no-sandbox");
    }
    argv.push_back(url);
    std::string out = dir.File("dom-" + tag + ".html");
    std::string err = dir.File("chromium-" + tag + ".err");
    int status = RunTo(argv, out, err, std::chrono::seconds(90));
    EXPECT_EQ(status, 0) << TestTempDir::Read(err);
    return TestTempDir::Read(out);
}

// The content of the page's log element.
std::string LogElement(const std::string &dom) {
    const std::string open = "<div id=\"log\" index=\"0\">";
    size_t from = dom.find(open);
    if (from == std::string::npos) {
        return "";
    }
    from += open.size();
    size_t to = dom.find("</div>", from);
    return to == std::string::npos ? "" : dom.substr(from, to - from);
}

// Markers "viewer line N." found in the log element, in their order there.
std::vector<int> Markers(const std::string &log) {
    std::vector<int> found;
    const std::string mark = "viewer line ";
    for (size_t p = log.find(mark); p != std::string::npos; p = log.find(mark, p + 1)) {
        found.push_back(atoi(log.c_str() + p + mark.size()));
    }
    return found;
}

class AuthHttpBrowserTest : public testing::Test {
  protected:
    void SetUp() override {
        if (ChromiumPath().empty()) {
            GTEST_SKIP() << "chromium is not installed (Debian package chromium)";
        }
        ASSERT_TRUE(ctx_.Build()) << ctx_.error();
        // The lines the page is to show, newer than every line the build wrote.
        for (int i = 0; i < 70; ++i) {
            log_info(ctx_.mgmt()->logcache, LOGINFO_TRACE, "browser_probe", i, "viewer line %d.",
                     i);
        }
    }
    std::string Url(const std::string &host = "127.0.0.1") const {
        return "http://" + host + ":" + std::to_string(ctx_.port()) + "/loginfo";
    }

    HttpApiContext ctx_;
    TestTempDir dir_;
};

TEST_F(AuthHttpBrowserTest, PageScriptAppendsTwentyLinesPerPollEveryThreeSeconds) {
    // Polls at 0, 3,000 and 6,000 ms of virtual time: three polls of at most 20 lines. The
    // lines of the build come first, so markers 0 to 59 minus those are shown at most.
    std::string dom = DumpDom(Url(), 7500, dir_);
    std::string log = LogElement(dom);
    ASSERT_FALSE(log.empty()) << dom;
    int entries = 0;
    for (size_t p = log.find("<dd>"); p != std::string::npos; p = log.find("<dd>", p + 1)) {
        ++entries;
    }
    EXPECT_EQ(entries, 60) << log;
    std::vector<int> markers = Markers(log);
    ASSERT_FALSE(markers.empty()) << log;
    for (size_t i = 0; i < markers.size(); ++i) {
        EXPECT_EQ(markers[i], static_cast<int>(i)) << log;
    }
    EXPECT_LT(markers.size(), 60u);
}

TEST_F(AuthHttpBrowserTest, OpeningThePageAgainStartsFromTheOldestLine) {
    // Four polls (0, 3,000, 6,000, 9,000 ms) take every line cached.
    std::string first = LogElement(DumpDom(Url(), 10500, dir_));
    std::vector<int> markers = Markers(first);
    ASSERT_EQ(markers.size(), 70u) << first;
    EXPECT_EQ(markers.back(), 69);
    // A new page load resets the cursor: the same lines are shown again, in order.
    std::string again = LogElement(DumpDom(Url(), 10500, dir_));
    std::vector<int> markers_again = Markers(again);
    ASSERT_EQ(markers_again.size(), 70u) << again;
    EXPECT_EQ(markers_again, markers);
}

// The viewer's texts as the page means them, in UTF-8 (Chromium writes the DOM in UTF-8).
const char *const kViewerTexts[] = {
    "\u4e0d\u80fd\u521b\u5efaXMLHttpRequest\u5bf9\u8c61\u5b9e\u4f8b",
    "\u54cd\u5e94\u7c7b\u522b\u53c2\u6570\u9519\u8bef\u3002",
    "http\u8bf7\u6c42\u7c7b\u522b\u53c2\u6570\u9519\u8bef\u3002",
    // Written with the status after it, as one text.
    ("\u60a8\u6240\u8bf7\u6c42\u7684\u9875\u9762\u6709\u5f02\u5e38\u3002"
     "http_request.status = "),
};

TEST_F(AuthHttpBrowserTest, ViewerWorksOpenedAs127001AndAsLocalhostWithItsTextsReadAsGbk) {
    // A cached line in GBK ("hello" in Chinese) must reach the page as those characters too.
    log_info(ctx_.mgmt()->logcache, LOGINFO_TRACE, "browser_probe", 70, "viewer line 70. %s",
             "\xc4\xfa\xba\xc3");
    for (const char *host : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(host);
        // Four polls take all 71 probe lines and the build's own.
        std::string dom = DumpDom(Url(host), 10500, dir_);
        std::string log = LogElement(dom);
        std::vector<int> markers = Markers(log);
        ASSERT_EQ(markers.size(), 71u) << dom;
        EXPECT_EQ(markers.back(), 70);
        EXPECT_NE(log.find("viewer line 70. \u60a8\u597d</dd>"), std::string::npos) << log;
        // No poll failed: the script would have appended its error text to the element.
        EXPECT_EQ(log.find("http_request.status"), std::string::npos) << log;
        for (const char *text : kViewerTexts) {
            EXPECT_NE(dom.find(text), std::string::npos) << text << "\n" << dom;
        }
    }
}

// A page of another site, served by a test server on a name of its own.
class SitePages {
  public:
    explicit SitePages(std::string page)
        : page_(std::move(page)), server_([this](HTTPMsg *msg) {
              msg->SetResContent(msg, page_.data(), static_cast<int64_t>(page_.size()));
              msg->SetResContentType(msg, "text/html", 9);
              msg->SetStatus(msg, 200, nullptr);
              msg->Reply(msg);
          }) {}
    bool ok() const { return server_.ok(); }
    std::string Url(const std::string &site) const {
        return "http://" + site + ":" + std::to_string(server_.port()) + "/index.html";
    }

  private:
    std::string page_;
    TestHttpServer server_;
};

TEST_F(AuthHttpBrowserTest, PortalPageOfTheOperatorReadsTheUserByJsonp) {
    ctx_.SetLogin(100001, 200001, "http://portal.example/index.html");
    const std::string api = "http://127.0.0.1:" + std::to_string(ctx_.port());
    SitePages portal(
        "<html><body><div id='out'>none</div><script>function show(u){"
        "document.getElementById('out').textContent='status='+u.status+' uid='+u.uid+"
        "' portal='+u.portal;}</script><script src='" +
        api + "/user?output=json&callback=show&rand=5'></script></body></html>");
    ASSERT_TRUE(portal.ok());
    std::string dom = DumpDom(portal.Url("portal.example"), 3000, dir_);
    EXPECT_NE(dom.find("<div id=\"out\">status=0 uid=100001 "
                       "portal=http://portal.example/index.html</div>"),
              std::string::npos)
        << dom;
    EXPECT_TRUE(AppLogHas(ctx_.Out(), "DEBUG", "output: json, callback: show, rand: 5"));
}

// A page of evil.example holding markup (where %s stands for the API's address) makes the
// browser ask route: the request reaches the daemon, is refused with the warning that
// begins with refused, and flag stays down.
void ExpectRefused(HttpApiContext *ctx, const TestTempDir &dir, const std::string &markup_of,
                   const std::string &route, std::atomic<int32_t> *flag,
                   const std::string &refused) {
    flag->store(0);
    std::string markup = markup_of;
    markup.replace(markup.find("%s"), 2, "http://127.0.0.1:" + std::to_string(ctx->port()));
    SitePages evil("<html><body>" + markup + "</body></html>");
    ASSERT_TRUE(evil.ok());
    int before = CountOf(ctx->Out(), refused);
    DumpDom(evil.Url("evil.example"), 3000, dir);
    EXPECT_TRUE(WaitUntil([&] { return CountOf(ctx->Out(), refused) == before + 1; },
                          std::chrono::milliseconds(5000)))
        << ctx->Out();
    EXPECT_EQ(flag->load(), 0) << route;
    // Every request of the route the page made was refused.
    EXPECT_EQ(CountOf(ctx->Out(), "request for " + route + " refused"),
              CountOf(ctx->Out(), "url: " + route + "."));
}

TEST_F(AuthHttpBrowserTest, HostilePageImagesCanNeitherStopNorRestartTheDaemon) {
    // An image: the browser sends the page's address as Referer.
    ExpectRefused(&ctx_, dir_, "<img src='%s/exit'>", "/exit", &g_is_need_exit,
                  "request for /exit refused: Referer http://evil.example:");
    ExpectRefused(&ctx_, dir_, "<img src='%s/restart'>", "/restart", &g_is_need_restart,
                  "request for /restart refused: Referer http://evil.example:");
}

TEST_F(AuthHttpBrowserTest, HostileFetchWithoutRefererIsRefusedForItsOrigin) {
    // A fetch that keeps the Referer back: the browser still sends Origin.
    ExpectRefused(&ctx_, dir_,
                  "<script>fetch('%s/restart',{mode:'cors',referrerPolicy:'no-referrer'})"
                  ".catch(function(){});</script>",
                  "/restart", &g_is_need_restart,
                  "request for /restart refused: Origin http://evil.example:");
}

TEST_F(AuthHttpBrowserTest, RebindingNameGetsNoAnswerOfTheApi) {
    ctx_.SetLogin(100001, 200001, "http://portal.example/index.html");
    // rebind.example resolves to 127.0.0.1: the page would be on the attacker's origin.
    std::string dom = DumpDom(
        "http://rebind.example:" + std::to_string(ctx_.port()) + "/user?output=json", 3000, dir_);
    EXPECT_NE(dom.find("Forbidden: this page answers requests from 127.0.0.1 only."),
              std::string::npos)
        << dom;
    EXPECT_EQ(dom.find("100001"), std::string::npos) << dom;
}

}  // namespace

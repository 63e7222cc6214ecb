// The log viewer in a real browser: headless Chromium opens /loginfo from 127.0.0.1 and the
// page's own script polls the log lines into its log element. Chromium's virtual time runs
// the page's timers without waiting for them in real time, so the number of polls the page
// made within a time budget is known exactly.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "daemon/auth/auth_http.h"
#include "daemon/auth/auth_loginfo.h"
#include "tests/support/http_api.h"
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

// The DOM of url after budget_ms of the page's virtual time.
std::string DumpDom(const std::string &url, int budget_ms, const TestTempDir &dir) {
    std::vector<std::string> argv = {
        ChromiumPath(),
        "--headless",
        "--disable-gpu",
        "--disable-quic",
        "--no-first-run",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
        "--user-data-dir=" + dir.File("profile-" + std::to_string(budget_ms)),
        "--dump-dom",
        "--virtual-time-budget=" + std::to_string(budget_ms)};
    if (geteuid() == 0) {
        argv.push_back("--no-sandbox");
    }
    argv.push_back(url);
    std::string out = dir.File("dom-" + std::to_string(budget_ms) + ".html");
    std::string err = dir.File("chromium-" + std::to_string(budget_ms) + ".err");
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
    std::string Url() const {
        return "http://127.0.0.1:" + std::to_string(ctx_.port()) + "/loginfo";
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

}  // namespace

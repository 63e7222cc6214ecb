/*
 * Checks that AUTH_LOG sends one formatted message both to standard output and to the log cache of
 * the given context, and that APP_LOG and APP_LOG_OCTET reach standard output only. Each test gets
 * a fresh context with its own cache from the fixture. FdCapture takes over descriptor 1 before
 * the logging call, and Finish hands back the text that the checks then search, while Cached reads
 * the same message from the cache side.
 */
#include "daemon/auth/auth_log.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "tests/support/daemon_host.h"
#include "tests/support/test_files.h"

namespace {

class AuthLogTest : public testing::Test {
  protected:
    void SetUp() override {
        mgmt_.reset(new AuthMgmt());
        mgmt_->logcache = logcache_init(mgmt_.get());
        ASSERT_NE(mgmt_->logcache, nullptr);
    }
    // The cache goes first, while the context it was made for is still alive: mgmt_ is destroyed
    // only with the fixture.
    void TearDown() override { logcache_clean(mgmt_->logcache); }

    // The texts of the cached lines, oldest first.
    std::vector<std::string> Cached() {
        std::vector<std::string> out;
        for (const CachedLine &line : ReadCachedLines(mgmt_->logcache)) {
            out.push_back(line.text);
        }
        return out;
    }

    std::unique_ptr<AuthMgmt> mgmt_;
};

TEST_F(AuthLogTest, WritesOneMessageToBothLogsWithTheCallersFunctionAndLine) {
    FdCapture out(1);
    // __LINE__ + 1 is the line of the next statement, so the two must stay adjacent or the
    // expected number is wrong.
    const int line = __LINE__ + 1;
    AUTH_LOG(mgmt_.get(), LOG_WARNING, LOGINFO_TRACE, "value %d and %s.", 5, "x");
    std::string text = out.Finish();
    std::string tail = "TestBody[" + std::to_string(line) + "] value 5 and x.";
    EXPECT_NE(text.find(" WARNING " + tail + "\n"), std::string::npos) << text;
    std::vector<std::string> cached = Cached();
    ASSERT_EQ(cached.size(), 1u);
    ASSERT_GE(cached[0].size(), tail.size());
    EXPECT_EQ(cached[0].substr(cached[0].size() - tail.size()), tail);
    // The first space ends the time of day, so it must sit directly before the tail; this shows
    // that the cached line has no level name, unlike the application log.
    EXPECT_EQ(cached[0].find(' '), cached[0].size() - tail.size() - 1);  // "h:m:s " first
}

TEST_F(AuthLogTest, EvaluatesEachArgumentOnce) {
    int calls = 0;
    FdCapture out(1);
    // A macro that expanded its arguments once for each log would leave calls at 2 and could show
    // different numbers in the two logs.
    AUTH_LOG(mgmt_.get(), LOG_DEBUG, LOGINFO_TRACE, "call %d", ++calls);
    std::string text = out.Finish();
    EXPECT_EQ(calls, 1);
    EXPECT_NE(text.find("] call 1\n"), std::string::npos) << text;
    ASSERT_EQ(Cached().size(), 1u);
    EXPECT_NE(Cached()[0].find("] call 1"), std::string::npos);
}

TEST_F(AuthLogTest, AContextWithoutCacheWritesTheApplicationLogOnly) {
    FdCapture out(1);
    AUTH_LOG(nullptr, LOG_ERROR, LOGINFO_ERROR, "no context");
    // Value initialization leaves logcache null, so this covers a context without a cache, next to
    // the null context above.
    AuthMgmt bare{};
    AUTH_LOG(&bare, LOG_ERROR, LOGINFO_ERROR, "no cache");
    std::string text = out.Finish();
    EXPECT_NE(text.find(" ERROR TestBody["), std::string::npos) << text;
    EXPECT_NE(text.find("] no context\n"), std::string::npos) << text;
    EXPECT_NE(text.find("] no cache\n"), std::string::npos) << text;
    EXPECT_TRUE(Cached().empty());
}

TEST_F(AuthLogTest, AppLogWritesTheApplicationLogOnly) {
    FdCapture out(1);
    const int line = __LINE__ + 1;
    APP_LOG(LOG_DEBUG, "only %s", "here");
    const uint8_t bytes[] = {0xAB, 0x01};
    APP_LOG_OCTET(LOG_DEBUG, bytes, 0, 2);
    std::string text = out.Finish();
    EXPECT_NE(text.find(" DEBUG TestBody[" + std::to_string(line) + "] only here\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("AB 01 "), std::string::npos) << text;
    EXPECT_TRUE(Cached().empty());
}

TEST_F(AuthLogTest, BothLogsCutTheMessageAlike) {
    std::string big(5000, 'm');
    FdCapture out(1);
    AUTH_LOG(mgmt_.get(), LOG_DEBUG, LOGINFO_TRACE, "%s", big.c_str());
    std::string text = out.Finish();
    // The application log keeps 4095 characters of the 5000. The cached copy is cut much shorter,
    // to 255 characters including its time, function and line prefix.
    EXPECT_NE(text.find(std::string(4095, 'm') + "\n"), std::string::npos);
    EXPECT_EQ(text.find(std::string(4096, 'm')), std::string::npos);
    ASSERT_EQ(Cached().size(), 1u);
    EXPECT_EQ(Cached()[0].size(), 255u);
}

}  // namespace

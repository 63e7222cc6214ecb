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

// Puts the application log's level back as the test found it.
class LevelGuard {
  public:
    explicit LevelGuard(int32_t level) : saved_(app_log_get_level()) { app_log_set_level(level); }
    ~LevelGuard() { app_log_set_level(saved_); }
    LevelGuard(const LevelGuard &) = delete;
    LevelGuard &operator=(const LevelGuard &) = delete;

  private:
    int32_t saved_;
};

TEST_F(AuthLogTest, BelowTheLevelTheApplicationLogMacrosEvaluateNothing) {
    int calls = 0;
    auto bytes = [&calls] {
        static const uint8_t data[] = {0xAB};
        ++calls;
        return data;
    };
    LevelGuard info(LOG_INFO);
    FdCapture out(1);
    APP_LOG(LOG_DEBUG, "call %d", ++calls);
    APP_LOG_OCTET(LOG_DEBUG, bytes(), 0, 1);
    APP_LOG_OCTET(LOG_ERROR, bytes(), 0, 1);  // dumps need debug or below
    APP_LOG(LOG_INFO, "written %d", ++calls);
    std::string text = out.Finish();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(text.find("] call"), std::string::npos) << text;
    EXPECT_EQ(text.find("AB "), std::string::npos) << text;
    EXPECT_NE(text.find(" INFO TestBody["), std::string::npos) << text;
    EXPECT_NE(text.find("] written 1\n"), std::string::npos) << text;
    // At debug the same calls write.
    app_log_set_level(LOG_DEBUG);
    FdCapture again(1);
    APP_LOG(LOG_DEBUG, "call %d", ++calls);
    APP_LOG_OCTET(LOG_ERROR, bytes(), 0, 1);
    text = again.Finish();
    EXPECT_EQ(calls, 3);
    EXPECT_NE(text.find("] call 2\n"), std::string::npos) << text;
    EXPECT_NE(text.find("0x0000    AB "), std::string::npos) << text;
}

TEST_F(AuthLogTest, BelowTheLevelTheCacheStillGetsTheLine) {
    LevelGuard info(LOG_INFO);
    FdCapture out(1);
    AUTH_LOG(mgmt_.get(), LOG_DEBUG, LOGINFO_TRACE, "cached %s", "only");
    AUTH_LOG(nullptr, LOG_DEBUG, LOGINFO_TRACE, "nowhere");
    AUTH_LOG(mgmt_.get(), LOG_WARNING, LOGINFO_TRACE, "both %d", 2);
    std::string text = out.Finish();
    EXPECT_EQ(text.find("cached only"), std::string::npos) << text;
    EXPECT_EQ(text.find("nowhere"), std::string::npos) << text;
    EXPECT_NE(text.find(" WARNING TestBody["), std::string::npos) << text;
    EXPECT_NE(text.find("] both 2\n"), std::string::npos) << text;
    std::vector<std::string> cached = Cached();
    ASSERT_EQ(cached.size(), 2u);
    EXPECT_NE(cached[0].find("] cached only"), std::string::npos) << cached[0];
    EXPECT_NE(cached[1].find("] both 2"), std::string::npos) << cached[1];
}

}  // namespace

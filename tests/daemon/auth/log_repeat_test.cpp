#include "daemon/auth/log_repeat.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Step {
    const char *func;
    int32_t line;
    const char *message;
    int64_t at_ms;
    bool written;
    uint32_t repeated;  // the count reported before it, when written
};

void Play(const std::vector<Step> &steps) {
    LogRepeat fold = {};
    for (size_t i = 0; i < steps.size(); ++i) {
        const Step &s = steps[i];
        SCOPED_TRACE(i);
        uint32_t repeated = 99;
        EXPECT_EQ(log_repeat_take(&fold, s.func, s.line, s.message, s.at_ms, &repeated), s.written);
        if (s.written) {
            EXPECT_EQ(repeated, s.repeated);
        }
    }
}

TEST(LogRepeat, TheSameMessageFromTheSamePlaceIsCountedForSixtySeconds) {
    Play({
        {"probe", 10, "connect failed.", 0, true, 0},
        {"probe", 10, "connect failed.", 15000, false, 0},
        {"probe", 10, "connect failed.", 59999, false, 0},
        // The window is over: the count comes out before the line is written again.
        {"probe", 10, "connect failed.", 60000, true, 2},
        {"probe", 10, "connect failed.", 60001, false, 0},
        // A different line ends the fold at once.
        {"probe", 11, "connect failed.", 60002, true, 1},
        {"login", 11, "connect failed.", 60003, true, 0},
        {"login", 11, "connect failed!", 60004, true, 0},
        {"login", 11, "connect failed!", 60005, false, 0},
        {"login", 11, "connect failed", 60006, true, 1},
    });
}

TEST(LogRepeat, ANullPlaceOrMessageIsALineLikeAnyOther) {
    Play({
        {nullptr, 0, nullptr, 0, true, 0},
        {"", 0, "", 1, false, 0},
        {nullptr, 0, "x", 2, true, 1},
    });
}

TEST(LogRepeat, MessagesAreComparedUpToTheLongestTheyAreCut) {
    std::string a(LOG_REPEAT_TEXT_MAX, 'a');
    std::string longer = a + "b";
    std::string shorter = a.substr(1);
    Play({
        {"f", 1, a.c_str(), 0, true, 0},
        {"f", 1, longer.c_str(), 1, false, 0},  // the same once cut
        {"f", 1, shorter.c_str(), 2, true, 1},
    });
}

TEST(LogRepeat, TheCountLineReadsAsSyslogdWritesIt) {
    char text[64];
    log_repeat_text(3, text, sizeof(text));
    EXPECT_STREQ(text, "last message repeated 3 times");
}

}  // namespace

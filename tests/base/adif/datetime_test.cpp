#include "base/adif/datetime.h"

#include <gtest/gtest.h>

#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/clock_jump.h"
#include "tests/support/time_zone.h"

namespace {

// 15713 days after the epoch make 1357603200 seconds, and 17:25:51 adds 62751.
constexpr time_t kJan8At172551Utc = 1357665951;

TEST(GetTimeFromString, BuildStampAndIsoTextAgreeInAnyZone) {
    // Whatever zone the test runs in, both forms name the same local moment.
    const time_t stamp = get_time_from_string("Jan  8 2013 17:25:51", -1);
    // A length of -1 asks the function to measure the text itself, up to its NUL.
    const time_t iso = get_time_from_string("2013-01-08 17:25:51", -1);
    // Equality alone would also hold if both calls failed with -1.
    ASSERT_NE(stamp, -1);
    EXPECT_EQ(stamp, iso);
}

TEST(GetTimeFromString, ReadsLocalTime) {
    struct Case {
        const char *zone;
        const char *text;
        time_t expected;
    };
    const Case cases[] = {
        {"UTC", "Jan  8 2013 17:25:51", kJan8At172551Utc},
        {"UTC", "2013-01-08 17:25:51", kJan8At172551Utc},
        {"UTC", "Dec 31 1999 23:59:59", 946684799},
        {"UTC", "Feb 29 2024 00:00:00", 1709164800},
        {"UTC", "1970-01-01 00:00:00", 0},
        {"UTC", "Jan  1 1970 00:00:01", 1},
        // Runs of blanks count as one delimiter.
        {"UTC", "Jan   8   2013   17:25:51", kJan8At172551Utc},
        // A fixed zone eight hours east of UTC.
        {"CST-8", "Jan  8 2013 17:25:51", kJan8At172551Utc - 8 * 3600},
        {"CST-8", "2013-01-08 17:25:51", kJan8At172551Utc - 8 * 3600},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.zone) + " " + c.text);
        // The sign in a POSIX zone string counts westwards, so CST-8 is east: 17:25:51 there is
        // 09:25:51 UTC, 28800 seconds less. The guard has to exist before both conversions and
        // lasts for one case.
        TimeZoneGuard zone(c.zone);
        EXPECT_EQ(get_time_from_string(c.text, -1), c.expected);
        EXPECT_EQ(get_time_from_string(c.text, static_cast<int32_t>(strlen(c.text))), c.expected);
    }
}

TEST(GetTimeFromString, UnknownMonthNameLeavesJanuary) {
    TimeZoneGuard zone("UTC");
    // Month names are matched with their case, so jan is as unknown as Xyz, and both texts end up
    // on January 8.
    EXPECT_EQ(get_time_from_string("jan  8 2013 17:25:51", -1), kJan8At172551Utc);
    EXPECT_EQ(get_time_from_string("Xyz  8 2013 17:25:51", -1), kJan8At172551Utc);
}

TEST(GetTimeFromString, ReadsNoFurtherThanTheGivenLength) {
    TimeZoneGuard zone("UTC");
    // An exact-size heap copy without a NUL: the sanitizer catches a read past it.
    const char text[] = "2013-01-08 17:25:51";
    auto *area = static_cast<char *>(malloc(19));
    ASSERT_NE(area, nullptr);
    memcpy(area, text, 19);
    EXPECT_EQ(get_time_from_string(area, 19), kJan8At172551Utc);
    free(area);
    // The length counts, not the NUL: a text cut to 19 of its characters.
    EXPECT_EQ(get_time_from_string("2013-01-08 17:25:51 and more", 19), kJan8At172551Utc);
}

// The shortest accepted length is 19 and the longest 63. Trailing blanks do no harm by themselves,
// but 64 characters, or 18 taken from a longer text, give -1.
TEST(GetTimeFromString, RejectsNullAndBadLengths) {
    std::string long_text = "Jan  8 2013 17:25:51" + std::string(44, ' ');  // 64 characters
    EXPECT_EQ(get_time_from_string(nullptr, -1), -1);
    EXPECT_EQ(get_time_from_string(nullptr, 20), -1);
    EXPECT_EQ(get_time_from_string("2013-01-08 17:25:5", -1), -1);  // 18 characters
    EXPECT_EQ(get_time_from_string("Jan  8 2013 17:25:51", 18), -1);
    EXPECT_EQ(get_time_from_string("", -1), -1);
    EXPECT_EQ(get_time_from_string(long_text.c_str(), -1), -1);
    EXPECT_EQ(get_time_from_string(long_text.c_str(), 64), -1);
    EXPECT_NE(get_time_from_string(long_text.c_str(), 63), -1);
}

TEST(GetTimeFromString, OutOfRangeNumbersStayDefined) {
    TimeZoneGuard zone("UTC");
    // A year far before 1970 lies before the epoch; nothing overflows on the way.
    EXPECT_LT(get_time_from_string("Jan  8 -2147483648 17:25:51", -1), 0);
    // Twenty nines do not fit in 64 bits either, yet the result must still be a time before 1970.
    EXPECT_LT(get_time_from_string("Jan  8 -99999999999999999999 1:2:3", -1), 0);
    EXPECT_GT(get_time_from_string("Jan  8 2147483647 17:25:51", -1), kJan8At172551Utc);
}

TEST(GetTimeFromString, TextInNeitherFormFails) {
    EXPECT_EQ(get_time_from_string("this is not a date at all", -1), -1);
    // The length and digits are right, but slashes in place of dashes match neither form.
    EXPECT_EQ(get_time_from_string("2013/01/08 17:25:51", -1), -1);
}

TEST(ConvertTimeToString, WritesHttpDateInUtc) {
    struct Case {
        time_t value;
        const char *text;
    };
    const Case cases[] = {
        {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
        {kJan8At172551Utc, "Tue, 08 Jan 2013 17:25:51 GMT"},
        {1709164800, "Thu, 29 Feb 2024 00:00:00 GMT"},
        {1797508695, "Thu, 17 Dec 2026 11:58:15 GMT"},
    };
    // The zone must not matter.
    TimeZoneGuard zone("CST-8");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        char buf[64];
        // Filling the buffer first makes a missing NUL show up in the string comparison.
        memset(buf, 'x', sizeof(buf));
        EXPECT_EQ(convert_time_to_string(c.value, buf, sizeof(buf)),
                  static_cast<int32_t>(strlen(c.text)));
        EXPECT_STREQ(buf, c.text);
    }
}

TEST(ConvertTimeToString, TooSmallBufferGivesZero) {
    char buf[30];  // 29 characters and the NUL fit exactly
    EXPECT_EQ(convert_time_to_string(0, buf, 30), 29);
    EXPECT_STREQ(buf, "Thu, 01 Jan 1970 00:00:00 GMT");
    EXPECT_EQ(convert_time_to_string(0, buf, 29), 0);
    // The buffer still held the full date from the call above, so this shows that a failed call
    // leaves an empty string.
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(convert_time_to_string(0, buf, 1), 0);
    EXPECT_EQ(convert_time_to_string(0, buf, 0), 0);
    EXPECT_EQ(convert_time_to_string(0, buf, -5), 0);
    EXPECT_EQ(convert_time_to_string(0, nullptr, 30), 0);
}

// The monotonic clock in milliseconds, read here without the helper.
int64_t RawMonotonicMs() {
    struct timespec ts = {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

TEST(MonotonicClock, ReadsTheMonotonicClockInMillisecondsAndSeconds) {
    const int64_t before = RawMonotonicMs();
    const int64_t ms = monotonic_msec();
    const time_t sec = monotonic_sec();
    const int64_t after = RawMonotonicMs();
    EXPECT_LE(before, ms);
    EXPECT_LE(ms, after);
    EXPECT_LE(before / 1000, static_cast<int64_t>(sec));
    EXPECT_LE(static_cast<int64_t>(sec), after / 1000);
    // Not the time of day: that is decades of milliseconds further on.
    EXPECT_GT(static_cast<int64_t>(time(nullptr)) * 1000 - ms, int64_t{10} * 365 * 86400 * 1000);
}

TEST(MonotonicClock, NeverGoesBackOnAnyThread) {
    std::vector<std::thread> threads;
    std::atomic<int> backwards{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&backwards] {
            int64_t last_ms = monotonic_msec();
            time_t last_sec = monotonic_sec();
            for (int i = 0; i < 20000; ++i) {
                int64_t ms = monotonic_msec();
                time_t sec = monotonic_sec();
                backwards += ms < last_ms || sec < last_sec ? 1 : 0;
                last_ms = ms;
                last_sec = sec;
            }
        });
    }
    for (std::thread &t : threads) {
        t.join();
    }
    EXPECT_EQ(backwards.load(), 0);
}

// Runs in the death test's child, which has the clock shim preloaded: sets the time of
// day back by ten minutes, then forward by an hour and five, and ends the process with 0
// when the monotonic helpers went on as before each time, with 1 and the reason when not.
void MonotonicAcrossClockSettings(ClockJump *jump) {
    auto fail = [](const std::string &why) {
        fprintf(stderr, "%s\n", why.c_str());
        fflush(stderr);
        _exit(1);
    };
    for (int64_t offset : {int64_t{-600}, int64_t{3900}}) {
        const time_t day_before = time(nullptr) - static_cast<time_t>(jump->offset());
        const int64_t ms_before = monotonic_msec();
        const time_t sec_before = monotonic_sec();
        if (!jump->Set(offset)) {
            fail("cannot write " + jump->file());
        }
        // Unless the time of day moved, the case proves nothing.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (std::llabs(time(nullptr) - day_before - offset) > 2) {
            if (std::chrono::steady_clock::now() > deadline) {
                fail("the time of day did not move by " + std::to_string(offset) +
                     " s: is the clock shim loaded?");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        const int64_t ms_moved = monotonic_msec() - ms_before;
        const int64_t sec_moved = static_cast<int64_t>(monotonic_sec() - sec_before);
        if (ms_moved < 0 || ms_moved > 2500 || sec_moved < 0 || sec_moved > 3) {
            fail("setting the clock by " + std::to_string(offset) +
                 " s moved the monotonic clock by " + std::to_string(ms_moved) + " ms, " +
                 std::to_string(sec_moved) + " s");
        }
    }
    fprintf(stderr, "the monotonic clock went on\n");
    fflush(stderr);
    _exit(0);
}

TEST(MonotonicClockDeathTest, DoesNotFollowSettingsOfTheTimeOfDay) {
    ClockJump jump;
    struct Unexport {
        ~Unexport() { ClockJump::Unexport(); }
    } unexport;
    jump.Export();
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(MonotonicAcrossClockSettings(&jump), ::testing::ExitedWithCode(0),
                "the monotonic clock went on");
}

}  // namespace

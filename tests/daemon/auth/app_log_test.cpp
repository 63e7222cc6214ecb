/*
 * Checks the text that app_log, app_log_level and app_log_octect produce. Where output matters, a
 * test points standard output at an FdCapture, makes its log calls and then takes the text from
 * Finish, so the capture has to exist before the first call. The time stamp differs from run to
 * run, so it is either rebuilt with stamp or stripped with after_stamp before comparing. The last
 * test logs from several threads at once and parses the whole output to show that lines and dump
 * rows stay in one piece.
 */
#include "daemon/auth/app_log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_files.h"
#include "tests/support/time_zone.h"

namespace {

// The time stamp app_log writes for t, in the current zone.
std::string stamp(time_t t) {
    struct tm tm = {};
    localtime_r(&t, &tm);
    char buf[64];
    // tm_year counts from 1900 and tm_mon from 0, hence the two corrections. Plain %d adds no
    // padding, so 5 March 2024, 07:08:09 becomes "2024-3-5 7:8:9".
    snprintf(buf, sizeof(buf), "%d-%d-%d %d:%d:%d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
             tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

std::vector<std::string> split_lines(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    // getline drops the newline, and a newline at the very end adds no empty entry: "a\nb\n" gives
    // two lines. This is what lets the tests count lines by the size of the vector.
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// Length of the leading time stamp "Y-M-D h:m:s " of a line, 0 when the line does not
// start with one. Each number must be unpadded: no leading zero unless it is 0 itself.
size_t stamp_length(const std::string &line) {
    // The character that must follow each of the six numbers, in order. The last one is the blank
    // in front of the level name, so it counts as part of the stamp.
    const char seps[] = {'-', '-', ' ', ':', ':', ' '};
    size_t pos = 0;
    for (char sep : seps) {
        size_t digits = 0;
        // The cast is needed because isdigit is undefined for negative char values other than EOF.
        while (pos + digits < line.size() &&
               isdigit(static_cast<unsigned char>(line[pos + digits]))) {
            ++digits;
        }
        // The length is tested before the separator is read, so a line that ends right after its
        // digits is refused without reading past it. "07" is refused, while a lone "0" passes.
        if (digits == 0 || (digits > 1 && line[pos] == '0') || pos + digits >= line.size() ||
            line[pos + digits] != sep) {
            return 0;
        }
        // Steps over the number and its separator. For "2024-3-5 7:8:9 " pos becomes 5, 7, 9, 11,
        // 13 and 15, and 15 is the result.
        pos += digits + 1;
    }
    return pos;
}

// The part of a log line after its time stamp, or "<no stamp>".
std::string after_stamp(const std::string &line) {
    // A real stamp has at least six digits and six separators, so 0 cannot be mistaken for a valid
    // length.
    size_t n = stamp_length(line);
    return n == 0 ? "<no stamp>" : line.substr(n);
}

TEST(AppLog, WritesOneLineWithUnpaddedLocalTime) {
    TimeZoneGuard zone("UTC");
    FdCapture out(STDOUT_FILENO);
    // The clock may move on during the call. The line has to carry one of the seconds from before
    // to after, both included, and the loop below tries each of them.
    time_t before = time(nullptr);
    app_log(LOG_DEBUG, "main", 293, "quelmauth daemon begin.");
    time_t after = time(nullptr);
    std::string text = out.Finish();

    bool matched = false;
    for (time_t t = before; t <= after; ++t) {
        matched = matched || text == stamp(t) + " DEBUG main[293] quelmauth daemon begin.\n";
    }
    EXPECT_TRUE(matched) << text;
    // No field of the date or time is zero-padded, and the year has four digits.
    EXPECT_EQ(after_stamp(text), "DEBUG main[293] quelmauth daemon begin.\n") << text;
    EXPECT_EQ(text.find('-'), 4u) << text;
}

TEST(AppLog, FormatsTheMessageFromItsArguments) {
    FdCapture out(STDOUT_FILENO);
    app_log(LOG_ERROR, "auth_sess_login", 77, "login failed, status: %d, server: %s.", 105,
            "10.0.0.1");
    std::string text = out.Finish();
    // Comparing from the end of the text makes the changing stamp irrelevant. The tail begins with
    // the blank that closes the stamp.
    const std::string tail =
        " ERROR auth_sess_login[77] login failed, status: 105, server: 10.0.0.1.\n";
    // Without this check a shorter text would make the unsigned subtraction below wrap, and substr
    // would throw.
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
    EXPECT_EQ(split_lines(text).size(), 1u);
}

TEST(AppLog, LevelNames) {
    struct Case {
        int32_t level;
        const char *name;
    };
    // Levels are matched by exact value: two levels combined with a bitwise or have no name, just
    // like unlisted numbers. LOG_STARTUP and LOG_SHUTDOWN are defined levels whose name is empty,
    // and LOG_MAX shares its name with LOG_EMERGENCY.
    const Case cases[] = {
        {LOG_SHUTDOWN, ""},
        {LOG_TRACE, "TRACE"},
        {LOG_DEBUG, "DEBUG"},
        {LOG_INFO, "INFO"},
        {LOG_NOTICE, "NOTICE"},
        {LOG_WARNING, "WARNING"},
        {LOG_STARTUP, ""},
        {LOG_ERROR, "ERROR"},
        {LOG_CRITICAL, "CRITICAL"},
        {LOG_ALERT, "ALERT"},
        {LOG_EMERGENCY, "EMERGENCY"},
        {LOG_MAX, "EMERGENCY"},
        {0, ""},
        {3, ""},
        {2048, ""},
        {-1, ""},
        {LOG_DEBUG | LOG_ERROR, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.level);
        EXPECT_STREQ(app_log_level(c.level), c.name);
    }
}

TEST(AppLog, EveryLevelIsWrittenAndUnnamedOnesLeaveTwoBlanks) {
    FdCapture out(STDOUT_FILENO);
    app_log(LOG_STARTUP, "main", 1, "up");
    app_log(LOG_TRACE, "main", 2, "t");
    app_log(9999, "main", 3, "odd");
    std::vector<std::string> lines = split_lines(out.Finish());
    // Stops the test before the indexing below if a line is missing. after_stamp already removes
    // the first of the two blanks, so the expected texts show just the second.
    ASSERT_EQ(lines.size(), 3u);
    // The name sits between the time and the function name, so an empty one leaves the two
    // blanks around it side by side.
    EXPECT_EQ(after_stamp(lines[0]), " main[1] up");
    EXPECT_EQ(after_stamp(lines[1]), "TRACE main[2] t");
    EXPECT_EQ(after_stamp(lines[2]), " main[3] odd");
}

TEST(AppLog, LongMessageIsCutAt4095Characters) {
    std::string big(5000, 'x');
    FdCapture out(STDOUT_FILENO);
    app_log(LOG_DEBUG, "f", 1, "%s", big.c_str());
    // A message of exactly 4095 characters passes whole, so both calls must leave the same message
    // text.
    app_log(LOG_DEBUG, "f", 2, "%s", big.substr(0, 4095).c_str());
    std::vector<std::string> lines = split_lines(out.Finish());
    ASSERT_EQ(lines.size(), 2u);
    for (const auto &line : lines) {
        // The stamp and the name "f" contain no bracket, so the first "] " ends the prefix and the
        // message starts two characters later.
        size_t at = line.find("] ");
        ASSERT_NE(at, std::string::npos);
        EXPECT_EQ(line.substr(at + 2), std::string(4095, 'x'));
    }
}

TEST(AppLog, NullFunctionNameAndNullFormat) {
    // Through a pointer the format check does not apply, as for any caller's bad value.
    void (*log)(int32_t, const char *, int32_t, const char *, ...) = app_log;
    FdCapture out(STDOUT_FILENO);
    log(LOG_INFO, nullptr, 5, "m");
    // A null format drops the line altogether, so only the first call leaves one. A null function
    // name merely leaves nothing in front of the bracket.
    log(LOG_INFO, "f", 6, nullptr);
    std::vector<std::string> lines = split_lines(out.Finish());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(" INFO [5] m"), std::string::npos) << lines[0];
}

std::string capture_dump(const void *data, int32_t start, int32_t count) {
    FdCapture out(STDOUT_FILENO);
    app_log_octect(LOG_DEBUG, "auth_pdu_send", 12, data, start, count);
    return out.Finish();
}

TEST(AppLogOctect, ShortRowIsPaddedAndNoHeaderIsWritten) {
    const uint8_t abc[] = {0x61, 0x62, 0x63};
    // A row has a label, four blanks, 16 cells of three characters, four blanks and the text.
    // Three bytes fill 9 of the 48 cell characters, so 39 + 4 = 43 blanks follow. The level,
    // function name and line number passed in do not show up.
    EXPECT_EQ(capture_dump(abc, 0, 3), "0x0000    61 62 63 " + std::string(43, ' ') + "abc\n");
}

TEST(AppLogOctect, FullRowHasNoPaddedRow) {
    std::vector<uint8_t> v;
    for (int i = 0; i < 16; ++i) {
        v.push_back(static_cast<uint8_t>('a' + i));
    }
    EXPECT_EQ(capture_dump(v.data(), 0, 16),
              "0x0000    61 62 63 64 65 66 67 68 69 6A 6B 6C 6D 6E 6F 70     abcdefghijklmnop\n");
}

TEST(AppLogOctect, SeventeenBytesGiveASecondRowOfOne) {
    std::vector<uint8_t> v(17, 0x00);
    v[16] = 0x41;
    // The label counts rows, not bytes: the second row is 0x0001 although its first byte has index
    // 16. A zero byte appears as a dot in the text column.
    EXPECT_EQ(capture_dump(v.data(), 0, 17),
              "0x0000    00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00     ................\n"
              "0x0001    41 " +
                  std::string(49, ' ') + "A\n");
}

TEST(AppLogOctect, StartOffsetAndEmptyDumps) {
    const uint8_t v[] = {0x10, 0x20, 0x7A};
    // The start offset selects the first byte shown, here 0x7A, but the labels still begin at
    // 0x0000.
    EXPECT_EQ(capture_dump(v, 2, 1), "0x0000    7A " + std::string(49, ' ') + "z\n");
    EXPECT_EQ(capture_dump(v, 0, 0), "");
    EXPECT_EQ(capture_dump(v, 0, -3), "");
    EXPECT_EQ(capture_dump(nullptr, 0, 3), "");
}

TEST(AppLog, LinesAndDumpsFromManyThreadsNeverInterleave) {
    constexpr int kThreads = 8;
    constexpr int kLines = 200;
    const std::string filler(300, 'm');
    std::vector<uint8_t> block(40, 0x5A);  // three dump rows each time

    FdCapture out(STDOUT_FILENO);
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it. filler and block are only read, and
        // they outlive the threads, which are joined below.
        workers.emplace_back([t, &filler, &block] {
            for (int i = 0; i < kLines; ++i) {
                app_log(LOG_DEBUG, "worker", t, "thread %d line %d %s end", t, i, filler.c_str());
                if (i % 10 == 0) {
                    app_log_octect(LOG_DEBUG, "worker", t, block.data(), 0,
                                   static_cast<int32_t>(block.size()));
                }
            }
        });
    }
    for (auto &w : workers) {
        w.join();
    }
    std::vector<std::string> lines = split_lines(out.Finish());

    std::string hex16;
    for (int k = 0; k < 16; ++k) {
        hex16 += "5A ";
    }
    // hex16 already ends with a blank, so five blanks separate the last byte from the text.
    auto full_row = [&hex16](const char *label) {
        return std::string(label) + "    " + hex16 + "    " + std::string(16, 'Z');
    };
    const std::string last_row =
        "0x0002    " + hex16.substr(0, 24) + std::string(28, ' ') + std::string(8, 'Z');

    std::map<int, int> next_line;  // per thread, the line number expected next
    size_t dumps = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        std::string rest = after_stamp(lines[i]);
        int func_line = -1;
        int t = -1;
        int n = -1;
        int used = 0;
        // %n is not counted in the result of sscanf, so 3 means that the three numbers were read.
        // used stays 0 unless the scan got as far as %n, and then it is the offset of the filler.
        if (sscanf(rest.c_str(), "DEBUG worker[%d] thread %d line %d %n", &func_line, &t, &n,
                   &used) == 3 &&
            used > 0) {
            EXPECT_EQ(rest.substr(static_cast<size_t>(used)), filler + " end") << lines[i];
            EXPECT_EQ(func_line, t);
            // The map creates a missing entry as 0, so the first line seen from a thread must be
            // number 0, and later ones must follow without a gap or a repeat.
            EXPECT_EQ(n, next_line[t]) << "thread " << t;
            next_line[t] = n + 1;
            continue;
        }
        // Otherwise a whole dump starts here: its three rows follow each other untouched.
        ASSERT_LE(i + 3, lines.size()) << lines[i];
        ASSERT_EQ(lines[i], full_row("0x0000")) << "torn line";
        ASSERT_EQ(lines[i + 1], full_row("0x0001")) << "dump split";
        ASSERT_EQ(lines[i + 2], last_row) << "dump split";
        ++dumps;
        // Together with the loop's own increment this passes over all three rows of the dump.
        i += 2;
    }
    // Each thread dumps at i = 0, 10, up to 190, which is 20 times, so eight threads give 160
    // dumps.
    EXPECT_EQ(dumps, static_cast<size_t>(kThreads * kLines / 10));
    ASSERT_EQ(next_line.size(), static_cast<size_t>(kThreads));
    for (const auto &entry : next_line) {
        EXPECT_EQ(entry.second, kLines) << "thread " << entry.first;
    }
}

}  // namespace

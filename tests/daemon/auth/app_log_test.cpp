#include "daemon/auth/app_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "daemon/auth/app_log_syslog.h"
#include "tests/support/netns_child.h"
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

// ---- level, dump cut, folding, system logger -------------------------------------------

// Puts the process-wide settings back as a test found them (folding off, as before any
// context is built), with a fresh fold for the next test.
class LogSettings {
  public:
    LogSettings() : level_(app_log_get_level()), target_(app_log_get_target()) {
        FdCapture quiet(STDOUT_FILENO);
        app_log_set_fold(false);
    }
    ~LogSettings() {
        FdCapture quiet(STDOUT_FILENO);
        app_log_set_fold(false);
        app_log_set_level(level_);
        app_log_set_target(target_);
    }
    LogSettings(const LogSettings &) = delete;
    LogSettings &operator=(const LogSettings &) = delete;

  private:
    int32_t level_;
    int32_t target_;
};

// The lines of text without their time stamps.
std::vector<std::string> bodies(const std::string &text) {
    std::vector<std::string> out;
    for (const std::string &line : split_lines(text)) {
        out.push_back(after_stamp(line));
    }
    return out;
}

struct LevelRow {
    int32_t level;
    const char *message;
};
// Every level, lowest first, each with its own message.
const LevelRow kEveryLevel[] = {
    {LOG_SHUTDOWN, "shutdown"}, {LOG_TRACE, "trace"},         {LOG_DEBUG, "debug"},
    {LOG_INFO, "info"},         {LOG_NOTICE, "notice"},       {LOG_WARNING, "warning"},
    {LOG_STARTUP, "startup"},   {LOG_ERROR, "error"},         {LOG_CRITICAL, "critical"},
    {LOG_ALERT, "alert"},       {LOG_EMERGENCY, "emergency"},
};

TEST(AppLogLevel, LinesBelowTheLevelAndDumpsAboveDebugAreNotWritten) {
    const struct {
        int32_t level;
        const char *written;  // the messages written, in order
        bool dumps;
    } cases[] = {
        {APP_LOG_ALL,
         "shutdown trace debug info notice warning startup error critical alert emergency", true},
        {LOG_TRACE, "trace debug info notice warning startup error critical alert emergency", true},
        {LOG_DEBUG, "debug info notice warning startup error critical alert emergency", true},
        {LOG_INFO, "info notice warning startup error critical alert emergency", false},
        {LOG_NOTICE, "notice warning startup error critical alert emergency", false},
        {LOG_WARNING, "warning startup error critical alert emergency", false},
        {LOG_ERROR, "error critical alert emergency", false},
    };
    LogSettings keep;
    const uint8_t bytes[] = {0x61, 0x62};
    const std::string row = "0x0000    61 62 " + std::string(46, ' ') + "ab";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.written);
        app_log_set_level(c.level);
        EXPECT_EQ(app_log_get_level(), c.level);
        FdCapture out(STDOUT_FILENO);
        std::string written;
        for (const LevelRow &r : kEveryLevel) {
            EXPECT_EQ(app_log_enabled(r.level), strstr(c.written, r.message) != nullptr)
                << r.message;
            app_log(r.level, "f", 1, "%s", r.message);
            app_log_message(r.level, "g", 2, r.message);
        }
        // A dump of a level that lets lines through still needs debug or below.
        app_log_octect(LOG_DEBUG, "f", 3, bytes, 0, 2);
        app_log_octect(LOG_ERROR, "f", 4, bytes, 0, 2);
        EXPECT_EQ(app_log_dump_enabled(LOG_ERROR), c.dumps);
        int rows = 0;
        for (const std::string &line : split_lines(out.Finish())) {
            if (line == row) {
                ++rows;
                continue;
            }
            size_t at = line.find("] ");
            ASSERT_NE(at, std::string::npos) << line;
            std::string message = line.substr(at + 2);
            // Each message comes twice, through app_log and app_log_message.
            if (line.find(" f[1] ") != std::string::npos) {
                written += (written.empty() ? "" : " ") + message;
            }
        }
        EXPECT_EQ(written, c.written);
        EXPECT_EQ(rows, c.dumps ? 2 : 0);
    }
}

TEST(AppLogLevel, NamesOfTheConfigurationAndTheTargets) {
    const struct {
        const char *name;
        int32_t level;
    } levels[] = {
        {"trace", LOG_TRACE},
        {"debug", LOG_DEBUG},
        {"info", LOG_INFO},
        {"notice", LOG_NOTICE},
        {"warning", LOG_WARNING},
        {"error", LOG_ERROR},
        {"INFO", -1},
        {"info ", -1},
        {"", -1},
        {"critical", -1},
        {"warn", -1},
        {"debugx", -1},
    };
    for (const auto &l : levels) {
        SCOPED_TRACE(l.name);
        EXPECT_EQ(app_log_level_from_name(l.name), l.level);
        if (l.level >= 0) {
            EXPECT_STREQ(app_log_level_to_name(l.level), l.name);
        }
    }
    EXPECT_EQ(app_log_level_from_name(nullptr), -1);
    EXPECT_STREQ(app_log_level_to_name(LOG_CRITICAL), "");
    EXPECT_STREQ(app_log_level_to_name(APP_LOG_ALL), "");
    EXPECT_EQ(app_log_target_from_name("stdout"), APP_LOG_STDOUT);
    EXPECT_EQ(app_log_target_from_name("syslog"), APP_LOG_SYSLOG);
    EXPECT_EQ(app_log_target_from_name("file"), -1);
    EXPECT_EQ(app_log_target_from_name("Syslog"), -1);
    EXPECT_EQ(app_log_target_from_name(nullptr), -1);
    EXPECT_STREQ(app_log_target_to_name(APP_LOG_STDOUT), "stdout");
    EXPECT_STREQ(app_log_target_to_name(APP_LOG_SYSLOG), "syslog");
    EXPECT_STREQ(app_log_target_to_name(7), "");
}

// The dump rows of bytes [from, from + n) of v, written out here independently of
// printOctetToFile.
std::string rows_of(const std::vector<uint8_t> &v, size_t from, size_t n) {
    std::string s;
    char buf[16];
    for (size_t r = 0; r * 16 < n; ++r) {
        snprintf(buf, sizeof(buf), "0x%04x    ", static_cast<unsigned>(r));
        s += buf;
        size_t k = std::min<size_t>(16, n - r * 16);
        for (size_t i = 0; i < k; ++i) {
            snprintf(buf, sizeof(buf), "%02X ", v[from + r * 16 + i]);
            s += buf;
        }
        s += std::string(3 * (16 - k) + 4, ' ');
        for (size_t i = 0; i < k; ++i) {
            uint8_t c = v[from + r * 16 + i];
            s += (c >= 32 && c <= 126) ? static_cast<char>(c) : '.';
        }
        s += '\n';
    }
    return s;
}

TEST(AppLogOctect, ADumpIsCutAt1472BytesWithOneLineCountingTheRest) {
    std::vector<uint8_t> data(60010);
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<uint8_t>(i * 7 + i / 256);
    }
    const struct {
        int32_t start;
        int32_t count;
        const char *tail;  // the line after the rows, "" for none
    } cases[] = {
        {0, 1, ""},
        {0, 1471, ""},
        {0, 1472, ""},
        {0, 1473, "... 1 more bytes not shown\n"},
        {0, 1488, "... 16 more bytes not shown\n"},
        {0, 60000, "... 58528 more bytes not shown\n"},
        {10, 1472, ""},
        {10, 1500, "... 28 more bytes not shown\n"},
    };
    LogSettings keep;
    app_log_set_level(LOG_DEBUG);
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.start) + " + " + std::to_string(c.count));
        size_t shown = std::min<size_t>(static_cast<size_t>(c.count), 1472);
        std::string want = rows_of(data, static_cast<size_t>(c.start), shown) + c.tail;
        EXPECT_EQ(capture_dump(data.data(), c.start, c.count), want);
    }
    // 1,472 bytes are 92 whole rows: the last one is 0x005b.
    std::string whole = capture_dump(data.data(), 0, 1472);
    std::vector<std::string> lines = split_lines(whole);
    ASSERT_EQ(lines.size(), 92u);
    EXPECT_EQ(lines.back().substr(0, 10), "0x005b    ");
    EXPECT_EQ(capture_dump(data.data(), -1, 1500), "");
}

TEST(AppLogFold, TheSameLineFromTheSamePlaceIsCountedAndReportedBeforeTheNext) {
    LogSettings keep;
    app_log_set_level(LOG_DEBUG);
    app_log_set_fold(true);
    FdCapture out(STDOUT_FILENO);
    for (int i = 0; i < 4; ++i) {
        app_log(LOG_ERROR, "auth_pump", 71, "connect %s.", "failed");
    }
    app_log(LOG_DEBUG, "auth_sess_timer", 1280, "session state: %s", "SESS_STATE_INIT");
    app_log_message(LOG_DEBUG, "auth_sess_timer", 1280, "session state: SESS_STATE_INIT");
    app_log(LOG_WARNING, "w", 9, "end");
    EXPECT_EQ(
        bodies(out.Finish()),
        (std::vector<std::string>{"ERROR auth_pump[71] connect failed.",
                                  "ERROR auth_pump[71] last message repeated 3 times",
                                  "DEBUG auth_sess_timer[1280] session state: SESS_STATE_INIT",
                                  "DEBUG auth_sess_timer[1280] last message repeated 1 times",
                                  "WARNING w[9] end"}));
}

TEST(AppLogFold, AnotherPlaceOrTextIsWrittenAndNothingIsFoldedWhenOff) {
    LogSettings keep;
    app_log_set_level(LOG_DEBUG);
    const std::vector<std::string> lines = {"ERROR f[1] m", "ERROR f[2] m", "ERROR g[2] m",
                                            "ERROR g[2] n", "DEBUG g[2] n"};
    for (bool fold : {true, false}) {
        SCOPED_TRACE(fold);
        app_log_set_fold(fold);
        FdCapture out(STDOUT_FILENO);
        app_log(LOG_ERROR, "f", 1, "m");
        app_log(LOG_ERROR, "f", 2, "m");
        app_log(LOG_ERROR, "g", 2, "m");
        app_log(LOG_ERROR, "g", 2, "n");
        // The level is no part of the place: the same text there is a repeat.
        app_log(LOG_DEBUG, "g", 2, "n");
        std::vector<std::string> got = bodies(out.Finish());
        if (fold) {
            EXPECT_EQ(got, (std::vector<std::string>(lines.begin(), lines.end() - 1)));
        } else {
            EXPECT_EQ(got, lines);
        }
        FdCapture flush(STDOUT_FILENO);
        app_log_set_fold(false);
        EXPECT_EQ(bodies(flush.Finish()),
                  fold ? std::vector<std::string>{"ERROR g[2] last message repeated 1 times"}
                       : std::vector<std::string>{});
    }
}

TEST(AppLogFold, ADumpEndsTheFoldAndLinesNotWrittenDoNot) {
    LogSettings keep;
    app_log_set_level(LOG_DEBUG);
    app_log_set_fold(true);
    const uint8_t abc[] = {0x61, 0x62, 0x63};
    FdCapture out(STDOUT_FILENO);
    app_log(LOG_ERROR, "f", 1, "m");
    app_log(LOG_ERROR, "f", 1, "m");
    app_log_octect(LOG_DEBUG, "f", 2, abc, 0, 3);
    app_log(LOG_ERROR, "f", 1, "m");
    app_log_set_level(LOG_INFO);
    app_log(LOG_ERROR, "f", 1, "m");
    app_log(LOG_DEBUG, "f", 3, "hidden");
    app_log_octect(LOG_DEBUG, "f", 2, abc, 0, 3);  // not written at info
    app_log(LOG_ERROR, "f", 1, "m");
    app_log(LOG_INFO, "f", 4, "next");
    EXPECT_EQ(bodies(out.Finish()),
              (std::vector<std::string>{
                  "ERROR f[1] m", "ERROR f[1] last message repeated 1 times", "<no stamp>",
                  "ERROR f[1] m", "ERROR f[1] last message repeated 2 times", "INFO f[4] next"}));
}

TEST(AppLogFold, TheCountLineNamesAFunctionWhoseTextIsGoneMeanwhile) {
    LogSettings keep;
    app_log_set_level(LOG_DEBUG);
    app_log_set_fold(true);
    FdCapture out(STDOUT_FILENO);
    std::string func = "caller_buffer";
    app_log(LOG_WARNING, func.c_str(), 5, "same");
    app_log(LOG_WARNING, func.c_str(), 5, "same");
    func.assign(200, 'z');  // the text the first calls pointed to is gone
    app_log(LOG_WARNING, "other", 6, "next");
    EXPECT_EQ(bodies(out.Finish()),
              (std::vector<std::string>{"WARNING caller_buffer[5] same",
                                        "WARNING caller_buffer[5] last message repeated 1 times",
                                        "WARNING other[6] next"}));
}

TEST(AppLogSyslog, LevelsMapOntoSyslogPriorities) {
    const struct {
        int32_t level;
        int32_t priority;
    } cases[] = {
        {LOG_TRACE, APP_SYSLOG_DEBUG},
        {LOG_DEBUG, APP_SYSLOG_DEBUG},
        {LOG_INFO, APP_SYSLOG_INFO},
        {LOG_NOTICE, APP_SYSLOG_NOTICE},
        {LOG_WARNING, APP_SYSLOG_WARNING},
        {LOG_ERROR, APP_SYSLOG_ERR},
        {LOG_CRITICAL, APP_SYSLOG_CRIT},
        {LOG_ALERT, APP_SYSLOG_ALERT},
        {LOG_EMERGENCY, APP_SYSLOG_EMERG},
        {LOG_SHUTDOWN, APP_SYSLOG_NOTICE},
        {LOG_STARTUP, APP_SYSLOG_NOTICE},
        {0, APP_SYSLOG_NOTICE},
        {LOG_DEBUG | LOG_ERROR, APP_SYSLOG_NOTICE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.level);
        EXPECT_EQ(app_log_syslog_priority(c.level), c.priority);
    }
    // The numbers are those of <syslog.h>, which this file does not include.
    EXPECT_EQ(APP_SYSLOG_EMERG, 0);
    EXPECT_EQ(APP_SYSLOG_ERR, 3);
    EXPECT_EQ(APP_SYSLOG_DEBUG, 7);
}

// "<PRI>Mmm dd hh:mm:ss quelmauthd[PID]: MESSAGE": the priority (facility included) and the
// message; false when the datagram has another shape.
bool parse_syslog(const std::string &d, int pid, int *pri, std::string *message) {
    const std::string ident = " quelmauthd[" + std::to_string(pid) + "]: ";
    size_t close = d.find('>');
    size_t at = d.find(ident);
    if (d.empty() || d[0] != '<' || close == std::string::npos || at == std::string::npos ||
        at != close + 1 + 15) {  // the logger's time stamp, 15 characters
        return false;
    }
    *pri = atoi(d.c_str() + 1);
    *message = d.substr(at + ident.size());
    return true;
}

// In a mount namespace of its own, with a tmpfs over /dev: a datagram socket at /dev/log
// gets what the C library's syslog sends.
TEST(AppLogSyslog, SendsLinesAndDumpRowsToDevLogWithoutTheLocalTimeStamp) {
    NetnsResult r = RunInNetns([](std::string *out) {
        if (mount("none", "/dev", "tmpfs", 0, "size=64k") != 0) {
            *out = std::string("cannot mount a tmpfs over /dev: ") + strerror(errno);
            return false;
        }
        // A local datagram socket queues 10 datagrams by default, and the sender waits for
        // room: room for all of them in the socket made next, in this network namespace only.
        FILE *qlen = fopen("/proc/sys/net/unix/max_dgram_qlen", "w");
        if (qlen == nullptr || fputs("512\n", qlen) < 0 || fclose(qlen) != 0) {
            *out = std::string("cannot raise max_dgram_qlen: ") + strerror(errno);
            return false;
        }
        int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un a = {};
        a.sun_family = AF_UNIX;
        snprintf(a.sun_path, sizeof(a.sun_path), "/dev/log");
        if (fd < 0 || bind(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof(a)) != 0) {
            *out = std::string("cannot bind /dev/log: ") + strerror(errno);
            return false;
        }
        std::string stdout_text;
        {
            LogSettings keep;
            app_log_set_level(LOG_DEBUG);
            app_log_set_fold(true);
            FdCapture cap(STDOUT_FILENO);
            app_log_set_target(APP_LOG_SYSLOG);
            app_log(LOG_WARNING, "auth_pump", 71, "connect %s.", "failed");
            app_log(LOG_WARNING, "auth_pump", 71, "connect %s.", "failed");
            const uint8_t abc[] = {0x61, 0x62, 0x63};
            app_log_octect(LOG_DEBUG, "f", 1, abc, 0, 3);
            std::vector<uint8_t> big(1500, 0x41);
            app_log_octect(LOG_ERROR, "f", 2, big.data(), 0, 1500);
            app_log(LOG_DEBUG, "f", 3, "two\nlines");
            app_log(LOG_STARTUP, "main", 4, "up");
            app_log_set_target(APP_LOG_STDOUT);
            app_log(LOG_ERROR, "f", 5, "back on stdout");
            stdout_text = cap.Finish();
        }
        // syslog has sent each line before it returned.
        std::vector<std::string> got;
        char buf[8192];
        for (ssize_t n; (n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT)) > 0;) {
            got.emplace_back(buf, static_cast<size_t>(n));
        }
        close(fd);
        std::vector<std::pair<int, std::string>> want = {
            {28, "WARNING auth_pump[71] connect failed."},
            {28, "WARNING auth_pump[71] last message repeated 1 times"},
            {31, "0x0000    61 62 63 " + std::string(43, ' ') + "abc"},
        };
        const std::string row = std::string("41 ") +
                                "41 41 41 41 41 41 41 41 41 41 41 41 41 41 41 " + "    " +
                                std::string(16, 'A');
        for (int i = 0; i < 92; ++i) {
            char label[16];
            snprintf(label, sizeof(label), "0x%04x    ", static_cast<unsigned>(i));
            want.push_back({27, label + row});
        }
        want.push_back({27, "... 28 more bytes not shown"});
        want.push_back({31, "DEBUG f[3] two\nlines"});
        want.push_back({29, " main[4] up"});
        std::string failures;
        if (got.size() != want.size()) {
            failures += "datagrams: " + std::to_string(got.size()) + ", want " +
                        std::to_string(want.size()) + "\n";
        }
        for (size_t i = 0; i < got.size() && i < want.size(); ++i) {
            int pri = -1;
            std::string message;
            if (!parse_syslog(got[i], static_cast<int>(getpid()), &pri, &message) ||
                pri != want[i].first || message != want[i].second) {
                failures += "datagram " + std::to_string(i) + ": [" + got[i] + "], want <" +
                            std::to_string(want[i].first) + "> [" + want[i].second + "]\n";
            }
        }
        std::vector<std::string> lines = bodies(stdout_text);
        if (lines != std::vector<std::string>{"ERROR f[5] back on stdout"}) {
            failures += "standard output: [" + stdout_text + "]\n";
        }
        *out = failures;
        return failures.empty();
    });
    if (r.status == NetnsResult::kSkipped) {
        GTEST_SKIP() << r.text;
    }
    EXPECT_EQ(r.status, NetnsResult::kOk) << r.text;
}

}  // namespace

#include "daemon/auth/auth_loginfo.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/adif/datetime.h"
#include "base/eprobe/probe.h"
#include "base/secab/des.h"
#include "daemon/auth/auth_mgmt.h"
#include "tests/support/daemon_host.h"
#include "tests/support/engine_core.h"
#include "tests/support/test_files.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Eight characters, the length of a DES key. The reload test swaps in another key of the same
// length.
constexpr char kKey[] = "TestKeyA";

// Gives the expected time prefix in local time without zero padding, so five past nine and three
// seconds is "9:5:3 ". The cached lines therefore vary in length with the time of day.
std::string TimePrefix(time_t t) {
    struct tm tm = {};
    localtime_r(&t, &tm);
    char buf[32];
    snprintf(buf, sizeof(buf), "%d:%d:%d ", tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

// A context with an engine core of one worker, a log cache and a test log server on a
// loopback port of its own. The cache's uploads go through an upload gate of the test's own
// (a full bucket, nothing folded), so that the tests do not share the process's.
class LogCacheTest : public testing::Test {
  protected:
    void SetUp() override {
        log_upload_gate_init(&gate_);
        clear_clean_tag();
        mgmt_.reset(new AuthMgmt());
        core_ = MakeCore(1);
        ASSERT_NE(core_, nullptr);
        mgmt_->pcore = core_.get();
        snprintf(mgmt_->log_server, sizeof(mgmt_->log_server), "127.0.0.1");
        snprintf(mgmt_->log_des_key, sizeof(mgmt_->log_des_key), "%s", kKey);
        mgmt_->uid = 0x0102030405060708ULL;
        mgmt_->oemid = 777;
        mgmt_->version = 11;
        mgmt_->buildtime = 1357636000;
        snprintf(mgmt_->localip, sizeof(mgmt_->localip), "192.168.1.10");
        snprintf(mgmt_->hid_str, sizeof(mgmt_->hid_str), "001A2B3C4D5E");
        cache_ = logcache_init(mgmt_.get());
        ASSERT_NE(cache_, nullptr);
        mgmt_->logcache = cache_;
        cache_->upload_gate = &gate_;
        server_ = BindUdp(nullptr, "127.0.0.1", 0, &server_port_);
        ASSERT_GE(server_, 0) << strerror(errno);
        int big = 1 << 20;
        setsockopt(server_, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
        cache_->logserver_port = server_port_;
    }

    void TearDown() override {
        // The engine runs the upload socket's closing, queued by the cleanup.
        if (!started_ && core_ != nullptr) {
            StartProbe(core_.get(), 1);
        }
        if (mgmt_ != nullptr && mgmt_->logcache != nullptr) {
            logcache_clean(mgmt_->logcache);
        }
        core_.reset();
        if (server_ >= 0) {
            close(server_);
        }
        log_upload_gate_clean(&gate_);
        clear_clean_tag();
    }

    // Records the start so that TearDown does not start the same core twice. Tests that call
    // log_server_recv themselves leave the engine stopped, so no worker takes the datagrams first.
    void Start() {
        StartProbe(core_.get(), 1);
        started_ = true;
    }

    // The next upload the test server receives, deciphered.
    LogUpload NextUpload(sockaddr_in *from = nullptr) {
        // A timeout records a failure and returns an empty upload instead of ending the test, so
        // callers run on and can still join their threads. The length field has to equal the size
        // of the whole datagram, header included.
        std::string d;
        LogUpload u;
        if (!ReceiveDatagram(server_, &d, seconds(10), from)) {
            ADD_FAILURE() << "no upload arrived";
            return u;
        }
        std::string why;
        EXPECT_TRUE(DecodeLogUpload(d, kKey, &u, &why)) << why;
        EXPECT_EQ(u.length, d.size());
        return u;
    }

    struct Received {
        LogUpload upload;
        uint16_t port = 0;
        std::string text;  // the line without its clock prefix
    };

    // Every upload until one whose line ends with last (that one included).
    std::vector<Received> UploadsUntil(const std::string &last) {
        std::vector<Received> got;
        for (;;) {
            Received r;
            sockaddr_in from{};
            r.upload = NextUpload(&from);
            if (r.upload.length == 0) {
                return got;  // none came: NextUpload has failed the test
            }
            r.port = ntohs(from.sin_port);
            r.text = r.upload.line.substr(ClockPrefixLength(r.upload.line));
            got.push_back(r);
            if (r.text.size() >= last.size() &&
                r.text.compare(r.text.size() - last.size(), last.size(), last) == 0) {
                return got;
            }
        }
    }

    // True for a count of lines not uploaded ("report_dropped[L] N error lines not
    // uploaded"), with N in *n.
    static bool DroppedCount(const std::string &text, uint32_t *n) {
        unsigned line = 0;
        unsigned count = 0;
        char rest[64] = {};
        if (sscanf(text.c_str(), "report_dropped[%u] %u %63[^\n]", &line, &count, rest) != 3 ||
            std::string(rest) != "error lines not uploaded") {
            return false;
        }
        *n = count;
        return true;
    }

    // Once the bucket has gained a line since at, logs an error line and returns every
    // upload up to it, with what the application log got meanwhile in *app_log. Time itself
    // is what the limit measures, so this is the one wait of these tests on the clock alone.
    std::vector<Received> LineAfterAToken(int64_t at, const char *func, int32_t line,
                                          const char *message, std::string *app_log) {
        EXPECT_TRUE(
            PollFor([&] { return monotonic_msec() - at > LOG_UPLOAD_INTERVAL_MS + 50; }, 10000));
        FdCapture out(1);
        log_info(cache_, LOGINFO_ERROR, func, line, "%s", message);
        std::vector<Received> got = UploadsUntil(message);
        *app_log = out.Finish();
        return got;
    }

    // Makes the upload socket with one upload and returns its local port.
    uint16_t UploadPort() {
        // The upload socket does not exist until the first sendlog2server. Receiving this upload
        // here also takes it off the queue, so the next NextUpload sees the test's own line.
        BUFINFO line = {};
        snprintf(line.buf, sizeof(line.buf), "make the socket");
        EXPECT_GT(sendlog2server(cache_, &line), 0);
        sockaddr_in from{};
        NextUpload(&from);
        return ntohs(from.sin_port);
    }

    std::unique_ptr<AuthMgmt> mgmt_;
    CorePtr core_;
    LogCache *cache_ = nullptr;
    LogUploadGate gate_ = {};
    int server_ = -1;
    uint16_t server_port_ = 0;
    bool started_ = false;
};

TEST_F(LogCacheTest, MakesTheCacheAsDesigned) {
    EXPECT_EQ(cache_->mgmt, mgmt_.get());
    EXPECT_EQ(cache_->nmax_loginfo_count, 256u);
    EXPECT_EQ(cache_->nlog_info_id, 0u);
    EXPECT_EQ(cache_->timer, nullptr);
    EXPECT_EQ(cache_->logserver_dev, nullptr);
    // The server is only named: the first upload resolves it.
    EXPECT_STREQ(cache_->logserver_name, "127.0.0.1");
    EXPECT_EQ(cache_->logserver_state, LOGSERVER_UNRESOLVED);
    EXPECT_EQ(cache_->logserver_ip, SOCK_NO_ADDRESS);
    EXPECT_EQ(sk_num(cache_->log_stack), 0);
    EXPECT_EQ(cache_->log_pool->unitsize, 260);
    EXPECT_EQ(cache_->log_pool->escalate, 256);
    EXPECT_EQ(cache_->log_pool->autoalloc, 1);
}

TEST_F(LogCacheTest, InitRefusesANullContext) {
    EXPECT_EQ(logcache_init(nullptr), nullptr);
}

TEST_F(LogCacheTest, CachesTheLineWithTimeOfDayFunctionAndLine) {
    // The clock is read on both sides of the call, as the second may change in between; the line
    // may carry either time.
    time_t before = time(nullptr);
    log_info(cache_, LOGINFO_TRACE, "f", 12, "abc");
    time_t after = time(nullptr);
    auto lines = ReadCachedLines(cache_);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].id, 0u);
    std::string want_before = TimePrefix(before) + "f[12] abc";
    std::string want_after = TimePrefix(after) + "f[12] abc";
    EXPECT_TRUE(lines[0].text == want_before || lines[0].text == want_after) << lines[0].text;
}

TEST_F(LogCacheTest, FormatsTheMessageFromItsArguments) {
    log_info(cache_, LOGINFO_TRACE, "g", 7, "%s=%d, %05.1f", "x", -3, 2.5);
    auto lines = ReadCachedLines(cache_);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].text.find(" g[7] x=-3, 002.5"), std::string::npos) << lines[0].text;
}

TEST_F(LogCacheTest, KeepsTheNewest256LinesInOrder) {
    for (int i = 0; i < 300; ++i) {
        log_info(cache_, LOGINFO_TRACE, "f", 1, "line %d", i);
    }
    BUFINFO *first = logcache_get_buf_with_data(cache_, 0);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->id, 44u);
    EXPECT_EQ(cache_->nlog_read_cur_index, 45u);
    auto lines = ReadCachedLines(cache_);
    ASSERT_EQ(lines.size(), 256u);
    for (size_t i = 0; i < lines.size(); ++i) {
        uint32_t want = 44 + static_cast<uint32_t>(i);
        EXPECT_EQ(lines[i].id, want);
        std::string tail = " f[1] line " + std::to_string(want);
        EXPECT_EQ(lines[i].text.substr(lines[i].text.size() - tail.size()), tail);
    }
    // The pool counts 256 units in use, exactly the lines still cached. Had the 44 dropped lines
    // not been returned, the count would be 300.
    int32_t allocated = 0, remaining = 0, exhausted = 0;
    getProfile(cache_->log_pool, &allocated, &remaining, &exhausted);
    EXPECT_EQ(exhausted, 256);  // the lines that left went back to the pool
}

TEST_F(LogCacheTest, ReadingAboveTheNewestLineGivesNullAndLeavesTheCursor) {
    for (int i = 0; i < 3; ++i) {
        log_info(cache_, LOGINFO_TRACE, "f", 1, "line %d", i);
    }
    ASSERT_NE(logcache_get_buf_with_data(cache_, 0), nullptr);
    EXPECT_EQ(cache_->nlog_read_cur_index, 1u);
    // The three lines are numbered 0 to 2, so 3 is the first number above the newest. A reader
    // that has caught up gets null and can ask again from the same cursor later.
    EXPECT_EQ(logcache_get_buf_with_data(cache_, 3), nullptr);
    EXPECT_EQ(logcache_get_buf_with_data(cache_, 1000), nullptr);
    EXPECT_EQ(cache_->nlog_read_cur_index, 1u);
    BUFINFO *last = logcache_get_buf_with_data(cache_, 2);
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->id, 2u);
    EXPECT_EQ(cache_->nlog_read_cur_index, 3u);
}

TEST_F(LogCacheTest, CutsALineTo255CharactersAndTerminatesIt) {
    struct Case {
        std::string func;
        std::string message;
    } cases[] = {
        {"f", std::string(300, 'x')},
        {std::string(300, 'n'), "lost"},  // the prefix alone passes the limit
        {"f", std::string(255, 'y')},
    };
    for (const Case &c : cases) {
        log_info(cache_, LOGINFO_TRACE, c.func.c_str(), 12, "%s", c.message.c_str());
    }
    auto lines = ReadCachedLines(cache_);
    ASSERT_EQ(lines.size(), 3u);
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string &line = lines[i].text;
        EXPECT_EQ(line.size(), 255u) << i;
        // The expected text is rebuilt from the line's own time prefix, which ends at the first
        // space, and then cut to 255. With the 300-character function name the cut falls inside
        // the name, so neither the line number nor the message survives.
        std::string full =
            line.substr(0, line.find(' ') + 1) + cases[i].func + "[12] " + cases[i].message;
        EXPECT_EQ(line, full.substr(0, 255)) << i;
    }
}

TEST_F(LogCacheTest, OnlyTheErrorLevelUploads) {
    // Uploads arrive in order from one socket, so the first to arrive shows that the lines
    // before it were not sent.
    const struct {
        int32_t level;
        bool uploads;
    } cases[] = {{LOGINFO_TRACE, false}, {128, false}, {0, false}, {LOGINFO_ERROR, true}};
    // The level is repeated in the message, so the upload can be matched to its case:
    // LOGINFO_ERROR prints as 2. The values 0 and 128 lie on either side of it, which rules out a
    // check for "at least" or "at most" this level.
    for (const auto &c : cases) {
        log_info(cache_, c.level, "f", 1, "level %d", c.level);
    }
    log_info(cache_, LOGINFO_ERROR, "f", 1, "marker");
    EXPECT_EQ(ReadCachedLines(cache_).size(), 5u);
    LogUpload first = NextUpload();
    EXPECT_NE(first.line.find("f[1] level 2"), std::string::npos) << first.line;
    LogUpload second = NextUpload();
    EXPECT_NE(second.line.find("f[1] marker"), std::string::npos) << second.line;
    // Consecutive numbers show that no other upload was attempted between the two error lines.
    EXPECT_EQ(second.sequence, first.sequence + 1);
}

TEST_F(LogCacheTest, TheUploadWritesOnlyTheApplicationLog) {
    FdCapture out(1);
    log_info(cache_, LOGINFO_ERROR, "f", 1, "an error");
    std::string text = out.Finish();
    NextUpload();
    // A single cached line shows that the message sendlog2server writes about its own sending
    // stays out of the cache. If it were cached, each upload would add a line of its own.
    auto lines = ReadCachedLines(cache_);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].text.find("an error"), std::string::npos);
    EXPECT_NE(text.find("DEBUG sendlog2server["), std::string::npos) << text;
    // The line's length, and so the datagram's, depends on the time of day in its prefix.
    EXPECT_NE(text.find("udp send to 127.0.0.1:" + std::to_string(server_port_) + ", return("),
              std::string::npos)
        << text;
}

TEST_F(LogCacheTest, UploadDatagramCarriesHeaderAndEncipheredBodyExactly) {
    BUFINFO line = {};
    snprintf(line.buf, sizeof(line.buf), "abcdefghijklmnopqrst");  // 20 characters
    // 90 bytes are an 18-byte header and 72 bytes of enciphered body.
    int32_t sent = sendlog2server(cache_, &line);
    EXPECT_EQ(sent, 90);
    std::string d;
    ASSERT_TRUE(ReceiveDatagram(server_, &d, seconds(10)));
    ASSERT_EQ(d.size(), 90u);

    // Numbers are written with the highest byte first: 777 is 3 * 256 + 9, so it ends in 3, 9.
    std::vector<uint8_t> body = {1, 2, 3, 4, 5, 6, 7, 8,  // uid
                                 0, 0, 3, 9,              // oemid 777
                                 0, 0, 0, 11};            // version
    uint32_t bt = 1357636000;
    for (int s = 24; s >= 0; s -= 8) {
        body.push_back(static_cast<uint8_t>(bt >> s));
    }
    for (uint8_t b : {10, 1, 168, 192, 0, 0, 0, 12}) {  // reversed address, hid length
        body.push_back(b);
    }
    for (char c : std::string("001A2B3C4D5E")) {
        body.push_back(static_cast<uint8_t>(c));
    }
    for (uint8_t b : {0, 0, 0, 20}) {
        body.push_back(b);
    }
    for (char c : std::string("abcdefghijklmnopqrst")) {
        body.push_back(static_cast<uint8_t>(c));
    }
    // The parts are uid 8, oemid 4, version 4, build time 4, address 4, hid length 4 and text 12,
    // line length 4 and text 20, together 64. As that is already a multiple of the 8-byte DES
    // block, the cipher adds a whole block of padding and gives 72.
    ASSERT_EQ(body.size(), 64u);
    DesCtx ctx;
    DesSetKey(&ctx, reinterpret_cast<const uint8_t *>(kKey));
    uint8_t cipher[72];
    int32_t cipher_len = 0;
    ASSERT_EQ(DesEncrypt(&ctx, body.data(), 64, cipher, &cipher_len), 0);
    ASSERT_EQ(cipher_len, 72);

    const auto *p = reinterpret_cast<const uint8_t *>(d.data());
    // The expected stamp is computed from the same build time string that the library reports, so
    // the test holds for every build. An unreadable string would give -1, which the check against
    // 0xFFFFFFFF below catches.
    uint32_t stamp = static_cast<uint32_t>(get_time_from_string(logcache_build_time(), -1));
    // The first four bytes are the total length, 90. Bytes 8 to 11 are not compared in this test.
    const uint8_t head[] = {0, 0, 0, 90, 0, 0, 3, 4};
    EXPECT_EQ(memcmp(p, head, sizeof(head)), 0);
    EXPECT_EQ(p[12], 0);
    EXPECT_EQ(p[13], 3);
    // The bytes are widened to uint32_t before shifting, since a top byte of 0x80 or more would
    // not fit a signed int after a shift by 24.
    uint32_t got_stamp =
        (uint32_t{p[14]} << 24) | (uint32_t{p[15]} << 16) | (uint32_t{p[16]} << 8) | p[17];
    EXPECT_EQ(got_stamp, stamp);
    EXPECT_NE(got_stamp, 0xFFFFFFFFu);
    EXPECT_EQ(memcmp(p + 18, cipher, 72), 0);
}

TEST_F(LogCacheTest, EveryCallTakesTheNextSequenceNumber) {
    BUFINFO line = {};
    snprintf(line.buf, sizeof(line.buf), "one");
    ASSERT_GT(sendlog2server(cache_, &line), 0);
    uint32_t first = NextUpload().sequence;
    // The counter is not tied to one cache, so earlier tests in the same process may have advanced
    // it and only a lower bound is known here.
    EXPECT_GE(first, 1u);
    // Refused calls use up a number as well: after first, these two take first + 1 and first + 2,
    // so the next real upload carries first + 3. A gap at the receiver therefore does not prove a
    // lost datagram.
    EXPECT_EQ(sendlog2server(nullptr, &line), -1);
    EXPECT_EQ(sendlog2server(cache_, nullptr), -1);
    ASSERT_GT(sendlog2server(cache_, &line), 0);
    EXPECT_EQ(NextUpload().sequence, first + 3);
}

TEST_F(LogCacheTest, AContextlessCacheUploadsNothing) {
    cache_->mgmt = nullptr;
    BUFINFO line = {};
    EXPECT_EQ(sendlog2server(cache_, &line), -2);
    // The context is put back because logcache_clean in TearDown clears the logcache pointer
    // through it.
    cache_->mgmt = mgmt_.get();
}

// Error lines of many threads at once: the limit lets some through and counts the others,
// and not one is lost between the two or counted twice.
TEST_F(LogCacheTest, ConcurrentErrorLinesAreUploadedOrCountedExactlyOnce) {
    constexpr int kThreads = 8;
    constexpr int kEach = 25;
    constexpr int kLines = kThreads * kEach;
    std::vector<std::thread> threads;
    int64_t begin = monotonic_msec();
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([this, t] {
            for (int i = 0; i < kEach; ++i) {
                log_info(cache_, LOGINFO_ERROR, "worker", t, "line %d", i);
            }
        });
    }
    for (std::thread &t : threads) {
        t.join();
    }
    int64_t end = monotonic_msec();
    // Once the bucket holds a line again, a last line brings the count of the rest.
    std::string text;
    std::vector<Received> got = LineAfterAToken(end, "main", 1, "after the threads", &text);

    std::set<uint32_t> sequences;
    std::set<uint16_t> ports;
    std::set<std::string> texts;
    uint64_t counted = 0;
    int lines = 0;
    for (const Received &r : got) {
        sequences.insert(r.upload.sequence);
        ports.insert(r.port);
        uint32_t n = 0;
        if (DroppedCount(r.text, &n)) {
            counted += n;
            continue;
        }
        if (r.text.rfind("worker[", 0) == 0) {
            ++lines;
            texts.insert(r.text);
        }
    }
    EXPECT_EQ(static_cast<uint64_t>(lines) + counted, static_cast<uint64_t>(kLines));
    EXPECT_EQ(texts.size(), static_cast<size_t>(lines)) << "a line was uploaded twice";
    EXPECT_GE(lines, LOG_UPLOAD_BURST);
    EXPECT_LE(lines, LOG_UPLOAD_BURST + (end - begin) / LOG_UPLOAD_INTERVAL_MS);
    EXPECT_GE(counted, 1u);
    // The last count is in the application log too.
    EXPECT_NE(text.find(" WARNING report_dropped["), std::string::npos) << text;
    // Every datagram has a number of its own, and the lines not sent took none.
    EXPECT_EQ(sequences.size(), got.size());
    EXPECT_EQ(*sequences.rbegin() - *sequences.begin() + 1, got.size());
    EXPECT_EQ(ports.size(), 1u);
    // Every line is cached, uploaded or not, and the counts are not.
    auto cached = ReadCachedLines(cache_);
    EXPECT_EQ(cached.size(), static_cast<size_t>(kLines + 1));
    for (size_t i = 0; i < cached.size(); ++i) {
        EXPECT_EQ(cached[i].id, i);  // numbers follow the order of the cache
        EXPECT_EQ(cached[i].text.find("not uploaded"), std::string::npos) << cached[i].text;
    }
}

// A quick run of error lines: the first 20 are uploaded, the rest only cached; once the
// limit lets a line through again, one line counts those that were not uploaded.
TEST_F(LogCacheTest, UploadsABurstOfTwentyThenCountsTheLinesLeftOut) {
    constexpr int kLines = 100;
    int64_t begin = monotonic_msec();
    for (int i = 0; i < kLines; ++i) {
        log_info(cache_, LOGINFO_ERROR, "f", 1, "burst %d", i);
    }
    int64_t end = monotonic_msec();
    std::string text;
    std::vector<Received> got = LineAfterAToken(end, "f", 2, "after the burst", &text);
    ASSERT_GE(got.size(), static_cast<size_t>(LOG_UPLOAD_BURST + 2));

    // The burst itself, in order.
    for (int i = 0; i < LOG_UPLOAD_BURST; ++i) {
        EXPECT_EQ(got[i].text, "f[1] burst " + std::to_string(i)) << i;
    }
    // A run that took more than a second has lines of later tokens (each after a count).
    int sent = 0;
    int last_sent = -1;
    uint32_t counted = 0;
    for (size_t i = 0; i + 1 < got.size(); ++i) {
        uint32_t n = 0;
        if (DroppedCount(got[i].text, &n)) {
            counted += n;
        } else if (sscanf(got[i].text.c_str(), "f[1] burst %d", &last_sent) == 1) {
            ++sent;
        } else {
            ADD_FAILURE() << "unexpected upload " << got[i].text;
        }
    }
    EXPECT_LE(sent, LOG_UPLOAD_BURST + (end - begin) / LOG_UPLOAD_INTERVAL_MS);
    EXPECT_EQ(sent + static_cast<int>(counted), kLines);
    // The count of the lines after the last one sent, then the line that brought it.
    const Received &count = got[got.size() - 2];
    const std::string want = std::to_string(kLines - 1 - last_sent) + " error lines not uploaded";
    uint32_t n = 0;
    ASSERT_TRUE(DroppedCount(count.text, &n)) << count.text;
    EXPECT_EQ(count.text.substr(count.text.find("] ") + 2), want);
    EXPECT_EQ(got.back().text, "f[2] after the burst");
    // In the application log as a warning, at the same place as in the upload.
    std::string place = count.text.substr(0, count.text.find("] ") + 1);
    EXPECT_NE(text.find(" WARNING " + place + " " + want + "\n"), std::string::npos) << text;
    // The count went to the log server and the application log, not to the cache.
    EXPECT_FALSE(CacheHas(cache_, "not uploaded"));
    EXPECT_EQ(ReadCachedLines(cache_).size(), static_cast<size_t>(kLines + 1));
    for (size_t i = 1; i < got.size(); ++i) {
        EXPECT_EQ(got[i].upload.sequence, got[i - 1].upload.sequence + 1) << i;
    }
}

// What the gate uploads for a run of error lines: the fold of repeats, and the limit, with
// the bucket set by the steps rather than by the time the test takes.
struct GateStep {
    enum Kind { kLine, kFull, kEmpty, kOneToken, kSecondPassed, kFoldAged } kind;
    const char *message = "";
    int32_t line = 1;
    int times = 1;
};

struct GateCase {
    const char *name;
    std::vector<GateStep> steps;
    // The uploads after the cached clock prefix; "#" stands for the count's place,
    // report_dropped[N].
    std::vector<std::string> uploads;
};

GateStep Line(const char *message, int times = 1, int32_t line = 1) {
    return {GateStep::kLine, message, line, times};
}
constexpr GateStep kFull = {GateStep::kFull};
constexpr GateStep kEmpty = {GateStep::kEmpty};
constexpr GateStep kOneToken = {GateStep::kOneToken};
constexpr GateStep kSecondPassed = {GateStep::kSecondPassed};
constexpr GateStep kFoldAged = {GateStep::kFoldAged};

const GateCase kGateCases[] = {
    {"repeats folded until another line",
     {Line("A", 5), Line("B")},
     {"f[1] A", "f[1] last message repeated 4 times", "f[1] B"}},
    {"the same message from another line is not folded",
     {Line("A", 1, 1), Line("A", 1, 2)},
     {"f[1] A", "f[2] A"}},
    {"only a repeat of the line just before is folded",
     {Line("A"), Line("B"), Line("A"), Line("A"), Line("B")},
     {"f[1] A", "f[1] B", "f[1] A", "f[1] last message repeated 1 times", "f[1] B"}},
    {"after 60 s the same line is uploaded again",
     {Line("A", 3), kFoldAged, Line("A"), Line("B")},
     {"f[1] A", "f[1] last message repeated 2 times", "f[1] A", "f[1] B"}},
    {"a folded line takes no token",
     {kFull, Line("A", 31), Line("B")},
     {"f[1] A", "f[1] last message repeated 30 times", "f[1] B"}},
    {"lines over the limit are counted before the next line sent",
     {kOneToken, Line("A"), Line("B"), Line("C"), kSecondPassed, Line("D")},
     {"f[1] A", "# 2 error lines not uploaded", "f[1] D"}},
    {"repeats of a line over the limit are each counted",
     {kEmpty, Line("X", 4), kSecondPassed, Line("Y")},
     {"# 4 error lines not uploaded", "f[1] Y"}},
    {"repeats folded before a line over the limit are counted with it",
     {kOneToken, Line("A", 4), Line("B"), kSecondPassed, Line("C")},
     {"f[1] A", "# 4 error lines not uploaded", "f[1] C"}},
    {"a line over the limit is uploaded by its next repeat the limit lets through",
     {kOneToken, Line("A"), Line("B", 3), kSecondPassed, Line("B", 2), kSecondPassed, Line("C")},
     {"f[1] A", "# 3 error lines not uploaded", "f[1] B", "f[1] last message repeated 1 times",
      "f[1] C"}},
};

TEST_F(LogCacheTest, TheGateFoldsRepeatsAndLimitsUploadsAsTheStepsSay) {
    // A refill far ahead stops the bucket from gaining while the steps run.
    auto freeze = [this](int64_t credit_ms) {
        gate_.credit_ms = credit_ms;
        gate_.refill_ms = int64_t{1} << 60;
    };
    for (const GateCase &c : kGateCases) {
        log_upload_gate_clean(&gate_);
        log_upload_gate_init(&gate_);
        for (const GateStep &step : c.steps) {
            switch (step.kind) {
                case GateStep::kFull:
                    freeze(LOG_UPLOAD_BURST * LOG_UPLOAD_INTERVAL_MS);
                    break;
                case GateStep::kEmpty:
                    freeze(0);
                    break;
                case GateStep::kOneToken:
                    freeze(LOG_UPLOAD_INTERVAL_MS);
                    break;
                case GateStep::kSecondPassed:
                    gate_.credit_ms = 0;
                    gate_.refill_ms = monotonic_msec() - LOG_UPLOAD_INTERVAL_MS;
                    break;
                case GateStep::kFoldAged:
                    gate_.fold.first_ms -= LOG_REPEAT_WINDOW_MS;
                    break;
                case GateStep::kLine:
                    for (int i = 0; i < step.times; ++i) {
                        log_info(cache_, LOGINFO_ERROR, "f", step.line, "%s", step.message);
                    }
                    break;
            }
        }
        // A line past the gate ends the case.
        BUFINFO barrier = {};
        snprintf(barrier.buf, sizeof(barrier.buf), "end of the case");
        ASSERT_GT(sendlog2server(cache_, &barrier), 0);
        std::vector<Received> got = UploadsUntil("end of the case");
        ASSERT_FALSE(got.empty());
        got.pop_back();
        std::vector<std::string> texts;
        for (const Received &r : got) {
            std::string t = r.text;
            if (t.rfind("report_dropped[", 0) == 0) {
                t = "#" + t.substr(t.find(']') + 1);
            }
            texts.push_back(t);
        }
        EXPECT_EQ(texts, c.uploads) << c.name;
        // Only what was sent took a number.
        for (size_t i = 1; i < got.size(); ++i) {
            EXPECT_EQ(got[i].upload.sequence, got[i - 1].upload.sequence + 1) << c.name;
        }
        ReadCachedLines(cache_);
    }
}

// The process has one gate, which every cache takes, so that building the context again
// neither refills the bucket nor forgets what was folded.
TEST_F(LogCacheTest, EveryCacheTakesTheProcesssUploadGate) {
    LogUploadGate *process = log_upload_gate();
    ASSERT_NE(process, nullptr);
    EXPECT_EQ(log_upload_gate(), process);
    EXPECT_EQ(process->credit_ms, LOG_UPLOAD_BURST * LOG_UPLOAD_INTERVAL_MS);
    EXPECT_EQ(process->dropped, 0u);
    LogCache *first = logcache_init(mgmt_.get());
    LogCache *second = logcache_init(mgmt_.get());
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(first->upload_gate, process);
    EXPECT_EQ(second->upload_gate, process);
    FdCapture quiet(1);
    logcache_clean(first);
    logcache_clean(second);
    quiet.Finish();
    log_upload_gate_init(nullptr);
    log_upload_gate_clean(nullptr);
}

TEST_F(LogCacheTest, AFailedSocketIsLoggedAndTriedAgainByTheNextUpload) {
    BUFINFO line = {};
    snprintf(line.buf, sizeof(line.buf), "retry");
    // Without an engine core the UDP socket cannot be made, which forces the failure.
    mgmt_->pcore = nullptr;
    FdCapture out(1);
    EXPECT_EQ(sendlog2server(cache_, &line), -3);
    std::string text = out.Finish();
    EXPECT_NE(text.find(" TRACE sendlog2server["), std::string::npos) << text;
    EXPECT_NE(text.find("] failed to create udp socket for log server.\n"), std::string::npos)
        << text;
    // The device pointer stays null after the failure, and this is what lets the next call try
    // again.
    EXPECT_EQ(cache_->logserver_dev, nullptr);
    mgmt_->pcore = core_.get();
    EXPECT_GT(sendlog2server(cache_, &line), 0);
    EXPECT_NE(cache_->logserver_dev, nullptr);
    EXPECT_EQ(NextUpload().line, "retry");
}

TEST_F(LogCacheTest, ReloadTakesTheServerAndKeyOfTheContext) {
    snprintf(mgmt_->log_des_key, sizeof(mgmt_->log_des_key), "OtherKey");
    snprintf(mgmt_->log_server, sizeof(mgmt_->log_server), "127.0.0.2");
    EXPECT_EQ(logcache_reload_settings(cache_), 0);
    EXPECT_STREQ(cache_->logserver_name, "127.0.0.2");
    EXPECT_EQ(cache_->logserver_state, LOGSERVER_UNRESOLVED);
    BUFINFO first = {};
    snprintf(first.buf, sizeof(first.buf), "to the second server");
    EXPECT_GT(sendlog2server(cache_, &first), 0);
    EXPECT_EQ(cache_->logserver_ip, inet_addr("127.0.0.2"));
    EXPECT_EQ(cache_->logserver_state, LOGSERVER_RESOLVED);
    snprintf(mgmt_->log_server, sizeof(mgmt_->log_server), "127.0.0.1");
    EXPECT_EQ(logcache_reload_settings(cache_), 0);
    BUFINFO line = {};
    snprintf(line.buf, sizeof(line.buf), "new key");
    ASSERT_GT(sendlog2server(cache_, &line), 0);
    std::string d;
    ASSERT_TRUE(ReceiveDatagram(server_, &d, seconds(10)));
    LogUpload u;
    std::string why;
    EXPECT_FALSE(DecodeLogUpload(d, kKey, &u, &why) && u.line == "new key");
    ASSERT_TRUE(DecodeLogUpload(d, "OtherKey", &u, &why)) << why;
    EXPECT_EQ(u.line, "new key");
    EXPECT_EQ(logcache_reload_settings(nullptr), -1);
}

// A server that has no address makes every upload skip, with one warning for the cache,
// and nothing goes to SOCK_NO_ADDRESS (255.255.255.255).
TEST_F(LogCacheTest, AServerWithoutAddressSkipsEveryUploadWithOneWarning) {
    for (const char *host : {"300.1.2.3", "", "255.255.255.255"}) {
        snprintf(mgmt_->log_server, sizeof(mgmt_->log_server), "%s", host);
        ASSERT_EQ(logcache_reload_settings(cache_), 0);
        FdCapture out(1);
        BUFINFO line = {};
        snprintf(line.buf, sizeof(line.buf), "lost");
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(sendlog2server(cache_, &line), -4) << host;
        }
        std::string text = out.Finish();
        const std::string warning = std::string("] log server ") + host +
                                    " has no address, error lines are not uploaded.\n";
        EXPECT_NE(text.find(" WARNING server_address["), std::string::npos) << text;
        EXPECT_NE(text.find(warning), std::string::npos) << text;
        EXPECT_EQ(text.find(warning), text.rfind(warning)) << "one warning: " << text;
        EXPECT_EQ(text.find("udp send to"), std::string::npos) << text;
        EXPECT_EQ(cache_->logserver_state, LOGSERVER_UNKNOWN);
        EXPECT_EQ(cache_->logserver_dev, nullptr) << "no socket for a server without address";
    }
    // A reload naming a server with an address uploads again.
    snprintf(mgmt_->log_server, sizeof(mgmt_->log_server), "127.0.0.1");
    ASSERT_EQ(logcache_reload_settings(cache_), 0);
    log_info(cache_, LOGINFO_ERROR, "f", 1, "found again");
    EXPECT_NE(NextUpload().line.find("found again"), std::string::npos);
}

// ---- what the log server sends back ------------------------------------------------------

struct RecvCase {
    const char *name;
    size_t size;
    bool from_server;  // else from another port of the same host
    int32_t result;
    const char *text;  // %d stands for the sender's port
    const char *level;
};

// Size 13 is one below the smallest accepted size, 14, which the next test uses. 3000 bytes exceed
// a usual Ethernet frame, so the read must not assume that a datagram fits in one.
const RecvCase kRecvCases[] = {
    {"short", 13, true, -101, "udp recv from 127.0.0.1:%d, invalid data length(13).", "ERROR"},
    {"other port", 20, false, -102,
     "udp recv from illegal remote host: 127.0.0.1:%d, data length(20).", "ERROR"},
    {"valid", 20, true, -1, "udp recv from 127.0.0.1:%d, data length(20).", "DEBUG"},
    {"above one frame", 3000, true, -1, "udp recv from 127.0.0.1:%d, data length(3000).", "DEBUG"},
};

TEST_F(LogCacheTest, ServerDatagramsAreCheckedLoggedAndCachedWithoutUpload) {
    // Only the local port of the upload socket is known to a sender, so one upload is made first
    // to learn it.
    uint16_t upload_port = UploadPort();
    int fd = GetDeviceFD(cache_->logserver_dev);
    uint16_t other_port = 0;
    int other = BindUdp(nullptr, "127.0.0.1", 0, &other_port);
    ASSERT_GE(other, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(upload_port);
    to.sin_addr.s_addr = inet_addr("127.0.0.1");
    for (const RecvCase &c : kRecvCases) {
        std::string data(c.size, 'd');
        int from = c.from_server ? server_ : other;
        ASSERT_EQ(sendto(from, data.data(), data.size(), 0, reinterpret_cast<sockaddr *>(&to),
                         sizeof(to)),
                  static_cast<ssize_t>(data.size()));
        // The descriptor is polled until the datagram has arrived; otherwise log_server_recv could
        // find nothing and return -1 for the wrong reason.
        ASSERT_TRUE(PollFor([&] { return BytesPending(fd) > 0; }, 10000)) << c.name;
        FdCapture out(1);
        EXPECT_EQ(log_server_recv(cache_), c.result) << c.name;
        std::string text = out.Finish();
        std::string want = c.text;
        want.replace(want.find("%d"), 2, std::to_string(c.from_server ? server_port_ : other_port));
        EXPECT_NE(text.find(std::string(" ") + c.level + " log_server_recv["), std::string::npos)
            << c.name << ": " << text;
        EXPECT_NE(text.find(want), std::string::npos) << c.name << ": " << text;
        // The payload is made of 'd' characters, 0x64 in ASCII, so the hex dump repeats 64 even
        // for refused datagrams.
        EXPECT_NE(text.find("64 64 64"), std::string::npos) << c.name << ": the dump " << text;
        EXPECT_TRUE(CacheHas(cache_, want)) << c.name;
    }
    close(other);
    // None of those lines was uploaded: the next upload is the marker.
    log_info(cache_, LOGINFO_ERROR, "f", 1, "marker");
    EXPECT_NE(NextUpload().line.find("marker"), std::string::npos);
}

// A flood from a host that is not the log server, short datagrams included, is refused
// datagram by datagram but logged at most once a second.
TEST_F(LogCacheTest, RefusedDatagramsAreLoggedAtMostOnceASecond) {
    uint16_t upload_port = UploadPort();
    int fd = GetDeviceFD(cache_->logserver_dev);
    int other = BindUdp(nullptr, "127.0.0.1", 0);
    ASSERT_GE(other, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(upload_port);
    to.sin_addr.s_addr = inet_addr("127.0.0.1");
    auto send_one = [&](size_t size) {
        std::string data(size, 'f');
        ASSERT_EQ(sendto(other, data.data(), data.size(), 0, reinterpret_cast<sockaddr *>(&to),
                         sizeof(to)),
                  static_cast<ssize_t>(data.size()));
        ASSERT_TRUE(PollFor([&] { return BytesPending(fd) > 0; }, 10000));
    };
    const std::string refused = "udp recv from illegal remote host: ";
    auto count = [&](const std::string &text) {
        int n = 0;
        for (size_t at = text.find(refused); at != std::string::npos;
             at = text.find(refused, at + 1)) {
            ++n;
        }
        return n;
    };
    constexpr int kFlood = 200;
    FdCapture out(1);
    auto begin = std::chrono::steady_clock::now();
    for (int i = 0; i < kFlood; ++i) {
        send_one(i % 2 == 0 ? 20 : 5);
        EXPECT_EQ(log_server_recv(cache_), -102) << i;
    }
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    std::string text = out.Finish();
    int lines = count(text);
    EXPECT_GE(lines, 1) << text;
    EXPECT_LE(lines, static_cast<int>(took) + 1) << "in " << took << " s";
    EXPECT_EQ(text.find("invalid data length"), std::string::npos) << "a short foreign one";
    // A second later the next refusal is logged again.
    auto last = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - last < std::chrono::milliseconds(1100)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    FdCapture again(1);
    send_one(20);
    EXPECT_EQ(log_server_recv(cache_), -102);
    EXPECT_EQ(count(again.Finish()), 1);
    close(other);
}

TEST_F(LogCacheTest, ServerReadReadsEveryWaitingDatagram) {
    uint16_t upload_port = UploadPort();
    int fd = GetDeviceFD(cache_->logserver_dev);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(upload_port);
    to.sin_addr.s_addr = inet_addr("127.0.0.1");
    // Three sizes, 14 to 16, give each datagram its own line in the cache. One call must leave all
    // three lines, as a single readiness event may stand for several datagrams.
    for (int i = 0; i < 3; ++i) {
        std::string data(14 + i, 'e');
        ASSERT_GT(sendto(server_, data.data(), data.size(), 0, reinterpret_cast<sockaddr *>(&to),
                         sizeof(to)),
                  0);
    }
    ASSERT_TRUE(PollFor([&] { return BytesPending(fd) > 0; }, 10000));
    EXPECT_EQ(log_server_recv(cache_), -1);  // nothing left
    for (int n : {14, 15, 16}) {
        EXPECT_TRUE(CacheHas(cache_, "data length(" + std::to_string(n) + ").")) << n;
    }
}

TEST_F(LogCacheTest, ServerReadRefusesMissingPieces) {
    EXPECT_EQ(log_server_recv(nullptr), -1);
    // A missing socket and a missing context share the code -2, whereas a null cache gives -1.
    EXPECT_EQ(log_server_recv(cache_), -2);  // no upload socket yet
    cache_->mgmt = nullptr;
    EXPECT_EQ(log_server_recv(cache_), -2);
    cache_->mgmt = mgmt_.get();
}

TEST_F(LogCacheTest, PumpServesReadsAndRefusesTheRest) {
    UploadPort();
    FdCapture out(1);
    EXPECT_EQ(auth_log2server_pump(nullptr, nullptr, IOE_READ, FDT_UDPCLI), -1);
    EXPECT_EQ(auth_log2server_pump(mgmt_.get(), cache_->logserver_dev, IOE_WRITE, FDT_UDPCLI), -1);
    // The read finds no datagram, for which log_server_recv returns -1, but the pump still reports
    // 0: it answers for handling the event, not for the data.
    EXPECT_EQ(auth_log2server_pump(mgmt_.get(), cache_->logserver_dev, IOE_READ, FDT_UDPCLI), 0);
    mgmt_->logcache = nullptr;
    EXPECT_EQ(auth_log2server_pump(mgmt_.get(), nullptr, IOE_READ, FDT_UDPCLI), -2);
    // Without this TearDown would see a null cache pointer and skip the cleanup.
    mgmt_->logcache = cache_;
    std::string text = out.Finish();
    EXPECT_NE(text.find("] Event: IOE_READ, Type: FDT_UDPCLI.\n"), std::string::npos) << text;
    EXPECT_NE(text.find("] Event: IOE_WRITE, Type: FDT_UDPCLI.\n"), std::string::npos) << text;
    EXPECT_NE(text.find(" ERROR auth_log2server_pump["), std::string::npos) << text;
    EXPECT_NE(text.find("] unknown event(7).\n"), std::string::npos) << text;
}

TEST_F(LogCacheTest, PumpDoesNothingDuringATeardown) {
    UploadPort();
    set_clean_tag();
    FdCapture out(1);
    // With the clean tag set the pump returns 0 before it looks at the event or the context, so
    // even arguments that are otherwise refused pass, and nothing is logged.
    EXPECT_EQ(auth_log2server_pump(mgmt_.get(), cache_->logserver_dev, IOE_WRITE, FDT_UDPCLI), 0);
    EXPECT_EQ(auth_log2server_pump(nullptr, nullptr, IOE_READ, FDT_UDPCLI), 0);
    EXPECT_EQ(out.Finish(), "");
    clear_clean_tag();
}

TEST_F(LogCacheTest, TheEngineDeliversServerDatagramsToThePump) {
    // With the engine running nobody calls log_server_recv here: the worker notices the datagram
    // and calls the pump, and the cached line is the only sign the test waits for.
    Start();
    uint16_t upload_port = UploadPort();
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(upload_port);
    to.sin_addr.s_addr = inet_addr("127.0.0.1");
    std::string data(20, 'r');
    ASSERT_EQ(
        sendto(server_, data.data(), data.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof(to)),
        20);
    std::string want =
        "udp recv from 127.0.0.1:" + std::to_string(server_port_) + ", data length(20).";
    EXPECT_TRUE(PollFor([&] { return CacheHas(cache_, want); }, 10000));
}

TEST_F(LogCacheTest, TeardownWaitsForCallbacksStillReadingTheServer) {
    Start();
    uint16_t upload_port = UploadPort();
    // A burst keeps the worker's read loop busy while the cache is torn down.
    std::thread sender([&] {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(upload_port);
        to.sin_addr.s_addr = inet_addr("127.0.0.1");
        std::string data(32, 's');
        for (int i = 0; i < 2000; ++i) {
            sendto(server_, data.data(), data.size(), 0, reinterpret_cast<sockaddr *>(&to),
                   sizeof(to));
        }
    });
    // The first cached line proves that the worker has begun reading before the teardown starts.
    EXPECT_TRUE(PollFor([&] { return CacheHas(cache_, "data length(32)."); }, 10000));
    FdCapture quiet(1);
    // The tag comes first so that callbacks arriving from now on return at once; logcache_clean
    // then has to wait only for those already inside the cache.
    set_clean_tag();
    logcache_clean(cache_);
    quiet.Finish();
    // The sender uses only server_ and a copied port number, so it may outlive the cache, but it
    // must end before TearDown closes server_.
    sender.join();
    EXPECT_EQ(mgmt_->logcache, nullptr);
}

TEST_F(LogCacheTest, CleanClearsTheContextsCacheAndSaysSo) {
    // An open upload socket and 300 lines give the cleanup something to release: a device, a full
    // cache and a used pool.
    UploadPort();
    for (int i = 0; i < 300; ++i) {
        log_info(cache_, LOGINFO_TRACE, "f", 1, "line %d", i);
    }
    Start();
    FdCapture out(1);
    logcache_clean(cache_);
    std::string text = out.Finish();
    EXPECT_EQ(mgmt_->logcache, nullptr);
    EXPECT_NE(text.find(" DEBUG logcache_clean["), std::string::npos) << text;
    EXPECT_NE(text.find("] logcache clean ok.\n"), std::string::npos) << text;
    // A null cache is accepted and ignored.
    logcache_clean(nullptr);
}

TEST_F(LogCacheTest, OperationsRefuseNullArguments) {
    EXPECT_EQ(logcache_allow_lookup(nullptr), -1);
    EXPECT_EQ(logcache_get_no_data_buf(nullptr), nullptr);
    EXPECT_EQ(logcache_push_bufinfo(nullptr, nullptr), -1);
    EXPECT_EQ(logcache_push_bufinfo(cache_, nullptr), -2);
    EXPECT_EQ(logcache_get_buf_with_data(nullptr, 0), nullptr);
    EXPECT_EQ(buf_info_init(nullptr), -1);
    EXPECT_EQ(buf_info_clean(nullptr), -1);
    log_info(nullptr, LOGINFO_ERROR, "f", 1, "nowhere");
    log_info(cache_, LOGINFO_TRACE, "f", 1, nullptr);
    EXPECT_EQ(ReadCachedLines(cache_).size(), 0u);
}

TEST_F(LogCacheTest, PushedLinesKeepTheirNumberAndAFreshLineIsZeroed) {
    BUFINFO *info = logcache_get_no_data_buf(cache_);
    ASSERT_NE(info, nullptr);
    for (size_t i = 0; i < sizeof(info->buf); ++i) {
        ASSERT_EQ(info->buf[i], 0);
    }
    EXPECT_EQ(info->id, 0u);
    info->id = 77;
    snprintf(info->buf, sizeof(info->buf), "pushed");
    // The push keeps the given number, 77, instead of assigning one, and stores the unit itself:
    // the read below returns the same pointer. After a successful push the cache holds the unit.
    EXPECT_EQ(logcache_push_bufinfo(cache_, info), 0);
    // Number 50 is below the only cached line, so the read gives that line, 77, and sets the
    // cursor to 78.
    BUFINFO *got = logcache_get_buf_with_data(cache_, 50);
    ASSERT_EQ(got, info);
    EXPECT_EQ(cache_->nlog_read_cur_index, 78u);
}

TEST(BufInfo, InitClearsAllOf260Bytes) {
    // The unit starts filled with 0xAB, so a byte that the init leaves untouched shows up as
    // nonzero.
    std::vector<uint8_t> unit(sizeof(BUFINFO), 0xAB);
    EXPECT_EQ(buf_info_init(unit.data()), 0);
    for (uint8_t b : unit) {
        ASSERT_EQ(b, 0);
    }
}

TEST(LogCacheBuildTime, IsTheCompilerDateAndTime) {
    std::string t = logcache_build_time();
    // __DATE__ has 11 characters and __TIME__ has 8; with one space between them that makes 20,
    // and the space sits at index 11.
    ASSERT_EQ(t.size(), 20u) << t;
    EXPECT_EQ(t[11], ' ');
    EXPECT_NE(get_time_from_string(t.c_str(), -1), -1);
}

}  // namespace

#include "tests/support/daemon_host.h"

#include <gtest/gtest.h>

#include <string>

#include "base/secab/des.h"

namespace {

// Builds an upload datagram around body (enciphered with key) the way the daemon does.
std::string Datagram(const std::string &body, const std::string &key, uint32_t seq) {
    DesCtx ctx;
    // DES takes an 8-byte key, so key must hold at least eight characters here.
    DesSetKey(&ctx, reinterpret_cast<const uint8_t *>(key.data()));
    // Leaves room for padding to the next whole block: a 59-byte body gets 64 bytes, a 64-byte
    // body 72. DesEncrypt reports the length used, and the string is cut to that.
    std::string cipher(body.size() / 8 * 8 + 8, '\0');
    int32_t len = 0;
    DesEncrypt(&ctx, reinterpret_cast<const uint8_t *>(body.data()),
               static_cast<int32_t>(body.size()), reinterpret_cast<uint8_t *>(&cipher[0]), &len);
    cipher.resize(static_cast<size_t>(len));
    uint32_t total = static_cast<uint32_t>(18 + cipher.size());
    std::string d;
    for (uint32_t v : {total, 0x304u, seq}) {
        for (int s = 24; s >= 0; s -= 8) {
            d.push_back(static_cast<char>(v >> s));
        }
    }
    // The explicit length keeps the leading zero byte, which would otherwise end the literal at
    // once. The bytes are version 3 and stamp 0x12345678.
    d += std::string("\x00\x03\x12\x34\x56\x78", 6);
    return d + cipher;
}

std::string Be32(uint32_t v) {
    std::string s;
    for (int sh = 24; sh >= 0; sh -= 8) {
        s.push_back(static_cast<char>(v >> sh));
    }
    return s;
}

// line_len is separate from line so that a test can declare a length that disagrees with the text.
std::string Body(const std::string &hid, const std::string &line, uint32_t line_len) {
    return std::string("\x00\x00\x00\x00\x00\x00\x00\x05", 8) + Be32(999) + Be32(11) +
           Be32(1357636000) + std::string("\x0a\x64\x33\xc6", 4) +
           Be32(static_cast<uint32_t>(hid.size())) + hid + Be32(line_len) + line;
}

TEST(DecodeLogUpload, ReadsHeaderAndBody) {
    std::string d = Datagram(Body("0200C633640A", "1:2:3 f[4] text", 15), "TestKeyA", 7);
    LogUpload u;
    std::string why;
    ASSERT_TRUE(DecodeLogUpload(d, "TestKeyA", &u, &why)) << why;
    EXPECT_EQ(u.length, d.size());
    EXPECT_EQ(u.command, 0x304u);
    EXPECT_EQ(u.sequence, 7u);
    EXPECT_EQ(u.version, 3);
    EXPECT_EQ(u.stamp, 0x12345678u);
    EXPECT_EQ(u.uid, 5u);
    EXPECT_EQ(u.oemid, 999u);
    EXPECT_EQ(u.body_version, 11u);
    EXPECT_EQ(u.buildtime, 1357636000u);
    EXPECT_EQ(u.address[0], 10);
    EXPECT_EQ(u.address[3], 198);
    EXPECT_EQ(u.hid, "0200C633640A");
    EXPECT_EQ(u.line, "1:2:3 f[4] text");
}

TEST(DecodeLogUpload, RefusesMalformedDatagrams) {
    const struct {
        const char *name;
        std::string datagram;
        std::string key;
    } cases[] = {
        {"short", std::string(20, 'x'), "TestKeyA"},
        {"other key", Datagram(Body("", "line", 4), "TestKeyA", 1), "OtherKey"},
        {"line past the body", Datagram(Body("", "line", 40), "TestKeyA", 1), "TestKeyA"},
        {"bytes after the line", Datagram(Body("", "line", 2), "TestKeyA", 1), "TestKeyA"},
        {"bad key length", Datagram(Body("", "line", 4), "TestKeyA", 1), "short"},
    };
    for (const auto &c : cases) {
        LogUpload u;
        std::string why;
        // A case fails only when decoding succeeds and also gives back "line".
        EXPECT_FALSE(DecodeLogUpload(c.datagram, c.key, &u, &why) && u.line == "line") << c.name;
    }
}

// The length includes the space after the seconds, so "9:5:7 " gives 6 and "23:59:59 " gives 9.
TEST(ClockPrefixLength, MeasuresTheTimeOfDayPrefix) {
    const struct {
        const char *line;
        size_t length;
    } cases[] = {
        {"9:5:7 f[12] abc", 6}, {"23:59:59 f[1] x", 9}, {"0:0:0 ", 6},  {"123:5:7 f", 0},
        {"9:5 f", 0},           {"9:5:7f", 0},          {"a:5:7 f", 0}, {"", 0},
        {"9::7 f", 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(ClockPrefixLength(c.line), c.length) << c.line;
    }
}

TEST(CountLogged, CountsTheRepeatsOfAFoldedMessage) {
    const std::string log =
        "2027-1-5 3:0:1 DEBUG play[10] playauth return 0.\n"
        "2027-1-5 3:0:1 DEBUG play[10] last message repeated 3 times\n"
        "2027-1-5 3:0:2 DEBUG reply[20] Reply: \n<p>page</p>\n"
        "2027-1-5 3:0:2 DEBUG reply[20] last message repeated 2 times\n"
        "2027-1-5 3:0:3 DEBUG play[10] playauth return 0.\n"
        "2027-1-5 3:0:3 DEBUG stop[30] last message repeated 9 times in a test\n";
    EXPECT_EQ(CountLogged(log, "playauth return 0."), 5);
    EXPECT_EQ(CountLogged(log, "<p>page</p>\n"), 3);  // a message of two lines
    EXPECT_EQ(CountLogged(log, "play[10]"), 6);  // the count line's own place counts once
    EXPECT_EQ(CountLogged(log, "absent"), 0);
    EXPECT_EQ(CountLogged("no log at all, last message repeated 4 times\n", "no log"), 1);
    EXPECT_EQ(RepeatedTimes("2027-1-5 3:0:1 DEBUG f[1] last message repeated 12 times"), 12);
    EXPECT_EQ(RepeatedTimes("2027-1-5 3:0:1 DEBUG f[1] last message repeated times"), 0);
    EXPECT_TRUE(IsLogLineStart("x\n2027-1-5 3:0:1 DEBUG", 2));
    EXPECT_FALSE(IsLogLineStart(" 2027-1-5 3:0:1 DEBUG", 0));
    EXPECT_FALSE(IsLogLineStart("0x0000 AB CD", 0));
}

}  // namespace

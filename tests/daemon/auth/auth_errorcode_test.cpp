/*
 * Checks that get_errorcode_description gives each listed code its exact text and any other tried
 * value one fallback text, and that these texts end with a single blank.
 */
#include "daemon/auth/auth_errorcode.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

namespace {

struct CodeCase {
    int32_t code;
    const char *text;
};

// The texts are compared character by character, the blank at the end included, so an entry here
// and the text returned for its code have to change together.
constexpr CodeCase kKnownCodes[] = {
    {0, "success "},
    {10001, "connect es server success "},
    {10002, "connect es server failed. "},
    {10003, "es server redirect success "},
    {10004, "es redirect handle sucess. but no server found to redirect "},
    {10005, "connect rt server success "},
    {10006, "connect rt server failed. "},
    {10007, "unexpected rt server closed. "},
    {10008, "regist success "},
    {10009, "regist data encode failed. "},
    {10010, "regist data decode failed. "},
    {10011, "send tcp data failed. "},
    {10012, "login data encode failed. "},
    {10013, "login data decode failed. "},
    {10014, "login success "},
    {10015, "playauth handle success "},
    {10016, "playauth data encode failed. "},
    {10017, "playauth data send failed. network error. "},
    {10018, "playauth data decode failed. "},
    {10019, "proxy handle success "},
    {10020, "proxy data encode failed. "},
    {10021, "proxy data send failed. network error. "},
    {10022, "proxy data decode failed. "},
};

TEST(ErrorCode, EveryKnownCodeHasItsText) {
    for (const CodeCase &c : kKnownCodes) {
        EXPECT_STREQ(get_errorcode_description(c.code), c.text) << "code " << c.code;
    }
}

TEST(ErrorCode, UnknownCodesHaveTheFallbackText) {
    // Takes the direct neighbours of the known range, 10000 and 10023, and both ends of int32_t.
    // -10002 shows that the sign is not ignored.
    const int32_t unknown[] = {1, 10023, 10000, 9999, -1, -10002, INT32_MIN, INT32_MAX};
    for (int32_t code : unknown) {
        EXPECT_STREQ(get_errorcode_description(code), "no description found. ") << code;
    }
}

TEST(ErrorCode, EveryTextEndsWithOneBlank) {
    // One slot more than the table has, for the fallback text that is added after the loop.
    std::string texts[sizeof(kKnownCodes) / sizeof(kKnownCodes[0]) + 1];
    size_t n = 0;
    for (const CodeCase &c : kKnownCodes) {
        texts[n++] = get_errorcode_description(c.code);
    }
    texts[n++] = get_errorcode_description(12345);
    for (const std::string &text : texts) {
        // Makes sure that the index size() - 2 below cannot wrap around.
        ASSERT_GE(text.size(), 2u);
        EXPECT_EQ(text.back(), ' ') << '"' << text << '"';
        EXPECT_NE(text[text.size() - 2], ' ') << '"' << text << '"';
    }
}

}  // namespace

/*
 * Checks the HTTP request parser, the response builder and the URL, cookie and decoding helpers
 * down to exact result codes and output bytes. Request and Response each own one record for the
 * length of a scope, so a test fills the record, looks at it and leaves the release to the
 * destructor. Parser tests feed text in and read back the status and fields; response tests call
 * setters, build a frame and have split_response cut it into head lines and body. A record keeps
 * what earlier calls stored, so the order of calls inside a test matters, while tests share no
 * state with one another.
 */
#include "base/http/http_praser.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "base/adif/datetime.h"

namespace {

// Copies by the frame's own length and not up to the first NUL, so terminators and NULs inside the
// data stay visible to the comparison. A null frame reads as an empty string.
std::string frame_bytes(FRAME_PTR f) {
    if (f == nullptr) {
        return std::string();
    }
    return std::string(reinterpret_cast<const char *>(bytePointer(f)),
                       static_cast<size_t>(frameLength(f)));
}

// Building a std::string from a null pointer is undefined behaviour, so null becomes a visible
// marker. It also keeps a field that was never stored ("<null>") apart from one stored empty ("").
std::string or_null(const char *s) {
    return s ? std::string(s) : std::string("<null>");
}

// A request record initialised for one parse and released at the end of the scope.
struct Request {
    HttpReq req;
    Request() { http_init_request(&req); }
    ~Request() { http_uninit_request(&req); }
    // A copy would hold the same frame pointers, and both destructors would then release them.
    Request(const Request &) = delete;
    Request &operator=(const Request &) = delete;
    // The length goes in explicitly, so NUL bytes in the text reach the parser. Calling it again
    // continues on the same record, which the tests with split input rely on.
    int32_t parse(const std::string &text) {
        return http_request_prase(text.data(), static_cast<int32_t>(text.size()), &req);
    }
};

// Owns a response record in the same way. One record can be built several times, with setters
// called between the builds.
struct Response {
    HttpRsp rsp;
    Response() { http_init_respone(&rsp); }
    ~Response() { http_uninit_respone(&rsp); }
    Response(const Response &) = delete;
    Response &operator=(const Response &) = delete;
    // Builds the response into a new frame; the result code goes to *result.
    std::string build(int32_t *result = nullptr) {
        // Starts as null so that the builder creates the frame and the output holds this response
        // alone.
        FRAME_PTR f = nullptr;
        int32_t r = http_construct_respone_frame(&rsp, &f);
        if (result != nullptr) {
            *result = r;
        }
        // Copied before the frame is deleted, and also after a failed build: a redirect without a
        // location still leaves its status line here, and a test compares it.
        std::string out = frame_bytes(f);
        deleteFrame(&f);
        return out;
    }
};

// The head lines (without CR LF) before the empty line, and the bytes after it.
struct Parsed {
    std::vector<std::string> lines;
    std::string body;
};

// The last head line ends exactly at the empty-line mark, so the loop runs while pos <= end. For
// "A\r\nB\r\n\r\nxy" the mark is at 4: "A" ends at 1, "B" starts at 3 and ends at 4, pos becomes 6
// and the loop stops, and the body starts at 8 with "xy".
Parsed split_response(const std::string &raw) {
    Parsed p;
    size_t end = raw.find("\r\n\r\n");
    // The fatal ASSERT macros need a function returning void, so this records the failure and the
    // check below returns an empty result. Callers should assert the line count before they index
    // lines.
    EXPECT_NE(end, std::string::npos) << raw;
    if (end == std::string::npos) {
        return p;
    }
    size_t pos = 0;
    while (pos <= end) {
        size_t eol = raw.find("\r\n", pos);
        p.lines.push_back(raw.substr(pos, eol - pos));
        pos = eol + 2;
    }
    p.body = raw.substr(end + 4);
    return p;
}

// ---------------------------------------------------------------- request line

TEST(HttpRequestParse, ParsesRequestLineHostAndDecodedUri) {
    Request r;
    EXPECT_EQ(r.parse("GET /a%20b?x=1 HTTP/1.1\r\nHost: h\r\n\r\n"), 0);
    EXPECT_EQ(r.req.status, HTTP_PARSE_COMPLETE);
    EXPECT_EQ(or_null(http_get_method(&r.req)), "GET");
    // Decoding must not affect how the request line is split: the space from "%20" stays inside
    // the URI and does not end it. The query string remains part of the URI.
    EXPECT_EQ(or_null(http_get_uri(&r.req)), "/a b?x=1");
    EXPECT_EQ(or_null(frameString(r.req.version)), "HTTP/1.1");
    EXPECT_EQ(or_null(http_get_host(&r.req)), "h");
    // No Content-Length: the length is what is left after the head, here nothing.
    EXPECT_EQ(http_get_content_length(&r.req), 0);
    // Stored as empty text, not left null, because the head was ended by its empty line. A head
    // that never reaches that line leaves the content null.
    EXPECT_EQ(or_null(http_get_raw_content(&r.req)), "");
    EXPECT_EQ(r.req.reserve, nullptr);
    // Without a Connection header the record says close, for HTTP/1.1 as well.
    EXPECT_EQ(r.req.connection.status, static_cast<uint32_t>(HTTP_CONNECT_CLOSE));
    EXPECT_EQ(r.req.range.hasrange, 0u);
}

TEST(HttpRequestParse, MethodIsNotCheckedAgainstAList) {
    Request r;
    // The tab separates method and URI just as a space does.
    EXPECT_EQ(r.parse("BREW\t/pot HTTP/1.0\r\n\r\n"), 0);
    EXPECT_EQ(or_null(http_get_method(&r.req)), "BREW");
    EXPECT_EQ(or_null(http_get_uri(&r.req)), "/pot");
    EXPECT_EQ(or_null(frameString(r.req.version)), "HTTP/1.0");
}

// The result has three values: -1 for an invalid request, 1 when more input is needed, with the
// status naming the part being read, and 0 for a complete one.
TEST(HttpRequestParse, RequestLineOutcomes) {
    struct Case {
        const char *name;
        std::string text;
        int32_t result;
        int32_t status;
    };
    // "GET " already ends the method, so the parser waits in the URI state. A CR as the last byte
    // keeps the version state, since its LF may come with the next call, but a CR followed by
    // another byte is invalid at once. A finished request line completes the request even with no
    // header or empty line behind it.
    const Case cases[] = {
        {"crlf before the line", "\r\nGET / HTTP/1.1\r\n\r\n", -1, HTTP_PARSE_INVALID},
        {"leading space", " GET / HTTP/1.1\r\n\r\n", -1, HTTP_PARSE_INVALID},
        {"empty input", "", -1, HTTP_PARSE_INVALID},
        {"cr without lf ends the line", "GET / HTTP/1.1\rX\n\r\n", -1, HTTP_PARSE_INVALID},
        {"method without end", "GET", 1, HTTP_PARSE_METHOD},
        {"empty uri", "GET ", 1, HTTP_PARSE_URI},
        {"uri reaching the end", "GET /abc", 1, HTTP_PARSE_URI},
        {"version without cr", "GET / HTTP/1.1", 1, HTTP_PARSE_VERSION},
        {"cr as the last byte", "GET / HTTP/1.1\r", 1, HTTP_PARSE_VERSION},
        {"request line only", "GET / HTTP/1.1\r\n", 0, HTTP_PARSE_COMPLETE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh record for each case, because an unfinished or invalid state would carry over
        // into the next one.
        Request r;
        EXPECT_EQ(r.parse(c.text), c.result);
        EXPECT_EQ(r.req.status, c.status);
    }
}

TEST(HttpRequestParse, ContinuesAcrossCallsFromTheStateReached) {
    Request r;
    // The two letters must be kept in the record: the next piece starts with "T", and the method
    // then reads "GET".
    EXPECT_EQ(r.parse("GE"), 1);
    EXPECT_EQ(r.req.status, HTTP_PARSE_METHOD);
    // One piece may cross several states. This one ends the method, holds the whole URI and leaves
    // "HT" as the start of the version, which the third piece finishes.
    EXPECT_EQ(r.parse("T /x HT"), 1);
    EXPECT_EQ(r.req.status, HTTP_PARSE_VERSION);
    EXPECT_EQ(or_null(http_get_method(&r.req)), "GET");
    EXPECT_EQ(or_null(http_get_uri(&r.req)), "/x");
    EXPECT_EQ(r.parse("TP/1.1\r\nHost: a\r\n\r\nbody"), 0);
    EXPECT_EQ(r.req.status, HTTP_PARSE_COMPLETE);
    EXPECT_EQ(or_null(frameString(r.req.version)), "HTTP/1.1");
    EXPECT_EQ(or_null(http_get_host(&r.req)), "a");
    // With no Content-Length the body is what follows the head in the piece that completes the
    // request.
    EXPECT_EQ(or_null(http_get_raw_content(&r.req)), "body");
    // A complete request takes nothing more.
    EXPECT_EQ(r.parse("Cookie: c\r\n\r\n"), 0);
    EXPECT_EQ(http_get_cookie(&r.req), nullptr);
}

TEST(HttpRequestParse, InvalidRequestStaysInvalid) {
    Request r;
    EXPECT_EQ(r.parse(" x"), -1);
    // Well-formed text does not revive the record, so a caller needs a newly initialised one for
    // the next request.
    EXPECT_EQ(r.parse("GET / HTTP/1.1\r\n\r\n"), -1);
    EXPECT_EQ(r.req.status, HTTP_PARSE_INVALID);
    EXPECT_EQ(http_get_method(&r.req), nullptr);
}

TEST(HttpRequestParse, UriIsCutAtADecodedNulAndKeepsATrailingPercent) {
    Request a;
    // "%00" decodes to a NUL, and the stored frame is cut there instead of keeping "b" behind the
    // terminator. Length and C string therefore agree: two characters and one NUL.
    EXPECT_EQ(a.parse("GET /a%00b HTTP/1.1\r\n\r\n"), 0);
    EXPECT_EQ(or_null(http_get_uri(&a.req)), "/a");
    EXPECT_EQ(frameLength(a.req.uri), 3);  // "/a" and its NUL
    Request b;
    // A percent sign with no two characters behind it cannot form a triple and is stored as it
    // stands.
    EXPECT_EQ(b.parse("GET /100% HTTP/1.1\r\n\r\n"), 0);
    EXPECT_EQ(or_null(http_get_uri(&b.req)), "/100%");
}

TEST(HttpRequestParse, NullArgumentsAreRefused) {
    // A bare record is needed here, because the wrapper's parse would always pass its own record
    // and a non-null text. It must be released by hand at the end.
    HttpReq req;
    http_init_request(&req);
    EXPECT_EQ(http_request_prase(nullptr, 5, &req), -1);
    // A refused call leaves the state as initialisation set it.
    EXPECT_EQ(req.status, HTTP_PARSE_NONE);
    EXPECT_EQ(http_request_prase("GET", 3, nullptr), -1);
    EXPECT_EQ(http_init_request(nullptr), -1);
    EXPECT_EQ(http_uninit_request(nullptr), -1);
    EXPECT_EQ(http_get_uri(nullptr), nullptr);
    EXPECT_EQ(http_get_content_length(nullptr), -1);
    EXPECT_EQ(http_get_content(nullptr, nullptr, 0, 0, 4), -1);
    http_uninit_request(&req);
}

// ---------------------------------------------------------------- header lines

TEST(HttpRequestParse, HeaderNamesMatchCaseSensitivelyWithTheirColon) {
    struct Case {
        const char *line;
        const char *host;
    };
    // Name and colon are matched as one piece, so "Host :h" and "Hostname: x" are both passed
    // over. Blanks and tabs before the value are dropped but trailing ones are kept: " \t h " is
    // stored as "h ". An empty value is stored as "" and not left null.
    const Case cases[] = {
        {"host: h", "<null>"}, {"Host:h", "h"},
        {"Host :h", "<null>"}, {"Hostname: x", "<null>"},
        {"HOST: h", "<null>"}, {"Host: \t h ", "h "},
        {"Host:", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        Request r;
        EXPECT_EQ(r.parse(std::string("GET / HTTP/1.1\r\n") + c.line + "\r\n\r\n"), 0);
        EXPECT_EQ(or_null(http_get_host(&r.req)), c.host);
    }
}

TEST(HttpRequestParse, StoresEveryTextHeaderAndSkipsUnknownLines) {
    Request r;
    // The unknown line stands first, so the checks below also show that skipping it does not stop
    // the headers after it from being stored.
    EXPECT_EQ(r.parse("GET / HTTP/1.1\r\n"
                      "X-Unknown: 1\r\n"
                      "User-Agent: ua/1\r\n"
                      "Accept: text/html, */*\r\n"
                      "Accept-Charset: utf-8\r\n"
                      "Accept-Language: en\r\n"
                      "Accept-Encoding: gzip\r\n"
                      "Referer: http://r/\r\n"
                      "Cookie: sid=1; a=2\r\n"
                      "Content-Type: text/plain\r\n"
                      "Transfer-Encoding: chunked\r\n"
                      "Host: box:8080\r\n"
                      "\r\n"),
              0);
    EXPECT_EQ(or_null(frameString(r.req.useragent)), "ua/1");
    EXPECT_EQ(or_null(http_get_accept(&r.req)), "text/html, */*");
    EXPECT_EQ(or_null(frameString(r.req.acceptcharset)), "utf-8");
    EXPECT_EQ(or_null(frameString(r.req.acceptlanguage)), "en");
    EXPECT_EQ(or_null(frameString(r.req.acceptendocing)), "gzip");
    EXPECT_EQ(or_null(frameString(r.req.referer)), "http://r/");
    EXPECT_EQ(or_null(http_get_cookie(&r.req)), "sid=1; a=2");
    EXPECT_EQ(or_null(http_get_content_type(&r.req)), "text/plain");
    EXPECT_EQ(or_null(http_get_host(&r.req)), "box:8080");
    // The Transfer-Encoding line in the request leaves this flag at zero.
    EXPECT_EQ(r.req.content.ischunkedencode, 0u);
}

TEST(HttpRequestParse, RepeatedHeaderIsStoredBehindTheFirstValue) {
    Request r;
    EXPECT_EQ(r.parse("GET / HTTP/1.1\r\nHost: a\r\nHost: bb\r\n\r\n"), 0);
    EXPECT_EQ(or_null(http_get_host(&r.req)), "a");
    // Each value is appended with its own NUL: two bytes for "a" and three for "bb". Reading the
    // frame as a C string therefore gives the first value. The length 5 is spelled out because the
    // literal would otherwise end at its first NUL.
    EXPECT_EQ(frame_bytes(r.req.host), std::string("a\0bb\0", 5));
}

TEST(HttpRequestParse, ConnectionIsCloseOnlyForTheExactWordClose) {
    struct Case {
        const char *header;
        uint32_t status;
    };
    // The first word of the value decides, and blanks end a word, so "close x" still closes while
    // "closed" and "close,te" do not. Case counts too. An empty value means keep-alive, although a
    // missing header means close.
    const Case cases[] = {
        {"", HTTP_CONNECT_CLOSE},
        {"Connection: close\r\n", HTTP_CONNECT_CLOSE},
        {"Connection:  close  \r\n", HTTP_CONNECT_CLOSE},
        {"Connection: close x\r\n", HTTP_CONNECT_CLOSE},
        {"Connection: keep-alive\r\n", HTTP_KEEP_ALIVE},
        {"Connection: Close\r\n", HTTP_KEEP_ALIVE},
        {"Connection: closed\r\n", HTTP_KEEP_ALIVE},
        {"Connection: close,te\r\n", HTTP_KEEP_ALIVE},
        {"Connection:\r\n", HTTP_KEEP_ALIVE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.header);
        Request r;
        // Each case brings its own CR LF, so the empty one leaves just the empty line that ends
        // the head.
        EXPECT_EQ(r.parse(std::string("GET / HTTP/1.1\r\n") + c.header + "\r\n"), 0);
        EXPECT_EQ(r.req.connection.status, c.status);
    }
}

TEST(HttpRequestParse, KeepAliveGivesTheDecimalDuration) {
    struct Case {
        const char *value;
        uint32_t duration;
    };
    // Leading blanks are skipped and reading stops at the first non-digit, so "  45s" gives 45.
    // "timeout=5" starts with a letter and gives 0, the same as an empty value.
    const Case cases[] = {{"300", 300}, {"  45s", 45}, {"timeout=5", 0}, {"", 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        Request r;
        EXPECT_EQ(r.parse(std::string("GET / HTTP/1.1\r\nKeep-Alive: ") + c.value + "\r\n\r\n"), 0);
        EXPECT_EQ(r.req.connection.duration, c.duration);
    }
}

TEST(HttpRequestParse, ReadsTheFirstRangeOfTheRangeHeader) {
    struct Case {
        const char *header;
        uint32_t hasrange;
        const char *unit;
        // Negative for a suffix range: "bytes=-500", the last 500 bytes, gives a start of -500 and
        // a stop of 0.
        int64_t start;
        int64_t stop;
    };
    // An open end such as "100-" leaves stop at 0. The value 8589934592 is 2 to the power 33, so
    // both bounds need 64 bits. "Range: bytes" without "=" still sets hasrange but stores no unit,
    // so a set hasrange does not promise a unit.
    const Case cases[] = {
        {"Range: bytes=0-99\r\n", 1, "bytes", 0, 99},
        {"Range: bytes=100-\r\n", 1, "bytes", 100, 0},
        {"Range: bytes=-500\r\n", 1, "bytes", -500, 0},
        {"Range: bytes=0-99,200-299\r\n", 1, "bytes", 0, 99},
        {"Range: bytes=8589934592-8589934600\r\n", 1, "bytes", 8589934592LL, 8589934600LL},
        {"Range: bytes\r\n", 1, "<null>", 0, 0},
        {"", 0, "<null>", 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.header);
        Request r;
        EXPECT_EQ(r.parse(std::string("GET / HTTP/1.1\r\n") + c.header + "\r\n"), 0);
        EXPECT_EQ(r.req.range.hasrange, c.hasrange);
        EXPECT_EQ(or_null(frameString(r.req.range.unit)), c.unit);
        EXPECT_EQ(r.req.range.start, c.start);
        EXPECT_EQ(r.req.range.stop, c.stop);
    }
}

TEST(HttpRequestParse, MalformedOrUnfinishedHeadersStillCompleteTheRequest) {
    struct Case {
        const char *name;
        std::string headers;
        const char *host;
    };
    const Case cases[] = {
        // The line with a bare CR is not stored and ends header parsing.
        {"cr without lf", "Host: a\rX\r\nCookie: c\r\n\r\n", "<null>"},
        {"no empty line", "Host: a\r\n", "a"},
        {"cr as the last byte", "Host: a\r", "<null>"},
        {"line without cr", "Host: a", "<null>"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Request r;
        // Once the request line is in, the parse reports complete even if the headers break off.
        // Since a complete request takes no more input, headers have to arrive in the same call
        // that ends the request line.
        EXPECT_EQ(r.parse("GET / HTTP/1.1\r\n" + c.headers), 0);
        EXPECT_EQ(r.req.status, HTTP_PARSE_COMPLETE);
        EXPECT_EQ(or_null(http_get_host(&r.req)), c.host);
        EXPECT_EQ(http_get_cookie(&r.req), nullptr);
        // The parser never got to the empty line, so no body is stored and the length stays at -1
        // for unknown. A properly ended head without a body gives "" and 0 instead.
        EXPECT_EQ(http_get_raw_content(&r.req), nullptr);
        EXPECT_EQ(http_get_content_length(&r.req), -1);
    }
}

// ---------------------------------------------------------------- body

TEST(HttpRequestParse, BodyFollowsContentLength) {
    struct Case {
        const char *name;
        std::string rest;  // after the request line
        int64_t length;
        const char *content;
    };
    // A declared body is stored when all of it is there: 4 bytes of 10 leave the content null, and
    // surplus bytes are cut off. The length passes through 32 bits: 4294967298 is 2^32 + 2 and
    // becomes 2, while 4294967295 becomes -1, which means unknown, so the rest of the input is
    // taken and the length is 3.
    const Case cases[] = {
        {"short body", "Content-Length: 10\r\n\r\nabcd", 10, "<null>"},
        {"exact body", "Content-Length: 4\r\n\r\nabcd", 4, "abcd"},
        {"longer input is cut", "Content-Length: 4\r\n\r\nabcdEXTRA", 4, "abcd"},
        {"no length takes the rest", "\r\nxyz", 3, "xyz"},
        {"zero length", "Content-Length: 0\r\n\r\nxyz", 0, ""},
        {"negative length", "Content-Length: -5\r\n\r\nxyz", -5, "<null>"},
        {"32-bit conversion", "Content-Length: 4294967298\r\n\r\nxyz", 2, "xy"},
        {"all ones is unknown", "Content-Length: 4294967295\r\n\r\nxyz", 3, "xyz"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Request r;
        EXPECT_EQ(r.parse("POST /f HTTP/1.1\r\n" + c.rest), 0);
        EXPECT_EQ(r.req.status, HTTP_PARSE_COMPLETE);
        EXPECT_EQ(http_get_content_length(&r.req), c.length);
        EXPECT_EQ(or_null(http_get_raw_content(&r.req)), c.content);
        // Neither the four bytes of the short body nor the surplus "EXTRA" are put aside here.
        EXPECT_EQ(r.req.reserve, nullptr);
    }
}

TEST(HttpRequestParse, ContentIsTakenOutPieceByPiece) {
    Request r;
    EXPECT_EQ(r.parse("POST / HTTP/1.1\r\nContent-Length: 11\r\n\r\nhello world"), 0);
    char buf[32] = {};
    // Bytes taken out leave the record, which is why the same call further down yields " world"
    // and then 0.
    EXPECT_EQ(http_get_content(&r.req, buf, sizeof(buf), 0, 5), 5);
    EXPECT_EQ(std::string(buf, 5), "hello");
    EXPECT_EQ(or_null(http_get_raw_content(&r.req)), " world");
    // Clearing the buffer puts a NUL behind whatever is copied next, so the string built without a
    // length ends after the six bytes.
    memset(buf, 0, sizeof(buf));
    EXPECT_EQ(http_get_content(&r.req, buf, sizeof(buf), 0, 100), 6);
    EXPECT_EQ(std::string(buf), " world");
    EXPECT_EQ(http_get_content(&r.req, buf, sizeof(buf), 0, 100), 0);

    Request none;
    EXPECT_EQ(none.parse("GET / HTTP/1.1\r\nContent-Length: 9\r\n\r\n"), 0);
    // Nine bytes were announced but none arrived. That counts as nothing to take, not as an error.
    EXPECT_EQ(http_get_content(&none.req, buf, sizeof(buf), 0, 9), 0);
}

TEST(HttpRequestParse, BodyMayHoldNulBytes) {
    Request r;
    // The explicit length keeps the NUL and the "b" behind it. The parser has to count the body by
    // Content-Length, as reading it as a C string would give one byte.
    std::string body("a\0b", 3);
    EXPECT_EQ(r.parse("POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\n" + body), 0);
    char buf[8] = {};
    EXPECT_EQ(http_get_content(&r.req, buf, sizeof(buf), 0, 8), 3);
    EXPECT_EQ(std::string(buf, 3), body);
}

// Every prefix of a request and random byte soup must end in a defined state without any
// access outside the input (the sanitizer build checks the accesses).
TEST(HttpRequestParse, AnyInputEndsInADefinedState) {
    // Ties the result code to the status: each final state has one code, and the three unfinished
    // states share 1. The default branch also catches a record still in its initial state, so even
    // empty input has to move it on.
    auto check = [](const std::string &text) {
        Request r;
        int32_t res = r.parse(text);
        switch (r.req.status) {
            case HTTP_PARSE_INVALID:
                EXPECT_EQ(res, -1) << text;
                break;
            case HTTP_PARSE_COMPLETE:
                EXPECT_EQ(res, 0) << text;
                break;
            case HTTP_PARSE_METHOD:
            case HTTP_PARSE_URI:
            case HTTP_PARSE_VERSION:
                EXPECT_EQ(res, 1) << text;
                break;
            default:
                ADD_FAILURE() << "status " << r.req.status << " for " << text;
        }
    };
    // Holds an escape, a range, a length and a body, so the prefixes break off inside each of
    // them.
    const std::string full =
        "POST /p%41th?a=1 HTTP/1.1\r\nHost: h\r\nRange: bytes=1-2\r\nContent-Length: 3\r\n"
        "Connection: close\r\n\r\nabc";
    // Runs from the empty prefix up to and including the whole text.
    for (size_t n = 0; n <= full.size(); ++n) {
        check(full.substr(0, n));
    }
    // The fixed seed repeats the same inputs from run to run. The engine's sequence is set by the
    // C++ standard, but the distributions may map it differently in another standard library.
    std::mt19937 rng(12345);
    const char alphabet[] = "GET /%4a\r\n :Hh0-=Range:bytes=Content-Length:\t";
    // sizeof counts the closing NUL, so the last real character has the index sizeof - 2, and the
    // soup never contains a NUL.
    std::uniform_int_distribution<size_t> pick(0, sizeof(alphabet) - 2);
    std::uniform_int_distribution<size_t> length(0, 80);
    for (int i = 0; i < 3000; ++i) {
        std::string text;
        size_t n = length(rng);
        for (size_t k = 0; k < n; ++k) {
            text.push_back(alphabet[pick(rng)]);
        }
        check(text);
    }
}

// ---------------------------------------------------------------- response

TEST(HttpResponseBuild, OkWithDefaultTypeCarriesLengthDateServerAndBody) {
    Response r;
    ASSERT_EQ(http_set_status(200, nullptr, &r.rsp), 0);
    ASSERT_EQ(http_set_content("hello", 5, &r.rsp), 0);
    // Taken on both sides of the build, so a second that ticks over in between still matches one
    // of the times tried below.
    time_t before = time(nullptr);
    // A value the builder is not expected to return, so the later check proves that it was
    // overwritten.
    int32_t result = -9;
    std::string raw = r.build(&result);
    time_t after = time(nullptr);
    EXPECT_EQ(result, 0);
    Parsed p = split_response(raw);
    // The fixed head has six lines in a set order. This must be fatal, because the lines are
    // indexed right after it.
    ASSERT_EQ(p.lines.size(), 6u) << raw;
    EXPECT_EQ(p.lines[0], "HTTP/1.1 200 OK");
    EXPECT_EQ(p.lines[1], "Accept-Ranges: bytes");
    // No type was set, so the builder fills in its default.
    EXPECT_EQ(p.lines[2], "Content-Type: text/plain");
    EXPECT_EQ(p.lines[3], "Content-Length: 5");
    EXPECT_EQ(p.lines[5], "Server: RT/1.0");
    EXPECT_EQ(p.body, "hello");
    // The date is the current time in the HTTP form.
    ASSERT_EQ(p.lines[4].rfind("Date: ", 0), 0u);
    std::string date = p.lines[4].substr(6);
    EXPECT_TRUE(std::regex_match(date, std::regex("[A-Z][a-z]{2}, [0-9]{2} [A-Z][a-z]{2} [0-9]{4} "
                                                  "[0-9]{2}:[0-9]{2}:[0-9]{2} GMT")))
        << date;
    bool current = false;
    for (time_t t = before; t <= after; ++t) {
        char buf[64];
        convert_time_to_string(t, buf, sizeof(buf));
        current = current || date == buf;
    }
    EXPECT_TRUE(current) << date;
}

TEST(HttpResponseBuild, RedirectCarriesLocationBetweenLengthAndDate) {
    Response r;
    http_set_status(301, "Moved Permanently", &r.rsp);
    ASSERT_EQ(http_set_location("/new", &r.rsp), 0);
    http_set_content_type("text/html", &r.rsp);
    int32_t result = -9;
    Parsed p = split_response(r.build(&result));
    EXPECT_EQ(result, 0);
    // Location adds a seventh line and moves Date and Server down by one. Content-Length is sent
    // as 0 although no content was set.
    ASSERT_EQ(p.lines.size(), 7u);
    EXPECT_EQ(p.lines[0], "HTTP/1.1 301 Moved Permanently");
    EXPECT_EQ(p.lines[1], "Accept-Ranges: bytes");
    EXPECT_EQ(p.lines[2], "Content-Type: text/html");
    EXPECT_EQ(p.lines[3], "Content-Length: 0");
    EXPECT_EQ(p.lines[4], "Location: /new");
    EXPECT_EQ(p.lines[5].rfind("Date: ", 0), 0u);
    EXPECT_EQ(p.lines[6], "Server: RT/1.0");
    EXPECT_EQ(p.body, "");
}

TEST(HttpResponseBuild, RedirectWithoutLocationStopsAfterTheStatusLine) {
    Response r;
    http_set_status(302, nullptr, &r.rsp);
    int32_t result = 0;
    // The status line is written before the missing location is noticed, so the frame is not empty
    // after a failure. A caller has to check the result before using the frame.
    EXPECT_EQ(r.build(&result), "HTTP/1.1 302 Found\r\n");
    EXPECT_EQ(result, -1);
    // 399 is still a redirect, 400 is not.
    http_set_status(399, "X", &r.rsp);
    EXPECT_EQ(r.build(&result), "HTTP/1.1 399 X\r\n");
    EXPECT_EQ(result, -1);
    http_set_status(400, nullptr, &r.rsp);
    r.build(&result);
    EXPECT_EQ(result, 0);
}

TEST(HttpResponseBuild, ChunkedBodyAnnouncesTransferEncodingAndSendsNoBody) {
    Response r;
    http_set_status(200, nullptr, &r.rsp);
    http_set_content("abc", 3, &r.rsp);
    // Set directly on the record. The announcement takes the place of the Content-Length line, so
    // the count stays at six, and the three stored bytes are left out of the frame.
    r.rsp.content.ischunkedencode = 1;
    Parsed p = split_response(r.build());
    ASSERT_EQ(p.lines.size(), 6u);
    EXPECT_EQ(p.lines[3], "Transfer-Encoding: chunked");
    EXPECT_EQ(p.body, "");
}

TEST(HttpResponseBuild, LengthWithoutBodySendsOnlyTheHead) {
    Response r;
    http_set_status(206, nullptr, &r.rsp);
    // Announces a length with no content behind it. A receiver will expect 100000 bytes after this
    // head, so the caller has to send them itself.
    http_set_content_length(100000, &r.rsp);
    Parsed p = split_response(r.build());
    ASSERT_EQ(p.lines.size(), 6u);
    EXPECT_EQ(p.lines[0], "HTTP/1.1 206 Partial Content");
    EXPECT_EQ(p.lines[3], "Content-Length: 100000");
    EXPECT_EQ(p.body, "");
}

TEST(HttpResponseBuild, SetContentReplacesTheBody) {
    Response r;
    http_set_status(200, nullptr, &r.rsp);
    http_set_content("abcdef", 6, &r.rsp);
    // Replaces both the bytes and the length. Appending would have given 8 instead of 2.
    http_set_content("xy", 2, &r.rsp);
    Parsed p = split_response(r.build());
    EXPECT_EQ(p.lines[3], "Content-Length: 2");
    EXPECT_EQ(p.body, "xy");
    EXPECT_EQ(http_set_content(nullptr, 2, &r.rsp), -1);
    EXPECT_EQ(http_set_content("x", -1, &r.rsp), -1);
}

TEST(HttpResponseBuild, AppendsBehindWhatTheFrameHolds) {
    Response r;
    http_set_status(204, nullptr, &r.rsp);
    FRAME_PTR f = nullptr;
    // Gives the builder a frame that already holds text, which has to stay in front of the status
    // line.
    appendString(&f, "prefix|");
    ASSERT_EQ(http_construct_respone_frame(&r.rsp, &f), 0);
    EXPECT_EQ(frame_bytes(f).rfind("prefix|HTTP/1.1 204 No Content\r\n", 0), 0u);
    deleteFrame(&f);
    EXPECT_EQ(http_construct_respone_frame(nullptr, &f), -1);
    EXPECT_EQ(http_construct_respone_frame(&r.rsp, nullptr), -1);
}

TEST(HttpResponseBuild, CookiesThenHeadersInTheOrderAdded) {
    Response r;
    http_set_status(200, nullptr, &r.rsp);
    // Header and cookie calls alternate here, but the output groups the cookies ahead of the
    // headers and keeps the order of adding within each group.
    ASSERT_EQ(http_add_header("Connection", 10, "close", 5, &r.rsp), 0);
    ASSERT_EQ(http_set_cookie("sid", "42", "Thu, 01 Jan 2037", "/", "box", 1, &r.rsp), 0);
    ASSERT_EQ(http_add_header("Pragma", 6, "no-cache", 8, &r.rsp), 0);
    ASSERT_EQ(http_set_cookie("lang", "en", nullptr, nullptr, nullptr, 0, &r.rsp), 0);
    Parsed p = split_response(r.build());
    ASSERT_EQ(p.lines.size(), 10u);
    EXPECT_EQ(p.lines[6], "Set-cookie: sid=42;path=/;");
    // A null path still produces the attribute, with an empty value.
    EXPECT_EQ(p.lines[7], "Set-cookie: lang=en;path=;");
    EXPECT_EQ(p.lines[8], "Connection: close");
    EXPECT_EQ(p.lines[9], "Pragma: no-cache");
}

TEST(HttpResponseBuild, HeaderUsesTheGivenLengths) {
    Response r;
    http_set_status(200, nullptr, &r.rsp);
    // The lengths decide and not the terminators: 7 bytes of "Expires-not" give "Expires", and 1
    // byte of the value gives "0".
    ASSERT_EQ(http_add_header("Expires-not", 7, "0 and more", 1, &r.rsp), 0);
    // A zero length is a valid empty value, and the space after the colon is still written.
    // Negative lengths are refused.
    ASSERT_EQ(http_add_header("X-Empty", 7, "", 0, &r.rsp), 0);
    Parsed p = split_response(r.build());
    ASSERT_EQ(p.lines.size(), 8u);
    EXPECT_EQ(p.lines[6], "Expires: 0");
    EXPECT_EQ(p.lines[7], "X-Empty: ");
    EXPECT_EQ(http_add_header("X", -1, "v", 1, &r.rsp), -1);
    EXPECT_EQ(http_add_header(nullptr, 1, "v", 1, &r.rsp), -1);
}

TEST(HttpResponseBuild, SeventeenthHeaderAndCookieAreRefusedAndNotSent) {
    Response r;
    http_set_status(200, nullptr, &r.rsp);
    // Fills both tables to their limit of 16. They are counted separately, so 16 headers leave
    // room for 16 cookies.
    for (int i = 0; i < 16; ++i) {
        std::string name = "H" + std::to_string(i);
        ASSERT_EQ(http_add_header(name.c_str(), static_cast<int32_t>(name.size()), "v", 1, &r.rsp),
                  0);
        ASSERT_EQ(http_set_cookie(("c" + std::to_string(i)).c_str(), "v", nullptr, "/", nullptr, 0,
                                  &r.rsp),
                  0);
    }
    // A full table has its own code, -2, apart from the -1 for bad arguments, and leaves the count
    // and the stored entries as they were.
    EXPECT_EQ(http_add_header("H16", 3, "v", 1, &r.rsp), -2);
    EXPECT_EQ(http_set_cookie("c16", "v", nullptr, "/", nullptr, 0, &r.rsp), -2);
    EXPECT_EQ(r.rsp.hdrcnt, 16u);
    EXPECT_EQ(r.rsp.cookienum, 16u);
    std::string raw = r.build();
    EXPECT_NE(raw.find("H15: v\r\n"), std::string::npos);
    EXPECT_NE(raw.find("Set-cookie: c15=v;path=/;\r\n"), std::string::npos);
    EXPECT_EQ(raw.find("H16"), std::string::npos);
    EXPECT_EQ(raw.find("c16"), std::string::npos);
    // Six fixed lines, 16 cookies and 16 headers make 38.
    EXPECT_EQ(split_response(raw).lines.size(), 6u + 32u);
}

// Texts from the request (a decoded URI in Refresh or Location) must not add header lines.
TEST(HttpResponseBuild, TextsHoldingLineBreaksAreRefused) {
    Response r;
    http_set_status(301, nullptr, &r.rsp);
    // Valid values are set before the loop, so the final build can show that a refused call keeps
    // the earlier value instead of clearing it.
    ASSERT_EQ(http_set_location("/old", &r.rsp), 0);
    ASSERT_EQ(http_set_content_type("text/html", &r.rsp), 0);
    // CR LF, a lone LF and a lone CR are each enough for a refusal, in names as well as in values.
    const char *bad[] = {"a\r\nSet-Cookie: x=1", "a\nX-Injected: 1", "a\rX-Injected: 1"};
    for (const char *b : bad) {
        SCOPED_TRACE(b);
        int32_t n = static_cast<int32_t>(strlen(b));
        EXPECT_EQ(http_add_header("Refresh", 7, b, n, &r.rsp), HTTP_ERR_LINE_BREAK);
        EXPECT_EQ(http_add_header(b, n, "v", 1, &r.rsp), HTTP_ERR_LINE_BREAK);
        EXPECT_EQ(http_set_location(b, &r.rsp), HTTP_ERR_LINE_BREAK);
        EXPECT_EQ(http_set_cookie("n", b, nullptr, "/", nullptr, 0, &r.rsp), HTTP_ERR_LINE_BREAK);
        EXPECT_EQ(http_set_cookie(b, "v", nullptr, "/", nullptr, 0, &r.rsp), HTTP_ERR_LINE_BREAK);
        EXPECT_EQ(http_set_cookie("n", "v", nullptr, b, nullptr, 0, &r.rsp), HTTP_ERR_LINE_BREAK);
        EXPECT_EQ(http_set_content_type(b, &r.rsp), HTTP_ERR_LINE_BREAK);
        // The status is kept, with the table phrase instead of the refused reason.
        EXPECT_EQ(http_set_status(301, b, &r.rsp), HTTP_ERR_LINE_BREAK);
    }
    EXPECT_EQ(r.rsp.hdrcnt, 0u);
    EXPECT_EQ(r.rsp.cookienum, 0u);
    Parsed p = split_response(r.build());
    // Seven lines are a plain redirect with nothing added. The counts above show that no refused
    // header or cookie took up a slot.
    ASSERT_EQ(p.lines.size(), 7u);
    EXPECT_EQ(p.lines[0], "HTTP/1.1 301 Moved Permanently");
    EXPECT_EQ(p.lines[2], "Content-Type: text/html");
    EXPECT_EQ(p.lines[4], "Location: /old");
}

TEST(HttpResponseBuild, StatusReasonComesFromTheCallerOrTheTable) {
    Response r;
    http_set_status(404, nullptr, &r.rsp);
    EXPECT_EQ(split_response(r.build()).lines[0], "HTTP/1.1 404 Not Found");
    http_set_status(403, "Forbidden", &r.rsp);
    EXPECT_EQ(split_response(r.build()).lines[0], "HTTP/1.1 403 Forbidden");
    // A caller's reason wins over the table, which has "OK" for 200.
    http_set_status(200, "Fine", &r.rsp);
    EXPECT_EQ(split_response(r.build()).lines[0], "HTTP/1.1 200 Fine");
    // A code outside the table without a reason goes out with an empty phrase.
    http_set_status(299, nullptr, &r.rsp);
    // The reason "Fine" from the call before does not carry over, and the space after the code is
    // kept before the line end.
    EXPECT_EQ(split_response(r.build()).lines[0], "HTTP/1.1 299 ");
    EXPECT_EQ(http_set_status(200, nullptr, nullptr), -1);
}

TEST(HttpResponseBuild, ReasonPhraseTable) {
    struct Case {
        uint32_t code;
        const char *phrase;
    };
    // Codes outside the table return null, both in gaps such as 306 and 418 and beyond the ends at
    // 0 and 506. The phrases are compared to the letter, including "Time-out".
    const Case cases[] = {
        {100, "Continue"},
        {101, "Switching Protocols"},
        {203, "Non-Authoritative Information"},
        {206, "Partial Content"},
        {305, "Use Proxy"},
        {307, "Temporary Redirect"},
        {408, "Request Time-out"},
        {414, "Request-URI Too Large"},
        {416, "Requested range not satisfiable"},
        {417, "Expectation Failed"},
        {504, "Gateway Time-out"},
        {505, "HTTP Version not supported"},
        {0, nullptr},
        {306, nullptr},
        {418, nullptr},
        {506, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(or_null(http_get_state_line(c.code)), or_null(c.phrase));
    }
}

TEST(HttpResponseBuild, UninitReleasesAndZeroesTheRecord) {
    // A bare record, since it must still be readable after its release, which the wrapper does
    // only in its destructor.
    HttpRsp rsp;
    http_init_respone(&rsp);
    http_set_status(301, nullptr, &rsp);
    http_set_content_type("text/html", &rsp);
    http_set_content("body", 4, &rsp);
    http_set_location("/x", &rsp);
    http_add_header("A", 1, "b", 1, &rsp);
    http_set_cookie("c", "d", nullptr, "/", nullptr, 0, &rsp);
    EXPECT_EQ(http_uninit_respone(&rsp), 0);
    HttpRsp zero;
    memset(&zero, 0, sizeof(zero));
    // memcmp compares padding bytes too, so the record has to be zeroed as a whole and not field
    // by field.
    EXPECT_EQ(memcmp(&rsp, &zero, sizeof(rsp)), 0);
    EXPECT_EQ(http_uninit_respone(nullptr), -1);
    EXPECT_EQ(http_init_respone(nullptr), -1);
}

// ---------------------------------------------------------------- text helpers

TEST(UrlDecode, DecodesPercentTriplesAndKeepsTheLastTwoBytes) {
    struct Case {
        const char *in;
        std::string out;
    };
    // A triple needs two characters after the percent sign, so "%41%4" gives "A%4". A plus sign is
    // not turned into a space. The results for bad digits fit a digit value of -1: "zz" gives -16
    // - 1 = -17, the byte 0xEF, and "g1" gives -16 + 1 = -15, the byte 0xF1.
    const Case cases[] = {
        {"a%4", "a%4"},
        {"%41%42", "AB"},
        {"100%", "100%"},
        {"%41%4", "A%4"},
        {"%7e%7E", "~~"},
        {"a+b", "a+b"},
        {"%", "%"},
        {"%4", "%4"},
        {"", ""},
        {"%zz1",
         "\xEF"
         "1"},
        {"%g1x", "\xF1x"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.in);
        // Decoding works in place and returns the pointer it was given, so it needs a writable
        // copy. The text can only shrink, as three bytes become one.
        std::string buf(c.in);
        buf.push_back('\0');
        EXPECT_EQ(urldecode(&buf[0]), &buf[0]);
        EXPECT_EQ(std::string(buf.c_str()), c.out);
    }
    EXPECT_EQ(urldecode(nullptr), nullptr);
}

TEST(StrNCaseStr, FindsWithoutRegardToCase) {
    const char *s = "Hello World";
    EXPECT_EQ(strncasestr(s, "WORLD"), s + 6);
    // The blank is matched like any other character, so a match may span two words.
    EXPECT_EQ(strncasestr(s, "o w"), s + 4);
    EXPECT_EQ(strncasestr(s, ""), s);
    const char *t = "aab";
    // After "a" matches at index 0 and the next character fails, the search must resume at index
    // 1. Going on from the failed character would miss this match.
    EXPECT_EQ(strncasestr(t, "AB"), t + 1);
    EXPECT_EQ(strncasestr("abc", "abcd"), nullptr);
    EXPECT_EQ(strncasestr("abc", "x"), nullptr);
    EXPECT_EQ(strncasestr(nullptr, "x"), nullptr);
    EXPECT_EQ(strncasestr("x", nullptr), nullptr);
}

// A lookup of one variable: text, name, buffer size, expected result and value.
struct VariableCase {
    const char *text;
    const char *name;
    // Passed on as the buffer size, so it must not exceed the 32 bytes that check_variables
    // provides.
    int32_t size;
    int32_t result;
    const char *value;
};

// The URL and cookie lookups have the same signature, so one loop serves both tables. The array
// size N is deduced from the argument.
template <size_t N>
void check_variables(int32_t (*get)(const char *, const char *, char *, int32_t),
                     const VariableCase (&cases)[N]) {
    for (const VariableCase &c : cases) {
        SCOPED_TRACE(std::string(c.text) + " " + c.name);
        char buf[32];
        // Zeroed for each case, so a failed lookup that writes nothing compares equal to "".
        memset(buf, 0, sizeof(buf));
        EXPECT_EQ(get(c.text, c.name, buf, c.size), c.result);
        EXPECT_EQ(std::string(buf), c.value);
    }
}

TEST(HttpUrlVariable, GetsTheValueOfAVariableStandingAtAStart) {
    // A name counts at the start of the text or right after "?" or "&", and "=" must follow it. So
    // "mid=1" and "/id=1" do not match "id", and "idx=1" is passed over. Case is ignored. A value
    // that does not fit is cut and still reported as found: size 3 leaves "12" and the NUL.
    const VariableCase cases[] = {
        {"/x?mid=1&id=2", "id", 32, 0, "2"},
        {"/x?idx=1&id=3", "id", 32, 0, "3"},
        {"/x?ID=7", "id", 32, 0, "7"},
        {"id=5&a=1", "id", 32, 0, "5"},
        {"/x?a=1&b=", "b", 32, 0, ""},
        {"/x?output=json&callback=cb", "output", 32, 0, "json"},
        {"/x?reqinfo=12345", "reqinfo", 3, 0, "12"},
        {"/x?mid=1", "id", 32, -1, ""},
        {"/x?id", "id", 32, -1, ""},
        {"/id=1", "id", 32, -1, ""},
        {"/x?a=1", "", 32, -1, ""},
    };
    check_variables(http_get_url_variable, cases);
    // One byte has room for the NUL alone, so the value is cut to nothing and the result is still
    // 0. A size of 0 cannot even hold the NUL and is refused.
    char one[1] = {'x'};
    EXPECT_EQ(http_get_url_variable("?a=1", "a", one, 1), 0);
    EXPECT_EQ(one[0], '\0');
    EXPECT_EQ(http_get_url_variable("?a=1", "a", one, 0), -1);
    EXPECT_EQ(http_get_url_variable(nullptr, "a", one, 1), -1);
}

TEST(HttpUrlVariable, SetReplacesInPlaceOrAppends) {
    struct Case {
        const char *text;
        const char *name;
        const char *value;
        int32_t size;
        int32_t result;
        const char *after;
    };
    // "mid" is not taken for "id", so "id=5" is appended, and the closing "&" already there is not
    // doubled. "/x?id=12" has 8 characters and fits into 9 bytes with its NUL; one more digit
    // fails and leaves the text unchanged.
    const Case cases[] = {
        {"/x?a=1&b=2", "a", "333", 64, 0, "/x?a=333&b=2"},
        {"/x?a=111&b=2", "a", "", 64, 0, "/x?a=&b=2"},
        {"/x?a=1&b=2", "b", "xyz", 64, 0, "/x?a=1&b=xyz"},
        {"/x?mid=1&", "id", "5", 64, 0, "/x?mid=1&id=5"},
        // The result and its NUL must fit: 13 bytes in a 13-byte buffer.
        {"/x?a=1&b=2", "a", "123", 13, 0, "/x?a=123&b=2"},
        {"/x?a=1&b=2", "a", "1234", 13, -1, "/x?a=1&b=2"},
        {"/x?", "id", "12", 9, 0, "/x?id=12"},
        {"/x?", "id", "123", 9, -1, "/x?"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.text) + " " + c.name + "=" + c.value);
        // Eight guard bytes follow the size that the function is told about.
        std::vector<char> buf(static_cast<size_t>(c.size) + 8, '#');
        memcpy(buf.data(), c.text, strlen(c.text) + 1);
        EXPECT_EQ(http_set_url_variable(c.name, c.value, buf.data(), c.size), c.result);
        EXPECT_EQ(std::string(buf.data()), c.after);
        // Nothing is written past the given size.
        for (size_t i = static_cast<size_t>(c.size); i < buf.size(); ++i) {
            EXPECT_EQ(buf[i], '#');
        }
    }
    // Four bytes without a NUL: the function has to look for the end within the given size and
    // refuse the text when there is none.
    char unterminated[4] = {'a', '=', '1', '2'};
    EXPECT_EQ(http_set_url_variable("a", "9", unterminated, 4), -1);
    EXPECT_EQ(unterminated[2], '1');
}

TEST(HttpCookieVariable, FirstNameFollowedByEqualsWins) {
    // Unlike the URL lookup, a name need not stand at a start: "xsid=1" answers for "sid" because
    // "=" follows it, while "sidx=1" does not. Case is ignored, and the value ends at ";". With
    // size 4, "abcdef" is cut to "abc" and its NUL.
    const VariableCase cases[] = {
        {"a=1; sid=abc; x=2", "sid", 32, 0, "abc"},
        {"SID=7", "sid", 32, 0, "7"},
        {"sidx=1; sid=2", "sid", 32, 0, "2"},
        {"xsid=1; sid=2", "sid", 32, 0, "1"},
        {"a=1; b=", "b", 32, 0, ""},
        {"token=abcdef", "token", 4, 0, "abc"},
        {"a=1; b=2", "c", 32, -1, ""},
        {"a=1", "", 32, -1, ""},
    };
    check_variables(http_get_cookie_variable, cases);
    char buf[4];
    EXPECT_EQ(http_get_cookie_variable(nullptr, "a", buf, 4), -1);
    EXPECT_EQ(http_get_cookie_variable("a=1", "a", buf, 0), -1);
}

// The parsed URI and the variable helpers together, as a handler sees them.
TEST(HttpUrlVariable, ReadsVariablesOfAParsedUri) {
    Request r;
    // The stored URI reads "/playauth?mid=7&fid=a&b&ext=x=y", and the lookups below work on that
    // decoded text.
    EXPECT_EQ(r.parse("GET /playauth?mid=7&fid=a%26b&ext=x%3Dy HTTP/1.1\r\n\r\n"), 0);
    char buf[32];
    EXPECT_EQ(http_get_url_variable(http_get_uri(&r.req), "mid", buf, sizeof(buf)), 0);
    EXPECT_EQ(std::string(buf), "7");
    // The URI was decoded once, so an encoded "&" ends the value.
    EXPECT_EQ(http_get_url_variable(http_get_uri(&r.req), "fid", buf, sizeof(buf)), 0);
    EXPECT_EQ(std::string(buf), "a");
    // The "=" that came from "%3D" belongs to the value: the first "=" after the name starts it,
    // and a later one does not end it.
    EXPECT_EQ(http_get_url_variable(http_get_uri(&r.req), "ext", buf, sizeof(buf)), 0);
    EXPECT_EQ(std::string(buf), "x=y");
}

}  // namespace

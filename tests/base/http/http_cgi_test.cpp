/*
 * Checks the function table of an HTTP message record in two ways. The offline tests parse a
 * request text into a record that has no connection and call table entries on it directly,
 * comparing return codes, buffers and response fields. The networked tests run a real server on
 * loopback, where Route picks an answer by URL on a server thread and stores the return code in
 * Answers. The test thread reads the answer from its socket and polls Answers for the code,
 * because the two arrive in no fixed order.
 */
#include "base/http/http_cgi.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/adif/confile.h"
#include "base/adif/frame.h"
#include "base/http/http_mgmt.h"
#include "base/http/http_praser.h"
#include "tests/support/http_server.h"
#include "tests/support/tcp_pair.h"
#include "tests/support/test_files.h"

namespace {

constexpr int kWaitMs = 5000;

// A record of a server that has no engine and does not listen, holding a parsed request:
// the table entries that need no connection are called on it.
class OfflineMsg {
  public:
    // Sets up by hand what a connection would otherwise provide. The server object is allocated,
    // given its configuration and initialised before the record is tied to it, and the request is
    // parsed last, into a record that is already initialised. Callers mostly pass a temporary
    // string that dies as soon as the constructor returns, so the tests rely on the parsed request
    // not pointing into it.
    explicit OfflineMsg(const std::string &request, ConfMgmt *conf = nullptr)
        : mgmt_(http_mgmt_alloc(nullptr, nullptr, 8, 0)), unit_(sizeof(HTTPMsg)) {
        http_mgmt_obj_init(mgmt_, nullptr, conf);
        http_mgmt_init(mgmt_);
        // The record lives in raw, zero-filled bytes and no C++ constructor runs for it;
        // http_msg_init gives it its starting state.
        msg_ = reinterpret_cast<HTTPMsg *>(unit_.data());
        http_msg_init(msg_);
        msg_->httpmgmt = mgmt_;
        http_request_prase(request.data(), static_cast<int32_t>(request.size()), &msg_->req);
    }
    // Releases in reverse order: what the record holds goes first, the server it points to last. A
    // large file opened by SetResFileContent is still open here, since no reply streams it in the
    // offline tests.
    ~OfflineMsg() {
        if (msg_->file != nullptr) {
            fclose(msg_->file);
        }
        http_uninit_request(&msg_->req);
        http_uninit_respone(&msg_->rsp);
        http_mgmt_cleanup(mgmt_);
    }
    // A copy would close the same file and clean up the same server a second time.
    OfflineMsg(const OfflineMsg &) = delete;
    OfflineMsg &operator=(const OfflineMsg &) = delete;

    HTTPMsg *get() const { return msg_; }
    HTTPMgmt *mgmt() const { return mgmt_; }
    // The response head as the builder writes it (no body).
    std::string Head() const {
        // The builder creates the frame through the null pointer, and this method has to delete it
        // once the text is taken out.
        FRAME_PTR f = nullptr;
        http_construct_respone_frame(&msg_->rsp, &f);
        std::string s(reinterpret_cast<const char *>(bytePointer(f)),
                      static_cast<size_t>(frameLength(f)));
        deleteFrame(&f);
        // The 4 keeps the blank line in the result, so that even the last header is followed by
        // CRLF and can be searched for as "\r\nName: value\r\n".
        return s.substr(0, s.find("\r\n\r\n") + 4);
    }
    // An empty string stands for a response with no content type set, so comparisons need no null
    // check.
    std::string ContentType() const {
        return msg_->rsp.content.contenttype != nullptr
                   ? std::string(frameString(msg_->rsp.content.contenttype))
                   : std::string();
    }

  private:
    HTTPMgmt *mgmt_;
    // Owns the bytes msg_ points into, so it must not be resized after the constructor.
    std::vector<uint8_t> unit_;
    HTTPMsg *msg_;
};

// Each header passed in has to end in CRLF itself; only the blank line after the last one is added
// here. Empty headers therefore still give a complete head, "GET / HTTP/1.1\r\n\r\n". The method
// stays GET even when a body is given.
std::string Request(const std::string &uri, const std::string &headers = "Host: box:8080\r\n",
                    const std::string &body = "") {
    return "GET " + uri + " HTTP/1.1\r\n" + headers + "\r\n" + body;
}

// Decoding happens in place, hence the copy by value and the explicit terminator. The result is
// read back up to the first NUL, so it shows both what was decoded within len and what is left
// standing behind it.
std::string DecodeText(std::string text, int32_t len) {
    OfflineMsg m(Request("/"));
    text.push_back('\0');
    EXPECT_EQ(m.get()->DecodeURL(&text[0], len), 0);
    return std::string(text.c_str());
}

TEST(HttpCgiDecodeURL, TurnsPlusIntoSpaceAndEscapesIntoBytesWithinTheLength) {
    // An escape is decoded only if its two characters lie within len, so "100%" and "x%4" stay as
    // they are. In "%4G" only the 4 is a hex digit and the byte becomes 4. With len 3, "a+b+c"
    // keeps its size and its tail "+c" stays untouched, whereas "%41%42" shrinks to "A" and is
    // terminated there.
    struct Case {
        const char *in;
        int32_t len;
        const char *out;
    } cases[] = {
        {"a+b+c", 5, "a b c"}, {"%41%62c", 7, "Abc"}, {"%4G", 3, "\x04"}, {"100%", 4, "100%"},
        {"x%4", 3, "x%4"},     {"a+b+c", 3, "a b+c"}, {"%41%42", 3, "A"}, {"", 0, ""},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(DecodeText(c.in, c.len), c.out) << c.in << " / " << c.len;
    }
}

TEST(HttpCgi, EncodeURLAppendsTheBytesUnchanged) {
    OfflineMsg m(Request("/"));
    // The first append creates the frame through this null pointer and the second extends it. A
    // null address instead of a null frame is refused with -1.
    FRAME_PTR f = nullptr;
    EXPECT_EQ(m.get()->EncodeURL(&f, reinterpret_cast<const uint8_t *>("a b&"), 4), 0);
    EXPECT_EQ(m.get()->EncodeURL(&f, reinterpret_cast<const uint8_t *>("%"), 1), 0);
    EXPECT_EQ(std::string(frameString(f)), "a b&%");
    deleteFrame(&f);
    EXPECT_EQ(m.get()->EncodeURL(nullptr, reinterpret_cast<const uint8_t *>("x"), 1), -1);
}

TEST(HttpCgi, GivesThePortOfTheHostOr80) {
    struct Case {
        const char *headers;
        int32_t port;
    } cases[] = {
        {"Host: box:8080\r\n", 8080},
        {"Host: box\r\n", 80},
        {"", 80},
    };
    for (const Case &c : cases) {
        OfflineMsg m(Request("/", c.headers));
        EXPECT_EQ(m.get()->GetPort(m.get()), c.port) << c.headers;
    }
}

TEST(HttpCgi, SplitsTheUriIntoPathAndQuery) {
    OfflineMsg m(Request("/loginfo?index=0"));
    HTTPMsg *msg = m.get();
    char buf[64];
    EXPECT_EQ(msg->GetPath(msg, buf, sizeof(buf)), 8);
    EXPECT_STREQ(buf, "/loginfo");
    const char *path = nullptr;
    int32_t len = 0;
    // The path is lent, not cut out: the pointer leads into the whole URI and only len says where
    // the path ends, which is why the string comparison below still sees the query.
    EXPECT_EQ(msg->GetPathP(msg, &path, &len), 8);
    EXPECT_EQ(len, 8);
    EXPECT_STREQ(path, "/loginfo?index=0");
    // The question mark belongs to the query, so "?index=0" counts 8.
    EXPECT_EQ(msg->GetQuery(msg, buf, sizeof(buf)), 8);
    EXPECT_STREQ(buf, "?index=0");
    EXPECT_EQ(msg->GetPath(msg, buf, 5), 4);  // cut to fit
    EXPECT_STREQ(buf, "/log");
    EXPECT_STREQ(msg->GetURL(msg), "/loginfo?index=0");
    EXPECT_STREQ(msg->GetMethod(msg), "GET");

    OfflineMsg plain(Request("/ping"));
    // A URI without a question mark has no query, reported as -1 rather than as an empty string,
    // and its path is the whole URI.
    EXPECT_EQ(plain.get()->GetQuery(plain.get(), buf, sizeof(buf)), -1);
    EXPECT_EQ(plain.get()->GetPathP(plain.get(), &path, &len), 5);
}

TEST(HttpCgi, GivesTheUriBeforeItsLastSlash) {
    // The cut is made at the last slash, which is itself dropped. For "/x" that slash is the first
    // character, so the result is an empty string with length 0, not an error.
    struct Case {
        const char *uri;
        const char *out;
    } cases[] = {
        {"/a/b.html", "/a"},
        {"/x", ""},
        {"/a/b/", "/a/b"},
    };
    for (const Case &c : cases) {
        OfflineMsg m(Request(c.uri));
        char buf[64];
        EXPECT_EQ(m.get()->GetPathOnly(m.get(), buf, sizeof(buf)),
                  static_cast<int32_t>(strlen(c.out)));
        EXPECT_STREQ(buf, c.out) << c.uri;
    }
}

TEST(HttpCgi, BuildsRealPathsUnderTheRootDirectory) {
    OfflineMsg m(Request("/dir/f.txt?x=1"));
    HTTPMsg *msg = m.get();
    ASSERT_EQ(http_set_rootdir(m.mgmt(), "/srv/www"), 0);
    char buf[64];
    // The root has 8 characters and the URI 14, which makes 22 with the query kept. The file path
    // drops "?x=1" and comes to 18. The same two numbers used as buffer sizes further down fail,
    // because no byte is left for the terminator.
    EXPECT_EQ(msg->GetRealPath(msg, buf, sizeof(buf)), 22);
    EXPECT_STREQ(buf, "/srv/www/dir/f.txt?x=1");
    EXPECT_EQ(msg->GetRealFile(msg, buf, sizeof(buf)), 18);
    EXPECT_STREQ(buf, "/srv/www/dir/f.txt");
    EXPECT_EQ(msg->GetFileOnly(msg, buf, sizeof(buf)), 5);
    EXPECT_STREQ(buf, "f.txt");
    EXPECT_EQ(msg->GetFileExt(msg, buf, sizeof(buf)), 3);
    EXPECT_STREQ(buf, "txt");
    // Too small: the file path reports -2, the full path -1.
    EXPECT_EQ(msg->GetRealFile(msg, buf, 18), -2);
    EXPECT_EQ(msg->GetRealPath(msg, buf, 22), -1);

    OfflineMsg noext(Request("/README"));
    http_set_rootdir(noext.mgmt(), "/srv");
    EXPECT_EQ(noext.get()->GetFileExt(noext.get(), buf, sizeof(buf)), -1);
}

TEST(HttpCgi, UsesTheExecutablesDirectoryWithoutARoot) {
    OfflineMsg m(Request("/page.html"));
    // readlink writes no terminator; the zeroed array and the size reduced by one provide it.
    char exe[1024] = {};
    ASSERT_GT(readlink("/proc/self/exe", exe, sizeof(exe) - 1), 0);
    std::string dir(exe);
    dir.resize(dir.rfind('/'));
    char buf[1200];
    // The directory was cut before its last slash, so the 10 is the length of "/page.html" with
    // its slash.
    EXPECT_EQ(m.get()->GetRealFile(m.get(), buf, sizeof(buf)),
              static_cast<int32_t>(dir.size() + 10));
    EXPECT_EQ(std::string(buf), dir + "/page.html");
}

TEST(HttpCgi, ReadsQueryVariablesAsTextAndNumbers) {
    // The names overlap on purpose: "id" is the end of "mid" and "ab" the end of "cab". The value
    // lookup must not take "mid=" for "id", while the existence check does accept such a partial
    // match. The numbers reach the largest unsigned 64-bit value and a negative one that does not
    // fit 32 bits.
    OfflineMsg m(
        Request("/q?mid=7&neg=-5&big=18446744073709551615&long=-9000000000&cab=1&word=abc"));
    HTTPMsg *msg = m.get();
    char buf[32];
    EXPECT_EQ(msg->GetQueryValue(msg, "mid", buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "7");
    EXPECT_EQ(msg->GetQueryValue(msg, "id", buf, sizeof(buf)), -1);

    // A starting value that no lookup would give shows that a refused call leaves the output
    // alone. A negative number is refused for the unsigned readers.
    uint32_t u = 99;
    EXPECT_EQ(msg->GetQueryUint(msg, "neg", &u), -1);
    EXPECT_EQ(u, 99u);
    EXPECT_EQ(msg->GetQueryUint(msg, "mid", &u), 0);
    EXPECT_EQ(u, 7u);
    int32_t i = 0;
    EXPECT_EQ(msg->GetQueryInt(msg, "neg", &i), 0);
    EXPECT_EQ(i, -5);
    EXPECT_EQ(msg->GetQueryInt(msg, "none", &i), -1);
    uint64_t ul = 0;
    EXPECT_EQ(msg->GetQueryUlong(msg, "big", &ul), 0);
    EXPECT_EQ(ul, 18446744073709551615ull);
    EXPECT_EQ(msg->GetQueryUlong(msg, "neg", &ul), -1);
    int64_t l = 0;
    EXPECT_EQ(msg->GetQueryLong(msg, "long", &l), 0);
    EXPECT_EQ(l, -9000000000ll);
    // Text that is no number is not an error here: the call reports success and gives 0, so a
    // caller cannot tell "abc" from "0" by the result.
    EXPECT_EQ(msg->GetQueryInt(msg, "word", &i), 0);
    EXPECT_EQ(i, 0);

    EXPECT_EQ(msg->GetQueryKeyExist(msg, "mid"), 0);
    EXPECT_EQ(msg->GetQueryKeyExist(msg, "ab"), 0);  // inside "cab=": any occurrence counts
    // The letter q occurs in the path "/q" only, and the path is not searched.
    EXPECT_EQ(msg->GetQueryKeyExist(msg, "q"), -1);
    EXPECT_EQ(msg->GetQueryKeyExist(msg, "zzz"), -1);
}

TEST(HttpCgi, ReadsFormVariablesFromTheBody) {
    // The length header is computed from this text, 15 bytes, so the two stay in step when the
    // body is edited.
    std::string body = "a=1&b=-2&c=text";
    OfflineMsg m(Request("/form",
                         "Host: box\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                         "Content-Length: " +
                             std::to_string(body.size()) + "\r\n",
                         body));
    HTTPMsg *msg = m.get();
    char buf[32];
    EXPECT_EQ(msg->GetReqFormValue(msg, "c", buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "text");
    uint32_t u = 5;
    EXPECT_EQ(msg->GetReqFormUint(msg, "b", &u), -1);
    EXPECT_EQ(u, 5u);
    int32_t i = 0;
    EXPECT_EQ(msg->GetReqFormInt(msg, "b", &i), 0);
    EXPECT_EQ(i, -2);
    uint64_t ul = 0;
    EXPECT_EQ(msg->GetReqFormUlong(msg, "a", &ul), 0);
    EXPECT_EQ(ul, 1u);
    int64_t l = 0;
    EXPECT_EQ(msg->GetReqFormLong(msg, "b", &l), 0);
    EXPECT_EQ(l, -2);
    EXPECT_EQ(msg->GetReqFormKeyExist(msg, "a"), 0);
    EXPECT_EQ(msg->GetReqFormKeyExist(msg, "d"), -1);
    EXPECT_EQ(msg->GetReqContentLength(msg), static_cast<int64_t>(body.size()));
    EXPECT_EQ(msg->GetReqContentType(msg, buf, sizeof(buf)), 31);
    EXPECT_EQ(std::string(buf), "application/x-www-form-urlencod");  // cut to 31 + NUL
    // The content is taken as raw bytes: 4 of the 15 are asked for, and the comparison passes the
    // length instead of relying on a terminator.
    char taken[8];
    EXPECT_EQ(msg->GetReqContent(msg, taken, 4), 4);
    EXPECT_EQ(std::string(taken, 4), "a=1&");

    OfflineMsg none(Request("/form"));
    EXPECT_EQ(none.get()->GetReqFormValue(none.get(), "a", buf, sizeof(buf)), -1);
    EXPECT_EQ(none.get()->GetReqFormInt(none.get(), "a", &i), -1);
    EXPECT_EQ(none.get()->GetReqContentType(none.get(), buf, sizeof(buf)), -1);
}

TEST(HttpCgi, ReadsHostSchemeAndCookies) {
    OfflineMsg m(Request("/p?q=1", "Host: box:8080\r\nCookie: sid=42; user=ann\r\n"));
    HTTPMsg *msg = m.get();
    char buf[64];
    EXPECT_EQ(msg->GetScheme(msg, buf, sizeof(buf)), 21);
    EXPECT_STREQ(buf, "http://box:8080/p?q=1");
    EXPECT_EQ(msg->GetScheme(msg, buf, 8), 7);
    EXPECT_STREQ(buf, "http://");
    EXPECT_EQ(msg->GetHost(msg, buf, sizeof(buf)), 8);
    EXPECT_STREQ(buf, "box:8080");
    EXPECT_EQ(msg->GetHost(msg, buf, 4), 3);
    EXPECT_STREQ(buf, "box");
    // The length passed is that of the cookie name. The cookie sought is the second in the header,
    // behind "; ", and success is reported as 0, not as the length of the value.
    EXPECT_EQ(msg->GetCookie(msg, "user", 4, buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "ann");
    EXPECT_EQ(msg->GetCookie(msg, "none", 4, buf, sizeof(buf)), -1);

    OfflineMsg bare(Request("/", ""));
    EXPECT_EQ(bare.get()->GetCookie(bare.get(), "sid", 3, buf, sizeof(buf)), -1);
    EXPECT_EQ(bare.get()->GetHost(bare.get(), buf, sizeof(buf)), -1);
}

TEST(HttpCgi, LendsFramesFromTheServersPool) {
    OfflineMsg m(Request("/"));
    HTTPMsg *msg = m.get();
    // A frame taken from the pool belongs to the caller until it is recycled. The counts below
    // follow that: 1 after the return, 0 once the frame is lent again.
    FRAME_PTR f = msg->GetFrame(msg);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(frameSize(f), HTTP_FRAME_SIZE);
    appendString(&f, "used");
    EXPECT_EQ(msg->RecycleFrame(msg, f), 0);
    EXPECT_EQ(frameBufNum(m.mgmt()->framebuf), 1);
    FRAME_PTR again = msg->GetFrame(msg);
    EXPECT_EQ(again, f);  // the same frame comes back, empty and unlinked
    EXPECT_EQ(frameLength(again), 0);
    EXPECT_EQ(again->next, nullptr);
    EXPECT_EQ(frameBufNum(m.mgmt()->framebuf), 0);
    EXPECT_EQ(msg->RecycleFrame(msg, nullptr), 0);
    // f and again are the same frame, which the pool no longer holds, so it is deleted exactly
    // once here.
    deleteFrame(&again);
}

TEST(HttpCgi, ReachesTheServerAndLeavesUnimplementedEntriesNull) {
    OfflineMsg m(Request("/"));
    HTTPMsg *msg = m.get();
    EXPECT_EQ(msg->GetHTTPMgmt(msg), m.mgmt());
    EXPECT_EQ(msg->GetPCore(msg), m.mgmt()->pcore);
    EXPECT_EQ(msg->GetMgmtObj(msg), http_mgmt_obj(m.mgmt()));
    EXPECT_EQ(msg->GetMsgObj(msg), nullptr);
    EXPECT_EQ(msg->GetReqDev(msg), nullptr);
    EXPECT_EQ(msg->GetResDev(msg), nullptr);
    // This compares the table entry itself, without calling it. The entry is null, so code that
    // uses it has to test it first.
    EXPECT_EQ(msg->GetReqEtag, nullptr);
    // The URL is rewritten in place and grows by one character when "1" becomes "99"; the size
    // passed is that of the whole array, not of the text.
    char url[64] = "/x?a=1&b=2";
    EXPECT_EQ(msg->GenerateURL("a", "99", url, sizeof(url)), 0);
    EXPECT_STREQ(url, "/x?a=99&b=2");
}

TEST(HttpCgi, GetReqHdrReadsAnyHeaderOfTheRawHeadWithoutRegardToCase) {
    OfflineMsg m(Request("/"));
    HTTPMsg *msg = m.get();
    char buf[64];
    // Outside a handler there is no raw head.
    EXPECT_EQ(msg->GetReqHdr(msg, "Host", 4, buf, sizeof(buf)), -1);
    // The last header carries "Host: b" inside its value, which must not be taken for a Host
    // header. The spaces and the tab around the origin have to be stripped from the result.
    const std::string head =
        "GET / HTTP/1.1\r\nHost: a\r\norigin: \t http://x.example \r\nX-Empty:\r\n"
        "X-Hostile: Host: b\r\n\r\n";
    msg->req_head = head.data();
    msg->req_head_len = static_cast<int32_t>(head.size());
    struct Case {
        const char *name;
        int32_t len;  // of buf
        int32_t result;
        const char *value;
    };
    // The result is the full length of the value even when the buffer cuts it: "Origin" into 5
    // bytes gives "http" but returns 16, so a caller can notice the cut. An empty header gives 0
    // and an empty string, a missing one -1. The start of a name does not match, nor does the
    // request line.
    const Case cases[] = {
        {"Origin", 64, 16, "http://x.example"}, {"HOST", 64, 1, "a"},
        {"X-Empty", 64, 0, ""},                 {"Origin", 5, 16, "http"},
        {"Hos", 64, -1, nullptr},               {"Missing", 64, -1, nullptr},
        {"GET / HTTP/1.1", 64, -1, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Makes it visible that a failed lookup writes nothing into the buffer.
        strcpy(buf, "untouched");
        EXPECT_EQ(msg->GetReqHdr(msg, c.name, static_cast<int32_t>(strlen(c.name)), buf, c.len),
                  c.result);
        EXPECT_STREQ(buf, c.value != nullptr ? c.value : "untouched");
    }
    // head is declared after m and destroyed before it, so the borrowed pointer is taken back
    // while the text still exists.
    msg->req_head = nullptr;
    msg->req_head_len = 0;
}

TEST(HttpCgiSetResFileContent, ChoosesTheContentTypeByExtension) {
    TestTempDir dir;
    ConfMgmt *conf = conf_mgmt_init(nullptr);
    ASSERT_NE(conf, nullptr);
    conf_set_string(conf, "MIME TYPE", ".xyz", "application/x-test");
    conf_set_string(conf, "HTTP Server Generic Option", "Start Up", "no");
    // The cases show the order of choice. A type configured for the extension wins over the Accept
    // header (h.xyz). An extension with no known type takes the first entry of Accept, cut at the
    // comma (f.xyz), and text/html if there is none (g.xyz). A name without extension gets
    // text/html whatever Accept says. Extensions match in either case (b.MP4).
    struct Case {
        const char *file;
        const char *accept;  // Accept header value, null for none
        ConfMgmt *conf;
        const char *type;
    } cases[] = {
        {"a.js", nullptr, nullptr, "application/javascript"},
        {"b.MP4", nullptr, nullptr, "vedio/mp4"},
        {"c.json", nullptr, nullptr, "application/javascript"},  // ".js" is its prefix
        {"d.gif", nullptr, nullptr, "image/gif"},
        {"e.jpg", nullptr, nullptr, "image/jpg"},
        {"f.xyz", "image/webp,*/*", nullptr, "image/webp"},
        {"g.xyz", nullptr, nullptr, "text/html"},
        {"h.xyz", "image/webp", conf, "application/x-test"},
        {"noext", "image/webp", nullptr, "text/html"},
    };
    for (const Case &c : cases) {
        std::string path = dir.Write(c.file, "body");
        std::string headers = "Host: box\r\n";
        if (c.accept != nullptr) {
            headers += std::string("Accept: ") + c.accept + "\r\n";
        }
        OfflineMsg m(Request("/", headers), c.conf);
        EXPECT_EQ(m.get()->SetResFileContent(m.get(), path.c_str()), 0) << c.file;
        EXPECT_EQ(m.ContentType(), c.type) << c.file;
    }
    // The configuration is shared by the records made in the loop, so it goes only after the last
    // of them.
    conf_mgmt_cleanup(conf);
}

TEST(HttpCgiSetResFileContent, HoldsASmallFileInMemory) {
    TestTempDir dir;
    std::string content = PatternBytes(100);
    std::string path = dir.Write("small.bin", content);
    OfflineMsg m(Request("/"));
    HTTPMsg *msg = m.get();
    ASSERT_EQ(msg->SetResFileContent(msg, path.c_str()), 0);
    // A null file tells that the content sits in the response itself and nothing is left to
    // stream.
    EXPECT_EQ(msg->file, nullptr);
    EXPECT_EQ(msg->rsp.content.contentlength, 100);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(bytePointer(msg->rsp.content.content)), 100),
              content);
    std::string head = m.Head();
    EXPECT_NE(head.find("\r\nConnection: close\r\n"), std::string::npos) << head;
    // Positions count from 0 and the last one is included, so 100 bytes end at 99. The range is
    // stated although none was requested.
    EXPECT_NE(head.find("\r\nContent-Range: bytes 0-99/100\r\n"), std::string::npos) << head;
    EXPECT_EQ(msg->SetResFileContent(msg, dir.File("missing").c_str()), -1);
}

TEST(HttpCgiSetResFileContent, StreamsALargeFileWithinTheRequestedRange) {
    TestTempDir dir;
    std::string path = dir.Write("large.bin", PatternBytes(100000));
    struct Case {
        const char *range;  // Range header value, null for none
        // last is the position of the last byte sent, so length is last - first + 1: "bytes=10-19"
        // gives 10 bytes. "bytes=-1000" asks for the final 1000, which start at 100000 - 1000 =
        // 99000.
        int64_t first, last, length;
        const char *text;
    } cases[] = {
        {nullptr, 0, 99999, 100000, "bytes 0-99999/100000"},
        {"bytes=-1000", 99000, 99999, 1000, "bytes 99000-99999/100000"},
        {"bytes=200-", 200, 99999, 99800, "bytes 200-99999/100000"},
        {"bytes=10-19", 10, 19, 10, "bytes 10-19/100000"},
        // Ranges from the peer are kept within the file.
        {"bytes=0-999999", 0, 99999, 100000, "bytes 0-99999/100000"},
        {"bytes=-200000", 0, 99999, 100000, "bytes 0-99999/100000"},
    };
    for (const Case &c : cases) {
        std::string headers = "Host: box\r\n";
        if (c.range != nullptr) {
            headers += std::string("Range: ") + c.range + "\r\n";
        }
        OfflineMsg m(Request("/", headers));
        HTTPMsg *msg = m.get();
        ASSERT_EQ(msg->SetResFileContent(msg, path.c_str()), 0);
        ASSERT_NE(msg->file, nullptr);
        EXPECT_EQ(msg->file_pos, c.first) << c.text;
        EXPECT_EQ(msg->stop_pos, c.last) << c.text;
        EXPECT_EQ(msg->file_sz, 100000);
        EXPECT_EQ(msg->rsp.content.contentlength, c.length) << c.text;
        // A file of this size is not loaded: the response carries only length and range, and the
        // open file with its two positions describes the body.
        EXPECT_EQ(msg->rsp.content.content, nullptr);
        EXPECT_NE(m.Head().find(std::string("\r\nContent-Range: ") + c.text + "\r\n"),
                  std::string::npos)
            << m.Head();
    }
}

// Handlers of the networked tests, chosen by path.
struct Answers {
    // Guards results, which server threads append to while the test thread reads. file has no
    // lock: a test sets it before sending the request that uses it.
    std::mutex mu;
    std::vector<int32_t> results;  // what Reply (or RedirectReply ...) returned
    std::string file;              // file served by /file
    void Note(int32_t rc) {
        std::lock_guard<std::mutex> lock(mu);
        results.push_back(rc);
    }
    // Returns a copy made under the lock, so the caller can compare it while handlers go on
    // appending.
    std::vector<int32_t> Results() {
        std::lock_guard<std::mutex> lock(mu);
        return results;
    }
};

// Runs on a server thread for each request. The comparison takes the whole URL, so a query would
// make a path miss its branch. An unknown path gets no reply and no recorded result, and a test
// waiting for either would run into its timeout.
void Route(Answers *answers, HTTPMsg *msg) {
    std::string path(msg->GetURL(msg));
    if (path == "/content") {
        msg->SetResContent(msg, "0123456789", 10);
        msg->SetResContentType(msg, "text/html", 9);
        msg->SetStatus(msg, 200, nullptr);
        answers->Note(msg->Reply(msg));
    } else if (path == "/file") {
        msg->SetResFileContent(msg, answers->file.c_str());
        msg->SetStatus(msg, 206, nullptr);
        answers->Note(msg->Reply(msg));
    } else if (path == "/redirect") {
        answers->Note(msg->RedirectReply(msg, "/new"));
    } else if (path == "/inject") {
        // The line break in this location would end the Location header and begin another one in
        // the answer.
        answers->Note(msg->RedirectReply(msg, "/x\r\nSet-Cookie: a=b"));
    } else if (path == "/found") {
        // A redirect status set by hand, with no location given.
        msg->SetStatus(msg, 302, nullptr);
        answers->Note(msg->Reply(msg));
    } else if (path == "/dir") {
        answers->Note(msg->DisplayDirectory(msg));
    } else if (path == "/cookie") {
        msg->SetCookie(msg, "sid", "42", "never", "/", "box", 1);
        msg->AddResHdr(msg, "X-Extra", 7, "yes", 3);
        msg->SetResContentLength(msg, 0);
        answers->Note(msg->Reply(msg));
    } else if (path == "/send") {
        const char raw[] = "HTTP/1.1 204 No Content\r\n\r\n";
        // The terminator of the literal is left out, which makes 27 bytes.
        answers->Note(msg->Send(msg, raw, static_cast<int32_t>(sizeof(raw) - 1)));
    }
}

// Gives each test its own server and one client connection, over which Ask can send several
// requests in turn. The handler works on answers_ through the fixture, so the server has to be
// gone before the fixture is.
class HttpCgiServer : public ::testing::Test {
  protected:
    void SetUp() override {
        server_ = std::make_unique<TestHttpServer>([this](HTTPMsg *msg) { Route(&answers_, msg); });
        ASSERT_TRUE(server_->ok());
        fd_ = ConnectLoopback(server_->port());
        ASSERT_GE(fd_, 0);
    }
    void TearDown() override {
        // SetUp can fail before it connects, and TearDown runs even then.
        if (fd_ >= 0) {
            close(fd_);
        }
        server_.reset();
    }
    // Uses EXPECT because an ASSERT cannot be used in a function that returns a value. The answer
    // is read before returning, so the next request starts on an idle connection.
    HttpAnswer Ask(const std::string &uri) {
        EXPECT_TRUE(WriteAll(fd_, Request(uri)));
        return ReadAnswer(fd_, kWaitMs);
    }

    Answers answers_;
    std::unique_ptr<TestHttpServer> server_;
    int fd_ = -1;
};

TEST_F(HttpCgiServer, ReplySendsTheHeadWithConnectionCloseAndTheBody) {
    HttpAnswer a = Ask("/content");
    ASSERT_TRUE(a.complete);
    EXPECT_EQ(a.head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << a.head;
    EXPECT_EQ(a.Header("Connection"), "close");
    EXPECT_EQ(a.Header("Content-Type"), "text/html");
    EXPECT_EQ(a.Header("Content-Length"), "10");
    EXPECT_EQ(a.body, "0123456789");
    // The result is noted only after Reply returns, when the client may already hold the whole
    // answer; hence the wait before comparing.
    ASSERT_TRUE(PollUntil([&] { return answers_.Results().size() == 1; }, kWaitMs));
    // With the body in memory, Reply returns the bytes of head and body together.
    EXPECT_EQ(answers_.Results(),
              (std::vector<int32_t>{static_cast<int32_t>(a.head.size() + a.body.size())}));
    EXPECT_EQ(server_->TotalSent(), a.head.size() + a.body.size());
}

TEST_F(HttpCgiServer, ReplySendsOnlyTheHeadOfARangeOfALargeFileThenStreamsIt) {
    TestTempDir dir;
    std::string content = PatternBytes(100000);
    // Set before the request is sent, because the handler reads it on another thread. The
    // directory object has to live until both downloads are done.
    answers_.file = dir.Write("large.bin", content);
    HttpAnswer a = Ask("/file");
    ASSERT_TRUE(a.complete);
    EXPECT_EQ(a.Header("Content-Length"), "100000");
    ASSERT_TRUE(a.body == content);

    // A real client asking for the last 1000 bytes.
    CurlResult r = RunCurl({"-i", "-r", "-1000", "--url",
                            "http://127.0.0.1:" + std::to_string(server_->port()) + "/file"});
    ASSERT_EQ(r.exit_code, 0) << r.out;
    size_t end = r.out.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos);
    std::string head = r.out.substr(0, end + 4);
    EXPECT_EQ(head.rfind("HTTP/1.1 206 Partial Content\r\n", 0), 0u) << head;
    EXPECT_NE(head.find("\r\nContent-Length: 1000\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\nContent-Range: bytes 99000-99999/100000\r\n"), std::string::npos);
    // Compared inside EXPECT_TRUE, so a mismatch does not print the binary body.
    EXPECT_TRUE(r.out.substr(end + 4) == content.substr(99000));
    ASSERT_TRUE(PollUntil([&] { return answers_.Results().size() == 2; }, kWaitMs));
    std::vector<int32_t> results = answers_.Results();
    ASSERT_EQ(results.size(), 2u);
    // For a streamed file Reply returns the size of the head alone, unlike the in-memory answer of
    // /content.
    EXPECT_EQ(results[0], static_cast<int32_t>(a.head.size()));
    EXPECT_EQ(results[1], static_cast<int32_t>(head.size()));
    // File bytes stream outside the counter of heads and in-memory bodies.
    EXPECT_EQ(server_->TotalSent(), a.head.size() + head.size());
}

TEST_F(HttpCgiServer, RedirectReplySendsA301WithTheLocation) {
    HttpAnswer a = Ask("/redirect");
    ASSERT_TRUE(a.complete);
    EXPECT_EQ(a.head.rfind("HTTP/1.1 301 Moved Permanently\r\n", 0), 0u) << a.head;
    EXPECT_EQ(a.Header("Location"), "/new");
    // The explicit zero length tells the client that the answer is over without waiting for the
    // connection to close.
    EXPECT_EQ(a.Header("Content-Length"), "0");
    EXPECT_EQ(a.body, "");
}

TEST_F(HttpCgiServer, SendsNothingForARedirectWithoutAUsableLocation) {
    ASSERT_TRUE(WriteAll(fd_, Request("/inject")));
    // No answer arrives that could pace the test, so the recorded result shows when the first
    // request has been handled and the second may go out.
    ASSERT_TRUE(PollUntil([&] { return answers_.Results().size() == 1; }, kWaitMs));
    ASSERT_TRUE(WriteAll(fd_, Request("/found")));
    ASSERT_TRUE(PollUntil([&] { return answers_.Results().size() == 2; }, kWaitMs));
    EXPECT_TRUE(StaysQuiet(fd_, 100));
    EXPECT_EQ(answers_.Results(), (std::vector<int32_t>{-1, -1}));
    // The connection still serves the next request.
    HttpAnswer a = Ask("/dir");
    // A directory listing here is a 200 with an empty body, which is enough to show that the
    // refused replies left nothing behind on the connection.
    EXPECT_EQ(a.head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << a.head;
    EXPECT_EQ(a.Header("Content-Length"), "0");
}

TEST_F(HttpCgiServer, SendsCookiesAndExtraHeaders) {
    HttpAnswer a = Ask("/cookie");
    ASSERT_TRUE(a.complete);
    EXPECT_EQ(a.Header("Set-cookie"), "sid=42;path=/;");
    EXPECT_EQ(a.Header("X-Extra"), "yes");
    // This answer has no Connection header, whereas the /content answer carries "close".
    EXPECT_EQ(a.HeaderCount("Connection"), 0);
}

TEST_F(HttpCgiServer, SendWritesRawBytes) {
    HttpAnswer a = Ask("/send");
    // The bytes arrive exactly as given: Send adds no header of its own.
    EXPECT_EQ(a.head, "HTTP/1.1 204 No Content\r\n\r\n");
    // The handler records Send's result after the bytes left, so the client can be first.
    ASSERT_TRUE(PollUntil([&] { return answers_.Results().size() == 1; }, kWaitMs));
    EXPECT_EQ(answers_.Results(), (std::vector<int32_t>{27}));
}

}  // namespace

#include "base/http/http_cgi.h"

#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <type_traits>

#include "base/adif/filepath.h"
#include "base/adif/frame.h"
#include "base/adif/framext.h"
#include "base/eprobe/probe.h"
#include "base/http/http_mgmt.h"
#include "base/http/http_praser.h"

namespace {

constexpr const char *kMimeSection = "MIME TYPE";
constexpr int32_t kNumberText = 32;  // bytes read for a numeric variable
constexpr size_t kAcceptType = 128;  // bytes of the Accept value used as a content type

// ext keeps its dot because set_file_type looks up the text from the last dot onwards.
struct MimeLiteral {
    const char *ext;
    const char *type;
};
// Compared over the length of each extension, in this order.
constexpr MimeLiteral kMimeLiterals[] = {
    {".js", "application/javascript"},
    {".mp4", "vedio/mp4"},
    {".gif", "image/gif"},
    {".jpg", "image/jpg"},
};

const char *uri_of(HTTPMsg *msg) {
    return http_get_uri(&msg->req);
}

// Copies n bytes of src into buf of len bytes, cut to len - 1, NUL-terminated: the count
// copied, -1 without room.
int32_t copy_text(const char *src, size_t n, char *buf, int32_t len) {
    if (buf == nullptr || len < 1) {
        return -1;
    }
    // One byte is kept for the NUL: 10 bytes of text in an 8-byte buffer store 7 and return 7. A
    // result of len - 1 can therefore mean an exact fit or a cut.
    size_t room = static_cast<size_t>(len) - 1;
    if (n > room) {
        n = room;
    }
    if (n > 0) {
        memcpy(buf, src, n);
    }
    buf[n] = '\0';
    return static_cast<int32_t>(n);
}

// A missing text gives -1, while an empty one gives 0 and an empty string.
int32_t copy_string(const char *src, char *buf, int32_t len) {
    return src != nullptr ? copy_text(src, strlen(src), buf, len) : -1;
}

int32_t hex_digit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// The directory documents are looked up in: rootdir, else the executable's directory.
bool base_dir(HTTPMsg *msg, std::string *dir) {
    if (msg->httpmgmt->rootdir[0] != '\0') {
        dir->assign(msg->httpmgmt->rootdir);
        return true;
    }
    char exe[1024];
    // readlink() does not terminate its result, so a byte is held back for the NUL written below.
    ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    if (n <= 0) {
        return false;
    }
    exe[n] = '\0';
    // Keeps the directory without a trailing slash: /opt/app/bin/srv becomes /opt/app/bin.
    char *slash = strrchr(exe, '/');
    if (slash != nullptr) {
        *slash = '\0';
    }
    dir->assign(exe);
    return true;
}

// The base directory followed by the URI, with or without its query.
bool real_path(HTTPMsg *msg, bool with_query, std::string *path) {
    const char *uri = uri_of(msg);
    if (uri == nullptr || !base_dir(msg, path)) {
        return false;
    }
    // With base directory /srv/www and URI /a.html?x=1 the path is /srv/www/a.html, or
    // /srv/www/a.html?x=1 with the query. No separator is inserted; the slash comes from the URI.
    size_t n = with_query ? strlen(uri) : strcspn(uri, "?");
    path->append(uri, n);
    return true;
}

// Copies a whole text or nothing: its length, fail when it does not fit.
int32_t copy_whole(const std::string &text, char *buf, int32_t len, int32_t fail) {
    // The comparison includes equality because the NUL needs a byte too: 15 characters fit into
    // 16, 16 do not. The caller chooses fail so that it can tell this case from others.
    if (buf == nullptr || len < 1 || text.size() >= static_cast<size_t>(len)) {
        return fail;
    }
    memcpy(buf, text.c_str(), text.size() + 1);
    return static_cast<int32_t>(text.size());
}

// A numeric variable of a query or form text, read into a 32-byte buffer and converted
// as a decimal number of T's width; -1 when absent, and for an unsigned T also when the
// number is negative (nothing is stored then).
template <typename T>
int32_t text_number(const char *text, const char *key, T *pval) {
    char v[kNumberText];
    if (pval == nullptr || text == nullptr || key == nullptr ||
        http_get_url_variable(text, key, v, static_cast<int32_t>(sizeof(v))) != 0) {
        return -1;
    }
    // Conversion stops at the first character that is not part of the number, so "12ab" gives 12;
    // text without digits gives 0 and still counts as found.
    long long value = strtoll(v, nullptr, 10);
    if (std::is_unsigned<T>::value) {
        // The sign is tested on the signed result because strtoull() would accept "-5" and turn it
        // into a huge number. The second conversion is there for 64-bit values above the signed
        // maximum.
        if (value < 0) {
            return -1;
        }
        *pval = static_cast<T>(strtoull(v, nullptr, 10));
    } else {
        *pval = static_cast<T>(value);
    }
    return 0;
}

// 0 when some occurrence of key in text is directly followed by "=".
int32_t text_key_exist(const char *text, const char *key) {
    if (text == nullptr || key == nullptr || key[0] == '\0') {
        return -1;
    }
    size_t klen = strlen(key);
    // The search resumes one character after a hit that has no "=" behind it. For key "id" in
    // "?idx=1&id=2" the first hit is followed by "x", the second by "=".
    for (const char *p = strncasestr(text, key); p != nullptr; p = strncasestr(p + 1, key)) {
        if (p[klen] == '=') {
            return 0;
        }
    }
    return -1;
}

// True when the response asks for the connection to end: a "Connection: close" header
// line, or an error status (after which the request stream cannot be trusted).
bool ends_connection(const HttpRsp *rsp) {
    if (rsp->status >= 400) {
        return true;
    }
    for (uint32_t i = 0; i < rsp->hdrcnt && i < HTTP_MAX_HEADER_NUM; ++i) {
        const char *line = rsp->hdr[i] != nullptr ? frameString(rsp->hdr[i]) : nullptr;
        if (line != nullptr && strncasecmp(line, "Connection:", 11) == 0 &&
            strncasestr(line + 11, "close") != nullptr) {
            return true;
        }
    }
    return false;
}

// Builds the response and hands it to the connection, which sends what the socket takes
// now and the rest on write events: the response's length, -1 when nothing could be
// built or the connection failed.
int32_t send_response(HTTPMsg *msg) {
    if (msg->reqdev == nullptr) {
        return -1;
    }
    FRAME_PTR frame = nullptr;
    if (http_construct_respone_frame(&msg->rsp, &frame) != 0) {
        // A redirect without a location: the status line alone would be no response.
        deleteFrame(&frame);
        return -1;
    }
    bool close = ends_connection(&msg->rsp);
    if (msg->file != nullptr) {
        // The head goes first; the connection ends (when it should) after the body.
        msg->close_after = close ? 1 : 0;
        close = false;
    }
    return http_msg_queue_answer(msg, &frame, close);
}

// ---- The table entries ----

int32_t DecodeURL(char *text, int32_t len) {
    if (text == nullptr || len < 1) {
        return 0;
    }
    // Plus signs are replaced before the escapes are decoded, so that a "+" written as %2B
    // survives as a plus.
    for (int32_t i = 0; i < len; ++i) {
        if (text[i] == '+') {
            text[i] = ' ';
        }
    }
    // Decoding is done in place. The write position cannot pass the read position, so unread text
    // is not overwritten.
    int32_t w = 0;
    int32_t r = 0;
    while (r < len) {
        // Both digits must lie within len; a "%" too near the end is copied as it is. "a%20b"
        // shrinks from 5 bytes to the 3 bytes "a b".
        if (text[r] == '%' && r + 2 < len) {
            int32_t v = 0;
            for (int32_t k = 1; k <= 2; ++k) {
                int32_t d = hex_digit(text[r + k]);
                if (d >= 0) {
                    v = v * 16 + d;
                }
            }
            text[w++] = static_cast<char>(v);
            r += 3;
        } else {
            text[w++] = text[r++];
        }
    }
    // The NUL is written only when decoding shortened the text; otherwise byte len lies outside
    // the caller's range. The result is 0 in either case, so the new length has to be found from
    // the NUL.
    if (w < len) {
        text[w] = '\0';
    }
    return 0;
}

// The bytes are handed to the frame unchanged. Null bytes or a length below 1 add nothing and
// still give 0.
int32_t EncodeURL(FRAME_PTR *pframe, const uint8_t *bytes, int32_t len) {
    if (pframe == nullptr) {
        return -1;
    }
    if (bytes != nullptr && len > 0) {
        putnLastBytes(pframe, bytes, len);
    }
    return 0;
}

void *GetPCore(HTTPMsg *msg) {
    return msg != nullptr && msg->httpmgmt != nullptr ? msg->httpmgmt->pcore : nullptr;
}

HTTPMgmt *GetHTTPMgmt(HTTPMsg *msg) {
    return msg != nullptr ? msg->httpmgmt : nullptr;
}

void *GetMgmtObj(HTTPMsg *msg) {
    return msg != nullptr ? http_mgmt_obj(msg->httpmgmt) : nullptr;
}

void *GetMsgObj(HTTPMsg *msg) {
    return msg != nullptr ? msg->obj : nullptr;
}

void *GetReqDev(HTTPMsg *msg) {
    return msg != nullptr ? msg->reqdev : nullptr;
}

// Reuses a pooled frame when there is one and creates a new one otherwise. The frame is the
// caller's until RecycleFrame takes it back.
FRAME_PTR GetFrame(HTTPMsg *msg) {
    if (msg == nullptr || msg->httpmgmt == nullptr) {
        return nullptr;
    }
    FRAME_PTR frame = nullptr;
    {
        // The lock covers just the removal from the pool; creating or emptying a frame happens
        // outside it.
        CsGuard guard(&msg->httpmgmt->frameCS);
        frame = getFrameOutofBuf(msg->httpmgmt->framebuf);
    }
    if (frame == nullptr) {
        return createFrame(HTTP_FRAME_SIZE);
    }
    emptyFrame(frame);
    return frame;
}

int32_t RecycleFrame(HTTPMsg *msg, FRAME_PTR frame) {
    if (msg == nullptr || msg->httpmgmt == nullptr) {
        return -1;
    }
    if (frame == nullptr) {
        return 0;
    }
    // Large frames and frames beyond what a burst of requests needs are given back.
    if (frameSize(frame) > HTTP_FRAME_KEEP_MAX) {
        deleteFrame(&frame);
        return 0;
    }
    emptyFrame(frame);
    CsGuard guard(&msg->httpmgmt->frameCS);
    if (msg->httpmgmt->framebuf != nullptr &&
        frameBufNum(msg->httpmgmt->framebuf) < HTTP_FRAME_POOL_MAX) {
        appendToBuf(msg->httpmgmt->framebuf, &frame);
    } else {
        deleteFrame(&frame);
    }
    return 0;
}

uint32_t GetSrcIP(HTTPMsg *msg) {
    return msg != nullptr ? msg->natip : 0;
}

uint16_t GetSrcPort(HTTPMsg *msg) {
    return msg != nullptr ? msg->natport : 0;
}

uint32_t GetMsgID(HTTPMsg *msg) {
    return msg != nullptr ? msg->msgid : 0;
}

const char *GetMethod(HTTPMsg *msg) {
    return msg != nullptr ? http_get_method(&msg->req) : nullptr;
}

const char *GetURL(HTTPMsg *msg) {
    return msg != nullptr ? uri_of(msg) : nullptr;
}

int32_t GetScheme(HTTPMsg *msg, char *buf, int32_t len) {
    if (msg == nullptr || buf == nullptr || len < 1) {
        return -1;
    }
    const char *host = http_get_host(&msg->req);
    const char *uri = uri_of(msg);
    int n =
        snprintf(buf, static_cast<size_t>(len), "http://%s%s", host ? host : "", uri ? uri : "");
    if (n < 0) {
        buf[0] = '\0';
        return -1;
    }
    // snprintf() reports the length it needed, not the length it stored. For 30 characters and a
    // 16-byte buffer the result is 15, the text actually present.
    return n < len ? n : len - 1;
}

int32_t GetHost(HTTPMsg *msg, char *buf, int32_t len) {
    if (msg == nullptr) {
        return -1;
    }
    return copy_string(http_get_host(&msg->req), buf, len);
}

int32_t GetPort(HTTPMsg *msg) {
    const char *host = msg != nullptr ? http_get_host(&msg->req) : nullptr;
    const char *colon = host != nullptr ? strchr(host, ':') : nullptr;
    // "host:8080" gives 8080; without a colon, or without a host at all, the result is 80.
    return colon != nullptr ? atoi(colon + 1) : 80;
}

// Hands out a pointer into the request's own URI, not a copy. The path is not terminated at its
// end, so plen must be used: "/a/b?x=1" gives 4. Without a URI the pointer is null, the length 0
// and the result -1.
int32_t GetPathP(HTTPMsg *msg, const char **ppath, int32_t *plen) {
    if (msg == nullptr || ppath == nullptr || plen == nullptr) {
        return -1;
    }
    const char *uri = uri_of(msg);
    *ppath = uri;
    *plen = uri != nullptr ? static_cast<int32_t>(strcspn(uri, "?")) : 0;
    return uri != nullptr ? *plen : -1;
}

int32_t GetPath(HTTPMsg *msg, char *buf, int32_t len) {
    const char *uri = msg != nullptr ? uri_of(msg) : nullptr;
    if (uri == nullptr) {
        return -1;
    }
    return copy_text(uri, strcspn(uri, "?"), buf, len);
}

int32_t GetPathOnly(HTTPMsg *msg, char *buf, int32_t len) {
    const char *uri = msg != nullptr ? uri_of(msg) : nullptr;
    if (uri == nullptr) {
        return -1;
    }
    // Cuts at the last slash and leaves that slash out: "/docs/a.html" gives "/docs".
    const char *slash = strrchr(uri, '/');
    if (slash == nullptr) {
        return copy_text("/", 1, buf, len);
    }
    return copy_text(uri, static_cast<size_t>(slash - uri), buf, len);
}

// The query stays part of this path, unlike in GetRealFile. A missing path and a buffer that is
// too small both give -1.
int32_t GetRealPath(HTTPMsg *msg, char *buf, int32_t len) {
    std::string path;
    if (msg == nullptr || !real_path(msg, true, &path)) {
        return -1;
    }
    return copy_whole(path, buf, len, -1);
}

int32_t GetRealFile(HTTPMsg *msg, char *buf, int32_t len) {
    std::string path;
    if (msg == nullptr || !real_path(msg, false, &path)) {
        return -1;
    }
    // -2 tells the caller that the path exists but needs a larger buffer; -1 means there is no
    // path.
    return copy_whole(path, buf, len, -2);
}

int32_t GetFileOnly(HTTPMsg *msg, char *buf, int32_t len) {
    std::string path;
    if (msg == nullptr || !real_path(msg, false, &path)) {
        return -1;
    }
    size_t slash = path.rfind('/');
    // A path that ends in a slash yields an empty name and 0, not an error.
    size_t from = slash == std::string::npos ? 0 : slash + 1;
    return copy_text(path.c_str() + from, path.size() - from, buf, len);
}

int32_t GetFileExt(HTTPMsg *msg, char *buf, int32_t len) {
    std::string path;
    if (msg == nullptr || !real_path(msg, false, &path)) {
        return -1;
    }
    size_t dot = path.rfind('.');
    if (dot == std::string::npos) {
        return -1;
    }
    // The dot is left out here: "b.tar.gz" gives "gz".
    return copy_text(path.c_str() + dot + 1, path.size() - dot - 1, buf, len);
}

int32_t GetQuery(HTTPMsg *msg, char *buf, int32_t len) {
    const char *uri = msg != nullptr ? uri_of(msg) : nullptr;
    const char *q = uri != nullptr ? strchr(uri, '?') : nullptr;
    if (q == nullptr) {
        return -1;
    }
    // The copy starts at the question mark itself, so "/a?x=1" gives "?x=1".
    return copy_string(q, buf, len);
}

int32_t GetQueryValue(HTTPMsg *msg, const char *key, char *buf, int32_t len) {
    const char *uri = msg != nullptr ? uri_of(msg) : nullptr;
    if (uri == nullptr || key == nullptr || buf == nullptr || len < 1) {
        return -1;
    }
    return http_get_url_variable(uri, key, buf, len);
}

// The type of pval selects the text_number variant, so this getter refuses negative numbers while
// the signed ones store them. The same holds for the form getters further down.
int32_t GetQueryUint(HTTPMsg *msg, const char *key, uint32_t *pval) {
    return msg != nullptr ? text_number(uri_of(msg), key, pval) : -1;
}

int32_t GetQueryInt(HTTPMsg *msg, const char *key, int32_t *pval) {
    return msg != nullptr ? text_number(uri_of(msg), key, pval) : -1;
}

int32_t GetQueryUlong(HTTPMsg *msg, const char *key, uint64_t *pval) {
    return msg != nullptr ? text_number(uri_of(msg), key, pval) : -1;
}

int32_t GetQueryLong(HTTPMsg *msg, const char *key, int64_t *pval) {
    return msg != nullptr ? text_number(uri_of(msg), key, pval) : -1;
}

int32_t GetQueryKeyExist(HTTPMsg *msg, const char *key) {
    return msg != nullptr ? text_key_exist(uri_of(msg), key) : -1;
}

int32_t GetReqContent(HTTPMsg *msg, char *buf, int32_t len) {
    if (msg == nullptr) {
        return -1;
    }
    return http_get_content(&msg->req, buf, len, 0, len);
}

// Gives null for a null message or a missing body. The numeric and key-exist getters rely on this,
// as text_number and text_key_exist refuse null text.
const char *body_of(HTTPMsg *msg) {
    return msg != nullptr ? http_get_raw_content(&msg->req) : nullptr;
}

// The body is searched with the same parser function as a query string, and the request's content
// type is not consulted.
int32_t GetReqFormValue(HTTPMsg *msg, const char *key, char *buf, int32_t len) {
    const char *body = body_of(msg);
    if (body == nullptr || key == nullptr || buf == nullptr || len < 1) {
        return -1;
    }
    return http_get_url_variable(body, key, buf, len);
}

int32_t GetReqFormUint(HTTPMsg *msg, const char *key, uint32_t *pval) {
    return text_number(body_of(msg), key, pval);
}

int32_t GetReqFormInt(HTTPMsg *msg, const char *key, int32_t *pval) {
    return text_number(body_of(msg), key, pval);
}

int32_t GetReqFormUlong(HTTPMsg *msg, const char *key, uint64_t *pval) {
    return text_number(body_of(msg), key, pval);
}

int32_t GetReqFormLong(HTTPMsg *msg, const char *key, int64_t *pval) {
    return text_number(body_of(msg), key, pval);
}

int32_t GetReqFormKeyExist(HTTPMsg *msg, const char *key) {
    return text_key_exist(body_of(msg), key);
}

// Declared early because DisplayDirectory calls it ahead of its definition.
int32_t Reply(HTTPMsg *msg);

int32_t DisplayDirectory(HTTPMsg *msg) {
    if (msg == nullptr) {
        return -1;
    }
    http_set_status(200, "OK", &msg->rsp);
    return Reply(msg);
}

int32_t GetReqContentType(HTTPMsg *msg, char *buf, int32_t len) {
    if (msg == nullptr) {
        return -1;
    }
    return copy_string(http_get_content_type(&msg->req), buf, len);
}

int64_t GetReqContentLength(HTTPMsg *msg) {
    return msg != nullptr ? http_get_content_length(&msg->req) : -1;
}

// The first header line named name (nlen bytes, letter case ignored) of the request's raw
// head: its value without the blanks around it, copied as far as len - 1 bytes allow. The
// value's length, -1 when there is no such line or no head.
int32_t GetReqHdr(HTTPMsg *msg, const char *name, int32_t nlen, char *buf, int32_t len) {
    if (msg == nullptr || msg->req_head == nullptr || name == nullptr || nlen < 1 ||
        buf == nullptr || len < 1) {
        return -1;
    }
    const char *p = msg->req_head;
    const char *end = p + msg->req_head_len;
    // The request line comes first; the head ends with an empty line.
    const char *line = static_cast<const char *>(memchr(p, '\n', static_cast<size_t>(end - p)));
    while (line != nullptr && ++line < end) {
        const char *eol = static_cast<const char *>(memchr(line, '\n', static_cast<size_t>(end - line)));
        if (eol == nullptr) {
            eol = end;
        }
        const char *colon = line + nlen;
        if (colon < eol && *colon == ':' && strncasecmp(line, name, static_cast<size_t>(nlen)) == 0) {
            const char *v = colon + 1;
            const char *e = eol;
            while (v < e && (*v == ' ' || *v == '\t')) {
                ++v;
            }
            while (e > v && (e[-1] == '\r' || e[-1] == ' ' || e[-1] == '\t')) {
                --e;
            }
            int32_t n = static_cast<int32_t>(e - v);
            int32_t copy = n < len - 1 ? n : len - 1;
            memcpy(buf, v, static_cast<size_t>(copy));
            buf[copy] = '\0';
            return n;
        }
        line = eol;
    }
    return -1;
}

// nlen is ignored, so name has to be NUL-terminated.
int32_t GetCookie(HTTPMsg *msg, const char *name, int32_t nlen, char *buf, int32_t len) {
    (void)nlen;
    const char *cookie = msg != nullptr ? http_get_cookie(&msg->req) : nullptr;
    if (cookie == nullptr || name == nullptr || buf == nullptr || len < 1) {
        return -1;
    }
    return http_get_cookie_variable(cookie, name, buf, len);
}

int32_t SetStatus(HTTPMsg *msg, uint32_t code, const char *reason) {
    return msg != nullptr ? http_set_status(code, reason, &msg->rsp) : -1;
}

int32_t SetCookie(HTTPMsg *msg, const char *name, const char *value, const char *expire,
                  const char *path, const char *domain, int32_t secure) {
    if (msg == nullptr) {
        return -1;
    }
    return http_set_cookie(name, value, expire, path, domain, secure, &msg->rsp);
}

int32_t AddResHdr(HTTPMsg *msg, const char *name, int32_t nlen, const char *value, int32_t vlen) {
    return msg != nullptr ? http_add_header(name, nlen, value, vlen, &msg->rsp) : -1;
}

// len is ignored, so type has to be NUL-terminated.
int32_t SetResContentType(HTTPMsg *msg, const char *type, int32_t len) {
    (void)len;
    return msg != nullptr ? http_set_content_type(type, &msg->rsp) : -1;
}

int32_t SetResContentLength(HTTPMsg *msg, int64_t len) {
    return msg != nullptr ? http_set_content_length(len, &msg->rsp) : -1;
}

// 10 and 5 are the lengths of the two texts. msg must not be null here; both callers check it
// first.
int32_t add_connection_close(HTTPMsg *msg) {
    return http_add_header("Connection", 10, "close", 5, &msg->rsp);
}

int32_t SetResContent(HTTPMsg *msg, const char *body, int64_t len) {
    if (msg == nullptr) {
        return -1;
    }
    add_connection_close(msg);
    return http_set_content(body, len, &msg->rsp);
}

// The content type of a file: the profile's "MIME TYPE" entry for its extension, a few
// built-in ones, else the first type the client accepts, else "text/html".
void set_file_type(HTTPMsg *msg, const char *filename) {
    const char *ext = strrchr(filename, '.');
    // Without an extension there is nothing to look up, so neither the profile nor the Accept
    // header is consulted.
    if (ext == nullptr) {
        http_set_content_type("text/html", &msg->rsp);
        return;
    }
    const char *type = nullptr;
    // The profile is optional. Its keys carry the dot, because ext starts at it.
    if (msg->httpmgmt->hconf != nullptr) {
        type = conf_get_string(msg->httpmgmt->hconf, kMimeSection, ext);
    }
    // The loop is skipped once a type is known, so a profile entry overrides the built-in one.
    for (size_t i = 0; type == nullptr && i < sizeof(kMimeLiterals) / sizeof(kMimeLiterals[0]);
         ++i) {
        if (strncasecmp(ext, kMimeLiterals[i].ext, strlen(kMimeLiterals[i].ext)) == 0) {
            type = kMimeLiterals[i].type;
        }
    }
    // Declared outside the block below because type may point into it until http_set_content_type
    // is called.
    char accepted[kAcceptType + 1];
    if (type == nullptr) {
        const char *accept = http_get_accept(&msg->req);
        if (accept != nullptr) {
            size_t n = strcspn(accept, ",");
            copy_text(accept, n < kAcceptType ? n : kAcceptType, accepted,
                      static_cast<int32_t>(sizeof(accepted)));
            type = accepted;
        } else {
            type = "text/html";
        }
    }
    http_set_content_type(type, &msg->rsp);
}

int32_t SetResFileContent(HTTPMsg *msg, const char *filename) {
    if (msg == nullptr || msg->httpmgmt == nullptr || filename == nullptr) {
        return -1;
    }
    set_file_type(msg, filename);
    int64_t size = file_size(filename);
    if (size < 0) {
        return -1;  // nothing set beyond the type: the handler answers as it sees fit
    }
    char range[160];
    int32_t result = 0;
    // A file up to this limit is read whole and becomes the response body; a range in the request
    // is not applied to it.
    if (size <= HTTP_FILE_INLINE_MAX) {
        FRAME_PTR body = nullptr;
        int64_t got = appendFile(&body, filename);
        // A read that failed may have left a partly filled frame behind, so it is deleted before
        // returning.
        if (got < 0) {
            deleteFrame(&body);
            return -1;
        }
        snprintf(range, sizeof(range), "bytes 0-%lld%s%lld", static_cast<long long>(got - 1), "/",
                 static_cast<long long>(got));
        // No frame may exist when nothing was read, so an empty string stands in for the body.
        const char *bytes =
            body != nullptr ? reinterpret_cast<const char *>(bytePointer(body)) : "";
        result = http_set_content(bytes, got, &msg->rsp);
        deleteFrame(&body);
    } else {
        int64_t first = 0;
        // Both ends are inclusive, hence the last byte is size - 1.
        int64_t last = size - 1;
        const HttpRange &r = msg->req.range;
        if (r.hasrange != 0) {
            // A negative start counts back from the end of the file. For a size of 1000, start
            // -200 gives first 800 with last staying 999, which makes 200 bytes.
            if (r.start < 0) {
                first = size + r.start;
            } else {
                first = r.start;
                // A stop of 0 is taken as "no end given" and means up to the last byte.
                last = r.stop != 0 ? r.stop : size - 1;
            }
        }
        // The range comes from the peer: keep it within the file.
        if (first < 0) {
            first = 0;
        }
        if (last > size - 1) {
            last = size - 1;
        }
        // A start past the end gives 0: with first 1200 and last 999 no file is opened and the
        // content length is set to zero.
        int64_t length = last >= first ? last - first + 1 : 0;
        snprintf(range, sizeof(range), "bytes %lld%s%lld%s%lld", static_cast<long long>(first), "-",
                 static_cast<long long>(last), "/", static_cast<long long>(size));
        // A file left from an earlier call is closed before msg->file is overwritten, since its
        // handle would otherwise be lost.
        http_msg_close_file(msg);
        if (length > 0) {
            FILE *fp = fopen(filename, "rb");
            if (fp == nullptr) {
                return -1;
            }
            // From here the message holds the open file, and http_msg_close_file closes it.
            // stop_pos is the last byte to send, not one past it.
            msg->file = fp;
            msg->file_pos = first;
            msg->stop_pos = last;
            msg->file_sz = size;
        }
        result = http_set_content_length(length, &msg->rsp);
    }
    add_connection_close(msg);
    // 13 is the length of the header name. The range text was prepared by whichever branch ran.
    http_add_header("Content-Range", 13, range, static_cast<int32_t>(strlen(range)), &msg->rsp);
    return result;
}

// Goes straight to http_do_send and takes nothing from msg->rsp.
int32_t Send(HTTPMsg *msg, const void *buf, int32_t len) {
    return http_do_send(msg, buf, len);
}

int32_t RedirectReply(HTTPMsg *msg, const char *url) {
    if (msg == nullptr || url == nullptr) {
        return -1;
    }
    http_set_status(301, "Moved Permanently", &msg->rsp);
    // Without a location nothing is sent, though the 301 status stays set in msg->rsp.
    if (http_set_location(url, &msg->rsp) != 0) {
        return -1;
    }
    return send_response(msg);
}

int32_t Reply(HTTPMsg *msg) {
    if (msg == nullptr || msg->httpmgmt == nullptr) {
        return -1;
    }
    // What the socket does not take now (a file body among it) goes on write events.
    return send_response(msg);
}

}  // namespace

int32_t http_msg_set_handle(HTTPMsg *msg) {
    if (msg == nullptr) {
        return -1;
    }
    msg->DecodeURL = DecodeURL;
    msg->EncodeURL = EncodeURL;
    msg->GetPCore = GetPCore;
    msg->GetHTTPMgmt = GetHTTPMgmt;
    msg->GetMgmtObj = GetMgmtObj;
    msg->GetMsgObj = GetMsgObj;
    msg->GetReqDev = GetReqDev;
    msg->GetResDev = GetReqDev;
    msg->GenerateURL = http_set_url_variable;
    msg->GetFrame = GetFrame;
    msg->RecycleFrame = RecycleFrame;
    msg->GetSrcIP = GetSrcIP;
    msg->GetSrcPort = GetSrcPort;
    msg->GetMsgID = GetMsgID;
    msg->GetMethod = GetMethod;
    msg->GetURL = GetURL;
    msg->GetScheme = GetScheme;
    msg->GetHost = GetHost;
    msg->GetPort = GetPort;
    msg->GetPathP = GetPathP;
    msg->GetPath = GetPath;
    msg->GetPathOnly = GetPathOnly;
    msg->GetFileOnly = GetFileOnly;
    msg->GetFileExt = GetFileExt;
    msg->GetRealPath = GetRealPath;
    msg->GetRealFile = GetRealFile;
    msg->GetQuery = GetQuery;
    msg->GetQueryValue = GetQueryValue;
    msg->GetQueryUint = GetQueryUint;
    msg->GetQueryInt = GetQueryInt;
    msg->GetQueryUlong = GetQueryUlong;
    msg->GetQueryLong = GetQueryLong;
    msg->GetQueryKeyExist = GetQueryKeyExist;
    msg->GetReqContent = GetReqContent;
    msg->GetReqFormValue = GetReqFormValue;
    msg->GetReqFormUint = GetReqFormUint;
    msg->GetReqFormInt = GetReqFormInt;
    msg->GetReqFormUlong = GetReqFormUlong;
    msg->GetReqFormLong = GetReqFormLong;
    msg->GetReqFormKeyExist = GetReqFormKeyExist;
    msg->DisplayDirectory = DisplayDirectory;
    msg->GetReqHdr = GetReqHdr;
    msg->GetReqContentType = GetReqContentType;
    msg->GetReqContentLength = GetReqContentLength;
    msg->GetReqEtag = nullptr;
    msg->GetCookie = GetCookie;
    msg->SetStatus = SetStatus;
    msg->SetCookie = SetCookie;
    msg->AddResHdr = AddResHdr;
    msg->SetResContentType = SetResContentType;
    msg->SetResContentLength = SetResContentLength;
    msg->SetResContent = SetResContent;
    msg->SetResFileContent = SetResFileContent;
    msg->Send = Send;
    msg->RedirectReply = RedirectReply;
    msg->Reply = Reply;
    msg->SetIOHandler = HttpSetHandler;
    msg->CleanIOHandler = HttpCleanHandler;
    msg->SetNotify = HttpSetNotify;
    msg->StartTimer = http_msg_start_timer;
    msg->SetObject = HttpSetObject;
    msg->CleanObject = HttpCleanObject;
    msg->CleanTimer = http_msg_clean_timer;
    msg->KillMsg = http_msg_kill_msg;
    return 0;
}

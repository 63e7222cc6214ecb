#include "base/http/http_praser.h"

#include <cstring>
#include <ctime>

#include "base/adif/datetime.h"

const HttpStrValueMap g_haed_map[HEAD_TYPE_MAX] = {
    {HEAD_TYPE_HOST, "Host:"},
    {HEAD_TYPE_USER_AGENT, "User-Agent:"},
    {HEAD_TYPE_ACCEPT, "Accept:"},
    {HEAD_TYPE_ACCEPT_CHARSET, "Accept-Charset:"},
    {HEAD_TYPE_ACCEPT_LANGUAGE, "Accept-Language:"},
    {HEAD_TYPE_ACCEPT_ENCODING, "Accept-Encoding:"},
    {HEAD_TYPE_CONNECTION, "Connection:"},
    {HEAD_TYPE_KEEP_ALIVE, "Keep-Alive:"},
    {HEAD_TYPE_REFERER, "Referer:"},
    {HEAD_TYPE_COOKIE, "Cookie:"},
    {HEAD_TYPE_CONTENT_TYPE, "Content-Type:"},
    {HEAD_TYPE_CONTENT_LENGTH, "Content-Length:"},
    {HEAD_TYPE_TRANSFER_ENCODING, "Transfer-Encoding:"},
    {HEAD_TYPE_RANGE, "Range:"},
};

namespace {

constexpr int32_t kLocationFrameSize = 512;
constexpr int32_t kBodyFrameSize = 512;
constexpr const char kServerText[] = "RT/1.0";
constexpr const char kDefaultContentType[] = "text/plain";

struct ReasonPhrase {
    uint32_t code;
    const char *phrase;
};

constexpr ReasonPhrase kReasons[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Time-out"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Request Entity Too Large"},
    {414, "Request-URI Too Large"},
    {415, "Unsupported Media Type"},
    {416, "Requested range not satisfiable"},
    {417, "Expectation Failed"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Time-out"},
    {505, "HTTP Version not supported"},
};

// The C-locale white-space class, independent of the process locale.
bool is_ws(uint8_t c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

char lower_ascii(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool has_line_break(const char *s, size_t n) {
    return memchr(s, '\r', n) != nullptr || memchr(s, '\n', n) != nullptr;
}

// Appends n bytes and a NUL, so the frame's content is usable as a C string.
void put_text(FRAME_PTR *pfrm, const void *src, size_t n) {
    if (n > 0) {
        putnLastBytes(pfrm, src, static_cast<int32_t>(n));
    }
    putLastByte(pfrm, 0);
}

// Replaces the frame's content with the text; a missing frame is created with room for
// initial bytes (or as the text needs, for 0).
void set_text(FRAME_PTR *pfrm, const char *s, size_t n, int32_t initial) {
    if (*pfrm != nullptr) {
        emptyFrame(*pfrm);
    } else if (initial > 0) {
        *pfrm = createFrame(initial);
    }
    put_text(pfrm, s, n);
}

// Replaces the text of a head field. Texts reach the head from the request (a redirect
// target taken from /url?q=..., an Accept value as content type): one holding CR or LF
// would add header lines, so it is refused and the field left as it was.
int32_t set_head_text(FRAME_PTR *pfrm, const char *s, int32_t initial) {
    size_t n = strlen(s);
    if (has_line_break(s, n)) {
        return HTTP_ERR_LINE_BREAK;
    }
    set_text(pfrm, s, n, initial);
    return 0;
}

// The frame's text, or null for a missing frame.
const char *frame_text(FRAME_PTR frm) {
    if (frm == nullptr) {
        return nullptr;
    }
    return frameString(frm);
}

// Appends the C-string text held by a text frame (never more than the frame holds).
void append_frame_text(FRAME_PTR *pdst, FRAME_PTR src) {
    if (src == nullptr || frameLength(src) < 1) {
        return;
    }
    const char *s = reinterpret_cast<const char *>(bytePointer(src));
    size_t n = strnlen(s, static_cast<size_t>(frameLength(src)));
    if (n > 0) {
        putnLastBytes(pdst, s, static_cast<int32_t>(n));
    }
}

void append_text(FRAME_PTR *pdst, const char *s) {
    size_t n = strlen(s);
    if (n > 0) {
        putnLastBytes(pdst, s, static_cast<int32_t>(n));
    }
}

// Decimal number of [p, end) in the manner of strtoll: leading white space, an optional
// sign, digits; saturates instead of overflowing. *stop is left after the last digit.
int64_t parse_decimal(const uint8_t *p, const uint8_t *end, const uint8_t **stop) {
    while (p < end && is_ws(*p)) {
        ++p;
    }
    bool negative = false;
    if (p < end && (*p == '+' || *p == '-')) {
        negative = *p == '-';
        ++p;
    }
    uint64_t limit = negative ? static_cast<uint64_t>(INT64_MAX) + 1 : INT64_MAX;
    uint64_t v = 0;
    while (p < end && *p >= '0' && *p <= '9') {
        uint64_t d = static_cast<uint64_t>(*p - '0');
        v = (v > (limit - d) / 10) ? limit : v * 10 + d;
        ++p;
    }
    if (stop != nullptr) {
        *stop = p;
    }
    if (negative) {
        return v > static_cast<uint64_t>(INT64_MAX) ? INT64_MIN : -static_cast<int64_t>(v);
    }
    return static_cast<int64_t>(v);
}

// The low 32 bits of a number read as a signed value, as the C library's atoi leaves a
// number that does not fit an int.
int32_t low32(int64_t v) {
    return static_cast<int32_t>(static_cast<uint32_t>(v));
}

int32_t match_header(const uint8_t *line, size_t n) {
    for (const HttpStrValueMap &m : g_haed_map) {
        size_t k = strlen(m.str);
        if (n >= k && memcmp(line, m.str, k) == 0) {
            return m.type;
        }
    }
    return HEAD_TYPE_INVALID;
}

// Stores the value [v, end) of a recognised header line.
void store_header(HttpReq *req, int32_t type, const uint8_t *v, const uint8_t *end) {
    size_t n = static_cast<size_t>(end - v);
    // The headers kept as text, by type; a repeated one lands behind the first value's NUL.
    FRAME_PTR *const texts[HEAD_TYPE_MAX] = {
        &req->host,
        &req->useragent,
        &req->accept,
        &req->acceptcharset,
        &req->acceptlanguage,
        &req->acceptendocing,
        nullptr,  // Connection
        nullptr,  // Keep-Alive
        &req->referer,
        &req->cookie,
        &req->content.contenttype,
        // Content-Length, Transfer-Encoding and Range are read below.
    };
    if (texts[type] != nullptr) {
        put_text(texts[type], v, n);
        return;
    }
    switch (type) {
        case HEAD_TYPE_CONNECTION: {
            const uint8_t *w = v;
            while (w < end && !is_ws(*w)) {
                ++w;
            }
            bool close = (w - v) == 5 && memcmp(v, "close", 5) == 0;
            req->connection.status = close ? HTTP_CONNECT_CLOSE : HTTP_KEEP_ALIVE;
            break;
        }
        case HEAD_TYPE_KEEP_ALIVE:
            req->connection.duration = static_cast<uint32_t>(low32(parse_decimal(v, end, nullptr)));
            break;
        case HEAD_TYPE_CONTENT_LENGTH:
            req->content.contentlength = low32(parse_decimal(v, end, nullptr));
            break;
        case HEAD_TYPE_RANGE: {
            req->range.hasrange = 1;
            const uint8_t *eq = static_cast<const uint8_t *>(memchr(v, '=', n));
            if (eq == nullptr) {
                break;
            }
            set_text(&req->range.unit, reinterpret_cast<const char *>(v),
                     static_cast<size_t>(eq - v), 0);
            const uint8_t *after = nullptr;
            req->range.start = parse_decimal(eq + 1, end, &after);
            req->range.stop = 0;
            // Only the first range of a list is read: bytes=0-99,200-299 gives 0 to 99.
            if (req->range.start >= 0 && after < end && *after == '-') {
                req->range.stop = parse_decimal(after + 1, end, nullptr);
            }
            break;
        }
        default:  // Transfer-Encoding is recognised and ignored.
            break;
    }
}

// The first offset from i on whose byte is not (ws set) / is (ws clear) white space; n
// when the run reaches the end.
int32_t skip_run(const uint8_t *p, int32_t n, int32_t i, bool ws) {
    while (i < n && is_ws(p[i]) == ws) {
        ++i;
    }
    return i;
}

// The request-line stages work on the unconsumed input; each leaves the next state, or
// its own state when its text is incomplete.

void parse_method(HttpReq *req) {
    const uint8_t *p = bytePointer(req->reserve);
    int32_t n = frameLength(req->reserve);
    if (p == nullptr || n < 1 || is_ws(p[0])) {
        req->status = HTTP_PARSE_INVALID;
        return;
    }
    int32_t i = skip_run(p, n, 1, false);
    if (i == n) {
        req->status = HTTP_PARSE_METHOD;
        return;
    }
    put_text(&req->method, p, static_cast<size_t>(i));
    DeleteBytes(req->reserve, i + 1);
    req->status = HTTP_PARSE_URI;
}

void parse_uri(HttpReq *req) {
    const uint8_t *p = bytePointer(req->reserve);
    int32_t n = frameLength(req->reserve);
    int32_t j = skip_run(p, n, 0, true);
    int32_t k = skip_run(p, n, j, false);
    if (k == j || k == n) {
        req->status = HTTP_PARSE_URI;
        return;
    }
    put_text(&req->uri, p + j, static_cast<size_t>(k - j));
    DeleteBytes(req->reserve, k + 1);
    // Decoding may produce a NUL (%00): the URI ends there.
    char *uri = frameString(req->uri);
    urldecode(uri);
    frameSetLength(req->uri, static_cast<int32_t>(strlen(uri)) + 1);
    req->status = HTTP_PARSE_VERSION;
}

void parse_version(HttpReq *req) {
    const uint8_t *p = bytePointer(req->reserve);
    int32_t n = frameLength(req->reserve);
    int32_t j = skip_run(p, n, 0, true);
    int32_t c = j;
    while (c < n && p[c] != '\r') {
        ++c;
    }
    if (c >= n - 1) {
        req->status = HTTP_PARSE_VERSION;
        return;
    }
    if (p[c + 1] != '\n') {
        req->status = HTTP_PARSE_INVALID;
        return;
    }
    put_text(&req->version, p + j, static_cast<size_t>(c - j));
    DeleteBytes(req->reserve, c + 2);
    req->status = HTTP_PARSE_HEADER;
}

void parse_headers(HttpReq *req) {
    while (req->status == HTTP_PARSE_HEADER) {
        const uint8_t *p = bytePointer(req->reserve);
        int32_t n = frameLength(req->reserve);
        if (p == nullptr || n < 2) {
            return;
        }
        // A CR in the last byte cannot show whether LF follows yet.
        const uint8_t *cr = static_cast<const uint8_t *>(memchr(p, '\r', n - 1));
        if (cr == nullptr) {
            return;
        }
        if (cr[1] != '\n') {
            req->status = HTTP_PARSE_INVALID;
            return;
        }
        int32_t c = static_cast<int32_t>(cr - p);
        if (c == 0) {
            DeleteBytes(req->reserve, 2);
            req->status = HTTP_PARSE_BODY;
            return;
        }
        int32_t type = match_header(p, static_cast<size_t>(c));
        if (type != HEAD_TYPE_INVALID) {
            const uint8_t *v = p + strlen(g_haed_map[type].str);
            while (v < cr && is_ws(*v)) {
                ++v;
            }
            store_header(req, type, v, cr);
        }
        DeleteBytes(req->reserve, c + 2);
    }
}

void parse_body(HttpReq *req) {
    int64_t left = frameLength(req->reserve);
    if (req->content.contentlength == -1) {
        req->content.contentlength = left;
    }
    int64_t want = req->content.contentlength;
    // A negative length (other than the unknown -1 above) describes no body at all.
    if (want >= 0 && left >= want) {
        put_text(&req->content.content, bytePointer(req->reserve), static_cast<size_t>(want));
    }
    deleteFrame(&req->reserve);
}

// First occurrence of name in text that stands at the start or after "&" or "?" and is
// followed by "="; null when there is none.
const char *find_url_variable(const char *text, const char *name) {
    size_t m = strlen(name);
    if (m == 0) {
        return nullptr;
    }
    const char *p = strncasestr(text, name);
    while (p != nullptr) {
        bool starts = p == text || p[-1] == '&' || p[-1] == '?';
        if (starts && p[m] == '=') {
            return p;
        }
        p = strncasestr(p + m, name);
    }
    return nullptr;
}

// Copies [v, end) to buf as far as size - 1 bytes allow, NUL-terminated.
void copy_value(const char *v, const char *end, char *buf, int32_t size) {
    size_t n = static_cast<size_t>(end - v);
    if (n > static_cast<size_t>(size) - 1) {
        n = static_cast<size_t>(size) - 1;
    }
    memcpy(buf, v, n);
    buf[n] = '\0';
}

const char *value_end(const char *v, char stop) {
    while (*v != '\0' && *v != stop) {
        ++v;
    }
    return v;
}

}  // namespace

// ---- Request ----

int32_t http_init_request(HttpReq *req) {
    if (req == nullptr) {
        return -1;
    }
    memset(req, 0, sizeof(*req));
    req->content.contentlength = -1;
    return 0;
}

int32_t http_uninit_request(HttpReq *req) {
    if (req == nullptr) {
        return -1;
    }
    FRAME_PTR *frames[] = {&req->method,
                           &req->version,
                           &req->uri,
                           &req->host,
                           &req->useragent,
                           &req->accept,
                           &req->acceptlanguage,
                           &req->acceptendocing,
                           &req->acceptcharset,
                           &req->range.unit,
                           &req->referer,
                           &req->cookie,
                           &req->content.contenttype,
                           &req->content.content,
                           &req->reserve};
    for (FRAME_PTR *f : frames) {
        deleteFrame(f);
    }
    memset(req, 0, sizeof(*req));
    return 0;
}

int32_t http_request_prase(const char *text, int32_t len, HttpReq *req) {
    if (req == nullptr || (text == nullptr && len > 0)) {
        return -1;
    }
    // A request once judged is not parsed again: an invalid line stays invalid, and the
    // bytes after a complete request belong to no part of it.
    if (req->status == HTTP_PARSE_INVALID) {
        return -1;
    }
    if (req->status == HTTP_PARSE_COMPLETE) {
        return 0;
    }
    if (len > 0) {
        putnLastBytes(&req->reserve, text, len);
    }
    if (req->status == HTTP_PARSE_NONE || req->status == HTTP_PARSE_METHOD) {
        parse_method(req);
    }
    if (req->status == HTTP_PARSE_URI) {
        parse_uri(req);
    }
    if (req->status == HTTP_PARSE_VERSION) {
        parse_version(req);
    }
    if (req->status == HTTP_PARSE_INVALID) {
        return -1;
    }
    if (req->status != HTTP_PARSE_HEADER && req->status != HTTP_PARSE_BODY) {
        return 1;
    }
    parse_headers(req);
    if (req->status == HTTP_PARSE_BODY) {
        parse_body(req);
    }
    // Past the request line the request counts as complete: a malformed or missing header
    // end stops header parsing, and a short body is left unset.
    req->status = HTTP_PARSE_COMPLETE;
    return 0;
}

const char *http_get_uri(const HttpReq *req) {
    return req ? frame_text(req->uri) : nullptr;
}

const char *http_get_host(const HttpReq *req) {
    return req ? frame_text(req->host) : nullptr;
}

const char *http_get_method(const HttpReq *req) {
    return req ? frame_text(req->method) : nullptr;
}

const char *http_get_cookie(const HttpReq *req) {
    return req ? frame_text(req->cookie) : nullptr;
}

const char *http_get_accept(const HttpReq *req) {
    return req ? frame_text(req->accept) : nullptr;
}

const char *http_get_content_type(const HttpReq *req) {
    return req ? frame_text(req->content.contenttype) : nullptr;
}

const char *http_get_raw_content(const HttpReq *req) {
    return req ? frame_text(req->content.content) : nullptr;
}

int64_t http_get_content_length(const HttpReq *req) {
    return req ? req->content.contentlength : -1;
}

int32_t http_get_content(HttpReq *req, char *buf, int32_t size, int32_t start, int32_t len) {
    (void)size;
    (void)start;
    if (req == nullptr || buf == nullptr) {
        return -1;
    }
    // The body frame ends with the NUL that makes it a C string; that byte is not body.
    int32_t body = frameLength(req->content.content) - 1;
    int32_t n = len < body ? len : body;
    if (n < 1) {
        return 0;
    }
    return GetnFirstBytes(req->content.content, buf, n);
}

// ---- Response ----

int32_t http_init_respone(HttpRsp *rsp) {
    if (rsp == nullptr) {
        return -1;
    }
    memset(rsp, 0, sizeof(*rsp));
    return 0;
}

int32_t http_uninit_respone(HttpRsp *rsp) {
    if (rsp == nullptr) {
        return -1;
    }
    deleteFrame(&rsp->reason);
    deleteFrame(&rsp->version);
    deleteFrame(&rsp->server);
    deleteFrame(&rsp->content.contenttype);
    deleteFrame(&rsp->content.content);
    // Every slot, not only the first cookienum / hdrcnt: a slot past the count is null.
    for (FRAME_PTR &f : rsp->setcookie) {
        deleteFrame(&f);
    }
    deleteFrame(&rsp->location);
    for (FRAME_PTR &f : rsp->hdr) {
        deleteFrame(&f);
    }
    memset(rsp, 0, sizeof(*rsp));
    return 0;
}

const char *http_get_state_line(uint32_t code) {
    for (const ReasonPhrase &r : kReasons) {
        if (r.code == code) {
            return r.phrase;
        }
    }
    return nullptr;
}

int32_t http_set_status(uint32_t code, const char *reason, HttpRsp *rsp) {
    if (rsp == nullptr) {
        return -1;
    }
    int32_t result = 0;
    rsp->status = code;
    if (reason != nullptr && has_line_break(reason, strlen(reason))) {
        reason = nullptr;
        result = HTTP_ERR_LINE_BREAK;
    }
    if (reason == nullptr) {
        reason = http_get_state_line(code);
    }
    if (reason == nullptr) {
        // A code outside the table goes out with an empty reason phrase.
        deleteFrame(&rsp->reason);
    } else {
        set_text(&rsp->reason, reason, strlen(reason), 0);
    }
    return result;
}

int32_t http_set_content_type(const char *type, HttpRsp *rsp) {
    if (type == nullptr || rsp == nullptr) {
        return -1;
    }
    return set_head_text(&rsp->content.contenttype, type, 0);
}

int32_t http_set_content(const char *body, int64_t len, HttpRsp *rsp) {
    if (body == nullptr || rsp == nullptr) {
        return -1;
    }
    if (len < 0 || len > INT32_MAX) {
        return -1;
    }
    if (rsp->content.content == nullptr) {
        rsp->content.content = createFrame(kBodyFrameSize);
    } else {
        emptyFrame(rsp->content.content);
    }
    putnLastBytes(&rsp->content.content, body, static_cast<int32_t>(len));
    rsp->content.contentlength = len;
    return 0;
}

int32_t http_set_content_length(int64_t len, HttpRsp *rsp) {
    if (rsp == nullptr) {
        return -1;
    }
    rsp->content.contentlength = len;
    return 0;
}

int32_t http_add_header(const char *name, int32_t nlen, const char *value, int32_t vlen,
                        HttpRsp *rsp) {
    if (name == nullptr || value == nullptr || rsp == nullptr || nlen < 0 || vlen < 0) {
        return -1;
    }
    if (rsp->hdrcnt >= HTTP_MAX_HEADER_NUM) {
        return -2;
    }
    // Text from outside (a decoded URI in a Refresh header) must not add header lines.
    if (has_line_break(name, static_cast<size_t>(nlen)) ||
        has_line_break(value, static_cast<size_t>(vlen))) {
        return HTTP_ERR_LINE_BREAK;
    }
    FRAME_PTR *f = &rsp->hdr[rsp->hdrcnt];
    deleteFrame(f);
    putnLastBytes(f, name, nlen);
    putnLastBytes(f, ": ", 2);
    put_text(f, value, static_cast<size_t>(vlen));
    rsp->hdrcnt++;
    return 0;
}

int32_t http_set_cookie(const char *name, const char *value, const char *expires, const char *path,
                        const char *domain, int32_t secure, HttpRsp *rsp) {
    (void)expires;
    (void)domain;
    (void)secure;
    if (name == nullptr || value == nullptr || rsp == nullptr) {
        return -1;
    }
    if (rsp->cookienum >= HTTP_MAX_COOKIE_NUM) {
        return -2;
    }
    if (path == nullptr) {
        path = "";
    }
    if (has_line_break(name, strlen(name)) || has_line_break(value, strlen(value)) ||
        has_line_break(path, strlen(path))) {
        return HTTP_ERR_LINE_BREAK;
    }
    FRAME_PTR *f = &rsp->setcookie[rsp->cookienum];
    deleteFrame(f);
    // Pieces rather than one format, so no length limit of a format area cuts the line.
    append_text(f, "Set-cookie: ");
    append_text(f, name);
    append_text(f, "=");
    append_text(f, value);
    append_text(f, ";path=");
    append_text(f, path);
    append_text(f, ";");
    putLastByte(f, 0);
    rsp->cookienum++;
    return 0;
}

int32_t http_set_location(const char *url, HttpRsp *rsp) {
    if (url == nullptr || rsp == nullptr) {
        return -1;
    }
    return set_head_text(&rsp->location, url, kLocationFrameSize);
}

int32_t http_construct_respone_frame(const HttpRsp *rsp, FRAME_PTR *pframe) {
    if (rsp == nullptr || pframe == nullptr) {
        return -1;
    }
    appendFormatString(pframe, "HTTP/1.1 %u ", rsp->status);
    append_frame_text(pframe, rsp->reason);
    append_text(pframe, "\r\n");

    char date[64];
    convert_time_to_string(time(nullptr), date, static_cast<int32_t>(sizeof(date)));

    bool redirect = rsp->status >= 300 && rsp->status <= 399;
    if (redirect && rsp->location == nullptr) {
        return -1;
    }
    append_text(pframe, "Accept-Ranges: bytes\r\nContent-Type: ");
    if (frame_text(rsp->content.contenttype) != nullptr) {
        append_frame_text(pframe, rsp->content.contenttype);
    } else {
        append_text(pframe, kDefaultContentType);
    }
    append_text(pframe, "\r\n");
    bool chunked = rsp->content.ischunkedencode != 0;
    if (chunked) {
        append_text(pframe, "Transfer-Encoding: chunked\r\n");
    } else {
        appendFormatString(pframe, "Content-Length: %lld\r\n",
                           static_cast<long long>(rsp->content.contentlength));
    }
    if (redirect) {
        append_text(pframe, "Location: ");
        append_frame_text(pframe, rsp->location);
        append_text(pframe, "\r\n");
    }
    append_text(pframe, "Date: ");
    append_text(pframe, date);
    append_text(pframe, "\r\nServer: ");
    append_text(pframe, kServerText);
    append_text(pframe, "\r\n");

    uint32_t cookies = rsp->cookienum < HTTP_MAX_COOKIE_NUM ? rsp->cookienum : HTTP_MAX_COOKIE_NUM;
    for (uint32_t i = 0; i < cookies; ++i) {
        append_frame_text(pframe, rsp->setcookie[i]);
        append_text(pframe, "\r\n");
    }
    uint32_t headers = rsp->hdrcnt < HTTP_MAX_HEADER_NUM ? rsp->hdrcnt : HTTP_MAX_HEADER_NUM;
    for (uint32_t i = 0; i < headers; ++i) {
        append_frame_text(pframe, rsp->hdr[i]);
        append_text(pframe, "\r\n");
    }
    append_text(pframe, "\r\n");

    if (rsp->content.contentlength != 0 && !chunked && frameLength(rsp->content.content) > 0) {
        putnLastBytes(pframe, bytePointer(rsp->content.content), frameLength(rsp->content.content));
    }
    return 0;
}

// ---- Text helpers ----

char *urldecode(char *s) {
    if (s == nullptr) {
        return nullptr;
    }
    auto hex = [](char c) -> uint32_t {
        if (c >= '0' && c <= '9') {
            return static_cast<uint32_t>(c - '0');
        }
        if (c >= 'a' && c <= 'f') {
            return static_cast<uint32_t>(c - 'a' + 10);
        }
        if (c >= 'A' && c <= 'F') {
            return static_cast<uint32_t>(c - 'A' + 10);
        }
        return 255;
    };
    size_t n = strlen(s);
    size_t in = 0;
    size_t out = 0;
    // A "%" in the last two bytes cannot carry two digits and is kept as it is.
    while (n - in >= 3) {
        if (s[in] == '%') {
            s[out++] = static_cast<char>((16 * hex(s[in + 1]) + hex(s[in + 2])) & 0xFF);
            in += 3;
        } else {
            s[out++] = s[in++];
        }
    }
    while (in < n) {
        s[out++] = s[in++];
    }
    s[out] = '\0';
    return s;
}

const char *strncasestr(const char *s, const char *sub) {
    if (s == nullptr || sub == nullptr) {
        return nullptr;
    }
    size_t m = strlen(sub);
    for (; *s != '\0' || m == 0; ++s) {
        size_t i = 0;
        // s[i] == NUL differs from every byte of sub, so the comparison stops in s.
        while (i < m && lower_ascii(s[i]) == lower_ascii(sub[i])) {
            ++i;
        }
        if (i == m) {
            return s;
        }
    }
    return nullptr;
}

int32_t http_get_url_variable(const char *text, const char *name, char *buf, int32_t size) {
    if (text == nullptr || name == nullptr || buf == nullptr || size < 1) {
        return -1;
    }
    const char *p = find_url_variable(text, name);
    if (p == nullptr) {
        return -1;
    }
    const char *v = p + strlen(name) + 1;
    copy_value(v, value_end(v, '&'), buf, size);
    return 0;
}

int32_t http_set_url_variable(const char *name, const char *value, char *text, int32_t size) {
    if (name == nullptr || value == nullptr || text == nullptr || size < 1) {
        return -1;
    }
    size_t cap = static_cast<size_t>(size);
    size_t tlen = strnlen(text, cap);
    if (tlen == cap) {
        return -1;  // the text does not end within its buffer
    }
    size_t m = strlen(name);
    size_t vlen = strlen(value);
    const char *p = find_url_variable(text, name);
    if (p == nullptr) {
        if (tlen + m + 1 + vlen + 1 > cap) {
            return -1;
        }
        memcpy(text + tlen, name, m);
        text[tlen + m] = '=';
        memcpy(text + tlen + m + 1, value, vlen);
        text[tlen + m + 1 + vlen] = '\0';
        return 0;
    }
    char *v = text + (p - text) + m + 1;
    char *old_end = text + (value_end(v, '&') - text);
    size_t old_len = static_cast<size_t>(old_end - v);
    // The new value may be longer than the old one: the shifted text must still fit.
    if (tlen - old_len + vlen + 1 > cap) {
        return -1;
    }
    size_t tail = tlen - static_cast<size_t>(old_end - text) + 1;  // with the NUL
    memmove(v + vlen, old_end, tail);
    memcpy(v, value, vlen);
    return 0;
}

int32_t http_get_cookie_variable(const char *cookie, const char *name, char *buf, int32_t size) {
    if (cookie == nullptr || name == nullptr || buf == nullptr || size < 1) {
        return -1;
    }
    size_t m = strlen(name);
    if (m == 0) {
        return -1;
    }
    const char *p = strncasestr(cookie, name);
    while (p != nullptr && p[m] != '=') {
        p = strncasestr(p + 1, name);
    }
    if (p == nullptr) {
        return -1;
    }
    const char *v = p + m + 1;
    copy_value(v, value_end(v, ';'), buf, size);
    return 0;
}

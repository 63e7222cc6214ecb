// HTTP/1.1 request parser and response builder of the embedded server, and the text
// helpers its handlers use (percent-decoding, query, form and cookie variables). Every
// variable-length item of a record is a frame holding its text followed by a NUL byte.
// Records belong to one connection at a time: the functions keep no shared state and may
// be called from any thread, each record from one thread at a time.
#ifndef QUELM_BASE_HTTP_HTTP_PRASER_H
#define QUELM_BASE_HTTP_HTTP_PRASER_H

#include <cstdint>

#include "base/adif/frame.h"

// The request headers the parser recognises; their position in g_haed_map.
enum http_head_type {
    HEAD_TYPE_INVALID = -1,
    HEAD_TYPE_HOST = 0,
    HEAD_TYPE_USER_AGENT = 1,
    HEAD_TYPE_ACCEPT = 2,
    HEAD_TYPE_ACCEPT_CHARSET = 3,
    HEAD_TYPE_ACCEPT_LANGUAGE = 4,
    HEAD_TYPE_ACCEPT_ENCODING = 5,
    HEAD_TYPE_CONNECTION = 6,
    HEAD_TYPE_KEEP_ALIVE = 7,
    HEAD_TYPE_REFERER = 8,
    HEAD_TYPE_COOKIE = 9,
    HEAD_TYPE_CONTENT_TYPE = 10,
    HEAD_TYPE_CONTENT_LENGTH = 11,
    HEAD_TYPE_TRANSFER_ENCODING = 12,
    HEAD_TYPE_RANGE = 13,
    HEAD_TYPE_MAX = 14,
};

enum http_connection_status {
    HTTP_CONNECT_CLOSE = 0,
    HTTP_KEEP_ALIVE = 1,
};

// Parse states of HttpReq.status.
enum http_parse_state {
    HTTP_PARSE_INVALID = -1,  // the request line is invalid
    HTTP_PARSE_NONE = 0,      // nothing parsed yet
    HTTP_PARSE_COMPLETE = 1,  // the request line and what followed it are parsed
    HTTP_PARSE_METHOD = 2,    // the method is incomplete
    HTTP_PARSE_URI = 3,       // the URI is incomplete
    HTTP_PARSE_VERSION = 4,   // the version is incomplete
    HTTP_PARSE_HEADER = 5,    // the header lines are incomplete
    HTTP_PARSE_BODY = 6,      // the header block is complete, the body is pending
};

// Room for extra response headers and for cookies; one more addition gives -2.
constexpr uint32_t HTTP_MAX_HEADER_NUM = 16;
constexpr uint32_t HTTP_MAX_COOKIE_NUM = 16;

// Result of a builder setter given a text holding CR or LF (it would add header lines).
constexpr int32_t HTTP_ERR_LINE_BREAK = -3;

struct HttpStrValueMap {
    int32_t type;     // an http_head_type
    const char *str;  // the header name with its colon
};

// The recognised header names in matching order; matched case-sensitively as prefixes.
extern const HttpStrValueMap g_haed_map[HEAD_TYPE_MAX];

struct HttpRange {
    uint32_t hasrange;  // set when the request held a Range header
    FRAME_PTR unit;     // text before the "="
    int64_t start;      // negative for a suffix range (bytes=-500)
    int64_t stop;       // 0 when absent
};

struct HttpConnection {
    uint32_t status;    // an http_connection_status
    uint32_t duration;  // seconds from Keep-Alive
};

struct HttpContent {
    FRAME_PTR contenttype;
    int64_t contentlength;     // -1 when unknown
    uint32_t ischunkedencode;  // never set in this system
    FRAME_PTR content;         // request: body text and NUL; response: the body bytes only
};

struct HttpCacheControl {
    uint32_t cachetype;  // not used by the builder
    uint32_t age;        // not used by the builder
};

struct HttpReq {
    int32_t status;  // an http_parse_state
    FRAME_PTR method;
    FRAME_PTR version;
    FRAME_PTR uri;  // percent-decoded, with its query
    FRAME_PTR host;
    FRAME_PTR useragent;
    FRAME_PTR accept;
    FRAME_PTR acceptlanguage;
    FRAME_PTR acceptendocing;
    FRAME_PTR acceptcharset;
    HttpRange range;
    HttpConnection connection;
    FRAME_PTR referer;
    FRAME_PTR cookie;
    HttpContent content;
    FRAME_PTR reserve;  // input not yet consumed
};

struct HttpRsp {
    uint32_t status;  // status code
    FRAME_PTR reason;
    FRAME_PTR version;          // not used by the builder
    FRAME_PTR server;           // not used by the builder
    HttpConnection connection;  // not used by the builder
    HttpContent content;
    HttpCacheControl cache;
    uint32_t cookienum;
    FRAME_PTR setcookie[HTTP_MAX_COOKIE_NUM];  // whole "Set-cookie: ..." lines
    FRAME_PTR location;
    uint32_t hdrcnt;
    FRAME_PTR hdr[HTTP_MAX_HEADER_NUM];  // whole "name: value" lines
};

// ---- Request ----

// Zeroes the record and marks the content length unknown (-1). 0, or -1 for null.
int32_t http_init_request(HttpReq *req);
// Deletes every frame of the record and zeroes it. 0, or -1 for null.
int32_t http_uninit_request(HttpReq *req);
// Appends len bytes of text to the request and parses as far as they go: 1 while the
// request line is incomplete, -1 when it is invalid (or for a null argument), otherwise 0
// with req->status 1.
int32_t http_request_prase(const char *text, int32_t len, HttpReq *req);

// The NUL-terminated text of a request field, or null when it was never set.
const char *http_get_uri(const HttpReq *req);
const char *http_get_host(const HttpReq *req);
const char *http_get_method(const HttpReq *req);
const char *http_get_cookie(const HttpReq *req);
const char *http_get_accept(const HttpReq *req);
const char *http_get_content_type(const HttpReq *req);
const char *http_get_raw_content(const HttpReq *req);
// The request's content length; -1 when it had neither Content-Length nor a body.
int64_t http_get_content_length(const HttpReq *req);
// Takes up to len bytes of the body out of the request into buf; the count taken (0 when
// no body is left), -1 for a null argument. size and start are not used.
int32_t http_get_content(HttpReq *req, char *buf, int32_t size, int32_t start, int32_t len);

// ---- Response ----

// Zeroes the record. 0, or -1 for null.
int32_t http_init_respone(HttpRsp *rsp);
// Deletes every frame of the record and zeroes it. 0, or -1 for null.
int32_t http_uninit_respone(HttpRsp *rsp);
// Sets the status code and its reason (the table phrase when reason is null). A reason
// holding CR or LF is refused (HTTP_ERR_LINE_BREAK) and the table phrase used instead.
int32_t http_set_status(uint32_t code, const char *reason, HttpRsp *rsp);
// The reason phrase of a status code, or null for a code outside the table.
const char *http_get_state_line(uint32_t code);
// Replaces the content type; HTTP_ERR_LINE_BREAK (nothing changed) when it holds CR or LF.
int32_t http_set_content_type(const char *type, HttpRsp *rsp);
// Replaces the body with len bytes and sets the content length to len; -1 for a null
// argument or a len below 0 or beyond a frame.
int32_t http_set_content(const char *body, int64_t len, HttpRsp *rsp);
// Sets the content length only (for a body sent from elsewhere).
int32_t http_set_content_length(int64_t len, HttpRsp *rsp);
// Appends the header line "name: value"; -2 when 16 are held, HTTP_ERR_LINE_BREAK when
// name or value holds CR or LF.
int32_t http_add_header(const char *name, int32_t nlen, const char *value, int32_t vlen,
                        HttpRsp *rsp);
// Appends the line "Set-cookie: name=value;path=path;"; -2 when 16 are held,
// HTTP_ERR_LINE_BREAK when a text holds CR or LF. expires, domain, secure are not sent.
int32_t http_set_cookie(const char *name, const char *value, const char *expires, const char *path,
                        const char *domain, int32_t secure, HttpRsp *rsp);
// Sets the Location; HTTP_ERR_LINE_BREAK (nothing changed) when it holds CR or LF.
int32_t http_set_location(const char *url, HttpRsp *rsp);
// Appends the response head and the in-memory body to *pframe (created when null). 0, or
// -1 for a null argument or for a 3xx status without a location (then only the status
// line is appended).
int32_t http_construct_respone_frame(const HttpRsp *rsp, FRAME_PTR *pframe);

// ---- Text helpers ----

// Percent-decodes s in place and returns it; "+" is kept. Null gives null.
char *urldecode(char *s);
// First position of sub in s compared without regard to case; null when none.
const char *strncasestr(const char *s, const char *sub);
// Copies the value of variable name of a query or form text into buf (at most size - 1
// bytes, NUL-terminated). 0 found, -1 absent.
int32_t http_get_url_variable(const char *text, const char *name, char *buf, int32_t size);
// Sets variable name to value in the NUL-terminated text of a buffer of size bytes,
// replacing its value or appending "name=value". 0 done, -1 no room.
int32_t http_set_url_variable(const char *name, const char *value, char *text, int32_t size);
// Copies the value of cookie name (at most size - 1 bytes, NUL-terminated). 0 found,
// -1 absent.
int32_t http_get_cookie_variable(const char *cookie, const char *name, char *buf, int32_t size);

#endif

// The HTTP request parser on arbitrary bytes, fed three ways: the whole input at once, a few
// growing prefixes each parsed anew (as the server core re-parses its receive buffer after
// every read), and the same pieces appended to one record. The fields a handler reads are
// then taken through the getters and the query and cookie lookups.
//
// Input: the request bytes themselves.
#include <string>
#include <vector>

#include "base/http/http_praser.h"
#include "fuzz/fuzz_util.h"

namespace {

bool is_ws(uint8_t c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// A text field of the request: the text followed by a NUL (a repeated header adds its value
// behind the first one's NUL, so only the last byte is certain).
void check_text_frame(FRAME_PTR f) {
    if (f == nullptr) {
        return;
    }
    FUZZ_CHECK(f->len >= 1);
    FUZZ_CHECK(static_cast<int64_t>(f->start) + f->len <= f->size);
    FUZZ_CHECK(f->data[f->start + f->len - 1] == '\0');
}

std::string text_of(FRAME_PTR f) {
    return f != nullptr ? std::string(reinterpret_cast<const char *>(f->data + f->start))
                        : std::string();
}

void check_request(const HttpReq *req, int32_t rc) {
    switch (rc) {
        case -1:
            FUZZ_CHECK(req->status == HTTP_PARSE_INVALID);
            break;
        case 0:
            FUZZ_CHECK(req->status == HTTP_PARSE_COMPLETE);
            break;
        case 1:
            FUZZ_CHECK(req->status == HTTP_PARSE_METHOD || req->status == HTTP_PARSE_URI ||
                       req->status == HTTP_PARSE_VERSION);
            break;
        default:
            FUZZ_CHECK(!"result outside -1, 0, 1");
    }
    FRAME_PTR texts[] = {req->method,
                         req->version,
                         req->uri,
                         req->host,
                         req->useragent,
                         req->accept,
                         req->acceptlanguage,
                         req->acceptendocing,
                         req->acceptcharset,
                         req->range.unit,
                         req->referer,
                         req->cookie,
                         req->content.contenttype,
                         req->content.content};
    for (FRAME_PTR f : texts) {
        check_text_frame(f);
    }
    if (req->status == HTTP_PARSE_COMPLETE) {
        FUZZ_CHECK(req->method != nullptr && req->uri != nullptr && req->version != nullptr);
    }
    if (req->method != nullptr) {
        // The bytes before the first white space, never empty.
        FUZZ_CHECK(req->method->len >= 2);
        for (int32_t i = 0; i + 1 < req->method->len; ++i) {
            FUZZ_CHECK(!is_ws(req->method->data[req->method->start + i]));
        }
    }
    if (req->uri != nullptr) {
        // Decoded and cut at its first NUL.
        FUZZ_CHECK(strlen(http_get_uri(req)) + 1 == static_cast<size_t>(req->uri->len));
    }
    if (req->content.content != nullptr) {
        FUZZ_CHECK(req->content.contentlength + 1 == req->content.content->len);
    }
    if (req->range.unit != nullptr) {
        FUZZ_CHECK(req->range.hasrange == 1);
    }
}

// The first name of a query or cookie text (the bytes after sep up to "="), so lookups also
// take the paths where the variable is there.
std::string first_name(const char *text, char sep) {
    const char *p = strchr(text, sep);
    p = p != nullptr ? p + 1 : text;
    const char *eq = strchr(p, '=');
    return eq != nullptr ? std::string(p, static_cast<size_t>(eq - p)) : std::string(p);
}

using GetVariable = int32_t (*)(const char *, const char *, char *, int32_t);

// Looks each name up in a query (stop "&") or cookie (stop ";") text into buffers of exactly
// the size given, so a copy past them is seen: a value found lies in the text, ends within
// the buffer and holds no stop.
void lookup_variables(const char *text, const std::vector<std::string> &names, GetVariable get,
                      char stop) {
    for (const std::string &name : names) {
        for (int32_t size : {1, 7, 2048}) {
            std::vector<char> buf(static_cast<size_t>(size));
            int32_t rc = get(text, name.c_str(), buf.data(), size);
            FUZZ_CHECK(rc == 0 || rc == -1);
            if (rc == 0) {
                FUZZ_CHECK(strnlen(buf.data(), buf.size()) < buf.size());
                FUZZ_CHECK(strchr(buf.data(), stop) == nullptr);
                FUZZ_CHECK(strstr(text, buf.data()) != nullptr);
            }
        }
    }
}

void lookup_url_variables(const char *text) {
    lookup_variables(text, {"q", "id", "callback", "format", first_name(text, '?')},
                     http_get_url_variable, '&');
}

// What a handler does with a parsed request: reads its fields, its query and cookies, and
// takes the body out.
void use_request(HttpReq *req) {
    FUZZ_CHECK(http_get_uri(req) == (req->uri ? frameString(req->uri) : nullptr));
    FUZZ_CHECK(http_get_host(req) == (req->host ? frameString(req->host) : nullptr));
    FUZZ_CHECK(http_get_method(req) == (req->method ? frameString(req->method) : nullptr));
    FUZZ_CHECK(http_get_cookie(req) == (req->cookie ? frameString(req->cookie) : nullptr));
    FUZZ_CHECK(http_get_accept(req) == (req->accept ? frameString(req->accept) : nullptr));
    FUZZ_CHECK(http_get_content_type(req) ==
               (req->content.contenttype ? frameString(req->content.contenttype) : nullptr));
    FUZZ_CHECK(http_get_content_length(req) == req->content.contentlength);

    if (const char *uri = http_get_uri(req)) {
        lookup_url_variables(uri);
    }
    if (const char *cookie = http_get_cookie(req)) {
        lookup_variables(cookie, {"sid", "uid", first_name(cookie, ';')}, http_get_cookie_variable,
                         ';');
    }
    if (const char *body = http_get_raw_content(req)) {
        // A form body is read like a query.
        lookup_url_variables(body);
        auto body_len = static_cast<int32_t>(req->content.contentlength);
        // The body in two takes: a short one, then the rest into a buffer of exactly its size.
        int32_t first = body_len < 3 ? body_len : 3;
        std::vector<char> a(static_cast<size_t>(first > 0 ? first : 1));
        int32_t got = http_get_content(req, a.data(), first, 0, first);
        FUZZ_CHECK(got == (first > 0 ? first : 0));
        int32_t rest = body_len - got;
        std::vector<char> b(static_cast<size_t>(rest > 0 ? rest : 1));
        int32_t got2 = http_get_content(req, b.data(), rest, 0, body_len);
        FUZZ_CHECK(got2 == rest);
    }
}

struct Parsed {
    HttpReq req;
    int32_t rc;
};

void parse_once(const char *text, int32_t len, Parsed *out) {
    http_init_request(&out->req);
    out->rc = http_request_prase(text, len, &out->req);
    check_request(&out->req, out->rc);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 1 << 16) {
        return 0;
    }
    const auto *text = reinterpret_cast<const char *>(data);
    auto len = static_cast<int32_t>(size);

    Parsed whole;
    parse_once(text, len, &whole);

    // Growing receive buffers, each parsed from the start by a new record. Once a prefix
    // holds a complete request line, the whole input has the same one and the headers the
    // prefix completed.
    const int32_t cuts[] = {len / 4, len / 2, len - len / 4};
    for (int32_t cut : cuts) {
        if (cut < 1 || cut >= len) {
            continue;
        }
        Parsed prefix;
        parse_once(text, cut, &prefix);
        if (prefix.rc == -1) {
            FUZZ_CHECK(whole.rc == -1);
        }
        if (prefix.rc == 0) {
            FUZZ_CHECK(whole.rc == 0);
            FUZZ_CHECK(text_of(prefix.req.method) == text_of(whole.req.method));
            FUZZ_CHECK(text_of(prefix.req.uri) == text_of(whole.req.uri));
            FUZZ_CHECK(text_of(prefix.req.version) == text_of(whole.req.version));
            FRAME_PTR HttpReq::*fields[] = {&HttpReq::host, &HttpReq::useragent, &HttpReq::accept,
                                            &HttpReq::referer, &HttpReq::cookie};
            for (FRAME_PTR HttpReq::*field : fields) {
                if (prefix.req.*field != nullptr) {
                    FUZZ_CHECK(text_of(prefix.req.*field) == text_of(whole.req.*field));
                }
            }
        }
        http_uninit_request(&prefix.req);
    }

    // The same pieces appended to one record: a verdict, once reached, stays.
    HttpReq inc;
    http_init_request(&inc);
    int32_t from = 0;
    for (int32_t cut : {cuts[0], cuts[1], cuts[2], len}) {
        if (cut <= from && cut != len) {
            continue;
        }
        int32_t before = inc.status;
        int32_t rc = http_request_prase(text + from, cut - from, &inc);
        check_request(&inc, rc);
        if (before == HTTP_PARSE_INVALID || before == HTTP_PARSE_COMPLETE) {
            FUZZ_CHECK(inc.status == before);
        }
        from = cut;
    }
    use_request(&inc);
    http_uninit_request(&inc);

    use_request(&whole.req);
    http_uninit_request(&whole.req);
    FUZZ_CHECK(whole.req.method == nullptr && whole.req.reserve == nullptr);
    return 0;
}

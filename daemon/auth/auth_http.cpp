#include "daemon/auth/auth_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "base/adif/frame.h"
#include "base/adif/strutil.h"
#include "base/http/http_praser.h"
#include "daemon/auth/app_log.h"
#include "daemon/auth/auth_diagnose.h"
#include "daemon/auth/auth_log.h"
#include "daemon/auth/auth_loginfo.h"
#include "daemon/auth/auth_pdu.h"
#include "daemon/auth/auth_sess.h"

namespace {

constexpr int32_t kQueryText = 32;      // bytes of the output, callback and rand variables
constexpr int32_t kLogCacheOnly = 128;  // a log cache level that is cached, never uploaded
constexpr uint32_t kStatusInvalidSession = 105;
constexpr uint32_t kStatusSessionFailed = 3;  // play authorisation could not be asked
constexpr int32_t kStatusResInfoFailed = -6;  // resource information could not be asked
// time() counts whole seconds, so the wait in route_playauth lasts between just over 4 and about 5
// real seconds: one begun late in second 100 stops when the clock reads 105.
constexpr int32_t kLoginWaitSeconds = 4;      // waited while the elapsed seconds stay at most this
constexpr useconds_t kLoginPollUs = 100000;
constexpr useconds_t kStopPollUs = 1000;

constexpr char kTextHtml[] = "text/html";
// The log viewer's answers carry GBK bytes and say so.
constexpr char kTextHtmlGbk[] = "text/html; charset=GBK";
constexpr char kTextXml[] = "text/xml";
constexpr char kTextPlain[] = "text/plain";
constexpr char kTextJavascript[] = "text/javascript";
constexpr char kApplicationJson[] = "application/json";
constexpr char kXmlHead[] = "<?xml version=\"1.0\"?>\n";
constexpr char kHttpScheme[] = "http://";
constexpr size_t kHttpSchemeLen = sizeof(kHttpScheme) - 1;
constexpr char kUrlRoute[] = "/url?q=";
constexpr size_t kUrlRouteLen = sizeof(kUrlRoute) - 1;
constexpr char kLoopbackText[] = "127.0.0.1";
constexpr char kLocalhostName[] = "localhost";

// The HTML page frame around a page's own lines.
constexpr char kPageHead[] = "<html>\n<head>\n</head>\n<body>\n";
constexpr char kPageTail[] = "</body>\n</html>\n";

// The log viewer: one fixed document. Its script polls the path alone, so the browser asks
// the host and port the page came from, whatever name or address it was opened with. The
// alert and error texts are GBK bytes, and the page and its polls say so (meta charset
// and the content type): "cannot create an XMLHttpRequest object", "wrong response
// type", "wrong request method" and "the page you asked for went wrong". The icon link
// spares browsers a request for /favicon.ico.
constexpr char kViewerPage[] =
    "<html><head><meta charset='GBK'/><meta http-equiv='Cache-Control' content='no-cache'/>"
    "<link rel='icon' "
    "href='data:,'/><title>quelmauth log"
    "</title><style type='text/css'>dd{margin:0;font-family:monospace;white-space:pre-wrap;}"
    "</style><script type='text/javascript'>var http_request=false;"
    "function send_request(method,url,content,responsetype,callback){http_request=false;"
    "if(window.XMLHttpRequest){http_request=new XMLHttpRequest();"
    "if(http_request.overrideMimeType){http_request.overrideMimeType('text/html');}}"
    "else if(window.ActiveXObject){try{http_request=new ActiveXObject('Msxml2.XMLHTTP');}"
    "catch(e){try{http_request=new ActiveXObject('Microsoft.XMLHTTP');}catch(e){}}}"
    "if(!http_request){window.alert('"
    "\xb2\xbb\xc4\xdc\xb4\xb4\xbd\xa8"
    "XMLHttpRequest"
    "\xb6\xd4\xcf\xf3\xca\xb5\xc0\xfd"
    "');return false;}"
    "if(responsetype.toLowerCase()=='text'){http_request.onreadystatechange=callback;}"
    "else{window.alert('"
    "\xcf\xec\xd3\xa6\xc0\xe0\xb1\xf0\xb2\xce\xca\xfd\xb4\xed\xce\xf3\xa1\xa3"
    "');return false;}"
    "if(method.toLowerCase()=='get'){http_request.open(method,url,true);}"
    "else if(method.toLowerCase()=='post'){http_request.open(method,url,true);"
    "http_request.setRequestHeader('Content-Type','application/x-www-form-urlencoded');}"
    "else{window.alert('http"
    "\xc7\xeb\xc7\xf3\xc0\xe0\xb1\xf0\xb2\xce\xca\xfd\xb4\xed\xce\xf3\xa1\xa3"
    "');return false;}"
    "http_request.send(content);}"
    "function insertloginfo(){if(http_request.readyState==4){"
    "var log=document.getElementById('log');"
    "if(http_request.status==200){log.innerHTML=log.innerHTML+http_request.responseText;}"
    "else{log.innerHTML=log.innerHTML+'"
    "\xc4\xfa\xcb\xf9\xc7\xeb\xc7\xf3\xb5\xc4\xd2\xb3\xc3\xe6\xd3\xd0\xd2\xec\xb3\xa3\xa1\xa3"
    "http_request.status = '+http_request.status;}}}"
    "function reqloginfo(){var index=document.getElementById('log').getAttribute('index');"
    "send_request('GET','/loginfo?index='+index,null,'text',insertloginfo);"
    "setTimeout('reqloginfo()',3000);}"
    "</script></head><body onload='reqloginfo()'><div id='log' index='0'></div></body></html>";

// ---- Small text helpers ----

bool starts_with_nocase(const char *s, const char *prefix, size_t n) {
    // n is the length of prefix. The comparison ends at a NUL in s, so a shorter text fails
    // instead of being read past its end; a longer one passes, so an output of "jsonp" counts as
    // json too.
    return s != nullptr && strncasecmp(s, prefix, n) == 0;
}

// A path of exactly len characters equal to route without regard to case.
bool path_is(const char *path, int32_t plen, const char *route) {
    // The path may run on into the query, hence the length test: "/user?output=json" with length 5
    // matches "/user", while "/users" with length 6 does not.
    size_t n = strlen(route);
    return path != nullptr && static_cast<size_t>(plen) == n && strncasecmp(path, route, n) == 0;
}

void append_hex(std::string *out, uint8_t b) {
    static const char kHex[] = "0123456789ABCDEF";
    out->push_back('%');
    out->push_back(kHex[b >> 4]);
    out->push_back(kHex[b & 0x0F]);
}

// A URL for a response header: every control character, blank and non-ASCII byte is
// percent-encoded, so that the value can never end the header line.
std::string header_url(const char *text) {
    std::string out;
    for (const char *p = text; p != nullptr && *p != '\0'; ++p) {
        auto b = static_cast<uint8_t>(*p);
        // A percent sign passes unchanged, so text that is already encoded is not encoded twice:
        // "a b%20c" becomes "a%20b%20c". A null text gives an empty result.
        if (b <= 0x20 || b >= 0x7F) {
            append_hex(&out, b);
        } else {
            out.push_back(static_cast<char>(b));
        }
    }
    return out;
}

// A JSONP callback is echoed only when it is a plain identifier path.
bool callback_usable(const char *cb) {
    if (cb == nullptr || cb[0] == '\0') {
        return false;
    }
    // "app.cb_1" passes and "f(1)" fails at the parenthesis. Quotes, blanks and markup fail too,
    // so the name can stand unescaped in front of the reply's opening parenthesis.
    for (const char *p = cb; *p != '\0'; ++p) {
        char c = *p;
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '_' || c == '$' || c == '.';
        if (!ok) {
            return false;
        }
    }
    return true;
}

// The peer's address as dotted text.
struct Dotted {
    char text[INET_ADDRSTRLEN];
    explicit Dotted(uint32_t addr) {
        struct in_addr a;
        // addr is in network byte order, as s_addr requires. The array belongs to the object, so a
        // temporary Dotted serves as a log argument until that full expression ends.
        a.s_addr = addr;
        if (inet_ntop(AF_INET, &a, text, sizeof(text)) == nullptr) {
            text[0] = '\0';
        }
    }
};

// ---- The body of an answer, in a frame borrowed from the server ----

class Body {
  public:
    explicit Body(HTTPMsg *msg) : msg_(msg), frame_(msg->GetFrame(msg)) {}
    // The frame is borrowed for the life of the object and given back here on whichever path a
    // route returns. Copying is deleted because two owners would recycle the same frame twice.
    ~Body() { msg_->RecycleFrame(msg_, frame_); }
    Body(const Body &) = delete;
    Body &operator=(const Body &) = delete;

    bool ok() const { return frame_ != nullptr; }
    void Add(const char *s, size_t n) {
        if (n > 0) {
            putnLastBytes(&frame_, s, static_cast<int32_t>(n));
        }
    }
    void Add(const char *s) { Add(s, s != nullptr ? strlen(s) : 0); }
    void Add(const std::string &s) { Add(s.data(), s.size()); }
    void Addf(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
    // Text placed into an HTML page or an XML element: & < > " ' as entities; tab, line
    // feed, carriage return and 0x7F as character references, which a parser gives back
    // as they were (and so the answer, which is logged, holds no raw control byte of the
    // text); the other control bytes, which XML cannot carry at all, are left out.
    void AddMarkup(const char *s, size_t n);
    void AddMarkup(const char *s) { AddMarkup(s, s != nullptr ? strlen(s) : 0); }
    // A JSON string value: " \ and control characters are escaped; with amp, every & is
    // written &amp; first.
    void AddJson(const char *s, bool amp);
    // Every byte other than 0-9, A-Z, a-z as % and two upper-case hexadecimal digits.
    void AddPercent(const uint8_t *s, size_t n);

    const char *data() { return frame_ != nullptr ? frameString(frame_) : ""; }
    int64_t size() const { return frameLength(frame_); }

  private:
    HTTPMsg *msg_;
    FRAME_PTR frame_;
};

void Body::Addf(const char *fmt, ...) {
    char area[1024];
    va_list ap;
    va_start(ap, fmt);
    // vsnprintf returns the length the full text needs. 1023 characters still fit in area with
    // their NUL; from 1024 on the text was cut, and a second pass formats it into a string of
    // exactly n + 1 bytes.
    int n = vsnprintf(area, sizeof(area), fmt, ap);
    va_end(ap);
    if (n < 0) {
        return;
    }
    if (static_cast<size_t>(n) < sizeof(area)) {
        Add(area, static_cast<size_t>(n));
        return;
    }
    std::string big(static_cast<size_t>(n) + 1, '\0');
    // The first vsnprintf has used up ap, so it must be started again before a second pass over
    // the same arguments.
    va_start(ap, fmt);
    vsnprintf(&big[0], big.size(), fmt, ap);
    va_end(ap);
    Add(big.data(), static_cast<size_t>(n));
}

void Body::AddMarkup(const char *s, size_t n) {
    std::string out;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        auto c = static_cast<uint8_t>(s[i]);
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            case '\t':
                out += "&#9;";
                break;
            case '\n':
                out += "&#10;";
                break;
            case '\r':
                out += "&#13;";
                break;
            case 0x7F:
                out += "&#127;";
                break;
            default:
                if (c >= 0x20) {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    Add(out);
}

void Body::AddJson(const char *s, bool amp) {
    std::string out;
    for (const char *p = s; p != nullptr && *p != '\0'; ++p) {
        auto c = static_cast<uint8_t>(*p);
        if (c == '&' && amp) {
            out += "&amp;";
        } else if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else if (c < 0x20 || c == 0x7F) {
            char esc[8];
            snprintf(esc, sizeof(esc), "\\u%04X", static_cast<unsigned>(c));
            out += esc;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    Add(out);
}

void Body::AddPercent(const uint8_t *s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        uint8_t b = s[i];
        // Quotes, blanks and bytes from 0x80 up are encoded, so the result can stand inside the
        // single-quoted script literal that route_query writes: an apostrophe becomes %27.
        bool plain = (b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z');
        if (plain) {
            out.push_back(static_cast<char>(b));
        } else {
            append_hex(&out, b);
        }
    }
    Add(out);
}

// ---- Sending ----

// Sends body with the content type and status: body, type, status, Reply.
void send_answer(HTTPMsg *msg, Body *body, const char *type, uint32_t status) {
    msg->SetResContent(msg, body->data(), body->size());
    msg->SetResContentType(msg, type, static_cast<int32_t>(strlen(type)));
    msg->SetStatus(msg, status, nullptr);
    msg->Reply(msg);
}

// The same, logging the text sent first.
void send_logged(AuthMgmt *mgmt, HTTPMsg *msg, Body *body, const char *type, uint32_t status) {
    AUTH_LOG(mgmt, LOG_DEBUG, LOGINFO_TRACE, "Reply: \n%s", body->data());
    send_answer(msg, body, type, status);
}

void add_no_cache(HTTPMsg *msg) {
    struct Header {
        const char *name;
        const char *value;
    };
    static const Header kNoCache[] = {
        {"Pragma", "no-cache"},
        {"Cache-Control", "no-cache, no-store"},
        {"Expires", "0"},
    };
    for (const Header &h : kNoCache) {
        // Headers have to be set before Reply, so the callers run this first. Without them a
        // browser could show the waiting page or an old redirect from its cache instead of asking
        // again.
        msg->AddResHdr(msg, h.name, static_cast<int32_t>(strlen(h.name)), h.value,
                       static_cast<int32_t>(strlen(h.value)));
    }
}

// An HTML page holding lines, sent with status 200 and logged.
void send_page(AuthMgmt *mgmt, HTTPMsg *msg, Body *body) {
    send_logged(mgmt, msg, body, kTextHtml, 200);
}

// The page "URL: " + the request URI (HTML-escaped) + rest.
void send_uri_page(AuthMgmt *mgmt, HTTPMsg *msg, const char *rest) {
    const char *uri = msg->GetURL(msg);
    Body body(msg);
    if (!body.ok()) {
        return;
    }
    body.Add(kPageHead);
    body.Add("URL: ");
    body.AddMarkup(uri);
    body.Add(rest);
    body.Add(kPageTail);
    send_page(mgmt, msg, &body);
}

// The 403 answer, to a peer that may not use the route and to a request refused for what
// its headers say (the caller has logged why).
int32_t send_refused(HTTPMsg *msg) {
    Body body(msg);
    if (!body.ok()) {
        return -1;
    }
    body.Add(kPageHead);
    body.Add("Forbidden: this page answers requests from 127.0.0.1 only.\n");
    body.Add(kPageTail);
    send_answer(msg, &body, kTextHtml, 403);
    return 0;
}

// Answers a peer that may not use the route.
int32_t send_forbidden(AuthMgmt *mgmt, HTTPMsg *msg) {
    AUTH_LOG(mgmt, LOG_WARNING, LOGINFO_TRACE, "request is not from localhost.");
    return send_refused(msg);
}

// An answer without a body, closing the connection (SetResContent adds Connection: close).
void send_empty(HTTPMsg *msg, uint32_t status) {
    Body body(msg);
    if (body.ok()) {
        send_answer(msg, &body, kTextPlain, status);
    }
}

// Methods other than GET: 405 naming the one that is served. HEAD, which browsers and
// monitoring tools send on their own, is only a warning.
void send_method_not_allowed(AuthMgmt *mgmt, HTTPMsg *msg, const char *method) {
    int32_t level = strcasecmp(method, "HEAD") == 0 ? LOG_WARNING : LOG_ERROR;
    AUTH_LOG(mgmt, level, LOGINFO_TRACE, "unsupported method: %s.", log_escape(method).c_str());
    msg->AddResHdr(msg, "Allow", 5, "GET", 3);
    send_empty(msg, 405);
}

// ---- What a web page may make the box's browser ask ----
//
// A page from anywhere, shown in the box's browser, can make it send requests to
// 127.0.0.1. With a name of its own that resolves to 127.0.0.1 (DNS rebinding) it could
// also read the answers; such a request names that name in Host, so only requests for
// localhost or a literal IPv4 address, with or without a port, are served. A request it
// merely sends still arrives with the page's address in Origin or Referer (when the page
// does not suppress them): the routes that act on the daemon itself refuse those.

// The value of request header name, false when the request has none. The server's
// header lookup sees every header of the raw head while the handler runs; a request
// record without its head (one made by hand) knows only what the parser keeps (Host and
// Referer of the headers looked at here).
bool request_header(HTTPMsg *msg, const char *name, std::string *value) {
    value->clear();
    if (msg->GetReqHdr != nullptr && msg->req_head != nullptr) {
        char buf[1024];
        buf[0] = '\0';
        if (msg->GetReqHdr(msg, name, static_cast<int32_t>(strlen(name)), buf,
                           static_cast<int32_t>(sizeof(buf))) < 0) {
            return false;
        }
        value->assign(buf, strnlen(buf, sizeof(buf)));
        return true;
    }
    const char *kept = nullptr;
    if (strcasecmp(name, "Host") == 0) {
        kept = http_get_host(&msg->req);
    } else if (strcasecmp(name, "Referer") == 0 && msg->req.referer != nullptr) {
        kept = frameString(msg->req.referer);
    }
    if (kept == nullptr) {
        return false;
    }
    // The parser keeps the text after the colon: the blanks around it are no part of it.
    size_t b = strspn(kept, " \t");
    size_t e = strlen(kept);
    while (e > b && (kept[e - 1] == ' ' || kept[e - 1] == '\t' || kept[e - 1] == '\r')) {
        --e;
    }
    value->assign(kept + b, e - b);
    return true;
}

// Digits only, at most max characters, at least one.
bool all_digits(const std::string &s, size_t max) {
    if (s.empty() || s.size() > max) {
        return false;
    }
    for (char c : s) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

// Four decimal numbers of 0 to 255 joined by dots, nothing else.
bool is_ipv4_literal(const std::string &s) {
    int parts = 0;
    size_t pos = 0;
    for (;;) {
        size_t dot = s.find('.', pos);
        std::string part = s.substr(pos, dot == std::string::npos ? std::string::npos : dot - pos);
        if (!all_digits(part, 3) || atoi(part.c_str()) > 255 || ++parts > 4) {
            return false;
        }
        if (dot == std::string::npos) {
            return parts == 4;
        }
        pos = dot + 1;
    }
}

// A Host value the box answers: localhost or a literal IPv4 address, with or without a
// port.
bool host_allowed(const std::string &value) {
    std::string host = value;
    size_t colon = value.find(':');
    if (colon != std::string::npos) {
        std::string port = value.substr(colon + 1);
        if (!all_digits(port, 5) || atoi(port.c_str()) > 65535) {
            return false;
        }
        host = value.substr(0, colon);
    }
    return strcasecmp(host.c_str(), kLocalhostName) == 0 || is_ipv4_literal(host);
}

// An Origin or Referer value that names this box as the box's own pages do: a URL whose
// host is 127.0.0.1 or localhost (any scheme, any port). Anything else, "null" included,
// names another site.
bool origin_is_local(const std::string &value) {
    size_t scheme = value.find("://");
    if (scheme == std::string::npos) {
        return false;
    }
    size_t begin = scheme + 3;
    size_t end = value.find_first_of("/?#", begin);
    std::string authority =
        value.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    size_t at = authority.rfind('@');
    if (at != std::string::npos) {
        authority.erase(0, at + 1);
    }
    size_t colon = authority.find(':');
    if (colon != std::string::npos) {
        if (!all_digits(authority.substr(colon + 1), 5)) {
            return false;
        }
        authority.erase(colon);
    }
    return authority == kLoopbackText || strcasecmp(authority.c_str(), kLocalhostName) == 0;
}

// False (and logged) when the request names a host other than localhost or an IPv4
// address; a request without Host is served.
bool host_ok(AuthMgmt *mgmt, HTTPMsg *msg) {
    std::string host;
    if (!request_header(msg, "Host", &host) || host_allowed(host)) {
        return true;
    }
    AUTH_LOG(mgmt, LOG_WARNING, LOGINFO_TRACE,
             "request for %s refused: Host %s is neither localhost nor an IPv4 address.",
             log_escape(msg->GetURL(msg)).c_str(), log_escape(host.c_str()).c_str());
    return false;
}

// False (and logged) when Origin or Referer, where present, names another site.
bool same_site(AuthMgmt *mgmt, HTTPMsg *msg) {
    for (const char *name : {"Origin", "Referer"}) {
        std::string value;
        if (request_header(msg, name, &value) && !value.empty() && !origin_is_local(value)) {
            AUTH_LOG(mgmt, LOG_WARNING, LOGINFO_TRACE,
                     "request for %s refused: %s %s is another site.",
                     log_escape(msg->GetURL(msg)).c_str(), name, log_escape(value.c_str()).c_str());
            return false;
        }
    }
    return true;
}

// ---- What the routes read from the context ----

AuthHttp *owner_of(HTTPMsg *msg) {
    return static_cast<AuthHttp *>(msg->GetMgmtObj(msg));
}

AuthMgmt *context_of(HTTPMsg *msg) {
    AuthHttp *http = owner_of(msg);
    return http != nullptr ? http->mgmt : nullptr;
}

// The login results, which the session writes under its reqcs.
struct Identity {
    uint64_t uid;
    uint64_t sid;
    char epg_url[sizeof(AuthMgmt::epg_url)];
};

void read_identity(AuthMgmt *mgmt, Identity *id) {
    // All three values are copied in one go, so the session cannot change one between the reads,
    // and the caller then formats and sends without holding reqcs. The last byte is set to NUL so
    // the copy can be printed whatever the source holds.
    auto copy = [&] {
        id->uid = mgmt->uid;
        id->sid = mgmt->sid;
        memcpy(id->epg_url, mgmt->epg_url, sizeof(id->epg_url));
        id->epg_url[sizeof(id->epg_url) - 1] = '\0';
    };
    if (mgmt->sess != nullptr) {
        CsGuard guard(&mgmt->sess->reqcs);
        copy();
    } else {
        copy();
    }
}

uint64_t login_sid(AuthMgmt *mgmt) {
    Identity id;
    read_identity(mgmt, &id);
    return id.sid;
}

// The output form of the user, play authorisation and resource routes.
struct Output {
    char output[kQueryText];
    char callback[kQueryText];
    char rand[kQueryText];
    bool json;
    bool jsonp;  // a callback that may be echoed

    const char *type() const {
        // A usable callback outweighs the json flag, since a browser loads such a reply as a
        // script. output=json alone gives application/json, neither gives text/xml.
        if (jsonp) {
            return kTextJavascript;
        }
        return json ? kApplicationJson : kTextXml;
    }
};

void read_output(HTTPMsg *msg, Output *out, bool log, AuthMgmt *mgmt) {
    memset(out, 0, sizeof(*out));
    msg->GetQueryValue(msg, "output", out->output, kQueryText);
    msg->GetQueryValue(msg, "callback", out->callback, kQueryText);
    msg->GetQueryValue(msg, "rand", out->rand, kQueryText);
    out->json = starts_with_nocase(out->output, "json", 4);
    out->jsonp = callback_usable(out->callback);
    if (log) {
        AUTH_LOG(mgmt, LOG_DEBUG, LOGINFO_TRACE, "output: %s, callback: %s, rand: %s",
                 log_escape(out->output).c_str(), log_escape(out->callback).c_str(),
                 log_escape(out->rand).c_str());
    }
}

// A JSON object, wrapped as "%s(" ... ");" with a usable callback.
void open_json(Body *body, const Output &out) {
    if (out.jsonp) {
        body->Addf("%s(", out.callback);
    }
    body->Add("{");
}

void close_json(Body *body, const Output &out) {
    body->Add("}");
    if (out.jsonp) {
        body->Add(");");
    }
}

// ---- The routes of the API ----

void send_refresh(AuthMgmt *mgmt, HTTPMsg *msg, uint32_t count) {
    add_no_cache(msg);
    char value[4096];
    std::string url = header_url(msg->GetURL(msg));
    // The Refresh header makes the browser load the same URL again after that many seconds, which
    // leads back to route_portal and its count. snprintf cuts a URL that would not fit in value.
    snprintf(value, sizeof(value), "%d;URL=%s", static_cast<int>(AUTH_HTTP_REFRESH_SECONDS),
             url.c_str());
    msg->AddResHdr(msg, "Refresh", 7, value, static_cast<int32_t>(strlen(value)));
    AUTH_LOG(mgmt, LOG_DEBUG, LOGINFO_TRACE, "Refresh Count: %d, Reply Http Header: <%s: %s>.",
             static_cast<int>(count), "Refresh", value);
    Body body(msg);
    if (!body.ok()) {
        return;
    }
    body.Add(kPageHead);
    body.Add(kPageTail);
    send_page(mgmt, msg, &body);
}

void send_portal(AuthMgmt *mgmt, HTTPMsg *msg, const Identity &id) {
    add_no_cache(msg);
    if (id.epg_url[0] != '\0') {
        std::string target;
        if (!starts_with_nocase(id.epg_url, kHttpScheme, kHttpSchemeLen)) {
            target = kHttpScheme;
        }
        target += id.epg_url;
        // The parameters continue an existing query or open one: an address without a question
        // mark gets ?uid=7&hid=... appended, one that ends in ?x=1 gets &uid=7&hid=... after it.
        target += target.find('?') == std::string::npos ? "?" : "&";
        char params[256];
        snprintf(params, sizeof(params), "uid=%llu&hid=%s&oemid=%u",
                 static_cast<unsigned long long>(id.uid), mgmt->hid_str, mgmt->oemid);
        target += params;
        // Encoding comes last, over the joined text, so a blank or line break in the address or
        // the parameters cannot end the header line; the & and ? put in above are left as they
        // are.
        std::string location = header_url(target.c_str());
        AUTH_LOG(mgmt, LOG_DEBUG, LOGINFO_TRACE, "RedirectReply: \n%s", location.c_str());
        msg->RedirectReply(msg, location.c_str());
        return;
    }
    Body body(msg);
    if (!body.ok()) {
        return;
    }
    body.Add(kPageHead);
    body.Add("Portal Not Available.\n");
    body.Add(kPageTail);
    send_page(mgmt, msg, &body);
}

void route_portal(AuthHttp *http, HTTPMsg *msg) {
    AuthMgmt *mgmt = http->mgmt;
    Identity id;
    read_identity(mgmt, &id);
    bool refresh = false;
    uint32_t count = 0;
    {
        CsGuard guard(&http->statecs);
        // Counts waiting answers while there is no session id. Were the maximum 3, requests 1 to 3
        // would get the refreshing page, the 4th would reach send_portal and clear the counters,
        // and a 5th, still without a session, would start a new round.
        if (id.sid == 0 && http->refresh_count < AUTH_HTTP_REFRESH_MAX) {
            if (http->refresh_count == 0) {
                http->refresh_start = time(nullptr);
            }
            http->refresh_count++;
            http->refresh_timeout = AUTH_HTTP_REFRESH_SECONDS;
            refresh = true;
            count = http->refresh_count;
        } else {
            http->refresh_count = 0;
            http->refresh_start = 0;
            http->refresh_timeout = 0;
        }
    }
    if (refresh) {
        send_refresh(mgmt, msg, count);
    } else {
        send_portal(mgmt, msg, id);
    }
}

void route_url(AuthMgmt *mgmt, HTTPMsg *msg) {
    const char *uri = msg->GetURL(msg);
    Identity id;
    read_identity(mgmt, &id);
    if (id.uid != 0) {
        // Skips "/url?q=", which the dispatcher has matched. All that follows is the target, later
        // & parts included: q=host/a&b=1 redirects to host/a&b=1 with the scheme put in front.
        const char *rest = uri + kUrlRouteLen;
        std::string target;
        if (!starts_with_nocase(rest, kHttpScheme, kHttpSchemeLen)) {
            target = kHttpScheme;
        }
        target += rest;
        msg->RedirectReply(msg, header_url(target.c_str()).c_str());
        return;
    }
    send_uri_page(mgmt, msg, " Not Available . login failed. \n");
}

void route_ping(AuthMgmt *mgmt, HTTPMsg *msg) {
    Identity id;
    read_identity(mgmt, &id);
    Body body(msg);
    if (!body.ok()) {
        return;
    }
    if (id.uid == 0) {
        AUTH_LOG(mgmt, LOG_DEBUG, LOGINFO_ERROR, "Reply Status: 404.");
        send_answer(msg, &body, kTextPlain, 404);
        return;
    }
    body.Add(kPageHead);
    body.Addf("uid: %llu<br />\n", static_cast<unsigned long long>(id.uid));
    body.Add("hid: ");
    body.AddMarkup(mgmt->hid_str);
    body.Add("<br />\n");
    body.Addf("oemid: %u<br />\n", mgmt->oemid);
    body.Addf("client version: %u<br />\n", mgmt->version);
    body.Add("build time: ");
    body.AddMarkup(mgmt->buildtime_str);
    body.Add("<br />\n");
    body.Addf("session id: %llu<br />\n", static_cast<unsigned long long>(id.sid));
    body.Add("portal url: ");
    body.AddMarkup(id.epg_url);
    body.Add("<br />\n");
    body.Add(kPageTail);
    send_page(mgmt, msg, &body);
}

void route_user(AuthHttp *http, HTTPMsg *msg) {
    AuthMgmt *mgmt = http->mgmt;
    Output out;
    read_output(msg, &out, true, mgmt);
    Identity id;
    read_identity(mgmt, &id);
    bool known = id.uid != 0 && id.sid != 0;
    int32_t got_portal;
    {
        CsGuard guard(&http->statecs);
        if (mgmt->is_got_portal == 0 && known) {
            mgmt->is_got_portal = 1;
        }
        got_portal = mgmt->is_got_portal;
    }
    unsigned status = got_portal == 1 || known ? 0 : 1;
    Body body(msg);
    if (!body.ok()) {
        return;
    }
    if (out.json) {
        open_json(&body, out);
        body.Addf("\"status\":\"%u\",", status);
        body.Addf("\"uid\":\"%llu\",", static_cast<unsigned long long>(id.uid));
        body.Add("\"hid\":\"");
        body.AddJson(mgmt->hid_str, false);
        body.Add("\",");
        body.Addf("\"oemid\":\"%u\",", mgmt->oemid);
        body.Add("\"portal\":\"");
        body.AddJson(id.epg_url, true);
        body.Add("\"");
        close_json(&body, out);
    } else {
        body.Add(kXmlHead);
        body.Add("<user>\n");
        body.Addf("<status>%u</status>\n", status);
        body.Addf("<uid>%llu</uid>\n", static_cast<unsigned long long>(id.uid));
        body.Add("<hid>");
        body.AddMarkup(mgmt->hid_str);
        body.Add("</hid>\n");
        body.Addf("<oemid>%u</oemid>\n", mgmt->oemid);
        body.Add("<portal>");
        body.AddMarkup(id.epg_url);
        body.Add("</portal>\n");
        body.Addf("<version>%u</version>", mgmt->version);
        body.Add("<buildtime>");
        body.AddMarkup(mgmt->buildtime_str);
        body.Add("</buildtime>");
        body.Add("</user>");
    }
    send_logged(mgmt, msg, &body, out.type(), 200);
}

// The play request read from the query.
struct PlayRequest {
    // The arrays are sized like those of AuthMedia, so the copies in playauth_once cannot overrun.
    // The request is kept apart from the shared record because that is cleared before each
    // exchange, and a repeat needs the same values again.
    uint32_t media_id;
    uint32_t series_id;
    char file_id[sizeof(AuthMedia::file_id)];
    uint32_t product_id;
    uint32_t play_type;
    char ext_data[sizeof(AuthMedia::ext_data)];
};

// One play authorisation's outcome, copied out under the exchange lock.
struct PlayAnswer {
    uint32_t status;
    uint32_t res_status;
    uint16_t return_url_len;
    char return_url[sizeof(AuthMedia::return_url)];

    bool url_empty() const { return return_url_len == 0 || return_url[0] == '\0'; }
};

// The status of an exchange that returned r; the exchange lock held.
uint32_t exchange_status(AuthSess *sess, int32_t r, uint32_t failed) {
    if (r < 0) {
        return failed;
    }
    uint32_t res = sess->xchg_status;
    return res != 0 ? res : static_cast<uint32_t>(r);
}

void playauth_once(AuthMgmt *mgmt, AuthSess *sess, const PlayRequest &req, PlayAnswer *ans) {
    CsGuard xchg(&sess->xchgcs);
    AuthMedia *m = &mgmt->media;
    memset(m, 0, sizeof(*m));
    m->media_id = req.media_id;
    m->series_id = req.series_id;
    memcpy(m->file_id, req.file_id, sizeof(m->file_id));
    m->product_id = req.product_id;
    m->play_type = req.play_type;
    size_t ext_len = strnlen(req.ext_data, sizeof(req.ext_data) - 1);
    memcpy(m->ext_data, req.ext_data, ext_len);
    m->ext_data_len = static_cast<uint16_t>(ext_len);
    int32_t r = auth_sess_playauth(sess);
    ans->status = exchange_status(sess, r, kStatusSessionFailed);
    auth_sess_play_result(sess, r, &ans->res_status, &ans->return_url_len, ans->return_url,
                          sizeof(ans->return_url));
}

void log_empty_url(AuthMgmt *mgmt, const PlayAnswer &ans) {
    AUTH_LOG(mgmt, LOG_DEBUG, kLogCacheOnly,
             "error, playauth return empty url. return_status = %d , return_length = %d, "
             "return_url=%s",
             static_cast<int>(ans.res_status), static_cast<int>(ans.return_url_len),
             log_escape(ans.return_url).c_str());
}

void route_playauth(AuthHttp *http, HTTPMsg *msg) {
    AuthMgmt *mgmt = http->mgmt;
    AuthSess *sess = mgmt->sess;
    if (sess == nullptr) {
        return;
    }
    Output out;
    read_output(msg, &out, true, mgmt);
    {
        CsGuard xchg(&sess->xchgcs);
        memset(&mgmt->media, 0, sizeof(mgmt->media));
    }
    PlayRequest req;
    memset(&req, 0, sizeof(req));
    msg->GetQueryUint(msg, "mid", &req.media_id);
    msg->GetQueryUint(msg, "sid", &req.series_id);
    msg->GetQueryValue(msg, "fid", req.file_id, static_cast<int32_t>(sizeof(req.file_id)));
    msg->GetQueryUint(msg, "pid", &req.product_id);
    msg->GetQueryUint(msg, "playtype", &req.play_type);
    msg->GetQueryValue(msg, "ext", req.ext_data, static_cast<int32_t>(sizeof(req.ext_data)));
    AUTH_LOG(mgmt, LOG_DEBUG, LOGINFO_TRACE,
             "playauth mid: %u, sid: %u, fid: %s, pid: %u, playtype: %u.", req.media_id,
             req.series_id, log_escape(req.file_id).c_str(), req.product_id, req.play_type);

    PlayAnswer ans;
    playauth_once(mgmt, sess, req, &ans);
    uint32_t status = ans.status;
    if (ans.res_status == kStatusInvalidSession) {
        AUTH_LOG(mgmt, LOG_DEBUG, kLogCacheOnly,
                 "sess->res_status = %d,  sess->state = %d  sid=%llu",
                 static_cast<int>(ans.res_status), static_cast<int>(sess->state.load()),
                 static_cast<unsigned long long>(login_sid(mgmt)));
        // The login and the wait run without the exchange lock: the session needs it free
        // to become ready again.
        int32_t r = auth_sess_login(sess);
        if (r != 0) {
            status = static_cast<uint32_t>(r);
        } else {
            time_t start = auth_sess_now();
            while (sess->state.load() != SESS_STATE_READY &&
                   auth_sess_now() - start <= kLoginWaitSeconds && http->stopping.load() == 0 &&
                   is_clean_tag() == 0) {
                usleep(kLoginPollUs);
            }
            int32_t state = sess->state.load();
            if (state == SESS_STATE_READY) {
                playauth_once(mgmt, sess, req, &ans);
                status = ans.status;
            } else {
                APP_LOG(LOG_DEBUG, "try to login... sess->stat = %d ", static_cast<int>(state));
                status = kStatusSessionFailed;
            }
        }
    }
    if (ans.url_empty()) {
        log_empty_url(mgmt, ans);
        if (http->stopping.load() == 0) {
            playauth_once(mgmt, sess, req, &ans);
            status = ans.status;
        }
        if (ans.url_empty()) {
            log_empty_url(mgmt, ans);
        }
    }
    AUTH_LOG(mgmt, LOG_DEBUG, LOGINFO_TRACE, "playauth return %d, return_url: %s.",
             static_cast<int>(status), log_escape(ans.return_url).c_str());

    Body body(msg);
    if (!body.ok()) {
        return;
    }
    if (out.json) {
        open_json(&body, out);
        body.Addf("\"status\":\"%u\",", status);
        body.Add("\"return_url\":\"");
        body.AddJson(ans.return_url, false);
        body.Add("\"");
        close_json(&body, out);
    } else {
        body.Add(kXmlHead);
        body.Add("<playauth>\n");
        body.Addf("<status>%u</status>\n", status);
        body.Add("<return_url>");
        body.AddMarkup(ans.return_url);
        body.Add("</return_url>\n");
        body.Add("</playauth>");
    }
    send_logged(mgmt, msg, &body, out.type(), 200);
}

void route_query(AuthMgmt *mgmt, HTTPMsg *msg) {
    AuthSess *sess = mgmt->sess;
    if (sess == nullptr) {
        return;
    }
    Output out;
    memset(&out, 0, sizeof(out));
    msg->GetQueryValue(msg, "output", out.output, kQueryText);
    msg->GetQueryValue(msg, "callback", out.callback, kQueryText);
    out.json = starts_with_nocase(out.output, "json", 4);
    out.jsonp = callback_usable(out.callback);
    // The value was percent-decoded once with the URI; it is decoded once more here.
    char info[sizeof(AuthMgmt::res_info_data)] = {};
    msg->GetQueryValue(msg, "reqinfo", info, static_cast<int32_t>(sizeof(info)));
    msg->GetQueryValue(msg, "rand", out.rand, kQueryText);
    urldecode(info);
    size_t info_len = strnlen(info, sizeof(info) - 1);
    AUTH_LOG(mgmt, LOG_DEBUG, LOGINFO_TRACE,
             "resource request infomation : \n output=%s callback= %s \n %s",
             log_escape(out.output).c_str(), log_escape(out.callback).c_str(),
             log_escape(info).c_str());

    int32_t status;
    uint32_t res_len = 0;
    std::string res;
    {
        CsGuard xchg(&sess->xchgcs);
        memset(mgmt->res_info_data, 0, sizeof(mgmt->res_info_data));
        memcpy(mgmt->res_info_data, info, info_len);
        mgmt->res_info_data_len = static_cast<uint32_t>(info_len);
        int32_t r = auth_sess_res_info(sess);
        status = static_cast<int32_t>(
            exchange_status(sess, r, static_cast<uint32_t>(kStatusResInfoFailed)));
        // The exchanges' answer record holds whichever answer an exchange took last: only a
        // resource answer has resource bytes, the others' bytes would pass for them.
        if (sess->xchgres.cmdid == AUTH_RES_INFO_RESP) {
            const ResInfoResp &resp = sess->xchgres.data.resinfo_resp;
            res_len = resp.return_res_info_len;
            if (res_len > sizeof(resp.return_res_info)) {
                res_len = sizeof(resp.return_res_info);
            }
            res.assign(reinterpret_cast<const char *>(resp.return_res_info), res_len);
        }
    }

    Body body(msg);
    if (!body.ok()) {
        return;
    }
    if (!out.json) {
        if (out.jsonp) {
            body.Addf("%s('", out.callback);
            if (res_len == 0) {
                body.Addf("<status>%d</status>", static_cast<int>(status));
            } else {
                body.AddPercent(reinterpret_cast<const uint8_t *>(res.data()), res.size());
            }
            body.Add("');");
        } else {
            body.Add(kXmlHead);
            if (res_len != 0) {
                body.Add(res);
            } else {
                body.Addf("<status>%d</status>", static_cast<int>(status));
            }
        }
    }
    send_answer(msg, &body, out.type(), 200);
}

void route_not_available(AuthMgmt *mgmt, HTTPMsg *msg) {
    send_uri_page(mgmt, msg, " Not Available.\n");
}

// Counts a handler under way for the teardown, which waits until none is.
class BusyGuard {
  public:
    // Being a scoped object it drops the count on each way out of the handler, early returns
    // included; a count left behind would keep auth_http_stop waiting for ever.
    explicit BusyGuard(AuthHttp *http) : http_(http) { http_->busy.fetch_add(1); }
    ~BusyGuard() { http_->busy.fetch_sub(1); }
    BusyGuard(const BusyGuard &) = delete;
    BusyGuard &operator=(const BusyGuard &) = delete;

  private:
    AuthHttp *http_;
};

// Answers the static routes of the diagnostics pages: body, type, 200.
int32_t send_fixed(HTTPMsg *msg, const char *text, const char *type) {
    Body body(msg);
    if (!body.ok()) {
        return -1;
    }
    body.Add(text);
    send_answer(msg, &body, type, 200);
    return 0;
}

// Runs fn on every live connection record of the server, each under its table's lock;
// fn returns false when it removed the record from its table.
template <typename Fn>
void for_each_connection(HTTPMgmt *server, Fn fn) {
    for (int32_t i = 0; i < HTTP_TABLE_NUM; ++i) {
        CsGuard guard(&server->msgCS[i]);
        HASHTAB *table = server->msg_tables[i];
        long n = table != nullptr ? ht_num(table) : 0;
        // A removal is taken to move the next record to the same position, so pos stays and n
        // shrinks: with 3 records that are all removed, pos remains 0 while n goes 3, 2, 1, 0.
        // Advancing as well would skip every second record.
        for (long pos = 0; pos < n;) {
            auto *msg = static_cast<HTTPMsg *>(ht_value(table, pos));
            if (msg == nullptr) {
                break;
            }
            if (fn(msg)) {
                ++pos;
            } else {
                --n;
            }
        }
    }
}

// ---- Server callbacks ----

int32_t owner_init(HTTPMgmt *server, void *extdata, ConfMgmt *hconf) {
    (void)server;
    (void)hconf;
    if (extdata == nullptr) {
        return -1;
    }
    // extdata is the extra room of sizeof(AuthHttp) bytes requested from http_mgmt_alloc. Building
    // the record in place means that its destructor has to be called by hand and its memory must
    // not be freed separately.
    auto *http = new (extdata) AuthHttp();
    InitializeCriticalSection(&http->statecs);
    return 0;
}

int32_t owner_clean(void *extdata) {
    (void)extdata;
    // Nothing is released here: auth_http_clean and the fail path of auth_http_init destroy the
    // record themselves before http_mgmt_cleanup, and doing it here too would destroy it twice.
    return 0;
}

}  // namespace

AuthHttp *auth_http_init(AuthMgmt *mgmt) {
    if (mgmt == nullptr || mgmt->pcore == nullptr) {
        return nullptr;
    }
    HTTPMgmt *server =
        http_mgmt_alloc(mgmt->pcore, nullptr, static_cast<int32_t>(sizeof(AuthHttp)), 0);
    if (server == nullptr) {
        AUTH_LOG(mgmt, LOG_ERROR, LOGINFO_ERROR, "http_mgmt_alloc failed.");
        return nullptr;
    }
    // The owner area holds a built record once http_mgmt_init has succeeded.
    AuthHttp *http = nullptr;
    auto fail = [&]() -> AuthHttp * {
        if (http != nullptr) {
            DeleteCriticalSection(&http->statecs);
            http->~AuthHttp();
        }
        http_mgmt_cleanup(server);
        return nullptr;
    };
    int32_t ret = http_mgmt_obj_init(server, owner_init, nullptr);
    if (ret != 0) {
        AUTH_LOG(mgmt, LOG_ERROR, LOGINFO_ERROR, "http_mgmt_obj_init return(%d).", ret);
        return fail();
    }
    ret = http_mgmt_obj_clean(server, owner_clean);
    if (ret != 0) {
        AUTH_LOG(mgmt, LOG_ERROR, LOGINFO_ERROR, "http_mgmt_obj_clean return(%d).", ret);
        return fail();
    }
    ret = http_mgmt_init(server);
    if (ret != 0) {
        AUTH_LOG(mgmt, LOG_ERROR, LOGINFO_ERROR, "http_mgmt_init return(%d).", ret);
        return fail();
    }
    http = static_cast<AuthHttp *>(http_mgmt_obj(server));
    if (http == nullptr) {
        AUTH_LOG(mgmt, LOG_ERROR, LOGINFO_ERROR, "http_mgmt_obj return NULL.");
        return fail();
    }
    http->refresh_start = 0;
    http->refresh_count = 0;
    http->refresh_timeout = 0;
    http->http_mgmt = server;
    http->mgmt = mgmt;
    ret = http_mgmt_set_reqhandler(server, auth_http_handle_request);
    if (ret != 0) {
        AUTH_LOG(mgmt, LOG_ERROR, LOGINFO_ERROR, "http_mgmt_set_reqhandler return(%d).", ret);
        return fail();
    }
    errno = 0;  // a failure that sets no errno is told apart from a stale one
    ret = http_mgmt_service_start(server, mgmt->local_http_port, HTTP_CASE_TCP);
    if (ret != 0) {
        const int err = errno;  // the logging below may overwrite it
        AUTH_LOG(mgmt, LOG_ERROR, LOGINFO_ERROR, "http_mgmt_service_start return(%d).", ret);
        AUTH_LOG(mgmt, LOG_ERROR, LOGINFO_ERROR, "cannot listen on tcp 0.0.0.0:%u: %s.",
                 static_cast<unsigned>(mgmt->local_http_port),
                 err != 0 ? strerror(err) : "no reason given");
        return fail();
    }
    AUTH_LOG(mgmt, LOG_DEBUG, LOGINFO_TRACE, "local http port:%u listen ok.",
             static_cast<unsigned>(mgmt->local_http_port));
    return http;
}

int32_t auth_http_stop(AuthHttp *http) {
    if (http == nullptr) {
        return -1;
    }
    // Lets auth_http_clean call this again after an explicit stop. The flag is set at the very
    // end, once the handlers are drained and the connections have been recycled.
    if (http->stopped != 0) {
        return 0;
    }
    // From here on a handler that starts answers nothing; those already past that check
    // finish first (a play authorisation may take the session's transactions and up to
    // about 5 s of waiting for a new login, which it cuts short on seeing this flag).
    http->stopping.store(1);
    // Must not be reached from inside a handler: its own BusyGuard keeps busy above zero and the
    // loop would not end. The /exit and /restart routes call exit_daemon and restart_daemon
    // instead.
    while (http->busy.load() != 0) {
        usleep(kStopPollUs);
    }
    HTTPMgmt *server = http->http_mgmt;
    http_mgmt_service_stop(server, http_mgmt_service_port(server, HTTP_CASE_TCP));
    // The connections are closed now, while the workers still run the closings they
    // queue: a connection recycled after the workers ended would keep its socket open.
    for_each_connection(server, [](HTTPMsg *msg) { return http_msg_recycle(msg) != 0; });
    http->stopped = 1;
    return 0;
}

int32_t auth_http_clean(AuthHttp *http) {
    if (http == nullptr) {
        return -1;
    }
    auth_http_stop(http);
    AuthMgmt *mgmt = http->mgmt;
    HTTPMgmt *server = http->http_mgmt;
    // A connection still here was accepted after the stop had closed the others. The
    // cleanup below recycles it; its closing, queued for a worker that has ended, runs
    // when the engine goes (probe_cleanup closes every device it still holds).
    DeleteCriticalSection(&http->statecs);
    http->~AuthHttp();
    http_mgmt_cleanup(server);
    AUTH_LOG(mgmt, LOG_DEBUG, LOGINFO_TRACE, "http clean ok.");
    return 0;
}

int32_t auth_http_handle_request(HTTPMsg *msg) {
    if (msg == nullptr) {
        return -1;
    }
    AuthHttp *http = owner_of(msg);
    if (http == nullptr) {
        return -1;
    }
    BusyGuard busy(http);
    if (http->stopping.load() != 0 || is_clean_tag() != 0) {
        // A connection accepted while the listener was being closed, or a request that came
        // once the teardown had begun: it goes too, rather than wait for an answer that
        // will never come.
        msg->KillMsg(msg, msg->GetMsgID(msg));
        return 0;
    }
    AuthMgmt *mgmt = http->mgmt;
    if (mgmt == nullptr) {
        return -1;
    }
    const char *method = msg->GetMethod(msg);
    if (method == nullptr || strcasecmp(method, "GET") != 0) {
        send_method_not_allowed(mgmt, msg, method != nullptr ? method : "");
        return 0;
    }
    const char *path = nullptr;
    int32_t plen = 0;
    if (msg->GetPathP(msg, &path, &plen) < 0 || path == nullptr) {
        return -1;
    }
    if (!host_ok(mgmt, msg)) {
        return send_refused(msg);
    }
    if (path_is(path, plen, "/loginfo")) {
        return auth_log_info(msg);
    }
    uint32_t peer = msg->GetSrcIP(msg);
    AUTH_LOG(mgmt, LOG_DEBUG, LOGINFO_TRACE, "request from: %s, method: %s, url: %s.",
             Dotted(peer).text, log_escape(method).c_str(), log_escape(msg->GetURL(msg)).c_str());
    if (peer != mgmt->localhost) {
        return send_forbidden(mgmt, msg);
    }
    // The routes that act on the daemon itself: not for requests another site's page made.
    bool acts = path_is(path, plen, "/exit") || path_is(path, plen, "/restart") ||
                path_is(path, plen, "/getpid");
    if (acts && !same_site(mgmt, msg)) {
        return send_refused(msg);
    }
    if (plen == 1 && path[0] == '/') {
        route_portal(http, msg);
    } else if (plen == 4 && starts_with_nocase(path, kUrlRoute, kUrlRouteLen)) {
        route_url(mgmt, msg);
    } else if (path_is(path, plen, "/ping")) {
        route_ping(mgmt, msg);
    } else if (path_is(path, plen, "/exit")) {
        auth_http_do_clean(msg);
    } else if (path_is(path, plen, "/user")) {
        route_user(http, msg);
    } else if (path_is(path, plen, "/playauth")) {
        route_playauth(http, msg);
    } else if (path_is(path, plen, "/favicon.ico")) {
        send_empty(msg, 404);
    } else if (path_is(path, plen, "/query")) {
        route_query(mgmt, msg);
    } else if (path_is(path, plen, "/getpid")) {
        auth_http_do_getpid(msg);
    } else if (path_is(path, plen, "/restart")) {
        auth_http_do_restart(msg);
    } else if (path_is(path, plen, "/doctor")) {
        auth_http_do_doctor(msg);
    } else {
        route_not_available(mgmt, msg);
    }
    return 0;
}

int32_t auth_log_info(HTTPMsg *msg) {
    if (msg == nullptr) {
        return -1;
    }
    AuthHttp *http = owner_of(msg);
    AuthMgmt *mgmt = http != nullptr ? http->mgmt : nullptr;
    if (mgmt == nullptr) {
        return -1;
    }
    uint32_t peer = msg->GetSrcIP(msg);
    // The log holds the user id, the hardware id and the portal address: other peers see
    // it only when the configuration opens the viewer to them.
    if (peer != mgmt->localhost && mgmt->loginfo_remote != 1) {
        return send_forbidden(mgmt, msg);
    }
    const char *uri = msg->GetURL(msg);
    LogCache *cache = mgmt->logcache;
    Body body(msg);
    if (!body.ok()) {
        return -1;
    }
    if (strchr(uri, '?') == nullptr) {
        if (cache != nullptr) {
            CsGuard guard(&cache->logcs);
            cache->nlog_read_cur_index = 0;
        }
        body.Add(kViewerPage);
    } else if (cache != nullptr) {
        for (int32_t i = 0; i < AUTH_HTTP_LOGINFO_LINES; ++i) {
            uint32_t cursor;
            {
                CsGuard guard(&cache->logcs);
                cursor = cache->nlog_read_cur_index;
            }
            BUFINFO *line = logcache_get_buf_with_data(cache, cursor);
            if (line == nullptr) {
                break;
            }
            body.Add("<dd>");
            body.AddMarkup(line->buf, strnlen(line->buf, sizeof(line->buf)));
            body.Add("</dd>");
        }
    }
    send_answer(msg, &body, kTextHtmlGbk, 200);
    return 0;
}

int32_t auth_http_do_doctor(HTTPMsg *msg) {
    if (msg == nullptr) {
        return -1;
    }
    AuthMgmt *mgmt = context_of(msg);
    if (mgmt == nullptr || mgmt->sess == nullptr) {
        return -1;
    }
    QUELMAUTH_DIAGNOSE diag;
    if (diagnose_copy(get_diagnose_instance(), &diag) != 0) {
        return -1;
    }
    Body body(msg);
    if (!body.ok()) {
        return -1;
    }
    body.Add(kXmlHead);
    body.Add("<doctor>");
    body.Addf("<sess_status>%s</sess_status>",
              get_sess_state_description(mgmt->sess->state.load()));
    const char *texts[] = {
        diag.str_connect_es_server, diag.str_es_redirect, diag.str_connect_rt_server,
        diag.str_rt_regist,         diag.str_rt_login,    diag.str_tcp_proxy,
        diag.str_playauth,
    };
    for (const char *t : texts) {
        // The diagnosis formatters build whole elements with their closing tags, so the texts go
        // in unescaped; a step not yet recorded is an empty text and adds nothing.
        body.Add(t, strnlen(t, DIAGNOSE_TEXT_SIZE - 1));
    }
    body.Add("</doctor>");
    send_answer(msg, &body, kTextXml, 200);
    return 0;
}

int32_t auth_http_do_getpid(HTTPMsg *msg) {
    if (msg == nullptr || context_of(msg) == nullptr) {
        return -1;
    }
    char pid[32];
    snprintf(pid, sizeof(pid), "%d", static_cast<int>(getpid()));
    return send_fixed(msg, pid, kTextHtml);
}

int32_t auth_http_do_restart(HTTPMsg *msg) {
    if (msg == nullptr) {
        return -1;
    }
    AuthMgmt *mgmt = context_of(msg);
    if (mgmt == nullptr) {
        return -1;
    }
    // Reply sends synchronously: the answer is out before the main loop hears of it.
    int32_t ret = send_fixed(msg, "<?xml version=\"1.0\"?>\n<status>0</status>", kTextXml);
    // The restart is asked for only when a frame was available and the reply was handed over. The
    // handler then returns normally, so a teardown can see busy fall to zero.
    if (ret == 0) {
        restart_daemon(mgmt);
    }
    return ret;
}

int32_t auth_http_do_clean(HTTPMsg *msg) {
    if (msg == nullptr || context_of(msg) == nullptr) {
        return -1;
    }
    int32_t ret = send_fixed(msg, "<?xml version=\"1.0\"?>\n<status>0</status>", kTextXml);
    if (ret == 0) {
        exit_daemon();
    }
    return ret;
}

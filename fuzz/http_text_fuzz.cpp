// The text functions of the HTTP parser and the response builder on arbitrary arguments:
// percent-decoding and the case-blind search against straightforward models of their rules,
// the query and cookie functions into buffers of exactly the size they are given, and
// responses built from arbitrary settings, whose head must keep one line per setting that was
// accepted (no setting may add or end header lines).
//
// Input: a list of operations, each an opcode byte and its arguments (see the op_ functions).
#include <string>
#include <vector>

#include "base/http/http_praser.h"
#include "fuzz/fuzz_util.h"

namespace {

uint32_t hex_value(char c) {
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
}

// While three bytes remain, "%" and two bytes become 16 * value + value modulo 256 (a byte
// that is no hexadecimal digit counts 255); the last two bytes are copied as they are.
std::string model_urldecode(const std::string &s) {
    std::string out;
    size_t i = 0;
    while (s.size() - i >= 3) {
        if (s[i] == '%') {
            out += static_cast<char>((16 * hex_value(s[i + 1]) + hex_value(s[i + 2])) & 0xFF);
            i += 3;
        } else {
            out += s[i++];
        }
    }
    out.append(s, i, std::string::npos);
    return out;
}

char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Offset of the first case-blind occurrence of sub in s, -1 when none.
long model_find_nocase(const std::string &s, const std::string &sub) {
    for (size_t at = 0; at + sub.size() <= s.size(); ++at) {
        size_t i = 0;
        while (i < sub.size() && lower(s[at + i]) == lower(sub[i])) {
            ++i;
        }
        if (i == sub.size()) {
            return static_cast<long>(at);
        }
    }
    return -1;
}

void op_urldecode(ByteSource *in) {
    std::string s = in->str16();
    std::string text = s.c_str();
    std::string want = model_urldecode(text);
    std::vector<char> buf(text.begin(), text.end());
    buf.push_back('\0');
    FUZZ_CHECK(urldecode(buf.data()) == buf.data());
    FUZZ_CHECK(want.size() <= text.size());
    FUZZ_CHECK(memcmp(buf.data(), want.data(), want.size()) == 0);
    FUZZ_CHECK(buf[want.size()] == '\0');
}

void op_strncasestr(ByteSource *in) {
    std::string s = in->str8();
    std::string sub = in->str8();
    s = s.c_str();
    sub = sub.c_str();
    const char *hit = strncasestr(s.c_str(), sub.c_str());
    long want = model_find_nocase(s, sub);
    FUZZ_CHECK(hit == (want < 0 ? nullptr : s.c_str() + want));
}

using GetVariable = int32_t (*)(const char *, const char *, char *, int32_t);

// Looks a variable of a query (stop "&") or cookie (stop ";") text up into a buffer of
// exactly the 0 to 255 bytes given: a value found ends within it and holds no stop.
void op_get_variable(ByteSource *in, GetVariable get, char stop) {
    std::string text = in->str16();
    std::string name = in->str8();
    int32_t size = in->u8();
    std::vector<char> buf(static_cast<size_t>(size > 0 ? size : 1));
    int32_t rc = get(text.c_str(), name.c_str(), buf.data(), size);
    FUZZ_CHECK(rc == 0 || rc == -1);
    if (size < 1) {
        FUZZ_CHECK(rc == -1);
    }
    if (rc == 0) {
        FUZZ_CHECK(strnlen(buf.data(), buf.size()) < buf.size());
        FUZZ_CHECK(strchr(buf.data(), stop) == nullptr);
    }
}

// Sets a variable in a buffer of exactly size bytes, which may even hold no NUL at all.
void op_set_url_variable(ByteSource *in) {
    std::string name = in->str8();
    std::string value = in->str8();
    std::string text = in->str8();
    name = name.c_str();
    value = value.c_str();
    int32_t extra = static_cast<int32_t>(in->u8()) - 8;  // room beyond the text, may be less
    auto size = static_cast<int32_t>(text.size()) + extra;
    if (size < 1) {
        return;
    }
    std::vector<char> buf(static_cast<size_t>(size), '\0');
    memcpy(buf.data(), text.data(), text.size() < buf.size() ? text.size() : buf.size());
    size_t old_len = strnlen(buf.data(), buf.size());
    std::string old_text(buf.data(), old_len);

    // The value the getter sees before (the setter finds the same occurrence).
    std::vector<char> old_value(old_len + 1);
    bool found = old_len < buf.size() &&
                 http_get_url_variable(old_text.c_str(), name.c_str(), old_value.data(),
                                       static_cast<int32_t>(old_value.size())) == 0;

    int32_t rc = http_set_url_variable(name.c_str(), value.c_str(), buf.data(), size);
    FUZZ_CHECK(rc == 0 || rc == -1);
    if (old_len == buf.size()) {
        FUZZ_CHECK(rc == -1);  // the text does not end within its buffer
    }
    if (rc != 0) {
        return;
    }
    size_t new_len = strnlen(buf.data(), buf.size());
    FUZZ_CHECK(new_len < buf.size());
    if (found) {
        FUZZ_CHECK(new_len == old_len - strlen(old_value.data()) + value.size());
        std::vector<char> now(new_len + 1);
        FUZZ_CHECK(http_get_url_variable(buf.data(), name.c_str(), now.data(),
                                         static_cast<int32_t>(now.size())) == 0);
        FUZZ_CHECK(std::string(now.data()) == value.substr(0, value.find('&')));
    } else {
        FUZZ_CHECK(std::string(buf.data(), new_len) == old_text + name + "=" + value);
    }
}

bool has_break(const std::string &s) {
    return s.find_first_of("\r\n") != std::string::npos;
}

// Builds a response from a status and a list of settings and checks its head line by line.
void op_response(ByteSource *in) {
    HttpRsp rsp;
    FUZZ_CHECK(http_init_respone(&rsp) == 0);
    uint32_t code = in->u16() % 700;
    uint8_t flags = in->u8();
    std::string reason = in->str8();
    reason = reason.c_str();
    int32_t rc = http_set_status(code, (flags & 1) ? reason.c_str() : nullptr, &rsp);
    FUZZ_CHECK(rc == ((flags & 1) && has_break(reason) ? HTTP_ERR_LINE_BREAK : 0));

    uint32_t headers = 0;
    uint32_t cookies = 0;
    bool location = false;
    int64_t length = 0;
    std::string body;
    bool has_body = false;
    int steps = in->u8() % 40;
    for (int i = 0; i < steps; ++i) {
        uint8_t kind = in->u8() % 6;
        std::string a = in->str8();
        std::string ca = a.c_str();
        switch (kind) {
            case 0:
                rc = http_set_content_type(ca.c_str(), &rsp);
                FUZZ_CHECK(rc == (has_break(ca) ? HTTP_ERR_LINE_BREAK : 0));
                break;
            case 1:
                rc = http_set_content(a.data(), static_cast<int64_t>(a.size()), &rsp);
                FUZZ_CHECK(rc == 0);
                body = a;
                has_body = true;
                length = static_cast<int64_t>(a.size());
                break;
            case 2:
                length = static_cast<int32_t>(in->u32());
                FUZZ_CHECK(http_set_content_length(length, &rsp) == 0);
                break;
            case 3: {
                // The value's length may cover NUL bytes; the name is a text.
                std::string value = in->str8();
                rc = http_add_header(ca.c_str(), static_cast<int32_t>(ca.size()), value.data(),
                                     static_cast<int32_t>(value.size()), &rsp);
                if (headers >= HTTP_MAX_HEADER_NUM) {
                    FUZZ_CHECK(rc == -2);
                } else if (has_break(ca) || has_break(value)) {
                    FUZZ_CHECK(rc == HTTP_ERR_LINE_BREAK);
                } else {
                    FUZZ_CHECK(rc == 0);
                    ++headers;
                }
                break;
            }
            case 4: {
                std::string value = in->str8();
                std::string path = in->str8();
                value = value.c_str();
                path = path.c_str();
                rc = http_set_cookie(ca.c_str(), value.c_str(), "", path.c_str(), "", 0, &rsp);
                if (cookies >= HTTP_MAX_COOKIE_NUM) {
                    FUZZ_CHECK(rc == -2);
                } else if (has_break(ca) || has_break(value) || has_break(path)) {
                    FUZZ_CHECK(rc == HTTP_ERR_LINE_BREAK);
                } else {
                    FUZZ_CHECK(rc == 0);
                    ++cookies;
                }
                break;
            }
            default:
                rc = http_set_location(ca.c_str(), &rsp);
                FUZZ_CHECK(rc == (has_break(ca) ? HTTP_ERR_LINE_BREAK : 0));
                location = location || rc == 0;
                break;
        }
    }

    // Into an empty frame or behind bytes already there.
    FRAME_PTR out = nullptr;
    std::string before = (flags & 2) ? "earlier bytes" : "";
    appendString(&out, before.c_str());
    rc = http_construct_respone_frame(&rsp, &out);
    FUZZ_CHECK(out != nullptr);
    std::string all(reinterpret_cast<const char *>(bytePointer(out)),
                    static_cast<size_t>(frameLength(out)));
    deleteFrame(&out);
    http_uninit_respone(&rsp);

    FUZZ_CHECK(all.compare(0, before.size(), before) == 0);
    std::string rsp_text = all.substr(before.size());
    std::string status_line = "HTTP/1.1 " + std::to_string(code) + " ";
    FUZZ_CHECK(rsp_text.compare(0, status_line.size(), status_line) == 0);
    bool redirect = code >= 300 && code <= 399;
    if (redirect && !location) {
        FUZZ_CHECK(rc == -1);
        FUZZ_CHECK(rsp_text.find("\r\n") == rsp_text.size() - 2);
        return;
    }
    FUZZ_CHECK(rc == 0);
    size_t head_end = rsp_text.find("\r\n\r\n");
    FUZZ_CHECK(head_end != std::string::npos);
    std::string head = rsp_text.substr(0, head_end + 2);
    size_t lines = 0;
    for (size_t i = 0; i < head.size(); ++i) {
        if (head[i] == '\r') {
            FUZZ_CHECK(i + 1 < head.size() && head[i + 1] == '\n');
            ++lines;
            ++i;
        } else {
            FUZZ_CHECK(head[i] != '\n');
        }
    }
    // Status, Accept-Ranges, Content-Type, Content-Length, [Location], Date, Server.
    size_t fixed = redirect ? 7 : 6;
    FUZZ_CHECK(lines == fixed + cookies + headers);
    std::string length_line = "\r\nContent-Length: " + std::to_string(length) + "\r\n";
    FUZZ_CHECK(head.find(length_line) != std::string::npos);
    std::string rest = rsp_text.substr(head_end + 4);
    if (has_body && length != 0 && !body.empty()) {
        FUZZ_CHECK(rest == body);
    } else {
        FUZZ_CHECK(rest.empty());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    ByteSource in(data, size);
    while (!in.empty()) {
        switch (in.u8() % 6) {
            case 0:
                op_urldecode(&in);
                break;
            case 1:
                op_strncasestr(&in);
                break;
            case 2:
                op_get_variable(&in, http_get_url_variable, '&');
                break;
            case 3:
                op_get_variable(&in, http_get_cookie_variable, ';');
                break;
            case 4:
                op_set_url_variable(&in);
                break;
            default:
                op_response(&in);
                break;
        }
    }
    return 0;
}

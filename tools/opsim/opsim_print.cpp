/*
 * Builds output lines piece by piece in a string that the caller owns, and writes them out. Each
 * field helper appends a blank, the key and the value, so a caller starts with the event word and
 * adds fields in the order they shall appear. Formatted values go through opsim_line_add, while
 * raw bytes are appended one at a time as hex or escaped text. Nothing reaches standard output
 * before opsim_line_emit.
 */
#include "tools/opsim/opsim_print.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>

#include "base/adif/strutil.h"

namespace {

constexpr uint64_t kMac48Max = 0xFFFFFFFFFFFFull;

// The high half goes first: 0x3A is converted as 3 and then 10.
void add_hex_byte(std::string *line, uint8_t b) {
    line->push_back(tran_c2c(b >> 4));
    line->push_back(tran_c2c(b & 15));
}

// The mac field holds the 6 MAC bytes as a 48-bit number; a value above 48 bits (a box
// that places the bytes otherwise) is shown whole, so the mistake is visible.
void add_mac(std::string *line, uint64_t mac) {
    // Zero-padded to 12 digits, so leading zero bytes stay visible: 0x1A2B3C4D5E prints as
    // 001A2B3C4D5E.
    if (mac <= kMac48Max) {
        opsim_line_add(line, " mac=%012llX", static_cast<unsigned long long>(mac));
    } else {
        opsim_line_add(line, " mac=%016llX", static_cast<unsigned long long>(mac));
    }
}

void add_partner_ids(std::string *line, uint16_t uid_len, const uint8_t *uid, uint16_t hid_len,
                     const uint8_t *hid) {
    opsim_line_hex(line, "partner_uid", uid, uid_len);
    opsim_line_hex(line, "partner_hid", hid, hid_len);
}

void add_data(std::string *line, uint32_t len, const uint8_t *data) {
    opsim_line_add(line, " data_len=%u", len);
    // A null pointer with a nonzero length still shows that length in data_len, followed by an
    // empty data field.
    opsim_line_hex(line, "data", data, data == nullptr ? 0 : len);
}

void add_sid_data(std::string *line, uint64_t sid, uint32_t len, const uint8_t *data) {
    opsim_line_add(line, " sid=%llu", static_cast<unsigned long long>(sid));
    add_data(line, len, data);
}

}  // namespace

// Formats into a stack buffer first and repeats the work in a heap string only when the text did
// not fit, so long values are not cut off.
void opsim_line_add(std::string *line, const char *fmt, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    if (n < 0) {
        return;
    }
    // vsnprintf returns the full length without the closing zero, even when it had to cut. A text
    // of 511 characters just fits; 512 needs the second pass.
    if (static_cast<size_t>(n) < sizeof(buf)) {
        line->append(buf, static_cast<size_t>(n));
        return;
    }
    // One byte more than the text, for the zero that vsnprintf writes; the append below leaves it
    // out.
    std::string big(static_cast<size_t>(n) + 1, '\0');
    // The first pass used up the argument list, so it has to be started again.
    va_start(ap, fmt);
    vsnprintf(&big[0], big.size(), fmt, ap);
    va_end(ap);
    line->append(big.data(), static_cast<size_t>(n));
}

void opsim_line_hex(std::string *line, const char *key, const void *data, size_t n) {
    opsim_line_add(line, " %s=", key);
    const auto *p = static_cast<const uint8_t *>(data);
    // With null data the key stays on the line with an empty value, so the set of fields does not
    // depend on the data.
    for (size_t i = 0; p != nullptr && i < n; ++i) {
        add_hex_byte(line, p[i]);
    }
}

void opsim_line_text(std::string *line, const char *key, const void *data, size_t n,
                     bool keep_blanks) {
    opsim_line_add(line, " %s=", key);
    const auto *p = static_cast<const uint8_t *>(data);
    for (size_t i = 0; p != nullptr && i < n; ++i) {
        uint8_t c = p[i];
        // The backslash is itself doubled; otherwise a text holding a real backslash and an n
        // would look the same as an escaped line feed.
        if (c == '\\') {
            line->append("\\\\");
        } else if (c == '\n') {
            line->append("\\n");
        } else if (c == '\r') {
            line->append("\\r");
        } else if (c == '\t') {
            line->append("\\t");
        } else if ((c == ' ' && keep_blanks) || (c > ' ' && c < 0x7F)) {
            line->push_back(static_cast<char>(c));
        } else {
            line->append("\\x");
            add_hex_byte(line, c);
        }
    }
}

void opsim_line_addr(std::string *line, const char *key, in_addr_t ip) {
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &ip, text, sizeof(text));
    opsim_line_add(line, " %s=%s", key, text);
}

void opsim_line_emit(const std::string &line) {
    // Joined first, so that the prefix, the text and the line feed go out in a single fwrite. The
    // flush matters when standard output is a pipe or a file, where stdio would otherwise hold the
    // line back.
    std::string whole = "opsim: " + line + "\n";
    fwrite(whole.data(), 1, whole.size(), stdout);
    fflush(stdout);
}

std::string opsim_peer_text(const struct sockaddr_in &sa) {
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &sa.sin_addr, text, sizeof(text));
    return std::string(text) + ":" + std::to_string(ntohs(sa.sin_port));
}

void opsim_line_request(std::string *line, const AuthPdu *req) {
    if (line == nullptr || req == nullptr) {
        return;
    }
    // cmdid decides which record of req->data is read, so it must match what the decoder filled
    // in. A command without a case adds no fields, and the caller's line stands as it is.
    switch (req->cmdid) {
        case AUTH_REGISTER_REQ: {
            const RegisterReq *r = &req->data.register_req;
            opsim_line_hex(line, "hid", r->hid, AUTH_PDU_HID_LEN);
            opsim_line_add(line, " oemid=%u", r->oemid);
            add_partner_ids(line, r->partner_uid_len, r->partner_uid, r->partner_hid_len,
                            r->partner_hid);
            add_mac(line, r->mac);
            opsim_line_addr(line, "local_ip", r->local_ip);
            opsim_line_add(line, " client_ver=%u build_time=%u", r->client_ver, r->build_time);
            break;
        }
        case AUTH_LOGIN_REQ: {
            const LoginReq *r = &req->data.login_req;
            opsim_line_add(line, " uid=%llu", static_cast<unsigned long long>(r->uid));
            opsim_line_hex(line, "hid", r->hid, AUTH_PDU_HID_LEN);
            opsim_line_add(line, " oemid=%u", r->oemid);
            add_partner_ids(line, r->partner_uid_len, r->partner_uid, r->partner_hid_len,
                            r->partner_hid);
            opsim_line_add(line, " term_type=%u", r->term_type);
            add_mac(line, r->mac);
            opsim_line_addr(line, "local_ip", r->local_ip);
            opsim_line_add(line, " client_ver=%u build_time=%u vendorid=%u spid=%u auth_type=%u",
                           r->client_ver, r->build_time, r->vendorid, r->spid, r->auth_type);
            // The length is printed beside the bytes, so an empty signature can be told from a
            // missing field; the certificate below is treated alike.
            opsim_line_add(line, " siglen=%u", r->siglen);
            opsim_line_hex(line, "signature", r->signature, r->siglen);
            opsim_line_add(line, " certlen=%u", r->certlen);
            opsim_line_hex(line, "certificate", r->certificate, r->certlen);
            break;
        }
        case AUTH_ALIVE_REQ: {
            const AliveReq *r = &req->data.alive_req;
            opsim_line_add(line, " sid=%llu play_status=%u",
                           static_cast<unsigned long long>(r->sid), r->play_status);
            add_data(line, r->req_len, r->req_data);
            break;
        }
        case AUTH_PLAY_AUTH_REQ: {
            const PlayAuthReq *r = &req->data.playauth_req;
            opsim_line_add(line, " sid=%llu", static_cast<unsigned long long>(r->sid));
            opsim_line_hex(line, "hid", r->hid, AUTH_PDU_HID_LEN);
            opsim_line_add(line, " media_id=%u series_id=%u", r->media_id, r->series_id);
            // The file id is text in a zero-filled field; the zeros are not shown.
            size_t n = 0;
            // The bound comes first because an id that fills the whole field has no zero behind
            // it.
            while (n < static_cast<size_t>(AUTH_PDU_FILE_ID_LEN) && r->file_id[n] != '\0') {
                ++n;
            }
            opsim_line_text(line, "file_id", r->file_id, n, false);
            opsim_line_add(line, " product_id=%u play_type=%u ext_data_len=%u", r->product_id,
                           r->play_type, r->ext_data_len);
            opsim_line_hex(line, "ext_data", r->ext_data, r->ext_data_len);
            break;
        }
        case AUTH_PLAY_BEGIN_REQ:
            add_sid_data(line, req->data.playbgn_req.sid, req->data.playbgn_req.req_len,
                         req->data.playbgn_req.req_data);
            break;
        case AUTH_PLAY_END_REQ:
            add_sid_data(line, req->data.playend_req.sid, req->data.playend_req.req_len,
                         req->data.playend_req.req_data);
            break;
        case AUTH_RES_INFO_REQ:
            add_sid_data(line, req->data.resinfo_req.sid, req->data.resinfo_req.req_len,
                         req->data.resinfo_req.req_data);
            break;
        default:
            break;
    }
}

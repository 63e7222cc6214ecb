/*
 * Turns AuthPdu records into enciphered wire frames and back, for requests and for answers.
 * Encoding writes a plaintext body through a BodyWriter, checks it as a whole, derives a DES key
 * from header fields and the enciphered length, and puts a clear header and the cipher into the
 * caller's frame. Decoding takes one PDU off the frame, deciphers it, and lets the reader for its
 * command fill pdu->data. The wire has no field tags, so a writer and its reader must agree on
 * fields and order. A decoded redirect answer also replaces the edge list in the management
 * context, which the redirect writer reads.
 */
#include "daemon/auth/auth_pdu.h"

#include <arpa/inet.h>

#include <cstring>

#include "base/adif/byteiter.h"
#include "base/adif/memory.h"
#include "base/secab/des.h"
#include "daemon/auth/auth_log.h"

// These are macros so that __LINE__ gives the line of each call instead of the line of one shared
// helper.
#define PDU_ALLOC(n) kzalloc_dbg((n), "daemon/auth/auth_pdu", __LINE__)
#define PDU_FREE(p) kfree_dbg((p), "daemon/auth/auth_pdu", __LINE__)

namespace {

constexpr int32_t EDGE_NODE_TYPE = 2;
// get_redirect_resp multiplies this by the announced count before reading, so it must match what
// put_redirect_resp writes per server. Three servers need 30 bytes after the count.
constexpr int32_t REDIRECT_SERVER_LEN = 10;  // ip 4, udp_port 2, tcp_port 2, http_port 2
// sid 8, two URL lengths of 2, nat_ip 4, nat_port 2, spid 4 and balance 4 make 26. The status is
// read before this check and is not counted.
constexpr int32_t LOGIN_FIXED_LEN = 26;      // the fields of a login answer besides the URLs
// This is 2 for ad_url_len plus the 14 of LOGIN_AFTER_AD_LEN. A fixed field added after the ad URL
// raises all three login constants.
constexpr int32_t LOGIN_AFTER_EPG_LEN = 16;  // ad_url_len, nat_ip, nat_port, spid, balance
constexpr int32_t LOGIN_AFTER_AD_LEN = 14;   // nat_ip, nat_port, spid, balance

// Gate for auth_pdu_encode and auth_pdu_decode_req. A new request must be listed here as well as
// in the switches of put_request and get_request, or both entry points refuse it.
bool is_request(uint32_t cmdid) {
    switch (cmdid) {
        case AUTH_PLAY_AUTH_REQ:
        case AUTH_ALIVE_REQ:
        case AUTH_LOGIN_REQ:
        case AUTH_REGISTER_REQ:
        case AUTH_PLAY_BEGIN_REQ:
        case AUTH_PLAY_END_REQ:
        case AUTH_RES_INFO_REQ:
            return true;
        default:
            return false;
    }
}

// Gate for auth_pdu_encode_resp only. auth_pdu_decode relies on its own switch, so a new answer
// has to be added in both places and in put_answer.
bool is_answer(uint32_t cmdid) {
    switch (cmdid) {
        case AUTH_REDIRECT_RESP:
        case AUTH_PLAY_AUTH_RESP:
        case AUTH_ALIVE_RESP:
        case AUTH_LOGIN_RESP:
        case AUTH_REGISTER_RESP:
        case AUTH_PLAY_BEGIN_RESP:
        case AUTH_PLAY_END_RESP:
        case AUTH_RES_INFO_RESP:
            return true;
        default:
            return false;
    }
}

// ---- Encoding ---------------------------------------------------------------------------

// Plaintext writer. want counts every byte a body asks for, also past the area, so a body
// that does not fit is refused with its true length instead of being cut. A run that breaks
// its field's rules marks the body bad; nothing of a bad body is ever sent.
struct BodyWriter {
    // its cur is the body's true length only while cut is false, because a smaller field can still
    // be written after a larger one was skipped.
    ByteIter it;
    // 64 bits wide, so that adding 32-bit run lengths taken from the record cannot wrap the total
    // back to a small number.
    int64_t want;
    bool cut;  // a field did not fit the area
    bool bad;  // a length beyond its field, or a run without its bytes
    const AuthPdu *pdu;
};

// The fixed-size writers count their bytes before trying to store them, and a miss is or-ed into
// cut, which no later success clears. Body writers can therefore list their fields without testing
// each one.
void put_u8(BodyWriter *w, uint8_t v) {
    w->want += 1;
    w->cut |= iter_set_uint8(&w->it, v) != 0;
}

void put_u16(BodyWriter *w, uint16_t v) {
    w->want += 2;
    w->cut |= iter_set_uint16BE(&w->it, v) != 0;
}

void put_u32(BodyWriter *w, uint32_t v) {
    w->want += 4;
    w->cut |= iter_set_uint32BE(&w->it, v) != 0;
}

void put_u64(BodyWriter *w, uint64_t v) {
    w->want += 8;
    w->cut |= iter_set_uint64BE(&w->it, v) != 0;
}

void put_run(BodyWriter *w, const void *src, uint32_t n) {
    w->want += n;
    // An empty run may come with a null source, so it returns before the source is touched.
    if (n == 0) {
        return;
    }
    // The comparison is unsigned and comes before the cast below, so a length above INT32_MAX is
    // cut here instead of turning negative.
    if (n > static_cast<uint32_t>(w->it.textlen - w->it.cur)) {
        w->cut = true;
        return;
    }
    iter_set_bytes(&w->it, src, static_cast<int32_t>(n));
}

// Addresses are kept in network order, which is their wire order.
void put_addr(BodyWriter *w, in_addr_t addr) {
    put_run(w, &addr, sizeof(addr));
}

// A run whose length travels in the field before it (or nowhere): it must fit its field (cap,
// 0 for none) and its bytes must be there, since the length announces them.
void put_field_run(BodyWriter *w, const char *name, const void *src, uint32_t len, uint32_t cap) {
    // A null source is accepted with length 0 only. The caller may already have written the length
    // field by now; that does no harm, as a bad body is dropped whole by encode_with.
    if ((cap > 0 && len > cap) || (len > 0 && src == nullptr)) {
        AUTH_LOG(w->pdu->mgmt, LOG_ERROR, LOGINFO_ERROR,
                 "pdu encode refused: cmdid %u, %s length(%u) invalid.", w->pdu->cmdid, name, len);
        w->bad = true;
        return;
    }
    put_run(w, src, len);
}

void put_partner_ids(BodyWriter *w, uint16_t uid_len, const uint8_t *uid, uint16_t hid_len,
                     const uint8_t *hid) {
    put_u16(w, uid_len);
    put_field_run(w, "partner_uid", uid, uid_len, AUTH_PDU_PARTNER_ID_MAX);
    put_u16(w, hid_len);
    put_field_run(w, "partner_hid", hid, hid_len, AUTH_PDU_PARTNER_ID_MAX);
}

// The field order is the wire format and is mirrored by get_register_req; change both together.
// hid travels at its fixed size without a length, while the partner identifiers carry theirs.
void put_register_req(BodyWriter *w, const RegisterReq *r) {
    put_run(w, r->hid, AUTH_PDU_HID_LEN);
    put_u32(w, r->oemid);
    put_partner_ids(w, r->partner_uid_len, r->partner_uid, r->partner_hid_len, r->partner_hid);
    put_u64(w, r->mac);
    put_addr(w, r->local_ip);
    put_u32(w, r->client_ver);
    put_u32(w, r->build_time);
}

// Mirrored by get_login_req. The signature and certificate have a cap of 0, so their only limits
// are the 16-bit length field and the room in the body area.
void put_login_req(BodyWriter *w, const LoginReq *r) {
    put_u64(w, r->uid);
    put_run(w, r->hid, AUTH_PDU_HID_LEN);
    put_u32(w, r->oemid);
    put_partner_ids(w, r->partner_uid_len, r->partner_uid, r->partner_hid_len, r->partner_hid);
    put_u8(w, r->term_type);
    put_u64(w, r->mac);
    put_addr(w, r->local_ip);
    put_u32(w, r->client_ver);
    put_u32(w, r->build_time);
    put_u32(w, r->vendorid);
    put_u32(w, r->spid);
    put_u8(w, r->auth_type);
    put_u16(w, r->siglen);
    put_field_run(w, "signature", r->signature, r->siglen, 0);
    put_u16(w, r->certlen);
    put_field_run(w, "certificate", r->certificate, r->certlen, 0);
}

void put_play_auth_req(BodyWriter *w, const PlayAuthReq *r) {
    put_u64(w, r->sid);
    put_run(w, r->hid, AUTH_PDU_HID_LEN);
    put_u32(w, r->media_id);
    put_u32(w, r->series_id);
    // Travels as a fixed run without a length, so the reader takes exactly AUTH_PDU_FILE_ID_LEN
    // bytes whatever the content.
    put_run(w, r->file_id, AUTH_PDU_FILE_ID_LEN);
    put_u32(w, r->product_id);
    put_u32(w, r->play_type);
    put_u16(w, r->ext_data_len);
    put_field_run(w, "ext_data", r->ext_data, r->ext_data_len, AUTH_PDU_EXT_DATA_MAX);
}

int32_t put_request(BodyWriter *w, const AuthPdu *pdu) {
    const auto &d = pdu->data;
    switch (pdu->cmdid) {
        case AUTH_REGISTER_REQ:
            put_register_req(w, &d.register_req);
            return 0;
        case AUTH_LOGIN_REQ:
            put_login_req(w, &d.login_req);
            return 0;
        case AUTH_ALIVE_REQ:
            put_u64(w, d.alive_req.sid);
            put_u32(w, d.alive_req.play_status);
            // No length goes ahead of this payload: it runs to the end of the body, and req_rest
            // on the reading side takes what is left. A field written after it would be read as
            // part of it. The play begin and play end requests work the same way.
            put_field_run(w, "req_data", d.alive_req.req_data, d.alive_req.req_len, 0);
            return 0;
        case AUTH_PLAY_AUTH_REQ:
            put_play_auth_req(w, &d.playauth_req);
            return 0;
        case AUTH_PLAY_BEGIN_REQ:
            put_u64(w, d.playbgn_req.sid);
            put_field_run(w, "req_data", d.playbgn_req.req_data, d.playbgn_req.req_len, 0);
            return 0;
        case AUTH_PLAY_END_REQ:
            put_u64(w, d.playend_req.sid);
            put_field_run(w, "req_data", d.playend_req.req_data, d.playend_req.req_len, 0);
            return 0;
        case AUTH_RES_INFO_REQ:
            put_u64(w, d.resinfo_req.sid);
            // Unlike the other payloads, this one sends its length first, and get_request uses it
            // to bound the run.
            put_u32(w, d.resinfo_req.req_len);
            put_field_run(w, "req_data", d.resinfo_req.req_data, d.resinfo_req.req_len, 0);
            return 0;
        default:
            return AUTH_PDU_ENC_BAD_CMD;
    }
}

void put_redirect_resp(BodyWriter *w, const RedirectResp *r) {
    put_u32(w, r->status);
    // A non-zero status ends the body here, as get_redirect_resp stops reading after such a
    // status.
    if (r->status != 0) {
        return;
    }
    const AuthMgmt *mgmt = w->pdu->mgmt;
    // The servers come from the context's edge list and not from the PDU, so server_count must not
    // pass edge_count or the loop would read beyond the array. The null test on mgmt comes first
    // because the other tests go through it.
    if (mgmt == nullptr || (r->server_count > 0 && mgmt->edge_node == nullptr) ||
        mgmt->edge_count < 0 || r->server_count > static_cast<uint32_t>(mgmt->edge_count)) {
        AUTH_LOG(mgmt, LOG_ERROR, LOGINFO_ERROR,
                 "pdu encode refused: cmdid %u, server_count(%u) beyond the edge list.",
                 w->pdu->cmdid, r->server_count);
        w->bad = true;
        return;
    }
    put_u32(w, r->server_count);
    for (uint32_t i = 0; i < r->server_count; ++i) {
        const AuthNode *node = &mgmt->edge_node[i];
        put_addr(w, node->ip);
        // udp_port goes before tcp_port on the wire, and get_redirect_resp reads them in that
        // order. Swapping them in one place would exchange the ports without any error.
        put_u16(w, node->udp_port);
        put_u16(w, node->tcp_port);
        put_u16(w, node->http_port);
    }
}

// With status 0 and two empty URLs the body is 30 bytes: 4 for the status and the 26 of
// LOGIN_FIXED_LEN.
void put_login_resp(BodyWriter *w, const LoginResp *r) {
    put_u32(w, r->status);
    if (r->status != 0) {
        return;
    }
    put_u64(w, r->sid);
    put_u16(w, r->epg_url_len);
    put_field_run(w, "epg_url", r->epg_url, r->epg_url_len, AUTH_PDU_URL_MAX);
    put_u16(w, r->ad_url_len);
    put_field_run(w, "ad_url", r->ad_url, r->ad_url_len, AUTH_PDU_URL_MAX);
    put_addr(w, r->nat_ip);
    put_u16(w, r->nat_port);
    put_u32(w, r->spid);
    put_u32(w, r->balance);
}

// Each answer carries exactly the fields its decoder reads for its status.
int32_t put_answer(BodyWriter *w, const AuthPdu *pdu) {
    const auto &d = pdu->data;
    switch (pdu->cmdid) {
        case AUTH_REDIRECT_RESP:
            put_redirect_resp(w, &d.redirect_resp);
            return 0;
        case AUTH_REGISTER_RESP:
            put_u32(w, d.register_resp.status);
            if (d.register_resp.status == 0) {
                put_u64(w, d.register_resp.uid);
                put_u32(w, d.register_resp.spid);
            }
            return 0;
        case AUTH_LOGIN_RESP:
            put_login_resp(w, &d.login_resp);
            return 0;
        case AUTH_ALIVE_RESP:
            put_u32(w, d.alive_resp.status);
            return 0;
        case AUTH_PLAY_AUTH_RESP:
            put_u32(w, d.playauth_resp.status);
            // The URL length is written for a refusal too, as 0 when there is no URL. The decoder
            // also accepts a refusal that ends after its status.
            put_u16(w, d.playauth_resp.return_url_len);
            put_field_run(w, "return_url", d.playauth_resp.return_url,
                          d.playauth_resp.return_url_len, AUTH_PDU_URL_MAX);
            return 0;
        case AUTH_PLAY_BEGIN_RESP:
            put_u32(w, d.playbgn_resp.status);
            if (d.playbgn_resp.status == 0) {
                put_u32(w, d.playbgn_resp.server_time);
                put_addr(w, d.playbgn_resp.nat_ip);
                put_u32(w, d.playbgn_resp.db_key);
            }
            return 0;
        case AUTH_PLAY_END_RESP:
            put_u32(w, d.playend_resp.status);
            return 0;
        case AUTH_RES_INFO_RESP:
            put_u32(w, d.resinfo_resp.status);
            if (d.resinfo_resp.status == 0) {
                put_u32(w, d.resinfo_resp.return_res_info_len);
                put_field_run(w, "return_res_info", d.resinfo_resp.return_res_info,
                              d.resinfo_resp.return_res_info_len, AUTH_PDU_RES_INFO_MAX);
            }
            return 0;
        default:
            return AUTH_PDU_ENC_BAD_CMD;
    }
}

using BodyFn = int32_t (*)(BodyWriter *, const AuthPdu *);

// Writes header and enciphered body into *pfrm; on any failure the frame is left empty so an
// earlier PDU can never be sent in place of the refused one.
int32_t encode_with(AuthPdu *pdu, FRAME_PTR *pfrm, BodyFn put_body) {
    if (pdu == nullptr) {
        return AUTH_PDU_ENC_NULL_PDU;
    }
    if (pfrm == nullptr) {
        return AUTH_PDU_ENC_NULL_FRAME;
    }
    emptyFrame(*pfrm);

    uint8_t plain[AUTH_PDU_MAX] = {};
    BodyWriter w = {};
    w.pdu = pdu;
    iter_set_text(&w.it, plain, AUTH_PDU_MAX);
    // put_body reports only an unknown command through its return value. Field errors and lack of
    // room are collected in w and judged below, once the whole body has been tried.
    int32_t ret = put_body(&w, pdu);
    if (ret != 0) {
        return ret;
    }
    // Tested before the size, because a refused run was not added to want and the total is then no
    // longer the real length.
    if (w.bad) {
        return AUTH_PDU_ENC_BAD_FIELD;
    }
    // Both tests are needed: a body can fit the plaintext area and still exceed
    // AUTH_PDU_PLAIN_MAX. The log line gives want, which also counts the bytes that were not
    // stored.
    if (w.cut || w.want > AUTH_PDU_PLAIN_MAX) {
        AUTH_LOG(pdu->mgmt, LOG_ERROR, LOGINFO_ERROR,
                 "pdu encode refused: cmdid %u, body length(%lld) above %d.", pdu->cmdid,
                 static_cast<long long>(w.want), AUTH_PDU_PLAIN_MAX);
        return AUTH_PDU_ENC_TOO_LONG;
    }

    int32_t plain_len = w.it.cur;
    // Padding adds 1 to 8 bytes, so a body that already fills its last block grows by a whole one.
    // A 30-byte body becomes (30 / 8 + 1) * 8 = 32 bytes, a 32-byte body becomes 40.
    int32_t cipher_len = (plain_len / 8 + 1) * 8;
    uint8_t cipher[AUTH_PDU_MAX];
    int32_t out_len = 0;
    DesCtx ctx;
    // The key depends on the enciphered length, which is why that length is computed before
    // encrypting. The decoder obtains the same number from the header's length field.
    DesSetKey(&ctx, auth_pdu_key(pdu, cipher_len));
    if (DesEncrypt(&ctx, plain, plain_len, cipher, &out_len) != 0 || out_len != cipher_len) {
        return AUTH_PDU_ENC_TOO_LONG;  // not reachable for a body within the area
    }

    // Counts the header as well as the cipher. take_pdu subtracts the header length again to find
    // the body.
    pdu->length = static_cast<uint32_t>(AUTH_PDU_HEADER_LEN + cipher_len);
    uint8_t head[AUTH_PDU_HEADER_LEN];
    ByteIter hi;
    iter_set_text(&hi, head, AUTH_PDU_HEADER_LEN);
    iter_set_uint32BE(&hi, pdu->length);
    iter_set_uint32BE(&hi, pdu->cmdid);
    iter_set_uint32BE(&hi, pdu->seqid);
    iter_set_uint16BE(&hi, pdu->version);
    putnLastBytes(pfrm, head, AUTH_PDU_HEADER_LEN);
    putnLastBytes(pfrm, cipher, cipher_len);
    // The frame was emptied at the start, so its length must now equal pdu->length exactly. A
    // partial PDU is removed so that it cannot be sent.
    if (frameLength(*pfrm) != static_cast<int32_t>(pdu->length)) {
        emptyFrame(*pfrm);  // memory ran short while growing the frame
        return AUTH_PDU_ENC_NULL_FRAME;
    }
    return 0;
}

// ---- Decoding ---------------------------------------------------------------------------

int32_t left(const ByteIter *it) {
    return it->textlen - it->cur;
}

// Consumes a run of n bytes (n <= left), storing at most cap of them into dst.
void get_run(ByteIter *it, void *dst, int32_t cap, int32_t n) {
    // With n 12 and cap 8, 8 bytes are stored and 4 are passed over. Consuming the surplus keeps
    // the iterator at the start of the next field.
    int32_t keep = n < cap ? n : cap;
    iter_get_bytes(it, dst, keep);
    iter_get_bytes(it, nullptr, n - keep);
}

// Copies the bytes as they are, with no swap, because in_addr_t holds network order. An integer
// reader here would reverse the address on a little-endian machine.
void get_addr(ByteIter *it, in_addr_t *addr) {
    iter_get_bytes(it, addr, static_cast<int32_t>(sizeof(*addr)));
}

// Steps shared by both decoders: checks the header, consumes the PDU and deciphers its body
// into area (AUTH_PDU_MAX bytes). *plain_len is the deciphered length, 0 when deciphering
// failed (*deciphered false).
int32_t take_pdu(AuthPdu *pdu, FRAME_PTR frm, uint8_t *area, int32_t *plain_len, bool *deciphered) {
    // With too few bytes for a header, neither the PDU nor the frame is changed, so the caller can
    // try again when more has arrived.
    int32_t have = frameLength(frm);
    if (have < AUTH_PDU_HEADER_LEN) {
        return AUTH_PDU_DEC_SHORT_HEADER;
    }
    // The context pointer is saved across the clearing. Every other field starts at zero, which
    // the readers count on for lengths and pointers they do not reach.
    AuthMgmt *mgmt = pdu->mgmt;
    memset(pdu, 0, sizeof(*pdu));
    pdu->mgmt = mgmt;

    uint8_t head[AUTH_PDU_HEADER_LEN];
    // Peeks instead of consuming, because the length has to be checked first. On a bad or
    // incomplete length the frame keeps its bytes.
    peeknBytes(frm, 0, head, AUTH_PDU_HEADER_LEN);
    ByteIter hi;
    iter_set_text(&hi, head, AUTH_PDU_HEADER_LEN);
    uint32_t length = 0;
    iter_get_uint32BE(&hi, &length);
    // A length below the header's own would make the body length negative.
    if (length > static_cast<uint32_t>(AUTH_PDU_MAX) ||
        length < static_cast<uint32_t>(AUTH_PDU_HEADER_LEN)) {
        return AUTH_PDU_DEC_BAD_LENGTH;
    }
    if (length > static_cast<uint32_t>(have)) {
        return AUTH_PDU_DEC_INCOMPLETE;
    }
    // length, cmdid, seqid and version must be read before the key is derived, since auth_pdu_key
    // takes three of them from the PDU.
    pdu->length = length;
    iter_get_uint32BE(&hi, &pdu->cmdid);
    iter_get_uint32BE(&hi, &pdu->seqid);
    iter_get_uint16BE(&hi, &pdu->version);

    int32_t cipher_len = static_cast<int32_t>(length) - AUTH_PDU_HEADER_LEN;
    uint8_t cipher[AUTH_PDU_MAX];
    if (cipher_len > 0) {
        peeknBytes(frm, AUTH_PDU_HEADER_LEN, cipher, cipher_len);
    }
    // The PDU leaves the frame before it is deciphered, so one that cannot be deciphered is still
    // consumed and the next PDU comes to the front.
    DeleteBytes(frm, static_cast<int32_t>(length));

    memset(area, 0, AUTH_PDU_MAX);
    DesCtx ctx;
    DesSetKey(&ctx, auth_pdu_key(pdu, cipher_len));
    int32_t out_len = 0;
    *deciphered = cipher_len > 0 && DesDecrypt(&ctx, cipher, cipher_len, area, &out_len) == 0;
    if (!*deciphered) {
        memset(area, 0, AUTH_PDU_MAX);  // a failed decipherment may leave part of a body
        out_len = 0;
    }
    *plain_len = out_len;
    return 0;
}

// Reads an answer's status: short_code when it is missing, else 0.
int32_t get_status(uint32_t *status, ByteIter *it, int32_t short_code) {
    // A body that failed to decipher has length 0 and ends here too, so answers read through this
    // function report the short code of their command.
    if (left(it) < 4) {
        return short_code;
    }
    iter_get_uint32BE(it, status);
    return 0;
}

// Matches on address and TCP port together: the same host on another port does not count as an
// entry server.
bool is_entry_server(const AuthMgmt *mgmt, in_addr_t ip, uint16_t tcp_port) {
    if (mgmt->entry_node == nullptr) {
        return false;
    }
    for (int32_t i = 0; i < mgmt->entry_count; ++i) {
        if (mgmt->entry_node[i].ip == ip && mgmt->entry_node[i].tcp_port == tcp_port) {
            return true;
        }
    }
    return false;
}

int32_t get_redirect_resp(AuthPdu *pdu, ByteIter *it, bool deciphered) {
    if (!deciphered) {
        AUTH_LOG(pdu->mgmt, LOG_DEBUG, LOGINFO_ERROR, "\n\r AUTH_REDIRECT_RESP decry error!\r\n");
        return AUTH_PDU_DEC_DECRYPT;
    }
    RedirectResp *r = &pdu->data.redirect_resp;
    int32_t ret = get_status(&r->status, it, AUTH_PDU_DEC_REDIRECT_STATUS_SHORT);
    // A refusal returns 0 and leaves the present edge list untouched. Callers must look at status
    // to tell it from a list of servers.
    if (ret != 0 || r->status != 0) {
        return ret;
    }
    if (left(it) < 4) {
        return AUTH_PDU_DEC_REDIRECT_COUNT_SHORT;
    }
    iter_get_uint32BE(it, &r->server_count);
    // The upper bound also keeps the multiplication below and the allocation size small, since the
    // count comes straight from the wire.
    if (r->server_count == 0 || r->server_count > AUTH_PDU_REDIRECT_SERVERS_MAX) {
        return AUTH_PDU_DEC_REDIRECT_COUNT;
    }
    // This is the last check on the body. With it passed, every read in the loop has its bytes, so
    // a malformed answer is refused before the old list is released.
    if (left(it) < REDIRECT_SERVER_LEN * static_cast<int32_t>(r->server_count)) {
        return AUTH_PDU_DEC_REDIRECT_SERVERS_SHORT;
    }

    AuthMgmt *mgmt = pdu->mgmt;
    // The pointer and count are reset along with the free, so if the allocation below fails the
    // context holds an empty list and not a pointer to released memory.
    PDU_FREE(mgmt->edge_node);
    mgmt->edge_node = nullptr;
    mgmt->edge_count = 0;
    auto *nodes = static_cast<AuthNode *>(PDU_ALLOC(sizeof(AuthNode) * r->server_count));
    if (nodes == nullptr) {
        return AUTH_PDU_DEC_REDIRECT_NO_EDGE;
    }
    mgmt->edge_node = nodes;
    for (uint32_t i = 0; i < r->server_count; ++i) {
        in_addr_t ip = 0;
        uint16_t udp_port = 0;
        uint16_t tcp_port = 0;
        uint16_t http_port = 0;
        // All four fields are read before the server is judged, so skipping one still moves the
        // iterator by its full 10 bytes.
        get_addr(it, &ip);
        iter_get_uint16BE(it, &udp_port);
        iter_get_uint16BE(it, &tcp_port);
        iter_get_uint16BE(it, &http_port);
        if (is_entry_server(mgmt, ip, tcp_port)) {
            continue;
        }
        // Indexed by the number kept, not by i, so skipped servers leave no gaps. If the second of
        // three is an entry server, the others land in slots 0 and 1 and edge_count is 2, while
        // r->server_count stays 3. Users of the list must go by edge_count.
        AuthNode *node = &nodes[mgmt->edge_count];
        node->type = EDGE_NODE_TYPE;
        inet_ntop(AF_INET, &ip, node->name, sizeof(node->name));
        node->ip = ip;
        node->udp_port = udp_port;
        node->tcp_port = tcp_port;
        node->http_port = http_port;
        ++mgmt->edge_count;
    }
    // Each server was already an entry node. The unused array is released so that an empty list is
    // a null pointer with count 0.
    if (mgmt->edge_count == 0) {
        PDU_FREE(mgmt->edge_node);
        mgmt->edge_node = nullptr;
        return AUTH_PDU_DEC_REDIRECT_NO_EDGE;
    }
    return 0;
}

int32_t get_register_resp(RegisterResp *r, ByteIter *it) {
    int32_t ret = get_status(&r->status, it, AUTH_PDU_DEC_REGISTER_STATUS_SHORT);
    if (ret != 0 || r->status != 0) {
        return ret;
    }
    // 8 bytes of uid and 4 of spid, checked together so that neither is read from a short body.
    if (left(it) < 12) {
        return AUTH_PDU_DEC_REGISTER_SHORT;
    }
    iter_get_uint64BE(it, &r->uid);
    iter_get_uint32BE(it, &r->spid);
    return 0;
}

int32_t get_login_resp(LoginResp *r, ByteIter *it) {
    int32_t ret = get_status(&r->status, it, AUTH_PDU_DEC_LOGIN_STATUS_SHORT);
    if (ret != 0 || r->status != 0) {
        return ret;
    }
    // Checks the smallest possible body first, with both URLs empty. The two checks below add the
    // URL lengths once each is known.
    if (left(it) < LOGIN_FIXED_LEN) {
        return AUTH_PDU_DEC_LOGIN_SHORT;
    }
    iter_get_uint64BE(it, &r->sid);
    iter_get_uint16BE(it, &r->epg_url_len);
    // Each URL run must leave room for the fixed fields after it.
    if (left(it) < r->epg_url_len + LOGIN_AFTER_EPG_LEN) {
        return AUTH_PDU_DEC_LOGIN_SHORT;
    }
    get_run(it, r->epg_url, AUTH_PDU_URL_MAX, r->epg_url_len);
    iter_get_uint16BE(it, &r->ad_url_len);
    if (left(it) < r->ad_url_len + LOGIN_AFTER_AD_LEN) {
        return AUTH_PDU_DEC_LOGIN_SHORT;
    }
    get_run(it, r->ad_url, AUTH_PDU_URL_MAX, r->ad_url_len);
    get_addr(it, &r->nat_ip);
    iter_get_uint16BE(it, &r->nat_port);
    iter_get_uint32BE(it, &r->spid);
    iter_get_uint32BE(it, &r->balance);
    return 0;
}

int32_t get_play_auth_resp(PlayAuthResp *r, ByteIter *it) {
    int32_t ret = get_status(&r->status, it, AUTH_PDU_DEC_PLAY_AUTH_STATUS_SHORT);
    if (ret != 0) {
        return ret;
    }
    if (left(it) < 2) {
        // A refusal may end after its status.
        return r->status == 0 ? AUTH_PDU_DEC_PLAY_AUTH_SHORT : 0;
    }
    iter_get_uint16BE(it, &r->return_url_len);
    // Applies to a refusal as well: once a length is present, its bytes must follow, and a short
    // run is an error whatever the status.
    if (left(it) < r->return_url_len) {
        return AUTH_PDU_DEC_PLAY_AUTH_SHORT;
    }
    get_run(it, r->return_url, AUTH_PDU_URL_MAX, r->return_url_len);
    return 0;
}

int32_t get_play_begin_resp(PlayBeginResp *r, ByteIter *it) {
    // The status must be present before the copy, so resp_data is not filled from an empty or
    // undeciphered body.
    if (left(it) < 4) {
        return AUTH_PDU_DEC_PLAY_BEGIN_STATUS_SHORT;
    }
    // The whole body travels on to the player.
    memcpy(r->resp_data, it->text, static_cast<size_t>(it->textlen));
    r->resp_data_len = static_cast<uint32_t>(it->textlen);
    // The copy above leaves the iterator where it was, so the fields are still read from the
    // start. resp_data is thus filled for a refusal too, and also when the check below fails.
    iter_get_uint32BE(it, &r->status);
    if (r->status != 0) {
        return 0;
    }
    // server_time, nat_ip and db_key take 4 bytes each.
    if (left(it) < 12) {
        return AUTH_PDU_DEC_PLAY_BEGIN_SHORT;
    }
    iter_get_uint32BE(it, &r->server_time);
    get_addr(it, &r->nat_ip);
    iter_get_uint32BE(it, &r->db_key);
    return 0;
}

int32_t get_res_info_resp(ResInfoResp *r, ByteIter *it) {
    int32_t ret = get_status(&r->status, it, AUTH_PDU_DEC_RES_INFO_SHORT);
    if (ret != 0 || r->status != 0) {
        return ret;
    }
    uint32_t want = 0;
    iter_get_uint32BE(it, &want);
    // The answer may carry fewer bytes than announced; the length kept is what was stored,
    // since callers hand on exactly return_res_info_len bytes.
    int32_t n = left(it);
    // If 10 bytes are announced and 6 are left, n stays 6; if 4 are announced, n becomes 4. The
    // unsigned comparison keeps a huge announced length from turning negative.
    if (want < static_cast<uint32_t>(n)) {
        n = static_cast<int32_t>(want);
    }
    if (n > AUTH_PDU_RES_INFO_MAX - 1) {
        n = AUTH_PDU_RES_INFO_MAX - 1;
    }
    r->return_res_info_len = static_cast<uint32_t>(iter_get_bytes(it, r->return_res_info, n));
    return 0;
}

// ---- Request bodies (operator side) -----------------------------------------------------

// A request reader: every field must be there; a miss fails the whole body.
struct ReqReader {
    ByteIter *it;
    // Starts true and is never set back to true after a miss. Later reads are then skipped, so a
    // request reader can name its fields in a row and leave the verdict to get_request.
    bool ok;
};

void req_u8(ReqReader *rd, uint8_t *v) {
    rd->ok = rd->ok && iter_get_uint8(rd->it, v) == 0;
}
void req_u16(ReqReader *rd, uint16_t *v) {
    rd->ok = rd->ok && iter_get_uint16BE(rd->it, v) == 0;
}
void req_u32(ReqReader *rd, uint32_t *v) {
    rd->ok = rd->ok && iter_get_uint32BE(rd->it, v) == 0;
}
void req_u64(ReqReader *rd, uint64_t *v) {
    rd->ok = rd->ok && iter_get_uint64BE(rd->it, v) == 0;
}

// A run copied into a field of cap bytes; n above cap or above what is left fails.
void req_copy(ReqReader *rd, void *dst, int32_t cap, uint32_t n) {
    // Both limits are compared unsigned, so a large n from the wire fails here and does not become
    // negative in the cast below.
    rd->ok = rd->ok && n <= static_cast<uint32_t>(cap) && n <= static_cast<uint32_t>(left(rd->it));
    if (rd->ok) {
        iter_get_bytes(rd->it, dst, static_cast<int32_t>(n));
    }
}

// A run left in the body area; *at points at it (null when n is 0).
void req_point(ReqReader *rd, const uint8_t **at, uint32_t n) {
    // When n is 0 or the run is too long, *at is not written and keeps the null that take_pdu gave
    // it.
    rd->ok = rd->ok && n <= static_cast<uint32_t>(left(rd->it));
    if (rd->ok && n > 0) {
        *at = rd->it->text + rd->it->cur;
        iter_get_bytes(rd->it, nullptr, static_cast<int32_t>(n));
    }
}

void req_addr(ReqReader *rd, in_addr_t *addr) {
    req_copy(rd, addr, static_cast<int32_t>(sizeof(*addr)), sizeof(*addr));
}

void req_partner_ids(ReqReader *rd, uint16_t *uid_len, uint8_t *uid, uint16_t *hid_len,
                     uint8_t *hid) {
    // Each length is read just before its run, and the same length then bounds the copy, so the
    // order of these four calls matters.
    req_u16(rd, uid_len);
    req_copy(rd, uid, AUTH_PDU_PARTNER_ID_MAX, *uid_len);
    req_u16(rd, hid_len);
    req_copy(rd, hid, AUTH_PDU_PARTNER_ID_MAX, *hid_len);
}

void get_register_req(ReqReader *rd, RegisterReq *r) {
    req_copy(rd, r->hid, AUTH_PDU_HID_LEN, AUTH_PDU_HID_LEN);
    req_u32(rd, &r->oemid);
    req_partner_ids(rd, &r->partner_uid_len, r->partner_uid, &r->partner_hid_len, r->partner_hid);
    req_u64(rd, &r->mac);
    req_addr(rd, &r->local_ip);
    req_u32(rd, &r->client_ver);
    req_u32(rd, &r->build_time);
}

void get_login_req(ReqReader *rd, LoginReq *r) {
    req_u64(rd, &r->uid);
    req_copy(rd, r->hid, AUTH_PDU_HID_LEN, AUTH_PDU_HID_LEN);
    req_u32(rd, &r->oemid);
    req_partner_ids(rd, &r->partner_uid_len, r->partner_uid, &r->partner_hid_len, r->partner_hid);
    req_u8(rd, &r->term_type);
    req_u64(rd, &r->mac);
    req_addr(rd, &r->local_ip);
    req_u32(rd, &r->client_ver);
    req_u32(rd, &r->build_time);
    req_u32(rd, &r->vendorid);
    req_u32(rd, &r->spid);
    req_u8(rd, &r->auth_type);
    req_u16(rd, &r->siglen);
    // signature and certificate point into the caller's body area instead of being copied. They
    // stay valid only as long as that area is kept and not reused for another PDU.
    req_point(rd, &r->signature, r->siglen);
    req_u16(rd, &r->certlen);
    req_point(rd, &r->certificate, r->certlen);
}

void get_play_auth_req(ReqReader *rd, PlayAuthReq *r) {
    req_u64(rd, &r->sid);
    req_copy(rd, r->hid, AUTH_PDU_HID_LEN, AUTH_PDU_HID_LEN);
    req_u32(rd, &r->media_id);
    req_u32(rd, &r->series_id);
    req_copy(rd, r->file_id, AUTH_PDU_FILE_ID_LEN, AUTH_PDU_FILE_ID_LEN);
    req_u32(rd, &r->product_id);
    req_u32(rd, &r->play_type);
    req_u16(rd, &r->ext_data_len);
    req_copy(rd, r->ext_data, AUTH_PDU_EXT_DATA_MAX, r->ext_data_len);
}

// The rest of the body is the unframed statistics payload.
void req_rest(ReqReader *rd, uint32_t *len, const uint8_t **data) {
    // Skipped after an earlier miss, so the length stays 0. An empty rest is no error: the length
    // is 0 and the pointer stays null.
    if (rd->ok) {
        *len = static_cast<uint32_t>(left(rd->it));
        req_point(rd, data, *len);
    }
}

// Runs the field reader for the command over the deciphered body and turns the reader's single ok
// flag into one error code, AUTH_PDU_DEC_REQ_BODY, whichever field was missing or too long.
int32_t get_request(AuthPdu *pdu, ByteIter *it) {
    ReqReader rd = {it, true};
    switch (pdu->cmdid) {
        case AUTH_REGISTER_REQ:
            get_register_req(&rd, &pdu->data.register_req);
            break;
        case AUTH_LOGIN_REQ:
            get_login_req(&rd, &pdu->data.login_req);
            break;
        case AUTH_ALIVE_REQ: {
            AliveReq *r = &pdu->data.alive_req;
            req_u64(&rd, &r->sid);
            req_u32(&rd, &r->play_status);
            req_rest(&rd, &r->req_len, &r->req_data);
            break;
        }
        case AUTH_PLAY_AUTH_REQ:
            get_play_auth_req(&rd, &pdu->data.playauth_req);
            break;
        case AUTH_PLAY_BEGIN_REQ:
            req_u64(&rd, &pdu->data.playbgn_req.sid);
            req_rest(&rd, &pdu->data.playbgn_req.req_len, &pdu->data.playbgn_req.req_data);
            break;
        case AUTH_PLAY_END_REQ:
            req_u64(&rd, &pdu->data.playend_req.sid);
            req_rest(&rd, &pdu->data.playend_req.req_len, &pdu->data.playend_req.req_data);
            break;
        case AUTH_RES_INFO_REQ: {
            ResInfoReq *r = &pdu->data.resinfo_req;
            req_u64(&rd, &r->sid);
            req_u32(&rd, &r->req_len);
            // The length comes from the wire as a full 32-bit value; req_point refuses it if it
            // goes beyond the bytes left in the body.
            req_point(&rd, &r->req_data, r->req_len);
            break;
        }
        default:
            return AUTH_PDU_DEC_UNKNOWN_CMD;
    }
    return rd.ok ? 0 : AUTH_PDU_DEC_REQ_BODY;
}

}  // namespace

// Clears the record and ties it to a context. auth_pdu_decode refuses a PDU without one, and
// take_pdu keeps the pointer, so one call serves for decoding many PDUs into the same record.
int32_t auth_pdu_init(AuthPdu *pdu, AuthMgmt *mgmt) {
    if (pdu == nullptr) {
        return -1;
    }
    if (mgmt == nullptr) {
        return -2;
    }
    memset(pdu, 0, sizeof(*pdu));
    pdu->mgmt = mgmt;
    return 0;
}

// Derives the 8 key bytes from len, the length of the enciphered body, and from seqid, cmdid and
// version, so those must be final before the call. The result lies inside pdu: the next call
// overwrites it, and clearing the PDU erases it. A null PDU gives null.
uint8_t *auth_pdu_key(AuthPdu *pdu, int32_t len) {
    if (pdu == nullptr) {
        return nullptr;
    }
    // Sums of low bytes wrap modulo 256 through the uint8_t arithmetic.
    auto len_low = static_cast<uint8_t>(len);
    auto seq_low = static_cast<uint8_t>(pdu->seqid);
    auto cmd_low = static_cast<uint8_t>(pdu->cmdid);
    auto ver_low = static_cast<uint8_t>(pdu->version);
    memset(pdu->deskey, 0, sizeof(pdu->deskey));
    // With seqid 0x010203F0 and len 32, 0xF0 + 0x20 is 0x110, of which 0x10 is kept.
    pdu->deskey[0] = static_cast<uint8_t>(seq_low + len_low);
    pdu->deskey[1] = static_cast<uint8_t>(cmd_low + ver_low);
    pdu->deskey[2] = len_low;
    pdu->deskey[3] = cmd_low;
    pdu->deskey[4] = ver_low;
    // The low byte of seqid went into byte 0; the upper three follow here, lowest first. For
    // 0x010203F0 they are 0x03, 0x02 and 0x01.
    pdu->deskey[5] = static_cast<uint8_t>(pdu->seqid >> 8);
    pdu->deskey[6] = static_cast<uint8_t>(pdu->seqid >> 16);
    pdu->deskey[7] = static_cast<uint8_t>(pdu->seqid >> 24);
    return pdu->deskey;
}

// Packs the six bytes into the low 48 bits, first byte highest: 00:1a:2b:3c:4d:5e becomes
// 0x001a2b3c4d5e. Written by put_u64, that is two zero bytes and then the address in its usual
// order. Null gives 0.
uint64_t auth_pdu_mac_value(const uint8_t *mac) {
    if (mac == nullptr) {
        return 0;
    }
    uint64_t v = 0;
    for (int i = 0; i < 6; ++i) {
        v = (v << 8) | mac[i];
    }
    return v;
}

int32_t auth_pdu_encode(AuthPdu *pdu, FRAME_PTR *pfrm) {
    // Null arguments pass this test on purpose of order: encode_with then returns the separate
    // code for each. A wrong command empties the frame here, as encode_with does for its own
    // failures.
    if (pdu != nullptr && pfrm != nullptr && !is_request(pdu->cmdid)) {
        emptyFrame(*pfrm);
        return AUTH_PDU_ENC_BAD_CMD;
    }
    return encode_with(pdu, pfrm, put_request);
}

// The counterpart of auth_pdu_encode for answers. Each of the two refuses the other's commands, so
// a record filled for one direction cannot be read through the wrong member of pdu->data.
int32_t auth_pdu_encode_resp(AuthPdu *pdu, FRAME_PTR *pfrm) {
    if (pdu != nullptr && pfrm != nullptr && !is_answer(pdu->cmdid)) {
        emptyFrame(*pfrm);
        return AUTH_PDU_ENC_BAD_CMD;
    }
    return encode_with(pdu, pfrm, put_answer);
}

int32_t auth_pdu_decode(AuthPdu *pdu, FRAME_PTR frm) {
    if (pdu == nullptr) {
        return AUTH_PDU_DEC_NULL_PDU;
    }
    if (pdu->mgmt == nullptr) {
        return AUTH_PDU_DEC_NO_MGMT;
    }
    if (frm == nullptr) {
        return AUTH_PDU_DEC_NULL_FRAME;
    }
    // The body lives on the stack of this call, so answer readers must copy what they keep; a
    // pointer into it would dangle after the return.
    uint8_t plain[AUTH_PDU_MAX];
    int32_t plain_len = 0;
    bool deciphered = false;
    int32_t ret = take_pdu(pdu, frm, plain, &plain_len, &deciphered);
    if (ret != 0) {
        return ret;
    }
    ByteIter it;
    iter_set_text(&it, plain, plain_len);
    // Only the redirect reader is told about a failed decipherment and reports it as such. The
    // others see an empty body and return their own short code. With an unknown command the PDU
    // has already been taken off the frame.
    switch (pdu->cmdid) {
        case AUTH_REDIRECT_RESP:
            return get_redirect_resp(pdu, &it, deciphered);
        case AUTH_REGISTER_RESP:
            return get_register_resp(&pdu->data.register_resp, &it);
        case AUTH_LOGIN_RESP:
            return get_login_resp(&pdu->data.login_resp, &it);
        case AUTH_ALIVE_RESP:
            return get_status(&pdu->data.alive_resp.status, &it, AUTH_PDU_DEC_ALIVE_SHORT);
        case AUTH_PLAY_AUTH_RESP:
            return get_play_auth_resp(&pdu->data.playauth_resp, &it);
        case AUTH_PLAY_BEGIN_RESP:
            return get_play_begin_resp(&pdu->data.playbgn_resp, &it);
        case AUTH_PLAY_END_RESP:
            return get_status(&pdu->data.playend_resp.status, &it, AUTH_PDU_DEC_PLAY_END_SHORT);
        case AUTH_RES_INFO_RESP:
            return get_res_info_resp(&pdu->data.resinfo_resp, &it);
        default:
            return AUTH_PDU_DEC_UNKNOWN_CMD;
    }
}

// Reads a request into pdu, with the deciphered body in the caller's area because the payload
// pointers in the result refer to it. Unlike auth_pdu_decode, it does not ask for a context.
int32_t auth_pdu_decode_req(AuthPdu *pdu, FRAME_PTR frm, uint8_t *body, int32_t bodylen) {
    if (pdu == nullptr) {
        return AUTH_PDU_DEC_NULL_PDU;
    }
    // take_pdu clears AUTH_PDU_MAX bytes of the area whatever the size of the PDU, so a smaller
    // area would be overrun.
    if (body == nullptr || bodylen < AUTH_PDU_MAX) {
        return AUTH_PDU_DEC_NO_AREA;
    }
    if (frm == nullptr) {
        return AUTH_PDU_DEC_NULL_FRAME;
    }
    int32_t plain_len = 0;
    bool deciphered = false;
    int32_t ret = take_pdu(pdu, frm, body, &plain_len, &deciphered);
    if (ret != 0) {
        return ret;
    }
    // Tested before the decipherment result, so an answer or unknown command is reported as an
    // unknown command even when its body could not be deciphered.
    if (!is_request(pdu->cmdid)) {
        return AUTH_PDU_DEC_UNKNOWN_CMD;
    }
    if (!deciphered) {
        return AUTH_PDU_DEC_DECRYPT;
    }
    ByteIter it;
    iter_set_text(&it, body, plain_len);
    return get_request(pdu, &it);
}

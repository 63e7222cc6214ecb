// The operator-side request decoder (auth_pdu_decode_req, used by the stand-in server) on
// byte streams as a TCP connection delivers them: several PDUs in a row, cut at arbitrary
// points, arriving in pieces. Each decode must consume nothing (-4, -5, -6) or exactly the PDU
// its length field announces, answer with a known result, and leave every pointer field
// inside the caller's body area. A PDU built here that arrives intact must decode to exactly
// what its body holds: bodies written here are read again by a parser of this file, requests
// filled field by field and encoded with auth_pdu_encode must come back field for field.
//
// Input, first byte: bit 0 clear: the rest is the raw stream. Bit 0 set: the rest lists PDUs
// built here. Bits 1-3 choose the piece size of the delivery. Bit 4: each decode is first
// tried with a body area one byte short, which must be refused with nothing consumed.
// A built PDU: kind (1 byte: 0-6 a request with a body from the input, 7 an answer's id,
// 8 a cmdid of 4 bytes follows, 9 a request filled from the input and encoded; 0-6 and 9
// name the request: REGISTER, LOGIN, ALIVE, PLAY_AUTH, PLAY_BEGIN, PLAY_END, RES_INFO, for 9
// by the next byte), seqid (4), version (2), flags (1: bit 0 spoils a cipher byte, bit 1 a
// length field of 2 bytes follows and replaces the true one, bit 2 cuts the PDU short by 1 to
// 16 bytes), then for kinds 0-8 the body (length 2, at most 1,455, bytes), for kind 9 the
// request's fields.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/adif/frame.h"
#include "base/secab/des.h"
#include "daemon/auth/auth_pdu.h"
#include "fuzz/fuzz_util.h"

namespace {

constexpr AUTH_CMD kRequests[] = {AUTH_REGISTER_REQ,  AUTH_LOGIN_REQ,      AUTH_ALIVE_REQ,
                                  AUTH_PLAY_AUTH_REQ, AUTH_PLAY_BEGIN_REQ, AUTH_PLAY_END_REQ,
                                  AUTH_RES_INFO_REQ};
constexpr AUTH_CMD kAnswers[] = {AUTH_REDIRECT_RESP, AUTH_PLAY_AUTH_RESP, AUTH_ALIVE_RESP,
                                 AUTH_LOGIN_RESP,    AUTH_REGISTER_RESP,  AUTH_PLAY_BEGIN_RESP,
                                 AUTH_PLAY_END_RESP, AUTH_RES_INFO_RESP};

// A PDU built here, as it starts in the stream. want holds what the decoder must give; its
// pointer fields point into the strings of this record (a map node, which never moves).
struct Built {
    bool exact = false;    // delivered as built
    bool encoded = false;  // filled field by field and encoded (else a body written here)
    std::string plain;     // the body as written here
    int32_t want_rc = 0;
    AuthPdu want = {};
    std::string run[2];  // the pointed-to runs of an encoded request
};

// Reads a request body as the wire format lays it out: every field must be there, every
// length within its field.
class BodyParser {
  public:
    explicit BodyParser(const std::string &p) : p_(p) {}
    bool ok() const { return ok_; }
    uint64_t num(size_t n) {
        if (!ok_ || p_.size() - at_ < n) {
            ok_ = false;
            return 0;
        }
        at_ += n;
        return fuzz_be_at(p_, at_ - n, n);
    }
    // n bytes into dst (cap bytes), which must hold them.
    void copy(void *dst, size_t cap, size_t n) {
        if (!ok_ || n > cap || p_.size() - at_ < n) {
            ok_ = false;
            return;
        }
        memcpy(dst, p_.data() + at_, n);
        at_ += n;
    }
    // n bytes left where they are; *at points at them (null for none).
    void point(const uint8_t **at, uint32_t n) {
        if (!ok_ || p_.size() - at_ < n) {
            ok_ = false;
            return;
        }
        *at = n > 0 ? reinterpret_cast<const uint8_t *>(p_.data()) + at_ : nullptr;
        at_ += n;
    }
    uint32_t left() const { return static_cast<uint32_t>(p_.size() - at_); }

  private:
    const std::string &p_;
    size_t at_ = 0;
    bool ok_ = true;
};

template <typename T>
void parse_partner_ids(BodyParser *b, T *r) {
    r->partner_uid_len = static_cast<uint16_t>(b->num(2));
    b->copy(r->partner_uid, sizeof(r->partner_uid), r->partner_uid_len);
    r->partner_hid_len = static_cast<uint16_t>(b->num(2));
    b->copy(r->partner_hid, sizeof(r->partner_hid), r->partner_hid_len);
}

// What the decoder must make of body plain under cmdid (a request): 0 and the fields in
// *want, or -23 when a field is missing or too long.
int32_t parse_request(const std::string &plain, AuthPdu *want) {
    BodyParser b(plain);
    auto &d = want->data;
    switch (want->cmdid) {
        case AUTH_REGISTER_REQ: {
            RegisterReq *r = &d.register_req;
            b.copy(r->hid, sizeof(r->hid), sizeof(r->hid));
            r->oemid = static_cast<uint32_t>(b.num(4));
            parse_partner_ids(&b, r);
            r->mac = b.num(8);
            b.copy(&r->local_ip, 4, 4);
            r->client_ver = static_cast<uint32_t>(b.num(4));
            r->build_time = static_cast<uint32_t>(b.num(4));
            break;
        }
        case AUTH_LOGIN_REQ: {
            LoginReq *r = &d.login_req;
            r->uid = b.num(8);
            b.copy(r->hid, sizeof(r->hid), sizeof(r->hid));
            r->oemid = static_cast<uint32_t>(b.num(4));
            parse_partner_ids(&b, r);
            r->term_type = static_cast<uint8_t>(b.num(1));
            r->mac = b.num(8);
            b.copy(&r->local_ip, 4, 4);
            r->client_ver = static_cast<uint32_t>(b.num(4));
            r->build_time = static_cast<uint32_t>(b.num(4));
            r->vendorid = static_cast<uint32_t>(b.num(4));
            r->spid = static_cast<uint32_t>(b.num(4));
            r->auth_type = static_cast<uint8_t>(b.num(1));
            r->siglen = static_cast<uint16_t>(b.num(2));
            b.point(&r->signature, r->siglen);
            r->certlen = static_cast<uint16_t>(b.num(2));
            b.point(&r->certificate, r->certlen);
            break;
        }
        case AUTH_ALIVE_REQ:
            d.alive_req.sid = b.num(8);
            d.alive_req.play_status = static_cast<uint32_t>(b.num(4));
            d.alive_req.req_len = b.left();
            b.point(&d.alive_req.req_data, d.alive_req.req_len);
            break;
        case AUTH_PLAY_AUTH_REQ: {
            PlayAuthReq *r = &d.playauth_req;
            r->sid = b.num(8);
            b.copy(r->hid, sizeof(r->hid), sizeof(r->hid));
            r->media_id = static_cast<uint32_t>(b.num(4));
            r->series_id = static_cast<uint32_t>(b.num(4));
            b.copy(r->file_id, AUTH_PDU_FILE_ID_LEN, AUTH_PDU_FILE_ID_LEN);
            r->product_id = static_cast<uint32_t>(b.num(4));
            r->play_type = static_cast<uint32_t>(b.num(4));
            r->ext_data_len = static_cast<uint16_t>(b.num(2));
            b.copy(r->ext_data, sizeof(r->ext_data), r->ext_data_len);
            break;
        }
        case AUTH_PLAY_BEGIN_REQ:
            d.playbgn_req.sid = b.num(8);
            d.playbgn_req.req_len = b.left();
            b.point(&d.playbgn_req.req_data, d.playbgn_req.req_len);
            break;
        case AUTH_PLAY_END_REQ:
            d.playend_req.sid = b.num(8);
            d.playend_req.req_len = b.left();
            b.point(&d.playend_req.req_data, d.playend_req.req_len);
            break;
        case AUTH_RES_INFO_REQ:
            d.resinfo_req.sid = b.num(8);
            d.resinfo_req.req_len = static_cast<uint32_t>(b.num(4));
            b.point(&d.resinfo_req.req_data, d.resinfo_req.req_len);
            break;
        default:
            return AUTH_PDU_DEC_UNKNOWN_CMD;
    }
    return b.ok() ? 0 : AUTH_PDU_DEC_REQ_BODY;
}

// A run of a pointer field: equal lengths and bytes, and null exactly when empty.
bool same_run(const uint8_t *a, const uint8_t *b, uint32_t len) {
    if (len == 0) {
        return a == nullptr && b == nullptr;
    }
    return a != nullptr && b != nullptr && memcmp(a, b, len) == 0;
}

template <typename T>
bool same_partner_ids(const T &a, const T &b) {
    return a.partner_uid_len == b.partner_uid_len && a.partner_hid_len == b.partner_hid_len &&
           memcmp(a.partner_uid, b.partner_uid, sizeof(a.partner_uid)) == 0 &&
           memcmp(a.partner_hid, b.partner_hid, sizeof(a.partner_hid)) == 0;
}

// The session id and the run of a request that carries both.
template <typename T>
void check_sid_and_run(const T &a, const T &b) {
    FUZZ_CHECK(a.sid == b.sid);
    FUZZ_CHECK(a.req_len == b.req_len && same_run(a.req_data, b.req_data, a.req_len));
}

// The decoded request against the wanted one, every wire field.
void check_same(const AuthPdu &got, const AuthPdu &want) {
    const auto &g = got.data;
    const auto &w = want.data;
    switch (want.cmdid) {
        case AUTH_REGISTER_REQ: {
            const RegisterReq &a = g.register_req;
            const RegisterReq &b = w.register_req;
            FUZZ_CHECK(memcmp(a.hid, b.hid, sizeof(a.hid)) == 0 && a.oemid == b.oemid);
            FUZZ_CHECK(same_partner_ids(a, b));
            FUZZ_CHECK(a.mac == b.mac && a.local_ip == b.local_ip);
            FUZZ_CHECK(a.client_ver == b.client_ver && a.build_time == b.build_time);
            break;
        }
        case AUTH_LOGIN_REQ: {
            const LoginReq &a = g.login_req;
            const LoginReq &b = w.login_req;
            FUZZ_CHECK(a.uid == b.uid && memcmp(a.hid, b.hid, sizeof(a.hid)) == 0);
            FUZZ_CHECK(a.oemid == b.oemid && same_partner_ids(a, b));
            FUZZ_CHECK(a.term_type == b.term_type && a.mac == b.mac && a.local_ip == b.local_ip);
            FUZZ_CHECK(a.client_ver == b.client_ver && a.build_time == b.build_time);
            FUZZ_CHECK(a.vendorid == b.vendorid && a.spid == b.spid && a.auth_type == b.auth_type);
            FUZZ_CHECK(a.siglen == b.siglen && same_run(a.signature, b.signature, a.siglen));
            FUZZ_CHECK(a.certlen == b.certlen && same_run(a.certificate, b.certificate, a.certlen));
            break;
        }
        case AUTH_ALIVE_REQ:
            FUZZ_CHECK(g.alive_req.play_status == w.alive_req.play_status);
            check_sid_and_run(g.alive_req, w.alive_req);
            break;
        case AUTH_PLAY_AUTH_REQ: {
            const PlayAuthReq &a = g.playauth_req;
            const PlayAuthReq &b = w.playauth_req;
            FUZZ_CHECK(a.sid == b.sid && memcmp(a.hid, b.hid, sizeof(a.hid)) == 0);
            FUZZ_CHECK(a.media_id == b.media_id && a.series_id == b.series_id);
            FUZZ_CHECK(memcmp(a.file_id, b.file_id, AUTH_PDU_FILE_ID_LEN) == 0);
            FUZZ_CHECK(a.product_id == b.product_id && a.play_type == b.play_type);
            FUZZ_CHECK(a.ext_data_len == b.ext_data_len &&
                       memcmp(a.ext_data, b.ext_data, sizeof(a.ext_data)) == 0);
            break;
        }
        case AUTH_PLAY_BEGIN_REQ:
            check_sid_and_run(g.playbgn_req, w.playbgn_req);
            break;
        case AUTH_PLAY_END_REQ:
            check_sid_and_run(g.playend_req, w.playend_req);
            break;
        case AUTH_RES_INFO_REQ:
            check_sid_and_run(g.resinfo_req, w.resinfo_req);
            break;
        default:
            break;
    }
}

// A pointer field of a decoded request lies inside the body area.
bool in_area(const uint8_t *p, uint32_t len, const uint8_t *body) {
    if (len == 0) {
        return p == nullptr;
    }
    return p >= body && len <= static_cast<uint32_t>(AUTH_PDU_PLAIN_MAX) &&
           p + len <= body + AUTH_PDU_PLAIN_MAX;
}

// What holds for every request decoded with result 0, built here or not.
void check_decoded(const AuthPdu &pdu, const uint8_t *body) {
    const auto &d = pdu.data;
    switch (pdu.cmdid) {
        case AUTH_REGISTER_REQ:
            FUZZ_CHECK(d.register_req.partner_uid_len <= AUTH_PDU_PARTNER_ID_MAX);
            FUZZ_CHECK(d.register_req.partner_hid_len <= AUTH_PDU_PARTNER_ID_MAX);
            break;
        case AUTH_LOGIN_REQ:
            FUZZ_CHECK(d.login_req.partner_uid_len <= AUTH_PDU_PARTNER_ID_MAX);
            FUZZ_CHECK(d.login_req.partner_hid_len <= AUTH_PDU_PARTNER_ID_MAX);
            FUZZ_CHECK(in_area(d.login_req.signature, d.login_req.siglen, body));
            FUZZ_CHECK(in_area(d.login_req.certificate, d.login_req.certlen, body));
            break;
        case AUTH_ALIVE_REQ:
            FUZZ_CHECK(in_area(d.alive_req.req_data, d.alive_req.req_len, body));
            break;
        case AUTH_PLAY_AUTH_REQ:
            FUZZ_CHECK(d.playauth_req.ext_data_len <= AUTH_PDU_EXT_DATA_MAX);
            FUZZ_CHECK(d.playauth_req.file_id[AUTH_PDU_FILE_ID_LEN] == '\0');
            break;
        case AUTH_PLAY_BEGIN_REQ:
            FUZZ_CHECK(in_area(d.playbgn_req.req_data, d.playbgn_req.req_len, body));
            break;
        case AUTH_PLAY_END_REQ:
            FUZZ_CHECK(in_area(d.playend_req.req_data, d.playend_req.req_len, body));
            break;
        case AUTH_RES_INFO_REQ:
            FUZZ_CHECK(in_area(d.resinfo_req.req_data, d.resinfo_req.req_len, body));
            break;
        default:
            FUZZ_CHECK(false);  // only requests decode
    }
}

// n bytes of the input for a field of n bytes (zero-filled where the input ends).
void fill(ByteSource *in, void *dst, size_t n) {
    size_t got = 0;
    const uint8_t *p = in->take(n, &got);
    memcpy(dst, p, got);
}

// A run of a pointer field: len from the input (up to max), its bytes kept in *keep.
const uint8_t *fill_run(ByteSource *in, uint32_t len, std::string *keep) {
    size_t got = 0;
    const uint8_t *p = in->take(len, &got);
    keep->assign(reinterpret_cast<const char *>(p), got);
    keep->resize(len);
    return len > 0 ? reinterpret_cast<const uint8_t *>(keep->data()) : nullptr;
}

template <typename T>
void fill_partner_ids(ByteSource *in, T *r) {
    // Lengths reach past the 64-byte fields now and then: the encoder must refuse those.
    r->partner_uid_len = static_cast<uint16_t>(in->u8() % 72);
    fill(in, r->partner_uid, r->partner_uid_len > 64 ? 64 : r->partner_uid_len);
    r->partner_hid_len = static_cast<uint16_t>(in->u8() % 72);
    fill(in, r->partner_hid, r->partner_hid_len > 64 ? 64 : r->partner_hid_len);
}

// Fills the request b->want (its cmdid set) from the input.
void fill_request(ByteSource *in, Built *b) {
    auto &d = b->want.data;
    switch (b->want.cmdid) {
        case AUTH_REGISTER_REQ: {
            RegisterReq *r = &d.register_req;
            fill(in, r->hid, sizeof(r->hid));
            r->oemid = in->u32();
            fill_partner_ids(in, r);
            r->mac = in->u64();
            r->local_ip = in->u32();
            r->client_ver = in->u32();
            r->build_time = in->u32();
            break;
        }
        case AUTH_LOGIN_REQ: {
            LoginReq *r = &d.login_req;
            r->uid = in->u64();
            fill(in, r->hid, sizeof(r->hid));
            r->oemid = in->u32();
            fill_partner_ids(in, r);
            r->term_type = in->u8();
            r->mac = in->u64();
            r->local_ip = in->u32();
            r->client_ver = in->u32();
            r->build_time = in->u32();
            r->vendorid = in->u32();
            r->spid = in->u32();
            r->auth_type = in->u8();
            r->siglen = static_cast<uint16_t>(in->u16() % 1500);
            r->signature = fill_run(in, r->siglen, &b->run[0]);
            r->certlen = static_cast<uint16_t>(in->u16() % 1500);
            r->certificate = fill_run(in, r->certlen, &b->run[1]);
            break;
        }
        case AUTH_ALIVE_REQ:
            d.alive_req.sid = in->u64();
            d.alive_req.play_status = in->u32();
            d.alive_req.req_len = in->u16() % 1500;
            d.alive_req.req_data = fill_run(in, d.alive_req.req_len, &b->run[0]);
            break;
        case AUTH_PLAY_AUTH_REQ: {
            PlayAuthReq *r = &d.playauth_req;
            r->sid = in->u64();
            fill(in, r->hid, sizeof(r->hid));
            r->media_id = in->u32();
            r->series_id = in->u32();
            fill(in, r->file_id, AUTH_PDU_FILE_ID_LEN);
            r->product_id = in->u32();
            r->play_type = in->u32();
            r->ext_data_len = static_cast<uint16_t>(in->u16() % 1100);
            fill(in, r->ext_data, r->ext_data_len > 1024 ? 1024 : r->ext_data_len);
            break;
        }
        case AUTH_PLAY_BEGIN_REQ:
            d.playbgn_req.sid = in->u64();
            d.playbgn_req.req_len = in->u16() % 1500;
            d.playbgn_req.req_data = fill_run(in, d.playbgn_req.req_len, &b->run[0]);
            break;
        case AUTH_PLAY_END_REQ:
            d.playend_req.sid = in->u64();
            d.playend_req.req_len = in->u16() % 1500;
            d.playend_req.req_data = fill_run(in, d.playend_req.req_len, &b->run[0]);
            break;
        default: {  // AUTH_RES_INFO_REQ
            ResInfoReq *r = &d.resinfo_req;
            r->sid = in->u64();
            r->req_len = in->u16() % 1500;
            r->req_data = fill_run(in, r->req_len, &b->run[0]);
            break;
        }
    }
}

// The wire form of a request filled from the input, empty when the encoder refuses it.
std::string encode_request(ByteSource *in, Built *b) {
    fill_request(in, b);
    AuthMgmt mgmt = {};
    AuthPdu src = b->want;
    src.mgmt = &mgmt;
    FRAME_PTR frm = nullptr;
    int32_t rc = auth_pdu_encode(&src, &frm);
    FUZZ_CHECK(rc == 0 || rc == AUTH_PDU_ENC_TOO_LONG || rc == AUTH_PDU_ENC_BAD_FIELD);
    std::string wire;
    if (frm != nullptr) {
        wire.assign(reinterpret_cast<const char *>(bytePointer(frm)),
                    static_cast<size_t>(frameLength(frm)));
        deleteFrame(&frm);
    }
    FUZZ_CHECK((rc == 0) == !wire.empty());
    return wire;
}

// The body from the input, enciphered under the header's key.
std::string encipher_body(ByteSource *in, Built *b) {
    size_t got = 0;
    const uint8_t *body = in->take(in->u16() % (AUTH_PDU_PLAIN_MAX + 1), &got);
    b->plain.assign(reinterpret_cast<const char *>(body), got);
    auto cipher_len = static_cast<int32_t>((got / 8 + 1) * 8);
    std::string wire(static_cast<size_t>(cipher_len), '\0');
    DesCtx ctx;
    DesSetKey(&ctx, auth_pdu_key(&b->want, cipher_len));
    int32_t out_len = 0;
    FUZZ_CHECK(DesEncrypt(&ctx, body, static_cast<int32_t>(got),
                          reinterpret_cast<uint8_t *>(&wire[0]), &out_len) == 0);
    FUZZ_CHECK(out_len == cipher_len);
    std::string head;
    fuzz_put32(&head, static_cast<uint32_t>(AUTH_PDU_HEADER_LEN + cipher_len));
    fuzz_put32(&head, b->want.cmdid);
    fuzz_put32(&head, b->want.seqid);
    fuzz_put16(&head, b->want.version);
    return head + wire;
}

// Appends the next PDU the input describes to the stream.
void build_pdu(ByteSource *in, std::string *stream, std::map<size_t, Built> *built) {
    uint8_t kind = in->u8() % 10;
    Built &b = (*built)[stream->size()];
    b = Built();
    if (kind < 7 || kind == 9) {
        b.want.cmdid = kRequests[(kind == 9 ? in->u8() : kind) % 7];
    } else {
        b.want.cmdid = kind == 7 ? kAnswers[in->u8() % 8] : in->u32();
    }
    b.want.seqid = in->u32();
    b.want.version = in->u16();
    uint8_t flags = in->u8();
    uint16_t fake_length = (flags & 2) ? in->u16() : 0;
    std::string pdu;
    if (kind == 9) {
        b.encoded = true;
        pdu = encode_request(in, &b);
        if (pdu.empty()) {
            built->erase(stream->size());
            return;
        }
        b.want_rc = 0;
    } else {
        pdu = encipher_body(in, &b);
        b.want_rc = parse_request(b.plain, &b.want);
    }
    if (flags & 1) {
        size_t at = AUTH_PDU_HEADER_LEN + in->u16() % (pdu.size() - AUTH_PDU_HEADER_LEN);
        pdu[at] = static_cast<char>(pdu[at] ^ (in->u8() | 1));
    }
    if (flags & 2) {
        std::string length;
        fuzz_put32(&length, fake_length);
        pdu.replace(0, 4, length);
    }
    if (flags & 4) {
        pdu.resize(pdu.size() - 1 - in->u8() % 16);
    }
    b.exact = (flags & 7) == 0;
    *stream += pdu;
}

bool known_result(int32_t rc) {
    return rc == 0 || rc == AUTH_PDU_DEC_SHORT_HEADER || rc == AUTH_PDU_DEC_BAD_LENGTH ||
           rc == AUTH_PDU_DEC_INCOMPLETE || rc == AUTH_PDU_DEC_UNKNOWN_CMD ||
           rc == AUTH_PDU_DEC_DECRYPT || rc == AUTH_PDU_DEC_REQ_BODY;
}

AuthMgmt g_mgmt;

// Decodes what the frame holds; false once the stream cannot go on (a bad length field).
bool drain(AuthPdu *pdu, FRAME_PTR frm, uint8_t *body, bool try_short, size_t *consumed,
           const std::map<size_t, Built> &built) {
    for (;;) {
        int32_t have = frameLength(frm);
        if (have == 0) {
            return true;
        }
        if (try_short) {
            FUZZ_CHECK(auth_pdu_decode_req(pdu, frm, body, AUTH_PDU_MAX - 1) ==
                       AUTH_PDU_DEC_NO_AREA);
            FUZZ_CHECK(auth_pdu_decode_req(pdu, frm, nullptr, AUTH_PDU_MAX) ==
                       AUTH_PDU_DEC_NO_AREA);
            FUZZ_CHECK(frameLength(frm) == have);
        }
        uint8_t head[AUTH_PDU_HEADER_LEN] = {};
        peeknBytes(frm, 0, head, have < AUTH_PDU_HEADER_LEN ? have : AUTH_PDU_HEADER_LEN);
        uint32_t length = fuzz_be32(head);

        int32_t rc = auth_pdu_decode_req(pdu, frm, body, AUTH_PDU_MAX);
        FUZZ_CHECK(known_result(rc));
        FUZZ_CHECK(pdu->mgmt == &g_mgmt);
        if (rc == AUTH_PDU_DEC_SHORT_HEADER || rc == AUTH_PDU_DEC_BAD_LENGTH ||
            rc == AUTH_PDU_DEC_INCOMPLETE) {
            // Nothing consumed; the frame waits for more bytes (or the stream is lost).
            FUZZ_CHECK(frameLength(frm) == have);
            FUZZ_CHECK((rc == AUTH_PDU_DEC_SHORT_HEADER) == (have < AUTH_PDU_HEADER_LEN));
            if (have >= AUTH_PDU_HEADER_LEN) {
                bool bad = length > static_cast<uint32_t>(AUTH_PDU_MAX) ||
                           length < static_cast<uint32_t>(AUTH_PDU_HEADER_LEN);
                FUZZ_CHECK((rc == AUTH_PDU_DEC_BAD_LENGTH) == bad);
                FUZZ_CHECK((rc == AUTH_PDU_DEC_INCOMPLETE) ==
                           (!bad && length > static_cast<uint32_t>(have)));
            }
            return rc != AUTH_PDU_DEC_BAD_LENGTH;
        }
        FUZZ_CHECK(pdu->length == length);
        FUZZ_CHECK(pdu->cmdid == fuzz_be32(head + 4) && pdu->seqid == fuzz_be32(head + 8) &&
                   pdu->version == fuzz_be16(head + 12));
        FUZZ_CHECK(frameLength(frm) == have - static_cast<int32_t>(length));
        if (rc == 0) {
            check_decoded(*pdu, body);
        }

        auto it = built.find(*consumed);
        if (it != built.end() && it->second.exact) {
            const Built &b = it->second;
            FUZZ_CHECK(rc == b.want_rc);
            if (rc == 0) {
                check_same(*pdu, b.want);
                if (!b.encoded) {
                    FUZZ_CHECK(memcmp(body, b.plain.data(), b.plain.size()) == 0);
                }
            }
        }
        *consumed += length;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static constexpr size_t kPieces[] = {SIZE_MAX, 1, 13, 14, 100, 1473, 3000, 7};
    ByteSource in(data, size);
    uint8_t mode = in.u8();
    size_t piece = kPieces[(mode >> 1) & 7];
    bool try_short = (mode & 16) != 0;

    std::string stream;
    std::map<size_t, Built> built;
    if (mode & 1) {
        while (!in.empty()) {
            build_pdu(&in, &stream, &built);
        }
    } else {
        stream = in.rest();
    }

    auto pdu = std::make_unique<AuthPdu>();
    FUZZ_CHECK(auth_pdu_init(pdu.get(), &g_mgmt) == 0);
    // The area is exactly as long as the decoder may use, so a write past it is seen.
    auto body = std::make_unique<uint8_t[]>(AUTH_PDU_MAX);
    FRAME_PTR frm = createFrame(256);
    FUZZ_CHECK(frm != nullptr);
    FUZZ_CHECK(auth_pdu_decode_req(nullptr, frm, body.get(), AUTH_PDU_MAX) ==
               AUTH_PDU_DEC_NULL_PDU);
    FUZZ_CHECK(auth_pdu_decode_req(pdu.get(), nullptr, body.get(), AUTH_PDU_MAX) ==
               AUTH_PDU_DEC_NULL_FRAME);
    size_t consumed = 0;
    for (size_t at = 0; at < stream.size();) {
        size_t n = stream.size() - at < piece ? stream.size() - at : piece;
        putnLastBytes(&frm, stream.data() + at, static_cast<int32_t>(n));
        at += n;
        if (!drain(pdu.get(), frm, body.get(), try_short, &consumed, built)) {
            break;
        }
    }
    deleteFrame(&frm);
    return 0;
}

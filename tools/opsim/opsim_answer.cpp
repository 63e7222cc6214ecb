#include "tools/opsim/opsim_answer.h"

#include <arpa/inet.h>

#include <cstring>
#include <ctime>
#include <memory>

#include "base/adif/byteiter.h"
#include "base/secab/des.h"
#include "daemon/auth/auth_pdu.h"
#include "tools/opsim/opsim_print.h"

namespace {

constexpr int32_t kDesBlock = 8;
constexpr size_t kGarbageLen = 64;

// Copies a configured text into a fixed answer field; the configuration was checked
// against the field sizes when it was read, the bound here only keeps the copy safe.
uint16_t put_text(char *field, size_t cap, const std::string &text) {
    // No terminating zero is written, so the returned length is the only mark of where the text
    // ends. A 10-byte text in an 8-byte field gives 8 copied bytes and returns 8. The result is 16
    // bits wide, so cap must not exceed 65535.
    size_t n = text.size() < cap ? text.size() : cap;
    memcpy(field, text.data(), n);
    return static_cast<uint16_t>(n);
}

void add_servers(std::string *fields, const AuthMgmt *edges, uint32_t count) {
    fields->append(" servers=");
    // Entries come out as ip:tcp:udp:http, with a comma before each one but the first. A count of
    // zero leaves an empty "servers=" value.
    for (uint32_t i = 0; i < count; ++i) {
        const AuthNode *n = &edges->edge_node[i];
        char ip[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &n->ip, ip, sizeof(ip));
        opsim_line_add(fields, "%s%s:%u:%u:%u", i == 0 ? "" : ",", ip, n->tcp_port, n->udp_port,
                       n->http_port);
    }
}

// Fills the answer body of pdu from the settings and lists what is sent in *fields.
void fill_answer(const OpsimConfig *cfg, AuthPdu *pdu, int32_t answer, uint32_t status,
                 const struct sockaddr_in &peer, std::string *fields) {
    // Without configured values the client is told the address and port its request came from. The
    // address stays in network order as sin_addr holds it, while the port is turned into host
    // order.
    in_addr_t natip = cfg->natip_given ? cfg->natip : peer.sin_addr.s_addr;
    uint16_t nat_port = cfg->nat_port_given ? cfg->nat_port : ntohs(peer.sin_port);
    switch (answer) {
        case OPSIM_REDIRECT: {
            RedirectResp *r = &pdu->data.redirect_resp;
            r->status = status;
            // The count comes from the edge table attached to the PDU, so auth_pdu_init must have
            // run before this function.
            r->server_count = static_cast<uint32_t>(pdu->mgmt->edge_count);
            if (status == 0) {
                add_servers(fields, pdu->mgmt, r->server_count);
            }
            break;
        }
        case OPSIM_REGISTER: {
            RegisterResp *r = &pdu->data.register_resp;
            r->status = status;
            // The identifiers are filled in even for a failing status; the status only decides
            // whether they are listed.
            r->uid = cfg->uid;
            r->spid = cfg->spid;
            if (status == 0) {
                opsim_line_add(fields, " uid=%llu spid=%u", static_cast<unsigned long long>(r->uid),
                               r->spid);
            }
            break;
        }
        case OPSIM_LOGIN: {
            LoginResp *r = &pdu->data.login_resp;
            r->status = status;
            r->sid = cfg->sid;
            r->epg_url_len = put_text(r->epg_url, sizeof(r->epg_url), cfg->epg_url);
            r->ad_url_len = put_text(r->ad_url, sizeof(r->ad_url), cfg->ad_url);
            r->nat_ip = natip;
            r->nat_port = nat_port;
            r->spid = cfg->spid;
            r->balance = cfg->balance;
            if (status == 0) {
                opsim_line_add(fields, " sid=%llu", static_cast<unsigned long long>(r->sid));
                opsim_line_text(fields, "epg_url", r->epg_url, r->epg_url_len, false);
                opsim_line_text(fields, "ad_url", r->ad_url, r->ad_url_len, false);
                opsim_line_addr(fields, "nat_ip", r->nat_ip);
                opsim_line_add(fields, " nat_port=%u spid=%u balance=%u", r->nat_port, r->spid,
                               r->balance);
            }
            break;
        }
        case OPSIM_ALIVE:
            pdu->data.alive_resp.status = status;
            break;
        case OPSIM_PLAY_AUTH: {
            PlayAuthResp *r = &pdu->data.playauth_resp;
            r->status = status;
            r->return_url_len = put_text(r->return_url, sizeof(r->return_url), cfg->play_url);
            opsim_line_text(fields, "return_url", r->return_url, r->return_url_len, false);
            break;
        }
        case OPSIM_PLAY_BEGIN: {
            PlayBeginResp *r = &pdu->data.playbgn_resp;
            r->status = status;
            r->server_time =
                cfg->server_time_given ? cfg->server_time : static_cast<uint32_t>(time(nullptr));
            r->nat_ip = natip;
            r->db_key = cfg->db_key;
            if (status == 0) {
                opsim_line_add(fields, " server_time=%u", r->server_time);
                opsim_line_addr(fields, "nat_ip", r->nat_ip);
                opsim_line_add(fields, " db_key=%u", r->db_key);
            }
            break;
        }
        case OPSIM_PLAY_END:
            pdu->data.playend_resp.status = status;
            break;
        case OPSIM_RES_INFO: {
            ResInfoResp *r = &pdu->data.resinfo_resp;
            r->status = status;
            // Clamped here and not through put_text, because this length field takes 32 bits and
            // put_text returns only 16.
            size_t n = cfg->res_info.size() < sizeof(r->return_res_info)
                           ? cfg->res_info.size()
                           : sizeof(r->return_res_info);
            memcpy(r->return_res_info, cfg->res_info.data(), n);
            r->return_res_info_len = static_cast<uint32_t>(n);
            if (status == 0) {
                opsim_line_add(fields, " res_info_len=%u", r->return_res_info_len);
                opsim_line_text(fields, "res_info", r->return_res_info, n, false);
            }
            break;
        }
        // An answer kind without a case leaves the body as it was initialised, with no status
        // stored.
        default:
            break;
    }
}

}  // namespace

// Returns -1 on a null argument, otherwise the result of the sealing or encoding step. The text in
// fields is added before that step, so it can be there even when the call fails. The refused flag
// only keeps a whole play-begin body from being used; the status that gets sent is still the
// caller's.
int32_t opsim_encode_answer(const OpsimConfig *cfg, AuthMgmt *edges, int32_t answer,
                            uint32_t status, bool refused, uint32_t seqid,
                            const struct sockaddr_in &peer, std::string *fields, FRAME_PTR *pfrm) {
    if (cfg == nullptr || edges == nullptr || fields == nullptr || pfrm == nullptr) {
        return -1;
    }
    // A play-begin body given whole replaces the encoded fields; a refusal still goes out
    // as a plain status answer.
    if (answer == OPSIM_PLAY_BEGIN && cfg->play_begin_body_given && !refused) {
        // The configured bytes are the clear text of the body, so status is neither sent nor
        // listed on this path.
        const std::string &body = cfg->play_begin_body;
        opsim_line_hex(fields, "body", body.data(), body.size());
        return opsim_seal(opsim_answer_cmdid(answer), seqid,
                          reinterpret_cast<const uint8_t *>(body.data()),
                          static_cast<int32_t>(body.size()), false, pfrm);
    }
    std::unique_ptr<AuthPdu> pdu(new AuthPdu());
    auth_pdu_init(pdu.get(), edges);
    pdu->cmdid = opsim_answer_cmdid(answer);
    pdu->seqid = seqid;
    pdu->version = AUTH_PDU_VERSION;
    opsim_line_add(fields, " status=%u", status);
    fill_answer(cfg, pdu.get(), answer, status, peer, fields);
    return auth_pdu_encode_resp(pdu.get(), pfrm);
}

int32_t opsim_encode_long_epg(const OpsimConfig *cfg, uint32_t length, uint32_t seqid,
                              const struct sockaddr_in &peer, std::string *fields,
                              FRAME_PTR *pfrm) {
    if (cfg == nullptr || fields == nullptr || pfrm == nullptr) {
        return -1;
    }
    // The fixed fields of a login answer besides the two URL runs.
    constexpr size_t kFixed = 30;
    std::string epg = cfg->epg_url.substr(0, length);
    epg.resize(length, 'x');
    const std::string &ad = cfg->ad_url;
    if (length > UINT16_MAX || ad.size() > static_cast<size_t>(AUTH_PDU_URL_MAX) ||
        kFixed + epg.size() + ad.size() > static_cast<size_t>(AUTH_PDU_PLAIN_MAX)) {
        return -1;
    }
    in_addr_t natip = cfg->natip_given ? cfg->natip : peer.sin_addr.s_addr;
    uint16_t nat_port = cfg->nat_port_given ? cfg->nat_port : ntohs(peer.sin_port);
    uint8_t plain[AUTH_PDU_MAX] = {};
    ByteIter it;
    iter_set_text(&it, plain, AUTH_PDU_MAX);
    iter_set_uint32BE(&it, 0);
    iter_set_uint64BE(&it, cfg->sid);
    iter_set_uint16BE(&it, static_cast<uint16_t>(epg.size()));
    iter_set_bytes(&it, epg.data(), static_cast<int32_t>(epg.size()));
    iter_set_uint16BE(&it, static_cast<uint16_t>(ad.size()));
    iter_set_bytes(&it, ad.data(), static_cast<int32_t>(ad.size()));
    iter_set_bytes(&it, &natip, static_cast<int32_t>(sizeof(natip)));
    iter_set_uint16BE(&it, nat_port);
    iter_set_uint32BE(&it, cfg->spid);
    iter_set_uint32BE(&it, cfg->balance);
    opsim_line_add(fields, " status=0 sid=%llu epg_url_len=%u",
                   static_cast<unsigned long long>(cfg->sid), length);
    opsim_line_text(fields, "ad_url", ad.data(), ad.size(), false);
    opsim_line_addr(fields, "nat_ip", natip);
    opsim_line_add(fields, " nat_port=%u spid=%u balance=%u", nat_port, cfg->spid, cfg->balance);
    return opsim_seal(AUTH_LOGIN_RESP, seqid, plain, it.cur, false, pfrm);
}

// Enciphers a clear body, puts the header before it and leaves the result in the frame. Returns 0,
// or -1 for bad arguments or a cipher failure. With spoil set, plain and len do not reach the
// output but must still pass the argument check.
int32_t opsim_seal(uint32_t cmdid, uint32_t seqid, const uint8_t *plain, int32_t len, bool spoil,
                   FRAME_PTR *pfrm) {
    if (pfrm == nullptr || len < 0 || len > AUTH_PDU_PLAIN_MAX || (len > 0 && plain == nullptr)) {
        return -1;
    }
    // Bad arguments have returned by now with the frame untouched. A cipher failure further down
    // returns before any byte is appended.
    emptyFrame(*pfrm);
    uint8_t block[kDesBlock] = {};
    // A spoilt body is one block whose clear text ends in a zero byte, which PKCS #5 padding
    // never does, so deciphering it fails whatever the key.
    const uint8_t *src = spoil ? block : plain;
    int32_t src_len = spoil ? kDesBlock : len;
    // Padding always adds 1 to 8 bytes, so a body that already fills its blocks grows by a whole
    // one: 13 bytes become 16, 16 become 24 and 0 become 8.
    int32_t cipher_len = spoil ? kDesBlock : (len / kDesBlock + 1) * kDesBlock;

    std::unique_ptr<AuthPdu> hdr(new AuthPdu());
    hdr->cmdid = cmdid;
    hdr->seqid = seqid;
    hdr->version = AUTH_PDU_VERSION;
    DesCtx ctx;
    // The key lookup is given both the header fields and the enciphered length, so these have to
    // be settled first.
    DesSetKey(&ctx, auth_pdu_key(hdr.get(), cipher_len));
    // The extra block leaves room for padding beyond the largest PDU.
    uint8_t cipher[AUTH_PDU_MAX + kDesBlock];
    int32_t out_len = 0;
    if (DesEncrypt(&ctx, src, src_len, cipher, &out_len) != 0) {
        return -1;
    }

    uint8_t head[AUTH_PDU_HEADER_LEN];
    ByteIter it;
    iter_set_text(&it, head, AUTH_PDU_HEADER_LEN);
    // The length field counts the header itself as well as the enciphered body. The order and
    // big-endian form of these writes are the wire layout.
    iter_set_uint32BE(&it, static_cast<uint32_t>(AUTH_PDU_HEADER_LEN + cipher_len));
    iter_set_uint32BE(&it, cmdid);
    iter_set_uint32BE(&it, seqid);
    iter_set_uint16BE(&it, AUTH_PDU_VERSION);
    putnLastBytes(pfrm, head, AUTH_PDU_HEADER_LEN);
    // Exactly cipher_len bytes are sent, matching the length in the header. For a spoilt body that
    // is the first block alone, so no valid padding block can follow it.
    putnLastBytes(pfrm, cipher, cipher_len);
    return 0;
}

std::string opsim_garbage() {
    std::string g;
    // The text is 8 bytes long, so eight rounds reach the 64 bytes exactly.
    while (g.size() < kGarbageLen) {
        g.append("GARBAGE-");
    }
    return g;
}

// Keeps the header and half of the body, with the length field still announcing the full size. A
// 24-byte body is cut to 12, which is not even a whole number of cipher blocks. Input no longer
// than a header is simply halved, and an empty string stays empty.
std::string opsim_cut_short(const std::string &pdu) {
    const size_t header = static_cast<size_t>(AUTH_PDU_HEADER_LEN);
    if (pdu.size() <= header) {
        return pdu.substr(0, pdu.size() / 2);
    }
    return pdu.substr(0, header + (pdu.size() - header) / 2);
}

// Overwrites the leading big-endian length field and leaves the other bytes alone, so the
// announced size can disagree with the real one. Input under 4 bytes is first extended with zeros
// to make room for the field.
std::string opsim_set_length(const std::string &pdu, uint32_t length) {
    std::string out = pdu;
    if (out.size() < 4) {
        out.resize(4, '\0');
    }
    uint8_t field[4];
    ByteIter it;
    iter_set_text(&it, field, sizeof(field));
    iter_set_uint32BE(&it, length);
    out.replace(0, 4, reinterpret_cast<const char *>(field), sizeof(field));
    return out;
}

// The box's PDU decoder on byte streams as a TCP connection delivers them: several PDUs in a
// row, cut at arbitrary points, arriving in pieces. Each decode must consume nothing (-4,
// -5, -6) or exactly the PDU its length field announces, and a redirect answer may change
// the edge list of the management record only as it describes (the record has two entry
// servers, 198.51.100.1 and 198.51.100.2 on port 3538, which the list must never take).
//
// Input, first byte: bit 0 clear: the rest is the raw stream. Bit 0 set: the rest lists
// PDUs built here, so the fuzzer works on the plain bodies and their DES layer is right:
//   cmd (1 byte: 0-7 the answers, 8 a request id, 9 a cmdid of 4 bytes follows),
//   seqid (4), version (2), flags (1: bit 0 spoils a cipher byte, bit 1 a length field of
//   2 bytes follows and replaces the true one, bit 2 cuts the PDU short by 1 to 16 bytes),
//   body length (2, at most 1,455), body.
// For a built PDU that arrives intact, the decoded fields are compared with what its body
// holds. Bits 1-3 of the first byte choose the piece size of the delivery.
#include <arpa/inet.h>

#include <map>
#include <string>
#include <vector>

#include "base/adif/memory.h"
#include "base/secab/des.h"
#include "daemon/auth/auth_pdu.h"
#include "fuzz/fuzz_util.h"

namespace {

constexpr uint16_t kEntryPort = 3538;

AuthMgmt g_mgmt;
AuthNode g_entries[2];

uint32_t be32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

uint16_t be16(const uint8_t *p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

uint64_t be64(const uint8_t *p) {
    return static_cast<uint64_t>(be32(p)) << 32 | be32(p + 4);
}

void put_be32(std::string *s, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        s->push_back(static_cast<char>(v >> shift));
    }
}

void reset_mgmt() {
    kfree_dbg(g_mgmt.edge_node, "fuzz/auth_pdu_fuzz", __LINE__);
    memset(&g_mgmt, 0, sizeof(g_mgmt));
    memset(g_entries, 0, sizeof(g_entries));
    const char *names[2] = {"198.51.100.1", "198.51.100.2"};
    for (int i = 0; i < 2; ++i) {
        g_entries[i].type = 1;
        snprintf(g_entries[i].name, sizeof g_entries[i].name, "%s", names[i]);
        g_entries[i].ip = inet_addr(names[i]);
        g_entries[i].tcp_port = kEntryPort;
    }
    g_mgmt.entry_node = g_entries;
    g_mgmt.entry_count = 2;
}

bool is_entry(in_addr_t ip, uint16_t tcp_port) {
    for (const AuthNode &e : g_entries) {
        if (e.ip == ip && e.tcp_port == tcp_port) {
            return true;
        }
    }
    return false;
}

// A PDU built from a body, as it starts in the stream.
struct Built {
    std::string plain;
    bool exact;  // delivered as built: the decoder must read the body above
};

// Encodes the next PDU the input describes into the stream.
void build_pdu(ByteSource *in, std::string *stream, std::map<size_t, Built> *built) {
    static constexpr uint32_t kCmds[] = {
        AUTH_REDIRECT_RESP, AUTH_PLAY_AUTH_RESP, AUTH_ALIVE_RESP,
        AUTH_LOGIN_RESP,    AUTH_REGISTER_RESP,  AUTH_PLAY_BEGIN_RESP,
        AUTH_PLAY_END_RESP, AUTH_RES_INFO_RESP,  AUTH_ALIVE_REQ};
    uint8_t sel = in->u8() % 10;
    AuthPdu hdr = {};
    hdr.cmdid = sel < 9 ? kCmds[sel] : in->u32();
    hdr.seqid = in->u32();
    hdr.version = in->u16();
    uint8_t flags = in->u8();
    uint16_t fake_length = (flags & 2) ? in->u16() : 0;
    size_t want = in->u16() % (AUTH_PDU_PLAIN_MAX + 1);
    size_t got = 0;
    const uint8_t *body = in->take(want, &got);

    auto cipher_len = static_cast<int32_t>((got / 8 + 1) * 8);
    std::vector<uint8_t> cipher(static_cast<size_t>(cipher_len));
    DesCtx ctx;
    DesSetKey(&ctx, auth_pdu_key(&hdr, cipher_len));
    int32_t out_len = 0;
    FUZZ_CHECK(DesEncrypt(&ctx, body, static_cast<int32_t>(got), cipher.data(), &out_len) == 0);
    FUZZ_CHECK(out_len == cipher_len);
    if (flags & 1) {
        cipher[in->u16() % cipher.size()] ^= static_cast<uint8_t>(in->u8() | 1);
    }

    std::string pdu;
    put_be32(&pdu, (flags & 2) ? fake_length : static_cast<uint32_t>(14 + cipher_len));
    put_be32(&pdu, hdr.cmdid);
    put_be32(&pdu, hdr.seqid);
    pdu.push_back(static_cast<char>(hdr.version >> 8));
    pdu.push_back(static_cast<char>(hdr.version));
    pdu.append(reinterpret_cast<const char *>(cipher.data()), cipher.size());
    if (flags & 4) {
        pdu.resize(pdu.size() - 1 - in->u8() % 16);
    }
    Built b;
    b.plain.assign(reinterpret_cast<const char *>(body), got);
    b.exact = (flags & 7) == 0;
    (*built)[stream->size()] = b;
    *stream += pdu;
}

// The decoded redirect against its body; servers that are entry servers are left out.
void check_redirect(const AuthPdu &pdu, int32_t rc, const std::string &plain) {
    const auto *p = reinterpret_cast<const uint8_t *>(plain.data());
    size_t d = plain.size();
    if (d < 4) {
        FUZZ_CHECK(rc == AUTH_PDU_DEC_REDIRECT_STATUS_SHORT);
        return;
    }
    FUZZ_CHECK(pdu.data.redirect_resp.status == be32(p));
    if (be32(p) != 0) {
        FUZZ_CHECK(rc == 0);
        return;
    }
    if (d < 8) {
        FUZZ_CHECK(rc == AUTH_PDU_DEC_REDIRECT_COUNT_SHORT);
        return;
    }
    uint32_t count = be32(p + 4);
    if (count == 0 || count > AUTH_PDU_REDIRECT_SERVERS_MAX) {
        FUZZ_CHECK(rc == AUTH_PDU_DEC_REDIRECT_COUNT);
        return;
    }
    if (d - 8 < 10 * static_cast<size_t>(count)) {
        FUZZ_CHECK(rc == AUTH_PDU_DEC_REDIRECT_SERVERS_SHORT);
        return;
    }
    int32_t kept = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t *s = p + 8 + 10 * i;
        in_addr_t ip = 0;
        memcpy(&ip, s, 4);
        uint16_t tcp_port = be16(s + 6);
        if (is_entry(ip, tcp_port)) {
            continue;
        }
        FUZZ_CHECK(kept < g_mgmt.edge_count);
        const AuthNode &n = g_mgmt.edge_node[kept];
        FUZZ_CHECK(n.ip == ip && n.udp_port == be16(s + 4) && n.tcp_port == tcp_port &&
                   n.http_port == be16(s + 8));
        ++kept;
    }
    FUZZ_CHECK(kept == g_mgmt.edge_count);
    FUZZ_CHECK(rc == (kept == 0 ? AUTH_PDU_DEC_REDIRECT_NO_EDGE : 0));
}

// The decoded answer against the body it was built from.
void check_body(const AuthPdu &pdu, int32_t rc, const std::string &plain) {
    const auto *p = reinterpret_cast<const uint8_t *>(plain.data());
    size_t d = plain.size();
    uint32_t status = d >= 4 ? be32(p) : 0;
    switch (pdu.cmdid) {
        case AUTH_REDIRECT_RESP:
            check_redirect(pdu, rc, plain);
            break;
        case AUTH_ALIVE_RESP:
        case AUTH_PLAY_END_RESP: {
            int32_t short_rc = pdu.cmdid == AUTH_ALIVE_RESP ? AUTH_PDU_DEC_ALIVE_SHORT
                                                            : AUTH_PDU_DEC_PLAY_END_SHORT;
            FUZZ_CHECK(rc == (d < 4 ? short_rc : 0));
            FUZZ_CHECK(pdu.data.alive_resp.status == status);
            break;
        }
        case AUTH_REGISTER_RESP: {
            const RegisterResp &r = pdu.data.register_resp;
            if (d < 4) {
                FUZZ_CHECK(rc == AUTH_PDU_DEC_REGISTER_STATUS_SHORT);
            } else if (status != 0) {
                FUZZ_CHECK(rc == 0 && r.status == status && r.uid == 0);
            } else if (d < 16) {
                FUZZ_CHECK(rc == AUTH_PDU_DEC_REGISTER_SHORT);
            } else {
                FUZZ_CHECK(rc == 0 && r.uid == be64(p + 4) && r.spid == be32(p + 12));
            }
            break;
        }
        case AUTH_LOGIN_RESP: {
            const LoginResp &r = pdu.data.login_resp;
            if (d < 4) {
                FUZZ_CHECK(rc == AUTH_PDU_DEC_LOGIN_STATUS_SHORT);
                break;
            }
            if (status != 0) {
                FUZZ_CHECK(rc == 0 && r.status == status && r.sid == 0);
                break;
            }
            if (d < 4 + 26) {
                FUZZ_CHECK(rc == AUTH_PDU_DEC_LOGIN_SHORT);
                break;
            }
            size_t epg_len = be16(p + 12);
            size_t at = 14;
            if (d - at < epg_len + 16) {
                FUZZ_CHECK(rc == AUTH_PDU_DEC_LOGIN_SHORT);
                break;
            }
            size_t stored = epg_len < AUTH_PDU_URL_MAX ? epg_len : AUTH_PDU_URL_MAX;
            FUZZ_CHECK(memcmp(r.epg_url, p + at, stored) == 0);
            at += epg_len;
            size_t ad_len = be16(p + at);
            at += 2;
            if (d - at < ad_len + 14) {
                FUZZ_CHECK(rc == AUTH_PDU_DEC_LOGIN_SHORT);
                break;
            }
            stored = ad_len < AUTH_PDU_URL_MAX ? ad_len : AUTH_PDU_URL_MAX;
            FUZZ_CHECK(memcmp(r.ad_url, p + at, stored) == 0);
            at += ad_len;
            FUZZ_CHECK(rc == 0 && r.sid == be64(p + 4));
            FUZZ_CHECK(r.epg_url_len == epg_len && r.ad_url_len == ad_len);
            FUZZ_CHECK(r.nat_port == be16(p + at + 4) && r.spid == be32(p + at + 6) &&
                       r.balance == be32(p + at + 10));
            break;
        }
        case AUTH_PLAY_AUTH_RESP: {
            const PlayAuthResp &r = pdu.data.playauth_resp;
            if (d < 4) {
                FUZZ_CHECK(rc == AUTH_PDU_DEC_PLAY_AUTH_STATUS_SHORT);
            } else if (d < 6) {
                FUZZ_CHECK(rc == (status == 0 ? AUTH_PDU_DEC_PLAY_AUTH_SHORT : 0));
            } else if (d - 6 < be16(p + 4)) {
                FUZZ_CHECK(rc == AUTH_PDU_DEC_PLAY_AUTH_SHORT);
            } else {
                size_t len = be16(p + 4);
                size_t stored = len < AUTH_PDU_URL_MAX ? len : AUTH_PDU_URL_MAX;
                FUZZ_CHECK(rc == 0 && r.return_url_len == len);
                FUZZ_CHECK(memcmp(r.return_url, p + 6, stored) == 0);
            }
            break;
        }
        case AUTH_PLAY_BEGIN_RESP: {
            const PlayBeginResp &r = pdu.data.playbgn_resp;
            if (d < 4) {
                FUZZ_CHECK(rc == AUTH_PDU_DEC_PLAY_BEGIN_STATUS_SHORT);
                break;
            }
            FUZZ_CHECK(r.resp_data_len == d && memcmp(r.resp_data, p, d) == 0);
            if (status != 0) {
                FUZZ_CHECK(rc == 0);
            } else if (d < 16) {
                FUZZ_CHECK(rc == AUTH_PDU_DEC_PLAY_BEGIN_SHORT);
            } else {
                FUZZ_CHECK(rc == 0 && r.server_time == be32(p + 4) && r.db_key == be32(p + 12));
            }
            break;
        }
        case AUTH_RES_INFO_RESP: {
            const ResInfoResp &r = pdu.data.resinfo_resp;
            if (d < 4) {
                FUZZ_CHECK(rc == AUTH_PDU_DEC_RES_INFO_SHORT);
            } else if (status != 0) {
                FUZZ_CHECK(rc == 0 && r.return_res_info_len == 0);
            } else {
                size_t want = d >= 8 ? be32(p + 4) : 0;
                size_t left = d >= 8 ? d - 8 : 0;
                size_t stored = want < left ? want : left;
                FUZZ_CHECK(rc == 0 && r.return_res_info_len == stored);
                FUZZ_CHECK(memcmp(r.return_res_info, p + 8, stored) == 0);
            }
            break;
        }
        default:
            FUZZ_CHECK(rc == AUTH_PDU_DEC_UNKNOWN_CMD);
            break;
    }
}

bool known_result(int32_t rc) {
    return rc == 0 || (rc <= AUTH_PDU_DEC_SHORT_HEADER && rc >= AUTH_PDU_DEC_REQ_BODY) ||
           rc == AUTH_PDU_DEC_REDIRECT_COUNT || rc == AUTH_PDU_DEC_REDIRECT_NO_EDGE;
}

// Decodes what the frame holds; false once the stream cannot go on (a bad length field).
bool drain(AuthPdu *pdu, FRAME_PTR frm, size_t *consumed, const std::map<size_t, Built> &built) {
    for (;;) {
        int32_t have = frameLength(frm);
        if (have == 0) {
            return true;
        }
        uint8_t head[4] = {};
        peeknBytes(frm, 0, head, 4);
        uint32_t length = be32(head);
        AuthNode *edges_before = g_mgmt.edge_node;
        int32_t count_before = g_mgmt.edge_count;

        int32_t rc = auth_pdu_decode(pdu, frm);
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
            }
            FUZZ_CHECK(g_mgmt.edge_node == edges_before && g_mgmt.edge_count == count_before);
            return rc != AUTH_PDU_DEC_BAD_LENGTH;
        }
        FUZZ_CHECK(pdu->length == length);
        FUZZ_CHECK(frameLength(frm) == have - static_cast<int32_t>(length));

        // The edge list changes only through a redirect that gets as far as its servers.
        bool lists = pdu->cmdid == AUTH_REDIRECT_RESP &&
                     (rc == 0 || rc == AUTH_PDU_DEC_REDIRECT_NO_EDGE) &&
                     pdu->data.redirect_resp.status == 0;
        if (!lists) {
            FUZZ_CHECK(g_mgmt.edge_node == edges_before && g_mgmt.edge_count == count_before);
        } else if (rc == AUTH_PDU_DEC_REDIRECT_NO_EDGE) {
            FUZZ_CHECK(g_mgmt.edge_node == nullptr && g_mgmt.edge_count == 0);
        } else {
            uint32_t count = pdu->data.redirect_resp.server_count;
            FUZZ_CHECK(g_mgmt.edge_node != nullptr);
            FUZZ_CHECK(g_mgmt.edge_count >= 1 && static_cast<uint32_t>(g_mgmt.edge_count) <= count);
            for (int32_t i = 0; i < g_mgmt.edge_count; ++i) {
                const AuthNode &n = g_mgmt.edge_node[i];
                char name[INET_ADDRSTRLEN] = {};
                inet_ntop(AF_INET, &n.ip, name, sizeof name);
                FUZZ_CHECK(n.type == 2 && strcmp(n.name, name) == 0);
                FUZZ_CHECK(!is_entry(n.ip, n.tcp_port));
                FUZZ_CHECK(n.devid == 0 && n.pdev == nullptr && n.conn_time == 0);
            }
        }
        if (pdu->cmdid == AUTH_RES_INFO_RESP) {
            FUZZ_CHECK(pdu->data.resinfo_resp.return_res_info_len < AUTH_PDU_RES_INFO_MAX);
        }
        if (pdu->cmdid == AUTH_PLAY_BEGIN_RESP) {
            FUZZ_CHECK(pdu->data.playbgn_resp.resp_data_len <= AUTH_PDU_MAX);
        }

        auto it = built.find(*consumed);
        if (it != built.end() && it->second.exact) {
            check_body(*pdu, rc, it->second.plain);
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

    std::string stream;
    std::map<size_t, Built> built;
    if (mode & 1) {
        while (!in.empty()) {
            build_pdu(&in, &stream, &built);
        }
    } else {
        stream = in.rest();
    }

    reset_mgmt();
    AuthPdu pdu;
    FUZZ_CHECK(auth_pdu_init(&pdu, &g_mgmt) == 0);
    FRAME_PTR frm = createFrame(256);
    FUZZ_CHECK(frm != nullptr);
    size_t consumed = 0;
    for (size_t at = 0; at < stream.size();) {
        size_t n = stream.size() - at < piece ? stream.size() - at : piece;
        putnLastBytes(&frm, stream.data() + at, static_cast<int32_t>(n));
        at += n;
        if (!drain(&pdu, frm, &consumed, built)) {
            break;
        }
    }
    deleteFrame(&frm);
    reset_mgmt();
    return 0;
}

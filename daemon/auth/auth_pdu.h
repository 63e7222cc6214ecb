// The protocol data unit exchanged with the operator's authentication servers: a 14-byte
// big-endian header (length, cmdid, seqid, version) followed by a body enciphered with single
// DES under a key derived from that header. The box encodes requests (auth_pdu_encode) and
// decodes answers (auth_pdu_decode); the operator side of the same wire format, decoding
// requests and encoding answers, is the second group of functions below.
// A PDU belongs to one thread at a time (its owner's lock); the functions keep no other
// state and may be called from any thread.
#ifndef QUELM_DAEMON_AUTH_AUTH_PDU_H
#define QUELM_DAEMON_AUTH_AUTH_PDU_H

#include <netinet/in.h>

#include <cstdint>

#include "base/adif/frame.h"
#include "daemon/auth/auth_mgmt.h"

constexpr int32_t AUTH_PDU_MAX = 1472;        // whole PDU, header included
constexpr int32_t AUTH_PDU_HEADER_LEN = 14;   // clear header
constexpr int32_t AUTH_PDU_PLAIN_MAX = 1455;  // longest body whose padded form still fits
constexpr uint16_t AUTH_PDU_VERSION = 3;      // version carried by requests

// Field capacities.
constexpr int32_t AUTH_PDU_HID_LEN = 20;
constexpr int32_t AUTH_PDU_PARTNER_ID_MAX = 64;
constexpr int32_t AUTH_PDU_FILE_ID_LEN = 32;  // the field holds one more byte for the NUL
constexpr int32_t AUTH_PDU_EXT_DATA_MAX = 1024;
constexpr int32_t AUTH_PDU_URL_MAX = 1024;
constexpr int32_t AUTH_PDU_RES_INFO_MAX = 4096;
constexpr uint32_t AUTH_PDU_REDIRECT_SERVERS_MAX = 63;  // a redirect names 1 to 63 servers

// Command ids: an answer carries its request's id plus one.
enum AUTH_CMD : uint32_t {
    AUTH_REDIRECT_RESP = 2,  // accepted in answer to any request
    AUTH_PLAY_AUTH_REQ = 13,
    AUTH_PLAY_AUTH_RESP = 14,
    AUTH_ALIVE_REQ = 23,
    AUTH_ALIVE_RESP = 24,
    AUTH_LOGIN_REQ = 27,
    AUTH_LOGIN_RESP = 28,
    AUTH_REGISTER_REQ = 29,
    AUTH_REGISTER_RESP = 30,
    AUTH_PLAY_BEGIN_REQ = 31,
    AUTH_PLAY_BEGIN_RESP = 32,
    AUTH_PLAY_END_REQ = 33,
    AUTH_PLAY_END_RESP = 34,
    AUTH_RES_INFO_REQ = 100,
    AUTH_RES_INFO_RESP = 101,
};

// Results of the encoders (besides 0) ...
enum AUTH_PDU_ENCODE_RESULT : int32_t {
    AUTH_PDU_ENC_NULL_PDU = -1,
    AUTH_PDU_ENC_NULL_FRAME = -2,  // no frame address, or no memory to grow the frame
    AUTH_PDU_ENC_BAD_CMD = -3,     // not a request (auth_pdu_encode) / not an answer (_resp)
    AUTH_PDU_ENC_TOO_LONG = -4,    // the body would pass AUTH_PDU_PLAIN_MAX; nothing encoded
    AUTH_PDU_ENC_BAD_FIELD = -5,   // a length beyond its field, or a run without its bytes
};

// ... and of the decoders (besides 0).
enum AUTH_PDU_DECODE_RESULT : int32_t {
    AUTH_PDU_DEC_NULL_PDU = -1,
    AUTH_PDU_DEC_NO_MGMT = -2,  // auth_pdu_decode
    AUTH_PDU_DEC_NO_AREA = -2,  // auth_pdu_decode_req: no body area, or a short one
    AUTH_PDU_DEC_NULL_FRAME = -3,
    AUTH_PDU_DEC_SHORT_HEADER = -4,  // fewer than 14 bytes; nothing consumed
    AUTH_PDU_DEC_BAD_LENGTH = -5,    // length field outside 14 to 1,472; nothing consumed
    AUTH_PDU_DEC_INCOMPLETE = -6,    // the PDU has not fully arrived; nothing consumed
    AUTH_PDU_DEC_RES_INFO_SHORT = -7,
    AUTH_PDU_DEC_REDIRECT_STATUS_SHORT = -8,
    AUTH_PDU_DEC_REDIRECT_COUNT_SHORT = -9,
    AUTH_PDU_DEC_REDIRECT_SERVERS_SHORT = -10,
    AUTH_PDU_DEC_REGISTER_STATUS_SHORT = -11,
    AUTH_PDU_DEC_REGISTER_SHORT = -12,
    AUTH_PDU_DEC_LOGIN_STATUS_SHORT = -13,
    AUTH_PDU_DEC_LOGIN_SHORT = -14,  // also a URL run longer than the body
    AUTH_PDU_DEC_ALIVE_SHORT = -15,
    AUTH_PDU_DEC_PLAY_AUTH_STATUS_SHORT = -16,
    AUTH_PDU_DEC_PLAY_AUTH_SHORT = -17,  // also a URL run longer than the body
    AUTH_PDU_DEC_PLAY_BEGIN_STATUS_SHORT = -18,
    AUTH_PDU_DEC_PLAY_BEGIN_SHORT = -19,
    AUTH_PDU_DEC_PLAY_END_SHORT = -20,
    AUTH_PDU_DEC_UNKNOWN_CMD = -21,
    AUTH_PDU_DEC_DECRYPT = -22,            // redirect answers, and every request
    AUTH_PDU_DEC_REQ_BODY = -23,           // a request body shorter than its fields or lengths
    AUTH_PDU_DEC_REDIRECT_COUNT = -100,    // server_count 0 or above 63
    AUTH_PDU_DEC_REDIRECT_NO_EDGE = -101,  // no server kept (or no memory for the list)
};

// Message bodies. Addresses (local_ip, nat_ip) are kept in network order as they travel.

struct auth_redirect_resp {
    uint32_t status;
    uint32_t server_count;  // the servers themselves go to the edge list of the mgmt record
};
using RedirectResp = struct auth_redirect_resp;

struct auth_register_req {
    uint8_t hid[AUTH_PDU_HID_LEN];
    uint32_t oemid;
    uint16_t partner_uid_len;  // 0 to 64
    uint8_t partner_uid[AUTH_PDU_PARTNER_ID_MAX];
    uint16_t partner_hid_len;  // 0 to 64
    uint8_t partner_hid[AUTH_PDU_PARTNER_ID_MAX];
    uint64_t mac;  // the 6 MAC bytes as a 48-bit number (auth_pdu_mac_value)
    in_addr_t local_ip;
    uint32_t client_ver;
    uint32_t build_time;
};
using RegisterReq = struct auth_register_req;

struct auth_register_resp {
    uint32_t status;
    uint64_t uid;
    uint32_t spid;
};
using RegisterResp = struct auth_register_resp;

struct auth_login_req {
    uint64_t uid;
    uint8_t hid[AUTH_PDU_HID_LEN];
    uint32_t oemid;
    uint16_t partner_uid_len;
    uint8_t partner_uid[AUTH_PDU_PARTNER_ID_MAX];
    uint16_t partner_hid_len;
    uint8_t partner_hid[AUTH_PDU_PARTNER_ID_MAX];
    uint8_t term_type;
    uint64_t mac;
    in_addr_t local_ip;
    uint32_t client_ver;
    uint32_t build_time;
    uint32_t vendorid;
    uint32_t spid;
    uint8_t auth_type;
    uint16_t siglen;
    const uint8_t *signature;  // siglen bytes, caller-owned
    uint16_t certlen;
    const uint8_t *certificate;  // certlen bytes, caller-owned
};
using LoginReq = struct auth_login_req;

struct auth_login_resp {
    uint32_t status;
    uint64_t sid;
    uint16_t epg_url_len;  // as received; at most 1,024 bytes of the run are stored
    char epg_url[AUTH_PDU_URL_MAX];
    uint16_t ad_url_len;  // as received, like epg_url_len
    char ad_url[AUTH_PDU_URL_MAX];
    in_addr_t nat_ip;
    uint16_t nat_port;
    uint32_t spid;
    uint32_t balance;
};
using LoginResp = struct auth_login_resp;

struct auth_alive_req {
    uint64_t sid;
    uint32_t play_status;
    uint32_t req_len;
    const uint8_t *req_data;  // req_len bytes of play statistics, caller-owned
};
using AliveReq = struct auth_alive_req;

struct auth_alive_resp {
    uint32_t status;
};
using AliveResp = struct auth_alive_resp;

struct auth_play_auth_req {
    uint64_t sid;
    uint8_t hid[AUTH_PDU_HID_LEN];
    uint32_t media_id;
    uint32_t series_id;
    char file_id[AUTH_PDU_FILE_ID_LEN + 1];  // 32 bytes travel
    uint32_t product_id;
    uint32_t play_type;
    uint16_t ext_data_len;  // 0 to 1,024
    uint8_t ext_data[AUTH_PDU_EXT_DATA_MAX];
};
using PlayAuthReq = struct auth_play_auth_req;

struct auth_play_auth_resp {
    uint32_t status;
    uint16_t return_url_len;  // as received; at most 1,024 bytes of the run are stored
    char return_url[AUTH_PDU_URL_MAX];
};
using PlayAuthResp = struct auth_play_auth_resp;

struct auth_play_begin_req {
    uint64_t sid;
    uint32_t req_len;
    const uint8_t *req_data;  // caller-owned
};
using PlayBeginReq = struct auth_play_begin_req;

struct auth_play_begin_resp {
    uint32_t status;
    uint32_t server_time;
    in_addr_t nat_ip;
    uint32_t db_key;
    uint8_t resp_data[AUTH_PDU_MAX];  // the whole deciphered body
    uint32_t resp_data_len;
};
using PlayBeginResp = struct auth_play_begin_resp;

struct auth_play_end_req {
    uint64_t sid;
    uint32_t req_len;
    const uint8_t *req_data;  // caller-owned
};
using PlayEndReq = struct auth_play_end_req;

struct auth_play_end_resp {
    uint32_t status;
};
using PlayEndResp = struct auth_play_end_resp;

struct auth_res_info_req {
    uint64_t sid;
    uint32_t req_len;         // travels as a field of its own
    const uint8_t *req_data;  // caller-owned
};
using ResInfoReq = struct auth_res_info_req;

struct auth_res_info_resp {
    uint32_t status;
    uint32_t return_res_info_len;                    // bytes actually stored in return_res_info
    uint8_t return_res_info[AUTH_PDU_RES_INFO_MAX];  // NUL follows the stored bytes
};
using ResInfoResp = struct auth_res_info_resp;

struct auth_pdu {
    uint8_t deskey[24];  // the first 8 bytes are the key, the rest stay zero
    uint32_t length;     // whole PDU length, written by the encoders
    uint32_t cmdid;
    uint32_t seqid;
    uint16_t version;
    union {
        RedirectResp redirect_resp;
        RegisterReq register_req;
        RegisterResp register_resp;
        LoginReq login_req;
        LoginResp login_resp;
        AliveReq alive_req;
        AliveResp alive_resp;
        PlayAuthReq playauth_req;
        PlayAuthResp playauth_resp;
        PlayBeginReq playbgn_req;
        PlayBeginResp playbgn_resp;
        PlayEndReq playend_req;
        PlayEndResp playend_resp;
        ResInfoReq resinfo_req;
        ResInfoResp resinfo_resp;
    } data;
    AuthMgmt *mgmt;  // a redirect answer writes the edge list here
};
using AuthPdu = struct auth_pdu;

// Zeroes the whole PDU and stores mgmt; 0, -1 for a null PDU, -2 for a null mgmt.
int32_t auth_pdu_init(AuthPdu *pdu, AuthMgmt *mgmt);

// Fills deskey from the header fields and the enciphered body length; returns deskey, null
// for a null PDU.
uint8_t *auth_pdu_key(AuthPdu *pdu, int32_t len);

// The 6 MAC bytes mac[0]..mac[5] as the 48-bit number of the mac field (mac[0] most
// significant, so it travels as 00 00 mac[0] ... mac[5]); 0 for null.
uint64_t auth_pdu_mac_value(const uint8_t *mac);

// The box's side.

// Replaces the content of *pfrm (created when null) with the wire form of the request in
// pdu (header and body filled; length is written here); on failure *pfrm is left empty.
// 0 or an AUTH_PDU_ENCODE_RESULT.
int32_t auth_pdu_encode(AuthPdu *pdu, FRAME_PTR *pfrm);

// Parses and consumes one answer from the front of frm into pdu (zeroed first, mgmt kept);
// 0 or an AUTH_PDU_DECODE_RESULT. A redirect answer replaces mgmt's edge list, so the caller
// keeps the other users of that list out meanwhile.
int32_t auth_pdu_decode(AuthPdu *pdu, FRAME_PTR frm);

// The operator's side, for the stand-in server and the tests.

// Like auth_pdu_encode, for an answer command; a redirect with status 0 sends the first
// server_count nodes of mgmt's edge list (ip, udp_port, tcp_port, http_port).
int32_t auth_pdu_encode_resp(AuthPdu *pdu, FRAME_PTR *pfrm);

// Parses and consumes one request from the front of frm into pdu (zeroed first, mgmt kept).
// The body is deciphered into body (bodylen >= AUTH_PDU_MAX bytes, caller-owned), where the
// pointer fields (req_data, signature, certificate) then point; mgmt is not needed.
// 0 or an AUTH_PDU_DECODE_RESULT.
int32_t auth_pdu_decode_req(AuthPdu *pdu, FRAME_PTR frm, uint8_t *body, int32_t bodylen);

#endif

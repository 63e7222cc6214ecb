// The wire bytes of the stand-in's answers: well-formed answers built with the PDU codec
// from the settings, and the deliberately broken ones of the faults. Main thread only.
#ifndef QUELM_TOOLS_OPSIM_OPSIM_ANSWER_H
#define QUELM_TOOLS_OPSIM_OPSIM_ANSWER_H

#include <netinet/in.h>

#include <cstdint>
#include <string>

#include "base/adif/frame.h"
#include "daemon/auth/auth_mgmt.h"
#include "tools/opsim/opsim_config.h"

// Encodes the answer of kind answer (OpsimAnswer) with status and seqid into *pfrm for a
// request from peer, and appends the fields sent to *fields; refused marks a status given
// by --refuse. edges holds the redirect list in its edge nodes. 0, or a negative encode
// result.
int32_t opsim_encode_answer(const OpsimConfig *cfg, AuthMgmt *edges, int32_t answer,
                            uint32_t status, bool refused, uint32_t seqid,
                            const struct sockaddr_in &peer, std::string *fields, FRAME_PTR *pfrm);

// Encodes a login answer with status 0 and the configured sid whose epg_url run is length
// bytes long (the --epg-url, filled up with 'x'), beyond the 1,024-byte field the codec
// keeps, so it is built here field by field; appends the fields sent to *fields. 0, or -1
// when the body would pass the PDU limit.
int32_t opsim_encode_long_epg(const OpsimConfig *cfg, uint32_t length, uint32_t seqid,
                              const struct sockaddr_in &peer, std::string *fields, FRAME_PTR *pfrm);

// A PDU whose header is right for cmdid and seqid and whose body is the len bytes at plain,
// enciphered under the header's own key; with spoil, the body is one block that deciphers
// to bad padding instead. 0, or -1 for a body beyond the PDU limit.
int32_t opsim_seal(uint32_t cmdid, uint32_t seqid, const uint8_t *plain, int32_t len, bool spoil,
                   FRAME_PTR *pfrm);

// Bytes that are no PDU: their length field is far above the limit.
std::string opsim_garbage();

// The first bytes of a whole PDU: its 14-byte header (the length field unchanged) and half
// of its body, so that fewer bytes come than the length field promises.
std::string opsim_cut_short(const std::string &pdu);

// A whole PDU with its length field replaced by length (big-endian).
std::string opsim_set_length(const std::string &pdu, uint32_t length);

#endif

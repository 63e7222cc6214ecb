/*
 * Turns one received log datagram into one line of text and keeps nothing between calls. The
 * checks run from cheap to costly: size, header fields, deciphering, then the record's layout, and
 * the first one that fails returns a "log-bad" line naming its reason. Only a record that was read
 * completely reaches the formatting at the end.
 */
#include "tools/opsim/opsim_logsrv.h"

#include <vector>

#include "base/adif/byteiter.h"
#include "base/secab/des.h"
#include "tools/opsim/opsim_print.h"

namespace {

constexpr uint32_t kUploadCmd = 0x304;
constexpr size_t kHeaderLen = 18;
constexpr int32_t kMaxDatagram = 65536;

std::string bad(const struct sockaddr_in &peer, size_t n, const char *reason) {
    std::string line = "log-bad peer=" + opsim_peer_text(peer);
    opsim_line_add(&line, " len=%zu reason=%s", n, reason);
    return line;
}

// A length-prefixed run of the record: *at points into the record, false when the length
// passes its end.
bool get_run(ByteIter *it, uint32_t *len, const uint8_t **at) {
    // The length is compared with the bytes left behind the cursor: with 10 left, a length of 12
    // fails and 10 is the largest accepted.
    if (iter_get_uint32BE(it, len) != 0 || *len > static_cast<uint32_t>(it->textlen - it->cur)) {
        return false;
    }
    *at = it->text + it->cur;
    // Nothing is copied, so *at is valid only as long as the record's buffer; the next field is
    // read from behind the run.
    iter_get_bytes(it, nullptr, static_cast<int32_t>(*len));
    return true;
}

}  // namespace

std::string opsim_log_line(const uint8_t *key, const uint8_t *data, size_t n,
                           const struct sockaddr_in &peer) {
    // The header is 4 + 4 + 4 + 2 + 4 = 18 bytes, so after this check the five reads below cannot
    // run short and their results are not tested.
    if (key == nullptr || data == nullptr || n < kHeaderLen) {
        return bad(peer, n, "short");
    }
    if (n > static_cast<size_t>(kMaxDatagram)) {
        return bad(peer, n, "length");
    }
    // The header is only read; the iterator's area is not written through.
    ByteIter hi;
    iter_set_text(&hi, const_cast<uint8_t *>(data), static_cast<int32_t>(kHeaderLen));
    uint32_t length = 0;
    uint32_t cmd = 0;
    uint32_t seq = 0;
    uint16_t version = 0;
    uint32_t stamp = 0;
    iter_get_uint32BE(&hi, &length);
    iter_get_uint32BE(&hi, &cmd);
    iter_get_uint32BE(&hi, &seq);
    iter_get_uint16BE(&hi, &version);
    iter_get_uint32BE(&hi, &stamp);
    // The length field counts the header too: a 50-byte datagram must say 50 and carries 32
    // enciphered bytes.
    if (length != n) {
        return bad(peer, n, "length");
    }
    if (cmd != kUploadCmd) {
        return bad(peer, n, "cmd");
    }

    int32_t cipher_len = static_cast<int32_t>(n - kHeaderLen);
    std::vector<uint8_t> plain(static_cast<size_t>(cipher_len) + 1);
    int32_t plain_len = 0;
    DesCtx ctx;
    DesSetKey(&ctx, key);
    if (cipher_len == 0 ||
        DesDecrypt(&ctx, data + kHeaderLen, cipher_len, plain.data(), &plain_len) != 0) {
        return bad(peer, n, "decipher");
    }

    ByteIter it;
    iter_set_text(&it, plain.data(), plain_len);
    uint64_t uid = 0;
    uint32_t oemid = 0;
    uint32_t client_ver = 0;
    uint32_t buildtime = 0;
    uint8_t ip[4] = {};
    uint32_t hid_len = 0;
    const uint8_t *hid = nullptr;
    uint32_t text_len = 0;
    const uint8_t *text = nullptr;
    // The order of the reads is the record's layout: 24 fixed bytes, then two length-prefixed
    // runs. The chain stops at the first field that does not fit.
    bool ok = iter_get_uint64BE(&it, &uid) == 0 && iter_get_uint32BE(&it, &oemid) == 0 &&
              iter_get_uint32BE(&it, &client_ver) == 0 && iter_get_uint32BE(&it, &buildtime) == 0 &&
              iter_get_bytes(&it, ip, 4) == 4 && get_run(&it, &hid_len, &hid) &&
              get_run(&it, &text_len, &text);
    if (!ok) {
        return bad(peer, n, "body");
    }

    std::string line = "log peer=" + opsim_peer_text(peer);
    opsim_line_add(&line, " seq=%u ver=%u stamp=%u uid=%llu oemid=%u version=%u buildtime=%u", seq,
                   version, stamp, static_cast<unsigned long long>(uid), oemid, client_ver,
                   buildtime);
    // The box sends its address with the octets in reverse order.
    opsim_line_add(&line, " ip=%u.%u.%u.%u", ip[3], ip[2], ip[1], ip[0]);
    opsim_line_text(&line, "hid", hid, hid_len, false);
    // Bytes behind the second run are no error; only their number is shown.
    int32_t extra = it.textlen - it.cur;
    if (extra > 0) {
        opsim_line_add(&line, " extra=%d", extra);
    }
    opsim_line_add(&line, " line_len=%u", text_len);
    // Comes last because its blanks are kept; line_len gives its length before escaping.
    opsim_line_text(&line, "line", text, text_len, true);
    return line;
}

/*
 * Checks the authentication PDU codec from both ends: requests the box encodes and answers it
 * decodes, then requests decoded and answers encoded on the operator side. Expected bytes come
 * from a second wire form kept here: a builder lays out the plaintext, seal enciphers it under a
 * key computed in the test, and unseal undoes that on what the codec wrote, so an error shared by
 * the codec's two directions still shows. A fixture ties one PDU to a management record, whose
 * edge list redirect answers replace. Decoding takes bytes from the front of a frame, so many
 * tests also check how many were consumed.
 */
#include "daemon/auth/auth_pdu.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/adif/byteiter.h"
#include "base/adif/memory.h"
#include "base/secab/des.h"
#include "daemon/auth/auth_loginfo.h"

namespace {

using Bytes = std::vector<uint8_t>;

// ---- The test's own wire form, written from the protocol tables ------------------------

// Body builder over ByteIter: every value big-endian, addresses in network order.
class Plain {
  public:
    // The buffer has a fixed 8192 bytes and does not grow, far above the bodies built here, which
    // stay under 1,500 bytes. The iterator keeps a pointer into buf_'s heap block, so it can be
    // set only after buf_ has been constructed.
    Plain() : buf_(8192) { iter_set_text(&it_, buf_.data(), static_cast<int32_t>(buf_.size())); }
    Plain &u8(uint8_t v) {
        EXPECT_EQ(0, iter_set_uint8(&it_, v));
        return *this;
    }
    Plain &u16(uint16_t v) {
        EXPECT_EQ(0, iter_set_uint16BE(&it_, v));
        return *this;
    }
    Plain &u32(uint32_t v) {
        EXPECT_EQ(0, iter_set_uint32BE(&it_, v));
        return *this;
    }
    Plain &u64(uint64_t v) {
        EXPECT_EQ(0, iter_set_uint64BE(&it_, v));
        return *this;
    }
    // iter_set_bytes is expected to return the number of bytes written, unlike the integer setters
    // above, which return 0 on success. A body that no longer fits therefore fails the test here
    // instead of producing a short expectation.
    Plain &run(const void *p, size_t n) {
        EXPECT_EQ(static_cast<int32_t>(n), iter_set_bytes(&it_, p, static_cast<int32_t>(n)));
        return *this;
    }
    Plain &run(const Bytes &b) { return run(b.data(), b.size()); }
    // Writes the characters alone, without length or terminator. Where the protocol has a counted
    // string, the caller puts the u16 length in front, as in u16(4).text("PU12").
    Plain &text(const std::string &s) { return run(s.data(), s.size()); }
    // Passes a null source with a count, which the tests read as n zero bytes in the expected
    // plaintext.
    Plain &zeros(size_t n) { return run(nullptr, n); }
    Plain &addr(const char *dotted) {
        in_addr_t a = inet_addr(dotted);
        return run(&a, sizeof(a));
    }
    // Copies only the part written so far, up to the iterator's position, so a Plain can be
    // extended after its bytes have been taken.
    Bytes bytes() const { return Bytes(buf_.begin(), buf_.begin() + it_.cur); }

  private:
    Bytes buf_;
    ByteIter it_{};
};

// The key as the protocol table gives it.
std::array<uint8_t, 8> table_key(uint32_t seqid, uint32_t cmdid, uint16_t version, int32_t len) {
    // len is the ciphertext length, after padding. The casts drop the carry of the two sums, and
    // the order of the eight bytes is part of the protocol. The low byte of seqid enters only
    // through the sum with len, while its upper three bytes stand alone at the end.
    return {static_cast<uint8_t>((seqid & 0xff) + (len & 0xff)),
            static_cast<uint8_t>((cmdid & 0xff) + (version & 0xff)),
            static_cast<uint8_t>(len & 0xff),
            static_cast<uint8_t>(cmdid & 0xff),
            static_cast<uint8_t>(version & 0xff),
            static_cast<uint8_t>(seqid >> 8),
            static_cast<uint8_t>(seqid >> 16),
            static_cast<uint8_t>(seqid >> 24)};
}

// The length field is taken as given and not derived from body, so framing tests can announce a
// length that disagrees with the bytes present. The header is 4 + 4 + 4 + 2 = 14 bytes, and a
// correct length counts those too.
Bytes with_header(uint32_t length, uint32_t cmdid, uint32_t seqid, uint16_t version,
                  const Bytes &body) {
    Bytes head = Plain().u32(length).u32(cmdid).u32(seqid).u16(version).bytes();
    head.insert(head.end(), body.begin(), body.end());
    return head;
}

// A whole PDU around plain, enciphered under the table key.
Bytes seal(uint32_t cmdid, uint32_t seqid, uint16_t version, const Bytes &plain) {
    // Padding always adds between 1 and 8 bytes, so a plaintext that is already a whole number of
    // blocks grows by a full block: 4 bytes become 8, 12 become 16, and 16 become 24. An empty
    // body becomes 8.
    auto len = static_cast<int32_t>((plain.size() / 8 + 1) * 8);
    // The key depends on the padded length, so the length has to be settled before the key can be
    // computed.
    auto key = table_key(seqid, cmdid, version, len);
    DesCtx ctx;
    DesSetKey(&ctx, key.data());
    Bytes cipher(static_cast<size_t>(len));
    Bytes in = plain;
    in.resize(plain.size() + 8);  // an empty body still needs an address
    int32_t out = 0;
    EXPECT_EQ(0,
              DesEncrypt(&ctx, in.data(), static_cast<int32_t>(plain.size()), cipher.data(), &out));
    EXPECT_EQ(len, out);
    return with_header(static_cast<uint32_t>(14 + len), cmdid, seqid, version, cipher);
}

// Fixes seqid and version for tests that look at the body alone. Both values still take part in
// the key, which the decoder rebuilds from the header.
Bytes seal(uint32_t cmdid, const Bytes &plain) {
    return seal(cmdid, 0x5eed0001, 3, plain);
}

// Result of unseal: the four header fields in host order, and the body after decipherment with its
// padding removed.
struct Opened {
    uint32_t length = 0;
    uint32_t cmdid = 0;
    uint32_t seqid = 0;
    uint16_t version = 0;
    Bytes plain;
};

// Reads a PDU the codec wrote: header fields and the body deciphered under the table key.
Opened unseal(const Bytes &wire) {
    Opened o;
    // The iterator is set up with a writable pointer, so the const input is copied before it is
    // read.
    Bytes w = wire;
    ByteIter it;
    iter_set_text(&it, w.data(), static_cast<int32_t>(w.size()));
    EXPECT_EQ(0, iter_get_uint32BE(&it, &o.length));
    EXPECT_EQ(0, iter_get_uint32BE(&it, &o.cmdid));
    EXPECT_EQ(0, iter_get_uint32BE(&it, &o.seqid));
    EXPECT_EQ(0, iter_get_uint16BE(&it, &o.version));
    // The announced length must equal the whole PDU, header included, not just the body.
    EXPECT_EQ(wire.size(), o.length);
    auto len = static_cast<int32_t>(wire.size()) - 14;
    EXPECT_EQ(0, len % 8);
    // The key is built from the header fields just read, not from what the test put in. A codec
    // that enciphers under values other than those it writes in the header fails at the DesDecrypt
    // check below.
    auto key = table_key(o.seqid, o.cmdid, o.version, len);
    DesCtx ctx;
    DesSetKey(&ctx, key.data());
    // The output buffer is at least one block long so that data() is a real address even if the
    // body is empty. The later resize cuts it to the plaintext length that DesDecrypt reports.
    o.plain.resize(static_cast<size_t>(std::max(len, 8)));
    int32_t out = 0;
    EXPECT_EQ(0, DesDecrypt(&ctx, w.data() + 14, len, o.plain.data(), &out));
    o.plain.resize(static_cast<size_t>(out));
    return o;
}

// A frame owned by the test.
struct Frame {
    FRAME_PTR f = nullptr;
    Frame() = default;
    explicit Frame(const Bytes &b) { append(b); }
    // Copying is forbidden because two Frame objects holding the same pointer would both delete it
    // in their destructors.
    Frame(const Frame &) = delete;
    Frame &operator=(const Frame &) = delete;
    ~Frame() { deleteFrame(&f); }
    // The frame is created on the first append, so even an empty Bytes leaves f non-null. The
    // capacity of 64 is only a start, as tests append well over 1,000 bytes. putnLastBytes
    // receives the address of f, so do not keep an older copy of the pointer across this call.
    void append(const Bytes &b) {
        if (f == nullptr) {
            f = createFrame(64);
        }
        putnLastBytes(&f, b.data(), static_cast<int32_t>(b.size()));
    }
    int32_t len() const { return frameLength(f); }
    Bytes bytes() const {
        // A frame without data, such as the one left by a refused encode, may give a null pointer,
        // which is turned into an empty vector. The result is a copy and stays valid after the
        // frame is deleted.
        uint8_t *p = bytePointer(f);
        return p == nullptr ? Bytes() : Bytes(p, p + len());
    }
};

Bytes concat(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Values count up from first and wrap modulo 256, so a run longer than 256 bytes repeats.
// Neighbouring bytes always differ, which makes a shifted or shortened copy show up in a
// comparison.
Bytes pattern(size_t n, uint8_t first = 1) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) {
        b[i] = static_cast<uint8_t>(first + i);
    }
    return b;
}

const uint8_t kMac[6] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
// The MAC as it travels: a 64-bit big-endian number holding 48 bits, hence two zero bytes before
// the six bytes of kMac.
const Bytes kMacField = {0x00, 0x00, 0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};

class AuthPduTest : public ::testing::Test {
  protected:
    // Two entry servers share TCP port 3538 and differ in address. The redirect tests rely on both
    // values, since an offered server is skipped only if address and TCP port both match an entry.
    // The array belongs to the fixture and mgmt merely points at it.
    void SetUp() override {
        entries_[0].type = 1;
        entries_[0].ip = inet_addr("198.51.100.1");
        entries_[0].tcp_port = 3538;
        entries_[1].type = 1;
        entries_[1].ip = inet_addr("198.51.100.2");
        entries_[1].tcp_port = 3538;
        mgmt->entry_node = entries_.data();
        mgmt->entry_count = 2;
        ASSERT_EQ(0, auth_pdu_init(pdu.get(), mgmt.get()));
    }
    // The edge list is the one part of mgmt that the fixture has to release. It comes from
    // old_edges or from a decoded redirect, and must be memory from the tracked allocator in
    // either case. Tests that install no list pass a null pointer here.
    void TearDown() override { kfree_dbg(mgmt->edge_node, "tests/auth_pdu", __LINE__); }

    // Fills the header of a request or answer as the session does.
    void header(uint32_t cmdid, uint32_t seqid = 0x01020304, uint16_t version = 3) {
        // Initialising again zeroes the whole PDU, including the body of an earlier request and
        // its pointers. Tests must therefore call header first and fill in the body fields
        // afterwards.
        ASSERT_EQ(0, auth_pdu_init(pdu.get(), mgmt.get()));
        pdu->cmdid = cmdid;
        pdu->seqid = seqid;
        pdu->version = version;
    }

    // Encodes with the given encoder; the wire bytes, empty on failure (the result in *ret).
    Bytes encode_with(int32_t (*enc)(AuthPdu *, FRAME_PTR *), int32_t *ret = nullptr) {
        // The encoder starts with a null frame pointer and has to create the frame itself. The
        // bytes are copied out before f's destructor deletes it.
        Frame f;
        int32_t r = enc(pdu.get(), &f.f);
        if (ret != nullptr) {
            *ret = r;
        } else {
            // Without a place to store the result, the caller expects success, so a refusal is
            // reported here and not only as an unexpected empty vector.
            EXPECT_EQ(0, r);
        }
        return f.bytes();
    }
    Bytes encode(int32_t *ret = nullptr) { return encode_with(auth_pdu_encode, ret); }

    // Decodes one PDU from a frame holding wire; *consumed = bytes taken from the frame.
    int32_t decode(const Bytes &wire, int32_t *consumed = nullptr) {
        // The frame exists only for this call. Answer data must therefore have been copied into
        // pdu for the checks that callers make afterwards.
        Frame f(wire);
        int32_t r = auth_pdu_decode(pdu.get(), f.f);
        if (consumed != nullptr) {
            *consumed = static_cast<int32_t>(wire.size()) - f.len();
        }
        return r;
    }

    // Installs n edge nodes from the tracked allocator, as an earlier redirect would.
    void old_edges(int32_t n) {
        // The list is allocated the way the decoder is expected to handle it, so a redirect can
        // replace it and TearDown can free whatever remains. The pointer is overwritten without a
        // look at its old value, so call this at most once per test. Names "old0", "old1" and so
        // on let a test recognise the untouched list.
        mgmt->edge_node = static_cast<AuthNode *>(
            kzalloc_dbg(static_cast<int64_t>(sizeof(AuthNode)) * n, "tests/auth_pdu", __LINE__));
        for (int32_t i = 0; i < n; ++i) {
            snprintf(mgmt->edge_node[i].name, sizeof(mgmt->edge_node[i].name), "old%d", i);
        }
        mgmt->edge_count = n;
    }

    // make_unique value-initialises the record, so the edge list starts null with count 0 and
    // there is no log cache until a test creates one.
    std::unique_ptr<AuthMgmt> mgmt = std::make_unique<AuthMgmt>();
    std::unique_ptr<AuthPdu> pdu = std::make_unique<AuthPdu>();
    std::array<AuthNode, 2> entries_{};
};

// ---- Init, key, MAC ----------------------------------------------------------------------

TEST_F(AuthPduTest, InitZeroesThePduAndStoresTheMgmtRecord) {
    // Filling the PDU with 0xa5 first makes sure the zeros checked below were written by
    // auth_pdu_init and were not there already.
    memset(pdu.get(), 0xa5, sizeof(AuthPdu));
    ASSERT_EQ(0, auth_pdu_init(pdu.get(), mgmt.get()));
    EXPECT_EQ(mgmt.get(), pdu->mgmt);
    EXPECT_EQ(0u, pdu->cmdid);
    // The last byte of the resource buffer and the last byte of the key work area are sampled to
    // show that zeroing reaches the far ends of large arrays.
    EXPECT_EQ(0u, pdu->data.resinfo_resp.return_res_info[AUTH_PDU_RES_INFO_MAX - 1]);
    EXPECT_EQ(0, pdu->deskey[23]);
    EXPECT_EQ(-1, auth_pdu_init(nullptr, mgmt.get()));
    EXPECT_EQ(-2, auth_pdu_init(pdu.get(), nullptr));
}

struct KeyCase {
    uint32_t seqid;
    uint32_t cmdid;
    uint16_t version;
    int32_t len;
    std::array<uint8_t, 8> key;
};

TEST_F(AuthPduTest, KeyBytesFollowTheHeaderAndTheBodyLength) {
    // First row: the low seqid byte 0x44 plus length 0x10 gives 0x54, and command 0x17 plus
    // version 3 gives 0x1a. Second row: 0xff + 0x08 = 0x107 keeps 0x07, and 0xff + 0x02 = 0x101
    // keeps 0x01.
    const KeyCase cases[] = {
        {0x11223344, 23, 3, 16, {0x54, 0x1a, 0x10, 0x17, 0x03, 0x33, 0x22, 0x11}},
        // Low-byte sums wrap modulo 256; only the low byte of L, cmdid and version counts.
        {0xa0b0c0ff, 0x1ff, 0x0102, 0x108, {0x07, 0x01, 0x08, 0xff, 0x02, 0xc0, 0xb0, 0xa0}},
        {0, 0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const KeyCase &c : cases) {
        // The work area is dirtied before each case, so the zero check on bytes 8 to 23 proves
        // that auth_pdu_key clears the part after the key.
        memset(pdu->deskey, 0xee, sizeof(pdu->deskey));
        pdu->seqid = c.seqid;
        pdu->cmdid = c.cmdid;
        pdu->version = c.version;
        uint8_t *key = auth_pdu_key(pdu.get(), c.len);
        // The returned pointer is the PDU's own work area, not separate storage, so the next call
        // on the same PDU overwrites the key.
        ASSERT_EQ(pdu->deskey, key);
        EXPECT_EQ(Bytes(c.key.begin(), c.key.end()), Bytes(key, key + 8)) << c.seqid;
        EXPECT_EQ(Bytes(16, 0), Bytes(key + 8, key + 24)) << "rest of the work area";
    }
    EXPECT_EQ(nullptr, auth_pdu_key(nullptr, 8));
}

TEST_F(AuthPduTest, KeyChangesWithSeqidOnly) {
    // Returns a copy because each call writes the key into the same area of pdu. Comparing two
    // returned pointers would compare that area with itself.
    auto key_of = [&](uint32_t seqid, int32_t len) {
        pdu->cmdid = AUTH_ALIVE_REQ;
        pdu->version = 3;
        pdu->seqid = seqid;
        uint8_t *k = auth_pdu_key(pdu.get(), len);
        return Bytes(k, k + 8);
    };
    EXPECT_EQ(key_of(0x12345678, 16), key_of(0x12345678, 16));
    // Collects the indexes at which two keys differ, so the checks below can name exactly which
    // key bytes a change may touch.
    auto differing = [](const Bytes &a, const Bytes &b) {
        std::set<size_t> d;
        for (size_t i = 0; i < a.size(); ++i) {
            if (a[i] != b[i]) {
                d.insert(i);
            }
        }
        return d;
    };
    // Only the low byte of seqid changes, and it feeds key byte 0 alone.
    EXPECT_EQ((std::set<size_t>{0}), differing(key_of(0x12345678, 16), key_of(0x12345679, 16)));
    // Crossing a byte boundary changes two places: 0xff + 0x10 wraps to 0x0f while 0x00 + 0x10
    // gives 0x10 in byte 0, and byte 5 goes from 1 to 2. The next check carries through all of
    // seqid and so reaches bytes 6 and 7 as well.
    EXPECT_EQ((std::set<size_t>{0, 5}), differing(key_of(0x000001ff, 16), key_of(0x00000200, 16)));
    EXPECT_EQ((std::set<size_t>{0, 5, 6, 7}),
              differing(key_of(0x00ffffff, 16), key_of(0x01000000, 16)));
    // With seqid fixed, the body length still alters the key, once in the sum of byte 0 and once
    // by itself in byte 2.
    EXPECT_EQ((std::set<size_t>{0, 2}), differing(key_of(7, 16), key_of(7, 24)));

    // The same plaintext under other sequence ids travels differently. (Ids that differ in
    // bit 0 alone give keys that differ in a parity bit only, which DES ignores.)
    header(AUTH_ALIVE_REQ, 100);
    Bytes a = encode();
    // The ciphertext is 16 bytes long in both cases, so key byte 0 is 100 + 16 = 0x74 for the
    // first id and 102 + 16 = 0x76 here. They differ in bit 1, which DES does use.
    header(AUTH_ALIVE_REQ, 102);
    Bytes b = encode();
    ASSERT_EQ(a.size(), b.size());
    EXPECT_NE(Bytes(a.begin() + 14, a.end()), Bytes(b.begin() + 14, b.end()));
    EXPECT_EQ(unseal(a).plain, unseal(b).plain);
}

TEST(AuthPduMac, SixMacBytesMakeA48BitNumber) {
    EXPECT_EQ(0x001a2b3c4d5eull, auth_pdu_mac_value(kMac));
    // The first MAC byte is the most significant. Values with the top bit set in every byte would
    // reveal a sign extension while the number is put together.
    const uint8_t high[6] = {0xff, 0xee, 0xdd, 0xcc, 0xbb, 0xaa};
    EXPECT_EQ(0xffeeddccbbaaull, auth_pdu_mac_value(high));
    EXPECT_EQ(0u, auth_pdu_mac_value(nullptr));
}

// ---- Encoding requests -------------------------------------------------------------------

TEST_F(AuthPduTest, AliveRequestWithoutPlayDataIs30Bytes) {
    header(AUTH_ALIVE_REQ, 0xcafe0001);
    pdu->data.alive_req.sid = 0x1122334455667788ull;
    Bytes wire = encode();
    // The body is 8 bytes of sid and 4 of play status. Those 12 bytes pad to 16, and the 14-byte
    // header makes 30.
    ASSERT_EQ(30u, wire.size());
    EXPECT_EQ(Bytes({0, 0, 0, 30}), Bytes(wire.begin(), wire.begin() + 4));
    // The encoder also stores the finished length in the PDU, not only on the wire.
    EXPECT_EQ(30u, pdu->length);
    Opened o = unseal(wire);
    EXPECT_EQ(AUTH_ALIVE_REQ, o.cmdid);
    EXPECT_EQ(0xcafe0001u, o.seqid);
    EXPECT_EQ(3, o.version);
    EXPECT_EQ(Plain().u64(0x1122334455667788ull).u32(0).bytes(), o.plain);
}

TEST_F(AuthPduTest, SixteenBytePlaintextPadsToTwentyFour) {
    Bytes stats = {9, 8, 7, 6};
    header(AUTH_ALIVE_REQ);
    pdu->data.alive_req.sid = 5;
    pdu->data.alive_req.play_status = 1;
    pdu->data.alive_req.req_len = 4;
    pdu->data.alive_req.req_data = stats.data();
    Bytes wire = encode();
    // Here sid, status and 4 payload bytes make 16, a whole number of blocks, so a full block of
    // padding follows and the ciphertext is 24 bytes.
    ASSERT_EQ(14u + 24u, wire.size());
    EXPECT_EQ(Plain().u64(5).u32(1).run(stats).bytes(), unseal(wire).plain);
}

TEST_F(AuthPduTest, RegisterRequestTravelsInFieldOrder) {
    header(AUTH_REGISTER_REQ);
    RegisterReq &r = pdu->data.register_req;
    Bytes hid = pattern(20);
    memcpy(r.hid, hid.data(), 20);
    r.oemid = 999;
    r.partner_uid_len = 4;
    memcpy(r.partner_uid, "PU12", 4);
    r.mac = auth_pdu_mac_value(kMac);
    r.local_ip = inet_addr("198.51.100.7");
    r.client_ver = 11;
    r.build_time = 1357665951;
    Opened o = unseal(encode());
    EXPECT_EQ(AUTH_REGISTER_REQ, o.cmdid);
    EXPECT_EQ(Plain()
                  .run(hid)
                  .u32(999)
                  .u16(4)
                  .text("PU12")
                  .u16(0)
                  .run(kMacField)
                  .addr("198.51.100.7")
                  .u32(11)
                  .u32(1357665951)
                  .bytes(),
              o.plain);
}

void fill_login(LoginReq &r) {
    // Sets the login fields whose wire form login_fields describes; the two must be changed
    // together. The partner uid length stays 0, as do the signature and certificate, which the
    // tests add themselves.
    r.uid = 0x0102030405060708ull;
    Bytes hid = pattern(20, 0x40);
    memcpy(r.hid, hid.data(), 20);
    r.oemid = 1234;
    r.partner_hid_len = 5;
    memcpy(r.partner_hid, "HID-9", 5);
    r.term_type = 4;
    r.mac = auth_pdu_mac_value(kMac);
    r.local_ip = inet_addr("198.51.100.7");
    r.client_ver = 11;
    r.build_time = 1357665951;
    r.vendorid = 1;
    r.spid = 2;
}

Plain login_fields() {
    // The u16(0) before the partner hid is the length of an empty partner uid: an absent string
    // still sends its length. The result stops before the signature length, so each test appends
    // its own signature and certificate parts.
    Plain p;
    p.u64(0x0102030405060708ull)
        .run(pattern(20, 0x40))
        .u32(1234)
        .u16(0)
        .u16(5)
        .text("HID-9")
        .u8(4)
        .run(kMacField)
        .addr("198.51.100.7")
        .u32(11)
        .u32(1357665951)
        .u32(1)
        .u32(2)
        .u8(0);
    // Returning by value works although the iterator points into buf_: the vector is moved or
    // never leaves its place, so its heap block keeps its address.
    return p;
}

TEST_F(AuthPduTest, LoginRequestTravelsInFieldOrder) {
    header(AUTH_LOGIN_REQ);
    fill_login(pdu->data.login_req);
    // Without signature and certificate, both length fields still travel as zeros.
    EXPECT_EQ(login_fields().u16(0).u16(0).bytes(), unseal(encode()).plain);
}

TEST_F(AuthPduTest, LoginRequestCarriesAGivenSignatureAndCertificate) {
    Bytes sig = {1, 2, 3};
    Bytes cert = pattern(40, 0x90);
    header(AUTH_LOGIN_REQ);
    fill_login(pdu->data.login_req);
    LoginReq &r = pdu->data.login_req;
    r.auth_type = 0;
    r.siglen = 3;
    // The request holds only pointers to the signature and certificate, so sig and cert have to
    // stay alive until encode has run.
    r.signature = sig.data();
    r.certlen = 40;
    r.certificate = cert.data();
    EXPECT_EQ(login_fields().u16(3).run(sig).u16(40).run(cert).bytes(), unseal(encode()).plain);
}

TEST_F(AuthPduTest, PlayAuthRequestSends32FileIdBytes) {
    header(AUTH_PLAY_AUTH_REQ);
    PlayAuthReq &r = pdu->data.playauth_req;
    r.sid = 77;
    Bytes hid = pattern(20);
    memcpy(r.hid, hid.data(), 20);
    r.media_id = 7;
    r.series_id = 8;
    // The file id has a fixed width on the wire and no length field. Sixteen characters are set,
    // and the expected body shows the other 16 bytes sent as zeros.
    snprintf(r.file_id, sizeof(r.file_id), "0123456789abcdef");
    r.product_id = 9;
    r.play_type = 1;
    r.ext_data_len = 3;
    memcpy(r.ext_data, "xyz", 3);
    EXPECT_EQ(Plain()
                  .u64(77)
                  .run(hid)
                  .u32(7)
                  .u32(8)
                  .text("0123456789abcdef")
                  .zeros(16)
                  .u32(9)
                  .u32(1)
                  .u16(3)
                  .text("xyz")
                  .bytes(),
              unseal(encode()).plain);
}

TEST_F(AuthPduTest, StatisticsRequestsCarryTheirPayload) {
    Bytes stats = pattern(10, 0x30);
    header(AUTH_PLAY_BEGIN_REQ);
    // The payload has no length field in the begin and end requests. A receiver derives it from
    // the end of the body: 18 plaintext bytes less the 8-byte sid leave 10.
    pdu->data.playbgn_req = {11, 10, stats.data()};
    EXPECT_EQ(Plain().u64(11).run(stats).bytes(), unseal(encode()).plain);

    header(AUTH_PLAY_END_REQ);
    pdu->data.playend_req = {12, 10, stats.data()};
    EXPECT_EQ(Plain().u64(12).run(stats).bytes(), unseal(encode()).plain);

    header(AUTH_PLAY_END_REQ);
    pdu->data.playend_req = {13, 0, nullptr};
    EXPECT_EQ(Plain().u64(13).bytes(), unseal(encode()).plain);

    // Resource information alone announces its length.
    header(AUTH_RES_INFO_REQ);
    pdu->data.resinfo_req = {14, 10, stats.data()};
    EXPECT_EQ(Plain().u64(14).u32(10).run(stats).bytes(), unseal(encode()).plain);

    header(AUTH_RES_INFO_REQ);
    // An empty resource request still carries its length field, so the body is 12 bytes, where the
    // empty play end request above has only 8.
    pdu->data.resinfo_req = {15, 0, nullptr};
    EXPECT_EQ(Plain().u64(15).u32(0).bytes(), unseal(encode()).plain);
}

TEST_F(AuthPduTest, EncodeReplacesWhatTheFrameHeld) {
    header(AUTH_ALIVE_REQ);
    // The frame starts with 100 stale bytes. If the encoder appended to them the length would be
    // 130, not 30.
    Frame f(Bytes(100, 0xab));
    ASSERT_EQ(0, auth_pdu_encode(pdu.get(), &f.f));
    EXPECT_EQ(30, f.len());
    EXPECT_EQ(Plain().u64(0).u32(0).bytes(), unseal(f.bytes()).plain);
}

TEST_F(AuthPduTest, EncodeRejectsBadArgumentsAndAnswerCommands) {
    header(AUTH_ALIVE_REQ);
    Frame f;
    EXPECT_EQ(-1, auth_pdu_encode(nullptr, &f.f));
    EXPECT_EQ(-2, auth_pdu_encode(pdu.get(), nullptr));
    // The list mixes answer commands with values that are no command. 0x80000017 is 23 with the
    // top bit set, so it is refused only if the command is compared at its full width.
    for (uint32_t cmd : {0u, 2u, 14u, 24u, 28u, 30u, 32u, 34u, 101u, 99u, 0x80000017u}) {
        Frame old(Bytes(20, 0xab));
        pdu->cmdid = cmd;
        EXPECT_EQ(-3, auth_pdu_encode(pdu.get(), &old.f)) << cmd;
        EXPECT_EQ(0, old.len()) << "a refused encode leaves no old request behind";
    }
}

struct TooLongCase {
    const char *what;
    uint32_t cmdid;
    uint32_t len;  // payload bytes
    int32_t result;
    size_t wire_size;  // when accepted
};

TEST_F(AuthPduTest, RequestsAboveThePduLimitAreRefusedWhole) {
    // Each body has a fixed part before the payload: 12 bytes for alive and resource requests, 8
    // for play begin and end. So 12 + 1443 and 8 + 1447 both reach 1455, which pads to 1456 and
    // gives 1470 with the header. One byte more makes 1456, which pads to 1464 and a PDU of 1478
    // bytes.
    const TooLongCase cases[] = {
        // 12 + 1443 = 1455 plaintext bytes: the longest body, a 1470-byte PDU.
        {"alive at the limit", AUTH_ALIVE_REQ, 1443, 0, 1470},
        {"alive one above", AUTH_ALIVE_REQ, 1444, AUTH_PDU_ENC_TOO_LONG, 0},
        {"alive far above", AUTH_ALIVE_REQ, 1472, AUTH_PDU_ENC_TOO_LONG, 0},
        {"play begin at the limit", AUTH_PLAY_BEGIN_REQ, 1447, 0, 1470},
        {"play end one above", AUTH_PLAY_END_REQ, 1448, AUTH_PDU_ENC_TOO_LONG, 0},
        {"res info at the limit", AUTH_RES_INFO_REQ, 1443, 0, 1470},
        {"res info whole cache", AUTH_RES_INFO_REQ, 4096, AUTH_PDU_ENC_TOO_LONG, 0},
    };
    // Longer than the largest length in the table, 4096, so an encoder that copied before checking
    // would still read only memory the test owns.
    Bytes payload = pattern(5000);
    for (const TooLongCase &c : cases) {
        header(c.cmdid);
        switch (c.cmdid) {
            case AUTH_ALIVE_REQ:
                pdu->data.alive_req = {1, 1, c.len, payload.data()};
                break;
            case AUTH_PLAY_BEGIN_REQ:
                pdu->data.playbgn_req = {1, c.len, payload.data()};
                break;
            case AUTH_PLAY_END_REQ:
                pdu->data.playend_req = {1, c.len, payload.data()};
                break;
            default:
                pdu->data.resinfo_req = {1, c.len, payload.data()};
                break;
        }
        Frame f(Bytes(20, 0xab));
        // The refusal is reported on standard output. Capturing spans just the encode call and
        // ends before the checks, so that failure messages from the checks themselves still
        // appear.
        testing::internal::CaptureStdout();
        int32_t ret = auth_pdu_encode(pdu.get(), &f.f);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(c.result, ret) << c.what;
        if (c.result == 0) {
            EXPECT_EQ(c.wire_size, static_cast<size_t>(f.len())) << c.what;
            Opened o = unseal(f.bytes());
            EXPECT_EQ(1455u, o.plain.size()) << c.what;
            // The payload is the last part of each of these bodies, so the final c.len plaintext
            // bytes must equal it whatever the size of the fixed part.
            EXPECT_EQ(Bytes(payload.begin(), payload.begin() + c.len),
                      Bytes(o.plain.end() - c.len, o.plain.end()))
                << c.what;
        } else {
            EXPECT_EQ(0, f.len()) << c.what;
            EXPECT_NE(std::string::npos, out.find("ERROR")) << c.what;
            EXPECT_NE(std::string::npos, out.find("above 1455")) << out;
        }
    }
}

TEST_F(AuthPduTest, LengthsBeyondTheirFieldOrWithoutBytesAreRefused) {
    // Each entry changes one length in an otherwise zeroed request. The first three exceed the
    // array that holds the bytes by one. The others announce bytes while the pointer is still
    // null, which the encoder must notice before it copies.
    const std::pair<const char *, std::function<void(AuthPdu *)>> cases[] = {
        {"partner uid 65",
         [](AuthPdu *p) {
             p->cmdid = AUTH_REGISTER_REQ;
             p->data.register_req.partner_uid_len = 65;
         }},
        {"partner hid 65 in login",
         [](AuthPdu *p) {
             p->cmdid = AUTH_LOGIN_REQ;
             p->data.login_req.partner_hid_len = 65;
         }},
        {"ext data 1025",
         [](AuthPdu *p) {
             p->cmdid = AUTH_PLAY_AUTH_REQ;
             p->data.playauth_req.ext_data_len = 1025;
         }},
        {"signature length without signature",
         [](AuthPdu *p) {
             p->cmdid = AUTH_LOGIN_REQ;
             p->data.login_req.siglen = 3;
         }},
        {"certificate length without certificate",
         [](AuthPdu *p) {
             p->cmdid = AUTH_LOGIN_REQ;
             p->data.login_req.certlen = 1;
         }},
        {"alive data length without data",
         [](AuthPdu *p) {
             p->cmdid = AUTH_ALIVE_REQ;
             p->data.alive_req.req_len = 5;
         }},
        {"res info length without data",
         [](AuthPdu *p) {
             p->cmdid = AUTH_RES_INFO_REQ;
             p->data.resinfo_req.req_len = 5;
         }},
    };
    for (const auto &c : cases) {
        // Starting from a zeroed PDU keeps cases apart: no pointer or length from the previous
        // case can make the next one valid or invalid.
        header(0);
        c.second(pdu.get());
        Frame f(Bytes(20, 0xab));
        testing::internal::CaptureStdout();
        EXPECT_EQ(AUTH_PDU_ENC_BAD_FIELD, auth_pdu_encode(pdu.get(), &f.f)) << c.first;
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(0, f.len()) << c.first;
        EXPECT_NE(std::string::npos, out.find("invalid")) << c.first;
    }
    // 64 partner bytes and 1,024 extension bytes are the capacities, and fit.
    header(AUTH_REGISTER_REQ);
    pdu->data.register_req.partner_uid_len = 64;
    pdu->data.register_req.partner_hid_len = 64;
    // The fixed fields and both full partner strings add up to 176 bytes.
    EXPECT_EQ(20u + 4 + 2 + 64 + 2 + 64 + 8 + 4 + 4 + 4, unseal(encode()).plain.size());
    header(AUTH_PLAY_AUTH_REQ);
    pdu->data.playauth_req.ext_data_len = 1024;
    // The fixed part is 8 + 20 + 4 + 4 + 32 + 4 + 4 + 2 = 78 bytes, the last two being the
    // extension length.
    EXPECT_EQ(78u + 1024, unseal(encode()).plain.size());
}

// ---- Decoding: framing -------------------------------------------------------------------

TEST_F(AuthPduTest, DecodeRejectsBadArguments) {
    Frame f(seal(AUTH_ALIVE_RESP, Plain().u32(0).bytes()));
    EXPECT_EQ(-1, auth_pdu_decode(nullptr, f.f));
    EXPECT_EQ(-3, auth_pdu_decode(pdu.get(), nullptr));
    // A zeroed PDU that never went through auth_pdu_init has no management record, and the answer
    // decoder demands one for every command, even an alive answer that makes no use of it.
    AuthPdu bare{};
    EXPECT_EQ(-2, auth_pdu_decode(&bare, f.f));
    // The 4-byte status pads to 8, which with the header makes 22. All of it is still there
    // because arguments are checked before the frame is touched.
    EXPECT_EQ(22, f.len());
}

struct FramingCase {
    const char *what;
    Bytes bytes;
    int32_t result;
};

TEST_F(AuthPduTest, IncompleteOrOversizedPdusAreLeftInTheFrame) {
    Bytes alive = seal(AUTH_ALIVE_RESP, Plain().u32(0).bytes());  // 22 bytes
    // In the row with length 1473 the frame really holds 14 + 1459 = 1473 bytes, so the refusal is
    // due to the limit and not to missing data. 0xffffffff would be -1 if the length were read as
    // signed. The last two rows have a valid length and must only wait for more bytes.
    const FramingCase cases[] = {
        {"nothing", {}, AUTH_PDU_DEC_SHORT_HEADER},
        {"13 bytes", Bytes(alive.begin(), alive.begin() + 13), AUTH_PDU_DEC_SHORT_HEADER},
        {"length 1473", with_header(1473, AUTH_ALIVE_RESP, 1, 3, Bytes(1459, 0)),
         AUTH_PDU_DEC_BAD_LENGTH},
        {"length 0xffffffff", with_header(0xffffffffu, AUTH_ALIVE_RESP, 1, 3, Bytes(8, 0)),
         AUTH_PDU_DEC_BAD_LENGTH},
        {"length 13, below the header", with_header(13, AUTH_ALIVE_RESP, 1, 3, Bytes(8, 0)),
         AUTH_PDU_DEC_BAD_LENGTH},
        {"one byte missing", Bytes(alive.begin(), alive.end() - 1), AUTH_PDU_DEC_INCOMPLETE},
        {"header only", Bytes(alive.begin(), alive.begin() + 14), AUTH_PDU_DEC_INCOMPLETE},
    };
    for (const FramingCase &c : cases) {
        Frame f(c.bytes);
        // A null frame would be refused with -3 as a bad argument. The guard makes sure the empty
        // case reaches the header check instead.
        if (f.f == nullptr) {
            f.f = createFrame(16);
        }
        EXPECT_EQ(c.result, auth_pdu_decode(pdu.get(), f.f)) << c.what;
        EXPECT_EQ(c.bytes, f.bytes()) << c.what << ": nothing consumed";
    }
}

TEST_F(AuthPduTest, FrameWithOneAndAHalfPdusYieldsTheFirstThenWaits) {
    Bytes first = seal(AUTH_ALIVE_RESP, 41, 3, Plain().u32(0).bytes());
    Bytes second = seal(AUTH_REGISTER_RESP, 42, 3, Plain().u32(7).u64(1).u32(2).bytes());
    size_t half = second.size() / 2;  // 19 of 38 bytes: the header is there, the body not
    Frame f(concat(first, Bytes(second.begin(), second.begin() + static_cast<long>(half))));

    // Only the 22 bytes of the first PDU may go. The start of the second has to stay at the front
    // of the frame for the next call.
    ASSERT_EQ(0, auth_pdu_decode(pdu.get(), f.f));
    EXPECT_EQ(AUTH_ALIVE_RESP, pdu->cmdid);
    EXPECT_EQ(41u, pdu->seqid);
    EXPECT_EQ(first.size(), pdu->length);
    EXPECT_EQ(static_cast<int32_t>(half), f.len());

    // An incomplete PDU changes nothing in the frame, so the caller can repeat the same call after
    // each arrival of data.
    EXPECT_EQ(AUTH_PDU_DEC_INCOMPLETE, auth_pdu_decode(pdu.get(), f.f));
    EXPECT_EQ(static_cast<int32_t>(half), f.len());

    // The missing part is appended behind the bytes kept earlier, and the decoder then reads the
    // second PDU from its first byte.
    f.append(Bytes(second.begin() + static_cast<long>(half), second.end()));
    ASSERT_EQ(0, auth_pdu_decode(pdu.get(), f.f));
    EXPECT_EQ(AUTH_REGISTER_RESP, pdu->cmdid);
    EXPECT_EQ(42u, pdu->seqid);
    EXPECT_EQ(7u, pdu->data.register_resp.status);
    EXPECT_EQ(0, f.len());
}

TEST_F(AuthPduTest, AnswersWithAnotherVersionAreAccepted) {
    for (uint16_t version : {0, 1, 2, 4, 0x1234, 0xffff}) {
        // The version is also part of the key, through its low byte, so 0x1234 contributes 0x34.
        // The decoder must take the version from the received header and not assume 3, or the body
        // would not decipher.
        Bytes wire = seal(AUTH_REGISTER_RESP, 9, version, Plain().u32(0).u64(88).u32(5).bytes());
        ASSERT_EQ(0, decode(wire)) << version;
        EXPECT_EQ(version, pdu->version);
        EXPECT_EQ(88u, pdu->data.register_resp.uid);
        EXPECT_EQ(5u, pdu->data.register_resp.spid);
    }
}

TEST_F(AuthPduTest, UnknownCommandsAreConsumedAndRefused) {
    // 0x8000000e differs from 14 in the top bit alone and must still be refused. Consuming the PDU
    // matters, since an unknown command left at the front would block every PDU behind it.
    for (uint32_t cmd : {0u, 1u, 23u, 27u, 99u, 0x8000000eu}) {
        int32_t consumed = 0;
        Bytes wire = seal(cmd, Plain().u32(0).bytes());
        EXPECT_EQ(AUTH_PDU_DEC_UNKNOWN_CMD, decode(wire, &consumed)) << cmd;
        EXPECT_EQ(static_cast<int32_t>(wire.size()), consumed) << cmd;
    }
}

// ---- Decoding: answer bodies -------------------------------------------------------------

struct BodyCase {
    const char *what;
    uint32_t cmdid;
    Bytes plain;
    int32_t result;
};

TEST_F(AuthPduTest, AnswerBodiesAreCheckedAgainstTheirLength) {
    Plain login_ok;
    // The smallest accepted login: after the status come 8 + 2 + 2 + 4 + 2 + 4 + 4 = 26 bytes with
    // both URLs empty.
    login_ok.u32(0).u64(1).u16(0).u16(0).addr("203.0.113.9").u16(1).u32(2).u32(3);
    // A non-zero status usually ends the body, so refusals of 4 bytes succeed. Two login rows hold
    // the minimum of 26 bytes after the status yet fail: an EPG length of 5 leaves 11 of the 16
    // bytes still needed, and an ad length of 1 leaves 13 of 14. A refused play auth may lack the
    // URL length, or have one stray byte, but once two bytes are there the announced URL must fit.
    const BodyCase cases[] = {
        {"redirect without status", AUTH_REDIRECT_RESP, {}, AUTH_PDU_DEC_REDIRECT_STATUS_SHORT},
        {"redirect without count", AUTH_REDIRECT_RESP, Plain().u32(0).bytes(),
         AUTH_PDU_DEC_REDIRECT_COUNT_SHORT},
        {"redirect refused", AUTH_REDIRECT_RESP, Plain().u32(3).bytes(), 0},
        {"register without status",
         AUTH_REGISTER_RESP,
         {1, 2, 3},
         AUTH_PDU_DEC_REGISTER_STATUS_SHORT},
        {"register 11 bytes after status", AUTH_REGISTER_RESP, Plain().u32(0).zeros(11).bytes(),
         AUTH_PDU_DEC_REGISTER_SHORT},
        {"register refused", AUTH_REGISTER_RESP, Plain().u32(109).bytes(), 0},
        {"login without status", AUTH_LOGIN_RESP, {}, AUTH_PDU_DEC_LOGIN_STATUS_SHORT},
        {"login 25 bytes after status", AUTH_LOGIN_RESP, Plain().u32(0).zeros(25).bytes(),
         AUTH_PDU_DEC_LOGIN_SHORT},
        {"login minimal", AUTH_LOGIN_RESP, login_ok.bytes(), 0},
        {"login epg run past the body", AUTH_LOGIN_RESP,
         Plain().u32(0).u64(1).u16(5).zeros(16).bytes(), AUTH_PDU_DEC_LOGIN_SHORT},
        {"login ad run past the body", AUTH_LOGIN_RESP,
         Plain().u32(0).u64(1).u16(0).u16(1).zeros(14).bytes(), AUTH_PDU_DEC_LOGIN_SHORT},
        {"login refused", AUTH_LOGIN_RESP, Plain().u32(105).bytes(), 0},
        {"alive without status", AUTH_ALIVE_RESP, {0, 0, 0}, AUTH_PDU_DEC_ALIVE_SHORT},
        {"alive", AUTH_ALIVE_RESP, Plain().u32(123).bytes(), 0},
        {"play auth without status", AUTH_PLAY_AUTH_RESP, {}, AUTH_PDU_DEC_PLAY_AUTH_STATUS_SHORT},
        {"play auth accepted without url", AUTH_PLAY_AUTH_RESP, Plain().u32(0).bytes(),
         AUTH_PDU_DEC_PLAY_AUTH_SHORT},
        {"play auth accepted, 1 byte left", AUTH_PLAY_AUTH_RESP, Plain().u32(0).u8(0).bytes(),
         AUTH_PDU_DEC_PLAY_AUTH_SHORT},
        {"play auth url run past the body", AUTH_PLAY_AUTH_RESP,
         Plain().u32(0).u16(10).zeros(9).bytes(), AUTH_PDU_DEC_PLAY_AUTH_SHORT},
        {"play auth refused, 4 bytes", AUTH_PLAY_AUTH_RESP, Plain().u32(102).bytes(), 0},
        {"play auth refused, 1 byte left", AUTH_PLAY_AUTH_RESP, Plain().u32(102).u8(9).bytes(), 0},
        {"play auth refused, url run past the body", AUTH_PLAY_AUTH_RESP,
         Plain().u32(102).u16(10).zeros(9).bytes(), AUTH_PDU_DEC_PLAY_AUTH_SHORT},
        {"play auth accepted, empty url", AUTH_PLAY_AUTH_RESP, Plain().u32(0).u16(0).bytes(), 0},
        {"play begin without status",
         AUTH_PLAY_BEGIN_RESP,
         {0, 0, 0},
         AUTH_PDU_DEC_PLAY_BEGIN_STATUS_SHORT},
        {"play begin 11 bytes after status", AUTH_PLAY_BEGIN_RESP, Plain().u32(0).zeros(11).bytes(),
         AUTH_PDU_DEC_PLAY_BEGIN_SHORT},
        {"play begin refused", AUTH_PLAY_BEGIN_RESP, Plain().u32(7).bytes(), 0},
        {"play end without status", AUTH_PLAY_END_RESP, {0, 0}, AUTH_PDU_DEC_PLAY_END_SHORT},
        {"play end", AUTH_PLAY_END_RESP, Plain().u32(0).bytes(), 0},
        {"res info without status", AUTH_RES_INFO_RESP, {0, 0, 0}, AUTH_PDU_DEC_RES_INFO_SHORT},
        {"res info without length", AUTH_RES_INFO_RESP, Plain().u32(0).bytes(), 0},
        {"res info refused", AUTH_RES_INFO_RESP, Plain().u32(111).bytes(), 0},
    };
    for (const BodyCase &c : cases) {
        int32_t consumed = 0;
        Bytes wire = seal(c.cmdid, c.plain);
        EXPECT_EQ(c.result, decode(wire, &consumed)) << c.what;
        // Consumption is checked for failures as well as successes. The caller can then go on with
        // the next PDU after a bad body, without having to find its start.
        EXPECT_EQ(static_cast<int32_t>(wire.size()), consumed)
            << c.what << ": a parsed PDU is consumed even when its body fails";
    }
}

TEST_F(AuthPduTest, UndecipherableBodiesFailTheFirstFieldCheck) {
    // A body that cannot be deciphered counts as empty for these commands, so each reports the
    // same result as a missing status. The redirect answer is not in the list because it has a
    // result of its own, tested further below.
    const std::pair<uint32_t, int32_t> cases[] = {
        {AUTH_ALIVE_RESP, AUTH_PDU_DEC_ALIVE_SHORT},
        {AUTH_LOGIN_RESP, AUTH_PDU_DEC_LOGIN_STATUS_SHORT},
        {AUTH_REGISTER_RESP, AUTH_PDU_DEC_REGISTER_STATUS_SHORT},
        {AUTH_PLAY_AUTH_RESP, AUTH_PDU_DEC_PLAY_AUTH_STATUS_SHORT},
        {AUTH_PLAY_BEGIN_RESP, AUTH_PDU_DEC_PLAY_BEGIN_STATUS_SHORT},
        {AUTH_PLAY_END_RESP, AUTH_PDU_DEC_PLAY_END_SHORT},
        {AUTH_RES_INFO_RESP, AUTH_PDU_DEC_RES_INFO_SHORT},
    };
    for (const auto &c : cases) {
        // No body at all, a body that is no whole number of blocks, and a body enciphered
        // under another key (its padding check fails).
        Bytes wrong_key = seal(c.first, 1, 3, Plain().u32(0).bytes());
        // Bytes 8 to 11 hold seqid, big-endian. Changing it from 1 to 3 after sealing moves key
        // byte 0 from 1 + 8 = 9 to 11. Bit 1 is used because DES ignores the parity bit, bit 0.
        wrong_key[11] ^= 0x02;  // the seqid's low byte changes key byte 0
        for (const Bytes &wire : {with_header(14, c.first, 1, 3, {}),
                                  with_header(26, c.first, 1, 3, Bytes(12, 0x42)), wrong_key}) {
            Bytes probe = wire;
            int32_t consumed = 0;
            EXPECT_EQ(c.second, decode(probe, &consumed)) << c.first;
            EXPECT_EQ(static_cast<int32_t>(wire.size()), consumed);
        }
    }
}

TEST_F(AuthPduTest, RegisterAnswerCarriesUidAndSpid) {
    ASSERT_EQ(0, decode(seal(AUTH_REGISTER_RESP,
                             Plain().u32(0).u64(0x8877665544332211ull).u32(42).bytes())));
    EXPECT_EQ(0u, pdu->data.register_resp.status);
    EXPECT_EQ(0x8877665544332211ull, pdu->data.register_resp.uid);
    EXPECT_EQ(42u, pdu->data.register_resp.spid);

    // The same PDU object still held the uid of the accepted answer. Reading 0 after the refusal
    // means that decoding clears the old body first; otherwise the caller would see the uid of the
    // previous answer.
    ASSERT_EQ(0, decode(seal(AUTH_REGISTER_RESP, Plain().u32(109).u64(5).u32(6).bytes())));
    EXPECT_EQ(109u, pdu->data.register_resp.status);
    EXPECT_EQ(0u, pdu->data.register_resp.uid) << "a refusal carries no uid";
}

TEST_F(AuthPduTest, LoginAnswerCarriesSessionUrlsAndAddress) {
    Bytes wire = seal(AUTH_LOGIN_RESP, Plain()
                                           .u32(0)
                                           .u64(0xabcdef0123456789ull)
                                           .u16(21)
                                           .text("http://epg.example/p")
                                           .u8('x')
                                           .u16(4)
                                           .text("ad:1")
                                           .addr("203.0.113.9")
                                           .u16(40000)
                                           .u32(3)
                                           .u32(1500)
                                           .bytes());
    ASSERT_EQ(0, decode(wire));
    const LoginResp &r = pdu->data.login_resp;
    // The sid has its top bit set and the port, 40000, is above 32767, so a signed conversion on
    // the way would alter either one.
    EXPECT_EQ(0xabcdef0123456789ull, r.sid);
    EXPECT_EQ(21, r.epg_url_len);
    EXPECT_STREQ("http://epg.example/px", r.epg_url);
    EXPECT_EQ(4, r.ad_url_len);
    EXPECT_STREQ("ad:1", r.ad_url);
    EXPECT_EQ(inet_addr("203.0.113.9"), r.nat_ip);
    EXPECT_EQ(40000, r.nat_port);
    EXPECT_EQ(3u, r.spid);
    EXPECT_EQ(1500u, r.balance);
}

TEST_F(AuthPduTest, LoginRefusalWithStatus105ReadsNoSid) {
    // The body is long enough to hold a sid of 99, yet the decoder must stop at the status. A
    // non-zero status decides, not the number of bytes that follow.
    ASSERT_EQ(0, decode(seal(AUTH_LOGIN_RESP, Plain().u32(105).u64(99).zeros(30).bytes())));
    EXPECT_EQ(105u, pdu->data.login_resp.status);
    EXPECT_EQ(0u, pdu->data.login_resp.sid);
}

TEST_F(AuthPduTest, UrlRunsLongerThanTheirFieldAreStoredBounded) {
    std::string epg(1100, 'e');
    ASSERT_EQ(0, decode(seal(AUTH_LOGIN_RESP, Plain()
                                                  .u32(0)
                                                  .u64(1)
                                                  .u16(1100)
                                                  .text(epg)
                                                  .u16(2)
                                                  .text("ad")
                                                  .addr("203.0.113.9")
                                                  .u16(1)
                                                  .u32(2)
                                                  .u32(3)
                                                  .bytes())));
    const LoginResp &r = pdu->data.login_resp;
    EXPECT_EQ(1100, r.epg_url_len) << "kept as received, so the session can refuse it";
    // Compares exactly the capacity of the field, 1024 characters, and so does not depend on where
    // a terminator might be.
    EXPECT_EQ(std::string(1024, 'e'), std::string(r.epg_url, AUTH_PDU_URL_MAX));
    // The whole run was consumed: the fields after it are in place.
    EXPECT_EQ(2, r.ad_url_len);
    EXPECT_STREQ("ad", r.ad_url);
    EXPECT_EQ(3u, r.balance);

    std::string url(1300, 'u');
    ASSERT_EQ(0, decode(seal(AUTH_PLAY_AUTH_RESP, Plain().u32(0).u16(1300).text(url).bytes())));
    // The same rule for the play URL: the length keeps the received 1300 while only 1024 bytes are
    // stored. Anyone reading the URL must bound the length by the capacity first.
    EXPECT_EQ(1300, pdu->data.playauth_resp.return_url_len);
    EXPECT_EQ(std::string(1024, 'u'),
              std::string(pdu->data.playauth_resp.return_url, AUTH_PDU_URL_MAX));
}

TEST_F(AuthPduTest, PlayAuthAnswerCarriesItsUrl) {
    ASSERT_EQ(0, decode(seal(AUTH_PLAY_AUTH_RESP,
                             Plain().u32(0).u16(18).text("rtsp://v.example/1").bytes())));
    EXPECT_EQ(18, pdu->data.playauth_resp.return_url_len);
    EXPECT_STREQ("rtsp://v.example/1", pdu->data.playauth_resp.return_url);

    // A refusal may name a URL too.
    ASSERT_EQ(0, decode(seal(AUTH_PLAY_AUTH_RESP, Plain().u32(102).u16(6).text("http:/").bytes())));
    EXPECT_EQ(102u, pdu->data.playauth_resp.status);
    EXPECT_STREQ("http:/", pdu->data.playauth_resp.return_url);

    ASSERT_EQ(0, decode(seal(AUTH_PLAY_AUTH_RESP, Plain().u32(102).bytes())));
    EXPECT_EQ(102u, pdu->data.playauth_resp.status);
    // The two previous answers both carried a URL, so the length of 0 also shows that nothing is
    // left over from them.
    EXPECT_EQ(0, pdu->data.playauth_resp.return_url_len);
}

TEST_F(AuthPduTest, PlayBeginAnswerKeepsTheWholeBody) {
    Bytes body = Plain().u32(0).u32(1357665951).addr("203.0.113.5").u32(77).text("tail").bytes();
    ASSERT_EQ(0, decode(seal(AUTH_PLAY_BEGIN_RESP, body)));
    const PlayBeginResp &r = pdu->data.playbgn_resp;
    // The copy includes the status and the bytes after the known fields: 4 + 4 + 4 + 4 + 4 = 20.
    // The parsed fields are thus a second view of data that is also kept raw.
    EXPECT_EQ(body.size(), r.resp_data_len);
    EXPECT_EQ(body, Bytes(r.resp_data, r.resp_data + r.resp_data_len));
    EXPECT_EQ(1357665951u, r.server_time);
    EXPECT_EQ(inet_addr("203.0.113.5"), r.nat_ip);
    EXPECT_EQ(77u, r.db_key);

    // A refusal is still handed on whole, and a short accepted body still copied.
    ASSERT_EQ(0, decode(seal(AUTH_PLAY_BEGIN_RESP, Plain().u32(9).bytes())));
    EXPECT_EQ(4u, pdu->data.playbgn_resp.resp_data_len);
    EXPECT_EQ(0u, pdu->data.playbgn_resp.server_time);
    Bytes short_ok = Plain().u32(0).zeros(5).bytes();
    // The status announces success but only 5 of the 12 bytes after it are present. The call
    // fails, yet all 9 bytes have been copied, so the copy must come before the length check.
    EXPECT_EQ(AUTH_PDU_DEC_PLAY_BEGIN_SHORT, decode(seal(AUTH_PLAY_BEGIN_RESP, short_ok)));
    EXPECT_EQ(9u, pdu->data.playbgn_resp.resp_data_len);
}

TEST_F(AuthPduTest, ResourceAnswerStoresTheBytesThatCame) {
    ASSERT_EQ(0,
              decode(seal(AUTH_RES_INFO_RESP, Plain().u32(0).u32(10).text("<r>ok</r>!").bytes())));
    const ResInfoResp &r = pdu->data.resinfo_resp;
    EXPECT_EQ(10u, r.return_res_info_len);
    EXPECT_STREQ("<r>ok</r>!", reinterpret_cast<const char *>(r.return_res_info));

    // Fewer bytes than announced: the length says what is there, never beyond it.
    ASSERT_EQ(0, decode(seal(AUTH_RES_INFO_RESP, Plain().u32(0).u32(100000).text("abc").bytes())));
    EXPECT_EQ(3u, pdu->data.resinfo_resp.return_res_info_len);
    EXPECT_STREQ("abc", reinterpret_cast<const char *>(pdu->data.resinfo_resp.return_res_info));

    // More bytes than announced: the extra ones stay out.
    ASSERT_EQ(0, decode(seal(AUTH_RES_INFO_RESP, Plain().u32(0).u32(2).text("abcd").bytes())));
    EXPECT_EQ(2u, pdu->data.resinfo_resp.return_res_info_len);
    EXPECT_STREQ("ab", reinterpret_cast<const char *>(pdu->data.resinfo_resp.return_res_info));
}

// ---- Redirect ----------------------------------------------------------------------------

Plain &server(Plain &p, const char *ip, uint16_t udp, uint16_t tcp, uint16_t http) {
    // One server entry takes 4 + 2 + 2 + 2 = 10 bytes, in the order address, UDP, TCP, HTTP port.
    // The redirect tests count on this size.
    return p.addr(ip).u16(udp).u16(tcp).u16(http);
}

TEST_F(AuthPduTest, RedirectReplacesTheEdgeListSkippingEntryServers) {
    old_edges(5);
    Plain p;
    p.u32(0).u32(4);
    server(p, "198.51.100.20", 3539, 3540, 8081);
    server(p, "198.51.100.1", 1, 3538, 2);        // entry server 0: skipped
    server(p, "198.51.100.2", 3539, 3541, 8081);  // entry 1's address, another port: kept
    server(p, "203.0.113.200", 0, 65535, 0);
    ASSERT_EQ(0, decode(seal(AUTH_REDIRECT_RESP, p.bytes())));
    // server_count remains the number the answer announced, while edge_count is the number kept
    // after the entry servers were dropped. Only edge_count may be used as the bound of edge_node.
    EXPECT_EQ(4u, pdu->data.redirect_resp.server_count);
    ASSERT_EQ(3, mgmt->edge_count);
    ASSERT_NE(nullptr, mgmt->edge_node);
    const AuthNode &a = mgmt->edge_node[0];
    // Edge nodes are marked with type 2, where the fixture's entry nodes have type 1. The name is
    // the dotted form of the address, as the answer contains no name.
    EXPECT_EQ(2, a.type);
    EXPECT_STREQ("198.51.100.20", a.name);
    EXPECT_EQ(inet_addr("198.51.100.20"), a.ip);
    EXPECT_EQ(3539, a.udp_port);
    EXPECT_EQ(3540, a.tcp_port);
    EXPECT_EQ(8081, a.http_port);
    EXPECT_EQ(0u, a.devid);
    EXPECT_EQ(nullptr, a.pdev);
    EXPECT_STREQ("198.51.100.2", mgmt->edge_node[1].name);
    EXPECT_EQ(3541, mgmt->edge_node[1].tcp_port);
    EXPECT_STREQ("203.0.113.200", mgmt->edge_node[2].name);
    EXPECT_EQ(65535, mgmt->edge_node[2].tcp_port);
}

TEST_F(AuthPduTest, RedirectRefusalLeavesTheEdgeListAlone) {
    old_edges(2);
    AuthNode *before = mgmt->edge_node;
    // Status 256 has a zero low byte, so it would look like success if it were cut to 8 bits. The
    // count of 1 without any server bytes must not be looked at either.
    ASSERT_EQ(0, decode(seal(AUTH_REDIRECT_RESP, Plain().u32(256).u32(1).bytes())));
    EXPECT_EQ(256u, pdu->data.redirect_resp.status);
    // The pointer itself must be unchanged, not just the contents: the old list is neither freed
    // nor copied.
    EXPECT_EQ(before, mgmt->edge_node);
    EXPECT_EQ(2, mgmt->edge_count);
    EXPECT_STREQ("old1", mgmt->edge_node[1].name);
}

TEST_F(AuthPduTest, RedirectServerCountMustBeOneToSixtyThree) {
    old_edges(1);
    for (uint32_t count : {0u, 64u, 65u, 0xffffffffu}) {
        Plain p;
        p.u32(0).u32(count);
        // 64 entries of 10 bytes follow in each case, so a count of 64 has all its bytes and can
        // fail only because of the range. 0xffffffff guards against a multiplication by 10 that
        // wraps.
        for (int i = 0; i < 64; ++i) {
            server(p, "198.51.100.30", 1, 2, 3);  // 640 bytes follow
        }
        EXPECT_EQ(AUTH_PDU_DEC_REDIRECT_COUNT, decode(seal(AUTH_REDIRECT_RESP, p.bytes())))
            << count;
        EXPECT_EQ(1, mgmt->edge_count) << "the list is untouched";
    }
    Plain p;
    p.u32(0).u32(63);
    for (int i = 0; i < 63; ++i) {
        // All 63 servers have the same address and differ in the TCP port. The decoder keeps
        // repeated addresses, and the port of the last entry, 62, shows that order and position
        // are preserved.
        server(p, "198.51.100.30", 1, static_cast<uint16_t>(i), 3);
    }
    ASSERT_EQ(0, decode(seal(AUTH_REDIRECT_RESP, p.bytes())));
    EXPECT_EQ(63, mgmt->edge_count);
    EXPECT_EQ(62, mgmt->edge_node[62].tcp_port);
}

TEST_F(AuthPduTest, RedirectWithTooFewServerBytesFails) {
    old_edges(1);
    Plain p;
    p.u32(0).u32(2);
    // Two servers need 20 bytes and 19 are present. The old list must survive, so the size has to
    // be checked before the list is replaced.
    server(p, "198.51.100.30", 1, 2, 3).zeros(9);
    EXPECT_EQ(AUTH_PDU_DEC_REDIRECT_SERVERS_SHORT, decode(seal(AUTH_REDIRECT_RESP, p.bytes())));
    EXPECT_EQ(1, mgmt->edge_count);
}

TEST_F(AuthPduTest, RedirectNamingOnlyEntryServersLeavesNoEdgeList) {
    old_edges(3);
    Plain p;
    p.u32(0).u32(2);
    server(p, "198.51.100.2", 9, 3538, 9);
    server(p, "198.51.100.1", 9, 3538, 9);
    EXPECT_EQ(AUTH_PDU_DEC_REDIRECT_NO_EDGE, decode(seal(AUTH_REDIRECT_RESP, p.bytes())));
    // Unlike the failures above, this one does remove the old list. Pointer and count are cleared
    // together, so nobody can walk a freed list and TearDown does not free it twice.
    EXPECT_EQ(nullptr, mgmt->edge_node);
    EXPECT_EQ(0, mgmt->edge_count);
}

TEST_F(AuthPduTest, UndecipherableRedirectIsReportedAndLogged) {
    old_edges(1);
    // The first PDU has no body at all. The second has two whole blocks, so its length is
    // acceptable and it fails only when it is deciphered.
    for (const Bytes &wire : {with_header(14, AUTH_REDIRECT_RESP, 1, 3, {}),
                              with_header(30, AUTH_REDIRECT_RESP, 1, 3, Bytes(16, 0x42))}) {
        testing::internal::CaptureStdout();
        int32_t consumed = 0;
        EXPECT_EQ(AUTH_PDU_DEC_DECRYPT, decode(wire, &consumed));
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(static_cast<int32_t>(wire.size()), consumed);
        EXPECT_NE(std::string::npos, out.find(" DEBUG ")) << out;
        EXPECT_NE(std::string::npos, out.find("\n\r AUTH_REDIRECT_RESP decry error!\r\n")) << out;
        EXPECT_EQ(1, mgmt->edge_count);
    }
}

// The text of every cached line, oldest first.
std::vector<std::string> cached_lines(LogCache *cache) {
    std::vector<std::string> lines;
    // The id acts as a cursor: each lookup asks from the id after the line just read, until null
    // marks the end. The text is copied into a string, so the result outlives the cache.
    for (uint32_t next = 0;;) {
        BUFINFO *info = logcache_get_buf_with_data(cache, next);
        if (info == nullptr) {
            return lines;
        }
        lines.emplace_back(info->buf);
        next = info->id + 1;
    }
}

TEST_F(AuthPduTest, RefusalsAndDecipherFailuresReachTheLogCacheToo) {
    // The server address is set before the cache is created from the same record. From then on,
    // messages for this record are expected in the cache as well as on standard output.
    snprintf(mgmt->log_server, sizeof(mgmt->log_server), "127.0.0.1");
    mgmt->logcache = logcache_init(mgmt.get());
    ASSERT_NE(nullptr, mgmt->logcache);
    testing::internal::CaptureStdout();
    EXPECT_EQ(AUTH_PDU_DEC_DECRYPT, decode(with_header(14, AUTH_REDIRECT_RESP, 1, 3, {})));
    header(AUTH_ALIVE_REQ);
    // The alive request adds 12 bytes of fixed fields to the 2000 of payload, which gives the 2012
    // in the message.
    Bytes big(2000);
    pdu->data.alive_req = {1, 1, 2000, big.data()};
    int32_t ret = 0;
    encode(&ret);
    EXPECT_EQ(AUTH_PDU_ENC_TOO_LONG, ret);
    std::string out = testing::internal::GetCapturedStdout();
    std::vector<std::string> lines = cached_lines(mgmt->logcache);
    // The cache is cleaned and the pointer cleared before the first ASSERT that follows, because a
    // failing ASSERT leaves the function and would skip the cleanup. The lines were copied
    // beforehand.
    logcache_clean(mgmt->logcache);
    mgmt->logcache = nullptr;
    ASSERT_EQ(2u, lines.size()) << out;
    EXPECT_NE(std::string::npos, lines[0].find("AUTH_REDIRECT_RESP decry error!")) << lines[0];
    EXPECT_NE(std::string::npos, lines[1].find("body length(2012) above 1455.")) << lines[1];
    EXPECT_NE(std::string::npos, out.find("body length(2012) above 1455.")) << out;
}

// ---- Hostile input -----------------------------------------------------------------------

// Full answers of every kind; every prefix and random bodies must give a listed result.
struct Sweep {
    // allowed lists the results that a well-framed PDU of this command may give for any plaintext.
    // The framing results are not among them, since seal always produces a complete PDU with a
    // valid length.
    uint32_t cmdid;
    Bytes full;
    std::set<int32_t> allowed;
};

std::vector<Sweep> answer_sweeps() {
    Plain redirect;
    redirect.u32(0).u32(3);
    server(redirect, "198.51.100.40", 1, 2, 3);
    // The middle server is entry server 0 of the fixture, so the full answer and its prefixes also
    // pass through the branch that skips an entry server.
    server(redirect, "198.51.100.1", 1, 3538, 3);
    server(redirect, "198.51.100.41", 1, 2, 3);
    return {
        {AUTH_REDIRECT_RESP, redirect.bytes(), {0, -8, -9, -10, -22, -100, -101}},
        {AUTH_REGISTER_RESP, Plain().u32(0).u64(1).u32(2).bytes(), {0, -11, -12}},
        {AUTH_LOGIN_RESP,
         Plain()
             .u32(0)
             .u64(1)
             .u16(30)
             .text(std::string(30, 'e'))
             .u16(20)
             .text(std::string(20, 'a'))
             .addr("203.0.113.1")
             .u16(1)
             .u32(2)
             .u32(3)
             .bytes(),
         {0, -13, -14}},
        {AUTH_ALIVE_RESP, Plain().u32(0).bytes(), {0, -15}},
        {AUTH_PLAY_AUTH_RESP,
         Plain().u32(0).u16(40).text(std::string(40, 'u')).bytes(),
         {0, -16, -17}},
        {AUTH_PLAY_BEGIN_RESP, Plain().u32(0).u32(1).u32(2).u32(3).bytes(), {0, -18, -19}},
        {AUTH_PLAY_END_RESP, Plain().u32(0).bytes(), {0, -20}},
        {AUTH_RES_INFO_RESP, Plain().u32(0).u32(50).text(std::string(50, 'r')).bytes(), {0, -7}},
    };
}

TEST_F(AuthPduTest, TruncatedAndRandomAnswersNeverOverrun) {
    // A fixed seed gives the same sequence on each run, so a failing body can be reproduced.
    std::mt19937 rng(20130108);
    for (const Sweep &s : answer_sweeps()) {
        // Every cut is tried, from an empty body to the full one. The prefix is enciphered after
        // the cut, so it deciphers correctly and the decoder meets a body that ends in the middle
        // of a field.
        for (size_t n = 0; n <= s.full.size(); ++n) {
            int32_t r = decode(seal(s.cmdid, Bytes(s.full.begin(), s.full.begin() + n)));
            EXPECT_TRUE(s.allowed.count(r)) << s.cmdid << " prefix " << n << " gave " << r;
            if (s.cmdid == AUTH_LOGIN_RESP && r == 0 && pdu->data.login_resp.status == 0) {
                // An accepted login must not report a URL longer than the plaintext it came from.
                EXPECT_LE(pdu->data.login_resp.epg_url_len, n);
            }
        }
        EXPECT_EQ(0, decode(seal(s.cmdid, s.full))) << s.cmdid;
        for (int i = 0; i < 300; ++i) {
            // Sizes run from 0 to 1455, the longest plaintext that fits in a PDU.
            Bytes body(rng() % 1456);
            for (uint8_t &b : body) {
                b = static_cast<uint8_t>(rng());
            }
            if (i % 2 == 0 && body.size() >= 4) {
                // A random status is almost always non-zero and would end the parse at once.
                // Zeroing the first four bytes in half of the runs lets random lengths and counts
                // reach the checks behind it.
                memset(body.data(), 0, 4);  // status 0 reaches the deeper fields
            }
            int32_t r = decode(seal(s.cmdid, body));
            EXPECT_TRUE(s.allowed.count(r)) << s.cmdid << " random body gave " << r;
            if (s.cmdid == AUTH_RES_INFO_RESP && r == 0) {
                EXPECT_LE(pdu->data.resinfo_resp.return_res_info_len, body.size());
            }
        }
    }
}

TEST_F(AuthPduTest, RandomFramesAreConsumedWholeOrNotAtAll) {
    std::mt19937 rng(7);
    for (int i = 0; i < 2000; ++i) {
        // These frames are not sealed, so the random bytes act as ciphertext. Sizes go up to 1599,
        // beyond the largest accepted PDU, and down to 0.
        Bytes wire(rng() % 1600);
        for (uint8_t &b : wire) {
            b = static_cast<uint8_t>(rng());
        }
        uint32_t length = 0;
        // Every fourth frame gets a random 32-bit length, nearly always out of range. The rest get
        // a value from 0 to the frame size plus 19, which covers lengths below the header,
        // complete PDUs with bytes left over, and PDUs that are not yet complete.
        if (wire.size() >= 4) {
            // Mostly plausible lengths, so that bodies get parsed.
            length = i % 4 == 0 ? static_cast<uint32_t>(rng())
                                : static_cast<uint32_t>(rng() % (wire.size() + 20));
            ByteIter it;
            iter_set_text(&it, wire.data(), 4);
            iter_set_uint32BE(&it, length);
        }
        if (wire.size() >= 8) {
            // The command is overwritten because a random one would almost never be known. 77
            // stays in the list to keep the unknown-command path in play.
            static const uint32_t cmds[] = {2, 14, 24, 28, 30, 32, 34, 101, 77};
            ByteIter it;
            iter_set_text(&it, wire.data() + 4, 4);
            iter_set_uint32BE(&it, cmds[rng() % 9]);
        }
        int32_t consumed = -1;
        int32_t r = decode(wire, &consumed);
        // These three results leave the frame as it was. Under any other result exactly the
        // announced length must be gone, so the next PDU in a stream starts at the right byte.
        if (r == -4 || r == -5 || r == -6) {
            EXPECT_EQ(0, consumed) << r;
        } else {
            EXPECT_EQ(static_cast<int32_t>(length), consumed) << r;
        }
        EXPECT_GE(r, -101);
    }
}

// ---- The operator's side: requests decoded, answers encoded -------------------------------

class AuthPduOperatorTest : public AuthPduTest {
  protected:
    // Decodes one request from a frame holding wire into pdu, deciphering into body_.
    int32_t decode_req(const Bytes &wire, int32_t *consumed = nullptr) {
        // The frame is deleted on return, while body_ stays. Pointers that the decoder places in
        // the request have to lead into body_, and they remain valid only until the next
        // decode_req overwrites it.
        Frame f(wire);
        int32_t r =
            auth_pdu_decode_req(pdu.get(), f.f, body_.data(), static_cast<int32_t>(body_.size()));
        if (consumed != nullptr) {
            *consumed = static_cast<int32_t>(wire.size()) - f.len();
        }
        return r;
    }
    bool in_body(const uint8_t *p) const {
        return p >= body_.data() && p < body_.data() + body_.size();
    }
    // Sized to the largest PDU, the smallest buffer auth_pdu_decode_req accepts. It has to outlive
    // every use of the pointers in a decoded request.
    Bytes body_ = Bytes(AUTH_PDU_MAX);
};

TEST_F(AuthPduOperatorTest, RegisterRequestDecodes) {
    Bytes wire = seal(AUTH_REGISTER_REQ, 31, 3,
                      Plain()
                          .run(pattern(20))
                          .u32(999)
                          .u16(2)
                          .text("pu")
                          .u16(3)
                          .text("phd")
                          .run(kMacField)
                          .addr("198.51.100.7")
                          .u32(11)
                          .u32(1357665951)
                          .bytes());
    // Unlike the box's own register test, this request fills both partner strings, so the second
    // length is read from a place that depends on the first.
    ASSERT_EQ(0, decode_req(wire));
    const RegisterReq &r = pdu->data.register_req;
    EXPECT_EQ(31u, pdu->seqid);
    EXPECT_EQ(pattern(20), Bytes(r.hid, r.hid + 20));
    EXPECT_EQ(999u, r.oemid);
    EXPECT_EQ(2, r.partner_uid_len);
    EXPECT_EQ(0, memcmp(r.partner_uid, "pu", 2));
    EXPECT_EQ(3, r.partner_hid_len);
    EXPECT_EQ(0, memcmp(r.partner_hid, "phd", 3));
    EXPECT_EQ(auth_pdu_mac_value(kMac), r.mac);
    EXPECT_EQ(inet_addr("198.51.100.7"), r.local_ip);
    EXPECT_EQ(11u, r.client_ver);
    EXPECT_EQ(1357665951u, r.build_time);
}

TEST_F(AuthPduOperatorTest, LoginRequestPointsAtItsSignatureAndCertificate) {
    Bytes wire = seal(AUTH_LOGIN_REQ, login_fields().u16(2).text("sg").u16(3).text("crt").bytes());
    ASSERT_EQ(0, decode_req(wire));
    const LoginReq &r = pdu->data.login_req;
    EXPECT_EQ(0x0102030405060708ull, r.uid);
    EXPECT_EQ(1234u, r.oemid);
    EXPECT_EQ(0, r.partner_uid_len);
    EXPECT_EQ(5, r.partner_hid_len);
    EXPECT_EQ(4, r.term_type);
    EXPECT_EQ(auth_pdu_mac_value(kMac), r.mac);
    EXPECT_EQ(1u, r.vendorid);
    EXPECT_EQ(2u, r.spid);
    ASSERT_EQ(2, r.siglen);
    // Signature and certificate are not copied into the request. Both must point into the caller's
    // buffer and are bounded by their lengths, with no terminator behind them.
    ASSERT_TRUE(in_body(r.signature));
    EXPECT_EQ(0, memcmp(r.signature, "sg", 2));
    ASSERT_EQ(3, r.certlen);
    ASSERT_TRUE(in_body(r.certificate));
    EXPECT_EQ(0, memcmp(r.certificate, "crt", 3));

    ASSERT_EQ(0, decode_req(seal(AUTH_LOGIN_REQ, login_fields().u16(0).u16(0).bytes())));
    // A length of 0 gives a null pointer, not an address inside the buffer, so absence can be
    // tested by pointer or by length.
    EXPECT_EQ(nullptr, pdu->data.login_req.signature);
    EXPECT_EQ(nullptr, pdu->data.login_req.certificate);
}

TEST_F(AuthPduOperatorTest, StatisticsAndPlayRequestsDecode) {
    ASSERT_EQ(0, decode_req(seal(AUTH_ALIVE_REQ, Plain().u64(5).u32(1).text("stats").bytes())));
    EXPECT_EQ(5u, pdu->data.alive_req.sid);
    EXPECT_EQ(1u, pdu->data.alive_req.play_status);
    // The alive request has no payload length on the wire, so req_len is what remains: 17
    // plaintext bytes less 12 make 5. With nothing left, as in the next request, the length is 0
    // and the pointer null.
    ASSERT_EQ(5u, pdu->data.alive_req.req_len);
    EXPECT_EQ(0, memcmp(pdu->data.alive_req.req_data, "stats", 5));

    ASSERT_EQ(0, decode_req(seal(AUTH_ALIVE_REQ, Plain().u64(6).u32(0).bytes())));
    EXPECT_EQ(0u, pdu->data.alive_req.req_len);
    EXPECT_EQ(nullptr, pdu->data.alive_req.req_data);

    ASSERT_EQ(0, decode_req(seal(AUTH_PLAY_BEGIN_REQ, Plain().u64(7).text("begin").bytes())));
    EXPECT_EQ(7u, pdu->data.playbgn_req.sid);
    ASSERT_EQ(5u, pdu->data.playbgn_req.req_len);
    EXPECT_EQ(0, memcmp(pdu->data.playbgn_req.req_data, "begin", 5));

    ASSERT_EQ(0, decode_req(seal(AUTH_PLAY_END_REQ, Plain().u64(8).text("end").bytes())));
    EXPECT_EQ(8u, pdu->data.playend_req.sid);
    ASSERT_EQ(3u, pdu->data.playend_req.req_len);
    EXPECT_EQ(0, memcmp(pdu->data.playend_req.req_data, "end", 3));

    ASSERT_EQ(0, decode_req(seal(AUTH_RES_INFO_REQ, Plain().u64(9).u32(4).text("q=12").bytes())));
    EXPECT_EQ(9u, pdu->data.resinfo_req.sid);
    // Here the length is read from the body, in contrast to the alive, begin and end requests,
    // whose payload is the rest of the body.
    ASSERT_EQ(4u, pdu->data.resinfo_req.req_len);
    EXPECT_EQ(0, memcmp(pdu->data.resinfo_req.req_data, "q=12", 4));

    ASSERT_EQ(0, decode_req(seal(AUTH_PLAY_AUTH_REQ, Plain()
                                                         .u64(10)
                                                         .run(pattern(20))
                                                         .u32(1)
                                                         .u32(2)
                                                         .text(std::string(32, 'f'))
                                                         .u32(3)
                                                         .u32(4)
                                                         .u16(2)
                                                         .text("ex")
                                                         .bytes())));
    const PlayAuthReq &p = pdu->data.playauth_req;
    EXPECT_EQ(10u, p.sid);
    EXPECT_EQ(1u, p.media_id);
    EXPECT_EQ(2u, p.series_id);
    // All 32 characters are used, so the string comparison holds only if the decoder's field has
    // room for a terminator after them.
    EXPECT_STREQ(std::string(32, 'f').c_str(), p.file_id);
    EXPECT_EQ(3u, p.product_id);
    EXPECT_EQ(4u, p.play_type);
    EXPECT_EQ(2, p.ext_data_len);
    EXPECT_EQ(0, memcmp(p.ext_data, "ex", 2));
}

TEST_F(AuthPduOperatorTest, MalformedRequestsAreRefused) {
    // The first row and the one with 1025 extension bytes do contain all the bytes they announce;
    // they fail because the length exceeds the field. The cut rows miss by little: 7 of 8 MAC
    // bytes, 8 of 9 signature bytes, 4 of 5 resource bytes. An answer command is unknown on this
    // side.
    const BodyCase cases[] = {
        {"register partner uid 65", AUTH_REGISTER_REQ,
         Plain().run(pattern(20)).u32(1).u16(65).zeros(200).bytes(), AUTH_PDU_DEC_REQ_BODY},
        {"register cut in its mac", AUTH_REGISTER_REQ,
         Plain().run(pattern(20)).u32(1).u16(0).u16(0).zeros(7).bytes(), AUTH_PDU_DEC_REQ_BODY},
        {"login signature past the body", AUTH_LOGIN_REQ, login_fields().u16(9).zeros(8).bytes(),
         AUTH_PDU_DEC_REQ_BODY},
        {"login without certlen", AUTH_LOGIN_REQ, login_fields().u16(0).bytes(),
         AUTH_PDU_DEC_REQ_BODY},
        {"alive without play status", AUTH_ALIVE_REQ, Plain().u64(1).bytes(),
         AUTH_PDU_DEC_REQ_BODY},
        {"play auth ext data 1025", AUTH_PLAY_AUTH_REQ,
         Plain().zeros(76).u16(1025).zeros(1100).bytes(), AUTH_PDU_DEC_REQ_BODY},
        {"play begin without sid", AUTH_PLAY_BEGIN_REQ, Bytes(7, 0), AUTH_PDU_DEC_REQ_BODY},
        {"res info run past the body", AUTH_RES_INFO_REQ, Plain().u64(1).u32(5).zeros(4).bytes(),
         AUTH_PDU_DEC_REQ_BODY},
        {"an answer command", AUTH_ALIVE_RESP, Plain().u32(0).bytes(), AUTH_PDU_DEC_UNKNOWN_CMD},
    };
    for (const BodyCase &c : cases) {
        int32_t consumed = 0;
        Bytes wire = seal(c.cmdid, c.plain);
        EXPECT_EQ(c.result, decode_req(wire, &consumed)) << c.what;
        EXPECT_EQ(static_cast<int32_t>(wire.size()), consumed) << c.what;
    }
    // An operator-side body that cannot be deciphered has one common result for requests, whereas
    // most answers report a missing first field.
    EXPECT_EQ(AUTH_PDU_DEC_DECRYPT, decode_req(with_header(14, AUTH_ALIVE_REQ, 1, 3, {})));
    Bytes alive = seal(AUTH_ALIVE_REQ, Bytes(12, 0));
    int32_t consumed = -1;
    EXPECT_EQ(AUTH_PDU_DEC_INCOMPLETE,
              decode_req(Bytes(alive.begin(), alive.end() - 1), &consumed));
    EXPECT_EQ(0, consumed);

    Frame f(seal(AUTH_ALIVE_REQ, Bytes(12, 0)));
    EXPECT_EQ(-1, auth_pdu_decode_req(nullptr, f.f, body_.data(), AUTH_PDU_MAX));
    EXPECT_EQ(-2, auth_pdu_decode_req(pdu.get(), f.f, nullptr, AUTH_PDU_MAX));
    // One byte less than the largest PDU is refused even though this request would fit. The demand
    // does not depend on the PDU at hand.
    EXPECT_EQ(-2, auth_pdu_decode_req(pdu.get(), f.f, body_.data(), AUTH_PDU_MAX - 1));
    EXPECT_EQ(-3, auth_pdu_decode_req(pdu.get(), nullptr, body_.data(), AUTH_PDU_MAX));
    // The frame still holds 14 + 16 bytes after the four refusals, so the successful call below
    // can use the same frame.
    EXPECT_EQ(30, f.len());
    AuthPdu bare{};
    EXPECT_EQ(0, auth_pdu_decode_req(&bare, f.f, body_.data(), AUTH_PDU_MAX))
        << "requests need no mgmt record";
}

TEST_F(AuthPduOperatorTest, EveryRequestTheBoxEncodesDecodesBack) {
    Bytes stats = pattern(33);
    Bytes sig = pattern(4, 0x70);
    header(AUTH_LOGIN_REQ, 0x77);
    fill_login(pdu->data.login_req);
    pdu->data.login_req.siglen = 4;
    pdu->data.login_req.signature = sig.data();
    Bytes wire = encode();
    // pdu is both source and destination: encode has finished and returned its bytes before
    // decoding overwrites the fields. The payload lives in separate vectors, which is why the
    // checks can compare against them afterwards.
    ASSERT_EQ(0, decode_req(wire));
    EXPECT_EQ(0x77u, pdu->seqid);
    EXPECT_EQ(wire.size(), pdu->length);
    EXPECT_EQ(0x0102030405060708ull, pdu->data.login_req.uid);
    EXPECT_EQ(0, memcmp(pdu->data.login_req.partner_hid, "HID-9", 5));
    ASSERT_EQ(4, pdu->data.login_req.siglen);
    EXPECT_EQ(sig, Bytes(pdu->data.login_req.signature, pdu->data.login_req.signature + 4));

    header(AUTH_RES_INFO_REQ);
    pdu->data.resinfo_req = {3, 33, stats.data()};
    ASSERT_EQ(0, decode_req(encode()));
    ASSERT_EQ(33u, pdu->data.resinfo_req.req_len);
    EXPECT_EQ(stats, Bytes(pdu->data.resinfo_req.req_data, pdu->data.resinfo_req.req_data + 33));

    header(AUTH_PLAY_AUTH_REQ);
    snprintf(pdu->data.playauth_req.file_id, sizeof(pdu->data.playauth_req.file_id), "%s",
             std::string(32, 'z').c_str());
    // The extension is filled to its full capacity, and checking its last byte shows that no end
    // is cut off in either direction.
    pdu->data.playauth_req.ext_data_len = 1024;
    memset(pdu->data.playauth_req.ext_data, 'x', 1024);
    ASSERT_EQ(0, decode_req(encode()));
    EXPECT_EQ(std::string(32, 'z'), pdu->data.playauth_req.file_id);
    EXPECT_EQ(1024, pdu->data.playauth_req.ext_data_len);
    EXPECT_EQ('x', pdu->data.playauth_req.ext_data[1023]);
}

struct AnswerCase {
    const char *what;
    // fill runs on a zeroed PDU and must set the command itself. Fields it leaves out are zero, so
    // an answer counts as accepted unless it sets a status.
    std::function<void(AuthPdu *)> fill;
    Bytes plain;                                 // as the protocol tables give it
    std::function<void(const AuthPdu *)> check;  // after auth_pdu_decode of the encoded form
};

TEST_F(AuthPduOperatorTest, AnswersEncodeToTheWireFormAndDecodeBack) {
    std::array<AuthNode, 2> edges{};
    edges[0].ip = inet_addr("198.51.100.50");
    edges[0].udp_port = 1;
    edges[0].tcp_port = 2;
    edges[0].http_port = 3;
    edges[1].ip = inet_addr("198.51.100.51");
    edges[1].udp_port = 4;
    edges[1].tcp_port = 5;
    edges[1].http_port = 6;
    // The operator's edge list sits in a record of its own, with nodes in a local array. The
    // encoder only reads it. It must not become the target of a decode, which replaces the list
    // and expects tracked memory.
    auto server_side = std::make_unique<AuthMgmt>();
    server_side->edge_node = edges.data();
    server_side->edge_count = 2;
    Plain redirect;
    redirect.u32(0).u32(2);
    server(redirect, "198.51.100.50", 1, 2, 3);
    server(redirect, "198.51.100.51", 4, 5, 6);

    // The refused register, login and play begin answers set further fields on purpose. Their
    // expected plaintext is the 4-byte status alone, so the encoder must leave those fields out.
    const AnswerCase cases[] = {
        {"redirect",
         [&](AuthPdu *p) {
             p->cmdid = AUTH_REDIRECT_RESP;
             p->mgmt = server_side.get();
             p->data.redirect_resp.server_count = 2;
         },
         redirect.bytes(),
         [&](const AuthPdu *p) {
             EXPECT_EQ(2u, p->data.redirect_resp.server_count);
             ASSERT_EQ(2, mgmt->edge_count);
             EXPECT_STREQ("198.51.100.51", mgmt->edge_node[1].name);
             EXPECT_EQ(6, mgmt->edge_node[1].http_port);
         }},
        {"redirect refused",
         [&](AuthPdu *p) {
             p->cmdid = AUTH_REDIRECT_RESP;
             p->data.redirect_resp.status = 256;
         },
         Plain().u32(256).bytes(),
         [](const AuthPdu *p) { EXPECT_EQ(256u, p->data.redirect_resp.status); }},
        {"register",
         [](AuthPdu *p) {
             p->cmdid = AUTH_REGISTER_RESP;
             p->data.register_resp = {0, 0x99, 4};
         },
         Plain().u32(0).u64(0x99).u32(4).bytes(),
         [](const AuthPdu *p) { EXPECT_EQ(0x99u, p->data.register_resp.uid); }},
        {"register refused",
         [](AuthPdu *p) {
             p->cmdid = AUTH_REGISTER_RESP;
             p->data.register_resp = {109, 0x99, 4};
         },
         Plain().u32(109).bytes(),
         [](const AuthPdu *p) { EXPECT_EQ(109u, p->data.register_resp.status); }},
        {"login",
         [](AuthPdu *p) {
             p->cmdid = AUTH_LOGIN_RESP;
             LoginResp &r = p->data.login_resp;
             r.sid = 0x1234;
             r.epg_url_len = 5;
             memcpy(r.epg_url, "epg/x", 5);
             r.ad_url_len = 2;
             memcpy(r.ad_url, "ad", 2);
             r.nat_ip = inet_addr("203.0.113.77");
             r.nat_port = 5000;
             r.spid = 6;
             r.balance = 700;
         },
         Plain()
             .u32(0)
             .u64(0x1234)
             .u16(5)
             .text("epg/x")
             .u16(2)
             .text("ad")
             .addr("203.0.113.77")
             .u16(5000)
             .u32(6)
             .u32(700)
             .bytes(),
         [](const AuthPdu *p) {
             EXPECT_EQ(0x1234u, p->data.login_resp.sid);
             EXPECT_STREQ("epg/x", p->data.login_resp.epg_url);
             EXPECT_EQ(inet_addr("203.0.113.77"), p->data.login_resp.nat_ip);
             EXPECT_EQ(700u, p->data.login_resp.balance);
         }},
        {"login refused",
         [](AuthPdu *p) {
             p->cmdid = AUTH_LOGIN_RESP;
             p->data.login_resp.status = 105;
             p->data.login_resp.sid = 3;
         },
         Plain().u32(105).bytes(), [](const AuthPdu *p) { EXPECT_EQ(0u, p->data.login_resp.sid); }},
        {"alive",
         [](AuthPdu *p) {
             p->cmdid = AUTH_ALIVE_RESP;
             p->data.alive_resp.status = 123;
         },
         Plain().u32(123).bytes(),
         [](const AuthPdu *p) { EXPECT_EQ(123u, p->data.alive_resp.status); }},
        {"play auth",
         [](AuthPdu *p) {
             p->cmdid = AUTH_PLAY_AUTH_RESP;
             p->data.playauth_resp.return_url_len = 4;
             memcpy(p->data.playauth_resp.return_url, "rtsp", 4);
         },
         Plain().u32(0).u16(4).text("rtsp").bytes(),
         [](const AuthPdu *p) { EXPECT_STREQ("rtsp", p->data.playauth_resp.return_url); }},
        {"play begin",
         [](AuthPdu *p) {
             p->cmdid = AUTH_PLAY_BEGIN_RESP;
             p->data.playbgn_resp.server_time = 10;
             p->data.playbgn_resp.nat_ip = inet_addr("203.0.113.8");
             p->data.playbgn_resp.db_key = 12;
         },
         Plain().u32(0).u32(10).addr("203.0.113.8").u32(12).bytes(),
         [](const AuthPdu *p) {
             EXPECT_EQ(12u, p->data.playbgn_resp.db_key);
             EXPECT_EQ(16u, p->data.playbgn_resp.resp_data_len);
         }},
        {"play begin refused",
         [](AuthPdu *p) {
             p->cmdid = AUTH_PLAY_BEGIN_RESP;
             p->data.playbgn_resp.status = 5;
             p->data.playbgn_resp.db_key = 12;
         },
         Plain().u32(5).bytes(),
         [](const AuthPdu *p) { EXPECT_EQ(4u, p->data.playbgn_resp.resp_data_len); }},
        {"play end",
         [](AuthPdu *p) {
             p->cmdid = AUTH_PLAY_END_RESP;
             p->data.playend_resp.status = 0;
         },
         Plain().u32(0).bytes(),
         [](const AuthPdu *p) { EXPECT_EQ(0u, p->data.playend_resp.status); }},
        {"res info",
         [](AuthPdu *p) {
             p->cmdid = AUTH_RES_INFO_RESP;
             p->data.resinfo_resp.return_res_info_len = 3;
             memcpy(p->data.resinfo_resp.return_res_info, "<x>", 3);
         },
         Plain().u32(0).u32(3).text("<x>").bytes(),
         [](const AuthPdu *p) { EXPECT_EQ(3u, p->data.resinfo_resp.return_res_info_len); }},
    };
    for (const AnswerCase &c : cases) {
        // The fill and check functions do not know which case they belong to, so the trace puts
        // its name on any failure inside them.
        SCOPED_TRACE(c.what);
        header(0, 0xabc, 3);
        c.fill(pdu.get());
        Bytes wire = encode_with(auth_pdu_encode_resp);
        Opened o = unseal(wire);
        EXPECT_EQ(pdu->cmdid, o.cmdid);
        EXPECT_EQ(0xabcu, o.seqid);
        EXPECT_EQ(c.plain, o.plain);
        // The redirect case pointed pdu at server_side. Decoding has to go back to the fixture's
        // record, which is where the redirect check looks for the new edge list.
        pdu->mgmt = mgmt.get();
        ASSERT_EQ(0, decode(wire));
        c.check(pdu.get());
    }
}

TEST_F(AuthPduOperatorTest, AnswerEncoderRefusesWhatCannotTravel) {
    std::array<AuthNode, 1> edges{};
    auto server_side = std::make_unique<AuthMgmt>();
    server_side->edge_node = edges.data();
    server_side->edge_count = 1;
    // The first entry announces two servers while the list has one, and the second has no list to
    // read from. The URL and resource lengths are one above capacity. All are refused as bad
    // fields before the total size of the body matters.
    const std::pair<const char *, std::function<void(AuthPdu *)>> bad_field[] = {
        {"redirect beyond the edge list",
         [&](AuthPdu *p) {
             p->cmdid = AUTH_REDIRECT_RESP;
             p->mgmt = server_side.get();
             p->data.redirect_resp.server_count = 2;
         }},
        {"redirect without mgmt",
         [](AuthPdu *p) {
             p->cmdid = AUTH_REDIRECT_RESP;
             p->mgmt = nullptr;
             p->data.redirect_resp.server_count = 1;
         }},
        {"epg url 1025",
         [](AuthPdu *p) {
             p->cmdid = AUTH_LOGIN_RESP;
             p->data.login_resp.epg_url_len = 1025;
         }},
        {"return url 1025",
         [](AuthPdu *p) {
             p->cmdid = AUTH_PLAY_AUTH_RESP;
             p->data.playauth_resp.return_url_len = 1025;
         }},
        {"res info 4097",
         [](AuthPdu *p) {
             p->cmdid = AUTH_RES_INFO_RESP;
             p->data.resinfo_resp.return_res_info_len = 4097;
         }},
    };
    // Captures what the refusals print, to keep it out of the test log. The text is dropped at the
    // end of the capture, as the results alone are checked here.
    testing::internal::CaptureStdout();
    for (const auto &c : bad_field) {
        header(0);
        c.second(pdu.get());
        Frame f(Bytes(20, 1));
        EXPECT_EQ(AUTH_PDU_ENC_BAD_FIELD, auth_pdu_encode_resp(pdu.get(), &f.f)) << c.first;
        EXPECT_EQ(0, f.len()) << c.first;
    }
    header(AUTH_RES_INFO_RESP);
    // This length fits the 4096-byte field, so the refusal comes from the PDU limit and has a
    // different result from the 4097 case above.
    pdu->data.resinfo_resp.return_res_info_len = 1448;  // 8 + 1448 = 1456 bytes
    int32_t ret = 0;
    EXPECT_TRUE(encode_with(auth_pdu_encode_resp, &ret).empty());
    EXPECT_EQ(AUTH_PDU_ENC_TOO_LONG, ret);
    // One byte less gives 8 + 1447 = 1455, which pads to 1456 and fills the longest PDU of 1470
    // bytes. Only the length changes, because a refused encode leaves the PDU's fields usable.
    pdu->data.resinfo_resp.return_res_info_len = 1447;
    EXPECT_EQ(1470u, encode_with(auth_pdu_encode_resp).size());
    testing::internal::GetCapturedStdout();

    Frame f;
    // Request commands are refused by the answer encoder, as answer commands are by the request
    // encoder, so neither side can send the other's messages by mistake.
    for (uint32_t cmd : {13u, 23u, 27u, 29u, 31u, 33u, 100u, 0u, 3u}) {
        header(cmd);
        EXPECT_EQ(AUTH_PDU_ENC_BAD_CMD, auth_pdu_encode_resp(pdu.get(), &f.f)) << cmd;
    }
    EXPECT_EQ(-1, auth_pdu_encode_resp(nullptr, &f.f));
    EXPECT_EQ(-2, auth_pdu_encode_resp(pdu.get(), nullptr));
}

}  // namespace

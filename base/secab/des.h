// Single DES (FIPS 46-3) in electronic-codebook mode with PKCS #5 padding: the cipher of the
// protocol bodies and of the log-upload datagrams. DesEncrypt and DesDecrypt only read the
// context, so once its key is set a context may be used by any number of threads at once.
#ifndef QUELM_BASE_SECAB_DES_H
#define QUELM_BASE_SECAB_DES_H

#include <cstdint>

// Expanded key schedule: two words per round, 16 rounds, for each direction.
struct _des_ctx {
    uint32_t encrypt_subkeys[32];
    uint32_t decrypt_subkeys[32];  // the encryption round keys in reverse round order
};
using DesCtx = struct _des_ctx;

// Expands the 8-byte key (parity bits ignored, weak keys accepted) into both schedules; 0, or
// -1 for a null pointer. Any thread, while no other thread uses the same context.
int32_t DesSetKey(DesCtx *ctx, const uint8_t *key);

// Enciphers inlen bytes and their padding into out, which holds (inlen / 8 + 1) * 8 bytes and
// may be the input area itself, and stores that length in *outlen; 0, or -1 for a null pointer
// or a negative length (or one whose padded length overflows). Any thread.
int32_t DesEncrypt(const DesCtx *ctx, const uint8_t *in, int32_t inlen, uint8_t *out,
                   int32_t *outlen);

// Deciphers inlen bytes (a positive multiple of 8) into out (inlen bytes, may be the input
// area), drops the padding and stores the plain length in *outlen; 0, or -1 for a null
// pointer, a bad length or bad padding, when out may hold part of the data. Any thread.
int32_t DesDecrypt(const DesCtx *ctx, const uint8_t *in, int32_t inlen, uint8_t *out,
                   int32_t *outlen);

#endif

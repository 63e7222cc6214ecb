// Hexadecimal text to bytes, hexadecimal digits, byte-pattern search and text made safe
// for a log line. All functions keep no state and may be called from any thread.
#ifndef QUELM_BASE_ADIF_STRUTIL_H
#define QUELM_BASE_ADIF_STRUTIL_H

#include <cstddef>
#include <cstdint>
#include <string>

// Result of ascii_to_bin for a character that is not a hexadecimal digit.
constexpr int32_t ASCII_TO_BIN_BAD_DIGIT = -100;

// Decodes pairs of hexadecimal digits (high half first) into pbin, which holds at least
// asciilen / 2 bytes; a trailing odd digit is dropped. The byte count, also stored in
// *binlen when given; -100 at the first non-digit (bytes before it stay written, *binlen
// untouched); -1 for null text or pbin or asciilen < 1.
int32_t ascii_to_bin(const char *pascii, int32_t asciilen, uint8_t *pbin, int32_t *binlen);

// First occurrence of the patlen-byte pattern in the len bytes at pstr, or null (also for
// a null argument, a length below 1 or patlen > len).
const void *kmp_find_bytes(const void *pstr, int32_t len, const void *pat, int32_t patlen);
void *kmp_find_bytes(void *pstr, int32_t len, const void *pat, int32_t patlen);

// Last occurrence of the pattern, searching from the end; same null cases, and null when
// the failure table cannot be allocated.
const void *kmp_rfind_bytes(const void *pstr, int32_t len, const void *pat, int32_t patlen);
void *kmp_rfind_bytes(void *pstr, int32_t len, const void *pat, int32_t patlen);

// Fills fval[0..len-1]: entry i is the length - 1 of the longest proper border of the
// first i + 1 bytes of p (of the last i + 1 bytes when reverse), -1 for none. 0; -1 for a
// null or empty pattern, -2 for a null table.
int32_t kmp_fail_func(const void *p, int32_t len, int32_t *fval, bool reverse);

// Upper-case hexadecimal digit of v for 0 to 15, '0' for anything else.
char tran_c2c(int32_t v);

// Text from a peer or the operator as it may go into a log line: every byte below 0x20 and
// the byte 0x7F written "\xNN" (upper-case digits), every other byte unchanged, so that
// such text can neither start a line of its own nor steer a terminal. The first form
// reads up to the NUL ("" for null), the second len bytes (a NUL among them written
// "\x00").
std::string log_escape(const char *text);
std::string log_escape(const char *text, size_t len);

#endif

// The stand-in's output: one line per event on standard output, written whole and flushed
// at once, so that a test waiting for a line never sees half of it. Fields are KEY=VALUE
// separated by one blank; texts are escaped (\\, \n, \r, \t, \xHH) and byte runs are
// upper-case hex. Main thread only.
#ifndef QUELM_TOOLS_OPSIM_OPSIM_PRINT_H
#define QUELM_TOOLS_OPSIM_OPSIM_PRINT_H

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "daemon/auth/auth_pdu.h"

// Appends formatted text to the line.
void opsim_line_add(std::string *line, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Appends " KEY=" and the n bytes as hex.
void opsim_line_hex(std::string *line, const char *key, const void *data, size_t n);
// Appends " KEY=" and the n bytes as escaped text; blanks are escaped too unless
// keep_blanks (for a last field that takes the rest of the line).
void opsim_line_text(std::string *line, const char *key, const void *data, size_t n,
                     bool keep_blanks);
// Appends " KEY=A.B.C.D" for an address in network order.
void opsim_line_addr(std::string *line, const char *key, in_addr_t ip);
// Writes "opsim: " + line + a line feed to standard output and flushes it.
void opsim_line_emit(const std::string &line);

// "A.B.C.D:PORT" of a socket address.
std::string opsim_peer_text(const struct sockaddr_in &sa);
// Appends the body fields of a decoded request (the codec's request records).
void opsim_line_request(std::string *line, const AuthPdu *req);

#endif

// The log server's side of the upload datagram: a clear 18-byte header (length, command
// 0x304, sequence, version, build stamp) and a DES-enciphered record of the box's identity
// and one log line. Main thread only.
#ifndef QUELM_TOOLS_OPSIM_OPSIM_LOGSRV_H
#define QUELM_TOOLS_OPSIM_OPSIM_LOGSRV_H

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <string>

// Deciphers the n-byte datagram from peer with the 8-byte key and returns the line to
// print: "log peer=... seq=... line=TEXT", or "log-bad peer=... reason=WHY" for one that
// is short, mislabelled, does not decipher or whose record runs past its end.
std::string opsim_log_line(const uint8_t *key, const uint8_t *data, size_t n,
                           const struct sockaddr_in &peer);

#endif

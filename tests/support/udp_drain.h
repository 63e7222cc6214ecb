// Test helper: empties a UDP socket that a test holds only to see what reaches it (a name
// server that never answers, say).
#ifndef QUELM_TESTS_SUPPORT_UDP_DRAIN_H
#define QUELM_TESTS_SUPPORT_UDP_DRAIN_H

// Reads every datagram waiting on fd without blocking; their number.
int PendingQueries(int fd);

#endif

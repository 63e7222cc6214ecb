// Moving frame content over stream sockets. Any thread; the caller owns the frame.
#ifndef QUELM_BASE_ADIF_FRAMEXT_H
#define QUELM_BASE_ADIF_FRAMEXT_H

#include <cstdint>

#include "base/adif/frame.h"

// Drains the socket (made non-blocking) into *pfrm in chunks of up to 8,192 bytes until a
// receive returns no data: the bytes received when above 0, else 0 when the socket would
// block, -1 on close or error (or for fd -1 / null pfrm); *actrcvnum counts the bytes.
int32_t frame_tcp_nb_receive(int fd, FRAME_PTR *pfrm, int32_t *actrcvnum);

// Sends the whole content of frm (not consumed) on a non-blocking socket, waiting for
// writability within waitms milliseconds for the whole call (no limit when waitms <= 0):
// the frame length, 0 on timeout, -1 on error or for fd -1 / an empty frame; *actnum
// counts the bytes sent.
int32_t frame_tcp_send(int fd, FRAME_PTR frm, int32_t waitms, int32_t *actnum);

#endif

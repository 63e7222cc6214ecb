/*
 * Receives socket bytes into a frame through a stack buffer, and sends a frame straight from its
 * own storage. Both calls zero the optional counter before checking their arguments, so it can be
 * read even after an early -1.
 */
#include "base/adif/framext.h"

#include <errno.h>
#include <sys/socket.h>

#include "base/adif/tsock.h"

namespace {

constexpr int kReceiveChunk = 8192;

}  // namespace

int32_t frame_tcp_nb_receive(int fd, FRAME_PTR *pfrm, int32_t *actrcvnum) {
    if (actrcvnum) {
        *actrcvnum = 0;
    }
    if (fd == -1 || !pfrm) {
        return -1;
    }
    // On a blocking socket the loop's last receive would wait for more data instead of ending the
    // drain.
    set_socket_nonblocking(fd);
    uint8_t chunk[kReceiveChunk];
    int32_t total = 0;
    int32_t result = 0;
    for (;;) {
        ssize_t r = recv(fd, chunk, sizeof chunk, 0);
        if (r > 0) {
            auto n = static_cast<int32_t>(r);
            // The append returns nothing, so the change in length shows whether it worked; a frame
            // not yet created counts as 0.
            int32_t before = frameLength(*pfrm);
            putnLastBytes(pfrm, chunk, n);
            // Bytes the frame could not take are lost from the stream: report the stream as
            // broken now rather than hand the caller a gap.
            if (frameLength(*pfrm) - before != n) {
                return -1;
            }
            total += n;
            if (actrcvnum) {
                *actrcvnum += n;
            }
            continue;
        }
        if (r < 0 && errno == EINTR) {
            continue;
        }
        result = (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) ? 0 : -1;
        break;
    }
    // Data outranks a close: 100 bytes followed by the peer's close return 100, and the next call
    // returns -1.
    return total > 0 ? total : result;
}

int32_t frame_tcp_send(int fd, FRAME_PTR frm, int32_t waitms, int32_t *actnum) {
    if (actnum) {
        *actnum = 0;
    }
    if (fd == -1 || !frm || frm->len < 1) {
        return -1;
    }
    return tcp_send(fd, bytePointer(frm), frm->len, waitms, actnum);
}

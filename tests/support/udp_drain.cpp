#include "tests/support/udp_drain.h"

#include <sys/socket.h>

int PendingQueries(int fd) {
    int n = 0;
    char buf[512];
    while (recv(fd, buf, sizeof(buf), MSG_DONTWAIT) > 0) {
        ++n;
    }
    return n;
}

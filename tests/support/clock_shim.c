/* A preloaded library (LD_PRELOAD) that moves the time of day of the process it is loaded
 * into, as if the box's clock had been set, while the monotonic clock goes on untouched.
 * gettimeofday, time and clock_gettime of CLOCK_REALTIME and CLOCK_REALTIME_COARSE return
 * the real time of day plus an offset in seconds, read as a signed decimal number from the
 * file named by the environment variable QUELM_CLOCK_SHIM_FILE (no variable, no file or no
 * number: offset 0). The file is read again at most every 10 ms, so a test moves the clock
 * of a running process by replacing the file (write a new one, rename it over the old: a
 * reader never sees half a number). Other clocks are passed through. Any thread. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

typedef int (*clock_gettime_fn)(clockid_t, struct timespec *);

static const int64_t kRecheckNs = 10 * 1000 * 1000;

static _Atomic(clock_gettime_fn) real_clock_gettime;
static _Atomic int64_t offset_s;      /* the offset last read */
static _Atomic int64_t next_check_ns; /* monotonic time of the next read of the file */

static clock_gettime_fn real(void) {
    clock_gettime_fn fn = real_clock_gettime;
    if (fn == NULL) {
        fn = (clock_gettime_fn)dlsym(RTLD_NEXT, "clock_gettime");
        real_clock_gettime = fn;
    }
    return fn;
}

static int64_t read_offset(void) {
    const char *path = getenv("QUELM_CLOCK_SHIM_FILE");
    if (path == NULL || path[0] == '\0') {
        return 0;
    }
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return 0;
    }
    char text[32];
    ssize_t n = read(fd, text, sizeof(text) - 1);
    close(fd);
    if (n <= 0) {
        return 0;
    }
    text[n] = '\0';
    return strtoll(text, NULL, 10);
}

/* The current offset; threads that meet at a re-read both read the file, which is harmless. */
static int64_t current_offset(clock_gettime_fn fn) {
    struct timespec mono;
    if (fn(CLOCK_MONOTONIC, &mono) != 0) {
        return offset_s;
    }
    int64_t now = (int64_t)mono.tv_sec * 1000000000 + mono.tv_nsec;
    if (now >= next_check_ns) {
        next_check_ns = now + kRecheckNs;
        offset_s = read_offset();
    }
    return offset_s;
}

/* Shared by the three entries and called directly, so that an entry of the same name
 * elsewhere (a sanitizer's interceptor) is not met twice on the way. */
static int shifted_clock_gettime(clockid_t id, struct timespec *ts) {
    clock_gettime_fn fn = real();
    if (fn == NULL) {
        return -1;
    }
    int rc = fn(id, ts);
    if (rc == 0 && ts != NULL && (id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE)) {
        ts->tv_sec += (time_t)current_offset(fn);
    }
    return rc;
}

int clock_gettime(clockid_t id, struct timespec *ts) {
    return shifted_clock_gettime(id, ts);
}

int gettimeofday(struct timeval *restrict tv, void *restrict tz) {
    if (tz != NULL) {
        struct timezone *zone = tz;
        zone->tz_minuteswest = 0;
        zone->tz_dsttime = 0;
    }
    struct timespec ts;
    int rc = shifted_clock_gettime(CLOCK_REALTIME, &ts);
    if (rc == 0) {
        tv->tv_sec = ts.tv_sec;
        tv->tv_usec = (suseconds_t)(ts.tv_nsec / 1000);
    }
    return rc;
}

time_t time(time_t *tloc) {
    struct timespec ts;
    if (shifted_clock_gettime(CLOCK_REALTIME, &ts) != 0) {
        return (time_t)-1;
    }
    if (tloc != NULL) {
        *tloc = ts.tv_sec;
    }
    return ts.tv_sec;
}

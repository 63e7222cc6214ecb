#include "base/adif/datetime.h"

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int32_t TIME_TEXT_MIN = 19;  // "2013-01-08 17:25:51"
constexpr int32_t TIME_TEXT_MAX = 63;  // the work area holds 64 bytes with its NUL

const char *const kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char *const kDays[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

// strtok-like scan of a NUL-terminated work area that keeps its position in *pos: skips
// leading delimiters, cuts the token at the next delimiter. An empty delimiter set takes
// the rest of the text. Null when no token is left.
char *next_token(char **pos, const char *delims) {
    char *s = *pos;
    s += strspn(s, delims);
    if (*s == '\0') {
        *pos = s;
        return nullptr;
    }
    char *end = s + strcspn(s, delims);
    if (*end != '\0') {
        *end = '\0';
        ++end;
    }
    *pos = end;
    return s;
}

// Decimal value of a token, held within a range where the year arithmetic cannot overflow;
// mktime refuses or normalises whatever such a value means.
int field_value(const char *tok) {
    constexpr long kLimit = 100000000;
    long v = strtol(tok, nullptr, 10);
    return static_cast<int>(v < -kLimit ? -kLimit : (v > kLimit ? kLimit : v));
}

// Reads the compiler's build stamp: month name, day, year, then hour:minute:second.
bool parse_build_stamp(char *work, struct tm *tm) {
    char *pos = work;
    const char *delims = " ";
    int32_t fields = 0;
    for (; fields < 6; ++fields) {
        char *tok = next_token(&pos, delims);
        if (tok == nullptr) {
            break;
        }
        switch (fields) {
            case 0:
                for (int32_t m = 0; m < 12; ++m) {
                    if (strcmp(tok, kMonths[m]) == 0) {
                        tm->tm_mon = m;
                        break;
                    }
                }
                break;
            case 1:
                tm->tm_mday = field_value(tok);
                break;
            case 2:
                tm->tm_year = field_value(tok) - 1900;
                delims = ":";
                break;
            case 3:
                tm->tm_hour = field_value(tok);
                break;
            case 4:
                tm->tm_min = field_value(tok);
                delims = "";  // the second runs to the end of the text
                break;
            default:
                tm->tm_sec = field_value(tok);
                break;
        }
    }
    return fields == 6;
}

}  // namespace

time_t get_time_from_string(const char *ptime, int32_t timelen) {
    if (ptime == nullptr) {
        return -1;
    }
    // A negative length asks for the string length, which need not be measured past the
    // longest text accepted.
    int64_t len = timelen >= 0 ? timelen : static_cast<int64_t>(strnlen(ptime, TIME_TEXT_MAX + 1));
    if (len < TIME_TEXT_MIN || len > TIME_TEXT_MAX) {
        return -1;
    }
    char work[TIME_TEXT_MAX + 1] = {};
    memcpy(work, ptime, static_cast<size_t>(len));

    struct tm tm = {};
    if (parse_build_stamp(work, &tm)) {
        tm.tm_wday = 0;
        tm.tm_yday = 0;
        tm.tm_isdst = -1;
        return mktime(&tm);
    }

    // The scan above cut the work area into tokens; read the original text again.
    memset(work, 0, sizeof(work));
    memcpy(work, ptime, static_cast<size_t>(len));
    tm = {};
    if (sscanf(work, "%04d-%02d-%02d %02d:%02d:%02d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
               &tm.tm_hour, &tm.tm_min, &tm.tm_sec) != 6) {
        // Neither form: an invented date would pass for a real one.
        return -1;
    }
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    tm.tm_isdst = -1;
    return mktime(&tm);
}

int32_t convert_time_to_string(time_t dtval, char *timbuf, int32_t len) {
    if (timbuf == nullptr || len < 1) {
        return 0;
    }
    timbuf[0] = '\0';
    struct tm tm = {};
    if (gmtime_r(&dtval, &tm) == nullptr || tm.tm_wday < 0 || tm.tm_wday > 6 || tm.tm_mon < 0 ||
        tm.tm_mon > 11) {
        return 0;
    }
    // Names are written from our own tables: the HTTP date must not follow the locale.
    int n = snprintf(timbuf, static_cast<size_t>(len), "%s, %02d %s %d %02d:%02d:%02d GMT",
                     kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
    if (n < 0 || n >= len) {
        timbuf[0] = '\0';
        return 0;
    }
    return n;
}

int64_t monotonic_msec() {
    struct timespec ts = {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

time_t monotonic_sec() {
    struct timespec ts = {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec;
}

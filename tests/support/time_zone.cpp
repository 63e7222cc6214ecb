/*
 * Swaps TZ and calls tzset so libc notices; had_ tells an unset variable from an empty one when
 * restoring.
 */
#include "tests/support/time_zone.h"

#include <cstdlib>
#include <ctime>

TimeZoneGuard::TimeZoneGuard(const char *zone) {
    const char *old = getenv("TZ");
    had_ = old != nullptr;
    if (had_) {
        old_ = old;
    }
    setenv("TZ", zone, 1);
    tzset();
}

TimeZoneGuard::~TimeZoneGuard() {
    if (had_) {
        setenv("TZ", old_.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
}

// Test helper: pins the process's local time zone (TZ) for one scope.
#ifndef QUELM_TESTS_SUPPORT_TIME_ZONE_H
#define QUELM_TESTS_SUPPORT_TIME_ZONE_H

#include <string>

// Sets TZ to zone and calls tzset; the destructor puts the previous value back.
class TimeZoneGuard {
  public:
    explicit TimeZoneGuard(const char *zone);
    ~TimeZoneGuard();
    TimeZoneGuard(const TimeZoneGuard &) = delete;
    TimeZoneGuard &operator=(const TimeZoneGuard &) = delete;

  private:
    bool had_ = false;
    std::string old_;
};

#endif

// Conversions between date texts and seconds since the epoch, and the clock that durations
// are measured on. All functions keep no state and may be called from any thread.
#ifndef QUELM_BASE_ADIF_DATETIME_H
#define QUELM_BASE_ADIF_DATETIME_H

#include <cstdint>
#include <ctime>

// Seconds since the epoch of a local date and time written either as a compiler build
// stamp ("Jan  8 2013 17:25:51") or as "2013-01-08 17:25:51". timelen is the text's
// length, or negative to use its string length; -1 for null text, a length below 19 or
// above 63, or a text that is in neither form.
time_t get_time_from_string(const char *ptime, int32_t timelen);

// Writes dtval in UTC as "Thu, 01 Jan 1970 00:00:00 GMT" into timbuf of len bytes,
// NUL-terminated. The length written, 0 when it does not fit or for a null buffer.
int32_t convert_time_to_string(time_t dtval, char *timbuf, int32_t len);

// The clock for durations, time-outs and intervals: the system's monotonic clock, which
// never goes back and does not follow settings of the time of day (a box sets its clock
// once the network is up, and may set it again at any time). Its values have no date: they
// are only compared with each other within one boot. The time of day stays for what shows
// or sends a date. Milliseconds, and whole seconds, of that clock.
int64_t monotonic_msec();
time_t monotonic_sec();

#endif

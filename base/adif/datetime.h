// Conversions between date texts and seconds since the epoch.
// All functions keep no state and may be called from any thread.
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

#endif

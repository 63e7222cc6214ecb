// Fixed texts that describe how a step towards an authenticated session ended; they go
// into the diagnosis record. May be called from any thread.
#ifndef QUELM_DAEMON_AUTH_AUTH_ERRORCODE_H
#define QUELM_DAEMON_AUTH_AUTH_ERRORCODE_H

#include <cstdint>

// The description of an outcome code ("no description found. " for an unknown code).
// The text is static and ends with one blank.
const char *get_errorcode_description(int32_t code);

#endif

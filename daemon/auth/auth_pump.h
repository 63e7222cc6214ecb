// Names of event and device-type numbers used when logging engine events (the session's
// pump and the log-upload callback).
#ifndef QUELM_DAEMON_AUTH_AUTH_PUMP_H
#define QUELM_DAEMON_AUTH_AUTH_PUMP_H

#include <cstdint>

// The name of an IOE_* event number ("IOE_READ"...), "UNKNOWN" for any other. Any thread.
const char *auth_pump_event(int32_t event);
// The name of an FDT_* device type ("FDT_UDPCLI"...), "UNKNOWN" for any other. Any thread.
const char *auth_pump_fdtype(int32_t fdtype);

#endif

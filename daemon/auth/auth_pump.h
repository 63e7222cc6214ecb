// The session's event pump: the callback that the engine calls for every device and timer of
// the session, and the names of event and device-type numbers used when logging events
// (also by the log-upload callback).
#ifndef QUELM_DAEMON_AUTH_AUTH_PUMP_H
#define QUELM_DAEMON_AUTH_AUTH_PUMP_H

#include <cstdint>

// Event callback of every device and timer of the session (vmgmt is the context): logs the
// event and hands it to the session. 0 when handled; -1 without a context (or for an
// IOE_READ device id 0, a timer without session, an unknown event), -2 without a session,
// -100 for an IOE_CONNECTED device id 0. Returns 0 at once while the clean tag is set.
// Worker.
int32_t auth_pump(void *vmgmt, void *vobj, int32_t event, int32_t fdtype);
// The number of auth_pump calls running now; the session's teardown waits for 0. Any
// thread.
int32_t auth_pump_busy();

// The name of an IOE_* event number ("IOE_READ"...), "UNKNOWN" for any other. Any thread.
const char *auth_pump_event(int32_t event);
// The name of an FDT_* device type ("FDT_UDPCLI"...), "UNKNOWN" for any other. Any thread.
const char *auth_pump_fdtype(int32_t fdtype);

#endif

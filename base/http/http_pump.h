// Event entry of the embedded HTTP server: the one callback registered for the listening
// device, every connection, the idle sweep timer and the per-message timers.
#ifndef QUELM_BASE_HTTP_HTTP_PUMP_H
#define QUELM_BASE_HTTP_HTTP_PUMP_H

#include <cstdint>

// IOHandler with vmgmt the HTTPMgmt: IOE_ACCEPT accepts, IOE_READ / IOE_WRITE serve the
// connection (http_msg_event), IOE_TIMEOUT runs the idle sweep (command 98765789) or
// the message's handler; other events are ignored (0). -1 for a null vmgmt. Engine
// workers.
int32_t http_pump(void *vmgmt, void *vobj, int32_t event, int32_t fdtype);

#endif

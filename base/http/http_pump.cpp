/*
 * Routes each event by its code, and timeouts also by their command, to one server function and
 * returns that function's result unchanged.
 */
#include "base/http/http_pump.h"

#include <cstdint>

#include "base/eprobe/probe.h"
#include "base/http/http_core.h"
#include "base/http/http_mgmt.h"

int32_t http_pump(void *vmgmt, void *vobj, int32_t event, int32_t fdtype) {
    (void)fdtype;
    auto *mgmt = static_cast<HTTPMgmt *>(vmgmt);
    if (mgmt == nullptr) {
        return -1;
    }
    switch (event) {
        case IOE_ACCEPT:
            return http_accept(mgmt, vobj);
        case IOE_READ:
        case IOE_WRITE:
            return http_msg_event(mgmt, vobj, event);
        case IOE_TIMEOUT:
            // Both timer kinds arrive as the same event, so only the command separates them; a
            // message timer using HTTP_CHECK_TIMER_ID would run the sweep instead.
            if (GetTimeoutCmd(vobj) == HTTP_CHECK_TIMER_ID) {
                return http_check(mgmt, vobj);
            }
            return http_msg_timer_event(mgmt, vobj);
        default:
            return 0;
    }
}

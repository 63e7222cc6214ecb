#include "daemon/auth/auth_pump.h"

#include "base/eprobe/probe.h"

const char *auth_pump_event(int32_t event) {
    switch (event) {
        case IOE_CONNECTED:
            return "IOE_CONNECTED";
        case IOE_CONNFAIL:
            return "IOE_CONNFAIL";
        case IOE_ACCEPT:
            return "IOE_ACCEPT";
        case IOE_READ:
            return "IOE_READ";
        case IOE_POOLACCCON_READ:
            return "IOE_POOLACCCON_READ";
        case IOE_POOLCON_READ:
            return "IOE_POOLCON_READ";
        case IOE_WRITE:
            return "IOE_WRITE";
        case IOE_CRASH:
            return "IOE_CRASH";
        case IOE_TIMEOUT:
            return "IOE_TIMEOUT";
        default:
            return "UNKNOWN";
    }
}

const char *auth_pump_fdtype(int32_t fdtype) {
    switch (fdtype) {
        case FDT_LISTEN:
            return "FDT_LISTEN";
        case FDT_CONNECTED:
            return "FDT_CONNECTED";
        case FDT_ACCEPTED:
            return "FDT_ACCEPTED";
        case FDT_UDPSRV:
            return "FDT_UDPSRV";
        case FDT_UDPCLI:
            return "FDT_UDPCLI";
        case FDT_TIMER:
            return "FDT_TIMER";
        case FDT_USERCMD:
            return "FDT_USERCMD";
        default:
            return "UNKNOWN";
    }
}

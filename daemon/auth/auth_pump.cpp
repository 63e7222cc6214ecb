/*
 * Takes the engine's callbacks for the session's devices and timers, logs them and routes them to
 * the session's handlers. Control enters at auth_pump, which finds the session through the context
 * it is given and picks a handler by event number; connect and read events also carry the id
 * stored on the device, while timers carry their own session. A counter shared by the calls under
 * way lets a teardown wait, provided it sets the clean tag first. The two name functions keep no
 * state.
 */
#include "daemon/auth/auth_pump.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <cstdint>

#include "base/eprobe/probe.h"
#include "daemon/auth/auth_log.h"
#include "daemon/auth/auth_mgmt.h"
#include "daemon/auth/auth_sess.h"

namespace {

// auth_pump calls under way. Raised before the clean tag is looked at, so that a teardown
// that has set the tag and then reads 0 knows no call can still reach the session.
std::atomic<int32_t> g_pump_busy{0};

// Ties the count to a scope, so every return path of auth_pump lowers it, and only after the
// session handler has come back. Copying is deleted because a copy would lower the count without
// having raised it.
struct BusyMark {
    BusyMark() { g_pump_busy.fetch_add(1); }
    ~BusyMark() { g_pump_busy.fetch_sub(1); }
    BusyMark(const BusyMark &) = delete;
    BusyMark &operator=(const BusyMark &) = delete;
};

// The device parameter is a number carried in a pointer, so it must not be dereferenced. Only the
// low 32 bits survive: 0x100000005 gives 5, and 0x100000000 gives 0, which the callers refuse.
uint32_t device_id(void *dev) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(GetDevicePara(dev)));
}

}  // namespace

int32_t auth_pump(void *vmgmt, void *vobj, int32_t event, int32_t fdtype) {
    BusyMark busy;
    if (is_clean_tag()) {
        return 0;
    }
    auto *mgmt = static_cast<AuthMgmt *>(vmgmt);
    AUTH_LOG(mgmt, LOG_DEBUG, LOGINFO_TRACE, "Event: %s, Type: %s.", auth_pump_event(event),
             auth_pump_fdtype(fdtype));
    if (fdtype == FDT_CONNECTED || fdtype == FDT_ACCEPTED) {
        struct in_addr addr;
        addr.s_addr = GetDeviceRemoteIP(vobj);
        char text[INET_ADDRSTRLEN];
        // On failure inet_ntop leaves no usable text, and the %s below needs a terminated string.
        if (inet_ntop(AF_INET, &addr, text, sizeof(text)) == nullptr) {
            text[0] = '\0';
        }
        AUTH_LOG(mgmt, LOG_DEBUG, LOGINFO_TRACE, "FD: %d, RemoteAddr: <%s:%d>.", GetDeviceFD(vobj),
                 text, GetDeviceRemotePort(vobj));
    } else if (fdtype == FDT_TIMER) {
        AUTH_LOG(mgmt, LOG_DEBUG, LOGINFO_TRACE, "Timer ID: %d.", GetTimeoutCmd(vobj));
    }
    if (mgmt == nullptr) {
        return -1;
    }
    AuthSess *sess = mgmt->sess;
    if (sess == nullptr) {
        return -2;
    }
    switch (event) {
        case IOE_CONNECTED: {
            uint32_t id = device_id(vobj);
            if (id == 0) {
                AUTH_LOG(mgmt, LOG_ERROR, LOGINFO_ERROR, "IOE_CONNECTED device id invalid.");
                return -100;
            }
            auth_sess_get_connected(sess, vobj, id);
            return 0;
        }
        case IOE_CONNFAIL:
            AUTH_LOG(mgmt, LOG_ERROR, LOGINFO_ERROR, "connect failed.");
            auth_sess_connfail(sess, vobj);
            return 0;
        case IOE_READ: {
            uint32_t id = device_id(vobj);
            if (id == 0) {
                AUTH_LOG(mgmt, LOG_ERROR, LOGINFO_ERROR, "IOE_READ device id invalid.");
                return -1;
            }
            // The 0 that follows means the event was delivered; it tells nothing of how the
            // session fared with the data.
            auth_sess_recv(sess, vobj, id);
            return 0;
        }
        case IOE_TIMEOUT: {
            // Read ahead of the session check so that the error message can name the timer.
            int32_t cmd = GetTimeoutCmd(vobj);
            // The timer's own session, which is the context's in this daemon.
            auto *owner = static_cast<AuthSess *>(GetTimeoutPara(vobj));
            if (owner == nullptr) {
                AUTH_LOG(mgmt, LOG_ERROR, LOGINFO_ERROR,
                         "IOE_TIMEOUT, timer id=%d, but no session exist.", cmd);
                return -1;
            }
            auth_sess_timer(owner, cmd);
            return 0;
        }
        // Events that have a name can still end here: IOE_WRITE is traced by name above, then
        // logged as unknown and answered with -1.
        default:
            AUTH_LOG(mgmt, LOG_ERROR, LOGINFO_ERROR, "unknown event(%d).", event);
            return -1;
    }
}

int32_t auth_pump_busy() {
    return g_pump_busy.load();
}

// Returns string literals, never null, so the result can go straight to %s and must not be freed.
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

#include "base/http/http_pump.h"

#include <cstdint>

#include "base/adif/mthread.h"
#include "base/eprobe/probe.h"
#include "base/http/http_core.h"
#include "base/http/http_mgmt.h"

namespace {

uint32_t id_of(void *para) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(para));
}

// A read or write event of a connection, under the table lock of its message.
int32_t connection_event(HTTPMgmt *mgmt, void *dev, int32_t event) {
    uint32_t id = id_of(GetDevicePara(dev));
    CsGuard guard(&mgmt->msgCS[id % HTTP_TABLE_NUM]);
    HTTPMsg *msg = http_msg_get(mgmt, id);
    // A record recycled meanwhile (its device still waits for its closing) or a device
    // that no longer carries the record's connection gets nothing.
    if (msg == nullptr || msg->reqdev != dev) {
        return 0;
    }
    return event == IOE_READ ? http_msg_read(msg) : http_msg_send(msg);
}

// A per-message timer: its message's handler, or nothing when the message is gone.
int32_t message_timer(HTTPMgmt *mgmt, void *timer) {
    uint32_t id = id_of(GetTimeoutPara(timer));
    CsGuard guard(&mgmt->msgCS[id % HTTP_TABLE_NUM]);
    HTTPMsg *msg = http_msg_get(mgmt, id);
    if (msg == nullptr) {
        StopTimer(timer);
        return 0;
    }
    // The engine releases a fired timer after this callback: the record must not stop
    // it again later, when the slot may serve another timer.
    if (msg->timer == timer) {
        msg->timer = nullptr;
    }
    return msg->handler != nullptr ? msg->handler(msg, IOE_TIMEOUT) : 0;
}

}  // namespace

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
            return connection_event(mgmt, vobj, event);
        case IOE_TIMEOUT:
            if (GetTimeoutCmd(vobj) == HTTP_CHECK_TIMER_ID) {
                return http_check(mgmt, vobj);
            }
            return message_timer(mgmt, vobj);
        default:
            return 0;
    }
}

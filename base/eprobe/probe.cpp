#include "base/eprobe/probe.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/adif/tsock.h"
#include "base/eprobe/rac_base.h"
#include "base/eprobe/rac_cmd.h"
#include "base/eprobe/rac_core.h"
#include "base/eprobe/rac_select.h"

namespace {

constexpr long kStopSettleNs = 200L * 1000 * 1000;

void sleep_ns(long ns) {
    struct timespec ts = {ns / 1000000000L, ns % 1000000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// Event handlers of devices. Each runs on the device's worker.

void read_handler(rac_event_t *ev) {
    auto *c = static_cast<rac_connection_t *>(ev->data);
    if (c->ioh != nullptr) {
        c->ioh(c->iohpara, c, IOE_READ, c->fdtype);
    }
}

void write_handler(rac_event_t *ev) {
    auto *c = static_cast<rac_connection_t *>(ev->data);
    if (c->ioh != nullptr) {
        c->ioh(c->iohpara, c, IOE_WRITE, c->fdtype);
    }
}

// Write handler of a connection whose attempt failed: the pending error was consumed when
// it was read, so a later read would give 0 and report the dead socket as connected.
void connfail_handler(rac_event_t *ev) {
    auto *c = static_cast<rac_connection_t *>(ev->data);
    if (c->ioh == nullptr) {
        rac_select_actions.del(c->base, c->write, RAC_WRITE_EVENT, 0);
        return;
    }
    c->ioh(c->iohpara, c, IOE_CONNFAIL, c->fdtype);
}

// Write handler of a connection in progress: writability ends the attempt.
void connect_handler(rac_event_t *ev) {
    auto *c = static_cast<rac_connection_t *>(ev->data);
    rac_base_t *base = c->base;
    if (c->ioh == nullptr) {
        rac_select_actions.del(base, c->write, RAC_WRITE_EVENT, 0);
        return;
    }
    int err = 0;
    socklen_t len = sizeof(err);
    if (getsockopt(c->fd.load(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
        return;
    }
    if (err == 0) {
        rac_select_actions.del(base, c->write, RAC_WRITE_EVENT, 0);
        c->write->accept = 0;
        c->write->handler = write_handler;
        c->read->handler = read_handler;
        rac_select_actions.add(base, c->read, RAC_READ_EVENT, 0);
        c->ioh(c->iohpara, c, IOE_CONNECTED, c->fdtype);
        return;
    }
    // Write interest stays on: the failure is reported again on every pass until the owner
    // removes the device.
    c->write->handler = connfail_handler;
    c->ioh(c->iohpara, c, IOE_CONNFAIL, c->fdtype);
}

// Takes the connection at the head of the listener's queue and closes it at once, with the
// core's reserve descriptor given up for the accept. At the descriptor limit the connection
// would otherwise stay queued, and the listener readable: select would report it on every
// pass, without end. True when a connection was taken.
bool refuse_pending(rac_core_t *core, int lfd) {
    int spare = core->spare_fd.exchange(-1);
    if (spare < 0) {
        return false;
    }
    close(spare);
    int fd = accept(lfd, nullptr, nullptr);
    if (fd >= 0) {
        close(fd);
    }
    // Another thread may have taken the freed number meanwhile; then the reserve is made
    // again at the next accept that finds a descriptor free.
    core->spare_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    return fd >= 0;
}

// Makes the reserve descriptor again when it was lost.
void keep_spare(rac_core_t *core) {
    if (core->spare_fd.load() >= 0) {
        return;
    }
    int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    int32_t none = -1;
    if (fd >= 0 && !core->spare_fd.compare_exchange_strong(none, fd)) {
        close(fd);
    }
}

// Read handler of a listener: accepts every pending connection and hands each to a worker.
void accept_handler(rac_event_t *ev) {
    auto *lc = static_cast<rac_connection_t *>(ev->data);
    rac_core_t *core = lc->base->core;
    for (;;) {
        int fd = accept(lc->fd.load(), nullptr, nullptr);
        if (fd < 0) {
            if (errno == EINTR) {
                continue;
            }
            if ((errno == EMFILE || errno == ENFILE) && refuse_pending(core, lc->fd.load())) {
                continue;
            }
            break;  // nothing pending, or a failure the next readiness retries
        }
        keep_spare(core);
        if (fd >= FD_SETSIZE) {
            close(fd);
            break;
        }
        set_socket_nonblocking(fd);
        rac_connection_t *c = rac_get_connection(core, fd);
        if (c == nullptr) {
            close(fd);
            break;
        }
        c->fdtype = FDT_LISTEN;
        c->para = lc->para;
        c->ioh = lc->ioh;
        c->iohpara = lc->iohpara;
        c->mgmt = lc->mgmt;
        c->read->handler = read_handler;
        c->write->handler = write_handler;
        if (rac_dispatch_connection(core, c, RAC_OPERATE_ACCEPTED) != 0) {
            // Nobody holds this device yet: without the command it would never be seen.
            close(fd);
            rac_free_connection(core, c);
            break;
        }
    }
}

// True for a device registered through this API, whose socket the engine made or
// accepted: a worker's wake-up device and a slot taken directly from the pool carry
// handlers of their own.
bool made_here(const rac_connection_t *c) {
    return c->read->handler == read_handler || c->read->handler == accept_handler;
}

// Closes every device of this API that still holds its socket once the workers are
// gone: a connection a listener accepted whose worker stopped before it delivered it
// (its command was still queued, so no owner ever knew of it), and a device its owner
// never removed. Left open, each would keep its peer waiting for ever. Every
// registration of a bound UDP socket goes, and the socket with the last of them.
void close_held_devices(rac_core_t *core) {
    for (uint32_t i = 0; i < core->connection_n; ++i) {
        rac_connection_t *c = &core->connections[i];
        if (c->fd.load() == -1 || !made_here(c)) {
            continue;
        }
        if (c->base != nullptr) {
            rac_close_connection(c);
        } else {
            close(c->fd.exchange(-1));
            rac_free_connection(core, c);
        }
    }
}

// Clears what the owner gave the timer; cmdid 0 marks it released. Under the timer's
// worker's event_timer_mutex.
void release_owner(rac_timer_t *t) {
    t->cmdid = 0;
    t->para = nullptr;
    t->ioh = nullptr;
    t->iohpara = nullptr;
    t->mgmt = nullptr;
}

// Handler of a timer's event: the callback, then the release.
void timer_handler(rac_event_t *ev) {
    auto *t = static_cast<rac_timer_t *>(ev->data);
    rac_base_t *base = t->base;
    IOHandler ioh;
    void *iohpara;
    {
        RacLock lock(base->event_timer_mutex);
        t->time_out = 1;
        ioh = t->ioh;
        iohpara = t->iohpara;
    }
    if (ioh != nullptr) {
        ioh(iohpara, t, IOE_TIMEOUT, FDT_TIMER);
    }
    {
        RacLock lock(base->event_timer_mutex);
        t->time_out = 0;
        release_owner(t);
    }
    rac_free_timer(base->core, t);
}

// Takes a device slot for a new socket; closes the socket and gives null when it cannot
// be watched or no slot is free.
rac_connection_t *take_device(rac_core_t *core, int fd) {
    if (fd < 0) {
        return nullptr;
    }
    if (fd >= FD_SETSIZE) {
        close(fd);
        return nullptr;
    }
    rac_connection_t *c = rac_get_connection(core, fd);
    if (c == nullptr) {
        close(fd);
        return nullptr;
    }
    return c;
}

void set_owner(rac_connection_t *c, int32_t fdtype, void *para, IOHandler ioh, void *iohpara) {
    c->fdtype = fdtype;
    c->para = para;
    c->ioh = ioh;
    c->iohpara = iohpara;
    c->mgmt = iohpara;
    c->read->handler = read_handler;
    c->write->handler = write_handler;
}

rac_connection_t *device_of(void *vdev) {
    return static_cast<rac_connection_t *>(vdev);
}

void require_bound(const rac_connection_t *c) {
    if (c->base == nullptr || c->base->core == nullptr) {
        abort();  // a handle that was never registered: a programming error
    }
}

bool sock_name(int fd, bool peer, struct sockaddr_in *sa) {
    socklen_t len = sizeof(*sa);
    int rc = peer ? getpeername(fd, reinterpret_cast<struct sockaddr *>(sa), &len)
                  : getsockname(fd, reinterpret_cast<struct sockaddr *>(sa), &len);
    return rc == 0 && sa->sin_family == AF_INET;
}

}  // namespace

rac_core_t *probe_init(int32_t /*connidletime*/, int32_t maxthread, int32_t /*minthread*/,
                       int32_t /*threadlifetime*/, int32_t /*maxfd*/) {
    return rac_core_create(maxthread);
}

int32_t StartProbe(rac_core_t *core, uint8_t forkone) {
    if (core == nullptr) {
        return -1;
    }
    if (core->start.load() != 0 && forkone != 0) {
        return 0;
    }
    {
        RacLock lock(core->thread_mutex);
        if (core->start.load() == 0) {
            core->forkone = forkone != 0 ? 1 : 0;
            rac_time_update();
            for (uint32_t i = 0; i < core->max_threads_n; ++i) {
                rac_base_t *base = &core->event_bases[i];
                if (rac_create_thread(&base->tid, rac_base_cycle, base) != 0) {
                    rac_exit_setup_failure();
                }
            }
            core->start = 1;
        }
    }
    if (forkone == 0) {
        rac_core_join(core);
    }
    return 0;
}

int32_t StopProbe(rac_core_t *core) {
    if (core == nullptr) {
        return -1;
    }
    if (core->terminate.exchange(1) != 0) {
        return 0;
    }
    core->quit = 1;
    for (uint32_t i = 0; i < core->max_threads_n; ++i) {
        rac_base_notify(&core->event_bases[i]);
    }
    if (core->start.load() != 0 && core->forkone.load() != 0) {
        rac_core_join(core);
    }
    sleep_ns(kStopSettleNs);
    return 0;
}

int32_t probe_cleanup(rac_core_t *core) {
    if (core == nullptr) {
        return -1;
    }
    if (core->terminate.load() == 0) {
        StopProbe(core);
    }
    // Also after a start without forkone: no worker may run on freed memory.
    rac_core_join(core);
    close_held_devices(core);
    rac_core_destroy(core);
    return 0;
}

void *ConnectRemote2(rac_core_t *core, const char *host, int32_t port, void *para, int32_t *retval,
                     IOHandler ioh, void *iohpara) {
    if (retval != nullptr) {
        *retval = -1;
    }
    if (core == nullptr || host == nullptr || port < 0 || port > 65535) {
        return nullptr;
    }
    rac_connection_t *c = take_device(core, tcp_nb_connect(host, port, nullptr, 0, nullptr));
    if (c == nullptr) {
        return nullptr;
    }
    set_owner(c, FDT_CONNECTED, para, ioh, iohpara);
    // Completion goes with the accept list, ahead of ordinary events.
    c->write->accept = 1;
    c->write->handler = connect_handler;
    rac_dispatch_connection(core, c, RAC_OPERATE_ADD_WRITE);
    return c;
}

void *ListenRemote2(rac_core_t *core, int32_t port, void *para, int32_t *retval, IOHandler cb,
                    void *cbpara) {
    if (retval != nullptr) {
        *retval = -1;
    }
    if (core == nullptr || port < 0 || port > 65535) {
        return nullptr;
    }
    int fd = tcp_server_create("0.0.0.0", port);
    if (fd >= 0) {
        set_socket_nonblocking(fd);
    }
    rac_connection_t *c = take_device(core, fd);
    if (c == nullptr) {
        return nullptr;
    }
    set_owner(c, FDT_LISTEN, para, cb, cbpara);
    c->read->accept = 1;
    c->read->handler = accept_handler;
    core->self_connection_n++;
    rac_dispatch_connection(core, c, RAC_OPERATE_ADD_READ);
    if (retval != nullptr) {
        *retval = 0;
    }
    return c;
}

void *AcceptRemote2(rac_core_t *core, void *vld, void *para, int32_t *retval, IOHandler cb,
                    void *cbpara) {
    if (retval != nullptr) {
        *retval = -1;
    }
    if (core == nullptr || vld == nullptr) {
        return nullptr;
    }
    rac_connection_t *c = device_of(vld);
    require_bound(c);
    if (c->accepted) {
        return nullptr;
    }
    set_owner(c, FDT_ACCEPTED, para, cb, cbpara);
    c->accepted = 1;
    if (retval != nullptr) {
        *retval = 0;
    }
    return c;
}

void *ListenUDP3(rac_core_t *core, const char *localip, int32_t port, void *para, int32_t *retval,
                 IOHandler cb, void *cbpara) {
    if (retval != nullptr) {
        *retval = -1;
    }
    if (core == nullptr) {
        return nullptr;
    }
    int fd = udp_server_create(localip, port);
    if (fd < 0) {
        return nullptr;
    }
    if (fd >= FD_SETSIZE) {
        close(fd);
        return nullptr;
    }
    set_socket_nonblocking(fd);
    uint32_t n = core->max_threads_n;
    // All slots first, so that a shortage leaves no worker watching a closed socket.
    rac_connection_t *regs[RAC_MAX_THREADS];
    for (uint32_t i = 0; i < n; ++i) {
        regs[i] = rac_get_connection(core, fd);
        if (regs[i] == nullptr) {
            for (uint32_t j = 0; j < i; ++j) {
                rac_free_connection(core, regs[j]);
            }
            close(fd);
            return nullptr;
        }
    }
    for (uint32_t i = 0; i < n; ++i) {
        regs[i]->base = &core->event_bases[i];
        set_owner(regs[i], FDT_UDPSRV, para, cb, cbpara);
    }
    {
        RacLock lock(core->connection_mutex);
        for (uint32_t i = 0; i < n; ++i) {
            regs[i]->shared = regs[(i + 1) % n];
        }
    }
    for (uint32_t i = 0; i < n; ++i) {
        rac_base_post_operate(regs[i]->base, regs[i], RAC_OPERATE_ADD_READ);
    }
    core->self_connection_n += n;
    if (retval != nullptr) {
        *retval = 0;
    }
    return regs[n - 1];
}

void *ListenUDP2(rac_core_t *core, int32_t port, void *para, int32_t *retval, IOHandler cb,
                 void *cbpara) {
    return ListenUDP3(core, nullptr, port, para, retval, cb, cbpara);
}

void *UDPClient(rac_core_t *core, const char *localip, int32_t port, void *para, int32_t *retval,
                IOHandler cb, void *cbpara) {
    if (retval != nullptr) {
        *retval = -1;
    }
    if (core == nullptr || port < 0 || port > 65535) {
        return nullptr;
    }
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        return nullptr;
    }
    if (localip != nullptr && port != 0) {
        struct sockaddr_in sa = {};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(port));
        sa.sin_addr.s_addr = sock_get_hostip(localip);
        if (connect(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof(sa)) != 0) {
            close(fd);
            return nullptr;
        }
    }
    set_socket_nonblocking(fd);
    rac_connection_t *c = take_device(core, fd);
    if (c == nullptr) {
        return nullptr;
    }
    set_owner(c, FDT_UDPCLI, para, cb, cbpara);
    rac_dispatch_connection(core, c, RAC_OPERATE_ADD_READ);
    if (retval != nullptr) {
        *retval = 0;
    }
    return c;
}

int32_t SetNotify(void *vdev, int32_t rwflag) {
    if (vdev == nullptr) {
        return -1;
    }
    if (((rwflag & NOTIFY_READ_ON) && (rwflag & NOTIFY_READ_OFF)) ||
        ((rwflag & NOTIFY_WRITE_ON) && (rwflag & NOTIFY_WRITE_OFF))) {
        return -1;
    }
    rac_connection_t *c = device_of(vdev);
    rac_base_t *base = c->base;
    if (base == nullptr) {
        return -1;
    }
    int32_t rc = 0;
    if (rwflag & NOTIFY_READ_ON) {
        rc |= rac_select_actions.add(base, c->read, RAC_READ_EVENT, 0);
    }
    if (rwflag & NOTIFY_READ_OFF) {
        rc |= rac_select_actions.del(base, c->read, RAC_READ_EVENT, 0);
    }
    if (rwflag & NOTIFY_WRITE_ON) {
        rc |= rac_select_actions.add(base, c->write, RAC_WRITE_EVENT, 0);
    }
    if (rwflag & NOTIFY_WRITE_OFF) {
        rc |= rac_select_actions.del(base, c->write, RAC_WRITE_EVENT, 0);
    }
    rac_base_notify(base);
    return rc != 0 ? -1 : 0;
}

int32_t RemoveDevice(void *vdev) {
    if (vdev == nullptr) {
        return -1;
    }
    rac_connection_t *c = device_of(vdev);
    require_bound(c);
    if (c->fd.load() == -1) {
        return 0;
    }
    rac_core_t *core = c->base->core;
    // A bound UDP socket has one registration per worker; all of them go.
    rac_connection_t *regs[RAC_MAX_THREADS];
    uint32_t n = 0;
    {
        RacLock lock(core->connection_mutex);
        regs[n++] = c;
        for (rac_connection_t *p = c->shared; p != nullptr && p != c && n < RAC_MAX_THREADS;
             p = p->shared) {
            regs[n++] = p;
        }
    }
    // Each registration's own close command: queued once, however often it is removed.
    for (uint32_t i = 0; i < n; ++i) {
        if (regs[i]->close_posted.exchange(1) != 0) {
            continue;
        }
        rac_operate_t *op = &regs[i]->close_op;
        op->data = regs[i];
        op->obj_type = 1;
        op->operate = RAC_OPERATE_CLOSE;
        op->next = nullptr;
        rac_base_queue_operate(regs[i]->base, op);
    }
    return 0;
}

void *StartTimer2(rac_core_t *core, int32_t ms, int32_t cmdid, void *para, IOHandler cb,
                  void *cbpara) {
    if (core == nullptr || cmdid == 0) {
        return nullptr;
    }
    rac_timer_t *t = rac_get_timer(core);
    if (t == nullptr) {
        return nullptr;
    }
    t->cmdid = cmdid;
    t->para = para;
    t->ioh = cb;
    t->iohpara = cbpara;
    t->mgmt = cbpara;
    t->timer->handler = timer_handler;
    rac_dispatch_timer(core, t, static_cast<rac_msec_t>(ms));
    return t;
}

int32_t StopTimer(void *vtimer) {
    if (vtimer == nullptr) {
        return -1;
    }
    auto *t = static_cast<rac_timer_t *>(vtimer);
    rac_base_t *base = t->base;
    if (base == nullptr || base->core == nullptr) {
        abort();  // a handle that was never started: a programming error
    }
    {
        RacLock lock(base->event_timer_mutex);
        // Released already, running its callback, or taken from the tree to fire: the
        // engine releases it (or did), so it must not be released here too.
        if (t->cmdid == 0 || t->time_out || t->timer->timedout) {
            return 0;
        }
        if (t->timer->timer.left != nullptr) {
            rac_rbtree_delete(&base->event_timer_rbtree, &t->timer->timer);
            base->cur_timer_n--;
        }
        t->timer->timer_set = 0;
        release_owner(t);
    }
    rac_free_timer(base->core, t);
    return 0;
}

int32_t GetDeviceFD(void *vdev) {
    return vdev == nullptr ? 0 : device_of(vdev)->fd.load();
}

void *GetDevicePara(void *vdev) {
    return vdev == nullptr ? nullptr : device_of(vdev)->para;
}

uint32_t GetDeviceRemoteIP(void *vdev) {
    struct sockaddr_in sa = {};
    if (vdev == nullptr || !sock_name(device_of(vdev)->fd.load(), true, &sa)) {
        return 0;
    }
    return sa.sin_addr.s_addr;
}

int32_t GetDeviceRemotePort(void *vdev) {
    struct sockaddr_in sa = {};
    if (vdev == nullptr || !sock_name(device_of(vdev)->fd.load(), true, &sa)) {
        return 0;
    }
    return ntohs(sa.sin_port);
}

int32_t GetDeviceLocalPort(void *vdev) {
    if (vdev == nullptr) {
        return 65535;
    }
    int fd = device_of(vdev)->fd.load();
    if (fd < 1) {
        return 65535;
    }
    struct sockaddr_in sa = {};
    if (!sock_name(fd, false, &sa)) {
        return 0;
    }
    return ntohs(sa.sin_port);
}

int32_t GetTimeoutCmd(void *vtimer) {
    return vtimer == nullptr ? 0 : static_cast<rac_timer_t *>(vtimer)->cmdid;
}

void *GetTimeoutPara(void *vtimer) {
    return vtimer == nullptr ? nullptr : static_cast<rac_timer_t *>(vtimer)->para;
}

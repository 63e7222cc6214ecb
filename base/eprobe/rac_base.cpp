/*
 * Runs one worker of the event engine: a loop that waits for ready sockets, runs their handlers
 * and expires timers until the core is told to stop. Ready events sit on two lists of the base,
 * one for accept events and one for ordinary ones, drained after the wait. Other threads wake the
 * worker with a byte on a socket pair whose reading end is registered like any connection. The
 * lists take no lock, so they belong to the base's own worker, while the timer tree is guarded by
 * event_timer_mutex.
 */
#include "base/eprobe/rac_base.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "base/adif/tsock.h"
#include "base/eprobe/rac_cmd.h"
#include "base/eprobe/rac_select.h"

namespace {

// Locked because StopTimer may unlink a timer from another thread; an empty tree has its sentinel
// as root.
bool tree_empty(rac_base_t *base) {
    RacLock lock(base->event_timer_mutex);
    return base->event_timer_rbtree.root == base->event_timer_rbtree.sentinel;
}

void close_fd(int32_t *fd) {
    if (*fd >= 0) {
        close(*fd);
        *fd = -1;
    }
}

// Unlinks c from the ring of registrations of its shared socket; true when c was the last
// registration (or the socket is not shared), so the socket may be closed.
bool leave_shared_ring(rac_core_t *core, rac_connection_t *c) {
    RacLock lock(core->connection_mutex);
    if (c->shared == nullptr) {
        return true;
    }
    // Walks to the predecessor of c. In a ring A, B, C, removing A stops at C and links C to B;
    // the last one left points to itself, so the loop ends at once with p == c.
    rac_connection_t *p = c;
    while (p->shared != c) {
        p = p->shared;
    }
    bool last = p == c;
    p->shared = c->shared;
    c->shared = nullptr;
    return last;
}

}  // namespace

int32_t rac_base_init(rac_core_t *core, rac_base_t *base, int32_t index) {
    if (core == nullptr || base == nullptr) {
        return -1;
    }
    base->index = index;
    base->status = RAC_STATUS_IDLE;
    base->cur_conn_count = 0;
    base->cur_timer_n = 0;
    base->core = core;
    // An even share by integer division: 4096 connections over 3 workers give 1365 each, which
    // prints the warning but does not stop the setup.
    base->connection_n = core->connection_n / core->max_threads_n;
    if (base->connection_n > 1024) {
        fprintf(stderr, "[WARN] rac_base_init : base connections must less 1024 in select model\n");
    }
    // Set before the first step that can fail, so that rac_base_done closes only descriptors that
    // were really opened.
    base->max_fd = -1;
    base->read_fd = -1;
    base->write_fd = -1;

    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) {
        return -1;
    }
    base->write_fd = sv[0];
    base->read_fd = sv[1];
    set_socket_nonblocking(base->write_fd);
    set_socket_nonblocking(base->read_fd);

    if (rac_operate_queue_init(&base->operate_queue) != 0) {
        return -1;
    }
    base->event_timer_mutex = rac_mutex_init();
    if (base->event_timer_mutex == nullptr) {
        return -1;
    }
    rac_rbtree_init(&base->event_timer_rbtree, &base->event_timer_sentinel,
                    rac_rbtree_insert_timer_value);
    if (rac_select_actions.init(base) != 0) {
        return -1;
    }
    rac_connection_t *stub = rac_get_connection(core, base->read_fd);
    if (stub == nullptr) {
        return -1;
    }
    // Bound by hand, since this connection is not dispatched to a worker; the accept mark puts
    // wake-ups on the list that is drained first.
    stub->base = base;
    stub->read->accept = 1;
    stub->read->handler = rac_base_cmd_handler;
    base->stub_connection = stub;
    if (rac_select_actions.add(base, stub->read, RAC_READ_EVENT, 0) != 0) {
        return -1;
    }
    core->self_connection_n++;
    return 0;
}

void rac_base_done(rac_base_t *base) {
    if (base == nullptr) {
        return;
    }
    close_fd(&base->read_fd);
    close_fd(&base->write_fd);
    if (base->event_index != nullptr) {
        rac_select_actions.done(base);
    }
    rac_mutex_destroy(base->event_timer_mutex);
    base->event_timer_mutex = nullptr;
    rac_operate_queue_destroy(&base->operate_queue);
}

void *rac_base_cycle(void *arg) {
    auto *base = static_cast<rac_base_t *>(arg);
    if (base == nullptr || base->core == nullptr) {
        return nullptr;
    }
    rac_core_t *core = base->core;
    for (;;) {
        rac_process_events_and_timers(base);
        // terminate ends the loop even with timers pending, whereas quit alone lets it run until
        // the tree is empty.
        if (core->terminate.load()) {
            break;
        }
        if (core->quit.load() && tree_empty(base)) {
            break;
        }
    }
    return nullptr;
}

int32_t rac_process_events_and_timers(rac_base_t *base) {
    if (base == nullptr) {
        return -1;
    }
    rac_msec_int_t timer = rac_event_find_timer(base);
    // Despite its name this is the cached clock before the wait; timers are looked at only if it
    // has moved by the time the accept events have run.
    rac_msec_t delta = rac_current_msec.load(std::memory_order_relaxed);
    base->status = RAC_STATUS_WAIT;
    int32_t rc = rac_select_actions.process_events(base, timer, RAC_UPDATE_TIME);
    base->status = RAC_STATUS_BUSY;
    if (base->posted_accept_events != nullptr) {
        rac_event_process_posted(base, &base->posted_accept_events);
    }
    if (delta != rac_current_msec.load(std::memory_order_relaxed)) {
        rac_event_expire_timers(base);
    }
    if (base->posted_events != nullptr) {
        rac_event_process_posted(base, &base->posted_events);
    }
    return rc;
}

int32_t rac_base_notify(rac_base_t *base) {
    if (base == nullptr || base->write_fd < 0) {
        return -1;
    }
    const char byte = 0;
    for (;;) {
        ssize_t n = send(base->write_fd, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n == 1) {
            return 0;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A full pair already holds a wake-up the worker has not read yet.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return 0;
        }
        return -1;
    }
}

// Inserts at the head, so the event posted last runs first. prev holds the address of the pointer
// that leads to the event, and null means not queued, which makes a second post harmless.
void rac_post_event(rac_event_t *ev, rac_event_t **queue) {
    if (ev == nullptr || queue == nullptr || ev->prev != nullptr) {
        return;
    }
    ev->next = *queue;
    ev->prev = queue;
    if (ev->next != nullptr) {
        ev->next->prev = &ev->next;
    }
    *queue = ev;
}

void rac_delete_posted_event(rac_event_t *ev) {
    if (ev == nullptr || ev->prev == nullptr) {
        return;
    }
    *ev->prev = ev->next;
    if (ev->next != nullptr) {
        ev->next->prev = ev->prev;
    }
    ev->next = nullptr;
    ev->prev = nullptr;
}

void rac_event_process_posted(rac_base_t *base, rac_event_t **posted) {
    if (base == nullptr || posted == nullptr) {
        return;
    }
    // The head is read anew each time and unlinked before its handler runs, because a handler may
    // post the event again or close a connection whose events are still queued.
    while (*posted != nullptr) {
        rac_event_t *ev = *posted;
        rac_delete_posted_event(ev);
        if (ev->handler != nullptr) {
            ev->handler(ev);
        }
    }
}

void rac_close_connection(rac_connection_t *c) {
    if (c == nullptr) {
        return;
    }
    // Kept in a local because c->fd is cleared before the socket is closed.
    int32_t fd = c->fd.load();
    if (fd == -1) {
        return;
    }
    rac_base_t *base = c->base;
    if (base == nullptr || base->core == nullptr) {
        abort();  // a device is closed only on the worker it is bound to
    }
    rac_core_t *core = base->core;
    rac_event_t *events[2] = {c->read, c->write};
    for (rac_event_t *ev : events) {
        if (ev->timer_set) {
            rac_event_del_timer(base, ev);
        }
        if (ev->active) {
            rac_select_actions.del(base, ev, ev->write ? RAC_WRITE_EVENT : RAC_READ_EVENT, 0);
        }
        // Without this, an event already posted in the current pass would still run its handler
        // after the slot has been freed.
        rac_delete_posted_event(ev);
        ev->closed = 1;
    }
    bool last = leave_shared_ring(core, c);
    // Marks the device as closed: a second call here, or a RemoveDevice on it, then returns
    // without doing anything.
    c->fd = -1;
    // A bound UDP socket is watched by every worker: it is closed only once no worker
    // watches it any more, or its number could be given to a new socket while another
    // worker still selects on it.
    if (last) {
        close(fd);
    }
    rac_free_connection(core, c);
}

/*
 * Waits for socket readiness with select() and turns the outcome into posted events. Registration
 * keeps two things in step: a bit in the master read or write set, and a slot of event_index
 * holding the event. A wait copies the master sets into the work sets, because select() overwrites
 * its arguments, then walks event_index to find whose bit survived. max_fd caches the highest
 * descriptor, and -1 means it has to be recomputed before the next wait. init must come before
 * add, since it clears the sets and allocates event_index.
 */
#include "base/eprobe/rac_select.h"

#include <sys/socket.h>

#include <cerrno>

#include "base/adif/memory.h"
#include "base/eprobe/rac_base.h"

#define RAC_SELECT_ALLOC(n) kzalloc_dbg((n), "base/eprobe/rac_select", __LINE__)
#define RAC_SELECT_FREE(p) kfree_dbg((p), "base/eprobe/rac_select", __LINE__)

namespace {

// FD_SET and FD_ISSET of a descriptor outside this range would touch memory outside the set.
bool watchable(int32_t fd) {
    return fd >= 0 && fd < FD_SETSIZE;
}

int32_t fd_of(const rac_event_t *ev) {
    return static_cast<const rac_connection_t *>(ev->data)->fd.load(std::memory_order_relaxed);
}

int32_t select_add(rac_base_t *base, rac_event_t *ev, uint32_t kind, uint32_t /*flags*/) {
    if (base == nullptr || ev == nullptr || ev->data == nullptr) {
        return -1;
    }
    // The index doubles as the "registered" mark, so a repeated add takes no second slot.
    if (ev->index != RAC_INVALID_INDEX) {
        return 0;
    }
    if ((kind == RAC_READ_EVENT && ev->write) || (kind == RAC_WRITE_EVENT && !ev->write) ||
        kind > RAC_WRITE_EVENT) {
        return -1;
    }
    int32_t fd = fd_of(ev);
    if (!watchable(fd) || base->nevents >= RAC_EVENT_INDEX_N) {
        return -1;
    }
    FD_SET(fd, kind == RAC_READ_EVENT ? &base->master_read_fd_set : &base->master_write_fd_set);
    // While max_fd is -1 it stays so. If 12 was just removed and 9 is still watched, storing a new
    // 7 here would hide 9 from select(); the next wait scans for the real maximum instead.
    if (base->max_fd != -1 && base->max_fd < fd) {
        base->max_fd = fd;
    }
    ev->active = 1;
    base->event_index[base->nevents] = ev;
    ev->index = base->nevents;
    base->nevents++;
    return 0;
}

int32_t select_del(rac_base_t *base, rac_event_t *ev, uint32_t /*kind*/, uint32_t /*flags*/) {
    if (base == nullptr || ev == nullptr || ev->data == nullptr) {
        return -1;
    }
    ev->active = 0;
    if (ev->index == RAC_INVALID_INDEX) {
        return 0;
    }
    // The set is the one the event was registered in: add refuses a kind that differs from
    // the event's own.
    int32_t fd = fd_of(ev);
    // A descriptor that has gone out of range has no bit to clear, yet the slot is still released
    // below.
    if (watchable(fd)) {
        FD_CLR(fd, ev->write ? &base->master_write_fd_set : &base->master_read_fd_set);
    }
    // The next highest descriptor is unknown without a scan, which is left to the next wait.
    if (base->max_fd == fd) {
        base->max_fd = -1;
    }
    base->nevents--;
    // The last event fills the gap, so removal needs no shifting. With 4 events and index 1
    // removed, the event in slot 3 moves to slot 1 and slot 3 is nulled. Order in the index is not
    // kept.
    if (ev->index < base->nevents) {
        rac_event_t *last = base->event_index[base->nevents];
        base->event_index[ev->index] = last;
        last->index = ev->index;
    }
    base->event_index[base->nevents] = nullptr;
    ev->index = RAC_INVALID_INDEX;
    return 0;
}

int32_t select_add_conn(rac_base_t * /*base*/, rac_connection_t * /*c*/) {
    return 0;
}

int32_t select_del_conn(rac_base_t * /*base*/, rac_connection_t * /*c*/, uint32_t /*flags*/) {
    return 0;
}

int32_t select_process_changes(rac_base_t * /*base*/, uint32_t /*nowait*/) {
    return 0;
}

int32_t select_process_events(rac_base_t *base, rac_msec_int_t timer, uint32_t flags) {
    if (base == nullptr) {
        return -1;
    }
    if (base->max_fd == -1) {
        for (uint32_t i = 0; i < base->nevents; ++i) {
            int32_t fd = fd_of(base->event_index[i]);
            if (watchable(fd) && fd > base->max_fd) {
                base->max_fd = fd;
            }
        }
        // With nothing to watch the call fails at once instead of sleeping for the timer.
        if (base->max_fd == -1) {
            return -1;
        }
    }

    struct timeval tv;
    struct timeval *tp = nullptr;
    if (timer != RAC_TIMER_INFINITE) {
        // 2500 ms becomes 2 s and 500000 us.
        tv.tv_sec = timer / 1000;
        tv.tv_usec = (timer % 1000) * 1000;
        tp = &tv;
    }
    base->work_read_fd_set = base->master_read_fd_set;
    base->work_write_fd_set = base->master_write_fd_set;
    int ready =
        select(base->max_fd + 1, &base->work_read_fd_set, &base->work_write_fd_set, nullptr, tp);
    // Saved before the clock update, which could overwrite errno.
    int err = ready == -1 ? errno : 0;

    if (flags & RAC_UPDATE_TIME) {
        rac_time_update();
    }

    if (ready == -1) {
        if (err == EINTR) {
            return 0;
        }
        // A closed descriptor left in the master sets would make the next wait fail in the same
        // way.
        if (err == EBADF) {
            rac_select_repair_fd_sets(base);
        }
        return -1;
    }
    if (ready == 0) {
        return timer == RAC_TIMER_INFINITE ? -1 : 0;
    }

    int nready = 0;
    for (uint32_t i = 0; i < base->nevents; ++i) {
        rac_event_t *ev = base->event_index[i];
        int32_t fd = fd_of(ev);
        if (!watchable(fd)) {
            continue;
        }
        bool found = ev->write ? FD_ISSET(fd, &base->work_write_fd_set)
                               : FD_ISSET(fd, &base->work_read_fd_set);
        ev->ready = found ? 1 : 0;
        if (!found) {
            continue;
        }
        // A non-null prev marks an event still queued from before; it is counted again but not
        // linked twice.
        if (ev->prev == nullptr) {
            rac_post_event(ev, ev->accept ? &base->posted_accept_events : &base->posted_events);
        }
        nready++;
    }
    // select() counts bits over both sets, so a different total means that some ready bit matched
    // no indexed event.
    if (nready != ready) {
        rac_select_repair_fd_sets(base);
    }
    return 0;
}

int32_t select_init(rac_base_t *base) {
    if (base == nullptr) {
        return -1;
    }
    FD_ZERO(&base->master_read_fd_set);
    FD_ZERO(&base->master_write_fd_set);
    FD_ZERO(&base->work_read_fd_set);
    FD_ZERO(&base->work_write_fd_set);
    base->event_index =
        static_cast<rac_event_t **>(RAC_SELECT_ALLOC(sizeof(rac_event_t *) * RAC_EVENT_INDEX_N));
    if (base->event_index == nullptr) {
        return -1;
    }
    base->nevents = 0;
    base->event_flags = 1;
    base->max_fd = -1;
    return 0;
}

void select_done(rac_base_t *base) {
    if (base == nullptr) {
        return;
    }
    RAC_SELECT_FREE(base->event_index);
    base->event_index = nullptr;
    base->nevents = 0;
}

}  // namespace

const rac_event_actions_t rac_select_actions = {
    select_add,
    select_del,
    select_add,
    select_del,
    select_add_conn,
    select_del_conn,
    select_process_changes,
    select_process_events,
    select_init,
    select_done,
};

void rac_select_repair_fd_sets(rac_base_t *base) {
    if (base == nullptr) {
        return;
    }
    int32_t top = base->max_fd >= 0 && base->max_fd < FD_SETSIZE ? base->max_fd : FD_SETSIZE - 1;
    fd_set *sets[2] = {&base->master_read_fd_set, &base->master_write_fd_set};
    for (fd_set *set : sets) {
        for (int32_t fd = 0; fd <= top; ++fd) {
            if (!FD_ISSET(fd, set)) {
                continue;
            }
            int type;
            socklen_t len = sizeof(type);
            // SO_TYPE can be read from an open socket in whatever state, so failure singles out
            // closed descriptors and non-sockets.
            if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == -1) {
                FD_CLR(fd, set);
            }
        }
    }
    base->max_fd = -1;
}

#include "base/eprobe/rac_core.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <initializer_list>
#include <new>

#include "base/adif/datetime.h"
#include "base/adif/memory.h"
#include "base/eprobe/rac_base.h"
#include "base/eprobe/rac_cmd.h"

#define RAC_CORE_ALLOC(n) kzalloc_dbg((n), "base/eprobe/rac_core", __LINE__)
#define RAC_CORE_FREE(p) kfree_dbg((p), "base/eprobe/rac_core", __LINE__)

std::atomic<rac_msec_t> rac_current_msec{0};

namespace {

std::atomic<int32_t> time_busy{0};       // atomic: the compare-and-set update guard
std::atomic<rac_msec_t> time_offset{0};  // atomic: test seam, 0 in the daemon

// Puts an event back to its unregistered state for a new use of its slot. The wipe also clears
// write and closed, so callers that need those bits set them again afterwards.
void reset_event(rac_event_t *ev, void *data) {
    // Saved before the wipe, so that the bit alternates 0, 1, 0 over successive uses of the slot.
    unsigned instance = ev->instance;
    *ev = rac_event_t{};
    // A handler that kept an old pointer can tell the slot was reused.
    ev->instance = instance ? 0 : 1;
    ev->index = RAC_INVALID_INDEX;
    ev->data = data;
}

bool make_connection_pool(rac_core_t *core) {
    uint32_t n = core->connection_n;
    core->connection_mutex = rac_mutex_init();
    core->connections =
        static_cast<rac_connection_t *>(RAC_CORE_ALLOC(sizeof(rac_connection_t) * n));
    core->read_events = static_cast<rac_event_t *>(RAC_CORE_ALLOC(sizeof(rac_event_t) * n));
    core->write_events = static_cast<rac_event_t *>(RAC_CORE_ALLOC(sizeof(rac_event_t) * n));
    // Checked together after the allocations; on failure whatever was made stays in core for
    // free_core to release.
    if (core->connection_mutex == nullptr || core->connections == nullptr ||
        core->read_events == nullptr || core->write_events == nullptr) {
        return false;
    }
    for (uint32_t i = 0; i < n; ++i) {
        rac_connection_t *c = new (&core->connections[i]) rac_connection_t();
        c->index = i;
        c->fd = -1;
        c->read = &core->read_events[i];
        c->write = &core->write_events[i];
        // While a slot is free its data field is the list link: slot 0 points at 1, 1 at 2, and
        // slot n - 1 ends the list with null.
        c->data = i + 1 < n ? &core->connections[i + 1] : nullptr;
        reset_event(c->read, c);
        reset_event(c->write, c);
        c->write->write = 1;
        // Free slots carry closed on both events; rac_get_connection clears it through reset_event
        // when the slot is taken.
        c->read->closed = 1;
        c->write->closed = 1;
    }
    core->free_connections = &core->connections[0];
    core->free_connection_n = static_cast<int32_t>(n);
    return true;
}

bool make_timer_pool(rac_core_t *core) {
    uint32_t n = core->timer_n;
    core->timer_mutex = rac_mutex_init();
    core->timers = static_cast<rac_timer_t *>(RAC_CORE_ALLOC(sizeof(rac_timer_t) * n));
    core->timer_events = static_cast<rac_event_t *>(RAC_CORE_ALLOC(sizeof(rac_event_t) * n));
    if (core->timer_mutex == nullptr || core->timers == nullptr || core->timer_events == nullptr) {
        return false;
    }
    for (uint32_t i = 0; i < n; ++i) {
        rac_timer_t *t = &core->timers[i];
        t->index = i;
        t->timer = &core->timer_events[i];
        // The same threading through data as in the device pool; here data leads to the next free
        // timer until the slot is taken.
        t->data = i + 1 < n ? &core->timers[i + 1] : nullptr;
        reset_event(t->timer, t);
        t->timer->closed = 1;
    }
    core->free_timers = &core->timers[0];
    core->free_timer_n = static_cast<int32_t>(n);
    return true;
}

bool make_operate_pool(rac_core_t *core) {
    core->operates_mutex = rac_mutex_init();
    core->operates =
        static_cast<rac_operate_t *>(RAC_CORE_ALLOC(sizeof(rac_operate_t) * RAC_OPERATES_ROOM));
    if (core->operates_mutex == nullptr || core->operates == nullptr) {
        return false;
    }
    uint32_t n = core->operates_n;
    // Every allocated record gets its number, but the loop below links just the first operates_n.
    // With 512 of 1024 linked, a 513th command outstanding at once, over all workers together,
    // finds the list empty and rac_base_post_operate returns -1.
    for (uint32_t i = 0; i < RAC_OPERATES_ROOM; ++i) {
        core->operates[i].index = i;
    }
    for (uint32_t i = 0; i < n; ++i) {
        core->operates[i].next = i + 1 < n ? &core->operates[i + 1] : nullptr;
    }
    core->operates_free = &core->operates[0];
    core->operates_free_n = n;
    return true;
}

// Runs the device closes still waiting in the workers' command queues. A device removed
// while no worker ran (a context torn down before its core was started, or a close that a
// stopping worker never reached) would otherwise keep its socket, and a listener left open
// refuses its port to the next core. Sockets never removed stay their owner's. The
// workers are joined, so running the commands here touches nothing another thread uses.
void run_pending_closes(rac_core_t *core) {
    for (uint32_t i = 0; i < core->max_threads_n; ++i) {
        rac_base_t *base = &core->event_bases[i];
        // A queue without a mutex was not set up, and popping from it would abort the process in
        // rac_mutex_lock.
        if (base->operate_queue.mutex == nullptr) {
            continue;
        }
        rac_operate_t *op;
        while ((op = rac_operate_queue_pop(&base->operate_queue)) != nullptr) {
            rac_operate_t cmd = *op;
            rac_free_operate(core, op);
            // Other commands are dropped once their record is back in the pool. Running an accept
            // command here, for instance, would call the device's ioh in the middle of teardown.
            if (cmd.operate == RAC_OPERATE_CLOSE) {
                rac_execute_operate(base, &cmd);
            }
        }
    }
}

// Frees the pools and the core; the workers were released before.
void free_core(rac_core_t *core) {
    // Also called by rac_core_create after a partial set-up, when some of these mutexes are still
    // null, which rac_mutex_destroy ignores. The core goes last because the pointers are read from
    // it.
    rac_mutex_destroy(core->connection_mutex);
    rac_mutex_destroy(core->timer_mutex);
    rac_mutex_destroy(core->operates_mutex);
    rac_mutex_destroy(core->thread_mutex);
    RAC_CORE_FREE(core->connections);
    RAC_CORE_FREE(core->read_events);
    RAC_CORE_FREE(core->write_events);
    RAC_CORE_FREE(core->timers);
    RAC_CORE_FREE(core->timer_events);
    RAC_CORE_FREE(core->operates);
    RAC_CORE_FREE(core->event_bases);
    RAC_CORE_FREE(core);
}

}  // namespace

rac_mutex_t *rac_mutex_init() {
    auto *m = static_cast<rac_mutex_t *>(RAC_CORE_ALLOC(sizeof(rac_mutex_t)));
    if (m == nullptr) {
        return nullptr;
    }
    if (pthread_mutex_init(&m->mutex, nullptr) != 0) {
        RAC_CORE_FREE(m);
        return nullptr;
    }
    return m;
}

void rac_mutex_destroy(rac_mutex_t *m) {
    if (m == nullptr) {
        return;
    }
    pthread_mutex_destroy(&m->mutex);
    RAC_CORE_FREE(m);
}

void rac_mutex_lock(rac_mutex_t *m) {
    // Going on without the lock could corrupt a free list or a queue, so a null mutex ends the
    // process just as a failed lock does.
    if (m == nullptr || pthread_mutex_lock(&m->mutex) != 0) {
        abort();
    }
}

void rac_mutex_unlock(rac_mutex_t *m) {
    if (m == nullptr || pthread_mutex_unlock(&m->mutex) != 0) {
        abort();
    }
}

void rac_time_update() {
    int32_t expected = 0;
    if (!time_busy.compare_exchange_strong(expected, 1)) {
        return;  // another thread is refreshing it right now
    }
    // The monotonic clock, not the time of day: a clock set back would hold every timer
    // (keep-alive, retries, the HTTP sweep) for as long as it went back, one set forward
    // would fire them all at once. Only the low 32 bits are kept; every comparison of two
    // readings is a signed difference, so the wrap is harmless.
    uint64_t ms = static_cast<uint64_t>(monotonic_msec());
    rac_current_msec.store(static_cast<rac_msec_t>(ms) + time_offset.load(),
                           std::memory_order_relaxed);
    time_busy.store(0);
}

void rac_time_set_offset(rac_msec_t offset) {
    // Takes effect with the next rac_time_update; until then rac_current_msec keeps its old value.
    time_offset.store(offset);
}

rac_core_t *rac_core_create(int32_t maxthread) {
    uint32_t n = 1;
    // The limit is cast to signed so that a negative request compares as negative. 0 or -5 gives 1
    // worker, 8 gives 8, and 200 gives 128.
    if (maxthread > static_cast<int32_t>(RAC_MAX_THREADS)) {
        n = RAC_MAX_THREADS;
    } else if (maxthread > 1) {
        n = static_cast<uint32_t>(maxthread);
    }
    void *mem = RAC_CORE_ALLOC(sizeof(rac_core_t));
    if (mem == nullptr) {
        return nullptr;
    }
    // The empty parentheses zero the fields, so pointers not yet made are null if free_core has to
    // run early.
    rac_core_t *core = new (mem) rac_core_t();
    core->event_model = "select";
    core->spare_fd = -1;
    core->connection_n = RAC_CONNECTION_N;
    core->timer_n = RAC_CONNECTION_N / 2;
    core->max_threads_n = n;
    // All ones, so that the first step of either cursor lands on worker 0.
    core->thread_index_n = UINT32_MAX;
    core->timer_thread_index_n = UINT32_MAX;
    core->operates_n = RAC_OPERATES_N;
    core->thread_mutex = rac_mutex_init();
    core->event_bases = static_cast<rac_base_t *>(RAC_CORE_ALLOC(sizeof(rac_base_t) * n));
    // The chain stops at the first failure, so later pools are not attempted and their pointers
    // stay null.
    if (core->thread_mutex == nullptr || core->event_bases == nullptr || !make_operate_pool(core) ||
        !make_connection_pool(core) || !make_timer_pool(core)) {
        free_core(core);
        return nullptr;
    }
    // Constructs every worker before the first one is set up. The descriptors start at -1 because
    // 0 is a valid descriptor.
    for (uint32_t i = 0; i < n; ++i) {
        rac_base_t *base = new (&core->event_bases[i]) rac_base_t();
        base->read_fd = -1;
        base->write_fd = -1;
    }
    for (uint32_t i = 0; i < n; ++i) {
        if (rac_base_init(core, &core->event_bases[i], static_cast<int32_t>(i)) != 0) {
            rac_exit_setup_failure();
        }
    }
    // Without the reserve a listener at the descriptor limit cannot refuse connections,
    // which the engine survives; so a failure here is not one of set-up.
    core->spare_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    core->start = 0;
    // The cached clock begins at 0; this gives it a real reading before the caller gets the core.
    rac_time_update();
    return core;
}

void rac_core_join(rac_core_t *core) {
    if (core == nullptr) {
        return;
    }
    // Held during the joins, so a second caller waits here and then finds joined set. A worker
    // must therefore not need thread_mutex in order to end.
    RacLock lock(core->thread_mutex);
    // Before start is set the tid fields name no thread, and joining a thread twice is undefined.
    if (core->start.load() == 0 || core->joined) {
        return;
    }
    for (uint32_t i = 0; i < core->max_threads_n; ++i) {
        pthread_join(core->event_bases[i].tid, nullptr);
    }
    core->joined = 1;
}

void rac_core_destroy(rac_core_t *core) {
    if (core == nullptr) {
        return;
    }
    // Must come first: the closes still use the workers' queues and select state as well as the
    // pools, which the steps below release.
    run_pending_closes(core);
    for (uint32_t i = 0; i < core->max_threads_n; ++i) {
        rac_base_done(&core->event_bases[i]);
    }
    // The exchange leaves -1 behind, so the descriptor is closed once. It is already -1 if
    // /dev/null could not be opened.
    int32_t spare = core->spare_fd.exchange(-1);
    if (spare >= 0) {
        close(spare);
    }
    free_core(core);
}

rac_connection_t *rac_get_connection(rac_core_t *core, int32_t fd) {
    if (core == nullptr) {
        return nullptr;
    }
    rac_connection_t *c;
    {
        RacLock lock(core->connection_mutex);
        c = core->free_connections;
        if (c == nullptr) {
            return nullptr;
        }
        core->free_connections = static_cast<rac_connection_t *>(c->data);
        core->free_connection_n--;
    }
    c->data = nullptr;
    c->base = nullptr;
    c->fd = fd;
    c->fdtype = 0;
    c->accepted = 0;
    c->para = nullptr;
    c->ioh = nullptr;
    c->iohpara = nullptr;
    c->mgmt = nullptr;
    c->ms = 0;
    c->shared = nullptr;
    c->close_op = rac_operate_t{};
    c->close_op.index = RAC_OPERATE_OWN;
    c->close_posted = 0;
    reset_event(c->read, c);
    reset_event(c->write, c);
    c->write->write = 1;
    return c;
}

void rac_free_connection(rac_core_t *core, rac_connection_t *c) {
    if (core == nullptr || c == nullptr) {
        return;
    }
    // Must precede the relinking: once the slot is on the list another thread may take it, and a
    // late -1 would overwrite that thread's descriptor. The socket itself is not closed here.
    c->fd = -1;
    RacLock lock(core->connection_mutex);
    // Pushed at the head, so the slot freed last is reused first. A slot must be returned once per
    // use; pushing it twice in a row would make it point at itself.
    c->data = core->free_connections;
    core->free_connections = c;
    core->free_connection_n++;
}

rac_timer_t *rac_get_timer(rac_core_t *core) {
    if (core == nullptr) {
        return nullptr;
    }
    rac_timer_t *t;
    {
        RacLock lock(core->timer_mutex);
        t = core->free_timers;
        if (t == nullptr) {
            return nullptr;
        }
        core->free_timers = static_cast<rac_timer_t *>(t->data);
        core->free_timer_n--;
    }
    // The link is cleared after it was read above. base, cmdid, para, ioh, iohpara and mgmt are
    // not reset, so they hold the previous user's values until the caller fills them.
    t->data = nullptr;
    t->time_out = 0;
    reset_event(t->timer, t);
    return t;
}

void rac_free_timer(rac_core_t *core, rac_timer_t *t) {
    if (core == nullptr || t == nullptr) {
        return;
    }
    // The timer must be out of its worker's tree by now, since the next rac_get_timer wipes the
    // event, tree node included.
    RacLock lock(core->timer_mutex);
    t->data = core->free_timers;
    core->free_timers = t;
    core->free_timer_n++;
}

rac_operate_t *rac_get_operate(rac_core_t *core) {
    if (core == nullptr) {
        return nullptr;
    }
    RacLock lock(core->operates_mutex);
    rac_operate_t *op = core->operates_free;
    if (op == nullptr) {
        return nullptr;
    }
    // The link must be read before next is cleared below, or the rest of the free list would be
    // lost.
    core->operates_free = op->next;
    core->operates_free_n--;
    op->next = nullptr;
    return op;
}

void rac_free_operate(rac_core_t *core, rac_operate_t *op) {
    if (core == nullptr || op == nullptr || op->index == RAC_OPERATE_OWN) {
        return;  // a device's own close command stays the device's
    }
    op->data = nullptr;
    op->obj_type = 0;
    op->operate = 0;
    RacLock lock(core->operates_mutex);
    op->next = core->operates_free;
    core->operates_free = op;
    core->operates_free_n++;
}

void rac_exit_setup_failure() {
    // _exit does not flush the standard streams, so buffered messages would be lost without this.
    fflush(nullptr);
    _exit(2);
}

int32_t rac_create_thread(pthread_t *tid, void *(*fn)(void *), void *arg) {
    if (tid == nullptr || fn == nullptr) {
        return -1;
    }
    // A worker takes no asynchronous signal (it inherits this mask): each goes to a thread
    // of the program that waits for it, such as the daemon's main loop. A SIGTERM taken by
    // a worker that waits in select may otherwise be held back (under a sanitizer's
    // runtime) until that select returns, which on an idle worker can be never. Signals of
    // a fault stay open: they cannot be held back.
    sigset_t blocked;
    sigset_t before;
    sigfillset(&blocked);
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS}) {
        sigdelset(&blocked, sig);
    }
    pthread_sigmask(SIG_BLOCK, &blocked, &before);
    int rc = pthread_create(tid, nullptr, fn, arg);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return rc;
}

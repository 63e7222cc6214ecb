/*
 * Carries commands from dispatching threads to workers. A dispatch picks a worker by a round-robin
 * cursor, takes a record from the core's pool, appends it to that worker's queue and then sends a
 * wake-up byte. On its own thread the worker reads the byte, empties the queue in arrival order
 * and runs the commands, so a device's events are registered and closed there without a lock of
 * their own. Timers skip the queue: they are armed directly in the chosen worker's tree, followed
 * by a wake-up.
 */
#include "base/eprobe/rac_cmd.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "base/eprobe/rac_base.h"
#include "base/eprobe/rac_select.h"

namespace {

constexpr int32_t kLastCode = 9;
constexpr size_t kDrainBytes = 512;

// Range check only: codes such as 5 or 9 pass and later do nothing in rac_execute_operate, while
// -1 and 10 are refused before a record is taken.
bool known_code(int32_t operate) {
    return operate >= 0 && operate <= kLastCode;
}

// Advances a round-robin cursor by one and gives the worker it now points at.
uint32_t step(std::atomic<uint32_t> *cursor, uint32_t n) {
    // fetch_add returns the old value, hence the + 1. A cursor at UINT32_MAX wraps to 0 and gives
    // worker 0; with n = 3 the next calls give 1, 2, 0. n must not be 0.
    return (cursor->fetch_add(1) + 1) % n;
}

}  // namespace

int32_t rac_operate_queue_init(rac_operate_queue_t *q) {
    if (q == nullptr) {
        return -1;
    }
    q->head = nullptr;
    q->tail = nullptr;
    q->mutex = rac_mutex_init();
    return q->mutex != nullptr ? 0 : -1;
}

void rac_operate_queue_destroy(rac_operate_queue_t *q) {
    if (q == nullptr) {
        return;
    }
    rac_mutex_destroy(q->mutex);
    q->mutex = nullptr;
    q->head = nullptr;
    q->tail = nullptr;
}

void rac_operate_queue_push(rac_operate_queue_t *q, rac_operate_t *op) {
    if (q == nullptr || op == nullptr) {
        return;
    }
    // The last record's next must be null, because pop takes it as the new head and reads null as
    // an empty queue.
    op->next = nullptr;
    RacLock lock(q->mutex);
    if (q->tail != nullptr) {
        q->tail->next = op;
    } else {
        q->head = op;
    }
    q->tail = op;
}

rac_operate_t *rac_operate_queue_pop(rac_operate_queue_t *q) {
    if (q == nullptr) {
        return nullptr;
    }
    RacLock lock(q->mutex);
    rac_operate_t *op = q->head;
    if (op != nullptr) {
        q->head = op->next;
        // Taking the last record must clear tail too; otherwise the next push would link behind a
        // record already gone and leave head null, losing the command.
        if (q->head == nullptr) {
            q->tail = nullptr;
        }
        op->next = nullptr;
    }
    return op;
}

rac_base_t *rac_choose_base(rac_core_t *core) {
    if (core == nullptr || core->max_threads_n == 0) {
        return nullptr;
    }
    uint32_t n = core->max_threads_n;
    // Tries each worker at most once. With four workers, the last chosen being 1, it looks at 2,
    // 3, 0, 1, and the fallback below then takes 2. Status and count are read without a lock, so
    // the share is a preference and not a hard limit.
    for (uint32_t i = 0; i < n; ++i) {
        rac_base_t *base = &core->event_bases[step(&core->thread_index_n, n)];
        if (base->status.load() != RAC_STATUS_BUSY &&
            base->cur_conn_count.load() < static_cast<int32_t>(base->connection_n)) {
            return base;
        }
    }
    return &core->event_bases[step(&core->thread_index_n, n)];
}

void rac_base_queue_operate(rac_base_t *base, rac_operate_t *op) {
    if (base == nullptr || op == nullptr) {
        return;
    }
    // Queue first, wake second: a byte sent earlier could be drained while the queue is still
    // empty, and the command would then wait for some later wake-up.
    rac_operate_queue_push(&base->operate_queue, op);
    rac_base_notify(base);
}

int32_t rac_base_post_operate(rac_base_t *base, rac_connection_t *c, int32_t operate) {
    if (base == nullptr || c == nullptr || !known_code(operate)) {
        return -1;
    }
    rac_operate_t *op = rac_get_operate(base->core);
    if (op == nullptr) {
        return -1;
    }
    op->data = c;
    op->obj_type = 1;
    op->operate = operate;
    rac_base_queue_operate(base, op);
    // 0 means queued, not carried out; the result of the command itself does not come back to the
    // caller.
    return 0;
}

int32_t rac_dispatch_connection(rac_core_t *core, rac_connection_t *c, int32_t operate) {
    if (core == nullptr || c == nullptr || !known_code(operate)) {
        return -1;
    }
    // Set before queueing, since the worker may run the command at once. If queueing fails, c
    // keeps this base and its slot is not freed here.
    c->base = rac_choose_base(core);
    return rac_base_post_operate(c->base, c, operate);
}

int32_t rac_dispatch_timer(rac_core_t *core, rac_timer_t *t, rac_msec_t ms) {
    if (core == nullptr || t == nullptr || core->max_threads_n == 0) {
        return -1;
    }
    rac_base_t *base = &core->event_bases[step(&core->timer_thread_index_n, core->max_threads_n)];
    // Bound before arming, because the timer can expire on the worker as soon as it is in the
    // tree.
    t->base = base;
    rac_event_add_timer(base, t->timer, ms);
    rac_base_notify(base);  // so that it recomputes its wait
    return 0;
}

void rac_base_cmd_handler(rac_event_t *ev) {
    if (ev == nullptr || ev->data == nullptr) {
        return;
    }
    auto *stub = static_cast<rac_connection_t *>(ev->data);
    rac_base_t *base = stub->base;
    char buf[kDrainBytes];
    ssize_t n = recv(base->read_fd, buf, sizeof(buf), MSG_DONTWAIT);
    // The bytes carry no data; their arrival alone matters. Without one, the queue is left for a
    // later wake-up.
    if (n <= 0) {
        return;
    }
    // Every command queued before its wake-up byte was sent is in the queue by now; one
    // queued after this loop saw the queue empty comes with a byte still unread, which
    // wakes the next pass.
    rac_operate_t *op;
    while ((op = rac_operate_queue_pop(&base->operate_queue)) != nullptr) {
        // A copy is needed because freeing clears the record's fields and lets another thread take
        // it at once.
        rac_operate_t cmd = *op;
        rac_free_operate(base->core, op);  // free first: the command may queue new ones
        rac_execute_operate(base, &cmd);
    }
}

int32_t rac_execute_operate(rac_base_t *base, const rac_operate_t *op) {
    if (base == nullptr || op == nullptr) {
        return -1;
    }
    if (op->obj_type < 1 || op->obj_type > 3 || op->data == nullptr) {
        return 0;
    }
    auto *c = static_cast<rac_connection_t *>(op->data);
    switch (op->operate) {
        case RAC_OPERATE_ADD_READ:
            return rac_select_actions.add(base, c->read, RAC_READ_EVENT, 0);
        case RAC_OPERATE_DEL_READ:
            return rac_select_actions.del(base, c->read, RAC_READ_EVENT, 0);
        case RAC_OPERATE_ADD_WRITE:
            return rac_select_actions.add(base, c->write, RAC_WRITE_EVENT, 0);
        case RAC_OPERATE_DEL_WRITE:
            return rac_select_actions.del(base, c->write, RAC_WRITE_EVENT, 0);
        case RAC_OPERATE_CLOSE:
            // A freed slot has fd -1, so repeating the close on it does not lower the load count a
            // second time.
            if (c->fd.load() != -1) {
                base->cur_conn_count--;
                rac_close_connection(c);
            }
            return 0;
        case RAC_OPERATE_ACCEPTED:
            if (c->ioh != nullptr) {
                base->cur_conn_count++;
                c->ioh(c->iohpara, c, IOE_ACCEPT, c->fdtype);
            }
            return 0;
        default:
            return 0;
    }
}

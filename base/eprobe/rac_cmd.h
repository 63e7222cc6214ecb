// Commands to workers: the per-worker queue, the choice of a worker for a new device or
// timer, and the execution of commands on the worker.
#ifndef QUELM_BASE_EPROBE_RAC_CMD_H
#define QUELM_BASE_EPROBE_RAC_CMD_H

#include <cstdint>

#include "base/eprobe/rac_core.h"

// Command codes; 0, 5, 6 and 9 are accepted and do nothing.
constexpr int32_t RAC_OPERATE_ADD_READ = 1;   // register the device's read event
constexpr int32_t RAC_OPERATE_DEL_READ = 2;   // unregister it
constexpr int32_t RAC_OPERATE_ADD_WRITE = 3;  // register the device's write event
constexpr int32_t RAC_OPERATE_DEL_WRITE = 4;  // unregister it
constexpr int32_t RAC_OPERATE_CLOSE = 7;      // load count -1, close the device
constexpr int32_t RAC_OPERATE_ACCEPTED = 8;   // load count +1, callback with IOE_ACCEPT

// Empty queue with its own mutex: 0, or -1 when the mutex cannot be made.
int32_t rac_operate_queue_init(rac_operate_queue_t *q);
// Frees the queue's mutex; queued records stay in the core's pool. Once unused.
void rac_operate_queue_destroy(rac_operate_queue_t *q);
// Appends op at the tail. Any thread.
void rac_operate_queue_push(rac_operate_queue_t *q, rac_operate_t *op);
// Takes the head, or null when empty. Any thread.
rac_operate_t *rac_operate_queue_pop(rac_operate_queue_t *q);

// Round-robin choice of a worker for a new device: the first after the last chosen that is
// not busy and below its share; failing that, simply the next one. Any thread.
rac_base_t *rac_choose_base(rac_core_t *core);
// Binds c to a chosen worker and queues the command there: 0, -1 for a code outside 0..9
// or no free command record. Any thread.
int32_t rac_dispatch_connection(rac_core_t *core, rac_connection_t *c, int32_t operate);
// Queues a command for c on the given worker and wakes it: 0, -1 for a code outside 0..9
// or no free command record. Any thread.
int32_t rac_base_post_operate(rac_base_t *base, rac_connection_t *c, int32_t operate);
// Appends a filled record to the worker's queue and wakes the worker. Any thread.
void rac_base_queue_operate(rac_base_t *base, rac_operate_t *op);
// Binds the timer to the next worker by the timer cursor, arms its event for ms and wakes
// that worker: 0, -1 for null. Any thread.
int32_t rac_dispatch_timer(rac_core_t *core, rac_timer_t *t, rac_msec_t ms);

// Handler of the wake-up device's read event: drains the socket pair and, when a byte came,
// executes every queued command. Worker only.
void rac_base_cmd_handler(rac_event_t *ev);
// Executes one command on base: the select module's result for the interest codes, else 0.
// Worker only.
int32_t rac_execute_operate(rac_base_t *base, const rac_operate_t *op);

#endif

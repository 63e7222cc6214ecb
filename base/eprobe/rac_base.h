// A worker: its set-up and release, its thread loop, its wake-up, the posted-event lists
// and the closing of a device on it.
#ifndef QUELM_BASE_EPROBE_RAC_BASE_H
#define QUELM_BASE_EPROBE_RAC_BASE_H

#include <cstdint>

#include "base/eprobe/rac_core.h"

// Sets worker index of core up: socket pair, queue, timer tree, select module and the
// wake-up device. 0, or -1 when a resource cannot be made. The thread building the core.
int32_t rac_base_init(rac_core_t *core, rac_base_t *base, int32_t index);
// Releases what rac_base_init made. Once the worker's thread has ended.
void rac_base_done(rac_base_t *base);
// Thread function of a worker (arg: its rac_base_t): passes until terminate, or quit with
// an empty timer tree.
void *rac_base_cycle(void *arg);
// One pass: wait, accept list, timers when the clock moved, other events. Worker only.
int32_t rac_process_events_and_timers(rac_base_t *base);
// Wakes the worker with one byte: 0 (also when a wake-up is already pending), -1 on error
// or without a socket pair. Any thread.
int32_t rac_base_notify(rac_base_t *base);

// Pushes ev at the head of the list unless it is posted already. Worker only.
void rac_post_event(rac_event_t *ev, rac_event_t **queue);
// Unlinks ev from its posted list, when it is in one. Worker only.
void rac_delete_posted_event(rac_event_t *ev);
// Handles a posted list last in, first out until it is empty. Worker only.
void rac_event_process_posted(rac_base_t *base, rac_event_t **posted);

// Closes the device on its worker: timers disarmed, events unregistered and unposted and
// marked closed, socket closed (a shared UDP socket with its last registration), slot
// freed. Nothing when its socket is already -1. Worker only.
void rac_close_connection(rac_connection_t *c);

#endif

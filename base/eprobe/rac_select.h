// The event-module interface and its one implementation, the select module: master and
// work descriptor sets, the index of registered events, and the wait that collects ready
// events into the worker's posted lists. Every call runs on the worker's own thread
// (init and done on the thread that builds or frees the core).
#ifndef QUELM_BASE_EPROBE_RAC_SELECT_H
#define QUELM_BASE_EPROBE_RAC_SELECT_H

#include <cstdint>

#include "base/eprobe/rac_core.h"

// Kinds of event given to add and del.
constexpr uint32_t RAC_READ_EVENT = 0;
constexpr uint32_t RAC_WRITE_EVENT = 1;

// process_events flag: refresh the engine clock after the wait.
constexpr uint32_t RAC_UPDATE_TIME = 1;

using rac_event_actions_t = struct rac_event_actions_s;
struct rac_event_actions_s {
    // Registers ev (kind read or write): 0, also when already registered; -1 for an event of
    // the other kind, a descriptor outside 0..FD_SETSIZE-1 or a full event index.
    int32_t (*add)(rac_base_t *base, rac_event_t *ev, uint32_t kind, uint32_t flags);
    // Unregisters ev: 0.
    int32_t (*del)(rac_base_t *base, rac_event_t *ev, uint32_t kind, uint32_t flags);
    int32_t (*enable)(rac_base_t *base, rac_event_t *ev, uint32_t kind, uint32_t flags);
    int32_t (*disable)(rac_base_t *base, rac_event_t *ev, uint32_t kind, uint32_t flags);
    int32_t (*add_conn)(rac_base_t *base, rac_connection_t *c);
    int32_t (*del_conn)(rac_base_t *base, rac_connection_t *c, uint32_t flags);
    int32_t (*process_changes)(rac_base_t *base, uint32_t nowait);
    // Waits up to timer ms (RAC_TIMER_INFINITE: no limit) and posts the ready events: 0, or
    // -1 after an error, a bad descriptor or an unlimited wait that ended with nothing.
    int32_t (*process_events)(rac_base_t *base, rac_msec_int_t timer, uint32_t flags);
    // Sets a worker up (cleared sets, an event index of RAC_EVENT_INDEX_N): 0 or -1.
    int32_t (*init)(rac_base_t *base);
    // Releases what init made.
    void (*done)(rac_base_t *base);
};

extern const rac_event_actions_t rac_select_actions;

// Drops from the master sets every descriptor that is no longer a socket; max_fd becomes -1.
void rac_select_repair_fd_sets(rac_base_t *base);

#endif

// Red-black tree keyed by expiry in engine milliseconds, and the event timers of a worker
// built on it. The tree functions take no lock: callers hold the worker's timer mutex; the
// event-timer functions take it themselves and may be called from any thread.
#ifndef QUELM_BASE_EPROBE_RAC_TIMER_H
#define QUELM_BASE_EPROBE_RAC_TIMER_H

#include <cstdint>

using rac_msec_t = uint32_t;     // engine clock value; wraps every 2^32 ms
using rac_msec_int_t = int32_t;  // signed difference of two clock values

constexpr rac_msec_int_t RAC_TIMER_INFINITE = -1;
constexpr rac_msec_int_t RAC_TIMER_LAZY_DELAY = 300;

using rac_rbtree_node_t = struct rac_rbtree_node_s;
struct rac_rbtree_node_s {
    rac_msec_t key;  // expiry
    rac_rbtree_node_t *left;
    rac_rbtree_node_t *right;
    rac_rbtree_node_t *parent;
    uint8_t color;  // 1 red, 0 black
    uint8_t data;   // not used
};

// Places a new node below root; the tree then rebalances.
using rac_rbtree_insert_pt = void (*)(rac_rbtree_node_t *root, rac_rbtree_node_t *node,
                                      rac_rbtree_node_t *sentinel);

using rac_rbtree_t = struct rac_rbtree_s;
struct rac_rbtree_s {
    rac_rbtree_node_t *root;
    rac_rbtree_node_t *sentinel;
    rac_rbtree_insert_pt insert;
};

// Empty tree over a black sentinel.
void rac_rbtree_init(rac_rbtree_t *tree, rac_rbtree_node_t *sentinel, rac_rbtree_insert_pt insert);
// Inserts and rebalances.
void rac_rbtree_insert(rac_rbtree_t *tree, rac_rbtree_node_t *node);
// Removes and rebalances; clears the node's links and key.
void rac_rbtree_delete(rac_rbtree_t *tree, rac_rbtree_node_t *node);
// Leftmost node of the subtree at node.
rac_rbtree_node_t *rac_rbtree_min(rac_rbtree_node_t *node, rac_rbtree_node_t *sentinel);
// Timer placement: left when (new key - node key) as signed 32 bits is negative, else right.
void rac_rbtree_insert_timer_value(rac_rbtree_node_t *temp, rac_rbtree_node_t *node,
                                   rac_rbtree_node_t *sentinel);

struct rac_base_s;
struct rac_event_s;

// Arms ev to expire ms after the engine clock; an armed timer moved by less than
// RAC_TIMER_LAZY_DELAY keeps its expiry. 0, -1 for null. Any thread.
int32_t rac_event_add_timer(struct rac_base_s *base, struct rac_event_s *ev, rac_msec_t ms);
// Disarms ev when armed. 0, -1 for null. Any thread.
int32_t rac_event_del_timer(struct rac_base_s *base, struct rac_event_s *ev);
// Milliseconds until the earliest expiry (never below 0), or RAC_TIMER_INFINITE.
rac_msec_int_t rac_event_find_timer(struct rac_base_s *base);
// Runs the handler of every event due by the engine clock, earliest first. Worker only.
void rac_event_expire_timers(struct rac_base_s *base);

#endif

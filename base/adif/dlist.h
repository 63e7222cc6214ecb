// An intrusive doubly linked list: a member is any record whose first two pointer-sized
// fields are a DLIST_NODE, and the list links members through those fields without
// allocating per member. A member is on one list at a time. The list never locks and never
// owns its members: its user serialises access. All functions may be called from any
// thread that holds the user's lock.
#ifndef QUELM_BASE_ADIF_DLIST_H
#define QUELM_BASE_ADIF_DLIST_H

#include <cstdint>

// The links at the start of every member.
struct list_node_st {
    struct list_node_st *prev;
    struct list_node_st *next;
};
using DLIST_NODE = struct list_node_st;

// Orders two members; stored for the user, not used by the operations below.
using DLIST_COMP = int32_t (*)(const void *a, const void *b);

struct list_st {
    int32_t num;     // members
    int32_t sorted;  // cleared by every insertion
    DLIST_COMP comp;
    void *first;
    void *last;
};
using DLIST = struct list_st;

// New empty list; null when memory is short.
DLIST *lt_new(DLIST_COMP comp);
// Links member at the tail; the new num, -1 when list or member is null.
int32_t lt_append(DLIST *lt, void *member);
// Links member at the head; the new num, -1 when list or member is null.
int32_t lt_prepend(DLIST *lt, void *member);
// Unlinks and returns the first member with its links cleared; null when empty.
void *lt_rm_head(DLIST *lt);
// Unlinks and returns the last member with its links cleared; null when empty.
void *lt_rm_tail(DLIST *lt);
// Members held; 0 for a null list.
int32_t lt_num(const DLIST *lt);
// The first or the last member; null when empty.
void *lt_first(const DLIST *lt);
void *lt_last(const DLIST *lt);
// The member after or before member; null at the ends and for a null member.
void *lt_get_next(const void *member);
void *lt_get_prev(const void *member);
// Releases the list record only; the members are untouched. Null is ignored.
void lt_free(DLIST *lt);

#endif

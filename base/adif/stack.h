// A growable array of item pointers, used as an ordered queue (push at the end, shift from
// the front). The stack never locks and never owns its items: its user serialises access
// and releases the items. All functions may be called from any thread that holds the
// user's lock.
#ifndef QUELM_BASE_ADIF_STACK_H
#define QUELM_BASE_ADIF_STACK_H

#include <cstdint>

// Orders two items; stored for the user, not used by the operations below.
using STACK_COMP = int32_t (*)(const void *a, const void *b);

struct stack_st {
    int32_t num;        // items held
    void **data;        // num_alloc slots, the first num of them in use
    int32_t sorted;     // cleared by every insertion
    int32_t num_alloc;  // slots in data
    STACK_COMP comp;
};
using STACK = struct stack_st;

// New empty stack with 4 slots; null when memory is short.
STACK *sk_new(STACK_COMP comp);
// Inserts item at pos when 0 <= pos < num (later items move up), else appends; the new
// num, or 0 for a null stack or when growing fails (the stack is then unchanged).
int32_t sk_insert(STACK *sk, void *item, int32_t pos);
// Appends item; as sk_insert.
int32_t sk_push(STACK *sk, void *item);
// Inserts item in front; as sk_insert.
int32_t sk_unshift(STACK *sk, void *item);
// Removes and returns the item at pos (later items move down); null when out of range.
void *sk_delete(STACK *sk, int32_t pos);
// Removes and returns the first (oldest pushed) item; null when empty.
void *sk_shift(STACK *sk);
// Removes and returns the last item; null when empty.
void *sk_pop(STACK *sk);
// Items held; -1 for a null stack.
int32_t sk_num(const STACK *sk);
// The item at pos; null when out of range.
void *sk_get(const STACK *sk, int32_t pos);
// Same as sk_get.
void *sk_value(const STACK *sk, int32_t pos);
// Releases the slot array and the stack; the items are untouched. Null is ignored.
void sk_free(STACK *sk);

#endif

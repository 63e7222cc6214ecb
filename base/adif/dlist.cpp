/*
 * Links caller-supplied records into a doubly linked list by writing to the prev and next fields
 * at the start of each record. A list with members has first and last at its two ends, whose outer
 * links are null; an empty list has both null and num 0. An insertion or removal updates the
 * neighbour's link, the end pointers and num in separate steps, so other threads must stay out
 * until it returns.
 */
#include "base/adif/dlist.h"

#include "base/adif/memory.h"

#define DLIST_ALLOC(n) kzalloc_dbg((n), "base/adif/dlist", __LINE__)
#define DLIST_FREE(p) kfree_dbg((p), "base/adif/dlist", __LINE__)

namespace {

// A member starts with its links, so the member pointer is the node pointer.
DLIST_NODE *node_of(void *member) {
    // A null member gives a null node, so an insertion into an empty list stores null outer links
    // without a separate case.
    return static_cast<DLIST_NODE *>(member);
}
const DLIST_NODE *node_of(const void *member) {
    return static_cast<const DLIST_NODE *>(member);
}

}  // namespace

DLIST *lt_new(DLIST_COMP comp) {
    // Apart from comp no field is set here: the empty state relies on the allocator returning
    // zeroed memory.
    auto *lt = static_cast<DLIST *>(DLIST_ALLOC(static_cast<int64_t>(sizeof(DLIST))));
    if (lt == nullptr) {
        return nullptr;
    }
    lt->comp = comp;
    return lt;
}

int32_t lt_append(DLIST *lt, void *member) {
    if (lt == nullptr || member == nullptr) {
        return -1;
    }
    DLIST_NODE *node = node_of(member);
    // The old last must be read before it is replaced: with A at the tail, appending B sets B.prev
    // = A, then A.next = B, then last = B.
    node->prev = node_of(lt->last);
    node->next = nullptr;
    if (lt->last != nullptr) {
        node_of(lt->last)->next = node;
    } else {
        lt->first = member;
    }
    lt->last = member;
    lt->num++;
    lt->sorted = 0;
    return lt->num;
}

int32_t lt_prepend(DLIST *lt, void *member) {
    if (lt == nullptr || member == nullptr) {
        return -1;
    }
    DLIST_NODE *node = node_of(member);
    node->prev = nullptr;
    node->next = node_of(lt->first);
    if (lt->first != nullptr) {
        node_of(lt->first)->prev = node;
    } else {
        lt->last = member;
    }
    lt->first = member;
    lt->num++;
    lt->sorted = 0;
    return lt->num;
}

void *lt_rm_head(DLIST *lt) {
    if (lt == nullptr || lt->first == nullptr) {
        return nullptr;
    }
    void *member = lt->first;
    DLIST_NODE *node = node_of(member);
    lt->first = node->next;
    if (node->next != nullptr) {
        node->next->prev = nullptr;
    } else {
        lt->last = nullptr;
    }
    // With its links cleared, the removed member cannot lead a later lt_get_next back into the
    // list.
    node->prev = nullptr;
    node->next = nullptr;
    lt->num--;
    return member;
}

void *lt_rm_tail(DLIST *lt) {
    if (lt == nullptr || lt->last == nullptr) {
        return nullptr;
    }
    void *member = lt->last;
    DLIST_NODE *node = node_of(member);
    lt->last = node->prev;
    if (node->prev != nullptr) {
        node->prev->next = nullptr;
    } else {
        lt->first = nullptr;
    }
    node->prev = nullptr;
    node->next = nullptr;
    // sorted stays as it is, since taking away an end member does not disturb the order of the
    // rest.
    lt->num--;
    return member;
}

int32_t lt_num(const DLIST *lt) {
    if (lt == nullptr) {
        return 0;
    }
    return lt->num;
}

void *lt_first(const DLIST *lt) {
    if (lt == nullptr) {
        return nullptr;
    }
    return lt->first;
}

void *lt_last(const DLIST *lt) {
    if (lt == nullptr) {
        return nullptr;
    }
    return lt->last;
}

void *lt_get_next(const void *member) {
    if (member == nullptr) {
        return nullptr;
    }
    return node_of(member)->next;
}

void *lt_get_prev(const void *member) {
    if (member == nullptr) {
        return nullptr;
    }
    return node_of(member)->prev;
}

void lt_free(DLIST *lt) {
    if (lt == nullptr) {
        return;
    }
    DLIST_FREE(lt);
}

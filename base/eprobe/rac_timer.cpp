/*
 * Keeps a worker's event timers in a red-black tree ordered by expiry, so that the next one due is
 * the leftmost node. Insert and delete restore the balance by recolouring and rotating; the event
 * functions compute expiries from rac_current_msec, report how long a wait may last, and take due
 * events out to run their handlers. event_timer_mutex guards the tree, cur_timer_n and timer_set,
 * and is released before a handler runs. Time advances here just as far as rac_current_msec does,
 * so the clock has to be refreshed after a wait for timers to fall due.
 */
#include "base/eprobe/rac_timer.h"

#include <cstddef>

#include "base/eprobe/rac_core.h"

namespace {

constexpr uint8_t kRed = 1;
constexpr uint8_t kBlack = 0;

bool is_red(const rac_rbtree_node_t *n) {
    return n->color == kRed;
}
bool is_black(const rac_rbtree_node_t *n) {
    return n->color == kBlack;
}

// Lifts the right child into node's place without changing the key order. With node 10, right
// child 20 and 15 to the left of 20, the result has 20 on top, 10 as its left child and 15 as the
// right child of 10. node->right must be a real node.
void rotate_left(rac_rbtree_node_t **root, rac_rbtree_node_t *sentinel, rac_rbtree_node_t *node) {
    rac_rbtree_node_t *temp = node->right;
    node->right = temp->left;
    // The shared sentinel's parent is left alone: during a delete it may hold the position from
    // which the fix-up climbs.
    if (temp->left != sentinel) {
        temp->left->parent = node;
    }
    temp->parent = node->parent;
    if (node == *root) {
        *root = temp;
    } else if (node == node->parent->left) {
        node->parent->left = temp;
    } else {
        node->parent->right = temp;
    }
    temp->left = node;
    node->parent = temp;
}

// Mirror image of rotate_left; here node->left must be a real node.
void rotate_right(rac_rbtree_node_t **root, rac_rbtree_node_t *sentinel, rac_rbtree_node_t *node) {
    rac_rbtree_node_t *temp = node->left;
    node->left = temp->right;
    if (temp->right != sentinel) {
        temp->right->parent = node;
    }
    temp->parent = node->parent;
    if (node == *root) {
        *root = temp;
    } else if (node == node->parent->right) {
        node->parent->right = temp;
    } else {
        node->parent->left = temp;
    }
    temp->right = node;
    node->parent = temp;
}

// Steps back from the embedded timer member to its event, so node must be the timer of a
// rac_event_t.
rac_event_t *event_of(rac_rbtree_node_t *node) {
    return reinterpret_cast<rac_event_t *>(reinterpret_cast<char *>(node) -
                                           offsetof(rac_event_t, timer));
}

// A deleted node has its links cleared, a fresh one never had them, and every node in the
// tree has a left link (a child or the sentinel). The key cannot tell: 0 is an ordinary
// expiry once the clock wraps.
bool in_tree(const rac_event_t *ev) {
    return ev->timer.left != nullptr;
}

// The caller holds event_timer_mutex. The count drops only on a real removal; for a timer that has
// already expired the call just clears the flag.
void del_timer_locked(rac_base_t *base, rac_event_t *ev) {
    if (in_tree(ev)) {
        rac_rbtree_delete(&base->event_timer_rbtree, &ev->timer);
        base->cur_timer_n--;
    }
    ev->timer_set = 0;
}

}  // namespace

void rac_rbtree_init(rac_rbtree_t *tree, rac_rbtree_node_t *sentinel, rac_rbtree_insert_pt insert) {
    if (tree == nullptr || sentinel == nullptr) {
        return;
    }
    *sentinel = rac_rbtree_node_t{};
    // The sentinel stands for the missing children, so colour tests at the leaves read black and
    // need no null check.
    sentinel->color = kBlack;
    tree->root = sentinel;
    tree->sentinel = sentinel;
    tree->insert = insert;
}

void rac_rbtree_insert_timer_value(rac_rbtree_node_t *temp, rac_rbtree_node_t *node,
                                   rac_rbtree_node_t *sentinel) {
    // Points at the child link to follow, so the new node can be hung with one store. Example
    // across a wrap: new key 0x10 against 0xFFFFFFF0 gives a difference of 32, so it goes right
    // although it is the smaller unsigned number.
    rac_rbtree_node_t **p;
    for (;;) {
        // Signed difference, so that the order stays right across a clock wrap; equal keys
        // go right and therefore expire in the order they were armed.
        p = static_cast<rac_msec_int_t>(node->key - temp->key) < 0 ? &temp->left : &temp->right;
        if (*p == sentinel) {
            break;
        }
        temp = *p;
    }
    *p = node;
    node->parent = temp;
    node->left = sentinel;
    node->right = sentinel;
    // Red leaves the number of black nodes on the path unchanged; a red parent is then the one
    // thing to repair.
    node->color = kRed;
}

void rac_rbtree_insert(rac_rbtree_t *tree, rac_rbtree_node_t *node) {
    if (tree == nullptr || node == nullptr) {
        return;
    }
    rac_rbtree_node_t **root = &tree->root;
    rac_rbtree_node_t *sentinel = tree->sentinel;
    // The placement callback needs a real node to start from, so the first node is set up here as
    // a black root.
    if (*root == sentinel) {
        node->parent = nullptr;
        node->left = sentinel;
        node->right = sentinel;
        node->color = kBlack;
        *root = node;
        return;
    }
    tree->insert(*root, node, sentinel);

    // The root is black, so a red parent is not the root and the grandparent exists.
    while (node != *root && is_red(node->parent)) {
        rac_rbtree_node_t *grand = node->parent->parent;
        if (node->parent == grand->left) {
            rac_rbtree_node_t *uncle = grand->right;
            // A red uncle lets the black move down from grand to both its children. grand is red
            // now and may clash with its own parent, so the check goes on two levels up.
            if (is_red(uncle)) {
                node->parent->color = kBlack;
                uncle->color = kBlack;
                grand->color = kRed;
                node = grand;
            } else {
                // An inner child is first turned into an outer one. With grand 30, parent 10 and
                // node 20, rotating at 10 puts 20 above 10; rotating at 30 then leaves a black 20
                // over red 10 and 30.
                if (node == node->parent->right) {
                    node = node->parent;
                    rotate_left(root, sentinel, node);
                }
                node->parent->color = kBlack;
                node->parent->parent->color = kRed;
                rotate_right(root, sentinel, node->parent->parent);
            }
        } else {
            rac_rbtree_node_t *uncle = grand->left;
            if (is_red(uncle)) {
                node->parent->color = kBlack;
                uncle->color = kBlack;
                grand->color = kRed;
                node = grand;
            } else {
                if (node == node->parent->left) {
                    node = node->parent;
                    rotate_right(root, sentinel, node);
                }
                node->parent->color = kBlack;
                node->parent->parent->color = kRed;
                rotate_left(root, sentinel, node->parent->parent);
            }
        }
    }
    (*root)->color = kBlack;
}

void rac_rbtree_delete(rac_rbtree_t *tree, rac_rbtree_node_t *node) {
    if (tree == nullptr || node == nullptr) {
        return;
    }
    rac_rbtree_node_t **root = &tree->root;
    rac_rbtree_node_t *sentinel = tree->sentinel;
    rac_rbtree_node_t *subst;
    rac_rbtree_node_t *temp;

    // subst is the node that leaves its place: node itself with at most one child, otherwise its
    // successor, which has no left child. temp is the child that moves up and may be the sentinel.
    if (node->left == sentinel) {
        temp = node->right;
        subst = node;
    } else if (node->right == sentinel) {
        temp = node->left;
        subst = node;
    } else {
        subst = rac_rbtree_min(node->right, sentinel);
        temp = subst->right;
    }

    // Here node is the root with at most one child. When it was the last node, temp is the
    // sentinel and the tree is empty again.
    if (subst == *root) {
        *root = temp;
        temp->color = kBlack;
        temp->parent = nullptr;
        node->left = nullptr;
        node->right = nullptr;
        node->parent = nullptr;
        node->key = 0;
        return;
    }

    // Read before subst takes over node's colour, because the balance depends on the colour lost
    // at the old position.
    bool was_red = is_red(subst);
    if (subst == subst->parent->left) {
        subst->parent->left = temp;
    } else {
        subst->parent->right = temp;
    }

    if (subst == node) {
        temp->parent = subst->parent;
    } else {
        // If subst was node's direct child, its parent is the node being removed, so temp has to
        // hang below subst itself. The parent is set even on the sentinel, for the fix-up to climb
        // from.
        temp->parent = subst->parent == node ? subst : subst->parent;
        subst->left = node->left;
        subst->right = node->right;
        subst->parent = node->parent;
        subst->color = node->color;
        if (node == *root) {
            *root = subst;
        } else if (node == node->parent->left) {
            node->parent->left = subst;
        } else {
            node->parent->right = subst;
        }
        if (subst->left != sentinel) {
            subst->left->parent = subst;
        }
        if (subst->right != sentinel) {
            subst->right->parent = subst;
        }
    }

    // Cleared links are what in_tree tests to tell that the event is no longer queued.
    node->left = nullptr;
    node->right = nullptr;
    node->parent = nullptr;
    node->key = 0;

    // Losing a red node changes no black count.
    if (was_red) {
        return;
    }

    // Paths through temp are one black short. Each round either hands the shortage to the parent
    // or settles it by rotation; w is the sibling.
    while (temp != *root && is_black(temp)) {
        if (temp == temp->parent->left) {
            rac_rbtree_node_t *w = temp->parent->right;
            // A red sibling is rotated up to obtain a black one, which the cases below require.
            if (is_red(w)) {
                w->color = kBlack;
                temp->parent->color = kRed;
                rotate_left(root, sentinel, temp->parent);
                w = temp->parent->right;
            }
            // Reddening the sibling makes both sides equally short, so the shortage moves to the
            // parent.
            if (is_black(w->left) && is_black(w->right)) {
                w->color = kRed;
                temp = temp->parent;
            } else {
                // The red child must be on the far side for the last rotation, so a near one is
                // rotated there first.
                if (is_black(w->right)) {
                    w->left->color = kBlack;
                    w->color = kRed;
                    rotate_right(root, sentinel, w);
                    w = temp->parent->right;
                }
                w->color = temp->parent->color;
                temp->parent->color = kBlack;
                w->right->color = kBlack;
                rotate_left(root, sentinel, temp->parent);
                // The shortage is settled; moving temp to the root ends the loop.
                temp = *root;
            }
        } else {
            rac_rbtree_node_t *w = temp->parent->left;
            if (is_red(w)) {
                w->color = kBlack;
                temp->parent->color = kRed;
                rotate_right(root, sentinel, temp->parent);
                w = temp->parent->left;
            }
            if (is_black(w->left) && is_black(w->right)) {
                w->color = kRed;
                temp = temp->parent;
            } else {
                if (is_black(w->left)) {
                    w->right->color = kBlack;
                    w->color = kRed;
                    rotate_left(root, sentinel, w);
                    w = temp->parent->left;
                }
                w->color = temp->parent->color;
                temp->parent->color = kBlack;
                w->left->color = kBlack;
                rotate_right(root, sentinel, temp->parent);
                temp = *root;
            }
        }
    }
    temp->color = kBlack;
}

// node must not be the sentinel, whose left link is null; callers test for an empty tree first.
rac_rbtree_node_t *rac_rbtree_min(rac_rbtree_node_t *node, rac_rbtree_node_t *sentinel) {
    if (node == nullptr) {
        return nullptr;
    }
    while (node->left != sentinel) {
        node = node->left;
    }
    return node;
}

int32_t rac_event_add_timer(rac_base_t *base, rac_event_t *ev, rac_msec_t ms) {
    if (base == nullptr || ev == nullptr) {
        return -1;
    }
    // Unsigned addition may wrap: clock 0xFFFFFF00 plus 512 gives 0x100. Delays have to stay below
    // 2^31 ms for the signed comparisons to see them as future.
    rac_msec_t key = rac_current_msec.load(std::memory_order_relaxed) + ms;
    RacLock lock(base->event_timer_mutex);
    if (ev->timer_set) {
        // An armed timer that would move by less than the lazy delay keeps its place: this
        // spares the tree two operations for events re-armed on every pass.
        rac_msec_int_t diff = static_cast<rac_msec_int_t>(key - ev->timer.key);
        // Both bounds are exclusive: a move of 299 ms keeps the old expiry, one of 300 ms
        // re-inserts the node.
        if (diff > -RAC_TIMER_LAZY_DELAY && diff < RAC_TIMER_LAZY_DELAY) {
            return 0;
        }
        del_timer_locked(base, ev);
    }
    ev->timer.key = key;
    rac_rbtree_insert(&base->event_timer_rbtree, &ev->timer);
    base->cur_timer_n++;
    ev->timer_set = 1;
    return 0;
}

// Does not wait for a handler that is already running, since handlers run outside the mutex.
int32_t rac_event_del_timer(rac_base_t *base, rac_event_t *ev) {
    if (base == nullptr || ev == nullptr) {
        return -1;
    }
    RacLock lock(base->event_timer_mutex);
    del_timer_locked(base, ev);
    return 0;
}

rac_msec_int_t rac_event_find_timer(rac_base_t *base) {
    if (base == nullptr) {
        return RAC_TIMER_INFINITE;
    }
    RacLock lock(base->event_timer_mutex);
    rac_rbtree_t *tree = &base->event_timer_rbtree;
    if (tree->root == tree->sentinel) {
        return RAC_TIMER_INFINITE;
    }
    rac_rbtree_node_t *node = rac_rbtree_min(tree->root, tree->sentinel);
    rac_msec_int_t diff =
        static_cast<rac_msec_int_t>(node->key - rac_current_msec.load(std::memory_order_relaxed));
    // Overdue timers give 0. A timer 1 ms late would otherwise yield -1, which is
    // RAC_TIMER_INFINITE and would make the wait endless.
    return diff > 0 ? diff : 0;
}

void rac_event_expire_timers(rac_base_t *base) {
    if (base == nullptr) {
        return;
    }
    rac_rbtree_t *tree = &base->event_timer_rbtree;
    // One event is taken per round and the lock is retaken each time, so timers that handlers add
    // or delete are seen by the next round.
    for (;;) {
        rac_event_t *ev;
        {
            RacLock lock(base->event_timer_mutex);
            if (tree->root == tree->sentinel) {
                return;
            }
            rac_rbtree_node_t *node = rac_rbtree_min(tree->root, tree->sentinel);
            rac_msec_t now = rac_current_msec.load(std::memory_order_relaxed);
            if (static_cast<rac_msec_int_t>(node->key - now) > 0) {
                return;
            }
            ev = event_of(node);
            rac_rbtree_delete(tree, node);
            base->cur_timer_n--;
            // Marked under the lock, so that a StopTimer racing with the expiry sees the
            // timer as firing and leaves its release to the handler.
            ev->timer_set = 0;
            ev->timedout = 1;
        }
        // The mutex is free here, so the handler can arm or disarm timers, this one included. ev
        // is not read after the call.
        if (ev->handler != nullptr) {
            ev->handler(ev);
        }
    }
}

/*
 * Checks a doubly linked list that threads through a node embedded in its members, so adding and
 * removing works on links. Two helpers walk the list from either end into a vector of ids, and
 * comparing both walks with the expected order catches a link broken in one direction. A removed
 * member comes back with cleared links and may be added again. Members belong to the caller, and
 * freeing the list leaves them in place.
 */
#include "base/adif/dlist.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <vector>

#include "base/adif/memory.h"

namespace {

// The list hands back the address it was given as a void pointer and works on the DLIST_NODE at
// that address, so the casts to Member hold only while link sits at offset 0.
struct Member {
    DLIST_NODE link;  // must come first
    int id;
};

std::vector<int> forward(const DLIST *lt) {
    std::vector<int> ids;
    for (void *m = lt_first(lt); m != nullptr; m = lt_get_next(m)) {
        ids.push_back(static_cast<Member *>(m)->id);
    }
    return ids;
}

// Walks from the tail but inserts at the front, so the result reads head to tail and can be
// compared with the same vector as forward.
std::vector<int> backward(const DLIST *lt) {
    std::vector<int> ids;
    for (void *m = lt_last(lt); m != nullptr; m = lt_get_prev(m)) {
        ids.insert(ids.begin(), static_cast<Member *>(m)->id);
    }
    return ids;
}

// Gives a negative, zero or positive difference: ids 2 and 5 give -3. The subtraction needs ids
// whose difference fits an int.
int32_t by_id(const void *a, const void *b) {
    return static_cast<const Member *>(a)->id - static_cast<const Member *>(b)->id;
}

TEST(DList, NewListIsEmptyAndKeepsItsCompareFunction) {
    DLIST *lt = lt_new(by_id);
    ASSERT_NE(lt, nullptr);
    EXPECT_EQ(lt_num(lt), 0);
    EXPECT_EQ(lt->comp, by_id);
    EXPECT_EQ(lt_first(lt), nullptr);
    EXPECT_EQ(lt_last(lt), nullptr);
    EXPECT_EQ(lt_rm_head(lt), nullptr);
    EXPECT_EQ(lt_rm_tail(lt), nullptr);
    lt_free(lt);
}

TEST(DList, AppendAndPrependLinkBothWays) {
    DLIST *lt = lt_new(nullptr);
    ASSERT_NE(lt, nullptr);
    Member m[4] = {{{}, 0}, {{}, 1}, {{}, 2}, {{}, 3}};
    // Set by hand, since a new member at either end may break a sorted order and must clear the
    // flag.
    lt->sorted = 1;
    EXPECT_EQ(lt_append(lt, &m[1]), 1);
    EXPECT_EQ(lt->sorted, 0);
    EXPECT_EQ(lt_append(lt, &m[2]), 2);
    lt->sorted = 1;
    EXPECT_EQ(lt_prepend(lt, &m[0]), 3);
    EXPECT_EQ(lt->sorted, 0);
    EXPECT_EQ(lt_append(lt, &m[3]), 4);
    EXPECT_EQ(forward(lt), (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(backward(lt), (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(lt_first(lt), &m[0]);
    EXPECT_EQ(lt_last(lt), &m[3]);
    EXPECT_EQ(m[0].link.prev, nullptr);
    EXPECT_EQ(m[3].link.next, nullptr);
    lt_free(lt);
}

TEST(DList, RemovingTheOnlyMemberEmptiesTheList) {
    DLIST *lt = lt_new(nullptr);
    ASSERT_NE(lt, nullptr);
    Member m{{}, 7};
    // The same member goes through both rounds, so the second append also shows that removal left
    // the list and the node reusable.
    for (bool from_head : {true, false}) {
        SCOPED_TRACE(from_head ? "head" : "tail");
        ASSERT_EQ(lt_append(lt, &m), 1);
        EXPECT_EQ(from_head ? lt_rm_head(lt) : lt_rm_tail(lt), &m);
        EXPECT_EQ(lt_num(lt), 0);
        EXPECT_EQ(lt->first, nullptr);
        EXPECT_EQ(lt->last, nullptr);
        EXPECT_EQ(m.link.prev, nullptr);
        EXPECT_EQ(m.link.next, nullptr);
    }
    lt_free(lt);
}

TEST(DList, RemovedMembersComeBackWithClearedLinks) {
    DLIST *lt = lt_new(nullptr);
    ASSERT_NE(lt, nullptr);
    Member m[3] = {{{}, 0}, {{}, 1}, {{}, 2}};
    for (auto &x : m) {
        lt_append(lt, &x);
    }
    auto *head = static_cast<Member *>(lt_rm_head(lt));
    ASSERT_EQ(head, &m[0]);
    EXPECT_EQ(head->link.prev, nullptr);
    EXPECT_EQ(head->link.next, nullptr);
    auto *tail = static_cast<Member *>(lt_rm_tail(lt));
    ASSERT_EQ(tail, &m[2]);
    EXPECT_EQ(tail->link.prev, nullptr);
    EXPECT_EQ(tail->link.next, nullptr);
    EXPECT_EQ(lt_num(lt), 1);
    EXPECT_EQ(lt_first(lt), &m[1]);
    EXPECT_EQ(lt_last(lt), &m[1]);
    // With both neighbours removed, the middle member must point at neither of them.
    EXPECT_EQ(m[1].link.prev, nullptr);
    EXPECT_EQ(m[1].link.next, nullptr);
    lt_free(lt);
}

// A long mixed run of every operation must agree with a reference deque at each step.
TEST(DList, MixedOperationsMatchAReferenceDeque) {
    DLIST *lt = lt_new(nullptr);
    ASSERT_NE(lt, nullptr);
    // The pool keeps its size, so member addresses stay valid while they are linked. An id is
    // either in free_ids or in the model, which keeps a member from being linked twice.
    std::vector<Member> pool(64);
    std::vector<int> free_ids;
    for (int i = 63; i >= 0; --i) {
        pool[static_cast<size_t>(i)].id = i;
        free_ids.push_back(i);
    }
    std::deque<int> model;
    uint32_t seed = 12345;
    for (int step = 0; step < 2000; ++step) {
        // The fixed seed repeats the same run each time, and unsigned overflow wraps by
        // definition. The upper half is used because the low bits of such a generator repeat
        // quickly. The first step gives 54236, and 54236 % 4 = 0 appends id 0.
        seed = seed * 1103515245u + 12345u;
        unsigned op = (seed >> 16) % 4;
        // With no free member left, an add falls through to the last branch and removes the tail
        // instead.
        if (op < 2 && !free_ids.empty()) {
            int id = free_ids.back();
            free_ids.pop_back();
            Member *m = &pool[static_cast<size_t>(id)];
            if (op == 0) {
                EXPECT_EQ(lt_append(lt, m), static_cast<int32_t>(model.size() + 1));
                model.push_back(id);
            } else {
                EXPECT_EQ(lt_prepend(lt, m), static_cast<int32_t>(model.size() + 1));
                model.push_front(id);
            }
        } else if (op == 2) {
            auto *m = static_cast<Member *>(lt_rm_head(lt));
            if (model.empty()) {
                EXPECT_EQ(m, nullptr);
            } else {
                ASSERT_NE(m, nullptr);
                EXPECT_EQ(m->id, model.front());
                model.pop_front();
                free_ids.push_back(m->id);
            }
        } else {
            auto *m = static_cast<Member *>(lt_rm_tail(lt));
            if (model.empty()) {
                EXPECT_EQ(m, nullptr);
            } else {
                ASSERT_NE(m, nullptr);
                EXPECT_EQ(m->id, model.back());
                model.pop_back();
                free_ids.push_back(m->id);
            }
        }
        std::vector<int> want(model.begin(), model.end());
        ASSERT_EQ(forward(lt), want) << "step " << step;
        ASSERT_EQ(backward(lt), want) << "step " << step;
        ASSERT_EQ(lt_num(lt), static_cast<int32_t>(model.size()));
    }
    lt_free(lt);
}

TEST(DList, NullArgumentsAreRefusedWithTheStatedResults) {
    DLIST *lt = lt_new(nullptr);
    ASSERT_NE(lt, nullptr);
    Member m{{}, 1};
    EXPECT_EQ(lt_append(nullptr, &m), -1);
    EXPECT_EQ(lt_prepend(nullptr, &m), -1);
    EXPECT_EQ(lt_append(lt, nullptr), -1);
    EXPECT_EQ(lt_prepend(lt, nullptr), -1);
    // The refused calls must not have changed the list.
    EXPECT_EQ(lt_num(lt), 0);
    EXPECT_EQ(lt_num(nullptr), 0);
    EXPECT_EQ(lt_rm_head(nullptr), nullptr);
    EXPECT_EQ(lt_rm_tail(nullptr), nullptr);
    EXPECT_EQ(lt_first(nullptr), nullptr);
    EXPECT_EQ(lt_last(nullptr), nullptr);
    EXPECT_EQ(lt_get_next(nullptr), nullptr);
    EXPECT_EQ(lt_get_prev(nullptr), nullptr);
    lt_free(nullptr);
    lt_free(lt);
}

TEST(DList, FreeingTheListLeavesItsMembersAllocated) {
    DLIST *lt = lt_new(nullptr);
    ASSERT_NE(lt, nullptr);
    std::vector<Member *> owned;
    for (int i = 0; i < 5; ++i) {
        auto *m = static_cast<Member *>(kzalloc_dbg(sizeof(Member), "tests/dlist", __LINE__));
        ASSERT_NE(m, nullptr);
        m->id = 100 + i;
        owned.push_back(m);
        lt_append(lt, m);
    }
    // The owned vector keeps the addresses, because the list can no longer be walked after this.
    lt_free(lt);
    // Under AddressSanitizer, a list that freed its members makes these reads fail.
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(owned[static_cast<size_t>(i)]->id, 100 + i);
        kfree_dbg(owned[static_cast<size_t>(i)], "tests/dlist", __LINE__);
    }
}

}  // namespace

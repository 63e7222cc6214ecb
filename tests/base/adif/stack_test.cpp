/*
 * Drives the pointer stack through its functions and also reads and writes its fields directly, to
 * pin down slot growth, the sorted flag and the results for bad positions. Most tests push
 * addresses made by item() and compare the order through contents(). The stack owns its slots but
 * not the items, so a test that allocates items frees them itself after sk_free.
 */
#include "base/adif/stack.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "base/adif/memory.h"

namespace {

// Distinct item pointers without allocating: the stack never dereferences its items.
std::vector<int> g_items(64);
void *item(int i) {
    return &g_items[static_cast<size_t>(i)];
}

// Snapshot from front to back, read through the public accessors. A null stack reports -1 items,
// so the loop does not run and the result is empty.
std::vector<void *> contents(const STACK *sk) {
    std::vector<void *> out;
    for (int32_t i = 0; i < sk_num(sk); ++i) {
        out.push_back(sk_value(sk, i));
    }
    return out;
}

int32_t by_address(const void *a, const void *b) {
    return a < b ? -1 : (a > b ? 1 : 0);
}

TEST(Stack, NewStackIsEmptyWithFourSlotsAndKeepsItsCompareFunction) {
    STACK *sk = sk_new(by_address);
    ASSERT_NE(sk, nullptr);
    EXPECT_EQ(sk_num(sk), 0);
    EXPECT_EQ(sk->num_alloc, 4);
    // The pointer is only compared with the one passed in; nothing in this test has the stack sort
    // or search with it.
    EXPECT_EQ(sk->comp, by_address);
    EXPECT_EQ(sk_shift(sk), nullptr);
    EXPECT_EQ(sk_pop(sk), nullptr);
    EXPECT_EQ(sk_value(sk, 0), nullptr);
    sk_free(sk);
}

TEST(Stack, DoublesItsSlotsWhenOnlyOneWouldBeLeftSpare) {
    STACK *sk = sk_new(nullptr);
    ASSERT_NE(sk, nullptr);
    // Slots after pushing the n-th item: 4 grows to 8 when the fourth item goes in.
    const int32_t slots_after[] = {4, 4, 4, 8, 8, 8, 8, 16, 16, 16};
    for (int32_t n = 1; n <= 10; ++n) {
        EXPECT_EQ(sk_push(sk, item(n)), n);
        EXPECT_EQ(sk->num_alloc, slots_after[n - 1]) << "after item " << n;
        // At least one slot stays spare after each push. With 3 items in 4 slots one is spare; the
        // fourth item would use it up, so the slots double to 8 first.
        EXPECT_GT(sk->num_alloc, sk->num);
    }
    // Slots are never given back while the stack lives.
    while (sk_pop(sk) != nullptr) {
    }
    // Ten items raised the slots to 16, and popping all of them leaves that number alone.
    EXPECT_EQ(sk->num_alloc, 16);
    sk_free(sk);
}

TEST(Stack, InsertPlacesTheItemOrAppendsOutsideTheRange) {
    struct Case {
        int32_t pos;
        std::vector<int> expect;  // indices into g_items, starting from items 1 2 3
    };
    const Case cases[] = {
        {0, {9, 1, 2, 3}},
        {1, {1, 9, 2, 3}},
        {2, {1, 2, 9, 3}},
        {3, {1, 2, 3, 9}},
        {4, {1, 2, 3, 9}},
        {-1, {1, 2, 3, 9}},
        {std::numeric_limits<int32_t>::min(), {1, 2, 3, 9}},
        {std::numeric_limits<int32_t>::max(), {1, 2, 3, 9}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.pos);
        STACK *sk = sk_new(nullptr);
        ASSERT_NE(sk, nullptr);
        for (int i = 1; i <= 3; ++i) {
            sk_push(sk, item(i));
        }
        // Set by hand so that the check after the insert can see the flag being cleared, even when
        // the item lands at the end.
        sk->sorted = 1;
        // The result is the new item count, also for a position outside the range. Position 3
        // equals the count before the insert, so it already means append.
        EXPECT_EQ(sk_insert(sk, item(9), c.pos), 4);
        EXPECT_EQ(sk->sorted, 0);
        std::vector<void *> want;
        for (int i : c.expect) {
            want.push_back(item(i));
        }
        EXPECT_EQ(contents(sk), want);
        sk_free(sk);
    }
}

TEST(Stack, ShiftReturnsItemsInPushOrderAndPopTheNewest) {
    STACK *sk = sk_new(nullptr);
    ASSERT_NE(sk, nullptr);
    for (int i = 0; i < 20; ++i) {
        sk_push(sk, item(i));
    }
    // Pop takes the newest, item 19, which leaves items 0 to 18 for the shifts below.
    EXPECT_EQ(sk_pop(sk), item(19));
    for (int i = 0; i < 19; ++i) {
        EXPECT_EQ(sk_shift(sk), item(i));
    }
    EXPECT_EQ(sk_num(sk), 0);
    EXPECT_EQ(sk_shift(sk), nullptr);
    sk_free(sk);
}

TEST(Stack, UnshiftPutsTheItemInFront) {
    STACK *sk = sk_new(nullptr);
    ASSERT_NE(sk, nullptr);
    // As with push, the result is the count after the insert.
    EXPECT_EQ(sk_unshift(sk, item(1)), 1);
    EXPECT_EQ(sk_unshift(sk, item(2)), 2);
    EXPECT_EQ(sk_unshift(sk, item(3)), 3);
    EXPECT_EQ(contents(sk), (std::vector<void *>{item(3), item(2), item(1)}));
    sk_free(sk);
}

TEST(Stack, DeleteRemovesAtThePositionAndRefusesOutOfRange) {
    STACK *sk = sk_new(nullptr);
    ASSERT_NE(sk, nullptr);
    for (int i = 0; i < 5; ++i) {
        sk_push(sk, item(i));
    }
    // Five items occupy positions 0 to 4, so 5 is the first position past the end. All three
    // accessors must refuse it and leave the count at 5.
    for (int32_t pos : {-1, 5, 6, std::numeric_limits<int32_t>::max()}) {
        EXPECT_EQ(sk_delete(sk, pos), nullptr) << pos;
        EXPECT_EQ(sk_get(sk, pos), nullptr) << pos;
        EXPECT_EQ(sk_value(sk, pos), nullptr) << pos;
    }
    EXPECT_EQ(sk_num(sk), 5);
    // Each removal closes the gap, so later positions refer to the shortened stack: 0 1 2 3 4
    // becomes 0 1 3 4, where position 3 holds item 4, then 0 1 3, then 1 3.
    EXPECT_EQ(sk_delete(sk, 2), item(2));
    EXPECT_EQ(sk_delete(sk, 3), item(4));  // the last one
    EXPECT_EQ(sk_delete(sk, 0), item(0));
    EXPECT_EQ(contents(sk), (std::vector<void *>{item(1), item(3)}));
    EXPECT_EQ(sk_get(sk, 1), item(3));
    sk_free(sk);
}

TEST(Stack, NullStackIsRefusedWithTheStatedResults) {
    // A null stack gives -1, which keeps it apart from an empty one with 0. The inserting
    // functions return 0 instead, a value no successful insert can give because it returns a count
    // of at least 1.
    EXPECT_EQ(sk_num(nullptr), -1);
    EXPECT_EQ(sk_insert(nullptr, item(1), 0), 0);
    EXPECT_EQ(sk_push(nullptr, item(1)), 0);
    EXPECT_EQ(sk_unshift(nullptr, item(1)), 0);
    EXPECT_EQ(sk_delete(nullptr, 0), nullptr);
    EXPECT_EQ(sk_shift(nullptr), nullptr);
    EXPECT_EQ(sk_pop(nullptr), nullptr);
    EXPECT_EQ(sk_get(nullptr, 0), nullptr);
    EXPECT_EQ(sk_value(nullptr, 0), nullptr);
    sk_free(nullptr);
}

TEST(Stack, InsertThatCannotGrowLeavesTheStackUnchanged) {
    STACK *sk = sk_new(nullptr);
    ASSERT_NE(sk, nullptr);
    sk_push(sk, item(1));
    // A slot count that cannot double any more: growing must fail before anything is
    // written, so the 4 real slots are never touched beyond the first.
    const int32_t real_num = sk->num;
    const int32_t real_alloc = sk->num_alloc;
    // This is 1073741824, and twice that is 2147483648, one more than an int32_t can hold. Setting
    // the count one below it makes the next insert the one that has to grow.
    sk->num_alloc = std::numeric_limits<int32_t>::max() / 2 + 1;
    sk->num = sk->num_alloc - 1;
    EXPECT_EQ(sk_push(sk, item(2)), 0);
    EXPECT_EQ(sk_insert(sk, item(2), 0), 0);
    EXPECT_EQ(sk->num, std::numeric_limits<int32_t>::max() / 2);
    // The true counts must be back before contents() runs, as it would otherwise read far beyond
    // the 4 real slots.
    sk->num = real_num;
    sk->num_alloc = real_alloc;
    EXPECT_EQ(contents(sk), (std::vector<void *>{item(1)}));
    sk_free(sk);
}

TEST(Stack, FreeingTheStackLeavesItsItemsAllocated) {
    STACK *sk = sk_new(nullptr);
    ASSERT_NE(sk, nullptr);
    std::vector<char *> owned;
    for (int i = 0; i < 6; ++i) {
        auto *p = static_cast<char *>(kzalloc_dbg(16, "tests/stack", __LINE__));
        ASSERT_NE(p, nullptr);
        snprintf(p, 16, "item %d", i);
        owned.push_back(p);
        sk_push(sk, p);
    }
    // Freed before the items are read, so the loop below sees whether they outlive the stack.
    sk_free(sk);
    // Under AddressSanitizer, a stack that freed its items makes these reads fail.
    for (int i = 0; i < 6; ++i) {
        char want[16];
        snprintf(want, sizeof want, "item %d", i);
        EXPECT_STREQ(owned[static_cast<size_t>(i)], want);
        kfree_dbg(owned[static_cast<size_t>(i)], "tests/stack", __LINE__);
    }
}

}  // namespace

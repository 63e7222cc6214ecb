/*
 * Keeps item pointers in one contiguous array whose first num slots are in use. Pushes and
 * unshifts go through sk_insert, which makes room before it moves anything; shifts and pops go
 * through sk_delete, which closes the gap. Only insertion changes the capacity, so the array never
 * shrinks.
 */
#include "base/adif/stack.h"

#include <cstring>
#include <limits>

#include "base/adif/memory.h"

#define STACK_ALLOC(n) kzalloc_dbg((n), "base/adif/stack", __LINE__)
#define STACK_REALLOC(p, n) krealloc_dbg((p), (n), "base/adif/stack", __LINE__)
#define STACK_FREE(p) kfree_dbg((p), "base/adif/stack", __LINE__)

namespace {

constexpr int32_t kInitialSlots = 4;

// Doubles the slot array when at most one slot would be left spare, so an insertion always
// finds room and leaves one spare slot. False when the array cannot grow; the stack is
// then unchanged.
bool sk_reserve(STACK *sk) {
    // With 4 slots, the insertion that finds 3 items fails this test (4 > 4) and grows the array
    // to 8 first.
    if (sk->num_alloc > sk->num + 1) {
        return true;
    }
    // Above half the int32_t maximum, doubling the slot count would overflow.
    if (sk->num_alloc > std::numeric_limits<int32_t>::max() / 2) {
        return false;
    }
    int32_t slots = sk->num_alloc * 2;
    auto *data = static_cast<void **>(STACK_REALLOC(
        sk->data, static_cast<int64_t>(slots) * static_cast<int64_t>(sizeof(void *))));
    if (data == nullptr) {
        return false;
    }
    // Both fields change only once the larger array is in hand, so num_alloc never promises slots
    // that data lacks.
    sk->data = data;
    sk->num_alloc = slots;
    return true;
}

}  // namespace

STACK *sk_new(STACK_COMP comp) {
    auto *sk = static_cast<STACK *>(STACK_ALLOC(static_cast<int64_t>(sizeof(STACK))));
    if (sk == nullptr) {
        return nullptr;
    }
    sk->data = static_cast<void **>(
        STACK_ALLOC(static_cast<int64_t>(kInitialSlots) * static_cast<int64_t>(sizeof(void *))));
    if (sk->data == nullptr) {
        STACK_FREE(sk);
        return nullptr;
    }
    // num is not assigned here, so a new stack counts as empty only because STACK_ALLOC must
    // return zeroed memory.
    sk->num_alloc = kInitialSlots;
    sk->comp = comp;
    return sk;
}

int32_t sk_insert(STACK *sk, void *item, int32_t pos) {
    if (sk == nullptr) {
        return 0;
    }
    if (!sk_reserve(sk)) {
        return 0;
    }
    if (pos >= 0 && pos < sk->num) {
        // The ranges overlap, which memmove allows. Inserting at 1 among 3 items moves slots 1 and
        // 2 to 2 and 3.
        memmove(&sk->data[pos + 1], &sk->data[pos],
                static_cast<size_t>(sk->num - pos) * sizeof(void *));
        sk->data[pos] = item;
    } else {
        sk->data[sk->num] = item;
    }
    sk->num++;
    sk->sorted = 0;
    return sk->num;
}

int32_t sk_push(STACK *sk, void *item) {
    if (sk == nullptr) {
        return 0;
    }
    // sk->num is read before sk_insert could test for null, hence the check above.
    return sk_insert(sk, item, sk->num);
}

int32_t sk_unshift(STACK *sk, void *item) {
    return sk_insert(sk, item, 0);
}

void *sk_delete(STACK *sk, int32_t pos) {
    if (sk == nullptr || sk->num == 0 || pos < 0 || pos >= sk->num) {
        return nullptr;
    }
    void *item = sk->data[pos];
    // Removing the last item moves nothing; removing the first moves all the others, so sk_shift
    // costs time in proportion to num.
    if (pos < sk->num - 1) {
        memmove(&sk->data[pos], &sk->data[pos + 1],
                static_cast<size_t>(sk->num - 1 - pos) * sizeof(void *));
    }
    sk->num--;
    return item;
}

void *sk_shift(STACK *sk) {
    return sk_delete(sk, 0);
}

void *sk_pop(STACK *sk) {
    if (sk == nullptr) {
        return nullptr;
    }
    // An empty stack passes -1 here, which sk_delete answers with null.
    return sk_delete(sk, sk->num - 1);
}

int32_t sk_num(const STACK *sk) {
    if (sk == nullptr) {
        return -1;
    }
    return sk->num;
}

void *sk_get(const STACK *sk, int32_t pos) {
    if (sk == nullptr || sk->num == 0 || pos < 0 || pos >= sk->num) {
        return nullptr;
    }
    return sk->data[pos];
}

void *sk_value(const STACK *sk, int32_t pos) {
    return sk_get(sk, pos);
}

void sk_free(STACK *sk) {
    if (sk == nullptr) {
        return;
    }
    // The array goes first because it is reached through sk.
    STACK_FREE(sk->data);
    STACK_FREE(sk);
}

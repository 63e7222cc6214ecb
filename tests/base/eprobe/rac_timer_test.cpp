#include "base/eprobe/rac_timer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <vector>

#include "base/eprobe/rac_core.h"
#include "tests/support/engine_core.h"

namespace {

// A standalone tree over nodes the test owns.
struct Tree {
    rac_rbtree_t tree;
    rac_rbtree_node_t sentinel;
    Tree() { rac_rbtree_init(&tree, &sentinel, rac_rbtree_insert_timer_value); }
    bool empty() const { return tree.root == &sentinel; }
};

// Checks the red-black rules below node; the black height, or -1 when a rule is broken.
int BlackHeight(const Tree &t, const rac_rbtree_node_t *node, const rac_rbtree_node_t *parent) {
    // The sentinel stands for a missing child and counts as one black level, so a single black
    // root has height 2 and a valid height cannot be confused with -1.
    if (node == &t.sentinel) {
        return 1;
    }
    if (node->parent != parent) {
        return -1;
    }
    if (node->color == 1 && (node->left->color == 1 || node->right->color == 1)) {
        return -1;  // a red node with a red child
    }
    int l = BlackHeight(t, node->left, node);
    int r = BlackHeight(t, node->right, node);
    if (l < 0 || r < 0 || l != r) {
        return -1;
    }
    return l + (node->color == 0 ? 1 : 0);
}

bool Valid(const Tree &t) {
    if (t.empty()) {
        return true;
    }
    // The sentinel's colour is tested before the walk, because the red-child rule reads it as the
    // colour of missing children.
    return t.tree.root->color == 0 && t.sentinel.color == 0 &&
           BlackHeight(t, t.tree.root, nullptr) > 0;
}

// Removes the leftmost node as the expiry does; the node, or null when empty.
rac_rbtree_node_t *PopMin(Tree &t) {
    if (t.empty()) {
        return nullptr;
    }
    rac_rbtree_node_t *n = rac_rbtree_min(t.tree.root, &t.sentinel);
    rac_rbtree_delete(&t.tree, n);
    return n;
}

struct RandomCase {
    uint32_t seed;
    int nodes;
    uint32_t key_span;  // small spans give many equal keys
};

class RbtreeRandom : public ::testing::TestWithParam<RandomCase> {};

TEST_P(RbtreeRandom, StaysBalancedAndOrderedThroughInsertsAndDeletes) {
    const RandomCase c = GetParam();
    std::mt19937 rng(c.seed);
    Tree t;
    std::vector<rac_rbtree_node_t> nodes(c.nodes);
    std::vector<bool> in(c.nodes, false);
    std::multimap<uint32_t, int> model;  // key -> node index, in insertion order per key
    // With a span of 40 the base is 0xFFFFFFEB, so offsets 0 to 20 end at 0xFFFFFFFF and offsets
    // 21 to 39 continue from 0 to 0x12.
    const uint32_t base = 0xFFFFFFFFu - c.key_span / 2;  // straddles the wrap
    for (int step = 0; step < c.nodes * 4; ++step) {
        int i = static_cast<int>(rng() % c.nodes);
        if (!in[i]) {
            nodes[i] = rac_rbtree_node_t{};
            nodes[i].key = base + rng() % c.key_span;
            rac_rbtree_insert(&t.tree, &nodes[i]);
            // The model stores the offset from base, whose plain unsigned order equals the tree's
            // order across the wrap. A multimap puts a new equal key after the existing ones,
            // which matches the tree's tie rule.
            model.emplace(nodes[i].key - base, i);
            in[i] = true;
        } else {
            // Taken before the delete, which sets the node's key to 0.
            uint32_t rel = nodes[i].key - base;
            rac_rbtree_delete(&t.tree, &nodes[i]);
            auto range = model.equal_range(rel);
            for (auto it = range.first; it != range.second; ++it) {
                // Several nodes can share the offset, so the entry is picked by node index;
                // erasing by key would drop all of them.
                if (it->second == i) {
                    model.erase(it);
                    break;
                }
            }
            in[i] = false;
            EXPECT_EQ(nodes[i].left, nullptr);
            EXPECT_EQ(nodes[i].right, nullptr);
            EXPECT_EQ(nodes[i].parent, nullptr);
            EXPECT_EQ(nodes[i].key, 0u);
        }
        ASSERT_TRUE(Valid(t)) << "step " << step;
    }
    // Draining by the minimum gives the model's order: by key relative to the window, and
    // equal keys in insertion order.
    for (const auto &entry : model) {
        rac_rbtree_node_t *n = PopMin(t);
        ASSERT_NE(n, nullptr);
        EXPECT_EQ(n, &nodes[entry.second]);
        ASSERT_TRUE(Valid(t));
    }
    EXPECT_TRUE(t.empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, RbtreeRandom,
                         ::testing::Values(RandomCase{1, 64, 1000000}, RandomCase{2, 300, 40},
                                           RandomCase{3, 1000, 5000}, RandomCase{4, 17, 3}));

TEST(Rbtree, EqualKeysLeaveInTheOrderTheyWereInserted) {
    Tree t;
    rac_rbtree_node_t n[6] = {};
    for (auto &node : n) {
        node.key = 777;
        rac_rbtree_insert(&t.tree, &node);
    }
    for (auto &node : n) {
        EXPECT_EQ(PopMin(t), &node);
    }
}

// 0x5 minus 0xFFFFFF00 is 0x105 in 32 bits, a positive difference, so 0x5 sorts after it although
// it is smaller as a plain number.
TEST(Rbtree, OrdersKeysAcrossTheClockWrapBySignedDifference) {
    Tree t;
    struct {
        uint32_t key;
        int rank;
    } table[] = {{0x10, 3}, {0xFFFFFF00u, 0}, {0x5, 2}, {0xFFFFFFF0u, 1}, {0x300, 4}};
    rac_rbtree_node_t n[5] = {};
    for (int i = 0; i < 5; ++i) {
        n[i].key = table[i].key;
        rac_rbtree_insert(&t.tree, &n[i]);
    }
    for (int rank = 0; rank < 5; ++rank) {
        rac_rbtree_node_t *got = PopMin(t);
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(table[got - n].rank, rank) << "key " << got->key;
    }
}

TEST(Rbtree, InitMakesAnEmptyTreeOverABlackSentinel) {
    Tree t;
    EXPECT_TRUE(t.empty());
    EXPECT_EQ(t.sentinel.color, 0);
    EXPECT_EQ(t.tree.insert, &rac_rbtree_insert_timer_value);
}

// Event timers on the worker of a core whose threads are not started: only the test thread
// touches the tree, and the clock moves only when the test refreshes it.
class EventTimer : public ::testing::Test {
  protected:
    void SetUp() override {
        rac_time_set_offset(0);
        core_ = MakeCore(1);
        ASSERT_NE(core_, nullptr);
        base_ = &core_->event_bases[0];
    }
    void TearDown() override { rac_time_set_offset(0); }

    // Sets the engine clock to value exactly (through the offset seam). The real clock may
    // tick between the two readings, most often under an emulator: then it is set again.
    static void SetClock(rac_msec_t value) {
        do {
            rac_time_set_offset(0);
            rac_time_update();
            rac_time_set_offset(value - rac_current_msec.load());
            rac_time_update();
        } while (rac_current_msec.load() != value);
    }

    rac_event_t *Event(int i) { return core_->timer_events + i; }
    int32_t TimerCount() {
        RacLock lock(base_->event_timer_mutex);
        return base_->cur_timer_n;
    }

    CorePtr core_;
    rac_base_t *base_ = nullptr;
};

struct LazyCase {
    rac_msec_t first;
    rac_msec_t second;
    bool moves;
};

class EventTimerLazy : public EventTimer, public ::testing::WithParamInterface<LazyCase> {};

TEST_P(EventTimerLazy, ReArmingMovesTheExpiryOnlyFromTheLazyDelayOn) {
    const LazyCase c = GetParam();
    SetClock(1000000);
    rac_event_t *ev = Event(0);
    ASSERT_EQ(rac_event_add_timer(base_, ev, c.first), 0);
    ASSERT_EQ(rac_event_add_timer(base_, ev, c.second), 0);
    // Both delays start from the same clock reading. Going from 1000 to 1299 or 701 differs by 299
    // and keeps the key 1001000; a difference of 300 either way moves it, to 1001300 or 1000700.
    EXPECT_EQ(ev->timer.key, 1000000 + (c.moves ? c.second : c.first));
    EXPECT_TRUE(ev->timer_set);
    EXPECT_EQ(TimerCount(), 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, EventTimerLazy,
                         ::testing::Values(LazyCase{1000, 1100, false}, LazyCase{1000, 1299, false},
                                           LazyCase{1000, 1300, true}, LazyCase{1000, 701, false},
                                           LazyCase{1000, 700, true}, LazyCase{0, 5000, true}));

TEST_F(EventTimer, FindGivesInfiniteForAnEmptyTreeAndNeverLessThanZero) {
    SetClock(5000);
    EXPECT_EQ(rac_event_find_timer(base_), RAC_TIMER_INFINITE);
    ASSERT_EQ(rac_event_add_timer(base_, Event(0), 500), 0);
    EXPECT_EQ(rac_event_find_timer(base_), 500);
    // The expiry is 5500 and the clock now 6000: the remaining -500 is given as 0, so a late timer
    // means no wait.
    SetClock(6000);
    EXPECT_EQ(rac_event_find_timer(base_), 0);
}

TEST_F(EventTimer, DisarmRemovesTheNodeAndClearsTheMark) {
    SetClock(5000);
    ASSERT_EQ(rac_event_add_timer(base_, Event(0), 100), 0);
    ASSERT_EQ(rac_event_add_timer(base_, Event(1), 200), 0);
    ASSERT_EQ(rac_event_del_timer(base_, Event(0)), 0);
    EXPECT_FALSE(Event(0)->timer_set);
    EXPECT_EQ(TimerCount(), 1);
    EXPECT_EQ(rac_event_find_timer(base_), 200);
    ASSERT_EQ(rac_event_del_timer(base_, Event(0)), 0);  // again: nothing to remove
    EXPECT_EQ(TimerCount(), 1);
}

TEST_F(EventTimer, DisarmsATimerWhoseExpiryIsExactlyZeroAfterTheWrap) {
    SetClock(0xFFFFFF9Cu);  // 100 ms before the wrap
    ASSERT_EQ(rac_event_add_timer(base_, Event(0), 100), 0);
    // 0xFFFFFF9C plus 100 wraps to exactly 0, the same key a deleted node holds, so whether a
    // timer is armed has to come from timer_set and not from its key.
    ASSERT_EQ(Event(0)->timer.key, 0u);
    ASSERT_EQ(rac_event_del_timer(base_, Event(0)), 0);
    EXPECT_EQ(TimerCount(), 0);
    EXPECT_EQ(rac_event_find_timer(base_), RAC_TIMER_INFINITE);
}

TEST_F(EventTimer, NullArgumentsAreRefused) {
    EXPECT_EQ(rac_event_add_timer(nullptr, Event(0), 1), -1);
    EXPECT_EQ(rac_event_add_timer(base_, nullptr, 1), -1);
    EXPECT_EQ(rac_event_del_timer(nullptr, Event(0)), -1);
    EXPECT_EQ(rac_event_find_timer(nullptr), RAC_TIMER_INFINITE);
    rac_event_expire_timers(nullptr);
}

std::vector<int> g_fired;  // expiry order; only the test thread runs handlers here
rac_event_t *g_events = nullptr;
// Expiry has to set timedout and clear timer_set before it calls the handler. The index is the
// distance from g_events, which the test must set before anything expires.
void Record(rac_event_t *ev) {
    EXPECT_TRUE(ev->timedout);
    EXPECT_FALSE(ev->timer_set);
    g_fired.push_back(static_cast<int>(ev - g_events));
}

TEST_F(EventTimer, ExpiryRunsDueHandlersEarliestFirstAcrossTheWrap) {
    g_fired.clear();
    g_events = core_->timer_events;
    SetClock(0xFFFFFF00u);
    // From this clock the keys become 0x80, 0xFFFFFF20, 0, 0 and 0x300.
    const rac_msec_t delays[] = {0x180, 0x20, 0x100, 0x100, 0x400};  // 2 and 3 tie
    for (int i = 0; i < 5; ++i) {
        Event(i)->handler = Record;
        ASSERT_EQ(rac_event_add_timer(base_, Event(i), delays[i]), 0);
    }
    // Event 0 expires exactly now and counts as due; event 4 has 0x300 - 0x80 = 0x280 ms left and
    // stays armed.
    SetClock(0x00000080u);  // 0x180 ms later, past the wrap
    rac_event_expire_timers(base_);
    EXPECT_EQ(g_fired, (std::vector<int>{1, 2, 3, 0}));
    EXPECT_EQ(TimerCount(), 1);
    EXPECT_EQ(rac_event_find_timer(base_), 0x280);
}

}  // namespace

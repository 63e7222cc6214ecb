/*
 * Exercises the memory pool of bmempool.h through its public calls and checks its three counters
 * after nearly each step: units made, units resting in the free list, units handed out. The early
 * tests run on one thread and cover set-up, growth in batches, order of reuse, limits, callbacks,
 * alerts and the printed consistency messages. The later ones block threads in blockFetchUnit and
 * free them by a return or by cleanup, using the pool's waiting count to know when a thread has
 * arrived. A unit still held when its pool is cleaned up belongs to the test, which must release
 * it itself.
 */
#include "base/adif/bmempool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/adif/memory.h"

namespace {

using Clock = std::chrono::steady_clock;

// Frees a unit straight to the allocator, past the pool. It is for units that no pool will free
// any more: those still held at cleanup, and those the test made itself.
void release(void *unit) {
    kfree_dbg(unit, "tests/bmempool", __LINE__);
}

// Waits for pred by polling; false when the deadline passes first.
template <typename Pred>
bool eventually(Pred pred, std::chrono::seconds limit = std::chrono::seconds(10)) {
    // The steady clock keeps a change of the system time from stretching or cutting the limit.
    auto deadline = Clock::now() + limit;
    while (!pred()) {
        // The deadline is looked at only after pred has failed, so a condition that holds at the
        // first call succeeds without sleeping, and one that comes true during the last sleep
        // still counts.
        if (Clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Reads the count under the pool lock because blocked threads change it while the test polls.
int32_t waiters(BmemPool *pool) {
    CsGuard guard(&pool->ulCS);
    return pool->waiting;
}

// The three counters as one value, so that one EXPECT_EQ compares them together. In a consistent
// pool remaining + exhausted equals allocated: a first fetch with a batch of 256 gives {256, 255,
// 1}.
struct Profile {
    int32_t allocated, remaining, exhausted;
    bool operator==(const Profile &o) const {
        return allocated == o.allocated && remaining == o.remaining && exhausted == o.exhausted;
    }
};
// googletest finds this operator when a comparison fails and prints the counters by name instead
// of raw bytes.
std::ostream &operator<<(std::ostream &os, const Profile &p) {
    return os << "{allocated " << p.allocated << ", remaining " << p.remaining << ", exhausted "
              << p.exhausted << "}";
}
// Each count starts at -1, so one that getProfile left unwritten would differ from the zeros
// expected of a fresh pool.
Profile profile(BmemPool *pool) {
    Profile p{-1, -1, -1};
    getProfile(pool, &p.allocated, &p.remaining, &p.exhausted);
    return p;
}

// A pool made by BPoolInit(nullptr) with the given unit size and batch.
BmemPool *new_pool(int32_t unitsize, int32_t escalate) {
    // A null result is passed on, and the calling test stops at its own ASSERT_NE.
    BmemPool *pool = BPoolInit(nullptr);
    if (pool != nullptr) {
        setUnitSize(pool, unitsize);
        setEscalate(pool, escalate);
    }
    return pool;
}

TEST(BmemPool, InitWithoutARecordAllocatesOneWithTheDefaults) {
    BmemPool *pool = BPoolInit(nullptr);
    ASSERT_NE(pool, nullptr);
    // need_free marks the record as the pool's own, so BPoolCleanup frees it along with the rest;
    // the pointer is dead after that call.
    EXPECT_EQ(pool->need_free, 1);
    EXPECT_EQ(pool->autoalloc, 1);
    EXPECT_EQ(pool->maximum, 10000);
    EXPECT_EQ(pool->limited, 0);
    EXPECT_EQ(pool->unitsize, 0);
    EXPECT_EQ(pool->escalate, 0);
    EXPECT_EQ(pool->unit_resuse_threshold, 0);
    EXPECT_EQ(pool->highthreshold, 0);
    EXPECT_EQ(pool->lowthreshold, 0);
    EXPECT_EQ(pool->alerted, 0);
    EXPECT_EQ(pool->unitinit, nullptr);
    EXPECT_EQ(pool->highalert, nullptr);
    EXPECT_EQ(profile(pool), (Profile{0, 0, 0}));
    ASSERT_NE(pool->unitlist, nullptr);
    EXPECT_EQ(lt_num(pool->unitlist), 0);
    EXPECT_EQ(pool->unitlist->comp, nullptr);
    EXPECT_NE(pool->datarecycledEvent, nullptr);
    EXPECT_EQ(BPoolCleanup(pool), 0);  // the sanitizer build checks that the record is freed
}

TEST(BmemPool, InitWithARecordClearsItAndLeavesItToTheCaller) {
    BmemPool record;
    // With every byte set to 0xA5, a field that BPoolInit forgot to clear could not pass for zero
    // by luck.
    memset(static_cast<void *>(&record), 0xA5, sizeof record);
    ASSERT_EQ(BPoolInit(&record), &record);
    EXPECT_EQ(record.need_free, 0);
    EXPECT_EQ(record.autoalloc, 1);
    EXPECT_EQ(record.maximum, 10000);
    EXPECT_EQ(record.limited, 0);
    EXPECT_EQ(record.escalate, 0);
    EXPECT_EQ(record.alertpara, nullptr);
    EXPECT_EQ(profile(&record), (Profile{0, 0, 0}));
    setUnitSize(&record, 64);
    void *unit = fetchUnit(&record);
    ASSERT_NE(unit, nullptr);
    EXPECT_EQ(recycleUnit(&record, unit), 0);
    // The record lives on the stack, so cleanup may release only what hangs off it and never the
    // record itself.
    EXPECT_EQ(BPoolCleanup(&record), 0);
}

TEST(BmemPool, NullPoolIsRefusedByEveryOperation) {
    // Non-zero starting values make a stray write visible: three untouched sevens add up to the 21
    // checked below.
    int32_t a = 7, r = 7, e = 7, err = 7;
    // Gives recycleUnit a valid unit address, so that the null pool is the only reason left to
    // refuse the call.
    int unit = 0;
    EXPECT_EQ(BPoolCleanup(nullptr), -1);
    EXPECT_EQ(setInitFunc(nullptr, nullptr), -1);
    EXPECT_EQ(setFreeFunc(nullptr, nullptr), -1);
    EXPECT_EQ(setGetSizeFunc(nullptr, nullptr), -1);
    EXPECT_EQ(setAutoAlloc(nullptr, 1), -1);
    EXPECT_EQ(setUnitSize(nullptr, 16), -1);
    EXPECT_EQ(setUnitReuseThreshold(nullptr, 16), -1);
    EXPECT_EQ(setEscalate(nullptr, 16), -1);
    EXPECT_EQ(setLimit(nullptr, 1), -1);
    EXPECT_EQ(setMaximum(nullptr, 16), -1);
    EXPECT_EQ(setThreshold(nullptr, 1, 1), -1);
    EXPECT_EQ(setAlert(nullptr, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(getProfile(nullptr, &a, &r, &e), -1);
    EXPECT_EQ(a + r + e, 21);  // outputs untouched
    EXPECT_EQ(fetchUnit(nullptr), nullptr);
    EXPECT_EQ(blockFetchUnit(nullptr, &err), nullptr);
    EXPECT_EQ(recycleUnit(nullptr, &unit), -1);
}

// Has the signature shared by the init, free, size and alert callbacks, so one function serves all
// their setters.
int32_t noop(void *) {
    return 0;
}

TEST(BmemPool, SettersStoreTheirValuesAndReturnTheStatedResults) {
    BmemPool *pool = BPoolInit(nullptr);
    ASSERT_NE(pool, nullptr);
    int para = 0;
    EXPECT_EQ(setInitFunc(pool, noop), 0);
    EXPECT_EQ(setFreeFunc(pool, noop), 0);
    EXPECT_EQ(setGetSizeFunc(pool, noop), 0);
    EXPECT_EQ(setAutoAlloc(pool, 0), 0);
    // This setter and the next three return the value just stored, unlike setMaximum below.
    EXPECT_EQ(setUnitSize(pool, 260), 260);
    EXPECT_EQ(setUnitReuseThreshold(pool, 500), 500);
    EXPECT_EQ(setEscalate(pool, 7), 7);
    EXPECT_EQ(setLimit(pool, 1), 1);
    // setMaximum returns the maximum it replaces: storing 20 gives back the default 10000, and
    // storing 30 then gives back 20.
    EXPECT_EQ(setMaximum(pool, 20), 10000);
    EXPECT_EQ(setMaximum(pool, 30), 20);
    EXPECT_EQ(setThreshold(pool, 80, 20), 0);
    EXPECT_EQ(setAlert(pool, noop, noop, &para), 0);
    EXPECT_EQ(pool->unitinit, noop);
    EXPECT_EQ(pool->unitfree, noop);
    EXPECT_EQ(pool->getunitsize, noop);
    EXPECT_EQ(pool->autoalloc, 0);
    EXPECT_EQ(pool->unitsize, 260);
    EXPECT_EQ(pool->unit_resuse_threshold, 500);
    EXPECT_EQ(pool->escalate, 7);
    EXPECT_EQ(pool->limited, 1);
    EXPECT_EQ(pool->maximum, 30);
    EXPECT_EQ(pool->highthreshold, 80);
    EXPECT_EQ(pool->lowthreshold, 20);
    EXPECT_EQ(pool->highalert, noop);
    EXPECT_EQ(pool->lowalert, noop);
    EXPECT_EQ(pool->alertpara, &para);
    int32_t allocated = -1;
    // A caller may ask for one counter only and pass null for the others.
    EXPECT_EQ(getProfile(pool, &allocated, nullptr, nullptr), 0);
    EXPECT_EQ(allocated, 0);
    EXPECT_EQ(BPoolCleanup(pool), 0);
}

TEST(BmemPool, FirstFetchMakesAWholeBatchOfZeroedUnits) {
    BmemPool *pool = new_pool(260, 256);
    ASSERT_NE(pool, nullptr);
    auto *unit = static_cast<unsigned char *>(fetchUnit(pool));
    ASSERT_NE(unit, nullptr);
    // The first fetch finds the list empty and makes 256 units; one goes to the caller and 255
    // stay.
    EXPECT_EQ(profile(pool), (Profile{256, 255, 1}));
    EXPECT_EQ(lt_num(pool->unitlist), 255);
    // The check covers the front bytes too, where a resting unit carries its list links.
    for (int i = 0; i < 260; ++i) {
        ASSERT_EQ(unit[i], 0) << "byte " << i;
    }
    EXPECT_EQ(recycleUnit(pool, unit), 0);
    EXPECT_EQ(profile(pool), (Profile{256, 256, 0}));
    EXPECT_EQ(BPoolCleanup(pool), 0);
}

TEST(BmemPool, EscalateBelowOneIsStoredAsOneAtTheFirstGrowth) {
    for (int32_t escalate : {0, -5}) {
        SCOPED_TRACE(escalate);
        BmemPool *pool = new_pool(32, escalate);
        ASSERT_NE(pool, nullptr);
        void *a = fetchUnit(pool);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(pool->escalate, 1);
        // Each fetch finds the list empty and grows the pool by exactly one unit, so nothing is
        // ever left resting.
        EXPECT_EQ(profile(pool), (Profile{1, 0, 1}));
        void *b = fetchUnit(pool);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(profile(pool), (Profile{2, 0, 2}));
        recycleUnit(pool, a);
        recycleUnit(pool, b);
        EXPECT_EQ(BPoolCleanup(pool), 0);
    }
}

TEST(BmemPool, WithoutAutoAllocOnlyReturnedUnitsAreHandedOut) {
    BmemPool *pool = new_pool(32, 8);
    ASSERT_NE(pool, nullptr);
    setAutoAlloc(pool, 0);
    // The list is empty and the pool may not grow, so the fetch fails and leaves the counters
    // alone.
    EXPECT_EQ(fetchUnit(pool), nullptr);
    EXPECT_EQ(profile(pool), (Profile{0, 0, 0}));
    // Units the owner made itself can be fed in and are handed out again.
    void *own = kzalloc_dbg(32, "tests/bmempool", __LINE__);
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(recycleUnit(pool, own), 0);
    // A return always moves one from exhausted to remaining, even for a unit that was never handed
    // out. Hence exhausted drops from 0 to -1, and the sum still matches the 0 units allocated.
    EXPECT_EQ(profile(pool), (Profile{0, 1, -1}));
    EXPECT_EQ(fetchUnit(pool), own);
    EXPECT_EQ(fetchUnit(pool), nullptr);
    EXPECT_EQ(recycleUnit(pool, own), 0);
    // Cleanup of a pool without autoalloc leaves the free units to their owner.
    EXPECT_EQ(BPoolCleanup(pool), 0);
    // Reading the last byte after cleanup shows that the memory is still there; under
    // AddressSanitizer a unit freed by the pool would be reported here.
    EXPECT_EQ(static_cast<unsigned char *>(own)[31], 0);
    release(own);
}

TEST(BmemPool, UnitsComeBackOutInTheOrderTheyWereReturned) {
    BmemPool *pool = new_pool(32, 4);
    ASSERT_NE(pool, nullptr);
    void *u[4];
    for (auto &x : u) {
        x = fetchUnit(pool);
        ASSERT_NE(x, nullptr);
    }
    EXPECT_EQ(profile(pool), (Profile{4, 0, 4}));
    // This order is neither the order of fetching nor a palindrome, so a list that worked as a
    // stack (1, 3, 0, 2) or sorted its units would fail.
    const int order[] = {2, 0, 3, 1};
    for (int i : order) {
        EXPECT_EQ(recycleUnit(pool, u[i]), 0);
    }
    for (int i : order) {
        EXPECT_EQ(fetchUnit(pool), u[i]);
    }
    EXPECT_EQ(profile(pool), (Profile{4, 0, 4}));
    for (auto &x : u) {
        recycleUnit(pool, x);
    }
    EXPECT_EQ(BPoolCleanup(pool), 0);
}

TEST(BmemPool, OnlyALimitedPoolStopsAtItsMaximum) {
    struct Case {
        uint8_t limited;
        int32_t fetched;  // of 12 fetches with maximum 5 and batches of 4
        int32_t allocated;
    };
    // Limited: the first fetch makes 4 units, the fifth needs more but only 1 fits under 5, and
    // the other seven get null. Unlimited: three batches of 4 serve all 12 fetches and the maximum
    // is ignored.
    for (const Case &c : {Case{1, 5, 5}, Case{0, 12, 12}}) {
        SCOPED_TRACE(static_cast<int>(c.limited));
        BmemPool *pool = new_pool(32, 4);
        ASSERT_NE(pool, nullptr);
        EXPECT_EQ(setMaximum(pool, 5), 10000);
        setLimit(pool, c.limited);
        std::vector<void *> units;
        for (int i = 0; i < 12; ++i) {
            if (void *u = fetchUnit(pool)) {
                units.push_back(u);
            }
        }
        EXPECT_EQ(static_cast<int32_t>(units.size()), c.fetched);
        EXPECT_EQ(profile(pool), (Profile{c.allocated, 0, c.fetched}));
        for (void *u : units) {
            recycleUnit(pool, u);
        }
        EXPECT_EQ(BPoolCleanup(pool), 0);
    }
}

TEST(BmemPool, FailedAllocationEndsTheBatchAndHandsOutWhatIsFree) {
    BmemPool *pool = new_pool(32, 2);
    ASSERT_NE(pool, nullptr);
    void *a = fetchUnit(pool);
    void *b = fetchUnit(pool);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    recycleUnit(pool, a);
    // The allocator refuses units of these sizes, so every attempt to grow fails at once.
    for (int32_t size : {0, -4}) {
        SCOPED_TRACE(size);
        setUnitSize(pool, size);
        // A batch this large shows why growth must end at the first refusal: a loop that went on
        // would make a million useless attempts per fetch.
        setEscalate(pool, 1000000);
        EXPECT_EQ(fetchUnit(pool), a);  // the free one first
        EXPECT_EQ(fetchUnit(pool), nullptr);
        // The failed growth must not have counted anything; both units are simply out again.
        EXPECT_EQ(profile(pool), (Profile{2, 0, 2}));
        recycleUnit(pool, a);
    }
    recycleUnit(pool, b);
    EXPECT_EQ(BPoolCleanup(pool), 0);
}

TEST(BmemPool, UnitsSmallerThanTheirLinksAreStillMadeLargeEnough) {
    // The free list writes two pointers into every resting unit; under AddressSanitizer a
    // unit of the bare requested size would overflow here.
    BmemPool *pool = new_pool(1, 3);
    ASSERT_NE(pool, nullptr);
    void *u[3];
    // The second round takes out units that have already carried links, and the pool must not grow
    // for it: three units suffice.
    for (int round = 0; round < 2; ++round) {
        for (auto &x : u) {
            x = fetchUnit(pool);
            ASSERT_NE(x, nullptr);
        }
        for (auto &x : u) {
            EXPECT_EQ(recycleUnit(pool, x), 0);
        }
    }
    EXPECT_EQ(profile(pool), (Profile{3, 3, 0}));
    EXPECT_EQ(BPoolCleanup(pool), 0);
}

// Record of what probe_init saw. It is global because the callback receives nothing but the unit.
struct InitProbe {
    BmemPool *pool = nullptr;
    std::vector<void *> units;
    int locked_during_init = 0;
};
InitProbe g_init_probe;

int32_t probe_init(void *unit) {
    g_init_probe.units.push_back(unit);
    // trylock fails while anyone, this thread included, holds the pool lock.
    if (pthread_mutex_trylock(&g_init_probe.pool->ulCS) == 0) {
        // A trylock that succeeds has taken the lock and must give it back, or the next pool
        // operation would block for good.
        pthread_mutex_unlock(&g_init_probe.pool->ulCS);
    } else {
        g_init_probe.locked_during_init++;
    }
    // Writes behind the links, so the mark does not share bytes with the free list. With a node of
    // 16 bytes it fills bytes 16 to 23 of the 32.
    memset(static_cast<char *>(unit) + sizeof(DLIST_NODE), 0x5A, 8);
    return 0;
}

TEST(BmemPool, UnitInitRunsOnEveryUnitHandedOutWithThePoolUnlocked) {
    BmemPool *pool = new_pool(32, 2);
    ASSERT_NE(pool, nullptr);
    g_init_probe = InitProbe{};
    // Must be set before the first fetch, as probe_init follows this pointer.
    g_init_probe.pool = pool;
    setInitFunc(pool, probe_init);
    void *a = fetchUnit(pool);
    void *b = fetchUnit(pool);
    recycleUnit(pool, a);
    void *c = fetchUnit(pool);  // a, reused
    int32_t err = 1;
    void *d = blockFetchUnit(pool, &err);
    // The first fetch makes two units but only a is recorded: init runs when a unit is handed out,
    // not when it is made. The reused a appears a second time, and d, from a new batch, shows that
    // blockFetchUnit runs it too.
    EXPECT_EQ(g_init_probe.units, (std::vector<void *>{a, b, a, d}));
    EXPECT_EQ(c, a);
    EXPECT_EQ(g_init_probe.locked_during_init, 0);
    EXPECT_EQ(static_cast<unsigned char *>(d)[sizeof(DLIST_NODE)], 0x5A);
    recycleUnit(pool, b);
    recycleUnit(pool, c);
    recycleUnit(pool, d);
    EXPECT_EQ(BPoolCleanup(pool), 0);
}

// The link comes first because the free list writes there while a unit rests; size lies behind it
// and is what the threshold is compared with.
struct SizedUnit {
    DLIST_NODE link;
    int32_t size;
};

// Addresses of units already freed. They may be compared but not followed.
std::vector<void *> g_given_up;
int32_t sized_unit_size(void *unit) {
    return static_cast<SizedUnit *>(unit)->size;
}
int32_t record_and_free(void *unit) {
    g_given_up.push_back(unit);
    release(unit);
    return 0;
}

TEST(BmemPool, ReturnedUnitsAtOrAboveTheReuseThresholdAreGivenUp) {
    struct Case {
        const char *what;
        int32_t threshold;
        bool size_func;
        bool free_func;
        bool big_given_up, equal_given_up;
    };
    const Case cases[] = {
        {"threshold with free function", 100, true, true, true, true},
        {"threshold, memory released", 100, true, false, true, true},
        {"no threshold", 0, true, true, false, false},
        {"no size function", 100, false, true, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        g_given_up.clear();
        BmemPool *pool = new_pool(static_cast<int32_t>(sizeof(SizedUnit)), 3);
        ASSERT_NE(pool, nullptr);
        setUnitReuseThreshold(pool, c.threshold);
        if (c.size_func) {
            setGetSizeFunc(pool, sized_unit_size);
        }
        if (c.free_func) {
            setFreeFunc(pool, record_and_free);
        }
        auto *big = static_cast<SizedUnit *>(fetchUnit(pool));
        auto *equal = static_cast<SizedUnit *>(fetchUnit(pool));
        auto *small = static_cast<SizedUnit *>(fetchUnit(pool));
        ASSERT_TRUE(big && equal && small);
        // The sizes surround the threshold of 100 from both sides: 150 and 100 are given up, 99 is
        // kept. They are only numbers in the unit; the memory behind each is one SizedUnit.
        big->size = 150;
        equal->size = 100;
        small->size = 99;
        EXPECT_EQ(recycleUnit(pool, big), 0);
        EXPECT_EQ(recycleUnit(pool, equal), 0);
        EXPECT_EQ(recycleUnit(pool, small), 0);
        // The small unit is kept in every case. With threshold 100 and a size function kept is 1,
        // giving {3, 1, 2}; without either it is 3, giving {3, 3, 0}.
        int32_t kept = 1 + (c.big_given_up ? 0 : 1) + (c.equal_given_up ? 0 : 1);
        // A unit given up keeps counting as handed out.
        EXPECT_EQ(profile(pool), (Profile{3, kept, 3 - kept}));
        // Only the free function records anything, so the case without one expects an empty list
        // although two units are given up.
        std::vector<void *> want;
        if (c.free_func && c.big_given_up) {
            want.push_back(big);
        }
        if (c.free_func && c.equal_given_up) {
            want.push_back(equal);
        }
        EXPECT_EQ(g_given_up, want);
        // Returns go to the end of the list, and small was returned last.
        EXPECT_EQ(lt_last(pool->unitlist), small);
        setFreeFunc(pool, nullptr);  // cleanup releases the kept units itself
        EXPECT_EQ(BPoolCleanup(pool), 0);
    }
}

// The alert parameter is the string that collects the letters, so their order shows the order of
// the alerts.
int32_t note_high(void *para) {
    static_cast<std::string *>(para)->push_back('H');
    return 0;
}
int32_t note_low(void *para) {
    static_cast<std::string *>(para)->push_back('L');
    return 0;
}

// Runs a script of fetches ('+') and returns ('-') and returns the alerts it raised.
std::string run_alert_script(BmemPool *pool, const char *script) {
    std::string alerts;
    setAlert(pool, note_high, note_low, &alerts);
    std::vector<void *> held;
    for (const char *op = script; *op != '\0'; ++op) {
        if (*op == '+') {
            void *u = fetchUnit(pool);
            EXPECT_NE(u, nullptr);
            held.push_back(u);
        } else if (!held.empty()) {
            recycleUnit(pool, held.back());
            held.pop_back();
        }
    }
    // Stops the alerts before the leftover units go back; those returns could cross the low mark
    // and add an L that the script did not cause. It also takes the address of the local string
    // out of the pool.
    setAlert(pool, nullptr, nullptr, nullptr);
    for (void *u : held) {
        recycleUnit(pool, u);
    }
    return alerts;
}

TEST(BmemPool, HighAndLowAlertsAlternate) {
    // The marks high and low are numbers of units in use for an unlimited pool, and percentages of
    // the maximum for a limited one.
    struct Case {
        const char *what;
        uint8_t limited;
        int32_t maximum, high, low;
        const char *script;
        const char *alerts;
    };
    // Traces: in "count marks" the third fetch reaches 3 (H), three returns from 4 reach 1 (L),
    // and the last fetch reaches 3 again (H). In "percent marks" 5 of 10 is 50 % (H), 2 of 10 is
    // 20 % (L), and the final 4 of 10 stays below the high mark. After one alert the other kind
    // must come before the first can fire again.
    const Case cases[] = {
        // Counts: high at 3 in use, low at 1 in use.
        {"count marks", 0, 10000, 3, 1,
         "+++"
         "+"
         "---"
         "-"
         "+++",
         "HLH"},
        {"high fires once per crossing", 0, 10000, 3, 1, "+++-+-+", "H"},
        {"low may fire first", 0, 10000, 10, 5, "+-+-", "L"},
        // Percentages of maximum 10: high at 50 %, low at 20 %.
        {"percent marks", 1, 10, 50, 20,
         "++++"
         "+"
         "--"
         "-"
         "++",
         "HL"},
        {"marks of zero never fire", 0, 10000, 0, 0, "++++----", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        BmemPool *pool = new_pool(32, 10);
        ASSERT_NE(pool, nullptr);
        setLimit(pool, c.limited);
        setMaximum(pool, c.maximum);
        setThreshold(pool, c.high, c.low);
        EXPECT_EQ(run_alert_script(pool, c.script), c.alerts);
        EXPECT_EQ(BPoolCleanup(pool), 0);
    }
}

// A limited pool reads its marks as percentages of the maximum, and a maximum of 0 leaves nothing
// to take a percentage of.
TEST(BmemPool, CappedPoolWithoutAMaximumRaisesNoAlert) {
    BmemPool *pool = new_pool(32, 1);
    ASSERT_NE(pool, nullptr);
    setAutoAlloc(pool, 0);
    setLimit(pool, 1);
    setMaximum(pool, 0);
    setThreshold(pool, 1, 1);
    void *own = kzalloc_dbg(32, "tests/bmempool", __LINE__);
    ASSERT_NE(own, nullptr);
    // Feeds the unit in before the alerts are set, so only the fetch and return below are
    // observed.
    recycleUnit(pool, own);
    std::string alerts;
    setAlert(pool, note_high, note_low, &alerts);
    EXPECT_EQ(fetchUnit(pool), own);
    EXPECT_EQ(recycleUnit(pool, own), 0);
    EXPECT_EQ(alerts, "");
    setAlert(pool, nullptr, nullptr, nullptr);
    setAutoAlloc(pool, 1);  // so cleanup releases the resting unit
    EXPECT_EQ(BPoolCleanup(pool), 0);
}

TEST(BmemPool, BrokenCountersAreReportedWithTheOperationsName) {
    struct Case {
        const char *op;
    };
    for (const Case &c : {Case{"fetchUnit"}, Case{"recycleUnit"}}) {
        SCOPED_TRACE(c.op);
        BmemPool *pool = new_pool(32, 2);
        ASSERT_NE(pool, nullptr);
        void *unit = fetchUnit(pool);
        ASSERT_NE(unit, nullptr);
        // A consistent pool prints nothing.
        testing::internal::CaptureStdout();
        // Takes the second unit of the batch and puts it back: one unit rests, one is held, two
        // were made.
        recycleUnit(pool, fetchUnit(pool));
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

        pool->remaining = 4;  // one unit is on the list and two were made
        testing::internal::CaptureStdout();
        void *extra = nullptr;
        if (std::string(c.op) == "fetchUnit") {
            extra = fetchUnit(pool);
        } else {
            recycleUnit(pool, unit);
            // The unit is back in the list and cleanup will free it; clearing the pointer prevents
            // a second release below.
            unit = nullptr;
        }
        std::string out = testing::internal::GetCapturedStdout();
        // Both operations report the state they found, before counting their own change: 1 unit in
        // the list against remaining 4, and 4 + 1 = 5 against 2 allocated.
        std::string want = std::string(c.op) + ": pool unitlist num=1   remaining=4, mismatch.\n" +
                           c.op + ": invalid: remaining=4 + exhausted=1 =5, != allocated=2, " +
                           "maximum=10000.\n";
        EXPECT_EQ(out, want);
        if (extra != nullptr) {
            release(extra);
        }
        if (unit != nullptr) {
            release(unit);
        }
        EXPECT_EQ(BPoolCleanup(pool), 0);
    }
}

TEST(BmemPool, BlockFetchNeverWaitsWhenItNeedNot) {
    struct Case {
        const char *what;
        uint8_t autoalloc, limited;
        int32_t maximum;
        bool unit;
    };
    // A null unit with error 0 means there was none to give and no reason to wait. In the last
    // case the batch of 4 is cut to the maximum of 2, which is just enough for the two fetches
    // below.
    const Case cases[] = {
        {"unlimited, grows", 1, 0, 10000, true},
        {"unlimited, cannot grow", 0, 0, 10000, false},
        {"unlimited although maximum reached", 0, 0, 0, false},
        {"limited below its maximum", 1, 1, 2, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        BmemPool *pool = new_pool(32, 4);
        ASSERT_NE(pool, nullptr);
        setAutoAlloc(pool, c.autoalloc);
        setLimit(pool, c.limited);
        setMaximum(pool, c.maximum);
        int32_t err = 99;
        void *u = blockFetchUnit(pool, &err);
        EXPECT_EQ(err, 0);
        EXPECT_EQ(u != nullptr, c.unit);
        void *v = blockFetchUnit(pool, nullptr);  // the error output is optional
        EXPECT_EQ(v != nullptr, c.unit);
        // In the two cases that yield no unit both pointers are null, so recycleUnit has to put up
        // with a null unit here.
        recycleUnit(pool, u);
        recycleUnit(pool, v);
        EXPECT_EQ(waiters(pool), 0);
        EXPECT_EQ(BPoolCleanup(pool), 0);
    }
}

// A thread blocked in blockFetchUnit and what it got back.
struct Waiter {
    // Set after unit and err are written, so a test can poll it without touching the plain fields
    // while the thread runs.
    std::atomic<bool> done{false};
    void *unit = nullptr;  // read after join
    int32_t err = 99;
    std::thread thread;

    void start(BmemPool *pool) {
        // The thread keeps a pointer to this Waiter, which must therefore stay in place until
        // joined. Destroying it unjoined would end the process, as std::thread does for a running
        // thread.
        thread = std::thread([this, pool] {
            unit = blockFetchUnit(pool, &err);
            done = true;
        });
    }
};

// A capped pool of `maximum` units, all handed out to the test.
struct FullPool {
    // There is no destructor: each test gives back or releases the held units and calls
    // BPoolCleanup itself.
    BmemPool *pool = nullptr;
    std::vector<void *> held;
    explicit FullPool(int32_t maximum) {
        // The batch equals the maximum, so the first fetch makes every unit and the loop below
        // empties the list.
        pool = new_pool(32, maximum);
        if (pool == nullptr) {
            return;
        }
        setLimit(pool, 1);
        setMaximum(pool, maximum);
        for (int32_t i = 0; i < maximum; ++i) {
            held.push_back(fetchUnit(pool));
        }
    }
};

// A hung waiter would hang the whole run: fail loudly instead.
void expect_done(Waiter &w) {
    if (!eventually([&] { return w.done.load(); }, std::chrono::seconds(30))) {
        fprintf(stderr, "a waiter was never released\n");
        abort();
    }
    // The blocking call has returned by now, so the join is short, and after it unit and err may
    // be read.
    w.thread.join();
}

TEST(BmemPool, WaiterOnAFullCappedPoolIsReleasedByAReturn) {
    FullPool f(2);
    ASSERT_NE(f.pool, nullptr);
    ASSERT_EQ(profile(f.pool), (Profile{2, 0, 2}));
    Waiter w;
    w.start(f.pool);
    // The return below must come after the thread is counted as waiting; otherwise the thread
    // could find the unit already free and the test would prove nothing about waking.
    ASSERT_TRUE(eventually([&] { return waiters(f.pool) == 1; }));
    EXPECT_FALSE(w.done.load());  // nothing can release it but a return
    EXPECT_EQ(recycleUnit(f.pool, f.held[1]), 0);
    expect_done(w);
    // The returned unit was the only free one, so the waiter must have received exactly that.
    EXPECT_EQ(w.unit, f.held[1]);
    EXPECT_EQ(w.err, 0);
    EXPECT_EQ(profile(f.pool), (Profile{2, 0, 2}));
    EXPECT_EQ(waiters(f.pool), 0);
    recycleUnit(f.pool, f.held[0]);
    recycleUnit(f.pool, w.unit);
    EXPECT_EQ(BPoolCleanup(f.pool), 0);
}

TEST(BmemPool, BrokenCountersAreReportedBeforeWaiting) {
    FullPool f(1);
    ASSERT_NE(f.pool, nullptr);
    {
        // The inner scope gives the lock back before the waiter starts to use the pool.
        CsGuard guard(&f.pool->ulCS);
        // Makes the sum 0 + 5 differ from the 1 unit allocated.
        f.pool->exhausted = 5;
    }
    testing::internal::CaptureStdout();
    Waiter w;
    w.start(f.pool);
    ASSERT_TRUE(eventually([&] { return waiters(f.pool) == 1; }));
    EXPECT_EQ(BPoolCleanup(f.pool), 0);
    expect_done(w);
    // Fetched only after the join, when the waiter can print nothing more.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "blockFetchUnit: invalid: remaining=0 + exhausted=5 =5, != allocated=1, "
              "maximum=1.\n");
    EXPECT_EQ(w.err, -10);
    release(f.held[0]);
}

TEST(BmemPool, CleanupReleasesEveryWaiterWithMinusTen) {
    for (int count : {1, 3}) {
        SCOPED_TRACE(count);
        FullPool f(1);
        ASSERT_NE(f.pool, nullptr);
        // Built at full size at once: a Waiter holds an atomic and cannot be moved, and its thread
        // points to it.
        std::vector<Waiter> ws(static_cast<size_t>(count));
        for (auto &w : ws) {
            w.start(f.pool);
        }
        // Every thread must be inside the pool before cleanup starts; one that arrived later would
        // use a record already freed.
        ASSERT_TRUE(eventually([&] { return waiters(f.pool) == count; }));
        for (auto &w : ws) {
            EXPECT_FALSE(w.done.load());
        }
        // The record came from BPoolInit: cleanup frees it, so a waiter that touched the
        // pool after its release would be caught by the sanitizers.
        EXPECT_EQ(BPoolCleanup(f.pool), 0);
        for (auto &w : ws) {
            expect_done(w);
            EXPECT_EQ(w.unit, nullptr);
            EXPECT_EQ(w.err, -10);
        }
        release(f.held[0]);  // units handed out are left to their holder
    }
}

TEST(BmemPool, ThreadsSharingACappedPoolNeverHoldOneUnitTwice) {
    constexpr int kThreads = 6;
    constexpr int kRounds = 400;
    constexpr int32_t kMaximum = 3;
    // Six threads share three units made in a batch of 2 and then at most 1 more, so both growth
    // and waiting can happen during the run.
    BmemPool *pool = new_pool(64, 2);
    ASSERT_NE(pool, nullptr);
    setLimit(pool, 1);
    setMaximum(pool, kMaximum);
    std::atomic<int> finished{0};
    std::atomic<int> clashes{0};
    std::atomic<int> got{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // The loop header does not advance round, because only a fetch that got a unit counts;
            // an empty-handed one is repeated.
            for (int round = 0; round < kRounds;) {
                int32_t err = 0;
                auto *u = static_cast<int32_t *>(blockFetchUnit(pool, &err));
                if (u == nullptr) {
                    // The pool is being cleaned up, so trying again would touch a record that may
                    // be gone.
                    if (err == -10) {
                        break;
                    }
                    continue;  // another thread was faster
                }
                // The first int32_t behind the links, for instance index 4 when the node has 16
                // bytes.
                int32_t *mark = u + sizeof(DLIST_NODE) / sizeof(int32_t);
                *mark = t;
                // Invites another thread to run while the unit is held. If the pool had given it
                // the same unit, its own number would now stand in the mark.
                std::this_thread::yield();
                if (*mark != t) {
                    clashes++;
                }
                got++;
                recycleUnit(pool, u);
                ++round;
            }
            finished++;
        });
    }
    if (!eventually([&] { return finished.load() == kThreads; }, std::chrono::seconds(120))) {
        fprintf(stderr, "threads sharing the pool did not finish\n");
        abort();
    }
    for (auto &th : threads) {
        th.join();
    }
    // 6 threads of 400 rounds make 2400 successful fetches.
    EXPECT_EQ(got.load(), kThreads * kRounds);
    EXPECT_EQ(clashes.load(), 0);
    Profile p = profile(pool);
    // Not an equality, since the third unit is made only if three threads hold units at the same
    // moment.
    EXPECT_LE(p.allocated, kMaximum);
    EXPECT_EQ(p.exhausted, 0);
    // Each fetched unit was returned, so all that were made must be resting.
    EXPECT_EQ(p.remaining, p.allocated);
    EXPECT_EQ(waiters(pool), 0);
    EXPECT_EQ(BPoolCleanup(pool), 0);
}

}  // namespace

#include "base/adif/bmempool.h"

#include <chrono>
#include <cstdio>
#include <limits>
#include <optional>
#include <thread>

#include "base/adif/memory.h"

#define POOL_ALLOC(n) kzalloc_dbg((n), "base/adif/bmempool", __LINE__)
#define POOL_FREE(p) kfree_dbg((p), "base/adif/bmempool", __LINE__)

namespace {

// Value a return signals to a waiting fetch, and the value cleanup releases waiters with.
constexpr int32_t kRecycledSignal = 4;
constexpr int32_t kCleanupSignal = -10;
// A return signals a waiting fetch only while the free list held at most this many units.
constexpr int32_t kSignalUpTo = 10;
constexpr int32_t kDefaultMaximum = 10000;

// Prints one line for each broken counter invariant. Called with ulCS held.
void pool_report(BmemPool *pool, const char *op) {
    int32_t listed = lt_num(pool->unitlist);
    if (listed != pool->remaining) {
        printf("%s: pool unitlist num=%d   remaining=%d, mismatch.\n", op, listed, pool->remaining);
    }
    int64_t sum = static_cast<int64_t>(pool->remaining) + pool->exhausted;
    if (sum != pool->allocated) {
        printf("%s: invalid: remaining=%d + exhausted=%d =%lld, != allocated=%d, maximum=%d.\n", op,
               pool->remaining, pool->exhausted, static_cast<long long>(sum), pool->allocated,
               pool->maximum);
    }
    fflush(stdout);
}

// Bytes of a unit the pool makes: never smaller than the free-list links it must carry.
int64_t unit_bytes(int32_t unitsize) {
    if (unitsize < 1) {
        return unitsize;  // the allocator refuses it, so no unit is made
    }
    auto links = static_cast<int64_t>(sizeof(DLIST_NODE));
    return unitsize < links ? links : unitsize;
}

// Makes up to escalate new units onto the free list. Called with ulCS held.
void pool_grow(BmemPool *pool) {
    if (pool->escalate < 1) {
        pool->escalate = 1;
    }
    for (int32_t made = 0; made < pool->escalate; ++made) {
        if (pool->limited == 1 && pool->allocated >= pool->maximum) {
            break;
        }
        if (pool->allocated == std::numeric_limits<int32_t>::max()) {
            break;
        }
        void *unit = POOL_ALLOC(unit_bytes(pool->unitsize));
        if (unit == nullptr) {
            // Retrying while memory stays short would never end: hand out what we have.
            break;
        }
        pool->allocated++;
        lt_append(pool->unitlist, unit);
        pool->remaining++;
    }
}

// Use measured against the marks: a count, or a percentage of maximum in a capped pool.
// False when a capped pool has no maximum to take a percentage of.
bool pool_use(const BmemPool *pool, int64_t *use) {
    if (pool->limited == 1) {
        if (pool->maximum <= 0) {
            return false;
        }
        *use = 100 * static_cast<int64_t>(pool->exhausted) / pool->maximum;
        return true;
    }
    *use = pool->exhausted;
    return true;
}

// Called with ulCS held. The alert state alternates, so each mark fires once per crossing.
void pool_high_alert(BmemPool *pool) {
    int64_t use = 0;
    if (pool->alerted == 1 || pool->highalert == nullptr || pool->highthreshold < 1 ||
        !pool_use(pool, &use)) {
        return;
    }
    if (use >= pool->highthreshold) {
        pool->highalert(pool->alertpara);
        pool->alerted = 1;
    }
}

void pool_low_alert(BmemPool *pool) {
    int64_t use = 0;
    if (pool->alerted == -1 || pool->lowalert == nullptr || pool->lowthreshold <= 0 ||
        !pool_use(pool, &use)) {
        return;
    }
    if (use <= pool->lowthreshold) {
        pool->lowalert(pool->alertpara);
        pool->alerted = -1;
    }
}

void pool_give_up(BmemPool *pool, void *unit) {
    if (pool->unitfree != nullptr) {
        pool->unitfree(unit);
    } else {
        POOL_FREE(unit);
    }
}

// Blocks until the free list holds a unit or cleanup ends the wait; 0 or -10. The caller
// has counted itself in `waiting` and leaves it counted until this returns.
int32_t pool_wait_recycled(BmemPool *pool) {
    EVENT *ev = pool->datarecycledEvent;
    int32_t woke = 0;
    for (;;) {
        std::optional<CsGuard> pool_lock(std::in_place, &pool->ulCS);
        if (woke == kCleanupSignal || pool->remaining >= 1) {
            pool->waiting--;
            return woke == kCleanupSignal ? kCleanupSignal : 0;
        }
        // A return signals under ulCS and then the event mutex. Taking the event mutex
        // before ulCS is left means no signal can fall between the check above and the
        // wait below, where SetEvent would find nobody waiting and the wake-up be lost.
        CsGuard event_lock(&ev->mutex);
        pool_lock.reset();
        if (ev->value != kCleanupSignal) {
            pthread_cond_wait(&ev->cond, &ev->mutex);
        }
        woke = ev->value;
    }
}

// Stores one setting under ulCS, handing back the old value when asked; false for null.
template <typename T>
bool pool_store(BmemPool *pool, T BmemPool::*field, T value, T *previous = nullptr) {
    if (pool == nullptr) {
        return false;
    }
    CsGuard guard(&pool->ulCS);
    if (previous != nullptr) {
        *previous = pool->*field;
    }
    pool->*field = value;
    return true;
}

}  // namespace

BmemPool *BPoolInit(BmemPool *pool) {
    BmemPool *p = pool;
    if (p == nullptr) {
        p = static_cast<BmemPool *>(POOL_ALLOC(static_cast<int64_t>(sizeof(BmemPool))));
        if (p == nullptr) {
            return nullptr;
        }
    }
    *p = BmemPool{};
    p->need_free = pool == nullptr ? 1 : 0;
    p->maximum = kDefaultMaximum;
    p->autoalloc = 1;
    bool cs_ok = InitializeCriticalSection(&p->ulCS) == 0;
    p->unitlist = lt_new(nullptr);
    p->datarecycledEvent = CreateEvent();
    if (!cs_ok || p->unitlist == nullptr || p->datarecycledEvent == nullptr) {
        if (cs_ok) {
            DeleteCriticalSection(&p->ulCS);
        }
        lt_free(p->unitlist);
        DestroyEvent(p->datarecycledEvent);
        if (p->need_free == 1) {
            POOL_FREE(p);
        } else {
            *p = BmemPool{};
        }
        return nullptr;
    }
    return p;
}

int32_t BPoolCleanup(BmemPool *pool) {
    if (pool == nullptr) {
        return -1;
    }
    // SetEvent wakes one blocked thread at a time and a woken waiter still needs the
    // event and the lock on its way out, so keep signalling until every waiter has left
    // before anything is destroyed.
    for (;;) {
        {
            CsGuard guard(&pool->ulCS);
            SetEvent(pool->datarecycledEvent, kCleanupSignal);
            if (pool->waiting == 0) {
                break;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    DeleteCriticalSection(&pool->ulCS);
    if (pool->autoalloc == 1) {
        while (void *unit = lt_rm_head(pool->unitlist)) {
            pool_give_up(pool, unit);
        }
    }
    lt_free(pool->unitlist);
    pool->unitlist = nullptr;
    DestroyEvent(pool->datarecycledEvent);
    pool->datarecycledEvent = nullptr;
    if (pool->need_free == 1) {
        POOL_FREE(pool);
    }
    return 0;
}

int32_t setInitFunc(BmemPool *pool, PoolUnitInit fn) {
    return pool_store(pool, &BmemPool::unitinit, fn) ? 0 : -1;
}

int32_t setFreeFunc(BmemPool *pool, PoolUnitFree fn) {
    return pool_store(pool, &BmemPool::unitfree, fn) ? 0 : -1;
}

int32_t setGetSizeFunc(BmemPool *pool, PoolUnitSize fn) {
    return pool_store(pool, &BmemPool::getunitsize, fn) ? 0 : -1;
}

int32_t setAutoAlloc(BmemPool *pool, uint8_t autoalloc) {
    return pool_store(pool, &BmemPool::autoalloc, autoalloc) ? autoalloc : -1;
}

int32_t setUnitSize(BmemPool *pool, int32_t size) {
    return pool_store(pool, &BmemPool::unitsize, size) ? size : -1;
}

int32_t setUnitReuseThreshold(BmemPool *pool, int32_t size) {
    return pool_store(pool, &BmemPool::unit_resuse_threshold, size) ? size : -1;
}

int32_t setEscalate(BmemPool *pool, int32_t count) {
    return pool_store(pool, &BmemPool::escalate, count) ? count : -1;
}

int32_t setLimit(BmemPool *pool, uint8_t limited) {
    return pool_store(pool, &BmemPool::limited, limited) ? limited : -1;
}

int32_t setMaximum(BmemPool *pool, int32_t maximum) {
    int32_t previous = -1;
    pool_store(pool, &BmemPool::maximum, maximum, &previous);
    return previous;
}

int32_t setThreshold(BmemPool *pool, int32_t high, int32_t low) {
    if (pool == nullptr) {
        return -1;
    }
    CsGuard guard(&pool->ulCS);
    pool->highthreshold = high;
    pool->lowthreshold = low;
    return 0;
}

int32_t setAlert(BmemPool *pool, AlertFunc high, AlertFunc low, void *para) {
    if (pool == nullptr) {
        return -1;
    }
    CsGuard guard(&pool->ulCS);
    pool->highalert = high;
    pool->lowalert = low;
    pool->alertpara = para;
    return 0;
}

int32_t getProfile(BmemPool *pool, int32_t *allocated, int32_t *remaining, int32_t *exhausted) {
    if (pool == nullptr) {
        return -1;
    }
    CsGuard guard(&pool->ulCS);
    if (allocated != nullptr) {
        *allocated = pool->allocated;
    }
    if (remaining != nullptr) {
        *remaining = pool->remaining;
    }
    if (exhausted != nullptr) {
        *exhausted = pool->exhausted;
    }
    return 0;
}

void *fetchUnit(BmemPool *pool) {
    if (pool == nullptr) {
        return nullptr;
    }
    void *unit = nullptr;
    PoolUnitInit init = nullptr;
    {
        CsGuard guard(&pool->ulCS);
        pool_report(pool, "fetchUnit");
        if (lt_first(pool->unitlist) == nullptr && pool->autoalloc == 1) {
            pool_grow(pool);
        }
        unit = lt_rm_head(pool->unitlist);
        if (unit == nullptr) {
            return nullptr;
        }
        pool->exhausted++;
        if (pool->remaining > 0) {
            pool->remaining--;
        }
        pool_high_alert(pool);
        init = pool->unitinit;
    }
    if (init != nullptr) {
        init(unit);
    }
    return unit;
}

void *blockFetchUnit(BmemPool *pool, int32_t *err) {
    if (pool == nullptr) {
        return nullptr;
    }
    if (err != nullptr) {
        *err = 0;
    }
    bool must_wait = false;
    {
        CsGuard guard(&pool->ulCS);
        must_wait = pool->remaining <= 0 && pool->limited == 1 && pool->allocated >= pool->maximum;
        if (must_wait) {
            pool_report(pool, "blockFetchUnit");
            pool->waiting++;
        }
    }
    if (must_wait && pool_wait_recycled(pool) == kCleanupSignal) {
        if (err != nullptr) {
            *err = kCleanupSignal;
        }
        return nullptr;
    }
    return fetchUnit(pool);
}

int32_t recycleUnit(BmemPool *pool, void *unit) {
    if (pool == nullptr || unit == nullptr) {
        return -1;
    }
    CsGuard guard(&pool->ulCS);
    pool_report(pool, "recycleUnit");
    if (pool->unit_resuse_threshold > 0 && pool->getunitsize != nullptr &&
        pool->getunitsize(unit) >= pool->unit_resuse_threshold) {
        // Too big to keep: give it up; it still counts as handed out.
        pool_give_up(pool, unit);
        return 0;
    }
    lt_append(pool->unitlist, unit);
    if (pool->remaining <= kSignalUpTo) {
        SetEvent(pool->datarecycledEvent, kRecycledSignal);
    }
    pool->remaining++;
    pool->exhausted--;
    pool_low_alert(pool);
    return 0;
}

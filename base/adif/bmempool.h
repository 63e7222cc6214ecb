// Block memory pool: hands out fixed-size units and takes them back for reuse, first
// returned, first handed out again. It grows on demand in batches, can be capped, can make
// a caller wait for a unit to come back, and calls alert functions when use crosses a high
// or a low mark. Every operation may be called from any thread, except BPoolInit and
// BPoolCleanup, which the owner calls while no other thread uses the pool (a thread
// blocked in blockFetchUnit is the exception: cleanup releases it).
//
// While a unit rests in the pool its first two pointer-sized words hold the free-list
// links, so a unit is at least sizeof(DLIST_NODE) bytes and its owner does not rely on
// those words while the unit is free.
#ifndef QUELM_BASE_ADIF_BMEMPOOL_H
#define QUELM_BASE_ADIF_BMEMPOOL_H

#include <cstdint>

#include "base/adif/dlist.h"
#include "base/adif/mthread.h"

// Callbacks take the unit (or alertpara); only the result of PoolUnitSize is used.
using PoolUnitInit = int32_t (*)(void *unit);
using PoolUnitFree = int32_t (*)(void *unit);
using PoolUnitSize = int32_t (*)(void *unit);
using AlertFunc = int32_t (*)(void *para);

// Lock order: ulCS, then the mutex inside datarecycledEvent.
struct bmem_pool {
    uint8_t need_free;              // the record came from BPoolInit; set once at init
    uint8_t autoalloc;              // guarded by ulCS
    int32_t unitsize;               // guarded by ulCS
    int32_t unit_resuse_threshold;  // guarded by ulCS
    int32_t escalate;               // guarded by ulCS
    PoolUnitInit unitinit;          // guarded by ulCS
    PoolUnitFree unitfree;          // guarded by ulCS
    PoolUnitSize getunitsize;       // guarded by ulCS
    uint8_t limited;                // guarded by ulCS
    int32_t maximum;                // guarded by ulCS
    int32_t allocated;              // guarded by ulCS
    int32_t exhausted;              // guarded by ulCS
    int32_t remaining;              // guarded by ulCS
    int32_t highthreshold;          // guarded by ulCS
    int32_t lowthreshold;           // guarded by ulCS
    AlertFunc highalert;            // guarded by ulCS
    AlertFunc lowalert;             // guarded by ulCS
    void *alertpara;                // guarded by ulCS
    int32_t alerted;                // guarded by ulCS
    CRITICAL_SECTION ulCS;
    DLIST *unitlist;           // the free list; guarded by ulCS
    EVENT *datarecycledEvent;  // set once at init; its value is guarded by its own mutex
    int32_t waiting;           // threads blocked in blockFetchUnit; guarded by ulCS
};
using BmemPool = struct bmem_pool;

// Sets up pool (null: allocates one, released again by BPoolCleanup); null on failure.
BmemPool *BPoolInit(BmemPool *pool);
// Releases every waiter with -10, gives up the free units (autoalloc pools) and releases
// the pool's resources; units still handed out are not touched. 0; -1 for null.
int32_t BPoolCleanup(BmemPool *pool);

// Store a callback; 0.
int32_t setInitFunc(BmemPool *pool, PoolUnitInit fn);
int32_t setFreeFunc(BmemPool *pool, PoolUnitFree fn);
int32_t setGetSizeFunc(BmemPool *pool, PoolUnitSize fn);
// Store a setting and return it.
int32_t setAutoAlloc(BmemPool *pool, uint8_t autoalloc);
int32_t setUnitSize(BmemPool *pool, int32_t size);
int32_t setUnitReuseThreshold(BmemPool *pool, int32_t size);
int32_t setEscalate(BmemPool *pool, int32_t count);
int32_t setLimit(BmemPool *pool, uint8_t limited);
// Stores the cap on units made and returns the previous one.
int32_t setMaximum(BmemPool *pool, int32_t maximum);
// Store the high and low marks (counts, or percentages of maximum when limited); 0.
int32_t setThreshold(BmemPool *pool, int32_t high, int32_t low);
// Store the alert functions and their argument; 0. They run with the pool locked and must
// not call back into it.
int32_t setAlert(BmemPool *pool, AlertFunc high, AlertFunc low, void *para);
// Writes the counters to the outputs given (each may be null); 0.
int32_t getProfile(BmemPool *pool, int32_t *allocated, int32_t *remaining, int32_t *exhausted);

// A unit, or null when none can be had.
void *fetchUnit(BmemPool *pool);
// As fetchUnit, but in a full capped pool blocks until a unit comes back; err (optional)
// is 0, or -10 when cleanup released the wait.
void *blockFetchUnit(BmemPool *pool, int32_t *err);
// Takes unit back; 0, -1 for a null pool or unit.
int32_t recycleUnit(BmemPool *pool, void *unit);

#endif

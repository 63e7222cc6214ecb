// Critical sections, signalled events and the scoped lock guard every module uses.
// All functions may be called from any thread.
#ifndef QUELM_BASE_ADIF_MTHREAD_H
#define QUELM_BASE_ADIF_MTHREAD_H

#include <pthread.h>

#include <cstdint>

// A critical section is a plain, non-recursive mutex embedded in its owner.
using CRITICAL_SECTION = pthread_mutex_t;

// Initialises, destroys, locks or unlocks the section; the pthread result, -1 for null.
int32_t InitializeCriticalSection(CRITICAL_SECTION *cs);
int32_t DeleteCriticalSection(CRITICAL_SECTION *cs);
int32_t EnterCriticalSection(CRITICAL_SECTION *cs);
int32_t LeaveCriticalSection(CRITICAL_SECTION *cs);

// Holds a critical section for the life of the scope, so no return path can leave it held.
class CsGuard {
public:
    explicit CsGuard(CRITICAL_SECTION *cs) : cs_(cs) { EnterCriticalSection(cs_); }
    ~CsGuard() { LeaveCriticalSection(cs_); }
    CsGuard(const CsGuard &) = delete;
    CsGuard &operator=(const CsGuard &) = delete;

private:
    CRITICAL_SECTION *cs_;
};

// An event hands a value from SetEvent to a thread blocked in WaitEvent. A SetEvent while
// nobody waits only stores the value: callers keep their own condition and wait in a loop.
struct _event_ {
    int32_t value;  // guarded by mutex
    pthread_cond_t cond;
    pthread_mutex_t mutex;
    int32_t eventid;  // not used by the daemon
};
using EVENT = struct _event_;

// New event with value 0, or null when memory is short.
EVENT *CreateEvent();
// Destroys the condition and mutex and frees the event; null is ignored.
void DestroyEvent(EVENT *ev);
// Blocks until the next SetEvent, then returns its value; -1 for null.
int32_t WaitEvent(EVENT *ev);
// As WaitEvent for at most the whole seconds of `seconds`; 0 when signalled, -1 on
// timeout or error, -10 for null.
int32_t TimedWaitEvent(EVENT *ev, float seconds);
// Stores value and wakes one waiting thread; null is ignored.
void SetEvent(EVENT *ev, int32_t value);

#endif

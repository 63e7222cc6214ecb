/*
 * Puts null checks in front of pthread mutex calls and builds events from a mutex, a condition
 * variable and a stored value. SetEvent stores and signals under the event's mutex, and the
 * waiting calls take that mutex before they sleep, so no signal falls between locking and
 * sleeping. An event must have no waiter or setter left when DestroyEvent runs.
 */
#include "base/adif/mthread.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>

int32_t InitializeCriticalSection(CRITICAL_SECTION *cs) {
    if (cs == nullptr) {
        return -1;
    }
    return pthread_mutex_init(cs, nullptr);
}

int32_t DeleteCriticalSection(CRITICAL_SECTION *cs) {
    if (cs == nullptr) {
        return -1;
    }
    return pthread_mutex_destroy(cs);
}

int32_t EnterCriticalSection(CRITICAL_SECTION *cs) {
    if (cs == nullptr) {
        return -1;
    }
    return pthread_mutex_lock(cs);
}

int32_t LeaveCriticalSection(CRITICAL_SECTION *cs) {
    if (cs == nullptr) {
        return -1;
    }
    return pthread_mutex_unlock(cs);
}

EVENT *CreateEvent() {
    // The engine and the pool create events before any module allocator exists, so the
    // event record comes from the system allocator and goes back to it in DestroyEvent.
    auto *ev = static_cast<EVENT *>(calloc(1, sizeof(EVENT)));
    if (ev == nullptr) {
        return nullptr;
    }
    if (pthread_mutex_init(&ev->mutex, nullptr) != 0) {
        free(ev);
        return nullptr;
    }
    // Each failure undoes just the steps that succeeded before it, so a half-built event never
    // reaches the caller.
    if (pthread_cond_init(&ev->cond, nullptr) != 0) {
        pthread_mutex_destroy(&ev->mutex);
        free(ev);
        return nullptr;
    }
    return ev;
}

void DestroyEvent(EVENT *ev) {
    if (ev == nullptr) {
        return;
    }
    pthread_cond_destroy(&ev->cond);
    pthread_mutex_destroy(&ev->mutex);
    free(ev);
}

int32_t WaitEvent(EVENT *ev) {
    if (ev == nullptr) {
        return -1;
    }
    pthread_mutex_lock(&ev->mutex);
    // The wait gives up the mutex while asleep and holds it again on return. Two quick SetEvent
    // calls can therefore leave the waiter only the later value.
    pthread_cond_wait(&ev->cond, &ev->mutex);
    int32_t value = ev->value;
    pthread_mutex_unlock(&ev->mutex);
    return value;
}

int32_t TimedWaitEvent(EVENT *ev, float seconds) {
    if (ev == nullptr) {
        return -10;
    }
    struct timespec deadline {};
    clock_gettime(CLOCK_REALTIME, &deadline);
    // The deadline is an absolute time, so the wait is added to the current clock: 2.9 adds 2
    // seconds, and 0.5 adds none and expires at once.
    deadline.tv_sec += static_cast<time_t>(seconds);  // the fraction is dropped
    pthread_mutex_lock(&ev->mutex);
    int rc = pthread_cond_timedwait(&ev->cond, &ev->mutex, &deadline);
    pthread_mutex_unlock(&ev->mutex);
    return rc == 0 ? 0 : -1;
}

void SetEvent(EVENT *ev, int32_t value) {
    if (ev == nullptr) {
        return;
    }
    pthread_mutex_lock(&ev->mutex);
    ev->value = value;
    pthread_cond_signal(&ev->cond);
    pthread_mutex_unlock(&ev->mutex);
}

/*
 * Exercises the lock and event primitives with real threads. Three writers share one plain counter
 * under a scoped guard, and a waiter thread receives the value passed by the set that releases it.
 * Null arguments must return at once with fixed codes.
 */
#include "base/adif/mthread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

TEST(CriticalSection, NullPointerGivesMinusOneWithoutBlocking) {
    EXPECT_EQ(InitializeCriticalSection(nullptr), -1);
    EXPECT_EQ(EnterCriticalSection(nullptr), -1);
    EXPECT_EQ(LeaveCriticalSection(nullptr), -1);
    EXPECT_EQ(DeleteCriticalSection(nullptr), -1);
}

TEST(CriticalSection, GuardSerialisesWriters) {
    CRITICAL_SECTION cs;
    ASSERT_EQ(InitializeCriticalSection(&cs), 0);
    long counter = 0;
    auto work = [&] {
        for (int i = 0; i < 20000; ++i) {
            // Held to the end of each iteration; without it the increments of a plain long would
            // race and 3 x 20000 could fall short of 60000.
            CsGuard guard(&cs);
            ++counter;
        }
    };
    std::thread a(work), b(work), c(work);
    a.join();
    b.join();
    c.join();
    EXPECT_EQ(counter, 60000);
    EXPECT_EQ(DeleteCriticalSection(&cs), 0);
}

TEST(Event, WaitReturnsTheValueOfTheReleasingSet) {
    EVENT *ev = CreateEvent();
    ASSERT_NE(ev, nullptr);
    EXPECT_EQ(ev->value, 0);
    std::atomic<int32_t> got{0};
    std::atomic<bool> waiting{false};
    std::thread waiter([&] {
        waiting = true;
        got = WaitEvent(ev);
    });
    // SetEvent wakes only a thread already waiting: repeat until the waiter took it.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Zero means not yet released, so the value set must differ from zero.
    while (got == 0 && std::chrono::steady_clock::now() < deadline) {
        if (waiting) {
            SetEvent(ev, 42);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    waiter.join();
    EXPECT_EQ(got, 42);
    DestroyEvent(ev);
}

TEST(Event, TimedWaitTimesOutAndNullCasesAreSafe) {
    EVENT *ev = CreateEvent();
    ASSERT_NE(ev, nullptr);
    SetEvent(ev, 7);  // nobody waits: only the value is stored
    EXPECT_EQ(ev->value, 7);
    // The earlier set with 7 does not satisfy this later wait, which ends by timeout with -1.
    EXPECT_EQ(TimedWaitEvent(ev, 1.9f), -1);
    EXPECT_EQ(TimedWaitEvent(nullptr, 1.0f), -10);
    EXPECT_EQ(WaitEvent(nullptr), -1);
    SetEvent(nullptr, 1);
    DestroyEvent(nullptr);
    DestroyEvent(ev);
}

}  // namespace

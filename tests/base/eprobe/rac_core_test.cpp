#include "base/eprobe/rac_core.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/clock_jump.h"
#include "tests/support/engine_core.h"

namespace {

// The monotonic clock in milliseconds, read here without the engine's helper.
uint64_t MonotonicMs() {
    struct timespec ts = {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

// A number of workers asked for and the number really made: anything below 1 becomes 1, anything
// above 128 becomes 128.
struct ClampCase {
    int32_t asked;
    uint32_t made;
};

class CoreClamp : public ::testing::TestWithParam<ClampCase> {};

TEST_P(CoreClamp, ClampsTheWorkerCountAndSharesTheSlots) {
    const ClampCase c = GetParam();
    CorePtr core = MakeCore(c.asked);
    ASSERT_NE(core, nullptr);
    EXPECT_EQ(core->max_threads_n, c.made);
    // The pool sizes do not depend on the number of workers. More workers only means smaller
    // shares of the same slots.
    EXPECT_EQ(core->connection_n, 1024u);
    EXPECT_EQ(core->timer_n, 512u);
    EXPECT_EQ(core->operates_n, 512u);
    EXPECT_STREQ(core->event_model, "select");
    // Both cursors start at the highest value, so that the first step wraps round to worker 0.
    EXPECT_EQ(core->thread_index_n.load(), 0xFFFFFFFFu);
    EXPECT_EQ(core->timer_thread_index_n.load(), 0xFFFFFFFFu);
    EXPECT_EQ(core->start.load(), 0);
    EXPECT_EQ(core->self_connection_n.load(), c.made);  // one wake-up device per worker
    // The wake-up devices come out of the same pool as all others: with 5 workers 1019 slots are
    // left, with 128 workers 896.
    EXPECT_EQ(FreeDevices(core.get()), static_cast<int32_t>(1024 - c.made));
    for (uint32_t i = 0; i < c.made; ++i) {
        const rac_base_t &b = core->event_bases[i];
        EXPECT_EQ(b.index, static_cast<int32_t>(i));
        EXPECT_EQ(b.status.load(), RAC_STATUS_IDLE);
        // The share is a whole-number division: 128 workers get 8 devices each.
        EXPECT_EQ(b.connection_n, 1024u / c.made);
        EXPECT_EQ(b.event_flags, 1u);
        EXPECT_EQ(b.core, core.get());
        ASSERT_NE(b.stub_connection, nullptr);
        EXPECT_EQ(b.stub_connection->fd.load(), b.read_fd);
        // The accept mark makes the wait post this event to the list for accept events, apart from
        // ordinary device events.
        EXPECT_TRUE(b.stub_connection->read->accept);
        EXPECT_EQ(b.nevents, 1u);  // the wake-up device is registered for reading
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, CoreClamp,
                         ::testing::Values(ClampCase{0, 1}, ClampCase{-3, 1}, ClampCase{1, 1},
                                           ClampCase{5, 5}, ClampCase{128, 128},
                                           ClampCase{129, 128}));

TEST(CorePools, FiveWorkersGetAShareOf204) {
    CorePtr core = MakeCore(5);
    ASSERT_NE(core, nullptr);
    // 1024 / 5 is 204.8 and is cut to 204, so the five shares add up to 1020 and not to the whole
    // pool.
    EXPECT_EQ(core->event_bases[4].connection_n, 204u);
}

TEST(CorePools, FreeListsHandOutSlotsInIndexOrder) {
    CorePtr core = MakeCore(1);  // the wake-up device took device slot 0
    ASSERT_NE(core, nullptr);
    for (uint32_t i = 1; i < 5; ++i) {
        // The descriptor numbers are made up. A slot is handed out without asking whether its
        // number is open.
        rac_connection_t *c = rac_get_connection(core.get(), 100 + static_cast<int32_t>(i));
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->index, i);
        EXPECT_EQ(c, &core->connections[i]);
    }
    for (uint32_t i = 0; i < 3; ++i) {
        rac_timer_t *t = rac_get_timer(core.get());
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->index, i);
    }
    for (uint32_t i = 0; i < 3; ++i) {
        rac_operate_t *op = rac_get_operate(core.get());
        ASSERT_NE(op, nullptr);
        EXPECT_EQ(op->index, i);
    }
}

TEST(CorePools, NeverUsedSlotsHaveClosedEvents) {
    CorePtr core = MakeCore(1);
    ASSERT_NE(core, nullptr);
    // Only slot 0 has been taken, by the wake-up device, so slot 7 still shows the state the core
    // was built with.
    const rac_connection_t &c = core->connections[7];
    EXPECT_EQ(c.fd.load(), -1);
    EXPECT_TRUE(c.read->closed);
    EXPECT_TRUE(c.write->closed);
    // The mark that tells a write event from a read event is there before the first use.
    EXPECT_TRUE(c.write->write);
    EXPECT_TRUE(core->timers[3].timer->closed);
}

TEST(CorePools, TakingADeviceSlotResetsItAndReuseTogglesInstance) {
    CorePtr core = MakeCore(1);
    ASSERT_NE(core, nullptr);
    rac_connection_t *c = rac_get_connection(core.get(), 42);
    ASSERT_NE(c, nullptr);
    rac_event_t *rev = c->read;
    rac_event_t *wev = c->write;
    const uint32_t index = c->index;
    EXPECT_EQ(c->fd.load(), 42);
    EXPECT_EQ(c->base, nullptr);
    EXPECT_EQ(c->ioh, nullptr);
    for (rac_event_t *ev : {rev, wev}) {
        // The invalid index means not registered. It cannot be 0, since that is a real place in a
        // worker's index.
        EXPECT_EQ(ev->index, RAC_INVALID_INDEX);
        // The way back from an event to its device: whoever is handed only the event finds the
        // owner through this pointer.
        EXPECT_EQ(ev->data, c);
        EXPECT_FALSE(ev->closed);
        EXPECT_FALSE(ev->active);
        EXPECT_EQ(ev->prev, nullptr);
    }
    EXPECT_FALSE(rev->write);
    EXPECT_TRUE(wev->write);
    const unsigned instance = rev->instance;

    // Dirties the slot so that the checks after the second take show a real reset and not values
    // that were never changed.
    c->para = c;  // leftovers of an owner
    c->fdtype = 8;
    rev->accept = 1;
    rac_free_connection(core.get(), c);
    EXPECT_EQ(c->fd.load(), -1);

    rac_connection_t *again = rac_get_connection(core.get(), 43);  // pushed back at the head
    ASSERT_EQ(again, c);
    EXPECT_EQ(again->index, index);
    // The two events belong to the slot for good. Taking it again resets their contents but must
    // not replace or lose the pointers.
    EXPECT_EQ(again->read, rev);
    EXPECT_EQ(again->write, wev);
    EXPECT_EQ(again->para, nullptr);
    EXPECT_EQ(again->fdtype, 0);
    EXPECT_FALSE(rev->accept);
    // The bit flips with each take, which tells the new use of the slot from the one before.
    EXPECT_NE(rev->instance, instance);
}

TEST(CorePools, TakingATimerSlotKeepsItsEventAndTogglesInstance) {
    CorePtr core = MakeCore(1);
    ASSERT_NE(core, nullptr);
    rac_timer_t *t = rac_get_timer(core.get());
    ASSERT_NE(t, nullptr);
    rac_event_t *ev = t->timer;
    EXPECT_EQ(ev->data, t);
    EXPECT_EQ(ev->index, RAC_INVALID_INDEX);
    EXPECT_FALSE(ev->closed);
    const unsigned instance = ev->instance;
    // Marks the timer and its event as expired, since a leftover mark would make a fresh timer
    // look as if it had already run out.
    t->time_out = 1;
    ev->timedout = 1;
    rac_free_timer(core.get(), t);
    ASSERT_EQ(rac_get_timer(core.get()), t);
    EXPECT_EQ(t->timer, ev);
    EXPECT_FALSE(t->time_out);
    EXPECT_FALSE(ev->timedout);
    EXPECT_NE(ev->instance, instance);
}

TEST(CorePools, ExhaustedPoolsGiveNull) {
    CorePtr core = MakeCore(3);
    ASSERT_NE(core, nullptr);
    int devices = 0;
    // The same number is used for each slot, as the pool does not look for duplicates. The loop
    // ends only when the pool returns null.
    while (rac_get_connection(core.get(), 9) != nullptr) {
        ++devices;
    }
    EXPECT_EQ(devices, 1024 - 3);
    EXPECT_EQ(FreeDevices(core.get()), 0);
    int timers = 0;
    while (rac_get_timer(core.get()) != nullptr) {
        ++timers;
    }
    EXPECT_EQ(timers, 512);
    int operates = 0;
    while (rac_get_operate(core.get()) != nullptr) {
        ++operates;
    }
    EXPECT_EQ(operates, 512);
    EXPECT_EQ(FreeOperates(core.get()), 0u);
}

TEST(CorePools, NullCoreIsRefused) {
    EXPECT_EQ(rac_get_connection(nullptr, 1), nullptr);
    EXPECT_EQ(rac_get_timer(nullptr), nullptr);
    EXPECT_EQ(rac_get_operate(nullptr), nullptr);
    // Freeing, joining and destroying accept null and simply return, so a clean-up path may call
    // them without a check of its own.
    rac_free_connection(nullptr, nullptr);
    rac_free_timer(nullptr, nullptr);
    rac_free_operate(nullptr, nullptr);
    rac_core_join(nullptr);
    rac_core_destroy(nullptr);
}

TEST(CorePools, ConcurrentTakersNeverShareASlot) {
    CorePtr core = MakeCore(1);
    ASSERT_NE(core, nullptr);
    // Each thread writes only to its own list, so the lists need no lock and the pool is the only
    // thing the threads contend for.
    std::vector<std::vector<rac_connection_t *>> got(4);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&, i] {
            for (int k = 0; k < 2000; ++k) {
                rac_connection_t *c = rac_get_connection(core.get(), 5);
                if (c != nullptr) {
                    got[i].push_back(c);
                    // Every third slot goes straight back, which mixes frees with takes. Each
                    // thread would still keep up to 1333 slots, far more than the pool has, so
                    // takers also meet an empty pool.
                    if (k % 3 == 0) {
                        rac_free_connection(core.get(), c);
                        got[i].pop_back();
                    }
                }
            }
        });
    }
    for (auto &t : threads) {
        t.join();
    }
    std::vector<bool> seen(1024, false);
    size_t held = 0;
    for (auto &list : got) {
        for (rac_connection_t *c : list) {
            EXPECT_FALSE(seen[c->index]) << "slot " << c->index << " handed out twice";
            seen[c->index] = true;
            ++held;
        }
    }
    // 1023, because the wake-up device holds one of the 1024 slots. A slot lost or counted twice
    // in the free list would show here.
    EXPECT_EQ(FreeDevices(core.get()), static_cast<int32_t>(1023 - held));
}

// The time of day and the monotonic clock run at the same rate; what tells them apart is
// their value: milliseconds since the epoch and since boot differ by decades.
TEST(Clock, UpdateStoresTheMonotonicClockInMilliseconds) {
    rac_time_set_offset(0);
    uint64_t before = MonotonicMs();
    rac_time_update();
    uint64_t after = MonotonicMs();
    rac_msec_t now = rac_current_msec.load();
    EXPECT_LE(static_cast<rac_msec_int_t>(static_cast<rac_msec_t>(before) - now), 0);
    EXPECT_GE(static_cast<rac_msec_int_t>(static_cast<rac_msec_t>(after) - now), 0);
}

TEST(Clock, OffsetSeamShiftsEveryLaterReading) {
    rac_time_set_offset(0);
    rac_time_update();
    rac_msec_t plain = rac_current_msec.load();
    // Half the range of a 32-bit value, so one of the two readings lies in the upper half whatever
    // the time of day is.
    rac_time_set_offset(0x80000000u);
    rac_time_update();
    rac_msec_t shifted = rac_current_msec.load();
    // Put back before the check, because the offset would otherwise stay in force for every later
    // test in this process.
    rac_time_set_offset(0);
    // Unsigned subtraction wraps, so the result is right even when adding the offset made the
    // shifted reading wrap.
    rac_msec_t diff = shifted - plain - 0x80000000u;
    EXPECT_LT(diff, 1000u);  // only the time that passed between the two readings
}

TEST(Clock, ConcurrentUpdatesStayWithinTheMonotonicClock) {
    rac_time_set_offset(0);
    uint64_t before = MonotonicMs();
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([] {
            for (int k = 0; k < 5000; ++k) {
                rac_time_update();
            }
        });
    }
    for (auto &t : threads) {
        t.join();
    }
    rac_time_update();  // nobody else holds the busy flag now: this one is taken
    uint64_t after = MonotonicMs();
    rac_msec_t now = rac_current_msec.load();
    EXPECT_LE(static_cast<rac_msec_int_t>(static_cast<rac_msec_t>(before) - now), 0);
    EXPECT_GE(static_cast<rac_msec_int_t>(static_cast<rac_msec_t>(after) - now), 0);
}

// Timers of one case of the clock jump: when each fired, in milliseconds after start_ms.
struct JumpTimers {
    int64_t start_ms = 0;
    std::atomic<int64_t> fired_ms[2] = {{-1}, {-1}};
};

constexpr int64_t kShortMs = 500;
constexpr int64_t kLongMs = 2500;
// Workers are scheduled late on a loaded machine or under a sanitizer; a timer held by a
// clock set back is held for minutes, one fired by a clock set forward fires with the first.
constexpr int64_t kLateMs = 2000;
// The engine's cached clock may be a few milliseconds old when a timer is armed.
constexpr int64_t kEarlyMs = 100;

int32_t NoteFired(void *vmgmt, void *vobj, int32_t event, int32_t /*fdtype*/) {
    auto *j = static_cast<JumpTimers *>(vmgmt);
    int32_t cmd = GetTimeoutCmd(vobj);
    if (event == IOE_TIMEOUT && (cmd == 1 || cmd == 2)) {
        j->fired_ms[cmd - 1] = static_cast<int64_t>(MonotonicMs()) - j->start_ms;
    }
    return 0;
}

// Runs in the death test's child, which has the clock shim preloaded: arms a short and a
// long timer on a started engine, moves the time of day by offset seconds, and ends the
// process with 0 when both fired on time, with 1 and the reason on standard error when not.
void TimersAcrossAClockJump(ClockJump *jump, int64_t offset) {
    auto fail = [](const std::string &why) {
        fprintf(stderr, "%s\n", why.c_str());
        fflush(stderr);
        _exit(1);
    };
    rac_time_set_offset(0);
    CorePtr core = MakeCore(1);
    if (core == nullptr || StartProbe(core.get(), 1) != 0) {
        fail("no engine");
    }
    JumpTimers j;
    j.start_ms = static_cast<int64_t>(MonotonicMs());
    if (StartTimer2(core.get(), static_cast<int32_t>(kShortMs), 1, nullptr, NoteFired, &j) ==
            nullptr ||
        StartTimer2(core.get(), static_cast<int32_t>(kLongMs), 2, nullptr, NoteFired, &j) ==
            nullptr) {
        fail("no timer");
    }
    const time_t before = time(nullptr);
    if (!jump->Set(offset)) {
        fail("cannot write " + jump->file());
    }
    // Unless the time of day moved, the case proves nothing.
    if (!PollFor([&] { return std::llabs(time(nullptr) - before - offset) <= 2; }, 2000)) {
        fail("the time of day did not move: is the clock shim loaded?");
    }
    PollFor([&] { return j.fired_ms[0] >= 0 && j.fired_ms[1] >= 0; }, 10000);
    const int64_t got[2] = {j.fired_ms[0], j.fired_ms[1]};
    const int64_t due[2] = {kShortMs, kLongMs};
    for (int i = 0; i < 2; ++i) {
        if (got[i] < due[i] - kEarlyMs || got[i] > due[i] + kLateMs) {
            fail("timer of " + std::to_string(due[i]) + " ms fired after " +
                 std::to_string(got[i]) + " ms (-1: not within 10 s)");
        }
    }
    core.reset();
    fprintf(stderr, "timers kept their delays\n");
    fflush(stderr);
    _exit(0);
}

// Unsets what ClockJump::Export set, however the test ends.
struct UnexportOnExit {
    ~UnexportOnExit() { ClockJump::Unexport(); }
};

class ClockJumpDeathTest : public ::testing::TestWithParam<int64_t> {};

// The box's clock is set while timers run: back by ten minutes, or forward by more than an
// hour (a box that booted without the time and got it from the network).
TEST_P(ClockJumpDeathTest, TimersKeepTheirDelaysWhenTheTimeOfDayIsSet) {
    ClockJump jump;
    UnexportOnExit unexport;
    jump.Export();
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(TimersAcrossAClockJump(&jump, GetParam()), ::testing::ExitedWithCode(0),
                "timers kept their delays");
}

INSTANTIATE_TEST_SUITE_P(Offsets, ClockJumpDeathTest,
                         ::testing::Values(int64_t{-600}, int64_t{3900}));

TEST(EngineMutex, GuardsAndAbortsOnANullMutex) {
    rac_mutex_t *m = rac_mutex_init();
    ASSERT_NE(m, nullptr);
    long counter = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) {
        threads.emplace_back([&] {
            for (int k = 0; k < 10000; ++k) {
                RacLock lock(m);
                // A plain variable on purpose: if the lock did not keep the threads apart,
                // increments would get lost and the sum would fall short of 3 * 10000.
                ++counter;
            }
        });
    }
    for (auto &t : threads) {
        t.join();
    }
    EXPECT_EQ(counter, 30000);
    rac_mutex_destroy(m);
    rac_mutex_destroy(nullptr);
    // This style starts the test program afresh for the child instead of going on from a bare
    // fork, which suits a process that has used threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(rac_mutex_lock(nullptr), "");
}

// Builds a core in a process that can open one more descriptor only (the sanitizers may
// need it), so the first worker's socket pair fails.
void CreateWithoutDescriptors() {
    int lowest = NextFreeFd();
    // The limit is one above the highest number allowed: if the lowest free one is 3, a limit of 4
    // leaves just that one, and a socket pair needs two. The hard limit drops too and cannot
    // normally be raised again, so this must run in a child.
    struct rlimit rl = {static_cast<rlim_t>(lowest + 1), static_cast<rlim_t>(lowest + 1)};
    setrlimit(RLIMIT_NOFILE, &rl);
    rac_core_create(3);
    // Reached only if the creation returns. Status 0 then differs from the expected 2 and fails
    // the test.
    _exit(0);
}

TEST(CoreCreate, EndsTheProcessWithStatusTwoWhenAWorkerCannotBeSetUp) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(CreateWithoutDescriptors(), ::testing::ExitedWithCode(2), "");
}

TEST(CoreThread, CreateThreadRunsTheFunction) {
    std::atomic<int> ran{0};
    pthread_t tid;
    ASSERT_EQ(rac_create_thread(
                  &tid,
                  [](void *arg) -> void * {
                      static_cast<std::atomic<int> *>(arg)->store(1);
                      return nullptr;
                  },
                  &ran),
              0);
    // The join has to come before ran goes out of scope, and it also makes sure the store has
    // happened before the check.
    pthread_join(tid, nullptr);
    EXPECT_EQ(ran.load(), 1);
    EXPECT_EQ(rac_create_thread(nullptr, nullptr, nullptr), -1);
}

// A worker leaves SIGTERM and the other asynchronous signals to the thread that waits for
// them; the creating thread's own mask is as it was.
TEST(CoreThread, WorkersBlockAsynchronousSignalsButNotFaults) {
    struct Seen {
        sigset_t mask;
    } seen;
    sigemptyset(&seen.mask);
    pthread_t tid;
    ASSERT_EQ(rac_create_thread(
                  &tid,
                  [](void *arg) -> void * {
                      pthread_sigmask(SIG_BLOCK, nullptr, &static_cast<Seen *>(arg)->mask);
                      return nullptr;
                  },
                  &seen),
              0);
    pthread_join(tid, nullptr);
    for (int sig : {SIGTERM, SIGHUP, SIGINT, SIGPIPE, SIGCHLD, SIGUSR1}) {
        EXPECT_EQ(sigismember(&seen.mask, sig), 1) << sig;
    }
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) {
        EXPECT_EQ(sigismember(&seen.mask, sig), 0) << sig;
    }
    sigset_t own;
    pthread_sigmask(SIG_BLOCK, nullptr, &own);
    EXPECT_EQ(sigismember(&own, SIGTERM), 0);
}

}  // namespace

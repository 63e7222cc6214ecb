/*
 * Drives the probe engine through its public calls over real loopback sockets, and looks into the
 * core's workers, slots, timers and queues where those calls show too little. A typical test
 * builds a core with Make, starts its workers with Start, registers devices or timers with Record
 * as callback and a Recorder as its argument, then polls with WaitUntil until the worker threads
 * have produced the expected events. Tests that need a fixed order leave the core unstarted and
 * call a worker's handlers on the test thread. Registrations and removals are only queued for a
 * worker, so their effects have to be waited for or run by hand. Callbacks write to locals of the
 * test, so the workers must end before those locals do, which Halt sees to.
 */
#include "base/eprobe/probe.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/eprobe/rac_core.h"
#include "tests/support/engine_core.h"
#include "tests/support/netns.h"
#include "tests/support/tcp_pair.h"

namespace {

constexpr std::chrono::milliseconds kWait{5000};  // deadline of every wait for the engine
constexpr std::chrono::milliseconds kStep{1};

// What one callback saw.
struct Seen {
    int32_t event;
    int32_t fdtype;
    void *vobj;
    pthread_t thread;
    // The engine's own clock as read when the call was recorded, not wall time. It wraps, so tests
    // subtract two values and look at the signed difference instead of comparing them directly.
    rac_msec_t clock;
};

// Callback argument that records every call; on, when set before the registration, runs
// first on the worker.
struct Recorder {
    // No lock covers this member: workers read it on every call, so it must not be changed once a
    // registration could lead to a callback.
    std::function<void(void *vobj, int32_t event, int32_t fdtype)> on;
    std::mutex mu;
    std::vector<Seen> seen;  // guarded by mu

    int Count(int32_t event) {
        std::lock_guard<std::mutex> lock(mu);
        int n = 0;
        for (const Seen &s : seen) {
            n += s.event == event ? 1 : 0;
        }
        return n;
    }
    // Hands out a copy, so a test can walk the calls without holding mu while workers go on
    // appending.
    std::vector<Seen> Snapshot() {
        std::lock_guard<std::mutex> lock(mu);
        return seen;
    }
};

// The call is appended only after on has returned. Once Count shows an event, everything on wrote
// for it is finished and, through mu, visible to the test thread. The reverse does not hold: a
// flag set inside on can be seen before the call is in the list.
int32_t Record(void *vmgmt, void *vobj, int32_t event, int32_t fdtype) {
    // A test may register with a null argument only if no event can reach the callback, because
    // the pointer is used unchecked.
    auto *r = static_cast<Recorder *>(vmgmt);
    if (r->on) {
        // Runs without mu held, so a callback that blocks or calls back into the engine does not
        // hold up Count or the callbacks of other workers.
        r->on(vobj, event, fdtype);
    }
    std::lock_guard<std::mutex> lock(r->mu);
    r->seen.push_back({event, fdtype, vobj, pthread_self(), rac_current_msec.load()});
    return 0;
}

// Receives one datagram on the blocking socket fd: its length, and its sender in *from.
ssize_t ReceiveFrom(int fd, struct sockaddr_in *from) {
    char buf[64];
    socklen_t len = sizeof(*from);
    return recvfrom(fd, buf, sizeof(buf), 0, reinterpret_cast<struct sockaddr *>(from), &len);
}

// Sends text from fd to the address a datagram came from.
bool Answer(int fd, const struct sockaddr_in &to, const std::string &text) {
    return sendto(fd, text.data(), text.size(), 0, reinterpret_cast<const struct sockaddr *>(&to),
                  sizeof(to)) == static_cast<ssize_t>(text.size());
}

// Handles from the registration calls are the engine's connection slots. The cast is unchecked, so
// pass device handles only; timer handles go through Tim.
rac_connection_t *Dev(void *v) {
    return static_cast<rac_connection_t *>(v);
}
rac_timer_t *Tim(void *v) {
    return static_cast<rac_timer_t *>(v);
}

// One core per test, plus the descriptors the test itself opened.
class Engine : public ::testing::Test {
  protected:
    void Make(int32_t workers) {
        core_ = MakeCore(workers);
        ASSERT_NE(core_, nullptr);
    }
    // With 1 the call returns while the workers run; with 0 it would block the test thread until
    // they have ended.
    void Start() { ASSERT_EQ(StartProbe(core_.get(), 1), 0); }
    void TearDown() override {
        core_.reset();  // workers end before the clock seam goes back
        rac_time_set_offset(0);
        // Peers stay open until no worker is left, so closing them cannot set off callbacks at the
        // end of a test.
        for (int fd : fds_) {
            close(fd);
        }
    }
    // Every worker waits in select with no wake-up byte unread: it has nothing queued. (A
    // worker that was just sent a byte may still show WAIT until it is scheduled.)
    bool AllWaiting() {
        // Workers are looked at one after another, so true means a quiet engine only if nobody
        // queues work during the loop.
        for (uint32_t i = 0; i < core_->max_threads_n; ++i) {
            const rac_base_t &b = core_->event_bases[i];
            if (b.status.load() != RAC_STATUS_WAIT || PendingBytes(b.read_fd) != 0) {
                return false;
            }
        }
        return true;
    }
    // Runs one timer on every worker and waits for all: each worker then has made a pass.
    bool PassOnEveryWorker() {
        Recorder r;
        for (uint32_t i = 0; i < core_->max_threads_n; ++i) {
            // The command number only has to be nonzero, since StartTimer2 refuses 0.
            if (StartTimer2(core_.get(), 1, 77, nullptr, Record, &r) == nullptr) {
                return false;
            }
        }
        return WaitUntil(
            [&] { return r.Count(IOE_TIMEOUT) == static_cast<int>(core_->max_threads_n); }, kWait,
            kStep);
    }

    // Owns the core. Resetting it ends the workers and runs the engine's cleanup; device and timer
    // handles must not be used afterwards.
    CorePtr core_;
    // Descriptors that belong to the test and not to the engine; TearDown closes them.
    std::vector<int> fds_;
};

// Ends the workers when a test leaves, also through a failed assertion, before the test's
// locals that callbacks use go away. Declared after those locals.
struct Halt {
    explicit Halt(CorePtr *core) : core_(core) {}
    // Locals are destroyed in reverse order, so the one declared last acts first. A test may
    // already have reset the core itself, and TearDown resets it again: an empty pointer makes
    // that a no-op.
    ~Halt() { core_->reset(); }
    CorePtr *core_;
};

// Events are plain numbers from 1 to 9, one per call. The notify codes are separate bits, so one
// SetNotify call can combine them: NOTIFY_READ_ON | NOTIFY_WRITE_OFF is 2 | 16 = 18.
TEST(ProbeCodes, HaveTheirDesignedValues) {
    struct {
        int32_t code;
        int32_t value;
    } table[] = {{IOE_CONNECTED, 1},   {IOE_CONNFAIL, 2},        {IOE_ACCEPT, 3},
                 {IOE_READ, 4},        {IOE_POOLACCCON_READ, 5}, {IOE_POOLCON_READ, 6},
                 {IOE_WRITE, 7},       {IOE_CRASH, 8},           {IOE_TIMEOUT, 9},
                 {FDT_LISTEN, 1},      {FDT_CONNECTED, 2},       {FDT_ACCEPTED, 4},
                 {FDT_UDPSRV, 8},      {FDT_UDPCLI, 16},         {FDT_TIMER, 64},
                 {FDT_USERCMD, 128},   {NOTIFY_READ_ON, 2},      {NOTIFY_WRITE_ON, 4},
                 {NOTIFY_READ_OFF, 8}, {NOTIFY_WRITE_OFF, 16}};
    for (const auto &row : table) {
        EXPECT_EQ(row.code, row.value);
    }
}

TEST(ProbeNull, EveryOperationRefusesANullCoreOrHandle) {
    // 5 is neither the success value 0 nor the failure value -1, so finding -1 afterwards shows
    // that the call wrote it. Other tests start rv the same way.
    int32_t rv = 5;
    EXPECT_EQ(StartProbe(nullptr, 1), -1);
    EXPECT_EQ(StopProbe(nullptr), -1);
    EXPECT_EQ(probe_cleanup(nullptr), -1);
    EXPECT_EQ(ConnectRemote2(nullptr, "127.0.0.1", 1, nullptr, &rv, Record, nullptr), nullptr);
    EXPECT_EQ(rv, -1);
    rv = 5;
    EXPECT_EQ(ListenRemote2(nullptr, 0, nullptr, &rv, Record, nullptr), nullptr);
    EXPECT_EQ(rv, -1);
    EXPECT_EQ(AcceptRemote2(nullptr, nullptr, nullptr, &rv, Record, nullptr), nullptr);
    EXPECT_EQ(ListenUDP3(nullptr, nullptr, 0, nullptr, &rv, Record, nullptr), nullptr);
    EXPECT_EQ(ListenUDP2(nullptr, 0, nullptr, &rv, Record, nullptr), nullptr);
    EXPECT_EQ(UDPClient(nullptr, nullptr, 0, nullptr, &rv, Record, nullptr), nullptr);
    EXPECT_EQ(SetNotify(nullptr, NOTIFY_READ_ON), -1);
    EXPECT_EQ(RemoveDevice(nullptr), -1);
    EXPECT_EQ(StartTimer2(nullptr, 1, 1, nullptr, Record, nullptr), nullptr);
    EXPECT_EQ(StopTimer(nullptr), -1);
    // The answer for a null handle differs from getter to getter: 0 for the descriptor and the
    // remote port, 65535 for the local port. A device that was closed is told apart by its
    // descriptor -1.
    EXPECT_EQ(GetDeviceFD(nullptr), 0);
    EXPECT_EQ(GetDevicePara(nullptr), nullptr);
    EXPECT_EQ(GetDeviceRemoteIP(nullptr), 0u);
    EXPECT_EQ(GetDeviceRemotePort(nullptr), 0);
    EXPECT_EQ(GetDeviceLocalPort(nullptr), 65535);
    EXPECT_EQ(GetTimeoutCmd(nullptr), 0);
    EXPECT_EQ(GetTimeoutPara(nullptr), nullptr);
}

TEST_F(Engine, InitUsesOnlyTheWorkerCount) {
    // Calls probe_init directly instead of Make to put odd and negative values in the other
    // arguments; the second alone may shape the core.
    core_.reset(probe_init(-1, 2, 99, -5, 77));
    ASSERT_NE(core_, nullptr);
    EXPECT_EQ(core_->max_threads_n, 2u);
}

TEST_F(Engine, StartTwiceAndStopTwiceReturnZero) {
    Make(3);
    Start();
    EXPECT_EQ(StartProbe(core_.get(), 1), 0);
    // With every worker blocked in select, StopProbe is tried on threads that are not running at
    // that moment.
    EXPECT_TRUE(WaitUntil([&] { return AllWaiting(); }, kWait, kStep));
    EXPECT_EQ(StopProbe(core_.get()), 0);
    {
        RacLock lock(core_->thread_mutex);
        EXPECT_EQ(core_->joined, 1);  // started with forkone: StopProbe waited for the workers
    }
    // The threads are joined already; joining them a second time would be an error, so this call
    // must find nothing left to do.
    EXPECT_EQ(StopProbe(core_.get()), 0);
}

TEST_F(Engine, StartWithoutForkoneReturnsOnlyOnceTheWorkersHaveEnded) {
    Make(2);
    std::atomic<bool> returned{false};
    Halt halt(&core_);
    std::thread runner([&] {
        StartProbe(core_.get(), 0);
        returned = true;
    });
    // Waits until the start is complete and the workers are idle. Without this, returned could be
    // false merely because the runner had not reached StartProbe yet.
    ASSERT_TRUE(WaitUntil([&] { return core_->start.load() == 1 && AllWaiting(); }, kWait, kStep));
    EXPECT_FALSE(returned.load());
    StopProbe(core_.get());
    EXPECT_TRUE(WaitUntil([&] { return returned.load(); }, kWait, kStep));
    runner.join();
}

// True when the peer of fd closes it within the engine tests' deadline: end of stream, or
// a reset.
bool PeerCloses(int fd) {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(kWait.count())) != 1) {
        return false;
    }
    char c;
    ssize_t n = recv(fd, &c, 1, MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno == ECONNRESET);
}

// A plain client connected to a listening device of the engine; -1 on failure.
int ConnectTo(void *listener) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sa = LoopbackAddr(static_cast<uint16_t>(GetDeviceLocalPort(listener)));
    if (fd >= 0 && connect(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof(sa)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

TEST_F(Engine, CleanupClosesEveryDeviceItStillHolds) {
    // Devices their owners never removed, of every kind, each on a worker of its own.
    Make(3);
    Start();
    Recorder r;
    Halt halt(&core_);
    void *udp = UDPClient(core_.get(), nullptr, 0, nullptr, nullptr, Record, &r);
    void *bound = ListenUDP2(core_.get(), 0, nullptr, nullptr, Record, &r);
    void *listener = ListenRemote2(core_.get(), 0, nullptr, nullptr, Record, &r);
    ASSERT_NE(udp, nullptr);
    ASSERT_NE(bound, nullptr);
    ASSERT_NE(listener, nullptr);
    void *out = ConnectRemote2(core_.get(), "127.0.0.1", GetDeviceLocalPort(listener), nullptr,
                               nullptr, Record, &r);
    ASSERT_NE(out, nullptr);
    int client = ConnectTo(listener);
    ASSERT_GE(client, 0);
    fds_.push_back(client);
    // The outgoing connection and the plain client were both accepted and handed over
    // (the callback adopts neither).
    ASSERT_TRUE(WaitUntil([&] { return r.Count(IOE_CONNECTED) == 1 && r.Count(IOE_ACCEPT) == 2; },
                          kWait, kStep));
    // Descriptor numbers are copied while the handles are still valid; after the reset only the
    // numbers can be checked.
    std::vector<int> held = {GetDeviceFD(udp), GetDeviceFD(bound), GetDeviceFD(listener),
                             GetDeviceFD(out)};
    for (const Seen &s : r.Snapshot()) {
        if (s.event == IOE_ACCEPT) {
            // The handle in an accept event is the new connection, not the listener. Two of them
            // bring the list to six descriptors.
            held.push_back(GetDeviceFD(s.vobj));
        }
    }
    core_.reset();
    EXPECT_TRUE(PeerCloses(client));
    // Nothing else opens descriptors now: a number still open is one the cleanup left.
    for (int fd : held) {
        EXPECT_FALSE(FdOpen(fd)) << "descriptor " << fd;
    }
}

TEST_F(Engine, CleanupClosesAConnectionAcceptedForAWorkerThatNeverDeliveredIt) {
    // The listener's worker accepts a connection and queues it for another worker, which
    // stops before it runs the command: no owner ever hears of the connection.
    Make(2);  // unstarted: the test thread plays the listener's worker
    Recorder r;
    void *listener = ListenRemote2(core_.get(), 0, nullptr, nullptr, Record, &r);
    ASSERT_NE(listener, nullptr);
    rac_base_t *own = Dev(listener)->base;
    // Does what the worker does when its wake-up descriptor turns readable: it runs the queued
    // commands, here the one that puts the listener under watch.
    own->stub_connection->read->handler(own->stub_connection->read);  // starts the watching
    ASSERT_EQ(Dev(listener)->read->active, 1u);
    int client = ConnectTo(listener);
    ASSERT_GE(client, 0);
    fds_.push_back(client);
    // Taken after the listener has its slot, so the difference below is the accepted connection
    // alone.
    const int32_t free_before = FreeDevices(core_.get());
    Dev(listener)->read->handler(Dev(listener)->read);     // the listener is readable
    EXPECT_EQ(FreeDevices(core_.get()), free_before - 1);  // the accepted connection
    // The accept is reported by the connection's own worker, and that worker has not run its
    // queue.
    EXPECT_EQ(r.Count(IOE_ACCEPT), 0);
    core_.reset();
    EXPECT_TRUE(PeerCloses(client));
}

TEST_F(Engine, CleanupLeavesSocketsItWasNotGivenThroughItsApi) {
    // A slot taken straight from the pool holds a descriptor the engine did not make.
    Make(1);
    int fd = open("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 0);
    fds_.push_back(fd);
    ASSERT_NE(rac_get_connection(core_.get(), fd), nullptr);
    core_.reset();
    // The number still belongs to the test, so the cleanup must tell slots whose socket the engine
    // created from slots that merely carry a number.
    EXPECT_TRUE(FdOpen(fd));
}

TEST_F(Engine, CleanupClosesDevicesRemovedBeforeAnyWorkerRan) {
    // A context torn down before its core was started removes its devices, but no worker
    // ever runs those closes: the cleanup must, or the listener keeps its port.
    Make(2);
    void *l = ListenRemote2(core_.get(), 0, nullptr, nullptr, Record, nullptr);
    ASSERT_NE(l, nullptr);
    void *u = UDPClient(core_.get(), nullptr, 0, nullptr, nullptr, Record, nullptr);
    ASSERT_NE(u, nullptr);
    int lfd = GetDeviceFD(l);
    int ufd = GetDeviceFD(u);
    EXPECT_EQ(RemoveDevice(l), 0);
    EXPECT_EQ(RemoveDevice(u), 0);
    // RemoveDevice only queues the close for the device's worker, and no worker is running, so the
    // socket is still open here.
    EXPECT_TRUE(FdOpen(lfd));
    core_.reset();
    EXPECT_FALSE(FdOpen(lfd));
    EXPECT_FALSE(FdOpen(ufd));
}

// Timers.

TEST_F(Engine, ATimerOfZeroMsFiresOnceTheClockHasMoved) {
    Make(1);
    Start();
    ASSERT_TRUE(WaitUntil([&] { return AllWaiting(); }, kWait, kStep));
    Recorder r;
    // Read before arming, so it is no later than the clock value the timer is armed with.
    rac_msec_t armed = rac_current_msec.load();
    Halt halt(&core_);
    ASSERT_NE(StartTimer2(core_.get(), 0, 5, nullptr, Record, &r), nullptr);
    ASSERT_TRUE(WaitUntil([&] { return r.Count(IOE_TIMEOUT) == 1; }, kWait, kStep));
    std::vector<Seen> s = r.Snapshot();
    EXPECT_EQ(s[0].fdtype, FDT_TIMER);
    // Strictly greater: a timer of 0 ms armed at clock 1000 may fire at 1001 but not while the
    // clock still reads 1000. The signed difference keeps this right across a wrap.
    EXPECT_GT(static_cast<rac_msec_int_t>(s[0].clock - armed), 0);
    EXPECT_EQ(s[0].thread, core_->event_bases[0].tid);
}

TEST_F(Engine, CallbackSeesItsCommandAndParaAndTheTimerIsReleasedAfterIt) {
    Make(2);
    Start();
    Recorder r;
    std::atomic<int32_t> cmd{0};
    std::atomic<void *> para{nullptr};
    std::atomic<int> flag{0};
    Halt halt(&core_);
    // The timer's fields are copied out inside the callback because its slot goes back to the pool
    // right after, and reading it later could show another timer.
    r.on = [&](void *vobj, int32_t, int32_t) {
        cmd = GetTimeoutCmd(vobj);
        para = GetTimeoutPara(vobj);
        flag = Tim(vobj)->time_out;
    };
    int tag = 0;
    ASSERT_NE(StartTimer2(core_.get(), 10, 7550, &tag, Record, &r), nullptr);
    // The count rises while the callback is still running and the slot is released after it, so
    // the wait needs both conditions. 512 is the whole timer pool.
    ASSERT_TRUE(WaitUntil(
        [&] { return r.Count(IOE_TIMEOUT) == 1 && FreeTimers(core_.get()) == 512; }, kWait));
    EXPECT_EQ(cmd.load(), 7550);
    EXPECT_EQ(para.load(), &tag);
    EXPECT_EQ(flag.load(), 1);
    EXPECT_EQ(StartTimer2(core_.get(), 10, 0, nullptr, Record, &r), nullptr);  // cmdid 0
}

TEST_F(Engine, StopTimerInsideItsOwnCallbackReleasesItExactlyOnce) {
    Make(1);
    Start();
    Recorder r;
    std::atomic<int32_t> rc{-5};
    Halt halt(&core_);
    // The engine releases a timer after its callback and StopTimer releases one too; when they
    // meet, only one of them may give the slot back.
    r.on = [&](void *vobj, int32_t, int32_t) { rc = StopTimer(vobj); };
    ASSERT_NE(StartTimer2(core_.get(), 5, 9999, nullptr, Record, &r), nullptr);
    ASSERT_TRUE(WaitUntil(
        [&] { return r.Count(IOE_TIMEOUT) == 1 && FreeTimers(core_.get()) == 512; }, kWait));
    EXPECT_EQ(rc.load(), 0);
    // Makes the worker complete another pass, so a late second release would have happened before
    // the count is checked.
    ASSERT_TRUE(PassOnEveryWorker());
    EXPECT_EQ(FreeTimers(core_.get()), 512);  // a second release would show 513
    int taken = 0;
    // Empties the pool to count the slots it really hands out, as a check that does not rest on
    // the FreeTimers figure.
    while (rac_get_timer(core_.get()) != nullptr) {
        ++taken;
    }
    EXPECT_EQ(taken, 512);
}

TEST_F(Engine, StopTimerCancelsAndIgnoresAReleasedTimer) {
    Make(1);
    Start();
    Recorder r;
    Halt halt(&core_);
    // A minute is far longer than the test runs, so the timer cannot expire between the checks.
    void *t = StartTimer2(core_.get(), 60000, 1, nullptr, Record, &r);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(FreeTimers(core_.get()), 511);
    EXPECT_EQ(StopTimer(t), 0);
    EXPECT_EQ(FreeTimers(core_.get()), 512);
    EXPECT_EQ(StopTimer(t), 0);  // released: nothing
    EXPECT_EQ(FreeTimers(core_.get()), 512);
    {
        // A freed slot alone is not enough: the timer must also have left its worker's own count,
        // which this mutex guards.
        RacLock lock(core_->event_bases[0].event_timer_mutex);
        EXPECT_EQ(core_->event_bases[0].cur_timer_n, 0);
    }
    EXPECT_EQ(r.Count(IOE_TIMEOUT), 0);
}

TEST_F(Engine, StopTimerRacingWithExpiryNeverReleasesTwice) {
    Make(4);
    Start();
    Recorder r;
    std::vector<void *> timers;
    Halt halt(&core_);
    for (int i = 0; i < 400; ++i) {
        // Delays of 0, 1 and 2 ms make timers expire while others are still being armed and
        // stopped. A slot released early may be handed out again, so the same handle can be in the
        // list twice and be stopped twice.
        void *t = StartTimer2(core_.get(), i % 3, 100 + i, nullptr, Record, &r);
        ASSERT_NE(t, nullptr);
        timers.push_back(t);
    }
    std::thread stopper([&] {
        for (void *t : timers) {
            StopTimer(t);  // fired, firing or armed: any of them
        }
    });
    stopper.join();
    // Lets every worker finish the callbacks it was in, so that releases still under way are done
    // before the pool is counted.
    ASSERT_TRUE(PassOnEveryWorker());
    EXPECT_TRUE(WaitUntil([&] { return FreeTimers(core_.get()) == 512; }, kWait, kStep));
    EXPECT_LE(r.Count(IOE_TIMEOUT), 400 + 4);
}

TEST_F(Engine, TimersDueInTheSameMillisecondFireInArmingOrder) {
    // Timers of different workers fire with no order among them, so the sequence can be tested on
    // one worker only.
    Make(1);
    Recorder r;
    std::vector<int32_t> order;  // written by the worker before Record takes r.mu
    Halt halt(&core_);
    r.on = [&](void *vobj, int32_t, int32_t) { order.push_back(GetTimeoutCmd(vobj)); };
    // Unstarted: nothing refreshes the clock, so every timer gets the same expiry.
    for (int i = 1; i <= 8; ++i) {
        // The command number doubles as the arming position, so the numbers collected by the
        // callback spell out the firing order.
        ASSERT_NE(StartTimer2(core_.get(), 30, i, nullptr, Record, &r), nullptr);
    }
    Start();
    ASSERT_TRUE(WaitUntil([&] { return r.Count(IOE_TIMEOUT) == 8; }, kWait, kStep));
    EXPECT_EQ(order, (std::vector<int32_t>{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST_F(Engine, TimerOrderAndDueTimesHoldAcrossTheClockWrap) {
    Make(1);
    // The offset is cleared and the clock refreshed first, so that rac_current_msec holds the
    // plain time when the new offset is computed from it.
    rac_time_set_offset(0);
    rac_time_update();
    // 0xFFFFFF9C is 2^32 - 100. Subtracting the plain time from it gives the offset that makes the
    // next update read about that value, in unsigned arithmetic that may itself wrap.
    rac_time_set_offset(0xFFFFFF9Cu - rac_current_msec.load());  // 100 ms before 2^32
    rac_time_update();
    const rac_msec_t armed = rac_current_msec.load();
    Recorder r;
    std::vector<int32_t> cmds;
    Halt halt(&core_);
    r.on = [&](void *vobj, int32_t, int32_t) { cmds.push_back(GetTimeoutCmd(vobj)); };
    // Out of order on purpose, and each delay is also its command number. Armed at 2^32 - 100,
    // delay 50 is due at 4294967246 and 99 at 4294967295, while 100 is due at 0 and 150 at 50. A
    // plain unsigned comparison would let 100 and 150 go ahead of 50.
    const int32_t delays[] = {250, 50, 400, 150, 99, 100};
    for (int32_t ms : delays) {
        ASSERT_NE(StartTimer2(core_.get(), ms, ms, nullptr, Record, &r), nullptr);
    }
    Start();
    ASSERT_TRUE(WaitUntil([&] { return r.Count(IOE_TIMEOUT) == 6; }, kWait, kStep));
    EXPECT_EQ(cmds, (std::vector<int32_t>{50, 99, 100, 150, 250, 400}));
    std::vector<Seen> s = r.Snapshot();
    // One worker fills both lists in the same callbacks, so entry i of each belongs to the same
    // timer.
    for (size_t i = 0; i < s.size(); ++i) {
        // The subtraction undoes the wrap: a clock of 60 less an armed value of 2^32 - 100 gives
        // 160, so the 150 ms timer was 10 ms past due.
        rac_msec_int_t after = static_cast<rac_msec_int_t>(s[i].clock - armed);
        EXPECT_GE(after, cmds[i]) << "timer " << cmds[i] << " fired early";
        EXPECT_LT(after, cmds[i] + kWait.count()) << "timer " << cmds[i] << " fired late";
    }
}

TEST_F(Engine, TimersGoRoundTheWorkersAndFireOnTheirOwn) {
    Make(5);
    Recorder r;
    std::vector<void *> timers;
    Halt halt(&core_);
    // Armed before the start, so that no slot is released and reused while arming.
    for (int i = 0; i < 10; ++i) {
        void *t = StartTimer2(core_.get(), 20, 1, nullptr, Record, &r);
        ASSERT_NE(t, nullptr);
        // The first timer goes to worker 0 and the sixth, with i = 5, is back at worker 0.
        EXPECT_EQ(Tim(t)->base->index, i % 5);
        timers.push_back(t);
    }
    Start();
    ASSERT_TRUE(WaitUntil([&] { return r.Count(IOE_TIMEOUT) == 10; }, kWait, kStep));
    for (const Seen &s : r.Snapshot()) {
        size_t i = 0;
        // Finds the arming position from the handle. The loop needs no bound because only these
        // ten timers report to this recorder, and their handles are all different.
        while (timers[i] != s.vobj) {
            ++i;
        }
        EXPECT_EQ(s.thread, core_->event_bases[i % 5].tid);
    }
}

TEST_F(Engine, StartTimerFailsWhenNoTimerSlotIsFree) {
    Make(1);
    for (int i = 0; i < 512; ++i) {
        // The core is never started, so nothing expires and no slot comes back while the 512 are
        // taken.
        ASSERT_NE(StartTimer2(core_.get(), 60000, 1, nullptr, Record, nullptr), nullptr);
    }
    EXPECT_EQ(StartTimer2(core_.get(), 60000, 1, nullptr, Record, nullptr), nullptr);
}

// TCP.

TEST_F(Engine, ConnectToAClosedPortFailsAgainUntilTheDeviceIsRemoved) {
    Make(1);
    Start();
    Recorder r;
    Halt halt(&core_);
    int32_t rv = 5;
    void *d = ConnectRemote2(core_.get(), "127.0.0.1", ClosedTcpPort(), nullptr, &rv, Record, &r);
    ASSERT_NE(d, nullptr);
    // A handle with rv at -1 means that the connect is still open: its outcome reaches the
    // callback later, also when it succeeds, as the next test shows.
    EXPECT_EQ(rv, -1);
    // Several failures from one registration show that the engine keeps trying by itself, without
    // the owner asking again.
    ASSERT_TRUE(WaitUntil([&] { return r.Count(IOE_CONNFAIL) >= 3; }, kWait, kStep));
    EXPECT_EQ(RemoveDevice(d), 0);
    // The descriptor turns -1 when the worker has carried out the close. A count taken before that
    // could still grow.
    ASSERT_TRUE(WaitUntil([&] { return GetDeviceFD(d) == -1; }, kWait, kStep));
    int fails = r.Count(IOE_CONNFAIL);
    ASSERT_TRUE(PassOnEveryWorker());
    EXPECT_EQ(r.Count(IOE_CONNFAIL), fails);  // nothing after the close
    EXPECT_EQ(r.Count(IOE_CONNECTED), 0);
    for (const Seen &s : r.Snapshot()) {
        EXPECT_EQ(s.fdtype, FDT_CONNECTED);
    }
}

TEST_F(Engine, ConnectToAListenerReportsConnectedThenRead) {
    Make(3);
    Start();
    Recorder server;
    std::atomic<void *> accepted{nullptr};
    int tag = 0;
    Recorder client;
    std::atomic<int> got{0};
    Halt halt(&core_);
    server.on = [&](void *vobj, int32_t event, int32_t) {
        if (event == IOE_ACCEPT) {
            int32_t rv = 5;
            void *a = AcceptRemote2(core_.get(), vobj, &tag, &rv, Record, &server);
            EXPECT_EQ(rv, 0);
            // A connection can be adopted once; a second attempt on the same handle gets null.
            EXPECT_EQ(AcceptRemote2(core_.get(), vobj, &tag, &rv, Record, &server), nullptr);
            EXPECT_EQ(SetNotify(a, NOTIFY_READ_ON), 0);
            // Stored last, so a test thread that sees the handle knows that the adoption and the
            // read interest are already done.
            accepted = a;
        }
        if (event == IOE_READ) {
            char buf[16];
            ssize_t n = recv(GetDeviceFD(vobj), buf, sizeof(buf), 0);
            if (n > 0) {
                send(GetDeviceFD(vobj), buf, static_cast<size_t>(n), 0);  // echo
            }
        }
    };
    int32_t rv = 5;
    void *l = ListenRemote2(core_.get(), 0, nullptr, &rv, Record, &server);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(rv, 0);
    const int port = GetDeviceLocalPort(l);
    ASSERT_GT(port, 0);

    client.on = [&](void *vobj, int32_t event, int32_t) {
        if (event == IOE_READ) {
            char buf[16];
            if (recv(GetDeviceFD(vobj), buf, sizeof(buf), 0) == 4) {
                got++;
            }
        }
    };
    void *c = ConnectRemote2(core_.get(), "127.0.0.1", port, nullptr, &rv, Record, &client);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(rv, -1);
    ASSERT_TRUE(WaitUntil([&] { return client.Count(IOE_CONNECTED) == 1 && accepted.load(); },
                          kWait, kStep));
    // The address comes back in network byte order, hence htonl; the port is in host order and
    // compares directly with the listener's.
    EXPECT_EQ(GetDeviceRemoteIP(c), htonl(INADDR_LOOPBACK));
    EXPECT_EQ(GetDeviceRemotePort(c), port);
    ASSERT_EQ(send(GetDeviceFD(c), "ping", 4, 0), 4);  // the kernel copies it at once
    ASSERT_TRUE(WaitUntil([&] { return got.load() == 1; }, kWait, kStep));
    std::vector<Seen> cs = client.Snapshot();
    EXPECT_EQ(cs.front().event, IOE_CONNECTED);
    EXPECT_EQ(cs.back().event, IOE_READ);
    for (const Seen &s : cs) {
        EXPECT_EQ(s.fdtype, FDT_CONNECTED);
    }

    std::vector<Seen> ss = server.Snapshot();
    ASSERT_FALSE(ss.empty());
    EXPECT_EQ(ss.front().event, IOE_ACCEPT);
    // A new connection carries the listener's type until AcceptRemote2 adopts it; from then on its
    // events say FDT_ACCEPTED.
    EXPECT_EQ(ss.front().fdtype, FDT_LISTEN);
    EXPECT_EQ(ss.back().fdtype, FDT_ACCEPTED);
    void *a = accepted.load();
    EXPECT_EQ(GetDevicePara(a), &tag);
    EXPECT_EQ(Dev(a)->base->cur_conn_count.load(), 1);
    EXPECT_EQ(RemoveDevice(a), 0);
    // The connection's worker carries out the close, so the count drops some time after
    // RemoveDevice has returned.
    EXPECT_TRUE(WaitUntil([&] { return Dev(a)->base->cur_conn_count.load() == 0; }, kWait, kStep));
}

TEST_F(Engine, PendingConnectionsAreAllAcceptedAndEachIsReportedOnItsWorker) {
    Make(3);
    Recorder server;
    std::mutex mu;
    std::vector<std::pair<void *, pthread_t>> accepts;
    Halt halt(&core_);
    server.on = [&](void *vobj, int32_t event, int32_t) {
        if (event == IOE_ACCEPT) {
            // Accepts are reported by several workers at the same time, so the list needs a lock
            // of its own.
            std::lock_guard<std::mutex> lock(mu);
            accepts.emplace_back(vobj, pthread_self());
        }
    };
    void *l = ListenRemote2(core_.get(), 0, nullptr, nullptr, Record, &server);
    ASSERT_NE(l, nullptr);
    const int port = GetDeviceLocalPort(l);
    for (int i = 0; i < 6; ++i) {  // queued in the backlog before any worker runs
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in sa = LoopbackAddr(static_cast<uint16_t>(port));
        ASSERT_EQ(connect(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof(sa)), 0);
        fds_.push_back(fd);
    }
    Start();
    ASSERT_TRUE(WaitUntil([&] { return server.Count(IOE_ACCEPT) == 6; }, kWait, kStep));
    std::lock_guard<std::mutex> lock(mu);
    for (const auto &a : accepts) {
        // The thread that ran the callback must be the worker the connection is bound to, not the
        // listener's worker that accepted it.
        EXPECT_EQ(a.second, Dev(a.first)->base->tid);
        EXPECT_GE(GetDeviceFD(a.first), 0);
        EXPECT_EQ(Dev(a.first)->fdtype, FDT_LISTEN);
    }
}

// True when the peer ends the connection on fd (end of stream or reset) within timeout_ms;
// data that arrives meanwhile is discarded.
bool PeerCloses(int fd, int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        // The time left is computed anew each round, so data that keeps arriving cannot stretch
        // the wait: with 100 ms allowed and data at 40 ms, the next poll gets about 60.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        struct pollfd pf = {fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&pf, 1, static_cast<int>(left.count())) <= 0) {
            return false;
        }
        char buf[256];
        ssize_t n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
        // EAGAIN and EINTR only mean that nothing was read this time, so the loop goes on; any
        // other error counts as the end of the connection.
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
            return true;
        }
    }
}

// CPU time of the whole process so far.
std::chrono::milliseconds ProcessCpu() {
    struct timespec ts = {};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    // 1 s and 250000000 ns give 1250; fractions of a millisecond are dropped.
    return std::chrono::milliseconds(ts.tv_sec * 1000 + ts.tv_nsec / 1000000);
}

// Holds the process at its descriptor limit: lowers the soft limit close to the descriptors
// in use and fills the rest; Free gives descriptors back, the destructor everything.
class DescriptorsExhausted {
  public:
    DescriptorsExhausted() {
        getrlimit(RLIMIT_NOFILE, &saved_);
        // The copy keeps the hard limit unchanged, so the destructor can raise the soft limit back
        // without special rights.
        struct rlimit low = saved_;
        // The soft limit is one above the highest number a new descriptor may get. If the next
        // free number is 12, the limit becomes 20 and at most 12 to 19 can still be opened.
        // Descriptors already open above it stay valid.
        low.rlim_cur = static_cast<rlim_t>(NextFreeFd() + 8);
        setrlimit(RLIMIT_NOFILE, &low);
        for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) {
            filler_.push_back(fd);
        }
        // Looks at the open that ended the loop. Any reason other than the process limit means the
        // wanted state was not reached, which the test checks through full.
        full_ = errno == EMFILE;
    }
    ~DescriptorsExhausted() {
        for (int fd : filler_) {
            close(fd);
        }
        setrlimit(RLIMIT_NOFILE, &saved_);
    }
    bool full() const { return full_; }
    // Closes at most n fillers and stops early when none are left. The numbers lie below the
    // lowered limit, so they can be used again at once.
    void Free(size_t n) {
        for (; n > 0 && !filler_.empty(); --n) {
            close(filler_.back());
            filler_.pop_back();
        }
    }

  private:
    struct rlimit saved_ = {};
    std::vector<int> filler_;
    bool full_ = false;
};

TEST_F(Engine, AtTheDescriptorLimitPendingConnectionsAreClosedWithoutSpinning) {
    Make(2);
    Start();
    Recorder server;
    Halt halt(&core_);
    void *l = ListenRemote2(core_.get(), 0, nullptr, nullptr, Record, &server);
    ASSERT_NE(l, nullptr);
    const struct sockaddr_in sa = LoopbackAddr(static_cast<uint16_t>(GetDeviceLocalPort(l)));
    // The client sockets are made before the limit is reached, since socket would fail afterwards;
    // connecting them later takes no new descriptor.
    int clients[3];
    for (int &c : clients) {
        c = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(c, 0);
        fds_.push_back(c);
    }
    DescriptorsExhausted limit;
    ASSERT_TRUE(limit.full());

    // The kernel completes the handshake; the engine cannot take the connection in.
    ASSERT_EQ(connect(clients[0], reinterpret_cast<const struct sockaddr *>(&sa), sizeof(sa)), 0);
    EXPECT_TRUE(PeerCloses(clients[0], 5000));
    // A listener left readable would make its worker's select return at once, pass after
    // pass: the process would burn the whole window.
    const auto before = ProcessCpu();
    const auto window = std::chrono::milliseconds(500);
    std::this_thread::sleep_for(window);
    // A spinning worker would use close to 500 ms of the window. Half of it, 250 ms, leaves room
    // for ordinary work on a slow machine.
    EXPECT_LT((ProcessCpu() - before).count(), window.count() / 2);
    EXPECT_EQ(server.Count(IOE_ACCEPT), 0);

    // One descriptor free again: the next connection is served.
    limit.Free(1);
    ASSERT_EQ(connect(clients[1], reinterpret_cast<const struct sockaddr *>(&sa), sizeof(sa)), 0);
    EXPECT_TRUE(WaitUntil([&] { return server.Count(IOE_ACCEPT) == 1; }, kWait, kStep));
    // The client must still be connected after 100 ms: an accept event alone would not show that
    // the connection was kept.
    EXPECT_FALSE(PeerCloses(clients[1], 100));
    // It took the last one: the limit holds again and the one after is closed too.
    ASSERT_EQ(connect(clients[2], reinterpret_cast<const struct sockaddr *>(&sa), sizeof(sa)), 0);
    EXPECT_TRUE(PeerCloses(clients[2], 5000));
    EXPECT_EQ(server.Count(IOE_ACCEPT), 1);
}

// UDP.

TEST_F(Engine, ADatagramToABoundPortIsReadExactlyOnceWithEveryWorkerWoken) {
    Make(5);
    Start();
    Recorder r;
    std::atomic<int> entered{0};
    std::atomic<int> got{0};
    std::mutex mu;
    std::set<pthread_t> threads;
    Halt halt(&core_);
    r.on = [&](void *vobj, int32_t event, int32_t) {
        if (event != IOE_READ) {
            return;
        }
        {
            std::lock_guard<std::mutex> lock(mu);
            threads.insert(pthread_self());
        }
        entered++;
        // Nobody reads until all five workers are in the callback, so each of them saw the
        // socket readable.
        WaitUntil([&] { return entered.load() >= 5; }, kWait, kStep);
        char buf[64];
        // Without MSG_DONTWAIT the four workers that come too late would block in recv on an empty
        // socket and never return to their loops.
        if (recv(GetDeviceFD(vobj), buf, sizeof(buf), MSG_DONTWAIT) > 0) {
            got++;
        }
    };
    int32_t rv = 5;
    void *d = ListenUDP2(core_.get(), 0, nullptr, &rv, Record, &r);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(rv, 0);
    // A bound UDP socket gets one registration per worker, and the handle stands for the last of
    // the five.
    EXPECT_EQ(Dev(d)->base->index, 4);  // the registration made last
    const uint16_t port = static_cast<uint16_t>(GetDeviceLocalPort(d));
    // Once all are idle again, each worker has put the socket into its select set. A datagram sent
    // earlier could miss some of them.
    ASSERT_TRUE(WaitUntil([&] { return AllWaiting(); }, kWait, kStep));
    ASSERT_TRUE(SendUdp(port, "one datagram"));
    ASSERT_TRUE(WaitUntil([&] { return got.load() == 1 && entered.load() >= 5; }, kWait, kStep));
    ASSERT_TRUE(PassOnEveryWorker());
    EXPECT_EQ(got.load(), 1);
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(threads.size(), 5u);
    for (const Seen &s : r.Snapshot()) {
        EXPECT_EQ(s.fdtype, FDT_UDPSRV);
    }
}

TEST_F(Engine, RemovingABoundUdpDeviceReleasesEveryWorkersRegistration) {
    Make(5);
    Start();
    const int32_t free_before = FreeDevices(core_.get());
    Recorder r;
    Halt halt(&core_);
    void *d = ListenUDP3(core_.get(), "127.0.0.1", 0, nullptr, nullptr, Record, &r);
    ASSERT_NE(d, nullptr);
    // One slot per worker, all sharing a single descriptor.
    EXPECT_EQ(FreeDevices(core_.get()), free_before - 5);
    const int fd = GetDeviceFD(d);
    const uint16_t port = static_cast<uint16_t>(GetDeviceLocalPort(d));
    // Record takes nothing off the socket, so it stays readable and the removal below meets
    // workers that keep entering the callback.
    ASSERT_TRUE(SendUdp(port, "x"));
    ASSERT_TRUE(WaitUntil([&] { return r.Count(IOE_READ) >= 1; }, kWait, kStep));
    EXPECT_EQ(RemoveDevice(d), 0);
    ASSERT_TRUE(WaitUntil([&] { return FreeDevices(core_.get()) == free_before; }, kWait, kStep));
    EXPECT_FALSE(FdOpen(fd));
    ASSERT_TRUE(PassOnEveryWorker());
    for (uint32_t i = 0; i < 5; ++i) {
        RacLock lock(core_->connection_mutex);  // orders the test after the workers' frees
        // Slots 0 to 4 hold the workers' wake-up devices, so the five registrations took 5 to 9. A
        // freed slot must not keep a link to the shared socket's record, or its next user would
        // inherit it.
        EXPECT_EQ(core_->connections[i + 5].shared, nullptr);
    }
}

TEST_F(Engine, ASharedUdpSocketStaysOpenUntilTheLastWorkerReleasesIt) {
    Make(3);  // unstarted: the test thread runs each worker's command handler in turn
    void *d = ListenUDP2(core_.get(), 0, nullptr, nullptr, Record, nullptr);
    ASSERT_NE(d, nullptr);
    const int fd = GetDeviceFD(d);
    auto drain = [&](int i) {
        rac_base_t *b = &core_->event_bases[i];
        b->stub_connection->read->handler(b->stub_connection->read);
    };
    for (int i = 0; i < 3; ++i) {
        drain(i);
        // The wake-up device and the UDP socket.
        EXPECT_EQ(core_->event_bases[i].nevents, 2u);
    }
    ASSERT_EQ(RemoveDevice(d), 0);
    // The worker the handle is bound to goes first, which shows that the close depends on the last
    // release and not on the handle's own worker.
    drain(2);
    EXPECT_TRUE(FdOpen(fd));
    drain(0);
    EXPECT_TRUE(FdOpen(fd));
    drain(1);
    EXPECT_FALSE(FdOpen(fd));
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(core_->event_bases[i].nevents, 1u);
        // A closed descriptor left in the set would make select fail with EBADF, or watch a
        // stranger once the number is reused.
        EXPECT_FALSE(FD_ISSET(fd, &core_->event_bases[i].master_read_fd_set));
    }
}

TEST_F(Engine, UdpClientConnectedToAPeerReadsItsAnswers) {
    Make(2);
    Start();
    uint16_t peer_port = 0;
    int peer = LoopbackUdp(&peer_port);
    ASSERT_GE(peer, 0);
    fds_.push_back(peer);
    Recorder r;
    std::atomic<int> got{0};
    Halt halt(&core_);
    r.on = [&](void *vobj, int32_t event, int32_t) {
        char buf[16];
        if (event == IOE_READ && recv(GetDeviceFD(vobj), buf, sizeof(buf), 0) == 5) {
            got++;
        }
    };
    int32_t rv = 5;
    void *d = UDPClient(core_.get(), "127.0.0.1", peer_port, nullptr, &rv, Record, &r);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(rv, 0);
    EXPECT_EQ(GetDeviceRemotePort(d), peer_port);
    ASSERT_EQ(send(GetDeviceFD(d), "hello", 5, 0), 5);
    struct sockaddr_in from = {};
    // Besides the text this yields the address the kernel chose for the device, which the answer
    // needs.
    ASSERT_EQ(ReceiveFrom(peer, &from), 5);
    ASSERT_TRUE(Answer(peer, from, "reply"));
    ASSERT_TRUE(WaitUntil([&] { return got.load() == 1; }, kWait, kStep));
    EXPECT_EQ(r.Snapshot().front().fdtype, FDT_UDPCLI);

    void *u = UDPClient(core_.get(), nullptr, 0, nullptr, nullptr, Record, &r);  // unconnected
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(GetDeviceRemotePort(u), 0);
    EXPECT_EQ(GetDeviceRemoteIP(u), 0u);
}

TEST_F(Engine, UdpClientThatCannotConnectGivesNullAndClosesItsSocket) {
    Make(1);
    // The system hands out the lowest free number, so the same number after a call shows that
    // whatever the call opened was closed again.
    const int next = NextFreeFd();
    int32_t rv = 5;
    EXPECT_EQ(UDPClient(core_.get(), "300.1.1.1", 9, nullptr, &rv, Record, nullptr), nullptr);
    EXPECT_EQ(rv, -1);
    // 70000 does not fit a port. Cut to 16 bits it would become 4464 and the connect would
    // succeed, so the range has to be checked first.
    EXPECT_EQ(UDPClient(core_.get(), "127.0.0.1", 70000, nullptr, &rv, Record, nullptr), nullptr);
    EXPECT_EQ(NextFreeFd(), next);
}

// Interest.

TEST_F(Engine, SetNotifyRefusesOnAndOffOfTheSameKind) {
    Make(1);
    void *d = UDPClient(core_.get(), nullptr, 0, nullptr, nullptr, Record, nullptr);
    ASSERT_NE(d, nullptr);
    // The masks are 2 | 8 = 10, 4 | 16 = 20 and all four together, 30.
    for (int32_t flags : {NOTIFY_READ_ON | NOTIFY_READ_OFF, NOTIFY_WRITE_ON | NOTIFY_WRITE_OFF,
                          NOTIFY_READ_ON | NOTIFY_READ_OFF | NOTIFY_WRITE_ON | NOTIFY_WRITE_OFF}) {
        EXPECT_EQ(SetNotify(d, flags), -1) << flags;
    }
    // A refused call must change nothing, so the write bit in the masks may not have taken effect.
    EXPECT_FALSE(Dev(d)->write->active);
}

TEST_F(Engine, WriteInterestDeliversWriteUntilTurnedOff) {
    Make(1);
    Start();
    uint16_t peer_port = 0;
    int peer = LoopbackUdp(&peer_port);
    fds_.push_back(peer);
    Recorder r;
    std::atomic<int> reads{0};
    Halt halt(&core_);
    r.on = [&](void *vobj, int32_t event, int32_t) {
        char buf[8];
        if (event == IOE_READ) {
            recv(GetDeviceFD(vobj), buf, sizeof(buf), 0);
            // Only the first datagram turns write interest on. The second must not, or it would
            // bring another write event and spoil the count at the end.
            if (reads++ == 0) {
                EXPECT_EQ(SetNotify(vobj, NOTIFY_WRITE_ON), 0);
                EXPECT_EQ(SetNotify(vobj, NOTIFY_WRITE_ON), 0);  // on already: nothing
            }
        }
        if (event == IOE_WRITE) {
            // An idle UDP socket is nearly always writable, so with the interest left on the
            // worker would report a write on pass after pass.
            EXPECT_EQ(SetNotify(vobj, NOTIFY_WRITE_OFF), 0);
        }
    };
    void *d = UDPClient(core_.get(), "127.0.0.1", peer_port, nullptr, nullptr, Record, &r);
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(send(GetDeviceFD(d), "a", 1, 0), 1);
    struct sockaddr_in from = {};
    ASSERT_EQ(ReceiveFrom(peer, &from), 1);
    ASSERT_TRUE(Answer(peer, from, "b"));
    ASSERT_TRUE(WaitUntil([&] { return r.Count(IOE_WRITE) == 1; }, kWait, kStep));
    // A second datagram shows that turning write interest off left the read interest alone, and
    // gives a stray write event the chance to appear.
    ASSERT_TRUE(Answer(peer, from, "c"));
    ASSERT_TRUE(WaitUntil([&] { return r.Count(IOE_READ) == 2; }, kWait, kStep));
    ASSERT_TRUE(PassOnEveryWorker());
    EXPECT_EQ(r.Count(IOE_WRITE), 1);
}

// Slots and descriptors.

TEST_F(Engine, WithEverySlotInUseRegistrationsFailAndCloseTheirSocket) {
    Make(2);  // the two wake-up devices hold two of the 1024 slots
    Recorder r;
    Halt halt(&core_);
    std::vector<rac_connection_t *> held;
    // Takes slots straight from the pool with no descriptor behind them until none is left.
    while (rac_connection_t *c = rac_get_connection(core_.get(), -1)) {
        held.push_back(c);
    }
    EXPECT_EQ(held.size(), 1022u);
    uint16_t peer_port = 0;
    int peer = LoopbackUdp(&peer_port);
    fds_.push_back(peer);
    const std::function<void *()> registrations[] = {
        [&] {
            return UDPClient(core_.get(), "127.0.0.1", peer_port, nullptr, nullptr, Record, &r);
        },
        [&] { return ConnectRemote2(core_.get(), "127.0.0.1", 9, nullptr, nullptr, Record, &r); },
        [&] { return ListenRemote2(core_.get(), 0, nullptr, nullptr, Record, &r); },
        [&] { return ListenUDP2(core_.get(), 0, nullptr, nullptr, Record, &r); },
    };
    const int next = NextFreeFd();
    for (const auto &reg : registrations) {
        EXPECT_EQ(reg(), nullptr);
        // Every socket a registration opened before it found no slot must be closed again, which
        // leaves the lowest free number where it was.
        EXPECT_EQ(NextFreeFd(), next);
    }
    rac_free_connection(core_.get(), held.back());
    rac_free_connection(core_.get(), held[0]);
    EXPECT_NE(registrations[0](), nullptr);  // one slot left
    const int after = NextFreeFd();
    // Two workers need two registrations: the first takes the only slot and the second finds none,
    // so the whole call fails and undoes the first.
    EXPECT_EQ(ListenUDP2(core_.get(), 0, nullptr, nullptr, Record, &r), nullptr);  // needs two
    EXPECT_EQ(NextFreeFd(), after);
    EXPECT_EQ(FreeDevices(core_.get()), 1);  // the slot it took went back
}

TEST_F(Engine, ADescriptorAbove1023IsRefusedAndClosed) {
    struct rlimit rl;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
    if (rl.rlim_max < 1100) {
        GTEST_SKIP() << "descriptor limit too low to reach 1024";
    }
    struct rlimit raised = rl;
    // Raises only the soft limit, to 2048 or to the hard limit when that is lower.
    raised.rlim_cur = rl.rlim_max < 2048 ? rl.rlim_max : 2048;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
    // Made before the filling, so that the core's own wake-up descriptors get low numbers.
    Make(1);
    std::vector<int> filler;
    // An fd_set has room for numbers 0 to 1023 only; setting a higher one writes outside it. The
    // loop ends when 1024 is the next number a socket would get.
    while (NextFreeFd() < FD_SETSIZE) {
        filler.push_back(open("/dev/null", O_RDONLY));
    }
    const int next = NextFreeFd();
    EXPECT_EQ(UDPClient(core_.get(), nullptr, 0, nullptr, nullptr, Record, nullptr), nullptr);
    EXPECT_EQ(ListenUDP2(core_.get(), 0, nullptr, nullptr, Record, nullptr), nullptr);
    EXPECT_EQ(ListenRemote2(core_.get(), 0, nullptr, nullptr, Record, nullptr), nullptr);
    EXPECT_EQ(NextFreeFd(), next);
    for (int fd : filler) {
        close(fd);
    }
    setrlimit(RLIMIT_NOFILE, &rl);
}

TEST_F(Engine, WithoutACommandRecordTheDeviceIsNeverWatchedButIsStillClosed) {
    Make(1);
    std::vector<rac_operate_t *> ops;
    while (rac_operate_t *op = rac_get_operate(core_.get())) {
        ops.push_back(op);
    }
    void *d = UDPClient(core_.get(), nullptr, 0, nullptr, nullptr, Record, nullptr);
    ASSERT_NE(d, nullptr);
    // The command that would have put the device under watch could not be queued, yet the
    // registration itself still gives a handle.
    EXPECT_EQ(core_->event_bases[0].operate_queue.head, nullptr);
    const int fd = GetDeviceFD(d);
    // Its close needs no record of the pool, and is queued once however often it is asked.
    EXPECT_EQ(RemoveDevice(d), 0);
    EXPECT_EQ(RemoveDevice(d), 0);
    ASSERT_NE(core_->event_bases[0].operate_queue.head, nullptr);
    EXPECT_EQ(core_->event_bases[0].operate_queue.head->next, nullptr);
    Start();
    EXPECT_TRUE(WaitUntil([&] { return !FdOpen(fd); }, kWait, kStep));
    // The records go back while the core still exists; TearDown frees it afterwards.
    for (rac_operate_t *op : ops) {
        rac_free_operate(core_.get(), op);
    }
}

TEST_F(Engine, RemovingAClosedDeviceDoesNothing) {
    Make(1);
    Start();
    void *d = UDPClient(core_.get(), nullptr, 0, nullptr, nullptr, Record, nullptr);
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(RemoveDevice(d), 0);
    ASSERT_TRUE(WaitUntil([&] { return GetDeviceFD(d) == -1; }, kWait, kStep));
    const uint32_t ops = FreeOperates(core_.get());
    EXPECT_EQ(RemoveDevice(d), 0);
    // An unchanged count shows that the second removal took no command record, so nothing was
    // queued for a slot that may already serve another device.
    EXPECT_EQ(FreeOperates(core_.get()), ops);
}

TEST_F(Engine, TwentyDevicesOverFiveIdleWorkersLandInTurn) {
    Make(5);
    for (int i = 0; i < 20; ++i) {  // before the start every worker is idle
        void *d = UDPClient(core_.get(), nullptr, 0, nullptr, nullptr, Record, nullptr);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(Dev(d)->base->index, i % 5) << "device " << i;
    }
    Start();
    for (int i = 0; i < 20; ++i) {  // and while all of them wait in select
        // Each round waits for the previous registration to be taken in, because a worker still
        // busy with it would not count as idle and could lose its turn.
        ASSERT_TRUE(WaitUntil([&] { return AllWaiting(); }, kWait, kStep));
        void *d = UDPClient(core_.get(), nullptr, 0, nullptr, nullptr, Record, nullptr);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(Dev(d)->base->index, i % 5) << "device " << i;
    }
}

TEST_F(Engine, ADeviceRemovedWhileItsReadIsPendingIsNotHandled) {
    // One worker serves both devices, so its next select can report the wake-up byte and the
    // datagram for x together.
    Make(1);
    Start();
    uint16_t p_port = 0;
    int p = LoopbackUdp(&p_port);
    fds_.push_back(p);
    Recorder xr;
    void *x = UDPClient(core_.get(), "127.0.0.1", p_port, nullptr, nullptr, Record, &xr);
    ASSERT_NE(x, nullptr);
    const uint16_t x_port = static_cast<uint16_t>(GetDeviceLocalPort(x));
    uint16_t z_peer_port = 0;
    int zp = LoopbackUdp(&z_peer_port);
    fds_.push_back(zp);
    Recorder zr;
    Halt halt(&core_);
    zr.on = [&](void *vobj, int32_t event, int32_t) {
        if (event != IOE_READ) {
            return;
        }
        char buf[8];
        recv(GetDeviceFD(vobj), buf, sizeof(buf), 0);
        // On the worker: x becomes readable, then its closing is queued. The next select
        // reports both; the command runs first and takes x off the posted list.
        struct sockaddr_in sa = LoopbackAddr(x_port);
        // x is connected to p, so the datagram has to come from that socket to be let through.
        sendto(p, "x", 1, 0, reinterpret_cast<struct sockaddr *>(&sa), sizeof(sa));
        RemoveDevice(x);
    };
    void *z = UDPClient(core_.get(), "127.0.0.1", z_peer_port, nullptr, nullptr, Record, &zr);
    ASSERT_NE(z, nullptr);
    ASSERT_TRUE(SendUdp(static_cast<uint16_t>(GetDeviceLocalPort(z)), "z"));
    // z is connected to zp: only datagrams from zp reach it.
    struct sockaddr_in sa = LoopbackAddr(static_cast<uint16_t>(GetDeviceLocalPort(z)));
    ASSERT_EQ(sendto(zp, "z", 1, 0, reinterpret_cast<struct sockaddr *>(&sa), sizeof(sa)), 1);
    ASSERT_TRUE(WaitUntil([&] { return GetDeviceFD(x) == -1; }, kWait, kStep));
    ASSERT_TRUE(PassOnEveryWorker());
    EXPECT_EQ(zr.Count(IOE_READ), 1);
    // The datagram did reach x, but after the removal its owner must not be called again.
    EXPECT_EQ(xr.Count(IOE_READ), 0);
}

TEST_F(Engine, LocalPortOfADescriptorThatIsNoSocketIsZero) {
    Make(1);
    int null_fd = open("/dev/null", O_RDONLY);
    fds_.push_back(null_fd);
    rac_connection_t *c = rac_get_connection(core_.get(), null_fd);
    // The system refuses to name an address for something that is no socket, and that failure is
    // reported as 0.
    EXPECT_EQ(GetDeviceLocalPort(c), 0);
    EXPECT_EQ(GetDeviceRemotePort(c), 0);
    c->fd = 0;
    // Descriptor 0 counts as no device and gives the same answer as a null handle, so 65535 stays
    // distinct from the 0 of a failed lookup.
    EXPECT_EQ(GetDeviceLocalPort(c), 65535);
}

// Handles that were never bound to a worker are a programming error.
TEST_F(Engine, UnboundHandlesEndTheProcess) {
    Make(1);
    // Each death test then runs in a newly started copy of the test program instead of a plain
    // fork, which does not depend on what other threads held at that moment.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Slots taken straight from the pool have no worker, and without one there is no queue to put
    // the command in.
    rac_connection_t *c = rac_get_connection(core_.get(), 3);
    rac_timer_t *t = rac_get_timer(core_.get());
    EXPECT_DEATH(RemoveDevice(c), "");
    EXPECT_DEATH(StopTimer(t), "");
    EXPECT_DEATH(AcceptRemote2(core_.get(), c, nullptr, nullptr, Record, nullptr), "");
}

}  // namespace

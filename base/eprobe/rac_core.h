// Records of the event engine, its fixed pools, the engine mutex and the cached clock.
// Lock order: none. No thread ever holds two engine mutexes at once (pool mutexes, queue
// mutexes, timer-tree mutexes); the core's thread_mutex is taken only around starting and
// joining the worker threads, with no other lock held.
#ifndef QUELM_BASE_EPROBE_RAC_CORE_H
#define QUELM_BASE_EPROBE_RAC_CORE_H

#include <pthread.h>
#include <sys/select.h>

#include <atomic>
#include <cstdint>
#include <cstdio>

#include "base/eprobe/probe.h"
#include "base/eprobe/rac_timer.h"

using rac_base_t = struct rac_base_s;
using rac_connection_t = struct rac_connection_s;
using rac_event_t = struct rac_event_s;
using rac_timer_t = struct rac_timer_s;
using rac_operate_t = struct rac_operate_s;
using rac_operate_queue_t = struct rac_operate_queue_s;
using rac_mutex_t = struct rac_mutex_s;

constexpr uint32_t RAC_INVALID_INDEX = 0xD0D0D0D0u;  // event not registered
constexpr uint32_t RAC_CONNECTION_N = 1024;          // device slots of a core
constexpr uint32_t RAC_OPERATES_N = 512;             // command records in use
constexpr uint32_t RAC_OPERATES_ROOM = 1024;         // command records allocated
constexpr uint32_t RAC_MAX_THREADS = 128;
constexpr uint32_t RAC_EVENT_INDEX_N = 2048;  // registered events per worker

// Worker status.
constexpr int32_t RAC_STATUS_IDLE = 0;  // not yet in its loop
constexpr int32_t RAC_STATUS_WAIT = 1;  // inside select
constexpr int32_t RAC_STATUS_BUSY = 2;  // handling events

// Engine mutex: an allocated default mutex; a failure to lock or unlock aborts.
struct rac_mutex_s {
    pthread_mutex_t mutex;
};
// New mutex, or null. Any thread.
rac_mutex_t *rac_mutex_init();
// Frees the mutex; null is ignored. Any thread, once nobody holds it.
void rac_mutex_destroy(rac_mutex_t *m);
// Locks, or aborts the process. Any thread.
void rac_mutex_lock(rac_mutex_t *m);
// Unlocks, or aborts the process. The holding thread.
void rac_mutex_unlock(rac_mutex_t *m);

// Holds an engine mutex for the life of the scope.
class RacLock {
  public:
    explicit RacLock(rac_mutex_t *m) : m_(m) { rac_mutex_lock(m_); }
    ~RacLock() { rac_mutex_unlock(m_); }
    RacLock(const RacLock &) = delete;
    RacLock &operator=(const RacLock &) = delete;

  private:
    rac_mutex_t *m_;
};

// Function run when an event fires.
using rac_event_handler_pt = void (*)(rac_event_t *ev);

// One read or write event of a device, or the event of a timer. The fields of a device's
// events are touched only by its worker (and by the thread that takes the slot, before the
// device is handed over); those of a timer's event that change while it is armed
// (timer_set, timedout, timer) are guarded by its worker's event_timer_mutex.
struct rac_event_s {
    void *data;              // its device or timer
    unsigned write : 1;      // a write event
    unsigned accept : 1;     // handled in posted_accept_events
    unsigned instance : 1;   // toggled each time its slot is reused
    unsigned active : 1;     // registered with the select module
    unsigned ready : 1;      // reported ready by the last select
    unsigned timedout : 1;   // its timer expired
    unsigned timer_set : 1;  // in a timer tree
    unsigned closed : 1;     // its device was closed or the slot is free
    rac_event_handler_pt handler;
    uint32_t index;  // position in the worker's event_index, or RAC_INVALID_INDEX
    rac_rbtree_node_t timer;
    rac_event_t *next;   // posted-list link
    rac_event_t **prev;  // the field pointing at this event; null when not posted
};

// A device slot. The owner fields are set by the registering thread before the device is
// handed to its worker through the worker's queue (whose mutex orders them).
// A command for a worker.
struct rac_operate_s {
    uint32_t index;       // record number; RAC_OPERATE_OWN for a device's own close
    void *data;           // the device
    int32_t obj_type;     // 1 = device; 1 to 3 are accepted
    int32_t operate;      // RAC_OPERATE_*
    rac_operate_t *next;  // queue or free-list link
};

// The index of a device's own close command, which is no record of the pool.
constexpr uint32_t RAC_OPERATE_OWN = 0xFFFFFFFFu;

struct rac_connection_s {
    void *data;  // next free slot while free; guarded by connection_mutex
    rac_base_t *base;
    rac_event_t *read;
    rac_event_t *write;
    std::atomic<int32_t> fd;  // -1 while free; atomic: RemoveDevice reads it on any thread
    int32_t fdtype;
    unsigned accepted : 1;
    void *para;
    IOHandler ioh;
    void *iohpara;
    void *mgmt;
    uint32_t index;  // slot number, fixed
    int32_t ms;      // not used
    // Next registration of the same bound UDP socket (a ring over the workers), null for
    // other devices; guarded by connection_mutex. The last one closed closes the socket.
    rac_connection_t *shared;
    // The device's own close command: a close never waits for, nor fails for want of, a
    // record of the pool (when many connections end at once the pool may be empty, and a
    // device never closed would keep its socket and report it ready on every pass).
    // close_posted is set while it is queued; both are reset when the slot is taken.
    rac_operate_t close_op;
    std::atomic<int32_t> close_posted;
};

// A timer slot; cmdid, para, ioh, iohpara, mgmt and time_out change under its worker's
// event_timer_mutex once the timer is armed.
struct rac_timer_s {
    void *data;  // next free slot while free; guarded by timer_mutex
    rac_base_t *base;
    rac_event_t *timer;     // its event, fixed
    unsigned time_out : 1;  // set while its callback runs
    int32_t cmdid;          // 0 marks a released timer
    void *para;
    IOHandler ioh;
    void *iohpara;
    void *mgmt;
    uint32_t index;  // slot number, fixed
};


struct rac_operate_queue_s {
    rac_operate_t *head;  // guarded by mutex
    rac_operate_t *tail;  // guarded by mutex
    rac_mutex_t *mutex;
};

// One worker. Sets, event index and posted lists belong to its own thread.
struct rac_base_s {
    int32_t index;
    std::atomic<int32_t> status;          // atomic: read by dispatching threads
    std::atomic<int32_t> cur_conn_count;  // atomic: read by dispatching threads
    int32_t cur_timer_n;                  // guarded by event_timer_mutex
    rac_core_t *core;
    pthread_t tid;
    int32_t read_fd;
    int32_t write_fd;
    rac_connection_t *stub_connection;
    uint32_t connection_n;  // its share of the device slots
    rac_operate_queue_t operate_queue;
    uint32_t event_flags;
    fd_set master_read_fd_set;
    fd_set master_write_fd_set;
    fd_set work_read_fd_set;
    fd_set work_write_fd_set;
    int32_t max_fd;  // -1: unknown, recomputed before the next select
    uint32_t nevents;
    rac_event_t **event_index;
    rac_event_t *posted_accept_events;
    rac_event_t *posted_events;
    rac_mutex_t *event_timer_mutex;
    rac_rbtree_t event_timer_rbtree;         // guarded by event_timer_mutex
    rac_rbtree_node_t event_timer_sentinel;  // guarded by event_timer_mutex
};

// The engine core.
struct rac_core_s {
    uint32_t max_threads_n;
    std::atomic<uint32_t> self_connection_n;  // statistics; atomic: bumped on any thread
    // Round-robin cursors; atomic so that concurrent dispatches stay defined, although two
    // of them may still pick the same worker.
    std::atomic<uint32_t> thread_index_n;
    std::atomic<uint32_t> timer_thread_index_n;
    std::atomic<int32_t> terminate;      // atomic: set by StopProbe, read by the workers
    std::atomic<int32_t> quit;           // atomic: set by StopProbe, read by the workers
    rac_connection_t *free_connections;  // guarded by connection_mutex
    int32_t free_connection_n;           // guarded by connection_mutex
    uint32_t connection_n;
    rac_connection_t *connections;
    rac_event_t *read_events;
    rac_event_t *write_events;
    rac_mutex_t *connection_mutex;
    uint32_t timer_n;
    rac_timer_t *free_timers;  // guarded by timer_mutex
    int32_t free_timer_n;      // guarded by timer_mutex
    rac_timer_t *timers;
    rac_event_t *timer_events;
    rac_mutex_t *timer_mutex;
    uint32_t operates_n;
    rac_mutex_t *operates_mutex;
    rac_operate_t *operates;
    rac_operate_t *operates_free;  // guarded by operates_mutex
    uint32_t operates_free_n;      // guarded by operates_mutex; statistics
    rac_base_t *event_bases;
    std::atomic<int32_t> start;    // written under thread_mutex; atomic: StopProbe reads it
    std::atomic<int32_t> forkone;  // written under thread_mutex before start
    void *dispatch_check;          // hook slots, never set
    void *dispatch_check_para;
    void *dispatch;
    void *dispatch_para;
    int32_t set_profile;  // statistics file writer, never enabled
    rac_timer_t *profile_timer;
    const char *filename;
    int32_t profile_check_interval;
    FILE *profile_file;
    const char *event_model;    // "select"
    rac_mutex_t *thread_mutex;  // guards starting and joining the worker threads
    int32_t joined;             // guarded by thread_mutex: the threads were joined
    // A descriptor (/dev/null) held in reserve, -1 when none: at the descriptor limit a
    // listener gives it up for a moment to take a pending connection off its queue and
    // close it. Atomic: the worker of any listener may take it.
    std::atomic<int32_t> spare_fd;
};

// Engine clock in milliseconds of the monotonic clock (monotonic_msec), wrapping; written by
// rac_time_update. Setting the time of day does not move it. Every timer key is a reading of
// it.
extern std::atomic<rac_msec_t> rac_current_msec;
// Refreshes rac_current_msec unless another thread is doing so. Any thread.
void rac_time_update();
// Test seam: adds offset to every later clock reading (0 restores the plain monotonic
// clock). Any thread.
void rac_time_set_offset(rac_msec_t offset);

// New core with maxthread workers (clamped to 1..128), pools and workers set up; null when
// memory is short; ends the process with status 2 when a worker cannot be set up.
rac_core_t *rac_core_create(int32_t maxthread);
// Waits until every started worker thread has ended (joining them once). Not on a worker.
void rac_core_join(rac_core_t *core);
// Releases every worker's resources, the pools and the core. After rac_core_join.
void rac_core_destroy(rac_core_t *core);

// Takes a free device slot for fd and resets it; null when none is free. Any thread.
rac_connection_t *rac_get_connection(rac_core_t *core, int32_t fd);
// Returns the slot to the free list. Any thread.
void rac_free_connection(rac_core_t *core, rac_connection_t *c);
// Takes a free timer slot and resets it; null when none is free. Any thread.
rac_timer_t *rac_get_timer(rac_core_t *core);
// Returns the slot to the free list. Any thread.
void rac_free_timer(rac_core_t *core, rac_timer_t *t);
// Takes a free command record; null when none is free. Any thread.
rac_operate_t *rac_get_operate(rac_core_t *core);
// Returns the record to the free list. Any thread.
void rac_free_operate(rac_core_t *core, rac_operate_t *op);

// Ends the process with status 2 because a worker cannot be set up. Standard I/O is
// flushed; static destructors are not run, since other workers may already be running.
[[noreturn]] void rac_exit_setup_failure();

// Starts a thread with the system's default attributes and every asynchronous signal
// blocked (they are left to the threads that wait for them); the pthread result.
int32_t rac_create_thread(pthread_t *tid, void *(*fn)(void *), void *arg);

#endif

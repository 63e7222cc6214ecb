/*
 * Checks how commands reach a worker: a worker is chosen, a command record is queued on it, a byte
 * wakes it, and its handler executes what the queue holds. Most tests build a core without
 * starting it and call the handler on the test thread, so the state between two steps can be
 * looked at. Some skip the queue and execute a single record directly. The last test starts a real
 * worker and posts from four threads and from inside a callback, to show that queue and wake-up
 * byte stay in step.
 */
#include "base/eprobe/rac_cmd.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/eprobe/rac_base.h"
#include "base/eprobe/rac_select.h"
#include "tests/support/engine_core.h"
#include "tests/support/netns.h"
#include "tests/support/tcp_pair.h"

namespace {

TEST(OperateQueue, PopsInTheOrderPushed) {
    rac_operate_queue_t q;
    ASSERT_EQ(rac_operate_queue_init(&q), 0);
    rac_operate_t ops[3] = {};
    for (auto &op : ops) {
        rac_operate_queue_push(&q, &op);
    }
    for (auto &op : ops) {
        EXPECT_EQ(rac_operate_queue_pop(&q), &op);
    }
    EXPECT_EQ(rac_operate_queue_pop(&q), nullptr);
    // The pop that empties the queue must clear the tail as well, or the next push would link its
    // record behind one that has already left.
    EXPECT_EQ(q.tail, nullptr);
    rac_operate_queue_push(&q, &ops[1]);  // usable again after running empty
    EXPECT_EQ(rac_operate_queue_pop(&q), &ops[1]);
    rac_operate_queue_destroy(&q);
    EXPECT_EQ(rac_operate_queue_init(nullptr), -1);
    EXPECT_EQ(rac_operate_queue_pop(nullptr), nullptr);
}

// An unstarted core whose workers are driven by the test thread.
class Commands : public ::testing::Test {
  protected:
    void Make(int32_t workers) {
        core_ = MakeCore(workers);
        ASSERT_NE(core_, nullptr);
    }
    // Only the far ends are kept in fds_. The near end belongs to the device slot, and a close
    // command may have closed it already.
    void TearDown() override {
        for (int fd : fds_) {
            close(fd);
        }
    }
    // Wraps one end of a new socket pair in a device slot. No worker is bound yet: dispatch does
    // that, and tests that execute records directly set the base themselves.
    rac_connection_t *Device() {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        fds_.push_back(sv[1]);
        return rac_get_connection(core_.get(), sv[0]);
    }
    // Runs the command handler of worker i as its thread would.
    void Drain(int i) {
        rac_base_t *b = &core_->event_bases[i];
        // The handler takes the read event of the wake-up device, the same one that becomes ready
        // when a byte arrives at read_fd.
        rac_base_cmd_handler(b->stub_connection->read);
    }

    CorePtr core_;
    std::vector<int> fds_;
};

// Choosing alone moves the cursor, nothing has to be dispatched. It starts at 0xFFFFFFFF, so the
// first step wraps to worker 0, and device 7 lands on 7 % 5 = 2.
TEST_F(Commands, TwentyDevicesOverFiveIdleWorkersGoRoundRobin) {
    Make(5);
    for (int i = 0; i < 20; ++i) {
        rac_base_t *b = rac_choose_base(core_.get());
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->index, i % 5) << "device " << i;
    }
}

TEST_F(Commands, BusyOrFullWorkersAreSkipped) {
    Make(5);
    core_->event_bases[1].status = RAC_STATUS_BUSY;
    // A worker is full once its count reaches its share, here 1024 / 5 = 204 devices.
    core_->event_bases[2].cur_conn_count = static_cast<int32_t>(core_->event_bases[2].connection_n);
    core_->event_bases[3].status = RAC_STATUS_WAIT;  // waiting counts as free
    std::vector<int> got;
    for (int i = 0; i < 6; ++i) {
        got.push_back(rac_choose_base(core_.get())->index);
    }
    // The cursor also steps over the workers it skips: 0, then past 1 and 2 to 3, then 4, then
    // round to 0.
    EXPECT_EQ(got, (std::vector<int>{0, 3, 4, 0, 3, 4}));
}

TEST_F(Commands, WhenNoWorkerQualifiesTheNextStepIsTaken) {
    Make(3);
    for (uint32_t i = 0; i < 3; ++i) {
        core_->event_bases[i].status = RAC_STATUS_BUSY;
    }
    // Three steps find nothing, the fourth lands on worker 0; the next choice on worker 1.
    EXPECT_EQ(rac_choose_base(core_.get())->index, 0);
    // This choice tries workers 1, 2 and 0 in vain, and its fourth step comes back to 1. A choice
    // thus still yields a worker when all are busy.
    EXPECT_EQ(rac_choose_base(core_.get())->index, 1);
}

TEST_F(Commands, DispatchBindsTheDeviceQueuesTheCommandAndWakesTheWorker) {
    Make(2);
    rac_connection_t *c = Device();
    ASSERT_EQ(rac_dispatch_connection(core_.get(), c, RAC_OPERATE_ADD_READ), 0);
    rac_base_t *b = &core_->event_bases[0];
    EXPECT_EQ(c->base, b);
    // One dispatch leaves one byte in the worker's socket pair. Without it a worker waiting for
    // events would not notice the queued record.
    EXPECT_EQ(PendingBytes(b->read_fd), 1);
    ASSERT_NE(b->operate_queue.head, nullptr);
    EXPECT_EQ(b->operate_queue.head->data, c);
    EXPECT_EQ(b->operate_queue.head->obj_type, 1);
    EXPECT_EQ(b->operate_queue.head->operate, RAC_OPERATE_ADD_READ);
    Drain(0);
    // Dispatch itself registers nothing. The read event becomes active only when the worker side
    // executes the record.
    EXPECT_TRUE(c->read->active);
    EXPECT_EQ(b->operate_queue.head, nullptr);
    // The executed record went back to the pool, which is whole again at 512. If it did not, the
    // pool would run dry after 512 commands.
    EXPECT_EQ(FreeOperates(core_.get()), 512u);
}

// The range check is made both by dispatch and by posting straight to a worker, so neither way
// lets a bad code into the queue.
TEST_F(Commands, CodesOutsideZeroToNineAreRefused) {
    Make(1);
    rac_connection_t *c = Device();
    for (int32_t code : {-1, 10, 11, 1000}) {
        EXPECT_EQ(rac_dispatch_connection(core_.get(), c, code), -1) << code;
        EXPECT_EQ(rac_base_post_operate(&core_->event_bases[0], c, code), -1) << code;
    }
    // These codes pass the range check but have no action behind them, so a return of 0 means
    // queued, not that something will change.
    for (int32_t code : {0, 5, 6, 9}) {
        EXPECT_EQ(rac_dispatch_connection(core_.get(), c, code), 0) << code;
    }
    Drain(0);  // they do nothing
    EXPECT_FALSE(c->read->active);
    EXPECT_GE(c->fd.load(), 0);
    EXPECT_EQ(rac_dispatch_connection(nullptr, c, 1), -1);
    EXPECT_EQ(rac_dispatch_connection(core_.get(), nullptr, 1), -1);
}

TEST_F(Commands, DispatchFailsWhenNoCommandRecordIsFree) {
    Make(1);
    // Takes all the records and gives none back, so the dispatch below finds the pool empty.
    while (rac_get_operate(core_.get()) != nullptr) {
    }
    rac_connection_t *c = Device();
    EXPECT_EQ(rac_dispatch_connection(core_.get(), c, RAC_OPERATE_ADD_READ), -1);
    // A failed dispatch must leave no trace in the queue, or the worker would meet a command that
    // the caller believes was refused.
    EXPECT_EQ(core_->event_bases[0].operate_queue.head, nullptr);
}

// The callback is a plain function that can capture nothing, so it reports through these globals.
// A test has to reset the count before it relies on it.
int32_t g_accepts = 0;
int32_t g_accept_type = 0;
int32_t CountAccept(void *, void *, int32_t event, int32_t fdtype) {
    // Other events, such as those a close may bring, are left out of the count.
    if (event == IOE_ACCEPT) {
        ++g_accepts;
        g_accept_type = fdtype;
    }
    return 0;
}

// The state expected after one command on a device that starts out registered for reading only.
// That start is why codes without an action expect true and false.
struct ExecCase {
    int32_t code;
    bool read_active;
    bool write_active;
};

class CommandExec : public Commands, public ::testing::WithParamInterface<ExecCase> {};

TEST_P(CommandExec, InterestCodesChangeTheRegistration) {
    const ExecCase e = GetParam();
    Make(1);
    rac_base_t *b = &core_->event_bases[0];
    rac_connection_t *c = Device();
    c->base = b;
    // Registered beforehand so that the delete command has something to remove and the write
    // commands can be seen to leave reading alone.
    rac_select_actions.add(b, c->read, RAC_READ_EVENT, 0);
    // A record on the stack is enough, because execution is called directly and neither the queue
    // nor the pool takes part.
    rac_operate_t op = {};
    op.data = c;
    op.obj_type = 1;
    op.operate = e.code;
    EXPECT_EQ(rac_execute_operate(b, &op), 0);
    EXPECT_EQ(c->read->active != 0, e.read_active);
    EXPECT_EQ(c->write->active != 0, e.write_active);
}

INSTANTIATE_TEST_SUITE_P(Codes, CommandExec,
                         ::testing::Values(ExecCase{RAC_OPERATE_ADD_READ, true, false},
                                           ExecCase{RAC_OPERATE_DEL_READ, false, false},
                                           ExecCase{RAC_OPERATE_ADD_WRITE, true, true},
                                           ExecCase{RAC_OPERATE_DEL_WRITE, true, false},
                                           ExecCase{0, true, false}, ExecCase{9, true, false}));

TEST_F(Commands, AcceptedCountsTheLoadAndCallsBackOnlyWithACallback) {
    Make(1);
    rac_base_t *b = &core_->event_bases[0];
    rac_connection_t *c = Device();
    c->base = b;
    c->fdtype = FDT_LISTEN;
    rac_operate_t op = {};
    op.data = c;
    op.obj_type = 1;
    op.operate = RAC_OPERATE_ACCEPTED;
    g_accepts = 0;
    // Without a callback the device is not counted either, so the load rises only together with
    // the call.
    rac_execute_operate(b, &op);  // no callback yet: nothing
    EXPECT_EQ(g_accepts, 0);
    EXPECT_EQ(b->cur_conn_count.load(), 0);
    c->ioh = CountAccept;
    rac_execute_operate(b, &op);
    EXPECT_EQ(g_accepts, 1);
    EXPECT_EQ(g_accept_type, FDT_LISTEN);
    EXPECT_EQ(b->cur_conn_count.load(), 1);

    op.operate = RAC_OPERATE_CLOSE;
    // Remembered now, because closing sets the slot's descriptor to -1 and the check below needs
    // the old number.
    const int fd = c->fd.load();
    rac_execute_operate(b, &op);
    EXPECT_EQ(b->cur_conn_count.load(), 0);
    EXPECT_EQ(c->fd.load(), -1);
    EXPECT_FALSE(FdOpen(fd));
    // The load drops only while the descriptor is still open. A second decrement would take it to
    // -1 and make the worker look emptier than it is.
    rac_execute_operate(b, &op);  // closed already: the load stays
    EXPECT_EQ(b->cur_conn_count.load(), 0);
}

TEST_F(Commands, ObjectTypesOutsideOneToThreeAreIgnored) {
    Make(1);
    rac_base_t *b = &core_->event_bases[0];
    rac_connection_t *c = Device();
    c->base = b;
    // These are the values just outside the range on both sides, and a negative one. An ignored
    // type still returns 0, so only the untouched event shows that nothing ran.
    for (int32_t type : {0, 4, -1}) {
        rac_operate_t op = {};
        op.data = c;
        op.obj_type = type;
        op.operate = RAC_OPERATE_ADD_READ;
        EXPECT_EQ(rac_execute_operate(b, &op), 0);
        EXPECT_FALSE(c->read->active) << type;
    }
    // Type 3 is the upper end of the range and acts on the device just as type 1 does.
    rac_operate_t op = {};
    op.data = c;
    op.obj_type = 3;
    op.operate = RAC_OPERATE_ADD_READ;
    rac_execute_operate(b, &op);
    EXPECT_TRUE(c->read->active);
}

TEST_F(Commands, AHandlerThatReadsNoByteLeavesTheQueueAlone) {
    Make(1);
    rac_base_t *b = &core_->event_bases[0];
    rac_connection_t *c = Device();
    c->base = b;
    rac_operate_t *op = rac_get_operate(core_.get());
    op->data = c;
    op->obj_type = 1;
    op->operate = RAC_OPERATE_ADD_READ;
    rac_operate_queue_push(&b->operate_queue, op);  // queued without a wake-up byte
    // The handler reads the wake-up bytes first and turns back when there are none. That read must
    // not block, or this call would hang.
    Drain(0);
    EXPECT_EQ(b->operate_queue.head, op);
    EXPECT_FALSE(c->read->active);
    // The byte comes after the push. In that order, a worker woken by it finds the record already
    // in the queue.
    ASSERT_EQ(rac_base_notify(b), 0);
    Drain(0);
    EXPECT_TRUE(c->read->active);
}

TEST_F(Commands, TimersTakeTheirOwnCursorAndAreArmedAtOnce) {
    Make(5);
    rac_choose_base(core_.get());  // the device cursor moves on its own
    rac_choose_base(core_.get());
    // Seven timers over five workers: timers 5 and 6 come round to workers 0 and 1, which is why
    // worker 0 holds two wake-up bytes below.
    for (int i = 0; i < 7; ++i) {
        rac_timer_t *t = rac_get_timer(core_.get());
        ASSERT_EQ(rac_dispatch_timer(core_.get(), t, 1000), 0);
        EXPECT_EQ(t->base->index, i % 5);
        // Already set although no worker has run, so the timer is armed by the dispatching thread
        // and not by a queued command.
        EXPECT_TRUE(t->timer->timer_set);
    }
    EXPECT_GT(rac_event_find_timer(&core_->event_bases[1]), 0);
    EXPECT_EQ(PendingBytes(core_->event_bases[0].read_fd), 2);  // two timers, two wake-ups
    EXPECT_EQ(rac_dispatch_timer(nullptr, nullptr, 1), -1);
}

// Threaded: commands posted from other threads and from inside command execution.
std::atomic<int32_t> g_exec{0};
// Counts the commands posted from inside the callback. It is atomic because the worker writes it
// while the test thread polls it.
std::atomic<int32_t> g_reposts{0};
rac_core_t *g_core = nullptr;

// Runs on the worker in the middle of executing a command and posts another one for the same
// device, so the queue grows while it is being handled. The limit of 200 lets the run come to an
// end.
int32_t Repost(void *, void *vobj, int32_t event, int32_t) {
    if (event != IOE_ACCEPT) {
        return 0;
    }
    g_exec++;
    auto *c = static_cast<rac_connection_t *>(vobj);
    // Pushed while the worker is handling its queue.
    if (g_reposts.load() < 200 && rac_base_post_operate(c->base, c, RAC_OPERATE_ACCEPTED) == 0) {
        g_reposts++;
    }
    return 0;
}

TEST_F(Commands, ACommandPushedWhileTheQueueIsHandledIsNeverLost) {
    Make(1);
    g_exec = 0;
    g_reposts = 0;
    g_core = core_.get();
    rac_base_t *b = &core_->event_bases[0];
    rac_connection_t *c = Device();
    c->base = b;
    c->ioh = Repost;
    ASSERT_EQ(StartProbe(core_.get(), 1), 0);
    std::atomic<int32_t> posted{0};
    std::vector<std::thread> pushers;
    for (int i = 0; i < 4; ++i) {
        pushers.emplace_back([&] {
            for (int k = 0; k < 300; ++k) {
                // The pushers make 4 * 300 = 1200 posts against a pool of 512 records, so a post
                // may fail. Only those that succeed are counted as owed an execution.
                if (rac_base_post_operate(b, c, RAC_OPERATE_ACCEPTED) == 0) {
                    posted++;
                }
                if (k % 50 == 0) {
                    std::this_thread::yield();
                }
            }
        });
    }
    for (auto &t : pushers) {
        t.join();
    }
    // A record left in the queue without a byte to wake the worker would keep the sum from being
    // reached, and the wait would run into its five seconds.
    EXPECT_TRUE(WaitUntil(
        [&] { return g_exec.load() == posted.load() + g_reposts.load() && g_reposts >= 200; },
        std::chrono::milliseconds(5000), std::chrono::milliseconds(1)))
        << "executed " << g_exec.load() << " of " << posted.load() << " + " << g_reposts.load();
    EXPECT_GT(posted.load(), 0);
    StopProbe(core_.get());
    // Compared once more after the stop, which would also show a command that was executed twice.
    EXPECT_EQ(g_exec.load(), posted.load() + g_reposts.load());
}

}  // namespace

/*
 * These tests drive one worker base of an unstarted core by hand, so waits, timers and closes
 * happen in a known order. Handlers record their run by appending a tag to a global string or
 * setting a flag, and each test compares that record with the expected order. The fixture supplies
 * the core, its first base and devices over socket pairs. Cases needing a blocked or looping
 * worker put either the wake-up or the loop on a second thread and join it before the test ends.
 */
#include "base/eprobe/rac_base.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/eprobe/rac_select.h"
#include "tests/support/engine_core.h"
#include "tests/support/netns.h"
#include "tests/support/tcp_pair.h"

namespace {

std::string g_order;  // handlers append their tag; only one thread runs them per test

void TagA(rac_event_t *) {
    g_order += 'A';
}
void TagB(rac_event_t *) {
    g_order += 'B';
}
void TagC(rac_event_t *) {
    g_order += 'C';
}

TEST(PostedList, HandlesLastInFirstOutAndPostsAnEventOnlyOnce) {
    rac_event_t a{}, b{}, c{};
    a.handler = TagA;
    b.handler = TagB;
    c.handler = TagC;
    rac_event_t *list = nullptr;
    rac_post_event(&a, &list);
    rac_post_event(&b, &list);
    rac_post_event(&c, &list);
    rac_post_event(&a, &list);  // already posted: stays where it is
    EXPECT_EQ(list, &c);
    // prev holds the address of whichever pointer leads to the event: the list head for the first
    // one, the predecessor's next field for the others. An event can thus be unlinked without
    // knowing its list, and a null prev marks it as not posted.
    EXPECT_EQ(c.prev, &list);
    EXPECT_EQ(b.prev, &c.next);
    rac_base_t base{};
    g_order.clear();
    rac_event_process_posted(&base, &list);
    EXPECT_EQ(g_order, "CBA");
    EXPECT_EQ(list, nullptr);
    // Processing clears the link, so the same event can be posted again afterwards.
    EXPECT_EQ(a.prev, nullptr);
}

TEST(PostedList, UnlinkingFromTheMiddleKeepsTheRest) {
    rac_event_t a{}, b{}, c{};
    a.handler = TagA;
    c.handler = TagC;
    rac_event_t *list = nullptr;
    rac_post_event(&a, &list);
    rac_post_event(&b, &list);
    rac_post_event(&c, &list);
    // The list is c, b, a here. Removing b must repair both directions: c.next has to reach a, and
    // a.prev has to point at c.next instead of b.next.
    rac_delete_posted_event(&b);
    rac_delete_posted_event(&b);  // not posted any more: nothing
    EXPECT_EQ(b.prev, nullptr);
    EXPECT_EQ(c.next, &a);
    EXPECT_EQ(a.prev, &c.next);
    rac_base_t base{};
    g_order.clear();
    rac_event_process_posted(&base, &list);
    EXPECT_EQ(g_order, "CA");
}

// The worker of an unstarted core, driven by the test thread.
class Worker : public ::testing::Test {
  protected:
    void SetUp() override {
        // The clock offset outlives a test and one handler below changes it, so it is reset both
        // before and after each test.
        rac_time_set_offset(0);
        core_ = MakeCore(1);
        ASSERT_NE(core_, nullptr);
        base_ = &core_->event_bases[0];
    }
    void TearDown() override {
        rac_time_set_offset(0);
        // Only the peer ends are kept here. The other end belongs to its connection, and closing
        // it here too could hit a descriptor number that has since been reused.
        for (int fd : fds_) {
            close(fd);
        }
    }
    // A device on the worker over one end of a socket pair, registered for reading.
    rac_connection_t *ReadDevice(int *peer, rac_event_handler_pt handler) {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        fds_.push_back(sv[1]);
        *peer = sv[1];
        rac_connection_t *c = rac_get_connection(core_.get(), sv[0]);
        c->base = base_;
        c->read->handler = handler;
        EXPECT_EQ(rac_select_actions.add(base_, c->read, RAC_READ_EVENT, 0), 0);
        return c;
    }

    CorePtr core_;
    rac_base_t *base_ = nullptr;
    std::vector<int> fds_;
};

TEST_F(Worker, NotifyWritesOneByteAndAFullPairStillCountsAsWoken) {
    EXPECT_EQ(rac_base_notify(base_), 0);
    EXPECT_EQ(PendingBytes(base_->read_fd), 1);
    int sent = 1;
    // Each round adds two bytes, one by the notify and one by the direct send. The send is what
    // detects a full pair, since notify reports success even then; MSG_DONTWAIT makes it fail
    // instead of block.
    while (sent < 100000 && rac_base_notify(base_) == 0 &&
           send(base_->write_fd, "", 1, MSG_DONTWAIT) == 1) {
        sent += 2;  // fill the pair until the kernel refuses
    }
    EXPECT_LT(sent, 100000);
    // Unread bytes already guarantee that the worker will wake, so a refused write loses nothing.
    EXPECT_EQ(rac_base_notify(base_), 0);
    rac_base_t none{};
    // Zero initialisation would leave descriptor 0, which is a valid number, so the missing pair
    // must be marked explicitly.
    none.write_fd = -1;
    EXPECT_EQ(rac_base_notify(&none), -1);
    EXPECT_EQ(rac_base_notify(nullptr), -1);
}

TEST_F(Worker, AnEmptyTimerTreeWaitsWithoutLimitUntilAWakeUp) {
    ASSERT_EQ(rac_event_find_timer(base_), RAC_TIMER_INFINITE);
    std::atomic<bool> sent{false};
    std::thread waker([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // Set before the notify: in the other order the pass could return and the check could read
        // false.
        sent = true;
        rac_base_notify(base_);
    });
    rac_process_events_and_timers(base_);
    EXPECT_TRUE(sent.load());  // nothing else could have ended the wait
    waker.join();
    EXPECT_EQ(base_->status.load(), RAC_STATUS_BUSY);
}

std::string g_pass;
void PassA(rac_event_t *) {
    g_pass += 'A';
}
void PassTimer(rac_event_t *) {
    g_pass += 'T';
}
// An accept-list handler that moves the engine clock one second on.
void PassB(rac_event_t *) {
    g_pass += 'B';
    // The timer below is armed for 500, so a jump of 1000 makes it due in the middle of the pass.
    rac_time_set_offset(1000);
    rac_time_update();
}

TEST_F(Worker, OnePassRunsTheAcceptListThenDueTimersThenOtherEvents) {
    g_pass.clear();
    int pa = -1, pb = -1;
    rac_connection_t *a = ReadDevice(&pa, PassA);
    rac_connection_t *b = ReadDevice(&pb, PassB);
    // This flag sends b to the accept list, so it runs before a although a was registered first.
    b->read->accept = 1;
    rac_timer_t *t = rac_get_timer(core_.get());
    t->base = base_;
    t->timer->handler = PassTimer;
    ASSERT_EQ(rac_event_add_timer(base_, t->timer, 500), 0);
    ASSERT_EQ(write(pa, "a", 1), 1);
    ASSERT_EQ(write(pb, "b", 1), 1);
    rac_process_events_and_timers(base_);
    // The timer is not due when the pass starts. Only B's clock jump expires it, so T shows that
    // timers are checked after the accept list, and A coming last shows that ordinary events wait
    // for both.
    EXPECT_EQ(g_pass, "BTA");
    (void)a;
}

std::atomic<bool> g_fired{false};
void Fired(rac_event_t *) {
    g_fired = true;
}

TEST_F(Worker, QuitLeavesTheLoopOnlyOnceTheTimerTreeIsEmpty) {
    g_fired = false;
    rac_timer_t *t = rac_get_timer(core_.get());
    t->base = base_;
    t->timer->handler = Fired;
    rac_time_update();
    ASSERT_EQ(rac_event_add_timer(base_, t->timer, 100), 0);
    // Set before the loop starts, so only the armed timer can keep the worker running.
    core_->quit = 1;
    std::atomic<bool> done{false};
    std::atomic<bool> fired_at_end{false};
    std::thread worker([&] {
        rac_base_cycle(base_);
        // Sampled as soon as the loop returns, so a timer firing later could not hide an early
        // exit. done is stored last, which means that whoever sees it also sees this result.
        fired_at_end = g_fired.load();
        done = true;
    });
    rac_base_notify(base_);
    bool ended = WaitUntil([&] { return done.load(); }, std::chrono::milliseconds(5000),
                           std::chrono::milliseconds(1));
    if (!ended) {
        // If quit does not end the loop, terminate does, so the test fails instead of hanging in
        // join.
        core_->terminate = 1;
        rac_base_notify(base_);
    }
    worker.join();
    EXPECT_TRUE(ended);
    EXPECT_TRUE(fired_at_end.load());
}

TEST_F(Worker, TerminateLeavesAfterTheCurrentPassDespiteArmedTimers) {
    rac_timer_t *t = rac_get_timer(core_.get());
    t->base = base_;
    t->timer->handler = Fired;
    // Far longer than the test should take: if terminate waited for the timer tree as quit does,
    // the join would last a minute.
    ASSERT_EQ(rac_event_add_timer(base_, t->timer, 60000), 0);
    core_->terminate = 1;
    rac_base_notify(base_);
    std::thread worker([&] { rac_base_cycle(base_); });
    worker.join();  // returns after one pass: the wake-up byte ends the wait
    EXPECT_GT(rac_event_find_timer(base_), 0);  // still armed
}

rac_connection_t *g_victim = nullptr;
void CloseVictim(rac_event_t *) {
    g_order += 'K';
    rac_close_connection(g_victim);
}
void Victim(rac_event_t *) {
    g_order += 'V';
}

TEST_F(Worker, ADeviceClosedWhileItsEventIsPostedIsNotHandled) {
    g_order.clear();
    int pv = -1, pk = -1;
    g_victim = ReadDevice(&pv, Victim);
    rac_connection_t *killer = ReadDevice(&pk, CloseVictim);  // posted later: handled first
    ASSERT_EQ(write(pv, "v", 1), 1);
    ASSERT_EQ(write(pk, "k", 1), 1);
    // Both sockets are readable, so both events are posted before any handler runs. The close must
    // take the victim's event off the list, or the order would be "KV".
    rac_process_events_and_timers(base_);
    EXPECT_EQ(g_order, "K");
    // The connection can still be read after the close because its slot returns to the core's
    // pool.
    EXPECT_EQ(g_victim->fd.load(), -1);
    EXPECT_EQ(base_->posted_events, nullptr);
    (void)killer;
}

TEST_F(Worker, CloseUnregistersUnpostsDisarmsClosesAndFreesTheSlot) {
    int peer = -1;
    rac_connection_t *c = ReadDevice(&peer, TagA);
    ASSERT_EQ(rac_select_actions.add(base_, c->write, RAC_WRITE_EVENT, 0), 0);
    ASSERT_EQ(rac_event_add_timer(base_, c->read, 1000), 0);
    rac_post_event(c->write, &base_->posted_events);
    // Saved first, because the close overwrites the field with -1 and the checks below need the
    // old number.
    const int fd = c->fd.load();
    const int32_t free_before = FreeDevices(core_.get());
    rac_close_connection(c);
    EXPECT_EQ(c->fd.load(), -1);
    EXPECT_FALSE(FdOpen(fd));
    EXPECT_TRUE(c->read->closed);
    EXPECT_TRUE(c->write->closed);
    EXPECT_FALSE(c->read->active);
    EXPECT_EQ(c->write->index, RAC_INVALID_INDEX);
    EXPECT_FALSE(c->read->timer_set);
    EXPECT_EQ(rac_event_find_timer(base_), RAC_TIMER_INFINITE);
    EXPECT_EQ(base_->posted_events, nullptr);
    // Both of the device's registrations are gone; the one left is the worker's own, for its
    // wake-up descriptor.
    EXPECT_EQ(base_->nevents, 1u);
    EXPECT_FALSE(FD_ISSET(fd, &base_->master_read_fd_set));
    EXPECT_FALSE(FD_ISSET(fd, &base_->master_write_fd_set));
    EXPECT_EQ(FreeDevices(core_.get()), free_before + 1);
    // Returning the slot a second time would raise the free count again, which the next check
    // rules out.
    rac_close_connection(c);  // already closed: nothing
    EXPECT_EQ(FreeDevices(core_.get()), free_before + 1);
    rac_close_connection(nullptr);
}

TEST_F(Worker, ASharedSocketIsClosedWithItsLastRegistration) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, sv), 0);
    fds_.push_back(sv[1]);
    rac_connection_t *regs[3];
    for (auto &r : regs) {
        r = rac_get_connection(core_.get(), sv[0]);
        r->base = base_;
    }
    {
        // The shared links are changed under the connection mutex. They form a ring over the one
        // socket: 0 to 1, 1 to 2, 2 back to 0.
        RacLock lock(core_->connection_mutex);
        for (int i = 0; i < 3; ++i) {
            regs[i]->shared = regs[(i + 1) % 3];
        }
    }
    // Each close takes one registration out of the ring: after this one 0 and 2 remain, then 2
    // alone. Only the last has no partner left, so only its close may close the descriptor.
    rac_close_connection(regs[1]);
    EXPECT_TRUE(FdOpen(sv[0]));
    rac_close_connection(regs[0]);
    EXPECT_TRUE(FdOpen(sv[0]));
    rac_close_connection(regs[2]);
    EXPECT_FALSE(FdOpen(sv[0]));
}

}  // namespace

/*
 * Checks the select back end through its table of actions. An added event is entered both in the
 * worker's event index and in one of two master descriptor sets; a wait then posts the ready
 * events to one of two lists, and a delete undoes the entry. The tests drive the worker of an
 * unstarted core from the test thread, so index, sets and highest descriptor can be compared after
 * each step. The later ones upset the sets on purpose to see the wait repair them.
 */
#include "base/eprobe/rac_select.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "base/eprobe/rac_base.h"
#include "tests/support/engine_core.h"

namespace {

// The worker of an unstarted one-worker core, driven from the test thread, with the
// wake-up device (event 0 of the index) already registered.
class Select : public ::testing::Test {
  protected:
    void SetUp() override {
        core_ = MakeCore(1);
        ASSERT_NE(core_, nullptr);
        base_ = &core_->event_bases[0];
    }
    void TearDown() override {
        // Runs before the members are destroyed, so the core still exists while these descriptors
        // are closed.
        for (int fd : fds_) {
            close(fd);
        }
    }

    // A device over one end of a new socket pair; *peer gets the other end.
    rac_connection_t *Device(int *peer) {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        fds_.push_back(sv[0]);
        fds_.push_back(sv[1]);
        if (peer != nullptr) {
            *peer = sv[1];
        }
        rac_connection_t *c = rac_get_connection(core_.get(), sv[0]);
        // Bound by hand, since no dispatch takes place here.
        c->base = base_;
        return c;
    }

    CorePtr core_;
    rac_base_t *base_ = nullptr;
    std::vector<int> fds_;
    const rac_event_actions_t &a_ = rac_select_actions;
};

TEST_F(Select, AddRegistersOnceAndDelMovesTheLastEntryIntoTheGap) {
    rac_connection_t *c1 = Device(nullptr);
    rac_connection_t *c2 = Device(nullptr);
    rac_connection_t *c3 = Device(nullptr);
    ASSERT_EQ(a_.add(base_, c1->read, RAC_READ_EVENT, 0), 0);
    ASSERT_EQ(a_.add(base_, c2->write, RAC_WRITE_EVENT, 0), 0);
    ASSERT_EQ(a_.add(base_, c3->read, RAC_READ_EVENT, 0), 0);
    EXPECT_EQ(a_.add(base_, c1->read, RAC_READ_EVENT, 0), 0);  // again: left as it is
    // Four entries: the wake-up event at 0, then c1, c2 and c3 at 1 to 3. The repeated add made no
    // fifth.
    EXPECT_EQ(base_->nevents, 4u);
    EXPECT_EQ(c1->read->index, 1u);
    EXPECT_TRUE(c1->read->active);
    EXPECT_TRUE(FD_ISSET(c1->fd.load(), &base_->master_read_fd_set));
    EXPECT_TRUE(FD_ISSET(c2->fd.load(), &base_->master_write_fd_set));
    // Reading and writing have separate sets, and registering for one leaves the other alone.
    EXPECT_FALSE(FD_ISSET(c2->fd.load(), &base_->master_read_fd_set));

    ASSERT_EQ(a_.del(base_, c1->read, RAC_READ_EVENT, 0), 0);
    EXPECT_EQ(base_->nevents, 3u);
    EXPECT_EQ(c1->read->index, RAC_INVALID_INDEX);
    EXPECT_FALSE(c1->read->active);
    EXPECT_FALSE(FD_ISSET(c1->fd.load(), &base_->master_read_fd_set));
    // The index stays without gaps: c3 moves from place 3 to place 1, and its own index must
    // follow, or deleting c3 later would hit the wrong entry.
    EXPECT_EQ(base_->event_index[1], c3->read);
    EXPECT_EQ(c3->read->index, 1u);
    EXPECT_EQ(a_.del(base_, c1->read, RAC_READ_EVENT, 0), 0);  // again: nothing
    EXPECT_EQ(base_->nevents, 3u);
}

// The kind asked for must match the event's own write mark. 7 is neither kind and is refused as
// well.
TEST_F(Select, RefusesAnEventOfTheOtherKind) {
    rac_connection_t *c = Device(nullptr);
    EXPECT_EQ(a_.add(base_, c->write, RAC_READ_EVENT, 0), -1);
    EXPECT_EQ(a_.add(base_, c->read, RAC_WRITE_EVENT, 0), -1);
    EXPECT_EQ(a_.add(base_, c->read, 7, 0), -1);
    EXPECT_EQ(base_->nevents, 1u);
}

TEST_F(Select, RefusesDescriptorsOutsideTheSetWithoutTouchingIt) {
    // The valid range is 0 to FD_SETSIZE - 1. FD_SET with any other number would write outside the
    // set, so the check has to come first.
    for (int32_t fd : {-1, FD_SETSIZE, FD_SETSIZE + 500, 1 << 20}) {
        // A full copy, so that the comparison below catches a change to any bit and not just to
        // the one expected.
        fd_set before = base_->master_read_fd_set;
        rac_connection_t *c = rac_get_connection(core_.get(), fd);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(a_.add(base_, c->read, RAC_READ_EVENT, 0), -1) << fd;
        EXPECT_EQ(c->read->index, RAC_INVALID_INDEX);
        EXPECT_EQ(memcmp(&before, &base_->master_read_fd_set, sizeof(fd_set)), 0);
        rac_free_connection(core_.get(), c);
    }
    EXPECT_EQ(base_->nevents, 1u);
}

TEST_F(Select, RefusesAnEventBeyondTheIndexRoom) {
    // Devices outside the pool, all over one descriptor, to fill the index.
    std::vector<std::unique_ptr<rac_connection_t>> devs;
    // The vector is sized once and never grows, because the worker's index keeps the addresses of
    // its elements.
    std::vector<rac_event_t> evs(RAC_EVENT_INDEX_N);
    int fd = -1;
    Device(&fd);
    // Starts at 1 for the wake-up event, so the loop adds one event fewer than the index has
    // places.
    uint32_t added = base_->nevents;
    for (uint32_t i = 0; added < RAC_EVENT_INDEX_N; ++i, ++added) {
        devs.emplace_back(new rac_connection_t());
        devs.back()->fd = fd;
        evs[i] = rac_event_t{};
        // Must be set by hand on events that do not come from the pool: a plain 0 would name the
        // place of the wake-up event.
        evs[i].index = RAC_INVALID_INDEX;
        evs[i].data = devs.back().get();
        ASSERT_EQ(a_.add(base_, &evs[i], RAC_READ_EVENT, 0), 0);
    }
    // Shares a descriptor that has just been accepted many times, so the lack of room is the only
    // reason left to refuse it.
    rac_event_t extra = {};
    extra.index = RAC_INVALID_INDEX;
    extra.data = devs.back().get();
    EXPECT_EQ(a_.add(base_, &extra, RAC_READ_EVENT, 0), -1);
    EXPECT_EQ(base_->nevents, RAC_EVENT_INDEX_N);
    // The index holds bare pointers to events that end with this test, so they have to be taken
    // out first.
    for (auto &ev : evs) {
        if (ev.index != RAC_INVALID_INDEX) {
            a_.del(base_, &ev, RAC_READ_EVENT, 0);
        }
    }
    EXPECT_EQ(base_->nevents, 1u);
}

TEST_F(Select, MaxFdRisesWhenKnownAndIsRecomputedAfterTheTopGoes) {
    int peer = -1;
    rac_connection_t *low = Device(&peer);
    // The system gives out the lowest free descriptor, so the later device gets the higher number.
    rac_connection_t *high = Device(nullptr);
    ASSERT_EQ(a_.process_events(base_, 0, 0), 0);  // computes max_fd over the wake-up device
    EXPECT_EQ(base_->max_fd, base_->read_fd);
    ASSERT_EQ(a_.add(base_, low->read, RAC_READ_EVENT, 0), 0);
    ASSERT_EQ(a_.add(base_, high->read, RAC_READ_EVENT, 0), 0);
    EXPECT_EQ(base_->max_fd, high->fd.load());
    ASSERT_EQ(a_.del(base_, high->read, RAC_READ_EVENT, 0), 0);
    // -1 stands for not known. Deleting the top entry does not look for the next highest; that
    // search is left to the next wait.
    EXPECT_EQ(base_->max_fd, -1);
    ASSERT_EQ(a_.process_events(base_, 0, 0), 0);
    EXPECT_EQ(base_->max_fd, low->fd.load());
}

TEST_F(Select, PostsReadyEventsToTheListTheirAcceptMarkChooses) {
    int p1 = -1, p2 = -1;
    rac_connection_t *plain = Device(&p1);
    rac_connection_t *first = Device(&p2);
    // Set on a write event, to show that the mark alone picks the list and not the kind of event.
    first->write->accept = 1;
    ASSERT_EQ(a_.add(base_, plain->read, RAC_READ_EVENT, 0), 0);
    ASSERT_EQ(a_.add(base_, first->write, RAC_WRITE_EVENT, 0), 0);
    // Only the reader needs a byte. The other socket has an empty send buffer and is ready for
    // writing at once, so the wait does not use up its 1000 ms.
    ASSERT_EQ(write(p1, "x", 1), 1);
    ASSERT_EQ(a_.process_events(base_, 1000, 0), 0);
    EXPECT_EQ(base_->posted_events, plain->read);
    EXPECT_EQ(base_->posted_accept_events, first->write);
    EXPECT_TRUE(plain->read->ready);
    EXPECT_TRUE(first->write->ready);
    // The back link holds the address of the pointer that leads to the event, here the list head
    // itself, so an event can be unlinked without knowing its list.
    EXPECT_EQ(plain->read->prev, &base_->posted_events);
    // Still ready on the next wait: posted once, not twice.
    ASSERT_EQ(a_.process_events(base_, 0, 0), 0);
    // Posting it a second time would have linked the event to itself.
    EXPECT_EQ(plain->read->next, nullptr);
    // No handler runs in this test, so the posted events are taken off the lists by hand.
    rac_delete_posted_event(plain->read);
    rac_delete_posted_event(first->write);
}

TEST_F(Select, TimedWaitWithNothingReadyReturnsZero) {
    // A wait that runs out is an ordinary result, kept apart from the -1 of a failed one.
    EXPECT_EQ(a_.process_events(base_, 5, RAC_UPDATE_TIME), 0);
    EXPECT_EQ(base_->posted_events, nullptr);
    EXPECT_EQ(base_->posted_accept_events, nullptr);
}

TEST_F(Select, NoRegisteredDescriptorGivesMinusOne) {
    // The wake-up event was the only entry, so the sets are now empty and no descriptor could end
    // a wait.
    rac_select_actions.del(base_, base_->stub_connection->read, RAC_READ_EVENT, 0);
    EXPECT_EQ(a_.process_events(base_, 0, 0), -1);
}

TEST_F(Select, ABadDescriptorIsDroppedFromTheSetsAndTheLoopGoesOn) {
    // This pair is kept out of fds_, because its first end is closed halfway through and must not
    // be closed again in TearDown.
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    rac_connection_t *c = rac_get_connection(core_.get(), sv[0]);
    c->base = base_;
    ASSERT_EQ(a_.add(base_, c->read, RAC_READ_EVENT, 0), 0);
    close(sv[0]);  // behind the engine's back; no other thread opens a descriptor here
    // Select fails as a whole when one descriptor is bad, so this wait reports -1 and uses the
    // occasion to clear the closed one out of the sets.
    EXPECT_EQ(a_.process_events(base_, 0, 0), -1);
    EXPECT_FALSE(FD_ISSET(sv[0], &base_->master_read_fd_set));
    EXPECT_TRUE(FD_ISSET(base_->read_fd, &base_->master_read_fd_set));
    EXPECT_EQ(base_->max_fd, -1);
    // The event was never deleted, yet the next wait works, because only the sets are handed to
    // select.
    EXPECT_EQ(a_.process_events(base_, 0, 0), 0);
    close(sv[1]);
}

TEST_F(Select, ACountThatDiffersFromSelectRepairsTheSets) {
    int peer = -1;
    rac_connection_t *c = Device(&peer);
    ASSERT_EQ(write(peer, "x", 1), 1);
    // In the master set without a registered event: select counts it, the scan does not.
    FD_SET(c->fd.load(), &base_->master_read_fd_set);
    // Raised by hand too: select looks only at descriptors up to the highest one it is told, and
    // would otherwise not count this one.
    base_->max_fd = c->fd.load();
    // Select reports one ready descriptor and the scan over the index finds none. That mismatch
    // starts the repair, but the wait still returns 0.
    ASSERT_EQ(a_.process_events(base_, 0, 0), 0);
    EXPECT_EQ(base_->posted_events, nullptr);
    EXPECT_EQ(base_->max_fd, -1);  // repaired: recomputed before the next wait
    // The repair removes only what is no longer a usable descriptor, so an open socket stays in
    // the set even with no event behind it.
    EXPECT_TRUE(FD_ISSET(c->fd.load(), &base_->master_read_fd_set));  // still a socket
    // With no registered event there is nothing to delete through the table, so the bit is cleared
    // directly.
    FD_CLR(c->fd.load(), &base_->master_read_fd_set);
}

TEST_F(Select, TheOtherSlotsAreEmptyAndInitAndDoneCycle) {
    // These slots do nothing and return 0, which is why a null device is accepted.
    EXPECT_EQ(a_.add_conn(base_, nullptr), 0);
    EXPECT_EQ(a_.del_conn(base_, nullptr, 0), 0);
    EXPECT_EQ(a_.process_changes(base_, 0), 0);
    EXPECT_EQ(a_.enable, a_.add);
    EXPECT_EQ(a_.disable, a_.del);
    // A worker that belongs to no core: init needs only the structure itself and gives it an event
    // index.
    rac_base_t other{};
    ASSERT_EQ(a_.init(&other), 0);
    EXPECT_NE(other.event_index, nullptr);
    EXPECT_EQ(other.max_fd, -1);
    EXPECT_EQ(other.event_flags, 1u);
    a_.done(&other);
    // Cleared after release, so the structure keeps no pointer to memory that is gone.
    EXPECT_EQ(other.event_index, nullptr);
    EXPECT_EQ(a_.init(nullptr), -1);
    EXPECT_EQ(a_.add(nullptr, nullptr, 0, 0), -1);
    EXPECT_EQ(a_.process_events(nullptr, 0, 0), -1);
}

}  // namespace

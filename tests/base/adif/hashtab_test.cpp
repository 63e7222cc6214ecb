/*
 * Checks a hash table that tries one slot in each of five lines and then an overflow chain, while
 * a separate ordered list gives its nodes positions from 0 up. Small tests pick hash functions
 * that force collisions and look straight into the table's fields to see where a node landed.
 * Larger ones apply the same inserts and removals to the table and to OrderModel, then compare
 * positions and the index that points at every thousandth node. The table holds plain pointers to
 * records that the tests own, so a record has to stay at its address while it is stored.
 */
#include "base/adif/hashtab.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace {

struct Rec {
    unsigned long id;
};

// The number itself travels in the pointer and is never dereferenced. Id 0 would become a null
// key, which the table refuses, so ids start at 1 or above.
void *key_of(unsigned long id) {
    return reinterpret_cast<void *>(static_cast<uintptr_t>(id));
}
unsigned long id_of(void *key) {
    return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(key));
}

// The table's comparison contract: stored value first, searched key second, 0 for a match.
int32_t rec_cmp(void *value, void *key) {
    return static_cast<Rec *>(value)->id == id_of(key) ? 0 : 1;
}
unsigned long identity_hash(void *key) {
    return id_of(key);
}
// Keys g * 1000 + j share the hash g, so a test can make keys collide at will.
unsigned long group_hash(void *key) {
    return id_of(key) / 1000;
}

// Frees the table alone; the records are often stack objects. unique_ptr does not call the deleter
// for a null table.
struct TableDeleter {
    void operator()(HASHTAB *t) const { ht_free(t); }
};
using Table = std::unique_ptr<HASHTAB, TableDeleter>;

// The default of 32 is below the minimum, so these tables get maxLine 100. The hash function goes
// in before the first insert, because a later change would send lookups to other slots.
Table make_table(HASH_FUNC fn, unsigned long maxLine = 32) {
    Table t(ht_new(maxLine, rec_cmp));
    if (t) {
        ht_set_hash_func(t.get(), fn);
    }
    return t;
}

unsigned long slot_in_line(const HASHTAB *t, unsigned long h, unsigned long line) {
    return (t->maxLine + h) % t->modTable[line];
}

long chain_length(const HASHTAB *t, unsigned long h) {
    long n = 0;
    for (HashNode *p = t->Overflow_list[slot_in_line(t, h, t->lines)]; p != nullptr; p = p->next) {
        ++n;
    }
    return n;
}

// Requests below 100 are raised to 100. The largest prime found serves the overflow chains and the
// next five serve the lines in falling order. maxSize is the sum of those five: 89 + 83 + 79 + 73
// + 71 = 395.
TEST(HashTab, BuildsTheGeometryFromTheSixLargestPrimes) {
    struct Case {
        unsigned long asked;
        unsigned long maxLine;
        unsigned long moduli[6];  // lines 0 to 4, then the overflow chains
        unsigned long maxSize;
    };
    const Case cases[] = {
        {0, 100, {89, 83, 79, 73, 71, 97}, 395},
        {32, 100, {89, 83, 79, 73, 71, 97}, 395},
        {99, 100, {89, 83, 79, 73, 71, 97}, 395},
        {100, 100, {89, 83, 79, 73, 71, 97}, 395},
        // 6 * 17 + 1 = 103 is prime and above maxLine: it can only be the overflow modulus.
        {102, 102, {101, 97, 89, 83, 79, 103}, 449},
        {1000, 1000, {991, 983, 977, 971, 967, 997}, 4889},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.asked);
        Table t(ht_new(c.asked, rec_cmp));
        ASSERT_TRUE(t);
        EXPECT_EQ(t->maxLine, c.maxLine);
        EXPECT_EQ(t->lines, 5);
        for (int i = 0; i < 6; ++i) {
            EXPECT_EQ(t->modTable[i], c.moduli[i]) << "modulus " << i;
        }
        EXPECT_EQ(t->maxSize, c.maxSize);
        // -1 means that chains may grow without limit.
        EXPECT_EQ(t->listLen, -1);
        EXPECT_EQ(t->hashFunc, defHash);
        EXPECT_EQ(t->hashCmp, rec_cmp);
        EXPECT_EQ(t->indexTableSize, 10000);
        EXPECT_EQ(t->currentSize, 0u);
        EXPECT_EQ(t->maxList, 0u);
        EXPECT_EQ(ht_num(t.get()), 0);
        for (unsigned long i = 0; i < 5; ++i) {
            // The lines lie one after another in a single block, maxLine slots apart, although a
            // line's modulus reaches fewer slots than that.
            EXPECT_EQ(t->ht[i], t->mem + i * t->maxLine);
            for (unsigned long s = 0; s < t->maxLine; ++s) {
                ASSERT_EQ(t->ht[i][s].state, Empty);
            }
        }
    }
}

TEST(HashTab, NullArgumentsAreRefusedWithTheStatedResults) {
    EXPECT_EQ(ht_new(100, nullptr), nullptr);
    Table t = make_table(identity_hash);
    ASSERT_TRUE(t);
    Rec r{5};
    EXPECT_EQ(ht_set(nullptr, key_of(5), &r), -1);
    EXPECT_EQ(ht_set(t.get(), nullptr, &r), -1);
    EXPECT_EQ(ht_set(t.get(), key_of(5), nullptr), -1);
    EXPECT_EQ(ht_num(t.get()), 0);
    EXPECT_EQ(ht_get(nullptr, key_of(5)), nullptr);
    EXPECT_EQ(ht_get(t.get(), nullptr), nullptr);
    EXPECT_EQ(ht_delete(nullptr, key_of(5)), nullptr);
    EXPECT_EQ(ht_delete(t.get(), nullptr), nullptr);
    // -1 for a missing table differs from the 0 of an empty one.
    EXPECT_EQ(ht_num(nullptr), -1);
    EXPECT_EQ(ht_value(nullptr, 0), nullptr);
    ht_set_hash_func(nullptr, identity_hash);
    // A null function is ignored and the one set earlier stays in force.
    ht_set_hash_func(t.get(), nullptr);
    EXPECT_EQ(t->hashFunc, identity_hash);
    ht_free(nullptr);
}

TEST(HashTab, StoresFindsAndRemovesValues) {
    Table t = make_table(identity_hash);
    ASSERT_TRUE(t);
    std::vector<Rec> recs = {{2}, {3}, {4}, {99}, {100000}};
    for (auto &r : recs) {
        EXPECT_EQ(ht_set(t.get(), key_of(r.id), &r), 0);
    }
    EXPECT_EQ(ht_num(t.get()), 5);
    for (auto &r : recs) {
        EXPECT_EQ(ht_get(t.get(), key_of(r.id)), &r);
    }
    EXPECT_EQ(ht_get(t.get(), key_of(5)), nullptr);
    EXPECT_EQ(ht_delete(t.get(), key_of(5)), nullptr);
    EXPECT_EQ(ht_delete(t.get(), key_of(99)), &recs[3]);
    EXPECT_EQ(ht_get(t.get(), key_of(99)), nullptr);
    EXPECT_EQ(ht_delete(t.get(), key_of(99)), nullptr);
    EXPECT_EQ(ht_num(t.get()), 4);
}

// A duplicate gives 1, neither success (0) nor refusal (-1), and leaves the count alone. To
// replace a value, delete the key first.
TEST(HashTab, InsertingAPresentKeyKeepsTheOldValue) {
    Table t = make_table(identity_hash);
    ASSERT_TRUE(t);
    Rec first{7}, second{7};
    EXPECT_EQ(ht_set(t.get(), key_of(7), &first), 0);
    EXPECT_EQ(ht_set(t.get(), key_of(7), &second), 1);
    EXPECT_EQ(ht_get(t.get(), key_of(7)), &first);
    EXPECT_EQ(ht_num(t.get()), 1);
}

TEST(HashTab, DefaultHashIsTheFirstByteTheKeyPointsTo) {
    EXPECT_EQ(defHash(nullptr), 0u);
    // The literal is split because a hex escape takes in every hex digit after it, and a, b and c
    // are hex digits.
    char key[] =
        "\x7f"
        "abc";
    EXPECT_EQ(defHash(key), 0x7fu);
    char other[] = "A";
    EXPECT_EQ(defHash(other), static_cast<unsigned long>('A'));
}

TEST(HashTab, CollidingKeysMoveToLaterLinesAndReuseDeletedSlots) {
    Table t = make_table(group_hash);
    ASSERT_TRUE(t);
    // Hashes 10, 10 + 89 and 10 + 178 share their slot in line 0 (modulus 89) only.
    Rec a{10 * 1000}, b{99 * 1000}, c{188 * 1000};
    const unsigned long slot0 = slot_in_line(t.get(), 10, 0);
    ASSERT_EQ(slot_in_line(t.get(), 99, 0), slot0);
    ASSERT_EQ(slot_in_line(t.get(), 188, 0), slot0);
    ASSERT_EQ(ht_set(t.get(), key_of(a.id), &a), 0);
    ASSERT_EQ(ht_set(t.get(), key_of(b.id), &b), 0);
    EXPECT_EQ(ht_get(t.get(), key_of(a.id)), &a);
    // A successful lookup leaves its place in the table: m is the line and n the slot.
    EXPECT_EQ(t->m, 0u);
    EXPECT_EQ(t->n, slot0);
    EXPECT_EQ(ht_get(t.get(), key_of(b.id)), &b);
    EXPECT_EQ(t->m, 1u);
    EXPECT_EQ(t->n, slot_in_line(t.get(), 99, 1));

    EXPECT_EQ(ht_delete(t.get(), key_of(a.id)), &a);
    EXPECT_EQ(t->ht[0][slot0].state, Deleted);
    EXPECT_EQ(ht_get(t.get(), key_of(a.id)), nullptr);
    // A deleted slot does not end the search.
    EXPECT_EQ(ht_get(t.get(), key_of(b.id)), &b);
    EXPECT_EQ(t->m, 1u);

    ASSERT_EQ(ht_set(t.get(), key_of(c.id), &c), 0);
    EXPECT_EQ(t->ht[0][slot0].state, Active);
    EXPECT_EQ(t->ht[0][slot0].value, &c);
    EXPECT_EQ(t->ht[0][slot0].keycontent, key_of(c.id));
    EXPECT_EQ(t->ht[0][slot0].key, 188u);
    EXPECT_EQ(ht_get(t.get(), key_of(c.id)), &c);
    EXPECT_EQ(t->m, 0u);
    EXPECT_EQ(ht_num(t.get()), 2);
}

// Keys 5000 + j all hash to 5: the first five take one slot in each line, the rest chain.
struct ChainFixture {
    Table t = make_table(group_hash);
    std::vector<Rec> recs;
    ChainFixture() {
        // Eight records with ids 5000 to 5007: five fill the lines and three are left for the
        // chain.
        for (unsigned long j = 0; j < 8; ++j) {
            recs.push_back(Rec{5000 + j});
        }
    }
};

TEST(HashTab, FullCandidateSlotsSpillIntoOneUnlimitedChain) {
    ChainFixture f;
    ASSERT_TRUE(f.t);
    HASHTAB *t = f.t.get();
    for (size_t j = 0; j < f.recs.size(); ++j) {
        ASSERT_EQ(ht_set(t, key_of(f.recs[j].id), &f.recs[j]), 0);
        EXPECT_EQ(ht_get(t, key_of(f.recs[j].id)), &f.recs[j]);
        // m equals 5, one past the last line, when the node was found in the chain.
        EXPECT_EQ(t->m, j < 5 ? j : 5u) << j;
    }
    // maxList counts the nodes in all overflow chains together. It equals this chain's length
    // because no other chain is in use.
    EXPECT_EQ(t->maxList, 3u);
    EXPECT_EQ(chain_length(t, 5), 3);
    EXPECT_EQ(ht_num(t), 8);
}

TEST(HashTab, DeletingAnyChainNodeKeepsTheChainIntact) {
    for (size_t victim : {5u, 6u, 7u}) {  // first, middle and last node of the chain
        SCOPED_TRACE(victim);
        ChainFixture f;
        ASSERT_TRUE(f.t);
        HASHTAB *t = f.t.get();
        for (auto &r : f.recs) {
            ASSERT_EQ(ht_set(t, key_of(r.id), &r), 0);
        }
        // The five line slots stay occupied, so the removal touches the chain alone and the key
        // can only come back there.
        EXPECT_EQ(ht_delete(t, key_of(f.recs[victim].id)), &f.recs[victim]);
        EXPECT_EQ(t->maxList, 2u);
        EXPECT_EQ(chain_length(t, 5), 2);
        EXPECT_EQ(ht_num(t), 7);
        for (size_t j = 0; j < f.recs.size(); ++j) {
            EXPECT_EQ(ht_get(t, key_of(f.recs[j].id)), j == victim ? nullptr : &f.recs[j]) << j;
        }
        // Back in at the end of the chain.
        EXPECT_EQ(ht_set(t, key_of(f.recs[victim].id), &f.recs[victim]), 0);
        EXPECT_EQ(ht_get(t, key_of(f.recs[victim].id)), &f.recs[victim]);
        EXPECT_EQ(chain_length(t, 5), 3);
    }
}

TEST(HashTab, ChainLengthLimitRefusesFurtherKeys) {
    struct Case {
        int32_t listLen;
        int stored;  // of 8 colliding keys
    };
    // A limit of 0 allows no chain nodes and stores 5 keys, 2 stores 5 + 2 = 7, and -1 takes all
    // 8. A refused key gets -1 and must not raise the count.
    for (const Case &c : {Case{0, 5}, Case{2, 7}, Case{-1, 8}}) {
        SCOPED_TRACE(c.listLen);
        ChainFixture f;
        ASSERT_TRUE(f.t);
        HASHTAB *t = f.t.get();
        t->listLen = c.listLen;
        for (size_t j = 0; j < f.recs.size(); ++j) {
            EXPECT_EQ(ht_set(t, key_of(f.recs[j].id), &f.recs[j]),
                      static_cast<int>(j) < c.stored ? 0 : -1)
                << j;
        }
        EXPECT_EQ(ht_num(t), c.stored);
        EXPECT_EQ(t->maxList, static_cast<unsigned long>(c.stored - 5));
        for (int j = 0; j < c.stored; ++j) {
            EXPECT_NE(ht_value(t, j), nullptr);
        }
        EXPECT_EQ(ht_value(t, c.stored), nullptr);
    }
}

std::vector<void *> enumerate(const HASHTAB *t) {
    std::vector<void *> out;
    for (long i = 0; i < ht_num(t); ++i) {
        out.push_back(ht_value(t, i));
    }
    return out;
}

// Positions stay dense without shifting the whole list. Deleting 2 from 1 2 3 4 5 puts the last
// node in its place, giving 1 5 3 4; deleting the head then gives 5 3 4, and deleting the tail 5
// 3.
TEST(HashTab, RemovalMovesTheLastNodeIntoTheGap) {
    Table t = make_table(identity_hash);
    ASSERT_TRUE(t);
    Rec v[5] = {{1}, {2}, {3}, {4}, {5}};
    for (auto &r : v) {
        ASSERT_EQ(ht_set(t.get(), key_of(r.id), &r), 0);
    }
    EXPECT_EQ(ht_delete(t.get(), key_of(2)), &v[1]);
    EXPECT_EQ(ht_value(t.get(), 1), &v[4]);
    EXPECT_EQ(ht_value(t.get(), 4), nullptr);
    EXPECT_EQ(enumerate(t.get()), (std::vector<void *>{&v[0], &v[4], &v[2], &v[3]}));
    // The head and the tail leave without a move.
    EXPECT_EQ(ht_delete(t.get(), key_of(1)), &v[0]);
    EXPECT_EQ(enumerate(t.get()), (std::vector<void *>{&v[4], &v[2], &v[3]}));
    EXPECT_EQ(ht_delete(t.get(), key_of(4)), &v[3]);
    EXPECT_EQ(enumerate(t.get()), (std::vector<void *>{&v[4], &v[2]}));
    EXPECT_EQ(ht_value(t.get(), -1), nullptr);
    EXPECT_EQ(ht_value(t.get(), 2), nullptr);
    EXPECT_EQ(ht_delete(t.get(), key_of(5)), &v[4]);
    EXPECT_EQ(ht_delete(t.get(), key_of(3)), &v[2]);
    // Once the last node is gone, both list ends and the first index entry must be null, or a
    // later call would follow a stale pointer.
    EXPECT_EQ(t->arrayHead, nullptr);
    EXPECT_EQ(t->arrayEnd, nullptr);
    EXPECT_EQ(t->indexTable[0], nullptr);
    EXPECT_EQ(ht_value(t.get(), 0), nullptr);
}

// Mirrors the ordered list: a removal moves the last entry into the gap, except at the
// ends, where the list just closes up.
class OrderModel {
  public:
    void add(Rec *r) { order_.push_back(r); }
    // Returns the current size when the record is absent, a value that no stored record can have
    // as its position.
    size_t position_of(const Rec *r) const {
        for (size_t p = 0; p < order_.size(); ++p) {
            if (order_[p] == r) {
                return p;
            }
        }
        return order_.size();
    }
    void remove_at(size_t p) {
        // The tail test comes first so that a single remaining entry, both head and tail, is
        // simply popped.
        if (p + 1 == order_.size()) {
            order_.pop_back();
        } else if (p == 0) {
            order_.erase(order_.begin());
        } else {
            order_[p] = order_.back();
            order_.pop_back();
        }
    }
    const std::vector<Rec *> &order() const { return order_; }

  private:
    std::vector<Rec *> order_;
};

// Checks the count, the positions around the block boundaries and every index entry.
void expect_positions(const HASHTAB *t, const OrderModel &model) {
    const auto &order = model.order();
    const long size = static_cast<long>(order.size());
    ASSERT_EQ(ht_num(t), size);
    for (long p : {0L, 1L, 998L, 999L, 1000L, 1001L, 1999L, 2000L, 2001L, 2999L, 3000L, size - 2,
                   size - 1, size, size + 1}) {
        if (p < 0) {
            continue;
        }
        void *want = p < size ? order[static_cast<size_t>(p)] : nullptr;
        ASSERT_EQ(ht_value(t, p), want) << "position " << p << " of " << size;
    }
    // Rounds up to whole blocks of 1000: 2000 nodes give 1999 / 1000 + 1 = 2 and 2001 give 3. Size
    // 0 needs its own case, since -1 / 1000 is 0 in C++ and would yield 1.
    const long blocks = size == 0 ? 0 : (size - 1) / 1000 + 1;
    for (long k = 0; k < blocks; ++k) {
        ASSERT_NE(t->indexTable[k], nullptr) << "block " << k;
        ASSERT_EQ(t->indexTable[k]->value, order[static_cast<size_t>(k * 1000)]) << "block " << k;
    }
    ASSERT_EQ(t->indexTable[blocks], nullptr) << "block after the last";
}

void expect_full_enumeration(const HASHTAB *t, const OrderModel &model) {
    std::vector<void *> want(model.order().begin(), model.order().end());
    EXPECT_EQ(enumerate(t), want);
}

struct BigTable {
    Table t = make_table(identity_hash);
    // Each record has its own allocation, so its address survives the vector's growth. Removed
    // records stay here too, which lets a test look up their keys afterwards.
    std::vector<std::unique_ptr<Rec>> recs;
    OrderModel model;

    Rec *insert(unsigned long id) {
        recs.push_back(std::make_unique<Rec>(Rec{id}));
        Rec *r = recs.back().get();
        // EXPECT is used because ASSERT needs a function returning void. The model gets the record
        // at its end, where the table puts new nodes.
        EXPECT_EQ(ht_set(t.get(), key_of(id), r), 0) << id;
        model.add(r);
        return r;
    }
    void remove_position(size_t p) {
        ASSERT_LT(p, model.order().size());
        Rec *r = model.order()[p];
        EXPECT_EQ(ht_delete(t.get(), key_of(r->id)), r);
        model.remove_at(p);
    }
};

TEST(HashTab, PositionsStayDenseAcrossRemovalsAtBlockStarts) {
    BigTable b;
    ASSERT_TRUE(b.t);
    for (unsigned long id = 1; id <= 2600; ++id) {
        b.insert(id);
    }
    // The five lines hold at most 395 nodes, so at least 2600 - 395 = 2205 must be chained.
    EXPECT_GT(b.t->maxList, 2000u);  // most of them live in the overflow chains
    expect_positions(b.t.get(), b.model);
    // Block starts, the head, the tail and their neighbours.
    constexpr size_t kTail = SIZE_MAX;
    for (size_t p : {size_t{1000}, size_t{2000}, size_t{0}, size_t{1000}, kTail, size_t{999},
                     size_t{1999}, size_t{0}, size_t{0}, size_t{1}, kTail, size_t{1001}}) {
        SCOPED_TRACE(p);
        b.remove_position(p == kTail ? b.model.order().size() - 1 : p);
        expect_positions(b.t.get(), b.model);
    }
    // Shrink to 2001 nodes, so the last position starts block 2.
    while (b.model.order().size() > 2001) {
        b.remove_position(b.model.order().size() / 3);
    }
    expect_positions(b.t.get(), b.model);
    ASSERT_NE(b.t->indexTable[2], nullptr);
    // A middle removal empties block 2; a new node starts it again; so do head and tail.
    b.remove_position(5);
    EXPECT_EQ(b.t->indexTable[2], nullptr);
    expect_positions(b.t.get(), b.model);
    Rec *r = b.insert(90001);
    EXPECT_EQ(b.t->indexTable[2]->value, r);
    // Removing the head shifts every node down by one, so all block starts change and the node at
    // 2000 slides into block 1.
    b.remove_position(0);
    EXPECT_EQ(b.t->indexTable[2], nullptr);
    expect_positions(b.t.get(), b.model);
    b.insert(90002);
    // Position 2000 is the tail here, so block 2 disappears without any node moving.
    b.remove_position(2000);
    EXPECT_EQ(b.t->indexTable[2], nullptr);
    expect_positions(b.t.get(), b.model);
    expect_full_enumeration(b.t.get(), b.model);
}

TEST(HashTab, MixedInsertsAndRemovalsKeepEveryValueReachable) {
    BigTable b;
    ASSERT_TRUE(b.t);
    // The fixed seed makes each run repeat the same steps. The shift drops the low bits, which
    // have short cycles in this kind of generator.
    uint32_t seed = 2024;
    auto next = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return seed >> 8;
    };
    // Ids only count upwards, so an insert never meets a duplicate or the null key.
    unsigned long next_id = 1;
    for (int step = 0; step < 6000; ++step) {
        size_t size = b.model.order().size();
        // Grow towards about 2500 nodes, then hover there.
        if (size == 0 || next() % 100 < (size < 2500 ? 70u : 45u)) {
            b.insert(next_id++);
        } else {
            // size is above zero here because an empty table takes the insert branch, so the
            // modulo has a valid divisor.
            b.remove_position(next() % size);
        }
        if (step % 97 == 0) {
            // A failed ASSERT inside the helper leaves only the helper; this wrapper ends the test
            // as well.
            ASSERT_NO_FATAL_FAILURE(expect_positions(b.t.get(), b.model)) << "step " << step;
        }
    }
    expect_positions(b.t.get(), b.model);
    expect_full_enumeration(b.t.get(), b.model);
    for (const Rec *r : b.model.order()) {
        ASSERT_EQ(ht_get(b.t.get(), key_of(r->id)), r);
    }
    size_t stored = b.model.order().size();
    size_t gone = 0;
    // Each record ever inserted is either still in the model or must no longer be found by its
    // key.
    for (const auto &r : b.recs) {
        if (b.model.position_of(r.get()) == stored) {
            ASSERT_EQ(ht_get(b.t.get(), key_of(r->id)), nullptr);
            ++gone;
        }
    }
    EXPECT_EQ(gone + stored, b.recs.size());
}

TEST(HashTab, StringKeysWorkWithTheDefaultHash) {
    struct Named {
        const char *name;
    };
    auto cmp = [](void *value, void *key) -> int32_t {
        return strcmp(static_cast<Named *>(value)->name, static_cast<const char *>(key));
    };
    Table t(ht_new(100, cmp));
    ASSERT_TRUE(t);
    // Many names share a first byte, so they pile up in lines and overflow.
    std::vector<std::string> names;
    for (int i = 0; i < 40; ++i) {
        names.push_back("user" + std::to_string(i));
    }
    std::vector<Named> recs;
    recs.reserve(names.size());
    // The c_str pointers are taken once names is complete; growing it later could move the strings
    // and leave them dangling.
    for (const auto &n : names) {
        recs.push_back(Named{n.c_str()});
    }
    for (size_t i = 0; i < names.size(); ++i) {
        ASSERT_EQ(ht_set(t.get(), const_cast<char *>(names[i].c_str()), &recs[i]), 0);
    }
    // All 40 names begin with the same letter and so share one hash: five sit in the lines and 35
    // in one chain.
    EXPECT_EQ(t->maxList, names.size() - 5);
    for (size_t i = 0; i < names.size(); ++i) {
        // Finding the record through a copy shows that the comparison function decides on the
        // text, not on the key's address.
        std::string copy = names[i];  // a different pointer with the same text
        EXPECT_EQ(ht_get(t.get(), copy.data()), &recs[i]);
    }
}

}  // namespace

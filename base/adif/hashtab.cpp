#include "base/adif/hashtab.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr unsigned long kMinLine = 100;
constexpr uint16_t kLines = 5;
constexpr unsigned long kModuli = kLines + 1;
constexpr unsigned long kBlock = 1000;  // ordered-list positions per index entry
constexpr long kIndexGrowth = 10000;    // index entries added at a time

bool is_prime(unsigned long c) {
    if (c < 2) {
        return false;
    }
    if (c % 2 == 0) {
        return c == 2;
    }
    for (unsigned long d = 3; d <= c / d; d += 2) {
        if (c % d == 0) {
            return false;
        }
    }
    return true;
}

// Fills out[0..5] with the six largest primes p = 6k +- 1, p <= 6 * (maxLine / 6) + 1, in
// descending order. Only out[0] can exceed maxLine (by one); it becomes the number of
// overflow chains, so every line modulus indexes inside a line of maxLine slots.
void find_moduli(unsigned long maxLine, unsigned long out[kModuli]) {
    unsigned long c = 6 * (maxLine / 6) + 1;
    unsigned long found = 0;
    while (found < kModuli && c >= 5) {
        if (is_prime(c)) {
            out[found++] = c;
        }
        c -= (c % 6 == 1) ? 2 : 4;  // 6k + 1 -> 6k - 1 -> 6(k - 1) + 1
    }
}

unsigned long line_slot(const HASHTAB *t, unsigned long h, unsigned long line) {
    return (t->maxLine + h) % t->modTable[line];
}

bool node_matches(const HASHTAB *t, const HashNode *node, unsigned long h, void *key) {
    return node->state == Active && node->key == h && t->hashCmp(node->value, key) == 0;
}

// The node stored for key, searching every line (a non-matching or Deleted slot does not
// end the search) and then the overflow chain; records m and n. For an overflow hit,
// *chain_prev is the node before it in its chain.
HashNode *ht_find(HASHTAB *t, void *key, unsigned long h, HashNode **chain_prev) {
    for (unsigned long i = 0; i < t->lines; ++i) {
        unsigned long slot = line_slot(t, h, i);
        HashNode *node = &t->ht[i][slot];
        if (node_matches(t, node, h, key)) {
            t->m = i;
            t->n = slot;
            return node;
        }
    }
    if (t->listLen == 0) {
        return nullptr;
    }
    unsigned long chain = line_slot(t, h, t->lines);
    HashNode *prev = nullptr;
    for (HashNode *node = t->Overflow_list[chain]; node != nullptr; node = node->next) {
        if (node_matches(t, node, h, key)) {
            t->m = t->lines;
            t->n = chain;
            if (chain_prev != nullptr) {
                *chain_prev = prev;
            }
            return node;
        }
        prev = node;
    }
    return nullptr;
}

// Makes sure the index has an entry for the position the next insert takes.
bool index_reserve(HASHTAB *t) {
    unsigned long pos = t->currentSize;
    if (pos % kBlock != 0 || static_cast<long>(pos / kBlock) < t->indexTableSize) {
        return true;
    }
    long entries = t->indexTableSize + kIndexGrowth;
    auto *grown = static_cast<HashNode **>(
        realloc(t->indexTable, static_cast<size_t>(entries) * sizeof(HashNode *)));
    if (grown == nullptr) {
        return false;
    }
    memset(grown + t->indexTableSize, 0, static_cast<size_t>(kIndexGrowth) * sizeof(HashNode *));
    t->indexTable = grown;
    t->indexTableSize = entries;
    return true;
}

// Appends a node just counted in currentSize to the ordered list.
void order_append(HASHTAB *t, HashNode *node) {
    node->arrayPrev = t->arrayEnd;
    node->arrayNext = nullptr;
    if (t->arrayEnd != nullptr) {
        t->arrayEnd->arrayNext = node;
    } else {
        t->arrayHead = node;
    }
    t->arrayEnd = node;
    unsigned long pos = t->currentSize - 1;
    if (pos % kBlock == 0) {
        t->indexTable[pos / kBlock] = node;
    }
}

// Unlinks the tail of the ordered list and clears the index entry it held, if any.
// Called while currentSize still counts the tail.
HashNode *order_pop_tail(HASHTAB *t) {
    HashNode *tail = t->arrayEnd;
    unsigned long lastpos = t->currentSize - 1;
    t->arrayEnd = tail->arrayPrev;
    if (t->arrayEnd != nullptr) {
        t->arrayEnd->arrayNext = nullptr;
    } else {
        t->arrayHead = nullptr;
    }
    if (lastpos % kBlock == 0) {
        t->indexTable[lastpos / kBlock] = nullptr;
    }
    tail->arrayPrev = nullptr;
    return tail;
}

// Takes a node off the ordered list, keeping positions dense and the index pointing at
// the node of every block start. Called while currentSize still counts the node.
void order_remove(HASHTAB *t, HashNode *x) {
    unsigned long lastblock = (t->currentSize - 1) / kBlock;
    if (x == t->arrayEnd) {
        order_pop_tail(t);
    } else if (x == t->arrayHead) {
        // Unlinking the head moves every later node one position forward, so each block
        // now starts at the node after its old start; the entry of a block whose only
        // node was the old tail becomes null.
        for (unsigned long k = 0; k <= lastblock; ++k) {
            if (t->indexTable[k] != nullptr) {
                t->indexTable[k] = t->indexTable[k]->arrayNext;
            }
        }
        t->arrayHead = x->arrayNext;
        t->arrayHead->arrayPrev = nullptr;
    } else {
        // The tail moves into the gap and takes over its position.
        HashNode *moved = order_pop_tail(t);
        moved->arrayPrev = x->arrayPrev;
        moved->arrayNext = x->arrayNext;  // null when x was just before the tail
        moved->arrayPrev->arrayNext = moved;
        if (moved->arrayNext != nullptr) {
            moved->arrayNext->arrayPrev = moved;
        } else {
            t->arrayEnd = moved;
        }
        for (unsigned long k = 0; k <= lastblock; ++k) {
            if (t->indexTable[k] == x) {
                t->indexTable[k] = moved;
            }
        }
    }
    x->arrayNext = nullptr;
    x->arrayPrev = nullptr;
}

void fill_node(HashNode *node, unsigned long h, void *key, void *value) {
    node->key = h;
    node->keycontent = key;
    node->value = value;
    node->state = Active;
    node->next = nullptr;
}

}  // namespace

HASHTAB *ht_new(unsigned long maxLine, HASH_CMP cmp) {
    if (cmp == nullptr) {
        return nullptr;
    }
    if (maxLine < kMinLine) {
        maxLine = kMinLine;
    }
    if (maxLine > static_cast<size_t>(-1) / (kLines * sizeof(HashNode))) {
        return nullptr;
    }
    auto *t = static_cast<HASHTAB *>(calloc(1, sizeof(HASHTAB)));
    if (t == nullptr) {
        return nullptr;
    }
    t->maxLine = maxLine;
    t->lines = kLines;
    t->listLen = -1;
    t->hashCmp = cmp;
    t->hashFunc = defHash;
    t->modTable = static_cast<unsigned long *>(calloc(kModuli, sizeof(unsigned long)));
    t->mem = static_cast<HashNode *>(calloc(kLines * maxLine, sizeof(HashNode)));
    t->ht = static_cast<HashNode **>(calloc(kLines, sizeof(HashNode *)));
    t->indexTable = static_cast<HashNode **>(calloc(kIndexGrowth, sizeof(HashNode *)));
    if (t->modTable == nullptr || t->mem == nullptr || t->ht == nullptr ||
        t->indexTable == nullptr) {
        ht_free(t);
        return nullptr;
    }
    t->indexTableSize = kIndexGrowth;
    unsigned long primes[kModuli] = {};
    find_moduli(maxLine, primes);
    t->modTable[kLines] = primes[0];
    for (unsigned long i = 0; i < kLines; ++i) {
        t->modTable[i] = primes[i + 1];
        t->maxSize += primes[i + 1];
        t->ht[i] = t->mem + i * maxLine;
    }
    t->Overflow_list = static_cast<HashNode **>(calloc(primes[0], sizeof(HashNode *)));
    if (t->Overflow_list == nullptr) {
        ht_free(t);
        return nullptr;
    }
    return t;
}

void ht_set_hash_func(HASHTAB *table, HASH_FUNC fn) {
    if (table == nullptr || fn == nullptr) {
        return;
    }
    table->hashFunc = fn;
}

int32_t ht_set(HASHTAB *table, void *key, void *value) {
    if (table == nullptr || key == nullptr || value == nullptr) {
        return -1;
    }
    unsigned long h = table->hashFunc(key);
    if (ht_find(table, key, h, nullptr) != nullptr) {
        return 1;
    }
    if (!index_reserve(table)) {
        return -1;
    }
    HashNode *node = nullptr;
    for (unsigned long i = 0; i < table->lines && node == nullptr; ++i) {
        HashNode *slot = &table->ht[i][line_slot(table, h, i)];
        if (slot->state != Active) {
            node = slot;
        }
    }
    if (node == nullptr) {
        if (table->listLen == 0) {
            return -1;
        }
        unsigned long chain = line_slot(table, h, table->lines);
        HashNode **link = &table->Overflow_list[chain];
        long held = 0;
        while (*link != nullptr) {
            link = &(*link)->next;
            ++held;
        }
        if (table->listLen > 0 && held >= table->listLen) {
            return -1;
        }
        node = static_cast<HashNode *>(calloc(1, sizeof(HashNode)));
        if (node == nullptr) {
            return -1;
        }
        *link = node;
        table->maxList++;
    }
    fill_node(node, h, key, value);
    table->currentSize++;
    order_append(table, node);
    return 0;
}

void *ht_get(HASHTAB *table, void *key) {
    if (table == nullptr || key == nullptr) {
        return nullptr;
    }
    HashNode *node = ht_find(table, key, table->hashFunc(key), nullptr);
    return node != nullptr ? node->value : nullptr;
}

void *ht_delete(HASHTAB *table, void *key) {
    if (table == nullptr || key == nullptr) {
        return nullptr;
    }
    HashNode *prev = nullptr;
    HashNode *node = ht_find(table, key, table->hashFunc(key), &prev);
    if (node == nullptr) {
        return nullptr;
    }
    void *value = node->value;
    order_remove(table, node);
    if (table->m < table->lines) {
        node->state = Deleted;  // the slot keeps its value; only the state frees it
    } else {
        if (prev != nullptr) {
            prev->next = node->next;
        } else {
            table->Overflow_list[table->n] = node->next;
        }
        free(node);
        table->maxList--;
    }
    table->currentSize--;
    return value;
}

long ht_num(const HASHTAB *table) {
    if (table == nullptr) {
        return -1;
    }
    return static_cast<long>(table->currentSize);
}

void *ht_value(const HASHTAB *table, long i) {
    if (table == nullptr || i < 0 || static_cast<unsigned long>(i) >= table->currentSize) {
        return nullptr;
    }
    auto pos = static_cast<unsigned long>(i);
    const HashNode *node = table->indexTable[pos / kBlock];
    for (unsigned long step = pos % kBlock; step > 0 && node != nullptr; --step) {
        node = node->arrayNext;
    }
    return node != nullptr ? node->value : nullptr;
}

void ht_free(HASHTAB *table) {
    if (table == nullptr) {
        return;
    }
    if (table->Overflow_list != nullptr) {
        for (unsigned long c = 0; c < table->modTable[table->lines]; ++c) {
            HashNode *node = table->Overflow_list[c];
            while (node != nullptr) {
                HashNode *next = node->next;
                free(node);
                node = next;
            }
        }
    }
    free(table->Overflow_list);
    free(table->mem);
    free(table->ht);
    free(table->modTable);
    free(table->indexTable);
    free(table);
}

unsigned long defHash(void *key) {
    if (key == nullptr) {
        return 0;
    }
    return *static_cast<const unsigned char *>(key);
}

// A fixed-capacity hash table of opaque values keyed by a pointer-sized key: open
// addressing over five prime-sized lines, then chained overflow. Every stored node is also
// on an ordered list with a sparse index, so the contents can be enumerated by position
// (0 to count - 1) while inserting and removing. The table never locks: its owner
// serialises every call. Values are owned by the caller.
#ifndef QUELM_BASE_ADIF_HASHTAB_H
#define QUELM_BASE_ADIF_HASHTAB_H

#include <cstdint>

enum KindOfNode { Empty = 0, Active = 1, Deleted = 2 };

// (stored value, key) -> 0 when the value belongs to the key.
using HASH_CMP = int32_t (*)(void *value, void *key);
// key -> hash.
using HASH_FUNC = unsigned long (*)(void *key);

struct HashNode {
    unsigned long key;  // the hash of the key
    void *keycontent;   // the key as the caller passed it
    void *value;
    KindOfNode state;  // overflow nodes are always Active
    struct HashNode *next;
    struct HashNode *arrayNext;
    struct HashNode *arrayPrev;
};

struct HashTable {
    unsigned long currentSize;  // nodes stored, in lines and overflow
    unsigned long maxSize;      // usable slots of all lines
    unsigned long maxLine;      // slots allocated per line, also added to every hash
    uint16_t lines;             // always 5
    HashNode **ht;              // line i, maxLine nodes each
    unsigned long *modTable;    // lines + 1 moduli: one per line, then the overflow chains
    unsigned long m, n;         // line (lines: overflow) and slot of the last lookup hit
    HashNode *mem;              // the block holding all lines
    HashNode **Overflow_list;   // chain heads, as many as the overflow modulus
    unsigned long maxList;      // nodes in the overflow area
    int32_t listLen;            // chain length limit: -1 none, 0 no overflow, n > 0
    HASH_CMP hashCmp;
    HASH_FUNC hashFunc;
    HashNode *arrayHead, *arrayEnd;  // ends of the ordered list
    HashNode **indexTable;           // entry k: node at position 1000 * k
    long indexTableSize;
};
using HASHTAB = struct HashTable;

// New table with at least 100 slots per line; null when cmp is null or memory is short.
HASHTAB *ht_new(unsigned long maxLine, HASH_CMP cmp);
// Replaces the hash function; a null table or fn is ignored.
void ht_set_hash_func(HASHTAB *table, HASH_FUNC fn);
// Inserts value under key: 0; 1 when the key is present (the old value stays); -1 for a
// null argument or when there is no room.
int32_t ht_set(HASHTAB *table, void *key, void *value);
// The value stored under key, or null.
void *ht_get(HASHTAB *table, void *key);
// Removes key and returns its value, or null when absent.
void *ht_delete(HASHTAB *table, void *key);
// Number of stored values; -1 for a null table.
long ht_num(const HASHTAB *table);
// The value at position i of the ordered list, or null when i is out of range.
void *ht_value(const HASHTAB *table, long i);
// Frees the table; the stored values are untouched. Null is ignored.
void ht_free(HASHTAB *table);
// Default hash: the first byte the key points to, 0 for a null key.
unsigned long defHash(void *key);

#endif

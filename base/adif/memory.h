// Tracked allocation: every module allocates through these calls with its source path
// and line. A block from kalloc_dbg, kzalloc_dbg or krealloc_dbg is released only with
// kfree_dbg. All functions may be called from any thread.
#ifndef QUELM_BASE_ADIF_MEMORY_H
#define QUELM_BASE_ADIF_MEMORY_H

#include <cstddef>
#include <cstdint>

// Block of size bytes, contents undefined; null when size < 1 or memory is short.
void *kalloc_dbg(int64_t size, const char *file, int line);
// As kalloc_dbg, zero-filled.
void *kzalloc_dbg(int64_t size, const char *file, int line);
// Resized block, with the system allocator's reallocation rules.
void *krealloc_dbg(void *block, int64_t size, const char *file, int line);
// Frees the block; null is ignored.
void kfree_dbg(void *block, const char *file, int line);

#endif

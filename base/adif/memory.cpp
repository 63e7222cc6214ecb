#include "base/adif/memory.h"

#include <cstdlib>

// The source path and line are part of the interface so a tracking allocator can be
// dropped in; this build records nothing about them.

void *kalloc_dbg(int64_t size, const char *file, int line) {
    (void)file;
    (void)line;
    if (size < 1) {
        return nullptr;
    }
    return malloc(static_cast<size_t>(size));
}

void *kzalloc_dbg(int64_t size, const char *file, int line) {
    (void)file;
    (void)line;
    if (size < 1) {
        return nullptr;
    }
    return calloc(1, static_cast<size_t>(size));
}

void *krealloc_dbg(void *block, int64_t size, const char *file, int line) {
    (void)file;
    (void)line;
    if (size < 0) {
        return nullptr;
    }
    return realloc(block, static_cast<size_t>(size));
}

void kfree_dbg(void *block, const char *file, int line) {
    (void)file;
    (void)line;
    free(block);
}

// File size, attributes and reads. All functions may be called from any thread.
#ifndef QUELM_BASE_ADIF_FILEPATH_H
#define QUELM_BASE_ADIF_FILEPATH_H

#include <cstdint>
#include <cstdio>
#include <ctime>

// Size in bytes of the named file; -1 for a null name or a file that cannot be examined.
int64_t file_size(const char *file);

// Stores the inode number, size and access, modification and change times into those
// targets that are not null. 0; -1 for a null name or a file that cannot be examined.
int32_t file_attr(const char *file, uint64_t *inode, int64_t *size, time_t *atime, time_t *mtime,
                  time_t *ctime);

// Reads up to n bytes from the open file into buf; the count read, -1 for a null argument
// or n < 1.
int64_t file_read(FILE *fp, void *buf, int64_t n);

#endif

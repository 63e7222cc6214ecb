/*
 * Wraps stat and fread with argument checks, answering -1 for rejected arguments and failed stat
 * calls, and keeps no state between calls.
 */
#include "base/adif/filepath.h"

#include <sys/stat.h>

int64_t file_size(const char *file) {
    if (file == nullptr) {
        return -1;
    }
    struct stat st = {};
    if (stat(file, &st) != 0) {
        return -1;
    }
    return static_cast<int64_t>(st.st_size);
}

int32_t file_attr(const char *file, uint64_t *inode, int64_t *size, time_t *atime, time_t *mtime,
                  time_t *ctime) {
    if (file == nullptr) {
        return -1;
    }
    // The targets are written after stat has succeeded, so a result of -1 leaves them untouched.
    struct stat st = {};
    if (stat(file, &st) != 0) {
        return -1;
    }
    if (inode != nullptr) {
        *inode = static_cast<uint64_t>(st.st_ino);
    }
    if (size != nullptr) {
        *size = static_cast<int64_t>(st.st_size);
    }
    if (atime != nullptr) {
        *atime = st.st_atime;
    }
    if (mtime != nullptr) {
        *mtime = st.st_mtime;
    }
    if (ctime != nullptr) {
        *ctime = st.st_ctime;
    }
    return 0;
}

int64_t file_read(FILE *fp, void *buf, int64_t n) {
    if (fp == nullptr || buf == nullptr || n < 1) {
        return -1;
    }
    // An item size of 1 makes the result a byte count. A short count can mean end of file or a
    // read error; feof and ferror on fp tell them apart.
    return static_cast<int64_t>(fread(buf, 1, static_cast<size_t>(n), fp));
}

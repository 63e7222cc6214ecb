// Pieces shared by the fuzz targets: a check that reports and aborts (libFuzzer then keeps
// the input as a crash artifact), a reader that takes values from the front of the fuzzer's
// bytes, an in-memory file for the readers that take a file name, and the lines of a file
// as fgets reads them.
#ifndef QUELM_FUZZ_FUZZ_UTIL_H
#define QUELM_FUZZ_FUZZ_UTIL_H

#include <sanitizer/common_interface_defs.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// The message goes through the sanitizer's report channel, which stays open when libFuzzer
// closes the target's stderr (-close_fd_mask=2) to silence the code under test.
[[noreturn]] inline void fuzz_fail(const char *file, int line, const char *what) {
    char msg[512];
    snprintf(msg, sizeof msg, "fuzz check failed: %s:%d: %s", file, line, what);
    __sanitizer_report_error_summary(msg);
    abort();
}

#define FUZZ_CHECK(cond) ((cond) ? (void)0 : fuzz_fail(__FILE__, __LINE__, #cond))

// Takes values from the front of the input in order; past its end every value is 0 and
// every run empty, so any input is a complete program.
class ByteSource {
  public:
    ByteSource(const uint8_t *data, size_t size) : data_(data), size_(size) {}

    bool empty() const { return pos_ >= size_; }
    size_t left() const { return size_ - pos_; }

    uint8_t u8() { return pos_ < size_ ? data_[pos_++] : 0; }
    uint16_t u16() {
        uint16_t hi = u8();
        return static_cast<uint16_t>(hi << 8 | u8());
    }
    uint32_t u32() {
        uint32_t hi = u16();
        return hi << 16 | u16();
    }

    // Up to n bytes (fewer at the end of the input); the pointer stays valid with the input.
    const uint8_t *take(size_t n, size_t *got) {
        *got = n < left() ? n : left();
        const uint8_t *p = data_ + pos_;
        pos_ += *got;
        return p;
    }
    // A run whose length is the next byte.
    std::string str8() {
        size_t n = 0;
        const uint8_t *p = take(u8(), &n);
        return std::string(reinterpret_cast<const char *>(p), n);
    }
    // A run whose length is the next two bytes.
    std::string str16() {
        size_t n = 0;
        const uint8_t *p = take(u16(), &n);
        return std::string(reinterpret_cast<const char *>(p), n);
    }
    // Everything not read yet.
    std::string rest() {
        size_t n = 0;
        const uint8_t *p = take(left(), &n);
        return std::string(reinterpret_cast<const char *>(p), n);
    }

  private:
    const uint8_t *data_;
    size_t size_;
    size_t pos_ = 0;
};

// An anonymous in-memory file reachable by name ("/proc/self/fd/N"): the readers under test
// open it themselves, and nothing is left on disk.
class MemFile {
  public:
    explicit MemFile(const char *name) {
        fd_ = memfd_create(name, 0);
        if (fd_ < 0) {
            perror("memfd_create");
            abort();
        }
        snprintf(path_, sizeof path_, "/proc/self/fd/%d", fd_);
    }
    MemFile(const MemFile &) = delete;
    MemFile &operator=(const MemFile &) = delete;
    ~MemFile() { close(fd_); }

    const char *path() const { return path_; }

    // Replaces the whole content.
    void write(const void *data, size_t n) {
        if (ftruncate(fd_, 0) != 0) {
            abort();
        }
        const auto *p = static_cast<const uint8_t *>(data);
        size_t done = 0;
        while (done < n) {
            ssize_t w = pwrite(fd_, p + done, n - done, static_cast<off_t>(done));
            if (w <= 0) {
                abort();
            }
            done += static_cast<size_t>(w);
        }
    }

    // The whole content.
    std::string read() const {
        std::string out;
        char buf[4096];
        off_t at = 0;
        for (;;) {
            ssize_t r = pread(fd_, buf, sizeof buf, at);
            if (r <= 0) {
                break;
            }
            out.append(buf, static_cast<size_t>(r));
            at += r;
        }
        return out;
    }

  private:
    int fd_ = -1;
    char path_[32] = {};
};

// The lines of a file as fgets reads them with a buffer of max_chars + 1 bytes: each piece
// ends after a line feed or after max_chars characters, and counts only up to its first NUL
// byte, as the reader then sees a C string.
inline std::vector<std::string> fgets_lines(const std::string &file, size_t max_chars) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < file.size()) {
        size_t end = at;
        while (end < file.size() && end - at < max_chars) {
            if (file[end++] == '\n') {
                break;
            }
        }
        std::string piece = file.substr(at, end - at);
        lines.push_back(piece.substr(0, piece.find('\0')));
        at = end;
    }
    return lines;
}

#endif

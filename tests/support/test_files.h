// Test helpers: capture what a call writes to a file descriptor (standard output or
// standard error), and a private temporary directory per test.
#ifndef QUELM_TESTS_SUPPORT_TEST_FILES_H
#define QUELM_TESTS_SUPPORT_TEST_FILES_H

#include <string>

// Defined when the build runs under AddressSanitizer or ThreadSanitizer, whose allocators
// keep what is freed for a while: resident and allocated memory grow there without a leak.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QUELM_SANITIZED_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QUELM_SANITIZED_HEAP 1
#endif
#endif

// Redirects fd into a temporary file from construction until Finish (or destruction).
class FdCapture {
  public:
    explicit FdCapture(int fd);
    ~FdCapture();
    FdCapture(const FdCapture &) = delete;
    FdCapture &operator=(const FdCapture &) = delete;

    // Restores fd and returns every byte written to it meanwhile.
    std::string Finish();

  private:
    int fd_;
    int saved_ = -1;
    int sink_ = -1;
};

// A fresh directory named after the running test, removed with everything in it at the end.
class TestTempDir {
  public:
    TestTempDir();
    ~TestTempDir();
    TestTempDir(const TestTempDir &) = delete;
    TestTempDir &operator=(const TestTempDir &) = delete;

    const std::string &path() const { return path_; }
    // Full path of name inside the directory.
    std::string File(const std::string &name) const;
    // Writes content (any bytes) to name and returns its full path.
    std::string Write(const std::string &name, const std::string &content) const;
    // The whole content of the file at full path, empty when it cannot be read.
    static std::string Read(const std::string &full_path);

  private:
    std::string path_;
};

#endif

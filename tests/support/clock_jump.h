// Moves the time of day of a process that runs with the clock shim preloaded (a library
// built beside the tests, see clock_shim.c), as if the box's clock had been set while the
// process runs; its monotonic clock goes on untouched. The offset lives in a file that the
// shim re-reads every 10 ms. One thread at a time.
#ifndef QUELM_TESTS_SUPPORT_CLOCK_JUMP_H
#define QUELM_TESTS_SUPPORT_CLOCK_JUMP_H

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/test_files.h"

class ClockJump {
  public:
    ClockJump();  // the offset file, holding 0
    ClockJump(const ClockJump &) = delete;
    ClockJump &operator=(const ClockJump &) = delete;

    // Moves the shifted clocks to the real time of day plus seconds (negative: set back);
    // false when the file cannot be replaced. Each process sees it within 10 ms.
    bool Set(int64_t seconds);
    int64_t offset() const { return offset_; }

    // The NAME=value entries that make a process start with the shim and this file.
    std::vector<std::string> Env() const;
    // The same, set in (or taken out of) this process's own environment, so that a program
    // it starts next, such as a death test's child, inherits them. Not while other threads
    // of the process may read the environment.
    void Export() const;
    static void Unexport();

    const std::string &file() const { return file_; }

  private:
    TestTempDir dir_;
    std::string file_;
    int64_t offset_ = 0;
};

// The preloaded library built beside the tests.
std::string ClockShimPath();

// Turns the daemon installed at exe (a quelmauthd.dbg with its quelmauth.conf beside it)
// into one that starts with env added to its environment: the binary and its configuration
// move into the folder "real" beside exe, and exe becomes a script that execs the binary
// with env, so the daemon keeps exe's process id. False with the reason in *why.
bool WrapDaemonEnv(const std::string &exe, const std::vector<std::string> &env, std::string *why);

#endif

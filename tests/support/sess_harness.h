// Test helpers for the authentication session inside the test process: a management
// context with a running engine and a session built on it, talking to real loopback
// servers; and a tap on standard output, where the application log goes, so tests can wait
// for a log line.
#ifndef QUELM_TESTS_SUPPORT_SESS_HARNESS_H
#define QUELM_TESTS_SUPPORT_SESS_HARNESS_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "daemon/auth/auth_mgmt.h"
#include "daemon/auth/auth_sess.h"
#include "daemon/auth/auth_stat.h"

// Copies every byte written to standard output into a buffer (and on to the real standard
// output) from construction to destruction. Thread-safe.
class StdoutTap {
  public:
    StdoutTap();
    ~StdoutTap();
    StdoutTap(const StdoutTap &) = delete;
    StdoutTap &operator=(const StdoutTap &) = delete;

    std::string Text() const;
    // Number of lines holding text.
    int Count(const std::string &text) const;
    bool Contains(const std::string &text) const { return Count(text) > 0; }
    // Waits until n lines hold text.
    bool WaitFor(const std::string &text, std::chrono::milliseconds timeout, int n = 1) const;
    // The first line holding text, "" when none does.
    std::string Line(const std::string &text) const;

  private:
    void Run();
    int saved_ = -1;
    int pipe_[2] = {-1, -1};
    std::thread thread_;
    mutable std::mutex mu_;
    std::string text_;  // guarded by mu_
};

// A loopback TCP listener whose accept queue is full, so that connections to it never
// complete (their SYNs are dropped) until Release takes the connection filling the queue;
// the next SYN retransmission of a waiting client then completes.
class StuckListener {
  public:
    StuckListener();
    ~StuckListener();
    StuckListener(const StuckListener &) = delete;
    StuckListener &operator=(const StuckListener &) = delete;

    bool ok() const { return ok_; }
    uint16_t port() const { return port_; }
    void Release();

  private:
    int fd_ = -1;
    int filler_ = -1;
    int accepted_ = -1;
    uint16_t port_ = 0;
    bool ok_ = false;
};

struct SessEntry {
    std::string name = "127.0.0.1";
    uint16_t tcp_port = 0;
};

struct SessOptions {
    std::vector<SessEntry> entries;  // the entry nodes
    uint32_t alive_tcp = 1;
    bool with_stat = true;  // a play statistics record built here (no socket)
    uint64_t uid = 0;       // preset user and session ids
    uint64_t sid = 0;
};

// A context with identity fields filled in, a 5-worker engine and the session, in the
// order the daemon builds them. Stop (also run by the destructor) tears it down in the
// daemon's order: clean tag, session, engine.
class SessHarness {
  public:
    SessHarness() = default;
    ~SessHarness();
    SessHarness(const SessHarness &) = delete;
    SessHarness &operator=(const SessHarness &) = delete;

    bool Start(const SessOptions &options);
    void Stop();

    AuthMgmt *mgmt() const { return mgmt_; }
    AuthSess *sess() const { return sess_; }
    AuthStat *stat() const { return stat_; }
    // Waits until the session is in state.
    bool WaitState(int32_t state, std::chrono::milliseconds timeout) const;
    // uid and sid read under the session's lock.
    uint64_t Uid() const;
    uint64_t Sid() const;

  private:
    AuthMgmt *mgmt_ = nullptr;
    AuthSess *sess_ = nullptr;
    AuthStat *stat_ = nullptr;
};

#endif

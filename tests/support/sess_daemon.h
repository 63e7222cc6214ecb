// Full-daemon fixture for the authentication session: a namespace host with the operator
// stand-in (quelm-opsim) and the real daemon, and waits on what both print.
#ifndef QUELM_TESTS_SUPPORT_SESS_DAEMON_H
#define QUELM_TESTS_SUPPORT_SESS_DAEMON_H

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/daemon_host.h"
#include "tests/support/netns.h"

class SessDaemonTest : public NetnsTest {
  protected:
    void TearDown() override;

    // Starts a stand-in with args (one per stand-in, numbered from 0) and waits until it is
    // ready; false with the reason as a test failure.
    bool StartOpsim(const std::vector<std::string> &args);
    // Installs the daemon with conf as its quelmauth.conf and starts it.
    bool StartDaemon(const std::string &conf);
    // Makes packets to address leave through eth0, where nothing answers: its neighbour
    // entry is fixed, so connections to it stay pending instead of failing after the
    // address resolution gives up.
    bool Blackhole(const std::string &address);
    // Runs a shell command in the namespace; false when it fails.
    bool Sh(const std::string &script);

    // Lines of the stand-in n (or of the daemon) holding every part.
    int OpsimCount(const std::vector<std::string> &parts, size_t n = 0) const;
    bool WaitOpsim(const std::vector<std::string> &parts, std::chrono::milliseconds timeout,
                   int count = 1, size_t n = 0) const;
    int OutCount(const std::string &text) const;
    bool WaitOut(const std::string &text, std::chrono::milliseconds timeout, int count = 1) const;
    // Seconds between the first daemon lines holding a and b (their log time stamps), -1
    // when one is missing.
    int SecondsBetween(const std::string &a, const std::string &b, int nth_b = 1) const;
    // Everything printed so far, for failure messages.
    std::string Dump() const;

    std::unique_ptr<DaemonHost> daemon_;
    std::vector<std::string> opsim_out_;
};

// The stand-in built beside the tests.
std::string SessOpsimPath();

#endif

// Full-daemon fixture for the authentication session: a namespace host with the operator
// stand-in (quelm-opsim) and the real daemon, and waits on what both print.
#ifndef QUELM_TESTS_SUPPORT_SESS_DAEMON_H
#define QUELM_TESTS_SUPPORT_SESS_DAEMON_H

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/daemon_host.h"
#include "tests/support/local_ports.h"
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

    // Every line the stand-in n printed so far.
    std::vector<std::string> OpsimLines(size_t n = 0) const;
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

    // Sends request to the daemon's local service port from a client inside the namespace,
    // again every 500 ms until an answer comes (the port is away for a moment while the
    // watchdog has the daemon rebuilt); false when none came within timeout.
    bool AskServicePort(const std::string &request, LocalReply *reply,
                        std::chrono::milliseconds timeout);

    // The service port's answer to a request of command with sequence (a failure when none
    // came within 5 s, or when it is not the answer to that request).
    LocalReply AskServiceCommand(uint32_t command, uint32_t sequence);
    // A failure unless the service port answers module information (status 0) within 5 s:
    // the local ports serve whatever the session goes through.
    void ExpectServicePortServes();
    // A failure unless the service port gives the user information of the logged-in uid.
    void ExpectUserInfo(uint64_t uid);
    // Answers with status 0 the stand-in n sent that the box can read, of the answer named
    // name (" LOGIN_RESP "): on time, late or with another sequence id, but not broken by
    // a garbage, badbody, short, biglen or edges fault.
    int WholeAnswers(const std::string &name, size_t n = 0) const;
    // Open descriptors and resident memory (kB) of the daemon's process, read on the host;
    // -1 when it cannot be found.
    int DaemonFds() const;
    long DaemonRssKb() const;

    // Records and prints how long the daemon took to get over a fault (READY again, or the
    // next step of the way there).
    void ReportRecovery(const std::string &what, double seconds, int bound_s);

    std::unique_ptr<DaemonHost> daemon_;
    std::vector<std::string> opsim_out_;
    std::unique_ptr<UdpClient> port_client_;
};

// The stand-in built beside the tests.
std::string SessOpsimPath();

#endif

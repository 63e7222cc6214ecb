// Full-daemon test host: a private network, PID and mount namespace with lo up and an
// Ethernet-class eth0 (a tap device with a known MAC and a documentation address), in which a
// test starts the daemon and its peers. Hosts run side by side without sharing a port, and
// everything in a namespace ends with it. Needs root (or unprivileged user namespaces, then
// it maps the user to root); NetnsSkipReason says when it cannot work here.
//
// The namespace's first process is this test binary itself, started again by unshare in a
// role chosen by an environment variable; it starts the processes the test asks for, reaps
// every process of the namespace and reports each exit. Start and Stop belong to the thread
// that owns the host; the other calls may come from any thread and are serialised.
#ifndef QUELM_TESTS_SUPPORT_NETNS_H
#define QUELM_TESTS_SUPPORT_NETNS_H

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/test_files.h"

// Why a namespace host cannot be made on this machine, or "" when it can. Probed once.
std::string NetnsSkipReason();

struct NetnsConfig {
    std::string mac = "02:00:c6:33:64:0a";  // locally administered, unicast
    std::string address = "198.51.100.10";  // documentation range
    int prefix = 24;
};

// Whose child a started program is.
enum class NetnsParent {
    kFirstProcess,  // the namespace's first process: getppid() == 1
    kIntermediate,  // an intermediate that waits for it: getppid() != 1
};

struct NetnsSpawnOptions {
    std::vector<std::string> argv;  // argv[0] is looked up in PATH
    NetnsParent parent = NetnsParent::kFirstProcess;
    std::string cwd;               // "" keeps the test's working directory
    std::string out_path;          // standard output; "" for a new file in the work dir
    std::string err_path;          // standard error; "" for a new file; may equal out_path
    std::vector<std::string> env;  // NAME=value entries added to the test's environment
};

struct NetnsChild {
    pid_t pid = -1;  // process id inside the namespace, -1 when it could not be started
    std::string out_path;
    std::string err_path;
};

struct NetnsRunResult {
    int status = -1;  // raw wait status; -1 when it did not end in time (it was killed)
    std::string out;
    std::string err;
    bool Exited() const;
    int ExitCode() const;  // exit code, -1 unless it exited
    int Signal() const;    // the signal that ended it, 0 unless one did
};

struct NetnsProcessInfo {
    pid_t pid = 0;  // as seen inside the namespace
    pid_t ppid = 0;
    char state = '?';     // as in /proc/PID/stat: R, S, Z...
    std::string exe;      // target of /proc/PID/exe, "" when unreadable
    std::string cmdline;  // arguments joined by blanks
};

class NetnsHost {
  public:
    NetnsHost();
    ~NetnsHost();
    NetnsHost(const NetnsHost &) = delete;
    NetnsHost &operator=(const NetnsHost &) = delete;

    // Creates the namespace and its interfaces; false with error() when that fails.
    bool Start(const NetnsConfig &config = NetnsConfig());
    // Ends the namespace: every process in it is killed and reaped. Safe to repeat.
    void Stop();

    // Starts a program inside; it runs with standard input from /dev/null.
    NetnsChild Spawn(const NetnsSpawnOptions &options);
    // Runs argv inside until it ends, at most timeout, and captures its output.
    NetnsRunResult Run(const std::vector<std::string> &argv,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Run of "sh -c script".
    NetnsRunResult Shell(const std::string &script,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Sends sig to the process with namespace pid; false when that fails.
    bool Signal(pid_t pid, int sig);
    // The raw wait status of the process once it has ended (also when it was an orphan),
    // or nothing when it is still running after timeout.
    std::optional<int> WaitExit(pid_t pid, std::chrono::milliseconds timeout);
    // Every process of the namespace, the first one included.
    std::vector<NetnsProcessInfo> Processes();
    // First live process whose executable path or command line contains text, or -1.
    pid_t FindProcess(const std::string &text);
    // Host process ids of every process of the namespace, the first one included.
    std::vector<pid_t> HostPids() const;
    // A socket (close-on-exec) of the namespace's network, for the test process itself to
    // talk to what runs inside; -1 with errno on failure.
    int Socket(int domain, int type, int protocol = 0);

    bool started() const { return started_; }
    // What the last failing call reported.
    std::string error() const;
    const NetnsConfig &config() const { return config_; }
    // Folder of the captured output files; removed with the host.
    const std::string &work_dir() const { return work_.path(); }
    // Host pid of the namespace's first process, for nsenter -t; -1 before Start.
    pid_t init_host_pid() const { return init_host_pid_; }

  private:
    enum class ReadResult { kNone, kMessage, kClosed };
    bool Request(std::vector<std::string> fields, std::vector<std::string> *reply,
                 std::chrono::milliseconds timeout);
    ReadResult ReadMessage(int timeout_ms, std::vector<std::string> *message);
    bool Fail(const std::string &what);

    TestTempDir work_;
    NetnsConfig config_;
    bool started_ = false;
    mutable std::mutex mu_;
    int channel_ = -1;            // guarded by mu_
    int net_ns_ = -1;             // guarded by mu_
    int seq_ = 0;                 // guarded by mu_
    int files_ = 0;               // guarded by mu_
    std::map<pid_t, int> exits_;  // guarded by mu_: namespace pid -> wait status
    mutable std::mutex error_mu_;
    std::string error_;  // guarded by error_mu_
    pid_t unshare_pid_ = -1;
    pid_t init_host_pid_ = -1;
    std::string pid_ns_;  // the namespace's /proc/PID/ns/pid link text
};

// Spawn options that run a tool of this library inside a namespace:
//   "tcp-listen" ADDRESS PORT TOKEN: binds a TCP listener (port 0 picks one), prints
//   "listening ADDRESS:PORT" and answers each connection with TOKEN and a line feed;
//   exits 1 with "bind ADDRESS:PORT: reason" on standard error when it cannot bind.
NetnsSpawnOptions NetnsTool(const std::string &tool, const std::vector<std::string> &args);

// Polls done every step until it holds; false when timeout passed first.
bool WaitUntil(const std::function<bool()> &done, std::chrono::milliseconds timeout,
               std::chrono::milliseconds step = std::chrono::milliseconds(10));
// Waits until the file at path contains text; false when timeout passed first.
bool WaitForText(const std::string &path, const std::string &text,
                 std::chrono::milliseconds timeout);

// The daemon built beside these tests.
std::string DaemonBuildPath();
// Copies binary into dir as "quelmauthd.dbg" with "quelmauth.conf" holding conf beside it,
// where the daemon looks for it; the path of the copy, "" on failure.
std::string InstallDaemon(const TestTempDir &dir, const std::string &conf,
                          const std::string &binary = DaemonBuildPath());

// Base fixture: skips the test when no namespace can be made, else starts host_ with
// HostConfig() and fails the test when that does not work.
class NetnsTest : public testing::Test {
  protected:
    void SetUp() override;
    virtual NetnsConfig HostConfig() const { return NetnsConfig(); }
    NetnsHost host_;
};

#endif

// Full-daemon test layer over NetnsHost: the real quelmauthd.dbg installed in a folder of its
// own beside its quelmauth.conf, started inside the host's namespace either as a child of
// the namespace's first process (it does not fork) or from another parent (it detaches),
// with its standard output and standard error captured in files. Also a test log server
// that receives the daemon's upload datagrams and deciphers them.
#ifndef QUELM_TESTS_SUPPORT_DAEMON_HOST_H
#define QUELM_TESTS_SUPPORT_DAEMON_HOST_H

#include <netinet/in.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "daemon/auth/auth_loginfo.h"
#include "tests/support/netns.h"
#include "tests/support/test_files.h"

struct DaemonStartOptions {
    NetnsParent parent = NetnsParent::kFirstProcess;
    std::vector<std::string> args;  // the daemon's arguments (partner uid, partner hid)
    std::string cwd;                // "" keeps the test's working directory
};

class DaemonHost {
  public:
    explicit DaemonHost(NetnsHost *host);
    ~DaemonHost();
    DaemonHost(const DaemonHost &) = delete;
    DaemonHost &operator=(const DaemonHost &) = delete;

    // Copies the daemon into its folder (or into subdir of it, made when missing) with conf
    // as its quelmauth.conf; false with error() on failure.
    bool Install(const std::string &conf, const std::string &subdir = "");
    // Starts the installed daemon. A detached start waits for the starter to end and then
    // for the daemon it left behind; false with error() when either is missing.
    bool Start(const DaemonStartOptions &options = DaemonStartOptions());
    // Sends sig to the daemon; false when that fails.
    bool Signal(int sig);
    // The daemon's raw wait status once it ended, nothing while it still runs after timeout.
    std::optional<int> WaitExit(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // SIGTERM, then WaitExit.
    std::optional<int> Terminate(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // True while the daemon's process exists and is not a zombie.
    bool Running();

    // Waits until the daemon's standard output holds text; false on timeout.
    bool WaitForOut(const std::string &text,
                    std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
    std::string Out() const;  // standard output so far
    std::string Err() const;  // standard error so far (empty once it detached)

    pid_t pid() const { return pid_; }  // the daemon, namespace pid
    // The daemon's pid as this process sees it (for its /proc entries), -1 when not found.
    pid_t HostPid();
    const std::string &out_path() const { return out_path_; }  // its standard output file
    std::optional<int> starter_status() const { return starter_status_; }  // detached start
    const std::string &exe() const { return exe_; }                        // the installed binary
    const std::string &folder() const { return dir_.path(); }
    std::string error() const { return error_; }

  private:
    bool Fail(const std::string &what);

    NetnsHost *host_;
    TestTempDir dir_;
    std::string exe_;
    std::string out_path_;
    std::string err_path_;
    pid_t pid_ = -1;
    std::optional<int> starter_status_;
    std::string error_;
};

// Follows a file that another process appends to (a captured standard output), reading only
// what was added since the last call, so that waiting on a log of many megabytes stays
// cheap. One thread at a time.
class LineFollower {
  public:
    explicit LineFollower(std::string path = "") : path_(std::move(path)) {}
    // The complete lines appended since the last call, without their line feeds; a line
    // still being written is kept for the next call.
    std::vector<std::string> NewLines();
    // Bytes of the file read so far.
    uint64_t offset() const { return offset_; }

  private:
    std::string path_;
    uint64_t offset_ = 0;
    std::string partial_;
};

// One upload datagram of the daemon, deciphered.
struct LogUpload {
    uint32_t length = 0;
    uint32_t command = 0;
    uint32_t sequence = 0;
    uint16_t version = 0;
    uint32_t stamp = 0;
    // The body record.
    uint64_t uid = 0;
    uint32_t oemid = 0;
    uint32_t body_version = 0;
    uint32_t buildtime = 0;
    uint8_t address[4] = {};  // as they travel (the box's octets reversed)
    std::string hid;
    std::string line;
    int32_t cipher_length = 0;
};

// Deciphers an upload datagram with the 8-character key; false with the reason in *why
// when it is malformed.
bool DecodeLogUpload(const std::string &datagram, const std::string &key, LogUpload *out,
                     std::string *why);

// One line of a log cache.
struct CachedLine {
    uint32_t id = 0;
    std::string text;
};
// Every line of the cache, oldest first, read as the log viewer reads them (which moves the
// cache's read cursor).
std::vector<CachedLine> ReadCachedLines(LogCache *cache);
// True when a line of the cache holds text.
bool CacheHas(LogCache *cache, const std::string &text);

// Length of the "h:m:s " time prefix (one or two digits each) that begins every cached log
// line, 0 when line does not begin with one.
size_t ClockPrefixLength(const std::string &line);

// Waits up to timeout for a datagram on fd; false on timeout or error.
bool ReceiveDatagram(int fd, std::string *data, std::chrono::milliseconds timeout,
                     sockaddr_in *from = nullptr);

// A UDP socket bound to address:port; in the host's namespace when host is given, else in
// the test's own. -1 with errno on failure; *bound_port gets the port bound.
int BindUdp(NetnsHost *host, const std::string &address, uint16_t port,
            uint16_t *bound_port = nullptr);

// A daemon's application log folds a message repeated from the same place within 60 s: the
// repeats are not written, and the next line written is "... last message repeated N times"
// at the message's place. N when line (one line of the log) is such a count line, else 0.
int RepeatedTimes(const std::string &line);
// Whether the line of text that begins at at starts a log line ("Y-M-D h:m:s ...").
bool IsLogLineStart(const std::string &text, size_t at);
// How many times part was logged in log: its occurrences, and those in a folded line
// counted once more for each repeat its count line reports.
int CountLogged(const std::string &log, const std::string &part);

#endif

// The init script as the build configured it (packaging/quelmauthd), run inside a namespace
// host against an installed daemon with its settings in the environment, and what its log
// destinations need there: a PATH on which some programs are missing, and a /dev of the
// namespace's own, where a test syslog daemon can own /dev/log without touching the
// machine's.
#ifndef QUELM_TESTS_SUPPORT_INIT_SCRIPT_H
#define QUELM_TESTS_SUPPORT_INIT_SCRIPT_H

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/netns.h"
#include "tests/support/test_files.h"

// The configured init script of this build.
std::string InitScriptPath();

// The script with its pid file and log file in a temporary folder of its own.
class InitScript {
  public:
    explicit InitScript(NetnsHost *host);

    // Runs "SHELL SCRIPT command" inside the host until it ends (at most timeout) with
    // QUELM_DAEMON, QUELM_PIDFILE, QUELM_LOG, QUELM_STOP_WAIT=20, then env, in its
    // environment, and PATH set to path when path is not "".
    NetnsRunResult Run(const std::string &command,
                       std::chrono::milliseconds timeout = std::chrono::seconds(30));

    std::string daemon;                            // QUELM_DAEMON: the installed daemon
    std::vector<std::string> shell = {"/bin/sh"};  // for BusyBox ash: {"/bin/busybox", "sh"}
    std::string path;
    std::vector<std::string> env;  // further NAME=value settings

    const std::string &pidfile() const { return pidfile_; }
    const std::string &log() const { return log_; }
    const TestTempDir &dir() const { return dir_; }

  private:
    NetnsHost *host_;
    TestTempDir dir_;
    std::string pidfile_;
    std::string log_;
};

// Makes folder (created when missing) a PATH holding a link to each program of the folders
// of this process's PATH, the first of a name winning, except the names in without; then
// the links of extra ({name, target}). The folder, or "" with *error on failure.
std::string PathWithout(const std::string &folder, const std::vector<std::string> &without,
                        const std::vector<std::pair<std::string, std::string>> &extra,
                        std::string *error);

// Gives the host's namespace a /dev of its own: a tmpfs holding the usual character
// devices (bound from the machine's /dev) and the /proc/self/fd links, and nothing else, so
// /dev/log is absent until a program there makes it. Mounts made in the namespace end with
// it. False with *error on failure.
bool PrivateDev(NetnsHost *host, std::string *error);

#endif

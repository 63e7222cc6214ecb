// quelmauth daemon entry point: refuses to start beside another instance, detaches from its
// terminal, sets up its signals and runs the main loop, which builds the management context,
// rebuilds it on a restart request and tears it down on an exit request or SIGTERM. A build
// that cannot bind a local port is made again for a while; one that cannot be made at all
// ends the process with status 1. The main thread does no network work: the engine's
// workers serve everything.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "daemon/auth/app_log.h"
#include "daemon/auth/auth_diagnose.h"
#include "daemon/auth/auth_log.h"
#include "daemon/auth/auth_mgmt.h"

// The current management context; the main thread is the only one that touches it.
AuthMgmt *g_auth_mgmt = nullptr;

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kInstanceMarker[] = "quelmauthd.dbg";
constexpr useconds_t kLoopPeriodUs = 200000;

// Exit statuses: an ordinary stop (SIGTERM, an exit request, another instance running) and
// a context that could not be built.
constexpr int kExitStopped = 0;
constexpr int kExitBuildFailed = 1;

// A build that fails at a local port is made again once a period until the window from the
// first attempt has passed: attempts at 0, 1, ..., 10 s.
constexpr std::chrono::seconds kBuildRetryPeriod{1};
constexpr std::chrono::seconds kBuildRetryWindow{10};
// How often a wait between attempts looks for SIGTERM.
constexpr int64_t kRetryPollUs = 50000;

uint8_t partner_uid[AUTH_PARTNER_ID_SIZE];
int32_t partner_uid_len = 0;
uint8_t partner_hid[AUTH_PARTNER_ID_SIZE];
int32_t partner_hid_len = 0;

// Set by the SIGTERM handler, served by the main loop.
std::atomic<int32_t> g_got_sigterm{0};
static_assert(std::atomic<int32_t>::is_always_lock_free, "the signal flag must be lock-free");

void on_sigterm(int) {
    g_got_sigterm.store(1);
}

// 1 when another process runs from an executable whose path holds the marker in any letter
// case, else 0.
int32_t is_quelmauth_exist() {
    DIR *dir = opendir("/proc");
    if (dir == nullptr) {
        printf(" /proc directory open failed. \n");
        fflush(stdout);
        return 0;
    }
    const pid_t self = getpid();
    int32_t found = 0;
    while (struct dirent *entry = readdir(dir)) {
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) {
            continue;
        }
        long pid = strtol(entry->d_name, nullptr, 10);
        if (pid < 1 || pid == self) {
            continue;
        }
        char path[300];
        snprintf(path, sizeof(path), "/proc/%s", entry->d_name);
        struct stat st = {};
        if (lstat(path, &st) != 0 || !S_ISDIR(st.st_mode)) {
            continue;
        }
        snprintf(path, sizeof(path), "/proc/%s/exe", entry->d_name);
        char target[4096];
        ssize_t n = readlink(path, target, sizeof(target));
        if (n < 1 || n > static_cast<ssize_t>(sizeof(target)) - 1) {
            continue;
        }
        target[n] = '\0';
        if (strcasestr(target, kInstanceMarker) != nullptr) {
            found = 1;
            break;
        }
    }
    closedir(dir);
    return found;
}

// Detaches: the parent ends with 0, the child leads a new session in "/", reading from and
// writing errors to /dev/null. Standard output stays: the application log goes there.
void daemonize_me() {
    fflush(nullptr);  // nothing buffered may be written twice
    pid_t pid = fork();
    if (pid < 0) {
        exit(1);
    }
    if (pid > 0) {
        _exit(0);
    }
    umask(0);
    if (setsid() < 0) {
        exit(1);
    }
    if (chdir("/") != 0) {
        exit(1);
    }
    // A stream that cannot be reopened stays as it was; the daemon runs on either way.
    FILE *in = freopen("/dev/null", "r", stdin);
    FILE *err = freopen("/dev/null", "w", stderr);
    (void)in;
    (void)err;
}

void setup_signals() {
    for (int sig : {SIGPIPE, SIGCHLD, SIGTSTP, SIGTTOU, SIGTTIN, SIGHUP}) {
        signal(sig, SIG_IGN);
    }
    struct sigaction sa = {};
    sa.sa_handler = on_sigterm;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
}

void teardown() {
    if (g_auth_mgmt != nullptr) {
        auth_mgmt_clean(g_auth_mgmt);
        g_auth_mgmt = nullptr;
    }
}

// SIGTERM: the current context (if any) is torn down and the process ends as stopped.
int end_on_sigterm() {
    APP_LOG(LOG_DEBUG, "recv SIGTERM, g_auth_mgmt(%p).", static_cast<void *>(g_auth_mgmt));
    teardown();
    APP_LOG(LOG_DEBUG, "quelmauth daemon end.");
    return kExitStopped;
}

// Waits until the moment given; false as soon as SIGTERM has come.
bool wait_unless_sigterm(Clock::time_point until) {
    while (g_got_sigterm.load() == 0) {
        Clock::time_point now = Clock::now();
        if (now >= until) {
            return true;
        }
        auto left = std::chrono::duration_cast<std::chrono::microseconds>(until - now);
        usleep(static_cast<useconds_t>(std::min<int64_t>(left.count(), kRetryPollUs)));
    }
    return false;
}

enum class Built { kRunning, kFailed, kSigterm };

// Builds a context and starts it. A local port that cannot be bound is often held by a
// process that goes away again (or its address is not up yet at boot), so such a build is
// made again once a second for kBuildRetryWindow before the daemon gives up; giving up ends
// the process with a failure status, so that a supervisor restarts it instead of leaving
// the port to whoever holds it.
Built build_context() {
    const Clock::time_point first = Clock::now();
    for (int attempt = 1;; ++attempt) {
        if (g_got_sigterm.load() != 0) {
            return Built::kSigterm;
        }
        APP_LOG(LOG_DEBUG, "quelmauth daemon begin.");
        g_auth_mgmt = auth_mgmt_init(partner_uid, partner_uid_len, partner_hid, partner_hid_len);
        if (g_auth_mgmt != nullptr) {
            auth_mgmt_run(g_auth_mgmt, 1);
            return Built::kRunning;
        }
        if (g_got_sigterm.load() != 0) {
            return Built::kSigterm;  // asked to stop while building: an ordinary stop
        }
        const Clock::time_point next = first + attempt * kBuildRetryPeriod;
        if (auth_mgmt_init_result() != AUTH_INIT_PORT_FAILED || next > first + kBuildRetryWindow) {
            APP_LOG(LOG_ERROR, "quelmauth daemon init failed.");
            return Built::kFailed;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::seconds>(first + kBuildRetryWindow - next);
        APP_LOG(LOG_WARNING, "a local port cannot be bound, next build in %d s (%d s left).",
                static_cast<int>(kBuildRetryPeriod.count()), static_cast<int>(left.count()));
        if (!wait_unless_sigterm(next)) {
            return Built::kSigterm;
        }
    }
}

int run_main_loop() {
    g_is_need_restart.store(1);
    for (;;) {
        if (g_got_sigterm.load() != 0) {
            return end_on_sigterm();
        }
        if (g_is_need_exit.load() != 0) {
            teardown();
            return kExitStopped;
        }
        if (g_is_need_restart.load() == 1) {
            // Cleared first: a request made during the rebuild is served on the next pass.
            g_is_need_restart.store(0);
            teardown();
            switch (build_context()) {
                case Built::kRunning:
                    break;
                case Built::kFailed:
                    // The failed build has released everything it made.
                    return kExitBuildFailed;
                case Built::kSigterm:
                    return end_on_sigterm();
            }
        }
        usleep(kLoopPeriodUs);
    }
}

}  // namespace

int main(int argc, char **argv) {
    if (argc > 1) {
        partner_uid_len = auth_mgmt_decode_partner("partner uid", argv[1], partner_uid);
    }
    if (argc > 2) {
        partner_hid_len = auth_mgmt_decode_partner("partner hid", argv[2], partner_hid);
    }
    if (is_quelmauth_exist() != 0) {
        printf("quelm auth daemon is running. \n");
        fflush(stdout);
        return kExitStopped;
    }
    if (getppid() != 1) {
        daemonize_me();
    }
    setup_signals();
    diagnose_reset(get_diagnose_instance());
    return run_main_loop();
}

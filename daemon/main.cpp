// quelmauth daemon entry point: reads its options, refuses to start beside another instance,
// detaches from its terminal (unless kept in the foreground), writes its pid file, sets up
// its signals and runs the main loop, which builds the management context, rebuilds it on a
// restart request and tears it down on an exit request or SIGTERM. A build that cannot bind
// a local port is made again for a while; one that cannot be made at all ends the process
// with status 1. The main thread does no network work: the engine's workers serve
// everything.
#include <dirent.h>
#include <fcntl.h>
#include <getopt.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>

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

// The file name of an executable link target: its last path component, without the
// " (deleted)" that the kernel appends once the file was removed or replaced (a daemon whose
// binary an update replaced is still running).
std::string exe_file_name(const char *target) {
    const char *slash = strrchr(target, '/');
    std::string name = slash != nullptr ? slash + 1 : target;
    constexpr char kDeleted[] = " (deleted)";
    constexpr size_t kDeletedLen = sizeof(kDeleted) - 1;
    if (name.size() > kDeletedLen &&
        name.compare(name.size() - kDeletedLen, kDeletedLen, kDeleted) == 0) {
        name.erase(name.size() - kDeletedLen);
    }
    return name;
}

// True when the process of /proc/<entry> has ended (a zombie not yet reaped, or one being
// torn down) or is gone: it serves nothing, so it does not count as a running daemon.
bool has_ended(const char *entry) {
    char path[300];
    snprintf(path, sizeof(path), "/proc/%s/stat", entry);
    FILE *f = fopen(path, "re");
    if (f == nullptr) {
        return true;
    }
    char line[512];
    size_t n = fread(line, 1, sizeof(line) - 1, f);
    fclose(f);
    line[n] = '\0';
    // "pid (comm) S ...": the command name may hold blanks and parentheses, so the state is
    // the letter after the last ")".
    const char *paren = strrchr(line, ')');
    if (paren == nullptr || paren[1] != ' ' || paren[2] == '\0') {
        return true;
    }
    return paren[2] == 'Z' || paren[2] == 'X' || paren[2] == 'x';
}

// The PID namespace of /proc/<entry> ("self" for the own), "" when it cannot be read.
std::string pid_namespace(const char *entry) {
    char path[300];
    snprintf(path, sizeof(path), "/proc/%s/ns/pid", entry);
    char target[128];
    ssize_t n = readlink(path, target, sizeof(target) - 1);
    if (n < 1) {
        return "";
    }
    target[n] = '\0';
    return target;
}

// 1 when another daemon runs in this PID namespace, else 0: a live process whose executable
// file is named quelmauthd.dbg in any letter case. Only the file name counts, so a program
// run from a folder whose name holds the marker keeps nobody from starting; a process of
// another PID namespace (a container's, seen from the host) is another box's daemon.
int32_t is_quelmauth_exist() {
    DIR *dir = opendir("/proc");
    if (dir == nullptr) {
        printf(" /proc directory open failed. \n");
        fflush(stdout);
        return 0;
    }
    const pid_t self = getpid();
    const std::string own_ns = pid_namespace("self");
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
        if (strcasecmp(exe_file_name(target).c_str(), kInstanceMarker) != 0) {
            continue;
        }
        if (has_ended(entry->d_name)) {
            continue;
        }
        // A namespace that cannot be read (on either side) is taken for the own one.
        const std::string ns = pid_namespace(entry->d_name);
        if (!own_ns.empty() && !ns.empty() && ns != own_ns) {
            continue;
        }
        found = 1;
        break;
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

// What the command line asks for besides the partner identifiers.
struct Options {
    bool foreground = false;  // never detach
    std::string config;       // absolute path of the configuration file, "" beside the exe
    std::string pidfile;      // absolute path of the pid file, "" for none
};

// Parsing went on into the daemon, or the process ends here with this status.
constexpr int kGoOn = -1;
constexpr int kExitUsage = 2;

constexpr char kShortOptions[] = "fc:p:hV";
const struct option kLongOptions[] = {
    {"foreground", no_argument, nullptr, 'f'},    {"config", required_argument, nullptr, 'c'},
    {"pidfile", required_argument, nullptr, 'p'}, {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},       {nullptr, 0, nullptr, 0},
};

void print_usage(FILE *to, const char *argv0) {
    const char *slash = strrchr(argv0, '/');
    const char *name = slash != nullptr ? slash + 1 : argv0;
    fprintf(to,
            "Usage: %s [OPTION]... [PARTNER_UID [PARTNER_HID]]\n"
            "The quelmauth IPTV authentication daemon. PARTNER_UID and PARTNER_HID are\n"
            "hexadecimal partner identifiers; an argument that does not begin with '-' is one.\n"
            "\n"
            "  -f, --foreground    stay in the foreground: never detach\n"
            "  -c, --config FILE   read the configuration from FILE instead of the\n"
            "                      quelmauth.conf beside the executable\n"
            "  -p, --pidfile FILE  write the process id to FILE once detached; removed at exit\n"
            "  -h, --help          print this help and exit\n"
            "  -V, --version       print the version and the build time and exit\n"
            "\n"
            "Without -f the daemon detaches, unless it is process 1 or was started by it.\n",
            name);
}

// path made absolute against the working directory, which the detaching leaves for "/".
std::string absolute_path(const char *path) {
    if (path[0] == '/') {
        return path;
    }
    char cwd[4096];
    if (getcwd(cwd, sizeof(cwd)) == nullptr) {
        return path;
    }
    return std::string(cwd) + "/" + path;
}

// Reads the options; the arguments that are not options are left from optind on, in their
// order. kGoOn, or the status to end with.
int parse_options(int argc, char **argv, Options *opts) {
    opterr = 1;  // getopt names an unknown option or a missing value on standard error
    int c;
    while ((c = getopt_long(argc, argv, kShortOptions, kLongOptions, nullptr)) != -1) {
        switch (c) {
            case 'f':
                opts->foreground = true;
                break;
            case 'c':
            case 'p':
                if (optarg[0] == '\0') {
                    fprintf(stderr, "%s: option -%c needs a file name\n", argv[0], c);
                    print_usage(stderr, argv[0]);
                    return kExitUsage;
                }
                (c == 'c' ? opts->config : opts->pidfile) = absolute_path(optarg);
                break;
            case 'h':
                print_usage(stdout, argv[0]);
                fflush(stdout);
                return kExitStopped;
            case 'V':
                printf("quelmauth daemon version %u, build time: %s\n", auth_mgmt_version(),
                       auth_mgmt_build_time());
                fflush(stdout);
                return kExitStopped;
            default:
                print_usage(stderr, argv[0]);
                return kExitUsage;
        }
    }
    if (!opts->config.empty() && auth_mgmt_set_config_path(opts->config.c_str()) != 0) {
        fprintf(stderr, "%s: configuration file name too long: %s\n", argv[0],
                opts->config.c_str());
        return kExitUsage;
    }
    return kGoOn;
}

// The pid file this process wrote ("" while none), removed at exit.
std::string g_pidfile;

// Removes the pid file at exit when it still names this process: a file that a later
// daemon has taken over stays. Runs at every exit that goes through exit(): the main
// loop's ends, and an exit that another module calls.
void remove_pidfile() {
    if (g_pidfile.empty()) {
        return;
    }
    FILE *f = fopen(g_pidfile.c_str(), "re");
    if (f == nullptr) {
        return;
    }
    long pid = 0;
    int got = fscanf(f, "%ld", &pid);
    fclose(f);
    if (got == 1 && pid == static_cast<long>(getpid())) {
        unlink(g_pidfile.c_str());
    }
}

// Opens (creates) the pid file before detaching, so that a file that cannot be written is
// reported on the terminal; -1 after the message.
int open_pidfile(const std::string &path, const char *argv0) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        fprintf(stderr, "%s: cannot open the pid file %s: %s\n", argv0, path.c_str(),
                strerror(errno));
    }
    return fd;
}

// Writes the own pid into the opened pid file and closes it; false when that fails.
bool write_pidfile(int fd, const std::string &path) {
    char text[32];
    int len = snprintf(text, sizeof(text), "%d\n", static_cast<int>(getpid()));
    bool ok = ftruncate(fd, 0) == 0 && write(fd, text, static_cast<size_t>(len)) == len;
    int err = errno;
    ok = close(fd) == 0 && ok;
    if (!ok) {
        APP_LOG(LOG_ERROR, "cannot write the pid file %s: %s.", path.c_str(), strerror(err));
        return false;
    }
    g_pidfile = path;
    atexit(remove_pidfile);
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    Options opts;
    int status = parse_options(argc, argv, &opts);
    if (status != kGoOn) {
        return status;
    }
    // The first argument that is not an option is the partner uid, the second the partner
    // hid; further ones are ignored.
    if (optind < argc) {
        partner_uid_len = auth_mgmt_decode_partner("partner uid", argv[optind], partner_uid);
    }
    if (optind + 1 < argc) {
        partner_hid_len = auth_mgmt_decode_partner("partner hid", argv[optind + 1], partner_hid);
    }
    if (is_quelmauth_exist() != 0) {
        printf("quelm auth daemon is running. \n");
        fflush(stdout);
        return kExitStopped;
    }
    int pid_fd = -1;
    if (!opts.pidfile.empty()) {
        pid_fd = open_pidfile(opts.pidfile, argv[0]);
        if (pid_fd < 0) {
            return kExitBuildFailed;
        }
    }
    // Started by process 1 (init, systemd, a container's first process) there is nobody to
    // detach from; -f keeps the daemon in the foreground whoever started it. Being process 1
    // itself (a container's entry point), it never detaches either: its end would end the
    // namespace and the detached child with it.
    if (!opts.foreground && getppid() != 1 && getpid() != 1) {
        daemonize_me();
    }
    if (pid_fd >= 0 && !write_pidfile(pid_fd, opts.pidfile)) {
        return kExitBuildFailed;
    }
    setup_signals();
    diagnose_reset(get_diagnose_instance());
    return run_main_loop();
}

/*
 * Runs test programs in a private network and PID namespace. Start has unshare re-execute the test
 * binary, which NetnsRoleEntry turns into the namespace's first process, and the two sides
 * exchange datagrams over a socket pair. Spawn, Signal and Processes go through Request, which
 * matches an answer to its request by number. Exit reports arrive unasked on the same channel;
 * ReadMessage files them in exits_, where WaitExit finds them. mu_ guards the channel, the exit
 * statuses and the counters. Start must succeed before the rest is of use, and Stop closes the
 * channel, which ends the namespace.
 */
#include "tests/support/netns.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char **environ;

namespace {

// The role a copy of the test binary plays when it is started inside a namespace.
constexpr const char *kRoleEnv = "QUELM_NETNS_ROLE";
// The first process receives its command channel on this descriptor.
constexpr int kChannelFd = 3;
// Both sides receive into a buffer of this size, so a larger datagram would be cut off at the
// receiver; SendFields refuses it before it goes out.
constexpr size_t kMaxMessage = 64 * 1024;

// Channel messages are datagrams of NUL-terminated fields. The host sends
// {op, seq, args...} and gets {"ok"|"error", seq, results...}; the first process also sends
// {"exit", pid, status} whenever it reaps a process.
std::string Pack(const std::vector<std::string> &fields) {
    // The NUL follows each field, the last one too, so empty fields keep their place: {"a", "",
    // "b"} travels as a, NUL, NUL, b, NUL. A field must not hold a NUL itself, or it would arrive
    // as two.
    std::string out;
    for (const std::string &f : fields) {
        out += f;
        out += '\0';
    }
    return out;
}

// Reverses Pack, and also splits /proc/self/cmdline, which has the same shape. Text after the last
// NUL becomes a final field; input that ends in a NUL gives no extra empty one.
std::vector<std::string> Unpack(const char *data, size_t size) {
    std::vector<std::string> fields;
    size_t start = 0;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == '\0') {
            fields.emplace_back(data + start, i - start);
            start = i + 1;
        }
    }
    if (start < size) {
        fields.emplace_back(data + start, size - start);
    }
    return fields;
}

// One send is one whole message, as the channel is a SOCK_SEQPACKET pair. MSG_NOSIGNAL makes a
// closed peer show up as a false return with errno set instead of a SIGPIPE that would end the
// process.
bool SendFields(int fd, const std::vector<std::string> &fields) {
    std::string msg = Pack(fields);
    if (msg.size() > kMaxMessage) {
        errno = EMSGSIZE;
        return false;
    }
    ssize_t n;
    do {
        n = send(fd, msg.data(), msg.size(), MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(msg.size());
}

// readlink writes no terminating NUL, so the string is built from the returned length. A link that
// cannot be read gives "".
std::string ReadLink(const std::string &path) {
    char buf[4096];
    ssize_t n = readlink(path.c_str(), buf, sizeof(buf) - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

std::string SelfExe() {
    return ReadLink("/proc/self/exe");
}

// Accepts the text only when all of it is one decimal number that fits a long: "12" passes, while
// "", "12x" and an overflowing value fail. On failure *out keeps its old value, so callers preset
// it.
bool ToInt(const std::string &text, long *out) {
    if (text.empty()) {
        return false;
    }
    char *end = nullptr;
    errno = 0;
    long v = strtol(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0') {
        return false;
    }
    *out = v;
    return true;
}

// Picks the process folders out of /proc, whose other entries, such as "self" or "meminfo", fail
// ToInt. The order is whatever readdir yields.
std::vector<long> NumericEntries(const char *dir) {
    std::vector<long> out;
    DIR *d = opendir(dir);
    if (d == nullptr) {
        return out;
    }
    while (dirent *e = readdir(d)) {
        long v;
        if (ToInt(e->d_name, &v) && v > 0) {
            out.push_back(v);
        }
    }
    closedir(d);
    return out;
}

// ---- inside the namespace -------------------------------------------------------------

struct Relay {
    int fd;       // reads the program's pid, then its wait status, from the intermediate
    pid_t child;  // the program the intermediate waits for
};

// Turns the calling (forked) process into the program; never returns.
[[noreturn]] void ExecChild(const std::vector<std::string> &f, size_t argv_at) {
    // Ignored signals stay ignored across exec, so every disposition is put back first. Signals
    // whose action cannot be changed just make the call fail, which does no harm here.
    for (int sig = 1; sig < NSIG; ++sig) {
        signal(sig, SIG_DFL);
    }
    // RunInit blocks SIGCHLD and the mask is inherited through fork and exec; without this the
    // program would start with SIGCHLD blocked.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    const std::string &cwd = f[2], &out = f[3], &err = f[4];
    int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    constexpr int kFlags = O_WRONLY | O_CREAT | O_APPEND | O_TRUNC | O_CLOEXEC;
    int o = open(out.c_str(), kFlags, 0644);
    // When both outputs name the same file they share one open descriptor, so the file is
    // truncated once and the two streams are appended in the order they are written.
    int e = err == out ? o : open(err.c_str(), kFlags, 0644);
    if (in < 0 || o < 0 || e < 0) {
        _exit(126);
    }
    // dup2 leaves the copies without close-on-exec, so only 0, 1 and 2 reach the program while the
    // descriptors opened above vanish at exec. From here on, failures can be reported on the
    // program's own standard error.
    dup2(in, 0);
    dup2(o, 1);
    dup2(e, 2);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) {
        dprintf(2, "chdir %s: %s\n", cwd.c_str(), strerror(errno));
        _exit(126);
    }
    // With nenv = 2 the variables are f[6] and f[7], and argv starts at f[8]. putenv keeps the
    // pointer it is given, hence the strdup.
    long nenv = 0;
    ToInt(f[5], &nenv);
    for (long i = 0; i < nenv; ++i) {
        putenv(strdup(f[6 + i].c_str()));
    }
    std::vector<char *> argv;
    for (size_t i = argv_at; i < f.size(); ++i) {
        argv.push_back(const_cast<char *>(f[i].c_str()));
    }
    argv.push_back(nullptr);
    // Searches PATH as it stands after the variables above were set, so a PATH given in the
    // request decides which program runs. The statuses 126 and 127 follow the shell's custom for a
    // program that cannot be run or found.
    execvp(argv[0], argv.data());
    dprintf(2, "exec %s: %s\n", argv[0], strerror(errno));
    _exit(127);
}

// f is {spawn, parent, cwd, out, err, nenv, env..., argv...} (the request number removed).
std::vector<std::string> InitSpawn(std::vector<std::string> f, int signal_fd,
                                   std::map<pid_t, Relay> *relays) {
    long nenv = -1;
    // Six fixed fields, the variables and at least a program name must be there: nenv = 2 needs 9
    // fields. ExecChild indexes f without checks and relies on this.
    if (f.size() < 6 || !ToInt(f[5], &nenv) || nenv < 0 ||
        f.size() < 6 + static_cast<size_t>(nenv) + 1) {
        return {"error", "malformed spawn"};
    }
    size_t argv_at = 6 + static_cast<size_t>(nenv);
    // The program becomes a direct child of the first process, so InitReap gets its status
    // straight from waitpid.
    if (f[1] == "first") {
        pid_t pid = fork();
        if (pid < 0) {
            return {"error", std::string("fork: ") + strerror(errno)};
        }
        if (pid == 0) {
            close(kChannelFd);
            close(signal_fd);
            ExecChild(f, argv_at);
        }
        return {"ok", std::to_string(pid)};
    }
    // Otherwise a process in between forks the program and stays its parent. The pipe carries two
    // words from it: the program's pid now, read below, and its wait status later, read by
    // InitReap.
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) {
        return {"error", std::string("pipe: ") + strerror(errno)};
    }
    pid_t mid = fork();
    if (mid < 0) {
        close(p[0]);
        close(p[1]);
        return {"error", std::string("fork: ") + strerror(errno)};
    }
    if (mid == 0) {
        // The intermediate never execs, so close-on-exec does not help it. Were it to keep the
        // channel, the host would not see the channel close while the intermediate lives.
        close(kChannelFd);
        close(signal_fd);
        close(p[0]);
        pid_t child = fork();
        if (child == 0) {
            ExecChild(f, argv_at);
        }
        // A failed fork sends -1 here, which the reader below takes as the failure; the
        // intermediate then ends at once.
        int32_t word = child;
        if (write(p[1], &word, sizeof(word)) != sizeof(word) || child < 0) {
            _exit(1);
        }
        int status = 0;
        // The intermediate reaps the program itself, so the first process never sees that exit and
        // needs the second word to learn it.
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        word = status;
        _exit(write(p[1], &word, sizeof(word)) == sizeof(word) ? 0 : 1);
    }
    // Dropping the write end lets the read below return 0 if the intermediate dies before writing,
    // instead of waiting forever.
    close(p[1]);
    int32_t child = -1;
    ssize_t n;
    do {
        n = read(p[0], &child, sizeof(child));
    } while (n < 0 && errno == EINTR);
    if (n != sizeof(child) || child <= 0) {
        close(p[0]);
        return {"error", "intermediate could not fork"};
    }
    (*relays)[mid] = Relay{p[0], child};
    // The host is told the program's pid, not the intermediate's. The relay entry, keyed by the
    // intermediate's pid, keeps the read end open until InitReap translates the exit.
    return {"ok", std::to_string(child)};
}

// The answer is "ok" followed by five fields for each process: pid, parent pid, state, executable,
// command line. NetnsHost::Processes reads them back by the same stride.
std::vector<std::string> InitProcesses() {
    std::vector<std::string> out = {"ok"};
    size_t size = 0;
    for (long pid : NumericEntries("/proc")) {
        std::string base = "/proc/" + std::to_string(pid);
        std::string stat = TestTempDir::Read(base + "/stat");
        // The name in parentheses may itself hold blanks and parentheses, so the last ')' is the
        // only sure anchor. In "7 (a) b) S 1 ..." the state is two characters after it and the
        // parent pid starts four after it.
        size_t close_paren = stat.rfind(')');
        if (close_paren == std::string::npos || close_paren + 4 > stat.size()) {
            continue;
        }
        char state = stat[close_paren + 2];
        long ppid = strtol(stat.c_str() + close_paren + 4, nullptr, 10);
        std::string cmdline = TestTempDir::Read(base + "/cmdline");
        for (char &c : cmdline) {
            if (c == '\0') {
                c = ' ';
            }
        }
        while (!cmdline.empty() && cmdline.back() == ' ') {
            cmdline.pop_back();
        }
        std::vector<std::string> row = {std::to_string(pid), std::to_string(ppid),
                                        std::string(1, state), ReadLink(base + "/exe"), cmdline};
        for (const std::string &r : row) {
            // The extra one counts the NUL that Pack adds to each field.
            size += r.size() + 1;
        }
        // The 1024 bytes kept back leave room for "ok" and the request number, so SendFields does
        // not refuse the answer. A long process list is therefore cut at a whole row.
        if (size > kMaxMessage - 1024) {
            break;  // the rest would not fit one message
        }
        out.insert(out.end(), row.begin(), row.end());
    }
    return out;
}

void InitReap(std::map<pid_t, Relay> *relays) {
    int status;
    pid_t pid;
    // Loops until nothing is left to collect, since several exits can be merged into one SIGCHLD.
    // WNOHANG keeps the serving loop from blocking on processes still running.
    while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
        auto relay = relays->find(pid);
        if (relay != relays->end()) {
            // The intermediate ended: report its program's status under the program's pid.
            int32_t word = 0;
            // The intermediate wrote this word before it ended, so it is already in the pipe. If
            // it was killed before writing, the read falls short and the intermediate's own status
            // is reported under the program's pid.
            ssize_t n = read(relay->second.fd, &word, sizeof(word));
            pid = relay->second.child;
            status = n == sizeof(word) ? word : status;
            close(relay->second.fd);
            relays->erase(relay);
        }
        SendFields(kChannelFd, {"exit", std::to_string(pid), std::to_string(status)});
    }
}

// The namespace's first process: serves the host's requests and reaps every process of
// the namespace until the host closes the channel. Its end ends the namespace.
int RunInit() {
    // The dup2 that placed the channel here cleared this flag. Without it every started program
    // would hold the channel open after exec.
    fcntl(kChannelFd, F_SETFD, FD_CLOEXEC);
    // Processes started here find the administration tools also when the test's PATH lacks
    // the sbin folders.
    std::string path = getenv("PATH") != nullptr ? getenv("PATH") : "/usr/bin:/bin";
    setenv("PATH", (path + ":/usr/local/sbin:/usr/sbin:/sbin").c_str(), 1);
    // SIGCHLD must be blocked for signalfd to receive it; then one poll waits for both exits and
    // requests. The signal descriptor exists before "ready" is sent, so it precedes any program
    // the host can ask for.
    sigset_t chld;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    sigprocmask(SIG_BLOCK, &chld, nullptr);
    int sfd = signalfd(-1, &chld, SFD_CLOEXEC | SFD_NONBLOCK);
    if (sfd < 0 || !SendFields(kChannelFd, {"ready"})) {
        return 1;
    }
    std::map<pid_t, Relay> relays;
    std::vector<char> buf(kMaxMessage);
    for (;;) {
        pollfd fds[2] = {{kChannelFd, POLLIN, 0}, {sfd, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return 1;
        }
        // The records are only drained, not counted, because signals merge; InitReap asks waitpid
        // which processes ended. SFD_NONBLOCK makes the drain stop when the descriptor is empty.
        if (fds[1].revents != 0) {
            signalfd_siginfo info;
            while (read(sfd, &info, sizeof(info)) > 0) {
            }
            InitReap(&relays);
        }
        if (fds[0].revents == 0) {
            continue;
        }
        ssize_t n = recv(kChannelFd, buf.data(), buf.size(), 0);
        if (n <= 0) {
            return 0;  // the host is gone: end the namespace
        }
        std::vector<std::string> f = Unpack(buf.data(), static_cast<size_t>(n));
        if (f.size() < 2) {
            continue;
        }
        // The number is taken out so that the handlers see their fields at fixed places, and put
        // back as the second field of the answer. {"kill", "7", "42", "9"} is handled as {"kill",
        // "42", "9"} and answered {"ok", "7"}.
        std::string seq = f[1];
        f.erase(f.begin() + 1);
        std::vector<std::string> reply;
        long a = 0, b = 0;
        if (f[0] == "spawn") {
            reply = InitSpawn(f, sfd, &relays);
        } else if (f[0] == "kill" && f.size() == 3 && ToInt(f[1], &a) && ToInt(f[2], &b) &&
                   a > 1) {  // never a group, every process (-1) or the first process
            reply = kill(static_cast<pid_t>(a), static_cast<int>(b)) == 0
                        ? std::vector<std::string>{"ok"}
                        : std::vector<std::string>{"error", strerror(errno)};
        } else if (f[0] == "ps") {
            reply = InitProcesses();
        } else {
            reply = {"error", "unknown request " + f[0]};
        }
        reply.insert(reply.begin() + 1, seq);
        SendFields(kChannelFd, reply);
        InitReap(&relays);  // a child may have ended before its pid was sent
    }
}

// Answers every connection with the token and a newline, then closes it, one at a time until
// accept fails for good. args[0] is the binary's own path, so three arguments make four entries.
int RunTcpListen(const std::vector<std::string> &args) {
    if (args.size() != 4) {
        fprintf(stderr, "usage: tcp-listen ADDRESS PORT TOKEN\n");
        return 2;
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    long port = 0;
    if (inet_pton(AF_INET, args[1].c_str(), &sa.sin_addr) != 1 || !ToInt(args[2], &port) ||
        port < 0 || port > 65535) {
        fprintf(stderr, "bad address %s:%s\n", args[1].c_str(), args[2].c_str());
        return 2;
    }
    sa.sin_port = htons(static_cast<uint16_t>(port));
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0 || bind(s, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0 ||
        listen(s, 16) != 0) {
        fprintf(stderr, "bind %s:%s: %s\n", args[1].c_str(), args[2].c_str(), strerror(errno));
        return 1;
    }
    socklen_t len = sizeof(sa);
    // With port 0 the kernel picks one, so the bound address is read back and the real port
    // printed.
    getsockname(s, reinterpret_cast<sockaddr *>(&sa), &len);
    printf("listening %s:%u\n", args[1].c_str(), ntohs(sa.sin_port));
    // Standard output is a file here and thus fully buffered; without the flush a test waiting for
    // this line would not see it, as the loop below does not return in normal service.
    fflush(stdout);
    std::string answer = args[3] + "\n";
    for (;;) {
        int c = accept(s, nullptr, nullptr);
        if (c < 0) {
            if (errno == EINTR || errno == ECONNABORTED) {
                continue;
            }
            return 1;
        }
        ssize_t n = write(c, answer.data(), answer.size());
        (void)n;
        close(c);
    }
}

// Runs before main: a copy of the test binary started in a role never reaches the tests.
__attribute__((constructor)) void NetnsRoleEntry() {
    const char *role_env = getenv(kRoleEnv);
    if (role_env == nullptr) {
        return;
    }
    std::string role = role_env;
    // Removed so that programs started from here, which may be copies of this same binary, do not
    // take up the role as well.
    unsetenv(kRoleEnv);
    // The constructor takes no parameters, so the arguments come from /proc.
    std::string cmdline = TestTempDir::Read("/proc/self/cmdline");
    std::vector<std::string> args = Unpack(cmdline.data(), cmdline.size());
    int code = 127;
    if (role == "init") {
        code = RunInit();
    } else if (role == "tcp-listen") {
        code = RunTcpListen(args);
    } else {
        fprintf(stderr, "unknown role %s\n", role.c_str());
    }
    // _exit skips the stdio cleanup of a normal exit, so buffered output has to be written out
    // first. Skipping the rest is intended: main and the static destructors belong to the test
    // run.
    fflush(nullptr);
    _exit(code);
}

// ---- on the host ------------------------------------------------------------------------

std::string FindProgram(const std::string &name) {
    // The folders in PATH come first and the fixed ones are a fallback, because ip and unshare may
    // lie in sbin folders that a user's PATH lacks. The first executable match wins; "" means
    // none.
    const char *env = getenv("PATH");
    std::string path =
        std::string(env != nullptr ? env : "") + ":/usr/local/sbin:/usr/sbin:/sbin:/usr/bin:/bin";
    std::stringstream ss(path);
    std::string dir;
    while (std::getline(ss, dir, ':')) {
        if (dir.empty()) {
            continue;
        }
        std::string full = dir + "/" + name;
        if (access(full.c_str(), X_OK) == 0) {
            return full;
        }
    }
    return "";
}

std::vector<std::string> UnsharePrefix(const std::string &unshare) {
    std::vector<std::string> argv = {unshare};
    if (geteuid() != 0) {
        argv.push_back("-r");  // an unprivileged user becomes root of a new user namespace
    }
    // A new PID namespace applies only to children, so -f makes unshare fork and the child becomes
    // process 1. --mount-proc gives it a matching /proc, which InitProcesses reads; --kill-child
    // lets Stop end everything by killing unshare.
    for (const char *a : {"-n", "-p", "-f", "--mount-proc", "--kill-child"}) {
        argv.push_back(a);
    }
    return argv;
}

// Starts argv on the host with descriptors mapped (child fd -> parent fd) and every other
// descriptor closed; the pid, or -1 with errno.
pid_t SpawnOnHost(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                  const std::vector<std::pair<int, int>> &fds) {
    std::vector<char *> cargv;
    for (const std::string &a : argv) {
        cargv.push_back(const_cast<char *>(a.c_str()));
    }
    cargv.push_back(nullptr);
    std::vector<std::string> envs;
    for (char **e = environ; *e != nullptr; ++e) {
        envs.emplace_back(*e);
    }
    envs.insert(envs.end(), env.begin(), env.end());
    // Pointers are taken only once envs is complete: growing the vector moves its strings and
    // would leave earlier pointers dangling. The strings must also outlive the posix_spawn call.
    std::vector<char *> cenv;
    for (const std::string &e : envs) {
        cenv.push_back(const_cast<char *>(e.c_str()));
    }
    cenv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int highest = 2;
    for (const auto &m : fds) {
        // The mappings run in the given order, so a source must not be a number that an earlier
        // mapping overwrites; callers pass sources through HighFd for that.
        posix_spawn_file_actions_adddup2(&actions, m.second, m.first);
        highest = std::max(highest, m.first);
    }
    // With targets 0 to 3 everything from 4 up is closed, which includes the high-numbered sources
    // just copied. A listed target is never closed.
    posix_spawn_file_actions_addclosefrom_np(&actions, highest + 1);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The child starts with no signal blocked and all at their default action, whatever the test
    // process has set up.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0].c_str(), &actions, &attr, cargv.data(), cenv.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns its error instead of setting errno, so it is copied there for callers
    // that use strerror.
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    return pid;
}

// Waits for a child of the test process; its wait status, or -1 after timeout.
int WaitChild(pid_t pid, std::chrono::milliseconds timeout) {
    // Polls every 2 ms, since waitpid has no timeout. After -1 the child is still unreaped, and
    // the caller has to kill and collect it.
    int status = -1;
    bool done = WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, timeout,
                          std::chrono::milliseconds(2));
    return done ? status : -1;
}

// A descriptor number of at least 10, so mapping it onto 0..3 in a child never collides.
int HighFd(int fd) {
    if (fd < 0) {
        return fd;
    }
    // Takes over fd: the original is closed and only the copy, marked close-on-exec, remains. A
    // negative fd passes through, so the result of open can be handed in directly.
    int high = fcntl(fd, F_DUPFD_CLOEXEC, 10);
    close(fd);
    return high;
}

// Takes the raw wait status, not an exit code: on Linux 256 reads as "exit 1" and 9 as "signal 9".
std::string DescribeStatus(int status) {
    if (status == -1) {
        return "no end in time";
    }
    if (WIFEXITED(status)) {
        return "exit " + std::to_string(WEXITSTATUS(status));
    }
    if (WIFSIGNALED(status)) {
        return "signal " + std::to_string(WTERMSIG(status));
    }
    return "status " + std::to_string(status);
}

std::string ProbeNamespaces() {
    std::string unshare = FindProgram("unshare");
    std::string ip = FindProgram("ip");
    if (unshare.empty() || ip.empty()) {
        return "needs unshare (util-linux) and ip (iproute2)";
    }
    if (access("/dev/net/tun", R_OK | W_OK) != 0) {
        return "no usable /dev/net/tun for the tap eth0";
    }
    char name[] = "/tmp/quelm-netns-probe-XXXXXX";
    int out = HighFd(mkostemp(name, O_CLOEXEC));
    if (out < 0) {
        return "cannot create a probe file in /tmp";
    }
    // The name goes at once, so nothing is left in /tmp however the probe ends; the open
    // descriptor keeps the contents readable.
    unlink(name);
    // Creating the tap proves both the namespaces and the tun driver.
    std::vector<std::string> argv = UnsharePrefix(unshare);
    for (const std::string &a : {ip, std::string("tuntap"), std::string("add"), std::string("dev"),
                                 std::string("eth0"), std::string("mode"), std::string("tap")}) {
        argv.push_back(a);
    }
    int devnull = HighFd(open("/dev/null", O_RDONLY | O_CLOEXEC));
    pid_t pid = SpawnOnHost(argv, {}, {{0, devnull}, {1, out}, {2, out}});
    close(devnull);
    std::string reason;
    if (pid < 0) {
        reason = std::string("cannot start unshare: ") + strerror(errno);
    } else {
        int status = WaitChild(pid, std::chrono::seconds(20));
        if (status == -1) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            // Collecting the killed process overwrote status with its signal; setting it back to
            // -1 makes the reason say "no end in time".
            status = -1;
        }
        if (status != 0) {
            char text[512] = {0};
            // The child shares this descriptor's file offset and has moved it to the end of its
            // output, so pread starts explicitly at 0. The zeroed buffer, read one byte short,
            // stays terminated.
            ssize_t n = pread(out, text, sizeof(text) - 1, 0);
            (void)n;
            reason = std::string(geteuid() == 0 ? "" : "not root; ") +
                     "unshare of a network and PID namespace refused (" + DescribeStatus(status) +
                     "): " + text;
        }
    }
    close(out);
    return reason;
}

}  // namespace

std::string NetnsSkipReason() {
    // The probe starts a process and may take up to 20 s, so it runs once per test process and
    // later calls reuse its result. "" means namespaces can be made.
    static std::once_flag once;
    static std::string reason;
    std::call_once(once, [] { reason = ProbeNamespaces(); });
    return reason;
}

bool NetnsRunResult::Exited() const {
    return status != -1 && WIFEXITED(status);
}

// -1 covers every case without an exit code: never started, timed out, or ended by a signal.
// Signal() tells the last one apart.
int NetnsRunResult::ExitCode() const {
    return Exited() ? WEXITSTATUS(status) : -1;
}

int NetnsRunResult::Signal() const {
    return status != -1 && WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

NetnsHost::NetnsHost() = default;

NetnsHost::~NetnsHost() {
    Stop();
}

bool NetnsHost::Fail(const std::string &what) {
    // error_ has its own mutex because Request calls this while holding mu_, which must not be
    // locked twice by one thread.
    std::lock_guard<std::mutex> lock(error_mu_);
    error_ = what;
    return false;
}

std::string NetnsHost::error() const {
    std::lock_guard<std::mutex> lock(error_mu_);
    return error_;
}

bool NetnsHost::Start(const NetnsConfig &config) {
    if (started_ || unshare_pid_ > 0) {
        return Fail("already started");
    }
    config_ = config;
    std::string skip = NetnsSkipReason();
    if (!skip.empty()) {
        return Fail(skip);
    }
    std::string self = SelfExe();
    int sv[2];
    if (self.empty() || socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) {
        return Fail(std::string("cannot make the command channel: ") + strerror(errno));
    }
    int theirs = HighFd(sv[1]);
    std::string log_path = work_.File("netns.log");
    int log = HighFd(open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    int devnull = HighFd(open("/dev/null", O_RDONLY | O_CLOEXEC));
    std::vector<std::string> argv = UnsharePrefix(FindProgram("unshare"));
    argv.push_back(self);
    unshare_pid_ = SpawnOnHost(argv, {std::string(kRoleEnv) + "=init"},
                               {{0, devnull}, {1, log}, {2, log}, {kChannelFd, theirs}});
    // Saved at once, because the close calls and the lock that follow may change errno before the
    // message is built.
    int spawn_errno = errno;
    // The host has to drop its copy of the other end; otherwise it would never see the channel
    // close when the first process dies.
    close(theirs);
    close(log);
    close(devnull);
    {
        std::lock_guard<std::mutex> lock(mu_);
        channel_ = sv[0];
    }
    if (unshare_pid_ < 0) {
        Stop();
        return Fail(std::string("cannot start unshare: ") + strerror(spawn_errno));
    }
    std::vector<std::string> hello;
    ReadResult got;
    {
        std::lock_guard<std::mutex> lock(mu_);
        // The first process sends "ready" once its signal handling stands. If unshare or the role
        // fails instead, the channel closes and the reason is taken from the log file.
        got = ReadMessage(20000, &hello);
    }
    if (got != ReadResult::kMessage || hello.empty() || hello[0] != "ready") {
        Stop();
        return Fail("the namespace did not start: " + TestTempDir::Read(log_path));
    }
    // The first process is the only child of unshare.
    WaitUntil(
        [&] {
            // Inside the namespace that process is number 1, so its host number has to be searched
            // for. The 7 added below is the length of "\nPPid:\t".
            for (long pid : NumericEntries("/proc")) {
                std::string status = TestTempDir::Read("/proc/" + std::to_string(pid) + "/status");
                size_t at = status.find("\nPPid:\t");
                if (at != std::string::npos &&
                    strtol(status.c_str() + at + 7, nullptr, 10) == unshare_pid_) {
                    init_host_pid_ = static_cast<pid_t>(pid);
                    return true;
                }
            }
            return false;
        },
        std::chrono::seconds(5));
    if (init_host_pid_ < 0) {
        Stop();
        return Fail("cannot find the namespace's first process");
    }
    // The link text names the namespace and is equal for all its members, which is how HostPids
    // recognises them.
    pid_ns_ = ReadLink("/proc/" + std::to_string(init_host_pid_) + "/ns/pid");
    {
        std::lock_guard<std::mutex> lock(mu_);
        // Socket enters the namespace through this descriptor, which stays usable without looking
        // up the process again.
        net_ns_ = open(("/proc/" + std::to_string(init_host_pid_) + "/ns/net").c_str(),
                       O_RDONLY | O_CLOEXEC);
    }
    started_ = true;
    const std::string addr = config_.address + "/" + std::to_string(config_.prefix);
    // A new network namespace has only a loopback device, and that is down. The tap must exist
    // before it can be given addresses, and a device made by "ip tuntap add" outlasts the command.
    const std::vector<std::vector<std::string>> steps = {
        {"ip", "link", "set", "dev", "lo", "up"},
        {"ip", "tuntap", "add", "dev", "eth0", "mode", "tap"},
        {"ip", "link", "set", "dev", "eth0", "address", config_.mac},
        {"ip", "addr", "add", addr, "dev", "eth0"},
        {"ip", "link", "set", "dev", "eth0", "up"},
    };
    for (const auto &step : steps) {
        NetnsRunResult r = Run(step);
        if (r.ExitCode() != 0) {
            std::string cmd;
            for (const std::string &a : step) {
                cmd += a + " ";
            }
            // Any failed step undoes the whole start, so a host is either fully configured or
            // stopped.
            Stop();
            return Fail(cmd + "failed (" + DescribeStatus(r.status) + "): " + r.err);
        }
    }
    return true;
}

void NetnsHost::Stop() {
    {
        // May be called repeatedly and after a half-finished Start, since each resource is
        // released only if held and then marked as gone. The lock is dropped before the wait for
        // unshare, which can last 10 s.
        std::lock_guard<std::mutex> lock(mu_);
        if (channel_ >= 0) {
            close(channel_);  // the first process sees the end and ends the namespace
            channel_ = -1;
        }
        if (net_ns_ >= 0) {
            close(net_ns_);
            net_ns_ = -1;
        }
    }
    if (unshare_pid_ > 0) {
        if (WaitChild(unshare_pid_, std::chrono::seconds(10)) == -1) {
            // unshare was started with --kill-child: its end takes the first process along.
            kill(unshare_pid_, SIGKILL);
            int status;
            waitpid(unshare_pid_, &status, 0);
        }
        unshare_pid_ = -1;
    }
    started_ = false;
}

NetnsHost::ReadResult NetnsHost::ReadMessage(int timeout_ms, std::vector<std::string> *message) {
    // The caller must hold mu_, which guards channel_ and exits_. An interrupted or empty wait
    // gives kNone, so callers can check their deadline and try again; kClosed is final.
    if (channel_ < 0) {
        return ReadResult::kClosed;
    }
    pollfd pfd = {channel_, POLLIN, 0};
    int rc = poll(&pfd, 1, timeout_ms);
    if (rc == 0 || (rc < 0 && errno == EINTR)) {
        return ReadResult::kNone;
    }
    std::vector<char> buf(kMaxMessage);
    ssize_t n = rc > 0 ? recv(channel_, buf.data(), buf.size(), MSG_DONTWAIT) : -1;
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        return ReadResult::kNone;
    }
    if (n <= 0) {
        return ReadResult::kClosed;
    }
    *message = Unpack(buf.data(), static_cast<size_t>(n));
    long pid = 0, status = 0;
    // Exit reports are filed no matter who reads them, so a Request waiting for its answer does
    // not lose the status that a later WaitExit asks for.
    if (message->size() == 3 && (*message)[0] == "exit" && ToInt((*message)[1], &pid) &&
        ToInt((*message)[2], &status)) {
        exits_.emplace(static_cast<pid_t>(pid), static_cast<int>(status));
    }
    return ReadResult::kMessage;
}

bool NetnsHost::Request(std::vector<std::string> fields, std::vector<std::string> *reply,
                        std::chrono::milliseconds timeout) {
    // Held until the answer is in, so requests of several threads go one after another and cannot
    // take each other's answers.
    std::lock_guard<std::mutex> lock(mu_);
    if (channel_ < 0) {
        return Fail("the namespace is not running");
    }
    std::string seq = std::to_string(++seq_);
    fields.insert(fields.begin() + 1, seq);
    if (!SendFields(channel_, fields)) {
        return Fail(std::string("cannot send a request: ") + strerror(errno));
    }
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        std::vector<std::string> msg;
        // Short waits let the deadline be checked in between. Exit reports also pass through here
        // and are ruled out by name below: {"exit", "5", "0"} would otherwise look like an answer
        // to request 5.
        ReadResult got = ReadMessage(20, &msg);
        if (got == ReadResult::kClosed) {
            return Fail("the namespace ended");
        }
        // Answers to an earlier request that timed out carry another number: skip them.
        if (got == ReadResult::kMessage && msg.size() >= 2 && msg[0] != "exit" && msg[1] == seq) {
            // The caller gets {"ok", results...} without the number. After an "error" answer
            // *reply is filled too, but the call returns false with the reason in error().
            msg.erase(msg.begin() + 1);
            *reply = msg;
            if (msg[0] != "ok") {
                return Fail(fields[0] + ": " + (msg.size() > 1 ? msg[1] : std::string("failed")));
            }
            return true;
        }
    }
    return Fail(fields[0] + ": no answer in time");
}

NetnsChild NetnsHost::Spawn(const NetnsSpawnOptions &options) {
    NetnsChild child;
    if (options.argv.empty()) {
        Fail("spawn: empty argv");
        return child;
    }
    int n;
    {
        // Only the counter is taken under the lock; Request locks mu_ itself, so holding it any
        // longer would deadlock. The number keeps default names apart: p1.out and p1.err, then
        // p2.out and p2.err.
        std::lock_guard<std::mutex> lock(mu_);
        n = ++files_;
    }
    child.out_path =
        options.out_path.empty() ? work_.File("p" + std::to_string(n) + ".out") : options.out_path;
    child.err_path =
        options.err_path.empty() ? work_.File("p" + std::to_string(n) + ".err") : options.err_path;
    // The order must match what InitSpawn and ExecChild index. The count of variables tells them
    // where env ends and argv begins.
    std::vector<std::string> fields = {
        "spawn",        options.parent == NetnsParent::kFirstProcess ? "first" : "intermediate",
        options.cwd,    child.out_path,
        child.err_path, std::to_string(options.env.size())};
    fields.insert(fields.end(), options.env.begin(), options.env.end());
    fields.insert(fields.end(), options.argv.begin(), options.argv.end());
    std::vector<std::string> reply;
    long pid = -1;
    if (Request(fields, &reply, std::chrono::seconds(10)) && reply.size() == 2 &&
        ToInt(reply[1], &pid)) {
        child.pid = static_cast<pid_t>(pid);
    }
    return child;
}

NetnsRunResult NetnsHost::Run(const std::vector<std::string> &argv,
                              std::chrono::milliseconds timeout) {
    NetnsRunResult result;
    NetnsSpawnOptions options;
    options.argv = argv;
    NetnsChild child = Spawn(options);
    if (child.pid < 0) {
        result.err = error();
        return result;
    }
    std::optional<int> status = WaitExit(child.pid, timeout);
    if (!status) {
        // After a timeout the program is killed and its end awaited, so that it writes no more
        // before the files are read. result.status still stays -1, which marks the timeout.
        Signal(child.pid, SIGKILL);
        WaitExit(child.pid, std::chrono::seconds(5));
    }
    result.status = status ? *status : -1;
    result.out = TestTempDir::Read(child.out_path);
    result.err = TestTempDir::Read(child.err_path);
    return result;
}

NetnsRunResult NetnsHost::Shell(const std::string &script, std::chrono::milliseconds timeout) {
    return Run({"sh", "-c", script}, timeout);
}

bool NetnsHost::Signal(pid_t pid, int sig) {
    std::vector<std::string> reply;
    // False when the request fails or kill does inside the namespace. Pids are the namespace's
    // own; the first process accepts only those above 1.
    return Request({"kill", std::to_string(pid), std::to_string(sig)}, &reply,
                   std::chrono::seconds(10));
}

std::optional<int> NetnsHost::WaitExit(pid_t pid, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Locked anew on each round, so other threads can send requests between the 20 ms reads.
        // Answers read here are dropped, as their Request has already given up.
        std::lock_guard<std::mutex> lock(mu_);
        auto it = exits_.find(pid);
        if (it != exits_.end()) {
            // The entry stays in exits_, so asking again for the same pid gives the same status.
            // It is looked up before the deadline is checked, so a recorded exit is found even
            // with no time left.
            return it->second;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return std::nullopt;
        }
        std::vector<std::string> msg;
        if (ReadMessage(20, &msg) == ReadResult::kClosed) {
            return std::nullopt;
        }
    }
}

std::vector<NetnsProcessInfo> NetnsHost::Processes() {
    std::vector<NetnsProcessInfo> out;
    std::vector<std::string> reply;
    if (!Request({"ps"}, &reply, std::chrono::seconds(10))) {
        return out;
    }
    // reply[0] is "ok" and the rows follow in fives: 11 fields give rows at 1 and 6. An incomplete
    // last row is not read.
    for (size_t i = 1; i + 5 <= reply.size(); i += 5) {
        NetnsProcessInfo p;
        long pid = 0, ppid = 0;
        ToInt(reply[i], &pid);
        ToInt(reply[i + 1], &ppid);
        p.pid = static_cast<pid_t>(pid);
        p.ppid = static_cast<pid_t>(ppid);
        p.state = reply[i + 2].empty() ? '?' : reply[i + 2][0];
        p.exe = reply[i + 3];
        p.cmdline = reply[i + 4];
        out.push_back(p);
    }
    return out;
}

pid_t NetnsHost::FindProcess(const std::string &text) {
    for (const NetnsProcessInfo &p : Processes()) {
        // Zombies no longer run, and process 1 is the test binary itself, whose path or command
        // line could hold the text by chance.
        if (p.state != 'Z' && p.pid != 1 &&
            (p.exe.find(text) != std::string::npos || p.cmdline.find(text) != std::string::npos)) {
            return p.pid;
        }
    }
    return -1;
}

std::vector<pid_t> NetnsHost::HostPids() const {
    std::vector<pid_t> out;
    // Links that cannot be read give "", so comparing against an empty pid_ns_ would match
    // processes outside the namespace.
    if (pid_ns_.empty()) {
        return out;
    }
    for (long pid : NumericEntries("/proc")) {
        if (ReadLink("/proc/" + std::to_string(pid) + "/ns/pid") == pid_ns_) {
            out.push_back(static_cast<pid_t>(pid));
        }
    }
    return out;
}

int NetnsHost::Socket(int domain, int type, int protocol) {
    int ns;
    {
        std::lock_guard<std::mutex> lock(mu_);
        // Works on a duplicate made under the lock, so a Stop in another thread cannot close the
        // descriptor while it is in use here.
        ns = net_ns_ >= 0 ? fcntl(net_ns_, F_DUPFD_CLOEXEC, 0) : -1;
    }
    if (ns < 0) {
        errno = ENOENT;
        return -1;
    }
    // A network namespace is a property of the thread: a short-lived thread enters it and
    // opens the socket, which stays in that namespace whichever thread uses it afterwards.
    int fd = -1;
    int err = 0;
    std::thread([&] {
        if (setns(ns, CLONE_NEWNET) != 0) {
            // errno belongs to each thread, so the value is carried out in err and set again for
            // the caller after close(ns), which might change it.
            err = errno;
            return;
        }
        fd = socket(domain, type | SOCK_CLOEXEC, protocol);
        err = errno;
    }).join();
    close(ns);
    if (fd < 0) {
        errno = err;
    }
    return fd;
}

NetnsSpawnOptions NetnsTool(const std::string &tool, const std::vector<std::string> &args) {
    NetnsSpawnOptions options;
    // The tool is the test binary itself, started with the role in its environment. For
    // "tcp-listen" the args are address, port and token, since argv[0] is added here.
    options.argv.push_back(SelfExe());
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.env.push_back(std::string(kRoleEnv) + "=" + tool);
    return options;
}

bool WaitUntil(const std::function<bool()> &done, std::chrono::milliseconds timeout,
               std::chrono::milliseconds step) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // The condition is tested before the deadline, so it is checked at least once even with a
        // zero timeout, and once more after the last sleep.
        if (done()) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(step);
    }
}

bool WaitForText(const std::string &path, const std::string &text,
                 std::chrono::milliseconds timeout) {
    return WaitUntil([&] { return TestTempDir::Read(path).find(text) != std::string::npos; },
                     timeout);
}

std::string DaemonBuildPath() {
    return std::string(QUELM_BUILD_DIR) + "/quelmauthd.dbg";
}

std::string InstallDaemon(const TestTempDir &dir, const std::string &conf,
                          const std::string &binary) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const std::string target = dir.File("quelmauthd.dbg");
    fs::copy_file(binary, target, fs::copy_options::overwrite_existing, ec);
    if (ec) {
        return "";
    }
    // The mode becomes 0755 whatever the build left, so any user can run the copy.
    fs::permissions(target,
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                        fs::perms::others_read | fs::perms::others_exec,
                    ec);
    if (ec) {
        return "";
    }
    std::ofstream out(dir.File("quelmauth.conf"), std::ios::binary | std::ios::trunc);
    out.write(conf.data(), static_cast<std::streamsize>(conf.size()));
    out.close();
    // A failed open, write or close all leave the stream in a failed state, so this one test
    // covers them. "" tells the caller that the daemon or its configuration is not in place.
    return out ? target : "";
}

void NetnsTest::SetUp() {
    // A machine that cannot make namespaces skips the test, while a namespace that should work but
    // does not start fails it.
    std::string why = NetnsSkipReason();
    if (!why.empty()) {
        GTEST_SKIP() << why;
    }
    ASSERT_TRUE(host_.Start(HostConfig())) << host_.error();
}

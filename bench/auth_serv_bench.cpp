// Local service port figures, each beside a baseline measured in the same run:
//   module-info round trips from several local clients to a service port
//                                          vs  a minimal single-thread recvfrom/sendto echo
//                                              on another loopback port, same clients
// The service port is either one of a context built in this process (engine with the
// daemon's 5 workers, log cache, session; its application log goes to /dev/null), or, with
// --port=N, the port of a running daemon (bench/auth_serv_daemon starts one as the init
// script does, its log in a file). Every client keeps one request in flight. The table gives
// round trips per second and the p50 and p99 latency, and for a running daemon also what
// each round trip costs it: CPU time, thread switches (a worker woken and put to sleep
// again counts one) and bytes of log. The ratios (port / echo, median of the runs) follow
// the table, each with its target. The table is written to standard error.
//
// Options besides the framework's:
//   --port=N      measure the daemon listening on 127.0.0.1:N (in-process context without it)
//   --pid=N       that daemon's process, for its CPU time and thread switches
//   --log=FILE    the file its standard output is appended to, for the log bytes
//   --clients=LIST  comma-separated client counts (default 1,4 with --port, else 1,4,8)
//   --target=C:R  the ratio to reach with C clients (repeatable; default 1:0.9 and 4:0.6
//                 with --port, else 0.5 for every count)
//   --name=TEXT   put before each ratio line (which daemon set-up it is)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/eprobe/probe.h"
#include "daemon/auth/auth_loginfo.h"
#include "daemon/auth/auth_mgmt.h"
#include "daemon/auth/auth_serv.h"
#include "daemon/auth/auth_sess.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int32_t kWorkers = 5;           // as the daemon
constexpr int kRoundTripsPerBatch = 500;  // per client and iteration

// A UDP socket on 127.0.0.1 with a port the kernel picks; -1 on failure.
int LoopbackSocket(uint16_t *port) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(sa);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len) != 0) {
        if (fd >= 0) {
            close(fd);
        }
        return -1;
    }
    *port = ntohs(sa.sin_port);
    return fd;
}

uint16_t FreePort() {
    uint16_t port = 0;
    int fd = LoopbackSocket(&port);
    if (fd >= 0) {
        close(fd);
    }
    return port;
}

// The 14-byte module-info request.
std::string ModuleInfoRequest(uint32_t sequence) {
    uint8_t b[14] = {0, 0, 0, 14, 0, 0, 0, 1};
    b[8] = static_cast<uint8_t>(sequence >> 24);
    b[9] = static_cast<uint8_t>(sequence >> 16);
    b[10] = static_cast<uint8_t>(sequence >> 8);
    b[11] = static_cast<uint8_t>(sequence);
    b[13] = 3;
    return std::string(reinterpret_cast<char *>(b), sizeof(b));
}

// The baseline: one thread answering each datagram with its own bytes.
class EchoServer {
  public:
    EchoServer() {
        fd_ = LoopbackSocket(&port_);
        thread_ = std::thread([this] { Run(); });
    }
    ~EchoServer() {
        stop_ = true;
        // Wakes the blocking receive.
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(port_);
        sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr *>(&to), sizeof(to));
        close(fd);
        thread_.join();
        close(fd_);
    }
    EchoServer(const EchoServer &) = delete;
    EchoServer &operator=(const EchoServer &) = delete;
    uint16_t port() const { return port_; }

  private:
    void Run() {
        uint8_t buf[1472];
        while (!stop_) {
            sockaddr_in from{};
            socklen_t len = sizeof(from);
            ssize_t n =
                recvfrom(fd_, buf, sizeof(buf), 0, reinterpret_cast<sockaddr *>(&from), &len);
            if (n > 0 && !stop_) {
                sendto(fd_, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr *>(&from),
                       len);
            }
        }
    }

    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The service port in a context of this process, as the daemon builds it, minus the
// operator: the session has no entry servers (module info does not need them).
class ServiceContext {
  public:
    ServiceContext() {
        clear_clean_tag();
        mgmt_ = new AuthMgmt();
        mgmt_->pcore = probe_init(5, kWorkers, 3, 600, 0);
        mgmt_->localhost = inet_addr("127.0.0.1");
        mgmt_->local_serv_port = FreePort();
        mgmt_->oemid = 999;
        mgmt_->version = 11;
        const uint8_t mac[6] = {0x02, 0x11, 0xAA, 0xBB, 0xCC, 0xDD};
        memcpy(mgmt_->hid, mac, sizeof(mac));
        snprintf(mgmt_->hid_str, sizeof(mgmt_->hid_str), "0211AABBCCDD");
        snprintf(mgmt_->log_server, sizeof(mgmt_->log_server), "127.0.0.1");
        snprintf(mgmt_->log_des_key, sizeof(mgmt_->log_des_key), "BenchKey");
        mgmt_->logcache = logcache_init(mgmt_);
        mgmt_->sess = auth_sess_init(mgmt_);
        mgmt_->serv = auth_serv_init(mgmt_);
        if (mgmt_->pcore != nullptr) {
            StartProbe(mgmt_->pcore, 1);
        }
    }
    ~ServiceContext() {
        set_clean_tag();
        if (mgmt_->serv != nullptr) {
            auth_serv_clean(mgmt_->serv);
        }
        if (mgmt_->sess != nullptr) {
            auth_sess_clean(mgmt_->sess);
        }
        if (mgmt_->logcache != nullptr) {
            logcache_clean(mgmt_->logcache);
        }
        if (mgmt_->pcore != nullptr) {
            StopProbe(mgmt_->pcore);
            probe_cleanup(mgmt_->pcore);
        }
        delete mgmt_;
        clear_clean_tag();
    }
    ServiceContext(const ServiceContext &) = delete;
    ServiceContext &operator=(const ServiceContext &) = delete;

    bool ok() const { return mgmt_->serv != nullptr; }
    uint16_t port() const { return mgmt_->local_serv_port; }

  private:
    AuthMgmt *mgmt_ = nullptr;
};

// Round trips per second of each run of each target, for the ratio printed after the table.
std::mutex g_rates_mu;
std::map<std::string, std::vector<double>> g_rates;

double Median(std::vector<double> v) {
    if (v.empty()) {
        return 0;
    }
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// What a running daemon has used so far: CPU time and thread switches of all its threads,
// and the size of its log file. A field is -1 when it cannot be read.
struct DaemonUse {
    double cpu_ns = -1;
    double switches = -1;
    double log_bytes = -1;
};

struct DaemonTarget {
    uint16_t port = 0;  // 0: the in-process context
    int pid = 0;
    std::string log;
    std::string name;
};
DaemonTarget g_daemon;

DaemonUse SampleDaemon() {
    DaemonUse u;
    if (g_daemon.pid > 0) {
        // The task folder lists every thread; schedstat's first field is its time on the CPU
        // in nanoseconds, status has its voluntary and involuntary switches.
        std::string tasks = "/proc/" + std::to_string(g_daemon.pid) + "/task";
        std::unique_ptr<FILE, int (*)(FILE *)> ls(
            popen(("ls " + tasks + " 2>/dev/null").c_str(), "r"), pclose);
        char tid[32];
        double cpu = 0;
        double sw = 0;
        bool any = false;
        while (ls != nullptr && fscanf(ls.get(), "%31s", tid) == 1) {
            std::ifstream sched(tasks + "/" + tid + "/schedstat");
            double ns = 0;
            if (sched >> ns) {
                cpu += ns;
                any = true;
            }
            std::ifstream status(tasks + "/" + tid + "/status");
            std::string line;
            while (std::getline(status, line)) {
                if (line.find("ctxt_switches:") != std::string::npos) {
                    sw += atof(line.c_str() + line.find(':') + 1);
                }
            }
        }
        if (any) {
            u.cpu_ns = cpu;
            u.switches = sw;
        }
    }
    struct stat st {};
    if (!g_daemon.log.empty() && stat(g_daemon.log.c_str(), &st) == 0) {
        u.log_bytes = static_cast<double>(st.st_size);
    }
    return u;
}

// Runs batches of round trips from clients sockets at once to port until the framework has
// enough; reports the rate and the p50/p99 latency, and with measure_daemon what the running
// daemon spent per round trip.
void RoundTrips(benchmark::State &state, uint16_t port, const char *name,
                bool measure_daemon = false) {
    const int clients = static_cast<int>(state.range(0));
    std::vector<int> fds(static_cast<size_t>(clients));
    for (int &fd : fds) {
        uint16_t unused = 0;
        fd = LoopbackSocket(&unused);
        timeval tv{2, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    std::vector<double> all_us;
    std::atomic<int> lost{0};
    int64_t total = 0;
    double seconds = 0;
    DaemonUse before;
    if (measure_daemon) {
        before = SampleDaemon();
    }
    for (auto _ : state) {
        std::vector<std::vector<double>> lat(static_cast<size_t>(clients));
        std::vector<std::thread> threads;
        Clock::time_point start = Clock::now();
        for (int c = 0; c < clients; ++c) {
            threads.emplace_back([&, c] {
                uint8_t buf[1472];
                lat[c].reserve(kRoundTripsPerBatch);
                for (int i = 0; i < kRoundTripsPerBatch; ++i) {
                    uint32_t seq = static_cast<uint32_t>(c << 24 | i);
                    std::string req = ModuleInfoRequest(seq);
                    Clock::time_point t0 = Clock::now();
                    sendto(fds[c], req.data(), req.size(), 0, reinterpret_cast<sockaddr *>(&to),
                           sizeof(to));
                    for (;;) {
                        ssize_t n = recv(fds[c], buf, sizeof(buf), 0);
                        if (n < 0) {
                            ++lost;
                            break;
                        }
                        // An answer carries the request's sequence at offset 8 (the echo its
                        // whole request): a late answer to an earlier one is skipped.
                        uint32_t got = static_cast<uint32_t>(buf[8]) << 24 |
                                       static_cast<uint32_t>(buf[9]) << 16 |
                                       static_cast<uint32_t>(buf[10]) << 8 | buf[11];
                        if (n >= 12 && got == seq) {
                            lat[c].push_back(
                                std::chrono::duration<double, std::micro>(Clock::now() - t0)
                                    .count());
                            break;
                        }
                    }
                }
            });
        }
        for (std::thread &t : threads) {
            t.join();
        }
        double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(elapsed);
        seconds += elapsed;
        for (const auto &l : lat) {
            all_us.insert(all_us.end(), l.begin(), l.end());
            total += static_cast<int64_t>(l.size());
        }
    }
    for (int fd : fds) {
        close(fd);
    }
    std::sort(all_us.begin(), all_us.end());
    state.SetItemsProcessed(total);
    if (!all_us.empty()) {
        state.counters["p50_us"] = all_us[all_us.size() / 2];
        state.counters["p99_us"] = all_us[all_us.size() * 99 / 100];
    }
    state.counters["lost"] = lost.load();
    if (measure_daemon && total > 0) {
        DaemonUse after = SampleDaemon();
        double n = static_cast<double>(total);
        if (before.cpu_ns >= 0 && after.cpu_ns >= 0) {
            state.counters["cpu_us_rt"] = (after.cpu_ns - before.cpu_ns) / 1000.0 / n;
            state.counters["switch_rt"] = (after.switches - before.switches) / n;
        }
        if (before.log_bytes >= 0 && after.log_bytes >= 0) {
            state.counters["log_B_rt"] = (after.log_bytes - before.log_bytes) / n;
        }
    }
    std::lock_guard<std::mutex> lock(g_rates_mu);
    if (seconds > 0) {
        g_rates[std::string(name) + "/" + std::to_string(clients)].push_back(
            static_cast<double>(total) / seconds);
    }
}

void BM_EchoServer(benchmark::State &state) {
    EchoServer echo;
    RoundTrips(state, echo.port(), "echo");
}

void BM_ServiceModuleInfo(benchmark::State &state) {
    ServiceContext ctx;
    if (!ctx.ok()) {
        state.SkipWithError("the service port could not be made");
        return;
    }
    RoundTrips(state, ctx.port(), "port");
}

void BM_DaemonModuleInfo(benchmark::State &state) {
    // A daemon that does not answer shows as lost round trips; one that ended, as no CPU.
    RoundTrips(state, g_daemon.port, "port", true);
}

// Takes the options of this program off argv (the framework refuses what it does not know).
bool TakeOptions(int *argc, char **argv, std::vector<int> *clients,
                 std::map<int, double> *targets) {
    int out = 1;
    std::string list;
    for (int i = 1; i < *argc; ++i) {
        std::string a = argv[i];
        auto value = [&a](const char *key) -> const char * {
            size_t n = strlen(key);
            return a.compare(0, n, key) == 0 ? a.c_str() + n : nullptr;
        };
        const char *v = nullptr;
        if ((v = value("--port=")) != nullptr) {
            g_daemon.port = static_cast<uint16_t>(atoi(v));
        } else if ((v = value("--pid=")) != nullptr) {
            g_daemon.pid = atoi(v);
        } else if ((v = value("--log=")) != nullptr) {
            g_daemon.log = v;
        } else if ((v = value("--name=")) != nullptr) {
            g_daemon.name = std::string(v) + ", ";
        } else if ((v = value("--clients=")) != nullptr) {
            list = v;
        } else if ((v = value("--target=")) != nullptr) {
            int c = 0;
            double r = 0;
            if (sscanf(v, "%d:%lf", &c, &r) != 2) {
                fprintf(stderr, "bad --target=%s (C:R expected)\n", v);
                return false;
            }
            (*targets)[c] = r;
        } else {
            argv[out++] = argv[i];
        }
    }
    *argc = out;
    if (list.empty()) {
        list = g_daemon.port != 0 ? "1,4" : "1,4,8";
    }
    for (size_t pos = 0; pos < list.size();) {
        clients->push_back(atoi(list.c_str() + pos));
        size_t comma = list.find(',', pos);
        pos = comma == std::string::npos ? list.size() : comma + 1;
    }
    if (targets->empty()) {
        if (g_daemon.port != 0) {
            (*targets)[1] = 0.9;
            (*targets)[4] = 0.6;
        } else {
            for (int c : *clients) {
                (*targets)[c] = 0.5;
            }
        }
    }
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    std::vector<int> clients;
    std::map<int, double> targets;
    if (!TakeOptions(&argc, argv, &clients, &targets)) {
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    for (int c : clients) {
        benchmark::RegisterBenchmark("BM_EchoServer", BM_EchoServer)
            ->Arg(c)
            ->UseManualTime()
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(g_daemon.port != 0 ? "BM_DaemonModuleInfo"
                                                        : "BM_ServiceModuleInfo",
                                     g_daemon.port != 0 ? BM_DaemonModuleInfo
                                                        : BM_ServiceModuleInfo)
            ->Arg(c)
            ->UseManualTime()
            ->Unit(benchmark::kMicrosecond);
    }
    // Standard output carries the in-process context's application log, one line and one
    // dump per datagram: it goes to /dev/null, and the figures to standard error.
    fflush(stdout);
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    dup2(null, STDOUT_FILENO);
    close(null);
    benchmark::ConsoleReporter reporter(benchmark::ConsoleReporter::OO_Tabular);
    reporter.SetOutputStream(&std::cerr);
    reporter.SetErrorStream(&std::cerr);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    fprintf(stderr, "\nround trips per second (median of the runs), %s / echo server:\n",
            g_daemon.port != 0 ? "daemon's service port" : "service port");
    int status = 0;
    for (int c : clients) {
        std::string n = std::to_string(c);
        double port = Median(g_rates["port/" + n]);
        double echo = Median(g_rates["echo/" + n]);
        const char *s = c == 1 ? "" : "s";
        const char *name = g_daemon.name.c_str();
        if (echo <= 0 || port <= 0) {
            fprintf(stderr, "  %s%d client%s: no figure (port %.0f, echo %.0f)\n", name, c, s,
                    port, echo);
            status = 1;
            continue;
        }
        auto t = targets.find(c);
        if (t != targets.end()) {
            fprintf(stderr, "  %s%d client%s: %.0f / %.0f = %.2f (target at least %.2f)\n", name,
                    c, s, port, echo, port / echo, t->second);
        } else {
            fprintf(stderr, "  %s%d client%s: %.0f / %.0f = %.2f\n", name, c, s, port, echo,
                    port / echo);
        }
    }
    return status;
}

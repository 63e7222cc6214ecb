// Event engine figures, each beside a baseline measured in the same run:
//   timer start and stop through the engine    vs  a mutex-guarded std::multimap plus a
//                                                  wake-up byte to a thread in select
//   wake-up latency from another thread        vs  a plain thread blocked in select
//   loopback TCP echo with several clients     vs  a minimal single-thread epoll echo
// The ratios (engine / baseline) are printed after the table. bench/engine_bench runs it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/eprobe/probe.h"
#include "base/eprobe/rac_cmd.h"
#include "base/eprobe/rac_core.h"

namespace {

constexpr int32_t kWorkers = 5;  // as the daemon
// Bytes in one echo message. EchoRound relies on it being small: it sends to every client before
// it reads any answer, so the messages must fit in the socket buffers.
constexpr size_t kMessage = 64;

int32_t Ignore(void *, void *, int32_t, int32_t) {
    return 0;
}

// Hands back a running engine, or null when probe_init fails. StartProbe gets 1 here so that
// control returns to the benchmark thread. The caller ends the engine with probe_cleanup.
rac_core_t *StartedCore(int32_t workers) {
    rac_core_t *core = probe_init(5, workers, 3, 600, 0);
    if (core != nullptr) {
        StartProbe(core, 1);
    }
    return core;
}

// A thread blocked in select on one end of a socket pair that runs fn for each byte.
class SelectThread {
  public:
    // The socket pair has to exist before the thread starts, because Run selects on sv_[1] at
    // once.
    explicit SelectThread(std::function<void()> fn) : fn_(std::move(fn)) {
        socketpair(AF_UNIX, SOCK_STREAM, 0, sv_);
        thread_ = std::thread([this] { Run(); });
    }
    // The order matters: stop_ is set first, then the byte gets the thread out of select so that
    // it can see the flag, and the sockets are closed only after the join. That last byte can run
    // fn once more, so whatever fn captures must be declared before the SelectThread and so
    // outlive it.
    ~SelectThread() {
        stop_ = true;
        Wake();
        thread_.join();
        close(sv_[0]);
        close(sv_[1]);
    }
    void Wake() {
        char b = 0;
        // With MSG_DONTWAIT a full socket buffer drops the byte instead of blocking the caller.
        // Nothing is lost by that, since the bytes already queued will wake the thread.
        send(sv_[0], &b, 1, MSG_DONTWAIT | MSG_NOSIGNAL);
    }

  private:
    void Run() {
        while (!stop_) {
            // select overwrites the set with its result, so it is rebuilt on each pass.
            fd_set rs;
            FD_ZERO(&rs);
            FD_SET(sv_[1], &rs);
            if (select(sv_[1] + 1, &rs, nullptr, nullptr, nullptr) <= 0) {
                continue;
            }
            // One recv takes up to 512 queued bytes, so ten wakes that pile up before the thread
            // runs lead to a single call of fn_.
            char buf[512];
            if (recv(sv_[1], buf, sizeof(buf), MSG_DONTWAIT) > 0 && fn_) {
                fn_();
            }
        }
    }
    std::function<void()> fn_;
    int sv_[2];
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

void BM_TimerStartStop(benchmark::State &state) {
    rac_core_t *core = StartedCore(kWorkers);
    for (auto _ : state) {
        // The timer is due in 60,000 ms, far longer than the gap before StopTimer, so the figure
        // covers starting and stopping but not expiry.
        void *t = StartTimer2(core, 60000, 1, nullptr, Ignore, nullptr);
        StopTimer(t);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    probe_cleanup(core);
}
// Wall-clock time is the basis because part of the work falls on other threads. It also adds
// "/real_time" to the benchmark's name, which PrintRatios looks up.
BENCHMARK(BM_TimerStartStop)->UseRealTime();

void BM_TimerStartStopBaseline(benchmark::State &state) {
    std::mutex mu;
    std::multimap<uint32_t, int> tree;
    SelectThread waker([&] {
        std::lock_guard<std::mutex> lock(mu);
        benchmark::DoNotOptimize(tree.empty());  // the worker looks at its earliest timer
    });
    uint32_t now = 0;
    for (auto _ : state) {
        std::multimap<uint32_t, int>::iterator it;
        {
            // The inner block releases the lock before Wake, so the woken thread does not run
            // straight into a mutex still held here. The iterator is declared outside the block
            // because the erase below needs it.
            std::lock_guard<std::mutex> lock(mu);
            // The key grows by one each time, 60000, 60001 and so on, like due times on a moving
            // clock.
            it = tree.emplace(now++ + 60000, 1);
        }
        waker.Wake();
        std::lock_guard<std::mutex> lock(mu);
        tree.erase(it);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_TimerStartStopBaseline)->UseRealTime();

std::atomic<int> g_woken{0};
// The release store pairs with the acquire load in the spin loop of BM_WakeupLatency.
int32_t SetWoken(void *, void *, int32_t, int32_t) {
    g_woken.store(1, std::memory_order_release);
    return 0;
}

// From this thread to a callback on an idle worker: command, wake-up byte, select return.
void BM_WakeupLatency(benchmark::State &state) {
    // With a single worker, event_bases[0] is the one that must wake up.
    rac_core_t *core = StartedCore(1);
    rac_base_t *base = &core->event_bases[0];
    // The connection has no socket (-1). It only carries the handler and the base to which the
    // command is posted.
    rac_connection_t *c = rac_get_connection(core, -1);
    c->base = base;
    c->ioh = SetWoken;
    for (auto _ : state) {
        // Waits until the worker reports that it is waiting; otherwise the sample could catch it
        // still busy with the previous command and show no real wake-up.
        while (base->status.load() != RAC_STATUS_WAIT) {
        }
        // Cleared before the post, or the 1 left by the previous iteration would end the spin at
        // once.
        g_woken.store(0);
        auto t0 = std::chrono::steady_clock::now();
        rac_base_post_operate(base, c, RAC_OPERATE_ACCEPTED);
        while (g_woken.load(std::memory_order_acquire) == 0) {
        }
        auto t1 = std::chrono::steady_clock::now();
        // Only the span from post to callback counts; the wait for an idle worker stays out of the
        // figure.
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    }
    probe_cleanup(core);
}
BENCHMARK(BM_WakeupLatency)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_WakeupLatencyBaseline(benchmark::State &state) {
    // Declared before the thread object, whose destructor sends a last wake that still stores
    // here.
    std::atomic<int> woken{0};
    SelectThread t([&] { woken.store(1, std::memory_order_release); });
    for (auto _ : state) {
        // Give the thread time to get back into select, as the engine loop gets it.
        std::this_thread::sleep_for(std::chrono::microseconds(20));
        woken.store(0);
        auto t0 = std::chrono::steady_clock::now();
        t.Wake();
        while (woken.load(std::memory_order_acquire) == 0) {
        }
        auto t1 = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    }
}
BENCHMARK(BM_WakeupLatencyBaseline)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Echo: the clients send one message each, then read every answer back.

struct sockaddr_in Loopback(uint16_t port) {
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port);
    return sa;
}

// Binds to port 0 so that the kernel picks a free port, then reads the choice back with
// getsockname and returns it in host byte order through port. The caller closes the descriptor.
int ListenLoopback(uint16_t *port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    struct sockaddr_in sa = Loopback(0);
    socklen_t len = sizeof(sa);
    bind(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof(sa));
    listen(fd, 128);
    getsockname(fd, reinterpret_cast<struct sockaddr *>(&sa), &len);
    *port = ntohs(sa.sin_port);
    return fd;
}

// A client that cannot connect is left out, so the result may hold fewer than n descriptors;
// RunEcho compares the sizes. The caller closes them.
std::vector<int> ConnectClients(uint16_t port, int n) {
    std::vector<int> fds;
    for (int i = 0; i < n; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        // Without TCP_NODELAY the kernel may hold back small messages to merge them, and the
        // figure would show that delay.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        struct sockaddr_in sa = Loopback(port);
        if (connect(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof(sa)) != 0) {
            close(fd);
            continue;
        }
        fds.push_back(fd);
    }
    return fds;
}

// One round puts a message in flight on every connection before reading, so the server has up to
// 16 sockets ready at once. Returns false on a short send, an error or a closed connection.
bool EchoRound(const std::vector<int> &clients) {
    char out[kMessage];
    char in[kMessage];
    memset(out, 'e', sizeof(out));
    for (int fd : clients) {
        if (send(fd, out, sizeof(out), 0) != static_cast<ssize_t>(sizeof(out))) {
            return false;
        }
    }
    for (int fd : clients) {
        size_t got = 0;
        // TCP keeps no message boundaries: the 64 bytes may arrive as 40 and then 24, so reading
        // goes on until all are in.
        while (got < sizeof(in)) {
            ssize_t n = recv(fd, in + got, sizeof(in) - got, 0);
            if (n <= 0) {
                return false;
            }
            got += static_cast<size_t>(n);
        }
    }
    return true;
}

void RunEcho(benchmark::State &state, uint16_t port) {
    std::vector<int> clients = ConnectClients(port, static_cast<int>(state.range(0)));
    if (clients.size() != static_cast<size_t>(state.range(0))) {
        // Once an error is set before the loop, the loop body does not run, and control falls
        // through to closing the clients that did connect.
        state.SkipWithError("clients could not connect");
    }
    for (auto _ : state) {
        if (!EchoRound(clients)) {
            state.SkipWithError("echo failed");
            // SkipWithError does not leave a range-based loop by itself, hence the break.
            break;
        }
    }
    // An item is one echoed message: 1,000 rounds with 16 clients make 16,000 items.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
    for (int fd : clients) {
        close(fd);
    }
}

// Context handed to every EngineEchoCb call, which needs the core to accept. It lives on the stack
// of BM_EchoEngine, so that function must not return while callbacks can still run.
struct EngineEcho {
    rac_core_t *core;
};

// Serves both the listener and the accepted connections. On IOE_ACCEPT vobj is the listener, and
// the new device is registered with this same callback and context; on IOE_READ vobj is the
// connection itself.
int32_t EngineEchoCb(void *vmgmt, void *vobj, int32_t event, int32_t) {
    auto *e = static_cast<EngineEcho *>(vmgmt);
    if (event == IOE_ACCEPT) {
        void *d = AcceptRemote2(e->core, vobj, nullptr, nullptr, EngineEchoCb, e);
        int one = 1;
        setsockopt(GetDeviceFD(d), IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        SetNotify(d, NOTIFY_READ_ON);
    } else if (event == IOE_READ) {
        char buf[4096];
        ssize_t n = recv(GetDeviceFD(vobj), buf, sizeof(buf), 0);
        if (n > 0) {
            send(GetDeviceFD(vobj), buf, static_cast<size_t>(n), MSG_NOSIGNAL);
        } else if (n == 0) {
            // Zero bytes means the client closed its end. A negative result leaves the device in
            // place.
            RemoveDevice(vobj);
        }
    }
    return 0;
}

void BM_EchoEngine(benchmark::State &state) {
    EngineEcho e{StartedCore(kWorkers)};
    void *l = ListenRemote2(e.core, 0, nullptr, nullptr, EngineEchoCb, &e);
    // The listener was opened on port 0, so the real port is asked for before the clients connect.
    RunEcho(state, static_cast<uint16_t>(GetDeviceLocalPort(l)));
    probe_cleanup(e.core);
}
// The argument is the number of clients, read through state.range(0). PrintRatios names 4 and 16
// as well, so the two lists must change together.
BENCHMARK(BM_EchoEngine)->Arg(4)->Arg(16)->UseRealTime();

void BM_EchoEpoll(benchmark::State &state) {
    uint16_t port = 0;
    // Listening starts before the server thread does, so early connects wait in the backlog
    // instead of being refused.
    int lfd = ListenLoopback(&port);
    std::atomic<bool> stop{false};
    std::thread server([&] {
        int ep = epoll_create1(0);
        struct epoll_event ev = {};
        ev.events = EPOLLIN;
        ev.data.fd = lfd;
        epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &ev);
        struct epoll_event ready[64];
        while (!stop) {
            // The 50 ms limit lets the loop look at stop even when no socket is active.
            int n = epoll_wait(ep, ready, 64, 50);
            for (int i = 0; i < n; ++i) {
                int fd = ready[i].data.fd;
                if (fd == lfd) {
                    int c = accept(lfd, nullptr, nullptr);
                    int one = 1;
                    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
                    struct epoll_event cev = {};
                    cev.events = EPOLLIN;
                    cev.data.fd = c;
                    epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
                    continue;
                }
                char buf[4096];
                ssize_t got = recv(fd, buf, sizeof(buf), 0);
                if (got > 0) {
                    send(fd, buf, static_cast<size_t>(got), MSG_NOSIGNAL);
                } else {
                    // Removed from epoll first, since a closed descriptor can no longer be named
                    // in epoll_ctl.
                    epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
                    close(fd);
                }
            }
        }
        close(ep);
    });
    RunEcho(state, port);
    // RunEcho has closed its clients by now. The listener is closed only after the join because
    // the thread still uses it.
    stop = true;
    server.join();
    close(lfd);
}
BENCHMARK(BM_EchoEpoll)->Arg(4)->Arg(16)->UseRealTime();

// Keeps each run's figure so that the ratios can be printed after the table.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &r : runs) {
            // Failed runs and aggregates such as means are passed over, so the ratios rest on
            // measured runs. With repetitions the last one stays in the maps.
            if (r.error_occurred || r.run_type != Run::RT_Iteration) {
                continue;
            }
            // This counter exists only where SetItemsProcessed was called. The wake-up benchmarks
            // get 0 here and are compared by time instead.
            auto it = r.counters.find("items_per_second");
            rate_[r.benchmark_name()] = it != r.counters.end() ? it->second.value : 0.0;
            // The value is in the benchmark's own unit. Both wake-up benchmarks use microseconds,
            // which the "us" printed by Time depends on.
            time_[r.benchmark_name()] = r.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
    // Call it after the runs. The names must match the registered ones exactly, suffix included; a
    // pair that a filter left out just prints no line.
    void PrintRatios() const {
        printf("\nengine / baseline (same run):\n");
        Rate("timer start+stop rate", "BM_TimerStartStop/real_time",
             "BM_TimerStartStopBaseline/real_time");
        Time("wake-up latency", "BM_WakeupLatency/manual_time",
             "BM_WakeupLatencyBaseline/manual_time");
        for (const char *n : {"4", "16"}) {
            std::string label = std::string("echo rate, ") + n + " clients";
            Rate(label.c_str(), std::string("BM_EchoEngine/") + n + "/real_time",
                 std::string("BM_EchoEpoll/") + n + "/real_time");
        }
    }

  private:
    // Above 1 the engine is faster. A missing entry or a zero baseline skips the line, which also
    // avoids dividing by zero.
    void Rate(const char *label, const std::string &ours, const std::string &base) const {
        auto a = rate_.find(ours);
        auto b = rate_.find(base);
        if (a != rate_.end() && b != rate_.end() && b->second > 0) {
            printf("  %-24s %12.0f/s vs %12.0f/s  ratio %.3f\n", label, a->second, b->second,
                   a->second / b->second);
        }
    }
    // Here a lower ratio is better: 3 us against 2 us gives 1.500, an engine half as slow again as
    // the baseline.
    void Time(const char *label, const std::string &ours, const std::string &base) const {
        auto a = time_.find(ours);
        auto b = time_.find(base);
        if (a != time_.end() && b != time_.end() && b->second > 0) {
            printf("  %-24s %10.2f us vs %10.2f us  ratio %.3f\n", label, a->second, b->second,
                   a->second / b->second);
        }
    }
    std::map<std::string, double> rate_;
    std::map<std::string, double> time_;
};

}  // namespace

int main(int argc, char **argv) {
    // Takes the library's own flags out of argv, so whatever is left afterwards is unknown and
    // ends the program with 1.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
    benchmark::Shutdown();
    return 0;
}

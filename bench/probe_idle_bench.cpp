// CPU used by an idle, running engine over 10 s (five workers with a listener, a bound UDP
// port, a UDP client and a one-hour timer, as an idle daemon has), beside the same process
// with five plain threads blocked in select. Target: no measurable use, no busy loop.
#include <sys/select.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <thread>
#include <vector>

#include "base/eprobe/probe.h"

namespace {

constexpr int kIdleSeconds = 10;

int32_t Ignore(void *, void *, int32_t, int32_t) {
    return 0;
}

double ProcessCpuSeconds() {
    struct timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void Report(benchmark::State &state, double cpu) {
    state.SetIterationTime(kIdleSeconds);
    state.counters["cpu_ms"] = cpu * 1000.0;
    state.counters["cpu_percent"] = cpu * 100.0 / kIdleSeconds;
}

void BM_IdleEngineCpu(benchmark::State &state) {
    rac_core_t *core = probe_init(5, 5, 3, 600, 0);
    StartProbe(core, 1);
    ListenRemote2(core, 0, nullptr, nullptr, Ignore, nullptr);
    ListenUDP2(core, 0, nullptr, nullptr, Ignore, nullptr);
    UDPClient(core, nullptr, 0, nullptr, nullptr, Ignore, nullptr);
    StartTimer2(core, 3600 * 1000, 1, nullptr, Ignore, nullptr);
    sleep(1);  // let the registrations settle before measuring
    for (auto _ : state) {
        double before = ProcessCpuSeconds();
        sleep(kIdleSeconds);
        Report(state, ProcessCpuSeconds() - before);
    }
    probe_cleanup(core);
}
BENCHMARK(BM_IdleEngineCpu)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_IdleSelectThreadsCpu(benchmark::State &state) {
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    std::vector<std::thread> threads;
    for (int i = 0; i < 5; ++i) {
        threads.emplace_back([&] {
            fd_set rs;
            FD_ZERO(&rs);
            FD_SET(sv[1], &rs);
            select(sv[1] + 1, &rs, nullptr, nullptr, nullptr);
        });
    }
    sleep(1);
    for (auto _ : state) {
        double before = ProcessCpuSeconds();
        sleep(kIdleSeconds);
        Report(state, ProcessCpuSeconds() - before);
    }
    close(sv[0]);  // ends every select
    for (auto &t : threads) {
        t.join();
    }
    close(sv[1]);
}
BENCHMARK(BM_IdleSelectThreadsCpu)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();

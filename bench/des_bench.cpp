// DES-ECB throughput on 1,456-byte messages; bench/des_vs_openssl runs it beside
// "openssl speed" on the same size for the baseline.
#include "base/secab/des.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

namespace {

constexpr int32_t kMessage = 1456;
const uint8_t kKey[8] = {0x13, 0x34, 0x57, 0x79, 0x9B, 0xBC, 0xDF, 0xF1};

std::vector<uint8_t> Message() {
    std::vector<uint8_t> m(kMessage);
    for (size_t i = 0; i < m.size(); ++i) {
        m[i] = static_cast<uint8_t>(i * 131 + 7);
    }
    return m;
}

void BM_DesEncrypt(benchmark::State &state) {
    DesCtx ctx;
    DesSetKey(&ctx, kKey);
    const std::vector<uint8_t> in = Message();
    std::vector<uint8_t> out(kMessage + 8);
    int32_t outlen = 0;
    for (auto _ : state) {
        DesEncrypt(&ctx, in.data(), kMessage, out.data(), &outlen);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kMessage);
}
BENCHMARK(BM_DesEncrypt);

void BM_DesDecrypt(benchmark::State &state) {
    DesCtx ctx;
    DesSetKey(&ctx, kKey);
    const std::vector<uint8_t> plain = Message();
    // 1448 plain bytes pad to a 1456-byte cipher text.
    std::vector<uint8_t> in(kMessage);
    int32_t inlen = 0;
    DesEncrypt(&ctx, plain.data(), kMessage - 8, in.data(), &inlen);
    std::vector<uint8_t> out(kMessage);
    int32_t outlen = 0;
    for (auto _ : state) {
        DesDecrypt(&ctx, in.data(), inlen, out.data(), &outlen);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * inlen);
}
BENCHMARK(BM_DesDecrypt);

// The daemon derives a key for every protocol message, so the schedule is on its path too.
void BM_DesSetKey(benchmark::State &state) {
    DesCtx ctx;
    uint8_t key[8] = {0x13, 0x34, 0x57, 0x79, 0x9B, 0xBC, 0xDF, 0xF1};
    for (auto _ : state) {
        ++key[7];
        DesSetKey(&ctx, key);
        benchmark::DoNotOptimize(&ctx);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_DesSetKey);

}  // namespace

BENCHMARK_MAIN();

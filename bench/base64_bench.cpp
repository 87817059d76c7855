// Base64 encoder and decoder against OpenSSL's block functions on 8 MiB, the
// order of size of a large letter with embedded pictures. Both sides produce
// a std::string, so allocation is paid alike.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdint>
#include <random>
#include <string>

#include "support/Base64.h"

namespace {

// 8 shifted left by 20 is 8 × 1,048,576 = 8,388,608 bytes.
constexpr size_t kPayloadBytes = size_t{8} << 20;

const std::string& Payload() {
    // Built once, on first call, through a function-local static, so generating the data is never
    // timed. The fixed seed gives the same random bytes in every run.
    static const std::string data = [] {
        std::string d(kPayloadBytes, '\0');
        std::mt19937_64 rng(20240611);
        for (char& c : d) c = static_cast<char>(rng() & 0xFF);
        return d;
    }();
    return data;
}

// Encoded once with the encoder under test and shared by both decode benchmarks. 8,388,608 bytes
// make 2,796,203 groups of three (rounded up), which is 11,184,812 characters.
const std::string& EncodedPayload() {
    static const std::string text = qv::Base64EncodeString(Payload());
    return text;
}

void BM_EncodeQv(benchmark::State& state) {
    const std::string& in = Payload();
    for (auto _ : state) {
        std::string out = qv::Base64EncodeString(in);
        // Keeps the compiler from dropping the encode whose result is otherwise unused.
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(in.size()));
}

void BM_EncodeOpenSsl(benchmark::State& state) {
    const std::string& in = Payload();
    for (auto _ : state) {
        // For this payload that is 11,184,812 characters plus one. The resize to n drops the
        // terminator.
        std::string out((in.size() + 2) / 3 * 4 + 1, '\0');  // EVP_EncodeBlock adds a NUL
        int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
        out.resize(static_cast<size_t>(n));
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(in.size()));
}

void BM_DecodeQv(benchmark::State& state) {
    const std::string& text = EncodedPayload();
    // Lives outside the loop so that the last decode can be checked after timing ends. Each
    // iteration still decodes into a new, empty string.
    std::string out;
    for (auto _ : state) {
        std::string fresh;  // a new stream each time, like a delivery does
        qv::Base64DecodeToStream(text, fresh);
        benchmark::DoNotOptimize(fresh.data());
        out.swap(fresh);
    }
    // The correctness check runs after the timed loop, so it costs nothing in the figures.
    if (out != Payload()) state.SkipWithError("decoded bytes differ from the payload");
    // Both decoders report the decoded payload size, so their rates compare on the same byte
    // count.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kPayloadBytes));
}

void BM_DecodeOpenSsl(benchmark::State& state) {
    const std::string& text = EncodedPayload();
    for (auto _ : state) {
        // 11,184,812 / 4 × 3 = 8,388,609, which is room for every full group the call writes.
        std::string out(text.size() / 4 * 3, '\0');
        int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
        if (n < 0) state.SkipWithError("EVP_DecodeBlock failed");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kPayloadBytes));
}

BENCHMARK(BM_EncodeQv)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeOpenSsl)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeQv)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeOpenSsl)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

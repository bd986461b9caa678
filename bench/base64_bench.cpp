// Strict Base64 decoding against memcpy of the same text and GLib's forgiving
// decoder, all over one text of random bytes. Throughput counts text bytes read.
// The strict rows take the CPU's fastest path unless their name says otherwise.
#include <benchmark/benchmark.h>
#include <glib.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "quillora/platform/Base64.h"
#include "quillora/platform/Base64Kernels.h"

namespace {

constexpr std::size_t kDecodedBytes = 24 * 1024 * 1024;  // beyond the caches, as a real import is

const std::string& text() {
    static const std::string encoded = [] {
        std::vector<guchar> bytes(kDecodedBytes);
        std::mt19937_64 random(42);
        for (auto& byte : bytes) byte = static_cast<guchar>(random());
        g_autofree gchar* base64 = g_base64_encode(bytes.data(), bytes.size());
        return std::string(base64);
    }();
    return encoded;
}

void setBytes(benchmark::State& state) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text().size()));
}

void BM_memcpy(benchmark::State& state) {
    const auto& in = text();
    std::vector<char> out(in.size());
    for (auto _ : state) {
        std::memcpy(out.data(), in.data(), in.size());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    setBytes(state);
}

// GLib's incremental decoder into a buffer made once, so neither side pays
// for allocation; g_base64_decode is this plus a fresh buffer.
void BM_glib_decode(benchmark::State& state) {
    const auto& in = text();
    std::vector<guchar> out(in.size() / 4 * 3 + 3);
    for (auto _ : state) {
        gint step = 0;
        guint save = 0;
        gsize n = g_base64_decode_step(in.data(), in.size(), out.data(), &step, &save);
        benchmark::DoNotOptimize(n);
        benchmark::ClobberMemory();
    }
    setBytes(state);
}

void BM_glib_decode_alloc(benchmark::State& state) {
    const auto& in = text();
    for (auto _ : state) {
        gsize n = 0;
        g_autofree guchar* out = g_base64_decode(in.c_str(), &n);
        benchmark::DoNotOptimize(out);
    }
    setBytes(state);
}

void BM_strict_validate(benchmark::State& state) {
    const auto& in = text();
    for (auto _ : state) {
        auto size = quillora::base64DecodedSize(in);
        benchmark::DoNotOptimize(size);
    }
    setBytes(state);
}

void BM_strict_validate_and_decode(benchmark::State& state) {
    const auto& in = text();
    std::vector<std::uint8_t> out(in.size() / 4 * 3);
    for (auto _ : state) {
        auto size = quillora::base64DecodedSize(in);
        if (!size) state.SkipWithError("refused a valid text");
        quillora::base64DecodeValidated(in, out.data());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    setBytes(state);
}

// As the import writes: validate once, then 1 MiB pieces into one buffer.
void BM_strict_stream_decode(benchmark::State& state) {
    const auto& in = text();
    std::string chunk(1 << 20, '\0');
    for (auto _ : state) {
        if (!quillora::base64DecodedSize(in)) state.SkipWithError("refused a valid text");
        quillora::Base64StreamDecoder decoder(in);
        while (decoder.remaining() > 0) {
            benchmark::DoNotOptimize(decoder.read(chunk));
            benchmark::ClobberMemory();
        }
    }
    setBytes(state);
}

// One pass that checks and decodes, into a buffer made once.
void BM_strict_decode_into(benchmark::State& state) {
    const auto& in = text();
    std::vector<std::uint8_t> out(in.size() / 4 * 3);
    for (auto _ : state) {
        auto size = quillora::base64DecodeInto(in, out);
        if (!size) state.SkipWithError("refused a valid text");
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    setBytes(state);
}

// The same on the portable path, as on a CPU without AVX2.
void BM_strict_decode_into_scalar(benchmark::State& state) {
    quillora::base64::forcePathForTesting(quillora::base64::Path::scalar);
    BM_strict_decode_into(state);
    quillora::base64::forcePathForTesting(std::nullopt);
}

// As the upload decodes: over the text's own bytes. Putting the text back is not timed.
void BM_strict_decode_in_place(benchmark::State& state) {
    const auto& in = text();
    std::string work;
    work.reserve(in.size());
    for (auto _ : state) {
        state.PauseTiming();
        work.assign(in);
        state.ResumeTiming();
        if (!quillora::base64DecodeInPlace(work)) state.SkipWithError("refused a valid text");
        benchmark::DoNotOptimize(work.data());
        benchmark::ClobberMemory();
    }
    setBytes(state);
}

BENCHMARK(BM_memcpy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_glib_decode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_glib_decode_alloc)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_strict_validate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_strict_validate_and_decode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_strict_stream_decode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_strict_decode_into)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_strict_decode_into_scalar)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_strict_decode_in_place)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

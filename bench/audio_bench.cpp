// The per-chunk work of the recording thread: one conversion of 512 samples.

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "audio/pcm_chunk.h"
#include "common/settings.h"

namespace {

void BM_ConvertChunk(benchmark::State& state) {
    std::vector<float> samples(vorrelin::CHUNK_SIZE);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = std::sin(static_cast<float>(i) * 0.05f);
    for (auto _ : state) {
        auto bytes = vorrelin::to_pcm16_chunk(samples);
        benchmark::DoNotOptimize(bytes);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ConvertChunk);

}  // namespace

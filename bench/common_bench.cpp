// Costs on the audio path: one put and take of a chunk through a session queue,
// and cutting an answer into pieces.
#include <benchmark/benchmark.h>

#include <string>

#include "common/concurrent_queue.h"
#include "common/settings.h"
#include "common/unicode_text.h"

namespace {

void BM_AudioQueuePutTake(benchmark::State& state) {
    vorrelin::ConcurrentQueue<std::string> queue(vorrelin::AUDIO_QUEUE_MAXSIZE);
    const std::string chunk(vorrelin::CHUNK_BYTES, '\0');
    for (auto _ : state) {
        queue.try_put(chunk);
        benchmark::DoNotOptimize(queue.try_get());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * chunk.size()));
}
BENCHMARK(BM_AudioQueuePutTake);

void BM_SplitAnswer(benchmark::State& state) {
    std::string answer;
    for (int i = 0; i < 400; ++i) answer += "Résumé 😀 ";
    for (auto _ : state) benchmark::DoNotOptimize(vorrelin::split_by_code_points(answer, 50));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * answer.size()));
}
BENCHMARK(BM_SplitAnswer);

}  // namespace

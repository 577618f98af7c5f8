// Costs per transcript message: reading it on the client's receiving thread,
// and choosing, trimming and formatting its line on the session's pool.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "transcription/deepgram_manager.h"
#include "transcription/live_message.h"

namespace {

// A final result as the service sends it, words and metadata included.
std::string typical_results_message() {
    std::string words;
    for (int i = 0; i < 12; ++i) {
        if (i > 0) words += ",";
        words += R"({"word":"word","start":)" + std::to_string(i * 0.3) + R"(,"end":)" +
                 std::to_string(i * 0.3 + 0.25) + R"(,"confidence":0.97,"punctuated_word":"Word"})";
    }
    return R"({"type":"Results","channel_index":[0,1],"duration":3.6,"start":10.2,"is_final":true,)"
           R"("speech_final":true,"channel":{"alternatives":[{"transcript":)"
           R"("Tell me about a project you are proud of and why.","confidence":0.98,"words":[)" +
           words +
           R"(]}]},"metadata":{"request_id":"5d2f6a9e-0000-4000-8000-000000000000",)"
           R"("model_info":{"name":"nova-3"}}})";
}

void BM_ReadResultsMessage(benchmark::State& state) {
    const std::string message = typical_results_message();
    for (auto _ : state) benchmark::DoNotOptimize(vorrelin::parse_live_message(message));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * message.size()));
}
BENCHMARK(BM_ReadResultsMessage);

// The largest message the client takes, all of it arrays inside arrays: refused
// at the nesting limit, long before it would be built in memory.
void BM_RefuseDeeplyNestedMessage(benchmark::State& state) {
    const std::size_t half = vorrelin::max_live_message_bytes / 2;
    const std::string message = std::string(half, '[') + std::string(half, ']');
    for (auto _ : state) benchmark::DoNotOptimize(vorrelin::parse_live_message(message));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * message.size()));
}
BENCHMARK(BM_RefuseDeeplyNestedMessage);

class NoClient : public vorrelin::SpeechClient {
public:
    std::shared_ptr<vorrelin::LiveConnection> live_connection(std::string_view) override { return nullptr; }
};

void BM_ProcessTranscript(benchmark::State& state) {
    std::size_t total = 0;
    auto session = std::make_shared<vorrelin::DeepgramManager>(
        "key", [&total](const std::string& line) { total += line.size(); }, "Interviewer",
        [](const std::string&) { return std::make_shared<NoClient>(); });
    const std::vector<vorrelin::TranscriptAlternative> alternatives{
        {" Tell me about a project you are proud of and why. ", 0.98}, {"Tell me about a project", 0.5}};
    for (auto _ : state) session->process_transcript(alternatives);
    benchmark::DoNotOptimize(total);
}
BENCHMARK(BM_ProcessTranscript);

}  // namespace

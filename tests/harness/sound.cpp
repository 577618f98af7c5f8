/*
 * Makes speech with external tools and feeds it to a microphone pipe. speak() produces a file for
 * the speakers and the same sound as samples, which a test can hand to MicrophoneFeed::play().
 * From there the feeder's callback draws one sample at a time out of Clips, the state shared
 * between the feeding side and the test; its mutex guards the queue, the position and the start
 * times.
 */
#include "tests/harness/sound.h"

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

#include "tests/harness/processes.h"

namespace vorrelin::testing {

SpokenText speak(const std::string& text, const std::string& dir, const std::string& name) {
    const std::string voice = dir + "/" + name + ".voice.wav";
    SpokenText spoken{dir + "/" + name + ".wav", {}};
    const std::string raw = dir + "/" + name + ".raw";
    // The "--" ends the options, so a text that begins with a dash is still spoken.
    if (run_to_end({"espeak-ng", "-w", voice, "--", text}) != 0) throw std::runtime_error("espeak-ng failed");
    // One voice file is converted twice: the wav for playing, the raw one without a header so that
    // its bytes are nothing but samples.
    for (const auto& [type, path] :
         {std::pair<std::string, std::string>{"wav", spoken.wav_path}, {"raw", raw}}) {
        if (run_to_end({"sox", voice, "-t", type, "-r", "16000", "-c", "1", "-b", "16", "-e",
                        "signed-integer", path, "gain", "-n", "-3"}) != 0)
            throw std::runtime_error("sox failed");
    }
    std::ifstream in(raw, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    spoken.samples.resize(bytes.size() / 2);
    for (std::size_t i = 0; i < spoken.samples.size(); ++i) {
        // Low byte first: 0x34 0x12 gives 0x1234 = 4660, and 0xff 0xff gives 65535, which becomes
        // -1. Unsigned bytes prevent sign extension before the two are joined.
        const auto low = static_cast<unsigned char>(bytes[2 * i]);
        const auto high = static_cast<unsigned char>(bytes[2 * i + 1]);
        spoken.samples[i] = static_cast<std::int16_t>(low | (high << 8));
    }
    if (spoken.samples.empty()) throw std::runtime_error("espeak-ng said nothing");
    return spoken;
}

std::int16_t MicrophoneFeed::Clips::sample() {
    std::lock_guard lock(mutex);
    // Also true at the very start, when both are 0. The next clip begins on the sample right after
    // the last one ended, with no gap; with nothing waiting the result is silence.
    if (next == playing.size() && !waiting.empty()) {
        playing = std::move(waiting.front());
        waiting.pop_front();
        next = 0;
        begun.push_back(std::chrono::steady_clock::now());
    }
    return next < playing.size() ? playing[next++] : 0;
}

MicrophoneFeed::MicrophoneFeed(const std::string& fifo_path)
    : clips_(std::make_shared<Clips>()),
      feeder_(fifo_path, [clips = clips_](std::int64_t) { return clips->sample(); }) {}

// Only queues the clip and returns; clips_begun() grows later, when its turn comes.
void MicrophoneFeed::play(std::vector<std::int16_t> samples) {
    std::lock_guard lock(clips_->mutex);
    clips_->waiting.push_back(std::move(samples));
}

bool MicrophoneFeed::idle() const {
    std::lock_guard lock(clips_->mutex);
    // Both conditions are read under one lock, so the moment a clip moves from waiting to playing
    // cannot look idle.
    return clips_->waiting.empty() && clips_->next == clips_->playing.size();
}

void MicrophoneFeed::wait_until_idle(std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // idle() releases the lock on each pass, so the feeder can go on while this waits.
    while (!idle()) {
        if (std::chrono::steady_clock::now() > deadline)
            throw std::runtime_error("the microphone is still playing");
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::vector<std::chrono::steady_clock::time_point> MicrophoneFeed::clips_begun() const {
    std::lock_guard lock(clips_->mutex);
    return clips_->begun;
}

}  // namespace vorrelin::testing

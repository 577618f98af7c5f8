#pragma once
// Sound for a whole-program test: speech synthesised with espeak-ng, and a
// microphone that hears silence until it is given something to hear.

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/audio/pulse_test_server.h"

namespace vorrelin::testing {

// `text` spoken by espeak-ng, normalised to a peak of -3 dBFS, at 16 kHz mono.
struct SpokenText {
    std::string wav_path;               // for the speakers (paplay)
    std::vector<std::int16_t> samples;  // for the microphone
};
// Files go into `dir` as `name`.wav and `name`.raw.
SpokenText speak(const std::string& text, const std::string& dir, const std::string& name);

// Feeds a pipe-source microphone at the pace of real time: silence, and each
// clip given to play() once, in turn.
class MicrophoneFeed {
public:
    explicit MicrophoneFeed(const std::string& fifo_path);

    void play(std::vector<std::int16_t> samples);
    // True once every clip has gone into the FIFO.
    bool idle() const;
    // Waits for idle(); throws when `timeout` passes first.
    void wait_until_idle(std::chrono::milliseconds timeout) const;
    // When the first sample of each clip that has begun went into the FIFO, in order.
    std::vector<std::chrono::steady_clock::time_point> clips_begun() const;

private:
    struct Clips {
        mutable std::mutex mutex;
        std::deque<std::vector<std::int16_t>> waiting;
        std::vector<std::int16_t> playing;
        std::size_t next = 0;
        std::vector<std::chrono::steady_clock::time_point> begun;
        std::int16_t sample();
    };
    std::shared_ptr<Clips> clips_;
    PipeFeeder feeder_;  // after clips_: its writer thread ends before they go
};

}  // namespace vorrelin::testing

#pragma once
// A private PulseAudio daemon for one test, in a folder of its own, and a
// feeder that plays known samples into a pipe-source microphone. With
// VORRELIN_TEST_SOUND_SERVER=pipewire the daemon is PipeWire's PulseAudio
// server instead (tests/audio/pipewire_test_stack.h); the tests see no other
// difference.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "tests/support/child_process.h"

namespace vorrelin::testing {

class PipeWireTestStack;

class PulseTestServer {
public:
    // Starts the daemon with nothing but its socket, and points this process's
    // clients at it (PULSE_SERVER, PULSE_CLIENTCONFIG with autospawn = no).
    // Which daemon: see pipewire_selected().
    PulseTestServer();
    // Ends the daemon and restores the environment.
    ~PulseTestServer();
    PulseTestServer(const PulseTestServer&) = delete;
    PulseTestServer& operator=(const PulseTestServer&) = delete;

    // A null sink (a speaker) shown as `description`; returns the module index.
    int add_speaker(const std::string& sink_name, const std::string& description);
    // A pipe-source microphone at 16000 Hz mono s16le; its FIFO is fifo_path(source_name).
    int add_microphone(const std::string& source_name, const std::string& description);
    void unload(int module_index);
    void set_default_sink(const std::string& sink_name);
    void set_default_source(const std::string& source_name);

    // Stops the daemon as a hung server would be (SIGSTOP), and lets it go on.
    void freeze();
    void thaw();

    std::string fifo_path(const std::string& source_name) const;
    const std::string& server() const { return server_; }
    // Runs pactl against this daemon; returns its output, throws when it fails.
    std::string pactl(const std::string& arguments) const;

private:
    std::string dir_;
    std::string server_;
    std::optional<std::string> saved_server_;
    std::optional<std::string> saved_config_;
    std::unique_ptr<ChildProcess> daemon_;
    std::unique_ptr<PipeWireTestStack> pipewire_;  // instead of daemon_, when selected
};

// Writes sample(n) for n = 0, 1, 2, ... into a microphone's FIFO at the pace
// of real time, 512 samples each 32 ms, a few chunks ahead.
class PipeFeeder {
public:
    PipeFeeder(const std::string& fifo_path, std::function<std::int16_t(std::int64_t)> sample);
    ~PipeFeeder();
    PipeFeeder(const PipeFeeder&) = delete;
    PipeFeeder& operator=(const PipeFeeder&) = delete;

private:
    int fd_ = -1;
    std::jthread writer_;
};

}  // namespace vorrelin::testing

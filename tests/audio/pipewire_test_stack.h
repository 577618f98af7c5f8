#pragma once
// PipeWire's PulseAudio server, the other sound server the audio tests run
// against: a session bus, pipewire, wireplumber and pipewire-pulse, all with a
// runtime folder and a home of their own, ended when the object goes.

#include <memory>
#include <string>

#include "tests/support/child_process.h"

namespace vorrelin::testing {

// The server the audio tests start: PipeWire's when the test command sets
// VORRELIN_TEST_SOUND_SERVER=pipewire, PulseAudio otherwise.
bool pipewire_selected();

// Why a check that the microphone's samples arrive unchanged is skipped on PipeWire.
inline constexpr const char* pipewire_resamples =
    "PipeWire runs its graph at 48 kHz, so the 16 kHz microphone is resampled twice on the way: "
    "its samples arrive close to what was fed, not equal";

class PipeWireTestStack {
public:
    // Everything lives below `dir`, which must exist. Returns once the
    // PulseAudio socket answers, with no sink or source of its own.
    explicit PipeWireTestStack(const std::string& dir);
    ~PipeWireTestStack();
    PipeWireTestStack(const PipeWireTestStack&) = delete;
    PipeWireTestStack& operator=(const PipeWireTestStack&) = delete;

    // For PULSE_SERVER: "unix:" and the server's socket.
    const std::string& server() const { return server_; }
    // The process that the clients talk to: the one to stop for a hung server.
    pid_t pulse_server_pid() const { return pulse_server_->pid(); }

private:
    std::string server_;
    // Started in this order and ended in the reverse one.
    std::unique_ptr<ChildProcess> bus_;
    std::unique_ptr<ChildProcess> pipewire_;
    std::unique_ptr<ChildProcess> session_manager_;
    std::unique_ptr<ChildProcess> pulse_server_;
};

}  // namespace vorrelin::testing

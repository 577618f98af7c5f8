#pragma once
// The audio library over PulseAudio (and PipeWire's PulseAudio server).
//
// Render devices are sinks, named by their description. The loopback source of
// a sink is its monitor source and bears the sink's name; microphones are the
// sources that monitor no sink. Every device gets a name that no other device
// bears (the loopback only shares its sink's): a sink or microphone whose
// description is taken is told apart by a suffix, as a card's sink and its
// input often share one description. The defaults are the server's default
// sink and source.
//
// Listing and the defaults open a short connection each, so a library object
// holds nothing that can go stale when the server restarts; the recorders of
// one library share one connection while any is open. Every request gives up
// after `timeout`.

#include <chrono>
#include <memory>
#include <string>

#include "audio/audio_device.h"
#include "audio/pulse_connection.h"

namespace vorrelin {

class PulseAudioLibrary final : public AudioLibrary {
public:
    explicit PulseAudioLibrary(std::string client_name = "Vorrelin",
                               std::chrono::milliseconds timeout = pulse::server_timeout);

    std::vector<std::shared_ptr<CaptureDevice>> all_microphones(bool include_loopback) override;
    std::vector<std::shared_ptr<RenderDevice>> all_speakers() override;
    std::shared_ptr<CaptureDevice> default_microphone() override;
    std::shared_ptr<RenderDevice> default_speaker() override;
    // The first capture device named exactly `name` (loopback sources come
    // first), else the one whose server-side id is `name`, else the first whose
    // name contains `name`.
    std::shared_ptr<CaptureDevice> get_microphone(const std::string& name, bool include_loopback) override;

private:
    std::string client_name_;
    std::chrono::milliseconds timeout_;
    std::shared_ptr<pulse::SharedConnection> recorder_connection_;
};

// A capture device of the server: a source and the name it is shown under.
class PulseCaptureDevice final : public CaptureDevice {
public:
    PulseCaptureDevice(std::string source_name, std::string display_name, bool loopback,
                       std::shared_ptr<pulse::SharedConnection> connection);
    std::string name() const override { return display_name_; }
    // The source's id on the server, e.g. "speaker.monitor".
    const std::string& source_name() const noexcept { return source_name_; }
    // A sink's monitor rather than a microphone.
    bool is_loopback() const noexcept { return loopback_; }
    std::unique_ptr<Recorder> recorder(int samplerate, int channels) override;

private:
    std::string source_name_;
    std::string display_name_;
    bool loopback_;
    std::shared_ptr<pulse::SharedConnection> connection_;
};

class PulseRenderDevice final : public RenderDevice {
public:
    PulseRenderDevice(std::string sink_name, std::string display_name);
    std::string name() const override { return display_name_; }
    const std::string& sink_name() const noexcept { return sink_name_; }

private:
    std::string sink_name_;
    std::string display_name_;
};

}  // namespace vorrelin

#pragma once
// The audio library over PulseAudio (and PipeWire's PulseAudio server).
//
// Render devices are sinks, named by their description. The loopback source of
// a sink is its monitor source and bears the sink's name; microphones are the
// sources that monitor no sink. The defaults are the server's default sink and
// source. Every operation opens its own short connection, so a library object
// holds nothing that can go stale when the server restarts.

#include <string>

#include "audio/audio_device.h"

namespace vorrelin {

class PulseAudioLibrary final : public AudioLibrary {
public:
    explicit PulseAudioLibrary(std::string client_name = "Vorrelin");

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
};

// A capture device of the server: a source and the name it is shown under.
class PulseCaptureDevice final : public CaptureDevice {
public:
    PulseCaptureDevice(std::string source_name, std::string display_name, bool loopback,
                       std::string client_name);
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
    std::string client_name_;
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

#include "audio/pulse_audio_library.h"

#include <stdexcept>

#include "audio/pulse_connection.h"
#include "audio/pulse_recorder.h"
#include "audio/pulse_server_state.h"

namespace vorrelin {
namespace {

using pulse::PulseConnection;
using pulse::ServerState;

ServerState ask_server(const std::string& client_name) {
    PulseConnection connection(client_name);
    PulseConnection::Lock lock(connection);
    return pulse::read_server_state(connection);
}

std::string shown_name(const std::string& description, const std::string& id) {
    return description.empty() ? id : description;
}

const pulse::SinkEntry* find_sink(const ServerState& state, std::uint32_t index) {
    for (const auto& sink : state.sinks) {
        if (sink.index == index) return &sink;
    }
    return nullptr;
}

}  // namespace

PulseAudioLibrary::PulseAudioLibrary(std::string client_name) : client_name_(std::move(client_name)) {}

std::vector<std::shared_ptr<CaptureDevice>> PulseAudioLibrary::all_microphones(bool include_loopback) {
    const ServerState state = ask_server(client_name_);
    std::vector<std::shared_ptr<CaptureDevice>> devices;
    if (include_loopback) {
        for (const auto& sink : state.sinks) {
            if (sink.monitor_source.empty()) continue;
            devices.push_back(std::make_shared<PulseCaptureDevice>(
                sink.monitor_source, shown_name(sink.description, sink.name), true, client_name_));
        }
    }
    for (const auto& source : state.sources) {
        if (source.monitor_of_sink != PA_INVALID_INDEX) continue;
        devices.push_back(std::make_shared<PulseCaptureDevice>(
            source.name, shown_name(source.description, source.name), false, client_name_));
    }
    return devices;
}

std::vector<std::shared_ptr<RenderDevice>> PulseAudioLibrary::all_speakers() {
    const ServerState state = ask_server(client_name_);
    std::vector<std::shared_ptr<RenderDevice>> devices;
    for (const auto& sink : state.sinks) {
        devices.push_back(
            std::make_shared<PulseRenderDevice>(sink.name, shown_name(sink.description, sink.name)));
    }
    return devices;
}

std::shared_ptr<CaptureDevice> PulseAudioLibrary::default_microphone() {
    const ServerState state = ask_server(client_name_);
    for (const auto& source : state.sources) {
        if (state.default_source.empty() || source.name != state.default_source) continue;
        if (source.monitor_of_sink == PA_INVALID_INDEX) {
            return std::make_shared<PulseCaptureDevice>(
                source.name, shown_name(source.description, source.name), false, client_name_);
        }
        // A monitor as the default: it still goes by its sink's name.
        const auto* sink = find_sink(state, source.monitor_of_sink);
        const std::string name = sink != nullptr ? shown_name(sink->description, sink->name)
                                                 : shown_name(source.description, source.name);
        return std::make_shared<PulseCaptureDevice>(source.name, name, true, client_name_);
    }
    throw std::runtime_error("PulseAudio: no default capture device");
}

std::shared_ptr<RenderDevice> PulseAudioLibrary::default_speaker() {
    const ServerState state = ask_server(client_name_);
    for (const auto& sink : state.sinks) {
        if (!state.default_sink.empty() && sink.name == state.default_sink) {
            return std::make_shared<PulseRenderDevice>(sink.name, shown_name(sink.description, sink.name));
        }
    }
    throw std::runtime_error("PulseAudio: no default render device");
}

std::shared_ptr<CaptureDevice> PulseAudioLibrary::get_microphone(const std::string& name,
                                                                 bool include_loopback) {
    const auto devices = all_microphones(include_loopback);
    for (const auto& device : devices) {
        if (device->name() == name) return device;
    }
    for (const auto& device : devices) {
        if (static_cast<const PulseCaptureDevice&>(*device).source_name() == name) return device;
    }
    if (!name.empty()) {
        for (const auto& device : devices) {
            if (device->name().find(name) != std::string::npos) return device;
        }
    }
    throw std::runtime_error("PulseAudio: no capture device matches \"" + name + "\"");
}

PulseCaptureDevice::PulseCaptureDevice(std::string source_name, std::string display_name, bool loopback,
                                       std::string client_name)
    : source_name_(std::move(source_name)),
      display_name_(std::move(display_name)),
      loopback_(loopback),
      client_name_(std::move(client_name)) {}

std::unique_ptr<Recorder> PulseCaptureDevice::recorder(int samplerate, int channels) {
    return std::make_unique<pulse::PulseRecorder>(client_name_, source_name_, samplerate, channels);
}

PulseRenderDevice::PulseRenderDevice(std::string sink_name, std::string display_name)
    : sink_name_(std::move(sink_name)), display_name_(std::move(display_name)) {}

}  // namespace vorrelin

/*
 * Asks the sound server afresh for each listing or default lookup and turns the answer into device
 * objects. names_of() yields lists that run parallel to the server's lists of sinks and sources,
 * so one index serves both; filtering or reordering one alone would give devices each other's
 * names. The connection used for asking ends with ask_server(), while capture devices carry a
 * handle to the connection that recorders share, which is not opened until a recorder is asked
 * for. Lookup by name goes through the listing and so matches the same names.
 */
#include "audio/pulse_audio_library.h"

#include <set>
#include <stdexcept>

#include "audio/pulse_recorder.h"
#include "audio/pulse_server_state.h"

namespace vorrelin {
namespace {

using pulse::PulseConnection;
using pulse::ServerState;

// The lock is declared after the connection and so released before it is destroyed, as
// ~PulseConnection must run without the lock. The state is returned by value and outlives both.
ServerState ask_server(const std::string& client_name, std::chrono::milliseconds timeout) {
    PulseConnection connection(client_name, timeout);
    PulseConnection::Lock lock(connection);
    return pulse::read_server_state(connection);
}

std::string shown_name(const std::string& description, const std::string& id) {
    return description.empty() ? id : description;
}

// The names the devices are shown under, unique across sinks and capture devices.
struct DeviceNames {
    std::vector<std::string> sinks;    // in the server's order of sinks
    std::vector<std::string> sources;  // in the server's order of sources; a monitor bears its sink's name
};

// The first of `base`, `base + suffix(2)`, `base + suffix(3)`, ... that is not taken.
template <typename Suffix>
std::string free_name(std::set<std::string>& taken, const std::string& base, Suffix suffix) {
    std::string name = base;
    // With "Speakers" as the base three times over, the results are "Speakers", "Speakers (2)" and
    // "Speakers (3)". A suffixed name that is itself taken is skipped too, since each candidate is
    // looked up.
    for (int n = 2; taken.count(name) != 0; ++n) name = base + suffix(n);
    taken.insert(name);
    return name;
}

DeviceNames names_of(const ServerState& state) {
    DeviceNames names;
    std::set<std::string> taken;
    // Sinks first, since their loopback sources come first in the capture list.
    for (const auto& sink : state.sinks) {
        names.sinks.push_back(free_name(taken, shown_name(sink.description, sink.name),
                                        [](int n) { return " (" + std::to_string(n) + ")"; }));
    }
    for (const auto& source : state.sources) {
        std::string name;
        // A monitor borrows its sink's finished name, suffix included, and adds nothing to
        // `taken`. The match is by the server's index for the sink, which need not equal its
        // position in the list.
        if (source.monitor_of_sink != PA_INVALID_INDEX) {
            for (std::size_t i = 0; i < state.sinks.size(); ++i) {
                if (state.sinks[i].index == source.monitor_of_sink) name = names.sinks[i];
            }
        }
        // Also reached by a monitor whose sink is not in the list: it then gets a name of its own.
        if (name.empty()) {
            // A microphone beside its card's sink of the same description, say.
            name = free_name(taken, shown_name(source.description, source.name), [](int n) {
                // The count starts at 2, so a sink "Headset" with two inputs of that description
                // gives "Headset (microphone)" and "Headset (microphone 2)".
                return n == 2 ? std::string(" (microphone)") : " (microphone " + std::to_string(n - 1) + ")";
            });
        }
        names.sources.push_back(std::move(name));
    }
    return names;
}

}  // namespace

// The third initialiser reads the members, not the moved-from parameter, so client_name_ and
// timeout_ must stay declared before recorder_connection_. Nothing connects to the server here.
PulseAudioLibrary::PulseAudioLibrary(std::string client_name, std::chrono::milliseconds timeout)
    : client_name_(std::move(client_name)),
      timeout_(timeout),
      recorder_connection_(std::make_shared<pulse::SharedConnection>(client_name_, timeout_)) {}

std::vector<std::shared_ptr<CaptureDevice>> PulseAudioLibrary::all_microphones(bool include_loopback) {
    const ServerState state = ask_server(client_name_, timeout_);
    const DeviceNames names = names_of(state);
    std::vector<std::shared_ptr<CaptureDevice>> devices;
    if (include_loopback) {
        for (std::size_t i = 0; i < state.sinks.size(); ++i) {
            // No monitor source means there is nothing to record this sink from.
            if (state.sinks[i].monitor_source.empty()) continue;
            devices.push_back(std::make_shared<PulseCaptureDevice>(
                state.sinks[i].monitor_source, names.sinks[i], true, recorder_connection_));
        }
    }
    for (std::size_t i = 0; i < state.sources.size(); ++i) {
        // Monitors are skipped even when loopback is wanted, because the loop over the sinks has
        // added them already.
        if (state.sources[i].monitor_of_sink != PA_INVALID_INDEX) continue;
        devices.push_back(std::make_shared<PulseCaptureDevice>(state.sources[i].name, names.sources[i], false,
                                                               recorder_connection_));
    }
    return devices;
}

std::vector<std::shared_ptr<RenderDevice>> PulseAudioLibrary::all_speakers() {
    const ServerState state = ask_server(client_name_, timeout_);
    const DeviceNames names = names_of(state);
    std::vector<std::shared_ptr<RenderDevice>> devices;
    for (std::size_t i = 0; i < state.sinks.size(); ++i) {
        devices.push_back(std::make_shared<PulseRenderDevice>(state.sinks[i].name, names.sinks[i]));
    }
    return devices;
}

std::shared_ptr<CaptureDevice> PulseAudioLibrary::default_microphone() {
    const ServerState state = ask_server(client_name_, timeout_);
    const DeviceNames names = names_of(state);
    for (std::size_t i = 0; i < state.sources.size(); ++i) {
        const auto& source = state.sources[i];
        // An empty default means that the server named none, so it must not match anything.
        if (state.default_source.empty() || source.name != state.default_source) continue;
        // A monitor as the default still goes by its sink's name.
        return std::make_shared<PulseCaptureDevice>(
            source.name, names.sources[i], source.monitor_of_sink != PA_INVALID_INDEX, recorder_connection_);
    }
    throw std::runtime_error("PulseAudio: no default capture device");
}

std::shared_ptr<RenderDevice> PulseAudioLibrary::default_speaker() {
    const ServerState state = ask_server(client_name_, timeout_);
    const DeviceNames names = names_of(state);
    for (std::size_t i = 0; i < state.sinks.size(); ++i) {
        if (!state.default_sink.empty() && state.sinks[i].name == state.default_sink) {
            return std::make_shared<PulseRenderDevice>(state.sinks[i].name, names.sinks[i]);
        }
    }
    throw std::runtime_error("PulseAudio: no default render device");
}

// Each rule gets a full pass before the next one starts, so a better match late in the list beats
// a weaker one early on: "Mic" picks the device "Mic" even when "Mic Pro" is listed before it.
std::shared_ptr<CaptureDevice> PulseAudioLibrary::get_microphone(const std::string& name,
                                                                 bool include_loopback) {
    const auto devices = all_microphones(include_loopback);
    for (const auto& device : devices) {
        if (device->name() == name) return device;
    }
    for (const auto& device : devices) {
        // The cast holds because all_microphones() creates nothing but PulseCaptureDevice objects;
        // another kind of device in that list would break it.
        if (static_cast<const PulseCaptureDevice&>(*device).source_name() == name) return device;
    }
    // An empty string is found in every name, so without this check an empty request would return
    // the first device.
    if (!name.empty()) {
        for (const auto& device : devices) {
            if (device->name().find(name) != std::string::npos) return device;
        }
    }
    throw std::runtime_error("PulseAudio: no capture device matches \"" + name + "\"");
}

PulseCaptureDevice::PulseCaptureDevice(std::string source_name, std::string display_name, bool loopback,
                                       std::shared_ptr<pulse::SharedConnection> connection)
    : source_name_(std::move(source_name)),
      display_name_(std::move(display_name)),
      loopback_(loopback),
      connection_(std::move(connection)) {}

// The connection is fetched at this point rather than when listing, so a device listed before a
// server restart can still open a recorder. This may connect, and so block or throw.
std::unique_ptr<Recorder> PulseCaptureDevice::recorder(int samplerate, int channels) {
    return std::make_unique<pulse::PulseRecorder>(connection_->get(), source_name_, samplerate, channels);
}

PulseRenderDevice::PulseRenderDevice(std::string sink_name, std::string display_name)
    : sink_name_(std::move(sink_name)), display_name_(std::move(display_name)) {}

}  // namespace vorrelin

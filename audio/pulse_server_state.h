#pragma once
// What the server reports about its sinks, sources and defaults, read in one go.

#include <pulse/channelmap.h>
#include <pulse/sample.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vorrelin::pulse {

class PulseConnection;

struct SinkEntry {
    std::uint32_t index = 0;
    std::string name;            // the server's id
    std::string description;     // shown to people
    std::string monitor_source;  // id of its monitor source
};

struct SourceEntry {
    std::uint32_t index = 0;
    std::string name;
    std::string description;
    std::uint32_t monitor_of_sink = 0;  // PA_INVALID_INDEX for a microphone
};

struct ServerState {
    std::vector<SinkEntry> sinks;      // in the server's order
    std::vector<SourceEntry> sources;  // in the server's order
    std::string default_sink;          // "" when there is none
    std::string default_source;
};

// Lock held: asks the server; throws when the connection breaks or the server
// does not answer in time.
ServerState read_server_state(PulseConnection& connection);

// A source's own sample format and channel layout.
struct SourceFormat {
    pa_sample_spec spec{};
    pa_channel_map channel_map{};
};

// Lock held: asks the server; throws as read_server_state does, and when
// there is no source of that id.
SourceFormat read_source_format(PulseConnection& connection, const std::string& source_name);

}  // namespace vorrelin::pulse

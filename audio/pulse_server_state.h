#pragma once
// What the server reports about its sinks, sources and defaults, read in one go.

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

// Lock held: asks the server; throws when the connection breaks.
ServerState read_server_state(PulseConnection& connection);

}  // namespace vorrelin::pulse

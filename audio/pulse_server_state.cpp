/*
 * Turns the sound server's asynchronous answers into plain values. Each read function puts a
 * request struct on its own stack, hands its address to the server call as userdata and lets
 * complete() see the operation through; the callbacks fill the caller's result through that struct
 * and call signal() once nothing more will come. Strings are copied inside the callbacks, because
 * the info structs belong to the library and last only as long as the call.
 */
#include "audio/pulse_server_state.h"

#include <stdexcept>

#include "audio/pulse_connection.h"

namespace vorrelin::pulse {
namespace {

// Building a std::string from a null pointer is undefined, so a name the server leaves out becomes
// "".
std::string text_of(const char* text) {
    return text == nullptr ? std::string() : std::string(text);
}

// Callback state of one list request; the callbacks run with the lock held.
template <typename Entry>
struct ListRequest {
    PulseConnection* connection;
    std::vector<Entry>* entries;
};

void on_sink(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
    auto* request = static_cast<ListRequest<SinkEntry>*>(userdata);
    if (eol == 0 && info != nullptr) {
        request->entries->push_back({info->index, text_of(info->name), text_of(info->description),
                                     text_of(info->monitor_source_name)});
    }
    // A list callback runs once per entry with eol 0, then once more with eol positive at the end
    // or negative on an error. Signalling on entries would wake the waiter with a partial list.
    if (eol != 0) request->connection->signal();
}

void on_source(pa_context*, const pa_source_info* info, int eol, void* userdata) {
    auto* request = static_cast<ListRequest<SourceEntry>*>(userdata);
    if (eol == 0 && info != nullptr) {
        request->entries->push_back(
            {info->index, text_of(info->name), text_of(info->description), info->monitor_of_sink});
    }
    if (eol != 0) request->connection->signal();
}

struct ServerInfoRequest {
    PulseConnection* connection;
    ServerState* state;
};

// This answer comes in one call without an eol flag, so it signals every time; a null info leaves
// both names empty.
void on_server_info(pa_context*, const pa_server_info* info, void* userdata) {
    auto* request = static_cast<ServerInfoRequest*>(userdata);
    if (info != nullptr) {
        request->state->default_sink = text_of(info->default_sink_name);
        request->state->default_source = text_of(info->default_source_name);
    }
    request->connection->signal();
}

// `found` tells an answer without any entry from a format that is merely zero.
struct SourceFormatRequest {
    PulseConnection* connection;
    bool found = false;
    SourceFormat format;
};

void on_source_format(pa_context*, const pa_source_info* info, int eol, void* userdata) {
    auto* request = static_cast<SourceFormatRequest*>(userdata);
    if (eol == 0 && info != nullptr) {
        request->found = true;
        request->format.spec = info->sample_spec;
        request->format.channel_map = info->channel_map;
    }
    if (eol != 0) request->connection->signal();
}

}  // namespace

// The requests run one after another, so a device may come or go between them and a default may
// name one that is in neither list.
ServerState read_server_state(PulseConnection& connection) {
    ServerState state;
    ListRequest<SinkEntry> sinks{&connection, &state.sinks};
    connection.complete(pa_context_get_sink_info_list(connection.context(), on_sink, &sinks), "the sinks");
    ListRequest<SourceEntry> sources{&connection, &state.sources};
    connection.complete(pa_context_get_source_info_list(connection.context(), on_source, &sources),
                        "the sources");
    ServerInfoRequest server{&connection, &state};
    connection.complete(pa_context_get_server_info(connection.context(), on_server_info, &server),
                        "the server's defaults");
    return state;
}

SourceFormat read_source_format(PulseConnection& connection, const std::string& source_name) {
    SourceFormatRequest request{&connection, false, {}};
    connection.complete(pa_context_get_source_info_by_name(connection.context(), source_name.c_str(),
                                                           on_source_format, &request),
                        "the capture device's format");
    if (!request.found) throw std::runtime_error("PulseAudio: no capture device \"" + source_name + "\"");
    return request.format;
}

}  // namespace vorrelin::pulse

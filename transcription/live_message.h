#pragma once
// Reading the speech service's text messages. Kept apart from the WebSocket
// client so that it can be tested and fuzzed without a connection.

#include <cstddef>
#include <string_view>

#include "transcription/speech_client.h"

namespace vorrelin {

// The largest message the client reads from the service; a larger one is
// refused like an unreadable one, without being gathered in memory.
inline constexpr std::size_t max_live_message_bytes = 1024 * 1024;

enum class LiveMessageKind {
    Results,     // a transcript result: `result` holds its alternatives
    Other,       // any other "type": passed over
    Unreadable,  // not a JSON object, nested too deeply, or a "Results" message with members of the wrong
                 // kind
};

struct LiveMessage {
    LiveMessageKind kind = LiveMessageKind::Other;
    LiveResult result;
};

// Never throws. Messages nested deeper than max_json_nesting_depth
// (common/bounded_json.h) are unreadable. A missing "channel", "alternatives", "transcript" or
// "confidence" (or a null one) reads as empty / 0.
LiveMessage parse_live_message(std::string_view text) noexcept;

}  // namespace vorrelin

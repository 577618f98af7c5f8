#pragma once
// Reading the speech service's text messages. Kept apart from the WebSocket
// client so that it can be tested and fuzzed without a connection.

#include <string_view>

#include "transcription/speech_client.h"

namespace vorrelin {

enum class LiveMessageKind {
    Results,     // a transcript result: `result` holds its alternatives
    Other,       // any other "type": passed over
    Unreadable,  // not a JSON object, or a "Results" message with members of the wrong kind
};

struct LiveMessage {
    LiveMessageKind kind = LiveMessageKind::Other;
    LiveResult result;
};

// Never throws. A missing "channel", "alternatives", "transcript" or
// "confidence" (or a null one) reads as empty / 0.
LiveMessage parse_live_message(std::string_view text) noexcept;

}  // namespace vorrelin

#include "transcription/live_message.h"

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "common/bounded_json.h"

namespace vorrelin {

namespace {

using nlohmann::json;

struct BadMember : std::runtime_error {
    BadMember() : std::runtime_error("a member of the result has the wrong kind") {}
};

// The member `name` of `object`, or nullptr when it is missing or null.
const json* member(const json& object, const char* name) {
    const auto found = object.find(name);
    if (found == object.end() || found->is_null()) return nullptr;
    return &*found;
}

TranscriptAlternative read_alternative(const json& item) {
    if (!item.is_object()) throw BadMember();
    TranscriptAlternative alternative;
    if (const json* transcript = member(item, "transcript")) {
        if (!transcript->is_string()) throw BadMember();
        alternative.transcript = transcript->get<std::string>();
    }
    if (const json* confidence = member(item, "confidence")) {
        // JSON booleans are not numbers here, unlike in some languages.
        if (!confidence->is_number()) throw BadMember();
        alternative.confidence = confidence->get<double>();
    }
    return alternative;
}

LiveResult read_result(const json& message) {
    LiveResult result;
    const json* channel = member(message, "channel");
    if (channel == nullptr) return result;
    if (!channel->is_object()) throw BadMember();
    const json* alternatives = member(*channel, "alternatives");
    if (alternatives == nullptr) return result;
    if (!alternatives->is_array()) throw BadMember();
    result.alternatives.reserve(alternatives->size());
    for (const auto& item : *alternatives) result.alternatives.push_back(read_alternative(item));
    return result;
}

}  // namespace

LiveMessage parse_live_message(std::string_view text) noexcept {
    LiveMessage parsed;
    try {
        // Not JSON (a discarded value) or not an object.
        const json message = parse_json_bounded(text);
        if (!message.is_object()) {
            parsed.kind = LiveMessageKind::Unreadable;
            return parsed;
        }
        const json* type = member(message, "type");
        if (type == nullptr || !type->is_string() || type->get_ref<const std::string&>() != "Results") {
            parsed.kind = LiveMessageKind::Other;
            return parsed;
        }
        parsed.result = read_result(message);
        parsed.kind = LiveMessageKind::Results;
    } catch (...) {
        // Nested too deeply, a member of the wrong kind, or memory running out.
        parsed.kind = LiveMessageKind::Unreadable;
        parsed.result = {};
    }
    return parsed;
}

}  // namespace vorrelin

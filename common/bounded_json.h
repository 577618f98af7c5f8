#pragma once
// Parsing JSON that comes from outside with a bound on its nesting, checked
// while it is read: a deeply nested text is refused before it is built in
// memory (and before the recursive parts of the library, such as destruction
// and dumping, could meet it).

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string_view>

namespace vorrelin {

// Objects and arrays inside one another, the outermost counting as one.
inline constexpr int max_json_nesting_depth = 64;

class JsonNestedTooDeeply : public std::runtime_error {
public:
    JsonNestedTooDeeply() : std::runtime_error("the JSON text is nested too deeply") {}
};

// The value of `text`, or a discarded value when it is not JSON. Throws
// JsonNestedTooDeeply as soon as an object or array opens deeper than
// max_json_nesting_depth.
inline nlohmann::json parse_json_bounded(std::string_view text) {
    const nlohmann::json::parser_callback_t limit_depth = [](int depth, nlohmann::json::parse_event_t event,
                                                             nlohmann::json&) {
        if ((event == nlohmann::json::parse_event_t::object_start ||
             event == nlohmann::json::parse_event_t::array_start) &&
            depth >= max_json_nesting_depth) {
            throw JsonNestedTooDeeply();
        }
        return true;
    };
    return nlohmann::json::parse(text.begin(), text.end(), limit_depth, /*allow_exceptions=*/false);
}

}  // namespace vorrelin

/*
 * Writes the JSON request and reduces a reply to its answer text. A status other than 200 becomes
 * an exception whose message is built from whatever the body holds. A 200 body is parsed within
 * bounds and then walked from candidates to content to parts, where a missing or null level means
 * no answer and a wrong type is an error.
 */
#include "answers/gemini_reply.h"

#include <array>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "common/bounded_json.h"

namespace vorrelin {

namespace {

using nlohmann::json;

// Kinds of part that carry something other than text; an answer made of text
// cannot be formed from them.
constexpr std::array<const char*, 6> non_text_part_kinds = {
    "functionCall", "functionResponse", "inlineData", "fileData", "executableCode", "codeExecutionResult",
};

std::runtime_error unreadable(const std::string& why) {
    return std::runtime_error("the reply of the language-model service cannot be read: " + why);
}

// Parses `body`, refusing one larger than max_reply_body_bytes or nested
// deeper than max_json_nesting_depth. Returns a discarded value when the body
// is not JSON.
json parse_bounded(std::string_view body) {
    if (body.size() > max_reply_body_bytes) throw unreadable("the reply is too large");
    try {
        return parse_json_bounded(body);
    } catch (const JsonNestedTooDeeply&) {
        throw unreadable("the reply is nested too deeply");
    }
}

std::string render(const json& value) {
    // Bodies are outside input and need not be valid UTF-8.
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// A string is taken without the quotes that render() would add; another type is written as JSON,
// so the number 404 becomes "404".
std::string as_name(const json& value) {
    return value.is_string() ? value.get<std::string>() : render(value);
}

[[noreturn]] void throw_status_failure(long status, std::string_view reason, std::string_view body) {
    json details;
    try {
        details = parse_bounded(body);
    } catch (const std::runtime_error&) {
        details = json(json::value_t::discarded);  // too deep to decode: keep it as text
    }
    // A body that is not JSON is wrapped to give the message the same shape. An HTML page sent
    // with the reason "Bad Gateway" becomes an object with that page as "message" and "Bad
    // Gateway" as "status", which the lookup below then finds.
    if (details.is_discarded()) {
        details = json::object({{"message", std::string(body)}, {"status", std::string(reason)}});
    }
    std::string name;
    if (details.is_object()) {
        // A top-level "status" wins over the one inside "error". With status 404 and the body
        // {"error":{"status":"NOT_FOUND"}}, the message starts "404 NOT_FOUND. " and the body
        // follows.
        if (const auto it = details.find("status"); it != details.end() && !it->is_null()) {
            name = as_name(*it);
        } else if (const auto error = details.find("error"); error != details.end() && error->is_object()) {
            if (const auto inner = error->find("status"); inner != error->end() && !inner->is_null()) {
                name = as_name(*inner);
            }
        }
    }
    // A body that names no status still gets a name: the status line's own.
    if (name.empty()) name = std::string(reason);
    throw std::runtime_error(std::to_string(status) + " " + name + ". " + render(details));
}

// Folds absent and null into one nullptr, so callers test once. The pointer refers into `object`
// and is valid only while that value lives.
const json* member(const json& object, const char* name) {
    const auto it = object.find(name);
    return it == object.end() || it->is_null() ? nullptr : &*it;
}

}  // namespace

std::string generate_content_request_body(std::string_view prompt) {
    json part = json::object();
    part["text"] = std::string(prompt);
    json content = json::object();
    // json::array states the kind outright, where a bare brace list would leave the library to
    // deduce array or object.
    content["parts"] = json::array({part});
    content["role"] = "user";
    json body = json::object();
    body["contents"] = json::array({content});
    // Invalid UTF-8 in the prompt becomes replacement characters; the default handler would throw.
    return body.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::optional<std::string> read_generate_content_reply(long status, std::string_view reason,
                                                       std::string_view body) {
    // Checked before parsing, because an error body need not be JSON.
    if (status != 200) throw_status_failure(status, reason, body);

    const json reply = parse_bounded(body);
    if (reply.is_discarded()) throw unreadable("the reply is not JSON");
    if (!reply.is_object()) throw unreadable("the reply is not a JSON object");

    const json* candidates = member(reply, "candidates");
    if (candidates == nullptr) return std::nullopt;
    if (!candidates->is_array()) throw unreadable("\"candidates\" is not an array");
    if (candidates->empty()) return std::nullopt;
    // Further candidates are ignored.
    const json& first = candidates->front();
    if (!first.is_object()) throw unreadable("a candidate is not an object");
    const json* content = member(first, "content");
    if (content == nullptr) return std::nullopt;
    if (!content->is_object()) throw unreadable("\"content\" is not an object");
    const json* parts = member(*content, "parts");
    if (parts == nullptr) return std::nullopt;
    if (!parts->is_array()) throw unreadable("\"parts\" is not an array");

    std::string answer;
    bool any_text = false;
    for (const json& part : *parts) {
        if (!part.is_object()) throw unreadable("a part is not an object");
        // Runs before the text is read, so a part holding both text and a function call fails the
        // reply, even when earlier parts gave text.
        for (const char* kind : non_text_part_kinds) {
            if (member(part, kind) != nullptr) {
                throw std::runtime_error(std::string("the reply holds a part that is not text (") + kind +
                                         "), so it has no answer text");
            }
        }
        const json* text = member(part, "text");
        if (text == nullptr) continue;
        if (!text->is_string()) throw unreadable("a part's \"text\" is not a string");
        const json* thought = member(part, "thought");
        // Only a true boolean marks a thought. Parts "Hel", a thought, and "lo" give "Hello".
        if (thought != nullptr && thought->is_boolean() && thought->get<bool>()) continue;
        answer += text->get_ref<const std::string&>();
        // Tells an empty answer from none: a part with "text": "" returns an empty string, while
        // no text part at all returns nullopt.
        any_text = true;
    }
    if (!any_text) return std::nullopt;
    return answer;
}

}  // namespace vorrelin

#pragma once
// The language-model service's generateContent request body and the reading of
// its reply. No network here, so the reader can be fuzzed and tested directly.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vorrelin {

// Replies are outside input: anything larger than this is refused, and so is
// anything nested deeper than max_json_nesting_depth (common/bounded_json.h).
inline constexpr std::size_t max_reply_body_bytes = 16 * 1024 * 1024;

// {"contents":[{"parts":[{"text": <prompt>}],"role":"user"}]} and nothing else.
std::string generate_content_request_body(std::string_view prompt);

// The answer text of a reply: the "text" of the first candidate's parts joined,
// thought parts left out; none when the reply holds no answer text. Throws
// std::runtime_error for every other outcome: a status other than 200
// ("<code> <status name>. <details>"), a part that is not text, a body that
// cannot be read.
std::optional<std::string> read_generate_content_reply(long status, std::string_view reason,
                                                       std::string_view body);

}  // namespace vorrelin

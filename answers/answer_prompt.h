#pragma once
// The one prompt of an answer request.

#include <string>
#include <string_view>

namespace vorrelin {

// "Context: " + context + "\n\n Recent Transcript: " + transcript + the fixed
// instruction; both values go in unchanged.
std::string build_answer_prompt(std::string_view transcript, std::string_view additional_context);

}  // namespace vorrelin

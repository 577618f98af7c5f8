// Feeds arbitrary replies to the reader of the language-model service's replies.
// Input: "<status> <reason phrase>\n<body>"; without a first line break the
// whole input is the body of a 200 reply. The reader may only return or throw
// std::runtime_error; anything else is a finding.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "answers/gemini_reply.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    long status = 200;
    std::string_view reason = "OK";
    std::string_view body = input;
    if (const auto line_end = input.find('\n'); line_end != std::string_view::npos && line_end <= 64) {
        const std::string_view first = input.substr(0, line_end);
        const auto blank = first.find(' ');
        const std::string_view code = first.substr(0, blank);
        if (!code.empty() && code.size() <= 3 &&
            code.find_first_not_of("0123456789") == std::string_view::npos) {
            status = std::stol(std::string(code));
            reason = blank == std::string_view::npos ? std::string_view() : first.substr(blank + 1);
            body = input.substr(line_end + 1);
        }
    }
    try {
        const auto answer = vorrelin::read_generate_content_reply(status, reason, body);
        if (answer && answer->size() > body.size()) __builtin_trap();  // the answer comes out of the body
    } catch (const std::runtime_error&) {
    }
    return 0;
}

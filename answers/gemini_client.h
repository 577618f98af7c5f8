#pragma once
// The answer generator: one prompt, one request, the answer in pieces.

#include <memory>
#include <optional>
#include <string>

#include "answers/language_model_client.h"

namespace vorrelin {

// A single-use lazy sequence of answer pieces: nothing happens until the first
// next(); next() returns std::nullopt after the last piece.
class AnswerStream {
public:
    std::optional<std::string> next();
    // ... implementation details belong to answers/
};

class GeminiClient {
public:
    // Throws when the client refuses the key.
    GeminiClient(const std::string& api_key, const LanguageModelClientFactory& make_client);

    // Returns at once; never throws.
    AnswerStream generate_response_stream(std::string text, std::string additional_context = "") const;
};

}  // namespace vorrelin

#pragma once
// The operation of the language-model client that the answer generator uses.
// The HTTPS implementation lives in gemini_http_client.cpp; tests put fakes in
// its place.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/settings.h"

namespace vorrelin {

class LanguageModelClient {
public:
    virtual ~LanguageModelClient() = default;
    // One blocking request; the reply's answer text, or none when the reply
    // holds no answer text. Throws std::runtime_error for every failure.
    virtual std::optional<std::string> generate_content(std::string_view model,
                                                        std::string_view contents) = 0;
};

// Client(api_key=...): throws std::invalid_argument when the key is refused.
using LanguageModelClientFactory =
    std::function<std::shared_ptr<LanguageModelClient>(const std::string& api_key)>;

// The real client for the service at `address`.
LanguageModelClientFactory gemini_client_factory(ServiceAddress address);

}  // namespace vorrelin

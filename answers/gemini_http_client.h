#pragma once
// The language-model client over HTTPS (libcurl lives only in the .cpp).

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "answers/language_model_client.h"
#include "common/settings.h"

namespace vorrelin {

// Bounds on the wait for one reply; expiry fails the request.
inline constexpr std::chrono::milliseconds llm_connect_timeout_ms{10'000};
inline constexpr std::chrono::milliseconds llm_request_timeout_ms{60'000};

struct LanguageModelTimeouts {
    std::chrono::milliseconds connect = llm_connect_timeout_ms;
    std::chrono::milliseconds whole_request = llm_request_timeout_ms;
};

class GeminiHttpClient : public LanguageModelClient {
public:
    // Sends nothing. Throws std::invalid_argument when the key is refused (empty,
    // or holding characters a header cannot carry). The CA bundle is
    // SSL_CERT_FILE when set, else the system store.
    GeminiHttpClient(std::string api_key, ServiceAddress address, LanguageModelTimeouts timeouts = {});

    // One POST to <base>/v1beta/models/<model>:generateContent on a fresh
    // connection, the reply read whole; no retry.
    std::optional<std::string> generate_content(std::string_view model, std::string_view contents) override;

private:
    std::string api_key_;
    std::string base_url_;
    LanguageModelTimeouts timeouts_;
    std::optional<std::string> ca_file_;
};

}  // namespace vorrelin

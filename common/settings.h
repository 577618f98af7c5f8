#pragma once
// The system's fixed settings and the deployment settings read from the
// environment once at start.

#include <cstddef>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

namespace vorrelin {

inline constexpr int SAMPLING_RATE = 16000;               // Hz
inline constexpr int CHUNK_SIZE = 512;                    // frames per read
inline constexpr std::size_t AUDIO_QUEUE_MAXSIZE = 30;    // chunks per session queue
inline constexpr std::string_view gemini_model = "gemini-2.0-flash-lite";

// Bytes of one audio chunk: CHUNK_SIZE mono 16-bit samples.
inline constexpr std::size_t CHUNK_BYTES = CHUNK_SIZE * 2;

// A service base address: "wss://host[:port]" or "https://host[:port][/prefix]".
struct ServiceAddress {
    std::string scheme;       // "wss" or "https"
    std::string host;         // without brackets for IPv6 literals
    std::string port;         // always filled in, "443" by default
    std::string path_prefix;  // "" or "/something", never ending in "/"

    // Parses `url`; throws std::invalid_argument (with a text that names the
    // problem) unless its scheme is `required_scheme`. Plain-text schemes are
    // refused on purpose: the key would cross the network unencrypted.
    static ServiceAddress parse(std::string_view url, std::string_view required_scheme);

    // "scheme://host[:port]prefix" with the port left out when it is 443.
    std::string to_string() const;
};

inline constexpr std::string_view default_speech_url = "wss://api.deepgram.com";
inline constexpr std::string_view default_llm_url = "https://generativelanguage.googleapis.com";

// What the deployment supplies. A key or address that is missing or unusable
// is left empty, and the service that needs it is then absent.
struct DeploymentSettings {
    std::optional<std::string> deepgram_api;  // DEEPGRAM_API_KEY, passed on unchanged
    std::optional<std::string> gemini_api;    // GEMINI_API_KEY, passed on unchanged
    std::optional<ServiceAddress> speech_address;  // VORRELIN_SPEECH_URL
    std::optional<ServiceAddress> llm_address;     // VORRELIN_LLM_URL

    // Reads the environment. Every problem is said once on `diagnostics`
    // (which variable is missing or malformed); no key value is ever written.
    static DeploymentSettings from_environment(std::ostream& diagnostics);
};

}  // namespace vorrelin

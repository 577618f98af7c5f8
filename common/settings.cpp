/*
 * Turns environment variables into deployment settings, and URLs into checked address parts. Each
 * address comes from its variable, or from the built-in default when that is unset, and goes
 * through the same parser. The parser reports problems by throwing; the environment reader turns
 * that into one diagnostic line and an empty value, so a bad address does not stop the start.
 */
#include "common/settings.h"

#include <cstdlib>
#include <ostream>
#include <stdexcept>

namespace vorrelin {

namespace {

std::optional<std::string> environment(const char* name) {
    const char* value = std::getenv(name);
    // A variable set to nothing counts as unset, so an empty key is reported as missing and an
    // empty URL gives way to the default.
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

std::optional<ServiceAddress> address_from_environment(const char* variable,
                                                       std::string_view fallback,
                                                       std::string_view scheme,
                                                       std::ostream& diagnostics) {
    const auto configured = environment(variable);
    try {
        // The default stands in only for an unset variable. A configured but malformed URL gives
        // no address at all, rather than silently using another service. The view into
        // `configured` is good for the whole call, and the result holds its own strings.
        return ServiceAddress::parse(configured ? std::string_view(*configured) : fallback, scheme);
    } catch (const std::invalid_argument& error) {
        diagnostics << "vorrelin: " << variable << " is not usable: " << error.what() << '\n';
        return std::nullopt;
    }
}

}  // namespace

ServiceAddress ServiceAddress::parse(std::string_view url, std::string_view required_scheme) {
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) {
        throw std::invalid_argument("expected " + std::string(required_scheme) + "://host[:port]");
    }
    ServiceAddress address;
    address.scheme = std::string(url.substr(0, scheme_end));
    if (address.scheme != required_scheme) {
        throw std::invalid_argument("the scheme must be " + std::string(required_scheme) +
                                    ", not " + address.scheme);
    }
    std::string_view rest = url.substr(scheme_end + 3);
    const auto path_start = rest.find('/');
    // Without a slash `path_start` is npos, and the whole rest becomes the authority.
    std::string_view authority = rest.substr(0, path_start);
    std::string_view path = path_start == std::string_view::npos ? std::string_view{} : rest.substr(path_start);
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    // Sees only the path. A "?" or "#" ahead of the first slash lies in the authority and is
    // refused by the host or port check below.
    if (path.find_first_of("?#") != std::string_view::npos) {
        throw std::invalid_argument("a base address takes no query or fragment");
    }
    address.path_prefix = std::string(path);

    std::string_view port;
    // An IPv6 literal holds colons itself, so the brackets mark where the host ends: "[::1]:8443"
    // gives host "::1" and port "8443".
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) throw std::invalid_argument("unclosed [ in the host");
        address.host = std::string(authority.substr(1, close - 1));
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') throw std::invalid_argument("unexpected text after the host");
            port = after.substr(1);
        }
    } else {
        const auto colon = authority.rfind(':');
        address.host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos) port = authority.substr(colon + 1);
    }
    if (address.host.empty()) throw std::invalid_argument("the host is missing");
    // "?" and "#" would start a query or fragment inside the host.
    if (address.host.find_first_of("@?# \t\r\n") != std::string::npos) {
        throw std::invalid_argument("the host holds characters a host name cannot hold");
    }
    // Also reached by a bare trailing colon, as in "host:".
    if (port.empty()) {
        address.port = "443";
    } else {
        // The order matters: after the length and digit checks std::stoul gets one to five digits,
        // so it can neither fail to convert nor overflow. "65536" passes those two and is refused
        // by the range.
        if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos ||
            std::stoul(std::string(port)) == 0 || std::stoul(std::string(port)) > 65535) {
            throw std::invalid_argument("the port must be a number from 1 to 65535");
        }
        address.port = std::string(port);
    }
    return address;
}

std::string ServiceAddress::to_string() const {
    // The host is stored without brackets, so they are put back; otherwise its colons would run
    // into the port's.
    const bool literal_v6 = host.find(':') != std::string::npos;
    std::string text = scheme + "://" + (literal_v6 ? "[" + host + "]" : host);
    if (port != "443") text += ":" + port;
    return text + path_prefix;
}

DeploymentSettings DeploymentSettings::from_environment(std::ostream& diagnostics) {
    DeploymentSettings settings;
    settings.deepgram_api = environment("DEEPGRAM_API_KEY");
    if (!settings.deepgram_api) {
        diagnostics << "vorrelin: DEEPGRAM_API_KEY is not set; live transcription is off\n";
    }
    settings.gemini_api = environment("GEMINI_API_KEY");
    if (!settings.gemini_api) {
        diagnostics << "vorrelin: GEMINI_API_KEY is not set; answer generation is off\n";
    }
    settings.speech_address =
        address_from_environment("VORRELIN_SPEECH_URL", default_speech_url, "wss", diagnostics);
    settings.llm_address =
        address_from_environment("VORRELIN_LLM_URL", default_llm_url, "https", diagnostics);
    return settings;
}

}  // namespace vorrelin

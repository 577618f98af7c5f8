/*
 * Pins the audio constants, then checks how service addresses are split or refused and how
 * settings are read from the environment. Each address is parsed against the scheme it is required
 * to have. A refused address is a std::invalid_argument from parse, but an empty field and a
 * mention in the diagnostics from from_environment.
 */
#include "tests/support/fake_keys.h"
#include "common/settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

namespace vorrelin {
namespace {

TEST(Settings, FixedValues) {
    EXPECT_EQ(SAMPLING_RATE, 16000);
    EXPECT_EQ(CHUNK_SIZE, 512);
    EXPECT_EQ(AUDIO_QUEUE_MAXSIZE, 30u);
    EXPECT_EQ(gemini_model, "gemini-2.0-flash-lite");
    EXPECT_EQ(CHUNK_BYTES, 1024u);
    // 512 * 1000 / 16000 is exactly 32, so integer division loses nothing.
    EXPECT_EQ(CHUNK_SIZE * 1000 / SAMPLING_RATE, 32);  // one chunk spans 32 ms
}

struct AddressCase {
    const char* url;
    const char* scheme;
    const char* host;
    const char* port;
    const char* prefix;
};

void PrintTo(const AddressCase& c, std::ostream* out) { *out << c.url; }

class ServiceAddressParse : public ::testing::TestWithParam<AddressCase> {};

TEST_P(ServiceAddressParse, SplitsTheParts) {
    const auto& c = GetParam();
    const auto address = ServiceAddress::parse(c.url, c.scheme);
    EXPECT_EQ(address.scheme, c.scheme);
    EXPECT_EQ(address.host, c.host);
    EXPECT_EQ(address.port, c.port);
    EXPECT_EQ(address.path_prefix, c.prefix);
}

// A missing port becomes 443, a lone trailing slash gives an empty prefix, "/base/" loses only its
// last slash, and the brackets around an IPv6 host are removed.
INSTANTIATE_TEST_SUITE_P(
    Addresses, ServiceAddressParse,
    ::testing::Values(AddressCase{"wss://api.deepgram.com", "wss", "api.deepgram.com", "443", ""},
                      AddressCase{"wss://localhost:8443/", "wss", "localhost", "8443", ""},
                      AddressCase{"https://[::1]:9000", "https", "::1", "9000", ""},
                      AddressCase{"https://example.test/base/", "https", "example.test", "443", "/base"}));

TEST(ServiceAddress, RefusesWhatCannotBeUsed) {
    for (const char* url : {"ws://localhost:80", "http://example.test", "example.test", "wss://",
                            "wss://host:0", "wss://host:70000", "wss://host:12a", "wss://user@host",
                            "https://host/path?query", "wss://host?query", "wss://host#fragment",
                            "https://host?query/path", "https://host#fragment/path", "wss://[::1]?query"}) {
        const char* scheme = std::string_view(url).starts_with("http") ? "https" : "wss";
        EXPECT_THROW(ServiceAddress::parse(url, scheme), std::invalid_argument) << url;
    }
}

TEST(DeploymentSettings, MissingKeysAreNamedButNeverTheirValues) {
    setenv("DEEPGRAM_API_KEY", testing::fake_speech_key().c_str(), 1);
    unsetenv("GEMINI_API_KEY");
    // A URL that is set but refused leaves the address empty; only the unset one below falls back
    // to its default.
    setenv("VORRELIN_SPEECH_URL", "ws://insecure.test", 1);
    unsetenv("VORRELIN_LLM_URL");
    std::ostringstream diagnostics;
    const auto settings = DeploymentSettings::from_environment(diagnostics);
    // The environment belongs to the whole process, so values left set would reach later tests.
    unsetenv("DEEPGRAM_API_KEY");
    unsetenv("VORRELIN_SPEECH_URL");

    EXPECT_EQ(settings.deepgram_api, testing::fake_speech_key());
    EXPECT_FALSE(settings.gemini_api.has_value());
    EXPECT_FALSE(settings.speech_address.has_value());
    ASSERT_TRUE(settings.llm_address.has_value());
    EXPECT_EQ(settings.llm_address->to_string(), default_llm_url);

    const std::string said = diagnostics.str();
    EXPECT_NE(said.find("GEMINI_API_KEY"), std::string::npos);
    EXPECT_NE(said.find("VORRELIN_SPEECH_URL"), std::string::npos);
    EXPECT_EQ(said.find("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(said.find("DEEPGRAM_API_KEY"), std::string::npos);
}

}  // namespace
}  // namespace vorrelin

// Reading the service's text messages: which are results, which are passed
// over, and which end the connection.

#include "transcription/live_message.h"

#include <gtest/gtest.h>

namespace vorrelin {
namespace {

// One text message and what reading it must give. Cases of kind Other and Unreadable leave
// `alternatives` empty, and the test checks that too, so a message that is passed over or refused
// may not hand on alternatives it happened to contain.
struct MessageCase {
    const char* name;
    // A std::string and not a C string, because nested_message builds some of the texts at run
    // time.
    std::string text;
    LiveMessageKind kind;
    std::vector<TranscriptAlternative> alternatives;  // for Results
};

class LiveMessageTest : public ::testing::TestWithParam<MessageCase> {};

TEST_P(LiveMessageTest, Reads) {
    const MessageCase& c = GetParam();
    const LiveMessage message = parse_live_message(c.text);
    // Stops here on a wrong kind, since comparing alternatives would then only add noise to the
    // report.
    ASSERT_EQ(message.kind, c.kind);
    // Has to be an ASSERT: the loop below indexes the parsed alternatives by the expected count
    // and would read past the end if fewer came back.
    ASSERT_EQ(message.result.alternatives.size(), c.alternatives.size());
    for (std::size_t i = 0; i < c.alternatives.size(); ++i) {
        EXPECT_EQ(message.result.alternatives[i].transcript, c.alternatives[i].transcript) << i;
        // Compares within a few units in the last place, enough for decimal values such as 0.98
        // that have no exact binary form.
        EXPECT_DOUBLE_EQ(message.result.alternatives[i].confidence, c.alternatives[i].confidence) << i;
    }
}

using K = LiveMessageKind;

// A Metadata or Results message with one more member, `extra`, holding arrays
// inside arrays so that the whole message is `depth` levels deep.
std::string nested_message(const char* type, int depth) {
    // For depth 64 this gives 63 arrays, which with the message object make 64 levels. The
    // "channel" branch is only four levels deep (message, channel, list, alternative), so for
    // larger depths `extra` alone decides. `depth` must be at least 1, as a negative count would
    // turn into a huge size in the casts below.
    const int arrays = depth - 1;  // the message itself is the first level
    // `type` goes between the quotes unescaped, so it must be a plain word.
    return std::string(R"({"type":")") + type +
           R"(","channel":{"alternatives":[{"transcript":"deep","confidence":1}]},"extra":)" +
           std::string(static_cast<std::size_t>(arrays), '[') +
           std::string(static_cast<std::size_t>(arrays), ']') + "}";
}

// A missing or null member of an alternative reads as empty text or zero, while one of the wrong
// type makes the whole message Unreadable. An object with another type, or with none, is Other.
// The nesting limit lies between 64 and 65 levels and comes before the type: a Metadata message 65
// deep is Unreadable, not Other. The UTF-8 cases need ordinary literals, since raw ones keep \x
// escapes as text, and the expected "\xc2\xa0" is split from "caf" because c, a and f are hex
// digits and would be drawn into the escape.
INSTANTIATE_TEST_SUITE_P(
    Messages, LiveMessageTest,
    ::testing::Values(
        MessageCase{"results_in_order",
                    R"({"type":"Results","is_final":true,"channel":{"alternatives":[
                        {"transcript":"Good morning.","confidence":0.98,"words":[]},
                        {"transcript":"Good mourning","confidence":1}]},"metadata":{}})",
                    K::Results,
                    {{"Good morning.", 0.98}, {"Good mourning", 1.0}}},
        MessageCase{"missing_members_read_as_empty_and_zero",
                    R"({"type":"Results","channel":{"alternatives":[{"confidence":0.5},{"transcript":"x"},
                        {"transcript":null,"confidence":null}]}})",
                    K::Results,
                    {{"", 0.5}, {"x", 0.0}, {"", 0.0}}},
        MessageCase{"missing_alternatives", R"({"type":"Results","channel":{}})", K::Results, {}},
        MessageCase{"missing_channel", R"({"type":"Results"})", K::Results, {}},
        MessageCase{
            "empty_alternatives", R"({"type":"Results","channel":{"alternatives":[]}})", K::Results, {}},
        MessageCase{"utf8_kept_as_is",
                    "{\"type\":\"Results\",\"channel\":{\"alternatives\":"
                    "[{\"transcript\":\"\\u00a0caf\xc3\xa9\",\"confidence\":0.7}]}}",
                    K::Results,
                    {{"\xc2\xa0"
                      "caf\xc3\xa9",
                      0.7}}},
        MessageCase{"metadata_passed_over",
                    R"({"type":"Metadata","channel":{"alternatives":[{"transcript":"no","confidence":1}]}})",
                    K::Other,
                    {}},
        MessageCase{
            "speech_started_passed_over", R"({"type":"SpeechStarted","timestamp":0.5})", K::Other, {}},
        MessageCase{"utterance_end_passed_over", R"({"type":"UtteranceEnd"})", K::Other, {}},
        MessageCase{"type_is_case_sensitive", R"({"type":"results","channel":{}})", K::Other, {}},
        MessageCase{"object_without_type", R"({"channel":{"alternatives":[]}})", K::Other, {}},
        MessageCase{"not_json", "hello", K::Unreadable, {}}, MessageCase{"empty_text", "", K::Unreadable, {}},
        MessageCase{"truncated_json", R"({"type":"Results","channel":)", K::Unreadable, {}},
        MessageCase{"json_array", R"([{"type":"Results"}])", K::Unreadable, {}},
        MessageCase{"json_string", R"("Results")", K::Unreadable, {}},
        MessageCase{"channel_not_object", R"({"type":"Results","channel":[1]})", K::Unreadable, {}},
        MessageCase{"alternatives_not_array",
                    R"({"type":"Results","channel":{"alternatives":{}}})",
                    K::Unreadable,
                    {}},
        MessageCase{"alternative_not_object",
                    R"({"type":"Results","channel":{"alternatives":["hi"]}})",
                    K::Unreadable,
                    {}},
        MessageCase{"transcript_not_text",
                    R"({"type":"Results","channel":{"alternatives":[{"transcript":5,"confidence":1}]}})",
                    K::Unreadable,
                    {}},
        MessageCase{
            "confidence_not_number",
            R"({"type":"Results","channel":{"alternatives":[{"transcript":"a","confidence":"high"}]}})",
            K::Unreadable,
            {}},
        MessageCase{"confidence_boolean",
                    R"({"type":"Results","channel":{"alternatives":[{"transcript":"a","confidence":true}]}})",
                    K::Unreadable,
                    {}},
        MessageCase{"invalid_utf8", "{\"type\":\"Results\",\"x\":\"\xff\"}", K::Unreadable, {}},
        MessageCase{"nested_to_the_limit", nested_message("Results", 64), K::Results, {{"deep", 1.0}}},
        MessageCase{"nested_past_the_limit", nested_message("Results", 65), K::Unreadable, {}},
        MessageCase{"other_type_nested_past_the_limit", nested_message("Metadata", 65), K::Unreadable, {}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace vorrelin

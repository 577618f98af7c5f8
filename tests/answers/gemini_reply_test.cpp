// Reading the language-model service's reply, and the request body, without the network.

#include "answers/gemini_reply.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vorrelin {
namespace {

using nlohmann::json;

// Takes the parts as raw JSON text instead of a json value, so a case can pass parts of the wrong
// type, such as [{"text":5}], or bytes that are not valid UTF-8.
std::string candidate_with_parts(const std::string& parts) {
    return R"({"candidates":[{"content":{"parts":)" + parts + R"(,"role":"model"},"finishReason":"STOP"}]})";
}

// nested(2, "1") gives "[[1]]". The depth must not be negative, because the cast would turn it
// into a huge length.
std::string nested(int depth, const std::string& inner) {
    return std::string(static_cast<std::size_t>(depth), '[') + inner +
           std::string(static_cast<std::size_t>(depth), ']');
}

// A case has one of three outcomes, and the test checks them in a fixed order: failure_contains if
// it is not empty, then no_answer_text, and otherwise the answer. The helpers below fill in just
// the fields of their own outcome.
struct ReplyCase {
    std::string name;
    long status;
    std::string reason;
    std::string body;
    std::optional<std::string> answer;               // when it reads as answer text
    bool no_answer_text = false;                     // when it reads as "none"
    std::vector<std::string> failure_contains = {};  // when it fails
};

void PrintTo(const ReplyCase& c, std::ostream* out) {
    *out << c.name;
}

class ReadingTheReply : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(ReadingTheReply, GivesTheAnswerNoneOrARuntimeError) {
    const ReplyCase& c = GetParam();
    if (!c.failure_contains.empty()) {
        try {
            // The result is ignored because the call is expected to throw. An exception that isn't
            // a runtime_error passes the handler and fails the test; this includes nlohmann's own
            // exceptions, which derive from std::exception directly.
            read_generate_content_reply(c.status, c.reason, c.body);
            FAIL() << "no failure";
        } catch (const std::runtime_error& failure) {
            for (const auto& part : c.failure_contains)
                EXPECT_NE(std::string(failure.what()).find(part), std::string::npos) << failure.what();
        }
        return;
    }
    const auto text = read_generate_content_reply(c.status, c.reason, c.body);
    if (c.no_answer_text) {
        // The text after << is evaluated only when the check fails, and in that case the optional
        // holds a value, so reading it is allowed.
        EXPECT_FALSE(text.has_value()) << *text;
    } else {
        // Stops the test before the optional is read. An empty string passes here, since "an
        // answer with no characters" and "no answer" are separate results.
        ASSERT_TRUE(text.has_value());
        EXPECT_EQ(*text, *c.answer);
    }
}

// Status 200 with "OK" is fixed here because a reply with another status is read as a failure,
// even a 201 with a complete candidate.
ReplyCase answer(std::string name, std::string body, std::string text) {
    return {std::move(name), 200, "OK", std::move(body), std::move(text)};
}
// The empty optional only fills the answer's place in the list; the flag after it selects the
// outcome.
ReplyCase none(std::string name, std::string body) {
    return {std::move(name), 200, "OK", std::move(body), std::nullopt, true};
}
// The only helper with a free status, since a failure can come from the HTTP status or from the
// body of a 200 reply. Every string in the list must occur in the message.
ReplyCase failure(std::string name, long status, std::string reason, std::string body,
                  std::vector<std::string> contains) {
    return {std::move(name), status, std::move(reason),  std::move(body),
            std::nullopt,    false,  std::move(contains)};
}

std::vector<ReplyCase> reply_cases() {
    // Several cases fix an order of checks. The tooLarge body is one byte over the limit and all
    // spaces, so it isn't JSON either, yet the size must be reported. A body nested 100000 deep is
    // "nested too deeply" with status 200, but plain text in the message with status 500. Fifty
    // levels are accepted and 200 refused; the exact limit between them is not pinned.
    std::vector<ReplyCase> cases = {
        answer("normalText", candidate_with_parts(R"([{"text":"Hello, I am \"Ana\" \u00e9\n"}])"),
               "Hello, I am \"Ana\" \u00e9\n"),
        answer("thoughtAndTwoTexts",
               candidate_with_parts(R"([{"text":"pondering","thought":true},{"text":"A"},{"text":"B"}])"),
               "AB"),
        answer("thoughtFalseCounts", candidate_with_parts(R"([{"text":"x","thought":false}])"), "x"),
        answer("emptyTextCounts", candidate_with_parts(R"([{"text":""}])"), ""),
        answer("unknownMembersIgnored",
               R"({"candidates":[{"content":{"parts":[{"text":"ok","videoMetadata":{},"newThing":1}]},
                  "safetyRatings":[]}],"usageMetadata":{"totalTokenCount":3},"modelVersion":"m"})",
               "ok"),
        answer(
            "laterCandidatesIgnored",
            R"({"candidates":[{"content":{"parts":[{"text":"one"}]}},{"content":{"parts":[{"text":"two"}]}}]})",
            "one"),
        answer("nullNonTextMemberIsAbsent", candidate_with_parts(R"([{"text":"t","functionCall":null}])"),
               "t"),
        answer("deepButAllowed",
               R"({"x":)" + nested(50, "1") + R"(,"candidates":[{"content":{"parts":[{"text":"d"}]}}]})",
               "d"),
        none("noCandidates", R"({"promptFeedback":{"blockReason":"SAFETY"}})"),
        none("emptyCandidates", R"({"candidates":[]})"),
        none("candidateWithoutContent", R"({"candidates":[{"finishReason":"SAFETY"}]})"),
        none("contentWithoutParts", R"({"candidates":[{"content":{"role":"model"}}]})"),
        none("onlyThoughts",
             candidate_with_parts(R"([{"text":"a","thought":true},{"text":"b","thought":true}])")),
        none("partsWithoutText", candidate_with_parts(R"([{"thoughtSignature":"abc"}])")),
        failure(
            "status500", 500, "Internal Server Error",
            R"({"error":{"code":500,"message":"An internal error has occurred.","status":"INTERNAL"}})",
            {R"(500 INTERNAL. {"error":{"code":500,"message":"An internal error has occurred.","status":"INTERNAL"}})"}),
        failure(
            "status429", 429, "Too Many Requests",
            R"({"error":{"code":429,"message":"Quota","status":"RESOURCE_EXHAUSTED","details":[{"@type":"t"}]}})",
            {"429 RESOURCE_EXHAUSTED. {", R"("message":"Quota")", R"("details":[{"@type":"t"}])"}),
        failure("topLevelStatusFirst", 400, "Bad Request", R"({"status":"TOP","error":{"status":"INNER"}})",
                {"400 TOP. "}),
        failure("nonJsonBodyUsesTheReasonPhrase", 502, "Bad Gateway", "<html>upstream down</html>",
                {R"(502 Bad Gateway. {"message":"<html>upstream down</html>","status":"Bad Gateway"})"}),
        failure("emptyErrorBody", 503, "Service Unavailable", "",
                {R"(503 Service Unavailable. {"message":"","status":"Service Unavailable"})"}),
        failure("jsonWithoutStatusName", 404, "Not Found", R"({"error":{"code":404}})", {"404 Not Found. {"}),
        failure("deepErrorBodyIsText", 500, "Oops", nested(100000, ""), {"500 Oops. {\"message\":\"[[["}),
        failure("invalidUtf8ErrorBody", 500, "Oops", "\xff\xfe bad", {"500 Oops. {\"message\":\""}),
        failure("otherSuccessCodes", 201, "Created", candidate_with_parts(R"([{"text":"x"}])"),
                {"201 Created. "}),
        failure("malformedJson", 200, "OK", R"({"candidates":[{"content":)", {"not JSON"}),
        failure("notAnObject", 200, "OK", R"(["text"])", {"not a JSON object"}),
        failure("deeplyNested", 200, "OK", nested(100000, ""), {"nested too deeply"}),
        failure("deepInsideCandidates", 200, "OK",
                R"({"candidates":[{"content":{"parts":[{"text":"x","extra":)" + nested(200, "0") + "}]}}]}",
                {"nested too deeply"}),
        failure("invalidUtf8", 200, "OK", candidate_with_parts("[{\"text\":\"\xc3\x28\"}]"), {"not JSON"}),
        failure("candidatesNotAnArray", 200, "OK", R"({"candidates":{"content":{}}})", {"cannot be read"}),
        failure("textNotAString", 200, "OK", candidate_with_parts(R"([{"text":5}])"), {"cannot be read"}),
        failure("partNotAnObject", 200, "OK", candidate_with_parts(R"(["text"])"), {"cannot be read"}),
        failure("tooLarge", 200, "OK", std::string(max_reply_body_bytes + 1, ' '), {"too large"}),
    };
    // A readable text part stands before the foreign part in each of these cases. The reader must
    // not return the "a" it has already seen, but fail and name the kind it met.
    for (const char* kind : {"functionCall", "functionResponse", "inlineData", "fileData", "executableCode",
                             "codeExecutionResult"}) {
        cases.push_back(failure(std::string("nonTextPart_") + kind, 200, "OK",
                                candidate_with_parts(std::string(R"([{"text":"a"},{")") + kind + R"(":{}}])"),
                                {kind}));
    }
    // A thought does not excuse a non-text part.
    cases.push_back(
        failure("nonTextThought", 200, "OK",
                candidate_with_parts(R"([{"thought":true,"text":"t","executableCode":{"code":"1"}}])"),
                {"executableCode"}));
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Replies, ReadingTheReply, ::testing::ValuesIn(reply_cases()),
                         [](const auto& test) { return test.param.name; });

TEST(RequestBody, HoldsOnlyOneUserContentWithTheWholePrompt) {
    // Holds a quote, a backslash, a newline, non-ASCII characters and a control character, all of
    // which have to survive the JSON text. The space after \x01 matters: without it the "e" of
    // "end" would be read as another hexadecimal digit.
    const std::string prompt = "Context: \"quoted\" \\ back\nslash \u00FC\U0001F600\x01 end";
    // The body is parsed and compared as a value, so the order of members and the way characters
    // are escaped are left open. An extra member anywhere in it still fails the comparison.
    const json body = json::parse(generate_content_request_body(prompt));
    const json expected = {
        {"contents", json::array({{{"parts", json::array({{{"text", prompt}}})}, {"role", "user"}}})}};
    EXPECT_EQ(body, expected);
}

}  // namespace
}  // namespace vorrelin

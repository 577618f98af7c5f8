// The answer generator over real HTTPS against a local fake of the service.

#include "answers/gemini_http_client.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "answers/answer_prompt.h"
#include "answers/gemini_client.h"
#include "tests/fakes/llm_fake_service.h"
#include "tests/support/fake_keys.h"
#include "tests/support/namespaces.h"
#include "tests/support/test_environment.h"

namespace vorrelin {
namespace {

using nlohmann::json;
using testing::FakeLanguageModelService;

// 39 characters, like a real key, and easy to spot in any text.
const std::string api_key = testing::fake_model_key();

// Wraps the parts in a reply with a single candidate whose content has the role "model". The
// caller's outer braces become the JSON array of parts, so {{{"text", "x"}}} arrives here as
// [{"text":"x"}]; one brace level less would give another shape.
json reply_with_parts(const json& parts) {
    return {{"candidates", json::array({{{"content", {{"parts", parts}, {"role", "model"}}}}})}};
}

// Takes the stream by value and reads it until next() returns an empty optional. Calling next() is
// what sends the request, so tests that look at the fake service have to drain the stream first,
// even when they don't use the pieces.
std::vector<std::string> drain(AnswerStream stream) {
    std::vector<std::string> pieces;
    while (auto piece = stream.next()) pieces.push_back(std::move(*piece));
    return pieces;
}

// The environment variable set here belongs to the whole process, so the tests depend on SetUp and
// TearDown running in pairs. googletest calls TearDown after a skipped SetUp too, and unsetting a
// variable that was not set does no harm.
class OverHttps : public ::testing::Test {
protected:
    // GTEST_SKIP returns from SetUp, so without the certificate folder the variable stays
    // untouched and the test body doesn't run.
    void SetUp() override {
        if (!testing::have_environment("VORRELIN_TEST_CA_DIR"))
            GTEST_SKIP() << "VORRELIN_TEST_CA_DIR is not set";
        // Trust the test CA the way the deployment would.
        setenv("SSL_CERT_FILE", testing::test_ca_file("ca.pem").c_str(), 1);
    }
    void TearDown() override { unsetenv("SSL_CERT_FILE"); }

    // Builds clients with timeouts chosen by the test. The lambda holds its own copies of the
    // address and the timeouts, so it may outlive the arguments it was made from; a client is
    // created when the lambda is called with a key.
    static LanguageModelClientFactory factory(ServiceAddress address, LanguageModelTimeouts timeouts = {}) {
        return [address, timeouts](const std::string& key) -> std::shared_ptr<LanguageModelClient> {
            return std::make_shared<GeminiHttpClient>(key, address, timeouts);
        };
    }
};

TEST_F(OverHttps, TheRequestOnTheWire) {
    FakeLanguageModelService service(json{{"body", reply_with_parts({{{"text", "Fine."}}}).dump()}});
    // The text needs care on its way through JSON: quotes, backslashes, a newline, accented
    // letters and a character beyond the 16-bit range. A mistake in escaping or encoding shows up
    // when the prompt is compared below.
    const std::string context = "R\u00E9sum\u00E9: \"C++\" and \\escapes\\\nCompany: M\u00FCller \U0001F680";
    // A backslash followed by the letter n stands right before a real newline. Unescaping twice
    // would turn both into newlines, and the comparison would fail.
    const std::string transcript = "[Interviewer]: Why \"us\"?\\n\n[Candidate]: \u00BFPor qu\u00E9? \t";

    const GeminiClient generator(api_key, gemini_client_factory(service.address()));
    EXPECT_EQ(drain(generator.generate_response_stream(transcript, context)),
              std::vector<std::string>{"Fine."});

    const auto request = service.next_request();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/v1beta/models/gemini-2.0-flash-lite:generateContent");
    EXPECT_EQ(request.header_values("Content-Type"), std::vector<std::string>{"application/json"});
    EXPECT_EQ(request.header_values("x-goog-api-key"), std::vector<std::string>{api_key});
    // libcurl can add "Expect: 100-continue" to a POST by itself and then hold the body back while
    // it waits for an interim reply. The request has to go out without that header.
    EXPECT_TRUE(request.header_values("Expect").empty());

    const json body = json::parse(request.body);
    ASSERT_TRUE(body.is_object());
    // The size checks here and below pin the exact shape: one top-level member, one content with a
    // role and parts, one part with text. An added setting or a second message fails the test even
    // if the prompt itself is right.
    EXPECT_EQ(body.size(), 1u);
    const json& contents = body.at("contents");
    ASSERT_EQ(contents.size(), 1u);
    EXPECT_EQ(contents[0].size(), 2u);
    EXPECT_EQ(contents[0].at("role"), "user");
    ASSERT_EQ(contents[0].at("parts").size(), 1u);
    EXPECT_EQ(contents[0].at("parts")[0].size(), 1u);
    const std::string prompt = contents[0].at("parts")[0].at("text").get<std::string>();
    // The wording is spelled out here instead of being taken from build_answer_prompt, so a change
    // to the prompt has to be made in this test as well.
    EXPECT_EQ(prompt,
              "Context: " + context + "\n\n Recent Transcript: " + transcript +
                  "\n\n As the candidate, respond to the interviewer's last message in the recent "
                  "transcript. Use the context (resume and company background) to inform your answer. "
                  "Infer roles from message content (interviewers ask, candidates answer). Keep your "
                  "response concise, conversational, and easy to read, avoiding unnecessary complexity.");

    EXPECT_EQ(service.stop_and_count_requests(), 1);
}

TEST_F(OverHttps, WithoutContextThePromptStartsWithBothLabels) {
    FakeLanguageModelService service(json{{"body", reply_with_parts({{{"text", "x"}}}).dump()}});
    const GeminiClient generator(api_key, gemini_client_factory(service.address()));
    // The pieces are dropped on purpose: draining is needed because it makes the stream send the
    // request that is read next.
    drain(generator.generate_response_stream("[Interviewer]: Hi?"));
    const json body = json::parse(service.next_request().body);
    EXPECT_EQ(body["contents"][0]["parts"][0]["text"].get<std::string>(),
              build_answer_prompt("[Interviewer]: Hi?", ""));
    // An empty context keeps its label, and the space after "Context:" remains before the blank
    // line. The comparison above can't show this, since it takes its expected text from the
    // function that builds the prompt.
    EXPECT_TRUE(body["contents"][0]["parts"][0]["text"].get<std::string>().starts_with(
        "Context: \n\n Recent Transcript: [Interviewer]: Hi?"));
}

// The stream is created but next() is never called on it. The count of zero shows that both
// constructors and generate_response_stream leave the network alone, so a caller may create a
// stream on one thread and pay for the wait on another.
TEST_F(OverHttps, CreatingTheGeneratorAndTheStreamSendsNothing) {
    FakeLanguageModelService service(json::object());
    const GeminiClient generator(api_key, gemini_client_factory(service.address()));
    AnswerStream stream = generator.generate_response_stream("q", "c");
    EXPECT_EQ(service.stop_and_count_requests(), 0);
}

// Joins the base address and the fixed path for an empty prefix, a lone slash, and a longer prefix
// with and without a trailing slash. For example "/proxy/llm" and "/proxy/llm/" must both lead to
// "/proxy/llm/v1beta/...", without a doubled or a lost slash.
TEST_F(OverHttps, OneSlashBetweenTheBaseAddressAndThePath) {
    for (const auto& [prefix, path] : std::vector<std::pair<std::string, std::string>>{
             {"", "/v1beta/models/gemini-2.0-flash-lite:generateContent"},
             {"/", "/v1beta/models/gemini-2.0-flash-lite:generateContent"},
             {"/proxy/llm", "/proxy/llm/v1beta/models/gemini-2.0-flash-lite:generateContent"},
             {"/proxy/llm/", "/proxy/llm/v1beta/models/gemini-2.0-flash-lite:generateContent"}}) {
        FakeLanguageModelService service(json{{"body", reply_with_parts({{{"text", "x"}}}).dump()}});
        GeminiHttpClient client(api_key, service.address(prefix));
        EXPECT_EQ(client.generate_content(gemini_model, "p"), "x");
        EXPECT_EQ(service.next_request().path, path) << "base address ending in " << prefix;
    }
}

struct WireCase {
    std::string name;
    // Tells the fake what to do. The keys used in the table are body, status, reason, delay_s,
    // never_reply and pad_bytes; an empty object serves the cases that fail before a request is
    // made.
    json script;
    std::vector<std::string> pieces = {};          // the answer, when it succeeds
    // An empty list selects the success branch, in which the pieces must match exactly. The
    // emptyText case leaves both lists empty and so expects a successful answer with no pieces.
    std::vector<std::string> error_contains = {};  // else the one error piece holds these
    // Also decides the expected number of requests: "server" means one, another certificate means
    // none because the TLS handshake fails first.
    std::string certificate = "server";
    std::chrono::milliseconds whole_request = std::chrono::seconds(30);
};

// googletest finds this function through the parameter's namespace and prints the case name in
// messages instead of the raw bytes of the struct.
void PrintTo(const WireCase& c, std::ostream* out) {
    *out << c.name;
}

class Replies : public OverHttps, public ::testing::WithParamInterface<WireCase> {};

TEST_P(Replies, GiveTheAnswerPiecesOrOneErrorPiece) {
    const WireCase& c = GetParam();
    FakeLanguageModelService service(c.script, c.certificate);
    // The production factory is not used here because the limit for the whole request comes from
    // the case. The connect timeout keeps its normal value.
    const GeminiClient generator(api_key,
                                 factory(service.address(), {llm_connect_timeout_ms, c.whole_request}));

    // Taken before the stream is created, since the request and the wait both happen inside drain.
    const auto started = std::chrono::steady_clock::now();
    const auto pieces = drain(generator.generate_response_stream("[Interviewer]: Why?", "ctx"));
    const auto waited = std::chrono::steady_clock::now() - started;

    if (c.error_contains.empty()) {
        EXPECT_EQ(pieces, c.pieces);
    } else {
        // Has to be an assertion that stops the test, because the lines below read pieces[0].
        ASSERT_EQ(pieces.size(), 1u) << ::testing::PrintToString(pieces);
        EXPECT_TRUE(pieces[0].starts_with("Error: ")) << pieces[0];
        for (const auto& part : c.error_contains)
            EXPECT_NE(pieces[0].find(part), std::string::npos) << pieces[0];
        // The error text is handed on as a piece of the answer, so it must not carry the key that
        // was sent in the request header.
        EXPECT_EQ(pieces[0].find(api_key), std::string::npos);
    }
    // With a limit of 700 ms the wait must last at least 650 ms and stay under 15 s. The default
    // limit of 30 s would break the upper bound, so passing shows that the case's own value was in
    // force.
    if (c.script.value("never_reply", false)) {
        // The bound, not the test's own timeout, ended the wait.
        EXPECT_GE(waited, c.whole_request - std::chrono::milliseconds(50));
        EXPECT_LT(waited, std::chrono::seconds(15));
    }
    // No retry, whatever the outcome (the TLS cases never get to a request).
    EXPECT_EQ(service.stop_and_count_requests(), c.certificate == "server" ? 1 : 0);
}

std::vector<WireCase> wire_cases() {
    // The answer is cut into pieces of 50 characters: 120 become 50, 50 and 20. A different letter
    // for each stretch shows where a wrong cut fell.
    const std::string text120 = std::string(50, 'a') + std::string(50, 'b') + std::string(20, 'c');
    return {
        {"normalText",
         {{"body", reply_with_parts({{{"text", text120}}}).dump()}},
         {std::string(50, 'a'), std::string(50, 'b'), std::string(20, 'c')}},
        {"thoughtAndTwoTexts",
         {{"body",
           reply_with_parts({{{"text", "hmm"}, {"thought", true}}, {{"text", "Yes, "}}, {{"text", "I do."}}})
               .dump()}},
         {"Yes, I do."}},
        {"slowReplyWithinTheBound",
         {{"delay_s", 1.0}, {"body", reply_with_parts({{{"text", "late"}}}).dump()}},
         {"late"}},
        {"emptyText", {{"body", reply_with_parts({{{"text", ""}}}).dump()}}, {}},
        {"noCandidates", {{"body", R"({"usageMetadata":{}})"}}, {}, {"no answer text"}},
        {"candidateWithoutContent",
         {{"body", R"({"candidates":[{"finishReason":"SAFETY"}]})"}},
         {},
         {"no answer text"}},
        {"contentWithoutParts",
         {{"body", R"({"candidates":[{"content":{"role":"model"}}]})"}},
         {},
         {"no answer text"}},
        {"onlyThoughts",
         {{"body", reply_with_parts({{{"text", "hmm"}, {"thought", true}}}).dump()}},
         {},
         {"no answer text"}},
        {"functionCall",
         {{"body", reply_with_parts({{{"functionCall", {{"name", "f"}, {"args", json::object()}}}}}).dump()}},
         {},
         {"functionCall"}},
        {"status500",
         {{"status", 500},
          {"reason", "Internal Server Error"},
          {"body", R"({"error":{"code":500,"message":"Internal error","status":"INTERNAL"}})"}},
         {},
         {R"(Error: 500 INTERNAL. {"error":{"code":500,"message":"Internal error","status":"INTERNAL"}})"}},
        {"status429",
         {{"status", 429},
          {"reason", "Too Many Requests"},
          {"body", R"({"error":{"code":429,"message":"Resource exhausted","status":"RESOURCE_EXHAUSTED"}})"}},
         {},
         {"Error: 429 RESOURCE_EXHAUSTED. {", "Resource exhausted"}},
        {"nonJsonBodyWithItsReasonPhrase",
         {{"status", 503}, {"reason", "Upstream Is Napping"}, {"body", "try later\n"}},
         {},
         {R"(Error: 503 Upstream Is Napping. {"message":"try later\n","status":"Upstream Is Napping"})"}},
        {"malformedJson",
         {{"body", R"({"candidates":[{"content":{"parts":[{"text":"x"})"}},
         {},
         {"not JSON"}},
        {"hugeBody", {{"body", "{\"x\":\""}, {"pad_bytes", 17 * 1024 * 1024}}, {}, {"larger than 16 MiB"}},
        {"neverReplies",
         {{"never_reply", true}},
         {},
         {"timed out"},
         "server",
         std::chrono::milliseconds(700)},
        {"untrustedCertificate", json::object(), {}, {"certificate"}, "untrusted-server"},
        {"certificateForAnotherHost", json::object(), {}, {"host name"}, "wrong-host-server"},
    };
}

INSTANTIATE_TEST_SUITE_P(Wire, Replies, ::testing::ValuesIn(wire_cases()),
                         [](const auto& test) { return test.param.name; });

TEST_F(OverHttps, StreamsOnDifferentThreadsDoNotDisturbEachOther) {
    // The delay of 0.3 s keeps the three requests open at the same time, so state shared between
    // the streams would get a chance to mix.
    FakeLanguageModelService service(
        {{"delay_s", 0.3}, {"body", reply_with_parts({{{"text", std::string(75, 'z')}}}).dump()}});
    const auto generator = std::make_shared<GeminiClient>(api_key, gemini_client_factory(service.address()));
    // Sized before the threads start. The workers hold references to the elements, which growing
    // the vector would invalidate, and each one writes to its own element, so no lock is needed.
    std::vector<std::vector<std::string>> results(3);
    {
        // The jthreads join when this inner scope ends, so the results are complete before they
        // are read below.
        std::vector<std::jthread> workers;
        for (auto& result : results) {
            workers.emplace_back(
                [&generator, &result] { result = drain(generator->generate_response_stream("q")); });
        }
    }
    for (const auto& result : results) {
        EXPECT_EQ(result, (std::vector<std::string>{std::string(50, 'z'), std::string(25, 'z')}));
    }
    EXPECT_EQ(service.stop_and_count_requests(), 3);
}

struct SystemStoreCase {
    const char* name;
    bool cert_file_set;  // SSL_CERT_FILE names the test CA
    bool answered;
};

class SystemStoreTest : public OverHttps, public ::testing::WithParamInterface<SystemStoreCase> {
protected:
    // The folder's name stays empty if SetUp skipped the test, and then there is nothing to
    // delete. The base TearDown has to be called by hand because this override replaces it.
    void TearDown() override {
        if (!ca_dir_.empty()) std::filesystem::remove_all(ca_dir_);
        OverHttps::TearDown();
    }
    std::string ca_dir_;
};

// The system's CA folder (curl's built-in path) holds the CA of the service's
// certificate: it is trusted through the system store, and not at all once
// SSL_CERT_FILE replaces that store.
TEST_P(SystemStoreTest, TheSystemFolderCountsOnlyWithoutSslCertFile) {
    ca_dir_ = testing::make_hashed_ca_directory(testing::test_ca_file("untrusted-ca.pem"));
    // The base SetUp has pointed SSL_CERT_FILE at the ordinary test CA, which did not sign this
    // service's certificate. Removing the variable brings the system store back into play.
    if (!GetParam().cert_file_set) unsetenv("SSL_CERT_FILE");
    FakeLanguageModelService service(json{{"body", reply_with_parts({{{"text", "trusted"}}}).dump()}},
                                     "untrusted-server");
    std::optional<std::string> answer;
    std::string error;
    // The outcome is kept in variables outside the lambda, and an exception is turned into text
    // inside it, so a refused certificate doesn't leave the helper as an exception. The returned
    // string is empty when the helper could do its work.
    const std::string refusal = testing::run_with_system_ca_directory(ca_dir_, [&] {
        GeminiHttpClient client(api_key, service.address());
        try {
            answer = client.generate_content(gemini_model, "p");
        } catch (const std::exception& failure) {
            error = failure.what();
        }
    });
    // Comes before the outcome is judged: if the folder could not be put in place, the missing
    // answer would say nothing about certificates.
    if (!refusal.empty()) GTEST_SKIP() << refusal;
    if (GetParam().answered) {
        EXPECT_EQ(answer, std::optional<std::string>("trusted")) << error;
    } else {
        EXPECT_FALSE(answer);
        EXPECT_NE(error.find("certificate"), std::string::npos) << error;
    }
}

INSTANTIATE_TEST_SUITE_P(Stores, SystemStoreTest,
                         ::testing::Values(SystemStoreCase{"certFileReplacesTheSystemStore", true, false},
                                           SystemStoreCase{"systemStoreWithItsFolder", false, true}),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace vorrelin

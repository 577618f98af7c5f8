// Whole sessions: DeepgramManager over the real client, against the fake
// speech service over TLS.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "tests/support/fake_keys.h"
#include "tests/support/line_collector.h"
#include "tests/transcription/fake_speech_service.h"
#include "transcription/deepgram_manager.h"

namespace vorrelin {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeSpeechService;
using testing::results_message;
using testing::to_hex;

const std::string api_key = testing::fake_speech_key();

using Lines = testing::LineCollector;

double seconds_of(const std::function<void()>& action) {
    const auto begin = std::chrono::steady_clock::now();
    action();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
}

json say(const std::string& transcript, double confidence = 0.9) {
    return {{"text", results_message({{{"transcript", transcript}, {"confidence", confidence}}})}};
}

class SessionOverWireTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { testing::trust_test_ca(); }

    std::shared_ptr<DeepgramManager> make_session(const ServiceAddress& address, const std::string& role,
                                                  DeepgramManager::Callback callback = {}) {
        if (!callback) callback = [this](const std::string& line) { lines_.add(line); };
        return std::make_shared<DeepgramManager>(api_key, std::move(callback), role,
                                                 deepgram_client_factory(address));
    }

    bool wait_until_drained(DeepgramManager& session) {
        for (int i = 0; i < 300; ++i) {
            if (session.audio_queue.empty()) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    Lines lines_;
};

struct ResultCase {
    const char* what;
    json message;          // as the service sends it
    const char* expected;  // the line, or nullptr for none
};

TEST_F(SessionOverWireTest, EachResultGivesTheLineOfItsBestAlternativeOrNone) {
    const std::vector<ResultCase> cases = {
        {"plain", results_message({{{"transcript", "Good morning."}, {"confidence", 0.98}}}),
         "[Interviewer]: Good morning."},
        {"highest confidence wins",
         results_message({{{"transcript", "low"}, {"confidence", 0.2}},
                          {{"transcript", "high"}, {"confidence", 0.7}},
                          {{"transcript", "middle"}, {"confidence", 0.5}}}),
         "[Interviewer]: high"},
        {"first of a tie",
         results_message({{{"transcript", "earlier"}, {"confidence", 0.8}},
                          {{"transcript", "later"}, {"confidence", 0.8}}}),
         "[Interviewer]: earlier"},
        {"missing confidence is 0, above a negative one",
         results_message({{{"transcript", "negative"}, {"confidence", -0.5}}, {{"transcript", "missing"}}}),
         "[Interviewer]: missing"},
        {"missing confidence is 0, below a small one",
         results_message({{{"transcript", "missing"}}, {{"transcript", "small"}, {"confidence", 0.01}}}),
         "[Interviewer]: small"},
        {"trimmed at the ends only",
         results_message({{{"transcript", " What is your name? "}, {"confidence", 1}}}),
         "[Interviewer]: What is your name?"},
        {"Unicode white space trimmed",
         results_message({{{"transcript", "\u00a0\u3000\tWhy\u2003now?\u2029\n"}, {"confidence", 1}}}),
         "[Interviewer]: Why\u2003now?"},
        {"empty best alternative, text in a worse one",
         results_message(
             {{{"transcript", ""}, {"confidence", 0.9}}, {{"transcript", "worse"}, {"confidence", 0.1}}}),
         nullptr},
        {"blank best alternative", results_message({{{"transcript", " \t\u00a0 "}, {"confidence", 0.9}}}),
         nullptr},
        {"no alternatives", results_message(json::array()), nullptr},
        {"missing transcript", results_message({{{"confidence", 0.9}}}), nullptr},
        {"metadata",
         json{{"type", "Metadata"}, {"channel", {{"alternatives", {{{"transcript", "meta"}}}}}}}.dump(),
         nullptr},
        {"speech started", R"({"type":"SpeechStarted","channel":[0],"timestamp":0.0})", nullptr},
        {"utterance end", R"({"type":"UtteranceEnd","channel":[0,1],"last_word_end":2.1})", nullptr},
        {"interim result handled alike",
         json{{"type", "Results"},
              {"is_final", false},
              {"speech_final", false},
              {"channel", {{"alternatives", {{{"transcript", "interim"}, {"confidence", 0.3}}}}}}}
             .dump(),
         "[Interviewer]: interim"},
    };
    json actions = json::array();
    std::vector<std::string> expected;
    for (const auto& c : cases) {
        actions.push_back({{"text", c.message}});
        if (c.expected != nullptr) expected.emplace_back(c.expected);
    }
    actions.push_back(say("done"));
    expected.emplace_back("[Interviewer]: done");

    FakeSpeechService service(json{{"on_binary", actions}});
    auto session = make_session(service.address(), "Interviewer");
    session->start();
    ASSERT_TRUE(session->audio_queue.try_put(std::string(1024, '\0')));
    ASSERT_TRUE(lines_.wait_for("[Interviewer]: done"));
    session->stop();
    EXPECT_EQ(lines_.get(), expected);
}

TEST_F(SessionOverWireTest, ChunksGoOutInOrderThenStopClosesTheStreamAfterHalfASecond) {
    FakeSpeechService service;
    auto session = make_session(service.address(), "Candidate");
    session->start();
    std::vector<std::string> chunks;
    for (int i = 0; i < 5; ++i) chunks.push_back(std::string(1024, static_cast<char>(i * 50)));
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        ASSERT_TRUE(session->audio_queue.try_put(chunks[i]));
        if (i == 2) {
            ASSERT_TRUE(session->audio_queue.try_put(""));  // taken, never sent
        }
    }
    ASSERT_TRUE(service.wait_until([&](const auto&) { return service.messages().size() >= chunks.size(); }));

    const double stop_s = seconds_of([&] { session->stop(); });
    EXPECT_GE(stop_s, 0.5);
    EXPECT_LT(stop_s, 5.0);
    ASSERT_TRUE(service.wait_for_event("closed"));
    const auto messages = service.messages();
    ASSERT_EQ(messages.size(), chunks.size() + 1);
    for (std::size_t i = 0; i < chunks.size(); ++i) EXPECT_EQ(messages[i]["hex"], to_hex(chunks[i])) << i;
    EXPECT_EQ(messages.back()["text"], R"({"type": "CloseStream"})");
}

TEST_F(SessionOverWireTest, ResultsDuringThePauseOfStopStillBecomeLines) {
    FakeSpeechService service(json{{"on_text", {{{"sleep", 0.1}}, say("last words"), say("really last")}}});
    auto session = make_session(service.address(), "Candidate");
    session->start();
    EXPECT_GE(seconds_of([&] { session->stop(); }), 0.5);
    ASSERT_TRUE(lines_.wait_for("[Candidate]: really last"));
    EXPECT_EQ(lines_.get(),
              (std::vector<std::string>{"[Candidate]: last words", "[Candidate]: really last"}));
}

TEST_F(SessionOverWireTest, FailingCallbackLosesOnlyItsLine) {
    FakeSpeechService service(json{{"on_binary", {say("one"), say("two"), say("three")}}});
    int calls = 0;
    auto session = make_session(service.address(), "Candidate", [&](const std::string& line) {
        if (++calls == 2) throw std::runtime_error("window busy");
        lines_.add(line);
    });
    session->start();
    ASSERT_TRUE(session->audio_queue.try_put("chunk"));
    ASSERT_TRUE(lines_.wait_for("[Candidate]: three"));
    session->stop();
    EXPECT_EQ(lines_.get(), (std::vector<std::string>{"[Candidate]: one", "[Candidate]: three"}));
}

struct OpeningFailure {
    const char* name;
    bool listening;  // false: nothing listens at the address
    json script;
};

class OpeningFailureTest : public SessionOverWireTest,
                           public ::testing::WithParamInterface<OpeningFailure> {};

TEST_P(OpeningFailureTest, SessionRunsOnDroppingEveryChunkAndStopsAtOnce) {
    const OpeningFailure& c = GetParam();
    std::unique_ptr<FakeSpeechService> service;
    ServiceAddress address = ServiceAddress::parse("wss://localhost:1", "wss");
    if (c.listening) {
        service = std::make_unique<FakeSpeechService>(c.script);
        address = service->address();
    }
    auto session = make_session(address, "Candidate");
    EXPECT_LT(seconds_of([&] { session->start(); }), 5.0);
    for (int i = 0; i < 30; ++i) ASSERT_TRUE(session->audio_queue.try_put(std::string(1024, 'x')));
    EXPECT_TRUE(wait_until_drained(*session));
    EXPECT_LT(seconds_of([&] { session->stop(); }), 0.3);
    EXPECT_TRUE(lines_.get().empty());
    if (service) {
        EXPECT_TRUE(service->messages().empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Failures, OpeningFailureTest,
                         ::testing::Values(OpeningFailure{"unreachable", false, json::object()},
                                           OpeningFailure{"bad_key", true, {{"reject_status", 401}}}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(SessionOverWireTest, ConnectionLostMidSessionEndsTheLinesButNotTheLoop) {
    FakeSpeechService service(
        json{{"on_binary", {say("before"), {{"close", 1011}, {"reason", "NET-0001"}}}}});
    auto session = make_session(service.address(), "Interviewer");
    session->start();
    ASSERT_TRUE(session->audio_queue.try_put("first"));
    ASSERT_TRUE(lines_.wait_for("[Interviewer]: before"));
    ASSERT_TRUE(service.wait_for_event("closed"));
    for (int i = 0; i < 30; ++i) ASSERT_TRUE(session->audio_queue.try_put(std::string(1024, 'y')));
    EXPECT_TRUE(wait_until_drained(*session));
    EXPECT_LT(seconds_of([&] { session->stop(); }), 0.3);
    EXPECT_EQ(lines_.get(), std::vector<std::string>{"[Interviewer]: before"});
    EXPECT_EQ(service.messages().size(), 1u);
}

}  // namespace
}  // namespace vorrelin

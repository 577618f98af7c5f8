// Whole sessions: DeepgramManager over the real client, against the fake
// speech service over TLS.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "tests/support/fake_keys.h"
#include "tests/support/line_collector.h"
#include "tests/support/namespaces.h"
#include "tests/support/timing.h"
#include "tests/transcription/fake_speech_service.h"
#include "transcription/deepgram_manager.h"

namespace vorrelin {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeSpeechService;
using testing::results_message;
using testing::seconds_of;
using testing::seconds_unless_stuck;
using testing::to_hex;

const std::string api_key = testing::fake_speech_key();

using Lines = testing::LineCollector;

// Builds one script action for the fake service: send a result with a single alternative.
json say(const std::string& transcript, double confidence = 0.9) {
    return {{"text", results_message({{{"transcript", transcript}, {"confidence", confidence}}})}};
}

class SessionOverWireTest : public ::testing::Test {
protected:
    // Runs once ahead of the suite's first test, since the sessions here reach the service over
    // TLS. The derived suite below inherits it.
    static void SetUpTestSuite() { testing::trust_test_ca(); }

    // Uses the real client factory, so everything below the session is the production path and
    // just the address points to the fake service.
    std::shared_ptr<DeepgramManager> make_session(const ServiceAddress& address, const std::string& role,
                                                  DeepgramManager::Callback callback = {}) {
        if (!callback) callback = [this](const std::string& line) { lines_.add(line); };
        return std::make_shared<DeepgramManager>(api_key, std::move(callback), role,
                                                 deepgram_client_factory(address));
    }

    // Polls for up to 300 x 10 ms, about 3 s. An empty queue means that the loop took the chunks,
    // not that they reached the service.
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

// All cases share one session and are compared as one list, so an unwanted line shows up as an
// extra entry and a wrong order fails too. Of the 15 cases 8 give a line, which with the closing
// "done" makes 9.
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
    // Marks the end of the script: results are handled in order, so once its line arrives every
    // earlier message has been dealt with, including those that must give no line.
    actions.push_back(say("done"));
    expected.emplace_back("[Interviewer]: done");

    FakeSpeechService service(json{{"on_binary", actions}});
    auto session = make_session(service.address(), "Interviewer");
    session->start();
    // The content does not matter; the service plays the whole script in answer to a binary
    // message.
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
    // Fills the chunks with the bytes 0, 50, 100, 150 and 200. Each chunk differs, so a swap is
    // noticed, and zero bytes and bytes above 127 must pass unchanged.
    for (int i = 0; i < 5; ++i) chunks.push_back(std::string(1024, static_cast<char>(i * 50)));
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        ASSERT_TRUE(session->audio_queue.try_put(chunks[i]));
        if (i == 2) {
            ASSERT_TRUE(session->audio_queue.try_put(""));  // taken, never sent
        }
    }
    // Must come before stop(), which leaves chunks that are still queued unsent.
    ASSERT_TRUE(service.wait_until([&](const auto&) { return service.messages().size() >= chunks.size(); }));

    const double stop_s = seconds_of([&] { session->stop(); });
    // The lower limit is the half second in which stop() still accepts results.
    EXPECT_GE(stop_s, 0.5);
    EXPECT_LT(stop_s, 5.0);
    ASSERT_TRUE(service.wait_for_event("closed"));
    const auto messages = service.messages();
    // Five chunks and the closing text message make six; a seventh would mean that the empty chunk
    // had been sent.
    ASSERT_EQ(messages.size(), chunks.size() + 1);
    for (std::size_t i = 0; i < chunks.size(); ++i) EXPECT_EQ(messages[i]["hex"], to_hex(chunks[i])) << i;
    // Compared as text and not as parsed JSON, so even the space after the colon counts.
    EXPECT_EQ(messages.back()["text"], R"({"type": "CloseStream"})");
}

TEST_F(SessionOverWireTest, ResultsDuringThePauseOfStopStillBecomeLines) {
    // The closing text message sets off these actions. The 0.1 s sleep puts both results inside
    // the half-second pause, after stop() has begun.
    FakeSpeechService service(json{{"on_text", {{{"sleep", 0.1}}, say("last words"), say("really last")}}});
    auto session = make_session(service.address(), "Candidate");
    session->start();
    EXPECT_GE(seconds_of([&] { session->stop(); }), 0.5);
    // The callback runs on another thread, so the last line may still be on its way when stop()
    // returns.
    ASSERT_TRUE(lines_.wait_for("[Candidate]: really last"));
    EXPECT_EQ(lines_.get(),
              (std::vector<std::string>{"[Candidate]: last words", "[Candidate]: really last"}));
}

TEST_F(SessionOverWireTest, FailingCallbackLosesOnlyItsLine) {
    // One chunk brings three results in a row, so the callback fails between two that must
    // survive.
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
    // Decides whether the test starts a fake service at all; script is unused when this is false.
    bool listening;  // false: nothing listens at the address
    json script;
};

class OpeningFailureTest : public SessionOverWireTest,
                           public ::testing::WithParamInterface<OpeningFailure> {};

TEST_P(OpeningFailureTest, SessionRunsOnDroppingEveryChunkAndStopsAtOnce) {
    const OpeningFailure& c = GetParam();
    std::unique_ptr<FakeSpeechService> service;
    // Stands for the unreachable case, with nothing listening on port 1. It is replaced by the
    // service's own address when there is one.
    ServiceAddress address = ServiceAddress::parse("wss://localhost:1", "wss");
    if (c.listening) {
        service = std::make_unique<FakeSpeechService>(c.script);
        address = service->address();
    }
    auto session = make_session(address, "Candidate");
    // Both failures are answered at once, so start() has to return well before its opening limit
    // of about ten seconds.
    EXPECT_LT(seconds_of([&] { session->start(); }), 5.0);
    // Thirty chunks just fill the queue, so each put succeeds even if the loop has not taken one
    // yet.
    for (int i = 0; i < 30; ++i) ASSERT_TRUE(session->audio_queue.try_put(std::string(1024, 'x')));
    EXPECT_TRUE(wait_until_drained(*session));
    // There is no open stream to wait for, so the half-second pause of a normal stop must not
    // happen.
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
    // The first chunk brings one result and then a close from the service, so the connection is
    // lost after it has already worked.
    FakeSpeechService service(
        json{{"on_binary", {say("before"), {{"close", 1011}, {"reason", "NET-0001"}}}}});
    auto session = make_session(service.address(), "Interviewer");
    session->start();
    ASSERT_TRUE(session->audio_queue.try_put("first"));
    ASSERT_TRUE(lines_.wait_for("[Interviewer]: before"));
    // Waits for the close before more is queued, so that none of the 30 chunks below can count as
    // sent in time.
    ASSERT_TRUE(service.wait_for_event("closed"));
    for (int i = 0; i < 30; ++i) ASSERT_TRUE(session->audio_queue.try_put(std::string(1024, 'y')));
    EXPECT_TRUE(wait_until_drained(*session));
    // As after a failed opening, a lost connection leaves no late results to wait for, so stop()
    // skips its pause.
    EXPECT_LT(seconds_of([&] { session->stop(); }), 0.3);
    EXPECT_EQ(lines_.get(), std::vector<std::string>{"[Interviewer]: before"});
    // Just "first" arrived; the later chunks were taken from the queue and dropped.
    EXPECT_EQ(service.messages().size(), 1u);
}

}  // namespace
}  // namespace vorrelin

namespace vorrelin {
namespace {

// --- a service that stops reading -------------------------------------------

// A chunk that carries its number in its first four bytes (little-endian).
std::string numbered_chunk(std::uint32_t number) {
    std::string chunk(CHUNK_BYTES, '\0');
    // The lowest byte goes first: 258, which is 0x0102, is stored as 02 01 00 00.
    for (int i = 0; i < 4; ++i)
        chunk[static_cast<std::size_t>(i)] = static_cast<char>((number >> (8 * i)) & 0xFF);
    return chunk;
}

// The inverse of numbered_chunk(), reading the number from the message's hex text, where each byte
// takes two digits.
std::uint32_t chunk_number(const json& message) {
    const std::string hex = message["hex"];
    std::uint32_t number = 0;
    // Starts at the highest byte and shifts it up: "02010000" is read as 00, 00, 01, 02 and gives
    // 258 again.
    for (int i = 3; i >= 0; --i)
        number = number << 8 | std::stoul(hex.substr(static_cast<std::size_t>(i) * 2, 2), nullptr, 16);
    return number;
}

// Puts the next numbered chunk on every session's queue once per `period`, as
// the recording thread does at the chunk rate, dropping it where a queue is full.
class Producer {
public:
    // The thread starts inside the constructor and keeps plain pointers, so the sessions must
    // outlive the producer. Declaring it after them ensures this, as its destructor stops and
    // joins the thread.
    Producer(std::vector<DeepgramManager*> sessions, std::chrono::microseconds period)
        : thread_([this, sessions = std::move(sessions), period](std::stop_token stop) {
              // Each wake-up time is computed from the one before and not from the current time,
              // so the time spent on the puts does not add up and slow the rate.
              auto next = std::chrono::steady_clock::now();
              while (!stop.stop_requested()) {
                  const std::uint32_t number = next_number_;
                  for (DeepgramManager* session : sessions)
                      session->audio_queue.try_put(numbered_chunk(number));
                  // Raised after every queue was offered the chunk, and also when a queue was full
                  // and dropped it. Gaps in the received numbers are therefore dropped chunks.
                  next_number_ = number + 1;
                  next += period;
                  std::this_thread::sleep_until(next);
              }
          }) {}

    std::uint32_t next_number() const { return next_number_; }
    void stop() {
        thread_.request_stop();
        // The check makes a second stop() harmless, since joining a thread that was already joined
        // would throw.
        if (thread_.joinable()) thread_.join();
    }

private:
    // Must stay declared before thread_: members are initialised in order, and the thread reads
    // this as soon as it starts. It is atomic because the test reads it meanwhile.
    std::atomic<std::uint32_t> next_number_{0};
    std::jthread thread_;
};

// 512 / 16000 s is 0.032 s, or 32000 microseconds.
constexpr auto chunk_period = std::chrono::microseconds(32000);  // 512 frames at 16 kHz

// Polls every millisecond. Under a running producer a full queue shows that the sender loop is
// stuck, as it would otherwise empty the queue faster than it fills.
bool wait_until_full(const ConcurrentQueue<std::string>& queue, std::chrono::seconds timeout = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (queue.size() == queue.capacity()) return true;
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

std::size_t count_events(const std::vector<json>& events, const std::string& kind) {
    return static_cast<std::size_t>(
        std::count_if(events.begin(), events.end(), [&](const json& e) { return e["event"] == kind; }));
}

long resident_bytes() {
    long size = 0, resident = 0;
    // The second number in statm is the resident size in pages, hence the multiplication by the
    // page size. It stays 0 if the file cannot be read.
    std::ifstream("/proc/self/statm") >> size >> resident;
    return resident * sysconf(_SC_PAGESIZE);
}

// The sanitizers' own bookkeeping (a quarantine of freed blocks, shadow memory)
// grows with every allocation, so memory is judged in plain builds only.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool memory_is_measurable = false;
#else
constexpr bool memory_is_measurable = true;
#endif

// Adds the stall to a script: a small receive buffer, and no more reading after five binary
// messages. Other entries, such as on_signal, are kept.
json stops_reading(json script = json::object()) {
    script["rcvbuf"] = 4096;
    script["stop_reading_after_binary"] = 5;
    return script;
}

// The kernel's buffers are cut to a few KB here (see run_in_small_buffer_network),
// so the client's writes block within a few chunks once the service stops reading.
TEST_F(SessionOverWireTest, StopWhileTheServiceStopsReadingReturnsWithinTheCloseBounds) {
    // A failed ASSERT inside the lambda leaves just the lambda. A non-empty return value tells why
    // the network could not be set up, and the test is then skipped.
    const std::string refusal = testing::run_in_small_buffer_network([&] {
        // Held in an optional so that it can be destroyed early, from the handler given to
        // seconds_unless_stuck below.
        std::optional<FakeSpeechService> service(std::in_place, stops_reading());
        auto session = make_session(service->address(), "Candidate");
        session->start();
        {
            // A chunk every 3.2 ms fills the 30 places in about 0.1 s once the sends block. The
            // inner block ends the producer before stop() is timed.
            Producer faster_than_real_time({session.get()}, chunk_period / 10);
            ASSERT_TRUE(service->wait_for_event("stopped_reading"));
            // The client takes no more, so the queue fills and drops.
            EXPECT_TRUE(wait_until_full(session->audio_queue));
        }
        // If stop() is still blocked after 30 s, the service is destroyed to break the connection,
        // so that the test fails with a message instead of hanging.
        const auto stop_s = seconds_unless_stuck([&] { session->stop(); }, 30s, [&] { service.reset(); });
        ASSERT_TRUE(stop_s) << "stop() was still waiting after 30 s";
        EXPECT_LT(*stop_s, 12.0);  // 0.5 s + 10 s, then the socket is shut down
        RecordProperty("stop_s", std::to_string(*stop_s));
    });
    // Stands outside the lambda because GTEST_SKIP returns from the function it is used in.
    if (!refusal.empty()) GTEST_SKIP() << refusal;
}

// Both sessions of the program, their service stalled for a minute of audio
// at the chunk rate: memory stays flat, and once the service reads again, what
// was held back is at most the queue's 30 chunks and the few in the client
// and the kernel, ahead of the live audio.
TEST_F(SessionOverWireTest, AStallOfAMinuteKeepsMemoryFlatAndHoldsBackOnlyTheQueue) {
    const std::string refusal = testing::run_in_small_buffer_network([&] {
        FakeSpeechService service(stops_reading({{"on_signal", {{{"resume", true}}}}}));
        auto candidate = make_session(service.address(), "Candidate");
        auto interviewer = make_session(service.address(), "Interviewer");
        candidate->start();
        interviewer->start();
        // Feeds both sessions the same numbers at the real rate, so one value of next_number()
        // splits old from live audio for both.
        Producer producer({candidate.get(), interviewer.get()}, chunk_period);
        // Both connections have to stall before the measurement, so a single event is not enough.
        ASSERT_TRUE(service.wait_until(
            [](const std::vector<json>& events) { return count_events(events, "stopped_reading") == 2; },
            30s));
        // The clients take no more, so the queues fill and drop.
        EXPECT_TRUE(wait_until_full(candidate->audio_queue));
        EXPECT_TRUE(wait_until_full(interviewer->audio_queue));

        std::this_thread::sleep_for(2s);  // every path of the stall has run once
        const long resident_before = resident_bytes();
        // A minute at 32 ms a chunk is 1875 chunks per session. Kept in memory at 1024 bytes each,
        // those of both sessions would take about 3.8 MB, well above the 2 MB limit checked below.
        std::this_thread::sleep_for(60s);
        const long growth = resident_bytes() - resident_before;

        // Read before the signal, so each chunk with a lower number was produced during the stall.
        const std::uint32_t first_live = producer.next_number();
        service.signal();
        // Live audio flows again on both connections.
        ASSERT_TRUE(service.wait_until(
            [&](const std::vector<json>& events) {
                // Waits for a chunk at least ten numbers past the resumption, about 0.3 s of new
                // audio, on each connection. Entries are made just for connections that got there,
                // so a size of 2 means both.
                std::map<int, bool> live;
                for (const auto& e : events) {
                    if (e["event"] == "message" && e["kind"] == "binary" &&
                        chunk_number(e) >= first_live + 10)
                        live[e["connection"].get<int>()] = true;
                }
                return live.size() == 2;
            },
            30s));
        // Ends the supply before the sessions stop, so no queue is filled while it is being shut
        // down.
        producer.stop();
        candidate->stop();
        interviewer->stop();

        std::map<int, bool> resumed;
        std::map<int, int> held_back;  // chunks from before the resumption that arrived after it
        // The events are walked in the order they were recorded, so an old chunk counts as held
        // back just when its own connection has already resumed. Those read before the stall are
        // left out.
        for (const auto& e : service.events()) {
            if (e["event"] == "resumed") resumed[e["connection"].get<int>()] = true;
            if (e["event"] == "message" && e["kind"] == "binary" && resumed[e["connection"].get<int>()] &&
                chunk_number(e) < first_live)
                ++held_back[e["connection"].get<int>()];
        }
        ASSERT_EQ(resumed.size(), 2u);
        // A connection with nothing held back has no entry here and so needs no check.
        for (const auto& [connection, count] : held_back) {
            // 30 in the queue, one in the sender's hand, three in the client, and
            // what the kernel's 4 KB buffers on both ends hold (about ten).
            EXPECT_LE(count, 45) << "connection " << connection;
            RecordProperty("held_back_" + std::to_string(connection), count);
        }
        RecordProperty("resident_growth_bytes", std::to_string(growth));
        // The growth is recorded in every build; just the limit of 2 x 2^20 bytes is left out
        // under the sanitizers.
        if (memory_is_measurable) {
            EXPECT_LT(growth, 2L << 20);
        }
    });
    if (!refusal.empty()) GTEST_SKIP() << refusal;
}

}  // namespace
}  // namespace vorrelin

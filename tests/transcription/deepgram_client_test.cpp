// The WebSocket client against an independent server (Python websockets over
// TLS with the test CA): the wire contract, delivery, and every way a
// connection fails to open or ends.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "tests/support/fake_keys.h"
#include "tests/support/namespaces.h"
#include "tests/support/test_environment.h"
#include "tests/support/timing.h"
#include "tests/transcription/fake_speech_service.h"
#include "transcription/speech_client.h"

namespace vorrelin {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeSpeechService;
using testing::results_message;
using testing::seconds_of;
using testing::seconds_unless_stuck;
using testing::to_hex;

// Every client here is made with this key: the handshake test expects it after "Token ", and the
// refusal test searches the captured output for it.
const std::string api_key = testing::fake_speech_key();
// Compared as one string, so the order of the parameters counts as much as their values. It is
// what a default LiveOptions must produce.
constexpr const char* expected_query =
    "channels=1&diarize=false&encoding=linear16&language=en-US&model=nova-3&sample_rate=16000"
    "&smart_format=true&vad_events=true";

// Results as the connection delivers them, for the test thread to wait on.
class Received {
public:
    // The returned function holds a bare pointer to this object, so the object must outlive every
    // delivery. The tests keep the connection as a local of the test body, which ends before the
    // fixture's members do.
    LiveConnection::TranscriptHandler handler() {
        return [this](LiveConnection&, const LiveResult& result) {
            std::lock_guard lock(mutex_);  // notified under it: the waiter may end the test at once
            results_.push_back(result);
            changed_.notify_all();
        };
    }
    // True as soon as at least `count` results are in, false at the timeout. More than `count`
    // also passes, so a test that needs an exact number checks the size of get() afterwards.
    bool wait_for_count(std::size_t count, std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return results_.size() >= count; });
    }
    // Returns a copy made under the lock, so a test can look through it while the receiving thread
    // may still be adding results.
    std::vector<LiveResult> get() {
        std::lock_guard lock(mutex_);
        return results_;
    }

private:
    // Guards results_, which the receiving thread fills and the test thread reads.
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<LiveResult> results_;
};

// The value of a header that occurs exactly once. Only the received names are put in lower case,
// so `name` must be given in lower case or it matches nothing.
std::string header(const json& handshake, const std::string& name) {
    std::string value;
    int count = 0;
    for (const auto& pair : handshake["headers"]) {
        std::string key = pair[0];
        // Through unsigned char because std::tolower is undefined for a negative char.
        for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (key == name) {
            value = pair[1];
            ++count;
        }
    }
    // A missing or repeated header gives text such as "<0 headers>" or "<2 headers>", which fails
    // the caller's comparison and shows the reason in its message.
    return count == 1 ? value : "<" + std::to_string(count) + " headers>";
}

// Keeps the order of the events, so element 0 is the first of its kind. The result is empty when
// there is none, hence the at(0) or the size check where that can happen.
std::vector<json> of_kind(const std::vector<json>& events, const std::string& kind) {
    std::vector<json> found;
    for (const auto& event : events) {
        if (event["event"] == kind) found.push_back(event);
    }
    return found;
}

// Sends chunks until one is refused: the client's queue stayed full, so the
// service no longer takes what is written. False when `limit` bytes were
// all taken.
bool send_until_refused(LiveConnection& connection, std::size_t limit = std::size_t{64} << 20) {
    const std::string chunk(1024, 'z');
    // Counts only bytes the client took. The default limit of 64 MiB allows 65,536 chunks of 1024
    // bytes before the answer is false.
    for (std::size_t sent = 0; sent < limit; sent += chunk.size()) {
        if (!connection.send(chunk)) return true;
    }
    return false;
}

// Waits until the connection is closing: a send is then refused at once,
// where a full queue is waited on for a while first.
bool wait_until_closing(LiveConnection& connection, std::chrono::seconds timeout = 20s) {
    // Checked between probes only, so the last send may run somewhat past the deadline.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        bool taken = true;
        // The send runs inside the left operand, so `taken` is up to date when the right one reads
        // it. A refusal after 0.5 s or more counts as a full queue and the loop tries again; a
        // probe that was taken also leads to another round.
        if (seconds_of([&] { taken = connection.send("probe"); }) < 0.5 && !taken) return true;
    }
    return false;
}

std::string sha256_hex(const std::string& bytes) {
    // Room for the longest digest OpenSSL has; `length` then says how many bytes were filled, 32
    // for SHA-256, and only those are turned into hex.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    return to_hex(std::string(reinterpret_cast<const char*>(digest), length));
}

// A port that nothing listens on.
int unused_port() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    // The port stays zero from the initialisation above, which asks the kernel to pick a free one
    // at bind.
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    // Reads back the port the kernel picked. The socket is closed without a listen, so a
    // connection to that port is refused rather than left hanging.
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

// Base of all the client's tests. Each test gets its own client and its own record of results; the
// connection itself belongs to the test body, which decides when it starts, finishes or is
// destroyed.
class ClientTest : public ::testing::Test {
protected:
    // Runs once before the first test of each suite, those of the derived fixtures included. A
    // test that changes the trust settings must therefore put them back itself.
    static void SetUpTestSuite() { testing::trust_test_ca(); }

    // Gives a connection that is not started yet. The handler is attached first, so a result that
    // comes right after the opening is not missed.
    std::shared_ptr<LiveConnection> connect(const ServiceAddress& address) {
        client_ = deepgram_client_factory(address)(api_key);
        auto connection = client_->live_connection("1");
        connection->on(LiveTranscriptionEvents::Transcript, received_.handler());
        return connection;
    }

    // A member rather than a local of connect(), so the client stays alive for as long as the test
    // uses the connection it gave out.
    std::shared_ptr<SpeechClient> client_;
    Received received_;
};

// The parameter is the path prefix of the service's address.
class HandshakeTest : public ClientTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(HandshakeTest, OpensListenWithTheOptionsInOrderAndTheKeyAsToken) {
    FakeSpeechService service;
    auto connection = connect(service.address(GetParam()));
    ASSERT_TRUE(connection->start(LiveOptions{}));
    connection->finish();
    // Read after finish(), and exactly one handshake is allowed: a second attempt to connect would
    // show up here.
    const auto handshakes = of_kind(service.events(), "handshake");
    ASSERT_EQ(handshakes.size(), 1u);
    // The prefix goes in front of the fixed path: "/speech/proxy" must give
    // "/speech/proxy/v1/listen?channels=1..." and an empty prefix "/v1/listen?channels=1...".
    EXPECT_EQ(handshakes[0]["path"], GetParam() + "/v1/listen?" + expected_query);
    EXPECT_EQ(header(handshakes[0], "authorization"), std::string("Token ") + api_key);
    EXPECT_EQ(header(handshakes[0], "accept"), "application/json");
    EXPECT_EQ(header(handshakes[0], "host"), "localhost:" + service.address().port);
}

// The names are spelled out because a test name may hold only letters, digits and underscores and
// must not be empty, so neither prefix can serve as one.
INSTANTIATE_TEST_SUITE_P(Prefixes, HandshakeTest, ::testing::Values("", "/speech/proxy"),
                         [](const auto& param_info) { return param_info.param.empty() ? "root" : "prefix"; });

TEST_F(ClientTest, SendsEachChunkAsOneBinaryMessageThenCloseStreamPauseAndClose) {
    FakeSpeechService service;
    auto connection = connect(service.address());
    // A connection that was not started refuses audio instead of keeping it for later; the message
    // count below would reveal it if it had been kept.
    EXPECT_FALSE(connection->send("before start"));
    ASSERT_TRUE(connection->start(LiveOptions{}));
    std::string all_bytes;
    // All 256 byte values, so any treatment of the audio as text, or a stop at a zero byte, would
    // change what arrives.
    for (int i = 0; i < 256; ++i) all_bytes += static_cast<char>(i);
    const std::vector<std::string> chunks{std::string(1024, '\0'),
                                          all_bytes + all_bytes + all_bytes + all_bytes, "\x01\x02\x03"};
    for (const auto& chunk : chunks) EXPECT_TRUE(connection->send(chunk));
    // Audio still waiting when the close starts is dropped: let it go out first.
    ASSERT_TRUE(service.wait_until([&](const auto&) { return service.messages().size() == chunks.size(); }));

    // finish() sends the close-stream message, then pauses so that last results can come in, then
    // closes. The lower bound proves the pause; the upper one shows that an answered close does
    // not use up the 10 s limit.
    const double finish_s = seconds_of([&] { connection->finish(); });
    EXPECT_GE(finish_s, 0.5);
    EXPECT_LT(finish_s, 5.0);
    EXPECT_FALSE(connection->send("after finish"));

    ASSERT_TRUE(service.wait_for_event("closed"));
    const auto messages = service.messages();
    // One more than the chunks: the close-stream message, which must come last. The refused sends
    // before the start and after the finish add nothing.
    ASSERT_EQ(messages.size(), chunks.size() + 1);
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        EXPECT_EQ(messages[i]["kind"], "binary") << i;
        EXPECT_EQ(messages[i]["hex"], to_hex(chunks[i])) << i;
    }
    EXPECT_EQ(messages.back()["kind"], "text");
    EXPECT_EQ(messages.back()["text"], R"({"type": "CloseStream"})");
    EXPECT_EQ(of_kind(service.events(), "closed")[0]["code"], 1000);

    // Finished already: no second close-stream message and no pause.
    EXPECT_LT(seconds_of([&] { connection->finish(); }), 0.2);
    // Gives a wrongly repeated close-stream message time to arrive before the count is taken
    // again.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(service.messages().size(), chunks.size() + 1);
}

TEST_F(ClientTest, ConcurrentSendsArriveWholeNeverInterleaved) {
    FakeSpeechService service;
    auto connection = connect(service.address());
    ASSERT_TRUE(connection->start(LiveOptions{}));
    // Four senders with 25 chunks each make 100 messages, and each sender fills its chunks with
    // its own letter, 'A' to 'D'.
    constexpr int threads = 4, per_thread = 25;
    std::vector<std::thread> senders;
    for (int t = 0; t < threads; ++t) {
        senders.emplace_back([&, t] {
            for (int i = 0; i < per_thread; ++i)
                connection->send(std::string(1024, static_cast<char>('A' + t)));
        });
    }
    for (auto& sender : senders) sender.join();
    // The results of the sends are not checked in the threads; a refused one shows here, as the
    // count would then stay below 100. Waiting also keeps finish() from dropping queued audio.
    ASSERT_TRUE(service.wait_until([&](const auto&) {
        return service.messages().size() == static_cast<std::size_t>(threads * per_thread);
    }));
    connection->finish();
    ASSERT_TRUE(service.wait_for_event("closed"));
    // Counts equal payloads. A chunk that mixes two senders' bytes would become a key of its own.
    std::map<std::string, int> seen;
    for (const auto& message : service.messages()) {
        if (message["kind"] == "binary") ++seen[message["hex"]];
    }
    // Must come before the loop, because operator[] adds an entry for a payload that is not there
    // and would change the size.
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(threads));
    for (int t = 0; t < threads; ++t) {
        EXPECT_EQ(seen[to_hex(std::string(1024, static_cast<char>('A' + t)))], per_thread) << t;
    }
}

TEST_F(ClientTest, DeliversOnlyResultsInOrderOfArrival) {
    // Six messages, three of them of type Results. The Metadata message carries a readable
    // transcript too, so only its type can keep it out, and the Results message with an empty
    // channel must still be delivered.
    const json script = {
        {"on_binary",
         {{{"text",
            R"({"type":"Metadata","request_id":"x","channel":{"alternatives":[{"transcript":"m"}]}})"}},
          {{"text", R"({"type":"SpeechStarted","timestamp":0.1})"}},
          {{"text",
            results_message({{{"transcript", "first"}, {"confidence", 0.9}}, {{"transcript", "other"}}})}},
          {{"text", R"({"type":"UtteranceEnd","last_word_end":1.0})"}},
          {{"text", R"({"type":"Results","channel":{}})"}},
          {{"text", results_message({{{"transcript", "second"}, {"confidence", 0.5}}})}}}}};
    FakeSpeechService service(script);
    auto connection = connect(service.address());
    ASSERT_TRUE(connection->start(LiveOptions{}));
    connection->send(std::string(1024, '\0'));
    ASSERT_TRUE(received_.wait_for_count(3));
    // wait_for_count is content with three results; the extra time lets a wrongly delivered fourth
    // arrive before the size is checked.
    std::this_thread::sleep_for(100ms);
    connection->finish();
    const auto results = received_.get();
    ASSERT_EQ(results.size(), 3u);
    ASSERT_EQ(results[0].alternatives.size(), 2u);
    EXPECT_EQ(results[0].alternatives[0].transcript, "first");
    EXPECT_DOUBLE_EQ(results[0].alternatives[0].confidence, 0.9);
    EXPECT_EQ(results[0].alternatives[1].transcript, "other");
    // The second alternative was sent without a confidence, which is read as zero and does not
    // make the message unreadable.
    EXPECT_DOUBLE_EQ(results[0].alternatives[1].confidence, 0.0);
    EXPECT_TRUE(results[1].alternatives.empty());
    ASSERT_EQ(results[2].alternatives.size(), 1u);
    EXPECT_EQ(results[2].alternatives[0].transcript, "second");
}

TEST_F(ClientTest, ResultArrivingDuringThePauseIsStillDelivered) {
    // The script starts at the close-stream message, the only text the client sends. The result
    // leaves 0.2 s later, well inside the pause of 0.5 s.
    const json script = {
        {"on_text",
         {{{"sleep", 0.2}}, {{"text", results_message({{{"transcript", "late"}, {"confidence", 1}}})}}}}};
    FakeSpeechService service(script);
    auto connection = connect(service.address());
    ASSERT_TRUE(connection->start(LiveOptions{}));
    EXPECT_GE(seconds_of([&] { connection->finish(); }), 0.5);
    // Read without waiting: what arrived in the pause must have reached the handler by the time
    // finish() returns.
    const auto results = received_.get();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].alternatives.at(0).transcript, "late");
}

TEST_F(ClientTest, UnansweredClosingHandshakeIsGivenUpAfterTenSecondsAndDeliversNothing) {
    // Counted from the close-stream message, the first result leaves at 0.1 s, inside the pause.
    // The service stalls at 0.3 s, and the second result leaves at 0.8 s, when the pause of 0.5 s
    // is over and the client waits for its close to be answered.
    const json script = {
        {"on_text",
         {{{"sleep", 0.1}},
          {{"text", results_message({{{"transcript", "in the pause"}, {"confidence", 1}}})}},
          {{"sleep", 0.2}},
          {{"stall", true}},
          {{"sleep", 0.5}},  // past the pause: the client is closing now
          {{"text", results_message({{{"transcript", "while closing"}, {"confidence", 1}}})}}}}};
    FakeSpeechService service(script);
    auto connection = connect(service.address());
    ASSERT_TRUE(connection->start(LiveOptions{}));
    const double finish_s = seconds_of([&] { connection->finish(); });
    // The pause of 0.5 s and the limit of 10 s make about 10.5 s; the bound leaves a little room
    // below that.
    EXPECT_GE(finish_s, 10.3);
    EXPECT_LT(finish_s, 20.0);
    const auto results = received_.get();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].alternatives.at(0).transcript, "in the pause");
}

// One way for the opening to fail. `handshake_seen` tells whether the request gets as far as the
// service: a rejected key does, while a certificate the client does not accept ends the attempt
// before the request is sent.
struct RefusedCase {
    const char* name;
    json script;
    const char* certificate;  // nullptr: nothing listens
    bool handshake_seen;
};

class RefusedTest : public ClientTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedTest, StartAnswersFalseAndNothingIsSent) {
    const RefusedCase& c = GetParam();
    std::unique_ptr<FakeSpeechService> service;
    ServiceAddress address;
    // Without a certificate no service is created, and the address names a port without a
    // listener.
    if (c.certificate != nullptr) {
        service = std::make_unique<FakeSpeechService>(c.script, c.certificate);
        address = service->address();
    } else {
        address = ServiceAddress::parse("wss://localhost:" + std::to_string(unused_port()), "wss");
    }
    auto connection = connect(address);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // Starts as true, so the false expected below can only come from start().
    bool opened = true;
    const double start_s = seconds_of([&] { opened = connection->start(LiveOptions{}); });
    // Both captures end before the first expectation, so that failure messages are printed and not
    // swallowed.
    const std::string output =
        ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(opened);
    // A refusal must be reported when it happens, not after the 10 s that a silent peer is given.
    EXPECT_LT(start_s, 5.0);
    // What the client prints about a failed opening must not contain the key.
    EXPECT_EQ(output.find(api_key), std::string::npos);
    EXPECT_FALSE(connection->send("chunk"));
    // Nothing was opened, so there is no pause and no closing handshake to wait for.
    EXPECT_LT(seconds_of([&] { connection->finish(); }), 0.1);
    if (service) {
        // Time for a late handshake or message to be recorded, as the checks below expect their
        // absence.
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(of_kind(service->events(), "handshake").size(), c.handshake_seen ? 1u : 0u);
        EXPECT_TRUE(service->messages().empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, RefusedTest,
    ::testing::Values(RefusedCase{"bad_key_401", {{"reject_status", 401}}, "server", true},
                      RefusedCase{"certificate_of_an_unknown_ca", json::object(), "untrusted-server", false},
                      RefusedCase{"certificate_for_another_host", json::object(), "wrong-host-server", false},
                      RefusedCase{"nothing_listening", json::object(), nullptr, false}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(ClientTest, OpeningThatHangsIsGivenUpAfterTenSeconds) {
    // Accepts TCP connections (the kernel does, from the backlog) but never answers TLS.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(fd, 4), 0);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    // The certificate plays no part here, since the TLS handshake does not get that far.
    auto connection =
        connect(ServiceAddress::parse("wss://127.0.0.1:" + std::to_string(ntohs(address.sin_port)), "wss"));
    bool opened = true;
    const double start_s = seconds_of([&] { opened = connection->start(LiveOptions{}); });
    // Only after start() has returned: closing the listener earlier would end the attempt before
    // its time limit.
    close(fd);
    EXPECT_FALSE(opened);
    EXPECT_GE(start_s, 9.5);
    EXPECT_LT(start_s, 20.0);
    EXPECT_LT(seconds_of([&] { connection->finish(); }), 0.1);
}

// One way for an open connection to end, started by the service or by a message the client cannot
// accept.
struct EndingCase {
    const char* name;
    json action;     // what the service does after the first binary message
    int close_code;  // as the service records it
};

class EndingTest : public ClientTest, public ::testing::WithParamInterface<EndingCase> {};

TEST_P(EndingTest, ConnectionEndsNothingMoreIsDeliveredAndFinishReturnsAtOnce) {
    const EndingCase& c = GetParam();
    // A good result comes first, to show that the connection worked, then the action under test,
    // then another good result that must not be delivered.
    const json script = {{"on_binary",
                          {{{"text", results_message({{{"transcript", "before"}, {"confidence", 1}}})}},
                           c.action,
                           {{"sleep", 0.2}},
                           {{"text", results_message({{{"transcript", "after"}, {"confidence", 1}}})}}}}};
    FakeSpeechService service(script);
    auto connection = connect(service.address());
    ASSERT_TRUE(connection->start(LiveOptions{}));
    connection->send("chunk");
    ASSERT_TRUE(service.wait_for_event("closed"));
    // The client notices soon after; from then on every send is refused.
    bool refused = false;
    // At least 200 tries 10 ms apart, so the client has about 2 s to notice the end.
    for (int i = 0; i < 200 && !refused; ++i) {
        refused = !connection->send("more");
        if (!refused) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(refused);
    // Longer than the script's sleep of 0.2 s, so the result "after" has had its chance to arrive
    // before the results are counted.
    std::this_thread::sleep_for(300ms);
    EXPECT_LT(seconds_of([&] { connection->finish(); }), 0.2);
    const auto results = received_.get();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].alternatives.at(0).transcript, "before");
    // Binary messages have no "text" member, so value() supplies an empty string for them. An
    // ended connection must not be sent a close-stream message.
    for (const auto& message : service.messages())
        EXPECT_NE(message.value("text", ""), R"({"type": "CloseStream"})");
    EXPECT_EQ(of_kind(service.events(), "closed").at(0)["code"], c.close_code);
}

// The client picks the code where it rejects a message: 1007 for unreadable text, 1003 for binary,
// 1009 for size. Code 1011 is the service's own, and 1006 stands for an end without a close frame.
// In the nested case the transcript itself is readable, so only the 64 arrays inside one another
// can cause the rejection; in the last case the transcript alone is 1,048,576 bytes.
INSTANTIATE_TEST_SUITE_P(
    Endings, EndingTest,
    ::testing::Values(
        EndingCase{"service_closes", {{"close", 1011}, {"reason", "NET-0001"}}, 1011},
        EndingCase{"network_fails", {{"drop", true}}, 1006},
        EndingCase{"text_not_json", {{"text", "not json"}}, 1007},
        EndingCase{"json_not_an_object", {{"text", "[1, 2]"}}, 1007},
        EndingCase{"results_with_unreadable_member",
                   {{"text", R"({"type":"Results","channel":{"alternatives":[{"transcript":7}]}})"}},
                   1007},
        EndingCase{"binary_message", {{"binary_hex", "00ff"}}, 1003},
        EndingCase{"results_nested_too_deeply",
                   {{"text", R"({"type":"Results","channel":{"alternatives":[{"transcript":"x"}]},)"
                             R"("extra":)" +
                                 std::string(64, '[') + std::string(64, ']') + "}"}},
                   1007},
        EndingCase{
            "results_over_the_size_limit",
            {{"text", results_message({{{"transcript", std::string(1 << 20, 'w')}, {"confidence", 1}}})}},
            1009}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(ClientTest, ConnectionLetGoOnItsOwnReceivingThreadEndsCleanly) {
    const json script = {
        {"on_binary", {{{"text", results_message({{{"transcript", "x"}, {"confidence", 1}}})}}}}};
    FakeSpeechService service(script);
    // Done by hand instead of through connect(), because this handler has to own the connection.
    client_ = deepgram_client_factory(service.address())(api_key);
    auto connection = client_->live_connection("1");
    // Owned by the handler itself, which may still be unwinding when the test ends.
    struct Holder {
        std::mutex mutex;
        std::shared_ptr<LiveConnection> held;
        std::promise<void> released;
    };
    // The handler owns the holder and the holder owns the connection, which keeps the handler: a
    // ring that would keep all three alive if the handler did not let go of the connection.
    auto holder = std::make_shared<Holder>();
    holder->held = connection;
    // Taken before the handler is installed, so the test thread does not touch the promise while
    // the receiving thread may be setting it.
    auto released = holder->released.get_future();
    connection->on(LiveTranscriptionEvents::Transcript, [holder](LiveConnection&, const LiveResult&) {
        std::lock_guard lock(holder->mutex);
        // A further result finds the connection already released. Without this return the promise
        // would be set twice, which throws.
        if (!holder->held) return;
        holder->held.reset();  // the last reference: destroyed right here, on the receiving thread
        holder->released.set_value();
    });
    ASSERT_TRUE(connection->start(LiveOptions{}));
    connection->send("chunk");
    // Gives up the test's own reference, leaving the one in the holder for the handler to drop.
    connection.reset();
    ASSERT_EQ(released.wait_for(10s), std::future_status::ready);
    // The abandoned connection is torn down; the service sees it go.
    EXPECT_TRUE(service.wait_for_event("closed"));
}

TEST_F(ClientTest, DestroyingAnOpenConnectionReturnsPromptly) {
    FakeSpeechService service;
    auto connection = connect(service.address());
    ASSERT_TRUE(connection->start(LiveOptions{}));
    // There was no finish() before, so the destructor has to end the receiving thread itself,
    // without the 10 s that an unanswered close may take.
    EXPECT_LT(seconds_of([&] { connection.reset(); }), 2.0);
    EXPECT_TRUE(service.wait_for_event("closed"));
}

// The service stops reading mid-stream (a stalled peer, a dead network that
// sends no reset). With the kernel's buffers cut to a few KB, the client's
// writes block at once; nothing more can be written, the close-stream
// message and the close frame included.
json stops_reading_after_three_chunks(json script = json::object()) {
    // Added to whatever the caller's script holds, so its other steps, such as "on_signal", are
    // kept.
    script["rcvbuf"] = 4096;
    script["stop_reading_after_binary"] = 3;
    return script;
}

// Returns void because ASSERT_TRUE needs that. A failure leaves only this helper; the caller then
// fails while waiting for the service to stop reading.
void send_three_chunks(LiveConnection& connection) {
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(connection.send(std::string(1024, static_cast<char>('a' + i))));
}

TEST_F(ClientTest, FinishWhileTheServiceStopsReadingEndsWithinThePauseAndTheClosingLimit) {
    // The ASSERT macros inside leave only the lambda. The returned text is empty when the network
    // could be set up; otherwise it gives the reason for skipping the test.
    const std::string refusal = testing::run_in_small_buffer_network([&] {
        // An optional, so that the unblocking callback below can destroy the service, and with it
        // the peer that finish() waits on, while the test is still running.
        std::optional<FakeSpeechService> service(std::in_place, stops_reading_after_three_chunks());
        auto connection = connect(service->address());
        ASSERT_TRUE(connection->start(LiveOptions{}));
        send_three_chunks(*connection);
        ASSERT_TRUE(service->wait_for_event("stopped_reading"));
        // Fills the client's queue first, so finish() meets the worst case: a write that is
        // blocked and audio still waiting behind it.
        EXPECT_TRUE(send_until_refused(*connection));

        const auto finish_s =
            seconds_unless_stuck([&] { connection->finish(); }, 30s, [&] { service.reset(); });
        ASSERT_TRUE(finish_s) << "finish() was still waiting after 30 s";
        EXPECT_LT(*finish_s, 12.0);  // 0.5 s + 10 s, then the socket is shut down
        // Puts the measured time in the test report, where a slow drift towards the bound can be
        // seen before it fails.
        RecordProperty("finish_s", std::to_string(*finish_s));
        EXPECT_FALSE(connection->send("after finish"));
    });
    if (!refusal.empty()) GTEST_SKIP() << refusal;
}

// A message the client must answer by closing, at a moment when it cannot write.
struct StalledCase {
    const char* name;
    json message;  // what the service sends once the client's writes block
};

class UnreadableWhileStalledTest : public ClientTest, public ::testing::WithParamInterface<StalledCase> {};

TEST_P(UnreadableWhileStalledTest, TheCloseItStartsEndsWithinTheClosingLimit) {
    const std::string refusal = testing::run_in_small_buffer_network([&] {
        std::optional<FakeSpeechService> service(
            std::in_place, stops_reading_after_three_chunks({{"on_signal", {GetParam().message}}}));
        auto connection = connect(service->address());
        ASSERT_TRUE(connection->start(LiveOptions{}));
        send_three_chunks(*connection);
        ASSERT_TRUE(service->wait_for_event("stopped_reading"));
        // Larger than every buffer on the way: its write cannot end, however
        // the kernel makes room now and then.
        ASSERT_TRUE(connection->send(std::string(std::size_t{1} << 20, 'L')));
        EXPECT_TRUE(send_until_refused(*connection));
        // Sent only now that the write is blocked and the queue is full; earlier, the client might
        // still have been able to write its close frame.
        service->signal();
        ASSERT_TRUE(service->wait_for_event("sent"));
        // The closing limit starts to run when the client begins its close, so finish() below
        // waits only for what is left of it.
        ASSERT_TRUE(wait_until_closing(*connection));

        // The close frame cannot be written either; the receiving thread ends at the limit.
        const auto finish_s =
            seconds_unless_stuck([&] { connection->finish(); }, 30s, [&] { service.reset(); });
        ASSERT_TRUE(finish_s) << "the receiving thread was still running after 30 s";
        // Tighter than the 12 s of the test before, as a connection that is already closing skips
        // the pause of 0.5 s.
        EXPECT_LT(*finish_s, 11.5);
        RecordProperty("finish_s", std::to_string(*finish_s));
        EXPECT_TRUE(received_.get().empty());
    });
    if (!refusal.empty()) GTEST_SKIP() << refusal;
}

INSTANTIATE_TEST_SUITE_P(Messages, UnreadableWhileStalledTest,
                         ::testing::Values(StalledCase{"text_not_json", {{"text", "not json"}}},
                                           StalledCase{"binary_message", {{"binary_hex", "00ff"}}}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// Something the service does while a write is under way. `message_recorded` tells whether the
// large message must still arrive complete.
struct MidWriteCase {
    const char* name;
    json service_action;  // while the client is writing one large message
    int close_code;       // as the service records it
    bool message_recorded;
};

class MidWriteTest : public ClientTest, public ::testing::WithParamInterface<MidWriteCase> {};

// A long message is written in many pieces; whatever the service does in the
// meantime, the message stays whole until Beast is done with it.
TEST_P(MidWriteTest, ALargeMessageStaysWholeWhileTheServiceSpeaksOrClosesMidWrite) {
#if defined(__SANITIZE_THREAD__)
    // What this guards is a freed buffer, AddressSanitizer's to find; under
    // ThreadSanitizer a 32 MiB masked write on a loaded machine can outlast
    // the close bound itself, and the case would then test the bound.
    GTEST_SKIP() << "a freed-buffer case: run in the other builds";
#endif
    const MidWriteCase& c = GetParam();
    // The service stalls before reading, waits until at least 1024 bytes lie unread, acts, and
    // resumes 0.3 s later. The action thus falls in the middle of the write, which cannot end
    // while the service is stalled.
    const json script = {{"rcvbuf", 4096},
                         {"on_open",
                          {{{"stall", true}},
                           {{"wait_unread", 1024}},  // the client has begun writing
                           c.service_action,
                           {{"sleep", 0.3}},
                           {{"resume", true}}}}};
    FakeSpeechService service(script);
    auto connection = connect(service.address());
    ASSERT_TRUE(connection->start(LiveOptions{}));
    std::string large(std::size_t{32} << 20, '\0');
    // The content differs from place to place, so a lost, repeated or overwritten piece changes
    // the hash. The first term repeats every 256 bytes and the second changes every 8192: byte 0
    // is 0, while byte 8192 is 1.
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>((i * 131) ^ (i >> 13));
    ASSERT_TRUE(connection->send(large));

    // A longer wait than elsewhere, because 32 MiB must pass through a receive buffer of 4096
    // bytes.
    ASSERT_TRUE(service.wait_for_event("closed", 60s));
    const auto events = service.events();
    EXPECT_EQ(of_kind(events, "closed").at(0)["code"], c.close_code);
    if (c.message_recorded) {
        const auto messages = service.messages();
        ASSERT_EQ(messages.size(), 1u);
        // The size is compared as well as the hash, so a failure tells a cut message from a
        // damaged one.
        EXPECT_EQ(messages[0]["size"], large.size());
        EXPECT_EQ(messages[0]["sha256"], sha256_hex(large));
    }
    EXPECT_LT(seconds_of([&] { connection->finish(); }), 2.0);
}

// When the client rejects a message, it still completes its own write before the close, so the
// service records the whole of it. When the service closes, complete arrival is not required, only
// the code and a quick finish().
INSTANTIATE_TEST_SUITE_P(
    Interruptions, MidWriteTest,
    ::testing::Values(MidWriteCase{"binary_message", {{"binary_hex", "00"}}, 1003, true},
                      MidWriteCase{"unreadable_text", {{"text", "not json"}}, 1007, true},
                      MidWriteCase{"service_closes", {{"spawn", {{{"close", 1000}}}}}, 1000, false}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

struct TrustCase {
    const char* name;
    bool cert_file_set;  // SSL_CERT_FILE names the test CA
    bool opens;
};

class TrustStoreTest : public ClientTest, public ::testing::WithParamInterface<TrustCase> {
protected:
    // The environment belongs to the whole process, so the setting the other tests rely on is
    // restored here. This runs after a failed assertion too.
    void TearDown() override {
        setenv("SSL_CERT_FILE", testing::test_ca_file("ca.pem").c_str(), 1);
        unsetenv("SSL_CERT_DIR");
        if (!ca_dir_.empty()) std::filesystem::remove_all(ca_dir_);
    }
    std::string ca_dir_;
};

// SSL_CERT_DIR adds a folder to the system's store; SSL_CERT_FILE, when set,
// is the whole store.
TEST_P(TrustStoreTest, AFolderOfTheSystemStoreCountsOnlyWithoutSslCertFile) {
    // The folder holds the CA that signed the service's certificate, and ca.pem does not. The
    // connection can therefore open only if the folder is taken into account.
    ca_dir_ = testing::make_hashed_ca_directory(testing::test_ca_file("untrusted-ca.pem"));
    setenv("SSL_CERT_DIR", ca_dir_.c_str(), 1);
    // The environment is complete before the client is made, so it does not matter whether the
    // client reads it when it is created or when it connects.
    if (!GetParam().cert_file_set) unsetenv("SSL_CERT_FILE");
    FakeSpeechService service(json::object(), "untrusted-server");
    auto connection = connect(service.address());
    EXPECT_EQ(connection->start(LiveOptions{}), GetParam().opens);
    // Called in both cases: after a failed start it has nothing to close.
    connection->finish();
}

INSTANTIATE_TEST_SUITE_P(Stores, TrustStoreTest,
                         ::testing::Values(TrustCase{"cert_file_replaces_the_system_store", true, false},
                                           TrustCase{"system_store_with_the_folder", false, true}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// The version is checked when a connection is asked for and the scheme when the factory is made,
// both before anything goes over the network, so no service is needed.
TEST_F(ClientTest, OnlyVersionOneIsKnown) {
    client_ = deepgram_client_factory(ServiceAddress::parse("wss://localhost:1", "wss"))(api_key);
    EXPECT_THROW(client_->live_connection("2"), std::invalid_argument);
    EXPECT_THROW(deepgram_client_factory(ServiceAddress::parse("https://localhost", "https")),
                 std::invalid_argument);
}

TEST_F(ClientTest, AKeyThatWouldBreakTheHeaderLineIsRefused) {
    const auto make_client = deepgram_client_factory(ServiceAddress::parse("wss://localhost:1", "wss"));
    // A line break would end the header line and let the rest of the key pass as a header of its
    // own. The last key is given its length of 4, since without it the string would stop at the
    // zero byte and be a harmless "ke".
    for (const std::string& key :
         {std::string(api_key) + "\r\nX-Injected: 1", std::string("key\n"), std::string("ke\0y", 4)}) {
        // Refused as soon as the client is made, before a connection exists that could send the
        // key.
        EXPECT_THROW(make_client(key), std::invalid_argument);
    }
}

}  // namespace
}  // namespace vorrelin

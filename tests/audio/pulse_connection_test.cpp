// The bounds on every wait for the sound server, on a connection that is
// already open when the server stops answering (SIGSTOP).

#include "audio/pulse_connection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include "audio/pulse_recorder.h"
#include "audio/pulse_server_state.h"
#include "common/settings.h"
#include "tests/audio/pulse_test_server.h"

namespace vorrelin::pulse {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::PulseTestServer;

// Every connection here gets this as its time limit, and the timing checks build on it: a request
// must take at least 1900 ms and end within 7 s.
constexpr auto bound = 2000ms;

struct Request {
    std::string title;
    std::function<void(std::shared_ptr<PulseConnection>)> ask;
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Request.
void PrintTo(const Request& request, std::ostream* out) {
    *out << request.title;
}

class FrozenConnection : public ::testing::TestWithParam<Request> {
protected:
    PulseTestServer server;
};

TEST_P(FrozenConnection, ARequestFailsOnceTheBoundHasPassed) {
    server.add_speaker("speaker_a", "Speaker-A");
    // Opened before the freeze, so the wait under test is that of the request and not that of
    // connecting.
    auto connection = std::make_shared<PulseConnection>("vorrelin-test", bound);
    server.freeze();
    const auto before = Clock::now();
    // The request gets its own thread so that this one can time it even if it never returns.
    auto outcome = std::async(std::launch::async, [&] { GetParam().ask(connection); });
    const bool ended = outcome.wait_for(bound + 5s) == std::future_status::ready;
    const auto took = Clock::now() - before;
    server.thaw();  // lets a request without a bound end, so that the test can report it
    outcome.wait();
    ASSERT_TRUE(ended) << "still waiting on the frozen server";
    EXPECT_THROW(outcome.get(), std::runtime_error);
    // A much earlier failure would mean that something other than the bound ended the request; 100
    // ms is slack.
    EXPECT_GE(took, bound - 100ms);
}

INSTANTIATE_TEST_SUITE_P(Requests, FrozenConnection,
                         ::testing::Values(Request{"ServerState",
                                                   [](std::shared_ptr<PulseConnection> c) {
                                                       PulseConnection::Lock lock(*c);
                                                       read_server_state(*c);
                                                   }},
                                           Request{"SourceFormat",
                                                   [](std::shared_ptr<PulseConnection> c) {
                                                       PulseConnection::Lock lock(*c);
                                                       read_source_format(*c, "speaker_a.monitor");
                                                   }},
                                           Request{"Recorder",
                                                   [](std::shared_ptr<PulseConnection> c) {
                                                       PulseRecorder recorder(c, "speaker_a.monitor",
                                                                              SAMPLING_RATE, 1);
                                                   }}),
                         [](const ::testing::TestParamInfo<Request>& request) {
                             // Becomes part of the test name, so titles must be unique and made of
                             // letters, digits or underscores.
                             return request.param.title;
                         });

TEST(WatchedConnection, ClosesWhenTheServerStopsAnsweringAndItsStreamsFail) {
    PulseTestServer server;
    server.add_speaker("speaker_a", "Speaker-A");
    auto connection = std::make_shared<PulseConnection>("vorrelin-test", bound);
    {
        PulseConnection::Lock lock(*connection);
        connection->keep_watch(200ms);
    }
    PulseRecorder recorder(connection, "speaker_a.monitor", SAMPLING_RATE, 1);
    recorder.record(CHUNK_SIZE);

    // Alive while the server answers, however long nothing plays.
    const auto quiet_until = Clock::now() + bound + 1s;
    while (Clock::now() < quiet_until) recorder.record(CHUNK_SIZE);
    {
        PulseConnection::Lock lock(*connection);
        // At least 3 s of reading have passed, 1 s more than the bound, so a watch that took
        // silence for a stall would show here.
        EXPECT_TRUE(connection->usable());
    }

    server.freeze();
    const auto frozen_at = Clock::now();
    // Declared before the future, whose destructor waits for the thread, so the flag outlives the
    // loop that reads it.
    std::atomic<bool> give_up{false};
    auto reading = std::async(std::launch::async, [&] {
        while (!give_up) recorder.record(CHUNK_SIZE);
    });
    const bool ended = reading.wait_for(bound + 5s) == std::future_status::ready;
    const auto took = Clock::now() - frozen_at;
    // Without this a loop that survived the freeze would go on after the thaw, and the destructor
    // of the future would wait for it forever.
    give_up = true;
    server.thaw();
    ASSERT_TRUE(ended) << "the stream went on as if the server answered";
    // The flag was still false while the loop was being timed, so only an exception can have ended
    // it in time.
    EXPECT_THROW(reading.get(), DeviceLost);
    EXPECT_GE(took, bound - 100ms);
    // Declared last, so it is released before the recorder and the connection are destroyed.
    PulseConnection::Lock lock(*connection);
    EXPECT_FALSE(connection->usable());
    EXPECT_TRUE(connection->stalled());
}

}  // namespace
}  // namespace vorrelin::pulse

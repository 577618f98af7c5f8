// The opening limit covers the name lookup, which getaddrinfo cannot
// interrupt. This binary puts its own getaddrinfo in front of the C library's:
// names under ".held.test" get no answer until the test lets them go.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netdb.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string_view>

#include "tests/support/fake_keys.h"
#include "tests/support/timing.h"
#include "tests/transcription/fake_speech_service.h"
#include "transcription/speech_client.h"

namespace {

struct HeldLookups {
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false;
    int waiting = 0;
    int answered = 0;
};

HeldLookups& held() {
    static HeldLookups* lookups = new HeldLookups;  // never destroyed: a held lookup may outlive main
    return *lookups;
}

using GetAddrInfo = int (*)(const char*, const char*, const addrinfo*, addrinfo**);

}  // namespace

extern "C" int getaddrinfo(const char* __restrict node, const char* __restrict service,
                           const addrinfo* __restrict hints, addrinfo** __restrict results) {
    static const auto next = reinterpret_cast<GetAddrInfo>(dlsym(RTLD_NEXT, "getaddrinfo"));
    if (node == nullptr || !std::string_view(node).ends_with(".held.test"))
        return next(node, service, hints, results);
    HeldLookups& lookups = held();
    {
        std::unique_lock lock(lookups.mutex);
        ++lookups.waiting;
        lookups.changed.notify_all();
        lookups.changed.wait(lock, [&] { return lookups.released; });
    }
    const int outcome = next("localhost", service, hints, results);  // a late answer that would work
    std::lock_guard lock(lookups.mutex);
    ++lookups.answered;
    lookups.changed.notify_all();
    return outcome;
}

namespace vorrelin {
namespace {

using namespace std::chrono_literals;
using testing::FakeSpeechService;
using testing::seconds_of;
using testing::seconds_unless_stuck;

void release_held_lookups() {
    std::lock_guard lock(held().mutex);
    held().released = true;
    held().changed.notify_all();
}

bool wait_for_answers(int count, std::chrono::seconds timeout) {
    std::unique_lock lock(held().mutex);
    return held().changed.wait_for(lock, timeout, [&] { return held().answered >= count; });
}

TEST(NameLookupTest, ALookupThatNeverAnswersIsGivenUpAtTheOpeningLimit) {
    testing::trust_test_ca();
    FakeSpeechService service;
    ServiceAddress address = service.address();
    address.host = "speech.held.test";
    auto client = deepgram_client_factory(address)(testing::fake_speech_key());
    auto connection = client->live_connection("1");

    bool opened = true;
    const auto start_s =
        seconds_unless_stuck([&] { opened = connection->start(LiveOptions{}); }, 30s, release_held_lookups);
    ASSERT_TRUE(start_s) << "start() was still waiting for the lookup after 30 s";
    EXPECT_FALSE(opened);
    EXPECT_GE(*start_s, 9.5);
    EXPECT_LT(*start_s, 12.0);
    EXPECT_FALSE(connection->send("chunk"));
    EXPECT_LT(seconds_of([&] { connection->finish(); }), 0.1);

    // The lookup answers only after the connection and the client are gone;
    // it must touch nothing of theirs, and nothing connects.
    connection.reset();
    client.reset();
    release_held_lookups();
    ASSERT_TRUE(wait_for_answers(1, 10s));
    for (const auto& event : service.events()) EXPECT_NE(event["event"], "handshake");
}

}  // namespace
}  // namespace vorrelin

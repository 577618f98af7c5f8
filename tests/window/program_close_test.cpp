// The real program closed from its title bar: the window manager's close
// request sent through X while the program talks to the fake services over
// TLS. Both speech streams must get the close-stream message and a normal
// close, one after the other, and the program must end with status 0.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/fakes/llm_fake_service.h"
#include "tests/support/fake_keys.h"
#include "tests/support/test_environment.h"
#include "tests/transcription/fake_speech_service.h"
#include "tests/window/program_process.h"
#include "tests/window/x11_close_request.h"
#include "tests/window/x11_screen.h"

namespace vorrelin::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

template <typename Condition>
bool eventually(Condition done, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!done()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

long count_events(const std::vector<nlohmann::json>& events, const std::string& event) {
    return std::count_if(events.begin(), events.end(), [&](const auto& e) { return e["event"] == event; });
}

TEST(ProgramCloseTest, TheTitleBarCloseFinishesBothSpeechStreamsAndEndsWithZero) {
    if (!have_environment("VORRELIN_TEST_CA_DIR")) GTEST_SKIP() << "VORRELIN_TEST_CA_DIR is not set";
    FakeSpeechService speech;
    FakeLanguageModelService llm(nlohmann::json::object());
    PrivateDisplay display;
    const std::string no_sound_server =
        (std::filesystem::temp_directory_path() / ("vorrelin-no-pulse-" + std::to_string(getpid()))).string();
    Program program({{"DISPLAY", display.name()},
                     {"DEEPGRAM_API_KEY", fake_speech_key()},
                     {"GEMINI_API_KEY", fake_model_key()},
                     {"VORRELIN_SPEECH_URL", speech.address().to_string()},
                     {"VORRELIN_LLM_URL", llm.address().to_string()},
                     {"SSL_CERT_FILE", test_ca_file("ca.pem")},
                     // No audio: text-only mode, so no audio messages mix with the ones looked at.
                     {"PULSE_SERVER", "unix:" + no_sound_server}});

    // Both streams are open and the start-up worker, which publishes the
    // sessions, has finished: the close request will find both.
    ASSERT_TRUE(eventually([&] { return count_events(speech.events(), "handshake") == 2; }, 30s))
        << "the program did not open both speech streams";
    ASSERT_TRUE(eventually(
        [&] {
            const auto names = program.threads();
            return std::find(names.begin(), names.end(), "delayed_init") == names.end();
        },
        20s));
    const auto window = top_level_titled(display.name(), "Vorrelin");
    ASSERT_TRUE(window) << "no window titled Vorrelin";

    ASSERT_TRUE(send_delete_window(display.name(), *window));
    const auto closed_at = Clock::now();
    EXPECT_EQ(program.wait(30s), std::optional<int>(0));
    const auto took = Clock::now() - closed_at;

    // Each stream got the close-stream message and then a normal close. The
    // fake records the streams' events as they reach it, so the close of the
    // first and the close-stream message of the second may come in either
    // order; the streams are finished one after the other, each given half a
    // second for its last results, so the whole close takes a second or more.
    ASSERT_TRUE(eventually([&] { return count_events(speech.events(), "closed") == 2; }, 10s));
    std::vector<std::string> ends;
    for (const auto& event : speech.events()) {
        if (event["event"] == "message" && event["kind"] == "text") ends.push_back(event["text"]);
        if (event["event"] == "closed") ends.push_back("closed " + event["code"].dump());
    }
    const std::string close_stream = R"({"type": "CloseStream"})";
    ASSERT_EQ(ends.size(), 4u) << ::testing::PrintToString(ends);
    EXPECT_EQ(ends.front(), close_stream);
    EXPECT_EQ(ends.back(), "closed 1000");
    EXPECT_EQ(std::count(ends.begin(), ends.end(), close_stream), 2) << ::testing::PrintToString(ends);
    EXPECT_EQ(std::count(ends.begin(), ends.end(), "closed 1000"), 2) << ::testing::PrintToString(ends);
    EXPECT_GE(took, 1s);
    EXPECT_EQ(llm.stop_and_count_requests(), 0);
}

}  // namespace
}  // namespace vorrelin::testing

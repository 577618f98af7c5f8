// The real program against a speech service that stops reading both sessions
// mid-interview: the close request still ends it in bounded time.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/fake_keys.h"
#include "tests/support/namespaces.h"
#include "tests/transcription/fake_speech_service.h"
#include "tests/window/program_process.h"
#include "tests/window/x11_close_request.h"

namespace vorrelin::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

// The kernel's buffers are cut to a few KB, so the program's writes block
// within a few chunks of audio once the service stops reading. Each session's
// close is then bounded by 0.5 s + 10 s, and the window stops them one after
// the other.
TEST(ProgramStallTest, WithBothSessionsStalledTheCloseRequestEndsTheProgramWithinTheirCloseBounds) {
    PrivateDisplay display;
    const std::string refusal = run_in_small_buffer_network([&] {
        FakeSpeechService service(json{{"rcvbuf", 4096}, {"stop_reading_after_binary", 5}});
        trust_test_ca();
        setenv("DEEPGRAM_API_KEY", fake_speech_key().c_str(), 1);
        setenv("VORRELIN_SPEECH_URL", service.address().to_string().c_str(), 1);
        std::optional<Program> program(std::in_place, std::vector<std::string>{"GEMINI_API_KEY", "VORRELIN_LLM_URL"},
                                       std::vector<std::string>{"DISPLAY=" + display.name()});
        unsetenv("DEEPGRAM_API_KEY");
        unsetenv("VORRELIN_SPEECH_URL");

        ASSERT_TRUE(service.wait_until(
            [](const std::vector<json>& events) {
                return std::count_if(events.begin(), events.end(),
                                     [](const json& e) { return e["event"] == "stopped_reading"; }) == 2;
            },
            30s))
            << "both sessions stream audio until the service stops reading";
        const auto window = find_window(display.name(), "Vorrelin", 20s);
        ASSERT_TRUE(window) << "no window titled Vorrelin";
        std::this_thread::sleep_for(2s);  // 64 KB more audio per session, far more than the buffers take

        ASSERT_TRUE(send_delete_window(display.name(), *window));
        const auto asked = Clock::now();
        EXPECT_EQ(program->wait(40s), std::optional<int>(0));
        const double close_s = std::chrono::duration<double>(Clock::now() - asked).count();
        EXPECT_LT(close_s, 24.0);
        RecordProperty("close_s", std::to_string(close_s));
    });
    if (!refusal.empty()) GTEST_SKIP() << refusal;
}

}  // namespace
}  // namespace vorrelin::testing

// The window manager's close request, sent through X as it is when the user
// closes the window from its title bar, and the shutdown it must set off in
// the program's steps: both transcription sessions stopped once, the answer
// pool shut down without waiting for an answer in flight, the window gone and
// the status 0. (program_close_test.cpp does the same to the real program.)

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/fakes/llm_scripted_client.h"
#include "tests/support/fake_keys.h"
#include "tests/window/user_input.h"
#include "tests/window/window_fakes.h"
#include "tests/window/x11_close_request.h"
#include "window/program.h"

namespace vorrelin::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// An answer that does not come until the test lets it.
class HeldAnswer {
public:
    void release() {
        {
            std::lock_guard lock(mutex_);
            released_ = true;
        }
        changed_.notify_all();
    }
    bool released() {
        std::lock_guard lock(mutex_);
        return released_;
    }
    void wait() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return released_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool released_ = false;
};

// What the program's last step finds, before anything it built is torn down.
struct AtTheEnd {
    std::vector<int> statuses;
    std::vector<std::string> speech_events;
    bool pool_shut_down = false;
    bool recording = true;
    bool window_alive = true;
    bool answer_still_held = false;
};

TEST(CloseRequestTest, TheWindowManagersCloseShutsEverythingDownOnceAndEndsWithZero) {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "needs an X display (Xvfb)";
    FakeSpeechService speech;
    auto held = std::make_shared<HeldAnswer>();
    auto model = std::make_shared<ScriptedLanguageModelClient>([held] {
        held->wait();
        return std::optional<std::string>("too late to be shown");
    });
    Services services;
    services.deepgram_api = fake_speech_key();
    services.gemini_api = fake_model_key();
    services.speech_client_factory = speech.factory();
    services.language_model_client_factory = ScriptedLanguageModelClient::factory_for(model);
    services.startup_delay = 20ms;

    // Lets an answer task still waiting end, whatever the test came to.
    std::thread watchdog;
    std::atomic<bool> watchdog_fired{false};
    const auto release_later = [&] {
        watchdog = std::thread([held, &watchdog_fired] {
            for (int i = 0; i < 2000 && !held->released(); ++i) std::this_thread::sleep_for(10ms);
            if (!held->released()) {
                watchdog_fired = true;
                held->release();
            }
        });
    };

    VorrelinGUI* window = nullptr;
    tk::Interp* root_window = nullptr;
    int close_requests_sent = 0;
    std::function<void()> step;  // one look at the window, every 20 ms while it runs
    ProgramParts parts = default_program_parts(services);
    const auto make_window = parts.make_window;
    parts.make_window = [&](tk::Interp& root) {
        auto gui = make_window(root);
        window = gui.get();
        root_window = &root;
        // Once the services are up, ask for an answer as the user would and,
        // while it is awaited, close the window from outside through X.
        step = [&root, &step, &close_requests_sent, window = gui.get(), model] {
            const bool ready = window->mic_dg_manager.load() && window->loopback_dg_manager.load() &&
                               window->gemini_client.load() && root("winfo", "ismapped", ".") == "1";
            if (ready && window->generating_response == false && model->calls() == 0) {
                root(window->transcription_text, "insert", "end", "[Interviewer]: Why us?\n");
                root(find_widget(root, ".", "TButton", "Generate Answer"), "invoke");
            }
            if (model->calls() == 1 && close_requests_sent == 0) {
                const unsigned long frame = std::stoul(root("wm", "frame", "."), nullptr, 0);
                if (send_delete_window(std::getenv("DISPLAY"), frame)) ++close_requests_sent;
            }
            root.after(20ms, step);
        };
        root.after(20ms, step);
        // Should the close never come, end the loop so that the test reports.
        root.after(20s, [&root] { root("destroy", "."); });
        return gui;
    };
    AtTheEnd end;
    parts.finish = [&](int status) {
        end.statuses.push_back(status);
        end.speech_events = speech.log->events();
        end.pool_shut_down = window->executor.is_shut_down();
        end.recording = window->recording;
        end.window_alive = root_window->alive();
        end.answer_still_held = !held->released();
        held->release();  // the window object goes next, and its pool waits for its workers
    };

    release_later();
    EXPECT_EQ(run_program(parts), 0);
    held->release();
    watchdog.join();

    EXPECT_FALSE(watchdog_fired) << "the close waited for the answer in flight";
    EXPECT_EQ(close_requests_sent, 1);
    EXPECT_EQ(end.statuses, std::vector<int>{0});
    EXPECT_TRUE(end.answer_still_held) << "the program waited for the answer before ending";
    EXPECT_TRUE(end.pool_shut_down);
    EXPECT_FALSE(end.recording);
    EXPECT_FALSE(end.window_alive);
    const auto stops = [&](int id) {
        return std::count(end.speech_events.begin(), end.speech_events.end(), "finish " + std::to_string(id));
    };
    EXPECT_EQ(stops(1), 1) << "the microphone's session";
    EXPECT_EQ(stops(2), 1) << "the loopback's session";
    EXPECT_EQ(model->calls(), 1);
}

}  // namespace
}  // namespace vorrelin::testing

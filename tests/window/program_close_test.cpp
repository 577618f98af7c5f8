// The real program closed from its title bar: the window manager's close
// request sent through X while the program talks to the fake services over
// TLS. Both speech streams must get the close-stream message and a normal
// close, one after the other, and the program must end with status 0.

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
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
#include "tests/window/private_display.h"
#include "tests/window/x11_close_request.h"
#include "tests/window/x11_screen.h"

extern char** environ;

namespace vorrelin::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class Program {
public:
    // Starts the program with the test's environment and `changes`; an empty
    // value removes the variable.
    explicit Program(const std::map<std::string, std::string>& changes) {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            const std::string entry = *e;
            const std::string name = entry.substr(0, entry.find('='));
            if (!changes.contains(name)) env.push_back(entry);
        }
        for (const auto& [name, value] : changes)
            if (!value.empty()) env.push_back(name + "=" + value);
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string path = VORRELIN_PROGRAM;
        char* argv[] = {path.data(), nullptr};
        if (posix_spawn(&pid_, path.c_str(), nullptr, nullptr, argv, envp.data()) != 0)
            throw std::runtime_error("cannot start " + path);
    }
    ~Program() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    // The exit status, or none when still running after `timeout`.
    std::optional<int> wait(std::chrono::milliseconds timeout) {
        const auto deadline = Clock::now() + timeout;
        while (Clock::now() < deadline) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(10ms);
        }
        return std::nullopt;
    }

    // Names of the program's threads.
    std::vector<std::string> threads() const {
        std::vector<std::string> names;
        const std::string dir = "/proc/" + std::to_string(pid_) + "/task";
        if (DIR* tasks = opendir(dir.c_str())) {
            while (const dirent* entry = readdir(tasks)) {
                if (entry->d_name[0] == '.') continue;
                std::ifstream comm(dir + "/" + entry->d_name + "/comm");
                std::string name;
                if (std::getline(comm, name)) names.push_back(name);
            }
            closedir(tasks);
        }
        return names;
    }

private:
    pid_t pid_ = -1;
};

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

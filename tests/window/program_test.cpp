// The program's steps: the error box for a failure while starting, the close
// request through the window manager's protocol, and the real binary under X.

#include "window/program.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/audio/pulse_test_server.h"
#include "tests/support/child_process.h"
#include "tests/window/window_fakes.h"
#include "tests/window/x11_close_request.h"

extern char** environ;

namespace vorrelin::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// An X display of the test's own, so that no window of a test running beside
// it is mistaken for ours and keyboard focus is not fought over.
class PrivateDisplay {
public:
    PrivateDisplay()
        : server_({"Xvfb", "-displayfd", "1", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"}),
          name_(":" + server_.read_line()) {}
    const std::string& name() const { return name_; }

private:
    ChildProcess server_;
    std::string name_;
};

// Points DISPLAY somewhere else for the span of a test.
class DisplayOverride {
public:
    explicit DisplayOverride(const std::string& display) {
        if (const char* old = std::getenv("DISPLAY")) old_ = old;
        setenv("DISPLAY", display.c_str(), 1);
    }
    ~DisplayOverride() {
        if (old_)
            setenv("DISPLAY", old_->c_str(), 1);
        else
            unsetenv("DISPLAY");
    }

private:
    std::optional<std::string> old_;
};

struct Recorded {
    std::vector<std::string> boxes;
    std::vector<bool> box_had_root;
    std::vector<int> finished;
    bool window_alive_at_finish = false;
};

// Parts with a fake error box; `make_window` as given.
ProgramParts test_parts(Recorded& recorded,
                        std::function<std::unique_ptr<VorrelinGUI>(tk::Interp&)> make_window) {
    ProgramParts parts = default_program_parts(no_services());
    parts.make_window = std::move(make_window);
    parts.show_error = [&recorded](tk::Interp* root, const std::string& message) {
        recorded.boxes.push_back(message);
        recorded.box_had_root.push_back(root != nullptr);
    };
    parts.finish = [&recorded](int status) { recorded.finished.push_back(status); };
    return parts;
}

struct StartFailure {
    std::string name;
    std::string error_text;
    std::string message;
};

class StartFailureTest : public ::testing::TestWithParam<StartFailure> {};

TEST_P(StartFailureTest, AConstructorFailureShowsOneBoxAndNeverEntersTheEventLoop) {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr);
    Recorded recorded;
    bool built = false;
    const std::string error_text = GetParam().error_text;
    ProgramParts parts = test_parts(recorded, [&](tk::Interp& root) -> std::unique_ptr<VorrelinGUI> {
        auto window = std::make_unique<VorrelinGUI>(root, no_services());
        built = true;
        // A failure after the window was built; had the event loop been
        // entered, this test would never end.
        throw std::runtime_error(error_text);
    });
    EXPECT_EQ(run_program(parts), 0);
    EXPECT_TRUE(built);
    EXPECT_EQ(recorded.boxes, std::vector<std::string>{GetParam().message});
    EXPECT_EQ(recorded.finished, std::vector<int>{0});
}

INSTANTIATE_TEST_SUITE_P(Texts, StartFailureTest,
                         ::testing::Values(StartFailure{"Plain", "widgets failed",
                                                        "An unexpected error occurred: widgets failed"},
                                           StartFailure{"Empty", "", "An unexpected error occurred: "},
                                           StartFailure{"TclCharacters", "bad [exec x] {$y",
                                                        "An unexpected error occurred: bad [exec x] {$y"}),
                         [](const auto& test_case) { return test_case.param.name; });

TEST(ProgramTest, AFailureInsideTheWidgetBuildReachesTheBox) {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr);
    Recorded recorded;
    ProgramParts parts = test_parts(recorded, [](tk::Interp& root) {
        root("ttk::frame", ".control");  // the window's own control area cannot be made now
        return std::make_unique<VorrelinGUI>(root, no_services());
    });
    EXPECT_EQ(run_program(parts), 0);
    ASSERT_EQ(recorded.boxes.size(), 1u);
    EXPECT_EQ(recorded.boxes[0].rfind("An unexpected error occurred: ", 0), 0u) << recorded.boxes[0];
    EXPECT_NE(recorded.boxes[0].find("control"), std::string::npos) << recorded.boxes[0];
    EXPECT_EQ(recorded.box_had_root, std::vector<bool>{true});
}

TEST(ProgramTest, ABoxThatCannotBeShownEndsWithStatusOne) {
    Recorded recorded;
    ProgramParts parts = test_parts(recorded, nullptr);
    parts.make_root = []() -> std::unique_ptr<tk::Interp> { throw tk::Error("couldn't connect to display"); };
    parts.show_error = [&](tk::Interp* root, const std::string& message) {
        recorded.boxes.push_back(message);
        recorded.box_had_root.push_back(root != nullptr);
        throw tk::Error("no display for the box either");
    };
    EXPECT_EQ(run_program(parts), 1);
    EXPECT_EQ(recorded.boxes,
              std::vector<std::string>{"An unexpected error occurred: couldn't connect to display"});
    EXPECT_EQ(recorded.box_had_root, std::vector<bool>{false});
    EXPECT_EQ(recorded.finished, std::vector<int>{1});
}

TEST(ProgramTest, TheCloseRequestRunsOnClosingOnceAndEndsTheLoop) {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr);
    Recorded recorded;
    VorrelinGUI* window = nullptr;
    int closes_seen = 0;
    ProgramParts parts = test_parts(recorded, [&](tk::Interp& root) {
        auto gui = std::make_unique<VorrelinGUI>(root, no_services());
        window = gui.get();
        // As the window manager would: the protocol's handler, once the loop runs.
        root.after(200ms, [&root, &closes_seen] {
            const std::string handler = root("wm", "protocol", ".", "WM_DELETE_WINDOW");
            ++closes_seen;
            root(handler);
        });
        return gui;
    });
    const auto start = Clock::now();
    EXPECT_EQ(run_program(parts), 0);
    EXPECT_LT(Clock::now() - start, 5s);
    EXPECT_EQ(closes_seen, 1);
    EXPECT_TRUE(recorded.boxes.empty());
    EXPECT_EQ(recorded.finished, std::vector<int>{0});
    (void)window;
}

// The toolkit's own box, dismissed with the keyboard as a user would.
TEST(ErrorBoxTest, ShowsTheTitleAndTheMessageAndWaitsForTheUser) {
    PrivateDisplay display;
    DisplayOverride use(display.name());
    tk::Interp root;
    std::string title, message, icon;
    root.after(300ms, [&] {
        const std::string box = ".__tk__messagebox";
        title = root("wm", "title", box);
        message = root(box + ".msg", "cget", "-text");
        icon = root("winfo", "exists", box + ".bitmap");
        const std::string dismiss =
            "xdotool search --sync --name '^Error$' windowfocus --sync %1 key Return >/dev/null 2>&1 &";
        const int rc = std::system(dismiss.c_str());
        (void)rc;
    });
    // Should the keyboard not reach the box, end it anyway so the test reports instead of hanging.
    bool forced = false;
    root.after(8s, [&] {
        forced = true;
        root(".__tk__messagebox.ok", "invoke");
    });
    const auto start = Clock::now();
    show_error_box(&root, "An unexpected error occurred: [exec boom] {");
    EXPECT_FALSE(forced) << "the box did not take the Return key";
    EXPECT_GE(Clock::now() - start, 300ms);
    EXPECT_EQ(title, "Error");
    EXPECT_EQ(message, "An unexpected error occurred: [exec boom] {");
    EXPECT_EQ(icon, "1");
}

// ---- the program itself

class Program {
public:
    explicit Program(const std::vector<std::string>& unset) {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            const std::string entry = *e;
            bool drop = false;
            for (const auto& name : unset) drop = drop || entry.rfind(name + "=", 0) == 0;
            if (!drop) env.push_back(entry);
        }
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
    // The exit status, or none when still running after `timeout`.
    std::optional<int> wait(std::chrono::milliseconds timeout) {
        const auto deadline = Clock::now() + timeout;
        while (Clock::now() < deadline) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(20ms);
        }
        return std::nullopt;
    }

    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

const std::vector<std::string> service_variables{"DEEPGRAM_API_KEY", "GEMINI_API_KEY", "VORRELIN_SPEECH_URL",
                                                 "VORRELIN_LLM_URL"};

// The id of the top-level window titled `title` on `display`, as the window
// manager sees it.
std::optional<unsigned long> find_window(const std::string& display, const std::string& title,
                                         std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        const std::string command =
            "DISPLAY=" + display + " xdotool search --name '^" + title + "$' 2>/dev/null";
        if (FILE* out = popen(command.c_str(), "r")) {
            char line[64] = {};
            const bool got = fgets(line, sizeof line, out) != nullptr;
            pclose(out);
            if (got) return std::stoul(line);
        }
        std::this_thread::sleep_for(100ms);
    }
    return std::nullopt;
}

TEST(ProgramBinaryTest, StartsShowsTheWindowAndEndsOnTheCloseRequest) {
    PrivateDisplay display;
    std::optional<Program> program;
    {
        DisplayOverride use(display.name());
        program.emplace(service_variables);
    }
    const auto window = find_window(display.name(), "Vorrelin", 20s);
    ASSERT_TRUE(window) << "no window titled Vorrelin";
    std::this_thread::sleep_for(500ms);

    const char* artifacts = std::getenv("VORRELIN_ARTIFACTS_DIR");
    const std::filesystem::path file =
        std::filesystem::path(artifacts ? artifacts : std::filesystem::current_path().string()) /
        "program.png";
    const std::string shot = "DISPLAY=" + display.name() + " import -window root '" + file.string() + "'";
    EXPECT_EQ(std::system(shot.c_str()), 0);

    ASSERT_TRUE(send_delete_window(display.name(), *window));
    EXPECT_EQ(program->wait(10s), std::optional<int>(0));
}

TEST(ProgramBinaryTest, WithoutADisplayTheProgramEndsWithStatusOne) {
    std::vector<std::string> unset = service_variables;
    unset.push_back("DISPLAY");
    Program program(unset);
    EXPECT_EQ(program.wait(20s), std::optional<int>(1));
}

TEST(ProgramBinaryTest, EndsOnTheCloseRequestWhileTheSoundServerHangs) {
    PulseTestServer sound;  // the program's sound server, through PULSE_SERVER
    sound.add_speaker("speaker_a", "Speaker-A");
    sound.freeze();
    PrivateDisplay display;
    std::optional<Program> program;
    {
        DisplayOverride use(display.name());
        program.emplace(service_variables);
    }
    const auto window = find_window(display.name(), "Vorrelin", 20s);
    ASSERT_TRUE(window) << "no window titled Vorrelin";
    // Past the start-up worker's 2 s: it is then waiting on the frozen server.
    std::this_thread::sleep_for(3s);
    ASSERT_TRUE(send_delete_window(display.name(), *window));
    EXPECT_EQ(program->wait(5s), std::optional<int>(0));
}

}  // namespace
}  // namespace vorrelin::testing

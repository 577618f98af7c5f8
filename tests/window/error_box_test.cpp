// The error box of a failed start, as the program shows it: the toolkit's own
// modal box, read back from inside its event loop (title, icon, buttons,
// text) and dismissed with its OK button, while nothing of the window object
// that failed may still run: no timer of it fires, no command reaches it.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/window/window_fakes.h"
#include "window/program.h"

namespace vorrelin::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* box = ".__tk__messagebox";

// What the box showed, read while it waited for the user.
struct BoxSeen {
    int boxes = 0;  // times an open box was found
    std::string title;
    std::string icon;
    std::string message;
    std::vector<std::string> buttons;  // their captions, left to right
    std::vector<std::chrono::milliseconds> window_timers;
    std::string about_command_left;  // what the About entry would still run
    bool partial_window_shown = false;
    bool injected = false;  // a command inside the message ran
};

// After `delay` on the event loop, which by then is the box's own, reads the
// box and presses its OK button as a user would. Without a box it ends the
// loop instead, so that a test that went wrong reports rather than hangs.
void inspect_box_later(tk::Interp& root, BoxSeen& seen, std::chrono::milliseconds delay) {
    const std::string inspect = root.command("inspect_box", [&root, &seen](const tk::Interp::Arguments&) {
        seen.window_timers = root.pending_timer_delays();
        // Should one be left, it would run on a destroyed object right after
        // this one: take it away so the test reports instead of crashing.
        root.cancel_timers();
        seen.injected = root("info", "exists", "::injected") == "1";
        seen.partial_window_shown = root("winfo", "exists", ".content") == "1";
        if (seen.partial_window_shown) {
            const std::string command = root(".menubar.help", "entrycget", 0, "-command");
            seen.about_command_left = root("info", "commands", command);
        }
        if (root("winfo", "exists", box) != "1") {
            root("destroy", ".");
            return;
        }
        ++seen.boxes;
        seen.title = root("wm", "title", box);
        seen.icon = root(std::string(box) + ".bitmap", "cget", "-image");
        seen.message = root(std::string(box) + ".msg", "cget", "-text");
        std::vector<std::string> buttons;
        for (const auto& button : root.call_list({"grid", "slaves", std::string(box) + ".bot"}))
            buttons.insert(buttons.begin(), button);  // grid lists the last one first
        for (const auto& button : buttons) seen.buttons.push_back(root(button, "cget", "-text"));
        root(buttons.empty() ? std::string(box) + ".ok" : buttons.front(), "invoke");
    });
    root("after", static_cast<int>(delay.count()), inspect);
}

struct FailedStart {
    const char* name;
    // Builds the window object on `root` and fails somewhere in doing so.
    std::function<std::unique_ptr<VorrelinGUI>(tk::Interp& root)> make_window;
    std::string message;  // the whole text, or its start when `starts_with`
    bool starts_with;
    bool partial_window;  // widgets built before the failure stay on screen
};

void PrintTo(const FailedStart& c, std::ostream* out) {
    *out << c.name;
}

std::unique_ptr<VorrelinGUI> built_then_failing(tk::Interp& root, const std::string& error_text) {
    // The window is complete, with its three timers armed, when the failure comes.
    auto window = std::make_unique<VorrelinGUI>(root, no_services());
    throw std::runtime_error(error_text);
}

const FailedStart failed_starts[] = {
    {"AfterTheWindowWasBuilt",
     [](tk::Interp& root) { return built_then_failing(root, "widgets failed [set ::injected 1] {"); },
     "An unexpected error occurred: widgets failed [set ::injected 1] {", false, true},
    {"WithAnEmptyErrorText", [](tk::Interp& root) { return built_then_failing(root, ""); },
     "An unexpected error occurred: ", false, true},
    {"InsideTheWidgetBuild",
     [](tk::Interp& root) {
         root("ttk::frame", ".control");  // the control area cannot be made now
         return std::make_unique<VorrelinGUI>(root, no_services());
     },
     "An unexpected error occurred: window name \"control\" already exists", true, true},
};

class FailedStartTest : public ::testing::TestWithParam<FailedStart> {
protected:
    void SetUp() override { ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "needs an X display (Xvfb)"; }
};

TEST_P(FailedStartTest, ShowsTheRealErrorBoxOnceAndNothingOfTheFailedWindowRuns) {
    const FailedStart& c = GetParam();
    BoxSeen seen;
    std::vector<int> finished;
    ProgramParts parts = default_program_parts(no_services());
    parts.make_window = [&](tk::Interp& root) {
        // Timers run only once the box waits for the user, and this one is
        // due before the failed window's first drain would be.
        inspect_box_later(root, seen, 1ms);
        return c.make_window(root);
    };
    parts.finish = [&](int status) { finished.push_back(status); };

    EXPECT_EQ(run_program(parts), 0);
    EXPECT_EQ(finished, std::vector<int>{0});
    ASSERT_EQ(seen.boxes, 1) << "no error box was waiting for the user";
    EXPECT_EQ(seen.title, "Error");
    EXPECT_EQ(seen.icon, "::tk::icons::error");
    EXPECT_EQ(seen.buttons, std::vector<std::string>{"OK"});
    if (c.starts_with) {
        EXPECT_EQ(seen.message.rfind(c.message, 0), 0u) << seen.message;
    } else {
        EXPECT_EQ(seen.message, c.message);
    }
    EXPECT_EQ(seen.partial_window_shown, c.partial_window);
    EXPECT_TRUE(seen.window_timers.empty()) << "a timer of the failed window is still armed";
    EXPECT_EQ(seen.about_command_left, "") << "the About entry still reaches the failed window";
    EXPECT_FALSE(seen.injected);
}

INSTANTIATE_TEST_SUITE_P(Failures, FailedStartTest, ::testing::ValuesIn(failed_starts),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(ErrorBoxTextTest, ToolkitCharactersInTheMessageStayText) {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr);
    tk::Interp root;
    BoxSeen seen;
    inspect_box_later(root, seen, 100ms);
    show_error_box(&root, "An unexpected error occurred: [set ::injected 1] $::tcl_platform(os) {");
    EXPECT_EQ(seen.boxes, 1);
    EXPECT_EQ(seen.message, "An unexpected error occurred: [set ::injected 1] $::tcl_platform(os) {");
    EXPECT_FALSE(seen.injected);
    EXPECT_EQ(root("info", "exists", "::injected"), "0");
}

}  // namespace
}  // namespace vorrelin::testing

// The program's steps: the error box for a failure while starting, the close
// request through the window manager's protocol, and the real binary under X.

#include "window/program.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/audio/pulse_test_server.h"
#include "tests/support/fake_keys.h"
#include "tests/window/program_process.h"
#include "tests/window/tcl_payload.h"
#include "tests/window/window_fakes.h"
#include "tests/window/x11_close_request.h"
#include "tests/window/x11_screen.h"

namespace vorrelin::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What the replaced show_error and finish steps were called with, in call order. boxes and
// box_had_root grow together, so entry i of both describes the same box.
struct Recorded {
    std::vector<std::string> boxes;
    std::vector<bool> box_had_root;
    std::vector<int> finished;
    bool window_alive_at_finish = false;
};

// Parts with a fake error box; `make_window` as given.
ProgramParts test_parts(Recorded& recorded,
                        std::function<std::unique_ptr<VorrelinGUI>(tk::Interp&)> make_window) {
    // Starts from the real steps, so whatever a test doesn't replace runs for real. Making the
    // root window is one such step, which is why tests that keep it first check that DISPLAY is
    // set.
    ProgramParts parts = default_program_parts(no_services());
    parts.make_window = std::move(make_window);
    // The step holds a reference to `recorded`, so the record must be declared before the parts
    // and outlive run_program.
    parts.show_error = [&recorded](tk::Interp* root, const std::string& message) {
        recorded.boxes.push_back(message);
        // Only whether there was a root is kept, never the pointer: the record is read after
        // run_program has returned, when the interpreter may be gone.
        recorded.box_had_root.push_back(root != nullptr);
    };
    // Records the status and returns, so the test goes on and can compare it with what run_program
    // returns.
    parts.finish = [&recorded](int status) { recorded.finished.push_back(status); };
    return parts;
}

struct StartFailure {
    // Thrown as the exception's text; `message` is the whole text the box must then show, prefix
    // included.
    std::string name;
    std::string error_text;
    std::string message;
};

class StartFailureTest : public ::testing::TestWithParam<StartFailure> {};

// Lets the window be built for real, then throws from the same step, so run_program has a live
// root but never receives a window.
TEST_P(StartFailureTest, AConstructorFailureShowsOneBoxAndNeverEntersTheEventLoop) {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr);
    Recorded recorded;
    bool built = false;
    const std::string error_text = GetParam().error_text;
    ProgramParts parts = test_parts(recorded, [&](tk::Interp& root) -> std::unique_ptr<VorrelinGUI> {
        // Owned by this local until the step returns, so the throw below destroys the finished
        // window before run_program handles the error.
        auto window = std::make_unique<VorrelinGUI>(root, no_services());
        // Set only once the constructor has returned. Should the constructor itself fail, this
        // stays false and the test reports that instead of passing on the wrong error.
        built = true;
        // A failure after the window was built; had the event loop been
        // entered, this test would never end.
        throw std::runtime_error(error_text);
    });
    // A failure that could be shown in a box still ends with 0; status 1 is expected when the box
    // fails too.
    EXPECT_EQ(run_program(parts), 0);
    EXPECT_TRUE(built);
    // Comparing the whole vector checks the count along with the text: a second box would fail
    // here.
    EXPECT_EQ(recorded.boxes, std::vector<std::string>{GetParam().message});
    EXPECT_EQ(recorded.finished, std::vector<int>{0});
}

// An empty error text leaves the prefix with its trailing space, and tcl_payload must reach the
// box unchanged. The box is a fake here; ErrorBoxTest gives the same payload to the toolkit's own.
INSTANTIATE_TEST_SUITE_P(Texts, StartFailureTest,
                         ::testing::Values(StartFailure{"Plain", "widgets failed",
                                                        "An unexpected error occurred: widgets failed"},
                                           StartFailure{"Empty", "", "An unexpected error occurred: "},
                                           StartFailure{"TclCharacters", "bad " + tcl_payload,
                                                        "An unexpected error occurred: bad " + tcl_payload}),
                         [](const auto& test_case) { return test_case.param.name; });

TEST(ProgramTest, TheErrorBoxShowsNoKey) {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr);
    // Built here rather than through test_parts, which starts from no_services(): the program must
    // have been given the two keys that the error will quote.
    Services services;
    services.deepgram_api = fake_speech_key();
    services.gemini_api = fake_model_key();
    std::vector<std::string> boxes;
    ProgramParts parts = default_program_parts(services);
    parts.make_window = [](tk::Interp&) -> std::unique_ptr<VorrelinGUI> {
        throw std::runtime_error("refused " + fake_model_key() + " and " + fake_speech_key());
    };
    parts.show_error = [&boxes](tk::Interp*, const std::string& message) { boxes.push_back(message); };
    parts.finish = [](int) {};
    EXPECT_EQ(run_program(parts), 0);
    // Each key is replaced on its own and the words around them stay, so the message remains
    // readable.
    EXPECT_EQ(boxes, std::vector<std::string>{
                         "An unexpected error occurred: refused [key hidden] and [key hidden]"});
}

TEST(ProgramTest, AFailureInsideTheWidgetBuildReachesTheBox) {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr);
    Recorded recorded;
    ProgramParts parts = test_parts(recorded, [](tk::Interp& root) {
        // Tk refuses a second widget with a path name already in use, so the window's constructor
        // fails partway through its own build.
        root("ttk::frame", ".control");  // the window's own control area cannot be made now
        return std::make_unique<VorrelinGUI>(root, no_services());
    });
    EXPECT_EQ(run_program(parts), 0);
    ASSERT_EQ(recorded.boxes.size(), 1u);
    // rfind with position 0 can match only at the start, so this checks the prefix. The rest is
    // Tk's wording, of which only the widget's name is required.
    EXPECT_EQ(recorded.boxes[0].rfind("An unexpected error occurred: ", 0), 0u) << recorded.boxes[0];
    EXPECT_NE(recorded.boxes[0].find("control"), std::string::npos) << recorded.boxes[0];
    // The root existed before the build failed, and the box is given it.
    EXPECT_EQ(recorded.box_had_root, std::vector<bool>{true});
}

TEST(ProgramTest, ABoxThatCannotBeShownEndsWithStatusOne) {
    Recorded recorded;
    // No window step is needed because make_root throws first. Were it reached, calling the empty
    // function would throw and the box text below would differ.
    ProgramParts parts = test_parts(recorded, nullptr);
    parts.make_root = []() -> std::unique_ptr<tk::Interp> { throw tk::Error("couldn't connect to display"); };
    parts.show_error = [&](tk::Interp* root, const std::string& message) {
        // Recorded before the throw, so the attempt to show the box can be seen although it fails.
        recorded.boxes.push_back(message);
        recorded.box_had_root.push_back(root != nullptr);
        throw tk::Error("no display for the box either");
    };
    EXPECT_EQ(run_program(parts), 1);
    EXPECT_EQ(recorded.boxes,
              std::vector<std::string>{"An unexpected error occurred: couldn't connect to display"});
    EXPECT_EQ(recorded.box_had_root, std::vector<bool>{false});
    // The finish step still runs when the box has failed, and gets the same status that
    // run_program returns.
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
            // Without a command argument, `wm protocol` returns the handler already registered, so
            // what runs is the window's own handler and not a copy made for the test.
            const std::string handler = root("wm", "protocol", ".", "WM_DELETE_WINDOW");
            // Counted before the handler runs, since that may destroy the window. The timer fires
            // once, so a count of 1 shows that the event loop was entered.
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
    // Must come before the root is created. Destruction runs in reverse: the root goes first, then
    // DISPLAY is restored, then the X server ends.
    DisplayOverride use(display.name());
    tk::Interp root;
    std::string title, message, icon;
    // show_error_box blocks until the box is dismissed, so the look at the box is scheduled
    // beforehand and runs from the event loop while the box waits.
    root.after(300ms, [&] {
        const std::string box = ".__tk__messagebox";
        title = root("wm", "title", box);
        message = root(box + ".msg", "cget", "-text");
        icon = root("winfo", "exists", box + ".bitmap");
        // The trailing & matters: system() then returns at once. Waiting for xdotool here would
        // block the event loop that the box needs to take the focus and the key.
        const std::string dismiss =
            "xdotool search --sync --name '^Error$' windowfocus --sync %1 key Return >/dev/null 2>&1 &";
        const int rc = std::system(dismiss.c_str());
        (void)rc;
    });
    // Should the keyboard not reach the box, end it anyway so the test reports instead of hanging.
    bool forced = false;
    // Does not fire when Return worked, as the box is then gone and its event loop with it;
    // `forced` stays false.
    root.after(8s, [&] {
        forced = true;
        root(".__tk__messagebox.ok", "invoke");
    });
    const auto start = Clock::now();
    show_error_box(&root, "An unexpected error occurred: " + tcl_payload);
    EXPECT_FALSE(forced) << "the box did not take the Return key";
    // The box is first touched after 300 ms, so an earlier return would mean that the call did not
    // wait for the user.
    EXPECT_GE(Clock::now() - start, 300ms);
    EXPECT_EQ(title, "Error");
    EXPECT_EQ(message, "An unexpected error occurred: " + tcl_payload);
    EXPECT_EQ(icon, "1");
    EXPECT_FALSE(injected(root));
}

// ---- the program itself

TEST(ProgramBinaryTest, StartsShowsTheWindowAndEndsOnTheCloseRequest) {
    PrivateDisplay display;
    // The service variables are removed so that keys or addresses set in the tester's environment
    // don't reach the program.
    std::optional<Program> program(std::in_place, service_variables,
                                   std::vector<std::string>{"DISPLAY=" + display.name()});
    const auto window = find_window(display.name(), "Vorrelin", 20s);
    ASSERT_TRUE(window) << "no window titled Vorrelin";

    // A person sees the window drawn: a point a quarter of the way into each
    // pane of the 550 by 875 window shows the panes' dark background.
    const auto origin = screen_position(display.name(), *window);
    ASSERT_TRUE(origin);
    // Takes a point inside the window and adds the window's origin, because pixels are read in
    // screen coordinates. An unreadable pixel gives "none", which matches no colour, so the loop
    // below tries again.
    const auto pane_colour = [&](int x, int y) {
        const auto rgb = screen_pixel(display.name(), origin->first + x, origin->second + y);
        return rgb ? colour_name(*rgb) : std::string("none");
    };
    const auto deadline = Clock::now() + 20s;
    // A window can be found before its contents are drawn, hence the polling. The points are
    // fractions of 550 by 875, rounded down: 550/4 = 137, 3*550/4 = 412 and 875/4 = 218.
    while ((pane_colour(137, 218) != "#1a1a1a" || pane_colour(412, 218) != "#1a1a1a") &&
           Clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    // EXPECT and not ASSERT, so a wrong colour still leaves the picture to be taken below.
    EXPECT_EQ(pane_colour(137, 218), "#1a1a1a") << "the transcript pane";
    EXPECT_EQ(pane_colour(412, 218), "#1a1a1a") << "the answer pane";

    // The picture, for a person to look at.
    const char* artifacts = std::getenv("VORRELIN_ARTIFACTS_DIR");
    const std::filesystem::path file =
        std::filesystem::path(artifacts ? artifacts : std::filesystem::current_path().string()) /
        "program.png";
    // The path is quoted for the shell because it may hold spaces. The result is ignored: a
    // picture that can't be taken doesn't fail the test.
    const std::string shot = "DISPLAY=" + display.name() + " import -window root '" + file.string() + "'";
    (void)std::system(shot.c_str());

    ASSERT_TRUE(send_delete_window(display.name(), *window));
    // Only a normal exit with 0 passes: still running gives no value, and death by a signal gives
    // 128 plus its number, such as 139 for signal 11.
    EXPECT_EQ(program->wait(10s), std::optional<int>(0));
}

TEST(ProgramBinaryTest, WithoutADisplayTheProgramEndsWithStatusOne) {
    std::vector<std::string> unset = service_variables;
    unset.push_back("DISPLAY");
    Program program(unset);
    // With no display, neither the window nor the error box can be shown, so the real program must
    // end as ABoxThatCannotBeShownEndsWithStatusOne expects of its steps.
    EXPECT_EQ(program.wait(20s), std::optional<int>(1));
}

TEST(ProgramBinaryTest, WhatTheProgramWritesHoldsNoKeyEvenWhereADiagnosticQuotesOne) {
    std::vector<std::string> unset = service_variables;
    unset.push_back("DISPLAY");
    // The process id keeps test runs going on at the same time from writing to the same file.
    const std::filesystem::path output =
        std::filesystem::temp_directory_path() / ("vorrelin-output-" + std::to_string(::getpid()));
    {
        // Each key put where the address belongs, so that a diagnostic about
        // the address would quote it.
        Program program(unset,
                        {"DEEPGRAM_API_KEY=" + fake_speech_key(), "GEMINI_API_KEY=" + fake_model_key(),
                         "VORRELIN_SPEECH_URL=" + fake_speech_key() + "://example.test",
                         "VORRELIN_LLM_URL=" + fake_model_key() + "://example.test"},
                        output.string());
        // Waiting for the exit comes before the file is read, so the output is complete.
        EXPECT_EQ(program.wait(20s), std::optional<int>(1));
    }
    std::ifstream file(output);
    const std::string written((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // Removed before the checks, so a failing one leaves no file behind; the text is already in
    // `written`.
    std::filesystem::remove(output);
    // The variable names must appear first of all: without a diagnostic about each address,
    // finding no key in the output would prove nothing.
    EXPECT_NE(written.find("VORRELIN_LLM_URL"), std::string::npos) << written;
    EXPECT_NE(written.find("VORRELIN_SPEECH_URL"), std::string::npos) << written;
    EXPECT_EQ(written.find(fake_model_key()), std::string::npos) << written;
    EXPECT_EQ(written.find(fake_speech_key()), std::string::npos) << written;
}

TEST(ProgramBinaryTest, EndsOnTheCloseRequestWhileTheSoundServerHangs) {
    PulseTestServer sound;  // the program's sound server, through PULSE_SERVER
    sound.add_speaker("speaker_a", "Speaker-A");
    // Frozen before the program starts, so the program never meets a sound server that answers.
    sound.freeze();
    PrivateDisplay display;
    std::optional<Program> program(std::in_place, service_variables,
                                   std::vector<std::string>{"DISPLAY=" + display.name()});
    const auto window = find_window(display.name(), "Vorrelin", 20s);
    ASSERT_TRUE(window) << "no window titled Vorrelin";
    // Past the start-up worker's 2 s: it is then waiting on the frozen server.
    std::this_thread::sleep_for(3s);
    ASSERT_TRUE(send_delete_window(display.name(), *window));
    // A program stuck on the sound server would still be running after 20 s, and wait would then
    // return no value instead of 0.
    EXPECT_EQ(program->wait(20s), std::optional<int>(0));
}

}  // namespace
}  // namespace vorrelin::testing

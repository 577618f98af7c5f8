// The main window's controls as a user works them: each push button pressed
// with Tk's `invoke` and clicked with pointer events, the check box ticked,
// the opacity slider dragged. Each control must run its own operation.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>

#include "tests/fakes/llm_scripted_client.h"
#include "tests/window/user_input.h"
#include "tests/window/window_fakes.h"

namespace vorrelin::testing {
namespace {

// Operates the main window's controls through Tk and checks what each one changes. The fixture
// builds a window with a scripted language model and a file chooser that returns at once, then
// offers helpers that find a widget by class and caption, press it, and read or fill text boxes.
// Button tests are table driven: a row prepares the window, the button is pressed, and the row
// checks the result. Check box, slider and menu have tests of their own on the same fixture.
enum class Press { invoke, click };

// The rows of the tables below prepare and check through these helpers.
class UserActionsTest : public GuiTest {
public:
    using GuiTest::gui;
    using GuiTest::tk;
    using GuiTest::status;

    void SetUp() override {
        GuiTest::SetUp();
        make_gui(quiet_services());
        // A control wired to the wrong operation must fail the test, not
        // leave it waiting in a real modal file dialog.
        gui().ask_open_filename = [] { return std::string(); };
        // The fixture keeps its own pointer to the scripted client, so a test can read how often
        // it was called while the window uses it through GeminiClient.
        client = std::make_shared<ScriptedLanguageModelClient>([] { return std::string("An answer."); });
        gui().gemini_client.store(
            std::make_shared<const GeminiClient>("key", ScriptedLanguageModelClient::factory_for(client)));
    }
    // A failed assertion returns from this helper alone; the calling test goes on to its own
    // checks with nothing pressed.
    void press(const std::string& widget_class, const std::string& caption, Press how) {
        const std::string widget = find_widget(tk(), ".", widget_class, caption);
        ASSERT_FALSE(widget.empty()) << "no " << widget_class << " \"" << caption << "\"";
        if (how == Press::invoke) {
            tk()(widget, "invoke");
        } else {
            click(tk(), widget);
        }
    }
    // A Tk text widget ends with a newline of its own. Reading up to "end-1c" leaves it out, so an
    // empty box gives "".
    std::string text_of(const std::string& widget) { return tk()(widget, "get", "1.0", "end-1c"); }
    void set_text(const std::string& widget, const std::string& text) {
        tk()(widget, "delete", "1.0", "end");
        tk()(widget, "insert", "end", text);
    }
    double opacity() {
        // Pending idle work is finished first, so the attribute is read after a slider change has
        // settled.
        tk()("update", "idletasks");
        return std::stod(tk()("wm", "attributes", ".", "-alpha"));
    }

    std::shared_ptr<ScriptedLanguageModelClient> client;
};

// One row of the button table. prepare runs before the press and expect after it, both on the same
// fixture object, so expect sees exactly the window that was pressed.
struct ButtonCase {
    const char* name;
    std::string caption;
    std::function<void(UserActionsTest&)> prepare;
    std::function<void(UserActionsTest&)> expect;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter; without it the
// struct would appear as raw bytes.
void PrintTo(const ButtonCase& c, std::ostream* out) {
    *out << c.name;
}

void PrintTo(Press how, std::ostream* out) {
    *out << (how == Press::invoke ? "invoke" : "click");
}

// The process id keeps test processes that run side by side from sharing one file.
const std::string resume_path =
    (std::filesystem::temp_directory_path() / ("vorrelin-actions-" + std::to_string(::getpid()) + ".txt"))
        .string();

const ButtonCase button_cases[] = {
    {"GenerateAnswer", "Generate Answer",
     [](UserActionsTest& t) { t.set_text(t.gui().transcription_text, "[Interviewer]: Why us?\n"); },
     [](UserActionsTest& t) {
         // Read straight after the press, these are the texts of a request that has just begun.
         // The transcript must stay as it was.
         EXPECT_EQ(t.status(), "Status: Generating Response");
         EXPECT_EQ(t.text_of(t.gui().response_text), "Generating response...\n\n");
         EXPECT_EQ(t.text_of(t.gui().transcription_text), "[Interviewer]: Why us?\n");
     }},
    {"Clear", "Clear",
     [](UserActionsTest& t) {
         // Both boxes and the status line get values that differ from the cleared state, so a
         // button that does nothing fails the checks.
         t.set_text(t.gui().transcription_text, "[Interviewer]: Why us?\n");
         t.set_text(t.gui().response_text, "an answer");
         t.gui()._set_status("Status: earlier");
     },
     [](UserActionsTest& t) {
         EXPECT_EQ(t.text_of(t.gui().transcription_text), "");
         EXPECT_EQ(t.text_of(t.gui().response_text), "");
         EXPECT_EQ(t.status(), "Status: Ready");
         EXPECT_FALSE(t.gui().generating_response);
     }},
    {"ApplyAudioSettings", "Apply Audio Settings", [](UserActionsTest&) {},
     [](UserActionsTest& t) {
         // No devices were found, so both chosen names are empty.
         EXPECT_EQ(t.status(), "Status: Audio settings applied - Mic: , Speaker: ");
     }},
    {"UploadResume", "Upload Resume (.txt)",
     [](UserActionsTest& t) {
         // The temporary stream closes at the end of this statement, so the file is complete
         // before the button reads it.
         std::ofstream(resume_path) << "Jo Doe, engineer";
         t.gui().ask_open_filename = [] { return resume_path; };
     },
     [](UserActionsTest& t) {
         // Deleting the file before the comparison is fine because the window must already hold
         // its contents. It also leaves nothing behind in the temporary directory.
         std::filesystem::remove(resume_path);
         EXPECT_EQ(t.gui().resume_text, "Jo Doe, engineer");
         // The label shows the file name without its directory.
         EXPECT_EQ(t.tk()(t.gui().resume_label, "cget", "-text"),
                   "Resume: " + std::filesystem::path(resume_path).filename().string());
         EXPECT_EQ(t.text_of(t.gui().response_text), "");
     }},
};

class ButtonTest : public UserActionsTest,
                   public ::testing::WithParamInterface<std::tuple<ButtonCase, Press>> {};

TEST_P(ButtonTest, EachButtonRunsItsOwnOperation) {
    const auto& [c, how] = GetParam();
    c.prepare(*this);
    press("TButton", c.caption, how);
    c.expect(*this);
}

// Four rows times two ways of pressing give eight tests. GoogleTest needs distinct names made of
// letters, digits or underscores, such as "ClearInvoked" and "ClearClicked".
INSTANTIATE_TEST_SUITE_P(Buttons, ButtonTest,
                         ::testing::Combine(::testing::ValuesIn(button_cases),
                                            ::testing::Values(Press::invoke, Press::click)),
                         [](const auto& param_info) {
                             return std::string(std::get<0>(param_info.param).name) +
                                    (std::get<1>(param_info.param) == Press::invoke ? "Invoked" : "Clicked");
                         });

class CheckBoxTest : public UserActionsTest, public ::testing::WithParamInterface<Press> {};

TEST_P(CheckBoxTest, TickingFlipsTheSwitchBeforeItsStateIsReported) {
    set_text(gui().transcription_text, "[Interviewer]: Why?\n");
    // The first press turns the switch on and the second turns it off. A status built from the
    // value before the flip would read Disabled after the first press.
    press("TCheckbutton", "Auto-Generate Answers", GetParam());
    EXPECT_TRUE(gui().auto_answer_enabled.get());
    EXPECT_EQ(status(), "Status: Auto-Answer Enabled");
    press("TCheckbutton", "Auto-Generate Answers", GetParam());
    EXPECT_FALSE(gui().auto_answer_enabled.get());
    EXPECT_EQ(status(), "Status: Auto-Answer Disabled");
    // Ticking requests no answer for the lines already shown.
    EXPECT_FALSE(gui().generating_response);
    EXPECT_EQ(text_of(gui().response_text), "");
}

INSTANTIATE_TEST_SUITE_P(Ways, CheckBoxTest, ::testing::Values(Press::invoke, Press::click),
                         [](const auto& param_info) {
                             return param_info.param == Press::invoke ? "Invoked" : "Clicked";
                         });

TEST_F(UserActionsTest, TheTickedSwitchMakesAPunctuatedLineStartAnAnswer) {
    press("TCheckbutton", "Auto-Generate Answers", Press::click);
    // The line goes through the update queue, so it takes a tick before the window handles it.
    gui().update_transcription("[Interviewer]: Why this company?");
    gui().process_gui_updates();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The request may reach the client after the tick has returned, so the test polls for up to
    // ten seconds rather than checking once.
    while (client->calls() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(client->calls(), 1);
}

struct DragCase {
    const char* name;
    double start;   // the slider's value before the drag
    double target;  // where the pointer is released, as a slider value; past the ends when outside [0.1, 1]
    // Expected for both the slider's value and the window's alpha after the drag.
    double opacity;
};

void PrintTo(const DragCase& c, std::ostream* out) {
    *out << c.name;
}

class SliderTest : public UserActionsTest, public ::testing::WithParamInterface<DragCase> {};

TEST_P(SliderTest, DraggingTheHandleSetsTheWindowOpacity) {
    const DragCase& c = GetParam();
    const std::string slider = find_widget(tk(), ".control", "TScale");
    ASSERT_FALSE(slider.empty());
    // Layout has to be done before the slider's width and handle position mean anything.
    tk()("update");
    tk()(slider, "set", c.start);
    const int width = std::stoi(tk()("winfo", "width", slider));
    // "coords" without a value gives the point for the current value, so this is where the handle
    // stands after the set above.
    const int handle = std::stoi(tk().call_list({slider, "coords"}).at(0));
    int to = 0;
    // Targets outside the range have no point on the trough, so they become 50 pixels beyond an
    // edge: -1.0 gives x = -50 and 2.0 gives width + 50. A target of 0.55 is converted by the
    // slider itself.
    if (c.target < 0.1) {
        to = -50;
    } else if (c.target > 1.0) {
        to = width + 50;
    } else {
        to = std::stoi(tk().call_list({slider, "coords", c.target}).at(0));
    }
    drag(tk(), slider, handle, to);
    // The pointer moves in whole pixels, so the value reached can differ a little from the target.
    EXPECT_NEAR(std::stod(tk()(slider, "get")), c.opacity, 0.02);
    EXPECT_NEAR(opacity(), c.opacity, 0.02);
}

// Each drag starts away from its goal. The second begins at 0.1, since from 1.0 a drag to the
// right would pass without moving anything.
INSTANTIATE_TEST_SUITE_P(Drags, SliderTest,
                         ::testing::Values(DragCase{"PastTheLeftEndStopsAtPointOne", 1.0, -1.0, 0.1},
                                           DragCase{"BackPastTheRightEndIsFullyOpaque", 0.1, 2.0, 1.0},
                                           DragCase{"ToTheMiddle", 1.0, 0.55, 0.55}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(UserActionsTest, TheAboutEntryOfTheHelpMenuOpensTheAboutBox) {
    // With no dialog open beforehand, the one found afterwards must come from the menu entry.
    ASSERT_TRUE(open_dialogs(tk()).empty());
    tk()(gui().help_menu, "invoke", "About");
    const auto dialogs = open_dialogs(tk());
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(tk()("wm", "title", dialogs[0]), "About Vorrelin");
}

}  // namespace
}  // namespace vorrelin::testing

// The manual question dialog, résumé upload, the auto-answer switch and the
// About box, driven through Tk as a user would: buttons are pressed with
// `invoke`, and the two modal toolkit dialogs are replaced.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/fake_keys.h"
#include "tests/window/tcl_payload.h"
#include "tests/window/window_fakes.h"

namespace vorrelin::testing {
namespace {

using namespace std::chrono_literals;

// Drives the main window through a real Tk interpreter and checks what the panes, labels and
// status line show after each action. The base fixture collects warnings in a list and finds
// dialogs and widgets by walking Tk's window tree; a derived one adds a temporary folder and a
// file chooser that returns a preset path. Tables of cases feed the tests of submitted questions,
// file contents, unreadable files and file names. Button presses take effect before the call
// returns, but a model's answer arrives through the event loop, so the test that waits for one has
// to run events.
struct Warning {
    std::string title;
    std::string message;
    std::string parent;
};

// Keeps every prompt it is asked and answers with a fixed text.
class RecordingModel : public LanguageModelClient {
public:
    explicit RecordingModel(std::string answer) : answer_(std::move(answer)) {}
    // Called from the answer task while the test may read the prompts, hence the lock. `contents`
    // is only a view, so a string of its own is stored, which stays valid after the call.
    std::optional<std::string> generate_content(std::string_view, std::string_view contents) override {
        std::lock_guard lock(mutex_);
        prompts_.emplace_back(contents);
        return answer_;
    }
    // Returns a copy made under the lock, so the caller can look through it while further prompts
    // are added.
    std::vector<std::string> prompts() const {
        std::lock_guard lock(mutex_);
        return prompts_;
    }

private:
    std::string answer_;
    // Mutable so that the const reader can lock it too.
    mutable std::mutex mutex_;
    std::vector<std::string> prompts_;
};

class DialogsTest : public GuiTest {
protected:
    void SetUp() override {
        GuiTest::SetUp();
        make_gui();
        // Stands in for the modal box, which would wait for a click that no one makes here. The
        // check on the parent runs at the moment of the call, since the dialog could be gone by
        // the time the test looks.
        gui().show_warning = [this](const std::string& title, const std::string& message,
                                    const std::string& parent) {
            // The dialog must still be there, as the box's parent.
            EXPECT_EQ(tk()("winfo", "exists", parent), "1");
            warnings.push_back({title, message, parent});
        };
    }

    // The top-level children of the main window.
    std::vector<std::string> dialogs() {
        std::vector<std::string> found;
        // The main window's children include its ordinary widgets as well, so the class decides
        // which ones are dialogs. Only direct children are looked at.
        for (const auto& child : tk().call_list({"winfo", "children", "."}))
            if (tk()("winfo", "class", child) == "Toplevel") found.push_back(child);
        return found;
    }
    // A wrong count fails the test without stopping it: the caller gets "" when there is no dialog
    // and the first one when there are several.
    std::string only_dialog() {
        const auto found = dialogs();
        EXPECT_EQ(found.size(), 1u);
        return found.empty() ? std::string() : found.front();
    }
    // The descendant of `path` of class `widget_class` that shows `text`, or "".
    std::string find_widget(const std::string& path, const std::string& widget_class,
                            const std::string& text = "") {
        // Depth first: a child is tested before its own descendants, and these before its next
        // sibling, so the first match in that order wins.
        for (const auto& child : tk().call_list({"winfo", "children", path})) {
            // The order of these conditions matters. Asking a widget for `-text` is a Tcl error if
            // its class has no such option, as with Text, so the class is compared first and an
            // empty `text` skips the question.
            if (tk()("winfo", "class", child) == widget_class &&
                (text.empty() || tk()(child, "cget", "-text") == text))
                return child;
            if (auto inner = find_widget(child, widget_class, text); !inner.empty()) return inner;
        }
        return {};
    }
    // A Tk text widget keeps a newline of its own at the end; "end-1c" leaves it out, so an empty
    // pane reads as "" and a typed final newline still shows.
    std::string pane(const std::string& text_widget) { return tk()(text_widget, "get", "1.0", "end-1c"); }

    // Opens the manual question dialog the way the program does.
    std::string open_manual_dialog() {
        // The dialog opens only with this mode on and a transcript without text. The request
        // returns while the dialog is still open, so the test can go on to operate it.
        gui().text_only_mode = true;
        gui().generate_answer();
        return only_dialog();
    }
    void type_into_dialog(const std::string& dialog, const std::string& text) {
        tk()(find_widget(dialog, "Text"), "insert", "end", text);
    }
    // `invoke` runs the button's command before it returns, so its effects can be checked on the
    // next line. A missing button ends this helper only, not the test that called it.
    void press(const std::string& dialog, const std::string& caption) {
        const std::string button = find_widget(dialog, "TButton", caption);
        ASSERT_FALSE(button.empty()) << caption;
        tk()(button, "invoke");
    }

    // Puts `fake` in the place of the toolkit command `name` (a modal dialog).
    void replace_command(const std::string& name, tk::Interp::Command fake) {
        // Tcl refuses to rename a command onto a name in use, so the old command goes first:
        // renaming it to "" deletes it. The lookup before that avoids the error for a name that
        // does not exist yet.
        const std::string made = tk().command("fake", std::move(fake));
        if (!tk().call_list({"info", "commands", name}).empty()) tk()("rename", name, "");
        tk()("rename", made, name);
    }

    std::vector<Warning> warnings;
};

// --- manual question dialog

TEST_F(DialogsTest, EmptyTranscriptInTextOnlyModeOpensTheDialogOverTheWindow) {
    // Text from before the request, so that the last check can show that opening the dialog leaves
    // the answer pane alone.
    tk()(gui().response_text, "insert", "end", "earlier answer");
    const std::string dialog = open_manual_dialog();
    // Until its events are handled, a new window reports a width and height of 1.
    tk()("update");

    EXPECT_EQ(tk()("wm", "title", dialog), "Manual Text Input");
    EXPECT_EQ(tk()("winfo", "width", dialog), "500");
    EXPECT_EQ(tk()("winfo", "height", dialog), "300");
    EXPECT_EQ(tk()("wm", "resizable", dialog), "1 1");
    // Being transient for "." ties the dialog to the main window, and the grab checked next sends
    // the program's mouse input to the dialog.
    EXPECT_EQ(tk()("wm", "transient", dialog), ".");
    EXPECT_EQ(tk()("grab", "current"), dialog);
    EXPECT_EQ(tk()(dialog, "cget", "-background"), "#1A1A1A");
    // Closing from the title bar just destroys it; no keys of its own.
    EXPECT_EQ(tk()("wm", "protocol", dialog, "WM_DELETE_WINDOW"), "");
    EXPECT_EQ(tk()("bind", dialog), "");

    const std::string label = find_widget(dialog, "TLabel");
    EXPECT_EQ(tk()(label, "cget", "-text"), "Enter interviewer's question:");
    EXPECT_EQ(tk()(label, "cget", "-foreground"), "white");
    const std::string input = find_widget(dialog, "Text");
    ASSERT_FALSE(input.empty());
    EXPECT_EQ(tk()(input, "cget", "-wrap"), "word");
    EXPECT_EQ(tk()(input, "cget", "-height"), "10");
    EXPECT_EQ(tk()(input, "cget", "-width"), "50");
    EXPECT_EQ(tk()(input, "cget", "-background"), "#2A2A2A");
    EXPECT_EQ(tk()(input, "cget", "-foreground"), "white");
    EXPECT_EQ(tk()(input, "cget", "-insertbackground"), "white");
    EXPECT_EQ(tk()(input, "cget", "-state"), "normal");
    EXPECT_EQ(tk()("bind", input), "");
    EXPECT_FALSE(find_widget(dialog, "Scrollbar").empty());

    // "Submit" stands left of "Cancel" in one row.
    const std::string submit = find_widget(dialog, "TButton", "Submit");
    const std::string cancel = find_widget(dialog, "TButton", "Cancel");
    ASSERT_FALSE(submit.empty());
    ASSERT_FALSE(cancel.empty());
    // The x positions compared below are relative to the parent, so they say something about left
    // and right only if both buttons share one.
    EXPECT_EQ(tk()("winfo", "parent", submit), tk()("winfo", "parent", cancel));
    EXPECT_LT(std::stoi(tk()("winfo", "x", submit)), std::stoi(tk()("winfo", "x", cancel)));

    // The request that opened it has ended without touching the panes.
    EXPECT_FALSE(gui().generating_response);
    EXPECT_EQ(status(), "Status: Ready");
    EXPECT_EQ(pane(gui().response_text), "earlier answer");
}

// The transcript is empty here as well; the mode alone makes the difference.
TEST_F(DialogsTest, NoDialogOutsideTextOnlyMode) {
    gui().generate_answer();
    EXPECT_TRUE(dialogs().empty());
}

// One submitted text and its outcome. `pane_before` may hold nothing but white space, since with
// real text in the transcript the request would not open the dialog.
struct SubmitCase {
    const char* name;
    std::string pane_before;
    std::string typed;
    std::string pane_after;  // "" with warning: unchanged
    bool warned;
};

// GoogleTest finds this through the argument's namespace, so it has to stay next to the type.
// Without it a failing case would be printed as raw bytes.
void PrintTo(const SubmitCase& c, std::ostream* out) {
    *out << c.name;
}

// Adds only the parameter interface: the fixture already brings GoogleTest's `Test` base, and
// `TestWithParam` would bring a second one.
class ManualSubmitTest : public DialogsTest, public ::testing::WithParamInterface<SubmitCase> {};

TEST_P(ManualSubmitTest, WritesTheQuestionAsAnInterviewerLineOrWarns) {
    const SubmitCase& c = GetParam();
    tk()(gui().transcription_text, "insert", "end", c.pane_before);
    const std::string dialog = open_manual_dialog();
    ASSERT_FALSE(dialog.empty());
    type_into_dialog(dialog, c.typed);
    press(dialog, "Submit");

    // A refused text changes nothing: the dialog stays open with the text still in it, and neither
    // the transcript nor the last speaker is touched.
    if (c.warned) {
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_EQ(warnings[0].title, "Empty Input");
        EXPECT_EQ(warnings[0].message, "Please enter some text.");
        EXPECT_EQ(warnings[0].parent, dialog);
        EXPECT_EQ(pane(gui().transcription_text), c.pane_before);
        EXPECT_EQ(tk()("winfo", "exists", dialog), "1");
        EXPECT_EQ(pane(find_widget(dialog, "Text")), c.typed);
        EXPECT_FALSE(gui().last_speaker.has_value());
        EXPECT_EQ(status(), "Status: Ready");
    } else {
        EXPECT_TRUE(warnings.empty());
        EXPECT_EQ(pane(gui().transcription_text), c.pane_after);
        EXPECT_TRUE(dialogs().empty());
        EXPECT_EQ(gui().last_speaker, std::optional<std::string>("Interviewer"));
        // The new request found the line and went ahead.
        EXPECT_EQ(status(), "Status: Generating Response");
        EXPECT_EQ(pane(gui().response_text), "Generating response...\n\n");
    }
    // Checked in both branches, as the typed text has to reach Tk as a value and not as script,
    // whether it is accepted or refused.
    EXPECT_FALSE(injected(tk()));
}

// Only the two ends are trimmed: "   Why this company?  \n\n" becomes one tagged line with one
// newline, while inner line breaks stay and get no tag of their own. Blanks outside ASCII count as
// empty too. The case names become parts of the test names, so they must be unique and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Questions, ManualSubmitTest,
    ::testing::Values(SubmitCase{"Nothing", "", "", "", true},
                      SubmitCase{"BlanksAndLineBreaks", "", "  \n \t\n\n ", "", true},
                      SubmitCase{"UnicodeBlanksOnly", "", "\xE2\x80\x83\xC2\xA0\n", "", true},
                      SubmitCase{"TrimmedAtBothEnds", "", "   Why this company?  \n\n",
                                 "[Interviewer]: Why this company?\n", false},
                      SubmitCase{"ThreeLinesOnlyFirstTagged", "", "First part\nsecond part\nthird part?",
                                 "[Interviewer]: First part\nsecond part\nthird part?\n", false},
                      SubmitCase{"TclStaysText", "", tcl_payload, "[Interviewer]: " + tcl_payload + "\n",
                                 false},
                      SubmitCase{"TclOnSeveralLinesStaysText", "", "{\n" + tcl_payload + "\n}",
                                 "[Interviewer]: {\n" + tcl_payload + "\n}\n", false},
                      SubmitCase{"AppendedAfterWhiteSpaceOnlyPane", " \n\n", "Hello?",
                                 " \n\n[Interviewer]: Hello?\n", false}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(DialogsTest, NoBlankLineBeforeTheQuestionWhateverTheLastSpeaker) {
    // The speaker changes from Candidate to Interviewer here, and still the pane starts directly
    // with the tag.
    gui().last_speaker = "Candidate";
    const std::string dialog = open_manual_dialog();
    type_into_dialog(dialog, "Next?");
    press(dialog, "Submit");
    EXPECT_EQ(pane(gui().transcription_text), "[Interviewer]: Next?\n");
}

TEST_F(DialogsTest, CancelAndTitleBarCloseWriteNothingAndTheNextRequestOpensANewDialog) {
    // The second round depends on the first having closed its dialog, because the helper that
    // opens one expects to find exactly one.
    for (const char* how : {"cancel", "title bar"}) {
        SCOPED_TRACE(how);
        const std::string dialog = open_manual_dialog();
        type_into_dialog(dialog, "not sent");
        if (std::string(how) == "cancel") {
            press(dialog, "Cancel");
        } else {
            tk()("destroy", dialog);  // what the title bar's close does without a handler
        }
        EXPECT_TRUE(dialogs().empty());
        // A grab left behind would keep the main window from getting mouse input after the dialog
        // is gone.
        EXPECT_EQ(tk()("grab", "current"), "");
        EXPECT_EQ(pane(gui().transcription_text), "");
        EXPECT_EQ(status(), "Status: Ready");
        EXPECT_FALSE(gui().generating_response);
    }
    // The transcript is still empty, so the same request leads to the dialog again.
    open_manual_dialog();
    EXPECT_EQ(dialogs().size(), 1u);
}

TEST_F(DialogsTest, SubmittedQuestionIsAnsweredInTheAnswerPane) {
    auto model = std::make_shared<RecordingModel>("A drafted answer.");
    // Has to be in place before "Submit", which starts the request. The factory ignores its
    // argument and hands out this one model, so the test can read the prompts from its own
    // pointer.
    gui().gemini_client.store(std::make_shared<const GeminiClient>(
        fake_model_key(),
        [model](const std::string&) -> std::shared_ptr<LanguageModelClient> { return model; }));
    const std::string dialog = open_manual_dialog();
    type_into_dialog(dialog, "What is your greatest strength?");
    press(dialog, "Submit");

    // The answer is made on another thread and shown by the event loop. Up to 200 rounds of 20 ms
    // give it about four seconds; running out of rounds is not reported here but by the check that
    // follows.
    for (int i = 0; i < 200 && pane(gui().response_text) != "A drafted answer."; ++i)
        tk().run_events_for(20ms);
    EXPECT_EQ(pane(gui().response_text), "A drafted answer.");
    // The status is posted separately after the text, so it needs its own wait. The guard is free
    // by the time it is posted, which leaves the way open for the next request below.
    for (int i = 0; i < 200 && status() != "Status: Ready"; ++i) tk().run_events_for(20ms);
    EXPECT_EQ(status(), "Status: Ready");
    const auto prompts = model->prompts();
    ASSERT_EQ(prompts.size(), 1u);
    // The prompt may hold more than the question, so the tagged line is only searched for.
    EXPECT_NE(prompts[0].find("[Interviewer]: What is your greatest strength?"), std::string::npos);
    // The line is in the pane now, so the next request does not open the dialog again.
    gui().generate_answer();
    EXPECT_TRUE(dialogs().empty());
}

TEST_F(DialogsTest, RealWarningBoxIsAWarningOverTheDialog) {
    // Without a replacement the program calls Tk's own message box, which is then replaced at the
    // Tcl level to catch its arguments.
    gui().show_warning = nullptr;
    std::vector<std::string> words;
    // The fake writes to a local variable, so it may be called only while this test body runs.
    replace_command("tk_messageBox", [&](const tk::Interp::Arguments& args) { words = args; });
    const std::string dialog = open_manual_dialog();
    // Nothing was typed, so this press leads to the warning.
    press(dialog, "Submit");
    const std::vector<std::string> expected{"-title",  "Empty Input", "-message", "Please enter some text.",
                                            "-icon",   "warning",     "-type",    "ok",
                                            "-parent", dialog};
    // Compares the whole argument list, so an extra option or a changed order fails as well.
    EXPECT_EQ(words, expected);
    EXPECT_EQ(tk()("winfo", "exists", dialog), "1");
}

// --- résumé upload

class ResumeTest : public DialogsTest {
protected:
    void SetUp() override {
        DialogsTest::SetUp();
        // The process id keeps test programs that run side by side apart. Tests within one process
        // get the same folder, so each has to leave it removed.
        dir = std::filesystem::temp_directory_path() / ("vorrelin-resume-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        // Reads `chosen` when the program asks, not now, so each upload can set a different path
        // first.
        gui().ask_open_filename = [this] { return chosen; };
    }
    void TearDown() override {
        // Also removes the file without access rights, since deleting needs rights on the folder
        // and not on the file.
        std::filesystem::remove_all(dir);
        DialogsTest::TearDown();
    }
    // Binary mode writes the bytes unchanged, which the line-ending and encoding cases need. The
    // stream is a temporary, so the file is flushed and closed before its path is returned.
    std::string write_file(const std::string& name, const std::string& bytes) {
        const auto path = dir / name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path.string();
    }
    // An empty path stands for a chooser that was cancelled.
    void upload(const std::string& path) {
        chosen = path;
        gui().upload_resume();
    }
    std::string resume_label() { return tk()(gui().resume_label, "cget", "-text"); }

    std::filesystem::path dir;
    std::string chosen;
};

struct ResumeCase {
    const char* name;
    std::string file_name;
    std::string bytes;
    std::string resume;
    std::string shown_name = "";  // in the label; "" means file_name
};

void PrintTo(const ResumeCase& c, std::ostream* out) {
    *out << c.name;
}

class ResumeReadTest : public ResumeTest, public ::testing::WithParamInterface<ResumeCase> {};

TEST_P(ResumeReadTest, LoadsTheWholeTextWithSingleNewlines) {
    const ResumeCase& c = GetParam();
    // A text the program would not write itself, so any change to the status line shows.
    tk()(gui().status_label, "configure", "-text", "Status: earlier");
    upload(write_file(c.file_name, c.bytes));
    EXPECT_EQ(gui().resume_text, c.resume);
    EXPECT_EQ(resume_label(), "Resume: " + (c.shown_name.empty() ? c.file_name : c.shown_name));
    EXPECT_EQ(status(), "Status: earlier");  // a good load reports nothing
    EXPECT_FALSE(injected(tk()));
}

// In the line-ending case "\r\n" and a lone "\r" each give one newline, so "c\r\r\nd" becomes
// "c\n\nd" and the final "\n\r" becomes two. In the backslash case the whole string is one file
// name on this system, yet the label shows only what follows the last backslash.
INSTANTIATE_TEST_SUITE_P(
    Files, ResumeReadTest,
    ::testing::Values(
        ResumeCase{"Empty", "empty.txt", "", ""},
        ResumeCase{"KeptAsIs", "cv.txt", "  Jane Doe\n\tEngineer  \n\n", "  Jane Doe\n\tEngineer  \n\n"},
        ResumeCase{"WindowsAndOldMacLineEnds", "win.txt", "a\r\nb\rc\r\r\nd\n\r", "a\nb\nc\n\nd\n\n"},
        ResumeCase{"ByteOrderMarkStays", "bom.txt", "\xEF\xBB\xBFname", "\xEF\xBB\xBFname"},
        ResumeCase{"MultiByteText", "utf8.txt", "Zo\xC3\xAB \xE2\x82\xAC \xF0\x9F\x98\x80",
                   "Zo\xC3\xAB \xE2\x82\xAC \xF0\x9F\x98\x80"},
        ResumeCase{"AnyExtension", "resume.md", "# CV", "# CV"},
        ResumeCase{"TclInTheTextStaysText", "tcl.txt", tcl_payload + "\n{\n", tcl_payload + "\n{\n"},
        ResumeCase{"BackslashIsAFolderSeparator", "C:\\Users\\cv.txt", "x", "x", "cv.txt"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// `kind` says how the path is made to fail. `bytes` is used for `write` alone; the other kinds
// ignore it.
struct BadFileCase {
    const char* name;
    std::string bytes;  // written to "bad.txt" unless `path` says otherwise
    enum { write, missing, folder, unreadable } kind;
};

void PrintTo(const BadFileCase& c, std::ostream* out) {
    *out << c.name;
}

class ResumeFailureTest : public ResumeTest, public ::testing::WithParamInterface<BadFileCase> {};

TEST_P(ResumeFailureTest, ShowsTheErrorAndKeepsTheEarlierResume) {
    const BadFileCase& c = GetParam();
    // A good load first, so that there is an earlier text and label for the failed one to leave in
    // place.
    upload(write_file("good.txt", "good resume"));
    ASSERT_EQ(resume_label(), "Resume: good.txt");

    std::string path = (dir / "bad.txt").string();
    switch (c.kind) {
        case BadFileCase::write:
            write_file("bad.txt", c.bytes);
            break;
        case BadFileCase::missing:
            break;
        // On POSIX systems a folder can often be opened for reading and fails only at the first
        // read, so this covers an error that comes after opening.
        case BadFileCase::folder:
            std::filesystem::create_directories(path);
            break;
        case BadFileCase::unreadable:
            if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
            // Written before the rights are taken away, as it could not be opened for writing
            // afterwards.
            write_file("bad.txt", "secret");
            ::chmod(path.c_str(), 0);
            break;
    }
    upload(path);

    const std::string prefix = "Error loading resume: ";
    // A search that may only match at position 0 tests for a prefix. The description after it
    // differs between errors and systems, so only its presence is checked.
    EXPECT_EQ(status().rfind(prefix, 0), 0u) << status();
    EXPECT_GT(status().size(), prefix.size()) << "the error's description follows";
    EXPECT_EQ(gui().resume_text, "good resume");
    EXPECT_EQ(resume_label(), "Resume: good.txt");
}

// The first five rows are files that are not valid UTF-8, each for a different reason. "abc\xFF"
// and "def" are separate literals because a hex escape takes in every hex digit that follows, and
// d, e and f are such digits.
INSTANTIATE_TEST_SUITE_P(
    Files, ResumeFailureTest,
    ::testing::Values(BadFileCase{"OneInvalidByte",
                                  "abc\xFF"
                                  "def",
                                  BadFileCase::write},
                      BadFileCase{"CutOffSequence", "abc\xE2\x82", BadFileCase::write},
                      BadFileCase{"OverlongSlash", "\xC0\xAF", BadFileCase::write},
                      BadFileCase{"EncodedSurrogate", "\xED\xA0\x80", BadFileCase::write},
                      BadFileCase{"PastLastCodePoint", "\xF4\x90\x80\x80", BadFileCase::write},
                      BadFileCase{"Missing", "", BadFileCase::missing},
                      BadFileCase{"Folder", "", BadFileCase::folder},
                      BadFileCase{"Unreadable", "", BadFileCase::unreadable}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The file's name as Tcl reads it from the file system: the bytes themselves
// under a UTF-8 locale, one character per byte under a Latin-1 one.
std::string as_the_toolkit_reads(tk::Interp& tk, const std::string& name_bytes) {
    const std::string system = tk("encoding", "system");
    if (system == "utf-8") return name_bytes;
    // Reported without stopping: any other encoding is still converted as Latin-1 below.
    EXPECT_EQ(system, "iso8859-1");
    std::string text;
    for (const char c : name_bytes) {
        const auto byte = static_cast<unsigned char>(c);
        // ASCII bytes are the same in both encodings. Each higher byte becomes a two-byte UTF-8
        // character: 0xBC gives 0xC0 | 2 = 0xC2 and 0x80 | 0x3C = 0xBC.
        if (byte < 0x80) {
            text += c;
        } else {
            text += static_cast<char>(0xC0 | (byte >> 6));
            text += static_cast<char>(0x80 | (byte & 0x3F));
        }
    }
    return text;
}

struct FileNameCase {
    const char* name;
    std::string file_name;
    std::string shown_name = "";  // in the label; "" means file_name
};

void PrintTo(const FileNameCase& c, std::ostream* out) {
    *out << c.name;
}

// The real chooser's path, in the form Tk gives it: its own string form of
// the name the file system holds, as `glob` returns it. Run under a UTF-8
// locale and, by a second test entry, under LC_ALL=C.
class ResumeFileNameTest : public ResumeTest, public ::testing::WithParamInterface<FileNameCase> {};

TEST_P(ResumeFileNameTest, AFileChosenInTheDialogLoadsWhateverItsName) {
    const FileNameCase& c = GetParam();
    const char* locale = std::getenv("LC_ALL");
    if (locale != nullptr && std::string(locale) == "C") {
        // Without this check the run under the C locale could pass while only repeating the UTF-8
        // one.
        ASSERT_NE(tk()("encoding", "system"), "utf-8") << "the C locale did not reach Tcl";
    }
    // A folder for this case alone, so that the pattern `*` in the fake chooser finds exactly one
    // file.
    const auto folder = dir / c.name;
    std::filesystem::create_directories(folder);
    std::ofstream(folder / c.file_name, std::ios::binary) << "the resume of " << c.name;
    // Passed as a variable and not pasted into the script below, so Tcl does not parse characters
    // of the path as syntax.
    tk().set_var("::chosen_folder", folder.string());
    // `args` takes whatever options the program passes. Tcl itself builds the returned path, so
    // the name makes the same round trip as one picked by a user.
    tk()("proc", "tk_getOpenFile", "args", "lindex [glob -directory $::chosen_folder *] 0");
    gui().ask_open_filename = nullptr;
    tk()(gui().status_label, "configure", "-text", "Status: earlier");

    tk()(find_widget(".", "TButton", "Upload Resume (.txt)"), "invoke");
    EXPECT_EQ(status(), "Status: earlier");
    // The text names its case, so loading some other file would be noticed.
    EXPECT_EQ(gui().resume_text, std::string("the resume of ") + c.name);
    EXPECT_EQ(resume_label(),
              "Resume: " + as_the_toolkit_reads(tk(), c.shown_name.empty() ? c.file_name : c.shown_name));
    EXPECT_FALSE(injected(tk()));
}

// Brackets, dollar signs, braces and quotes would run or break a script if the name were ever put
// into one. In the backslash row the label keeps the blank after the separator, giving "
// $HOME.txt", and the last row keeps its leading and double blanks.
INSTANTIATE_TEST_SUITE_P(
    Names, ResumeFileNameTest,
    ::testing::Values(FileNameCase{"LatinLetters", "M\u00FCller R\u00E9sum\u00E9 \u00C5ngstr\u00F6m.txt"},
                      FileNameCase{"Emoji", "cv \U0001F600\U0001F680.txt"},
                      FileNameCase{"TclSyntax", "[set ::injected 1] $::tcl_platform(os) {a} } \" ;.txt"},
                      FileNameCase{"BackslashEndsTheShownName", "[set ::injected 1] {a} \\ $HOME.txt",
                                   " $HOME.txt"},
                      FileNameCase{"Spaces", "  my resume  2024 .txt"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(ResumeTest, CancelledChooserChangesNothing) {
    upload(write_file("cv.txt", "kept"));
    tk()(gui().status_label, "configure", "-text", "Status: earlier");
    // Follows a good load, so text, label and status all have something to lose.
    upload("");
    EXPECT_EQ(gui().resume_text, "kept");
    EXPECT_EQ(resume_label(), "Resume: cv.txt");
    EXPECT_EQ(status(), "Status: earlier");
}

TEST_F(ResumeTest, SuccessAfterAFailureKeepsTheErrorInTheStatusLine) {
    upload((dir / "missing.txt").string());
    // Kept for the comparison at the end, since the wording after the prefix depends on the
    // system.
    const std::string error = status();
    ASSERT_EQ(error.rfind("Error loading resume: ", 0), 0u);
    // A good load does not write to the status line, so the old error remains although label and
    // text are new.
    upload(write_file("next.txt", "next"));
    EXPECT_EQ(resume_label(), "Resume: next.txt");
    EXPECT_EQ(gui().resume_text, "next");
    EXPECT_EQ(status(), error);
}

TEST_F(ResumeTest, TheUploadButtonUsesTheRealChooserWithTheTextFilesFilter) {
    gui().ask_open_filename = nullptr;
    std::vector<std::string> words;
    // The fake returns no path, which counts as a cancelled chooser, so the label below keeps its
    // initial text.
    replace_command("tk_getOpenFile", [&](const tk::Interp::Arguments& args) { words = args; });
    tk()(find_widget(".", "TButton", "Upload Resume (.txt)"), "invoke");
    // The filter is a single word holding a list of one pair, name and pattern. It is compared as
    // a string, so the braces count.
    const std::vector<std::string> expected{"-filetypes", "{{Text Files} *.txt}"};
    EXPECT_EQ(words, expected);
    EXPECT_EQ(resume_label(), "No resume uploaded");
}

// --- auto-answer switch

TEST_F(DialogsTest, CheckBoxReportsItsStateAndRequestsNoAnswer) {
    // With a question already in the transcript there is something to answer, so the checks at the
    // end show that the switch alone starts no request.
    tk()(gui().transcription_text, "insert", "end", "[Interviewer]: Why?\n");
    const std::string check = find_widget(".", "TCheckbutton", "Auto-Generate Answers");
    ASSERT_FALSE(check.empty());
    // `invoke` flips the linked variable and then runs the command, as a click does.
    tk()(check, "invoke");
    EXPECT_TRUE(gui().auto_answer_enabled.get());
    EXPECT_EQ(status(), "Status: Auto-Answer Enabled");
    tk()(check, "invoke");
    EXPECT_FALSE(gui().auto_answer_enabled.get());
    EXPECT_EQ(status(), "Status: Auto-Answer Disabled");
    EXPECT_FALSE(gui().generating_response);
    EXPECT_EQ(pane(gui().response_text), "");
}

// --- About box

TEST_F(DialogsTest, AboutBoxIsAFixedSizeModalDialogClosedByOk) {
    tk()(gui().help_menu, "invoke", "About");
    const std::string about = only_dialog();
    // Lets Tk lay the box out, so that the width and height read below are the real ones.
    tk()("update");
    EXPECT_EQ(tk()("wm", "title", about), "About Vorrelin");
    EXPECT_EQ(tk()("winfo", "width", about), "300");
    EXPECT_EQ(tk()("winfo", "height", about), "200");
    EXPECT_EQ(tk()("wm", "resizable", about), "0 0");
    EXPECT_EQ(tk()("wm", "transient", about), ".");
    EXPECT_EQ(tk()("grab", "current"), about);
    EXPECT_EQ(tk()(about, "cget", "-background"), "#1A1A1A");
    EXPECT_EQ(tk()("wm", "protocol", about, "WM_DELETE_WINDOW"), "");
    EXPECT_EQ(tk()("bind", about), "");

    const std::string label = find_widget(about, "TLabel");
    ASSERT_FALSE(label.empty());
    EXPECT_EQ(tk()(label, "cget", "-justify"), "center");
    // Only the first line of the text is fixed here; what follows it is left open.
    EXPECT_EQ(tk()(label, "cget", "-text").rfind("Vorrelin\n", 0), 0u);

    press(about, "OK");
    EXPECT_TRUE(dialogs().empty());
    EXPECT_EQ(tk()("grab", "current"), "");
}

TEST_F(DialogsTest, EachAboutRequestBuildsANewBox) {
    gui().show_about();
    const std::string first = only_dialog();
    // Gone before the next two calls, so the two boxes counted at the end are both new. The calls
    // return without waiting for their box to close, which is how two can be open together.
    tk()("destroy", first);
    gui().show_about();
    gui().show_about();
    EXPECT_EQ(dialogs().size(), 2u);
}

}  // namespace
}  // namespace vorrelin::testing

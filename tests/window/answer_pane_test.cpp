// Answer requests: one at a time, the last ten lines of the transcript, the
// context text, the placeholder, pieces and errors in the answer pane, and an
// answer task that outlives its window.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "answers/answer_prompt.h"
#include "tests/fakes/llm_scripted_client.h"
#include "tests/support/fake_keys.h"
#include "tests/window/clipboard_owner.h"
#include "tests/window/tcl_payload.h"
#include "tests/window/window_fakes.h"

namespace vorrelin::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* placeholder = "Generating response...\n\n";
constexpr const char* no_generator = "API not connected. Please restart the application.";
// The context sent when there is neither a resume nor a context text: both labels stay, with
// nothing after them.
constexpr const char* empty_context = "Resume: \n\nCompany Background & Role: ";

// A reply that waits until the test lets it go.
class Gate {
public:
    void open() {
        {
            // The flag changes under the mutex, so a waiter cannot test it, find it false and then
            // miss the notification before it sleeps.
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        changed_.notify_all();
    }
    void wait() {
        std::unique_lock lock(mutex_);
        // Returns at once if the gate is already open. Nothing closes it again, so a reply asked
        // for a second time passes straight through.
        changed_.wait(lock, [&] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
};

// Builds a window for each test and offers short ways to give it a generator and to fill and read
// its text widgets. The usual order in the tests is generator, transcript, generate_answer(), then
// finish_answer() before looking at the final pane or at what the client was asked.
class AnswerPaneTest : public GuiTest {
protected:
    void SetUp() override {
        GuiTest::SetUp();
        make_gui(quiet_services());
    }
    void use_generator(ScriptedLanguageModelClient::Reply reply) {
        // The test keeps its own share of the client, so it can read the number of calls and the
        // last contents after the window has used it. Without a call to use_generator, `client`
        // stays null.
        client = std::make_shared<ScriptedLanguageModelClient>(std::move(reply));
        gui().gemini_client.store(std::make_shared<const GeminiClient>(
            fake_model_key(), ScriptedLanguageModelClient::factory_for(client)));
    }
    void answer_with(std::optional<std::string> answer) {
        // Captured by value, because the reply runs after answer_with has returned.
        use_generator([answer] { return answer; });
    }
    void set_text(const std::string& widget, const std::string& text) {
        tk()(widget, "delete", "1.0", "end");
        tk()(widget, "insert", "end", text);
    }
    // A Tk text widget always ends in a newline of its own; "end-1c" leaves that one out, so the
    // result is exactly the text put in, including its own trailing newlines.
    std::string text_of(const std::string& widget) { return tk()(widget, "get", "1.0", "end-1c"); }
    std::string answer_pane() { return text_of(gui().response_text); }
    // Runs update-queue ticks until the answer task has ended and its last
    // item, the status message, has run.
    std::shared_ptr<ScriptedLanguageModelClient> client;
};

std::string numbered_lines(int from, int to) {
    std::string text;
    for (int i = from; i <= to; ++i)
        text += (i > from ? "\n" : "") + std::string("line ") + std::to_string(i);
    return text;
}

struct TranscriptCase {
    std::string name;
    std::string pane;
    std::string sent;  // the recent transcript the generator is asked with
};

// Named in test lists by its name alone.
void PrintTo(const TranscriptCase& c, std::ostream* out) {
    *out << c.name;
}

class RecentTranscriptTest : public AnswerPaneTest, public ::testing::WithParamInterface<TranscriptCase> {};

TEST_P(RecentTranscriptTest, TheLastTenLinesAreSent) {
    const TranscriptCase& c = GetParam();
    answer_with("fine");
    set_text(gui().transcription_text, c.pane);
    gui().generate_answer();
    ASSERT_TRUE(finish_answer());
    // Checked first, so that the contents compared below come from the one request made here.
    ASSERT_EQ(client->calls(), 1);
    EXPECT_EQ(client->last_contents(), build_answer_prompt(c.sent, empty_context));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RecentTranscriptTest,
    ::testing::Values(TranscriptCase{"TwentyFiveLines", numbered_lines(1, 25) + "\n", numbered_lines(16, 25)},
                      TranscriptCase{"BlankSeparatorCountsAsALine",
                                     numbered_lines(1, 12) + "\n\n[Candidate]: Yes.\n",
                                     numbered_lines(5, 12) + "\n\n[Candidate]: Yes."},
                      TranscriptCase{"FewerThanTen", "[Interviewer]: Hi?\n", "[Interviewer]: Hi?"},
                      TranscriptCase{"TrailingBlankLinesAndBlanksAreTrimmedFirst",
                                     "\n  " + numbered_lines(1, 10) + "\n\n \t\n\u3000\n\n",
                                     numbered_lines(1, 10)},
                      TranscriptCase{"LinesAreNotTrimmedOneByOne", "  a  \n  b  \n", "a  \n  b"},
                      TranscriptCase{"EveryKindOfLineBreakSplits",
                                     "0\n1\r2\r\n3\v4\f5\x1c"
                                     "6\x1d"
                                     "7\x1e"
                                     "8\u0085"
                                     "9\u2028"
                                     "10\u2029"
                                     "11",
                                     "2\n3\n4\n5\n6\n7\n8\n9\n10\n11"}),
    [](const auto& test_case) { return test_case.param.name; });

// The first three texts are input; `company_background` is what the window must store, and
// `additional_context` is the whole context text the prompt must be built with.
struct ContextCase {
    std::string name;
    std::string resume;
    std::string context_box;
    std::string company_background;
    std::string additional_context;
};

// Named in test lists by its name alone.
void PrintTo(const ContextCase& c, std::ostream* out) {
    *out << c.name;
}

class ContextTest : public AnswerPaneTest, public ::testing::WithParamInterface<ContextCase> {};

TEST_P(ContextTest, ResumeWholeAndTheContextBoxTrimmed) {
    const ContextCase& c = GetParam();
    answer_with("fine");
    gui().resume_text = c.resume;
    set_text(gui().context_text, c.context_box);
    set_text(gui().transcription_text, "[Interviewer]: Why us?\n");
    gui().generate_answer();
    // Looked at before finish_answer() because generate_answer() itself stores the trimmed text,
    // not the task it starts.
    EXPECT_EQ(gui().company_background, c.company_background);
    ASSERT_TRUE(finish_answer());
    EXPECT_EQ(client->last_contents(), build_answer_prompt("[Interviewer]: Why us?", c.additional_context));
    EXPECT_FALSE(injected(tk()));
}

// The resume goes in as it is: its own final newline and the two before the second label make
// three in a row in ResumeGoesInUntrimmed. The context box loses the blanks at both ends.
INSTANTIATE_TEST_SUITE_P(
    Cases, ContextTest,
    ::testing::Values(
        ContextCase{"NothingGiven", "", "", "", empty_context},
        ContextCase{"ContextBoxTrimmed", "", "\n\n  Acme, backend role \n\n", "Acme, backend role",
                    "Resume: \n\nCompany Background & Role: Acme, backend role"},
        ContextCase{"ResumeGoesInUntrimmed", "  Jo Doe\nEngineer\n", "Acme", "Acme",
                    "Resume:   Jo Doe\nEngineer\n\n\nCompany Background & Role: Acme"},
        ContextCase{"TclInBothStaysText", tcl_payload, "Acme " + tcl_payload, "Acme " + tcl_payload,
                    "Resume: " + tcl_payload + "\n\nCompany Background & Role: Acme " + tcl_payload}),
    [](const auto& test_case) { return test_case.param.name; });

// Characters whose UTF-8 differs from Tcl's own form of them, as a company
// description copied from a web page may hold them.
const std::string unusual_text =
    std::string("Acme \U0001F600 \U0001D400\U0001D401 \u05E9\u05DC\u05D5\u05DD e\u0301 ") +
    std::string("nul\0end", 7) + " " + tcl_payload;

// Sends the text through the clipboard and the widget's own paste binding, a path that set_text
// does not take. The "nul\0end" part of the text is built with an explicit length of 7, since a
// plain C string would stop at the zero byte and the case would lose it.
TEST_F(AnswerPaneTest, TextPastedFromAnotherProgramReachesThePromptUnchanged) {
    answer_with("fine");
    // Must stay alive until the paste is done, as it stands for the program that owns the
    // clipboard.
    const ClipboardOwner other_program(unusual_text);
    tk()("update");
    tk()("event", "generate", gui().context_text, "<<Paste>>");
    // Checked apart from the prompt, so a failure shows whether the text changed on its way into
    // the widget or on its way out.
    EXPECT_EQ(text_of(gui().context_text), unusual_text);
    set_text(gui().transcription_text, "[Interviewer]: Why us?\n");
    gui().generate_answer();
    ASSERT_TRUE(finish_answer());
    EXPECT_EQ(client->last_contents(),
              build_answer_prompt("[Interviewer]: Why us?",
                                  "Resume: \n\nCompany Background & Role: " + unusual_text));
    EXPECT_FALSE(injected(tk()));
}

// With `generator` false no client is set and `reply` is not used, so it may be null.
struct OutcomeCase {
    std::string name;
    bool generator;
    std::function<std::optional<std::string>()> reply;
    std::string pane;  // what the answer pane ends up holding
};

// Named in test lists by its name alone.
void PrintTo(const OutcomeCase& c, std::ostream* out) {
    *out << c.name;
}

class OutcomeTest : public AnswerPaneTest, public ::testing::WithParamInterface<OutcomeCase> {};

TEST_P(OutcomeTest, ThePaneEndsWithTheAnswerOrItsMessageAndTheGuardIsFree) {
    const OutcomeCase& c = GetParam();
    if (c.generator) use_generator(c.reply);
    // Text from an earlier request, which the new one must replace with the placeholder and not
    // append to.
    set_text(gui().response_text, "an earlier answer");
    set_text(gui().transcription_text, "[Interviewer]: Tell me about a hard bug.\n");
    gui().generate_answer();
    EXPECT_EQ(status(), "Status: Generating Response");
    // Holds even if the reply comes at once: pieces of the answer wait in the update queue and
    // reach the pane only when the queue is run, which here happens in finish_answer().
    EXPECT_EQ(answer_pane(), placeholder);
    ASSERT_TRUE(finish_answer());
    EXPECT_EQ(answer_pane(), c.pane);
    EXPECT_EQ(status(), "Status: Ready");
    // The request guard must be free after success, failure and a missing generator alike, or the
    // next request would be ignored.
    EXPECT_FALSE(gui().generating_response);
    EXPECT_FALSE(injected(tk()));
}

const std::string long_answer(120, 'x');
const std::string repeated_payload = "{" + tcl_payload + tcl_payload + tcl_payload;

// An answer of 120 characters arrives as pieces of 50, 50 and 20 that must join without a gap. An
// empty answer yields no piece, so nothing replaces the placeholder. An exception from the reply
// ends up in the pane as its text after "Error: ", while the message for a missing generator is
// shown without that prefix.
INSTANTIATE_TEST_SUITE_P(
    Cases, OutcomeTest,
    ::testing::Values(
        OutcomeCase{"AnswerOf120Characters", true, [] { return long_answer; }, long_answer},
        OutcomeCase{"MultiByteCharactersStayWhole", true,
                    [] { return std::string("Ünïcödé — ✓ ") + std::string(60, 'a'); },
                    std::string("Ünïcödé — ✓ ") + std::string(60, 'a')},
        OutcomeCase{"EmptyAnswerLeavesThePlaceholder", true, [] { return std::string(); }, placeholder},
        OutcomeCase{"ServiceFailure", true,
                    []() -> std::optional<std::string> {
                        throw std::runtime_error("400 INVALID_ARGUMENT: API key not valid");
                    },
                    "Error: 400 INVALID_ARGUMENT: API key not valid"},
        // Cut into pieces of 50 characters, each an unbalanced part of it.
        OutcomeCase{"TclInTheAnswerStaysText", true, [] { return repeated_payload; }, repeated_payload},
        OutcomeCase{"TclInTheErrorStaysText", true,
                    []() -> std::optional<std::string> { throw std::runtime_error(tcl_payload); },
                    "Error: " + tcl_payload},
        OutcomeCase{"NoGenerator", false, nullptr, no_generator}),
    [](const auto& test_case) { return test_case.param.name; });

struct StreamingCase {
    std::string name;
    std::string before;
    std::string piece;
    std::string after;
};

// Named in test lists by its name alone.
void PrintTo(const StreamingCase& c, std::ostream* out) {
    *out << c.name;
}

class StreamingTest : public AnswerPaneTest, public ::testing::WithParamInterface<StreamingCase> {};

// Calls the pane's update directly, with no request, queue or generator, so that the text before
// the piece can be chosen freely.
TEST_P(StreamingTest, ThePlaceholderIsReplacedOtherTextIsAppendedTo) {
    const StreamingCase& c = GetParam();
    set_text(gui().response_text, c.before);
    gui()._update_response_streaming(c.piece);
    EXPECT_EQ(answer_pane(), c.after);
    EXPECT_FALSE(injected(tk()));
}

// In these cases the first line, without the blanks around it, decides. If it is the placeholder,
// the whole pane is replaced, even text typed below it. If more words follow on that line, as in
// "Generating response... soon", the piece is appended instead. Appending adds no separator, so
// "First" needs the blank that " second" brings along.
INSTANTIATE_TEST_SUITE_P(
    Cases, StreamingTest,
    ::testing::Values(StreamingCase{"Placeholder", placeholder, "First", "First"},
                      StreamingCase{"PlaceholderWithTypedTextAfterIt", std::string(placeholder) + "typed",
                                    "First", "First"},
                      StreamingCase{"PlaceholderAmongBlanks", "  Generating response... \t\nmore", "First",
                                    "First"},
                      StreamingCase{"EarlierPieces", "First", " second", "First second"},
                      StreamingCase{"EmptiedPane", "", "piece", "piece"},
                      StreamingCase{"NotQuiteThePlaceholder", "Generating response... soon\n", "A",
                                    "Generating response... soon\nA"},
                      StreamingCase{"TclStaysText", "", tcl_payload, tcl_payload},
                      StreamingCase{"TclAfterEarlierPieces", "{", tcl_payload, "{" + tcl_payload}),
    [](const auto& test_case) { return test_case.param.name; });

TEST_F(AnswerPaneTest, ASecondRequestWhileTheFirstIsAwaitedChangesNothing) {
    Gate release;
    // The reply runs on another thread and holds the gate by reference, so the task has to end
    // before this test returns; opening the gate and then calling finish_answer() sees to that.
    use_generator([&release] {
        release.wait();
        return std::optional<std::string>("The answer.");
    });
    set_text(gui().transcription_text, "[Interviewer]: Why?\n");
    gui().generate_answer();
    // Takes the place of the placeholder, so that a second placeholder written by the ignored
    // request would show. The status is changed below for the same reason.
    set_text(gui().response_text, "typed meanwhile");
    gui()._set_status("Status: something else");
    gui().generate_answer();  // ignored: no placeholder, no status, no second call
    EXPECT_EQ(answer_pane(), "typed meanwhile");
    EXPECT_EQ(status(), "Status: something else");
    release.open();
    ASSERT_TRUE(finish_answer());
    EXPECT_EQ(client->calls(), 1);
    // The placeholder is gone by now, so the answer is appended to the typed text.
    EXPECT_EQ(answer_pane(), "typed meanwhileThe answer.");

    // Once it has ended, the next request is admitted.
    gui().generate_answer();
    // The gate is still open, so this reply does not wait. The new request puts the placeholder
    // over the old text, which is why only the answer is left.
    ASSERT_TRUE(finish_answer());
    EXPECT_EQ(client->calls(), 2);
    EXPECT_EQ(answer_pane(), "The answer.");
}

TEST_F(AnswerPaneTest, AnEmptyTranscriptEndsTheRequestQuietly) {
    answer_with("never");
    set_text(gui().response_text, "kept");
    // The second text holds an ideographic space (U+3000) besides ASCII blanks; a trim that knew
    // only ASCII would take it for a transcript.
    for (const std::string pane : {"", " \n\t\n\u3000 "}) {
        SCOPED_TRACE(pane);
        set_text(gui().transcription_text, pane);
        gui().generate_answer();
        // No queue ticks run before these checks: the request must be over when generate_answer()
        // returns, with nothing left in the queue to change the pane later.
        EXPECT_FALSE(gui().generating_response);
        EXPECT_EQ(answer_pane(), "kept");
        EXPECT_EQ(status(), "Status: Ready");
        EXPECT_TRUE(gui().gui_update_queue.empty());
    }
    EXPECT_EQ(client->calls(), 0);
}

TEST_F(AnswerPaneTest, AnEmptyTranscriptInTextOnlyModeOpensTheQuestionDialog) {
    answer_with("never");
    gui().text_only_mode = true;
    set_text(gui().response_text, "kept");
    // The dialog's widget path is not known here, so it is found as the new child of the root
    // window whose class is Toplevel.
    const auto before = tk().call_list({"winfo", "children", "."});
    gui().generate_answer();
    const auto after = tk().call_list({"winfo", "children", "."});
    int dialogs = 0;
    for (const auto& child : after)
        if (std::find(before.begin(), before.end(), child) == before.end() &&
            tk()("winfo", "class", child) == "Toplevel")
            ++dialogs;
    EXPECT_EQ(dialogs, 1);
    EXPECT_FALSE(gui().generating_response);
    EXPECT_EQ(answer_pane(), "kept");
    EXPECT_EQ(status(), "Status: Ready");
    EXPECT_EQ(client->calls(), 0);
}

TEST_F(AnswerPaneTest, AFailureBeforeTheHandOverFreesTheGuard) {
    answer_with("never");
    set_text(gui().transcription_text, "[Interviewer]: Why?\n");
    // The failure now happens inside generate_answer(), so no task exists that could free the
    // guard at its end; the call itself has to do it. It comes after the placeholder and status
    // were shown, and no later item replaces them.
    gui().executor.shutdown();  // the hand-over now fails
    gui().generate_answer();
    EXPECT_FALSE(gui().generating_response);
    EXPECT_EQ(status(), "Status: Generating Response");  // what was shown stays
    EXPECT_EQ(answer_pane(), placeholder);
    EXPECT_EQ(client->calls(), 0);
}

TEST_F(AnswerPaneTest, ClearWhileAnAnswerArrivesKeepsTheRestOfIt) {
    // 101 characters make pieces of 50, 50 and 1. Different letters show which pieces the pane
    // holds.
    answer_with(std::string(50, 'a') + std::string(50, 'b') + "c");
    set_text(gui().transcription_text, "[Interviewer]: Why?\n");
    gui().generate_answer();
    // Three pieces and the status message wait in the queue.
    const auto deadline = Clock::now() + 10s;
    while (gui().gui_update_queue.size() < 4 && Clock::now() < deadline) std::this_thread::sleep_for(2ms);
    // Also makes sure that there is an item to take, since the result of try_get() is dereferenced
    // without a check.
    ASSERT_EQ(gui().gui_update_queue.size(), 4u);
    (*gui().gui_update_queue.try_get())();
    // Only the first queued item has run, and it has replaced the placeholder.
    EXPECT_EQ(answer_pane(), std::string(50, 'a'));
    // Empties both panes but leaves the queue alone, so the two pieces still waiting are then
    // appended to an empty pane.
    gui().clear_all();
    ASSERT_TRUE(finish_answer());
    EXPECT_EQ(answer_pane(), std::string(50, 'b') + "c");
    EXPECT_EQ(text_of(gui().transcription_text), "");
}

TEST_F(AnswerPaneTest, AnAnswerTaskOutlivingItsWindowTouchesNothingOfIt) {
    // Shared and not on the stack, because the reply and the thread below each need the gate for
    // as long as they run, whatever happens to the window.
    auto release = std::make_shared<Gate>();
    use_generator([release] {
        release->wait();
        return std::optional<std::string>("too late");
    });
    set_text(gui().transcription_text, "[Interviewer]: Why?\n");
    gui().generate_answer();
    while (client->calls() == 0) std::this_thread::sleep_for(1ms);
    // The answer comes while the window object is being destroyed.
    std::thread late([release] {
        // Gives gui_.reset() time to begin, so the reply is let go while the window object is on
        // its way out. The wait for the first call above makes sure that the task is already
        // running by then.
        std::this_thread::sleep_for(50ms);
        release->open();
    });
    gui_.reset();
    // A std::thread that is destroyed while still joinable ends the program, so it is joined
    // before the check.
    late.join();
    // The interpreter must still answer and its root window must still exist after the window
    // object is gone.
    EXPECT_EQ(tk()("winfo", "exists", "."), "1");
}

}  // namespace
}  // namespace vorrelin::testing

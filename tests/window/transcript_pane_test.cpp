// The transcript pane: speaker runs and blank lines, the hand-over from the
// sessions' threads, the automatic answer trigger, the trim and "Clear".

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "tests/fakes/llm_scripted_client.h"
#include "tests/support/fake_keys.h"
#include "tests/window/tcl_payload.h"
#include "tests/window/window_fakes.h"

namespace vorrelin::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class TranscriptPaneTest : public GuiTest {
protected:
    void SetUp() override {
        GuiTest::SetUp();
        make_gui(quiet_services());
    }
    std::string pane() { return tk()(gui().transcription_text, "get", "1.0", "end-1c"); }
    // Writes to the widget directly and so leaves last_speaker as it was: the shown text and the
    // speaker state can be set apart from each other.
    void set_pane(const std::string& text) {
        tk()(gui().transcription_text, "delete", "1.0", "end");
        tk()(gui().transcription_text, "insert", "end", text);
    }
    // Counts the pending timers with exactly this delay. The window may have armed some already,
    // so callers compare the count before and after a step, not with a fixed number.
    long timers_of(std::chrono::milliseconds delay) {
        const auto delays = tk().pending_timer_delays();
        return std::count(delays.begin(), delays.end(), delay);
    }
};

struct DisplayCase {
    std::string name;
    std::optional<std::string> last_speaker_before;
    std::string pane_before;
    std::vector<std::string> lines;
    std::string pane_after;
    std::optional<std::string> last_speaker_after;
};

// Named in test lists by its name alone.
void PrintTo(const DisplayCase& c, std::ostream* out) {
    *out << c.name;
}

class DisplayTest : public TranscriptPaneTest, public ::testing::WithParamInterface<DisplayCase> {};

TEST_P(DisplayTest, LinesAreGroupedBySpeaker) {
    const DisplayCase& c = GetParam();
    // How the next line is shown depends on this field, not on the pane: in TclInTheRoleStaysText
    // the pane is empty, yet the line gets a blank line above it because Interviewer is set here.
    gui().last_speaker = c.last_speaker_before;
    set_pane(c.pane_before);
    for (const auto& line : c.lines) gui()._update_display(line);
    EXPECT_EQ(pane(), c.pane_after);
    EXPECT_EQ(gui().last_speaker, c.last_speaker_after);
    EXPECT_FALSE(injected(tk()));
}

// Traced for One, Two, Three, Four: One sets the speaker and keeps its tag, Two has the same
// speaker and loses it, Three and Four each change the speaker and so get a line break and their
// tag. The line is cut at the first tag end, so "See note [1]:" stays in the text. An untagged
// line is added with its line break and sets no speaker. Nothing adds a missing line break: typed
// text and a first tag end up on one line.
INSTANTIATE_TEST_SUITE_P(
    Cases, DisplayTest,
    ::testing::Values(DisplayCase{"FirstLineIsTaggedWithoutABlankLine",
                                  std::nullopt,
                                  "",
                                  {"[Interviewer]: Hello, thanks for joining."},
                                  "[Interviewer]: Hello, thanks for joining.\n",
                                  "Interviewer"},
                      DisplayCase{"SameSpeakerContinuesOtherSpeakerGetsBlankLineAndTag",
                                  std::nullopt,
                                  "",
                                  {"[Interviewer]: One", "[Interviewer]: Two", "[Candidate]: Three",
                                   "[Interviewer]: Four"},
                                  "[Interviewer]: One\nTwo\n\n[Candidate]: Three\n\n[Interviewer]: Four\n",
                                  "Interviewer"},
                      DisplayCase{"SplitAtTheFirstTagEndOnly",
                                  std::nullopt,
                                  "",
                                  {"[Interviewer]: See note [1]: it matters"},
                                  "[Interviewer]: See note [1]: it matters\n",
                                  "Interviewer"},
                      DisplayCase{"RunsOfBracketsAroundTheRoleGo",
                                  std::nullopt,
                                  "",
                                  {"[[Interviewer]]: hi", "[Interviewer]: again"},
                                  "[Interviewer]: hi\nagain\n",
                                  "Interviewer"},
                      DisplayCase{"RolesCompareCaseSensitively",
                                  std::nullopt,
                                  "",
                                  {"[Interviewer]: a", "[interviewer]: b"},
                                  "[Interviewer]: a\n\n[interviewer]: b\n",
                                  "interviewer"},
                      DisplayCase{"EmptyTextShowsNothing", std::nullopt, "", {""}, "", std::nullopt},
                      DisplayCase{"AfterTheManualQuestionTheInterviewerContinues",
                                  "Interviewer",
                                  "[Interviewer]: Why this role?\n",
                                  {"[Interviewer]: And why now?", "[Candidate]: Because"},
                                  "[Interviewer]: Why this role?\nAnd why now?\n\n[Candidate]: Because\n",
                                  "Candidate"},
                      DisplayCase{"TextWithoutATagIsShownAsItIs",
                                  std::nullopt,
                                  "",
                                  {"no tag here", "Note]: not a tag"},
                                  "no tag here\nNote]: not a tag\n",
                                  std::nullopt},
                      DisplayCase{"TypedTextWithoutNewlineIsContinued",
                                  std::nullopt,
                                  "typed by the user",
                                  {"[Interviewer]: Next"},
                                  "typed by the user[Interviewer]: Next\n",
                                  "Interviewer"},
                      DisplayCase{"TclInTaggedAndContinuedLinesStaysText",
                                  std::nullopt,
                                  "",
                                  {"[Candidate]: " + tcl_payload, "[Candidate]: {" + tcl_payload},
                                  "[Candidate]: " + tcl_payload + "\n{" + tcl_payload + "\n",
                                  "Candidate"},
                      DisplayCase{"TclInAnUntaggedLineStaysText",
                                  std::nullopt,
                                  "",
                                  {tcl_payload, "} " + tcl_payload},
                                  tcl_payload + "\n} " + tcl_payload + "\n",
                                  std::nullopt},
                      DisplayCase{"TclInTheRoleStaysText",
                                  "Interviewer",
                                  "",
                                  {"[$::x [set ::injected 1] } \" \\]: hi"},
                                  "\n[$::x [set ::injected 1] } \" \\]: hi\n",
                                  "$::x [set ::injected 1] } \" \\"}),
    [](const auto& test_case) { return test_case.param.name; });

TEST_F(TranscriptPaneTest, AppendsGoToTheEndAndTheEndIsShown) {
    // Lets Tk lay the window out first; before that the pane has no real height, and the scroll
    // position checked below would mean little.
    tk()("update");
    std::string expected;
    for (int i = 1; i <= 80; ++i) {
        gui()._update_display("[Interviewer]: line " + std::to_string(i));
        expected += (i == 1 ? "[Interviewer]: " : "") + std::string("line ") + std::to_string(i) + "\n";
    }
    // The user has scrolled to the top and put the cursor there.
    tk()(gui().transcription_text, "yview", "moveto", 0);
    // A line added at the insertion cursor instead of the end would now land at the top and change
    // the text order.
    tk()(gui().transcription_text, "mark", "set", "insert", "1.0");
    gui()._update_display("[Interviewer]: last");
    tk()("update", "idletasks");
    EXPECT_EQ(pane(), expected + "last\n");
    // yview gives the visible part as two fractions, top and bottom; a bottom of 1.0 means the
    // last line is in view. Tk may put layout work off until idle, so the idle tasks run first.
    EXPECT_EQ(tk().call_list({gui().transcription_text, "yview"}).at(1), "1.0");
}

TEST_F(TranscriptPaneTest, LinesFromSessionThreadsArriveThroughTheQueueInOrder) {
    std::thread session([&] {
        gui().update_transcription("[Interviewer]: First?");
        gui().update_transcription("");
        gui().update_transcription("[Candidate]: Second.");
    });
    session.join();
    EXPECT_EQ(pane(), "");  // nothing is shown on the session's thread
    // Three calls, two items: the empty text is dropped before it reaches the queue.
    EXPECT_EQ(gui().gui_update_queue.size(), 2u);
    gui().process_gui_updates();
    EXPECT_EQ(pane(), "[Interviewer]: First?\n\n[Candidate]: Second.\n");
}

TEST_F(TranscriptPaneTest, ClearEmptiesBothPanesAndKeepsTheLastSpeaker) {
    gui()._update_display("[Interviewer]: Question?");
    gui()._update_display("[Candidate]: Answer.");
    tk()(gui().response_text, "insert", "end", "an answer");
    tk()(gui().context_text, "insert", "end", "Acme");
    gui()._set_status("Status: Generating Response");
    gui().clear_all();
    EXPECT_EQ(pane(), "");
    EXPECT_EQ(tk()(gui().response_text, "get", "1.0", "end-1c"), "");
    EXPECT_EQ(tk()(gui().context_text, "get", "1.0", "end-1c"), "Acme");
    EXPECT_EQ(status(), "Status: Ready");
    EXPECT_EQ(gui().last_speaker, "Candidate");

    // The speaker of before goes on untagged at the top ...
    gui()._update_display("[Candidate]: More.");
    EXPECT_EQ(pane(), "More.\n");
    // ... the other one starts with a blank line at the very top.
    gui().clear_all();
    // The speaker is still Candidate after the second clearing, so this counts as a change of
    // speaker and the line break comes first though nothing stands above.
    gui()._update_display("[Interviewer]: Next?");
    EXPECT_EQ(pane(), "\n[Interviewer]: Next?\n");
}

struct TriggerCase {
    std::string name;
    bool auto_answer;
    std::string line;
    bool starts_request;
};

// Named in test lists by its name alone.
void PrintTo(const TriggerCase& c, std::ostream* out) {
    *out << c.name;
}

class AutoAnswerTest : public TranscriptPaneTest, public ::testing::WithParamInterface<TriggerCase> {};

TEST_P(AutoAnswerTest, APunctuatedLineStartsARequestThatSeesIt) {
    const TriggerCase& c = GetParam();
    const auto client = std::make_shared<ScriptedLanguageModelClient>([] { return std::string("ok"); });
    // The factory is tied to the client held by this test, so the calls made through the
    // GeminiClient can be counted and the last request read here.
    gui().gemini_client.store(std::make_shared<const GeminiClient>(
        fake_model_key(), ScriptedLanguageModelClient::factory_for(client)));
    gui().auto_answer_enabled.set(c.auto_answer);
    gui()._update_display(c.line);
    if (!c.starts_request) {
        EXPECT_EQ(status(), "Status: Ready");
        EXPECT_FALSE(gui().generating_response);
        EXPECT_EQ(client->calls(), 0);
        return;
    }
    // The status changes inside _update_display, while the request may reach the client later from
    // another thread; hence this check comes at once and the number of calls is polled below.
    EXPECT_EQ(status(), "Status: Generating Response");
    const auto deadline = Clock::now() + 10s;
    while (client->calls() == 0 && Clock::now() < deadline) std::this_thread::sleep_for(2ms);
    ASSERT_EQ(client->calls(), 1);
    // The request has to hold the line that set it off, so it cannot be put together from the
    // transcript as it was before that line.
    EXPECT_NE(client->last_contents().find(c.line), std::string::npos) << client->last_contents();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AutoAnswerTest,
    ::testing::Values(TriggerCase{"CandidateFullStop", true, "[Candidate]: I led the team.", true},
                      TriggerCase{"Question", true, "[Interviewer]: Why us?", true},
                      TriggerCase{"ExclamationInside", true, "[Interviewer]: Great! Tell me more", true},
                      TriggerCase{"DecimalPoint", true, "[Interviewer]: We use version 2 5 or 2.5", true},
                      TriggerCase{"NoMark", true, "[Interviewer]: Tell me about yourself", false},
                      TriggerCase{"SwitchOff", false, "[Interviewer]: Why us?", false}),
    [](const auto& test_case) { return test_case.param.name; });

TEST_F(TranscriptPaneTest, LinesDuringAnAnswerInFlightStartNothingAndAreNotRemembered) {
    gui().auto_answer_enabled.set(true);
    // Set by hand, so no real request is running that could finish and change the state in the
    // middle of the test.
    gui().generating_response = true;  // an answer is awaited
    gui()._update_display("[Interviewer]: Why?");
    EXPECT_EQ(status(), "Status: Ready");
    EXPECT_EQ(tk()(gui().response_text, "get", "1.0", "end-1c"), "");
    gui().generating_response = false;
    // Holds no mark, so a request at this point could only come from a remembered "Why?", and none
    // may start although the way is free again.
    gui()._update_display("[Interviewer]: I see");
    EXPECT_EQ(status(), "Status: Ready");
    EXPECT_FALSE(gui().generating_response);
    EXPECT_EQ(pane(), "[Interviewer]: Why?\nI see\n");
}

struct TrimCase {
    std::string name;
    std::vector<std::string> lines;  // each written with its newline
    std::string tail;                // written after them, without one
    std::size_t dropped;             // leading lines deleted
};

// Named in test lists by its name alone.
void PrintTo(const TrimCase& c, std::ostream* out) {
    *out << c.name;
}

// A blank_every of 0 means no blank lines; it is tested before the remainder is taken, which also
// avoids a division by zero. With 3, entries 3, 6, 9 and so on are empty but keep their place in
// the count.
std::vector<std::string> numbered(int count, int blank_every = 0) {
    std::vector<std::string> lines;
    for (int i = 1; i <= count; ++i)
        lines.push_back(blank_every && i % blank_every == 0 ? "" : "line " + std::to_string(i));
    return lines;
}

class TrimTest : public TranscriptPaneTest, public ::testing::WithParamInterface<TrimCase> {};

TEST_P(TrimTest, KeepsTheLastHundredLines) {
    const TrimCase& c = GetParam();
    std::string text;
    for (const auto& line : c.lines) text += line + "\n";
    set_pane(text + c.tail);
    gui().last_speaker = "Candidate";
    gui().trim_transcription();
    std::string expected;
    for (std::size_t i = c.dropped; i < c.lines.size(); ++i) expected += c.lines[i] + "\n";
    EXPECT_EQ(pane(), expected + c.tail);
    EXPECT_EQ(gui().last_speaker, "Candidate");
}

// Dropped lines are the finished ones beyond a hundred: 250 - 100 = 150, and 130 - 100 = 30 with
// blank lines counted. An unfinished tail does not change the number: 101 lines drop one with or
// without it, 100 lines and a tail drop none, and the tail itself stays.
INSTANTIATE_TEST_SUITE_P(Cases, TrimTest,
                         ::testing::Values(TrimCase{"Empty", {}, "", 0},
                                           TrimCase{"Hundred", numbered(100), "", 0},
                                           TrimCase{"HundredAndOne", numbered(101), "", 1},
                                           TrimCase{"TwoHundredFifty", numbered(250), "", 150},
                                           TrimCase{"BlankLinesCountLikeOthers", numbered(130, 3), "", 30},
                                           TrimCase{"TypedTailCountsAsALine", numbered(101), "typed", 1},
                                           TrimCase{"TypedTailAfterHundred", numbered(100), "typed", 0}),
                         [](const auto& test_case) { return test_case.param.name; });

TEST_F(TranscriptPaneTest, PeriodicTrimTrimsAndArmsItselfAgain) {
    std::string text;
    for (const auto& line : numbered(250)) text += line + "\n";
    set_pane(text);
    // Taken first, because the window may have a ten-second timer pending already; only the
    // increase tells whether _periodic_trim armed one.
    const long armed = timers_of(10000ms);
    gui()._periodic_trim();
    EXPECT_EQ(pane().substr(0, 9), "line 151\n");
    EXPECT_EQ(timers_of(10000ms), armed + 1);
}

TEST_F(TranscriptPaneTest, AFailedTrimStopsTrimmingWhileUpdatesGoOn) {
    // With the widget gone its path is no longer a Tcl command, so a call on it by the trim fails.
    tk()("destroy", gui().transcription_text);
    const long armed = timers_of(10000ms);
    // The error leaves _periodic_trim before it arms the next timer, so the count below stays the
    // same and no later trim follows from this one.
    EXPECT_THROW(gui()._periodic_trim(), tk::Error);
    EXPECT_EQ(timers_of(10000ms), armed);
    // The queue works without the pane: a posted status still reaches the window once
    // process_gui_updates runs.
    gui().post_status("Status: Recording started with Mic");
    gui().process_gui_updates();
    EXPECT_EQ(status(), "Status: Recording started with Mic");
}

}  // namespace
}  // namespace vorrelin::testing

// Two rules of the transcript pane that a near miss would break unseen: the
// three characters that start an automatic answer (and every other mark that
// must not), and how a line without a role tag sits in a speaker's run.

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/fakes/llm_scripted_client.h"
#include "tests/window/window_fakes.h"

namespace vorrelin::testing {
namespace {

class TranscriptRulesTest : public GuiTest {
protected:
    void SetUp() override {
        GuiTest::SetUp();
        make_gui(quiet_services());
    }
    std::string pane() { return tk()(gui().transcription_text, "get", "1.0", "end-1c"); }
    // Hands `line` over as a session does and runs just that item.
    void show(const std::string& line) {
        gui().update_transcription(line);
        auto item = gui().gui_update_queue.try_get();
        ASSERT_TRUE(item.has_value());
        (*item)();
    }
};

// ---- the automatic answer trigger

struct Mark {
    std::string text;
    bool triggers;
};

void PrintTo(const Mark& mark, std::ostream* out) {
    *out << '"' << mark.text << '"';
}

std::vector<Mark> every_mark() {
    std::vector<Mark> marks;
    // Every printable ASCII character that is neither a letter, a digit nor a blank.
    for (char c = '!'; c <= '~'; ++c) {
        if (std::isalnum(static_cast<unsigned char>(c))) continue;
        marks.push_back({std::string(1, c), c == '?' || c == '.' || c == '!'});
    }
    // Look-alikes from other scripts: none of them is one of the three.
    for (const char* other : {"\u2026", "\uFF1F", "\uFF0E", "\uFF01", "\u3002", "\u00BF", "\u00A1", "\u203D",
                              "\u061F", "\u00B7", "\u2024"})
        marks.push_back({other, false});
    return marks;
}

std::string name_of(const std::string& text) {
    std::string name;
    for (const char c : text) {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%02X", static_cast<unsigned char>(c));
        name += hex;
    }
    return "x" + name;
}

class TriggerTest : public TranscriptRulesTest, public ::testing::WithParamInterface<Mark> {};

TEST_P(TriggerTest, OnlyAQuestionMarkFullStopOrExclamationMarkStartsAnAnswer) {
    const Mark& mark = GetParam();
    auto client = std::make_shared<ScriptedLanguageModelClient>([] { return std::string("ok"); });
    gui().gemini_client.store(
        std::make_shared<const GeminiClient>("key", ScriptedLanguageModelClient::factory_for(client)));
    gui().auto_answer_enabled.set(true);
    show("[Interviewer]: Tell me" + mark.text + " more");
    if (mark.triggers) {
        EXPECT_TRUE(gui().generating_response);
        EXPECT_EQ(status(), "Status: Generating Response");
    } else {
        EXPECT_FALSE(gui().generating_response);
        EXPECT_EQ(status(), "Status: Ready");
        EXPECT_TRUE(gui().gui_update_queue.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Marks, TriggerTest, ::testing::ValuesIn(every_mark()),
                         [](const auto& param_info) { return name_of(param_info.param.text); });

// ---- a line without a role tag after a named speaker

struct RunCase {
    const char* name;
    std::vector<std::string> lines;
    std::string pane;
    std::optional<std::string> last_speaker;
};

void PrintTo(const RunCase& c, std::ostream* out) {
    *out << c.name;
}

class SpeakerRunTest : public TranscriptRulesTest, public ::testing::WithParamInterface<RunCase> {};

// Untagged text has no speaker of its own: it is shown as it is, like a
// continuation line, and leaves the speaker run as it was.
TEST_P(SpeakerRunTest, AnUntaggedLineLeavesTheSpeakersRunAlone) {
    const RunCase& c = GetParam();
    for (const auto& line : c.lines) show(line);
    EXPECT_EQ(pane(), c.pane);
    EXPECT_EQ(gui().last_speaker, c.last_speaker);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SpeakerRunTest,
    ::testing::Values(RunCase{"TheSameSpeakerGoesOnUntagged",
                              {"[Interviewer]: Why us?", "no tag at all", "[Interviewer]: And why now?"},
                              "[Interviewer]: Why us?\nno tag at all\nAnd why now?\n",
                              "Interviewer"},
                      RunCase{"TheOtherSpeakerStillGetsABlankLineAndTag",
                              {"[Interviewer]: Why us?", "no tag at all", "[Candidate]: Because."},
                              "[Interviewer]: Why us?\nno tag at all\n\n[Candidate]: Because.\n",
                              "Candidate"},
                      RunCase{"AnOpeningBracketWithoutTagEndIsText",
                              {"[Candidate]: Yes.", "[Candidate no tag end", "[Candidate]: More."},
                              "[Candidate]: Yes.\n[Candidate no tag end\nMore.\n",
                              "Candidate"},
                      RunCase{"ATagEndWithoutOpeningBracketIsText",
                              {"[Candidate]: Yes.", "Candidate]: not a tag", "[Interviewer]: Next?"},
                              "[Candidate]: Yes.\nCandidate]: not a tag\n\n[Interviewer]: Next?\n",
                              "Interviewer"},
                      RunCase{"AnEmptyRoleIsASpeakerOfItsOwn",
                              {"[Candidate]: Yes.", "[]: hm", "[Candidate]: Again."},
                              "[Candidate]: Yes.\n\n[]: hm\n\n[Candidate]: Again.\n",
                              "Candidate"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace vorrelin::testing

// A whole interview with the real program, driven from outside as a user
// drives it: the interviewer's speech played on the speakers, the candidate's
// fed into the microphone, the controls clicked and typed into, the panes read
// back by selecting their text, and the window closed from outside.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/harness/main_window.h"
#include "tests/harness/program_rig.h"

namespace vorrelin::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

struct Utterance {
    std::string role;
    std::string text;
};

// Only the question holds one of ".", "?" and "!": it alone asks for an answer.
const std::vector<Utterance> interview{
    {"Interviewer", "Tell me about your last project"},
    {"Candidate", "I built a live captioning service for lectures"},
    {"Interviewer", "What was the hardest part?"},
    {"Candidate", "Let me think"},
};
constexpr std::size_t question = 2;

const std::string answer =
    "Keeping the captions in step with the lecturer while the network lagged; a small buffer fixed it.";
const std::string resume_file = "Ada Lovelace\r\nSoftware engineer, live audio\r\n";
const std::string resume_text = "Ada Lovelace\nSoftware engineer, live audio\n";
const std::string company_typed = "  Acme Audio Ltd, realtime captioning team  ";
const std::string company = "Acme Audio Ltd, realtime captioning team";
const std::string instruction =
    "\n\n As the candidate, respond to the interviewer's last message in the recent transcript. Use the "
    "context (resume and company background) to inform your answer. Infer roles from message content "
    "(interviewers ask, candidates answer). Keep your response concise, conversational, and easy to read, "
    "avoiding unnecessary complexity.";

// The transcript pane after the first `count` utterances: a tag at each change
// of speaker, a blank line between speakers.
std::string pane_after(std::size_t count) {
    std::string pane;
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) pane += "\n";
        pane += "[" + interview[i].role + "]: " + interview[i].text + "\n";
    }
    return pane;
}

json speech_script() {
    json transcripts = json::array();
    for (const auto& utterance : interview) transcripts.push_back(utterance.text);
    return {{"audio_summary", true},
            {"onsets", {{"peak", 3000}, {"quiet_chunks", 20}, {"transcripts", transcripts}}}};
}

json model_script() {
    const json reply = {
        {"candidates", {{{"content", {{"parts", {{{"text", answer}}}}, {"role", "model"}}}}}}};
    // A little delay keeps the answer in flight while the status line shows it.
    return {{"body", reply.dump()}, {"delay_s", 1}};
}

bool streaming_on(const std::vector<json>& events, int connection) {
    for (const auto& event : events_named(events, "audio")) {
        if (event["connection"] == connection && event["chunks"].get<int>() > 32) return true;
    }
    return false;
}

TEST(InterviewTest, FromStartToCloseAsAUserDoesIt) {
    ProgramRig rig(speech_script(), model_script());
    std::vector<SpokenText> speech;
    for (std::size_t i = 0; i < interview.size(); ++i)
        speech.push_back(speak(interview[i].text, rig.scratch.path(), "utterance" + std::to_string(i)));
    const std::string resume_path = rig.scratch.path() + "/resume.txt";
    std::ofstream(resume_path, std::ios::binary) << resume_file;

    StartedProgram& program = rig.start_program();
    MainWindow window(rig.x, rig.input, rig.x.wait_for_top_level(MainWindow::title, 60s));
    ASSERT_TRUE(rig.speech.wait_until(
        [](const std::vector<json>& events) { return streaming_on(events, 0) && streaming_on(events, 1); },
        60s))
        << "the program did not stream both sources";
    rig.screenshot("interview-1-streaming");

    window.click(window.auto_answer_box());
    window.click(window.upload_button());
    const XWindowId dialog = rig.x.wait_for_top_level("Open", 30s);
    rig.input.move_to(rig.x.rect(dialog).centre_x(), rig.x.rect(dialog).centre_y());
    rig.input.type(resume_path);
    rig.input.press("Return");
    ASSERT_TRUE(rig.x.wait_until_gone("Open", 30s)) << "the file dialog stayed open";
    window.click(window.context_box());
    rig.input.type(company_typed);

    for (std::size_t i = 0; i < interview.size(); ++i) {
        SCOPED_TRACE(interview[i].text);
        if (interview[i].role == "Interviewer") {
            rig.play_on_speakers(speech[i].wav_path);
        } else {
            rig.microphone_feed().play(speech[i].samples);
        }
        ASSERT_TRUE(rig.speech.wait_until(
            [&](const std::vector<json>& events) { return events_named(events, "results_sent").size() > i; },
            60s))
            << "the fake speech service heard no speech";
        const std::string expected = pane_after(i + 1) + "\n";
        // What follows builds on this line, so a wrong one ends the test here.
        ASSERT_EQ(
            window.read_pane_until(
                window.transcript_pane(), [&](const std::string& text) { return text == expected; }, 60s),
            expected);
        if (i == question) {
            const RecordedRequest request = rig.model.next_request(60s);
            const std::string transcript = pane_after(i + 1).substr(0, pane_after(i + 1).size() - 1);
            const std::string shown = answer + "\n";
            const std::string prompt = "Context: Resume: " + resume_text +
                                       "\n\nCompany Background & Role: " + company +
                                       "\n\n Recent Transcript: " + transcript + instruction;
            EXPECT_EQ(json::parse(request.body)["contents"][0]["parts"][0]["text"], prompt);
            EXPECT_EQ(window.read_pane_until(
                          window.answer_pane(), [&](const std::string& text) { return text == shown; }, 60s),
                      shown);
        }
        rig.microphone_feed().wait_until_idle(60s);
    }

    // The last line went through the update queue after the answer's closing
    // status message, so the status line shows that message by now.
    const WindowImage status_after_answer = rig.x.image(window.status_line());
    rig.screenshot("interview-2-answered");
    window.click(window.clear_button());
    EXPECT_EQ(window.read_pane_until(
                  window.transcript_pane(), [](const std::string& text) { return text == "\n"; }, 30s),
              "\n");
    EXPECT_TRUE(status_after_answer == rig.x.image(window.status_line()))
        << "the status line after the answer differs from the one \"Clear\" leaves (\"Status: Ready\")";

    rig.x.send_delete_window(window.top_level());
    EXPECT_EQ(program.wait(30s), std::optional<int>(0));

    const auto events = rig.speech.events();
    const auto results = events_named(events, "results_sent");
    ASSERT_EQ(results.size(), interview.size());
    // The speakers' connection heard the interviewer, the microphone's the candidate.
    EXPECT_EQ(results[0]["connection"], results[2]["connection"]);
    EXPECT_EQ(results[1]["connection"], results[3]["connection"]);
    EXPECT_NE(results[0]["connection"], results[1]["connection"]);
    for (const int connection : {0, 1}) {
        bool close_stream = false;
        std::optional<int> close_code;
        for (const auto& event : events) {
            if (event.value("connection", -1) != connection) continue;
            if (event["event"] == "message" && event["kind"] == "text")
                close_stream = close_stream ||
                               json::parse(event["text"].get<std::string>()) == json{{"type", "CloseStream"}};
            if (event["event"] == "closed" && close_stream) close_code = event["code"].get<int>();
        }
        EXPECT_TRUE(close_stream) << "connection " << connection;
        EXPECT_EQ(close_code, std::optional<int>(1000)) << "connection " << connection;
    }
    EXPECT_EQ(rig.model.stop_and_count_requests(), 1);
}

}  // namespace
}  // namespace vorrelin::testing

// The answer path's fixed points that the answer pane tests pass over: the
// pane follows the newest piece, the guard is free before "Status: Ready" is
// posted, and a failure of the answer task shows its own error text. The
// last two are seen through the allocations of the answer pool's threads.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "tests/fakes/llm_scripted_client.h"
#include "tests/window/allocation_watch.h"
#include "tests/window/window_fakes.h"

namespace vorrelin::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class AnswerRulesTest : public GuiTest {
protected:
    void SetUp() override {
        GuiTest::SetUp();
        make_gui(quiet_services());
    }
    void answer_with(std::string answer) {
        client = std::make_shared<ScriptedLanguageModelClient>(
            [answer] { return std::optional<std::string>(answer); });
        gui().gemini_client.store(
            std::make_shared<const GeminiClient>("key", ScriptedLanguageModelClient::factory_for(client)));
    }
    void set_text(const std::string& widget, const std::string& text) {
        tk()(widget, "delete", "1.0", "end");
        tk()(widget, "insert", "end", text);
    }
    // Waits until the answer task has posted `count` items.
    bool wait_for_items(std::size_t count) {
        const auto deadline = Clock::now() + 10s;
        while (gui().gui_update_queue.size() < count) {
            if (Clock::now() > deadline) return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }

    std::shared_ptr<ScriptedLanguageModelClient> client;
};

TEST_F(AnswerRulesTest, TheAnswerPaneShowsTheNewestPieceWhereverTheUserScrolled) {
    // Three pieces of fifty line breaks each, and the end.
    answer_with(std::string(150, '\n') + "end");
    set_text(gui().transcription_text, "[Interviewer]: Why?\n");
    tk()("update");
    gui().generate_answer();
    ASSERT_TRUE(wait_for_items(5));  // four pieces and the status message
    for (int piece = 1; piece <= 4; ++piece) {
        SCOPED_TRACE(piece);
        tk()(gui().response_text, "yview", "moveto", 0);  // the user reads from the top
        (*gui().gui_update_queue.try_get())();
        tk()("update", "idletasks");
        if (piece > 1) {
            EXPECT_EQ(tk().call_list({gui().response_text, "yview"}).at(1), "1.0");
        }
    }
    EXPECT_EQ(tk()(gui().response_text, "get", "end-4c", "end-1c"), "end");
}

TEST_F(AnswerRulesTest, TheGuardIsGivenBackBeforeStatusReadyIsPosted) {
    answer_with("ok");
    set_text(gui().transcription_text, "[Interviewer]: Why?\n");
    AllocationWatch watch(gui().generating_response);
    gui().generate_answer();
    ASSERT_TRUE(wait_for_items(2));  // the piece and the status message
    const auto deadline = Clock::now() + 10s;
    while (gui().generating_response && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
    ASSERT_FALSE(gui().generating_response);
    // The worker made the status message item, its last piece of work, only
    // once it had turned the guard off.
    EXPECT_GT(watch.made_while_held(), 0);
    EXPECT_GT(watch.made_while_free(), 0) << "\"Status: Ready\" was posted while the guard was still held";
}

TEST_F(AnswerRulesTest, AFailureWhileTheAnswerIsObtainedShowsItsOwnErrorText) {
    answer_with("never shown");
    // The task copies the context when it asks for the answer: that copy fails.
    constexpr std::size_t large = std::size_t{1} << 20;
    gui().resume_text = std::string(large, 'r');
    set_text(gui().transcription_text, "[Interviewer]: Why?\n");
    AllocationWatch watch(gui().generating_response);
    watch.fail_next_at_least(large);
    gui().generate_answer();
    ASSERT_TRUE(wait_for_items(2));  // the error and the status message
    while (auto item = gui().gui_update_queue.try_get()) (*item)();
    EXPECT_EQ(tk()(gui().response_text, "get", "1.0", "end-1c"), "Error generating response: std::bad_alloc");
    EXPECT_EQ(status(), "Status: Ready");
    EXPECT_EQ(client->calls(), 0);
}

}  // namespace
}  // namespace vorrelin::testing

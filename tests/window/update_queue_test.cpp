// The update queue: batches of at most ten, failing items, items posted during
// a batch, status messages, and the first delays of the window's timers.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "tests/window/tcl_payload.h"
#include "tests/window/window_fakes.h"

namespace vorrelin::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Runs the window's update queue by hand and checks what each tick leaves behind. Tests on this
// fixture put closures on gui_update_queue and call process_gui_updates themselves, so the border
// between two batches is exact and no waiting is needed. Most closures append a number to one
// shared vector, which then shows both order and batch size. The timing test at the end does
// without the fixture: it builds its own window and lets the real event loop fire the ticks.
class UpdateQueueTest : public GuiTest {
protected:
    void SetUp() override {
        GuiTest::SetUp();
        make_gui();
    }
    // Posts an item that appends `id` to `ran` when it runs.
    void post(int id) {
        gui().gui_update_queue.try_put([this, id] { ran.push_back(id); });
    }
    std::vector<int> ran;
};

TEST_F(UpdateQueueTest, TwentyFiveItemsTakeThreeTicks) {
    for (int i = 1; i <= 25; ++i) post(i);
    std::vector<std::size_t> after_tick;
    // The fourth tick meets an empty queue and must change nothing, so the count stays at 25.
    for (int tick = 0; tick < 4; ++tick) {
        gui().process_gui_updates();
        after_tick.push_back(ran.size());
    }
    EXPECT_EQ(after_tick, (std::vector<std::size_t>{10, 20, 25, 25}));
    std::vector<int> expected(25);
    for (int i = 0; i < 25; ++i) expected[i] = i + 1;
    EXPECT_EQ(ran, expected);
}

TEST_F(UpdateQueueTest, AFailingItemIsDroppedAndEndsItsBatch) {
    post(1);
    post(2);
    // The throwing item is used up and ends the tick, leaving 4 and 5 queued, hence the size of 2.
    // The next tick starts with them.
    gui().gui_update_queue.try_put([] { throw std::runtime_error("broken item"); });
    post(4);
    post(5);
    gui().process_gui_updates();
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));
    EXPECT_EQ(gui().gui_update_queue.size(), 2u);
    gui().process_gui_updates();
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 4, 5}));
    EXPECT_EQ(tk()(gui().status_label, "cget", "-text"), "Status: Ready");  // nothing shown
}

TEST_F(UpdateQueueTest, AnItemPostedDuringABatchRunsInThatBatch) {
    post(1);
    post(2);
    // The thread is joined inside the item, so 4 is already queued when the batch looks for its
    // next item.
    gui().gui_update_queue.try_put([this] {
        ran.push_back(3);
        // As a worker thread would, while the batch runs.
        std::thread([this] { post(4); }).join();
    });
    gui().process_gui_updates();
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3, 4}));
}

TEST_F(UpdateQueueTest, AnItemPostedAfterTenRunsWaitsForTheNextTick) {
    // Nine posts and the closure below make ten, so 11 arrives when the batch has reached its
    // limit.
    for (int i = 1; i <= 9; ++i) post(i);
    gui().gui_update_queue.try_put([this] {
        ran.push_back(10);
        post(11);
    });
    gui().process_gui_updates();
    EXPECT_EQ(ran.size(), 10u);
    gui().process_gui_updates();
    EXPECT_EQ(ran.back(), 11);
}

TEST_F(UpdateQueueTest, StatusMessagesReplaceTheStatusLine) {
    const std::vector<std::string> messages{"Status: Ready", "Status: Detected 2 microphones and 1 speakers",
                                            "Error: " + tcl_payload};
    std::string shown = "Status: Ready";
    for (const auto& message : messages) {
        // Joining first means the message has been posted when the label is read, so an unchanged
        // label shows that posting alone draws nothing.
        std::thread([&] { gui().post_status(message); }).join();
        EXPECT_EQ(tk()(gui().status_label, "cget", "-text"), shown);  // not before a tick
        shown = message;
        gui().process_gui_updates();
        EXPECT_EQ(tk()(gui().status_label, "cget", "-text"), message);
    }
    EXPECT_FALSE(injected(tk()));
}

TEST_F(UpdateQueueTest, AnItemWithoutArgumentsRuns) {
    bool refreshed = false;
    gui().gui_update_queue.try_put([&] { refreshed = true; });
    gui().process_gui_updates();
    EXPECT_TRUE(refreshed);
}

TEST_F(UpdateQueueTest, TranscriptLinesTravelThroughTheQueue) {
    std::thread([&] {
        // The empty text must add no item: two calls leave a queue of one.
        gui().update_transcription("");
        gui().update_transcription("[Interviewer]: Hello?");
    }).join();
    EXPECT_EQ(gui().gui_update_queue.size(), 1u);
}

TEST_F(UpdateQueueTest, TheWindowArmsItsThreeTimersWithTheirFirstDelays) {
    EXPECT_EQ(tk().pending_timer_delays(), (std::vector<std::chrono::milliseconds>{50ms, 30000ms, 10000ms}));
    // Each chain re-arms itself after running.
    gui().process_gui_updates();
    // Called directly rather than by their timers, so the first three timers stay pending and the
    // list grows to six.
    gui()._periodic_cleanup();
    gui()._periodic_trim();
    EXPECT_EQ(tk().pending_timer_delays(),
              (std::vector<std::chrono::milliseconds>{50ms, 30000ms, 10000ms, 50ms, 30000ms, 10000ms}));
}

// Through the event loop: nothing runs before it does; the first tick comes
// 50 ms after the window armed it; later ticks follow at 50 ms.
TEST(UpdateQueueTimingTest, TicksComeEveryFiftyMillisecondsOnceTheEventLoopRuns) {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr);
    tk::Interp tk;
    // Taken before the window exists, so the measured wait includes the whole first delay and 50
    // ms is a sound lower bound.
    const auto armed = Clock::now();
    VorrelinGUI gui(tk, no_services());
    std::vector<Clock::time_point> times;
    for (int i = 0; i < 25; ++i) gui.gui_update_queue.try_put([&] { times.push_back(Clock::now()); });
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(times.empty()) << "an item ran before the event loop";

    // The deadline turns a stalled queue into a failed count instead of an endless loop.
    const auto deadline = Clock::now() + 2s;
    while (times.size() < 25 && Clock::now() < deadline) tk.run_events_for(5ms);
    ASSERT_EQ(times.size(), 25u);
    EXPECT_GE(times.front() - armed, 50ms);
    // Three batches: 10, 10 and 5 items, at least 50 ms apart.
    std::vector<std::size_t> batches{1};
    for (std::size_t i = 1; i < times.size(); ++i) {
        // Items of one batch run back to back. The limit lies below the nominal 50 ms to leave
        // room for timer jitter.
        if (times[i] - times[i - 1] >= 40ms)
            batches.push_back(1);
        else
            ++batches.back();
    }
    EXPECT_EQ(batches, (std::vector<std::size_t>{10, 10, 5}));
}

}  // namespace
}  // namespace vorrelin::testing

// Service start-up on the start-up worker, the close request, a close while
// the worker is still at work, and the end of the window's threads.

#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "tests/support/fake_keys.h"
#include "tests/audio/fake_audio_library.h"
#include "tests/window/window_fakes.h"

namespace vorrelin::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Drives the window through start-up, close and destruction with a fake speech service whose log
// records when each session is created, started and finished. The start-up worker runs on its own
// thread, so the tests either wait for it to end or hold it inside a session's start with a
// promise, then act from the test thread. Close and worker compete for the sessions, and the log
// shows who stopped them. Callbacks and failures of the fake must be set before make_gui, because
// the worker is launched there.
const std::string speech_key = fake_speech_key();
const std::string model_key = fake_model_key();

// Names of the threads of this process.
std::vector<std::string> thread_names() {
    // Linux lists one directory per thread under /proc/self/task, with the name in its comm file.
    // A thread that ends between the listing and the read gives an empty name, which matches
    // nothing the tests look for.
    std::vector<std::string> names;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(dir)) {
            // Skips "." and "..", which are not threads.
            if (entry->d_name[0] == '.') continue;
            std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
            std::string name;
            std::getline(comm, name);
            names.push_back(name);
        }
        closedir(dir);
    }
    return names;
}

// The kernel keeps only 15 characters of a thread name, so a longer `name` would never match;
// "delayed_init" has 12.
bool has_thread(const std::string& name) {
    for (const auto& n : thread_names())
        if (n == name) return true;
    return false;
}

// Polls every 5 ms and tests the condition before the deadline, so it is checked at least once
// even with a zero timeout. The predicate runs on the calling thread and may run many times.
template <typename Predicate>
bool eventually(Predicate done, std::chrono::milliseconds timeout = 10s) {
    const auto deadline = Clock::now() + timeout;
    while (!done()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

class LifecycleTest : public GuiTest {
protected:
    // A key that is not given stays at its default, which is how the tests describe a service that
    // is not configured. The 20 ms delay replaces the real two seconds to keep the tests quick.
    Services services(bool speech_key_given = true, bool model_key_given = true,
                      bool refuse_model_key = false) {
        Services s;
        if (speech_key_given) s.deepgram_api = speech_key;
        if (model_key_given) s.gemini_api = model_key;
        s.speech_client_factory = speech.factory();
        s.language_model_client_factory = fake_language_model(refuse_model_key);
        s.startup_delay = 20ms;
        return s;
    }
    // The start-up worker has run to its end.
    bool wait_for_start_up() {
        // A worker that was never created counts as finished. Ending says nothing of success, so
        // callers check the sessions themselves.
        return eventually(
            [&] { return !gui().delayed_init_thread || !gui().delayed_init_thread->running(); });
    }
    FakeSpeechService speech;
};

TEST_F(LifecycleTest, StartUpCreatesAndStartsBothSessionsThenTheGenerator) {
    make_gui(services());
    ASSERT_TRUE(wait_for_start_up());
    const auto mic_session = gui().mic_dg_manager.load();
    const auto loopback_session = gui().loopback_dg_manager.load();
    ASSERT_TRUE(mic_session && loopback_session);
    EXPECT_EQ(mic_session->speaker_role(), "Candidate");
    EXPECT_EQ(loopback_session->speaker_role(), "Interviewer");
    EXPECT_TRUE(gui().gemini_client.load());
    const std::string key_seen = std::string("key=") + speech_key;
    // The order shows that the first session is created and started before the second is created
    // at all.
    EXPECT_EQ(speech.log->events(), (std::vector<std::string>{"client 1 " + key_seen, "start 1",
                                                              "client 2 " + key_seen, "start 2"}));

    // Results of either session come back to the window through the update queue.
    const auto queued = gui().gui_update_queue.size();
    // Index 1 is the second client, the loopback session. This thread only sleeps while it polls
    // and runs no event loop, so the queue can be expected to grow by exactly one.
    speech.made.at(1)->deliver("  Tell me about yourself?  ");
    ASSERT_TRUE(eventually([&] { return gui().gui_update_queue.size() == queued + 1; }));
}

// The first fields set up the failure, with failing_clients holding the ids of clients that cannot
// be created. The last three say which services must exist afterwards.
struct AbsenceCase {
    std::string name;
    std::vector<int> failing_clients;
    bool speech_key;
    bool model_key;
    bool refuse_model_key;
    bool mic, loopback, generator;
};

class ServiceAbsenceTest : public LifecycleTest, public ::testing::WithParamInterface<AbsenceCase> {};

TEST_P(ServiceAbsenceTest, EachStepIsTriedWhateverBecameOfTheOthers) {
    const AbsenceCase& c = GetParam();
    speech.failing_clients = c.failing_clients;
    make_gui(services(c.speech_key, c.model_key, c.refuse_model_key));
    ASSERT_TRUE(wait_for_start_up());
    EXPECT_EQ(bool(gui().mic_dg_manager.load()), c.mic);
    EXPECT_EQ(bool(gui().loopback_dg_manager.load()), c.loopback);
    EXPECT_EQ(bool(gui().gemini_client.load()), c.generator);
    gui().on_closing();
    // Ids count attempts, not successes: with client 1 failing, the loopback session still has id
    // 2, so the close must log "finish 2" and no "finish 1".
    for (int id = 1; id <= 2; ++id) {
        const bool present = id == 1 ? c.mic : c.loopback;
        EXPECT_EQ(speech.log->contains("finish " + std::to_string(id)), present) << id;
    }
}

// A missing speech key costs both sessions but not the generator, and a missing or refused model
// key costs only the generator.
INSTANTIATE_TEST_SUITE_P(
    Cases, ServiceAbsenceTest,
    ::testing::Values(AbsenceCase{"MicrophoneSessionFails", {1}, true, true, false, false, true, true},
                      AbsenceCase{"LoopbackSessionFails", {2}, true, true, false, true, false, true},
                      AbsenceCase{"GeneratorRefusesKey", {}, true, true, true, true, true, false},
                      AbsenceCase{"NoSpeechKey", {}, false, true, false, false, false, true},
                      AbsenceCase{"NoModelKey", {}, true, false, false, true, true, false},
                      AbsenceCase{"NothingAtAll", {1, 2}, false, false, true, false, false, false}),
    [](const auto& test_case) { return test_case.param.name; });

TEST_F(LifecycleTest, CloseStopsBothSessionsInTurnThenThePoolThenDestroysTheWindow) {
    make_gui(services());
    ASSERT_TRUE(wait_for_start_up());
    // Raised by hand, since without audio devices nothing else would, and the close has to lower
    // it.
    gui().recording = true;  // as if the recording thread ran
    // The start-up events are cut off by this count, leaving only what the close itself logged.
    const auto before = speech.log->events().size();
    const auto start = Clock::now();
    gui().on_closing();
    const auto took = Clock::now() - start;
    auto events = speech.log->events();
    events.erase(events.begin(), events.begin() + static_cast<long>(before));
    EXPECT_EQ(events, (std::vector<std::string>{"finish 1", "finish 2"}));
    EXPECT_FALSE(gui().recording);
    EXPECT_TRUE(gui().executor.is_shut_down());
    // The window is gone from the screen while the VorrelinGUI object lives on, so its members can
    // still be read.
    EXPECT_FALSE(tk().alive());
    EXPECT_LT(took, 2s);
}

TEST_F(LifecycleTest, EachStepOfTheCloseSeesTheOnesBeforeItDone) {
    std::vector<std::string> seen;
    VorrelinGUI* window = nullptr;
    // Takes a snapshot from inside each session's finish, the only moment that shows the order of
    // the steps; the state after the close would look the same in any order.
    speech.on_finish = [&](int id) {
        seen.push_back("finish " + std::to_string(id) +
                       " recording=" + std::to_string(window->recording.load()) +
                       " pool_shut=" + std::to_string(window->executor.is_shut_down()) +
                       " window=" + std::to_string(tk().alive()));
    };
    // `window` is still null while the object is being built. The callback uses it only when a
    // session finishes, which here happens in the close.
    window = &make_gui(services());
    ASSERT_TRUE(wait_for_start_up());
    gui().recording = true;
    gui().on_closing();
    // Recording is already off at the first finish, while the pool and the window outlast both
    // sessions.
    EXPECT_EQ(seen, (std::vector<std::string>{"finish 1 recording=0 pool_shut=0 window=1",
                                              "finish 2 recording=0 pool_shut=0 window=1"}));
    EXPECT_TRUE(gui().executor.is_shut_down());
    EXPECT_FALSE(tk().alive());
}

TEST_F(LifecycleTest, CloseBeforeStartUpStopsNothingAndNothingStartsAfterIt) {
    Services s = services();
    s.startup_delay = 300ms;
    make_gui(std::move(s));
    const auto start = Clock::now();
    gui().on_closing();
    // Shorter than the 300 ms start-up delay, so a close that waited for the worker would fail
    // here.
    EXPECT_LT(Clock::now() - start, 250ms);
    EXPECT_FALSE(tk().alive());
    EXPECT_TRUE(gui().closing());
    bool ran = false;
    // The guard must both refuse and report it: the return value alone would not show that the
    // function was left uncalled.
    EXPECT_FALSE(gui().run_unless_closing([&] { ran = true; }));
    EXPECT_FALSE(ran);
    ASSERT_TRUE(wait_for_start_up());
    EXPECT_FALSE(gui().mic_dg_manager.load());
    EXPECT_FALSE(gui().loopback_dg_manager.load());
    // Only starts are ruled out; other log entries would be accepted.
    for (const auto& event : speech.log->events())
        EXPECT_EQ(event.rfind("start", 0), std::string::npos) << event;
}

TEST_F(LifecycleTest, CloseWhileTheWorkerStartsASessionLeavesNoSessionRunning) {
    std::promise<void> release;
    // A shared future can be copied into the callback, which a plain future cannot. If the test
    // leaves early, destroying the promise also ends the wait, so the worker is not held forever.
    std::shared_future<void> released = release.get_future().share();
    speech.on_start = [released](int id) {
        if (id == 1) released.wait();
    };
    make_gui(services());
    // The log entry is written before on_start runs, so from here the worker is in the session's
    // start or about to enter it, and cannot get past it.
    ASSERT_TRUE(speech.log->wait_for("start 1"));
    gui().on_closing();  // finds no session yet
    // The close must return without stopping a session that is not published yet; that duty stays
    // with the worker.
    EXPECT_FALSE(speech.log->contains("finish 1"));
    release.set_value();
    // The worker stops the session it was starting itself and creates no other.
    ASSERT_TRUE(speech.log->wait_for("finish 1"));
    ASSERT_TRUE(wait_for_start_up());
    EXPECT_FALSE(gui().mic_dg_manager.load());
    EXPECT_FALSE(gui().loopback_dg_manager.load());
    // Checked after the worker has ended, when no later start can follow.
    EXPECT_FALSE(speech.log->contains("start 2"));
    EXPECT_FALSE(gui().recording);
}

// With audio devices present, recording starts after the services, unless the
// window was closed while the worker was still at work.
TEST_F(LifecycleTest, RecordingNeverStartsAfterACloseDuringStartUp) {
    for (const bool close_first : {false, true}) {
        SCOPED_TRACE(close_first ? "closed during start-up" : "not closed");
        // The window goes first because it works on the interpreter that the next line replaces.
        gui_.reset();
        root_ = std::make_unique<tk::Interp>();
        // A new fake per round restarts the ids at 1 and empties the log, so "start 1" below
        // cannot be left over from the round before.
        FakeSpeechService fresh;
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        fresh.on_start = [released](int id) {
            if (id == 1) released.wait();
        };
        // Default devices are needed for the round without a close: without them recording would
        // not start there either, and the other round would prove nothing.
        auto audio = std::make_shared<FakeAudioLibrary>();
        audio->add_speaker("Speakers");
        audio->default_mic = audio->add_microphone("Microphone");
        audio->default_spk = audio->speakers.front();
        Services s;
        s.deepgram_api = speech_key;
        s.speech_client_factory = fresh.factory();
        s.audio_library = audio;
        s.startup_delay = 0ms;
        make_gui(std::move(s));
        ASSERT_TRUE(fresh.log->wait_for("start 1"));
        // The worker is held in the first session's start, so the close surely falls before the
        // point where recording would begin.
        if (close_first) gui().on_closing();
        release.set_value();
        ASSERT_TRUE(wait_for_start_up());
        // Guards the recording_thread pointer, which is also set from the worker.
        std::lock_guard lock(gui().recording_thread_mutex);
        EXPECT_EQ(bool(gui().recording_thread), !close_first);
        EXPECT_EQ(gui().recording.load(), !close_first);
    }
}

// The close request and the worker's publishing race from both sides; every
// session that was started is stopped exactly once.
TEST_F(LifecycleTest, EverySessionStartedIsStoppedOnceWhateverTheTiming) {
    // With no start-up delay, these waits spread the close over the moments before, during and
    // after the sessions' start. Which one is hit varies between runs, so the check holds for any
    // outcome.
    for (int delay_ms : {0, 1, 2, 5, 10, 20}) {
        SCOPED_TRACE(delay_ms);
        gui_.reset();
        root_ = std::make_unique<tk::Interp>();
        FakeSpeechService fresh;
        Services s;
        s.deepgram_api = speech_key;
        s.speech_client_factory = fresh.factory();
        s.startup_delay = 0ms;
        make_gui(std::move(s));
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        gui().on_closing();
        // After the join the log can no longer change. The destructor also stops sessions that are
        // left, so a session stopped by both it and the close would show up as two finishes.
        gui_.reset();  // joins the worker
        for (int id = 1; id <= 2; ++id) {
            const std::string n = std::to_string(id);
            int finishes = 0;
            for (const auto& e : fresh.log->events()) finishes += e == "finish " + n;
            // A session that never started needs no finish: if the close comes before "start 2",
            // the expected count for id 2 is 0.
            EXPECT_EQ(finishes, fresh.log->contains("start " + n) ? 1 : 0) << n;
        }
    }
}

TEST_F(LifecycleTest, DestroyingWindowsEndsTheirThreadsWithoutWaitingForTheStartUpDelay) {
    const auto start = Clock::now();
    for (int i = 0; i < 3; ++i) {
        gui_.reset();
        root_ = std::make_unique<tk::Interp>();
        // Each pass destroys the window of the pass before while its worker is still in the delay.
        make_gui(no_services());  // its worker waits 2 s
        ASSERT_TRUE(gui().delayed_init_thread);
        EXPECT_TRUE(gui().delayed_init_thread->running());
    }
    ASSERT_TRUE(eventually([] { return has_thread("delayed_init"); }, 2s));  // the name is set by the thread
    gui_.reset();
    // The limit covers all three windows and is below a single 2 s delay, so not one of the
    // destructions can have waited it out.
    EXPECT_LT(Clock::now() - start, 1500ms);
    EXPECT_FALSE(has_thread("delayed_init"));
}

TEST_F(LifecycleTest, DestroyingAWindowThatWasNotClosedStopsItsSessions) {
    make_gui(services());
    ASSERT_TRUE(wait_for_start_up());
    // on_closing() is not called here, so the finishes can only come from the destructor.
    gui_.reset();
    EXPECT_TRUE(speech.log->contains("finish 1"));
    EXPECT_TRUE(speech.log->contains("finish 2"));
}

TEST_F(LifecycleTest, TheWorkerWaitsTwoSecondsBeforeStartingServices) {
    // The start time travels through a promise: the log entry that wait_for sees
    // is written before on_start runs.
    std::promise<Clock::time_point> started_at;
    auto started_future = started_at.get_future();
    speech.on_start = [&started_at](int id) {
        // A promise takes one value only, and a second set_value would throw on the worker. The
        // start of session 2 also leaves the captured reference alone, which matters if it comes
        // after this test has returned.
        if (id == 1) started_at.set_value(Clock::now());
    };
    Services s = services();
    // Puts the default back in place of the fixture's 20 ms.
    s.startup_delay = Services{}.startup_delay;
    EXPECT_EQ(s.startup_delay, 2s);
    // Taken before the window exists, so the measured time includes building it and cannot fall
    // short of the worker's delay.
    const auto constructed = Clock::now();
    make_gui(std::move(s));
    ASSERT_EQ(started_future.wait_for(10s), std::future_status::ready);
    const auto started = started_future.get();
    EXPECT_GE(started - constructed, 1900ms);
    // Generous, so that a slow machine does not fail the test; the lower limit is the one that
    // checks the delay.
    EXPECT_LT(started - constructed, 6s);
}

}  // namespace
}  // namespace vorrelin::testing

// Device discovery, the recording thread, start-up and Apply against a
// scripted audio library.

#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/pcm_chunk.h"
#include "common/settings.h"
#include "tests/audio/audio_gui_fixture.h"
#include "tests/window/tcl_payload.h"

namespace vorrelin::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Lets the tables below write "" for "no device", so one comparison covers both a device and its
// absence.
std::string name_or_none(const std::shared_ptr<const AudioDevice>& device) {
    return device ? device->name() : "";
}

// Keeps the table's own order, which is also the order of the drop-down entries.
std::vector<std::string> table_names(const CaptureTable& table) {
    std::vector<std::string> names;
    for (const auto& entry : table) names.push_back(entry.first);
    return names;
}

// Makes the expected bytes with the same conversion the recording uses: CHUNK_SIZE samples of one
// level. Since each fake device delivers a constant level, a chunk shows which source it came
// from.
std::string chunk_of(float level) {
    return to_pcm16_chunk(std::vector<float>(CHUNK_SIZE, level));
}

// Takes what is queued at the moment and doesn't wait for more. While the recording thread runs it
// may add chunks right after this returns, so callers check the content and not the number.
std::vector<std::string> take_all(DeepgramManager& session) {
    std::vector<std::string> chunks;
    while (auto chunk = session.audio_queue.try_get()) chunks.push_back(std::move(*chunk));
    return chunks;
}

long count_of(const std::vector<std::string>& history, const std::string& text) {
    return std::count(history.begin(), history.end(), text);
}

// Linux lists the threads of a process under /proc/self/task, with the name of each in its comm
// file. An entry whose file can't be read, such as a thread that has just ended, is passed over.
bool thread_named(const std::string& name) {
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) return false;
    bool found = false;
    // The loop goes on after a match instead of returning, so the directory is closed on the one
    // way out.
    while (const dirent* entry = readdir(tasks)) {
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string line;
        if (std::getline(comm, line) && line == name) found = true;
    }
    closedir(tasks);
    return found;
}

// ---- discovery

struct DiscoveryCase {
    // Serves as the name of the test and is also compared in the test body, where "NoAudioLibrary"
    // takes the library away. Renaming that case would change what it tests.
    std::string title;
    std::function<void(FakeAudioLibrary&)> setup;
    std::vector<std::string> mic_list;  // the microphone drop-down's entries
    std::vector<std::string> speaker_list;
    std::string counts;
    // The shown name and the device in use are separate from the lists. In CaptureListingFails the
    // list says that no microphone was detected, yet the default microphone is shown and used.
    std::string shown_mic;
    std::string shown_speaker;
    std::string mic;  // names of the devices in use; "" for none
    std::string speaker;
    std::string loopback;
    // Compares the two pointers, so it is also true when both are null, as in the cases without a
    // device.
    bool loopback_is_mic;
};

class Discovery : public AudioGuiTest, public ::testing::WithParamInterface<DiscoveryCase> {};

TEST_P(Discovery, FillsTablesChoicesAndCounts) {
    const DiscoveryCase& c = GetParam();
    if (c.setup) c.setup(library());
    // Runs after setup, which needs the library, and before the window is made, so the window
    // starts with a null library.
    if (c.title == "NoAudioLibrary") library_.reset();
    make_gui();
    // Discovery is called directly on the test's thread. What it wants shown goes through the
    // update queue, so the checks have to wait for drain.
    gui()._init_audio_devices();
    drain();

    EXPECT_EQ(tk().call_list({gui().mic_dropdown, "cget", "-values"}), c.mic_list);
    EXPECT_EQ(tk().call_list({gui().speaker_dropdown, "cget", "-values"}), c.speaker_list);
    EXPECT_EQ(status(), c.counts);
    EXPECT_EQ(gui().selected_mic.get(), c.shown_mic);
    EXPECT_EQ(gui().selected_speaker.get(), c.shown_speaker);
    EXPECT_EQ(name_or_none(gui().mic.load()), c.mic);
    EXPECT_EQ(name_or_none(gui().speaker.load()), c.speaker);
    EXPECT_EQ(name_or_none(gui().loopback.load()), c.loopback);
    EXPECT_EQ(gui().loopback.load() == gui().mic.load(), c.loopback_is_mic);
}

// The microphone lists hold the speakers' loopback sources as well, placed before the real
// microphones. One microphone and two speakers therefore count as "3 microphones and 2 speakers",
// and a machine without a microphone can still end up with a speaker's loopback as its microphone.
const std::vector<DiscoveryCase> discovery_cases{
    {"OneMicrophoneTwoSpeakers",
     [](FakeAudioLibrary& l) {
         l.default_spk = l.add_speaker("Speaker-A");
         l.add_speaker("Speaker-B");
         l.default_mic = l.add_microphone("Mic-One");
     },
     {"Speaker-A", "Speaker-B", "Mic-One"},
     {"Speaker-A", "Speaker-B"},
     "Status: Detected 3 microphones and 2 speakers",
     "Mic-One",
     "Speaker-A",
     "Mic-One",
     "Speaker-A",
     "Speaker-A",
     false},
    {"NoRenderDevice",
     [](FakeAudioLibrary& l) { l.default_mic = l.add_microphone("Mic-One"); },
     {"Mic-One"},
     {"No speaker detected"},
     "Status: Detected 1 microphones and 0 speakers",
     "Mic-One",
     "No speaker detected",
     "Mic-One",
     "",
     "Mic-One",
     true},
    {"NoMicrophoneAndNoDefaultCaptureDevice",
     [](FakeAudioLibrary& l) {
         l.add_speaker("Speaker-A");
         l.default_spk = l.add_speaker("Speaker-B");
     },
     {"Speaker-A", "Speaker-B"},
     {"Speaker-A", "Speaker-B"},
     "Status: Detected 2 microphones and 2 speakers",
     "Speaker-A",
     "Speaker-B",
     "Speaker-A",
     "Speaker-B",
     "Speaker-B",
     false},
    {"CaptureListingFails",
     [](FakeAudioLibrary& l) {
         l.default_spk = l.add_speaker("Speaker-A");
         l.default_mic = l.add_microphone("Mic-One");
         // Makes the listing fail while the default devices can still be asked for, so the choice
         // and the loopback are found although the microphone list is empty.
         l.fail_listing_microphones = true;
     },
     {"No microphone detected"},
     {"Speaker-A"},
     "Status: Detected 0 microphones and 1 speakers",
     "Mic-One",
     "Speaker-A",
     "Mic-One",
     "Speaker-A",
     "Speaker-A",
     false},
    {"TwoDevicesWithOneName",
     [](FakeAudioLibrary& l) {
         l.default_spk = l.add_speaker("Twin");
         // Shares its name with the speaker's loopback source. The table has one entry for each
         // name, so the three capture sources give a count of 2.
         l.add_microphone("Twin");
         l.default_mic = l.add_microphone("Mic-One");
     },
     {"Twin", "Mic-One"},
     {"Twin"},
     "Status: Detected 2 microphones and 1 speakers",
     "Mic-One",
     "Twin",
     "Mic-One",
     "Twin",
     "Twin",
     false},
    {"UnmatchedLoopback",
     [](FakeAudioLibrary& l) {
         l.default_spk = l.add_speaker("Speaker-A");
         l.default_mic = l.add_microphone("Mic-One");
         // The speaker's loopback can't be found although the speaker exists. Discovery then falls
         // back to the microphone as the second source, where Apply reports an error in the same
         // situation.
         l.unmatched_loopback = true;
     },
     {"Speaker-A", "Mic-One"},
     {"Speaker-A"},
     "Status: Detected 2 microphones and 1 speakers",
     "Mic-One",
     "Speaker-A",
     "Mic-One",
     "Speaker-A",
     "Mic-One",
     true},
    {"NoAudioDevice",
     nullptr,
     {"No microphone detected"},
     {"No speaker detected"},
     "Status: Detected 0 microphones and 0 speakers",
     "No microphone detected",
     "No speaker detected",
     "",
     "",
     "",
     true},
    {"NoAudioLibrary",
     nullptr,
     {"No microphone detected"},
     {"No speaker detected"},
     "Status: Detected 0 microphones and 0 speakers",
     "No microphone detected",
     "No speaker detected",
     "",
     "",
     "",
     true},
    {"ShownNameUnreadable",
     [](FakeAudioLibrary& l) {
         l.default_spk = l.add_speaker("Speaker-A");
         l.default_mic = l.add_microphone("Mic-One");
         // One name that can't be read throws away the whole result: the speaker was readable, but
         // the lists, the counts and the devices in use all end up as if nothing had been found.
         l.microphones[0]->fail_name = true;
     },
     {"No microphone detected"},
     {"No speaker detected"},
     "Status: Detected 0 microphones and 0 speakers",
     "No microphone detected",
     "No speaker detected",
     "",
     "",
     "",
     true},
};

INSTANTIATE_TEST_SUITE_P(Cases, Discovery, ::testing::ValuesIn(discovery_cases),
                         [](const ::testing::TestParamInfo<DiscoveryCase>& c) { return c.param.title; });

TEST_F(AudioGuiTest, DiscoveryTableKeepsTheLaterDeviceInTheFirstPlace) {
    library().add_speaker("Twin");
    // Replaces the value stored under "Twin" but not its position. The speaker's loopback source
    // came first and fixed the place in the list, while looking the name up gives this microphone.
    const auto later = library().add_microphone("Twin");
    library().add_microphone("Mic-One");
    make_gui();
    gui()._init_audio_devices();
    const auto mics = gui().available_mics.load();
    EXPECT_EQ(table_names(*mics), (std::vector<std::string>{"Twin", "Mic-One"}));
    EXPECT_EQ(mics->find("Twin"), later);
}

// ---- the recording thread

class Recording : public AudioGuiTest {
protected:
    // The devices are stored by hand, so these tests don't depend on discovery. The two levels
    // differ in size and sign, which makes a chunk that lands in the wrong session visible.
    void SetUp() override {
        AudioGuiTest::SetUp();
        mic_device = library().add_microphone("Mic-One", 0.5f);
        loopback_device = library().add_microphone("Loop", -0.25f);
        make_gui();
        gui().mic.store(mic_device);
        gui().loopback.store(loopback_device);
    }
    // Kept apart from SetUp because some tests need one session or none at all.
    void with_sessions() {
        gui().mic_dg_manager.store(mic_session);
        gui().loopback_dg_manager.store(loopback_session);
    }
    bool thread_running() {
        // The thread pointer is shared with the code that starts and ends recording, so it is read
        // under the same mutex.
        std::lock_guard lock(gui().recording_thread_mutex);
        return gui().recording_thread && gui().recording_thread->running();
    }
    // Serves the queue until the recording thread has ended.
    bool ended_within(std::chrono::milliseconds timeout) {
        const auto end = Clock::now() + timeout;
        while (thread_running()) {
            if (Clock::now() > end) return false;
            // Waiting has to serve the queue as well, so that the status texts reach the history
            // while the thread is still running.
            drain_for(20ms);
        }
        // Picks up an update that the thread posted just before it ended, after the last round of
        // the loop.
        drain();
        return true;
    }

    std::shared_ptr<FakeCaptureDevice> mic_device;
    std::shared_ptr<FakeCaptureDevice> loopback_device;
    // These sessions have no consumer, so the chunks stay in their queues until a test takes them.
    std::shared_ptr<DeepgramManager> mic_session = idle_session("Candidate");
    std::shared_ptr<DeepgramManager> loopback_session = idle_session("Interviewer");
};

TEST_F(Recording, FeedsEachSessionItsOwnSourceAsPcmChunks) {
    with_sessions();
    gui()._start_processing();
    EXPECT_TRUE(gui().recording);
    // Waits for five chunks in each queue instead of sleeping for a fixed time, so a slow machine
    // only makes the test longer.
    ASSERT_TRUE(drain_until(
        [&] { return mic_session->audio_queue.size() >= 5 && loopback_session->audio_queue.size() >= 5; },
        10s));
    EXPECT_TRUE(thread_named("recording_threa"));  // Linux keeps 15 characters
    const auto mic_chunks = take_all(*mic_session);
    const auto loopback_chunks = take_all(*loopback_session);
    for (const auto& chunk : mic_chunks) EXPECT_EQ(chunk, chunk_of(0.5f));
    for (const auto& chunk : loopback_chunks) EXPECT_EQ(chunk, chunk_of(-0.25f));
    EXPECT_EQ(history_, std::vector<std::string>{"Status: Recording started with Mic-One"});
    // Clearing the flag is how a recording is told to stop. The thread has to leave its loop and
    // close both recorders, which the two counts below confirm.
    gui().recording = false;
    EXPECT_TRUE(ended_within(10s));
    EXPECT_EQ(mic_device->open_recorders, 0);
    EXPECT_EQ(loopback_device->open_recorders, 0);
}

TEST_F(Recording, FullQueueDropsNewChunksWithoutHoldingTheOtherSource) {
    with_sessions();
    gui()._start_processing();
    // The microphone's queue is full after 0.96 s; nobody takes from it.
    ASSERT_TRUE(drain_until([&] { return mic_session->audio_queue.size() == AUDIO_QUEUE_MAXSIZE; }, 10s));
    // Progress is measured by reads of the loopback device and not by its queue, because nobody
    // empties that queue either and it fills up too. Five further reads after the microphone's
    // queue is full show that the thread was not blocked by it.
    const int reads_before = loopback_device->reads;
    EXPECT_TRUE(drain_until([&] { return loopback_device->reads - reads_before >= 5; }, 10s));
    EXPECT_EQ(mic_session->audio_queue.size(), AUDIO_QUEUE_MAXSIZE);
}

TEST_F(Recording, AbsentSessionsSourceIsStillReadAndDropped) {
    // The microphone's session is left unset. Its device must still be read at the normal pace,
    // with the data going nowhere, or the two sources would no longer run alike.
    gui().loopback_dg_manager.store(loopback_session);
    gui()._start_processing();
    ASSERT_TRUE(drain_until([&] { return loopback_session->audio_queue.size() >= 5; }, 10s));
    EXPECT_GE(mic_device->reads, 5);
}

TEST_F(Recording, MicrophoneAsBothSourcesOpensTwoRecordersOnIt) {
    with_sessions();
    gui().loopback.store(mic_device);
    gui()._start_processing();
    ASSERT_TRUE(drain_until(
        [&] { return !mic_session->audio_queue.empty() && !loopback_session->audio_queue.empty(); }, 10s));
    // One device serves both roles, but each role opens its own recorder. Sharing one would split
    // the chunks between the two sessions.
    EXPECT_EQ(mic_device->open_recorders, 2);
    const auto mic_chunks = take_all(*mic_session);
    const auto loopback_chunks = take_all(*loopback_session);
    ASSERT_FALSE(loopback_chunks.empty());
    EXPECT_EQ(loopback_chunks.front(), chunk_of(0.5f));
    EXPECT_FALSE(mic_chunks.empty());
}

TEST_F(Recording, FiveFailedOpeningsInARowTurnTextOnlyModeOn) {
    // An empty plan with "fail" behind it makes every opening of the microphone fail.
    mic_device->plan({}, Opening::fail);
    // The start text is made after the thread exists: hold it back until the
    // thread has posted something, or has had a second to, so that a thread
    // that could report before the start text does.
    mic_device->while_naming = [this] {
        // Runs when the device's name is read for the start text. It compares the queue's size
        // before and after, so that an early report from the thread would land ahead of "Recording
        // started" and break the order checked below.
        const auto posted_before = gui().gui_update_queue.size();
        const auto end = Clock::now() + 1s;
        while (gui().gui_update_queue.size() == posted_before && Clock::now() < end)
            std::this_thread::sleep_for(5ms);
    };
    gui()._start_processing();
    ASSERT_TRUE(ended_within(30s));
    // Five failed openings give four retry texts: the fifth failure reports text-only mode in
    // place of another retry.
    EXPECT_EQ(history_, (std::vector<std::string>{"Status: Recording started with Mic-One", retrying,
                                                  retrying, retrying, retrying, text_only}));
    EXPECT_TRUE(gui().text_only_mode);
    EXPECT_TRUE(gui().recording) << "giving up leaves the flag as it was";
    const auto attempts = mic_device->attempt_times();
    ASSERT_EQ(attempts.size(), 5u);
    // Openings are 2 s apart. The lower bound allows 100 ms for measuring, the upper one leaves a
    // second for a busy machine.
    for (std::size_t i = 1; i < attempts.size(); ++i) {
        EXPECT_GE(attempts[i] - attempts[i - 1], 1900ms);
        EXPECT_LE(attempts[i] - attempts[i - 1], 3000ms);
    }
    // A later start only reports text-only mode.
    history_.clear();
    gui()._start_processing();
    EXPECT_EQ(status(), text_only);
    EXPECT_EQ(mic_device->attempts, 5);
}

TEST_F(Recording, GoodOpeningStartsTheCountAgain) {
    // Four failures, then an opening that succeeds and loses the device, then three more failures,
    // then success: nine attempts. Without a reset at the good opening, the next failure would
    // bring the count to five and turn text-only mode on.
    mic_device->plan({Opening::fail, Opening::fail, Opening::fail, Opening::fail, Opening::lose_device,
                      Opening::fail, Opening::fail, Opening::fail},
                     Opening::succeed);
    with_sessions();
    gui()._start_processing();
    // The eight pauses of 2 s alone take about 16 s, so the limit is far above the expected time.
    const auto end = Clock::now() + 60s;
    while (mic_device->attempts < 9 && Clock::now() < end) drain_for(50ms);
    drain_for(300ms);
    EXPECT_EQ(mic_device->attempts, 9);
    EXPECT_FALSE(gui().text_only_mode);
    EXPECT_TRUE(thread_running());
    // The lost device is reported with the same text as a failed opening: 4 + 1 + 3 = 8.
    EXPECT_EQ(count_of(history_, retrying), 8);
    EXPECT_EQ(count_of(history_, text_only), 0);
}

TEST_F(Recording, ClearingTheFlagDuringAPauseEndsTheThreadAfterThePause) {
    mic_device->plan({}, Opening::fail);
    gui()._start_processing();
    while (mic_device->attempts < 1) std::this_thread::sleep_for(5ms);
    const auto failed_at = Clock::now();
    // The flag is cleared 0.3 s into the pause and the thread is checked at about 1 s, well before
    // the pause ends at 2 s. This way the check can tell a thread that finishes its pause from one
    // that reacts at once.
    std::this_thread::sleep_for(300ms);
    gui().recording = false;
    std::this_thread::sleep_for(700ms);
    EXPECT_TRUE(thread_running()) << "the 2 s pause runs to its end";
    ASSERT_TRUE(ended_within(10s));
    EXPECT_GE(Clock::now() - failed_at, 1900ms);
    // The flag is looked at after the pause and before the next opening, so no second attempt is
    // made.
    EXPECT_EQ(mic_device->attempts, 1);
    EXPECT_FALSE(gui().text_only_mode);
}

// While a source is unset the thread looks for it again once a second,
// without opening, counting or reporting anything.
class RecordingWithAnUnsetSource : public Recording, public ::testing::WithParamInterface<bool> {
protected:
    // Returns the slot in the window itself, so the test can empty and refill it while the thread
    // is running. True stands for the microphone, false for the loopback.
    Published<CaptureDevice>& cleared() { return GetParam() ? gui().mic : gui().loopback; }
    std::shared_ptr<FakeCaptureDevice> cleared_device() { return GetParam() ? mic_device : loopback_device; }
};

TEST_P(RecordingWithAnUnsetSource, LooksForItAgainEverySecond) {
    // Counted from the failed opening: the pause ends at 2 s, the source is missing and a wait of
    // 1 s begins, the source returns at 2.5 s, and the thread finds it at about 3 s.
    loopback_device->plan({Opening::fail});  // then a 2 s pause, during which the source goes
    gui()._start_processing();
    const auto end = Clock::now() + 5s;
    while (loopback_device->attempts < 1 && Clock::now() < end) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(loopback_device->attempts, 1);
    const auto failed_at = loopback_device->attempt_times().front();
    // Has to happen within the 2 s pause, while the thread holds no recorder and isn't looking at
    // the sources.
    cleared().store(nullptr);

    // Back half-way through the first 1 s wait after the pause.
    std::this_thread::sleep_until(failed_at + 2500ms);
    EXPECT_EQ(mic_device->attempts, 1) << "an opening without the source";
    cleared().store(cleared_device());
    const auto give_up = Clock::now() + 4s;
    while (mic_device->attempts < 2 && Clock::now() < give_up) drain_for(20ms);
    ASSERT_GE(mic_device->attempts, 2);
    const auto reopened_at = mic_device->attempt_times()[1];
    // Reopening before 2.9 s would mean that the thread noticed the source at 2.5 s or skipped the
    // wait. The earlier check of the attempts shows that it didn't open the remaining source by
    // itself either.
    EXPECT_GE(reopened_at - failed_at, 2900ms) << "the pause and then a whole 1 s wait";
    EXPECT_LE(reopened_at - failed_at, 4500ms);
    drain_for(100ms);
    EXPECT_EQ(count_of(history_, retrying), 1) << "nothing is reported while the source is unset";
}

INSTANTIATE_TEST_SUITE_P(Sources, RecordingWithAnUnsetSource, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& c) {
                             // Without this function the two cases would be numbered and not named
                             // after the source that goes missing.
                             return c.param ? "Mic" : "Loopback";
                         });

TEST_F(Recording, FailingLoopbackOpeningClosesTheMicrophoneAgainAndCountsOnce) {
    loopback_device->plan({Opening::fail}, Opening::fail);
    gui()._start_processing();
    // The retry text follows the failed opening; a second one would come right behind it.
    ASSERT_TRUE(drain_until([&] { return count_of(history_, retrying) >= 1; }, 10s));
    // Long enough for a second retry text to arrive if both devices had been counted, and short
    // enough that the next attempt, 2 s after the first, can't interfere.
    drain_for(300ms);
    EXPECT_EQ(mic_device->attempts, 1);
    // The microphone was opened before the loopback failed. It must be closed again, or each retry
    // would leave another recorder open on the device.
    EXPECT_EQ(mic_device->open_recorders, 0);
    EXPECT_EQ(count_of(history_, retrying), 1);
}

TEST_F(Recording, ReadsThatAlwaysFailAreNeitherCountedNorReported) {
    mic_device->fail_reads = true;
    loopback_device->fail_reads = true;
    with_sessions();
    gui()._start_processing();
    // Half a second is enough for more than 100 reads, because a failing read returns at once and
    // the thread doesn't pause after it. The recorders stay open all the while, so there is one
    // attempt and no retry text.
    drain_for(500ms);
    EXPECT_EQ(mic_device->attempts, 1);
    EXPECT_EQ(mic_device->open_recorders, 1);
    EXPECT_GT(mic_device->reads, 100) << "no wait between failing reads";
    EXPECT_EQ(history_, std::vector<std::string>{"Status: Recording started with Mic-One"});
    EXPECT_TRUE(mic_session->audio_queue.empty());
    gui().recording = false;
    EXPECT_TRUE(ended_within(10s));
}

TEST_F(Recording, StartWithoutLoopbackTurnsTextOnlyModeOn) {
    // A missing source at the start is handled differently from one that disappears later: no
    // thread is created to wait for it, and text-only mode is turned on at once.
    gui().loopback.store(nullptr);
    gui()._start_processing();
    drain();
    EXPECT_TRUE(gui().text_only_mode);
    EXPECT_FALSE(gui().recording);
    EXPECT_EQ(history_, std::vector<std::string>{text_only});
    EXPECT_EQ(gui().recording_thread, nullptr);
}

TEST_F(Recording, StartInTextOnlyModeOnlyReportsIt) {
    gui().text_only_mode = true;
    gui()._start_processing();
    // Checked without a drain before it, so a text that went through the queue would not be
    // visible yet.
    EXPECT_EQ(status(), text_only) << "set at once, not through the queue";
    EXPECT_TRUE(gui().gui_update_queue.empty());
    EXPECT_EQ(gui().recording_thread, nullptr);
    EXPECT_FALSE(gui().recording);
}

TEST_F(Recording, SecondStartLeavesTheRunningThreadAlone) {
    gui()._start_processing();
    // A plain pointer is enough to tell whether the thread object was replaced; it is only
    // compared, never followed.
    const WindowThread* first = gui().recording_thread.get();
    gui()._start_processing();
    EXPECT_EQ(gui().recording_thread.get(), first);
    drain_for(100ms);
    EXPECT_EQ(mic_device->attempts, 1);
}

TEST_F(Recording, CallersStatusIsReplacedByTheRecordingStartAtTheNextDrain) {
    gui()._start_processing();
    // This text is set directly, while the start text from the line above still waits in the
    // queue. The next drain shows the queued text last, which is why a caller's own message is
    // visible only briefly.
    gui()._set_status("Status: Audio settings applied - Mic: Mic-One, Speaker: x");
    tk().run_events_for(200ms);
    EXPECT_EQ(status(), "Status: Recording started with Mic-One");
}

// ---- start-up and Apply

class StartupAndApply : public AudioGuiTest {
protected:
    // The order of adding matters: the tests use microphones[1] for Mic-Two and speakers[1] for
    // Speaker-B, and the drop-down lists follow it as well.
    void SetUp() override {
        AudioGuiTest::SetUp();
        library().default_spk = library().add_speaker("Speaker-A");
        library().add_speaker("Speaker-B");
        library().default_mic = library().add_microphone("Mic-One");
        library().add_microphone("Mic-Two");
    }
    // Discovery by hand, as the start-up worker would do it.
    void discover() {
        gui()._init_audio_devices();
        drain();
    }
    bool thread_running() {
        std::lock_guard lock(gui().recording_thread_mutex);
        return gui().recording_thread && gui().recording_thread->running();
    }
    // Sets the variables behind the drop-downs without going through the lists, so a test can also
    // choose a name that no device has.
    void choose(const std::string& mic_name, const std::string& speaker_name) {
        gui().selected_mic.set(mic_name);
        gui().selected_speaker.set(speaker_name);
    }
};

TEST_F(StartupAndApply, DiscoveryAndRecordingStartTwoSecondsAfterTheWindow) {
    // Read before the window exists, so the time measured from here can't be shorter than the
    // delay itself.
    const auto created = Clock::now();
    make_gui(2s);
    EXPECT_EQ(status(), "Status: Ready");
    EXPECT_EQ(tk().call_list({gui().mic_dropdown, "cget", "-values"}),
              std::vector<std::string>{"Initializing..."});
    ASSERT_TRUE(serve_until([&] { return status() == "Status: Recording started with Mic-One"; }, 20s))
        << status();
    // Timed where it happens, not by when this thread gets to look.
    EXPECT_GE(library().first_listed_at.load() - created, 2s);
    EXPECT_EQ(tk().call_list({gui().mic_dropdown, "cget", "-values"}),
              (std::vector<std::string>{"Speaker-A", "Speaker-B", "Mic-One", "Mic-Two"}));
    EXPECT_EQ(gui().selected_mic.get(), "Mic-One");
    EXPECT_FALSE(gui().text_only_mode);
    EXPECT_TRUE(thread_running());
}

TEST_F(StartupAndApply, FailingRecordingStartAtStartUpMeansTextOnlyMode) {
    // Readable while discovery lists and shows it, unreadable when recording starts.
    library().microphones[0]->names_left = 2;
    // Makes the window create its speech sessions. Without them the checks at the end could not
    // show that a failed recording start leaves them in place.
    with_speech_ = true;
    make_gui(2s);
    ASSERT_TRUE(serve_until([&] { return status() == text_only; }, 20s)) << status();
    EXPECT_TRUE(gui().text_only_mode);
    EXPECT_NE(gui().mic_dg_manager.load(), nullptr) << "the sessions stay as created";
    EXPECT_NE(gui().loopback_dg_manager.load(), nullptr);
}

TEST_F(StartupAndApply, ApplyWithListedNamesUsesThemAndStillAsksForTheDefaults) {
    make_gui();
    discover();
    choose("Mic-Two", "Speaker-B");
    // Discovery has already asked for the defaults, so the counts are noted first and one more
    // request of each kind is expected.
    const int mic_defaults = library().default_microphone_requests;
    const int speaker_defaults = library().default_speaker_requests;
    gui().apply_audio_settings();
    EXPECT_EQ(library().default_microphone_requests, mic_defaults + 1);
    EXPECT_EQ(library().default_speaker_requests, speaker_defaults + 1);
    EXPECT_EQ(gui().mic.load(), library().microphones[1]);
    EXPECT_EQ(gui().speaker.load(), library().speakers[1]);
    EXPECT_EQ(gui().loopback.load(), library().loopback_of("Speaker-B"));
    // Apply sets this text directly. The start text of the new recording waits in the queue and
    // replaces it at the drain.
    EXPECT_EQ(status(), "Status: Audio settings applied - Mic: Mic-Two, Speaker: Speaker-B");
    drain();
    EXPECT_EQ(status(), "Status: Recording started with Mic-Two");
    EXPECT_TRUE(thread_running());
}

TEST_F(StartupAndApply, ApplyWithUnlistedNamesFallsBackToTheDefaults) {
    make_gui();
    discover();
    choose("Gone-Mic", "Gone-Speaker");
    gui().apply_audio_settings();
    EXPECT_EQ(gui().mic.load(), library().default_mic);
    EXPECT_EQ(gui().speaker.load(), library().default_spk);
    // The text repeats the chosen names, not those of the default devices that are really in use.
    EXPECT_EQ(status(), "Status: Audio settings applied - Mic: Gone-Mic, Speaker: Gone-Speaker");
}

TEST_F(StartupAndApply, ApplyWithoutDefaultCaptureDeviceFails) {
    library().default_mic.reset();
    // The speaker's loopback remains in the capture table, so "Speaker-A" is a listed microphone
    // name. Apply still fails, because it asks for the default microphone before it uses the
    // listed one.
    library().microphones.clear();  // only loopback sources left
    make_gui();
    discover();
    choose("Speaker-A", "Speaker-A");
    gui().apply_audio_settings();
    EXPECT_EQ(status(), "Error applying audio settings: no default capture device");
    EXPECT_FALSE(thread_running());
}

TEST_F(StartupAndApply, ApplyWithEmptySpeakerTableLetsTheMicrophoneServeBoth) {
    // The speaker has to be taken out of all three places: as the default, from the list, and from
    // the loopback sources that appear among the microphones.
    library().default_spk.reset();
    library().speakers.clear();
    library().loopbacks.clear();
    make_gui();
    discover();
    gui().apply_audio_settings();
    EXPECT_EQ(gui().speaker.load(), nullptr);
    EXPECT_EQ(gui().loopback.load(), gui().mic.load());
    EXPECT_EQ(library().default_speaker_requests, 1) << "only discovery asked";
    EXPECT_EQ(status(), "Status: Audio settings applied - Mic: Mic-One, Speaker: No speaker detected");
    drain();
    EXPECT_EQ(status(), "Status: Recording started with Mic-One");
}

TEST_F(StartupAndApply, ApplyWithUnmatchedLoopbackFailsAndLeavesRecordingStopped) {
    make_gui();
    discover();
    gui()._start_processing();
    ASSERT_TRUE(thread_running());
    const auto old_loopback = gui().loopback.load();
    // Set after discovery and after recording has begun, so the failure hits Apply alone.
    library().unmatched_loopback = true;
    choose("Mic-Two", "Speaker-B");
    gui().apply_audio_settings();
    EXPECT_EQ(status(), "Error applying audio settings: no capture device matches Speaker-B");
    EXPECT_FALSE(thread_running());
    EXPECT_FALSE(gui().recording);
    // Apply stores the microphone and the speaker before it looks for the loopback. When that
    // search fails, those two are already new, the loopback is still the earlier one, and the
    // recording that was stopped for the change isn't started again.
    EXPECT_EQ(gui().mic.load(), library().microphones[1]);
    EXPECT_EQ(gui().speaker.load(), library().speakers[1]);
    EXPECT_EQ(gui().loopback.load(), old_loopback);
}

TEST_F(StartupAndApply, ApplyInTextOnlyModeSetsDevicesButStartsNothing) {
    make_gui();
    discover();
    gui().text_only_mode = true;
    choose("Mic-Two", "Speaker-B");
    gui().apply_audio_settings();
    EXPECT_EQ(status(), "Status: Audio settings applied - Mic: Mic-Two, Speaker: Speaker-B");
    EXPECT_EQ(gui().mic.load(), library().microphones[1]);
    EXPECT_FALSE(thread_running());
    // An empty queue shows that no start text was posted, and the status text set by Apply is
    // therefore the last one.
    EXPECT_TRUE(gui().gui_update_queue.empty());
}

TEST_F(StartupAndApply, ApplyInTheFirstTwoSecondsIsUndoneByTheStartUpWorker) {
    const auto created = Clock::now();
    make_gui(2s);
    // Discovery hasn't run yet, so both tables are empty. Apply finds no device, asks for no
    // default, and the recording start it makes turns text-only mode on for lack of a source.
    gui().apply_audio_settings();
    EXPECT_EQ(library().default_microphone_requests + library().default_speaker_requests, 0);
    EXPECT_EQ(gui().mic.load(), nullptr);
    EXPECT_EQ(gui().speaker.load(), nullptr);
    EXPECT_EQ(gui().loopback.load(), nullptr);
    EXPECT_TRUE(gui().text_only_mode);
    EXPECT_EQ(status(), "Status: Audio settings applied - Mic: , Speaker: ");
    drain();
    EXPECT_EQ(status(), text_only);
    ASSERT_TRUE(serve_until([&] { return status() == "Status: Recording started with Mic-One"; }, 20s))
        << status();
    EXPECT_GE(Clock::now() - created, 2s);
    // The start-up worker's discovery brings the devices back and clears the mode. Otherwise a
    // click in the first two seconds would keep the program without sound.
    EXPECT_FALSE(gui().text_only_mode);
    EXPECT_TRUE(thread_running());
}

TEST_F(StartupAndApply, ApplyWhileTheOldThreadPausesWaitsOneSecondThenGoesOnLater) {
    make_gui();
    discover();
    const auto mic_one = library().microphones[0];
    const auto mic_two = library().microphones[1];
    // One failed opening sends the old thread into its 2 s pause, during which it can't react to
    // Apply.
    mic_one->plan({Opening::fail});
    gui()._start_processing();
    while (mic_one->attempts < 1) std::this_thread::sleep_for(5ms);
    drain();
    // The retry text has been drained into the status line by now, so a later difference can only
    // come from Apply.
    const std::string earlier = status();

    choose("Mic-Two", "Speaker-B");
    const auto before = Clock::now();
    gui().apply_audio_settings();
    const auto blocked = Clock::now() - before;
    // Apply waits up to 1 s for the old thread, then returns so that the window stays usable. The
    // thread still has about another second of its pause to go.
    EXPECT_GE(blocked, 950ms);
    EXPECT_LE(blocked, 1500ms);
    EXPECT_EQ(status(), earlier) << "nothing changes before the old thread has ended";
    EXPECT_EQ(gui().mic.load(), mic_one);

    // The rest of Apply runs from the event loop once the old thread has ended, so the test must
    // serve events here instead of just sleeping.
    ASSERT_TRUE(serve_until([&] { return mic_two->attempts > 0; }, 10s));
    EXPECT_EQ(mic_one->attempts, 1) << "the old thread tried no second opening";
    // The new microphone is opened no sooner than the old thread's pause allows, so the two
    // recordings never overlap.
    EXPECT_GE(mic_two->attempt_times().front() - mic_one->attempt_times().front(), 1900ms);
    EXPECT_TRUE(serve_until([&] { return status() == "Status: Recording started with Mic-Two"; }, 10s))
        << status();
    EXPECT_TRUE(thread_running());
}

TEST_F(StartupAndApply, StartUpWorkersRecordingStartNeverTakesHalfAnApply) {
    // The start-up worker is held after discovery until Apply has chosen its
    // microphone and is in its (slow) request for the default speaker; then it
    // goes on to its recording start.
    std::promise<void> release;
    // Shared because the lambda below keeps its own copy and may be called more than once, for
    // example once for each session; a plain future can be read a single time.
    std::shared_future<void> released = release.get_future().share();
    // Both the callback and the guard below can release the worker, and setting a promise a second
    // time would throw.
    std::once_flag released_once;
    const auto let_worker_go = [&] { std::call_once(released_once, [&] { release.set_value(); }); };
    struct Releaser {
        std::function<void()> release;
        ~Releaser() { release(); }  // a failing test must not leave the worker waiting
    } releaser{let_worker_go};

    const auto mic_one = library().microphones[0];
    const auto mic_two = library().microphones[1];
    const auto loopback_a = library().loopback_of("Speaker-A");
    const auto loopback_b = library().loopback_of("Speaker-B");
    library().on_default_speaker = [&](int request) {
        // The second request is the one made by Apply. At that point Apply has its microphone but
        // not yet its speaker, so a worker that started recording now would pair Mic-Two with the
        // loopback of Speaker-A.
        if (request != 2) return;  // the first is discovery's
        let_worker_go();
        // Time for the worker to start recording with half of Apply's choice,
        // which it must not do.
        const auto end = Clock::now() + 1500ms;
        while (mic_two->attempts == 0 && Clock::now() < end) std::this_thread::sleep_for(5ms);
    };
    Services services;
    services.audio_library = library_;
    services.startup_delay = 0ms;
    services.deepgram_api = fake_speech_key();
    // Holds the start-up worker between discovery and its recording start, because the worker
    // creates the speech sessions in that gap.
    services.speech_client_factory = [released](const std::string&) -> std::shared_ptr<SpeechClient> {
        released.wait();
        return std::make_shared<NullSpeechClient>();
    };
    GuiTest::make_gui(std::move(services));
    // This status shows that discovery is complete, so the names chosen below are in the tables.
    // The worker is waiting in the factory by then or about to enter it.
    ASSERT_TRUE(serve_until([&] { return status() == "Status: Detected 4 microphones and 2 speakers"; }, 5s))
        << status();

    choose("Mic-Two", "Speaker-B");
    gui().apply_audio_settings();
    ASSERT_TRUE(gui().delayed_init_thread->wait_for(5000ms)) << "the worker did not finish";
    ASSERT_TRUE(serve_until([&] { return loopback_a->attempts + loopback_b->attempts > 0; }, 3s));
    // Together the four counts allow exactly one recording, with Mic-Two and the loopback of
    // Speaker-B. Neither discovery's own choice nor a mixture of the two may have been opened,
    // even for a moment.
    EXPECT_EQ(mic_one->attempts, 0);
    EXPECT_EQ(mic_two->attempts, 1);
    EXPECT_EQ(loopback_a->attempts, 0) << "recording opened Mic-Two beside Speaker-A's loopback";
    EXPECT_EQ(loopback_b->attempts, 1);
    EXPECT_EQ(gui().loopback.load(), loopback_b);
    EXPECT_FALSE(gui().text_only_mode);
    EXPECT_TRUE(thread_running());
}

TEST_F(StartupAndApply, NoRecordingStartsAfterTheCloseRequest) {
    make_gui();
    discover();
    // The devices are present and the mode is not text-only, so the close request is the one thing
    // that keeps the start from creating a thread.
    gui().on_closing();
    gui()._start_processing();
    EXPECT_EQ(gui().recording_thread, nullptr);
    EXPECT_FALSE(gui().recording);
}

// ---- device names are outside text

// The descendant of `path` of class `widget_class` showing `text`, or "".
std::string find_widget(tk::Interp& tk, const std::string& path, const std::string& widget_class,
                        const std::string& text) {
    // Searches depth first and returns the first match, so the text should be unique within its
    // widget class.
    for (const auto& child : tk.call_list({"winfo", "children", path})) {
        // The class is compared first on purpose: Tk reports an error when a widget without a
        // -text option is asked for it, and && skips that question for other classes.
        if (tk("winfo", "class", child) == widget_class && tk(child, "cget", "-text") == text) return child;
        if (auto inner = find_widget(tk, child, widget_class, text); !inner.empty()) return inner;
    }
    return {};
}

TEST_F(AudioGuiTest, DeviceNamesHoldingTclStayTextInTheListsAndTheStatusLine) {
    // The single open brace at the end would unbalance a Tcl list or script if the name were
    // pasted into one. Names reach Tcl as whole values, so the lists must return them unchanged.
    const std::string speaker_name = "Speaker " + tcl_payload + " {";
    const std::string mic_name = "Mic \U0001F3A4 " + tcl_payload;
    library().default_spk = library().add_speaker(speaker_name);
    library().default_mic = library().add_microphone(mic_name);
    make_gui();
    gui()._init_audio_devices();
    drain();
    EXPECT_EQ(tk().call_list({gui().mic_dropdown, "cget", "-values"}),
              (std::vector<std::string>{speaker_name, mic_name}));
    EXPECT_EQ(tk().call_list({gui().speaker_dropdown, "cget", "-values"}),
              std::vector<std::string>{speaker_name});
    EXPECT_EQ(tk()(gui().mic_dropdown, "get"), mic_name);
    EXPECT_EQ(tk()(gui().speaker_dropdown, "get"), speaker_name);

    // The user picks each entry from its list and applies them.
    tk()(gui().mic_dropdown, "current", 1);
    tk()(gui().speaker_dropdown, "current", 0);
    // Presses the real button, so the names travel from the drop-downs through the Tcl variables
    // and back into the lookup. A name changed on that way would miss its entry in the table.
    tk()(find_widget(tk(), ".", "TButton", "Apply Audio Settings"), "invoke");
    EXPECT_EQ(gui().mic.load(), library().default_mic);
    EXPECT_EQ(status(), "Status: Audio settings applied - Mic: " + mic_name + ", Speaker: " + speaker_name);
    drain();
    EXPECT_EQ(status(), "Status: Recording started with " + mic_name);
    // Checked last, after the names have passed through the lists, the selection and both status
    // texts, so that it covers all of these paths.
    EXPECT_FALSE(injected(tk()));
}

}  // namespace
}  // namespace vorrelin::testing

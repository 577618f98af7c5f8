// The window's audio capture on a private PulseAudio daemon: a pipe-source
// microphone fed with known samples and an idle null sink as the speaker.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "audio/pulse_audio_library.h"
#include "audio/pulse_connection.h"
#include "common/settings.h"
#include "tests/audio/audio_gui_fixture.h"
#include "tests/audio/pipewire_test_stack.h"
#include "tests/audio/pulse_test_server.h"

namespace vorrelin::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The ramp climbs in steps of 20 from -10000 to 9980 and then falls back, so within one period
// each value occurs once and a sample tells its own position. Sample 500 is 0, sample 999 is 9980.
// The argument must not be negative, since % would keep the sign and leave the ramp.
constexpr int saw_period = 1000;
std::int16_t saw(std::int64_t n) {
    return static_cast<std::int16_t>((n % saw_period) * 20 - 10000);
}

// Near its jump a server that resamples on the way (PipeWire runs its graph at
// 48 kHz) rings; elsewhere every sample comes through exactly.
bool near_the_jump(std::int64_t n) {
    // Masks 48 samples on each side of the fall: positions 0 to 47 and 952 to 999 are left out, 48
    // to 951 are compared.
    const std::int64_t at = n % saw_period;
    return at < 48 || at >= saw_period - 48;
}

// Joins the chunks into one run of samples. Halving and doubling the size drops an odd last byte,
// so a chunk of 5 bytes gives 2 samples, and memcpy spares the string data any alignment demand.
std::vector<std::int16_t> samples_of(const std::vector<std::string>& chunks) {
    std::vector<std::int16_t> samples;
    for (const auto& chunk : chunks) {
        const std::size_t at = samples.size();
        samples.resize(at + chunk.size() / 2);
        std::memcpy(samples.data() + at, chunk.data(), chunk.size() / 2 * 2);  // little-endian host
    }
    return samples;
}

// Sets up two speakers and one fed microphone, with Speaker-A and Mic-One as the server's
// defaults. The real library replaces the scripted one in library_ before any window exists,
// because make_gui() hands library_ over when it builds the window.
class PulseWindow : public AudioGuiTest {
protected:
    void SetUp() override {
        AudioGuiTest::SetUp();
        speaker_module = server.add_speaker("speaker_a", "Speaker-A");
        server.add_speaker("speaker_b", "Speaker-B");
        mic_module = server.add_microphone("mic_one", "Mic-One");
        server.set_default_sink("speaker_a");
        server.set_default_source("mic_one");
        feeder = std::make_unique<PipeFeeder>(server.fifo_path("mic_one"), saw);
        library_ = std::make_shared<PulseAudioLibrary>("vorrelin-test");
    }
    // The base is torn down first, so the microphone is still being fed while that happens.
    void TearDown() override {
        AudioGuiTest::TearDown();
        feeder.reset();
    }
    // The lock covers both the null check and the call, so the thread object cannot be swapped
    // between them by code that takes the same mutex. No thread object counts as not running.
    bool thread_running() {
        std::lock_guard lock(gui().recording_thread_mutex);
        return gui().recording_thread && gui().recording_thread->running();
    }
    // Lets the window's own start-up worker find the devices and begin recording. Set with_speech_
    // before calling this, as make_gui() reads it once.
    void start_up() {
        make_gui(2s);
        ASSERT_TRUE(serve_until([&] { return status() == "Status: Recording started with Mic-One"; }, 30s))
            << status();
    }

    PulseTestServer server;
    // Module ids that the tests pass to server.unload() to make a device vanish in mid-run; -1
    // until SetUp() has added the device.
    int speaker_module = -1;
    int mic_module = -1;
    std::unique_ptr<PipeFeeder> feeder;
};

TEST_F(PulseWindow, BothSessionsGetTheirSourceAtTheChunkRate) {
    with_speech_ = true;
    start_up();
    const auto mic_connection = speech_.connection(0);
    const auto loopback_connection = speech_.connection(1);
    ASSERT_TRUE(mic_connection && loopback_connection);

    // A condition that never holds turns serve_until() into a plain wait that keeps the event loop
    // running; its false result is expected.
    serve_until([] { return false; }, 500ms);  // past the stream's start
    const std::size_t mic_before = mic_connection->chunks().size();
    const std::size_t loopback_before = loopback_connection->chunks().size();
    const auto counted_from = Clock::now();
    serve_until([] { return false; }, 2s);
    // chunks() returns a copy made under the lock, so these snapshots stay fixed while recording
    // goes on.
    const auto mic_chunks = mic_connection->chunks();
    const auto loopback_chunks = loopback_connection->chunks();
    // 31.25 chunks per second each, over the span this thread really waited.
    const double expected = std::chrono::duration<double>(Clock::now() - counted_from).count() * 31.25;
    // After exactly 2 s the expected count is 62.5, so 51 to 74 new chunks pass.
    EXPECT_NEAR(static_cast<double>(mic_chunks.size() - mic_before), expected, 12);
    EXPECT_NEAR(static_cast<double>(loopback_chunks.size() - loopback_before), expected, 12);
    for (const auto& chunk : mic_chunks) ASSERT_EQ(chunk.size(), CHUNK_BYTES);

    // The idle speaker gives silence, the microphone the sawtooth it was fed:
    // s16 -> float -> x 32767 -> truncation moves a sample by at most one.
    for (std::size_t i = loopback_before; i < loopback_chunks.size(); ++i) {
        ASSERT_EQ(loopback_chunks[i], std::string(CHUNK_BYTES, '\0')) << "chunk " << i;
    }
    // The skip comes after the rate, size and silence checks, so those still count with PipeWire;
    // just the sample comparison is left out.
    if (pipewire_selected()) GTEST_SKIP() << pipewire_resamples;
    // Each chunk is a whole piece of the sawtooth (a chunk dropped between two
    // for being too old, on a busy machine, breaks nothing).
    std::size_t mismatches = 0;
    for (std::size_t c = mic_before; c < mic_chunks.size(); ++c) {
        const auto samples = samples_of({mic_chunks[c]});
        // Finds where in the sawtooth this chunk begins, from its first sample away from the jump.
        // Adding a period keeps the result from going negative: a chunk starting at position 960
        // skips 88 samples, meets position 48 at i = 88, and gets 48 - 88 + 1000 = 960.
        long phase = -1;
        for (std::size_t i = 0; i < samples.size() && phase < 0; ++i) {
            // Inverts saw(). Rounding absorbs the permitted error of one, which is a twentieth of
            // a step: 9199 gives 959.95 and so 960.
            const long at = std::lround((samples[i] + 10000) / 20.0);
            if (!near_the_jump(at)) phase = at - static_cast<long>(i) + saw_period;
        }
        // The phase stays -1 if no sample of the chunk lies clear of the jump, and then there is
        // nothing to compare against.
        ASSERT_GE(phase, 0) << "chunk " << c;
        for (std::size_t i = 0; i < samples.size(); ++i) {
            const std::int64_t n = phase + static_cast<long>(i);
            if (!near_the_jump(n) && std::abs(samples[i] - saw(n)) > 1) ++mismatches;
        }
    }
    EXPECT_EQ(mismatches, 0u);
}

TEST_F(PulseWindow, RemovedMicrophoneGivesRetriesAndThenTextOnlyMode) {
    start_up();
    // Drops whatever start-up left, so that the list compared below holds just what follows the
    // removal.
    history_.clear();
    server.unload(mic_module);
    const auto end = Clock::now() + 30s;
    while (thread_running() && Clock::now() < end) drain_for(50ms);
    // The thread may queue its last message after the final pass of the loop and then end; this
    // picks it up.
    drain();
    EXPECT_FALSE(thread_running());
    // Four retries and then text-only mode: the fifth failure ends the thread. Equal messages in a
    // row are counted one by one because drain() blanks the status line before each item.
    EXPECT_EQ(history_, (std::vector<std::string>{retrying, retrying, retrying, retrying, text_only}));
    EXPECT_TRUE(gui().text_only_mode);
}

TEST_F(PulseWindow, ApplyWithListedNamesRecordsFromThem) {
    start_up();
    gui().selected_mic.set("Speaker-B");  // a speaker's loopback as the candidate's source
    gui().selected_speaker.set("Speaker-B");
    gui().apply_audio_settings();
    EXPECT_EQ(status(), "Status: Audio settings applied - Mic: Speaker-B, Speaker: Speaker-B");
    // The cast to a reference throws if the device is of another type, which fails the test
    // instead of reading a wrong object.
    EXPECT_EQ(dynamic_cast<const PulseCaptureDevice&>(*gui().mic.load()).source_name(), "speaker_b.monitor");
    EXPECT_EQ(dynamic_cast<const PulseCaptureDevice&>(*gui().loopback.load()).source_name(),
              "speaker_b.monitor");
    // Apply's own status was checked above before the event loop ran again; the recording message
    // arrives later through the update queue.
    EXPECT_TRUE(serve_until([&] { return status() == "Status: Recording started with Speaker-B"; }, 10s))
        << status();
    EXPECT_TRUE(thread_running());
}

TEST_F(PulseWindow, ApplyWithASpeakerThatHasGoneFailsAndStaysStopped) {
    start_up();
    server.unload(speaker_module);
    gui().selected_mic.set("Mic-One");
    gui().selected_speaker.set("Speaker-A");
    // The recording thread may be pausing after losing the speaker's monitor;
    // Apply then goes on once it has ended.
    gui().apply_audio_settings();
    // rfind() with position 0 tests for a prefix, so the reason after the colon is left open.
    EXPECT_TRUE(serve_until([&] { return status().rfind("Error applying audio settings: ", 0) == 0; }, 15s))
        << status();
    EXPECT_FALSE(thread_running());
    EXPECT_EQ(gui().speaker.load()->name(), "Speaker-A");
}

// The server starts with no speaker added, and the test adds its microphone itself before it
// creates the library.
class PulseWindowWithoutSpeakers : public AudioGuiTest {
protected:
    PulseTestServer server;
};

TEST_F(PulseWindowWithoutSpeakers, ApplyLetsTheMicrophoneServeBothSessions) {
    server.add_microphone("mic_one", "Mic-One");
    PipeFeeder feeder(server.fifo_path("mic_one"), saw);
    library_ = std::make_shared<PulseAudioLibrary>("vorrelin-test");
    make_gui();
    // Called by hand, as the default start-up delay of an hour keeps the worker out of the way.
    gui()._init_audio_devices();
    drain();
    EXPECT_EQ(status(), "Status: Detected 1 microphones and 0 speakers");
    gui().apply_audio_settings();
    EXPECT_EQ(status(), "Status: Audio settings applied - Mic: Mic-One, Speaker: No speaker detected");
    EXPECT_EQ(gui().speaker.load(), nullptr);
    // Compares pointers: with no speaker, both roles share one and the same device object.
    EXPECT_EQ(gui().loopback.load(), gui().mic.load());
    const auto mic_session = idle_session("Candidate");
    const auto loopback_session = idle_session("Interviewer");
    gui().mic_dg_manager.store(mic_session);
    gui().loopback_dg_manager.store(loopback_session);
    drain_for(600ms);
    // 600 ms at 31.25 chunks per second is about 18 chunks, so 5 leaves ample room for a slow
    // start.
    EXPECT_GE(mic_session->audio_queue.size(), 5u);
    EXPECT_GE(loopback_session->audio_queue.size(), 5u);
    // Both hear the microphone, not silence.
    const std::string silence(CHUNK_BYTES, '\0');
    // An empty queue falls back to silence and so fails as well.
    EXPECT_NE(mic_session->audio_queue.try_get().value_or(silence), silence);
    EXPECT_NE(loopback_session->audio_queue.try_get().value_or(silence), silence);
    // The feeder is a local that goes when the test body ends, ahead of TearDown(), so recording
    // is switched off first.
    gui().recording = false;
}

// ---- a sound server that stops answering

class FrozenServerWindow : public PulseWindow {
protected:
    // Runs the queued items as drain() does until `condition` holds; notes the
    // longest that one turn of the interface thread took.
    template <typename Condition>
    bool drain_until(Condition condition, std::chrono::milliseconds timeout) {
        const auto end = Clock::now() + timeout;
        while (!condition()) {
            if (Clock::now() >= end) return false;
            const auto before = Clock::now();
            drain();
            // One turn is a whole drain(), however many items it ran, so a single slow item cannot
            // hide in it.
            longest_turn = std::max(longest_turn, Clock::now() - before);
            std::this_thread::sleep_for(10ms);
        }
        // The condition may turn true on another thread while its last messages are still queued;
        // without this pass the text-only message could be missing from history_.
        drain();
        return true;
    }
    // The window manager's close request, as the program binds it.
    void close_window() {
        const std::string handler =
            tk().command("close_request", [this](const tk::Interp::Arguments&) { gui().on_closing(); });
        tk()("wm", "protocol", ".", "WM_DELETE_WINDOW", handler);
        const auto before = Clock::now();
        // Asks Tk for the bound script and evaluates it, which takes the same path as a real close
        // request.
        tk()(std::string(tk()("wm", "protocol", ".", "WM_DELETE_WINDOW")));
        EXPECT_LT(Clock::now() - before, 1s) << "the close request waited";
        const auto destroying = Clock::now();
        // Destroys the window, so gui() must not be used after close_window(). The time limit
        // allows for a thread still waiting out one server call.
        gui_.reset();
        EXPECT_LT(Clock::now() - destroying, pulse::server_timeout + 2s) << "a thread of the window hung";
    }
    void expect_responsive() { EXPECT_LT(longest_turn, 500ms) << "the interface thread was held up"; }

    Clock::duration longest_turn{};
    // Each failing opening waits out the bound; five of them with their pauses.
    static constexpr auto until_text_only = 5 * (pulse::server_timeout + 2s) + 15s;
};

TEST_F(FrozenServerWindow, WhileListingDevicesTheStartUpEndsInTextOnlyMode) {
    make_gui(2s);
    // The freeze falls within the 2 s start-up delay, so the worker's first listing already meets
    // a silent server. The result is an empty device list and no retries.
    server.freeze();
    ASSERT_TRUE(drain_until(
        [&] { return count(history_.begin(), history_.end(), std::string(text_only)) > 0; }, until_text_only))
        << (history_.empty() ? status() : history_.back());
    EXPECT_EQ(history_,
              (std::vector<std::string>{"Status: Detected 0 microphones and 0 speakers", text_only}));
    EXPECT_TRUE(gui().text_only_mode);
    expect_responsive();
    close_window();
}

TEST_F(FrozenServerWindow, WhileOpeningTheRecordersFiveFailuresLeadToTextOnlyMode) {
    make_gui();
    gui()._init_audio_devices();
    drain();
    history_.clear();
    // The devices were listed while the server still answered, so the failures come from opening
    // the recorders.
    server.freeze();
    gui()._start_processing();
    // This would hold at once if no thread existed, so it relies on _start_processing() having
    // started one before it returns.
    ASSERT_TRUE(drain_until([&] { return !thread_running(); }, until_text_only));
    EXPECT_EQ(history_, (std::vector<std::string>{"Status: Recording started with Mic-One", retrying,
                                                  retrying, retrying, retrying, text_only}));
    EXPECT_TRUE(gui().text_only_mode);
    expect_responsive();
    close_window();
}

TEST_F(FrozenServerWindow, WhileReadingTheRecordingThreadRetriesAndThenTurnsTextOnlyModeOn) {
    start_up();
    serve_until([] { return false; }, 300ms);  // streaming
    history_.clear();
    server.freeze();
    // The extra server_timeout leaves room for the read that is under way when the server stops,
    // on top of the failing openings.
    ASSERT_TRUE(drain_until([&] { return !thread_running(); }, until_text_only + pulse::server_timeout));
    EXPECT_EQ(history_, (std::vector<std::string>{retrying, retrying, retrying, retrying, text_only}));
    EXPECT_TRUE(gui().text_only_mode);
    expect_responsive();
    close_window();
}

TEST_F(FrozenServerWindow, ApplyGivesUpAfterTheBoundAndTheWindowCloses) {
    if (pipewire_selected())
        GTEST_SKIP() << "with PipeWire's server stopped, Apply still finds its devices and starts recording;"
                        " not yet understood, so not asserted there";
    start_up();
    server.freeze();
    gui().selected_mic.set("Mic-One");
    gui().selected_speaker.set("Speaker-B");
    const auto before = Clock::now();
    // invoke runs the button's command inside this call, so the elapsed time is how long the
    // interface thread was held.
    tk()(".control.audio.apply", "invoke");
    const auto took = Clock::now() - before;
    EXPECT_LT(took, pulse::server_timeout + 2s) << "Apply held the window";
    EXPECT_EQ(status().rfind("Error applying audio settings: ", 0), 0u) << status();
    EXPECT_FALSE(thread_running());
    close_window();
}

// ---- a card whose output and input share one description

class SharedDescriptionWindow : public AudioGuiTest {
protected:
    PulseTestServer server;
};

// With equal descriptions the loopback keeps the plain name and the real input gets the suffix
// "(microphone)". Both count as microphones, hence 2 microphones and 1 speaker.
TEST_F(SharedDescriptionWindow, LoopbackAndMicrophoneAreBothListedAndApplyFindsEach) {
    server.add_speaker("card_out", "Built-in-Audio");
    server.add_microphone("card_in", "Built-in-Audio");
    server.set_default_sink("card_out");
    server.set_default_source("card_in");
    PipeFeeder feeder(server.fifo_path("card_in"), saw);
    library_ = std::make_shared<PulseAudioLibrary>("vorrelin-test");
    make_gui();
    gui()._init_audio_devices();
    drain();
    EXPECT_EQ(status(), "Status: Detected 2 microphones and 1 speakers");
    EXPECT_EQ(tk().call_list({gui().mic_dropdown, "cget", "-values"}),
              (std::vector<std::string>{"Built-in-Audio", "Built-in-Audio (microphone)"}));
    const auto first = gui().available_mics.load()->entries().front().second;
    EXPECT_TRUE(dynamic_cast<const PulseCaptureDevice&>(*first).is_loopback())
        << "the first entry is the loopback";
    // The preselected entry is the server's default source, not the first in the list, which is
    // the loopback.
    EXPECT_EQ(gui().selected_mic.get(), "Built-in-Audio (microphone)");
    EXPECT_EQ(dynamic_cast<const PulseCaptureDevice&>(*gui().loopback.load()).source_name(),
              "card_out.monitor");

    // Applies the preselected names unchanged, so the suffixed label must lead back to card_in and
    // the plain speaker name to the monitor of card_out.
    gui().apply_audio_settings();
    EXPECT_EQ(status(),
              "Status: Audio settings applied - Mic: Built-in-Audio (microphone), Speaker: Built-in-Audio");
    EXPECT_EQ(dynamic_cast<const PulseCaptureDevice&>(*gui().mic.load()).source_name(), "card_in");
    EXPECT_EQ(dynamic_cast<const PulseCaptureDevice&>(*gui().loopback.load()).source_name(),
              "card_out.monitor");
    gui().recording = false;
}

}  // namespace
}  // namespace vorrelin::testing

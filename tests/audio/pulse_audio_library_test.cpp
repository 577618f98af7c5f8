/*
 * Runs the PulseAudio library against a real sound server that each test fills with its own
 * speakers and microphones. The first tests check listing, defaults and the names that lead from a
 * speaker to its loopback source. The recorder tests then feed a known signal through a pipe or
 * play a tone, and judge what record() returns by its content, length and pace. Others remove a
 * device or freeze the server and expect an exception within a bounded time. Devices have to be
 * added before the library is asked for them, and a feeder or player has to run before its signal
 * can be read.
 */
#include "audio/pulse_audio_library.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "audio/pulse_recorder.h"
#include "common/settings.h"
#include "tests/audio/pipewire_test_stack.h"
#include "tests/audio/pulse_test_server.h"
#include "tests/support/child_process.h"

namespace vorrelin {
namespace {

using namespace std::chrono_literals;
using testing::PipeFeeder;
using testing::PulseTestServer;

// Keeps the listing's order, so the tests that compare names also pin down which device comes
// first.
template <typename Device>
std::vector<std::string> names_of(const std::vector<std::shared_ptr<Device>>& devices) {
    std::vector<std::string> names;
    for (const auto& device : devices) names.push_back(device->name());
    return names;
}

// The cast to a reference throws on a device of another type instead of giving a null pointer. The
// result is valid while the device lives; a temporary pointer passed in lasts to the end of the
// full expression, long enough to read a property.
const PulseCaptureDevice& as_pulse(const std::shared_ptr<CaptureDevice>& device) {
    return dynamic_cast<const PulseCaptureDevice&>(*device);
}

// A sawtooth whose every sample tells where in the period it is.
constexpr int saw_period = 1000;
// Climbs from -10000 to 9980 in steps of 20 and then falls back, so (value + 10000) / 20 gives the
// position: a sample of 200 stands at 510. The count must not be negative, since % would keep its
// sign.
std::int16_t saw(std::int64_t n) {
    return static_cast<std::int16_t>((n % saw_period) * 20 - 10000);
}

// Near its jump a server that resamples on the way (PipeWire runs its graph at
// 48 kHz) rings; elsewhere every sample comes through exactly.
bool near_the_jump(std::int64_t n) {
    // Leaves out positions 0 to 47 and 952 to 999, so 904 of 1000 samples are still compared.
    const std::int64_t at = n % saw_period;
    return at < 48 || at >= saw_period - 48;
}

class PulseLibrary : public ::testing::Test {
protected:
    // Declared before the library, so it is constructed first and destroyed last. Each test gets a
    // fresh pair, and no device carries over from one test to the next.
    PulseTestServer server;
    PulseAudioLibrary library{"vorrelin-test"};
};

// Two speakers and one microphone, the second speaker and the microphone
// chosen as the defaults.
class PulseLibraryWithDevices : public PulseLibrary {
protected:
    // As the default speaker is not the first one listed, a library that simply returned the first
    // entry would fail the tests of the defaults.
    void SetUp() override {
        server.add_speaker("speaker_a", "Speaker-A");
        server.add_speaker("speaker_b", "Speaker-B");
        server.add_microphone("mic_one", "Mic-One");
        server.set_default_sink("speaker_b");
        server.set_default_source("mic_one");
    }
};

TEST_F(PulseLibraryWithDevices, ListsLoopbackSourcesFirstThenMicrophones) {
    const auto capture = library.all_microphones(true);
    EXPECT_EQ(names_of(capture), (std::vector<std::string>{"Speaker-A", "Speaker-B", "Mic-One"}));
    // The visible name comes from the sink's description, while the source name is the sink's id
    // with ".monitor" added.
    EXPECT_EQ(as_pulse(capture[0]).source_name(), "speaker_a.monitor");
    EXPECT_TRUE(as_pulse(capture[0]).is_loopback());
    EXPECT_FALSE(as_pulse(capture[2]).is_loopback());
    // Without loopback sources the speakers' names vanish from the capture list, yet the list of
    // speakers is unchanged.
    EXPECT_EQ(names_of(library.all_microphones(false)), std::vector<std::string>{"Mic-One"});
    EXPECT_EQ(names_of(library.all_speakers()), (std::vector<std::string>{"Speaker-A", "Speaker-B"}));
}

TEST_F(PulseLibraryWithDevices, DefaultsAreTheServersDefaults) {
    EXPECT_EQ(library.default_speaker()->name(), "Speaker-B");
    const auto mic = library.default_microphone();
    EXPECT_EQ(mic->name(), "Mic-One");
    EXPECT_EQ(as_pulse(mic).source_name(), "mic_one");
}

TEST_F(PulseLibraryWithDevices, DefaultMonitorSourceIsStillTheDefaultCaptureDevice) {
    // A sound server accepts a monitor as its default source. The library has to pass that choice
    // on under the speaker's name, not swap in a real microphone.
    server.set_default_source("speaker_a.monitor");
    const auto mic = library.default_microphone();
    EXPECT_EQ(mic->name(), "Speaker-A");
    EXPECT_TRUE(as_pulse(mic).is_loopback());
}

TEST_F(PulseLibraryWithDevices, MatchesASpeakersNameToItsLoopbackSource) {
    const auto speaker = library.default_speaker();
    // The name is the one link between a speaker and its loopback source, so both must bear
    // exactly the same text.
    const auto loopback = library.get_microphone(speaker->name(), true);
    EXPECT_EQ(loopback->name(), "Speaker-B");
    EXPECT_EQ(as_pulse(loopback).source_name(), "speaker_b.monitor");
    EXPECT_EQ(as_pulse(library.get_microphone("Mic-One", true)).source_name(), "mic_one");
    // Without loopback sources a speaker's name finds nothing.
    EXPECT_THROW(library.get_microphone("Speaker-B", false), std::runtime_error);
    EXPECT_THROW(library.get_microphone("No-Such-Device", true), std::runtime_error);
}

// The microphone shows that the server answers and that just the speaker side is empty: the list
// comes back empty, while asking for the default throws.
TEST_F(PulseLibrary, NoSinkMeansNoSpeakerAndNoLoopback) {
    server.add_microphone("mic_one", "Mic-One");
    EXPECT_TRUE(library.all_speakers().empty());
    EXPECT_THROW(library.default_speaker(), std::runtime_error);
    EXPECT_EQ(names_of(library.all_microphones(true)), std::vector<std::string>{"Mic-One"});
    EXPECT_EQ(library.default_microphone()->name(), "Mic-One");
}

TEST_F(PulseLibrary, NoSourceAtAllMeansNoDefaultCaptureDevice) {
    EXPECT_TRUE(library.all_microphones(true).empty());
    EXPECT_TRUE(library.all_speakers().empty());
    EXPECT_THROW(library.default_microphone(), std::runtime_error);
    EXPECT_THROW(library.default_speaker(), std::runtime_error);
    EXPECT_THROW(library.get_microphone("", true), std::runtime_error);
}

// ---- names: unique across both tables, a loopback bearing its sink's name

struct NamingCase {
    std::string title;
    std::vector<std::pair<std::string, std::string>> sinks;    // id, description
    std::vector<std::pair<std::string, std::string>> sources;  // pipe sources: id, description
    // Compared in order: speakers as the sinks were added, and capture with the loopback sources
    // first, then the pipe sources.
    std::vector<std::string> speakers;                         // names expected
    std::vector<std::string> capture;
};

void PrintTo(const NamingCase& c, std::ostream* out) {
    *out << c.title;
}

// PulseLibrary is already a test fixture, so the parameter comes from WithParamInterface;
// TestWithParam would bring in a second Test base.
class PulseNaming : public PulseLibrary, public ::testing::WithParamInterface<NamingCase> {};

TEST_P(PulseNaming, EveryDeviceHasANameOfItsOwnAndEachSpeakerFindsItsMonitor) {
    // The order of adding matters to the expected names: the first of two equal descriptions stays
    // plain and the later one gets the number.
    for (const auto& [id, description] : GetParam().sinks) server.add_speaker(id, description);
    for (const auto& [id, description] : GetParam().sources) server.add_microphone(id, description);
    const auto speakers = library.all_speakers();
    const auto capture = library.all_microphones(true);
    EXPECT_EQ(names_of(speakers), GetParam().speakers);
    EXPECT_EQ(names_of(capture), GetParam().capture);
    // Goes from name back to device: with two sinks called "Twin", a lookup that confused them
    // would return the monitor of the wrong one.
    for (std::size_t i = 0; i < speakers.size(); ++i) {
        const auto& sink = dynamic_cast<const PulseRenderDevice&>(*speakers[i]);
        EXPECT_EQ(as_pulse(library.get_microphone(sink.name(), true)).source_name(),
                  sink.sink_name() + ".monitor")
            << sink.name();
    }
    // The capture list opens with one loopback source for each speaker, so the microphones start
    // at the index speakers.size().
    for (std::size_t i = speakers.size(); i < capture.size(); ++i) {
        EXPECT_EQ(as_pulse(library.get_microphone(capture[i]->name(), true)).source_name(),
                  as_pulse(capture[i]).source_name());
    }
    // The defaults go by the same names.
    for (const auto& [id, description] : GetParam().sources) {
        server.set_default_source(id);
        const auto mic = library.default_microphone();
        // Looks the default up by its own name. Had it come back with the bare description,
        // "Built-in-Audio" would lead to the speaker's monitor instead of card_in.
        EXPECT_EQ(as_pulse(library.get_microphone(mic->name(), true)).source_name(), id) << mic->name();
    }
    for (const auto& [id, description] : GetParam().sinks) {
        server.set_default_sink(id);
        EXPECT_EQ(dynamic_cast<const PulseRenderDevice&>(*library.default_speaker()).sink_name(), id);
    }
}

// A loopback source keeps its speaker's name whatever else shares the description, and it is the
// microphone that gives way: "Desk" becomes "Desk (microphone)", and a second one "Desk
// (microphone 2)".
const std::vector<NamingCase> naming_cases{
    {"CardWithSinkAndInputOfOneDescription",
     {{"card_out", "Built-in-Audio"}},
     {{"card_in", "Built-in-Audio"}},
     {"Built-in-Audio"},
     {"Built-in-Audio", "Built-in-Audio (microphone)"}},
    {"TwoSpeakersOfOneDescription",
     {{"twin_1", "Twin"}, {"twin_2", "Twin"}},
     {},
     {"Twin", "Twin (2)"},
     {"Twin", "Twin (2)"}},
    {"TwoMicrophonesBearingASpeakersDescription",
     {{"desk", "Desk"}},
     {{"desk_in_1", "Desk"}, {"desk_in_2", "Desk"}},
     {"Desk"},
     {"Desk", "Desk (microphone)", "Desk (microphone 2)"}},
    {"DistinctDescriptionsStayAsTheyAre",
     {{"speaker_a", "Speaker-A"}},
     {{"mic_one", "Mic-One"}},
     {"Speaker-A"},
     {"Speaker-A", "Mic-One"}},
};

INSTANTIATE_TEST_SUITE_P(Cases, PulseNaming, ::testing::ValuesIn(naming_cases),
                         [](const ::testing::TestParamInfo<NamingCase>& c) { return c.param.title; });

TEST(PulseLibraryWithoutServer, EveryOperationFailsWithAClearText) {
    const char* saved = std::getenv("PULSE_SERVER");
    // Copied at once, because the pointer from getenv may no longer be valid after setenv.
    const std::string restore = saved == nullptr ? "" : saved;
    // Set before the library is built and left until the last operation, so it holds whether the
    // address is read at construction or at each request.
    setenv("PULSE_SERVER", "unix:/nonexistent/vorrelin/native", 1);
    PulseAudioLibrary library;
    const std::vector<std::function<void()>> operations{
        [&] { library.all_microphones(true); }, [&] { library.all_speakers(); },
        [&] { library.default_microphone(); }, [&] { library.default_speaker(); },
        [&] { library.get_microphone("x", true); }};
    for (const auto& operation : operations) {
        try {
            operation();
            ADD_FAILURE() << "no failure without a server";
        } catch (const std::runtime_error& error) {
            // The type alone would not tell a missing server from a missing device, so the text is
            // checked as well.
            EXPECT_NE(std::string(error.what()).find("no sound server"), std::string::npos) << error.what();
        }
    }
    // Unset and empty are different states of the variable, so one that was not there before is
    // removed again.
    if (saved != nullptr) {
        setenv("PULSE_SERVER", restore.c_str(), 1);
    } else {
        unsetenv("PULSE_SERVER");
    }
}

struct BlockShape {
    int numframes;
    int channels;
};

class PulseRecorderShape : public PulseLibrary, public ::testing::WithParamInterface<BlockShape> {};

TEST_P(PulseRecorderShape, ReturnsExactlyTheFramesAskedFor) {
    server.add_microphone("mic_one", "Mic-One");
    PipeFeeder feeder(server.fifo_path("mic_one"), saw);
    // The test keeps no pointer to the device, so the recorder has to go on working without its
    // caller holding one.
    auto recorder = library.get_microphone("Mic-One", true)->recorder(SAMPLING_RATE, GetParam().channels);
    for (int i = 0; i < 5; ++i) {
        // The result counts samples, not frames: 100 frames of one channel give 100, and a chunk
        // of two channels gives twice CHUNK_SIZE.
        EXPECT_EQ(recorder->record(GetParam().numframes).size(),
                  static_cast<std::size_t>(GetParam().numframes * GetParam().channels));
    }
}

// Covers requests below and above one chunk, a one-channel source read as two, and zero frames,
// which must return an empty block.
INSTANTIATE_TEST_SUITE_P(Shapes, PulseRecorderShape,
                         ::testing::Values(BlockShape{CHUNK_SIZE, 1}, BlockShape{100, 1}, BlockShape{3000, 1},
                                           BlockShape{CHUNK_SIZE, 2}, BlockShape{0, 1}),
                         [](const ::testing::TestParamInfo<BlockShape>& shape) {
                             return std::to_string(shape.param.numframes) + "Frames" +
                                    std::to_string(shape.param.channels) + "Channels";
                         });

TEST_F(PulseLibrary, RecordedSamplesAreWhatTheMicrophoneWasFed) {
    server.add_microphone("mic_one", "Mic-One");
    PipeFeeder feeder(server.fifo_path("mic_one"), saw);
    auto recorder = library.get_microphone("Mic-One", true)->recorder(SAMPLING_RATE, 1);

    // The stream starts somewhere in the sawtooth: find its phase, then every
    // later sample must continue it (s16 to float is exact at the same rate).
    // What the first reads find may be a burst of which only the newest part
    // is kept, so the comparison starts once the stream runs.
    for (int i = 0; i < 10; ++i) recorder->record(CHUNK_SIZE);
    std::vector<float> samples;
    for (int i = 0; i < 40; ++i) {
        const auto block = recorder->record(CHUNK_SIZE);
        samples.insert(samples.end(), block.begin(), block.end());
    }
    std::size_t start = 0;
    while (start < samples.size() && samples[start] == 0.0f) ++start;
    // Demands that more than ten chunks follow the first sound, so that the comparison has enough
    // to work on. The 40 chunks read keep the subtraction from going below zero.
    ASSERT_LT(start, samples.size() - 10 * CHUNK_SIZE) << "the microphone delivered nothing";
    // Skipped just here, after the check above, so that on PipeWire the test still proves that the
    // microphone delivers.
    if (testing::pipewire_selected()) GTEST_SKIP() << testing::pipewire_resamples;
    // Turns saw() around: times 32768 gives the 16-bit value, and that divided by 20 plus 500
    // gives the position. A value of -10000 leads to 0, and 200 to 510.
    const long phase = std::lround(samples[start] * 32768.0f / 20.0f + 500.0f);
    std::size_t mismatches = 0;
    for (std::size_t i = start; i < samples.size(); ++i) {
        const auto n = static_cast<std::int64_t>(phase + (i - start));
        if (near_the_jump(n)) continue;
        // Two 16-bit steps of tolerance stay far below the 20 between neighbouring samples, so a
        // single lost or repeated sample makes all compared samples after it count as mismatches.
        if (std::fabs(samples[i] - saw(n) / 32768.0f) > 2.0f / 32768.0f) ++mismatches;
    }
    EXPECT_EQ(mismatches, 0u);
}

TEST_F(PulseLibrary, IdleMonitorGivesSilenceAtThePaceOfRealTime) {
    server.add_speaker("speaker_a", "Speaker-A");
    auto recorder = library.get_microphone("Speaker-A", true)->recorder(SAMPLING_RATE, 1);
    constexpr int chunks = 50;  // 1.6 s of audio
    const auto before = std::chrono::steady_clock::now();
    for (int i = 0; i < chunks; ++i) {
        const auto block = recorder->record(CHUNK_SIZE);
        ASSERT_EQ(block.size(), static_cast<std::size_t>(CHUNK_SIZE));
        for (const float sample : block) ASSERT_EQ(sample, 0.0f);
    }
    const auto elapsed = std::chrono::steady_clock::now() - before;
    // The lower bound catches silence handed out faster than real time, which would make a reader
    // spin; the upper one catches a reader that waits too long for an idle speaker.
    EXPECT_GE(elapsed, 1500ms);
    EXPECT_LE(elapsed, 2600ms);
}

// Reads from a recorder whose device was removed: pending audio may still come
// out for a moment, but the failure must follow.
void expect_reads_end_in_device_lost(Recorder& recorder) {
    auto reading = std::async(std::launch::async, [&] {
        // 200 chunks are 6.4 s of audio, less than the wait below. If the reads kept succeeding,
        // the loop would end by itself and the missing exception would fail the test.
        for (int i = 0; i < 200; ++i) recorder.record(CHUNK_SIZE);
    });
    ASSERT_EQ(reading.wait_for(10s), std::future_status::ready);
    // get() rethrows what the reading thread threw. It must be DeviceLost, not just some runtime
    // error, because that type sets a vanished device apart from other failures.
    EXPECT_THROW(reading.get(), DeviceLost);
}

TEST_F(PulseLibrary, RemovedMicrophoneMakesRecordAndOpeningFail) {
    const int module = server.add_microphone("mic_one", "Mic-One");
    PipeFeeder feeder(server.fifo_path("mic_one"), saw);
    const auto mic = library.get_microphone("Mic-One", true);
    auto recorder = mic->recorder(SAMPLING_RATE, 1);
    // One read first, so that the stream is known to deliver before its source goes away.
    recorder->record(CHUNK_SIZE);
    server.unload(module);
    expect_reads_end_in_device_lost(*recorder);
    // The device object outlives the source it stands for, and opening it again must throw rather
    // than fall back to another source.
    EXPECT_THROW(mic->recorder(SAMPLING_RATE, 1), std::runtime_error);
}

TEST_F(PulseLibrary, RemovedSpeakerMakesItsLoopbackRecorderFail) {
    const int module = server.add_speaker("speaker_a", "Speaker-A");
    auto recorder = library.get_microphone("Speaker-A", true)->recorder(SAMPLING_RATE, 1);
    recorder->record(CHUNK_SIZE);
    // Unloading the sink takes its monitor along, so the recorder loses its source although no
    // microphone was touched.
    server.unload(module);
    expect_reads_end_in_device_lost(*recorder);
}

TEST_F(PulseLibrary, TwoRecordersOnOneMicrophoneHearTheSame) {
    server.add_microphone("mic_one", "Mic-One");
    PipeFeeder feeder(server.fifo_path("mic_one"), saw);
    const auto mic = library.get_microphone("Mic-One", true);
    auto first = mic->recorder(SAMPLING_RATE, 1);
    auto second = mic->recorder(SAMPLING_RATE, 1);
    float loudest_first = 0, loudest_second = 0;
    for (int i = 0; i < 20; ++i) {
        for (float s : first->record(CHUNK_SIZE)) loudest_first = std::max(loudest_first, std::fabs(s));
        for (float s : second->record(CHUNK_SIZE)) loudest_second = std::max(loudest_second, std::fabs(s));
    }
    // The sawtooth peaks at 10000 / 32768, about 0.31, so 0.25 is reached just by a recorder that
    // gets the signal at nearly full level.
    EXPECT_GT(loudest_first, 0.25f);
    EXPECT_GT(loudest_second, 0.25f);
}

// ---- a server that stops answering

struct FrozenCase {
    std::string title;
    // Runs on the test's own thread, with the server frozen: must fail.
    std::function<void(PulseAudioLibrary&, const std::shared_ptr<CaptureDevice>&, Recorder*)> operation;
    // When false, the operation gets a null recorder; when true, one that has already delivered a
    // chunk before the freeze.
    bool open_recorder_first = false;
};

void PrintTo(const FrozenCase& c, std::ostream* out) {
    *out << c.title;
}

class PulseLibraryFrozen : public PulseLibrary, public ::testing::WithParamInterface<FrozenCase> {};

TEST_P(PulseLibraryFrozen, EveryRequestGivesUpAfterTheBound) {
    server.add_speaker("speaker_a", "Speaker-A");
    // Fetched while the server still answers, since the same lookup would fail once it is frozen.
    const auto loopback = library.get_microphone("Speaker-A", true);
    std::unique_ptr<Recorder> recorder;
    if (GetParam().open_recorder_first) {
        recorder = loopback->recorder(SAMPLING_RATE, 1);
        recorder->record(CHUNK_SIZE);
    }
    server.freeze();
    const auto before = std::chrono::steady_clock::now();
    // Runs on a second thread, so that this one can measure the time and let the server go on if
    // the request does not end.
    auto outcome =
        std::async(std::launch::async, [&] { GetParam().operation(library, loopback, recorder.get()); });
    // The bound, a watchdog period for a stream and a generous margin; past it
    // the server is let go so that the request can end at all.
    const bool ended = outcome.wait_for(pulse::server_timeout + 6s) == std::future_status::ready;
    // Taken before the thaw, so the time the request needs to finish afterwards does not count.
    const auto took = std::chrono::steady_clock::now() - before;
    // Has to come before the wait: a request still stuck on the frozen server might otherwise not
    // return, and the test would hang with it.
    server.thaw();
    outcome.wait();
    ASSERT_TRUE(ended) << "still waiting on the frozen server";
    EXPECT_THROW(outcome.get(), std::runtime_error);
    // An earlier failure would mean that something other than the time limit ended the request;
    // 100 ms allow for imprecise timers.
    EXPECT_GE(took, pulse::server_timeout - 100ms) << "gave up before the bound";
}

// The operations drop their results, since just the exception counts. The reading case loops
// without end and can leave only by throwing, so chunks still pending at the freeze do no harm.
const std::vector<FrozenCase> frozen_cases{
    {"ListingCaptureDevices", [](PulseAudioLibrary& l, auto&, Recorder*) { l.all_microphones(true); }},
    {"ListingSpeakers", [](PulseAudioLibrary& l, auto&, Recorder*) { l.all_speakers(); }},
    {"DefaultMicrophone", [](PulseAudioLibrary& l, auto&, Recorder*) { l.default_microphone(); }},
    {"DefaultSpeaker", [](PulseAudioLibrary& l, auto&, Recorder*) { l.default_speaker(); }},
    {"MatchingALoopback",
     [](PulseAudioLibrary& l, auto&, Recorder*) { l.get_microphone("Speaker-A", true); }},
    {"OpeningARecorder", [](PulseAudioLibrary&, const std::shared_ptr<CaptureDevice>& d,
                            Recorder*) { d->recorder(SAMPLING_RATE, 1); }},
    {"OpeningASecondRecorderBesideAnOpenOne",
     [](PulseAudioLibrary&, const std::shared_ptr<CaptureDevice>& d, Recorder*) {
         d->recorder(SAMPLING_RATE, 1);
     },
     true},
    {"Reading",
     [](PulseAudioLibrary&, auto&, Recorder* r) {
         for (;;) r->record(CHUNK_SIZE);
     },
     true},
};

INSTANTIATE_TEST_SUITE_P(Requests, PulseLibraryFrozen, ::testing::ValuesIn(frozen_cases),
                         [](const ::testing::TestParamInfo<FrozenCase>& c) { return c.param.title; });

// ---- no standing backlog

// Silence with a marker chunk on request; notes when the marker was written.
class MarkerSource {
public:
    // Called by the feeder once per sample. A request is taken up when no marker is under way, and
    // the exchange clears it in the same step, so one request gives one marker of CHUNK_SIZE
    // samples. One that arrives during a marker waits until it has ended.
    std::int16_t operator()(std::int64_t) {
        if (left_ == 0 && requested_.exchange(false)) {
            left_ = CHUNK_SIZE;
            std::lock_guard lock(mutex_);
            written_ = std::chrono::steady_clock::now();
        }
        if (left_ == 0) return 0;
        --left_;
        // Reads back as about 0.61, well above the 0.3 that the test looks for.
        return 20000;
    }
    // Just leaves a flag for the feeder's thread; the time is noted there, when the first marker
    // sample is produced.
    void request() { requested_ = true; }
    std::optional<std::chrono::steady_clock::time_point> written() {
        std::lock_guard lock(mutex_);
        return written_;
    }

private:
    std::atomic<bool> requested_{false};
    int left_ = 0;  // feeder thread only
    // Guards written_, which the feeder sets and the test reads.
    std::mutex mutex_;
    std::optional<std::chrono::steady_clock::time_point> written_;
};

TEST_F(PulseLibrary, AStalledReaderFindsRecentAudioAndTheBacklogStaysBounded) {
    server.add_microphone("mic_one", "Mic-One");
    MarkerSource source;
    // Captured by reference, since a source with a mutex cannot be copied. It is declared before
    // the feeder and so outlives it.
    PipeFeeder feeder(server.fifo_path("mic_one"), [&](std::int64_t n) { return source(n); });
    auto recorder = library.get_microphone("Mic-One", true)->recorder(SAMPLING_RATE, 1);
    auto& pulse_recorder = dynamic_cast<pulse::PulseRecorder&>(*recorder);

    // Half a second delivered before the first read, as a burst at the start
    // of a stream or a stall of the machine would leave it.
    std::this_thread::sleep_for(500ms);
    // One chunk for the reader's request plus the allowed backlog, in frames; with one channel a
    // frame is one sample.
    const std::size_t limit = (1 + pulse::PulseRecorder::backlog_chunks) * CHUNK_SIZE;
    EXPECT_LE(pulse_recorder.pending_frames(), limit);
    EXPECT_GT(pulse_recorder.dropped_frames(), 0u) << "what was dropped is counted";

    std::optional<std::chrono::steady_clock::duration> latency;
    // Ends at the first marker found, or after 200 chunks, about 6.4 s, so a lost marker cannot
    // keep the test running.
    for (int i = 0; i < 200 && !latency; ++i) {
        const auto block = recorder->record(CHUNK_SIZE);
        EXPECT_LE(pulse_recorder.pending_frames(), limit);
        // Twenty reads, about 0.64 s, come first, so the latency measured is that of the running
        // stream and not of its start.
        if (i == 20) source.request();
        if (i > 20 && std::any_of(block.begin(), block.end(), [](float x) { return x > 0.3f; })) {
            ASSERT_TRUE(source.written());
            // Spans the whole way, from the marker's first sample leaving the feeder to the chunk
            // that holds it being returned.
            latency = std::chrono::steady_clock::now() - *source.written();
        }
    }
    ASSERT_TRUE(latency) << "the marker never came";
    // A few chunks of the feeder's own lead and ours; the half second stall
    // must not have stayed as a lead.
    EXPECT_LT(*latency, 250ms) << std::chrono::duration_cast<std::chrono::milliseconds>(*latency).count()
                               << " ms";
}

// ---- a monitor of a speaker that plays

// Plays a 440 Hz tone of the given peak levels (left, right) to a sink, at
// 48 kHz stereo, by default with a 20 ms latency as a call would; a latency
// of 0 leaves the player's own.
class TonePlayer {
public:
    TonePlayer(const std::string& sink, double left, double right, int latency_ms = 20) {
        // The process id and a counter keep the files of parallel test runs and of several players
        // in one run apart.
        path_ = (std::filesystem::temp_directory_path() /
                 ("vorrelin-tone-" + std::to_string(getpid()) + "-" + std::to_string(counter_++) + ".raw"))
                    .string();
        {
            // The inner block closes the file, and so writes out what is buffered, before the
            // player opens it.
            std::ofstream file(path_, std::ios::binary);
            constexpr int rate = 48000;
            // Ten seconds of sound in all, so whatever a test reads of the tone has to fit into
            // that time.
            for (int n = 0; n < rate * 10; ++n) {
                const double phase = 2.0 * M_PI * 440.0 * n / rate;
                const std::int16_t frame[2] = {
                    static_cast<std::int16_t>(std::lround(left * 32767 * std::sin(phase))),
                    static_cast<std::int16_t>(std::lround(right * 32767 * std::sin(phase)))};
                file.write(reinterpret_cast<const char*>(frame), sizeof frame);
            }
        }
        std::vector<std::string> argv{"pacat",          "--playback",   "--raw",       "--device=" + sink,
                                      "--format=s16le", "--rate=48000", "--channels=2"};
        if (latency_ms > 0) argv.push_back("--latency-msec=" + std::to_string(latency_ms));
        argv.push_back(path_);
        player_ = std::make_unique<testing::ChildProcess>(argv);
    }
    ~TonePlayer() {
        // The player goes first, so that the file is not removed while it is still being played.
        player_.reset();
        std::filesystem::remove(path_);
    }

private:
    static inline int counter_ = 0;
    std::string path_;
    std::unique_ptr<testing::ChildProcess> player_;
};

// Reads until the tone is there (at most `timeout`), then `chunks` chunks.
std::vector<std::vector<float>> chunks_of_sound(Recorder& recorder, int chunks,
                                                std::chrono::milliseconds timeout = 5s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto block = recorder.record(CHUNK_SIZE);
        if (std::any_of(block.begin(), block.end(), [](float x) { return std::fabs(x) > 0.05f; })) break;
        // An empty result means that the tone never came, and callers must check for it. The time
        // is looked at between reads, so a read that blocks can overrun the limit.
        if (std::chrono::steady_clock::now() > end) return {};
    }
    for (int i = 0; i < 5; ++i) recorder.record(CHUNK_SIZE);  // past the tone's first moments
    std::vector<std::vector<float>> blocks;
    for (int i = 0; i < chunks; ++i) blocks.push_back(recorder.record(CHUNK_SIZE));
    return blocks;
}

struct Playback {
    std::string title;
    int latency_ms;  // 0: the player's own
};

void PrintTo(const Playback& playback, std::ostream* out) {
    *out << playback.title;
}

class PulseMonitorPace : public PulseLibrary, public ::testing::WithParamInterface<Playback> {};

// A recorder that asked for the server's default pieces would get the
// monitor in lumps of 100 ms to 2 s, and silence in between.
TEST_P(PulseMonitorPace, EveryChunkComesWithinAboutAChunksTime) {
    server.add_speaker("speaker_a", "Speaker-A");
    TonePlayer tone("speaker_a", 0.5, 0.5, GetParam().latency_ms);
    auto recorder = library.get_microphone("Speaker-A", true)->recorder(SAMPLING_RATE, 1);
    // Waits for the tone before any gap is timed; otherwise the player's start would count as late
    // chunks.
    ASSERT_FALSE(chunks_of_sound(*recorder, 1).empty()) << "the tone never reached the monitor";

    // About 2.9 s of audio, well within the ten seconds the player has.
    constexpr int chunks = 90;
    std::vector<std::chrono::steady_clock::duration> gaps;
    int padded = 0;
    auto last = std::chrono::steady_clock::now();
    for (int i = 0; i < chunks; ++i) {
        const auto block = recorder->record(CHUNK_SIZE);
        const auto now = std::chrono::steady_clock::now();
        gaps.push_back(now - last);
        last = now;
        // Silence put in for audio that came too late ends a chunk with a run of exact zeros.
        if (std::all_of(block.end() - 32, block.end(), [](float x) { return x == 0.0f; })) ++padded;
    }
    std::sort(gaps.begin(), gaps.end());
    // Index 81 of 90 sorted gaps: eight may be longer without failing the test, so a few hiccups
    // of the machine are forgiven, but regular lumps are not.
    const auto typical = gaps[gaps.size() * 9 / 10];
    // A chunk is 32 ms; the server's own cycle (PipeWire's is about 21 ms) and
    // a busy machine add to that, lumps of the default size far more.
    EXPECT_LE(typical, 60ms) << "nine in ten chunks must come within about a chunk's time: "
                             << std::chrono::duration_cast<std::chrono::milliseconds>(typical).count()
                             << " ms";
    // At most 9 of the 90 chunks may end in padding. The gaps alone would not show this, since a
    // padded chunk can arrive on time.
    EXPECT_LE(padded, chunks / 10) << "chunks that waited for audio in vain";
}

INSTANTIATE_TEST_SUITE_P(Playbacks, PulseMonitorPace,
                         ::testing::Values(Playback{"LowLatency", 20}, Playback{"PlayersOwnLatency", 0}),
                         [](const ::testing::TestParamInfo<Playback>& c) { return c.param.title; });

struct LevelCase {
    std::string title;
    double left;
    double right;
    // Both channels carry the same sine in phase, so their mean has the peak (left + right) / 2,
    // and its RMS is that divided by the square root of 2: 0.8 and 0.2 give 0.5 and so about
    // 0.354.
    double rms;  // of the one-channel recording
};

void PrintTo(const LevelCase& c, std::ostream* out) {
    *out << c.title;
}

class PulseRecorderLevel : public PulseLibrary, public ::testing::WithParamInterface<LevelCase> {};

TEST_P(PulseRecorderLevel, OneChannelIsTheMeanOfTheSpeakersChannels) {
    server.add_speaker("speaker_a", "Speaker-A");
    // A long playback latency: a player that runs dry on a busy machine leaves
    // gaps, and the resampler rings at their edges.
    TonePlayer tone("speaker_a", GetParam().left, GetParam().right, 200);
    auto recorder = library.get_microphone("Speaker-A", true)->recorder(SAMPLING_RATE, 1);
    const auto blocks = chunks_of_sound(*recorder, 30);
    ASSERT_FALSE(blocks.empty()) << "the tone never reached the monitor";
    double sum = 0;
    std::size_t count = 0;
    std::size_t clipped = 0;
    for (const auto& block : blocks) {
        for (const float x : block) {
            sum += static_cast<double>(x) * x;
            // The mean peaks at 0.9 at most, so samples this near full scale point to channels
            // that were added instead of averaged.
            if (std::fabs(x) >= 0.99f) ++clipped;
            ++count;
        }
    }
    const double rms = std::sqrt(sum / static_cast<double>(count));
    // Five percent is narrow enough to tell the mixes apart: for 0.8 and 0.2 the mean gives 0.354,
    // the left channel alone 0.566 and the sum 0.707.
    EXPECT_NEAR(rms, GetParam().rms, GetParam().rms * 0.05);
    EXPECT_LE(clipped, count / 1000) << "clipped where the speakers did not";
}

// The loud case would clip if the channels were summed, the left-only case would come out twice as
// loud if one channel were taken for both, and unequal levels check the weights of the two.
INSTANTIATE_TEST_SUITE_P(Tones, PulseRecorderLevel,
                         ::testing::Values(LevelCase{"LoudOnBothChannels", 0.9, 0.9, 0.9 / M_SQRT2},
                                           LevelCase{"LeftOnly", 0.6, 0.0, 0.3 / M_SQRT2},
                                           LevelCase{"OppositeLevels", 0.8, 0.2, 0.5 / M_SQRT2}),
                         [](const ::testing::TestParamInfo<LevelCase>& c) { return c.param.title; });

}  // namespace
}  // namespace vorrelin

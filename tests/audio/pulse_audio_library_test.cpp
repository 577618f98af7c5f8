#include "audio/pulse_audio_library.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/settings.h"
#include "tests/audio/pipewire_test_stack.h"
#include "tests/audio/pulse_test_server.h"

namespace vorrelin {
namespace {

using namespace std::chrono_literals;
using testing::PipeFeeder;
using testing::PulseTestServer;

template <typename Device>
std::vector<std::string> names_of(const std::vector<std::shared_ptr<Device>>& devices) {
    std::vector<std::string> names;
    for (const auto& device : devices) names.push_back(device->name());
    return names;
}

const PulseCaptureDevice& as_pulse(const std::shared_ptr<CaptureDevice>& device) {
    return dynamic_cast<const PulseCaptureDevice&>(*device);
}

// A sawtooth whose every sample tells where in the period it is.
constexpr int saw_period = 1000;
std::int16_t saw(std::int64_t n) {
    return static_cast<std::int16_t>((n % saw_period) * 20 - 10000);
}

class PulseLibrary : public ::testing::Test {
protected:
    PulseTestServer server;
    PulseAudioLibrary library{"vorrelin-test"};
};

// Two speakers and one microphone, the second speaker and the microphone
// chosen as the defaults.
class PulseLibraryWithDevices : public PulseLibrary {
protected:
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
    EXPECT_EQ(as_pulse(capture[0]).source_name(), "speaker_a.monitor");
    EXPECT_TRUE(as_pulse(capture[0]).is_loopback());
    EXPECT_FALSE(as_pulse(capture[2]).is_loopback());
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
    server.set_default_source("speaker_a.monitor");
    const auto mic = library.default_microphone();
    EXPECT_EQ(mic->name(), "Speaker-A");
    EXPECT_TRUE(as_pulse(mic).is_loopback());
}

TEST_F(PulseLibraryWithDevices, MatchesASpeakersNameToItsLoopbackSource) {
    const auto speaker = library.default_speaker();
    const auto loopback = library.get_microphone(speaker->name(), true);
    EXPECT_EQ(loopback->name(), "Speaker-B");
    EXPECT_EQ(as_pulse(loopback).source_name(), "speaker_b.monitor");
    EXPECT_EQ(as_pulse(library.get_microphone("Mic-One", true)).source_name(), "mic_one");
    // Without loopback sources a speaker's name finds nothing.
    EXPECT_THROW(library.get_microphone("Speaker-B", false), std::runtime_error);
    EXPECT_THROW(library.get_microphone("No-Such-Device", true), std::runtime_error);
}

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

TEST_F(PulseLibrary, TwoSpeakersWithOneNameAreBothListedAndTheFirstMatches) {
    server.add_speaker("twin_1", "Twin");
    server.add_speaker("twin_2", "Twin");
    EXPECT_EQ(names_of(library.all_speakers()), (std::vector<std::string>{"Twin", "Twin"}));
    EXPECT_EQ(names_of(library.all_microphones(true)), (std::vector<std::string>{"Twin", "Twin"}));
    EXPECT_EQ(as_pulse(library.get_microphone("Twin", true)).source_name(), "twin_1.monitor");
}

TEST(PulseLibraryWithoutServer, EveryOperationFailsWithAClearText) {
    const char* saved = std::getenv("PULSE_SERVER");
    const std::string restore = saved == nullptr ? "" : saved;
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
            EXPECT_NE(std::string(error.what()).find("no sound server"), std::string::npos) << error.what();
        }
    }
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
    auto recorder = library.get_microphone("Mic-One", true)->recorder(SAMPLING_RATE, GetParam().channels);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(recorder->record(GetParam().numframes).size(),
                  static_cast<std::size_t>(GetParam().numframes * GetParam().channels));
    }
}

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
    std::vector<float> samples;
    for (int i = 0; i < 40; ++i) {
        const auto block = recorder->record(CHUNK_SIZE);
        samples.insert(samples.end(), block.begin(), block.end());
    }
    std::size_t start = 0;
    while (start < samples.size() && samples[start] == 0.0f) ++start;
    ASSERT_LT(start, samples.size() - 10 * CHUNK_SIZE) << "the microphone delivered nothing";
    if (testing::pipewire_selected()) GTEST_SKIP() << testing::pipewire_resamples;
    const long phase = std::lround(samples[start] * 32768.0f / 20.0f + 500.0f);
    std::size_t mismatches = 0;
    for (std::size_t i = start; i < samples.size(); ++i) {
        const float expected = saw(static_cast<std::int64_t>(phase + (i - start))) / 32768.0f;
        if (std::fabs(samples[i] - expected) > 2.0f / 32768.0f) ++mismatches;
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
    EXPECT_GE(elapsed, 1500ms);
    EXPECT_LE(elapsed, 2600ms);
}

// Reads from a recorder whose device was removed: pending audio may still come
// out for a moment, but the failure must follow.
void expect_reads_end_in_device_lost(Recorder& recorder) {
    auto reading = std::async(std::launch::async, [&] {
        for (int i = 0; i < 200; ++i) recorder.record(CHUNK_SIZE);
    });
    ASSERT_EQ(reading.wait_for(10s), std::future_status::ready);
    EXPECT_THROW(reading.get(), DeviceLost);
}

TEST_F(PulseLibrary, RemovedMicrophoneMakesRecordAndOpeningFail) {
    const int module = server.add_microphone("mic_one", "Mic-One");
    PipeFeeder feeder(server.fifo_path("mic_one"), saw);
    const auto mic = library.get_microphone("Mic-One", true);
    auto recorder = mic->recorder(SAMPLING_RATE, 1);
    recorder->record(CHUNK_SIZE);
    server.unload(module);
    expect_reads_end_in_device_lost(*recorder);
    EXPECT_THROW(mic->recorder(SAMPLING_RATE, 1), std::runtime_error);
}

TEST_F(PulseLibrary, RemovedSpeakerMakesItsLoopbackRecorderFail) {
    const int module = server.add_speaker("speaker_a", "Speaker-A");
    auto recorder = library.get_microphone("Speaker-A", true)->recorder(SAMPLING_RATE, 1);
    recorder->record(CHUNK_SIZE);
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
    EXPECT_GT(loudest_first, 0.25f);
    EXPECT_GT(loudest_second, 0.25f);
}

}  // namespace
}  // namespace vorrelin

// The real program records both sources at the level they were played: a
// loud stereo tone on the speakers reaches the interviewer's connection and a
// tone fed into the microphone the candidate's, neither louder nor clipped.
// Runs on PulseAudio and on PipeWire's PulseAudio server alike.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/harness/main_window.h"
#include "tests/harness/processes.h"
#include "tests/harness/program_rig.h"

namespace vorrelin::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr double speaker_amplitude = 0.9;  // of full scale, the same on both channels
constexpr double microphone_amplitude = 0.5;
constexpr int loud_peak = 2000;

bool is_chunk(const json& event) {
    return event["event"] == "message" && event["kind"] == "binary";
}
bool is_loud(const json& chunk) {
    return chunk["peak"].get<int>() >= loud_peak;
}

// What one connection received while a tone played: its chunks loud enough to
// be part of it, without the first and last few where it fades in and out.
struct Heard {
    double samples = 0;
    double squares = 0;
    long clipped = 0;
    double rms() const { return samples == 0 ? 0 : std::sqrt(squares / samples); }
};

std::map<int, Heard> loud_audio_by_connection(const std::vector<json>& events, std::size_t from,
                                              std::size_t to) {
    std::map<int, std::vector<json>> loud_chunks;
    for (std::size_t i = from; i < std::min(to, events.size()); ++i) {
        if (is_chunk(events[i]) && is_loud(events[i]))
            loud_chunks[events[i]["connection"].get<int>()].push_back(events[i]);
    }
    std::map<int, Heard> heard;
    for (const auto& [connection, chunks] : loud_chunks) {
        constexpr std::size_t edge = 3;
        for (std::size_t i = edge; i + edge < chunks.size(); ++i) {
            heard[connection].samples += chunks[i]["samples"].get<double>();
            heard[connection].squares += chunks[i]["squares"].get<double>();
            heard[connection].clipped += chunks[i]["clipped"].get<long>();
        }
    }
    return heard;
}

// True once some connection has been loud since event `from` and then quiet
// for a while: the tone has passed.
bool tone_passed(const std::vector<json>& events, std::size_t from) {
    std::map<int, int> quiet_after_loud;  // -1: not loud yet
    for (std::size_t i = from; i < events.size(); ++i) {
        if (!is_chunk(events[i])) continue;
        int& quiet = quiet_after_loud.try_emplace(events[i]["connection"].get<int>(), -1).first->second;
        if (is_loud(events[i])) {
            quiet = 0;
        } else if (quiet >= 0 && ++quiet >= 20) {
            return true;
        }
    }
    return false;
}

double decibels(double ratio) {
    return 20 * std::log10(ratio);
}

TEST(ProgramRecordingTest, EachSourceReachesItsOwnConnectionAtTheLevelItWasPlayed) {
    ProgramRig rig({{"audio_levels", true}}, json::object());
    const std::string tone = rig.scratch.path() + "/tone.wav";
    ASSERT_EQ(run_to_end({"sox", "-n", "-r", "48000", "-c", "2", "-b", "16", "-e", "signed-integer", tone,
                          "synth", "2", "sine", "440", "vol", std::to_string(speaker_amplitude)}),
              0);
    std::vector<std::int16_t> microphone_tone(2 * 16000);
    for (std::size_t n = 0; n < microphone_tone.size(); ++n)
        microphone_tone[n] = static_cast<std::int16_t>(
            microphone_amplitude * 32767 * std::sin(2 * M_PI * 330 * static_cast<double>(n) / 16000));

    StartedProgram& program = rig.start_program();
    const XWindowId window = rig.x.wait_for_top_level(MainWindow::title, 60s);
    const auto binary_on = [](const std::vector<json>& events, int connection) {
        int count = 0;
        for (const auto& event : events)
            count +=
                event["event"] == "message" && event["kind"] == "binary" && event["connection"] == connection;
        return count;
    };
    ASSERT_TRUE(rig.speech.wait_until(
        [&](const std::vector<json>& events) {
            return binary_on(events, 0) > 10 && binary_on(events, 1) > 10;
        },
        60s))
        << "the program did not stream both sources";

    // One source at a time, so that each tone tells its connection apart.
    const std::size_t before_speakers = rig.speech.events().size();
    rig.play_on_speakers(tone);
    ASSERT_TRUE(rig.speech.wait_until(
        [&](const std::vector<json>& events) { return tone_passed(events, before_speakers); }, 60s))
        << "the speakers' tone did not come through";
    const std::size_t before_microphone = rig.speech.events().size();
    rig.microphone_feed().play(microphone_tone);
    rig.microphone_feed().wait_until_idle(60s);
    ASSERT_TRUE(rig.speech.wait_until(
        [&](const std::vector<json>& events) { return tone_passed(events, before_microphone); }, 60s))
        << "the microphone's tone did not come through";
    const auto events = rig.speech.events();

    const auto from_speakers = loud_audio_by_connection(events, before_speakers, before_microphone);
    const auto from_microphone = loud_audio_by_connection(events, before_microphone, events.size());
    ASSERT_EQ(from_speakers.size(), 1u) << "the speakers' tone should reach one connection only";
    ASSERT_EQ(from_microphone.size(), 1u) << "the microphone's tone should reach one connection only";
    EXPECT_NE(from_speakers.begin()->first, from_microphone.begin()->first);

    const Heard& interviewer = from_speakers.begin()->second;
    const Heard& candidate = from_microphone.begin()->second;
    ASSERT_GT(interviewer.samples, 16000);
    ASSERT_GT(candidate.samples, 16000);
    const double sine_rms = 32767 / std::sqrt(2.0);
    EXPECT_NEAR(decibels(interviewer.rms() / (speaker_amplitude * sine_rms)), 0, 1.0)
        << "interviewer RMS " << interviewer.rms();
    EXPECT_EQ(interviewer.clipped, 0);
    EXPECT_NEAR(decibels(candidate.rms() / (microphone_amplitude * sine_rms)), 0, 1.0)
        << "candidate RMS " << candidate.rms();
    EXPECT_EQ(candidate.clipped, 0);

    rig.x.send_delete_window(window);
    EXPECT_EQ(program.wait(30s), std::optional<int>(0));
}

}  // namespace
}  // namespace vorrelin::testing

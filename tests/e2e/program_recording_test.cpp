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

std::vector<std::int16_t> samples_of_hex(const std::string& hex) {
    std::vector<std::int16_t> samples;
    for (std::size_t i = 0; i + 3 < hex.size(); i += 4) {
        const auto low = std::stoi(hex.substr(i, 2), nullptr, 16);
        const auto high = std::stoi(hex.substr(i + 2, 2), nullptr, 16);
        samples.push_back(static_cast<std::int16_t>(low | (high << 8)));
    }
    return samples;
}

// What one connection received while a tone played: the chunks loud enough
// to be part of it, without the first and last few where it fades in and out.
struct Heard {
    std::vector<std::int16_t> samples;
    double rms() const {
        double sum = 0;
        for (const auto s : samples) sum += static_cast<double>(s) * s;
        return samples.empty() ? 0 : std::sqrt(sum / static_cast<double>(samples.size()));
    }
    std::size_t clipped() const {
        std::size_t count = 0;
        for (const auto s : samples) count += std::abs(s) >= 32767;
        return count;
    }
};

std::map<int, Heard> loud_audio_by_connection(const std::vector<json>& events, std::size_t from) {
    std::map<int, std::vector<std::vector<std::int16_t>>> loud_chunks;
    for (std::size_t i = from; i < events.size(); ++i) {
        const json& event = events[i];
        if (event["event"] != "message" || event["kind"] != "binary") continue;
        auto chunk = samples_of_hex(event["hex"].get<std::string>());
        int peak = 0;
        for (const auto s : chunk) peak = std::max(peak, std::abs(static_cast<int>(s)));
        if (peak >= loud_peak) loud_chunks[event["connection"].get<int>()].push_back(std::move(chunk));
    }
    std::map<int, Heard> heard;
    for (auto& [connection, chunks] : loud_chunks) {
        constexpr std::size_t edge = 3;
        for (std::size_t i = edge; i + edge < chunks.size(); ++i)
            heard[connection].samples.insert(heard[connection].samples.end(), chunks[i].begin(),
                                             chunks[i].end());
    }
    return heard;
}

// True once some connection has been loud since event `from` and then quiet
// for a while: the tone has passed.
bool tone_passed(const std::vector<json>& events, std::size_t from) {
    std::map<int, int> quiet_after_loud;  // -1: not loud yet
    for (std::size_t i = from; i < events.size(); ++i) {
        const json& event = events[i];
        if (event["event"] != "message" || event["kind"] != "binary") continue;
        int peak = 0;
        for (const auto s : samples_of_hex(event["hex"].get<std::string>()))
            peak = std::max(peak, std::abs(static_cast<int>(s)));
        int& quiet = quiet_after_loud.try_emplace(event["connection"].get<int>(), -1).first->second;
        if (peak >= loud_peak) {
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
    ProgramRig rig(json::object(), json::object());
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

    const auto from_speakers = loud_audio_by_connection(
        std::vector<json>(events.begin(), events.begin() + static_cast<long>(before_microphone)),
        before_speakers);
    const auto from_microphone = loud_audio_by_connection(events, before_microphone);
    ASSERT_EQ(from_speakers.size(), 1u) << "the speakers' tone should reach one connection only";
    ASSERT_EQ(from_microphone.size(), 1u) << "the microphone's tone should reach one connection only";
    EXPECT_NE(from_speakers.begin()->first, from_microphone.begin()->first);

    const Heard& interviewer = from_speakers.begin()->second;
    const Heard& candidate = from_microphone.begin()->second;
    ASSERT_GT(interviewer.samples.size(), 16000u);
    ASSERT_GT(candidate.samples.size(), 16000u);
    const double sine_rms = 32767 / std::sqrt(2.0);
    EXPECT_NEAR(decibels(interviewer.rms() / (speaker_amplitude * sine_rms)), 0, 1.0)
        << "interviewer RMS " << interviewer.rms();
    EXPECT_EQ(interviewer.clipped(), 0u);
    EXPECT_NEAR(decibels(candidate.rms() / (microphone_amplitude * sine_rms)), 0, 1.0)
        << "candidate RMS " << candidate.rms();
    EXPECT_EQ(candidate.clipped(), 0u);

    rig.x.send_delete_window(window);
    EXPECT_EQ(program.wait(30s), std::optional<int>(0));
}

}  // namespace
}  // namespace vorrelin::testing

#pragma once
// The real vorrelin binary started as a user starts it, on a machine of its
// own: an X display (Xvfb, no window manager), a sound server whose default
// speaker is a null sink and whose default microphone is a pipe source fed at
// the pace of real time, and the fakes of both services over TLS, trusted
// through the test CA. Everything is private to one rig and ends with it.

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tests/audio/pulse_test_server.h"
#include "tests/fakes/llm_fake_service.h"
#include "tests/harness/processes.h"
#include "tests/harness/sound.h"
#include "tests/harness/user_input.h"
#include "tests/harness/x11_client.h"
#include "tests/support/child_process.h"
#include "tests/transcription/fake_speech_service.h"
#include "tests/window/private_display.h"

namespace vorrelin::testing {

// A folder below the temporary folder, removed with everything in it.
class ScratchFolder {
public:
    explicit ScratchFolder(const std::string& prefix);
    ~ScratchFolder();
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// A null sink's monitor delivers nothing while nothing plays; a video call
// keeps the speakers running, and so does this: silence in 20 ms pieces.
class SpeakerStream {
public:
    explicit SpeakerStream(const std::string& sink_name);

private:
    ChildProcess player_;
};

class ProgramRig {
public:
    static constexpr const char* speakers = "speakers";      // sink name; shown as "Speakers"
    static constexpr const char* microphone = "microphone";  // source name; shown as "Microphone"

    ProgramRig(const nlohmann::json& speech_script, const nlohmann::json& model_script);

    // Starts the program with both keys and the fakes' addresses; `changes` on top.
    StartedProgram& start_program(const EnvironmentChanges& changes = {});
    StartedProgram& program() { return *program_; }

    // Plays a sound file on the speakers and returns once it has played.
    void play_on_speakers(const std::string& file);
    // The whole screen as a PNG in the artefacts folder (VORRELIN_ARTIFACTS_DIR,
    // else the working folder); `name` without extension.
    void screenshot(const std::string& name);

    ScratchFolder scratch{"vorrelin-rig"};
    PrivateDisplay display;
    PulseTestServer sound;
    FakeSpeechService speech;
    FakeLanguageModelService model;
    XClient x;
    UserInput input;
    MicrophoneFeed& microphone_feed() { return *microphone_feed_; }

private:
    std::unique_ptr<MicrophoneFeed> microphone_feed_;  // once the microphone exists
    std::optional<StartedProgram> program_;            // last: it ends before what it uses
};

// The recorded events of the fake speech service called `name`, in order.
std::vector<nlohmann::json> events_named(const std::vector<nlohmann::json>& events, const std::string& name);

}  // namespace vorrelin::testing

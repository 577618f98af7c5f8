/*
 * Assembles the surroundings of a whole-program test and starts the program inside them. The rig's
 * constructor brings up fakes, display and sound devices; start_program() then points the program
 * at them through environment variables alone. Playing sounds and taking screenshots go through
 * external tools run to their end, while the silent speaker stream is a child process that lives
 * as long as its object.
 */
#include "tests/harness/program_rig.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "tests/support/fake_keys.h"
#include "tests/support/test_environment.h"

namespace vorrelin::testing {

ScratchFolder::ScratchFolder(const std::string& prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    // mkdtemp overwrites the six X's in place, so the final path is known only after the call.
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

ScratchFolder::~ScratchFolder() {
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

// /dev/zero has no end and zero samples are silence, so the stream plays on until the process is
// stopped.
SpeakerStream::SpeakerStream(const std::string& sink_name)
    : player_({"pacat", "--playback", "--device=" + sink_name, "--latency-msec=20", "--raw", "--format=s16le",
               "--rate=48000", "--channels=2", "/dev/zero"}) {}

ProgramRig::ProgramRig(const nlohmann::json& speech_script, const nlohmann::json& model_script)
    : speech(speech_script), model(model_script), x(display.name()), input(display.name()) {
    // Both devices are added before they are named as defaults, and the feed comes last because it
    // writes into the microphone's FIFO.
    sound.add_speaker(speakers, "Speakers");
    sound.add_microphone(microphone, "Microphone");
    sound.set_default_sink(speakers);
    sound.set_default_source(microphone);
    microphone_feed_ = std::make_unique<MicrophoneFeed>(sound.fifo_path(microphone));
}

StartedProgram& ProgramRig::start_program(const EnvironmentChanges& changes) {
    EnvironmentChanges environment{{"DISPLAY", display.name()},
                                   {"DEEPGRAM_API_KEY", fake_speech_key()},
                                   {"GEMINI_API_KEY", fake_model_key()},
                                   {"VORRELIN_SPEECH_URL", speech.address().to_string()},
                                   {"VORRELIN_LLM_URL", model.address().to_string()},
                                   {"SSL_CERT_FILE", test_ca_file("ca.pem")}};
    environment.insert(environment.end(), changes.begin(), changes.end());
    // A second start first destroys the earlier StartedProgram, which kills that program if it was
    // not seen to end.
    program_.emplace(std::vector<std::string>{program_path()}, environment);
    return *program_;
}

void ProgramRig::play_on_speakers(const std::string& file) {
    // run_to_end() has its default limit of 60 seconds here, so a longer sound throws.
    if (run_to_end({"paplay", "--device=" + std::string(speakers), file}) != 0)
        throw std::runtime_error("paplay failed on " + file);
}

void ProgramRig::screenshot(const std::string& name) {
    const char* artifacts = std::getenv("VORRELIN_ARTIFACTS_DIR");
    const std::filesystem::path folder = artifacts != nullptr ? artifacts : std::filesystem::current_path();
    // The exit status is not looked at: a failed import does not fail the test, though running out
    // of time still throws.
    run_to_end({"env", "DISPLAY=" + display.name(), "import", "-window", "root",
                (folder / (name + ".png")).string()});
}

std::vector<nlohmann::json> events_named(const std::vector<nlohmann::json>& events, const std::string& name) {
    std::vector<nlohmann::json> found;
    for (const auto& event : events) {
        // An event without an "event" field counts as having an empty name instead of throwing.
        if (event.value("event", "") == name) found.push_back(event);
    }
    return found;
}

}  // namespace vorrelin::testing

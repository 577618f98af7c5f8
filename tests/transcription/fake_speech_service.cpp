/*
 * Starts a Python speech service as a child process for one test and reads back the events it
 * records. The constructor puts the answer script and the record file in a temporary folder of its
 * own, starts the child and takes the port from the first line it prints. After that the two sides
 * meet in the record file: each reader opens it again from the start, so waiting for an event
 * means polling that file.
 */
#include "tests/transcription/fake_speech_service.h"

#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "tests/support/test_environment.h"

namespace vorrelin::testing {

void trust_test_ca() {
    static std::once_flag once;
    std::call_once(once, [] { setenv("SSL_CERT_FILE", test_ca_file("ca.pem").c_str(), 1); });
}

FakeSpeechService::FakeSpeechService(const nlohmann::json& script, const std::string& certificate) {
    std::string pattern = (std::filesystem::temp_directory_path() / "vorrelin-speech-XXXXXX").string();
    // mkdtemp writes the folder's real name over the X's in place, so the pattern must be a
    // writable string and is usable as a path only afterwards.
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    record_path_ = dir_ + "/record.jsonl";
    const std::string script_path = dir_ + "/script.json";
    // The unnamed stream is closed at the end of this statement, so the script is on disk before
    // the child starts.
    std::ofstream(script_path) << script.dump();
    process_ = std::make_unique<ChildProcess>(std::vector<std::string>{
        system_python(), source_path("tests/fakes/fake_speech_service.py"), "--cert",
        test_ca_file(certificate + ".pem"), "--key", test_ca_file(certificate + ".key"), "--record",
        record_path_, "--script", script_path});
    const std::string line = process_->read_line();
    try {
        // Both exceptions of std::stoi, for text that is no number and for one out of range,
        // derive from std::logic_error.
        port_ = std::stoi(line);
    } catch (const std::logic_error&) {
        throw process_->failure("unexpected first line from the fake: " + line);
    }
}

FakeSpeechService::~FakeSpeechService() {
    process_.reset();
    // Passing an error code keeps remove_all from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

ServiceAddress FakeSpeechService::address(const std::string& path_prefix) const {
    return ServiceAddress::parse("wss://localhost:" + std::to_string(port_) + path_prefix, "wss");
}

std::vector<nlohmann::json> FakeSpeechService::events() const {
    std::vector<nlohmann::json> events;
    std::ifstream in(record_path_);
    std::string line;
    while (std::getline(in, line)) {
        // The last line may still be half written.
        auto event = nlohmann::json::parse(line, nullptr, false);
        // A later call reads the file from the start again and gets this line once it is whole.
        if (event.is_discarded()) break;
        events.push_back(std::move(event));
    }
    return events;
}

std::vector<nlohmann::json> FakeSpeechService::messages() const {
    std::vector<nlohmann::json> messages;
    for (auto& event : events()) {
        if (event["event"] == "message") messages.push_back(event);
    }
    return messages;
}

bool FakeSpeechService::wait_until(const std::function<bool(const std::vector<nlohmann::json>&)>& done,
                                   std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // The condition is tested before the clock, so even a zero timeout gets one look at the
        // events.
        if (done(events())) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool FakeSpeechService::wait_for_event(const std::string& event, std::chrono::milliseconds timeout) const {
    return wait_until(
        [&](const std::vector<nlohmann::json>& events) {
            for (const auto& e : events) {
                if (e["event"] == event) return true;
            }
            return false;
        },
        timeout);
}

void FakeSpeechService::signal() const {
    if (kill(process_->pid(), SIGUSR1) != 0) throw std::runtime_error("the fake speech service is gone");
}

std::string results_message(const nlohmann::json& alternatives) {
    return nlohmann::json{
        {"type", "Results"}, {"is_final", true}, {"channel", {{"alternatives", alternatives}}}}
        .dump();
}

std::string to_hex(const std::string& bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    for (const char c : bytes) {
        // Where char is signed, a byte such as 0xE9 would be negative and give a negative index;
        // as unsigned it gives 14 and 9, "e9".
        const auto byte = static_cast<unsigned char>(c);
        hex += digits[byte >> 4];
        hex += digits[byte & 0x0F];
    }
    return hex;
}

}  // namespace vorrelin::testing

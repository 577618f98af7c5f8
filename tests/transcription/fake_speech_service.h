#pragma once
// Runs tests/fakes/fake_speech_service.py for one test and reads back what it
// recorded.

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/settings.h"
#include "tests/support/child_process.h"

namespace vorrelin::testing {

// Makes the client trust the test CA: SSL_CERT_FILE, set once before any client exists.
void trust_test_ca();

class FakeSpeechService {
public:
    // `script` is the fake's answer script; `certificate` names the pair in the
    // test CA folder the fake serves ("server", "untrusted-server", ...).
    explicit FakeSpeechService(const nlohmann::json& script = nlohmann::json::object(),
                               const std::string& certificate = "server");
    ~FakeSpeechService();
    FakeSpeechService(const FakeSpeechService&) = delete;
    FakeSpeechService& operator=(const FakeSpeechService&) = delete;

    // wss://localhost:PORT[prefix]
    ServiceAddress address(const std::string& path_prefix = "") const;

    // Every event recorded so far, in order.
    std::vector<nlohmann::json> events() const;
    std::vector<nlohmann::json> messages() const;  // only the "message" events

    // Waits until `done(events())` holds; false when `timeout` passes first.
    bool wait_until(const std::function<bool(const std::vector<nlohmann::json>&)>& done,
                    std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
    bool wait_for_event(const std::string& event,
                        std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

    // Runs the script's "on_signal" actions on every open connection.
    void signal() const;

private:
    std::string dir_;
    std::string record_path_;
    std::unique_ptr<ChildProcess> process_;
    int port_ = 0;
};

// A Results message with the given alternatives, each {transcript, confidence}.
std::string results_message(const nlohmann::json& alternatives);

// Hex of raw bytes, as the fake records them.
std::string to_hex(const std::string& bytes);

}  // namespace vorrelin::testing

#pragma once
// Drives tests/fakes/fake_llm_service.py: a TLS stand-in for the language-model
// service that replies as scripted and reports every request it gets.

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "common/settings.h"
#include "tests/support/child_process.h"

namespace vorrelin::testing {

struct RecordedRequest {
    std::string method;
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;  // in the order sent
    std::string body;
    // When the fake had read the whole request, on the monotonic clock (steady_clock's on Linux).
    double received_s = 0;

    // Values of every header called `name` (case-insensitive).
    std::vector<std::string> header_values(const std::string& name) const;
};

class FakeLanguageModelService {
public:
    // `certificate` names a pair of the test CA folder: "server", "untrusted-server", ...
    explicit FakeLanguageModelService(const nlohmann::json& script,
                                      const std::string& certificate = "server");

    // https://localhost:<port> followed by `path_prefix`.
    ServiceAddress address(const std::string& path_prefix = "") const;

    // The next request the service received, waiting for it; throws when none
    // comes within `timeout`.
    RecordedRequest next_request(std::chrono::milliseconds timeout = std::chrono::seconds(20));

    // Stops the service and returns how many requests it received in all.
    int stop_and_count_requests();

private:
    ChildProcess process_;
    int port_ = 0;
};

}  // namespace vorrelin::testing

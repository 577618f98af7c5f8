/*
 * Runs the scripted fake as a child process and talks to it in lines of text. The constructor
 * hands over certificate, key and script as arguments and learns the port from the first line;
 * next_request() turns one later line of JSON into a RecordedRequest. Stopping closes the child's
 * input and reads on to the final count. All three read the same output, so a line taken by one
 * call is gone for the next.
 */
#include "tests/fakes/llm_fake_service.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "tests/support/test_environment.h"

namespace vorrelin::testing {

namespace {

// Two digits make one byte: "4869" becomes "Hi". A pair such as "zz" makes std::stoi throw.
std::string from_hex(const std::string& hex) {
    std::string bytes;
    bytes.reserve(hex.size() / 2);
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

std::string lower(std::string text) {
    // The parameter is unsigned because tolower is undefined for negative char values.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

}  // namespace

std::vector<std::string> RecordedRequest::header_values(const std::string& name) const {
    std::vector<std::string> values;
    for (const auto& [key, value] : headers) {
        if (lower(key) == lower(name)) values.push_back(value);
    }
    return values;
}

FakeLanguageModelService::FakeLanguageModelService(const nlohmann::json& script,
                                                   const std::string& certificate)
    : process_({system_python(), source_path("tests/fakes/fake_llm_service.py"), "--cert",
                test_ca_file(certificate + ".pem"), "--key", test_ca_file(certificate + ".key"), "--script",
                script.dump()}) {
    const std::string line = process_.read_line();
    // The number follows the five characters of "port ", so "port 40123" gives 40123.
    if (!line.starts_with("port ")) throw process_.failure("unexpected first line from the fake: " + line);
    port_ = std::stoi(line.substr(5));
}

ServiceAddress FakeLanguageModelService::address(const std::string& path_prefix) const {
    return ServiceAddress::parse("https://localhost:" + std::to_string(port_) + path_prefix, "https");
}

RecordedRequest FakeLanguageModelService::next_request(std::chrono::milliseconds timeout) {
    const nlohmann::json record = nlohmann::json::parse(process_.read_line(timeout));
    RecordedRequest request;
    request.method = record.at("method").get<std::string>();
    request.path = record.at("path").get<std::string>();
    for (const auto& header : record.at("headers")) {
        request.headers.emplace_back(header.at(0).get<std::string>(), header.at(1).get<std::string>());
    }
    request.body = from_hex(record.at("body_hex").get<std::string>());
    request.received_s = record.value("t", 0.0);
    return request;
}

int FakeLanguageModelService::stop_and_count_requests() {
    // The fake answers the end of its input with its count and exits.
    process_.close_input();
    // Records of requests that next_request() has not fetched come out first and are skipped;
    // "done 3" then returns 3.
    for (;;) {
        const std::string line = process_.read_line();
        if (line.starts_with("done ")) return std::stoi(line.substr(5));
    }
}

}  // namespace vorrelin::testing

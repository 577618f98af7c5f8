/*
 * Stands in for the real client: each call stores its arguments, raises a counter and returns what
 * the given function produces. The mutex guards the stored texts and the counter is atomic, so a
 * test may look while another thread is calling.
 */
#pragma once
// A language-model client for tests: answers as told and remembers what it was asked.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "answers/language_model_client.h"

namespace vorrelin::testing {

class ScriptedLanguageModelClient : public LanguageModelClient {
public:
    using Reply = std::function<std::optional<std::string>()>;

    explicit ScriptedLanguageModelClient(Reply reply) : reply_(std::move(reply)) {}

    std::optional<std::string> generate_content(std::string_view model, std::string_view contents) override {
        {
            // The lock ends before reply_() runs, so a reply that blocks does not hold up
            // last_model() or last_contents().
            std::lock_guard lock(mutex_);
            last_model_ = model;
            last_contents_ = contents;
        }
        // Counted after the texts are stored and before the reply, so calls() includes a call
        // whose reply is still pending.
        ++calls_;
        return reply_();
    }

    int calls() const { return calls_.load(); }
    std::string last_model() const {
        std::lock_guard lock(mutex_);
        return last_model_;
    }
    std::string last_contents() const {
        std::lock_guard lock(mutex_);
        return last_contents_;
    }

    // A factory that hands out this very client, whatever the key.
    static LanguageModelClientFactory factory_for(std::shared_ptr<ScriptedLanguageModelClient> client) {
        return [client = std::move(client)](const std::string&) -> std::shared_ptr<LanguageModelClient> {
            return client;
        };
    }

private:
    Reply reply_;
    std::atomic<int> calls_{0};
    mutable std::mutex mutex_;
    std::string last_model_;
    std::string last_contents_;
};

}  // namespace vorrelin::testing

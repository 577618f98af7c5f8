#pragma once
// Lets callbacks held by longer-lived objects (a transcription session's
// worker) reach the window only while it exists: close() waits for a call in
// progress and turns every later call into a no-op.

#include <memory>
#include <mutex>
#include <utility>

namespace vorrelin {

class CallbackGate {
public:
    CallbackGate() : state_(std::make_shared<State>()) {}
    ~CallbackGate() { close(); }
    CallbackGate(const CallbackGate&) = delete;
    CallbackGate& operator=(const CallbackGate&) = delete;

    // A callable that runs `target` while the gate is open and does nothing after.
    template <typename Target>
    auto wrap(Target target) const {
        return [state = state_, target = std::move(target)](auto&&... args) {
            std::lock_guard lock(state->mutex);
            if (state->open) target(std::forward<decltype(args)>(args)...);
        };
    }

    void close() {
        std::lock_guard lock(state_->mutex);
        state_->open = false;
    }

private:
    struct State {
        std::mutex mutex;
        bool open = true;
    };
    std::shared_ptr<State> state_;
};

}  // namespace vorrelin

/*
 * Runs a caller's function on a jthread and marks its end, normal or by exception, in a
 * mutex-guarded flag that running() polls and wait_for() blocks on.
 */
#include "window/window_thread.h"

#include "common/thread_pool.h"

namespace vorrelin {

// The thread captures its own reference to the state and never uses the object itself, so the flag
// and condition variable live as long as either side needs them.
WindowThread::WindowThread(std::string name, Body body) : state_(std::make_shared<State>()) {
    thread_ =
        std::jthread([state = state_, name = std::move(name), body = std::move(body)](std::stop_token token) {
            set_current_thread_name(name);
            try {
                body(token);
            } catch (...) {
            }
            {
                std::lock_guard lock(state->mutex);
                state->ended = true;
            }
            state->ended_cv.notify_all();
        });
}

WindowThread::~WindowThread() {
    thread_.request_stop();
    join();
}

bool WindowThread::running() const {
    std::lock_guard lock(state_->mutex);
    return !state_->ended;
}

bool WindowThread::wait_for(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(state_->mutex);
    return state_->ended_cv.wait_for(lock, timeout, [this] { return state_->ended; });
}

void WindowThread::join() {
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

bool WindowThread::sleep_unless_stopped(std::stop_token token, std::chrono::milliseconds delay) {
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    // The predicate is never true, so a spurious wake-up cannot shorten the delay; only the
    // timeout or a stop request ends it.
    wake.wait_for(lock, token, delay, [] { return false; });
    return !token.stop_requested();
}

}  // namespace vorrelin

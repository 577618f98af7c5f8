#pragma once
// Measuring how long a step of a test takes, and bounding a step that may
// never end without hanging the test.

#include <chrono>
#include <functional>
#include <future>
#include <optional>

namespace vorrelin::testing {

inline double seconds_of(const std::function<void()>& action) {
    const auto begin = std::chrono::steady_clock::now();
    action();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
}

// How long `action` took; none when it had not returned after `patience`. In
// that case `unblock` is called to make it end (say, by stopping the service
// it waits on) before the test goes on.
inline std::optional<double> seconds_unless_stuck(const std::function<void()>& action,
                                                  std::chrono::seconds patience,
                                                  const std::function<void()>& unblock) {
    auto done = std::async(std::launch::async, [&] { return seconds_of(action); });
    if (done.wait_for(patience) == std::future_status::ready) return done.get();
    unblock();
    done.wait();
    return std::nullopt;
}

}  // namespace vorrelin::testing

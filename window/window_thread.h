#pragma once
// A named thread of the window that is always joined: destroying the object
// asks the body to stop (through its stop token) and waits for it. Whether it
// still runs can be asked and waited for with a time limit from any thread.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

namespace vorrelin {

class WindowThread {
public:
    using Body = std::function<void(std::stop_token)>;

    // Starts `body` on a new thread named `name`. An exception leaving the
    // body is dropped: failures never leave a worker thread.
    WindowThread(std::string name, Body body);
    ~WindowThread();  // request_stop() and join()
    WindowThread(const WindowThread&) = delete;
    WindowThread& operator=(const WindowThread&) = delete;

    // True until the body has returned.
    bool running() const;
    // Waits at most `timeout` for the body to return; true when it has.
    bool wait_for(std::chrono::milliseconds timeout) const;
    void request_stop() noexcept { thread_.request_stop(); }
    // Waits for the end of the body; does nothing when called on the thread itself.
    void join();

    // Waits `delay` on the calling thread unless `token` asks to stop first;
    // false when asked to stop.
    static bool sleep_unless_stopped(std::stop_token token, std::chrono::milliseconds delay);

private:
    struct State {
        mutable std::mutex mutex;
        mutable std::condition_variable ended_cv;
        bool ended = false;
    };
    std::shared_ptr<State> state_;
    std::jthread thread_;
};

}  // namespace vorrelin

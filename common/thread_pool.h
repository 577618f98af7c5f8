#pragma once
// A fixed pool of worker threads running tasks first in first out.
//
// shutdown() stops the pool from taking new tasks without waiting for the ones
// it holds: those still run. The destructor waits for the workers, except for a
// worker that destroys its own pool, which is let go and ends by itself; the
// workers touch only the pool's shared state, so that is safe.

#include <cstddef>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vorrelin {

class PoolShutDown : public std::runtime_error {
public:
    PoolShutDown() : std::runtime_error("cannot schedule new tasks after shutdown") {}
};

class ThreadPool {
public:
    // `thread_name` is given to every worker (cut to 15 bytes by Linux).
    explicit ThreadPool(std::size_t workers, std::string thread_name = "pool");
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // Queues a task; throws PoolShutDown once shutdown() has been called.
    // A task that throws loses only itself.
    void submit(std::function<void()> task);

    // No new tasks from now on; queued and running tasks go on. Never waits.
    void shutdown() noexcept;

    bool is_shut_down() const noexcept;

private:
    struct State;
    std::shared_ptr<State> state_;
    std::vector<std::thread> workers_;
};

// Names the calling thread, as far as the platform allows.
void set_current_thread_name(const std::string& name) noexcept;

}  // namespace vorrelin

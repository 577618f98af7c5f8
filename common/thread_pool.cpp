#include "common/thread_pool.h"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <mutex>

namespace vorrelin {

struct ThreadPool::State {
    std::mutex mutex;
    std::condition_variable work_ready;
    std::deque<std::function<void()>> tasks;
    bool shut_down = false;
};


ThreadPool::ThreadPool(std::size_t workers, std::string thread_name)
    : state_(std::make_shared<State>()) {
    workers_.reserve(workers);
    for (std::size_t i = 0; i < workers; ++i) {
        workers_.emplace_back([state = state_, thread_name] {
            set_current_thread_name(thread_name);
            for (;;) {
                std::function<void()> task;
                {
                    std::unique_lock lock(state->mutex);
                    state->work_ready.wait(lock, [&] { return state->shut_down || !state->tasks.empty(); });
                    if (state->tasks.empty()) return;  // shut down and drained
                    task = std::move(state->tasks.front());
                    state->tasks.pop_front();
                }
                try {
                    task();
                } catch (...) {
                    // A failing task loses only itself.
                }
            }
        });
    }
}

ThreadPool::~ThreadPool() {
    shutdown();
    for (auto& worker : workers_) {
        if (worker.get_id() == std::this_thread::get_id()) {
            worker.detach();  // a task destroyed its own pool; this worker ends on its own
        } else if (worker.joinable()) {
            worker.join();
        }
    }
}

void ThreadPool::submit(std::function<void()> task) {
    // Once the task is queued it may run and destroy this pool before submit
    // returns, so only a local reference to the state is touched after that.
    const auto state = state_;
    {
        std::lock_guard lock(state->mutex);
        if (state->shut_down) throw PoolShutDown();
        state->tasks.push_back(std::move(task));
    }
    state->work_ready.notify_one();
}

void ThreadPool::shutdown() noexcept {
    {
        std::lock_guard lock(state_->mutex);
        state_->shut_down = true;
    }
    state_->work_ready.notify_all();
}

bool ThreadPool::is_shut_down() const noexcept {
    std::lock_guard lock(state_->mutex);
    return state_->shut_down;
}

void set_current_thread_name(const std::string& name) noexcept {
    // Linux takes at most 15 bytes plus the terminator.
    const std::string cut = name.substr(0, 15);
    pthread_setname_np(pthread_self(), cut.c_str());
}

}  // namespace vorrelin

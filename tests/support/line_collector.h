#pragma once
// Collects the lines a callback receives on any thread; a test can wait for them.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace vorrelin::testing {

class LineCollector {
public:
    void add(const std::string& line) {
        // Notified under the lock: the waiter may destroy this object as soon as it sees the line.
        std::lock_guard lock(mutex_);
        lines_.push_back(line);
        changed_.notify_all();
    }

    bool wait_for(const std::string& line, std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(
            lock, timeout, [&] { return std::find(lines_.begin(), lines_.end(), line) != lines_.end(); });
    }

    bool wait_for_count(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return lines_.size() >= count; });
    }

    std::vector<std::string> get() {
        std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
};

}  // namespace vorrelin::testing

#pragma once
// A shared object that one thread replaces while others read it: a reader
// gets either none or a whole object, never a half-written one.

#include <memory>
#include <mutex>

namespace vorrelin {

template <typename T>
class Published {
public:
    Published() = default;
    explicit Published(std::shared_ptr<T> value) : value_(std::move(value)) {}
    Published(const Published&) = delete;
    Published& operator=(const Published&) = delete;

    std::shared_ptr<T> load() const {
        std::lock_guard lock(mutex_);
        return value_;
    }

    void store(std::shared_ptr<T> value) {
        {
            std::lock_guard lock(mutex_);
            value_.swap(value);
        }
        // The earlier object, if this was its last owner, goes outside the lock.
    }

private:
    mutable std::mutex mutex_;
    std::shared_ptr<T> value_;
};

}  // namespace vorrelin

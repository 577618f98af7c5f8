#pragma once
// For a test program that links allocation_watch.cpp, which puts its own
// operator new in place: every allocation passes the watch first.

#include <atomic>
#include <cstddef>

namespace vorrelin::testing {

// Sees the allocations made on the threads of the window's answer pool (named
// "answer_pool"), each noted with the state of the request guard, and can make one
// of them fail as when memory runs out. Only one watch at a time.
class AllocationWatch {
public:
    explicit AllocationWatch(const std::atomic<bool>& guard) {
        guard_ = &guard;
        made_while_held_ = 0;
        made_while_free_ = 0;
        fail_at_least_ = 0;
        active_ = true;
    }
    ~AllocationWatch() {
        active_ = false;
        fail_at_least_ = 0;
    }
    AllocationWatch(const AllocationWatch&) = delete;
    AllocationWatch& operator=(const AllocationWatch&) = delete;

    // Allocations made while the guard was on, and while it was off.
    int made_while_held() const { return made_while_held_; }
    int made_while_free() const { return made_while_free_; }
    // The next allocation of at least `size` bytes fails with std::bad_alloc.
    void fail_next_at_least(std::size_t size) { fail_at_least_ = size; }

    // Called for every allocation of the test program.
    static void on_allocation(std::size_t size);

private:
    static inline std::atomic<bool> active_{false};
    static inline std::atomic<const std::atomic<bool>*> guard_{nullptr};
    static inline std::atomic<int> made_while_held_{0};
    static inline std::atomic<int> made_while_free_{0};
    static inline std::atomic<std::size_t> fail_at_least_{0};
};

}  // namespace vorrelin::testing

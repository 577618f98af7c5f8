#include "tests/window/allocation_watch.h"

#include <pthread.h>

#include <cstdlib>
#include <cstring>
#include <new>

namespace vorrelin::testing {

void AllocationWatch::on_allocation(std::size_t size) {
    if (!active_.load(std::memory_order_relaxed)) return;
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    if (std::strcmp(name, "answer_pool") != 0) return;
    ++(guard_.load()->load() ? made_while_held_ : made_while_free_);
    std::size_t threshold = fail_at_least_;
    if (threshold != 0 && size >= threshold && fail_at_least_.compare_exchange_strong(threshold, 0))
        throw std::bad_alloc();
}

}  // namespace vorrelin::testing

// Every allocation of the test program passes the watch; the other forms of
// new and delete of the standard library end up in these.
void* operator new(std::size_t size) {
    vorrelin::testing::AllocationWatch::on_allocation(size);
    if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
    return ::operator new(size);
}
void operator delete(void* memory) noexcept {
    std::free(memory);
}
void operator delete[](void* memory) noexcept {
    std::free(memory);
}
void operator delete(void* memory, std::size_t) noexcept {
    std::free(memory);
}
void operator delete[](void* memory, std::size_t) noexcept {
    std::free(memory);
}
// The sanitizers bring forms of their own; each form that allocates is ours
// too, so that no block is freed by another family than made it.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return ::operator new(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return ::operator new(size, std::nothrow);
}
void operator delete(void* memory, const std::nothrow_t&) noexcept {
    std::free(memory);
}
void operator delete[](void* memory, const std::nothrow_t&) noexcept {
    std::free(memory);
}

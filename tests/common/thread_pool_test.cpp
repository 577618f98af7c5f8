/*
 * Checks that a worker pool outlives a throwing task, finishes queued work after shutdown, and can
 * be destroyed from one of its own workers. Promises and futures put the threads in order, and the
 * test thread's waits have time limits.
 */
#include "common/thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>

namespace vorrelin {
namespace {

using namespace std::chrono_literals;

TEST(ThreadPool, RunsTasksAndSurvivesAFailingOne) {
    ThreadPool pool(2);
    std::promise<void> done;
    pool.submit([] { throw std::runtime_error("lost"); });
    pool.submit([&] { done.set_value(); });
    EXPECT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
}

TEST(ThreadPool, ShutdownRefusesNewTasksButRunsQueuedOnes) {
    ThreadPool pool(1);
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<int> ran{0};
    // Holds the pool's only worker, so the next task is still queued when shutdown is called.
    pool.submit([released] { released.wait(); });
    pool.submit([&] { ++ran; });
    pool.shutdown();
    EXPECT_TRUE(pool.is_shut_down());
    EXPECT_THROW(pool.submit([] {}), PoolShutDown);
    release.set_value();
    // The destructor waits for the workers, which drain the queue first.
    for (int i = 0; i < 500 && ran.load() == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(ran.load(), 1);
}

TEST(ThreadPool, ATaskMayDestroyItsOwnPool) {
    // The task shares ownership of the slot that holds the pool, so the slot outlives the reset
    // that destroys the pool from inside a task.
    auto pool = std::make_shared<std::unique_ptr<ThreadPool>>(std::make_unique<ThreadPool>(2));
    std::promise<void> destroyed;
    (*pool)->submit([pool, &destroyed] {
        pool->reset();
        destroyed.set_value();
    });
    EXPECT_EQ(destroyed.get_future().wait_for(5s), std::future_status::ready);
}

}  // namespace
}  // namespace vorrelin

/*
 * Exercises a FIFO queue shared between threads: first its bound and order on one thread, then the
 * timed wait, then a producer and a consumer running at once.
 */
#include "common/concurrent_queue.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace vorrelin {
namespace {

using namespace std::chrono_literals;

TEST(ConcurrentQueue, BoundedPutFailsWhenFullAndKeepsOrder) {
    ConcurrentQueue<int> queue(30);
    for (int i = 0; i < 30; ++i) ASSERT_TRUE(queue.try_put(i));
    EXPECT_FALSE(queue.try_put(30));
    EXPECT_EQ(queue.size(), 30u);
    for (int i = 0; i < 30; ++i) EXPECT_EQ(queue.try_get(), i);
    EXPECT_FALSE(queue.try_get().has_value());
}

TEST(ConcurrentQueue, TimedTakeReturnsNothingWhenEmpty) {
    ConcurrentQueue<std::string> queue(1);
    const auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(queue.get_for(50ms).has_value());
    // Allows 5 ms under the requested 50 ms, so a wait that ends slightly early does not fail the
    // test.
    EXPECT_GE(std::chrono::steady_clock::now() - before, 45ms);
}

TEST(ConcurrentQueue, ProducerAndConsumerOnTwoThreads) {
    ConcurrentQueue<int> queue;
    constexpr int count = 10000;
    std::thread producer([&] {
        for (int i = 0; i < count; ++i) queue.try_put(i);
    });
    int expected = 0;
    while (expected < count) {
        // A timeout just tries again, so a slow producer does not fail the test.
        if (auto item = queue.get_for(1s)) {
            ASSERT_EQ(*item, expected);
            ++expected;
        }
    }
    producer.join();
    EXPECT_TRUE(queue.empty());
}

}  // namespace
}  // namespace vorrelin

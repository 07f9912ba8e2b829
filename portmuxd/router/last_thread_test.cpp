// Tests of PmLastThread: the previous thread has ended before the next one runs, and join()
// joins what was started last.
#include "router/last_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

struct Order {
    std::atomic<bool> second_started{false};
    std::atomic<bool> first_ended{false};
    std::atomic<int> first_ended_when_second_started{-1};
};

// The first thread stays a while unless the second starts (which it may only after the first
// has ended): at most 300 ms of real time, polled every millisecond. Its end is what the
// second thread must see.
void* first_body(void* arg) {
    auto* order = static_cast<Order*>(arg);
    for (int ms = 0; ms < 300 && !order->second_started; ++ms)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    order->first_ended = true;
    return nullptr;
}

void* second_body(void* arg) {
    auto* order = static_cast<Order*>(arg);
    order->first_ended_when_second_started = order->first_ended ? 1 : 0;
    order->second_started = true;
    return nullptr;
}

void* mark_ended(void* arg) {
    static_cast<std::atomic<bool>*>(arg)->store(true);
    return nullptr;
}

TEST(LastThread, TheNextStartsOnlyAfterThePreviousHasEnded) {
    Order order;
    PmLastThread last;
    pthread_t first{};
    pthread_t second{};
    ASSERT_EQ(last.start(&first, first_body, &order), 0);
    ASSERT_EQ(last.start(&second, second_body, &order), 0);
    last.join();
    EXPECT_EQ(order.first_ended_when_second_started.load(), 1);
    EXPECT_TRUE(order.second_started);
}

TEST(LastThread, JoinWaitsForTheLastThreadOnceAndThenHasNothingToJoin) {
    PmLastThread last;
    last.join(); // nothing started yet
    std::atomic<bool> ended{false};
    pthread_t tid{};
    ASSERT_EQ(last.start(&tid, mark_ended, &ended), 0);
    last.join();
    EXPECT_TRUE(ended); // its end is seen once joined
    last.join();        // joined already: not joined again
}

} // namespace

// Timer: repeats while its callback returns true; a destroyed timer never fires.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/toolkit/net_test_helpers.h"
#include "toolkit/Poller/Timer.h"

using namespace toolkit;
using nettest::waitFor;

TEST(Timer, RepeatsWhileCallbackReturnsTrue) {
    auto poller = EventPoller::create();
    std::atomic<int> ticks{0};
    std::atomic<bool> on_poller{true};
    // The interval is in seconds, so this is 10 ms. The timer is declared after the counters its
    // callback uses and is therefore destroyed before them.
    Timer timer(
        0.01f,
        [&]() {
            // Once a tick has run on a wrong thread, this stays false.
            on_poller = on_poller && poller->isCurrentThread();
            // Ticks 1 to 4 return true and the fifth returns false, which ends the timer.
            return ++ticks < 5;
        },
        poller);
    ASSERT_TRUE(waitFor([&] { return ticks == 5; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(ticks.load(), 5);
    EXPECT_TRUE(on_poller);
    EXPECT_EQ(timer.getPoller(), poller);
}

TEST(Timer, DestroyedTimerNeverFires) {
    auto poller = EventPoller::create();
    std::atomic<int> ticks{0};
    for (int i = 0; i < 50; ++i) {
        auto timer = std::make_shared<Timer>(
            0.02f,
            [&]() {
                ++ticks;
                return true;
            },
            poller);
        // Destroyed at once, well before the first tick is due after 20 ms. The wait of 150 ms
        // below would reveal a tick that still came.
        timer.reset();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(ticks.load(), 0);

    // A running timer stops when destroyed, also from inside its own callback.
    std::atomic<int> own_ticks{0};
    std::shared_ptr<Timer> holder;
    std::mutex mtx;
    {
        // The callback takes the same lock, so it cannot reset holder while the new timer is still
        // being assigned to it.
        std::lock_guard<std::mutex> lck(mtx);
        holder = std::make_shared<Timer>(
            0.01f,
            [&]() {
                std::lock_guard<std::mutex> lck(mtx);
                if (++own_ticks == 3) {
                    // The third tick destroys the timer whose callback is running. The true
                    // returned afterwards must not bring a fourth tick.
                    holder.reset();
                }
                return true;
            },
            poller);
    }
    ASSERT_TRUE(waitFor([&] { return own_ticks == 3; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(own_ticks.load(), 3);
    std::lock_guard<std::mutex> lck(mtx);
    EXPECT_EQ(holder, nullptr);
}

TEST(Timer, ThrowingCallbackKeepsTheTimer) {
    auto poller = EventPoller::create();
    std::atomic<int> ticks{0};
    Timer timer(
        0.01f,
        [&]() -> bool {
            // Ticks 1 and 2 throw, and reaching tick 3 shows that the timer went on. A plain delay
            // task is different: there a throw ends the repetition.
            if (++ticks < 3) {
                throw std::runtime_error("tick failed");
            }
            return false;
        },
        poller);
    ASSERT_TRUE(waitFor([&] { return ticks == 3; }));
}

TEST(Timer, DefaultsToAPoolPoller) {
    std::atomic<bool> ran{false};
    Timer timer(
        0.01f,
        [&]() {
            ran = true;
            return false;
        },
        nullptr);
    // Given no poller, the timer must have found one for itself.
    ASSERT_NE(timer.getPoller(), nullptr);
    EXPECT_TRUE(waitFor([&] { return ran.load(); }));
}

// EventPoller: thread ownership, ordering of posted tasks, delayed tasks and their
// cancellation, the owner-gone pattern, load measurement and shutdown.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/toolkit/net_test_helpers.h"
#include "toolkit/Poller/EventPoller.h"

using namespace toolkit;
using nettest::waitFor;

namespace {
// Blocks a poller until released, so that tasks can be queued behind it.
struct Gate {
    // Guards both flags. Poller and test thread wait on the same condition variable for different
    // flags, so each wait has a predicate of its own.
    std::mutex mtx;
    std::condition_variable cv;
    bool open = false;
    bool entered = false;
    // Posted as a task, so it is the poller's thread that blocks here. If release() came first,
    // open is already true and the wait returns at once. Neither flag is set back, so a Gate
    // serves one time.
    void wait() {
        std::unique_lock<std::mutex> lck(mtx);
        entered = true;
        cv.notify_all();
        cv.wait(lck, [&] { return open; });
    }
    // Called by the test thread after posting wait(). Once it returns, the poller is stuck inside
    // that task, and tasks posted from then on have to wait.
    void waitEntered() {
        std::unique_lock<std::mutex> lck(mtx);
        cv.wait(lck, [&] { return entered; });
    }
    void release() {
        std::lock_guard<std::mutex> lck(mtx);
        open = true;
        cv.notify_all();
    }
};
} // namespace

TEST(EventPoller, TasksRunOnThePollerThreadInOrder) {
    auto poller = EventPoller::create("test poller");
    EXPECT_FALSE(poller->isCurrentThread());
    // The current poller belongs to the calling thread; the test's own thread has none.
    EXPECT_EQ(EventPoller::getCurrentPoller(), nullptr);
    EXPECT_EQ(poller->getThreadName(), "test poller");

    std::mutex mtx;
    std::vector<int> order;
    std::atomic<int> wrong_thread{0};
    for (int i = 0; i < 1000; ++i) {
        // i is captured by value, because the loop has moved on by the time the task runs. The
        // references stay valid because the sync below drains the queue before the locals go away.
        poller->async([&, i]() {
            if (!poller->isCurrentThread() || EventPoller::getCurrentPoller() != poller) {
                ++wrong_thread;
            }
            std::lock_guard<std::mutex> lck(mtx);
            order.push_back(i);
        });
    }
    // An empty sync serves as a barrier: it returns after its own task has run, and that task is
    // queued behind the 1000 others. From here on, order can be read without the lock.
    poller->sync([] {});
    EXPECT_EQ(wrong_thread.load(), 0);
    ASSERT_EQ(order.size(), 1000u);
    for (int i = 0; i < 1000; ++i) {
        ASSERT_EQ(order[i], i);
    }
}

TEST(EventPoller, AsyncRunsInlineOnItsOwnThreadOnlyWhenAllowed) {
    auto poller = EventPoller::create();
    std::vector<std::string> trace;
    // The body runs on the poller's thread, so the first async runs on the spot, before the next
    // statement. The second passes false and has to wait until this body has returned, hence
    // inline, after, queued.
    poller->sync([&]() {
        poller->async([&]() { trace.push_back("inline"); });
        poller->async([&]() { trace.push_back("queued"); }, false);
        trace.push_back("after");
    });
    // The first sync waits for its own body, not for the task that body queued; this one waits for
    // that too.
    poller->sync([] {});
    EXPECT_EQ(trace, (std::vector<std::string>{"inline", "after", "queued"}));
}

TEST(EventPoller, AsyncFirstOvertakesWaitingTasks) {
    auto poller = EventPoller::create();
    Gate gate;
    std::vector<char> order;
    // With the poller held, a and b are still waiting when F is posted. Without the gate, a could
    // already have run before async_first is reached.
    poller->async([&]() { gate.wait(); });
    gate.waitEntered();
    poller->async([&]() { order.push_back('a'); });
    poller->async([&]() { order.push_back('b'); });
    poller->async_first([&]() { order.push_back('F'); });
    gate.release();
    poller->sync([] {});
    EXPECT_EQ(order, (std::vector<char>{'F', 'a', 'b'}));
}

TEST(EventPoller, ThrowingTaskDoesNotStopThePoller) {
    auto poller = EventPoller::create();
    // An exception that leaves a thread's function ends the whole process, so the poller has to
    // catch it, and not just std::exception: the second task throws an int.
    poller->async([]() { throw std::runtime_error("boom"); });
    poller->async([]() { throw 42; });
    std::atomic<bool> ran{false};
    poller->sync([&]() { ran = true; });
    EXPECT_TRUE(ran);
}

TEST(EventPoller, DelayTaskRunsAfterItsDelayAndRepeatsByReturnValue) {
    auto poller = EventPoller::create();
    std::atomic<int> runs{0};
    // Taken before the task is posted, so the measured time cannot come out shorter than the delay
    // because of slow posting.
    auto start = std::chrono::steady_clock::now();
    std::atomic<int64_t> first_ms{-1};
    poller->doDelayTask(50, [&]() -> uint64_t {
        if (runs == 0) {
            first_ms =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        }
        EXPECT_TRUE(poller->isCurrentThread());
        // The return value is the next delay in milliseconds, and 0 ends the task. Runs 1 and 2
        // return 10, run 3 returns 0.
        return ++runs < 3 ? 10 : 0;
    });
    ASSERT_TRUE(waitFor([&] { return runs == 3; }));
    // duration_cast cuts off fractions, so 49.9 ms would read as 49; the bound leaves room for
    // that.
    EXPECT_GE(first_ms.load(), 49);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(runs.load(), 3);
}

TEST(EventPoller, DelayTasksRunInDueOrder) {
    auto poller = EventPoller::create();
    std::mutex mtx;
    std::vector<int> order;
    // Posted out of order on purpose of the check: the result must follow due time, not posting
    // time. The closest neighbours, such as 35 and 50, are 15 ms apart, which leaves room for the
    // time the posts take.
    for (int delay : {80, 20, 50, 0, 35}) {
        poller->doDelayTask(delay, [&, delay]() -> uint64_t {
            std::lock_guard<std::mutex> lck(mtx);
            order.push_back(delay);
            return 0;
        });
    }
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard<std::mutex> lck(mtx);
        return order.size() == 5;
    }));
    EXPECT_EQ(order, (std::vector<int>{0, 20, 35, 50, 80}));
}

TEST(EventPoller, CancelledDelayTaskNeverRuns) {
    auto poller = EventPoller::create();
    std::atomic<int> runs{0};
    // Cancelled from another thread right away, many times over, racing the poller that
    // is still adding them to its schedule.
    std::vector<DelayTask::Ptr> tasks;
    for (int i = 0; i < 200; ++i) {
        // The delays run from 50 to 54 ms, 40 tasks for each value, so many fall due together.
        // They are long enough for the cancel on the next line to come first.
        tasks.push_back(poller->doDelayTask(50 + i % 5, [&]() -> uint64_t {
            ++runs;
            return 0;
        }));
        tasks.back()->cancel();
    }
    // Cancelled on the poller's own thread shortly before it is due.
    auto late = poller->doDelayTask(300, [&]() -> uint64_t {
        ++runs;
        return 0;
    });
    poller->doDelayTask(30, [&]() -> uint64_t {
        late->cancel();
        return 0;
    });
    // A repeating task that cancels itself stops at once.
    std::atomic<int> self_runs{0};
    DelayTask::Ptr self_cancel;
    std::mutex mtx;
    {
        // The task may start while doDelayTask's result is still being assigned. It takes the same
        // lock before it reads self_cancel, so it cannot see a half-written pointer.
        std::lock_guard<std::mutex> lck(mtx);
        self_cancel = poller->doDelayTask(5, [&]() -> uint64_t {
            ++self_runs;
            std::lock_guard<std::mutex> lck(mtx);
            self_cancel->cancel();
            // Asks for another run in 5 ms, but the cancel above outweighs the return value, so
            // self_runs stays at 1.
            return 5;
        });
    }
    // Goes past the latest due time, 300 ms, so a task that had survived its cancel would have
    // been counted.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    poller->sync([] {});
    EXPECT_EQ(runs.load(), 0);
    EXPECT_EQ(self_runs.load(), 1);
    for (auto &task : tasks) {
        EXPECT_TRUE(task->cancelled());
    }
}

TEST(EventPoller, CancelReleasesWhatTheTaskHolds) {
    auto poller = EventPoller::create();
    auto held = std::make_shared<int>(7);
    std::weak_ptr<int> watch = held;
    // After held.reset() the lambda's copy is the last owner, so watch expires when the callable
    // is destroyed. The test still holds task, so the release must come from cancel() and not from
    // the handle going away.
    auto task = poller->doDelayTask(10000, [held]() -> uint64_t { return 0; });
    held.reset();
    EXPECT_FALSE(watch.expired());
    task->cancel();
    EXPECT_TRUE(waitFor([&] { return watch.expired(); }));
}

TEST(EventPoller, TaskWhoseOwnerIsGoneDoesNothing) {
    // The pattern of every session and timer: capture a weak reference, act only while
    // the owner lives.
    struct Owner {
        std::atomic<int> *hits;
        void touch() { ++*hits; }
    };
    auto poller = EventPoller::create();
    std::atomic<int> hits{0};
    auto owner = std::make_shared<Owner>(Owner{&hits});
    std::weak_ptr<Owner> weak = owner;
    std::atomic<int> fired{0};
    auto body = [weak, &fired]() -> uint64_t {
        // Counted before the owner is looked up, so a run that finds it gone still shows: two runs
        // with the owner and one without give hits 2 and fired 3.
        ++fired;
        // The strong reference lasts for this block, so the owner cannot be destroyed during
        // touch().
        if (auto self = weak.lock()) {
            self->touch();
            return 20;
        }
        return 0;
    };
    poller->doDelayTask(20, body);
    ASSERT_TRUE(waitFor([&] { return hits >= 2; }));
    owner.reset();
    ASSERT_TRUE(waitFor([&] { return fired > hits; }));
    auto hits_after = hits.load();
    auto fired_after = fired.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(hits.load(), hits_after);
    // It gave up by returning 0: no further runs either.
    EXPECT_EQ(fired.load(), fired_after);

    // Posted tasks follow the same rule.
    auto owner2 = std::make_shared<Owner>(Owner{&hits});
    std::weak_ptr<Owner> weak2 = owner2;
    Gate gate;
    poller->async([&]() { gate.wait(); });
    gate.waitEntered();
    poller->async([weak2]() {
        if (auto self = weak2.lock()) {
            self->touch();
        }
    });
    // Must come before release(): with the gate open, the task could still find its owner alive
    // and raise hits.
    owner2.reset();
    gate.release();
    poller->sync([] {});
    EXPECT_EQ(hits.load(), hits_after);
}

TEST(EventPoller, ThrowingDelayTaskIsNotRepeated) {
    auto poller = EventPoller::create();
    std::atomic<int> runs{0};
    poller->doDelayTask(5, [&]() -> uint64_t {
        ++runs;
        // A throw leaves no return value and so no next delay; the task ends after this run.
        throw std::runtime_error("bad");
    });
    ASSERT_TRUE(waitFor([&] { return runs == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(runs.load(), 1);
}

TEST(EventPoller, LoadFollowsBusyTime) {
    auto poller = EventPoller::create();
    EXPECT_LE(poller->load(), 100);
    std::atomic<bool> stop{false};
    // Spins to keep the thread busy. stop is atomic because the test thread writes it while this
    // loop reads it.
    poller->async([&]() {
        while (!stop) {
        }
    });
    // Busy for a good part of a second, so that the stretch dominates the window.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    // The spinning task has not finished yet, so load() must take a running task into account. A
    // failed EXPECT carries on, so stop is still set below.
    EXPECT_TRUE(waitFor([&] { return poller->load() >= 50; }, 10000)) << poller->load();
    // Has to precede the sync, which would otherwise wait behind the endless loop.
    stop = true;
    poller->sync([] {});
    // The busy stretch leaves the window again.
    EXPECT_TRUE(waitFor([&] { return poller->load() <= 10; }, 15000)) << poller->load();
}

TEST(EventPoller, SyncAndShutdown) {
    auto poller = EventPoller::create();
    int value = 0;
    poller->sync([&]() { value = 1; });
    EXPECT_EQ(value, 1);
    poller->sync_first([&]() { value = 2; });
    EXPECT_EQ(value, 2);

    // Queued tasks are dropped, and what they hold is released.
    Gate gate;
    poller->async([&]() { gate.wait(); });
    gate.waitEntered();
    auto held = std::make_shared<int>(1);
    std::weak_ptr<int> watch = held;
    poller->async([held]() {});
    held.reset();
    // shutdown() meets a poller that is blocked in a task, so another thread has to open the gate.
    // The 20 ms let shutdown() begin first; if the gate opened earlier, the queued task might run
    // instead of being dropped.
    std::thread releaser([&]() {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        gate.release();
    });
    poller->shutdown();
    releaser.join();
    EXPECT_FALSE(poller->isRunning());
    EXPECT_TRUE(watch.expired());
    // Nothing runs any more, and sync does not hang.
    bool ran = false;
    poller->sync([&]() { ran = true; });
    EXPECT_FALSE(ran);
    // A second shutdown of a stopped poller must be accepted.
    poller->shutdown();
}

TEST(EventPoller, ReleasedFromItsOwnThread) {
    std::atomic<bool> done{false};
    {
        auto poller = EventPoller::create();
        // The shared pointer is moved into the lambda below, so the call goes through a raw
        // pointer.
        auto raw = poller.get();
        raw->async(
            [p = std::move(poller), &done]() mutable {
                p.reset(); // the last reference, dropped inside the poller's own task
                // Reached only if the reset returned, which it could not do if the poller waited
                // there for its own thread to end.
                done = true;
            },
            false);
    }
    EXPECT_TRUE(waitFor([&] { return done.load(); }));
    // Give the detached thread time to finish; ASan/TSan report any misuse.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

// EventPollerPool and WorkThreadPool: sizing before first use, selection of pollers,
// delay and load reports.
#include <gtest/gtest.h>

#include <sched.h>

#include <algorithm>

#include <atomic>
#include <set>
#include <thread>

#include "tests/toolkit/net_test_helpers.h"
#include "tests/support/emulator.h"
#include "toolkit/Poller/EventPollerPool.h"
#include "toolkit/Thread/WorkThreadPool.h"
#include "toolkit/Util/util.h"

using namespace toolkit;
using nettest::waitFor;

namespace {
// Runs the same checks on either pool. name_prefix is what the names of the pool's threads must
// begin with.
template <typename Pool> void checkPoolShape(Pool &pool, const std::string &name_prefix) {
    ASSERT_GE(pool.getExecutorSize(), 1u);
    size_t visited = 0;
    std::set<EventPoller *> distinct;
    pool.for_each([&](const EventPoller::Ptr &poller) {
        ++visited;
        distinct.insert(poller.get());
        // rfind with position 0 can match at the very start only, so this is a test for a prefix.
        EXPECT_EQ(poller->getThreadName().rfind(name_prefix, 0), 0u) << poller->getThreadName();
    });
    EXPECT_EQ(visited, pool.getExecutorSize());
    // visited counts calls and distinct counts different pollers; equal numbers mean that no
    // poller was visited twice.
    EXPECT_EQ(distinct.size(), visited);
    EXPECT_EQ(distinct.count(pool.getFirstPoller().get()), 1u);

    // Idle pollers are handed out in turn.
    std::set<EventPoller *> handed;
    for (size_t i = 0; i < pool.getExecutorSize() * 4; ++i) {
        handed.insert(pool.getPoller(false).get());
    }
    // Which poller is handed out also depends on load, so not all have to turn up in four rounds.
    // Two different ones are enough, or one in a pool of one: min(2, 1) is 1.
    EXPECT_GE(handed.size(), std::min<size_t>(2, pool.getExecutorSize()));

    // On one of the pool's threads, prefer_current_thread keeps the work there.
    auto some = pool.getPoller(false);
    EventPoller::Ptr chosen;
    // Asked from inside a task of some, so the current thread is a pool thread and the answer must
    // be some itself.
    some->sync([&]() { chosen = pool.getPoller(true); });
    EXPECT_EQ(chosen, some);

    // One delay per poller, reported once.
    std::atomic<int> calls{0};
    std::vector<int> delays;
    std::mutex mtx;
    // The report may arrive on another thread after this call has returned, so the result is
    // guarded by mtx and awaited through calls.
    pool.getExecutorDelay([&](const std::vector<int> &d) {
        std::lock_guard<std::mutex> lck(mtx);
        delays = d;
        // Raised after delays is filled, so a count of 1 means the values are there.
        ++calls;
    });
    ASSERT_TRUE(waitFor([&] { return calls.load() == 1; }));
    // Leaves time for a wrong second report to show up.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(calls.load(), 1);
    std::lock_guard<std::mutex> lck(mtx);
    EXPECT_EQ(delays.size(), pool.getExecutorSize());
    for (auto d : delays) {
        EXPECT_GE(d, 0);
    }
    auto loads = pool.getExecutorLoad();
    EXPECT_EQ(loads.size(), pool.getExecutorSize());
    for (auto l : loads) {
        EXPECT_GE(l, 0);
        EXPECT_LE(l, 100);
    }
}
} // namespace

TEST(EventPollerPool, ShapeAndSelection) {
    checkPoolShape(EventPollerPool::Instance(), "event poller");
}

TEST(WorkThreadPool, ShapeAndSelection) {
    checkPoolShape(WorkThreadPool::Instance(), "work poller");
    std::atomic<bool> on_work_thread{false};
    // The free function getThreadName reads the name of the thread it runs on, so it has to be
    // called inside the task.
    WorkThreadPool::Instance().getExecutor()->sync(
        [&]() { on_work_thread = getThreadName().rfind("work poller", 0) == 0; });
    EXPECT_TRUE(on_work_thread);
}

TEST(EventPollerPool, BusyPollerIsAvoided) {
    auto &pool = EventPollerPool::Instance();
    if (pool.getExecutorSize() < 2) {
        // With a single poller there is no other one to choose.
        GTEST_SKIP() << "needs two pollers";
    }
    auto busy = pool.getFirstPoller();
    std::atomic<bool> stop{false};
    busy->async([&]() {
        while (!stop) {
        }
    });
    ASSERT_TRUE(waitFor([&] { return busy->load() >= 50; }));
    // Many picks, because idle pollers take turns and a single pick could miss the busy one by
    // chance.
    for (int i = 0; i < 50; ++i) {
        EXPECT_NE(pool.getPoller(false), busy);
    }
    stop = true;
    // Waits until the spinning task has left its loop. The task refers to stop, a local of this
    // test, and the pool lives on for other tests.
    busy->sync([] {});
}

TEST(EventPollerPool, SizeAndAffinityApplyBeforeFirstUse) {
    // In a fresh process: the pool is created with the size set before first use, and
    // later settings are ignored.
    GTEST_FLAG_SET(death_test_style, testsupport::deathTestStyle());
    EXPECT_EXIT(
        {
            EventPollerPool::setPoolSize(3);
            EventPollerPool::enableCpuAffinity(true);
            WorkThreadPool::setPoolSize(2);
            bool ok =
                EventPollerPool::Instance().getExecutorSize() == 3 && WorkThreadPool::Instance().getExecutorSize() == 2;
            EventPollerPool::setPoolSize(7);
            ok = ok && EventPollerPool::Instance().getExecutorSize() == 3;
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    // Needs a child process of its own, as the pool cannot be resized once it exists. With 4
    // usable CPUs the expected size is 4, with 16 it is 8, and a count of 0 is raised to 1.
    EXPECT_EXIT(
        {
            // Size 0: one per CPU the process may use, at most 8.
            EventPollerPool::setPoolSize(0);
            cpu_set_t cpus;
            sched_getaffinity(0, sizeof(cpus), &cpus);
            const size_t want = std::min<size_t>(std::max(1, CPU_COUNT(&cpus)), 8);
            std::exit(EventPollerPool::Instance().getExecutorSize() == want ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

/*
 * Starts real executor threads through a subclass that records hook calls, then checks what was
 * recorded from the test thread. Most checks follow one path: work is posted or a timer is
 * started, the loop runs it on its own thread, and the test polls with a deadline until the effect
 * shows. Quit and Join then come before the final comparisons, because Join is what makes the
 * unlocked results readable. Other parts cover restarting, the blocked-loop monitor and, on some
 * platforms, the order of the virtual table.
 */
#include "qx/osal/qx_executor.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <asio/post.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using qx::osal::qx_executor;
using namespace std::chrono_literals;

namespace {

// Waits with a generous deadline; never asserts on speed.
template <typename Pred> bool waitFor(Pred pred, std::chrono::milliseconds limit = 10s) {
    // A steady clock keeps the deadline right when the system time is changed. The predicate is
    // tried before the deadline is looked at, so even a zero limit gives it one chance.
    auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        // The pause leaves the executor thread room to take the mutex that many predicates lock.
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

std::string currentThreadName() {
    // Linux limits a thread name to 15 characters plus the terminator, so 32 bytes suffice. The
    // zero fill turns a failed call into an empty name.
    char buf[32] = {0};
    pthread_getname_np(pthread_self(), buf, sizeof(buf));
    return buf;
}

// Executor whose hooks write down what happened. The mutex guards events and timerCalls, which
// both threads touch during a run; the flags and counters are atomic instead.
class Recorder : public qx_executor {
public:
    explicit Recorder(const std::string &name = "qx_test", bool watchdog = false) : qx_executor(name, watchdog) {}
    // The thread must end here, while the mutex and vectors still exist and virtual calls still
    // reach these overrides. It also covers a test that leaves early through a failed ASSERT.
    ~Recorder() override {
        Quit();
        Join();
    }

    bool OnThreadInit() override {
        // Recorded before the possible throw, so a failing init still leaves its event ahead of
        // the exception's.
        add("init:" + currentThreadName());
        initThread = std::this_thread::get_id();
        if (throwInInit) {
            throw std::runtime_error("init failed");
        }
        return initResult;
    }
    void OnThreadExit() override {
        add("exit");
        exitThread = std::this_thread::get_id();
    }
    void OnTimer(const void *handle, void *owner) override {
        std::lock_guard<std::mutex> lk(mtx);
        timerCalls.push_back({handle, owner, std::this_thread::get_id()});
    }
    void OnException(const std::exception &e) override { add(std::string("exception:") + e.what()); }
    void OnSignal(int sig) override { add("signal:" + std::to_string(sig)); }
    void OnDeadLocked(int seconds) override {
        // Stored before the counter goes up: a test that has seen deadlocks reach 1 then reads the
        // seconds of a report, not the initial 0.
        deadlockSeconds = seconds;
        ++deadlocks;
    }

    void add(const std::string &ev) {
        std::lock_guard<std::mutex> lk(mtx);
        events.push_back(ev);
    }
    // Returns a copy, so callers can compare it without holding the lock while hooks go on adding.
    std::vector<std::string> snapshot() {
        std::lock_guard<std::mutex> lk(mtx);
        return events;
    }
    size_t timerCount(const void *handle) {
        std::lock_guard<std::mutex> lk(mtx);
        size_t n = 0;
        for (auto &c : timerCalls) {
            n += c.handle == handle;
        }
        return n;
    }
    // Also usable before Run: the io_context keeps the handler queued until a thread runs it.
    void post(std::function<void()> f) { asio::post(GetIoContext(), std::move(f)); }

    struct TimerCall {
        const void *handle;
        void *owner;
        std::thread::id thread;
    };
    std::mutex mtx;
    std::vector<std::string> events;
    std::vector<TimerCall> timerCalls;
    std::atomic<bool> initResult{true};
    std::atomic<bool> throwInInit{false};
    // Plain values without a lock, so read them only after Join.
    std::thread::id initThread, exitThread;
    std::atomic<int> deadlocks{0};
    std::atomic<int> deadlockSeconds{0};
};

} // namespace

TEST(Executor, HooksRunAroundTheLoopOnTheNamedThread) {
    Recorder ex("qx_zlmk");
    std::thread::id handlerThread;
    // Queued before the thread exists, yet it has to show up after the init event.
    ex.post([&]() {
        ex.add("posted before run");
        handlerThread = std::this_thread::get_id();
    });
    ASSERT_TRUE(ex.Run());
    ex.post([&]() { ex.add("a"); });
    ex.post([&]() { ex.add("b"); });
    // Four events are init and the three handlers. Waiting for them before Quit keeps the result
    // independent of what Quit does with handlers still queued.
    ASSERT_TRUE(waitFor([&]() { return ex.snapshot().size() >= 4; }));
    ex.Quit();
    ex.Join();
    auto ev = ex.snapshot();
    std::vector<std::string> expected = {"init:qx_zlmk", "posted before run", "a", "b", "exit"};
    EXPECT_EQ(ev, expected);
    EXPECT_EQ(ex.initThread, handlerThread);
    EXPECT_EQ(ex.exitThread, handlerThread);
    EXPECT_NE(handlerThread, std::this_thread::get_id());
    EXPECT_FALSE(ex.IsRunning());
}

TEST(Executor, RepeatedAndOutOfOrderCallsAreHarmless) {
    Recorder ex;
    ex.Join(); // before Run
    ex.Quit(); // before Run
    ASSERT_TRUE(ex.Run());
    EXPECT_FALSE(ex.Run()); // already running
    ex.Quit();
    ex.Quit();
    ex.Join();
    ex.Join();
    auto ev = ex.snapshot();
    // One init and one exit: the refused second Run started no further thread, and the doubled
    // Quit and Join added nothing.
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev.back(), "exit");
}

TEST(Executor, RunsAgainAfterQuitAndJoin) {
    Recorder ex;
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(ex.Run());
        std::atomic<bool> ran{false};
        ex.post([&]() { ran = true; });
        // The handler writes to a local of this round, so it must have run before the round ends.
        ASSERT_TRUE(waitFor([&]() { return ran.load(); }));
        ex.Quit();
        ex.Join();
    }
    auto ev = ex.snapshot();
    ASSERT_EQ(ev.size(), 6u);
    for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(ev[2 * round], "init:qx_test");
        EXPECT_EQ(ev[2 * round + 1], "exit");
    }
    // Run after Quit without Join finishes the old run first.
    ASSERT_TRUE(ex.Run());
    ex.Quit();
    ASSERT_TRUE(ex.Run());
    ex.Quit();
    ex.Join();
    // The two runs above add an init and an exit apiece: 6 + 4 = 10.
    EXPECT_EQ(ex.snapshot().size(), 10u);
}

TEST(Executor, HandlersRunOneAtATimeInPostingOrder) {
    Recorder ex;
    ASSERT_TRUE(ex.Run());
    constexpr int kThreads = 4, kPerThread = 2000;
    // No lock is needed as long as handlers run one at a time, which is what the test checks. The
    // outer vector has its full size from the start, so the inner ones stay in place.
    std::vector<std::vector<int>> seen(kThreads);
    std::atomic<int> inside{0}, overlap{0}, done{0};
    std::vector<std::thread> producers;
    for (int t = 0; t < kThreads; ++t) {
        producers.emplace_back([&, t]() {
            for (int i = 0; i < kPerThread; ++i) {
                ex.post([&, t, i]() {
                    // fetch_add returns the value before the addition; anything but 0 means
                    // another handler was still inside.
                    if (inside.fetch_add(1) != 0) {
                        ++overlap;
                    }
                    seen[t].push_back(i);
                    inside.fetch_sub(1);
                    // Counted last, so a total of 8000 (4 * 2000) means the pushes are finished
                    // too.
                    ++done;
                });
            }
        });
    }
    for (auto &p : producers) {
        p.join();
    }
    ASSERT_TRUE(waitFor([&]() { return done.load() == kThreads * kPerThread; }));
    ex.Quit();
    ex.Join();
    EXPECT_EQ(overlap.load(), 0);
    for (int t = 0; t < kThreads; ++t) {
        ASSERT_EQ(seen[t].size(), (size_t)kPerThread);
        for (int i = 0; i < kPerThread; ++i) {
            // Order is checked within one producer only; how the producers mix is left open.
            ASSERT_EQ(seen[t][i], i) << "producer " << t;
        }
    }
}

TEST(Executor, ExceptionsGoToOnExceptionAndTheLoopGoesOn) {
    Recorder ex;
    ex.throwInInit = true;
    ASSERT_TRUE(ex.Run());
    ex.post([]() { throw std::runtime_error("handler failed"); });
    std::atomic<bool> after{false};
    // Posted behind the throwing handler, so its running shows that the loop survived the
    // exception.
    ex.post([&]() { after = true; });
    ASSERT_TRUE(waitFor([&]() { return after.load(); }));
    ex.Quit();
    ex.Join();
    auto ev = ex.snapshot();
    std::vector<std::string> expected = {"init:qx_test", "exception:init failed", "exception:handler failed", "exit"};
    EXPECT_EQ(ev, expected);
}

TEST(Executor, FalseFromOnThreadInitStillRunsTheLoop) {
    Recorder ex;
    ex.initResult = false;
    ASSERT_TRUE(ex.Run());
    std::atomic<bool> ran{false};
    ex.post([&]() { ran = true; });
    ASSERT_TRUE(waitFor([&]() { return ran.load(); }));
    ex.Quit();
    ex.Join();
    EXPECT_EQ(ex.snapshot().back(), "exit");
}

TEST(Executor, RepeatingTimerCallsOnTimerOnTheExecutorThread) {
    Recorder ex;
    ASSERT_TRUE(ex.Run());
    int owner = 0;
    void *handle = nullptr;
    std::thread::id loopThread;
    // Started on the executor's thread, as the bridge does in OnThreadInit.
    std::atomic<bool> started{false};
    ex.post([&]() {
        handle = ex.StartTimer(&owner, 5, true);
        loopThread = std::this_thread::get_id();
        // Set last: the test thread reads the plain handle and loopThread only after it has seen
        // this atomic flag.
        started = true;
    });
    ASSERT_TRUE(waitFor([&]() { return started.load(); }));
    ASSERT_NE(handle, nullptr);
    ASSERT_TRUE(waitFor([&]() { return ex.timerCount(handle) >= 3; }));
    {
        // The timer is still firing and may grow the vector during the walk.
        std::lock_guard<std::mutex> lk(ex.mtx);
        for (auto &c : ex.timerCalls) {
            EXPECT_EQ(c.handle, handle);
            EXPECT_EQ(c.owner, &owner);
            EXPECT_EQ(c.thread, loopThread);
        }
    }
    // Stopped from another thread: no call starts after StopTimer returns.
    ex.StopTimer(handle);
    std::atomic<bool> flushed{false};
    // A timer call may have been under way when StopTimer was called. Handlers run one at a time,
    // so once this one has run that call is over and the count can be taken as final.
    ex.post([&]() { flushed = true; });
    ASSERT_TRUE(waitFor([&]() { return flushed.load(); }));
    size_t count = ex.timerCount(handle);
    // Ten periods of the 5 ms timer, enough for a surviving one to show.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(ex.timerCount(handle), count);
    ex.StopTimer(handle); // again: harmless
    ex.Quit();
    ex.Join();
}

TEST(Executor, OneShotTimersAndBadHandles) {
    Recorder ex;
    // Started before Run from a foreign thread: armed when the loop starts.
    void *once = ex.StartTimer(nullptr, 1, false);
    ASSERT_NE(once, nullptr);
    // A zero interval is refused with a null handle.
    EXPECT_EQ(ex.StartTimer(nullptr, 0, true), nullptr);
    ex.StopTimer(nullptr);
    // This value was never handed out, so it has to be treated as an unknown handle and ignored.
    ex.StopTimer(reinterpret_cast<void *>(0xdeadbeef));
    ASSERT_TRUE(ex.Run());
    ASSERT_TRUE(waitFor([&]() { return ex.timerCount(once) == 1; }));
    // A stopped timer never fires, and handles are not reused.
    void *stopped = ex.StartTimer(nullptr, 30, false);
    ex.StopTimer(stopped);
    void *later = ex.StartTimer(nullptr, 60, false);
    EXPECT_NE(later, stopped);
    EXPECT_NE(later, once);
    // The 60 ms timer serves as the clock here: when it fires, the 30 ms of the stopped one have
    // passed as well.
    ASSERT_TRUE(waitFor([&]() { return ex.timerCount(later) == 1; }));
    EXPECT_EQ(ex.timerCount(stopped), 0u);
    EXPECT_EQ(ex.timerCount(once), 1u);
    ex.StopTimer(once); // already expired: harmless
    ex.Quit();
    ex.Join();
}

TEST(Executor, TimerStoppedInsideOnTimerAndTimersEndWithTheThread) {
    class SelfStopping : public Recorder {
    public:
        void OnTimer(const void *handle, void *owner) override {
            Recorder::OnTimer(handle, owner);
            // The counter is shared by the timers of this executor. The first timer stops itself
            // at 2; calls of the second one count from 3 on, so it is not stopped here.
            if (++fired == 2) {
                StopTimer(handle);
            }
        }
        std::atomic<int> fired{0};
    };
    SelfStopping ex;
    ASSERT_TRUE(ex.Run());
    void *h = ex.StartTimer(nullptr, 2, true);
    // Testing for exactly 2 works because the only timer running so far stops itself at that
    // value. The survivor must therefore start after this wait.
    ASSERT_TRUE(waitFor([&]() { return ex.fired.load() == 2; }));
    void *survivor = ex.StartTimer(nullptr, 2, true);
    ASSERT_TRUE(waitFor([&]() { return ex.timerCount(survivor) >= 1; }));
    ex.Quit();
    ex.Join();
    EXPECT_EQ(ex.timerCount(h), 2u);
    // After a restart the timer of the previous run is gone.
    size_t before = ex.timerCount(survivor);
    ASSERT_TRUE(ex.Run());
    // About fifteen periods of the 2 ms timer, so one carried over into the new run would raise
    // the count.
    std::this_thread::sleep_for(30ms);
    ex.Quit();
    ex.Join();
    EXPECT_EQ(ex.timerCount(survivor), before);
}

TEST(Executor, SignalIsDeliveredOnTheExecutorThread) {
    Recorder ex;
    ASSERT_TRUE(ex.Run());
    ex.Signal(15);
    // Init is the first event and the signal the second, hence index 1 below.
    ASSERT_TRUE(waitFor([&]() { return ex.snapshot().size() >= 2; }));
    ex.Quit();
    ex.Join();
    EXPECT_EQ(ex.snapshot()[1], "signal:15");
}

TEST(Executor, WatchdogReportsABlockedLoop) {
    // Set before the executor is built and started, so that the limit of one second applies to
    // this run.
    setenv("QX_OSAL_DEADLOCK_SECONDS", "1", 1);
    Recorder ex("qx_watched", true);
    ASSERT_TRUE(ex.Run());
    // Holds the loop well past the one-second limit, so that the report can come while the handler
    // still sleeps.
    ex.post([]() { std::this_thread::sleep_for(2500ms); });
    ASSERT_TRUE(waitFor([&]() { return ex.deadlocks.load() >= 1; }));
    EXPECT_GE(ex.deadlockSeconds.load(), 1);
    ex.Quit();
    ex.Join();
    unsetenv("QX_OSAL_DEADLOCK_SECONDS");
    // Without the flag there is no monitor.
    Recorder quiet;
    ASSERT_TRUE(quiet.Run());
    quiet.post([]() { std::this_thread::sleep_for(1200ms); });
    std::this_thread::sleep_for(1500ms);
    quiet.Quit();
    quiet.Join();
    EXPECT_EQ(quiet.deadlocks.load(), 0);
}

#if defined(__GXX_ABI_VERSION) && (defined(__x86_64__) || defined(__aarch64__) || defined(__arm__) || defined(__i386__))
// Itanium C++ ABI: a pointer to a virtual member holds 1 + its byte offset in the table.
template <typename M> size_t slotOf(M member) {
    // The pair is a pointer-sized function word and an adjustment. Another size would make the
    // copy below read the wrong bytes.
    static_assert(sizeof(M) == 2 * sizeof(void *), "Itanium member pointer");
    uintptr_t raw[2];
    memcpy(raw, &member, sizeof(raw));
#if defined(__arm__) || defined(__aarch64__)
    // ARM keeps the virtual flag in the adjustment word instead.
    return raw[0] / sizeof(void *);
#else
    // With 8-byte pointers slot 2 is stored as 17, and (17 - 1) / 8 gives 2.
    return (raw[0] - 1) / sizeof(void *);
#endif
}

// Adding, removing or reordering virtual functions in qx_executor shifts these numbers, which
// breaks binaries that call through the old table layout.
TEST(Executor, VirtualSlotOrderMatchesThePlatformTable) {
    // Slots 0 and 1 are the two destructors.
    EXPECT_EQ(slotOf(&qx_executor::OnSignal), 2u);
    EXPECT_EQ(slotOf(&qx_executor::OnThreadInit), 3u);
    EXPECT_EQ(slotOf(&qx_executor::OnThreadExit), 4u);
    EXPECT_EQ(slotOf(&qx_executor::OnException), 5u);
    EXPECT_EQ(slotOf(&qx_executor::OnTimer), 6u);
    EXPECT_EQ(slotOf(&qx_executor::OnDeadLocked), 7u);
}
#endif

TEST(Executor, SharedFromThisWorksForSharedInstances) {
    auto ex = std::make_shared<Recorder>();
    // Needs an object already owned by a shared_ptr, hence make_shared above instead of the stack
    // object used elsewhere.
    std::shared_ptr<qx_executor> self = ex->shared_from_this();
    EXPECT_EQ(self.get(), ex.get());
    ASSERT_TRUE(ex->Run());
    ex->Quit();
    ex->Join();
}

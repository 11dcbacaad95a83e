/*
 * Checks buffer ownership in qx_frame and the behaviour of qx_cv_queue with one and with many
 * threads. Reference counts and weak pointers show when a buffer or queued element is released.
 * The threaded test sends distinct numbers through the queue and collects them per consumer, so a
 * loss shows after the threads are joined. The last test covers waiting, where push and enqueue
 * differ in whether they notify.
 */
#include "qx/asio/qx_cv_queue.h"
#include "qx/asio/qx_frame.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <thread>
#include <type_traits>
#include <vector>

#if defined(__SANITIZE_THREAD__)
// GCC announces ThreadSanitizer with a macro, Clang through __has_feature. The Clang test is
// nested because a compiler without __has_feature could not parse it in the same condition.
#define QX_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QX_TSAN 1
#endif
#endif
#ifdef QX_TSAN
// This binary does not link the toolkit, which carries the same hook for everyone else:
// moodycamel's block recycling synchronises through fences ThreadSanitizer cannot see.
extern "C" const char *__tsan_default_suppressions() {
    // The sanitizer runtime finds this function by its unmangled name and reads one suppression
    // per line.
    return "race:moodycamel::ConcurrentQueue\n";
}
#endif

using qx::asio::qx_cv_queue;
using qx::asio::qx_frame;
using namespace std::chrono_literals;

TEST(Frame, ResizeReplacesTheBufferAndSetsBothSizes) {
    static_assert(std::has_virtual_destructor<qx_frame>::value, "polymorphic through its destructor");
    qx_frame f;
    EXPECT_EQ(f.data, nullptr);
    EXPECT_EQ(f.capacity, 0u);
    EXPECT_EQ(f.length, 0u);
    f.Resize(16);
    ASSERT_NE(f.data, nullptr);
    EXPECT_EQ(f.capacity, 16u);
    EXPECT_EQ(f.length, 16u);
    for (int i = 0; i < 16; ++i) {
        // A known pattern, compared again through the old pointer after the resize.
        f.data.get()[i] = (unsigned char)i;
    }
    // A holder of the old buffer keeps it intact after a resize.
    std::shared_ptr<unsigned char> old = f.data;
    f.Resize(1 << 20);
    EXPECT_NE(f.data, old);
    EXPECT_EQ(f.length, 1u << 20);
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(old.get()[i], i);
    }
    f.Resize(0);
    EXPECT_EQ(f.capacity, 0u);
    EXPECT_EQ(f.length, 0u);
    EXPECT_EQ(f.data, nullptr);
    // The frame gave up its share at the second Resize, so only the local pointer is left.
    EXPECT_EQ(old.use_count(), 1);
}

TEST(Frame, SharedFrameOutlivesItsFirstHolder) {
    auto frame = std::make_shared<qx_frame>();
    frame->Resize(8);
    // Watches the buffer without keeping it alive, so it expires exactly when the last frame
    // holder goes.
    std::weak_ptr<unsigned char> buf = frame->data;
    std::shared_ptr<qx_frame> copy = frame;
    frame.reset();
    EXPECT_FALSE(buf.expired());
    copy.reset();
    EXPECT_TRUE(buf.expired());
}

TEST(CvQueue, EnqueueSizeAndTryDequeueInOrder) {
    qx_cv_queue<std::shared_ptr<int>> q;
    int out = 0;
    std::shared_ptr<int> item;
    EXPECT_EQ(q.size_approx(), 0u);
    EXPECT_FALSE(q.try_dequeue(item));
    auto a = std::make_shared<int>(1);
    ASSERT_TRUE(q.enqueue(a));
    ASSERT_TRUE(q.queue.enqueue(std::make_shared<int>(2))); // the inner queue directly
    ASSERT_TRUE(q.enqueue(std::make_shared<int>(3)));
    EXPECT_EQ(q.size_approx(), 3u);
    EXPECT_EQ(a.use_count(), 2); // the queue holds its own reference
    for (int want = 1; want <= 3; ++want) {
        ASSERT_TRUE(q.try_dequeue(item));
        out = *item;
        EXPECT_EQ(out, want);
    }
    item.reset();
    // The queue's reference moved into item at the first dequeue and was dropped when item took
    // the next value.
    EXPECT_EQ(a.use_count(), 1);
    EXPECT_EQ(q.size_approx(), 0u);
}

TEST(CvQueue, QueuedElementsAreReleasedWithTheQueue) {
    auto a = std::make_shared<int>(7);
    {
        qx_cv_queue<std::shared_ptr<int>> q;
        q.enqueue(a);
        q.enqueue(a);
        // The local pointer plus two queued copies. Both copies must go when the queue is
        // destroyed at the end of the block.
        EXPECT_EQ(a.use_count(), 3);
    }
    EXPECT_EQ(a.use_count(), 1);
}

TEST(CvQueue, ManyProducersManyConsumersLoseNothing) {
    qx_cv_queue<int> q;
    constexpr int kProducers = 4, kPer = 20000, kConsumers = 3;
    std::atomic<int> taken{0};
    // One vector per consumer, so the results need no lock; they are merged after the joins.
    std::vector<std::vector<int>> got(kConsumers);
    std::vector<std::thread> threads;
    for (int c = 0; c < kConsumers; ++c) {
        threads.emplace_back([&, c]() {
            int v;
            while (taken.load() < kProducers * kPer) {
                // The size is only an estimate, and another consumer may take the element in
                // between, so the result of try_dequeue decides.
                if (q.size_approx() != 0 && q.try_dequeue(v)) {
                    got[c].push_back(v);
                    ++taken;
                } else {
                    std::this_thread::yield();
                }
            }
        });
    }
    for (int p = 0; p < kProducers; ++p) {
        threads.emplace_back([&, p]() {
            for (int i = 0; i < kPer; ++i) {
                // Gives the producers separate ranges: producer 2 sends 40000 to 59999.
                ASSERT_TRUE(q.enqueue(p * kPer + i));
            }
        });
    }
    for (auto &t : threads) {
        t.join();
    }
    std::set<int> all;
    for (auto &g : got) {
        all.insert(g.begin(), g.end());
    }
    // The set drops duplicates. With 80000 distinct values, the lowest 0 and the highest 79999, it
    // holds the full range without a gap.
    EXPECT_EQ(all.size(), (size_t)(kProducers * kPer));
    EXPECT_EQ(*all.begin(), 0);
    EXPECT_EQ(*all.rbegin(), kProducers * kPer - 1);
}

TEST(CvQueue, WaitingSupportWakesOnPushAndTimesOut) {
    qx_cv_queue<int> q;
    int v = 0;
    EXPECT_FALSE(q.wait_dequeue_for(v, 20ms));
    std::thread producer([&]() {
        std::this_thread::sleep_for(20ms);
        // Sent after a delay, so the consumer is normally waiting already and has to be woken. The
        // ten seconds below are only an upper bound.
        q.push(42);
    });
    EXPECT_TRUE(q.wait_dequeue_for(v, 10s));
    EXPECT_EQ(v, 42);
    producer.join();
    q.enqueue(5); // without notification: still found by the first check
    EXPECT_TRUE(q.wait_dequeue_for(v, 0ms));
    EXPECT_EQ(v, 5);
}

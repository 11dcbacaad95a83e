#pragma once
// The platform's queue template (header-only): a moodycamel ConcurrentQueue with the
// library's default traits, followed by waiting support. Users that only poll call
// enqueue / size_approx / try_dequeue (on `queue` directly or through the wrappers);
// push() and wait_dequeue_for() add blocking waits on the condition variable.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

#include <concurrentqueue/concurrentqueue.h>

namespace qx {
namespace asio {

template <typename T> class qx_cv_queue {
public:
    qx_cv_queue() = default;
    qx_cv_queue(const qx_cv_queue &) = delete;
    qx_cv_queue &operator=(const qx_cv_queue &) = delete;
    virtual ~qx_cv_queue() = default;

    // False when the queue cannot allocate room; the element is then not queued.
    bool enqueue(const T &item) { return queue.enqueue(item); }
    bool enqueue(T &&item) { return queue.enqueue(std::move(item)); }
    size_t size_approx() const { return queue.size_approx(); }
    bool try_dequeue(T &item) { return queue.try_dequeue(item); }

    // enqueue() that also wakes a waiter blocked in wait_dequeue_for().
    bool push(T item) {
        bool ok = queue.enqueue(std::move(item));
        if (ok) {
            // Taking the lock orders the enqueue before a waiter's re-check.
            std::lock_guard<std::mutex> lk(lock);
            cv.notify_one();
        }
        return ok;
    }

    // Waits up to `timeout` for an element; false if none came.
    template <typename Rep, typename Period>
    bool wait_dequeue_for(T &item, const std::chrono::duration<Rep, Period> &timeout) {
        if (queue.try_dequeue(item)) {
            return true;
        }
        auto deadline = std::chrono::steady_clock::now() + timeout;
        std::unique_lock<std::mutex> lk(lock);
        for (;;) {
            if (queue.try_dequeue(item)) {
                return true;
            }
            if (cv.wait_until(lk, deadline) == std::cv_status::timeout) {
                return queue.try_dequeue(item);
            }
        }
    }

    moodycamel::ConcurrentQueue<T> queue;
    std::mutex lock;
    std::condition_variable cv;
};

} // namespace asio
} // namespace qx

#pragma once
// Event pollers: one thread running one asio io_context. Every socket, session and
// timer belongs to exactly one poller and is touched only on its thread; other
// threads hand work over with async().
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "toolkit/Util/util.h"

namespace asio {
class io_context;
}

namespace toolkit {

// Measures how much of the wall time a thread spends working. The owner thread marks
// busy sections (nesting allowed) and takes a sample now and then; load() may be read
// from any thread and covers roughly the last few seconds.
class ThreadLoadCounter {
public:
    explicit ThreadLoadCounter(uint64_t window_ms = 4000);
    virtual ~ThreadLoadCounter() = default;

    // Percentage of busy time, 0 to 100.
    int load() const;

    // Owner thread only.
    void busyStart();
    void busyEnd();
    void takeSample();

    class BusyScope {
    public:
        explicit BusyScope(ThreadLoadCounter &c) : _c(c) { _c.busyStart(); }
        ~BusyScope() { _c.busyEnd(); }
        BusyScope(const BusyScope &) = delete;
        BusyScope &operator=(const BusyScope &) = delete;

    private:
        ThreadLoadCounter &_c;
    };

private:
    uint64_t busyNow(uint64_t now_us) const;

    uint64_t _window_us;
    int _depth = 0;
    std::atomic<uint64_t> _busy_total_us{0};
    std::atomic<uint64_t> _busy_since_us{0};
    mutable std::mutex _mtx;
    // (time, busy total at that time), oldest first
    std::deque<std::pair<uint64_t, uint64_t>> _samples;
};

class TaskExecutor : public ThreadLoadCounter, public noncopyable {
public:
    using Ptr = std::shared_ptr<TaskExecutor>;
    using Task = std::function<void()>;

    ~TaskExecutor() override = default;

    // Runs the task on the executor's thread: at once when called there and may_sync,
    // otherwise queued behind earlier tasks.
    virtual void async(Task task, bool may_sync = true) = 0;
    // As async(), but ahead of tasks that are still waiting.
    virtual void async_first(Task task, bool may_sync = true) = 0;
    virtual bool isCurrentThread() const = 0;

    // Runs the task on the executor's thread and waits until it has run (or has been
    // dropped because the executor stopped). Never call it from a thread the executor
    // itself may be waiting for.
    void sync(const Task &task);
    void sync_first(const Task &task);
};

// A task scheduled by EventPoller::doDelayTask.
class DelayTask : public noncopyable {
public:
    using Ptr = std::shared_ptr<DelayTask>;
    virtual ~DelayTask() = default;

    // Safe from any thread. Called on the poller's thread (or before the task was ever
    // due), the task never runs again; called from another thread while the task is
    // running, that run completes but no later one starts.
    virtual void cancel() = 0;
    virtual bool cancelled() const = 0;
};

class EventPoller : public TaskExecutor, public std::enable_shared_from_this<EventPoller> {
public:
    using Ptr = std::shared_ptr<EventPoller>;

    // Starts the poller's thread at once. cpu >= 0 pins the thread to that processor.
    static Ptr create(const std::string &name = "event poller", int cpu = -1);
    ~EventPoller() override;

    void async(Task task, bool may_sync = true) override;
    void async_first(Task task, bool may_sync = true) override;
    bool isCurrentThread() const override;

    // Runs task after delay_ms on this poller; the task returns the next delay in ms
    // (0: done). A task that throws is logged and not repeated.
    DelayTask::Ptr doDelayTask(uint64_t delay_ms, std::function<uint64_t()> task);

    // For asio objects that live on this poller; use them on its thread only.
    asio::io_context &getIoContext();
    // The poller whose thread calls this, or null.
    static Ptr getCurrentPoller();
    const std::string &getThreadName() const { return _name; }
    // Stops the loop and joins the thread; tasks still queued are dropped. Idempotent.
    void shutdown();
    bool isRunning() const { return !_exit.load(); }

private:
    struct Impl;
    class DelayTaskImp;
    friend class DelayTaskImp;

    EventPoller(const std::string &name, int cpu);
    void start();
    // Runs the task now when may_sync and on this poller's thread, else queues it (in front when first).
    void dispatch(Task task, bool may_sync, bool first);
    void drainTasks();
    void addDelayTask(const std::shared_ptr<DelayTaskImp> &task);
    void removeDelayTask(const std::shared_ptr<DelayTaskImp> &task);
    void armDelayTimer();
    void onDelayTimer();
    void armSampler();

    std::string _name;
    int _cpu;
    std::atomic<bool> _exit{false};
    bool _delete_on_exit = false;
    // io_context, work guard and the poller's own timers; shared with the loop thread so
    // that a poller released on its own thread can finish its loop safely.
    std::shared_ptr<Impl> _impl;
    std::thread _thread;

    std::mutex _task_mtx;
    std::deque<Task> _tasks;
    bool _drain_posted = false;

    // Poller thread only: delayed tasks by due time (ms), and the due time the timer is
    // armed for (0: not armed).
    std::multimap<uint64_t, std::shared_ptr<DelayTaskImp>> _delay_tasks;
    uint64_t _delay_armed_at = 0;
};

} // namespace toolkit

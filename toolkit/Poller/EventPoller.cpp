/*
 * Runs an asio loop on a thread of its own and feeds it queued tasks, delayed tasks and load
 * sampling. async puts work in a locked queue that one posted handler drains, while delayed tasks
 * sit in a map ordered by due time, are served by one timer and are touched on the loop's thread
 * alone. Time spent working is summed as busy time, from which load gives a percentage over a
 * sliding window. Once shutdown has begun, tasks offered to the queue are dropped.
 */
#include "toolkit/Poller/EventPoller.h"

#include <asio.hpp>
#include <chrono>
#include <condition_variable>
#include <future>

#include "toolkit/Util/logger.h"

namespace toolkit {

namespace {
// Uses the steady clock, so changes to the system time do not disturb delays or load figures.
uint64_t nowMicro() {
    return (uint64_t)std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
uint64_t nowMilli() {
    return nowMicro() / 1000;
}

// The poller whose loop runs on this thread, null elsewhere; isCurrentThread and getCurrentPoller
// rest on it.
thread_local EventPoller *t_current_poller = nullptr;

constexpr uint64_t kSampleIntervalMs = 500;
} // namespace

////////////////////////////////////////////////////////////////////////////////
// ThreadLoadCounter

ThreadLoadCounter::ThreadLoadCounter(uint64_t window_ms) : _window_us(window_ms * 1000) {
    // A first sample with no busy time, so that load finds a front element before the sampler has
    // run.
    _samples.emplace_back(nowMicro(), 0);
}

void ThreadLoadCounter::busyStart() {
    // Scopes nest, for example when a running task calls async and the new task runs in place.
    // Just the outermost scope is timed, so no time counts twice.
    if (_depth++ == 0) {
        _busy_since_us.store(nowMicro(), std::memory_order_relaxed);
    }
}

void ThreadLoadCounter::busyEnd() {
    if (--_depth == 0) {
        auto since = _busy_since_us.load(std::memory_order_relaxed);
        auto now = nowMicro();
        _busy_total_us.fetch_add(now > since ? now - since : 0, std::memory_order_relaxed);
        _busy_since_us.store(0, std::memory_order_relaxed);
    }
}

uint64_t ThreadLoadCounter::busyNow(uint64_t now_us) const {
    auto total = _busy_total_us.load(std::memory_order_relaxed);
    auto since = _busy_since_us.load(std::memory_order_relaxed);
    // Adds the stretch still in progress, so a long-running task shows up before it ends. A start
    // time of 0 means idle.
    if (since && now_us > since) {
        total += now_us - since;
    }
    return total;
}

void ThreadLoadCounter::takeSample() {
    auto now = nowMicro();
    auto busy = busyNow(now);
    std::lock_guard<std::mutex> lck(_mtx);
    _samples.emplace_back(now, busy);
    // Keep the newest sample that is at least one window old as the reference point.
    while (_samples.size() > 2 && now - _samples[1].first >= _window_us) {
        _samples.pop_front();
    }
}

int ThreadLoadCounter::load() const {
    auto now = nowMicro();
    auto busy = busyNow(now);
    uint64_t t0, b0;
    {
        std::lock_guard<std::mutex> lck(_mtx);
        t0 = _samples.front().first;
        b0 = _samples.front().second;
    }
    if (now <= t0) {
        return 0;
    }
    // Guards the unsigned subtraction. For example, 500000 busy microseconds over 2000000 elapsed
    // give 25 percent.
    uint64_t delta = busy > b0 ? busy - b0 : 0;
    auto pct = (int)(delta * 100 / (now - t0));
    return pct < 0 ? 0 : (pct > 100 ? 100 : pct);
}

////////////////////////////////////////////////////////////////////////////////
// TaskExecutor

namespace {
// Signals the waiting thread when the task has run or was dropped unrun.
struct SyncSignal {
    std::mutex mtx;
    std::condition_variable cv;
    // Makes the wait correct when the task finishes before the caller starts waiting.
    bool done = false;
    void set() {
        std::lock_guard<std::mutex> lck(mtx);
        done = true;
        cv.notify_all();
    }
};
// Signals from its destructor, so the waiter wakes whether the wrapped task ran, threw or was
// destroyed in a queue.
struct SyncGuard {
    explicit SyncGuard(std::shared_ptr<SyncSignal> s) : sig(std::move(s)) {}
    SyncGuard(const SyncGuard &) = delete;
    SyncGuard &operator=(const SyncGuard &) = delete;
    ~SyncGuard() { sig->set(); }
    std::shared_ptr<SyncSignal> sig;
};

// Runs the task on the executor and waits until it ran or was dropped; `first`: ahead of waiting tasks.
void runAndWait(TaskExecutor &executor, const TaskExecutor::Task &task, bool first) {
    // Waiting for one's own thread would never end, so the task runs in place.
    if (executor.isCurrentThread()) {
        task();
        return;
    }
    auto sig = std::make_shared<SyncSignal>();
    {
        // This scope must close before the wait: the local guard would otherwise still be held and
        // the signal would not come. The task can be captured by reference because the caller
        // stays here until the wrapper is gone.
        auto guard = std::make_shared<SyncGuard>(sig);
        TaskExecutor::Task wrapped = [guard, &task]() { task(); };
        if (first) {
            executor.async_first(std::move(wrapped), false);
        } else {
            executor.async(std::move(wrapped), false);
        }
    }
    std::unique_lock<std::mutex> lck(sig->mtx);
    sig->cv.wait(lck, [&] { return sig->done; });
}
} // namespace

void TaskExecutor::sync(const Task &task) {
    runAndWait(*this, task, false);
}

void TaskExecutor::sync_first(const Task &task) {
    runAndWait(*this, task, true);
}

////////////////////////////////////////////////////////////////////////////////
// EventPoller

struct EventPoller::Impl {
    // Declared first, since the members below are built on it and must be destroyed before it. The
    // hint 1 tells asio that a single thread runs the loop.
    asio::io_context io{1};
    // Keeps run() from returning while there is nothing to do.
    asio::executor_work_guard<asio::io_context::executor_type> guard{asio::make_work_guard(io)};
    asio::steady_timer delay_timer{io};
    asio::steady_timer sampler{io};
};

// A handle to one delayed task. It refers to the poller weakly, so holding a handle does not keep
// a poller alive. cancel may come from other threads: it sets the atomic flag at once and leaves
// the schedule to the poller's thread.
class EventPoller::DelayTaskImp : public DelayTask, public std::enable_shared_from_this<DelayTaskImp> {
public:
    using Ptr = std::shared_ptr<DelayTaskImp>;
    DelayTaskImp(const std::weak_ptr<EventPoller> &poller, std::function<uint64_t()> task, uint64_t delay_ms)
        : _poller(poller), _task(std::move(task)), _delay_ms(delay_ms) {}

    void cancel() override {
        if (_cancelled.exchange(true)) {
            return;
        }
        auto poller = _poller.lock();
        if (!poller) {
            return;
        }
        // The task and what it holds are released on the poller's thread.
        auto self = shared_from_this();
        poller->async([poller, self]() { poller->removeDelayTask(self); });
    }
    bool cancelled() const override { return _cancelled.load(); }

    std::weak_ptr<EventPoller> _poller;
    std::function<uint64_t()> _task;
    uint64_t _delay_ms;
    std::atomic<bool> _cancelled{false};
    // Poller thread only: where the task sits in the poller's schedule.
    bool _scheduled = false;
    bool _running = false;
    // Valid only while _scheduled is true; other insertions and removals in the multimap do not
    // disturb it.
    std::multimap<uint64_t, Ptr>::iterator _pos;
};

EventPoller::Ptr EventPoller::create(const std::string &name, int cpu) {
    // The shared_ptr exists before start, so code on the new thread can already obtain references
    // to the poller.
    Ptr poller(new EventPoller(name, cpu), [](EventPoller *p) {
        if (p->isCurrentThread()) {
            // Released inside one of its own tasks: stop the loop and let the thread
            // delete the poller once that task has returned.
            p->_delete_on_exit = true;
            p->_exit = true;
            p->_impl->io.stop();
            return;
        }
        delete p;
    });
    poller->start();
    return poller;
}

EventPoller::EventPoller(const std::string &name, int cpu) : _name(name), _cpu(cpu), _impl(std::make_shared<Impl>()) {}

void EventPoller::start() {
    // The thread holds its own reference, so the io_context outlives the poller when the thread
    // deletes it below.
    auto impl = _impl;
    std::promise<void> started;
    auto fut = started.get_future();
    _thread = std::thread([this, impl, &started]() {
        t_current_poller = this;
        setThreadName(_name.c_str());
        if (_cpu >= 0 && !setThreadAffinity(_cpu)) {
            WarnL << "cannot pin " << _name << " to cpu " << _cpu;
        }
        armSampler();
        started.set_value();
        // An exception from a handler leaves run(), so the loop enters it again; a normal return
        // means the loop was stopped.
        while (true) {
            try {
                impl->io.run();
                break;
            } catch (std::exception &ex) {
                ErrorL << "uncaught exception on " << _name << ": " << ex.what();
            } catch (...) {
                ErrorL << "uncaught exception on " << _name;
            }
        }
        // The loop has ended for good. Queued and scheduled tasks go now, on this thread: one that
        // holds an object holding this poller would otherwise keep the poller alive for ever. What
        // their destructors post here is dropped, not run.
        t_current_poller = nullptr;
        {
            std::deque<Task> queued;
            {
                std::lock_guard<std::mutex> lck(_task_mtx);
                queued.swap(_tasks);
            }
            auto scheduled = std::move(_delay_tasks);
            _delay_tasks.clear();
            for (auto &item : scheduled) {
                // The stored position no longer belongs to _delay_tasks, so it must not be used
                // for an erase.
                item.second->_scheduled = false;
            }
        }
        if (_delete_on_exit) {
            // Destroying a joinable std::thread ends the process, and a thread cannot join itself,
            // so it detaches first.
            _thread.detach();
            delete this;
        }
    });
    // Waits until the new thread has identified itself and armed the sampler; the promise it
    // refers to lives on this stack.
    fut.wait();
}

EventPoller::~EventPoller() {
    shutdown();
}

void EventPoller::shutdown() {
    if (_exit.exchange(true)) {
        return;
    }
    _impl->io.stop();
    // Called on the poller's own thread the loop ends after the current task; the
    // thread is joined when the poller is destroyed.
    if (_thread.joinable() && _thread.get_id() != std::this_thread::get_id()) {
        _thread.join();
    }
    // Declared outside the locked block, so the tasks are destroyed after the unlock; their
    // destructors may call async, which takes the same mutex.
    std::deque<Task> dropped;
    {
        std::lock_guard<std::mutex> lck(_task_mtx);
        dropped.swap(_tasks);
    }
}

bool EventPoller::isCurrentThread() const {
    return t_current_poller == this;
}

EventPoller::Ptr EventPoller::getCurrentPoller() {
    // Gives null outside poller threads, and also when the last reference is gone while a task is
    // still finishing.
    return t_current_poller ? t_current_poller->weak_from_this().lock() : nullptr;
}

asio::io_context &EventPoller::getIoContext() {
    return _impl->io;
}

void EventPoller::async(Task task, bool may_sync) {
    dispatch(std::move(task), may_sync, false);
}

void EventPoller::async_first(Task task, bool may_sync) {
    dispatch(std::move(task), may_sync, true);
}

void EventPoller::dispatch(Task task, bool may_sync, bool first) {
    if (!task) {
        return;
    }
    // Runs in place without queueing, ahead of tasks already waiting, and an exception goes
    // straight to the caller.
    if (may_sync && isCurrentThread()) {
        BusyScope busy(*this);
        task();
        return;
    }
    if (_exit.load()) {
        // Dropped: the loop no longer runs. Release what the task holds outside the lock.
        return;
    }
    bool post;
    {
        std::lock_guard<std::mutex> lck(_task_mtx);
        // Checked again under the lock: a task queued after shutdown() emptied the queue would stay
        // there for good, and one holding its poller would keep both alive.
        if (_exit.load()) {
            return;
        }
        if (first) {
            // Goes ahead of waiting tasks but not of a batch already being drained. Two such calls
            // in a row run in reverse order.
            _tasks.emplace_front(std::move(task));
        } else {
            _tasks.emplace_back(std::move(task));
        }
        // Three tasks queued before the loop gets to them cause one post: the first sets the flag
        // and the others find it set.
        post = !_drain_posted;
        _drain_posted = true;
    }
    if (post) {
        // One asio handler runs every task queued since the last run.
        asio::post(_impl->io, [this]() { drainTasks(); });
    }
}

void EventPoller::drainTasks() {
    std::deque<Task> tasks;
    {
        std::lock_guard<std::mutex> lck(_task_mtx);
        // Takes the whole batch, so tasks run without the lock and may queue more. Those wait for
        // a new handler, which lets timers and sockets have their turn in between.
        tasks.swap(_tasks);
        _drain_posted = false;
    }
    BusyScope busy(*this);
    for (auto &task : tasks) {
        if (_exit.load(std::memory_order_relaxed)) {
            break;
        }
        try {
            task();
        } catch (std::exception &ex) {
            ErrorL << "task on " << _name << " threw: " << ex.what();
        } catch (...) {
            ErrorL << "task on " << _name << " threw";
        }
        // Frees the captures now instead of at the end of the batch; this is also what wakes a
        // caller waiting in sync.
        task = nullptr;
    }
}

DelayTask::Ptr EventPoller::doDelayTask(uint64_t delay_ms, std::function<uint64_t()> task) {
    auto ret = std::make_shared<DelayTaskImp>(weak_from_this(), std::move(task), delay_ms);
    // An empty function yields a handle that is already cancelled, not null.
    if (!ret->_task) {
        ret->_cancelled = true;
        return ret;
    }
    async([this, ret]() { addDelayTask(ret); });
    return ret;
}

void EventPoller::addDelayTask(const std::shared_ptr<DelayTaskImp> &task) {
    if (task->_cancelled.load()) {
        task->_task = nullptr;
        return;
    }
    // The delay counts from here, on the poller's thread, not from the call to doDelayTask.
    auto due = nowMilli() + task->_delay_ms;
    task->_pos = _delay_tasks.emplace(due, task);
    task->_scheduled = true;
    armDelayTimer();
}

void EventPoller::removeDelayTask(const std::shared_ptr<DelayTaskImp> &task) {
    if (task->_scheduled) {
        task->_scheduled = false;
        _delay_tasks.erase(task->_pos);
    }
    // Releases the captures here, on the poller's thread (after the run when the task
    // cancels itself).
    if (!task->_running) {
        task->_task = nullptr;
    }
}

void EventPoller::armDelayTimer() {
    if (_delay_tasks.empty()) {
        return;
    }
    auto due = _delay_tasks.begin()->first;
    // Zero means no wait is pending. If armed for 5000, a task due at 7000 changes nothing, while
    // one due at 3000 sets the timer anew, which aborts the old wait. Should the earliest task be
    // removed, the timer just fires, finds nothing due and arms for the next.
    if (_delay_armed_at && _delay_armed_at <= due) {
        return;
    }
    _delay_armed_at = due;
    auto now = nowMilli();
    _impl->delay_timer.expires_after(std::chrono::milliseconds(due > now ? due - now : 0));
    _impl->delay_timer.async_wait([this](const std::error_code &ec) {
        if (ec == asio::error::operation_aborted) {
            return;
        }
        _delay_armed_at = 0;
        onDelayTimer();
    });
}

void EventPoller::onDelayTimer() {
    BusyScope busy(*this);
    auto now = nowMilli();
    // Collects the due tasks before running them, so tasks that schedule themselves or others
    // cannot extend this pass.
    std::vector<std::shared_ptr<DelayTaskImp>> due;
    while (!_delay_tasks.empty() && _delay_tasks.begin()->first <= now) {
        auto task = std::move(_delay_tasks.begin()->second);
        _delay_tasks.erase(_delay_tasks.begin());
        task->_scheduled = false;
        due.emplace_back(std::move(task));
    }
    for (auto &task : due) {
        if (_exit.load(std::memory_order_relaxed)) {
            break;
        }
        // Checked again just before the run, as an earlier task of the same pass may have
        // cancelled this one.
        if (task->_cancelled.load() || !task->_task) {
            task->_task = nullptr;
            continue;
        }
        // Stays 0 if the task throws, so a throwing task is not repeated.
        uint64_t next = 0;
        task->_running = true;
        try {
            next = task->_task();
        } catch (std::exception &ex) {
            ErrorL << "delayed task on " << _name << " threw: " << ex.what();
        } catch (...) {
            ErrorL << "delayed task on " << _name << " threw";
        }
        task->_running = false;
        if (next && !task->_cancelled.load()) {
            task->_delay_ms = next;
            // Counts from the end of the run: a 2000 ms task due at 10000 that takes 30 ms is next
            // due at about 12030.
            task->_pos = _delay_tasks.emplace(nowMilli() + next, task);
            task->_scheduled = true;
        } else {
            task->_task = nullptr;
        }
    }
    armDelayTimer();
}

void EventPoller::armSampler() {
    _impl->sampler.expires_after(std::chrono::milliseconds(kSampleIntervalMs));
    _impl->sampler.async_wait([this](const std::error_code &ec) {
        if (ec == asio::error::operation_aborted) {
            return;
        }
        takeSample();
        armSampler();
    });
}

} // namespace toolkit

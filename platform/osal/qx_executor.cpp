/*
 * Runs an asio event loop on its own thread and delivers timers, signals and handler errors to
 * hooks there. Run starts the thread, threadMain turns the loop, Quit stops it and Join waits for
 * the thread; after that it can be run again. Timers sit in a map by id under their own mutex,
 * while the asio timer objects are armed and cancelled on the loop's thread. An optional watchdog
 * thread posts beats into the loop and reports when they stop coming back.
 */
#include "qx/osal/qx_executor.h"

#include "qx/log/x_log.h"

#include <pthread.h>

#include <asio/post.hpp>

#include <chrono>
#include <cstdlib>

namespace qx {
namespace osal {

// Shared between the map and the pending handlers, so a timer taken out of the map lives on until
// its last handler has gone.
struct qx_executor::Timer {
    Timer(asio::io_context &io, uintptr_t id_, void *owner_, unsigned short period_, bool repeat_)
        : id(id_), owner(owner_), period(period_), repeat(repeat_), timer(io) {}
    const uintptr_t id;
    void *const owner;
    const std::chrono::milliseconds period;
    const bool repeat;
    // Cleared by StopTimer from any thread; the expiry handler checks it on the executor's thread.
    std::atomic<bool> active{true};
    asio::steady_timer timer;
    std::chrono::steady_clock::time_point deadline;
};

qx_executor::qx_executor(const std::string &name, bool watchdog) : _name(name), _watchdog(watchdog) {}

qx_executor::~qx_executor() {
    std::unique_lock<std::mutex> lk(_state_mtx);
    bool running = _running.load() || _thread.joinable();
    lk.unlock();
    if (running) {
        // The derived part is gone already, so the hooks must not run any more.
        _destroying = true;
        x_log_entry(QX_LOG_SEVERITY_WARNING, __FUNCTION__, __LINE__,
                    "executor %s destroyed while running; stop it with Quit()+Join() first", _name.c_str());
        Quit();
        if (IsCurrentThread()) {
            lk.lock();
            if (_thread.joinable()) {
                _thread.detach();
            }
            return;
        }
        Join();
    }
}

void qx_executor::OnSignal(int sig) {
    x_log_entry(QX_LOG_SEVERITY_INFO, __FUNCTION__, __LINE__, "executor %s: signal %d", _name.c_str(), sig);
}

void qx_executor::OnException(const std::exception &e) {
    x_log_entry(QX_LOG_SEVERITY_ERROR, __FUNCTION__, __LINE__, "executor %s: uncaught exception: %s", _name.c_str(),
                e.what());
}

void qx_executor::OnDeadLocked(int seconds) {
    x_log_entry(QX_LOG_SEVERITY_ERROR, __FUNCTION__, __LINE__, "executor %s: event loop blocked for %d s",
                _name.c_str(), seconds);
}

// Keeps exceptions inside the hook call: a throw out of OnTimer would otherwise skip the re-arming
// of a repeating timer. OnException may throw too, hence the inner try.
template <typename F> void qx_executor::guarded(F &&f) {
    try {
        f();
    } catch (const std::exception &e) {
        try {
            OnException(e);
        } catch (...) {
        }
    } catch (...) {
        x_log_entry(QX_LOG_SEVERITY_ERROR, __FUNCTION__, __LINE__, "executor %s: unknown exception", _name.c_str());
    }
}

bool qx_executor::IsCurrentThread() const {
    return _thread_id.load() == std::this_thread::get_id();
}

asio::io_context &qx_executor::GetIoContext() {
    return _io;
}

bool qx_executor::Run() {
    std::unique_lock<std::mutex> lk(_state_mtx);
    _join_cv.wait(lk, [this]() { return !_joining; });
    if (_running.load()) {
        return false;
    }
    if (_thread.joinable()) {
        // Quit() was called but nobody joined yet: finish that run first.
        if (IsCurrentThread()) {
            return false;
        }
        // The handle is moved out and the lock dropped during the join, since the old thread may
        // still call Quit, which takes the same mutex. _joining makes other Run and Join calls
        // wait meanwhile.
        std::thread old = std::move(_thread);
        _joining = true;
        lk.unlock();
        old.join();
        lk.lock();
        _joining = false;
        _join_cv.notify_all();
    }
    // After an earlier stop(), run() would return at once without restart(). The work guard keeps
    // it from returning when no handler is left.
    _io.restart();
    _work.reset(new asio::executor_work_guard<asio::io_context::executor_type>(_io.get_executor()));
    _running = true;
    _thread = std::thread([this]() { threadMain(); });
    return true;
}

void qx_executor::Quit() {
    std::lock_guard<std::mutex> lk(_state_mtx);
    if (!_running.load()) {
        return;
    }
    _running = false;
    _work.reset();
    _io.stop();
}

void qx_executor::Join() {
    std::unique_lock<std::mutex> lk(_state_mtx);
    // A handler calling Join returns at once, as waiting for its own thread would never end. From
    // elsewhere, without a Quit, the call blocks until the loop is stopped.
    if (IsCurrentThread()) {
        return;
    }
    if (_thread.joinable()) {
        std::thread t = std::move(_thread);
        _joining = true;
        lk.unlock();
        t.join();
        lk.lock();
        _joining = false;
        _join_cv.notify_all();
        return;
    }
    // Another thread is joining right now: wait for it to finish too.
    _join_cv.wait(lk, [this]() { return !_joining; });
}

void qx_executor::threadMain() {
    _thread_id = std::this_thread::get_id();
    std::string shortName = _name.substr(0, 15);
    pthread_setname_np(pthread_self(), shortName.c_str());

    if (_watchdog) {
        std::lock_guard<std::mutex> lk(_monitor_mtx);
        // An earlier run left this true, which would end the new monitor at once.
        _monitor_exit = false;
        _monitor = std::thread([this]() { watchdogMain(); });
    }

    if (!_destroying) {
        guarded([this]() {
            if (!OnThreadInit()) {
                x_log_entry(QX_LOG_SEVERITY_WARNING, "OnThreadInit", __LINE__,
                            "executor %s: OnThreadInit failed, running the loop anyway", _name.c_str());
            }
        });
    }
    // A throwing handler leaves run() by exception; the loop is then entered again, without
    // restart(), and goes on with the next handler. A normal return ends it.
    for (;;) {
        try {
            _io.run();
            break;
        } catch (const std::exception &e) {
            try {
                OnException(e);
            } catch (...) {
            }
        } catch (...) {
            x_log_entry(QX_LOG_SEVERITY_ERROR, __FUNCTION__, __LINE__, "executor %s: unknown exception in handler",
                        _name.c_str());
        }
    }
    if (!_destroying) {
        guarded([this]() { OnThreadExit(); });
    }
    // Comes after OnThreadExit, so timers started in that hook are stopped as well.
    stopAllTimers();

    if (_watchdog) {
        {
            std::lock_guard<std::mutex> lk(_monitor_mtx);
            _monitor_exit = true;
        }
        _monitor_cv.notify_all();
        if (_monitor.joinable()) {
            _monitor.join();
        }
    }
    _thread_id = std::thread::id();
}

void *qx_executor::StartTimer(void *owner, unsigned short period_ms, bool repeat) {
    if (period_ms == 0) {
        x_log_entry(QX_LOG_SEVERITY_WARNING, __FUNCTION__, __LINE__, "executor %s: timer period 0 refused",
                    _name.c_str());
        return nullptr;
    }
    std::shared_ptr<Timer> timer;
    {
        std::lock_guard<std::mutex> lk(_timer_mtx);
        // The handle is this number and not an address, so StopTimer with the handle of a finished
        // timer finds nothing and returns.
        uintptr_t id = _next_timer_id++;
        timer = std::make_shared<Timer>(_io, id, owner, period_ms, repeat);
        _timers.emplace(id, timer);
    }
    if (IsCurrentThread()) {
        armTimer(timer);
    } else {
        // Posted before Run, the arming waits until the loop starts. On a running loop the first
        // expiry may come before the caller has stored the handle.
        asio::post(_io, [this, timer]() { armTimer(timer); });
    }
    return reinterpret_cast<void *>(timer->id);
}

void qx_executor::StopTimer(const void *handle) {
    std::shared_ptr<Timer> timer;
    {
        std::lock_guard<std::mutex> lk(_timer_mtx);
        auto it = _timers.find(reinterpret_cast<uintptr_t>(handle));
        if (it == _timers.end()) {
            return;
        }
        timer = it->second;
        _timers.erase(it);
    }
    // Covers a handler already queued, which cancel() can no longer reach. An OnTimer call under
    // way on the executor's thread is not waited for.
    timer->active = false;
    if (IsCurrentThread()) {
        timer->timer.cancel();
    } else {
        // asio timers are touched on their own thread only.
        asio::post(_io, [timer]() { timer->timer.cancel(); });
    }
}

void qx_executor::armTimer(const std::shared_ptr<Timer> &timer) {
    if (!timer->active) {
        return;
    }
    // Deadlines grow from the previous deadline, so small delays do not add up. With period 100
    // and deadline 1000, a handler at 1030 sets 1100; one at 1250 finds 1100 past and sets 1350.
    auto now = std::chrono::steady_clock::now();
    if (timer->deadline == std::chrono::steady_clock::time_point()) {
        timer->deadline = now + timer->period;
    } else {
        timer->deadline += timer->period;
        // After a long stall, start afresh instead of firing a burst of late expiries.
        if (timer->deadline < now) {
            timer->deadline = now + timer->period;
        }
    }
    timer->timer.expires_at(timer->deadline);
    timer->timer.async_wait([this, timer](const std::error_code &ec) {
        if (ec || !timer->active) {
            return;
        }
        // A one-shot timer leaves the map before its hook, so its handle is dead inside OnTimer.
        // The lock ends with this block, because OnTimer may start or stop timers, which takes the
        // mutex.
        if (!timer->repeat) {
            timer->active = false;
            std::lock_guard<std::mutex> lk(_timer_mtx);
            _timers.erase(timer->id);
        }
        guarded([&]() { OnTimer(reinterpret_cast<const void *>(timer->id), timer->owner); });
        // Arming after the hook lets a StopTimer inside OnTimer take effect: armTimer sees active
        // cleared and does nothing.
        if (timer->repeat) {
            armTimer(timer);
        }
    });
}

void qx_executor::stopAllTimers() {
    std::map<uintptr_t, std::shared_ptr<Timer>> timers;
    {
        std::lock_guard<std::mutex> lk(_timer_mtx);
        timers.swap(_timers);
    }
    for (auto &pr : timers) {
        pr.second->active = false;
        pr.second->timer.cancel();
    }
}

void qx_executor::Signal(int sig) {
    asio::post(_io, [this, sig]() { guarded([&]() { OnSignal(sig); }); });
}

void qx_executor::watchdogMain() {
    pthread_setname_np(pthread_self(), "qx_watchdog");
    int limit = 10;
    if (const char *env = getenv("QX_OSAL_DEADLOCK_SECONDS")) {
        int v = atoi(env);
        if (v > 0) {
            limit = v;
        }
    }
    uint64_t posted = _beats.load();
    auto since = std::chrono::steady_clock::now();
    int reported = 0;
    std::unique_lock<std::mutex> lk(_monitor_mtx);
    while (!_monitor_exit) {
        uint64_t beats = _beats.load();
        // posted is the count reached once the outstanding beat has run. From 5 it becomes 6, and
        // while _beats still reads 5 the loop has not got to it. A beat left from an earlier run
        // may be counted too, hence >=.
        if (beats >= posted) {
            // The last beat ran: the loop is turning. Post the next one.
            posted = beats + 1;
            since = std::chrono::steady_clock::now();
            reported = 0;
            asio::post(_io, [this]() { ++_beats; });
        } else {
            int stuck =
                (int)std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - since).count();
            // With limit 10 this reports at about 10, 20 and 30 s of one blockage, not at each
            // half-second check.
            if (stuck >= limit * (reported + 1)) {
                ++reported;
                // The hook runs on the watchdog's thread without the lock, so a slow one does not
                // keep threadMain from setting _monitor_exit. The continue tests that flag again
                // before waiting.
                lk.unlock();
                try {
                    OnDeadLocked(stuck);
                } catch (...) {
                }
                lk.lock();
                continue;
            }
        }
        _monitor_cv.wait_for(lk, std::chrono::milliseconds(500), [this]() { return _monitor_exit; });
    }
}

} // namespace osal
} // namespace qx

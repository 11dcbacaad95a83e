#pragma once
// The device platform's executor thread (libqx_osal): one named thread running an
// asio io_context, with start/stop hooks and millisecond timers.
//
//   Run()          starts the thread: OnThreadInit(), then the event loop. Repeated while
//                  running it does nothing and returns false. After Quit()+Join() it starts
//                  the executor again on the same io_context.
//   GetIoContext() handlers posted here run on the executor's thread, one at a time, in
//                  posting order. Handlers posted while it is not running wait for the next
//                  Run(); those still queued at destruction are destroyed without running.
//   Quit()         ends the loop (handlers not yet run stay queued); the thread then calls
//                  OnThreadExit(), stops every timer still running, and ends.
//   Join()         waits for the thread's end. Harmless when repeated, before Run(), and
//                  on the executor's own thread (where it returns at once).
//   StartTimer()   period in ms; each expiry calls OnTimer(handle, owner) on the executor's
//                  thread. Handles are never reused; StopTimer() of an unknown or stopped
//                  handle does nothing. After StopTimer() returns no new OnTimer() call for
//                  that handle starts.
//
// An exception escaping a handler, a hook or OnTimer() goes to OnException() on the
// executor's thread and the loop goes on. A false result of OnThreadInit() is logged as
// a warning; the loop still runs, so posted work and OnThreadExit() still happen.
//
// Construction flag `watchdog`: when true, a monitor thread checks that the loop keeps
// turning and calls OnDeadLocked(seconds) (from the monitor thread) while one handler has
// blocked it for QX_OSAL_DEADLOCK_SECONDS (environment, default 10) or more.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

namespace qx {
namespace osal {

class qx_executor : public std::enable_shared_from_this<qx_executor> {
public:
    qx_executor(const std::string &name, bool watchdog);
    qx_executor(const qx_executor &) = delete;
    qx_executor &operator=(const qx_executor &) = delete;

    // Slot order of the virtual table is part of the platform contract:
    // destructor, deleting destructor, OnSignal, OnThreadInit, OnThreadExit,
    // OnException, OnTimer, OnDeadLocked.
    virtual ~qx_executor();
    // Called on the executor's thread for a signal delivered with Signal().
    virtual void OnSignal(int sig);
    virtual bool OnThreadInit() = 0;
    virtual void OnThreadExit() = 0;
    virtual void OnException(const std::exception &e);
    virtual void OnTimer(const void *handle, void *owner) = 0;
    virtual void OnDeadLocked(int seconds);

    bool Run();
    // Qualified from the global namespace: qx::asio (frame and queue headers) would otherwise
    // shadow the asio library here.
    ::asio::io_context &GetIoContext();
    void Quit();
    void Join();

    void *StartTimer(void *owner, unsigned short period_ms, bool repeat);
    void StopTimer(const void *handle);

    // Posts OnSignal(sig) onto the executor's thread.
    void Signal(int sig);
    const std::string &GetName() const { return _name; }
    bool IsRunning() const { return _running.load(); }
    bool IsCurrentThread() const;

private:
    struct Timer;
    void threadMain();
    void armTimer(const std::shared_ptr<Timer> &timer);
    void stopAllTimers();
    void watchdogMain();
    template <typename F> void guarded(F &&f);

    const std::string _name;
    const bool _watchdog;
    ::asio::io_context _io;

    std::mutex _state_mtx; // Run/Quit/Join
    std::condition_variable _join_cv;
    bool _joining = false;
    std::atomic<bool> _destroying{false};
    std::thread _thread;
    std::atomic<bool> _running{false};
    std::atomic<std::thread::id> _thread_id{};
    std::unique_ptr<::asio::executor_work_guard<::asio::io_context::executor_type>> _work;

    std::mutex _timer_mtx;
    std::map<uintptr_t, std::shared_ptr<Timer>> _timers;
    uintptr_t _next_timer_id = 1;

    std::thread _monitor;
    std::mutex _monitor_mtx;
    std::condition_variable _monitor_cv;
    bool _monitor_exit = false;
    std::atomic<uint64_t> _beats{0};
};

} // namespace osal
} // namespace qx

#pragma once
// A fixed set of pollers with load-aware selection; the base of EventPollerPool and
// WorkThreadPool.
#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "toolkit/Poller/EventPoller.h"

namespace toolkit {

class EventPollerGroup : public noncopyable {
public:
    virtual ~EventPollerGroup();

    EventPoller::Ptr getFirstPoller() const;
    // prefer_current_thread: when the caller runs on one of this group's pollers, that
    // poller (no hand-over needed). Otherwise the least loaded one; ties rotate, so an
    // idle group hands out its pollers in turn.
    EventPoller::Ptr getPoller(bool prefer_current_thread = true);
    TaskExecutor::Ptr getExecutor(bool prefer_current_thread = true) { return getPoller(prefer_current_thread); }

    void for_each(const std::function<void(const EventPoller::Ptr &)> &cb) const;
    size_t getExecutorSize() const { return _pollers.size(); }

    // Posts a no-op to every poller and reports, in poller order, how many ms each took
    // to run it. The callback runs once, on the thread of the poller that answered last.
    void getExecutorDelay(const std::function<void(const std::vector<int> &)> &callback) const;
    // Busy percentage of every poller, in poller order.
    std::vector<int> getExecutorLoad() const;

    // Ends every poller's loop (queued and scheduled tasks are released) and joins the threads;
    // the group is empty afterwards. toolkit::Runtime calls it in its stop order.
    void stopAll() { shutdownAll(); }

protected:
    // What a process-wide group's setPoolSize/enableCpuAffinity chose; read once, when the group is created.
    struct Settings {
        explicit Settings(const char *group) : group_name(group) {}
        void setPoolSize(size_t size);
        void enableCpuAffinity(bool enable);

        const char *group_name;
        std::atomic<size_t> pool_size{0};
        std::atomic<bool> affinity{false};
        std::atomic<bool> created{false};
    };

    EventPollerGroup() = default;
    // size 0: one per CPU the process may use. affinity: poller i is pinned to the (i mod n)-th of
    // those n CPUs.
    void createPollers(const std::string &name_prefix, size_t size, bool affinity);
    // Creates the pollers of a process-wide group; later changes to its settings are refused. The logger and
    // OpenSSL are set up first, so that they outlive the pollers at exit (OpenSSL's exit handler must run after
    // the pollers have stopped, or the per-thread state of pollers that used TLS is never freed).
    void createPollers(Settings &settings, const std::string &name_prefix);
    void shutdownAll();

private:
    std::vector<EventPoller::Ptr> _pollers;
    std::atomic<size_t> _next{0};
};

} // namespace toolkit

#include "toolkit/Poller/EventPollerPool.h"

#include "toolkit/Util/logger.h"

namespace toolkit {

namespace {
// Never destroyed (see toolkit::Runtime); when nobody stopped the pollers before, this stops them at
// exit, at the point the group was created (after the logger and OpenSSL).
struct ExitStop {
    EventPollerPool *group;
    ~ExitStop() { group->stopAll(); }
};
} // namespace

EventPollerPool &EventPollerPool::Instance() {
    static EventPollerPool *instance = new EventPollerPool();
    static ExitStop exit_stop{instance};
    return *instance;
}

bool EventPollerPool::created() {
    return settings().created.load();
}

EventPollerGroup::Settings &EventPollerPool::settings() {
    static Settings settings("EventPollerPool");
    return settings;
}

void EventPollerPool::setPoolSize(size_t size) {
    settings().setPoolSize(size);
}

void EventPollerPool::enableCpuAffinity(bool enable) {
    settings().enableCpuAffinity(enable);
}

size_t EventPollerPool::defaultPoolSize() {
    size_t cpus = processCpus().size();
    return cpus < kMaxDefaultPollers ? cpus : kMaxDefaultPollers;
}

EventPollerPool::EventPollerPool() {
    if (settings().pool_size.load() == 0) {
        settings().pool_size = defaultPoolSize();
    }
    createPollers(settings(), "event poller");
    InfoL << "EventPollerPool: " << getExecutorSize() << " pollers"
          << (settings().affinity.load() ? ", pinned to cpus" : "");
}

EventPollerPool::~EventPollerPool() {
    shutdownAll();
}

} // namespace toolkit

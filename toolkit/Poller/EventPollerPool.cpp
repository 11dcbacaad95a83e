#include "toolkit/Poller/EventPollerPool.h"

#include "toolkit/Util/logger.h"

namespace toolkit {

EventPollerPool &EventPollerPool::Instance() {
    static EventPollerPool instance;
    return instance;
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

EventPollerPool::EventPollerPool() {
    createPollers(settings(), "event poller");
    InfoL << "EventPollerPool: " << getExecutorSize() << " pollers"
          << (settings().affinity.load() ? ", pinned to cpus" : "");
}

EventPollerPool::~EventPollerPool() {
    shutdownAll();
}

} // namespace toolkit

#include "toolkit/Thread/WorkThreadPool.h"

#include "toolkit/Util/logger.h"

namespace toolkit {

WorkThreadPool &WorkThreadPool::Instance() {
    static WorkThreadPool instance;
    return instance;
}

EventPollerGroup::Settings &WorkThreadPool::settings() {
    static Settings settings("WorkThreadPool");
    return settings;
}

void WorkThreadPool::setPoolSize(size_t size) {
    settings().setPoolSize(size);
}

void WorkThreadPool::enableCpuAffinity(bool enable) {
    settings().enableCpuAffinity(enable);
}

WorkThreadPool::WorkThreadPool() {
    createPollers(settings(), "work poller");
    InfoL << "WorkThreadPool: " << getExecutorSize() << " threads";
}

WorkThreadPool::~WorkThreadPool() {
    shutdownAll();
}

} // namespace toolkit

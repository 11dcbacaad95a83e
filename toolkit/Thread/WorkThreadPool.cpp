#include "toolkit/Thread/WorkThreadPool.h"

#include "toolkit/Util/logger.h"

namespace toolkit {

namespace {
// Never destroyed (see toolkit::Runtime); when nobody stopped the work threads before, this stops them at
// exit, at the point the group was created (after the logger and OpenSSL).
struct ExitStop {
    WorkThreadPool *group;
    ~ExitStop() { group->stopAll(); }
};
} // namespace

WorkThreadPool &WorkThreadPool::Instance() {
    static WorkThreadPool *instance = new WorkThreadPool();
    static ExitStop exit_stop{instance};
    return *instance;
}

bool WorkThreadPool::created() {
    return settings().created.load();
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

#pragma once
// Threads for blocking jobs (snapshots, file scans, waits on child processes), so that
// no network poller ever sleeps. Same interface as EventPollerPool.
#include "toolkit/Poller/EventPollerGroup.h"

namespace toolkit {

class WorkThreadPool : public EventPollerGroup {
public:
    static WorkThreadPool &Instance();
    // Whether Instance() was called (it creates the threads).
    static bool created();
    // 0: one thread per hardware thread. No effect once Instance() has been called.
    static void setPoolSize(size_t size = 0);
    // No effect once Instance() has been called; off by default (work threads float).
    static void enableCpuAffinity(bool enable);

    ~WorkThreadPool() override;

private:
    WorkThreadPool();
    static Settings &settings();
};

} // namespace toolkit

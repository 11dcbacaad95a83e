#pragma once
// The process-wide set of network pollers: one per CPU the process may use by default, at most
// kMaxDefaultPollers (each poller costs a thread and its memory, and a camera rarely needs more).
#include "toolkit/Poller/EventPollerGroup.h"

namespace toolkit {

class EventPollerPool : public EventPollerGroup {
public:
    // Created on first use with the size and affinity set before.
    static EventPollerPool &Instance();
    // Whether Instance() was called (it creates the threads).
    static bool created();
    static constexpr size_t kMaxDefaultPollers = 8;
    // 0: one poller per CPU the process may use, at most kMaxDefaultPollers. No effect once
    // Instance() has been called.
    static void setPoolSize(size_t size = 0);
    // Pin poller i to the i-th CPU the process may use (sched_getaffinity). No effect once
    // Instance() has been called.
    static void enableCpuAffinity(bool enable);
    // The size a pool of size 0 gets.
    static size_t defaultPoolSize();

    ~EventPollerPool() override;

private:
    EventPollerPool();
    static Settings &settings();
};

} // namespace toolkit

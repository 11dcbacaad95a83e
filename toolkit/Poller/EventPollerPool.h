#pragma once
// The process-wide set of network pollers: one per hardware thread by default.
#include "toolkit/Poller/EventPollerGroup.h"

namespace toolkit {

class EventPollerPool : public EventPollerGroup {
public:
    // Created on first use with the size and affinity set before.
    static EventPollerPool &Instance();
    // Whether Instance() was called (it creates the threads).
    static bool created();
    // 0: one poller per hardware thread. No effect once Instance() has been called.
    static void setPoolSize(size_t size = 0);
    // Pin poller i to processor i. No effect once Instance() has been called.
    static void enableCpuAffinity(bool enable);

    ~EventPollerPool() override;

private:
    EventPollerPool();
    static Settings &settings();
};

} // namespace toolkit

#pragma once
// A repeating timer on a poller: the callback runs every `second` seconds for as long
// as it returns true. Destroying the Timer stops it.
#include <functional>
#include <memory>

#include "toolkit/Poller/EventPoller.h"

namespace toolkit {

class Timer : public noncopyable {
public:
    using Ptr = std::shared_ptr<Timer>;

    // poller null: one of EventPollerPool's. The first run is one period after
    // construction. A callback that throws is logged and the timer keeps going.
    Timer(float second, const std::function<bool()> &cb, const EventPoller::Ptr &poller);
    ~Timer();

    const EventPoller::Ptr &getPoller() const { return _poller; }

private:
    EventPoller::Ptr _poller;
    DelayTask::Ptr _task;
};

} // namespace toolkit

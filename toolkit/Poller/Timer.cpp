/*
 * Builds a repeating timer from one delay task, whose return value is the period to go on or 0 to
 * end.
 */
#include "toolkit/Poller/Timer.h"

#include "toolkit/Poller/EventPollerPool.h"
#include "toolkit/Util/logger.h"

namespace toolkit {

Timer::Timer(float second, const std::function<bool()> &cb, const EventPoller::Ptr &poller) {
    _poller = poller ? poller : EventPollerPool::Instance().getPoller();
    // Fractions of a millisecond are cut off: 0.0005 s gives 0.
    uint64_t ms = second > 0 ? (uint64_t)(second * 1000) : 0;
    if (ms == 0) {
        // A zero period would spin the poller.
        ms = 1;
    }
    _task = _poller->doDelayTask(ms, [cb, ms]() -> uint64_t {
        try {
            return cb() ? ms : 0;
        } catch (std::exception &ex) {
            ErrorL << "timer callback threw: " << ex.what();
        } catch (...) {
            ErrorL << "timer callback threw";
        }
        // Reached after a caught exception; letting it escape would end the repetition in
        // doDelayTask.
        return ms;
    });
}

Timer::~Timer() {
    _task->cancel();
}

} // namespace toolkit

#include "mediakit/Proxy/ProxyRetry.h"

namespace mediakit {

bool ProxyRetry::schedule(const toolkit::EventPoller::Ptr &poller, std::weak_ptr<void> owner,
                          std::function<void()> attempt) {
    if (_retry_count >= 0 && _failed_in_row >= _retry_count) {
        return false;
    }
    int delay = _delay_min + _delay_step * _failed_in_row;
    if (delay > _delay_max) {
        delay = _delay_max;
    }
    ++_failed_in_row;
    _task = poller->doDelayTask((uint64_t)delay * 1000, [this, owner, attempt]() {
        // The owner holds this object: alive while the owner is.
        if (auto strong = owner.lock()) {
            _task = nullptr;
            attempt();
        }
        return (uint64_t)0;
    });
    return true;
}

void ProxyRetry::cancel() {
    if (_task) {
        _task->cancel();
        _task = nullptr;
    }
}

} // namespace mediakit

/*
 * Spaces out attempts after failures in a row and holds the one waiting on the poller, so it can
 * be dropped.
 */
#include "mediakit/Proxy/ProxyRetry.h"

namespace mediakit {

bool ProxyRetry::schedule(const toolkit::EventPoller::Ptr &poller, std::weak_ptr<void> owner,
                          std::function<void()> attempt) {
    if (_retry_count >= 0 && _failed_in_row >= _retry_count) {
        return false;
    }
    // With 2, 3 and 60 the waits are 2, 5, 8 and so on to 59, then 60, because the next sum is 62.
    int delay = _delay_min + _delay_step * _failed_in_row;
    if (delay > _delay_max) {
        delay = _delay_max;
    }
    ++_failed_in_row;
    _task = poller->doDelayTask((uint64_t)delay * 1000, [this, owner, attempt]() {
        // The owner holds this object: alive while the owner is.
        if (auto strong = owner.lock()) {
            // Cleared before the attempt, which may call schedule() again and store a new task
            // here.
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

float proxyOptionSeconds(const std::map<std::string, std::string> &options, const std::string &key, float fallback) {
    auto it = options.find(key);
    if (it == options.end() || it->second.empty()) {
        return fallback;
    }
    char *end = nullptr;
    double ms = strtod(it->second.c_str(), &end);
    // An unmoved end pointer means the text holds no number.
    if (end == it->second.c_str() || ms <= 0) {
        return fallback;
    }
    return (float)(ms / 1000.0);
}

} // namespace mediakit

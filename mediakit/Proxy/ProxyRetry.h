#pragma once
// The retry side shared by the pull and push proxies: how many failures in a row may be tried
// again, the growing delay before the next attempt (delay_min seconds, then delay_step more per
// failure in a row, at most delay_max), the attempt waiting on the poller, and how many attempts
// were made again. Poller only, except attempts().
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "toolkit/Poller/EventPoller.h"

namespace mediakit {

class ProxyRetry {
public:
    // retry_count < 0: no limit.
    ProxyRetry(int retry_count, int delay_min, int delay_max, int delay_step)
        : _retry_count(retry_count), _delay_min(delay_min), _delay_max(delay_max), _delay_step(delay_step) {}
    ~ProxyRetry() { cancel(); }
    ProxyRetry(const ProxyRetry &) = delete;
    ProxyRetry &operator=(const ProxyRetry &) = delete;

    // It worked: the next failure starts the back-off from its beginning.
    void succeeded() { _failed_in_row = 0; }
    // After a failure: false when the failures in a row have used up the retry count. Otherwise
    // `attempt` runs on `poller` after the delay, unless cancel() comes first, and only while
    // `owner` (the object that holds this one) still lives.
    bool schedule(const toolkit::EventPoller::Ptr &poller, std::weak_ptr<void> owner, std::function<void()> attempt);
    void cancel();
    // Counts an attempt made again; the new count.
    int countAttempt() { return ++_attempts; }
    int attempts() const { return _attempts.load(); }

private:
    int _retry_count;
    int _delay_min, _delay_max, _delay_step;
    int _failed_in_row = 0;
    toolkit::DelayTask::Ptr _task;
    std::atomic<int> _attempts{0};
};

// Seconds of an option given in milliseconds ("10000", "10000.000000"); `fallback` when absent or
// not a positive number.
float proxyOptionSeconds(const std::map<std::string, std::string> &options, const std::string &key, float fallback);

} // namespace mediakit

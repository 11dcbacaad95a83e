#pragma once
// Bounds on what one peer can make the server log.
//
// A hostile or broken client can repeat the same fault thousands of times a second; logging
// each one turns its bytes into our log bytes (and, with an asynchronous writer, into memory).
// LogRepeatLimiter belongs to one session and lets a burst of lines of one kind through per
// window, counting the rest; PeerNotice is process-wide and lets one line per peer address and
// reason through per minute, for the lines written when a connection is refused or closed for
// a limit.
//
//   if (_ignored_log.allow()) DebugL << "rtmp message type " << t << " ignored" << _ignored_log.suffix();
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace toolkit {

// Not thread-safe: one per session, used on the session's poller.
class LogRepeatLimiter {
public:
    explicit LogRepeatLimiter(unsigned burst = 5, uint64_t window_ms = 10000) : _burst(burst), _window(window_ms) {}

    // True when this occurrence may be logged; otherwise it is counted.
    bool allow();
    // " (N similar lines not logged)" for the lines counted since the last logged one, or "";
    // resets the count.
    std::string suffix();
    // Occurrences not logged since the last suffix().
    uint64_t suppressed() const { return _suppressed; }

private:
    unsigned _burst;
    uint64_t _window;
    uint64_t _window_start = 0;
    unsigned _in_window = 0;
    uint64_t _suppressed = 0;
};

// Once per (peer address, reason) and interval, across all sessions and threads.
class PeerNotice {
public:
    // True when a line about `peer` for `reason` may be written now.
    static bool allow(const std::string &peer, const std::string &reason, uint64_t interval_ms = 60000);

private:
    static PeerNotice &instance();
    bool allowImpl(const std::string &peer, const std::string &reason, uint64_t interval_ms);

    std::mutex _mtx;
    std::unordered_map<std::string, uint64_t> _last;
    uint64_t _last_prune = 0;
};

} // namespace toolkit

#include "toolkit/Util/LogThrottle.h"

#include "toolkit/Util/util.h"

namespace toolkit {

namespace {
constexpr size_t kMaxPeers = 4096;
}

bool LogRepeatLimiter::allow() {
    const uint64_t now = getCurrentMillisecond();
    if (_in_window == 0 || now - _window_start >= _window) {
        _window_start = now;
        _in_window = 0;
    }
    if (_in_window < _burst) {
        ++_in_window;
        return true;
    }
    ++_suppressed;
    return false;
}

std::string LogRepeatLimiter::suffix() {
    if (_suppressed == 0) {
        return std::string();
    }
    std::string out = " (" + std::to_string(_suppressed) + " similar lines not logged)";
    _suppressed = 0;
    return out;
}

PeerNotice &PeerNotice::instance() {
    // Never destroyed: sessions ending during exit may still ask.
    static PeerNotice *s_instance = new PeerNotice;
    return *s_instance;
}

bool PeerNotice::allow(const std::string &peer, const std::string &reason, uint64_t interval_ms) {
    return instance().allowImpl(peer, reason, interval_ms);
}

bool PeerNotice::allowImpl(const std::string &peer, const std::string &reason, uint64_t interval_ms) {
    std::string key;
    key.reserve(peer.size() + 1 + reason.size());
    key.append(peer).append(1, '\n').append(reason);
    std::lock_guard<std::mutex> lck(_mtx);
    // Read under the lock: a time taken before it may be older than one another thread stored
    // meanwhile, and the difference would wrap to a huge age.
    const uint64_t now = getCurrentMillisecond();
    // Forget peers not seen for a while, so that a scan from many addresses cannot grow the map
    // without bound.
    if (now - _last_prune >= interval_ms) {
        _last_prune = now;
        for (auto it = _last.begin(); it != _last.end();) {
            it = now - it->second >= interval_ms ? _last.erase(it) : std::next(it);
        }
    }
    auto it = _last.find(key);
    if (it != _last.end() && now - it->second < interval_ms) {
        return false;
    }
    if (it == _last.end() && _last.size() >= kMaxPeers) {
        // A flood from many addresses: the lines already written for this interval say enough.
        return false;
    }
    _last[key] = now;
    return true;
}

} // namespace toolkit

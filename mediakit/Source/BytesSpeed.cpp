// Byte rate over a sliding window, per source and track type.
#include "mediakit/Source/MediaSource.h"

#include "toolkit/Util/util.h"

using namespace toolkit;

namespace mediakit {

// ---------------------------------------------------------------------------------------------------
// BytesSpeed

BytesSpeed::BytesSpeed() : _window_start(getCurrentMillisecond()) {}

BytesSpeed &BytesSpeed::operator+=(size_t bytes) {
    _total.fetch_add(bytes, std::memory_order_relaxed);
    _window_bytes.fetch_add(bytes, std::memory_order_relaxed);
    auto now = getCurrentMillisecond();
    if (now - _window_start.load(std::memory_order_relaxed) >= 1000) {
        roll(now);
    }
    return *this;
}

int BytesSpeed::getSpeed() {
    auto now = getCurrentMillisecond();
    auto elapsed = now - _window_start.load(std::memory_order_relaxed);
    if (elapsed >= 1000) {
        roll(now);
    }
    return _speed.load(std::memory_order_relaxed);
}

void BytesSpeed::roll(uint64_t now) {
    std::unique_lock<std::mutex> lck(_mtx, std::try_to_lock);
    if (!lck.owns_lock()) {
        return;
    }
    auto start = _window_start.load(std::memory_order_relaxed);
    if (now - start < 1000) {
        return;
    }
    auto bytes = _window_bytes.exchange(0, std::memory_order_relaxed);
    _speed.store(static_cast<int>(bytes * 1000 / (now - start)), std::memory_order_relaxed);
    _window_start.store(now, std::memory_order_relaxed);
}

} // namespace mediakit

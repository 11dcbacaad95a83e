#pragma once
// Millisecond stopwatch on the steady clock.
#include <cstdint>

#include "toolkit/Util/util.h"

namespace toolkit {

class Ticker {
public:
    Ticker() : _created(getCurrentMillisecond()), _begin(_created) {}

    // Milliseconds since construction or the last resetTime().
    uint64_t elapsedTime() const { return getCurrentMillisecond() - _begin; }
    // Milliseconds since construction.
    uint64_t createdTime() const { return getCurrentMillisecond() - _created; }
    void resetTime() { _begin = getCurrentMillisecond(); }

private:
    uint64_t _created;
    uint64_t _begin;
};

} // namespace toolkit

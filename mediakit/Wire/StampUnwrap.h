#pragma once
// Publishers often carry 32-bit millisecond timestamps (RTMP, FLV) that wrap after about 49.7 days; containers
// with 64-bit or 33-bit clocks need them continuous. One StampUnwrap per muxer is shared by all its tracks, so
// audio and video stay in step across the wrap.
#include <cstdint>

namespace mediakit {

class StampUnwrap {
public:
    static constexpr uint64_t kWrap = 1ULL << 32;

    // Continuous timestamp for `stamp`. A value below 2^32 that lies more than half the 32-bit range behind the
    // last one is taken as having wrapped; one that lies that far ahead is a late frame from before the wrap.
    // Larger values are taken as already continuous.
    uint64_t unwrap(uint64_t stamp) {
        if (stamp >= kWrap) {
            _last = stamp;
            _have = true;
            return stamp;
        }
        uint64_t v = stamp + _cycles * kWrap;
        if (_have) {
            if (v + kWrap / 2 < _last) {
                ++_cycles;
                v += kWrap;
            } else if (v > _last + kWrap / 2 && v >= kWrap) {
                v -= kWrap;
                // A straggler must not move the reference back.
                return v;
            }
        }
        _last = v;
        _have = true;
        return v;
    }

    // Presentation time continuous with an already unwrapped decode time: pts and dts of one frame are close, so
    // a gap of more than half the 32-bit range between them is a wrap between the two.
    static uint64_t unwrapPts(uint64_t pts, uint64_t dts_raw, uint64_t dts_unwrapped) {
        int64_t diff = static_cast<int64_t>(pts) - static_cast<int64_t>(dts_raw);
        if (pts < kWrap && dts_raw < kWrap) {
            if (diff > static_cast<int64_t>(kWrap / 2)) {
                diff -= static_cast<int64_t>(kWrap);
            } else if (diff < -static_cast<int64_t>(kWrap / 2)) {
                diff += static_cast<int64_t>(kWrap);
            }
        }
        int64_t out = static_cast<int64_t>(dts_unwrapped) + diff;
        return out < 0 ? 0 : static_cast<uint64_t>(out);
    }

    void reset() {
        _cycles = 0;
        _last = 0;
        _have = false;
    }

private:
    uint64_t _cycles = 0;
    uint64_t _last = 0;
    bool _have = false;
};

} // namespace mediakit

/*
 * Rewrites packet timestamps per track, keeping each track's last output and, for relative stamps,
 * an offset added to every input. The first packet of either track sets the shared base, which
 * holds until reset() clears it.
 */
#include "mediakit/Source/StampRevision.h"

#include "toolkit/Util/util.h"

namespace mediakit {

namespace {
// A step larger than these counts as a jump of the producer's clock and is smoothed to one frame
// interval.
constexpr int64_t kMaxForwardStepMS = 10000;
constexpr int64_t kMaxBackwardStepMS = 1000;
constexpr int64_t kJumpStepMS = 40;
} // namespace

void StampRevision::reset() {
    _started = false;
    _base = 0;
    _clock_base = 0;
    _track[0] = Track();
    _track[1] = Track();
}

uint32_t StampRevision::revise(bool audio, uint32_t stamp) {
    if (_mode == 0) {
        return stamp;
    }
    auto &st = _track[audio ? 1 : 0];
    if (_mode == 2) {
        const uint64_t now = toolkit::getCurrentMillisecond();
        if (!_started) {
            _started = true;
            _clock_base = now;
        }
        uint32_t out = static_cast<uint32_t>(now - _clock_base);
        // Holds the last output if the clock was set back, so this track never decreases.
        if (st.valid && out < st.last_out) {
            out = st.last_out;
        }
        st.valid = true;
        st.last_out = out;
        return out;
    }
    if (!_started) {
        _started = true;
        _base = stamp;
    }
    if (!st.valid) {
        st.valid = true;
        st.offset = -static_cast<int64_t>(_base);
    } else {
        const int64_t step = static_cast<int64_t>(stamp) - static_cast<int64_t>(st.last_in);
        if (step > kMaxForwardStepMS || step < -kMaxBackwardStepMS) {
            // Re-anchors the track: with last_in 5000, last_out 4000 and stamp 20000, the step is
            // 15000, the offset becomes -15960 and the output 4040.
            st.offset = static_cast<int64_t>(st.last_out) + kJumpStepMS - static_cast<int64_t>(stamp);
        }
    }
    int64_t out = static_cast<int64_t>(stamp) + st.offset;
    // A track whose first stamp lies before the shared base would go negative.
    if (out < 0) {
        out = 0;
    }
    st.last_in = stamp;
    st.last_out = static_cast<uint32_t>(out);
    return st.last_out;
}

} // namespace mediakit

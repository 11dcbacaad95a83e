#pragma once
// Timestamps of a stream revised as ProtocolOption::modify_stamp asks, before a packet is shared:
//   0  kept as the producer stamped them;
//   1  (and any other value) relative to the stream's first packet (audio and video share that base, so they stay in
//      step), a jump of the producer's clock smoothed to one frame interval;
//   2  the server's clock from the first packet on, never going back per track.
#include <cstdint>

namespace mediakit {

class StampRevision {
public:
    explicit StampRevision(int mode = 0) : _mode(mode) {}

    int mode() const { return _mode; }
    // The revised stamp of a packet of one track (audio or video).
    uint32_t revise(bool audio, uint32_t stamp);
    // The stream starts over.
    void reset();

private:
    struct Track {
        bool valid = false;
        uint32_t last_in = 0;
        uint32_t last_out = 0;
        int64_t offset = 0;
    };

    int _mode;
    bool _started = false;
    uint32_t _base = 0;
    uint64_t _clock_base = 0;
    Track _track[2];
};

} // namespace mediakit

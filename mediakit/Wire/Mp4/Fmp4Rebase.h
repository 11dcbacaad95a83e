#pragma once
// Per-player timeline of a shared fMP4 stream (ISO/IEC 14496-12 movie fragments).
//
// Every player of an "fmp4" source is sent the same fragments, numbered and timed from the start of
// the stream. Players that join later must still begin at decode time 0 and fragment sequence 1:
// VLC stops on a first fragment whose sequence number is not where it expects, and Media Source
// Extensions players would otherwise have to seek to the live edge. Fmp4Rebase rewrites only the
// movie fragment box (moof: mfhd sequence_number and every traf's tfdt baseMediaDecodeTime) into a
// small copy of the player's own; the media data that follows it is sent from the shared buffer.
//
// All tracks are shifted by the same instant, so audio and video stay in step: the earliest
// decode time in the player's first fragment becomes 0. Should the stream's numbering go backwards
// (its muxer restarted with a new initialisation segment), the player's timeline goes on from the
// end of what it was sent, so it never steps back.
//
// Pure code over byte buffers: one instance per player, single-threaded.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace mediakit {

class Fmp4Rebase {
public:
    // Reads the track timescales of an initialisation segment (moov/trak: tkhd track_ID,
    // mdia/mdhd timescale). False, with the known timescales kept, when it holds none.
    bool setInitSegment(const char *data, size_t size);

    // One fragment (moof, then mdat and whatever follows, as the muxer wrote it). On success
    // `moof` holds the rewritten movie fragment box and `rest` is the offset of the bytes to send
    // unchanged after it (the size of the original moof). False when the bytes do not begin with a
    // movie fragment this class understands or name a track without a timescale; the caller then
    // sends them as they are.
    bool rebase(const char *data, size_t size, std::string &moof, size_t &rest);

    bool started() const { return _started; }

private:
    struct TrafInfo {
        size_t tfdt_at = 0; // offset of the decode time field in the moof
        bool tfdt_64 = false;
        uint32_t track_id = 0;
        uint64_t decode_time = 0;
        uint64_t duration = 0; // sum of the trun sample durations
    };
    struct Anchor {
        // Input decode time `ref_time` of a track with timescale `ref_scale`...
        uint64_t ref_time = 0;
        uint32_t ref_scale = 1;
        // ...is output time `out_time` in timescale `out_scale`.
        uint64_t out_time = 0;
        uint32_t out_scale = 1;
    };

    bool parse(const char *data, size_t size, size_t &moof_size, size_t &seq_at, uint32_t &seq, TrafInfo *trafs,
               size_t &ntraf) const;
    void anchorAt(const TrafInfo *trafs, size_t ntraf, uint32_t seq);
    uint64_t outTime(uint64_t in, uint32_t scale) const;

    static constexpr size_t kMaxTraf = 8;

    std::map<uint32_t, uint32_t> _timescale; // track id -> timescale
    bool _started = false;
    Anchor _anchor;
    uint32_t _seq_in_last = 0; // last input sequence number
    uint32_t _seq_offset = 0;  // output = input - offset
    // End of what was sent, as a time in some track's scale, so a re-anchor continues from it.
    uint64_t _end_time = 0;
    uint32_t _end_scale = 1;
};

// floor(a * b / c) without overflow for a < 2^64, b and c < 2^32 (c > 0); saturates when the result does not fit.
uint64_t mulDiv(uint64_t a, uint32_t b, uint32_t c);

} // namespace mediakit

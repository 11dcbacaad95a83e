#pragma once
// Fragmented MP4 (ISO/IEC 14496-12 movie fragments) for live HTTP fMP4 and Media Source Extensions players.
//
// Output is an initialisation segment (ftyp + moov) followed by media fragments (moof + mdat). A fragment starts
// at every video key frame; between key frames, and in audio-only streams, a fragment is closed once it spans the
// configured fragment length. Each output buffer is complete and immutable, so one buffer serves every reader.
//
// Video arrives as one Annex-B NAL unit per frame; the NAL units of one decode time form one sample, stored with
// 4-byte length prefixes (ISO/IEC 14496-15). Parameter sets travel in the avcC/hvcC of the init segment; a change
// of them starts a new init segment before the next key fragment. Access unit delimiters are dropped.
// AAC arrives raw; its AudioSpecificConfig goes into esds.
//
// Pure code: single-threaded use, no I/O.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "mediakit/Codec/Frame.h"
#include "mediakit/Codec/Track.h"
#include "mediakit/Wire/StampUnwrap.h"
#include "toolkit/Util/ObjectStatistic.h"

namespace mediakit {

class Fmp4Muxer {
public:
    using Ptr = std::shared_ptr<Fmp4Muxer>;
    using Buffer = std::shared_ptr<const std::string>;
    // `bytes` is a whole init segment or a whole fragment. `key_fragment`: the fragment starts with a video key
    // frame (or holds audio only in a stream without video), so a new reader may start with it after the init
    // segment. Init segments are reported with key_fragment true.
    using onSegment = std::function<void(const Buffer &bytes, bool is_init_segment, bool key_fragment)>;

    static constexpr uint32_t kDefaultFragmentMs = 100;

    // fragment_ms: a fragment is closed once it spans at least this long (0: every video picture, or every audio
    // frame without video, is its own fragment).
    explicit Fmp4Muxer(onSegment cb = nullptr, uint32_t fragment_ms = kDefaultFragmentMs);
    ~Fmp4Muxer();

    void setOnSegment(onSegment cb) { _on_segment = std::move(cb); }

    // H.264, H.265 and AAC are muxed; one video and one audio track at most. False for anything else (the
    // track's frames are then ignored). Tracks are added before the first frame; a track that is not ready when
    // muxing starts is left out of the stream.
    bool addTrack(const Track::Ptr &track);
    // Forgets tracks and state; the next output starts with a new init segment.
    void resetTracks();

    // Frames of tracks not added are ignored (false). Video before the first key frame is dropped, and so is
    // audio before it in a stream with video.
    bool inputFrame(const Frame::Ptr &frame);
    // End of input: writes out the fragment being gathered.
    void flush();

    // RFC 6381 codecs parameter of the muxed tracks, e.g. "avc1.64001f,mp4a.40.2"; empty before the tracks are
    // ready.
    std::string getCodecs() const;
    // "video/mp4; codecs=\"...\"" (or audio/mp4 for audio only) for MediaSource.isTypeSupported/addSourceBuffer.
    std::string getMimeType() const;
    // Latest init segment, nullptr before the first.
    Buffer getInitSegment() const { return _init_segment; }
    bool haveVideo() const;
    // Stream time (ms, on the clock of the input's dts) of the first sample of the fragment last reported;
    // read it from the segment callback.
    uint64_t fragmentStartMs() const { return _fragment_start_ms; }

private:
    struct Sample {
        uint64_t decode_time; // track timescale, from the stream start
        uint32_t size;
        int32_t cts_offset;
        bool sync;
    };
    struct TrackCtx {
        Track::Ptr track;
        CodecId codec = CodecInvalid;
        uint32_t track_id = 0;
        uint32_t timescale = 0;
        bool active = false;    // part of the current init segment
        std::string extra_data; // configuration record in the current init segment
        int width = 0;
        int height = 0;
        // gathered fragment
        std::vector<Sample> samples;
        std::string data;
        // timing
        bool have_last = false;
        uint64_t last_decode_time = 0;
        uint64_t last_duration = 0;
        uint64_t next_audio_time = 0; // expected decode time of the next audio frame
    };
    struct PendingAu {
        bool valid = false;
        uint64_t dts = 0; // unwrapped, ms
        uint64_t pts = 0;
        bool key = false;
        std::string data; // length-prefixed NAL units
    };

    TrackCtx *video() { return _video_index < 0 ? nullptr : &_tracks[_video_index]; }
    TrackCtx *audio() { return _audio_index < 0 ? nullptr : &_tracks[_audio_index]; }

    void inputVideoNal(const Frame::Ptr &frame, uint64_t dts, uint64_t pts);
    void inputAudio(const Frame::Ptr &frame, uint64_t dts);
    void onAccessUnit(PendingAu &au);
    bool start(uint64_t base_dts);
    bool configChanged() const;
    void writeInitSegment();
    void flushFragment(bool key_fragment);
    uint64_t fragmentSpanMs() const;
    uint64_t defaultDuration(const TrackCtx &t) const;
    void emit(std::string &&bytes, bool init, bool key);

private:
    onSegment _on_segment;
    uint32_t _fragment_ms;
    std::vector<TrackCtx> _tracks;
    int _video_index = -1;
    int _audio_index = -1;
    bool _started = false;
    uint64_t _base_dts = 0; // ms, unwrapped: decode time 0
    uint32_t _sequence = 0;
    uint64_t _fragment_start_ms = 0;
    bool _fragment_key = false;
    bool _fragment_open = false;
    PendingAu _au;
    StampUnwrap _unwrap;
    Buffer _init_segment;
    toolkit::ObjectStatistic<Fmp4Muxer> _statistic;
};

// RFC 6381 codec strings from decoder configuration records (ISO/IEC 14496-15 Annex E for HEVC).
// Empty when the record is too short.
std::string avcCodecString(const std::string &avcc);
std::string hevcCodecString(const std::string &hvcc);
std::string aacCodecString(const std::string &audio_specific_config);

} // namespace mediakit

#pragma once
// MPEG-2 transport stream (ISO/IEC 13818-1) for HTTP-TS and HLS segments.
//
// One program: PAT, PMT (PID 0x1000), video on PID 0x100 (H.264 stream_type 0x1B, H.265 0x24) and audio on PID
// 0x101 (AAC in ADTS, 0x0F). Each video access unit is one PES with PTS/DTS (90 kHz), led by an access unit
// delimiter and, before a key picture, by the parameter sets when the access unit does not carry them. PAT and PMT
// are written before every key picture (in audio-only streams at least every kPsiIntervalMs), so every chunk
// flagged key is a place where a player can join and where a segment can start. PCR rides on the video PID, or on
// the audio PID without video.
//
// Output is a chunk of whole 188-byte packets per access unit (audio frames are gathered into one PES for a
// short while to save packet overhead). Pure code: single-threaded use, no I/O.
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

class TsMuxer {
public:
    using Ptr = std::shared_ptr<TsMuxer>;
    using Buffer = std::shared_ptr<const std::string>;
    // `bytes`: whole TS packets. `timestamp_ms`: decode time of the chunk's first frame (continuous across 32-bit
    // wraps of the input). `key`: the chunk begins with PAT/PMT and a random access point.
    using onChunk = std::function<void(const Buffer &bytes, uint64_t timestamp_ms, bool key)>;

    static constexpr size_t kPacketSize = 188;
    static constexpr uint16_t kPmtPid = 0x1000;
    static constexpr uint16_t kVideoPid = 0x100;
    static constexpr uint16_t kAudioPid = 0x101;
    // Audio frames gathered into one PES at most this long.
    static constexpr uint64_t kAudioMergeMs = 100;
    // PAT/PMT repetition (and join points) for streams without video.
    static constexpr uint64_t kPsiIntervalMs = 500;

    explicit TsMuxer(onChunk cb = nullptr);
    ~TsMuxer();

    void setOnChunk(onChunk cb) { _on_chunk = std::move(cb); }

    // H.264, H.265 and AAC; one video and one audio track at most. False otherwise (frames then ignored).
    // Tracks are added before the first frame.
    bool addTrack(const Track::Ptr &track);
    void resetTracks();

    // Video before the first key picture is dropped, and so is audio before it in a stream with video.
    bool inputFrame(const Frame::Ptr &frame);
    // End of input: writes out buffered audio and the access unit being gathered.
    void flush();

    // CRC-32/MPEG-2 of PSI sections.
    static uint32_t crc32(const uint8_t *data, size_t size);

private:
    struct Stream {
        Track::Ptr track;
        CodecId codec = CodecInvalid;
        uint16_t pid = 0;
        uint8_t stream_type = 0;
        uint8_t stream_id = 0;
        uint8_t cc = 0;
    };
    struct PendingAu {
        bool valid = false;
        uint64_t dts = 0;
        uint64_t pts = 0;
        bool key = false;
        bool have_aud = false;
        bool first_nal = true;
        bool have_vps = false, have_sps = false, have_pps = false;
        std::string nals; // Annex-B, 4-byte start codes
    };
    struct Piece {
        const char *data;
        size_t size;
    };
    struct PendingAudio {
        uint64_t dts = 0;
        uint64_t pts = 0;
        std::string data; // ADTS frames
    };

    Stream *video() { return _video_index < 0 ? nullptr : &_streams[_video_index]; }
    Stream *audio() { return _audio_index < 0 ? nullptr : &_streams[_audio_index]; }

    void inputVideoNal(const Frame::Ptr &frame, uint64_t dts, uint64_t pts);
    void inputAudio(const Frame::Ptr &frame, uint64_t dts, uint64_t pts);
    void writeAccessUnit(PendingAu &au);
    void flushAudio();
    void writePsi(std::string &out);
    // One PES split into TS packets; the payload is the concatenation of `pieces`.
    void writePes(std::string &out, Stream &s, uint64_t pts, uint64_t dts, bool with_pcr, bool random_access,
                  const Piece *pieces, size_t count);
    void writeSection(std::string &out, uint16_t pid, uint8_t &cc, const std::string &section);
    void emit(std::string &&bytes, uint64_t ts, bool key);

private:
    onChunk _on_chunk;
    std::vector<Stream> _streams;
    int _video_index = -1;
    int _audio_index = -1;
    bool _started = false;
    uint8_t _pat_cc = 0;
    uint8_t _pmt_cc = 0;
    bool _have_psi_time = false;
    uint64_t _last_psi_ms = 0;
    std::string _aac_config; // cached for the ADTS headers
    PendingAu _au;
    PendingAudio _audio;
    StampUnwrap _unwrap;
    toolkit::ObjectStatistic<TsMuxer> _statistic;
};

} // namespace mediakit

/*
 * Turns H.264/H.265 and AAC frames into fragmented MP4: an init segment, then moof/mdat pairs,
 * handed to a callback. Video NAL units are gathered into one picture per dts, pictures and audio
 * frames are queued on their track with decode times counted from a common base, and the queues
 * are written out together as a fragment. With a video track the output starts at a key picture,
 * and a key picture closes the fragment before it. Tracks must be added before the first output,
 * and flush() is needed at the end to get the last picture out.
 */
#include "mediakit/Wire/Mp4/Fmp4Muxer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "mediakit/Wire/Bytes.h"
#include "mediakit/Wire/Mp4/Mp4Boxes.h"

StatisticImp(mediakit::Fmp4Muxer);

namespace mediakit {

namespace {

using namespace mp4box;

// 90 ticks per millisecond, so video timestamps convert without a remainder.
constexpr uint32_t kVideoTimescale = 90000;
constexpr uint32_t kAacFrameSamples = 1024;
// With video, audio is normally written out with the video; if the video stalls, audio is not held longer.
constexpr uint64_t kMaxAudioHoldMs = 1000;

bool isVideo(CodecId codec) {
    return codec == CodecH264 || codec == CodecH265;
}

// The H.264 type is the low five bits of the header byte; the H.265 type is the six bits above the
// lowest one, so 0x46 gives 35.
bool isAud(CodecId codec, uint8_t nal_header) {
    if (codec == CodecH264) {
        return (nal_header & 0x1F) == 9;
    }
    return ((nal_header >> 1) & 0x3F) == 35;
}

char hexDigit(unsigned v) {
    return "0123456789ABCDEF"[v & 0xF];
}

} // namespace

// Prints the three bytes after the version byte of the avcC record: 64 00 1F becomes
// "avc1.64001f". A record too short to hold them gives an empty string, which getCodecs() leaves
// out.
std::string avcCodecString(const std::string &avcc) {
    if (avcc.size() < 4) {
        return std::string();
    }
    char buf[16];
    snprintf(buf, sizeof(buf), "avc1.%02x%02x%02x", static_cast<uint8_t>(avcc[1]), static_cast<uint8_t>(avcc[2]),
             static_cast<uint8_t>(avcc[3]));
    return buf;
}

// With profile byte 0x01, flags 0x60000000, level 93 and constraint bytes 90 00 00 00 00 00 the
// result is "hvc1.1.6.L93.90".
std::string hevcCodecString(const std::string &hvcc) {
    // HEVCDecoderConfigurationRecord: [1] profile_space(2) tier(1) profile_idc(5), [2..5] compatibility flags,
    // [6..11] constraint indicator flags, [12] level_idc.
    if (hvcc.size() < 13) {
        return std::string();
    }
    auto b = [&](size_t i) { return static_cast<uint8_t>(hvcc[i]); };
    std::string out = "hvc1.";
    unsigned space = b(1) >> 6;
    if (space) {
        out += static_cast<char>('A' + space - 1);
    }
    out += std::to_string(b(1) & 0x1F);
    // Compatibility flags with their bits reversed, in hexadecimal without leading zeros.
    uint32_t flags = (uint32_t(b(2)) << 24) | (uint32_t(b(3)) << 16) | (uint32_t(b(4)) << 8) | b(5);
    // Bit i moves to bit 31 - i: 0x60000000 has bits 30 and 29 set, which become bits 1 and 2,
    // hence "6".
    uint32_t rev = 0;
    for (int i = 0; i < 32; ++i) {
        rev |= ((flags >> i) & 1U) << (31 - i);
    }
    char buf[16];
    snprintf(buf, sizeof(buf), ".%X", rev);
    out += buf;
    out += (b(1) & 0x20) ? ".H" : ".L";
    out += std::to_string(b(12));
    // Constraint bytes, trailing zero bytes left out.
    int last = -1;
    for (int i = 0; i < 6; ++i) {
        if (b(6 + i)) {
            last = i;
        }
    }
    for (int i = 0; i <= last; ++i) {
        out += '.';
        uint8_t v = b(6 + i);
        // A byte below 0x10 is written as one digit. A zero byte that comes before the last
        // non-zero one still appears, as "0", so later bytes keep their position.
        if (v >> 4) {
            out += hexDigit(v >> 4);
        }
        out += hexDigit(v);
    }
    return out;
}

// The object type is the top five bits: 0x12 gives 2, so "mp4a.40.2".
std::string aacCodecString(const std::string &asc) {
    if (asc.empty()) {
        return std::string();
    }
    unsigned aot = static_cast<uint8_t>(asc[0]) >> 3;
    // 31 is an escape: the type is then 32 plus the next six bits, which straddle two bytes. F9 40
    // gives 32 + 10 = 42.
    if (aot == 31 && asc.size() >= 2) {
        aot = 32 + (((static_cast<uint8_t>(asc[0]) & 0x07) << 3) | (static_cast<uint8_t>(asc[1]) >> 5));
    }
    return "mp4a.40." + std::to_string(aot);
}

Fmp4Muxer::Fmp4Muxer(onSegment cb, uint32_t fragment_ms) : _on_segment(std::move(cb)), _fragment_ms(fragment_ms) {}

// Does not flush: a pending picture and an open fragment are lost unless flush() was called
// before.
Fmp4Muxer::~Fmp4Muxer() = default;

// Takes at most one video and one AAC track. Once started it refuses more, since the init segment
// already sent could not describe them.
bool Fmp4Muxer::addTrack(const Track::Ptr &track) {
    if (!track || _started) {
        return false;
    }
    CodecId codec = track->getCodecId();
    int *index = nullptr;
    if (isVideo(codec)) {
        index = &_video_index;
    } else if (codec == CodecAAC) {
        index = &_audio_index;
    } else {
        return false;
    }
    if (*index >= 0) {
        return false;
    }
    TrackCtx ctx;
    ctx.track = track;
    ctx.codec = codec;
    // MP4 track ids start at 1; 0 is not a valid id.
    ctx.track_id = static_cast<uint32_t>(_tracks.size() + 1);
    *index = static_cast<int>(_tracks.size());
    _tracks.push_back(std::move(ctx));
    return true;
}

// Drops the pending picture and queued samples without writing them, and forgets the time base.
// The callback and the fragment length stay, so tracks can be added again for a new stream.
void Fmp4Muxer::resetTracks() {
    _tracks.clear();
    _video_index = _audio_index = -1;
    _started = false;
    _base_dts = 0;
    _sequence = 0;
    _fragment_open = false;
    _fragment_key = false;
    _au = PendingAu();
    _unwrap.reset();
    _init_segment.reset();
}

// Before the start an added video track counts even if it is not ready. Afterwards it counts only
// if it made it into the init segment; otherwise audio decides the fragments alone.
bool Fmp4Muxer::haveVideo() const {
    return _video_index >= 0 && (!_started || _tracks[_video_index].active);
}

// True means the frame was taken in, not that it will be written: frames before the start or
// before the time base are dropped later without notice.
bool Fmp4Muxer::inputFrame(const Frame::Ptr &frame) {
    if (!frame) {
        return false;
    }
    TrackCtx *t = nullptr;
    TrackType type = frame->getTrackType();
    if (type == TrackVideo) {
        t = video();
    } else if (type == TrackAudio) {
        t = audio();
    }
    // A frame with nothing after its prefix is refused here, which lets inputVideoNal() read the
    // first NAL byte unchecked.
    if (!t || t->codec != frame->getCodecId() || frame->size() <= frame->prefixSize()) {
        return false;
    }
    // Both tracks go through the same unwrapper, so audio and video stay on one timeline.
    uint64_t dts = _unwrap.unwrap(frame->dts());
    if (type == TrackVideo) {
        inputVideoNal(frame, dts, StampUnwrap::unwrapPts(frame->pts(), frame->dts(), dts));
    } else {
        inputAudio(frame, dts);
    }
    return true;
}

void Fmp4Muxer::inputVideoNal(const Frame::Ptr &frame, uint64_t dts, uint64_t pts) {
    // A new dts is the only sign that the previous picture is complete, so each picture waits for
    // the next one or for flush(). This comes before the skip below so that a parameter set or
    // delimiter with a new dts also ends the picture.
    if (_au.valid && dts != _au.dts) {
        onAccessUnit(_au);
        _au.valid = false;
        _au.key = false;
        _au.data.clear();
    }
    const char *nal = frame->data() + frame->prefixSize();
    size_t len = frame->size() - frame->prefixSize();
    // Parameter sets live in the sample entry; delimiters have no place in MP4 samples.
    if (frame->configFrame() || isAud(video()->codec, static_cast<uint8_t>(nal[0]))) {
        return;
    }
    if (!_au.valid) {
        _au.valid = true;
        _au.dts = dts;
        _au.pts = pts;
    }
    // One key NAL makes the whole picture a key picture.
    _au.key = _au.key || frame->keyFrame();
    ByteWriter w(_au.data);
    // MP4 samples carry a length before each NAL unit in place of the start code.
    w.u32(static_cast<uint32_t>(len));
    w.bytes(nal, len);
}

// Decides which tracks take part: those ready now and with codec configuration. A track that is
// late stays out until resetTracks(). If none qualifies nothing changes, and the caller tries
// again with a later frame.
bool Fmp4Muxer::start(uint64_t base_dts) {
    bool any = false;
    for (auto &t : _tracks) {
        t.active = t.track->ready() && !t.track->getExtraData().empty();
        any = any || t.active;
    }
    if (!any) {
        return false;
    }
    _started = true;
    _base_dts = base_dts;
    writeInitSegment();
    return true;
}

// Places a finished picture on the video timeline and queues it. Until the start, pictures are
// dropped up to the first key picture for which start() succeeds; that one becomes time 0.
void Fmp4Muxer::onAccessUnit(PendingAu &au) {
    TrackCtx &v = *video();
    if (!_started) {
        if (!au.key || !start(au.dts)) {
            return;
        }
    }
    // A dts before the base must go, as the unsigned subtraction below would wrap.
    if (!v.active || au.dts < _base_dts || au.data.empty()) {
        return;
    }
    uint64_t t = (au.dts - _base_dts) * (kVideoTimescale / 1000);
    if (v.have_last && t <= v.last_decode_time) {
        // Decode time must grow; a stream whose clock steps back continues from where it was.
        t = v.last_decode_time + defaultDuration(v);
    }
    if (au.key) {
        // This duration has to be set before the flush, which writes it for the last picture. A
        // fragment cut by length has no following picture yet and repeats the previous gap
        // instead.
        if (_fragment_open) {
            // The key picture gives the exact end of the previous fragment's last picture.
            v.last_duration = t - v.last_decode_time;
            flushFragment(_fragment_key);
        }
        // Checked after the flush, so the old fragment goes out under the old init segment and the
        // key picture follows the new one.
        if (configChanged()) {
            writeInitSegment();
        }
    }
    if (!_fragment_open) {
        _fragment_open = true;
        _fragment_key = au.key;
    } else if (v.samples.empty() && au.key) {
        _fragment_key = true;
    }
    int64_t cts_ms = static_cast<int64_t>(au.pts) - static_cast<int64_t>(au.dts);
    // The trun box is written as version 0, whose offsets are unsigned, so a pts before the dts
    // counts as 0. The upper bound keeps the product with 90 within int32_t.
    cts_ms = std::max<int64_t>(0, std::min<int64_t>(cts_ms, INT32_MAX / (kVideoTimescale / 1000)));
    if (v.have_last) {
        v.last_duration = t - v.last_decode_time;
    }
    v.samples.push_back(Sample{t, static_cast<uint32_t>(au.data.size()),
                               static_cast<int32_t>(cts_ms * (kVideoTimescale / 1000)), au.key});
    v.data.append(au.data);
    v.last_decode_time = t;
    v.have_last = true;
    // The span includes the picture just added: at 25 fps and a limit of 1000 ms the 25th picture
    // closes the fragment (24 * 3600 + 3600 ticks = 1000 ms).
    if (fragmentSpanMs() >= _fragment_ms) {
        flushFragment(_fragment_key);
    }
}

// Converts the timestamp to the track's sample clock and queues the frame. At 48000 Hz a dts of 21
// ms is 1008 samples; 1024 was expected, so 1024 is used. A jump to 5000 is beyond half a frame
// and is followed, leaving a gap.
void Fmp4Muxer::inputAudio(const Frame::Ptr &frame, uint64_t dts) {
    TrackCtx &a = *audio();
    if (!_started) {
        // With video the stream starts at its first key frame.
        if (_video_index >= 0 || !start(dts)) {
            return;
        }
    }
    if (!a.active || dts < _base_dts) {
        return;
    }
    uint64_t exact = (dts - _base_dts) * a.timescale / 1000;
    uint64_t t = exact;
    if (a.have_last) {
        // Millisecond timestamps jitter against the sample clock: keep whole frames back to back while the
        // timestamps agree within half a frame, follow them when they do not.
        uint64_t expected = a.next_audio_time;
        uint64_t half = kAacFrameSamples / 2;
        if (exact + half >= expected && exact <= expected + half) {
            // Too early by more than half a frame and not after the last frame: following it would
            // stop decode time from growing, so the frame is appended instead.
            t = expected;
        } else if (exact <= a.last_decode_time) {
            t = expected;
        }
        a.last_duration = t - a.last_decode_time;
    }
    const char *data = frame->data() + frame->prefixSize();
    size_t len = frame->size() - frame->prefixSize();
    if (!_fragment_open) {
        _fragment_open = true;
        // Beside video, a fragment opened by audio is not a place to start playback: a key picture
        // would first close it and open its own.
        _fragment_key = !haveVideo();
    }
    a.samples.push_back(Sample{t, static_cast<uint32_t>(len), 0, true});
    a.data.append(data, len);
    a.last_decode_time = t;
    a.next_audio_time = t + kAacFrameSamples;
    a.have_last = true;
    uint64_t span = fragmentSpanMs();
    if (!haveVideo()) {
        if (span >= _fragment_ms) {
            flushFragment(true);
        }
    } else if (span >= kMaxAudioHoldMs) {
        flushFragment(_fragment_key);
    }
}

// Compares the tracks with the values writeInitSegment() stored. Only active tracks matter, as the
// others are not in the init segment.
bool Fmp4Muxer::configChanged() const {
    for (auto &t : _tracks) {
        if (!t.active) {
            continue;
        }
        if (t.track->getExtraData() != t.extra_data) {
            return true;
        }
        if (isVideo(t.codec)) {
            auto vt = std::dynamic_pointer_cast<VideoTrack>(t.track);
            if (vt && (vt->getVideoWidth() != t.width || vt->getVideoHeight() != t.height)) {
                return true;
            }
        }
    }
    return false;
}

// The length assumed for a sample whose successor is unknown: the last measured gap if there is
// one, else the nominal rate. 30 fps gives 3000 ticks; a frame rate outside 1 to 240 falls back to
// 25 fps, 3600 ticks.
uint64_t Fmp4Muxer::defaultDuration(const TrackCtx &t) const {
    if (t.last_duration) {
        return t.last_duration;
    }
    if (isVideo(t.codec)) {
        auto vt = std::dynamic_pointer_cast<VideoTrack>(t.track);
        float fps = vt ? vt->getVideoFps() : 0;
        if (fps >= 1 && fps <= 240) {
            return static_cast<uint64_t>(kVideoTimescale / fps + 0.5f);
        }
        return kVideoTimescale / 25;
    }
    return kAacFrameSamples;
}

// The longest track decides. The last sample's own length is added, since the distance between
// first and last decode time leaves it out.
uint64_t Fmp4Muxer::fragmentSpanMs() const {
    uint64_t span = 0;
    for (auto &t : _tracks) {
        if (t.samples.empty() || !t.timescale) {
            continue;
        }
        uint64_t last_len = isVideo(t.codec) ? defaultDuration(t) : kAacFrameSamples;
        uint64_t ticks = t.samples.back().decode_time - t.samples.front().decode_time + last_len;
        span = std::max(span, ticks * 1000 / t.timescale);
    }
    return span;
}

// Besides writing the boxes, this records each active track's configuration, size and timescale.
// Those copies serve configChanged(), getCodecs() and the time calculations, so it must run before
// any sample is queued.
void Fmp4Muxer::writeInitSegment() {
    std::string out;
    out.reserve(1024);
    ByteWriter w(out);
    {
        Mp4Box ftyp(w, "ftyp");
        w.fourcc("iso5");
        w.u32(512);
        w.fourcc("iso5");
        w.fourcc("iso6");
        w.fourcc("mp41");
    }
    Mp4Box moov(w, "moov");
    {
        Mp4Box mvhd(w, "mvhd", 0, 0);
        w.u32(0); // creation_time
        w.u32(0); // modification_time
        w.u32(1000);
        w.u32(0);          // duration: unknown, live
        w.u32(0x00010000); // rate 1.0
        w.u16(0x0100);     // volume 1.0
        w.zeros(2 + 8);
        writeMatrix(w);
        w.zeros(24);
        // next_track_ID: ids run from 1 to the number of tracks, so this one is free.
        w.u32(static_cast<uint32_t>(_tracks.size() + 1));
    }
    for (auto &t : _tracks) {
        if (!t.active) {
            continue;
        }
        t.extra_data = t.track->getExtraData();
        bool video = isVideo(t.codec);
        if (video) {
            auto vt = std::dynamic_pointer_cast<VideoTrack>(t.track);
            t.width = vt ? vt->getVideoWidth() : 0;
            t.height = vt ? vt->getVideoHeight() : 0;
            t.timescale = kVideoTimescale;
        } else {
            auto at = std::dynamic_pointer_cast<AudioTrack>(t.track);
            int rate = at ? at->getAudioSampleRate() : 0;
            if (t.timescale && static_cast<int>(t.timescale) != rate && t.have_last) {
                // Timeline already runs on the old clock; keep it so decode times stay monotonic.
            } else {
                t.timescale = rate > 0 ? static_cast<uint32_t>(rate) : 44100;
            }
        }
        Mp4Box trak(w, "trak");
        {
            Mp4Box tkhd(w, "tkhd", 0, 0x000003); // enabled, in movie
            w.u32(0);
            w.u32(0);
            w.u32(t.track_id);
            w.u32(0);
            w.u32(0); // duration
            w.zeros(8);
            w.u16(0);                  // layer
            w.u16(0);                  // alternate_group
            w.u16(video ? 0 : 0x0100); // volume
            w.u16(0);
            writeMatrix(w);
            // Width and height are 16.16 fixed point here, but plain integers in the sample entry.
            w.u32(static_cast<uint32_t>(t.width) << 16);
            w.u32(static_cast<uint32_t>(t.height) << 16);
        }
        Mp4Box mdia(w, "mdia");
        {
            Mp4Box mdhd(w, "mdhd", 0, 0);
            w.u32(0);
            w.u32(0);
            w.u32(t.timescale);
            w.u32(0);
            w.u16(0x55C4); // "und"
            w.u16(0);
        }
        writeHandler(w, video);
        Mp4Box minf(w, "minf");
        writeMediaInformationHeader(w, video);
        Mp4Box stbl(w, "stbl");
        {
            Mp4Box stsd(w, "stsd", 0, 0);
            w.u32(1);
            if (video) {
                bool h264 = t.codec == CodecH264;
                Mp4Box entry(w, h264 ? "avc1" : "hvc1");
                w.zeros(6);
                w.u16(1); // data_reference_index
                w.zeros(16);
                w.u16(static_cast<uint32_t>(t.width));
                w.u16(static_cast<uint32_t>(t.height));
                w.u32(0x00480000); // 72 dpi
                w.u32(0x00480000);
                w.u32(0);
                w.u16(1);    // frame_count
                w.zeros(32); // compressorname
                w.u16(0x0018);
                w.u16(0xFFFF);
                Mp4Box cfg(w, h264 ? "avcC" : "hvcC");
                w.bytes(t.extra_data);
            } else {
                auto at = std::dynamic_pointer_cast<AudioTrack>(t.track);
                int channels = at ? at->getAudioChannel() : 0;
                Mp4Box entry(w, "mp4a");
                w.zeros(6);
                w.u16(1);
                w.zeros(8);
                w.u16(static_cast<uint32_t>(channels > 0 ? channels : 2));
                w.u16(16);
                w.zeros(4);
                // The rate is 16.16 fixed point and has 16 bits for the whole part. 48000 fits;
                // 96000 does not and is written as 0, leaving the rate to the timescale and the
                // decoder configuration.
                w.u32(t.timescale < 65536 ? t.timescale << 16 : 0);
                Mp4Box esds(w, "esds", 0, 0);
                // Each descriptor states its length before its content, so sizes are worked out
                // from the inside out. The 13 covers the fixed fields of the decoder configuration
                // (1 + 1 + 3 + 4 + 4), the 3 the track id and one flag byte.
                size_t dsi = descriptorSize(t.extra_data.size());
                size_t dcd = descriptorSize(13 + dsi);
                size_t sl = descriptorSize(1);
                writeDescriptorHeader(w, 0x03, 3 + dcd + sl); // ES_Descriptor
                w.u16(t.track_id);
                w.u8(0);
                writeDescriptorHeader(w, 0x04, 13 + dsi); // DecoderConfigDescriptor
                w.u8(0x40);                               // Audio ISO/IEC 14496-3
                w.u8(0x15);                               // AudioStream, upStream 0, reserved 1
                w.u24(0);                                 // bufferSizeDB
                uint32_t bitrate = static_cast<uint32_t>(std::max(0, t.track->getBitRate()));
                w.u32(bitrate);
                w.u32(bitrate);
                writeDescriptorHeader(w, 0x05, t.extra_data.size()); // DecoderSpecificInfo
                w.bytes(t.extra_data);
                writeDescriptorHeader(w, 0x06, 1); // SLConfigDescriptor
                w.u8(0x02);
            }
        }
        {
            // The sample tables are required but empty: the samples are described in the
            // fragments.
            Mp4Box stts(w, "stts", 0, 0);
            w.u32(0);
        }
        {
            Mp4Box stsc(w, "stsc", 0, 0);
            w.u32(0);
        }
        {
            Mp4Box stsz(w, "stsz", 0, 0);
            w.u32(0);
            w.u32(0);
        }
        {
            Mp4Box stco(w, "stco", 0, 0);
            w.u32(0);
        }
    }
    {
        Mp4Box mvex(w, "mvex");
        for (auto &t : _tracks) {
            if (!t.active) {
                continue;
            }
            // The zero defaults for duration and size are overridden by each trun; the default
            // flags do apply to audio, whose trun carries none.
            Mp4Box trex(w, "trex", 0, 0);
            w.u32(t.track_id);
            w.u32(1); // default_sample_description_index
            w.u32(0);
            w.u32(0);
            w.u32(0);
        }
    }
    // moov is still in scope, so it is closed by hand before its bytes are moved away.
    moov.close();
    auto buf = std::make_shared<const std::string>(std::move(out));
    _init_segment = buf;
    if (_on_segment) {
        _on_segment(buf, true, true);
    }
}

// Writes the queued samples of all tracks as one moof and one mdat and empties the queues. Without
// an open fragment it does nothing, so callers need not check first.
void Fmp4Muxer::flushFragment(bool key_fragment) {
    if (!_fragment_open) {
        return;
    }
    _fragment_open = false;
    size_t total = 0;
    for (auto &t : _tracks) {
        total += t.data.size();
    }
    if (!total) {
        return;
    }
    uint64_t first = UINT64_MAX;
    for (auto &t : _tracks) {
        if (!t.samples.empty() && t.timescale) {
            first = std::min(first, t.samples.front().decode_time * 1000 / t.timescale);
        }
    }
    // Start of the fragment on the input timeline in milliseconds: the earliest first sample of
    // any track plus the base.
    _fragment_start_ms = _base_dts + (first == UINT64_MAX ? 0 : first);
    std::string out;
    out.reserve(total + 256);
    ByteWriter w(out);
    struct OffsetPatch {
        size_t at;
        size_t data_offset;
    };
    // Two are enough, as addTrack() accepts one video and one audio track.
    OffsetPatch patches[2];
    size_t npatch = 0;
    {
        Mp4Box moof(w, "moof");
        {
            Mp4Box mfhd(w, "mfhd", 0, 0);
            w.u32(++_sequence);
        }
        size_t data_offset = 0;
        for (auto &t : _tracks) {
            if (t.samples.empty()) {
                continue;
            }
            bool video = isVideo(t.codec);
            Mp4Box traf(w, "traf");
            {
                Mp4Box tfhd(w, "tfhd", 0, kTfhdBaseIsMoof);
                w.u32(t.track_id);
            }
            {
                // Version 1 has a 64-bit time; 32 bits at 90 kHz would overflow after about 13
                // hours.
                Mp4Box tfdt(w, "tfdt", 1, 0);
                w.u64(t.samples.front().decode_time);
            }
            uint32_t flags = kTrunDataOffset | kTrunDuration | kTrunSize;
            if (video) {
                flags |= kTrunFlags | kTrunCtsOffset;
            }
            Mp4Box trun(w, "trun", 0, flags);
            w.u32(static_cast<uint32_t>(t.samples.size()));
            // The data offset depends on the size of the whole moof, not known yet. A zero holds
            // the place and its position is noted.
            patches[npatch++] = OffsetPatch{w.pos(), data_offset};
            w.u32(0);
            for (size_t i = 0; i < t.samples.size(); ++i) {
                auto &s = t.samples[i];
                uint64_t dur;
                if (i + 1 < t.samples.size()) {
                    // Taken from decode times rather than assumed, so gaps and jitter inside the
                    // fragment are kept.
                    dur = t.samples[i + 1].decode_time - s.decode_time;
                } else if (video) {
                    dur = defaultDuration(t);
                } else {
                    dur = t.next_audio_time - s.decode_time;
                }
                w.u32(static_cast<uint32_t>(dur));
                w.u32(s.size);
                if (video) {
                    w.u32(s.sync ? kSyncSampleFlags : kNonSyncSampleFlags);
                    w.u32(static_cast<uint32_t>(s.cts_offset));
                }
            }
            data_offset += t.data.size();
        }
    }
    size_t moof_size = out.size();
    for (size_t i = 0; i < npatch; ++i) {
        // Offsets count from the start of moof, and 8 skips the mdat header. With a moof of 500
        // bytes and 1000 bytes in the first track, the tracks start at 508 and 1508.
        w.patch32(patches[i].at, static_cast<uint32_t>(moof_size + 8 + patches[i].data_offset));
    }
    w.u32(static_cast<uint32_t>(8 + total));
    w.fourcc("mdat");
    // The order must match the loop that wrote the traf boxes, because the offsets were summed in
    // it.
    for (auto &t : _tracks) {
        if (t.samples.empty()) {
            continue;
        }
        w.bytes(t.data);
        t.data.clear();
        t.samples.clear();
    }
    emit(std::move(out), false, key_fragment);
}

void Fmp4Muxer::emit(std::string &&bytes, bool init, bool key) {
    if (_on_segment) {
        _on_segment(std::make_shared<const std::string>(std::move(bytes)), init, key);
    }
}

// The pending picture goes in first so that it lands in the fragment being closed. The timeline is
// kept, so input may go on afterwards.
void Fmp4Muxer::flush() {
    if (_au.valid) {
        onAccessUnit(_au);
        _au = PendingAu();
    }
    flushFragment(_fragment_key);
}

// Before the start this describes the tracks that are ready now, afterwards what the last init
// segment holds, so the string matches the bytes sent. Example: "avc1.64001f,mp4a.40.2".
std::string Fmp4Muxer::getCodecs() const {
    std::string out;
    for (auto &t : _tracks) {
        if (_started ? !t.active : !t.track->ready()) {
            continue;
        }
        std::string extra = _started ? t.extra_data : t.track->getExtraData();
        std::string one;
        switch (t.codec) {
        case CodecH264:
            one = avcCodecString(extra);
            break;
        case CodecH265:
            one = hevcCodecString(extra);
            break;
        case CodecAAC:
            one = aacCodecString(extra);
            break;
        default:
            break;
        }
        if (one.empty()) {
            continue;
        }
        if (!out.empty()) {
            out += ',';
        }
        out += one;
    }
    return out;
}

std::string Fmp4Muxer::getMimeType() const {
    return std::string(haveVideo() ? "video/mp4" : "audio/mp4") + "; codecs=\"" + getCodecs() + "\"";
}

} // namespace mediakit

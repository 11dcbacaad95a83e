#pragma once
// Tracks and frames of a stream that arrives as RTMP messages (an RTMP publisher, an FLV reader).
// Tracks are created from the sequence headers (H.264/H.265 legacy and enhanced, AAC) or the first
// packet (G.711); the metadata tells which tracks to expect, so the track list is known complete
// as soon as those exist.
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "mediakit/Codec/Track.h"
#include "mediakit/Wire/Rtmp/RtmpCodec.h"
#include "mediakit/Wire/Rtmp/RtmpPacket.h"
#include "mediakit/Wire/Rtmp/amf.h"

namespace mediakit {

class RtmpDemuxer {
public:
    using onTrack = std::function<void(const Track::Ptr &track)>;
    using onFrame = std::function<void(const Frame::Ptr &frame)>;

    // A new track (before its first frame).
    void setOnTrack(onTrack cb) { _on_track = std::move(cb); }
    // Every expected track exists.
    void setOnTracksCompleted(std::function<void()> cb) { _on_completed = std::move(cb); }
    // Frames, in stream order; config frames (parameter sets) included. The receiver feeds them to
    // the tracks (the demuxer does not).
    void setOnFrame(onFrame cb) { _on_frame = std::move(cb); }
    // enable_audio off: audio is not demuxed at all.
    void enableAudio(bool enable) { _enable_audio = enable; }

    // "videocodecid"/"audiocodecid" of the metadata announce the tracks.
    void loadMetaData(const AMFValue &meta);
    // False for a malformed body or a codec that is not handled (error() says which); the stream
    // goes on, the packet is only left out of the frames.
    bool inputRtmp(const RtmpPacket &pkt);

    std::vector<Track::Ptr> getTracks(bool ready = true) const;
    bool completed() const { return _completed; }
    const char *error() const { return _decoder.error(); }

private:
    void ensureVideoTrack();
    void ensureAudioTrack();
    void checkCompleted(uint32_t stamp);

    RtmpFrameDecoder _decoder;
    onTrack _on_track;
    onFrame _on_frame;
    std::function<void()> _on_completed;
    bool _enable_audio = true;

    // From the metadata: -1 unknown, 0 not expected, 1 expected.
    int _expect_video = -1;
    int _expect_audio = -1;
    Track::Ptr _video;
    Track::Ptr _audio;
    bool _completed = false;
    bool _have_first_stamp = false;
    uint32_t _first_stamp = 0;
};

} // namespace mediakit

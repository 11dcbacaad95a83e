#pragma once
// The "rtmp" form of a stream, fed by its MultiMediaSourceMuxer: either the publisher's RTMP
// messages as they are (inputRtmp), or tracks and frames that it encodes into RTMP messages.
// The source is registered when its first coded audio or video packet arrives, so that a player
// never finds it before its sequence headers are known.
//
// Both at once: a stream fed with RTMP messages may also be given a track of its muxer's own (the
// silent audio of a stream without audio); its frames are encoded here, and the producer's
// metadata is announced with that track added.
#include <memory>

#include "mediakit/Source/MediaSink.h"
#include "mediakit/Wire/Rtmp/RtmpCodec.h"
#include "mediakit/Forms/Rtmp/RtmpMediaSource.h"

namespace mediakit {

class RtmpMuxer : public MediaSinkInterface {
public:
    using Ptr = std::shared_ptr<RtmpMuxer>;

    // listener: the stream's muxer, the events delegate of the source.
    RtmpMuxer(const MediaTuple &tuple, const ProtocolOption &option, const std::weak_ptr<MediaSourceEvent> &listener);
    // Unregisters the source while it is still whole.
    ~RtmpMuxer() override;

    // Frames path.
    bool addTrack(const Track::Ptr &track) override;
    void addTrackCompleted() override;
    void resetTracks() override;
    bool inputFrame(const Frame::Ptr &frame) override;
    void flush() override;
    int readerCount() override;

    // RTMP path.
    void inputMetaData(const AMFValue &meta);
    // The message is shared from here on.
    bool inputRtmp(const RtmpPacket::ConstPtr &pkt);

    const RtmpMediaSource::Ptr &getSource() const { return _source; }

private:
    void onPacket(const RtmpPacket::ConstPtr &pkt);
    // The producer's metadata, with the audio of a frame-fed track when it names none.
    void announceProducerMeta();

    const ProtocolOption _option;
    RtmpMediaSource::Ptr _source;
    std::unique_ptr<RtmpFrameEncoder> _encoder;
    std::vector<Track::Ptr> _tracks;
    bool _warned_regist = false;
    // The metadata of the RTMP producer (undefined when it sent none).
    AMFValue _producer_meta;
};

} // namespace mediakit

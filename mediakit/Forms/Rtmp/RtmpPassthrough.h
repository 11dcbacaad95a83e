#pragma once
// The input of a producer that speaks RTMP (a publishing session, a pulled RTMP or FLV stream).
// Its audio and video messages go into the stream's "rtmp" form as they are (byte for byte, one
// chunk encoding per message, nothing re-encoded), and are decoded into tracks and frames for every
// other form and recorder, which get them through the stream muxer's generic input.
//
//   auto form = std::dynamic_pointer_cast<RtmpMuxer>(muxer->takeOverForm("rtmp"));  // null: form off
//   RtmpPassthrough input(tuple, option, muxer, form);
//   input.inputMetaData(meta);  input.inputRtmp(pkt);  ...
//
// Timestamps are revised (ProtocolOption::modify_stamp) before a message is shared. One thread
// (the producer's poller).
#include <memory>

#include "mediakit/Forms/Rtmp/RtmpMuxer.h"
#include "mediakit/Source/MediaSink.h"
#include "mediakit/Source/MediaSource.h"
#include "mediakit/Source/StampRevision.h"
#include "mediakit/Wire/Rtmp/RtmpDemuxer.h"

namespace mediakit {

class RtmpPassthrough {
public:
    // target: the generic input of the stream (its muxer); form: the "rtmp" form the producer took
    // over, null when that form is off (messages are then only decoded).
    RtmpPassthrough(const MediaTuple &tuple, const ProtocolOption &option, std::weak_ptr<MediaSinkInterface> target,
                    std::shared_ptr<RtmpMuxer> form);

    // Metadata ("@setDataFrame"/"onMetaData").
    void inputMetaData(const AMFValue &meta);
    // An audio or video message; the caller gives it up (its stamp may be revised here, then it is
    // shared). False: not taken (not media, or audio turned off).
    bool inputRtmp(const RtmpPacket::Ptr &pkt);
    // The producer starts over (a new publish on the same stream).
    void reset();
    // A new producer continues the stream of one that ended: its codec configuration is decoded
    // afresh, and its first message is placed just after the last one shared, so that readers of
    // the stream see timestamps that keep rising.
    void continueStream();

    const std::shared_ptr<RtmpMuxer> &form() const { return _form; }

private:
    void setupDemuxer();

    const MediaTuple _tuple;
    const bool _enable_audio;
    std::weak_ptr<MediaSinkInterface> _target;
    std::shared_ptr<RtmpMuxer> _form;
    StampRevision _stamps;
    std::unique_ptr<RtmpDemuxer> _demuxer;
    bool _continue = false;
    int64_t _offset = 0;
    bool _any_out = false;
    uint32_t _last_out = 0;
};

} // namespace mediakit

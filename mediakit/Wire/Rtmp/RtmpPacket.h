#pragma once
// One complete RTMP message as the chunk stream carries it. Audio and video bodies are FLV tag
// bodies (the same bytes an FLV file holds after the 11-byte tag header).
#include "mediakit/Wire/Rtmp/RtmpConst.h"
#include "toolkit/Util/ObjectStatistic.h"

#include <cstdint>
#include <memory>
#include <string>

namespace mediakit {

class RtmpPacket {
public:
    // Ptr while the message is being built or revised; ConstPtr once it is shared (a source's
    // readers all hold the same object).
    using Ptr = std::shared_ptr<RtmpPacket>;
    using ConstPtr = std::shared_ptr<const RtmpPacket>;

    static Ptr create() { return std::make_shared<RtmpPacket>(); }
    static Ptr create(uint32_t chunkId, uint8_t typeId, uint32_t timeStamp, uint32_t streamId, std::string body);

    const char *data() const { return _body.data(); }
    size_t size() const { return _body.size(); }

    bool isVideo() const { return _type_id == MSG_VIDEO; }
    bool isAudio() const { return _type_id == MSG_AUDIO; }
    // A coded key frame (legacy AVC/HEVC NALU packets, enhanced CodedFrames/CodedFramesX, or the
    // key-frame flag of other codecs); sequence headers are not key frames.
    bool isVideoKeyFrame() const;
    // A decoder configuration: AVC/HEVC sequence header (legacy or enhanced SequenceStart),
    // AAC AudioSpecificConfig, enhanced audio SequenceStart.
    bool isConfigFrame() const;

public:
    uint32_t _chunk_id = 0;
    uint8_t _type_id = 0;
    uint32_t _time_stamp = 0;
    uint32_t _stream_id = 0;
    std::string _body;

private:
    toolkit::ObjectStatistic<RtmpPacket> _statistic;
};

} // namespace mediakit

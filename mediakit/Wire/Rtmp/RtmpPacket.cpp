/*
 * Builds RTMP messages and sorts audio and video ones by peeking at the first one or two bytes of
 * the FLV tag body; a body too short for the byte a test needs counts as a no.
 */
#include "mediakit/Wire/Rtmp/RtmpPacket.h"

StatisticImp(mediakit::RtmpPacket);

namespace mediakit {

RtmpPacket::Ptr RtmpPacket::create(uint32_t chunkId, uint8_t typeId, uint32_t timeStamp, uint32_t streamId,
                                   std::string body) {
    auto pkt = create();
    pkt->_chunk_id = chunkId;
    pkt->_type_id = typeId;
    pkt->_time_stamp = timeStamp;
    pkt->_stream_id = streamId;
    pkt->_body = std::move(body);
    return pkt;
}

bool RtmpPacket::isVideoKeyFrame() const {
    if (_type_id != MSG_VIDEO || _body.empty()) return false;
    uint8_t b0 = uint8_t(_body[0]);
    // With the enhanced flag set, the frame type has only three bits and the low nibble is a
    // packet type, not a codec: 0x91 means frame type 1, packet type 1.
    if (b0 & RTMP_EX_HEADER_FLAG) {
        uint8_t frameType = (b0 >> 4) & 0x07;
        uint8_t packetType = b0 & 0x0F;
        return frameType == RTMP_FRAME_KEY &&
               (packetType == RTMP_PKT_CODED_FRAMES || packetType == RTMP_PKT_CODED_FRAMES_X);
    }
    uint8_t frameType = b0 >> 4;
    uint8_t codec = b0 & 0x0F;
    if (frameType != RTMP_FRAME_KEY) return false;
    // AVC and HEVC sequence headers also carry the key-frame type, so the second byte decides:
    // 0x17 0x01 passes, 0x17 0x00 does not.
    if (codec == RTMP_VIDEO_CODEC_H264 || codec == RTMP_VIDEO_CODEC_H265) {
        return _body.size() > 1 && uint8_t(_body[1]) == RTMP_AVC_NALU;
    }
    return true;
}

bool RtmpPacket::isConfigFrame() const {
    if (_body.empty()) return false;
    uint8_t b0 = uint8_t(_body[0]);
    switch (_type_id) {
    case MSG_VIDEO: {
        if (b0 & RTMP_EX_HEADER_FLAG) return (b0 & 0x0F) == RTMP_PKT_SEQUENCE_START;
        uint8_t codec = b0 & 0x0F;
        return (codec == RTMP_VIDEO_CODEC_H264 || codec == RTMP_VIDEO_CODEC_H265) && _body.size() > 1 &&
               uint8_t(_body[1]) == RTMP_AVC_SEQUENCE_HEADER;
    }
    case MSG_AUDIO: {
        uint8_t format = b0 >> 4;
        if (format == RTMP_AUDIO_CODEC_AAC) return _body.size() > 1 && uint8_t(_body[1]) == RTMP_AAC_SEQUENCE_HEADER;
        if (format == RTMP_AUDIO_CODEC_EX_HEADER) return (b0 & 0x0F) == RTMP_PKT_SEQUENCE_START;
        return false;
    }
    default:
        return false;
    }
}

} // namespace mediakit

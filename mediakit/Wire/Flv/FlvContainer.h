#pragma once
// FLV container (Adobe "Video File Format Specification" 10.1, annex E): the file header, tags
// with their PreviousTagSize trailer, the onMetaData script tag, and a resumable tag reader.
// A tag body is exactly the body of the RTMP message of the same type.
#include "mediakit/Wire/Rtmp/RtmpPacket.h"
#include "mediakit/Wire/Rtmp/amf.h"

#include <functional>
#include <string>

namespace mediakit {

constexpr size_t FLV_HEADER_SIZE = 9;
constexpr size_t FLV_TAG_HEADER_SIZE = 11;
constexpr size_t FLV_PREVIOUS_TAG_SIZE = 4;
constexpr uint8_t FLV_FLAG_AUDIO = 0x04;
constexpr uint8_t FLV_FLAG_VIDEO = 0x01;

// "FLV", version 1, the audio/video flags, header size 9, and PreviousTagSize0 (13 bytes).
std::string makeFlvHeader(bool hasAudio, bool hasVideo);

// The 11-byte tag header: type, data size, timestamp (24 bits + 8 extended bits), stream id 0.
void appendFlvTagHeader(std::string &out, uint8_t tagType, uint32_t timeStamp, uint32_t dataSize);
// Header, body and PreviousTagSize. False (nothing appended) for a body over 16 MiB - 1.
bool appendFlvTag(std::string &out, uint8_t tagType, uint32_t timeStamp, const char *body, size_t size);
bool appendFlvTag(std::string &out, const RtmpPacket &pkt);
std::string makeFlvTag(const RtmpPacket &pkt);
// Script tag at time 0: "onMetaData" and the metadata as an ECMA array.
std::string makeFlvMetaDataTag(const AMFValue &meta);

// Reads an FLV byte stream (a file or an HTTP-FLV response) tag by tag. Tags come out as
// RtmpPackets: type id = tag type, timestamp, stream id 1, chunk stream id by type (audio 6,
// video 7, others 5), the body as is. Result codes as for RtmpChunkDemuxer::input.
class FlvDemuxer {
public:
    using onPacket = std::function<void(RtmpPacket::Ptr pkt)>;

    explicit FlvDemuxer(size_t maxTagSize = RTMP_MAX_MESSAGE_LEN) : _max_tag_size(maxTagSize) {}

    RtmpParseResult input(const char *data, size_t size, RtmpPacket::Ptr &out);
    RtmpParseResult inputAll(const char *data, size_t size, const onPacket &cb);

    bool headerParsed() const { return _state > kHeader; }
    bool hasAudio() const { return _flags & FLV_FLAG_AUDIO; }
    bool hasVideo() const { return _flags & FLV_FLAG_VIDEO; }

private:
    enum State { kHeader, kSkipHeader, kPreviousTagSize, kTagHeader, kTagBody, kFailed };
    RtmpParseResult fail(size_t used, const char *why);

    State _state = kHeader;
    size_t _max_tag_size;
    uint8_t _flags = 0;
    uint8_t _buf[FLV_TAG_HEADER_SIZE];
    size_t _buf_len = 0;
    size_t _skip = 0;
    size_t _body_left = 0;
    RtmpPacket::Ptr _tag;
    const char *_error = nullptr;
};

} // namespace mediakit

/*
 * Writes FLV headers and tags into byte strings, and reads them back with a state machine that
 * accepts input cut at any byte. The reader runs once through the file header and any extra header
 * bytes, then cycles through previous tag size, tag header and tag body. Partial headers wait in
 * _buf and a partial body in _tag, so a call resumes where the last one stopped.
 */
#include "mediakit/Wire/Flv/FlvContainer.h"
#include "mediakit/Wire/Bytes.h"
#include "mediakit/Wire/Rtmp/RtmpProtocol.h"

#include <algorithm>
#include <cstring>

namespace mediakit {

using namespace byteorder;

std::string makeFlvHeader(bool hasAudio, bool hasVideo) {
    std::string out("FLV\x01", 4);
    put8(out, uint8_t((hasAudio ? FLV_FLAG_AUDIO : 0) | (hasVideo ? FLV_FLAG_VIDEO : 0)));
    put32(out, FLV_HEADER_SIZE);
    put32(out, 0); // PreviousTagSize0
    return out;
}

void appendFlvTagHeader(std::string &out, uint8_t tagType, uint32_t timeStamp, uint32_t dataSize) {
    put8(out, tagType & 0x1F);
    put24(out, dataSize & 0xFFFFFF);
    // The low 24 bits go first and the top byte after them: 0x01020304 is written as 02 03 04 01.
    put24(out, timeStamp & 0xFFFFFF);
    put8(out, uint8_t(timeStamp >> 24));
    put24(out, 0);
}

bool appendFlvTag(std::string &out, uint8_t tagType, uint32_t timeStamp, const char *body, size_t size) {
    // Checked before the first append, so a refused body leaves out untouched; makeFlvTag then
    // returns an empty string.
    if (size > RTMP_MAX_MESSAGE_LEN) return false;
    out.reserve(out.size() + FLV_TAG_HEADER_SIZE + size + FLV_PREVIOUS_TAG_SIZE);
    appendFlvTagHeader(out, tagType, timeStamp, uint32_t(size));
    out.append(body, size);
    // Counts header and body but not these four bytes: a 100-byte body gives 111.
    put32(out, uint32_t(FLV_TAG_HEADER_SIZE + size));
    return true;
}

bool appendFlvTag(std::string &out, const RtmpPacket &pkt) {
    return appendFlvTag(out, pkt._type_id, pkt._time_stamp, pkt.data(), pkt.size());
}

std::string makeFlvTag(const RtmpPacket &pkt) {
    std::string out;
    appendFlvTag(out, pkt);
    return out;
}

std::string makeFlvMetaDataTag(const AMFValue &meta) {
    std::string body = makeMetaDataBody(meta);
    std::string out;
    appendFlvTag(out, FLV_TAG_SCRIPT, 0, body.data(), body.size());
    return out;
}

// Failure is final: later input() calls consume nothing and repeat this error. Only the pointer is
// kept, so why must outlive the demuxer, as a string literal does.
RtmpParseResult FlvDemuxer::fail(size_t used, const char *why) {
    _state = kFailed;
    _error = why;
    _tag.reset();
    return RtmpParseResult::makeError(used, why);
}

// Returns after at most one tag, and sets out only then. The caller must pass the bytes beyond the
// used count again, followed by new data.
RtmpParseResult FlvDemuxer::input(const char *data, size_t size, RtmpPacket::Ptr &out) {
    size_t used = 0;
    // Collects `n` bytes of a fixed-size header into _buf; false while they are not all there.
    auto collect = [&](size_t n) {
        size_t take = std::min(n - _buf_len, size - used);
        if (take) std::memcpy(_buf + _buf_len, data + used, take);
        _buf_len += take;
        used += take;
        return _buf_len == n;
    };
    for (;;) {
        switch (_state) {
        case kFailed:
            return RtmpParseResult::makeError(0, _error);
        case kHeader: {
            if (!collect(FLV_HEADER_SIZE)) return RtmpParseResult::makeNeedMore(used);
            _buf_len = 0;
            if (std::memcmp(_buf, "FLV", 3) != 0) return fail(used, "not an FLV stream");
            if (_buf[3] != 1) return fail(used, "unsupported FLV version");
            _flags = _buf[4];
            uint32_t offset = load32(_buf + 5);
            // Also keeps the unsigned subtraction below from wrapping.
            if (offset < FLV_HEADER_SIZE) return fail(used, "bad FLV header size");
            _skip = offset - FLV_HEADER_SIZE;
            _state = kSkipHeader;
            break;
        }
        case kSkipHeader: {
            size_t take = std::min(_skip, size - used);
            _skip -= take;
            used += take;
            // A header of exactly 9 bytes leaves nothing to skip and passes straight through, even
            // with no input left.
            if (_skip) return RtmpParseResult::makeNeedMore(used);
            _state = kPreviousTagSize;
            break;
        }
        case kPreviousTagSize:
            // Not checked: writers disagree on it and the tag headers carry the sizes anyway.
            if (!collect(FLV_PREVIOUS_TAG_SIZE)) return RtmpParseResult::makeNeedMore(used);
            _buf_len = 0;
            _state = kTagHeader;
            break;
        case kTagHeader: {
            if (!collect(FLV_TAG_HEADER_SIZE)) return RtmpParseResult::makeNeedMore(used);
            _buf_len = 0;
            if (_buf[0] & 0x20) return fail(used, "encrypted FLV tags are not supported");
            uint8_t type = _buf[0] & 0x1F;
            size_t len = load24(_buf + 1);
            // Refuses the length before a packet is created for it.
            if (len > _max_tag_size) return fail(used, "FLV tag over the size limit");
            _tag = RtmpPacket::create();
            _tag->_type_id = type;
            _tag->_chunk_id = type == FLV_TAG_AUDIO ? CHUNK_AUDIO : type == FLV_TAG_VIDEO ? CHUNK_VIDEO : 5;
            _tag->_time_stamp = load24(_buf + 4) | (uint32_t(_buf[7]) << 24);
            _tag->_stream_id = 1;
            // The length is only a claim until the bytes arrive, so at most 64 KiB is reserved up
            // front and the body grows as needed.
            _tag->_body.reserve(std::min<size_t>(len, 64 * 1024));
            _body_left = len;
            _state = kTagBody;
            break;
        }
        case kTagBody: {
            size_t take = std::min(_body_left, size - used);
            _tag->_body.append(data + used, take);
            _body_left -= take;
            used += take;
            // An empty body needs no further input, so its tag completes in the same call as its
            // header.
            if (_body_left) return RtmpParseResult::makeNeedMore(used);
            out = std::move(_tag);
            _state = kPreviousTagSize;
            return RtmpParseResult::makeDone(used);
        }
        }
    }
}

// Ends only with need-more or an error, never with done. Tags completed before an error have
// already reached cb, and the used count covers the whole call.
RtmpParseResult FlvDemuxer::inputAll(const char *data, size_t size, const onPacket &cb) {
    size_t used = 0;
    for (;;) {
        RtmpPacket::Ptr pkt;
        auto r = input(data + used, size - used, pkt);
        used += r.used;
        if (r.failed()) return RtmpParseResult::makeError(used, r.error);
        if (r.needMore()) return RtmpParseResult::makeNeedMore(used);
        if (cb) cb(std::move(pkt));
    }
}

} // namespace mediakit

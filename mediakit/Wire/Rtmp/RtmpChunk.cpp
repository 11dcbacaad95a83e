/*
 * Turns RTMP chunk bytes into messages and messages back into chunks. For reading, input() gathers
 * a header with the help of headerLength(), lets startChunk() interpret it, appends the payload to
 * the pending packet of that chunk stream and passes a full packet through onMessage() before
 * returning it. The position is kept in members, so a buffer may end at any byte. For writing, the
 * stateless functions and RtmpChunkMuxer share putChunks(); the muxer also remembers the last
 * header per chunk stream so that it can choose a shorter one.
 */
#include "mediakit/Wire/Rtmp/RtmpChunk.h"
#include "mediakit/Wire/Bytes.h"

#include <algorithm>
#include <cstring>

namespace mediakit {

using namespace byteorder;

namespace {

// Message header length by chunk type (fmt 0..3).
constexpr size_t kMessageHeaderLen[4] = {11, 7, 3, 0};
// Initial reservation for a message body; the rest grows as bytes really arrive, so a declared
// length alone never allocates much.
constexpr size_t kInitialReserve = 64 * 1024;

// The low six bits select the form: 0 means one more id byte, 1 means two more, anything else is
// the id itself.
size_t basicHeaderLen(uint8_t b0) {
    switch (b0 & 0x3F) {
    case 0:
        return 2;
    case 1:
        return 3;
    default:
        return 1;
    }
}

// All bytes counted by basicHeaderLen() must be present. The low byte comes first in the long
// form, so 01 02 01 gives 64 + 2 + 256 = 322.
uint32_t basicHeaderCsid(const uint8_t *h) {
    switch (h[0] & 0x3F) {
    case 0:
        return 64 + uint32_t(h[1]);
    case 1:
        return 64 + uint32_t(h[1]) + (uint32_t(h[2]) << 8);
    default:
        return h[0] & 0x3F;
    }
}

} // namespace

//////////////////////////////////////////// demuxer ////////////////////////////////////////////

RtmpChunkDemuxer::RtmpChunkDemuxer(size_t maxMessageSize, size_t maxPendingBytes)
    : _max_message_size(maxMessageSize), _max_pending_bytes(maxPendingBytes ? maxPendingBytes : 4 * maxMessageSize) {}

// Once _error is set, input() returns it without reading a byte. Only the pointer is kept, so the
// text must outlive the demuxer, as a literal does.
RtmpParseResult RtmpChunkDemuxer::fail(size_t used, const char *why) {
    _error = why;
    _bytes_consumed += used;
    return RtmpParseResult::makeError(used, why);
}

// Tells how many header bytes are needed as far as the gathered ones show, so the answer grows in
// steps and input() asks again after each refill. A type 0 chunk on stream 3 with the timestamp
// field FFFFFF asks for 1, then 12, then 16 bytes. A result of 0 comes only with *why set.
size_t RtmpChunkDemuxer::headerLength(const char **why) {
    if (_header_len < 1) return 1;
    size_t basic = basicHeaderLen(_header[0]);
    if (_header_len < basic) return basic;
    uint8_t fmt = _header[0] >> 6;
    size_t len = basic + kMessageHeaderLen[fmt];
    if (_header_len < len) return len;
    bool extended;
    if (fmt < 3) {
        extended = load24(_header + basic) == RTMP_EXTENDED_TIMESTAMP;
    } else {
        // A type 3 header has no timestamp field, so only the last header of its chunk stream
        // tells whether four more bytes follow.
        auto it = _streams.find(basicHeaderCsid(_header));
        if (it == _streams.end() || !it->second.has_header) {
            *why = "type 3 chunk on a chunk stream without a header";
            return 0;
        }
        extended = it->second.extended;
    }
    return len + (extended ? 4 : 0);
}

// Needs the complete header in _header and leaves _current and _payload_left ready for the
// payload. The chunk either continues the pending packet of its stream or opens a new one.
bool RtmpChunkDemuxer::startChunk(const char **why) {
    const uint8_t *h = _header;
    uint8_t fmt = h[0] >> 6;
    uint32_t csid = basicHeaderCsid(h);
    const uint8_t *m = h + basicHeaderLen(h[0]);

    auto it = _streams.find(csid);
    if (it == _streams.end()) {
        // A chunk stream must start with a header that gives the message length; type 1 lacks only
        // the stream id, which then defaults to 0.
        if (fmt >= 2) {
            *why = "chunk stream starts without a message header";
            return false;
        }
        it = _streams.emplace(csid, ChunkStream()).first;
    }
    // _current keeps a pointer to this entry across calls. That works because unordered_map does
    // not move its elements when it rehashes and no entry is erased here.
    ChunkStream &cs = it->second;

    if (fmt == 3) {
        if (cs.pending) {
            // Continuation of the message being joined; an extended timestamp here only repeats it.
            _current = &cs;
            // With a 300-byte message and a chunk size of 128 the chunks carry 128, 128 and 44
            // bytes.
            _payload_left = std::min<size_t>(_chunk_size, cs.length - cs.pending->_body.size());
            return true;
        }
        // A new message with every header field of the previous one, the delta included.
        cs.timestamp += cs.ts_field;
    } else {
        // While a packet is pending, cs.length must stay the value that was added to
        // _pending_bytes, since the same value is subtracted later. A new header would overwrite
        // it.
        if (cs.pending) {
            *why = "message header inside an unfinished message";
            return false;
        }
        uint32_t field = load24(m);
        cs.extended = field == RTMP_EXTENDED_TIMESTAMP;
        // The extended value follows the whole message header, so its offset depends on the chunk
        // type.
        if (cs.extended) field = load32(m + kMessageHeaderLen[fmt]);
        // Unsigned arithmetic: deltas accumulate with the 32-bit wrap of RTMP timestamps.
        cs.timestamp = fmt == 0 ? field : cs.timestamp + field;
        // After type 0 this is the absolute timestamp, so a type 3 header that opens the next
        // message adds all of it: 1000 becomes 2000.
        cs.ts_field = field;
        if (fmt <= 1) {
            cs.length = load24(m + 3);
            cs.type_id = m[6];
        }
        if (fmt == 0) cs.stream_id = load32le(m + 7);
        cs.has_header = true;
    }

    if (cs.length > _max_message_size) {
        *why = "message length over the limit";
        return false;
    }
    // _pending_bytes never exceeds the limit, so the subtraction cannot wrap. The full declared
    // length is counted before any payload arrives.
    if (cs.length > _max_pending_bytes - _pending_bytes) {
        *why = "too many unfinished messages";
        return false;
    }
    auto pkt = RtmpPacket::create();
    pkt->_chunk_id = csid;
    pkt->_type_id = cs.type_id;
    pkt->_time_stamp = cs.timestamp;
    pkt->_stream_id = cs.stream_id;
    pkt->_body.reserve(std::min<size_t>(cs.length, kInitialReserve));
    _pending_bytes += cs.length;
    cs.pending = std::move(pkt);
    _current = &cs;
    _payload_left = std::min<size_t>(_chunk_size, cs.length);
    return true;
}

// The header fields stay in place, so the chunk stream can go on with any header type after an
// abort.
void RtmpChunkDemuxer::dropPending(ChunkStream &cs) {
    if (!cs.pending) return;
    _pending_bytes -= cs.length;
    cs.pending.reset();
}

// Sees each finished message before the caller does. The two control types need a big-endian
// 32-bit value: the new chunk size, or the id of the chunk stream to abort.
bool RtmpChunkDemuxer::onMessage(const RtmpPacket &pkt, const char **why) {
    if (pkt._type_id != MSG_SET_CHUNK && pkt._type_id != MSG_ABORT) return true;
    if (pkt.size() < 4) {
        *why = "truncated protocol control message";
        return false;
    }
    uint32_t value = load32(reinterpret_cast<const uint8_t *>(pkt.data()));
    if (pkt._type_id == MSG_SET_CHUNK) {
        if (value == 0) {
            *why = "chunk size 0";
            return false;
        }
        if (value > CHUNK_SIZE_MAX) {
            *why = "chunk size over 0x7FFFFFFF";
            return false;
        }
        // Messages still being joined use the new size from their next chunk on, because
        // _payload_left is set at each chunk start.
        _chunk_size = value;
    } else {
        // An abort for an unknown id must not add an entry, hence find() and not operator[].
        auto it = _streams.find(value);
        if (it != _streams.end()) dropPending(it->second);
    }
    return true;
}

// Loops over chunks until a message is whole or the buffer runs out. _current is null while a
// header is gathered and set while payload is read, which is how a call resumes where the last one
// stopped.
RtmpParseResult RtmpChunkDemuxer::input(const char *data, size_t size, RtmpPacket::Ptr &out) {
    if (_error) return RtmpParseResult::makeError(0, _error);
    size_t used = 0;
    for (;;) {
        if (!_current) {
            for (;;) {
                const char *why = nullptr;
                size_t need = headerLength(&why);
                if (why) return fail(used, why);
                if (_header_len >= need) break;
                size_t take = std::min(need - _header_len, size - used);
                if (take == 0) {
                    _bytes_consumed += used;
                    return RtmpParseResult::makeNeedMore(used);
                }
                std::memcpy(_header + _header_len, data + used, take);
                _header_len += take;
                used += take;
            }
            const char *why = nullptr;
            _header_len = 0;
            if (!startChunk(&why)) return fail(used, why);
        }
        // An empty message has no payload to wait for and goes straight on to the completeness
        // check.
        if (_payload_left) {
            size_t take = std::min(_payload_left, size - used);
            _current->pending->_body.append(data + used, take);
            used += take;
            _payload_left -= take;
            if (_payload_left) {
                _bytes_consumed += used;
                return RtmpParseResult::makeNeedMore(used);
            }
        }
        ChunkStream &cs = *_current;
        // The chunk is over, so the next bytes are a header whether or not the message is whole.
        _current = nullptr;
        if (cs.pending->_body.size() == cs.length) {
            out = std::move(cs.pending);
            _pending_bytes -= cs.length;
            const char *why = nullptr;
            if (!onMessage(*out, &why)) return fail(used, why);
            _bytes_consumed += used;
            return RtmpParseResult::makeDone(used);
        }
    }
}

// Messages in front of a malformed one have already reached the callback when the error is
// returned. After the last whole message one more call, possibly with no bytes, returns kNeedMore
// and ends the loop.
RtmpParseResult RtmpChunkDemuxer::inputAll(const char *data, size_t size, const onPacket &cb) {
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

//////////////////////////////////////////// muxers ////////////////////////////////////////////

namespace {

// The chunk size must be positive because putChunks() divides by it.
bool validMessage(uint32_t csid, size_t size, size_t chunkSize) {
    return csid >= CHUNK_STREAM_MIN && csid <= CHUNK_STREAM_MAX && size <= RTMP_MAX_MESSAGE_LEN && chunkSize > 0;
}

// Id 322 takes the long form: v = 258, so the bytes after the first are 02 01.
void putBasicHeader(std::string &out, uint8_t fmt, uint32_t csid) {
    uint8_t f = uint8_t(fmt << 6);
    if (csid < 64) {
        out.push_back(char(f | csid));
    } else if (csid < 320) {
        out.push_back(char(f));
        out.push_back(char(csid - 64));
    } else {
        uint32_t v = csid - 64;
        out.push_back(char(f | 1));
        out.push_back(char(v & 0xFF));
        out.push_back(char(v >> 8));
    }
}

void putChunks(std::string &out, uint8_t fmt, uint32_t csid, uint8_t typeId, uint32_t field, bool extended,
               uint32_t streamId, const char *body, size_t size, size_t chunkSize) {
    // An empty body still needs one chunk to carry its header; 300 bytes at 128 give 299 / 128 + 1
    // = 3 chunks.
    size_t chunks = size ? (size - 1) / chunkSize + 1 : 1;
    // The longest first header has 3 + 11 + 4 = 18 bytes.
    out.reserve(out.size() + 18 + size + (chunks - 1) * (3 + (extended ? 4 : 0)));
    putBasicHeader(out, fmt, csid);
    if (fmt < 3) put24(out, extended ? RTMP_EXTENDED_TIMESTAMP : field);
    if (fmt < 2) {
        put24(out, uint32_t(size));
        put8(out, typeId);
    }
    if (fmt == 0) put32le(out, streamId);
    if (extended) put32(out, field);
    size_t pos = std::min(size, chunkSize);
    out.append(body, pos);
    while (pos < size) {
        putBasicHeader(out, 3, csid);
        // Continuation chunks repeat the extended value, which headerLength() counts on when it
        // reads them.
        if (extended) put32(out, field);
        size_t n = std::min(size - pos, chunkSize);
        out.append(body + pos, n);
        pos += n;
    }
}

} // namespace

bool rtmpChunkAppendFull(std::string &out, uint32_t chunkId, uint8_t typeId, uint32_t timeStamp, uint32_t streamId,
                         const char *body, size_t size, size_t chunkSize) {
    if (!validMessage(chunkId, size, chunkSize)) return false;
    putChunks(out, 0, chunkId, typeId, timeStamp, timeStamp >= RTMP_EXTENDED_TIMESTAMP, streamId, body, size,
              chunkSize);
    return true;
}

bool rtmpChunkAppendFull(std::string &out, const RtmpPacket &pkt, size_t chunkSize) {
    return rtmpChunkAppendFull(out, pkt._chunk_id, pkt._type_id, pkt._time_stamp, pkt._stream_id, pkt.data(),
                               pkt.size(), chunkSize);
}

std::string rtmpChunkEncodeFull(const RtmpPacket &pkt, size_t chunkSize) {
    std::string out;
    rtmpChunkAppendFull(out, pkt, chunkSize);
    return out;
}

// Compares the message with the state left by the previous one, then records the new state. With
// equal type and size, timestamps 0, 40 and 80 get header types 0, 2 and 3.
bool RtmpChunkMuxer::append(std::string &out, uint32_t chunkId, uint8_t typeId, uint32_t timeStamp, uint32_t streamId,
                            const char *body, size_t size) {
    if (!validMessage(chunkId, size, _chunk_size)) return false;
    ChunkStream &cs = _streams[chunkId];
    uint8_t fmt;
    uint32_t field;
    if (!cs.valid || cs.stream_id != streamId || timeStamp < cs.timestamp) {
        fmt = 0;
        field = timeStamp;
    } else {
        field = timeStamp - cs.timestamp;
        if (typeId != cs.type_id || size != cs.length) {
            fmt = 1;
        } else if (cs.fmt != 0 && field == cs.ts_field) {
            // Readers differ on what a type-3 header after a type-0 one adds, so only reuse a delta.
            fmt = 3;
        } else {
            fmt = 2;
        }
    }
    bool extended = fmt == 3 ? cs.extended : field >= RTMP_EXTENDED_TIMESTAMP;
    putChunks(out, fmt, chunkId, typeId, fmt == 3 ? cs.ts_field : field, extended, streamId, body, size, _chunk_size);

    cs.valid = true;
    cs.fmt = fmt;
    cs.timestamp = timeStamp;
    // A type 3 header reuses the stored field, so ts_field and extended already match what the
    // reader holds.
    if (fmt != 3) {
        cs.ts_field = field;
        cs.extended = extended;
    }
    cs.type_id = typeId;
    cs.length = uint32_t(size);
    cs.stream_id = streamId;
    return true;
}

bool RtmpChunkMuxer::append(std::string &out, const RtmpPacket &pkt) {
    return append(out, pkt._chunk_id, pkt._type_id, pkt._time_stamp, pkt._stream_id, pkt.data(), pkt.size());
}

std::string RtmpChunkMuxer::encode(const RtmpPacket &pkt) {
    std::string out;
    append(out, pkt);
    return out;
}

// Leaves the state that append() leaves after a type 0 header. With fmt 0 the next append() on
// this chunk stream cannot pick type 3, so its delta is written out.
void RtmpChunkMuxer::onFullSent(uint32_t chunkId, uint8_t typeId, uint32_t timeStamp, uint32_t streamId, size_t size) {
    ChunkStream &cs = _streams[chunkId];
    cs.valid = true;
    cs.fmt = 0;
    cs.timestamp = timeStamp;
    cs.ts_field = timeStamp;
    cs.extended = timeStamp >= RTMP_EXTENDED_TIMESTAMP;
    cs.type_id = typeId;
    cs.length = uint32_t(size);
    cs.stream_id = streamId;
}

} // namespace mediakit

#pragma once
// RTMP chunk stream (Adobe RTMP specification 1.0 section 5.3): a resumable demuxer that turns
// received bytes into messages, and muxers that split messages into chunks.
#include "mediakit/Wire/Rtmp/RtmpPacket.h"

#include <functional>
#include <string>
#include <unordered_map>

namespace mediakit {

// Demuxer for the bytes after the handshake. It keeps the per-chunk-stream header state, joins
// interleaved chunks into messages, and applies the protocol control messages that change how
// chunks are read (Set Chunk Size, Abort) itself, before the next chunk; those messages are still
// handed out so that the session sees them.
class RtmpChunkDemuxer {
public:
    using onPacket = std::function<void(RtmpPacket::Ptr pkt)>;

    // maxMessageSize: a larger declared message length is an error (the 24-bit field allows
    // 16 MiB - 1). maxPendingBytes: bound on the declared lengths of all messages being joined
    // at once, so many chunk streams with unfinished messages cannot pile up memory (0: four times
    // maxMessageSize).
    explicit RtmpChunkDemuxer(size_t maxMessageSize = RTMP_MAX_MESSAGE_LEN, size_t maxPendingBytes = 0);

    // Reads at most one message. kDone: `out` holds it and `used` bytes were consumed (call again
    // with the rest). kNeedMore: every byte was consumed (partial headers are kept inside). kError:
    // malformed stream, `error` says why; the demuxer stays failed.
    RtmpParseResult input(const char *data, size_t size, RtmpPacket::Ptr &out);
    // Reads every complete message of the buffer, in order. kNeedMore with used == size, or kError.
    // The callback must not destroy the demuxer.
    RtmpParseResult inputAll(const char *data, size_t size, const onPacket &cb);

    // The chunk size of the peer (initially 128); normally changed by its Set Chunk Size message.
    void setChunkSize(size_t size) { _chunk_size = size; }
    size_t chunkSize() const { return _chunk_size; }
    size_t maxMessageSize() const { return _max_message_size; }
    // Total bytes consumed so far (for acknowledgements).
    uint64_t bytesConsumed() const { return _bytes_consumed; }
    bool failed() const { return _error != nullptr; }

private:
    struct ChunkStream {
        bool has_header = false;
        bool extended = false; // the last header's timestamp field used the extended form
        uint8_t type_id = 0;
        uint32_t timestamp = 0; // timestamp of the last message started
        uint32_t ts_field = 0;  // the last timestamp or delta field, reused by type-3 headers
        uint32_t length = 0;
        uint32_t stream_id = 0;
        RtmpPacket::Ptr pending; // message being joined
    };

    RtmpParseResult fail(size_t used, const char *why);
    // 0: header incomplete; otherwise the total header length.
    size_t headerLength(const char **why);
    bool startChunk(const char **why);
    bool onMessage(const RtmpPacket &pkt, const char **why);
    void dropPending(ChunkStream &cs);

    size_t _max_message_size;
    size_t _max_pending_bytes;
    size_t _pending_bytes = 0;
    size_t _chunk_size = DEFAULT_CHUNK_LEN;
    uint64_t _bytes_consumed = 0;
    const char *_error = nullptr;

    uint8_t _header[18];
    size_t _header_len = 0;
    ChunkStream *_current = nullptr; // the chunk whose payload is being read
    size_t _payload_left = 0;
    std::unordered_map<uint32_t, ChunkStream> _streams;
};

// The shared form: one message with a full type-0 header on its first chunk and type-3
// continuation chunks. The bytes do not depend on what was sent before, so one buffer serves every
// reader that uses the same chunk size. False (and nothing appended) for a chunk stream id
// outside 2..65599, a body over 16 MiB - 1 or a chunk size of 0.
bool rtmpChunkAppendFull(std::string &out, uint32_t chunkId, uint8_t typeId, uint32_t timeStamp, uint32_t streamId,
                         const char *body, size_t size, size_t chunkSize);
bool rtmpChunkAppendFull(std::string &out, const RtmpPacket &pkt, size_t chunkSize);
std::string rtmpChunkEncodeFull(const RtmpPacket &pkt, size_t chunkSize);

// The compact form for one connection: remembers the last header per chunk stream and uses the
// smallest header that a reader can resolve (type 1 same stream, type 2 same length and type,
// type 3 same timestamp delta too). Timestamps that go backwards get a type-0 header.
class RtmpChunkMuxer {
public:
    explicit RtmpChunkMuxer(size_t chunkSize = DEFAULT_CHUNK_LEN) : _chunk_size(chunkSize ? chunkSize : 1) {}

    // Our outgoing chunk size; send the Set Chunk Size message (encoded with the old size) first.
    void setChunkSize(size_t size) {
        if (size) _chunk_size = size;
    }
    size_t chunkSize() const { return _chunk_size; }

    // Appends the chunks of one message; false (nothing appended) for invalid arguments as above.
    bool append(std::string &out, uint32_t chunkId, uint8_t typeId, uint32_t timeStamp, uint32_t streamId,
                const char *body, size_t size);
    bool append(std::string &out, const RtmpPacket &pkt);
    std::string encode(const RtmpPacket &pkt);
    // Records that a shared-form message went out on this connection, so that later compact headers
    // on the same chunk stream are relative to it.
    void onFullSent(uint32_t chunkId, uint8_t typeId, uint32_t timeStamp, uint32_t streamId, size_t size);
    void reset() { _streams.clear(); }

private:
    struct ChunkStream {
        bool valid = false;
        bool extended = false;
        uint8_t fmt = 0;
        uint8_t type_id = 0;
        uint32_t timestamp = 0;
        uint32_t ts_field = 0;
        uint32_t length = 0;
        uint32_t stream_id = 0;
    };
    size_t _chunk_size;
    std::unordered_map<uint32_t, ChunkStream> _streams;
};

} // namespace mediakit

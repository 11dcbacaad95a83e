#pragma once
// The "rtmp" form of a stream: its metadata, codec sequence headers and a ring of packets with the
// current group of pictures for instant start.
//
// Every packet is encoded once, when it enters the source, into the chunk form that the server
// sends to players: a full type-0 header on the first chunk, type-3 continuation chunks, the
// source's fixed chunk size, message stream id 1, chunk stream 6 for audio, 7 for video and 8 for
// data. Those bytes do not depend on what a connection sent before, so every RTMP player queues the
// very same buffer. The FLV tag of a packet (for HTTP-FLV players) is built on first use, once.
//
// Each media packet carries the configuration (metadata and sequence headers) that was in force
// when it was written. A reader sends a packet's configuration before the packet whenever it differs
// from the one it sent last: a new player thus starts with metadata, sequence headers and the cached
// GOP, a player that was skipped ahead still gets parameters that changed meanwhile, and a change
// reaches every player exactly where it happened in the stream.
//
// Threads: written on the owner poller (the publisher's); read from any player's poller.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "mediakit/Source/MediaSource.h"
#include "mediakit/Source/PacketCache.h"
#include "mediakit/Source/RingBuffer.h"
#include "mediakit/Wire/Rtmp/RtmpPacket.h"
#include "mediakit/Wire/Rtmp/amf.h"
#include "toolkit/Network/Buffer.h"

namespace mediakit {

class RtmpConfigSet;

// Chunk streams and message stream of the shared chunk form.
constexpr uint32_t RTMP_SHARED_CHUNK_AUDIO = 6;
constexpr uint32_t RTMP_SHARED_CHUNK_VIDEO = 7;
constexpr uint32_t RTMP_SHARED_CHUNK_DATA = 8;
constexpr uint32_t RTMP_SHARED_STREAM_ID = 1;

// One message of a source, immutable once built.
class RtmpMediaPacket {
public:
    using Ptr = std::shared_ptr<const RtmpMediaPacket>;

    // Encodes `pkt` into the shared chunk form with `chunk_size`. Null when the message cannot be
    // chunked (a body over 16 MiB - 1).
    static Ptr create(RtmpPacket::ConstPtr pkt, size_t chunk_size,
                      std::shared_ptr<const RtmpConfigSet> config = nullptr);

    const RtmpPacket &packet() const { return *_packet; }
    const RtmpPacket::ConstPtr &getPacket() const { return _packet; }
    // The shared chunk form, ready to send.
    const toolkit::Buffer::Ptr &chunkBuffer() const { return _chunks; }
    // The FLV tag with its PreviousTagSize, built on first call (thread-safe).
    const toolkit::Buffer::Ptr &flvBuffer() const;
    // The same tag as one WebSocket binary message (header and tag in one buffer), built with it
    // in the same bytes: a WebSocket player costs what an HTTP-FLV player costs.
    const toolkit::Buffer::Ptr &wsFlvBuffer() const {
        flvBuffer();
        return _ws_flv;
    }
    // The configuration in force for this packet (null for the configuration packets themselves).
    const std::shared_ptr<const RtmpConfigSet> &config() const { return _config; }

    uint32_t stamp() const { return _packet->_time_stamp; }
    uint8_t typeId() const { return _packet->_type_id; }
    bool isVideo() const { return _packet->isVideo(); }
    bool isAudio() const { return _packet->isAudio(); }
    bool keyFrame() const { return _key; }

    RtmpMediaPacket(RtmpPacket::ConstPtr pkt, toolkit::Buffer::Ptr chunks, std::shared_ptr<const RtmpConfigSet> config);

private:
    RtmpPacket::ConstPtr _packet;
    toolkit::Buffer::Ptr _chunks;
    std::shared_ptr<const RtmpConfigSet> _config;
    bool _key;
    mutable std::once_flag _flv_once;
    // Set once _flv is built: every FLV player asks for every packet, and a plain load is cheaper
    // than entering call_once.
    mutable std::atomic<bool> _flv_ready{false};
    mutable toolkit::Buffer::Ptr _flv;
    mutable toolkit::Buffer::Ptr _ws_flv;
};

// Metadata and sequence headers of a stream at one moment. Replaced as a whole when a part changes.
class RtmpConfigSet {
public:
    using Ptr = std::shared_ptr<const RtmpConfigSet>;

    // Undefined when the stream has no metadata.
    AMFValue metadata;
    // "onMetaData" message (an ECMA array, as players and FLV files expect it); null without metadata.
    RtmpMediaPacket::Ptr meta;
    // Sequence headers; null when the stream has none of that kind.
    RtmpMediaPacket::Ptr video;
    RtmpMediaPacket::Ptr audio;
    // Increases with every change.
    uint64_t generation = 0;

    bool hasVideo() const;
    bool hasAudio() const;
    // Packets to send before media, in order: metadata, video, audio (nulls skipped).
    std::vector<RtmpMediaPacket::Ptr> packets() const;
};

class RtmpMediaSource : public MediaSource {
public:
    using Ptr = std::shared_ptr<RtmpMediaSource>;
    // A list of packets merged by the writer (a key packet always starts a list).
    using RingDataType = std::shared_ptr<const std::vector<RtmpMediaPacket::Ptr>>;
    using RingType = RingBuffer<RingDataType>;

    // chunk_size 0: Rtmp::kChunkSize of the configuration.
    explicit RtmpMediaSource(const MediaTuple &tuple, size_t chunk_size = 0);
    ~RtmpMediaSource() override;

    int readerCount() override;
    void getPlayerList(const PlayerListCallback &cb, const PlayerConverter &convert) override;

    // The chunk size of the shared form; a player announces it before the first packet.
    size_t getChunkSize() const { return _chunk_size; }
    const RingType::Ptr &getRing() const { return _ring; }
    // Attaches a player (see RingBuffer::attach); use this rather than the ring's own attach so
    // that reader changes reach the stream's listener. The source must be owned by a shared_ptr.
    std::shared_ptr<RingType::Reader> attachReader(const toolkit::EventPoller::Ptr &poller, bool use_cache = true);
    // The current configuration (never null; empty before anything was written).
    RtmpConfigSet::Ptr getConfig() const;
    AMFValue getMetaData() const;
    // Whether the stream has shown video so far (metadata, sequence header or coded frame).
    bool hasVideo() const { return _have_video.load(); }

    // Owner poller. Replaces the metadata.
    void setMetaData(const AMFValue &meta);
    // Owner poller. Audio/video sequence headers update the configuration; other audio/video
    // messages go to the readers. Data messages are ignored here (see setMetaData). The packet
    // is shared from here on. Returns whether the packet was taken.
    bool onWrite(RtmpPacket::ConstPtr pkt);
    // Owner poller. Hands packets still held by the merge window to the readers.
    void flush();
    // Packets and bytes written so far (media only).
    uint64_t packetsWritten() const { return _packets.load(std::memory_order_relaxed); }

private:
    void replaceConfig(const std::function<void(RtmpConfigSet &)> &change);

    const size_t _chunk_size;
    RingType::Ptr _ring;
    // General::kMergeWriteMS when the source was made.
    const uint32_t _merge_ms;
    PacketCache<const RtmpMediaPacket> _cache;
    // Owner poller: a flush of the merge window is scheduled.
    bool _flush_armed = false;
    bool _flush_posted = false;
    std::once_flag _reader_cb_once;
    std::atomic<bool> _have_video{false};
    std::atomic<uint64_t> _packets{0};
    mutable std::mutex _mtx;
    RtmpConfigSet::Ptr _config;
};

} // namespace mediakit

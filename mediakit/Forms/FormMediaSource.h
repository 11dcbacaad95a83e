#pragma once
// Sources of the byte-stream forms of a stream ("fmp4" and "ts"): what an HTTP player sends is the
// muxer's output as it is, one immutable buffer per fragment or TS chunk, shared by every reader.
//
// A packet may name a header that must reach a reader before it (the fMP4 initialisation segment
// in force for a fragment). A reader sends a packet's header whenever it differs from the one it
// sent last: a new player thus starts with the header and the cached group of pictures, and a
// header change (new codec parameters) reaches every player where it happened in the stream.
//
// Fan-out, GOP cache and slow-reader bounds are the ring's (RingBuffer, RingOptions::fromConfig).
//
// Threads: written on the owner poller (the publisher's); read from any player's poller.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "mediakit/Source/MediaSource.h"
#include "mediakit/Source/PacketCache.h"
#include "mediakit/Source/RingBuffer.h"
#include "toolkit/Network/Buffer.h"
#include "toolkit/Util/ObjectStatistic.h"

namespace mediakit {

// Bytes built once by a muxer, wrapped for the socket without a copy. Never changed.
class SharedBytesBuffer : public toolkit::Buffer {
public:
    explicit SharedBytesBuffer(std::shared_ptr<const std::string> bytes) : _bytes(std::move(bytes)) {}
    const char *data() const override { return _bytes ? _bytes->data() : nullptr; }
    size_t size() const override { return _bytes ? _bytes->size() : 0; }

private:
    std::shared_ptr<const std::string> _bytes;
};

// One piece of output of a form, immutable once built.
class FormPacket {
public:
    using Ptr = std::shared_ptr<const FormPacket>;

    // key: a reader may start here (after the header). header: sent before this packet when the
    // reader has not sent it yet (null: none needed).
    FormPacket(std::shared_ptr<const std::string> bytes, uint64_t stamp, bool key, Ptr header = nullptr);

    const toolkit::Buffer::Ptr &buffer() const { return _buffer; }
    size_t size() const { return _buffer->size(); }
    uint64_t stamp() const { return _stamp; }
    bool keyFrame() const { return _key; }
    const Ptr &header() const { return _header; }
    // The header of the WebSocket binary message that carries buffer(), built on first call
    // (thread-safe) and shared by every WebSocket player.
    const toolkit::Buffer::Ptr &wsHeadBuffer() const;

private:
    toolkit::Buffer::Ptr _buffer;
    mutable std::once_flag _ws_once;
    mutable std::atomic<bool> _ws_ready{false};
    mutable toolkit::Buffer::Ptr _ws_head;
    uint64_t _stamp;
    bool _key;
    Ptr _header;
    toolkit::ObjectStatistic<FormPacket> _statistic;
};

class FormMediaSource : public MediaSource {
public:
    using Ptr = std::shared_ptr<FormMediaSource>;
    // A list of packets merged by the writer (a key packet always starts a list).
    using RingDataType = std::shared_ptr<const std::vector<FormPacket::Ptr>>;
    using RingType = RingBuffer<RingDataType>;

    // merge_ms: writer-side merge window (PacketCache) in packet timestamps.
    FormMediaSource(const std::string &schema, const MediaTuple &tuple, uint32_t merge_ms);
    ~FormMediaSource() override;

    int readerCount() override;
    void getPlayerList(const PlayerListCallback &cb, const PlayerConverter &convert) override;

    // HTTP Content-Type of the form.
    virtual std::string getContentType() const = 0;

    const RingType::Ptr &getRing() const { return _ring; }
    // Attaches a player (see RingBuffer::attach); reader changes reach the stream's listener. The
    // source must be owned by a shared_ptr.
    std::shared_ptr<RingType::Reader> attachReader(const toolkit::EventPoller::Ptr &poller, bool use_cache = true);

    // Owner poller. The packet goes to the readers (through the merge window).
    void onWrite(FormPacket::Ptr pkt);
    // Owner poller. Hands packets still held by the merge window to the readers.
    void flush();
    // Owner poller. Forgets the cached group of pictures: the next readers start at a new key packet.
    void clearCache();
    uint64_t packetsWritten() const { return _packets.load(std::memory_order_relaxed); }

    // Helpers for the muxer that owns the source, on the owner poller.
    // Hands the merge window to the readers and unregisters the source if it is registered.
    void closeByOwner();
    // On-demand muxing: true while nobody reads a registered source (the frame is not muxed). On
    // the first such frame it forgets the cache and calls restart; idle keeps the state.
    bool pausedForNoReader(bool demand, bool &idle, const std::function<void()> &restart);
    // Writes the packet and registers the source on its first packet (warned: warn only once when
    // another source holds the name).
    void writeAndRegist(FormPacket::Ptr pkt, bool &warned);

private:
    RingType::Ptr _ring;
    PacketCache<const FormPacket> _cache;
    bool _flush_posted = false;
    std::once_flag _reader_cb_once;
    std::atomic<uint64_t> _packets{0};
};

// "general.mergeWriteMS" as the configuration says now: how long a form gathers packets before
// it hands them to its readers.
uint32_t configuredMergeMS();

} // namespace mediakit

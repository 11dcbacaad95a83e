/*
 * Keeps a live stream in the form that RTMP and HTTP-FLV players read, encoding each message once
 * and sharing the bytes among them. onWrite splits its input: sequence headers join the metadata
 * in a configuration set that is replaced, not edited, while coded frames are tied to the set in
 * force, pass the merge cache and reach the ring as lists. Two scheduled flushes send what the
 * cache still holds when no further packet does. Writing belongs to one thread, as the flush flags
 * have no lock; the pointer to the set has a mutex, since players read it from other threads.
 */
#include "mediakit/Forms/Rtmp/RtmpMediaSource.h"

#include "mediakit/Core/config.h"
#include "mediakit/Forms/FormMediaSource.h"
#include "mediakit/Wire/Flv/FlvContainer.h"
#include "mediakit/Wire/Http/WebSocket.h"
#include "mediakit/Wire/Rtmp/RtmpChunk.h"
#include "mediakit/Wire/Rtmp/RtmpProtocol.h"
#include "toolkit/Util/logger.h"

using namespace toolkit;

namespace mediakit {

namespace {

uint32_t sharedChunkId(uint8_t type_id) {
    switch (type_id) {
    case MSG_AUDIO:
        return RTMP_SHARED_CHUNK_AUDIO;
    case MSG_VIDEO:
        return RTMP_SHARED_CHUNK_VIDEO;
    default:
        return RTMP_SHARED_CHUNK_DATA;
    }
}

} // namespace

// ------------------------------------------------------------------------------------------------
// RtmpMediaPacket

RtmpMediaPacket::RtmpMediaPacket(RtmpPacket::ConstPtr pkt, Buffer::Ptr chunks,
                                 std::shared_ptr<const RtmpConfigSet> config)
    : _packet(std::move(pkt)), _chunks(std::move(chunks)), _config(std::move(config)) {
    _key = _packet->isVideoKeyFrame();
}

RtmpMediaPacket::Ptr RtmpMediaPacket::create(RtmpPacket::ConstPtr pkt, size_t chunk_size,
                                             std::shared_ptr<const RtmpConfigSet> config) {
    if (!pkt) {
        return nullptr;
    }
    std::string out;
    // An upper estimate that spares reallocation: 18 bytes cover the longest first header with an
    // extended timestamp, and 5 each continuation header with its own. A body of 10000 bytes in
    // chunks of 4096 reserves 10000 + 18 + (2 + 1) * 5 = 10033. The inner test only keeps a chunk
    // size of 0 from dividing by zero.
    out.reserve(pkt->size() + 18 + (pkt->size() / (chunk_size ? chunk_size : 1) + 1) * 5);
    if (!rtmpChunkAppendFull(out, sharedChunkId(pkt->_type_id), pkt->_type_id, pkt->_time_stamp, RTMP_SHARED_STREAM_ID,
                             pkt->data(), pkt->size(), chunk_size)) {
        return nullptr;
    }
    auto chunks = std::make_shared<BufferString>(std::move(out));
    return std::make_shared<RtmpMediaPacket>(std::move(pkt), std::move(chunks), std::move(config));
}

// Players on several threads may ask at once: the first builds both forms, others wait in
// call_once, and later calls take only the atomic load.
const Buffer::Ptr &RtmpMediaPacket::flvBuffer() const {
    if (!_flv_ready.load(std::memory_order_acquire)) {
        std::call_once(_flv_once, [this]() {
            // Room for the longest WebSocket header in front of the tag, so that both forms share
            // one copy of the bytes.
            constexpr size_t room = WebSocket::kMaxServerHeader;
            auto bytes = std::make_shared<std::string>(room, '\0');
            appendFlvTag(*bytes, *_packet);
            // Length of the tag alone, without the room in front, as the WebSocket header has to
            // state it.
            const size_t tag = bytes->size() - room;
            char head[room];
            const size_t head_size = WebSocket::writeFrameHeader(head, WebSocket::kBinary, tag);
            // The header is set flush against the tag, whatever its length: one of 4 bytes fills
            // room - 4 to room - 1, so the WebSocket view starts at room - 4 and is tag + 4 bytes
            // long. Unused room before it belongs to neither view.
            memcpy(&(*bytes)[room - head_size], head, head_size);
            std::shared_ptr<const std::string> shared = std::move(bytes);
            _flv = std::make_shared<SharedBytesView>(shared, room, tag);
            _ws_flv = std::make_shared<SharedBytesView>(shared, room - head_size, tag + head_size);
            // Must stay the last step: the release store publishes both views, and wsFlvBuffer()
            // reads _ws_flv with no synchronisation but this flag.
            _flv_ready.store(true, std::memory_order_release);
        });
    }
    return _flv;
}

// ------------------------------------------------------------------------------------------------
// RtmpConfigSet

bool RtmpConfigSet::hasVideo() const {
    // Metadata may announce a codec before its sequence header has come, so either one counts.
    return video != nullptr || metadata.has("videocodecid");
}

bool RtmpConfigSet::hasAudio() const {
    return audio != nullptr || metadata.has("audiocodecid");
}

std::vector<RtmpMediaPacket::Ptr> RtmpConfigSet::packets() const {
    std::vector<RtmpMediaPacket::Ptr> out;
    for (auto &p : {meta, video, audio}) {
        if (p) {
            out.push_back(p);
        }
    }
    return out;
}

// ------------------------------------------------------------------------------------------------
// RtmpMediaSource

namespace {

size_t configuredChunkSize() {
    GET_CONFIG(uint32_t, chunk_size, Rtmp::kChunkSize);
    // Bounded to what every client accepts; 0 or nonsense falls back to a sane size.
    if (chunk_size < 128 || chunk_size > 0xFFFFFF) {
        return 4096;
    }
    return chunk_size;
}

// Weight of one ring item: the chunk forms of its packets, 0 for a null list. FLV forms are left
// out, as they are built later and only if asked for.
size_t rtmpRingItemBytes(const RtmpMediaSource::RingDataType &list) {
    size_t bytes = 0;
    if (list) {
        for (auto &p : *list) {
            bytes += p->chunkBuffer()->size();
        }
    }
    return bytes;
}

} // namespace

// The order of the members matters: _merge_ms must be set before _cache takes it, and the ring has
// to exist before the cache can write to it. The configuration starts as an empty set, so
// getConfig() has no null to return and replaceConfig() always has something to copy.
RtmpMediaSource::RtmpMediaSource(const MediaTuple &tuple, size_t chunk_size)
    : MediaSource("rtmp", tuple), _chunk_size(chunk_size ? chunk_size : configuredChunkSize()),
      _ring(RingType::create(getUrl(), rtmpRingItemBytes)), _merge_ms(configuredMergeMS()),
      _cache(_merge_ms, [this](RingDataType list, bool key_pos) { _ring->write(std::move(list), key_pos); }),
      _config(std::make_shared<RtmpConfigSet>()) {}

// The ring is shared and can outlive the source, so it must not keep reporting reader changes for
// it.
RtmpMediaSource::~RtmpMediaSource() {
    _ring->setOnReaderChanged(nullptr);
}

std::shared_ptr<RtmpMediaSource::RingType::Reader> RtmpMediaSource::attachReader(const EventPoller::Ptr &poller,
                                                                                 bool use_cache) {
    // Set at the first attach and not in the constructor, where no shared_ptr owns the source yet.
    // call_once allows for players attaching from several pollers at the same time.
    std::call_once(_reader_cb_once, [this]() { _ring->setOnReaderChanged(readerChangedCallback()); });
    return _ring->attach(poller, use_cache);
}

int RtmpMediaSource::readerCount() {
    return _ring->readerCount();
}

void RtmpMediaSource::getPlayerList(const PlayerListCallback &cb, const PlayerConverter &convert) {
    _ring->getPlayerList(cb, convert);
}

RtmpConfigSet::Ptr RtmpMediaSource::getConfig() const {
    std::lock_guard<std::mutex> lck(_mtx);
    return _config;
}

AMFValue RtmpMediaSource::getMetaData() const {
    return getConfig()->metadata;
}

// Copy on write: packets already in the ring point to the old set, which must stay as it was for
// them. `change` runs with _mtx held, so it must not call getConfig() or anything else that locks
// it. The generation rises even if the new content equals the old.
void RtmpMediaSource::replaceConfig(const std::function<void(RtmpConfigSet &)> &change) {
    std::lock_guard<std::mutex> lck(_mtx);
    auto next = std::make_shared<RtmpConfigSet>(*_config);
    change(*next);
    ++next->generation;
    _config = std::move(next);
}

// Anything but an object is ignored, and metadata too large to chunk leaves the previous set in
// force.
void RtmpMediaSource::setMetaData(const AMFValue &meta) {
    if (!meta.isObject()) {
        return;
    }
    auto pkt = RtmpPacket::create(RTMP_SHARED_CHUNK_DATA, MSG_DATA, 0, RTMP_SHARED_STREAM_ID, makeMetaDataBody(meta));
    auto shared = RtmpMediaPacket::create(std::move(pkt), _chunk_size);
    if (!shared) {
        WarnL << "metadata of " << getUrl() << " too large, ignored";
        return;
    }
    // Noted before any frame arrives, so that audio written ahead of the first video frame is not
    // taken as a place for readers to start.
    if (meta.has("videocodecid")) {
        _have_video = true;
    }
    replaceConfig([&](RtmpConfigSet &set) {
        set.metadata = meta;
        set.meta = shared;
    });
}

bool RtmpMediaSource::onWrite(RtmpPacket::ConstPtr pkt) {
    if (!pkt || (!pkt->isAudio() && !pkt->isVideo()) || pkt->size() == 0) {
        return false;
    }
    const bool video = pkt->isVideo();
    if (video) {
        _have_video = true;
    }
    // Sequence headers end here: they are stored in the set but not written to the ring, and they
    // do not count as packets or bytes.
    if (pkt->isConfigFrame()) {
        const uint32_t stamp = pkt->_time_stamp;
        auto shared = RtmpMediaPacket::create(std::move(pkt), _chunk_size);
        if (!shared) {
            return false;
        }
        // Readers send the whole set again at a change: the other kind's header goes with it at
        // this stamp, so that the tags of neither kind go back in time.
        RtmpMediaPacket::Ptr other;
        {
            auto current = getConfig();
            const auto &old = video ? current->audio : current->video;
            // The signed difference survives the wrap of the 32-bit stamp: from 0xFFFFFFF0 to 0x10
            // it is 32, hence later. A header of the same or a later stamp is kept as it is.
            if (old && int32_t(stamp - old->stamp()) > 0) {
                const auto &p = old->packet();
                other = RtmpMediaPacket::create(
                    RtmpPacket::create(p._chunk_id, p._type_id, stamp, p._stream_id, p._body), _chunk_size);
            }
        }
        replaceConfig([&](RtmpConfigSet &set) {
            (video ? set.video : set.audio) = shared;
            if (other) {
                (video ? set.audio : set.video) = other;
            }
        });
        return true;
    }
    // The set is taken at this moment, so a frame carries the headers written before it and not
    // those that follow.
    auto shared = RtmpMediaPacket::create(std::move(pkt), _chunk_size, getConfig());
    if (!shared) {
        return false;
    }
    addBytes(shared->packet().size(), video ? TrackVideo : TrackAudio);
    _packets.fetch_add(1, std::memory_order_relaxed);
    // A reader may start at a video key frame; a stream without video at any audio packet.
    const bool key_pos = video ? shared->keyFrame() : !_have_video.load();
    // Read before the call below, which moves `shared` away; arguments have no fixed order of
    // evaluation.
    const uint32_t stamp = shared->stamp();
    if (_cache.inputPacket(stamp, std::move(shared), key_pos) && !_flush_posted) {
        // After the writer's current task, with whatever else it writes now.
        _flush_posted = true;
        // Weak, so that a waiting task does not keep alive a source that its owner has let go.
        std::weak_ptr<MediaSource> weak_self = weak_from_this();
        auto poller = EventPoller::getCurrentPoller();
        (poller ? poller : getOwnerPoller())
            ->async(
                [weak_self]() {
                    if (auto self = std::static_pointer_cast<RtmpMediaSource>(weak_self.lock())) {
                        // Cleared before the flush, so that the next packet can post a new task.
                        self->_flush_posted = false;
                        self->_cache.flushDue();
                    }
                },
                false);
    }
    // One timer at a time, not restarted by later packets. With a window of 300 ms, a packet held
    // at 0 arms it, those at 40 and 80 do not, and at 300 whatever is still held goes out.
    if (_cache.pendingPackets() && !_flush_armed) {
        // The merge window counts stream time; should the publisher pause, what is held goes out
        // after the same span of wall time instead of waiting for the next packet.
        _flush_armed = true;
        std::weak_ptr<MediaSource> weak_self = weak_from_this();
        auto poller = EventPoller::getCurrentPoller();
        if (!poller) {
            poller = getOwnerPoller();
        }
        poller->doDelayTask(_merge_ms, [weak_self]() -> uint64_t {
            if (auto self = std::static_pointer_cast<RtmpMediaSource>(weak_self.lock())) {
                self->_flush_armed = false;
                self->_cache.flush();
            }
            return 0;
        });
    }
    return true;
}

// Leaves both flags alone: a task or timer already scheduled still runs and sends whatever is held
// by then, if anything.
void RtmpMediaSource::flush() {
    _cache.flush();
}

} // namespace mediakit

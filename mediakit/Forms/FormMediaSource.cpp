/*
 * Carries muxed packets from the writer to the players of a byte-stream form. onWrite counts a
 * packet and passes it to the merge cache, which writes finished lists into the ring that readers
 * attach to. A posted task flushes what is due once the writer's current task has ended. The
 * remaining helpers let the owning muxer pause without readers, register with the first packet and
 * close down.
 */
#include "mediakit/Forms/FormMediaSource.h"

#include "mediakit/Core/config.h"
#include "mediakit/Wire/Http/WebSocket.h"

#include "toolkit/Util/logger.h"

StatisticImp(mediakit::FormPacket);

namespace mediakit {

uint32_t configuredMergeMS() {
    GET_CONFIG(uint32_t, merge_ms, General::kMergeWriteMS);
    return merge_ms;
}

FormPacket::FormPacket(std::shared_ptr<const std::string> bytes, uint64_t stamp, bool key, Ptr header)
    : _buffer(std::make_shared<SharedBytesBuffer>(std::move(bytes))), _stamp(stamp), _key(key),
      _header(std::move(header)) {}

// The acquire load pairs with the release store below, so once the header is built, callers skip
// call_once and still see a complete _ws_head. The header encodes the size of _buffer, which is
// why it can be shared by players but not by packets.
const toolkit::Buffer::Ptr &FormPacket::wsHeadBuffer() const {
    if (!_ws_ready.load(std::memory_order_acquire)) {
        std::call_once(_ws_once, [this]() {
            char head[WebSocket::kMaxServerHeader];
            _ws_head = std::make_shared<toolkit::BufferString>(
                std::string(head, WebSocket::writeFrameHeader(head, WebSocket::kBinary, _buffer->size())));
            _ws_ready.store(true, std::memory_order_release);
        });
    }
    return _ws_head;
}

namespace {

// Tells the ring how heavy an item is, since one item is a whole list: packets of 1000, 1000 and
// 500 bytes count as 2500. A null list counts as 0.
size_t ringItemBytes(const FormMediaSource::RingDataType &list) {
    size_t bytes = 0;
    if (list) {
        for (auto &p : *list) {
            bytes += p->size();
        }
    }
    return bytes;
}

} // namespace

FormMediaSource::FormMediaSource(const std::string &schema, const MediaTuple &tuple, uint32_t merge_ms)
    : MediaSource(schema, tuple), _ring(RingType::create(getUrl(), ringItemBytes)),
      _cache(merge_ms, [this](RingDataType list, bool key_pos) { _ring->write(std::move(list), key_pos); }) {}

// getRing() hands out shared ownership, so the ring may outlive this source; the callback is
// detached first.
FormMediaSource::~FormMediaSource() {
    _ring->setOnReaderChanged(nullptr);
}

std::shared_ptr<FormMediaSource::RingType::Reader>
FormMediaSource::attachReader(const toolkit::EventPoller::Ptr &poller, bool use_cache) {
    // Installed on the first attach and not in the constructor, where no shared_ptr owns the
    // object yet.
    std::call_once(_reader_cb_once, [this]() { _ring->setOnReaderChanged(readerChangedCallback()); });
    return _ring->attach(poller, use_cache);
}

int FormMediaSource::readerCount() {
    return _ring->readerCount();
}

void FormMediaSource::getPlayerList(const PlayerListCallback &cb, const PlayerConverter &convert) {
    _ring->getPlayerList(cb, convert);
}

void FormMediaSource::onWrite(FormPacket::Ptr pkt) {
    if (!pkt || pkt->size() == 0) {
        return;
    }
    addBytes(pkt->size());
    _packets.fetch_add(1, std::memory_order_relaxed);
    // Both values are read before the call below, which moves pkt away in the same argument list.
    const bool key = pkt->keyFrame();
    const uint64_t stamp = pkt->stamp();
    // _flush_posted keeps one task pending at a time, however many packets arrive before it runs.
    // The task holds a weak pointer because the source may be gone by then, and it clears the flag
    // first so that a later write can post again.
    if (_cache.inputPacket(stamp, std::move(pkt), key) && !_flush_posted) {
        // After the writer's current task, with whatever else it writes now.
        _flush_posted = true;
        std::weak_ptr<MediaSource> weak_self = weak_from_this();
        auto poller = toolkit::EventPoller::getCurrentPoller();
        (poller ? poller : getOwnerPoller())
            ->async(
                [weak_self]() {
                    if (auto self = std::static_pointer_cast<FormMediaSource>(weak_self.lock())) {
                        self->_flush_posted = false;
                        self->_cache.flushDue();
                    }
                },
                false);
    }
}

void FormMediaSource::flush() {
    _cache.flush();
}

void FormMediaSource::clearCache() {
    _cache.flush();
    _ring->clearCache();
}

void FormMediaSource::closeByOwner() {
    flush();
    if (isRegisted()) {
        unregist();
    }
}

bool FormMediaSource::pausedForNoReader(bool demand, bool &idle, const std::function<void()> &restart) {
    // An unregistered source is not paused: it needs a first packet to become registered, and
    // players cannot find it before that.
    if (!demand || !isRegisted()) {
        return false;
    }
    if (readerCount() == 0) {
        if (!idle) {
            // Nobody watches: stop muxing. The next reader starts at a fresh key packet.
            idle = true;
            clearCache();
            restart();
            DebugL << getUrl() << " has no reader: muxing paused (on demand)";
        }
        return true;
    }
    if (idle) {
        idle = false;
        DebugL << getUrl() << " has a reader: muxing resumed at the next key frame";
    }
    return false;
}

void FormMediaSource::writeAndRegist(FormPacket::Ptr pkt, bool &warned) {
    onWrite(std::move(pkt));
    if (!isRegisted()) {
        // A player that finds the source gets the header and this packet.
        flush();
        if (!regist() && !warned) {
            warned = true;
            WarnL << "could not register " << getUrl() << ": another source holds it";
        }
    }
}

} // namespace mediakit

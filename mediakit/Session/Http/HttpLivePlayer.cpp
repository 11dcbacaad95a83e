/*
 * Copies the packets of an fMP4 or TS source to one HTTP or WebSocket session. start() attaches a
 * reader to the source's ring, and from then on each ring item reaches onItem(), which queues
 * headers and packets and flushes them together. For fMP4, a private Fmp4Rebase first retimes each
 * fragment.
 */
#include "mediakit/Session/Http/HttpLivePlayer.h"

#include "toolkit/Util/logger.h"

using namespace toolkit;

StatisticImp(mediakit::HttpLivePlayer);

namespace mediakit {

HttpLivePlayer::HttpLivePlayer(const FormMediaSource::Ptr &src, const std::shared_ptr<Session> &session, bool chunked)
    : HttpRingPlayer(session, chunked), _src(src) {}

HttpLivePlayer::~HttpLivePlayer() = default;

// Zero until start() has attached a reader.
uint64_t HttpLivePlayer::droppedCount() const {
    return _reader ? _reader->droppedCount() : 0;
}

// Needs the player to be owned by a shared_ptr, because shared_from_this() is used; it therefore
// cannot be called from the constructor.
void HttpLivePlayer::start(OnEnd onEnd) {
    _on_end = std::move(onEnd);
    auto src = _src.lock();
    auto session = _session.lock();
    if (!src || !session) {
        end(SockException(Err_eof, "the stream went away"));
        return;
    }
    // For TS _rebase stays null and packets are queued unchanged.
    if (src->getSchema() == "fmp4") {
        _rebase = std::make_unique<Fmp4Rebase>();
    }
    _reader = src->attachReader(session->getPoller(), true);
    // The reader lives and dies with this player on the session's poller, where the ring calls it:
    // once the player is gone the reader is detached and never called again.
    _reader->setReadCB([this](const FormMediaSource::RingDataType &item) { onItem(item); });
    hookReader(_reader, session, shared_from_this());
}

void HttpLivePlayer::onItem(const FormMediaSource::RingDataType &item) {
    auto session = _session.lock();
    if (!session || !item) {
        return;
    }
    for (auto &pkt : *item) {
        if (!pkt) {
            continue;
        }
        const auto &header = pkt->header();
        // Headers are compared by pointer, so a new header object is sent again even if its bytes
        // are equal.
        if (header && header != _sent_header) {
            queue(header->buffer(), header->size(), webSocket() ? header->wsHeadBuffer() : nullptr);
            _sent_header = header;
            if (_rebase) {
                _rebase->setInitSegment(header->buffer()->data(), header->size());
            }
        }
        if (_rebase) {
            std::string moof;
            size_t rest = 0;
            const auto &buf = pkt->buffer();
            // On success moof holds the rewritten start and rest is the offset where the shared
            // bytes resume: with rest at 600, a fragment of 10000 bytes goes out as moof plus its
            // last 9400.
            if (_rebase->rebase(buf->data(), buf->size(), moof, rest)) {
                queue(std::make_shared<BufferString>(std::move(moof)), std::make_shared<BufferSlice>(buf, rest));
                continue;
            }
            if (!_warned_rebase) {
                _warned_rebase = true;
                WarnL << "fMP4 fragment of " << (_src.lock() ? _src.lock()->getUrl() : std::string("a stream"))
                      << " could not be retimed for a player; sent as it is";
            }
        }
        // The prebuilt WebSocket head belongs to the unchanged packet, so the retimed path above
        // does not pass it.
        queue(pkt->buffer(), pkt->size(), webSocket() ? pkt->wsHeadBuffer() : nullptr);
    }
    _packets += flushQueue(*session);
}

} // namespace mediakit

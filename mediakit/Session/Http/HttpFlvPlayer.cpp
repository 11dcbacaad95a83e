#include "mediakit/Session/Http/HttpFlvPlayer.h"

#include "mediakit/Wire/Http/HttpChunkedEncoder.h"
#include "mediakit/Wire/Flv/FlvContainer.h"
#include "toolkit/Util/logger.h"

using namespace toolkit;

namespace mediakit {

HttpFlvPlayer::HttpFlvPlayer(const RtmpMediaSource::Ptr &src, const std::shared_ptr<Session> &session, bool chunked)
    : HttpRingPlayer(session, chunked), _src(src) {}

HttpFlvPlayer::~HttpFlvPlayer() = default;

uint64_t HttpFlvPlayer::droppedCount() const {
    return _reader ? _reader->droppedCount() : 0;
}

void HttpFlvPlayer::start(OnEnd onEnd) {
    _on_end = std::move(onEnd);
    auto src = _src.lock();
    auto session = _session.lock();
    if (!src || !session) {
        end(SockException(Err_eof, "the stream went away"));
        return;
    }
    auto config = src->getConfig();
    bool audio = config && config->hasAudio();
    bool video = (config && config->hasVideo()) || src->hasVideo();
    if (!audio && !video) {
        // Nothing known yet: announce both, players create the tracks that do arrive.
        audio = video = true;
    }
    // Framed like the tags (a chunk, or a WebSocket message of its own).
    auto header = std::make_shared<BufferString>(makeFlvHeader(audio, video));
    queue(header, header->size());
    flushQueue(*session);

    _reader = src->attachReader(session->getPoller(), true);
    // The reader belongs to this player and both live and die on the session's poller, where the
    // ring calls them: once the player is gone its reader is detached and never called again, so
    // the per-packet callbacks may use `this` without the cost of locking a weak reference.
    _reader->setReadCB([this](const RtmpMediaSource::RingDataType &item) { onItem(item); });
    hookReader(_reader, session, shared_from_this());
}

void HttpFlvPlayer::sendTag(const RtmpMediaPacket::Ptr &pkt) {
    if (!pkt) {
        return;
    }
    const auto &flv = pkt->flvBuffer();
    if (!flv || flv->size() == 0) {
        return;
    }
    if (webSocket()) {
        // The message with its header in one buffer: no header of this player's own.
        const auto &message = pkt->wsFlvBuffer();
        queueMessage(message);
        return;
    }
    queue(flv, flv->size());
}

void HttpFlvPlayer::onItem(const RtmpMediaSource::RingDataType &item) {
    // Called for every packet of every player: no reference is taken, the session owns this player.
    if (!item || _session.expired()) {
        return;
    }
    for (auto &pkt : *item) {
        if (!pkt) {
            continue;
        }
        const auto &config = pkt->config();
        if (config && (!_config_sent || config != _sent_config)) {
            // Metadata and sequence headers in force for this packet, where the player has not
            // seen them yet.
            for (auto &cfg : config->packets()) {
                sendTag(cfg);
            }
            _sent_config = config;
            _config_sent = true;
        }
        sendTag(pkt);
    }
    _tags += flushQueue(*_out);
}

} // namespace mediakit

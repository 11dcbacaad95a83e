#include "mediakit/Http/HttpFlvPlayer.h"

#include "mediakit/Common/config.h"
#include "mediakit/Http/HttpChunkedDecoder.h"
#include "mediakit/Rtmp/FlvTag.h"
#include "toolkit/Util/logger.h"

using namespace toolkit;

namespace mediakit {

namespace {

// The CRLF after every chunk, one buffer for every chunked player.
const Buffer::Ptr &chunkTail() {
    static const Buffer::Ptr tail = std::make_shared<BufferString>(std::string("\r\n"));
    return tail;
}

} // namespace

HttpFlvPlayer::HttpFlvPlayer(const RtmpMediaSource::Ptr &src, const std::shared_ptr<Session> &session, bool chunked)
    : _src(src), _session(session), _chunked(chunked) {
    GET_CONFIG(uint32_t, max_queue, General::kMaxSendQueueBytes);
    _maxQueue = max_queue;
}

HttpFlvPlayer::~HttpFlvPlayer() = default;

uint64_t HttpFlvPlayer::droppedCount() const {
    return _reader ? _reader->droppedCount() : 0;
}

void HttpFlvPlayer::start(OnEnd onEnd) {
    _onEnd = std::move(onEnd);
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
    std::string header = makeFlvHeader(audio, video);
    if (_chunked) {
        header = makeHttpChunk(header.data(), header.size());
    }
    session->send(std::move(header));

    _sock = session->getSock();
    _reader = src->attachReader(session->getPoller(), true);
    // The reader belongs to this player and both live and die on the session's poller, where the
    // ring calls them: once the player is gone its reader is detached and never called again, so
    // the per-packet callbacks may use `this` without the cost of locking a weak reference.
    _reader->setReadCB([this](const RtmpMediaSource::RingDataType &item) { onItem(item); });
    _reader->setBusyCB([this]() { return _sock && _sock->getSendBufferBytes() > _maxQueue; });
    std::weak_ptr<HttpFlvPlayer> weak_self = shared_from_this();
    _reader->setDetachCB([weak_self]() {
        if (auto self = weak_self.lock()) {
            self->end(SockException(Err_shutdown, "the stream ended or the player fell too far behind"));
        }
    });
    _reader->setPlayer(std::static_pointer_cast<SockInfo>(session));
}

void HttpFlvPlayer::sendTag(const RtmpMediaPacket::Ptr &pkt, std::vector<Buffer::Ptr> &out, size_t &bytes) {
    if (!pkt) {
        return;
    }
    const auto &flv = pkt->flvBuffer();
    if (!flv || flv->size() == 0) {
        return;
    }
    bytes += flv->size();
    out.push_back(flv);
}

void HttpFlvPlayer::onItem(const RtmpMediaSource::RingDataType &item) {
    auto session = _session.lock();
    if (!session || !item) {
        return;
    }
    _scratch.clear();
    size_t bytes = 0;
    for (auto &pkt : *item) {
        if (!pkt) {
            continue;
        }
        const auto &config = pkt->config();
        if (config && (!_configSent || config != _sentConfig)) {
            // Metadata and sequence headers in force for this packet, where the player has not
            // seen them yet.
            for (auto &cfg : config->packets()) {
                sendTag(cfg, _scratch, bytes);
            }
            _sentConfig = config;
            _configSent = true;
        }
        sendTag(pkt, _scratch, bytes);
    }
    if (_scratch.empty()) {
        return;
    }
    if (_chunked) {
        session->send(makeHttpChunkHead(bytes));
    }
    for (auto &buf : _scratch) {
        session->send(buf);
    }
    if (_chunked) {
        session->send(chunkTail());
    }
    _tags += _scratch.size();
    _scratch.clear();
}

void HttpFlvPlayer::end(const SockException &ex) {
    auto cb = std::move(_onEnd);
    _onEnd = nullptr;
    if (cb) {
        cb(ex);
    }
}

} // namespace mediakit

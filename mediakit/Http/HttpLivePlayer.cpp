/*
 * Plays one live stream to one HTTP session. start() attaches a reader to the source's ring,
 * onItem() turns each item the ring delivers into buffers sent on the session, and end() reports
 * to the owner when playing is over. Source and session are locked on use, so either may disappear
 * while the player exists.
 */
#include "mediakit/Http/HttpLivePlayer.h"

#include "mediakit/Common/config.h"
#include "mediakit/Http/HttpChunkedDecoder.h"
#include "toolkit/Util/logger.h"

using namespace toolkit;

StatisticImp(mediakit::HttpLivePlayer);

namespace mediakit {

namespace {

// The CRLF after every chunk, one buffer for every chunked player.
const Buffer::Ptr &chunkTail() {
    static const Buffer::Ptr tail = std::make_shared<BufferString>(std::string("\r\n"));
    return tail;
}

} // namespace

HttpLivePlayer::HttpLivePlayer(const FormMediaSource::Ptr &src, const std::shared_ptr<Session> &session, bool chunked)
    : _src(src), _session(session), _chunked(chunked) {
    GET_CONFIG(uint32_t, max_queue, General::kMaxSendQueueBytes);
    _maxQueue = max_queue;
}

HttpLivePlayer::~HttpLivePlayer() = default;

uint64_t HttpLivePlayer::droppedCount() const {
    return _reader ? _reader->droppedCount() : 0;
}

void HttpLivePlayer::start(OnEnd onEnd) {
    // Stored before the checks, since a missing source or session is reported through it before
    // start() returns. _reader then stays null, which droppedCount() answers with 0.
    _onEnd = std::move(onEnd);
    auto src = _src.lock();
    auto session = _session.lock();
    if (!src || !session) {
        end(SockException(Err_eof, "the stream went away"));
        return;
    }
    _sock = session->getSock();
    _reader = src->attachReader(session->getPoller(), true);
    // The reader lives and dies with this player on the session's poller, where the ring calls it:
    // once the player is gone the reader is detached and never called again.
    _reader->setReadCB([this](const FormMediaSource::RingDataType &item) { onItem(item); });
    // Busy means strictly more than _maxQueue bytes still unsent in the socket.
    _reader->setBusyCB([this]() { return _sock && _sock->getSendBufferBytes() > _maxQueue; });
    std::weak_ptr<HttpLivePlayer> weak_self = shared_from_this();
    _reader->setDetachCB([weak_self]() {
        if (auto self = weak_self.lock()) {
            self->end(SockException(Err_shutdown, "the stream ended or the player fell too far behind"));
        }
    });
    _reader->setPlayer(std::static_pointer_cast<SockInfo>(session));
}

void HttpLivePlayer::onItem(const FormMediaSource::RingDataType &item) {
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
        const auto &header = pkt->header();
        // The header goes out before the first packet and again whenever a packet carries a
        // different one.
        if (header && header != _sentHeader) {
            _scratch.push_back(header->buffer());
            bytes += header->size();
            _sentHeader = header;
        }
        _scratch.push_back(pkt->buffer());
        bytes += pkt->size();
    }
    if (_scratch.empty()) {
        return;
    }
    // One item makes one chunk, and its size must precede the data, hence the gathering first: a
    // 500 byte header and packets of 1000 and 200 bytes give a chunk of 1700.
    if (_chunked) {
        session->send(makeHttpChunkHead(bytes));
    }
    for (auto &buf : _scratch) {
        session->send(buf);
    }
    if (_chunked) {
        session->send(chunkTail());
    }
    _packets += _scratch.size();
    _scratch.clear();
}

void HttpLivePlayer::end(const SockException &ex) {
    // The callback is taken out before it runs, so a second end(), even from inside it, does
    // nothing. A moved-from std::function has no specified content, hence the explicit null.
    auto cb = std::move(_onEnd);
    _onEnd = nullptr;
    if (cb) {
        cb(ex);
    }
}

} // namespace mediakit

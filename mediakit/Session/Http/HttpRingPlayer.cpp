#include "mediakit/Session/Http/HttpRingPlayer.h"

#include "mediakit/Core/config.h"
#include "mediakit/Wire/Http/HttpChunkedDecoder.h"

using namespace toolkit;

namespace mediakit {

namespace {

// The CRLF after every chunk, one buffer for every chunked player.
const Buffer::Ptr &chunkTail() {
    static const Buffer::Ptr tail = std::make_shared<BufferString>(std::string("\r\n"));
    return tail;
}

} // namespace

HttpRingPlayer::HttpRingPlayer(const std::shared_ptr<Session> &session, bool chunked)
    : _session(session), _chunked(chunked) {
    GET_CONFIG(uint32_t, max_queue, General::kMaxSendQueueBytes);
    _max_queue = max_queue;
}

HttpRingPlayer::~HttpRingPlayer() = default;

void HttpRingPlayer::queue(const Buffer::Ptr &buf, size_t size) {
    _scratch.push_back(buf);
    _bytes += size;
}

size_t HttpRingPlayer::flushQueue(Session &session) {
    const size_t count = _scratch.size();
    if (count == 0) {
        _bytes = 0;
        return 0;
    }
    if (_chunked) {
        session.send(makeHttpChunkHead(_bytes));
    }
    for (auto &buf : _scratch) {
        session.send(buf);
    }
    if (_chunked) {
        session.send(chunkTail());
    }
    _scratch.clear();
    _bytes = 0;
    return count;
}

void HttpRingPlayer::end(const SockException &ex) {
    auto cb = std::move(_on_end);
    _on_end = nullptr;
    if (cb) {
        cb(ex);
    }
}

} // namespace mediakit

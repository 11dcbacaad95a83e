#include "mediakit/Session/Http/HttpRingPlayer.h"

#include "mediakit/Core/config.h"
#include "mediakit/Wire/Http/HttpChunkedEncoder.h"
#include "mediakit/Wire/Http/WebSocket.h"

using namespace toolkit;

namespace mediakit {

namespace {

// The CRLF after every chunk, one buffer for every chunked player.
const Buffer::Ptr &chunkTail() {
    static const Buffer::Ptr tail = std::make_shared<BufferString>(std::string("\r\n"));
    return tail;
}

// The header of one binary message of `size` bytes (server frames are unmasked, so it depends on
// the size alone).
Buffer::Ptr webSocketHead(size_t size) {
    char head[WebSocket::kMaxServerHeader];
    return std::make_shared<BufferString>(
        std::string(head, WebSocket::writeFrameHeader(head, WebSocket::kBinary, size)));
}

} // namespace

HttpRingPlayer::HttpRingPlayer(const std::shared_ptr<Session> &session, bool chunked)
    : _session(session), _chunked(chunked) {
    GET_CONFIG(uint32_t, max_queue, General::kMaxSendQueueBytes);
    _max_queue = max_queue;
}

HttpRingPlayer::~HttpRingPlayer() = default;

void HttpRingPlayer::queue(const Buffer::Ptr &buf, size_t size) {
    if (_web_socket) {
        _scratch.push_back(webSocketHead(size));
    }
    _scratch.push_back(buf);
    _bytes += size;
}

void HttpRingPlayer::queue(const Buffer::Ptr &head, const Buffer::Ptr &body) {
    const size_t size = head->size() + body->size();
    if (_web_socket) {
        _scratch.push_back(webSocketHead(size));
    }
    _scratch.push_back(head);
    _scratch.push_back(body);
    _bytes += size;
}

size_t HttpRingPlayer::flushQueue(Session &session) {
    const size_t count = _scratch.size();
    if (count == 0) {
        _bytes = 0;
        return 0;
    }
    const bool chunked = _chunked && !_web_socket;
    if (chunked) {
        session.send(makeHttpChunkHead(_bytes));
    }
    for (auto &buf : _scratch) {
        session.send(buf);
    }
    if (chunked) {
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

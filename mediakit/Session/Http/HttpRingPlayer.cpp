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
    : _session(session), _out(session.get()), _chunked(chunked) {
    GET_CONFIG(uint32_t, max_queue, General::kMaxSendQueueBytes);
    _max_queue = max_queue;
}

HttpRingPlayer::~HttpRingPlayer() = default;

// Only the chunked coding needs the size of a ring item before its bytes; everything else goes
// to the socket as it is queued (the socket gathers one item's buffers into one write anyway), so
// a player holds no list of its own.
void HttpRingPlayer::queue(const Buffer::Ptr &buf, size_t size, const Buffer::Ptr &ws_head) {
    ++_count;
    if (_web_socket) {
        _out->send(ws_head ? ws_head : webSocketHead(size));
        _out->send(buf);
        return;
    }
    if (!_chunked) {
        _out->send(buf);
        return;
    }
    _scratch.push_back(buf);
    _bytes += size;
}

void HttpRingPlayer::queue(const Buffer::Ptr &head, const Buffer::Ptr &body) {
    const size_t size = head->size() + body->size();
    ++_count;
    if (_web_socket) {
        _out->send(webSocketHead(size));
    }
    if (_web_socket || !_chunked) {
        _out->send(head);
        _out->send(body);
        return;
    }
    _scratch.push_back(head);
    _scratch.push_back(body);
    _bytes += size;
}

size_t HttpRingPlayer::flushQueue(Session &session) {
    const size_t count = _count;
    _count = 0;
    if (_scratch.empty()) {
        _bytes = 0;
        return count;
    }
    session.send(makeHttpChunkHead(_bytes));
    for (auto &buf : _scratch) {
        session.send(buf);
    }
    session.send(chunkTail());
    _scratch.clear();
    // The cached group of pictures makes a first item of a few hundred packets; keep no such list.
    if (_scratch.capacity() > 64) {
        std::vector<Buffer::Ptr>().swap(_scratch);
    }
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

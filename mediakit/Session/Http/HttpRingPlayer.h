#pragma once
// What the HTTP live players (FLV, fMP4, TS) share: the session they write to, the slow-reader
// bound on its socket, the batching of one ring item into one write (one chunk when chunked, or
// one binary WebSocket message per packet) and the one-shot end callback.
//
// Runs on the session's poller only.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "toolkit/Network/Session.h"

namespace mediakit {

class HttpRingPlayer {
public:
    using OnEnd = std::function<void(const toolkit::SockException &ex)>;

    // Frame every packet as one binary WebSocket message instead (set before start).
    void useWebSocket() { _web_socket = true; }
    bool webSocket() const { return _web_socket; }

protected:
    HttpRingPlayer(const std::shared_ptr<toolkit::Session> &session, bool chunked);
    ~HttpRingPlayer();

    // Hooks a freshly attached ring reader to the session: busy while the socket holds more than
    // the configured bound, detach ends the player. self: the player, held weakly by the ring.
    template <typename ReaderPtr>
    void hookReader(const ReaderPtr &reader, const std::shared_ptr<toolkit::Session> &session,
                    std::weak_ptr<HttpRingPlayer> self) {
        _sock = session->getSock();
        reader->setBusyCB([this]() { return _sock && _sock->getSendBufferBytes() > _max_queue; });
        reader->setDetachCB([self]() {
            if (auto player = self.lock()) {
                player->end(toolkit::SockException(toolkit::Err_shutdown,
                                                   "the stream ended or the player fell too far behind"));
            }
        });
        reader->setPlayer(std::static_pointer_cast<toolkit::SockInfo>(session));
    }

    // Adds one packet to the batch of the current ring item; ws_head: the packet's shared
    // WebSocket message header, when it has one.
    void queue(const toolkit::Buffer::Ptr &buf, size_t size, const toolkit::Buffer::Ptr &ws_head = nullptr);
    // A whole WebSocket message, header included (WebSocket players only).
    void queueMessage(const toolkit::Buffer::Ptr &message) {
        ++_count;
        _out->send(message);
    }
    // The same for a packet sent in two parts.
    void queue(const toolkit::Buffer::Ptr &head, const toolkit::Buffer::Ptr &body);
    // Writes the batch to the session and empties it; returns how many buffers it held.
    size_t flushQueue(toolkit::Session &session);
    void end(const toolkit::SockException &ex);

    std::weak_ptr<toolkit::Session> _session;
    // The same session: it owns the player, which never outlives it and runs on its poller only.
    toolkit::Session *_out;
    OnEnd _on_end;

private:
    toolkit::Socket::Ptr _sock;
    const bool _chunked;
    bool _web_socket = false;
    size_t _max_queue;
    std::vector<toolkit::Buffer::Ptr> _scratch;
    size_t _bytes = 0;
    size_t _count = 0; // packets queued since the last flushQueue
};

} // namespace mediakit

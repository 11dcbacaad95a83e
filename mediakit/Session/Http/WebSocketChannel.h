#pragma once
// The server end of one WebSocket connection that streams to the client (a live player on the
// HTTP or HTTPS listener): the fields of the 101 answer, and the client's input while the server
// sends. Pings are answered with pongs, a close is answered with a close, and a frame that breaks
// the protocol (unmasked, oversized, a fragmented control frame, ...) is answered with a close
// carrying the matching status code. Data messages of the client are read and dropped.
//
// Runs on the session's poller only.
#include <cstdint>
#include <memory>
#include <string>

#include "mediakit/Wire/Http/StrCaseMap.h"
#include "mediakit/Wire/Http/WebSocket.h"
#include "toolkit/Network/Session.h"

namespace mediakit {

class WebSocketChannel {
public:
    // Fields of the 101 (Switching Protocols) answer to a valid upgrade request.
    static StrCaseMap upgradeHeaders(const Parser &request);

    // Client input. False when the connection must end once the output already queued (a close
    // frame included) is written; `why` then says why.
    bool onInput(toolkit::Session &session, const char *data, size_t size, std::string &why);

    // Sends the server's close frame, once.
    void sendClose(toolkit::Session &session, uint16_t code, const std::string &reason);
    bool closeSent() const { return _close_sent; }

private:
    // Clients send little besides control frames; a data message beyond this is refused.
    static constexpr size_t kMaxClientMessage = 64 * 1024;

    // Made on the client's first bytes: most players send nothing but, at the end, a close.
    std::unique_ptr<WebSocket::FrameParser> _parser;
    bool _close_sent = false;
};

} // namespace mediakit

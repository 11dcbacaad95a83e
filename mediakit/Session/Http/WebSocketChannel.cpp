/*
 * Answers a client's WebSocket upgrade request, then handles what the client sends while the
 * session streams to it. Input passes through one incremental frame parser, whose events decide
 * the reply. A close or a bad frame goes through sendClose and ends the connection, and the flag
 * set there also stops later pongs.
 */
#include "mediakit/Session/Http/WebSocketChannel.h"

#include "mediakit/Wire/Http/Parser.h"
#include "toolkit/Util/logger.h"
#include "toolkit/Util/util.h"

using namespace toolkit;

namespace mediakit {

StrCaseMap WebSocketChannel::upgradeHeaders(const Parser &request) {
    StrCaseMap headers;
    headers.set("Upgrade", "websocket");
    headers.set("Connection", "Upgrade");
    // The accept value is computed from the exact key text, so stray spaces around it would yield
    // an answer the client rejects.
    headers.set("Sec-WebSocket-Accept", WebSocket::acceptKey(trim(std::string(request["Sec-WebSocket-Key"]))));
    return headers;
}

void WebSocketChannel::sendClose(Session &session, uint16_t code, const std::string &reason) {
    if (_close_sent) {
        return;
    }
    _close_sent = true;
    session.send(WebSocket::makeCloseFrame(code, reason));
}

bool WebSocketChannel::onInput(Session &session, const char *data, size_t size, std::string &why) {
    if (!_parser) {
        _parser = std::make_unique<WebSocket::FrameParser>(kMaxClientMessage);
    }
    _parser->feed(data, size);
    // One read may hold several frames or part of one, so events are drained until the parser runs
    // out of input.
    for (;;) {
        switch (_parser->next()) {
        case WebSocket::FrameParser::Event::NeedMore:
            return true;
        case WebSocket::FrameParser::Event::Message:
        case WebSocket::FrameParser::Event::Pong:
            continue;
        case WebSocket::FrameParser::Event::Ping:
            if (!_close_sent) {
                session.send(
                    WebSocket::makeFrame(WebSocket::kPong, _parser->payload().data(), _parser->payload().size()));
            }
            continue;
        case WebSocket::FrameParser::Event::Close: {
            // Echo the client's code (7.4.1: 1005 is never sent).
            const uint16_t code = _parser->closeCode();
            // `why` keeps the received code: a close without a status is answered with kNormal but
            // reported as kNoStatus.
            sendClose(session, code == WebSocket::kNoStatus ? uint16_t(WebSocket::kNormal) : code, "");
            why = "the client closed the WebSocket (" + std::to_string(code) + ")";
            return false;
        }
        case WebSocket::FrameParser::Event::Error:
            WarnL << "bad WebSocket frame from " << session.get_peer_ip() << ":" << session.get_peer_port() << ": "
                  << _parser->error();
            sendClose(session, _parser->closeCode(), _parser->error());
            why = std::string("bad WebSocket frame: ") + _parser->error();
            return false;
        }
    }
}

} // namespace mediakit

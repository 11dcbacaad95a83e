#pragma once
// The HTTP/1.1 server session.
//
// Requests are read with HttpRequestReader and answered strictly one after the other: while one is
// being answered (a listener answers later, a file is streamed, a live stream plays) the following
// pipelined requests stay buffered, and reading stops once too much is waiting. Every request is
// first offered to the listeners of kBroadcastHttpRequest; one that takes it sets the consumed flag
// and answers through the HttpResponseInvokerImp, from any thread. Otherwise the session serves
// itself, in this order: live play (vhost as the "vhost" query argument) of HTTP-FLV
// ("/APP/STREAM.live.flv", the "rtmp" form), HTTP fMP4 ("/APP/STREAM.live.mp4", "fmp4") and
// HTTP-TS ("/APP/STREAM.live.ts", "ts"), each also over WebSocket when the request asks for the
// upgrade (one binary message per FLV tag, fMP4 fragment or TS chunk); live HLS ("/APP/STREAM/hls.m3u8" and its
// segments, see HttpHlsServer); files under Http::kRootPath; the not-found page.
//
// The session closes after an answer when the client asked for it (HTTP/1.0 without keep-alive,
// "Connection: close"), when the answer says "Connection: close", and after every error answer for
// a request that could not be read. A connection without progress for Http::kKeepAliveSecond is
// closed; so is one whose taken request is not answered within that time, one whose request head
// takes longer than Http::kHeadSecond from its first byte, and one whose request body takes longer
// than Http::kBodySecond.
#include <cstdint>
#include <memory>
#include <string>

#include "mediakit/Source/MediaSource.h"
#include "mediakit/Session/Http/HttpBody.h"
#include "mediakit/Wire/Http/HttpMessageReader.h"
#include "mediakit/Session/Http/HttpResponseInvoker.h"
#include "mediakit/Wire/Http/Parser.h"
#include "mediakit/Wire/Http/StrCaseMap.h"
#include "toolkit/Network/Session.h"
#include "toolkit/Util/LogThrottle.h"
#include "toolkit/Util/TimeTicker.h"

namespace mediakit {

class HttpFlvPlayer;
class HttpLivePlayer;
class WebSocketChannel;

class HttpSession : public toolkit::Session {
public:
    using Ptr = std::shared_ptr<HttpSession>;

    explicit HttpSession(const toolkit::Socket::Ptr &sock);
    ~HttpSession() override;

    void onRecv(const toolkit::Buffer::Ptr &buf) override;
    void onError(const toolkit::SockException &err) override;
    void onManager() override;
    void onFlush() override;

    // application/x-www-form-urlencoded decoding ('+' is a space) and component encoding.
    static std::string urlDecode(const std::string &str);
    static std::string urlEncode(const std::string &str);

    // Answers started so far (poller thread).
    uint64_t answeredCount() const { return _answered; }

private:
    enum class State {
        Reading, // between requests: the next one is read from the buffer
        // A request was handed out (a listener, the file server, HLS): its invoker answers it.
        Waiting,
        // As Waiting, but the answer waits for its stream to appear: bounded by
        // General::kMaxStreamWaitTimeMS, not by the answer time limit.
        WaitingStream,
        // A live play request, answered by the session itself (never through an invoker): first
        // its play check, then the wait for its stream (bounded as WaitingStream).
        PlayCheck,
        PlayStreamWait,
        Sending,   // an answer's body is being written as the socket drains
        Draining,  // the last answer is queued; close once it has been written
        Playing,   // a live stream is being sent
        Lingering, // output is shut down; the rest of the input is read and dropped
        Closed,
    };

    void processInput();
    void onRequest();
    void serveRequest(const HttpResponseInvokerImp &invoker);
    bool tryLivePlay();
    bool tryHls(const HttpResponseInvokerImp &invoker);
    void onPlayAuthorized(uint64_t seq, const std::string &err);
    void onStreamFound(uint64_t seq, const MediaSource::Ptr &src);
    void endPlayer(const toolkit::SockException &ex);
    void onWebSocketInput(const toolkit::Buffer::Ptr &buf);
    const char *liveName() const;
    void reportFlow();

    HttpResponseInvokerImp makeInvoker();
    void onAnswer(uint64_t seq, int code, const StrCaseMap &headers, const HttpBody::Ptr &body);
    void sendAnswer(int code, StrCaseMap headers, HttpBody::Ptr body);
    void sendErrorAndClose(int code, const std::string &text);
    void pumpBody();
    void answerDone();
    void closeAfterOutput();
    void startLinger();
    void addCommonHeaders(StrCaseMap &headers, bool keepAlive) const;
    // Closes a connection that overran one of its deadlines; the reason is logged once per peer
    // and minute.
    void closeForDeadline(const std::string &what);

    State _state = State::Reading;
    // Released when a live play starts: that connection reads no further requests, and a player
    // should cost little more than its socket.
    std::unique_ptr<HttpRequestReader> _reader;
    bool _read_paused = false;
    bool _in_process = false;

    // The request being answered.
    Parser _parser;
    uint64_t _seq = 0;
    bool _keep_alive = false;
    bool _is_head = false;
    bool _keep_alive_after_play = false;
    toolkit::Ticker _request_ticker;

    // The body being sent.
    HttpBody::Ptr _body;
    bool _chunked = false;
    bool _close_after = false;

    // Live play. Its play event, once raised, is balanced by one flow report when the session ends.
    enum class Flow { None, Counting, Reported };
    Flow _flow = Flow::None;
    MediaInfo _media_info;
    toolkit::Ticker _play_ticker;
    uint64_t _bytes_at_play = 0;
    std::shared_ptr<HttpFlvPlayer> _player;
    // fMP4 and TS players; _live_form indexes the live forms of the session.
    std::shared_ptr<HttpLivePlayer> _live_player;
    size_t _live_form = 0;
    // A live play over WebSocket: from the upgrade request on.
    std::unique_ptr<WebSocketChannel> _web_socket;

    toolkit::Ticker _idle_ticker;
    // Deadlines of reading one request: its whole head from its first byte (bytes that trickle in do
    // not restart it), its whole body from the end of the head.
    bool _head_pending = false;
    toolkit::Ticker _head_ticker;
    toolkit::Ticker _body_ticker;
    // Per-request lines of one connection (refusals, errors): a client repeating a bad request
    // cannot fill the log.
    toolkit::LogRepeatLimiter _request_log;
    uint64_t _answered = 0;
};

} // namespace mediakit

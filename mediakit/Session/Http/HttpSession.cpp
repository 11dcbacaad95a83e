/*
 * Runs one client connection as a state machine: received bytes go to the request reader, a
 * finished request leaves Reading, and the end of its answer either returns to Reading or drains
 * and closes the connection. A request is answered through an invoker, which posts to the poller
 * and arrives in onAnswer, or it becomes a live play that passes a play check and a stream search
 * before a player takes over the output. Late answers and play steps hold the session weakly and
 * carry the request's sequence number, so those that come after the session has moved on are
 * dropped. Bodies are pulled in pieces as the socket drains, driven by onFlush, and onManager
 * applies the time limits that fit the current state.
 */
#include "mediakit/Session/Http/HttpSession.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/socket.h>

#include "mediakit/Forms/FormMediaSource.h"
#include "mediakit/Core/config.h"
#include "mediakit/Wire/Http/HttpChunkedEncoder.h"
#include "mediakit/Wire/Http/HttpConst.h"
#include "mediakit/Session/Http/HttpFileManager.h"
#include "mediakit/Session/Http/HttpFlvPlayer.h"
#include "mediakit/Session/Http/HttpHlsServer.h"
#include "mediakit/Session/Http/HttpLivePlayer.h"
#include "mediakit/Session/Http/WebSocketChannel.h"
#include "mediakit/Wire/Http/strCoding.h"
#include "mediakit/Forms/Rtmp/RtmpMediaSource.h"
#include "toolkit/Util/logger.h"
#include "toolkit/Util/util.h"

using namespace toolkit;

namespace mediakit {

namespace {

// Input kept for pipelined requests while one is being answered; past it the session stops
// reading and TCP flow control holds the client back.
constexpr size_t kMaxBufferedInput = 256 * 1024;
// How long the input side stays open after the output was shut down, so that a client still
// sending does not get a reset that could destroy the answer before it has read it.
constexpr uint64_t kLingerMS = 2000;

// The live forms played over one long answer: path suffix, source schema, Content-Type, log name.
struct LiveForm {
    // Matched against the end of the URL path, then cut off to leave the app and stream.
    const char *suffix;
    // Becomes the scheme of the stream address that MediaInfo parses.
    const char *schema;
    const char *content_type;
    const char *name;
    const char *ws_name; // the same over WebSocket
};
// _live_form keeps an index into this table, so it stays valid for the whole play. The player is
// picked later by the type of the source found, not by the entry.
const LiveForm kLiveForms[] = {
    {".live.flv", "rtmp", "video/x-flv", "HTTP-FLV", "WebSocket-FLV"},
    {".live.mp4", "fmp4", "video/mp4", "HTTP-fMP4", "WebSocket-fMP4"},
    {".live.ts", "ts", "video/mp2t", "HTTP-TS", "WebSocket-TS"},
};

// A configured head size of 0 keeps the reader's own limits. Otherwise the request line limit can
// only shrink: with 4096 configured, a larger default becomes 4096 and a smaller one stays. The
// body limit is passed on as configured, 0 included.
HttpLimits limitsFromConfig() {
    GET_CONFIG(uint32_t, max_req, Http::kMaxReqSize);
    GET_CONFIG(uint32_t, max_body, Http::kMaxBodySize);
    HttpLimits limits;
    if (max_req) {
        limits.maxHeadSize = max_req;
        limits.maxRequestLine = std::min<size_t>(limits.maxRequestLine, max_req);
    }
    limits.maxBodySize = max_body;
    return limits;
}

// Compares whole trimmed list elements without regard to case: "Upgrade, Close" holds "close",
// while "closed" does not.
bool hasToken(const std::string &value, const char *token) {
    for (auto &part : split(value, ",")) {
        if (strCaseEqual(trim(std::string(part)), token)) {
            return true;
        }
    }
    return false;
}

// A Host field usable as the host of a stream address: a name or address with an optional port.
bool plainHost(const std::string &host) {
    if (host.empty() || host.size() > 255) {
        return false;
    }
    // The host is pasted into an address, so characters such as '/', '?', '#' and '@', which would
    // shift its parts, are refused. Colons and brackets are let through for ports and IPv6
    // literals. The loop variable is unsigned because isalnum is undefined for negative values.
    for (unsigned char c : host) {
        if (!isalnum(c) && c != '.' && c != '-' && c != '_' && c != ':' && c != '[' && c != ']') {
            return false;
        }
    }
    return true;
}

// One buffer ends every chunk of all sessions, which saves an allocation per chunk. Several
// sockets may have it queued at once, so its content must not be changed.
const Buffer::Ptr &crlfBuffer() {
    static const Buffer::Ptr crlf = std::make_shared<BufferString>(std::string("\r\n"));
    return crlf;
}

} // namespace

HttpSession::HttpSession(const Socket::Ptr &sock) : Session(sock), _reader(std::make_unique<HttpRequestReader>()) {
    _reader->setLimits(limitsFromConfig());
    // With head events on, next() reports a finished head before the body is there. processInput
    // needs that moment to start the body deadline and to answer an Expect header.
    _reader->setHeadEvents(true);
}

// Defined here because the header only forward-declares WebSocketChannel, and destroying its
// unique_ptr needs the complete type.
HttpSession::~HttpSession() = default;

std::string HttpSession::urlDecode(const std::string &str) {
    return strCoding::UrlDecode(str);
}

std::string HttpSession::urlEncode(const std::string &str) {
    return strCoding::UrlEncode(str);
}

// ---------------------------------------------------------------------------------------------------
// Input

void HttpSession::onRecv(const Buffer::Ptr &buf) {
    _idle_ticker.resetTime();
    if (_state == State::Lingering || _state == State::Closed) {
        return;
    }
    // After the upgrade the client's bytes are WebSocket frames, which the request reader could
    // not parse.
    if (_state == State::Playing && _web_socket) {
        onWebSocketInput(buf);
        return;
    }
    if (!_reader) {
        // A live play's connection ends with the play: what the client sends now is not read as
        // requests, and holding it would only cost memory.
        return;
    }
    // Bytes of a body are left out, since they belong to a request whose head is already complete.
    // A head that is already pending keeps its running clock.
    if (_state == State::Reading && !_head_pending && !_reader->readingBody()) {
        // The first byte of the next request: its head's deadline starts here.
        _head_pending = true;
        _head_ticker.resetTime();
    }
    // Bytes are fed while an answer is under way too; they then just accumulate until answerDone
    // calls processInput.
    _reader->feed(buf->data(), buf->size());
    if (_state == State::Reading) {
        processInput();
        return;
    }
    // Reached only while the session is busy with an earlier request. The size is tested after the
    // feed, so the buffer can pass 256 KiB by one receive before reading stops. processInput
    // switches reading on again.
    if (!_read_paused && _reader->buffered() > kMaxBufferedInput) {
        _read_paused = true;
        getSock()->enableRecv(false);
    }
}

// Takes events from the reader until it needs more bytes or a request moves the session out of
// Reading. Should an answer finish inside the loop, answerDone calls back here; the flag makes
// that call a no-op and the running loop takes the next request, so pipelined requests do not
// deepen the stack.
void HttpSession::processInput() {
    if (_in_process) {
        return;
    }
    _in_process = true;
    while (_state == State::Reading) {
        auto ev = _reader->next();
        if (ev == HttpMessageReader::Event::NeedMore) {
            break;
        }
        if (ev == HttpMessageReader::Event::Head) {
            _head_pending = false;
            _body_ticker.resetTime();
            // RFC 9110 10.1.1: a client that waits for 100 (Continue) sends its body only then.
            const Parser &head = _reader->message();
            // The interim answer is left out for HTTP/1.0 clients and when body bytes have already
            // arrived. A declared length above the body limit gets none either, so the client is
            // not invited to send it. A missing Content-Length, as with a chunked body, passes.
            if (head.minorVersion() >= 1 && _reader->buffered() == 0 && hasToken(head["Expect"], "100-continue")) {
                const std::string &len = head["Content-Length"];
                if (len.empty() || strtoull(len.c_str(), nullptr, 10) <= _reader->limits().maxBodySize) {
                    send(std::string("HTTP/1.1 100 Continue\r\n\r\n"));
                }
            }
            continue;
        }
        if (ev == HttpMessageReader::Event::Error) {
            // After bytes that cannot be parsed the start of the next request is unknown, so the
            // connection ends with this answer.
            HttpError err = _reader->error();
            if (_request_log.allow()) {
                WarnL << "bad HTTP request from " << get_peer_ip() << ":" << get_peer_port() << ": "
                      << httpErrorText(err) << _request_log.suffix();
            }
            sendErrorAndClose(httpErrorStatus(err), httpErrorText(err));
            break;
        }
        _head_pending = false;
        // _parser describes the request for as long as it is being answered; the next one can
        // replace it only after the state has returned to Reading.
        _parser = _reader->takeMessage();
        onRequest();
    }
    _in_process = false;
    // Reading resumes only once the loop has consumed what it could. If a request is still being
    // answered, the processInput call after that answer gets here instead.
    if (_read_paused && _state == State::Reading && _reader->buffered() < kMaxBufferedInput) {
        _read_paused = false;
        getSock()->enableRecv(true);
    }
}

void HttpSession::onRequest() {
    // Raised before anyone sees the request, so callbacks still held for the previous one no
    // longer match.
    ++_seq;
    _keep_alive = _parser.keepAlive();
    _is_head = _parser.method() == "HEAD";
    _request_ticker.resetTime();
    _idle_ticker.resetTime();
    _state = State::Waiting;
    TraceL << get_peer_ip() << ":" << get_peer_port() << " " << _parser.method() << " " << _parser.fullUrl();

    auto invoker = makeInvoker();
    bool consumed = false;
    try {
        NOTICE_EMIT(BroadcastHttpRequestArgs, Broadcast::kBroadcastHttpRequest, _parser, invoker, consumed,
                    static_cast<SockInfo &>(*this));
    } catch (std::exception &ex) {
        WarnL << "HTTP request listener failed on " << _parser.method() << " " << _parser.url() << ": " << ex.what();
        // A listener that answered before it threw keeps its answer; only an unanswered request
        // gets the 500. In both cases the built-in serving is skipped.
        if (!invoker.answered()) {
            auto ans = HttpFileManager::errorPage(500, "The request could not be handled.");
            invoker(ans.code, ans.headers, ans.body);
        }
        return;
    }
    // The state is tested as well: if it left Waiting while the listeners ran, the request is no
    // longer open, even if nobody set the flag.
    if (consumed || _state != State::Waiting) {
        return;
    }
    serveRequest(invoker);
}

// Live play and HLS are tried before the files, so a file at "/a/x.live.flv" under the root is
// hidden by live play, while "/x.live.flv" has no app segment and still reaches the file server.
void HttpSession::serveRequest(const HttpResponseInvokerImp &invoker) {
    const std::string &method = _parser.method();
    if (method != "GET" && method != "HEAD") {
        if (method == "OPTIONS") {
            StrCaseMap headers;
            headers.set("Allow", "GET, HEAD, OPTIONS");
            GET_CONFIG(bool, allow_cross, Http::kAllowCrossDomains);
            // Only a cross-origin request gets the preflight headers. POST is listed although it
            // is refused below, since a listener may take it. Access-Control-Allow-Origin is added
            // later by addCommonHeaders.
            if (allow_cross && _parser.getHeader().has("Origin")) {
                headers.set("Access-Control-Allow-Methods", "GET, POST, HEAD, OPTIONS");
                const std::string &asked = _parser["Access-Control-Request-Headers"];
                headers.set("Access-Control-Allow-Headers", asked.empty() ? std::string("Content-Type") : asked);
                headers.set("Access-Control-Max-Age", "86400");
            }
            invoker(204, headers, HttpBody::Ptr());
            return;
        }
        auto ans = HttpFileManager::errorPage(405, "Only GET and HEAD are served here.");
        ans.headers.set("Allow", "GET, HEAD, OPTIONS");
        invoker(ans.code, ans.headers, ans.body);
        return;
    }
    if (tryLivePlay() || tryHls(invoker)) {
        return;
    }

    GET_CONFIG(std::string, root, Http::kRootPath);
    std::string path;
    HttpFileAnswer ans;
    // path is an output with two meanings: the file to serve on Ok, the address to send the client
    // to on Redirect.
    switch (HttpFileManager::resolvePath(root, _parser.url(), path)) {
    case HttpFileManager::PathResult::Ok:
        ans = HttpFileManager::answerFile(method, _parser.getHeader(), path, true);
        break;
    case HttpFileManager::PathResult::Redirect:
        ans = HttpFileManager::errorPage(301, "Moved to " + path);
        // The query is carried over, or following the redirect would lose it: path "/dir/" with
        // parameters "a=1" gives "/dir/?a=1".
        ans.headers.set("Location", _parser.params().empty() ? path : path + "?" + _parser.params());
        break;
    case HttpFileManager::PathResult::BadRequest:
        ans = HttpFileManager::errorPage(400, "Invalid path.");
        break;
    case HttpFileManager::PathResult::Forbidden:
        ans = HttpFileManager::errorPage(403, "Access to this path is not allowed.");
        break;
    case HttpFileManager::PathResult::NotFound:
        ans = HttpFileManager::notFound();
        break;
    }
    invoker(ans.code, ans.headers, ans.body);
}

// ---------------------------------------------------------------------------------------------------
// Live play: HTTP-FLV, HTTP fMP4, HTTP-TS

bool HttpSession::tryLivePlay() {
    // A false return means that this is no live address and no member was changed, so the caller
    // can go on to HLS and files. Once the state is PlayCheck the method returns true, because the
    // session then answers by itself, at once or from a callback.
    const std::string &url = _parser.url();
    size_t form = 0;
    while (form < sizeof(kLiveForms) / sizeof(kLiveForms[0]) && !end_with(url, kLiveForms[form].suffix)) {
        ++form;
    }
    if (form == sizeof(kLiveForms) / sizeof(kLiveForms[0])) {
        return false;
    }
    const char *suffix = kLiveForms[form].suffix;
    const size_t suffix_len = strlen(suffix);
    if (url.size() <= suffix_len) {
        return false;
    }
    std::string clean;
    // The suffix is tested again because the normalised path, not the raw URL, is what gets cut
    // below.
    if (!strCoding::NormalizePath(url, clean) || clean.back() == '/' || !end_with(clean, suffix)) {
        return false;
    }
    // "/APP/STREAM.live.flv": the app is the first segment, the stream the rest.
    std::string tuple = clean.substr(1, clean.size() - 1 - suffix_len);
    // "/live/cam.live.flv" has 18 characters and its suffix 9, so the 8 characters "live/cam"
    // remain. Without an inner slash the app or the stream is missing; "/live/.live.flv" leaves
    // "live/" with an empty stream. The search comes first, so back() and front() are not called
    // on an empty string.
    if (tuple.find('/') == std::string::npos || tuple.back() == '/' || tuple.front() == '/') {
        return false;
    }
    // Leaving Waiting also disables the invoker that listeners may still hold for this request:
    // onAnswer ignores it in this state.
    _state = State::PlayCheck;
    _live_form = form;
    // Every answer to a live request ends the connection: the play's end is reported then.
    _keep_alive_after_play = _keep_alive;
    // sendAnswer now closes after whatever it sends. The client's own wish survives in
    // _keep_alive_after_play, where onStreamFound uses it to choose chunked framing.
    _keep_alive = false;

    _web_socket.reset();
    switch (WebSocket::checkUpgrade(_parser)) {
    case WebSocket::Upgrade::None:
        break;
    case WebSocket::Upgrade::Ok:
        // From here on the existence of this object marks the play as WebSocket: the answer head,
        // the player's framing, the input path and the ending all depend on it.
        _web_socket = std::make_unique<WebSocketChannel>();
        break;
    case WebSocket::Upgrade::BadRequest: {
        WarnL << "bad WebSocket upgrade request from " << get_peer_ip() << " for " << url;
        auto ans = HttpFileManager::errorPage(400, "Invalid WebSocket upgrade request.");
        sendAnswer(ans.code, ans.headers, ans.body);
        return true;
    }
    case WebSocket::Upgrade::BadVersion: {
        // RFC 6455 4.4: name the version this server speaks.
        auto ans = HttpFileManager::errorPage(426, "Only WebSocket version 13 is supported.");
        ans.headers.set("Sec-WebSocket-Version", "13");
        sendAnswer(ans.code, ans.headers, ans.body);
        return true;
    }
    }

    // In the address built below these characters would start a query or fragment and cut the
    // stream name short.
    if (tuple.find_first_of("?#") != std::string::npos) {
        auto ans = HttpFileManager::errorPage(400, "Invalid stream name.");
        sendAnswer(ans.code, ans.headers, ans.body);
        return true;
    }
    std::string host = _parser["Host"];
    // The Host field is used only if it is plain; otherwise the socket's own address and port take
    // its place. A colon in the local IP means IPv6, which needs brackets to keep its colons apart
    // from the port.
    if (!plainHost(host)) {
        host = get_local_ip();
        if (host.find(':') != std::string::npos) {
            host = "[" + host + "]";
        }
        host += ":" + std::to_string(get_local_port());
    }
    std::string address = std::string(kLiveForms[form].schema) + "://" + host + "/" + tuple;
    if (!_parser.params().empty()) {
        address += "?" + _parser.params();
    }
    try {
        // Parsed into a local first, so an address that throws leaves _media_info as it was.
        MediaInfo info;
        info.parse(address);
        _media_info = info;
    } catch (std::exception &ex) {
        WarnL << "invalid " << kLiveForms[form].name << " address " << _parser.fullUrl() << ": " << ex.what();
        auto ans = HttpFileManager::errorPage(400, "Invalid stream address.");
        sendAnswer(ans.code, ans.headers, ans.body);
        return true;
    }

    // Set before the event is raised, so a play that is refused or finds no stream is also
    // accounted for when the connection ends.
    _flow = Flow::Counting;
    _play_ticker.resetTime();
    // The connection may have carried other answers before; only bytes sent after this mark count
    // for the play.
    _bytes_at_play = getSock()->totalBytesSent();

    std::weak_ptr<HttpSession> weak_self = std::static_pointer_cast<HttpSession>(shared_from_this());
    auto poller = getPoller();
    const uint64_t seq = _seq;
    // Shared by all copies of the invoker and atomic because they may be called from different
    // threads: the first verdict counts, later ones are ignored.
    auto once = std::make_shared<std::atomic<bool>>(false);
    Broadcast::AuthInvoker auth = [weak_self, poller, seq, once](const std::string &err) {
        if (once->exchange(true)) {
            WarnL << "play check answered again; ignored";
            return;
        }
        // The verdict is queued to the session's poller, so the state is touched only on that
        // thread and not from inside the listener.
        poller->async(
            [weak_self, seq, err]() {
                if (auto self = weak_self.lock()) {
                    self->onPlayAuthorized(seq, err);
                }
            },
            false);
    };
    int listeners = 0;
    try {
        listeners = NOTICE_EMIT(BroadcastMediaPlayedArgs, Broadcast::kBroadcastMediaPlayed, _media_info, auth,
                                static_cast<SockInfo &>(*this));
    } catch (std::exception &ex) {
        WarnL << "play check of " << _media_info.getUrl() << " failed: " << ex.what();
        // If a listener gave its verdict before it threw, this second one is dropped by the once
        // flag.
        auth(std::string("play check failed: ") + ex.what());
        return true;
    }
    // An empty error string means permission, so without listeners the play is allowed. A listener
    // that exists but never answers is ended by the 503 in onManager.
    if (listeners == 0) {
        auth("");
    }
    return true;
}

void HttpSession::onPlayAuthorized(uint64_t seq, const std::string &err) {
    // The verdict may come after the 503 of onManager or after the connection closed; both have
    // left PlayCheck.
    if (_state != State::PlayCheck || seq != _seq) {
        return;
    }
    if (!err.empty()) {
        WarnL << liveName() << " play of " << _media_info.getUrl() << " by " << get_peer_ip() << " refused: " << err;
        GET_CONFIG(std::string, charset, Http::kCharSet);
        StrCaseMap headers;
        headers.set("Content-Type", "text/plain; charset=" + charset);
        // The refusal text given by the listener reaches the client word for word.
        sendAnswer(403, headers, std::make_shared<HttpStringBody>(err));
        return;
    }
    // Set before the search, since onStreamFound drops a result that arrives in another state,
    // even one delivered from within findAsync.
    _state = State::PlayStreamWait;
    std::weak_ptr<HttpSession> weak_self = std::static_pointer_cast<HttpSession>(shared_from_this());
    MediaSource::findAsync(_media_info, getPoller(), shared_from_this(), [weak_self, seq](const MediaSource::Ptr &src) {
        if (auto self = weak_self.lock()) {
            self->onStreamFound(seq, src);
        }
    });
}

void HttpSession::onStreamFound(uint64_t seq, const MediaSource::Ptr &src) {
    if (_state != State::PlayStreamWait || seq != _seq) {
        return;
    }
    const LiveForm &form = kLiveForms[_live_form];
    auto rtmp = std::dynamic_pointer_cast<RtmpMediaSource>(src);
    auto other = std::dynamic_pointer_cast<FormMediaSource>(src);
    // A null source and a source of an unexpected type both fail the two casts and count as not
    // found.
    if (!rtmp && !other) {
        InfoL << liveName() << " stream not found: " << _media_info.getUrl();
        auto ans = HttpFileManager::notFound();
        sendAnswer(ans.code, ans.headers, ans.body);
        return;
    }
    // Chunked for HTTP/1.1 clients that keep connections; the end of the connection delimits the
    // stream for the others.
    const bool chunked = !_web_socket && _keep_alive_after_play && _parser.minorVersion() >= 1;
    // Counted here because this head does not pass through sendAnswer.
    ++_answered;
    if (_web_socket) {
        // Both branches still read the request from _parser, so the head must be built before the
        // parser is cleared below.
        send(makeHttpResponseHead(101, WebSocketChannel::upgradeHeaders(_parser), kHttpNoLength));
    } else {
        StrCaseMap headers;
        headers.set("Content-Type", form.content_type);
        headers.set("Cache-Control", "no-cache");
        addCommonHeaders(headers, chunked);
        send(makeHttpResponseHead(200, headers, chunked ? kHttpChunked : kHttpNoLength));
    }
    // A HEAD request gets the head a player would get, but no player is created, and the
    // connection closes because keep-alive was switched off for live requests.
    if (_is_head) {
        _state = State::Sending;
        closeAfterOutput();
        return;
    }
    InfoL << liveName() << " play of " << _media_info.getUrl() << " by " << get_peer_ip() << ":" << get_peer_port();
    // Set before the player starts: endPlayer ignores an end that is reported in another state.
    _state = State::Playing;
    _chunked = chunked;
    // Nothing reads the request or another one from here on: a player keeps only what it plays.
    // (Moved out rather than cleared: a cleared string keeps its memory.)
    Parser(std::move(_parser)).clear();
    // A moved-from parser has unspecified content; clearing it gives a known empty one.
    _parser.clear();
    // The loop in processInput uses the reader again after onRequest returns, so it is freed only
    // when that loop is not on the stack.
    if (!_in_process) {
        _reader.reset();
    }
    std::weak_ptr<HttpSession> weak_self = std::static_pointer_cast<HttpSession>(shared_from_this());
    // The session owns the player, so a strong capture kept in the player's callback would form a
    // cycle that keeps both alive.
    auto on_end = [weak_self](const SockException &ex) {
        if (auto self = weak_self.lock()) {
            self->endPlayer(ex);
        }
    };
    if (rtmp) {
        _player = std::make_shared<HttpFlvPlayer>(rtmp, shared_from_this(), chunked);
        // The framing is chosen before start(), so that nothing the player sends goes out
        // unframed.
        if (_web_socket) {
            _player->useWebSocket();
        }
        _player->start(on_end);
    } else {
        _live_player = std::make_shared<HttpLivePlayer>(other, shared_from_this(), chunked);
        if (_web_socket) {
            _live_player->useWebSocket();
        }
        _live_player->start(on_end);
    }
}

const char *HttpSession::liveName() const {
    return _web_socket ? kLiveForms[_live_form].ws_name : kLiveForms[_live_form].name;
}

void HttpSession::onWebSocketInput(const Buffer::Ptr &buf) {
    std::string why;
    // A false return ends the play, with the reason left in why for the log; endPlayer then sends
    // the close frame.
    if (!_web_socket->onInput(*this, buf->data(), buf->size(), why)) {
        endPlayer(SockException(Err_shutdown, why));
    }
}

void HttpSession::endPlayer(const SockException &ex) {
    // The state leaves Playing below, so a second end report, for instance from the client after
    // the player, does nothing.
    if (_state != State::Playing) {
        return;
    }
    InfoL << liveName() << " play of " << _media_info.getUrl() << " by " << get_peer_ip() << " ended: " << ex.what();
    // The members are emptied at once, while the locals keep the player alive until the closing
    // bytes are queued.
    auto player = std::move(_player);
    _player = nullptr;
    auto live_player = std::move(_live_player);
    _live_player = nullptr;
    // Each framing has its own end mark: a close frame or the last chunk. A plain stream is ended
    // by the connection itself.
    if (_web_socket) {
        _web_socket->sendClose(*this, WebSocket::kNormal, "the stream ended");
    } else if (_chunked) {
        send(std::string(kHttpLastChunk));
    }
    closeAfterOutput();
}

void HttpSession::reportFlow() {
    if (_flow != Flow::Counting) {
        return;
    }
    // Marked before the threshold test, so a play too small to report uses up its one report as
    // well.
    _flow = Flow::Reported;
    const uint64_t sent = getSock() ? getSock()->totalBytesSent() : 0;
    // The comparison keeps the unsigned subtraction from wrapping to a huge count when the socket
    // is gone and sent is 0.
    const uint64_t bytes = sent >= _bytes_at_play ? sent - _bytes_at_play : 0;
    const uint64_t duration = _play_ticker.elapsedTime() / 1000;
    GET_CONFIG(uint32_t, threshold_kb, General::kFlowThreshold);
    // A threshold of 1024 skips plays below 1048576 bytes, and 0 reports all of them. The cast is
    // needed because from 4194304 KB on the product no longer fits 32 bits.
    if (bytes < static_cast<uint64_t>(threshold_kb) * 1024) {
        return;
    }
    try {
        NOTICE_EMIT(BroadcastFlowReportArgs, Broadcast::kBroadcastFlowReport, _media_info, bytes, duration, true,
                    static_cast<SockInfo &>(*this));
    } catch (std::exception &ex) {
        WarnL << "flow report listener failed: " << ex.what();
    }
}

// ---------------------------------------------------------------------------------------------------
// Live HLS

bool HttpSession::tryHls(const HttpResponseInvokerImp &invoker) {
    std::weak_ptr<HttpSession> weak_self = std::static_pointer_cast<HttpSession>(shared_from_this());
    const uint64_t seq = _seq;
    // Waits for the stream are bounded by the stream wait, not by the answer time limit.
    auto waiting = [weak_self, seq](bool on) {
        auto self = weak_self.lock();
        // Only a request that is still unanswered can switch between the two waiting states, so a
        // late call cannot reopen one that is being answered or replaced.
        if (self && self->_seq == seq && (self->_state == State::Waiting || self->_state == State::WaitingStream)) {
            self->_state = on ? State::WaitingStream : State::Waiting;
        }
    };
    // With any other result the request goes on to the file server.
    return HttpHlsServer::handle(_parser, invoker, shared_from_this(), waiting) == HttpHlsServer::Result::Taken;
}

// ---------------------------------------------------------------------------------------------------
// Answers

HttpResponseInvokerImp HttpSession::makeInvoker() {
    std::weak_ptr<HttpSession> weak_self = std::static_pointer_cast<HttpSession>(shared_from_this());
    auto poller = getPoller();
    const uint64_t seq = _seq;
    // The invoker can outlive its request and be called from any thread, so it carries the poller
    // and the request number with it. Headers and body are copied into the posted task because the
    // caller's references end with its call.
    return HttpResponseInvokerImp(
        [weak_self, poller, seq](int code, const StrCaseMap &headers, const HttpBody::Ptr &body) {
            // Always through the poller, also from its own thread: the answer never runs inside the
            // listener that gives it.
            poller->async(
                [weak_self, seq, code, headers, body]() {
                    auto self = weak_self.lock();
                    if (!self) {
                        DebugL << "answer (status " << code << ") to a connection that has closed";
                        return;
                    }
                    self->onAnswer(seq, code, headers, body);
                },
                false);
        });
}

void HttpSession::onAnswer(uint64_t seq, int code, const StrCaseMap &headers, const HttpBody::Ptr &body) {
    if (_state == State::Closed || _state == State::Lingering) {
        return;
    }
    // Both tests are needed. A late answer to request 7 while request 8 waits finds the right
    // state but the wrong number; a second answer to request 8 finds the right number but a state
    // that has moved on.
    if (seq != _seq || (_state != State::Waiting && _state != State::WaitingStream)) {
        WarnL << "answer (status " << code << ") to a request that is no longer waiting; ignored";
        return;
    }
    sendAnswer(code, headers, body);
}

void HttpSession::addCommonHeaders(StrCaseMap &headers, bool keepAlive) const {
    if (!headers.has("Server")) {
        headers.set("Server", kServerName);
    }
    headers.set("Date", formatHttpDate(time(nullptr)));
    // Overwrites what the answer itself said, so sendAnswer must look for a "close" there before
    // calling this. Server and Access-Control-Allow-Origin set by the answer are kept instead.
    headers.set("Connection", keepAlive ? "keep-alive" : "close");
    if (keepAlive) {
        GET_CONFIG(uint32_t, keep_alive_sec, Http::kKeepAliveSecond);
        headers.set("Keep-Alive", "timeout=" + std::to_string(keep_alive_sec));
    } else {
        headers.erase("Keep-Alive");
    }
    GET_CONFIG(bool, allow_cross, Http::kAllowCrossDomains);
    // Needs the request still in _parser; after sendErrorAndClose has cleared it there is no
    // Origin, and the header is left out.
    if (allow_cross && _parser.getHeader().has("Origin") && !headers.has("Access-Control-Allow-Origin")) {
        headers.set("Access-Control-Allow-Origin", "*");
    }
}

void HttpSession::sendAnswer(int code, StrCaseMap headers, HttpBody::Ptr body) {
    // An answer can demand the close, but it cannot keep open a connection that the client wants
    // closed.
    bool close = !_keep_alive || hasToken(headers.getValue("Connection"), "close");
    // HTTP allows no body on these answers. For HEAD the length is still passed on: a file of 5000
    // bytes gives a head with length 5000 and nothing after it.
    const bool bodyless = _is_head || (code >= 100 && code < 200) || code == 204 || code == 304;
    int64_t size = body ? body->remainSize() : 0;
    int64_t length = size;
    bool chunked = false;
    // A negative size means that the length is not known in advance, so the end must be marked by
    // chunks or by the close.
    if (size < 0) {
        if (_parser.minorVersion() >= 1 && !close) {
            chunked = true;
            length = kHttpChunked;
        } else {
            // HTTP/1.0 has no chunks: the end of the connection ends the body.
            close = true;
            length = kHttpNoLength;
        }
        // No body follows a HEAD answer, so chunked framing is not announced.
        if (_is_head) {
            length = kHttpNoLength;
        }
    }
    if (size != 0 && !headers.has("Content-Type")) {
        GET_CONFIG(std::string, charset, Http::kCharSet);
        headers.set("Content-Type", "text/plain; charset=" + charset);
    }
    addCommonHeaders(headers, !close);
    ++_answered;
    // State and body are in place before the first send(), so an onFlush that follows it finds the
    // answer it has to continue.
    _state = State::Sending;
    _close_after = close;
    _chunked = chunked;
    _body = (bodyless || size == 0) ? nullptr : std::move(body);
    send(makeHttpResponseHead(code, headers, length));
    // The log level is tested before the limiter, so lines that would not be written do not use up
    // its allowance.
    if (code >= 400 && Logger::Instance().enabled(LDebug) && _request_log.allow()) {
        DebugL << "answered " << code << " to " << _parser.method() << " " << _parser.url() << _request_log.suffix();
    }
    if (_body) {
        pumpBody();
    } else {
        answerDone();
    }
}

// The input gave no usable request, so _parser and _is_head still describe the previous one. They
// are reset first; otherwise an error after a HEAD request would be sent without its body.
void HttpSession::sendErrorAndClose(int code, const std::string &text) {
    _keep_alive = false;
    _is_head = false;
    _parser.clear();
    _state = State::Waiting;
    auto ans = HttpFileManager::errorPage(code, text);
    sendAnswer(ans.code, ans.headers, ans.body);
}

void HttpSession::pumpBody() {
    GET_CONFIG(uint32_t, piece_cfg, Http::kSendBufSize);
    const size_t piece = piece_cfg ? piece_cfg : 64 * 1024;
    // Enough queued to keep the socket busy between two drains, little enough to stay flat in
    // memory whatever the size of the body.
    const size_t high_water = std::max<size_t>(piece * 4, 256 * 1024);
    auto sock = getSock();
    // Fills the socket's queue up to the mark and returns; onFlush calls again once it has
    // drained. The mark is tested before each read, so it can be passed by one piece: with pieces
    // of 64 KiB it is 256 KiB. State and body are tested on every turn because a send may end the
    // session.
    while (_body && _state == State::Sending && sock->getSendBufferBytes() < high_water) {
        auto buf = _body->readData(piece);
        if (!buf || buf->size() == 0) {
            // If bytes are still owed, the announced length cannot be met. Ending normally would
            // let the client take the next answer for the rest of this body, so the connection is
            // cut. A body of unknown size has a negative remainder and ends here in the regular
            // way.
            const bool early = _body->remainSize() > 0;
            _body = nullptr;
            if (early) {
                shutdown(SockException(Err_other, "answer body ended before its announced length"));
                return;
            }
            break;
        }
        if (_chunked) {
            // A piece of 1000 bytes goes out as the size line "3e8", the data and a CRLF. The size
            // is read before the buffer is moved away.
            send(makeHttpChunkHead(buf->size()));
            send(std::move(buf));
            send(crlfBuffer());
        } else {
            send(std::move(buf));
        }
        // A body of known length ends right after its last byte, without another read that would
        // return nothing.
        if (_body->remainSize() == 0) {
            _body = nullptr;
        }
    }
    // Either the queue is full and onFlush will go on, or the session left Sending and nothing
    // more may be written.
    if (_body || _state != State::Sending) {
        return;
    }
    if (_chunked) {
        send(std::string(kHttpLastChunk));
    }
    answerDone();
}

void HttpSession::answerDone() {
    _body = nullptr;
    if (_close_after) {
        closeAfterOutput();
        return;
    }
    _state = State::Reading;
    _idle_ticker.resetTime();
    // The reader still exists here: only a live play releases it, and a live request does not come
    // back to Reading.
    if (_reader->buffered() > 0 && !_reader->readingBody()) {
        // A pipelined request waited for this answer: its head's time starts now.
        _head_pending = true;
        _head_ticker.resetTime();
    }
    // Bytes that are already buffered cause no further onRecv, so without this call a pipelined
    // request would wait until the client sent something more.
    processInput();
}

void HttpSession::closeAfterOutput() {
    _state = State::Draining;
    // TLS ends its stream with close_notify, so a body that runs to the close is known complete.
    endOutput();
    // With an empty queue there may be no flush to wait for, so the linger starts here.
    if (getSock()->getSendBufferBytes() == 0) {
        startLinger();
    }
    // Otherwise onFlush starts it once everything is written.
}

void HttpSession::startLinger() {
    if (_state == State::Lingering || _state == State::Closed) {
        return;
    }
    _state = State::Lingering;
    _idle_ticker.resetTime();
    // Only the sending half is closed: the client sees the end of the stream while its own input
    // is still read and dropped until onManager closes the socket. The leading :: picks the system
    // call instead of the session's shutdown. Without a descriptor, or if the call fails, the
    // session closes at once.
    int fd = getSock()->rawFD();
    if (fd < 0 || ::shutdown(fd, SHUT_WR) != 0) {
        shutdown(SockException(Err_shutdown, "closed after the last answer"));
    }
}

void HttpSession::onFlush() {
    // Written output counts as progress, so a slow download that keeps moving is not timed out.
    _idle_ticker.resetTime();
    if (_state == State::Sending && _body) {
        pumpBody();
    } else if (_state == State::Draining) {
        startLinger();
    }
}

// ---------------------------------------------------------------------------------------------------
// Housekeeping

void HttpSession::onError(const SockException &err) {
    const bool was_playing = _state == State::Playing;
    // Set before anything is released, so callbacks arriving during the teardown find a closed
    // session and return.
    _state = State::Closed;
    _body = nullptr;
    // The member is emptied before the player is destroyed, so code that runs during its
    // destruction cannot reach it through the session.
    auto player = std::move(_player);
    _player = nullptr;
    player = nullptr;
    auto live_player = std::move(_live_player);
    _live_player = nullptr;
    live_player = nullptr;
    // Does nothing unless a play was being counted; otherwise this is where its one report is
    // given.
    reportFlow();
    if (was_playing) {
        InfoL << liveName() << " player " << get_peer_ip() << ":" << get_peer_port() << " of " << _media_info.getUrl()
              << " left: " << err.what();
    } else {
        TraceL << "HTTP session " << get_peer_ip() << ":" << get_peer_port() << " ended: " << err.what();
    }
}

void HttpSession::closeForDeadline(const std::string &what) {
    const std::string peer = get_peer_ip();
    if (PeerNotice::allow(peer, what)) {
        WarnL << "closing the HTTP connection " << peer << ":" << get_peer_port() << ": " << what
              << " (logged once per peer and minute)";
    }
    // The connection is closed whether or not the line above was logged.
    shutdown(SockException(Err_timeout, what));
}

// The deadlines are noticed only when this runs, so a limit can be overrun by the time between two
// calls.
void HttpSession::onManager() {
    GET_CONFIG(uint32_t, keep_alive_sec, Http::kKeepAliveSecond);
    // A setting of 0 falls back to 15 s, which is 15000 ms.
    const uint64_t limit = static_cast<uint64_t>(keep_alive_sec ? keep_alive_sec : 15) * 1000;
    switch (_state) {
    case State::Reading:
        // The idle test catches a silent connection. The two below catch a client that keeps
        // sending, and so resets the idle clock, without completing its body or head.
        if (_idle_ticker.elapsedTime() > limit) {
            shutdown(SockException(Err_timeout, "idle HTTP connection timed out"));
        } else if (_reader->readingBody()) {
            GET_CONFIG(uint32_t, body_sec, Http::kBodySecond);
            if (_body_ticker.elapsedTime() > static_cast<uint64_t>(body_sec ? body_sec : 60) * 1000) {
                closeForDeadline("HTTP request body not complete within " + std::to_string(body_sec) + " s");
            }
        } else if (_head_pending) {
            GET_CONFIG(uint32_t, head_sec, Http::kHeadSecond);
            if (_head_ticker.elapsedTime() > static_cast<uint64_t>(head_sec ? head_sec : 10) * 1000) {
                closeForDeadline("HTTP request head not complete within " + std::to_string(head_sec) + " s");
            }
        }
        break;
    case State::Waiting:
    case State::PlayCheck:
        // Measured from the request, not from the last input, so a client that goes on sending
        // does not extend the time. With keep-alive off the 503 also ends the connection, and an
        // answer that comes later is ignored by onAnswer.
        if (_request_ticker.elapsedTime() > limit) {
            WarnL << _parser.method() << " " << _parser.url() << " was not answered within " << keep_alive_sec << " s";
            _keep_alive = false;
            auto ans = HttpFileManager::errorPage(503, "The request was not answered in time.");
            sendAnswer(ans.code, ans.headers, ans.body);
        }
        break;
    case State::Sending:
    case State::Draining:
        // Idle time is measured, not total time, so a large body may take as long as it needs
        // while the socket drains.
        if (_idle_ticker.elapsedTime() > limit) {
            shutdown(SockException(Err_timeout, "HTTP answer made no progress"));
        }
        break;
    case State::Lingering:
        if (_idle_ticker.elapsedTime() >= kLingerMS) {
            shutdown(SockException(Err_shutdown, "closed after the last answer"));
        }
        break;
    // A stream wait is bounded by General::kMaxStreamWaitTimeMS.
    case State::WaitingStream:
    case State::PlayStreamWait:
    // Playing has no time limit here: it ends through the player's end callback, WebSocket input
    // from the client or a socket error.
    case State::Playing:
    case State::Closed:
        break;
    }
}

} // namespace mediakit

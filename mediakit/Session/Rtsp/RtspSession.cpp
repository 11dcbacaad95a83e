/*
 * Serves one RTSP client connection that plays live streams. onRecv() cuts the input into requests
 * and queues them, and processQueue() runs them one at a time; a request that has to wait for an
 * answer sets _busy, and finishRequest() takes up the queue again. DESCRIBE passes through
 * credentials, play permission and source lookup before the SDP goes out, SETUP picks TCP channels
 * or a UDP port pair for each track, and PLAY attaches a reader to the source's ring whose blocks
 * end in sendBlock(). Failures go through fatal() and onError() to teardown(), which does its work
 * once.
 */
#include "mediakit/Session/Rtsp/RtspSession.h"

#include <cstdio>
#include <ctime>

#include "mediakit/Core/config.h"
#include "mediakit/Session/AnswerOnce.h"
#include "mediakit/Session/FlowReport.h"
#include "mediakit/Wire/Rtsp/RtspAuth.h"
#include "toolkit/Util/logger.h"
#include "toolkit/Util/util.h"

using namespace toolkit;

namespace mediakit {

namespace {

// One list for the OPTIONS answer and for the headers of the 405 and 501 answers; it has to match
// the methods onRequest() dispatches.
const char kPublic[] = "OPTIONS, DESCRIBE, SETUP, TEARDOWN, PLAY, PAUSE, GET_PARAMETER, SET_PARAMETER";

std::string dateHeader() {
    char buf[64];
    time_t now = time(nullptr);
    struct tm tm;
    gmtime_r(&now, &tm);
    strftime(buf, sizeof(buf), "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return buf;
}

// Fixed width with leading zeros: 0x1A2B gives "00001A2B".
std::string hex8(uint32_t v) {
    char buf[16];
    snprintf(buf, sizeof(buf), "%08X", v);
    return buf;
}

// A setting of 0 means 15 seconds here, not "no limit". SETUP announces this value as the session
// timeout and onManager() enforces the same one.
uint32_t keepAliveSecond() {
    GET_CONFIG(uint32_t, sec, Rtsp::kKeepAliveSecond);
    return sec ? sec : 15;
}

} // namespace

RtspSession::RtspSession(const Socket::Ptr &sock) : Session(sock) {
    GET_CONFIG(uint32_t, max_send_queue, General::kMaxSendQueueBytes);
    _max_send_queue = max_send_queue ? max_send_queue : 2 * 1024 * 1024;
    TraceL << "rtsp connection from " << get_peer_ip() << ":" << get_peer_port();
}

// Covers a session that ends without onError(); after onError() it does nothing. teardown() must
// not use self(), because shared_from_this() no longer works in a destructor.
RtspSession::~RtspSession() {
    teardown();
}

std::shared_ptr<RtspSession> RtspSession::self() {
    return std::static_pointer_cast<RtspSession>(shared_from_this());
}

// Does not change _state itself: kClosed is set in teardown(). Code that calls this therefore has
// to return on its own instead of relying on the state.
void RtspSession::fatal(ErrCode code, const std::string &why) {
    if (_state == State::kClosed) {
        return;
    }
    // The one close path: the socket closes and onError() follows with this exception.
    shutdown(SockException(code, why));
}

void RtspSession::onError(const SockException &err) {
    // Set by closeForDeadline(), which has dealt with the log line already. Otherwise an ordinary
    // end is logged as information and anything else as a warning.
    if (_quiet_close) {
        TraceL << "rtsp connection " << getIdentifier() << " closed: " << err.what();
    } else if (err.getErrCode() == Err_shutdown || err.getErrCode() == Err_eof) {
        InfoL << "rtsp connection " << getIdentifier() << " (" << _media_info.shortUrl() << ") ended: " << err.what();
    } else {
        WarnL << "rtsp connection " << getIdentifier() << " (" << _media_info.shortUrl() << ") closed: " << err.what();
    }
    teardown();
}

// Runs once, from onError() or the destructor. kClosed makes answers still on their way return
// without effect, and dropping the reader stops delivery. The byte count of a UDP pair is read
// before the pair is released, as it lives in the pair.
void RtspSession::teardown() {
    if (_torn_down) {
        return;
    }
    _torn_down = true;
    _state = State::kClosed;
    _reader.reset();
    _queue.clear();
    for (auto &t : _setup) {
        if (t.udp) {
            _udp_bytes += t.udp->bytesSent();
            t.udp.reset();
        }
    }
    const auto &sock = getSock();
    // The socket's totals cover both directions of the RTSP connection, with RTP sent over TCP
    // included; media sent over UDP used other sockets and is added separately.
    const uint64_t total = (sock ? sock->totalBytesSent() + sock->totalBytesRecv() : 0) + _udp_bytes;
    reportSessionFlow(_media_info, "rtsp", total, _life_ticker.elapsedTime() / 1000, _was_player,
                      static_cast<SockInfo &>(*this));
}

// -------------------------------------------------------------------------------------------------
// input

void RtspSession::onRecv(const Buffer::Ptr &buf) {
    if (_state == State::kClosed || !buf) {
        return;
    }
    const char *data = buf->data();
    size_t size = buf->size();
    // One buffer may hold several requests, frames and a partial item. Interleaved frames are
    // handled on the spot, even while a request is waiting; requests are only queued here and run
    // after the loop, in order of arrival.
    while (size && _state != State::kClosed) {
        RtspItem item;
        auto r = _splitter.input(data, size, item);
        if (r.failed()) {
            // Answered once, then the connection ends: what follows cannot be framed any more.
            RtspMessage rsp;
            rsp.response = true;
            rsp.status = 400;
            rsp.reason = "Bad Request";
            rsp.headers.emplace_back("Server", kServerName);
            send(rtspSerialize(rsp));
            // A close of our own: the answer is written out first.
            fatal(Err_shutdown, std::string("malformed rtsp input: ") + (r.error ? r.error : "bad data"));
            return;
        }
        data += r.used;
        size -= r.used;
        if (r.needMore()) {
            break;
        }
        if (item.kind == RtspItem::kInterleaved) {
            onInterleaved(item.channel, item.payload);
            continue;
        }
        // As nothing is taken from the queue inside this loop, the bound covers the requests of a
        // single buffer as well as those piling up behind a busy one.
        if (_queue.size() >= kMaxQueuedRequests) {
            fatal(Err_other, "too many rtsp requests waiting");
            return;
        }
        _queue.push_back(std::move(item));
    }
    processQueue();
}

void RtspSession::onInterleaved(uint8_t, const std::string &) {
    // Receiver reports of a player over TCP: it is alive, nothing else to do with them.
    _alive_ticker.resetTime();
}

// Stops as soon as a handler sets _busy. The item leaves the queue before it runs, so a nested
// call through finishRequest() would go on with the next request instead of repeating this one.
void RtspSession::processQueue() {
    while (!_busy && !_queue.empty() && _state != State::kClosed) {
        auto item = std::move(_queue.front());
        _queue.pop_front();
        onRequest(item.message);
    }
}

// Every path that set _busy and keeps the connection must end here; otherwise later requests stay
// queued until onManager() closes the session.
void RtspSession::finishRequest() {
    _busy = false;
    processQueue();
}

void RtspSession::onRequest(const RtspMessage &req) {
    if (req.response) {
        // Answers to requests we never send.
        return;
    }
    _alive_ticker.resetTime();
    // Copied, because the answers to a DESCRIBE arrive later and still read its method and
    // headers. _busy keeps the next request from overwriting it meanwhile.
    _req = req;
    _cseq = req.cseq();
    // A negative number leaves nothing to echo, so reply() omits the CSeq header from this answer.
    if (_cseq < 0) {
        replyError(400, "Bad Request");
        return;
    }
    if (req.version != "RTSP/1.0") {
        replyError(505, "RTSP Version Not Supported");
        return;
    }
    const std::string &m = req.method;
    if (m == "OPTIONS") {
        handleOptions();
    } else if (m == "DESCRIBE") {
        handleDescribe();
    } else if (m == "SETUP") {
        handleSetup();
    } else if (m == "PLAY") {
        handlePlay();
    } else if (m == "PAUSE") {
        handlePause();
    } else if (m == "TEARDOWN") {
        handleTeardown();
    } else if (m == "GET_PARAMETER" || m == "SET_PARAMETER") {
        // The body is not looked at: both methods serve as keep-alives.
        handleKeepAlive();
    } else if (m == "ANNOUNCE" || m == "RECORD" || m == "REDIRECT") {
        reply(405, "Method Not Allowed", {{"Allow", kPublic}});
    } else {
        reply(501, "Not Implemented", {{"Public", kPublic}});
    }
}

// -------------------------------------------------------------------------------------------------
// output

void RtspSession::reply(int status, const std::string &reason, std::vector<std::pair<std::string, std::string>> headers,
                        const std::string &body) {
    if (_state == State::kClosed) {
        return;
    }
    RtspMessage rsp;
    rsp.response = true;
    rsp.status = status;
    rsp.reason = reason;
    if (_cseq >= 0) {
        rsp.headers.emplace_back("CSeq", std::to_string(_cseq));
    }
    rsp.headers.emplace_back("Date", dateHeader());
    rsp.headers.emplace_back("Server", kServerName);
    // Once SETUP has created an id, each answer carries it. handleSetup() passes its own Session
    // header with the timeout added, and the check keeps that from being doubled.
    if (!_session_id.empty()) {
        bool has = false;
        for (auto &h : headers) {
            has = has || h.first == "Session";
        }
        if (!has) {
            rsp.headers.emplace_back("Session", _session_id);
        }
    }
    for (auto &h : headers) {
        rsp.headers.push_back(std::move(h));
    }
    rsp.body = body;
    send(rtspSerialize(rsp));
    // Counts answers of 400 and above in a row, the 401 of a login included. One good answer
    // clears the run, so the usual 401 followed by 200 leaves nothing behind; the connection
    // closes on the first failure beyond kMaxFailedRequests.
    if (status < 400) {
        _failed_run = 0;
    } else if (++_failed_run > kMaxFailedRequests) {
        // Not a player: a client that only ever gets errors is probing or flooding. A close of our
        // own, so that the answer above still leaves.
        fatal(Err_shutdown, "only refused rtsp requests (" + std::to_string(_failed_run) + " in a row)");
    }
}

void RtspSession::replyError(int status, const std::string &reason) {
    reply(status, reason);
}

// -------------------------------------------------------------------------------------------------
// OPTIONS, DESCRIBE

void RtspSession::handleOptions() {
    reply(200, "OK", {{"Public", kPublic}});
}

// Parses into a local object, so _media_info keeps its old value when the URL is refused. rtsps is
// stored as rtsp, so that both forms of the URL name the same stream.
bool RtspSession::parseUrl(const std::string &url, std::string &err) {
    try {
        MediaInfo info;
        info.parse(url);
        if (info.schema != "rtsp" && info.schema != "rtsps") {
            err = "not an rtsp URL";
            return false;
        }
        info.schema = "rtsp";
        _media_info = info;
    } catch (std::exception &ex) {
        err = ex.what();
        return false;
    }
    return true;
}

void RtspSession::handleDescribe() {
    if (_state == State::kPlaying || _state == State::kPaused) {
        replyError(455, "Method Not Valid in This State");
        return;
    }
    std::string err;
    // parseUrl() overwrites _media_info, and the old value is needed below to see whether a
    // logged-in client has moved on to another stream.
    const MediaInfo before = _media_info;
    if (!parseUrl(_req.url, err)) {
        if (_request_log.allow()) {
            WarnL << "rtsp DESCRIBE of a bad URL from " << get_peer_ip() << ": " << err << _request_log.suffix();
        }
        replyError(400, "Bad Request");
        return;
    }
    if (_authed && !equalMediaTuple(before, _media_info)) {
        // Credentials were for another stream.
        _authed = false;
    }
    // The trailing slash lets track names be appended: a URL ending in live/cam becomes live/cam/,
    // and answerPlay() builds live/cam/trackID=0 from it.
    _content_base = _req.url;
    if (_content_base.empty() || _content_base.back() != '/') {
        _content_base += "/";
    }
    _busy = true;
    _busy_ticker.resetTime();
    if (_authed) {
        askPlay();
        return;
    }
    // The answers come one after another: onRealm(), then onPassword() if there is a realm,
    // onPlayAnswer() and onSource(). Each first checks for kClosed, since the connection may have
    // ended while the question was out.
    Broadcast::GetRtspRealmInvoker invoker = answerOnce(getPoller(), self(), &RtspSession::onRealm);
    if (!NOTICE_EMIT(BroadcastOnGetRtspRealmArgs, Broadcast::kBroadcastOnGetRtspRealm, _media_info, invoker,
                     static_cast<SockInfo &>(*this))) {
        // Nobody decides on credentials: no authentication.
        invoker("");
    }
}

void RtspSession::onRealm(const std::string &realm) {
    if (_state == State::kClosed) {
        return;
    }
    if (realm.empty()) {
        _authed = true;
        askPlay();
        return;
    }
    _realm = realm;
    // Made once and kept for the whole connection. The client computes its digest from the nonce
    // of the 401 and sends it with a second DESCRIBE; a fresh nonce for that request would make
    // the digest fail.
    if (_nonce.empty()) {
        _nonce = makeRandStr(32, true);
    }
    checkCredentials();
}

// A client normally comes through here twice: without credentials it gets a 401 with the
// challenges, and its repeated DESCRIBE goes on to the password question. Basic credentials count
// as missing while Basic is switched off, and only Digest is then offered.
void RtspSession::checkCredentials() {
    GET_CONFIG(bool, auth_basic, Rtsp::kAuthBasic);
    const std::string &value = _req.header("Authorization");
    RtspAuthorization auth;
    if (value.empty() || !parseRtspAuthorization(value, auth) || (auth.isBasic() && !auth_basic)) {
        std::vector<std::pair<std::string, std::string>> headers;
        headers.emplace_back("WWW-Authenticate", makeDigestChallenge(_realm, _nonce));
        if (auth_basic) {
            headers.emplace_back("WWW-Authenticate", makeBasicChallenge(_realm));
        }
        if (!value.empty() && _request_log.allow()) {
            InfoL << "rtsp credentials of " << get_peer_ip() << " for " << _media_info.shortUrl()
                  << " not acceptable, asked again" << _request_log.suffix();
        }
        reply(401, "Unauthorized", std::move(headers));
        finishRequest();
        return;
    }
    Broadcast::RtspAuthInvoker invoker = answerOnce(getPoller(), self(), &RtspSession::onPassword);
    const bool must_no_encrypt = auth.isBasic();
    if (!NOTICE_EMIT(BroadcastOnRtspAuthArgs, Broadcast::kBroadcastOnRtspAuth, _media_info, _realm, auth.user,
                     must_no_encrypt, invoker, static_cast<SockInfo &>(*this))) {
        // A realm without anybody to tell the password: nobody gets in.
        invoker(false, makeRandStr(12, true));
    }
}

void RtspSession::onPassword(bool encrypted, const std::string &password) {
    if (_state == State::kClosed) {
        return;
    }
    // Parsed a second time from _req, which is still the same request. checkCredentials() has
    // already accepted this header, so the result needs no check.
    RtspAuthorization auth;
    parseRtspAuthorization(_req.header("Authorization"), auth);
    const bool ok = auth.isBasic() ? checkBasic(auth, _realm, password, encrypted)
                                   : checkDigest(auth, _req.method, _realm, _nonce, password, encrypted);
    if (!ok) {
        if (_request_log.allow()) {
            WarnL << "rtsp authentication of \"" << auth.user << "\" from " << get_peer_ip() << " for "
                  << _media_info.shortUrl() << " failed" << _request_log.suffix();
        }
        _authed = false;
        GET_CONFIG(bool, auth_basic, Rtsp::kAuthBasic);
        std::vector<std::pair<std::string, std::string>> headers;
        headers.emplace_back("WWW-Authenticate", makeDigestChallenge(_realm, _nonce));
        if (auth_basic) {
            headers.emplace_back("WWW-Authenticate", makeBasicChallenge(_realm));
        }
        reply(401, "Unauthorized", std::move(headers));
        finishRequest();
        return;
    }
    _authed = true;
    askPlay();
}

// Reached with credentials already accepted, with no realm, or after a good password. An empty
// string means permission, which is also the outcome when nobody listens for the event.
void RtspSession::askPlay() {
    Broadcast::AuthInvoker invoker = answerOnce(getPoller(), self(), &RtspSession::onPlayAnswer);
    if (!NOTICE_EMIT(BroadcastMediaPlayedArgs, Broadcast::kBroadcastMediaPlayed, _media_info, invoker,
                     static_cast<SockInfo &>(*this))) {
        invoker("");
    }
}

void RtspSession::onPlayAnswer(const std::string &err) {
    if (_state == State::kClosed) {
        return;
    }
    // The play was announced; its end is reported with the flow report.
    _was_player = true;
    if (!err.empty()) {
        if (_request_log.allow()) {
            WarnL << "rtsp play of " << _media_info.shortUrl() << " refused: " << err << _request_log.suffix();
        }
        replyError(403, "Forbidden");
        finishRequest();
        return;
    }
    // The lookup may take a while; if the session is gone when the result arrives, the callback
    // does nothing.
    std::weak_ptr<RtspSession> weak_self = self();
    std::shared_ptr<SockInfo> sender = self();
    MediaSource::findAsync(_media_info, getPoller(), sender, [weak_self](const MediaSource::Ptr &src) {
        if (auto strong = weak_self.lock()) {
            strong->onSource(src);
        }
    });
}

void RtspSession::onSource(const MediaSource::Ptr &src) {
    if (_state == State::kClosed) {
        return;
    }
    auto rtsp = std::dynamic_pointer_cast<RtspMediaSource>(src);
    std::string sdp = rtsp ? rtsp->getSdp() : std::string();
    // A null source, one of another kind and one that has no SDP yet all end in the same 404,
    // since a client can set up nothing without the SDP.
    if (!rtsp || sdp.empty()) {
        if (_request_log.allow()) {
            InfoL << "rtsp stream not found: " << _media_info.getUrl() << _request_log.suffix();
        }
        replyError(404, "Stream Not Found");
        finishRequest();
        return;
    }
    _src = rtsp;
    _tracks = rtsp->getTrackInfo();
    // _setup runs parallel to _tracks: one position means the same track in both. A new DESCRIBE
    // throws away earlier SETUPs with their UDP pairs, and clearing both flags leaves the choice
    // of transport open again.
    _setup.assign(_tracks.size(), TrackSetup());
    _tcp = _udp = false;
    _state = State::kDescribed;
    reply(200, "OK", {{"Content-Base", _content_base}, {"Content-Type", "application/sdp"}}, sdp);
    finishRequest();
}

// -------------------------------------------------------------------------------------------------
// SETUP, PLAY, PAUSE, TEARDOWN

bool RtspSession::checkSession() {
    if (_session_id.empty()) {
        return true;
    }
    const std::string &value = _req.header("Session");
    if (value.empty() && _req.method == "SETUP") {
        return true;
    }
    if (rtspSessionId(value) != _session_id) {
        replyError(454, "Session Not Found");
        return false;
    }
    return true;
}

// Returns the position in _tracks and _setup, not the number in the URL, or -1. For "trackID=1"
// the text after those 8 characters is "1", and the track with that index is looked up. Anything
// after the digits, as in "trackID=1/", is refused, and the limit of three digits keeps std::stoi
// from throwing.
int RtspSession::trackOfUrl(const std::string &url) const {
    auto pos = url.rfind("trackID=");
    if (pos == std::string::npos) {
        // A stream of one track may be set up by its own URL.
        return _tracks.size() == 1 ? 0 : -1;
    }
    const std::string digits = url.substr(pos + 8);
    if (digits.empty() || digits.size() > 3 || digits.find_first_not_of("0123456789") != std::string::npos) {
        return -1;
    }
    const int index = std::stoi(digits);
    for (size_t i = 0; i < _tracks.size(); ++i) {
        if (_tracks[i].index == index) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

void RtspSession::handleSetup() {
    if (_state != State::kDescribed && _state != State::kPaused) {
        replyError(455, "Method Not Valid in This State");
        return;
    }
    if (!checkSession()) {
        return;
    }
    const int track = trackOfUrl(_req.url);
    if (track < 0) {
        replyError(404, "Not Found");
        return;
    }
    RtspTransport transport;
    const char *why = nullptr;
    bool malformed = false;
    // Two kinds of refusal: a header that cannot be read gets 400, while one that reads well but
    // asks for something not offered gets 461.
    if (!parseRtspTransport(_req.header("Transport"), transport, &why, &malformed)) {
        if (_request_log.allow()) {
            InfoL << "rtsp SETUP from " << get_peer_ip() << " refused: " << (why ? why : "bad transport")
                  << _request_log.suffix();
        }
        if (malformed) {
            replyError(400, "Bad Request");
        } else {
            replyError(461, "Unsupported Transport");
        }
        return;
    }
    if ((transport.tcp && _udp) || (!transport.tcp && _tcp)) {
        // One transport for the whole session.
        replyError(461, "Unsupported Transport");
        return;
    }
    auto &setup = _setup[track];
    const auto &info = _tracks[track];
    std::string transport_reply;
    if (transport.tcp) {
        // Without a wish from the client, the track with index 1 gets channels 2 and 3.
        int rtp = transport.interleaved_set ? transport.interleaved[0] : info.index * 2;
        int rtcp = transport.interleaved_set ? transport.interleaved[1] : info.index * 2 + 1;
        // A channel must belong to one track only, or the client could not tell the packets apart:
        // with 0-1 taken, a request for 1-2 is refused. The track itself is skipped, so it can be
        // set up again on its own channels.
        for (size_t i = 0; i < _setup.size(); ++i) {
            if (static_cast<int>(i) != track && _setup[i].set &&
                (_setup[i].rtp_channel == rtp || _setup[i].rtcp_channel == rtp || _setup[i].rtp_channel == rtcp ||
                 _setup[i].rtcp_channel == rtcp)) {
                replyError(461, "Unsupported Transport");
                return;
            }
        }
        setup.rtp_channel = rtp;
        setup.rtcp_channel = rtcp;
        setup.udp.reset();
        _tcp = true;
        transport_reply = "RTP/AVP/TCP;unicast;interleaved=" + std::to_string(rtp) + "-" + std::to_string(rtcp) +
                          ";ssrc=" + hex8(info.ssrc);
    } else {
        std::string err;
        auto pair = RtpUdpPair::create(getPoller(), get_peer_ip(), static_cast<uint16_t>(transport.client_port[0]),
                                       static_cast<uint16_t>(transport.client_port[1]), err);
        if (!pair) {
            if (_request_log.allow()) {
                WarnL << "rtsp SETUP over UDP from " << get_peer_ip() << " failed: " << err << _request_log.suffix();
            }
            replyError(503, "Service Unavailable");
            return;
        }
        // Weak, because the session owns the pair through _setup and the pair owns this callback;
        // a strong pointer would close the circle and neither would be freed. Resetting the ticker
        // is what keeps a UDP player from timing out in onManager().
        std::weak_ptr<RtspSession> weak_self = self();
        pair->startRead([weak_self](size_t, bool) {
            if (auto strong = weak_self.lock()) {
                strong->_alive_ticker.resetTime();
            }
        });
        setup.udp = pair;
        _udp = true;
        transport_reply = "RTP/AVP;unicast;client_port=" + std::to_string(transport.client_port[0]) + "-" +
                          std::to_string(transport.client_port[1]) + ";server_port=" + std::to_string(pair->rtpPort()) +
                          "-" + std::to_string(pair->rtcpPort()) + ";ssrc=" + hex8(info.ssrc);
    }
    // Reached only when the transport is settled, so a refused SETUP does not mark the track. The
    // id is made by the first success and shared by later tracks.
    setup.set = true;
    if (_session_id.empty()) {
        _session_id = makeRandStr(16, true);
    }
    reply(200, "OK",
          {{"Transport", transport_reply}, {"Session", _session_id + ";timeout=" + std::to_string(keepAliveSecond())}});
}

void RtspSession::handlePlay() {
    if (_state == State::kInit) {
        replyError(455, "Method Not Valid in This State");
        return;
    }
    if (!checkSession()) {
        return;
    }
    // One track is enough: a player may take the audio or the video alone, and sendBlock() leaves
    // out the rest.
    bool any = false;
    for (auto &t : _setup) {
        any = any || t.set;
    }
    if (!any || _session_id.empty()) {
        replyError(455, "Method Not Valid in This State");
        return;
    }
    if (_req.hasHeader("Range")) {
        double start = 0;
        if (!parseRtspNptStart(_req.header("Range"), start)) {
            replyError(457, "Invalid Range");
            return;
        }
        // A live stream starts now, whatever start was asked.
    }
    if (_state == State::kPlaying) {
        reply(200, "OK", {{"Range", "npt=0.000-"}});
        return;
    }
    // The source is held weakly and may have ended since the DESCRIBE.
    auto src = _src.lock();
    if (!src || !src->isRegisted()) {
        replyError(404, "Stream Not Found");
        fatal(Err_shutdown, "rtsp stream ended before play: " + _media_info.getUrl());
        return;
    }
    // Blocks carry channels index * 2 and index * 2 + 1 already. Only a TCP player that set up
    // every track on exactly these can be sent the block's buffer as it is: 0-1 and 2-3 for two
    // tracks qualify, while 0-1 and 4-5, or one track of two, make sendBlock() build new frames.
    _plain_blocks = _tcp;
    for (size_t i = 0; i < _setup.size(); ++i) {
        const auto &t = _setup[i];
        if (!t.set || t.rtp_channel != _tracks[i].index * 2 || t.rtcp_channel != _tracks[i].index * 2 + 1) {
            _plain_blocks = false;
        }
    }
    // The answer waits for the first delivery, so that its RTP-Info names the packets this player
    // really starts with (the cached group of pictures): a client drops packets older than it.
    _busy = true;
    _busy_ticker.resetTime();
    // Must be set before reading starts: the read callback holds blocks back while it is true, and
    // media sent earlier would reach the client ahead of the answer.
    _play_answer_pending = true;
    startReading();
    std::weak_ptr<RtspSession> weak_self = self();
    // For one PLAY two paths lead to the answer, this timer and the end of the first batch. The
    // first to arrive clears the flag, and the other returns at once.
    getPoller()->doDelayTask(kPlayAnswerWaitMs, [weak_self]() -> uint64_t {
        if (auto strong = weak_self.lock()) {
            // Nothing to start with yet (no cached pictures): answered without RTP-Info.
            strong->answerPlay();
        }
        return 0;
    });
    // A PAUSE and PLAY loop repeats this line.
    if (_request_log.allow()) {
        InfoL << "rtsp play of " << _media_info.getUrl() << " started by " << get_peer_ip() << " over "
              << (_tcp ? "tcp" : "udp") << _request_log.suffix();
    }
}

void RtspSession::answerPlay() {
    if (!_play_answer_pending || _state == State::kClosed) {
        return;
    }
    _play_answer_pending = false;
    std::string rtp_info;
    // Finds the first RTP packet held for each track in use, passing over RTCP, and adds an entry
    // like url=...trackID=0;seq=100;rtptime=9000, with commas between tracks. A track with nothing
    // held yet gets no entry.
    for (size_t i = 0; i < _setup.size(); ++i) {
        if (!_setup[i].set) {
            continue;
        }
        const uint8_t index = _tracks[i].index;
        const RtpPacket *first = nullptr;
        for (auto &b : _held) {
            for (auto &p : b->packets()) {
                if (p.track() == index && !p.rtcp()) {
                    first = &p;
                    break;
                }
            }
            if (first) {
                break;
            }
        }
        if (!first) {
            continue;
        }
        rtp_info += (rtp_info.empty() ? "" : ",") + std::string("url=") + _content_base +
                    "trackID=" + std::to_string(index) + ";seq=" + std::to_string(first->seq()) +
                    ";rtptime=" + std::to_string(first->stamp());
    }
    std::vector<std::pair<std::string, std::string>> headers{{"Range", "npt=0.000-"}};
    if (!rtp_info.empty()) {
        headers.emplace_back("RTP-Info", rtp_info);
    }
    reply(200, "OK", std::move(headers));
    // The order is answer, held blocks, next request: RTP-Info describes exactly these packets,
    // and a queued PAUSE may run only after they have left. clear() puts the moved-from container
    // into a known empty state.
    auto held = std::move(_held);
    _held.clear();
    for (auto &b : held) {
        sendBlock(*b);
    }
    finishRequest();
}

void RtspSession::startReading() {
    auto src = _src.lock();
    if (!src) {
        return;
    }
    _reader = src->attachReader(getPoller(), true);
    std::weak_ptr<RtspSession> weak_self = self();
    _reader->setReadCB([weak_self](const RtspMediaSource::RingDataType &list) {
        auto strong = weak_self.lock();
        if (!strong || strong->_state != State::kPlaying) {
            return;
        }
        if (strong->_play_answer_pending) {
            strong->_held.insert(strong->_held.end(), list->begin(), list->end());
            return;
        }
        for (auto &block : *list) {
            strong->sendBlock(*block);
        }
    });
    // Called at the end of later batches too, where answerPlay() finds no pending answer and
    // returns.
    _reader->setBatchEndCB([weak_self]() {
        if (auto strong = weak_self.lock()) {
            strong->answerPlay();
        }
    });
    // Only TCP builds up a send queue; over UDP, RtpUdpPair::send() drops what the socket will not
    // take.
    if (_tcp) {
        // Asked before every item: kept to one atomic load.
        const size_t limit = _max_send_queue;
        auto sock = getSock();
        _reader->setBusyCB([sock, limit]() { return sock && sock->getSendBufferBytes() > limit; });
    }
    _reader->setDetachCB([weak_self]() {
        if (auto strong = weak_self.lock()) {
            strong->onRingDetached();
        }
    });
    _reader->setPlayer(std::weak_ptr<SockInfo>(std::static_pointer_cast<SockInfo>(self())));
    _state = State::kPlaying;
    // Time spent paused or waiting for PLAY does not count against a UDP player, which gets the
    // full limit from here.
    _alive_ticker.resetTime();
}

// Three ways out: the shared buffer unchanged, newly framed packets over TCP, or one datagram per
// packet over UDP. The last two leave out tracks the player did not set up.
void RtspSession::sendBlock(const RtpBlock &block) {
    if (_plain_blocks) {
        send(block.buffer());
        return;
    }
    if (_tcp) {
        // Channels of this player differ from the block's, or it plays a part of the tracks.
        std::string out;
        out.reserve(block.size());
        for (auto &p : block.packets()) {
            if (p.track() >= _setup.size() || !_setup[p.track()].set) {
                continue;
            }
            const auto &t = _setup[p.track()];
            // The RTSP interleaved header: a dollar sign, the channel and the length in two bytes,
            // high byte first. A packet of 1400 bytes (0x0578) gets 0x05 and 0x78. The frames of a
            // block are joined and sent in one go.
            out.push_back('$');
            out.push_back(static_cast<char>(p.rtcp() ? t.rtcp_channel : t.rtp_channel));
            out.push_back(static_cast<char>(p.size() >> 8));
            out.push_back(static_cast<char>(p.size() & 0xFF));
            out.append(block.packetData(p), p.size());
        }
        if (!out.empty()) {
            send(std::move(out));
        }
        return;
    }
    for (auto &p : block.packets()) {
        if (p.track() < _setup.size() && _setup[p.track()].udp) {
            _setup[p.track()].udp->send(block.packetData(p), p.size(), p.rtcp());
        }
    }
}

void RtspSession::onRingDetached() {
    if (_state != State::kPlaying) {
        return;
    }
    _reader.reset();
    auto src = _src.lock();
    // The ring lets a reader go for two reasons, told apart by the source: if it is gone, the
    // stream ended normally; if it is still registered, this player fell behind. The error code
    // decides how onError() logs it.
    if (!src || !src->isRegisted()) {
        fatal(Err_shutdown, "rtsp stream ended: " + _media_info.getUrl());
    } else {
        fatal(Err_other, "rtsp player too slow, dropped from " + _media_info.getUrl());
    }
}

// Dropping the reader stops delivery, while _setup, the UDP pairs and the session id stay, so the
// next PLAY attaches a new reader and goes on over the same transport. A second PAUSE is simply
// confirmed.
void RtspSession::handlePause() {
    if (!checkSession()) {
        return;
    }
    if (_state == State::kPlaying) {
        _reader.reset();
        _held.clear();
        _state = State::kPaused;
        reply(200, "OK");
        return;
    }
    if (_state == State::kPaused) {
        reply(200, "OK");
        return;
    }
    replyError(455, "Method Not Valid in This State");
}

void RtspSession::handleTeardown() {
    if (!checkSession()) {
        return;
    }
    // Answered before the close, since reply() sends nothing once the state is kClosed.
    reply(200, "OK");
    fatal(Err_shutdown, "rtsp teardown");
}

// Looser than checkSession(): the Session header may be missing, and only a wrong one is refused.
// The idle clock was already reset in onRequest(), whatever the answer.
void RtspSession::handleKeepAlive() {
    if (!_session_id.empty() && _req.hasHeader("Session") && rtspSessionId(_req.header("Session")) != _session_id) {
        replyError(454, "Session Not Found");
        return;
    }
    reply(200, "OK");
}

// -------------------------------------------------------------------------------------------------
// housekeeping

void RtspSession::closeForDeadline(const std::string &what) {
    const std::string peer = get_peer_ip();
    // The notice is limited by peer and reason, not by connection, so a client that reconnects and
    // times out over and over does not fill the log.
    if (PeerNotice::allow(peer, what)) {
        WarnL << "closing the rtsp connection " << peer << ":" << get_peer_port() << ": " << what
              << " (logged once per peer and minute)";
    }
    // Said above, or said for this peer already: the end of the connection adds no line.
    _quiet_close = true;
    fatal(Err_timeout, what);
}

void RtspSession::onManager() {
    if (_state == State::kClosed) {
        return;
    }
    const uint64_t limit_ms = keepAliveSecond() * 1000ULL;
    // While a request waits, the client is waiting for us, so its silence is not held against it
    // and only the answer deadline applies.
    if (_busy) {
        // Waiting for a hook or for the stream: those have their own bounds, and this one covers an
        // answer that never comes.
        if (_busy_ticker.elapsedTime() > kMaxAnswerWaitMs) {
            closeForDeadline("rtsp request unanswered for " + std::to_string(kMaxAnswerWaitMs / 1000) + " s");
        }
        return;
    }
    switch (_state) {
    case State::kPlaying:
        // A player over TCP that stops reading is bounded by its send queue; one over UDP only tells
        // us it is there by its requests and receiver reports.
        if (_udp && _alive_ticker.elapsedTime() > limit_ms) {
            closeForDeadline("rtsp session timed out (nothing from the player for " + std::to_string(limit_ms / 1000) +
                             " s)");
        }
        return;
    // Covers connections before PLAY and paused ones, over TCP as well as UDP: with the default of
    // 15, a client that sends nothing for more than 15000 ms is closed at the next check.
    default:
        if (_alive_ticker.elapsedTime() > limit_ms) {
            closeForDeadline("rtsp connection idle for " + std::to_string(limit_ms / 1000) + " s");
        }
        return;
    }
}

} // namespace mediakit

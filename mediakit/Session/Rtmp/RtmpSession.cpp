/*
 * Runs one RTMP connection as a state machine: handshake, connect, then a publish or a play that
 * listeners must admit first. Received bytes pass through the handshake and the chunk demuxer to
 * onMessage(), which routes commands, metadata and media. A publisher feeds an input and a muxer,
 * which sit on another poller when they were inherited from an earlier publisher; a player reads a
 * source's ring and sends its ready-made chunks. Failures go through fatal(), and onError() then
 * runs teardown() once, which hands a published stream to RtmpContinuations.
 */
#include "mediakit/Session/Rtmp/RtmpSession.h"

#include "mediakit/Session/Rtmp/RtmpContinuation.h"

#include <mutex>

#include "mediakit/Core/config.h"
#include "mediakit/Session/AnswerOnce.h"
#include "mediakit/Session/FlowReport.h"
#include "mediakit/Wire/Bytes.h"
#include "toolkit/Util/logger.h"
#include "toolkit/Util/util.h"

using namespace toolkit;

namespace mediakit {

namespace {

// "name?params" -> name, params
void splitParams(const std::string &text, std::string &name, std::string &params) {
    // Only the first "?" separates, so "cam?a=1?b" gives the name "cam" and the parameters
    // "a=1?b".
    auto pos = text.find('?');
    if (pos == std::string::npos) {
        name = text;
        params.clear();
    } else {
        name = text.substr(0, pos);
        params = text.substr(pos + 1);
    }
}

// "host[:port]" of an RTMP URL, empty when there is none.
std::string hostOfUrl(const std::string &url) {
    auto pos = url.find("://");
    if (pos == std::string::npos) {
        return "";
    }
    auto start = pos + 3;
    auto end = url.find_first_of("/?", start);
    return url.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// A type outside this list counts towards the junk limit in onMessage(), so a newly handled
// message type has to be added here as well.
bool knownMessageType(uint8_t type) {
    switch (type) {
    case MSG_SET_CHUNK:
    case MSG_ABORT:
    case MSG_ACK:
    case MSG_USER_CONTROL:
    case MSG_WIN_SIZE:
    case MSG_SET_PEER_BW:
    case MSG_AUDIO:
    case MSG_VIDEO:
    case MSG_DATA3:
    case MSG_CMD3:
    case MSG_DATA:
    case MSG_CMD:
    case MSG_AGGREGATE:
        return true;
    default:
        return false;
    }
}

} // namespace

RtmpSession::RtmpSession(const Socket::Ptr &sock)
    : Session(sock), _handshake(static_cast<uint32_t>(getCurrentMillisecond())),
      _demuxer(kMaxMessageBytes, kMaxPendingBytes) {
    GET_CONFIG(uint32_t, max_send_queue, General::kMaxSendQueueBytes);
    // A setting of 0 selects 2 MiB. startPlay() uses the value as the backlog above which a player
    // counts as busy.
    _max_send_queue = max_send_queue ? max_send_queue : 2 * 1024 * 1024;
    TraceL << "rtmp connection from " << get_peer_ip() << ":" << get_peer_port();
}

RtmpSession::~RtmpSession() {
    // Teardown (publish end, flow report) belongs to the close path; only the claim, a plain
    // resource, is given back here should that path never have run.
    if (!_torn_down) {
        WarnL << "rtmp connection " << getIdentifier() << " destroyed without its close path";
    }
    // stopPublish() clears _claimed when it passes the claim on, so a claim that went with a kept
    // stream is not released a second time here.
    if (_claimed) {
        MediaSource::releaseStream(_claim);
    }
}

std::shared_ptr<RtmpSession> RtmpSession::self() {
    return std::static_pointer_cast<RtmpSession>(shared_from_this());
}

void RtmpSession::fatal(ErrCode code, const std::string &why) {
    // The state becomes kClosed in teardown(), not here, so callers return right after calling
    // this instead of relying on a state change.
    if (_state == State::kClosed) {
        return;
    }
    // The one close path: the socket closes and onError() follows with this exception.
    shutdown(SockException(code, why));
}

void RtmpSession::onError(const SockException &err) {
    if (_quiet_close) {
        TraceL << "rtmp connection " << getIdentifier() << " closed: " << err.what();
    } else if (err.getErrCode() == Err_shutdown || err.getErrCode() == Err_eof) {
        InfoL << "rtmp connection " << getIdentifier() << " (" << _media_info.shortUrl() << ") ended: " << err.what();
    } else {
        WarnL << "rtmp connection " << getIdentifier() << " (" << _media_info.shortUrl() << ") closed: " << err.what();
    }
    teardown();
}

void RtmpSession::teardown() {
    if (_torn_down) {
        return;
    }
    _torn_down = true;
    // Set before anything is released: late admission answers, source lookups and ring callbacks
    // compare the state first and then do nothing.
    _state = State::kClosed;
    _reader.reset();
    stopPublish();

    const auto &sock = getSock();
    // The flow counts both directions, and the duration is cut to whole seconds: 1999 ms is
    // reported as 1.
    const uint64_t total = sock ? sock->totalBytesSent() + sock->totalBytesRecv() : 0;
    reportSessionFlow(_media_info, "rtmp", total, _life_ticker.elapsedTime() / 1000, _was_player,
                      static_cast<SockInfo &>(*this));
}

// -------------------------------------------------------------------------------------------------
// input

void RtmpSession::onRecv(const Buffer::Ptr &buf) {
    if (_state == State::kClosed || !buf) {
        return;
    }
    // Received bytes of whatever kind restart this ticker. It serves the idle check before publish
    // or play; a publisher is judged by _media_ticker instead.
    _recv_ticker.resetTime();
    _recv_bytes += buf->size();
    const char *data = buf->data();
    size_t size = buf->size();
    if (_state == State::kHandshake) {
        std::string out;
        auto r = _handshake.input(data, size, out);
        // Sent before the result is examined, so a reply produced by a step that still needs more
        // input goes out at once.
        if (!out.empty()) {
            send(std::move(out));
        }
        if (r.failed()) {
            fatal(Err_other, std::string("rtmp handshake failed: ") + (r.error ? r.error : "bad data"));
            return;
        }
        if (r.needMore()) {
            return;
        }
        DebugL << "rtmp handshake done (" << (_handshake.isComplex() ? "digest" : "plain") << " form) with "
               << get_peer_ip();
        _state = State::kWaitConnect;
        // The time allowed for the connect command starts here, not when the socket was opened.
        _stage_ticker.resetTime();
        // Bytes behind the handshake in the same buffer already belong to the chunk stream. If
        // 1536 of 1600 bytes were used, the remaining 64 go to inputChunks() below.
        data += r.used;
        size -= r.used;
    }
    if (size) {
        inputChunks(data, size);
    }
    checkAcknowledgement();
}

void RtmpSession::inputChunks(const char *data, size_t size) {
    // One buffer may hold several messages, and the demuxer hands out at most one per call. The
    // state is tested again on every round because handling a message can close the session.
    while (size && _state != State::kClosed) {
        RtmpPacket::Ptr pkt;
        auto r = _demuxer.input(data, size, pkt);
        if (r.failed()) {
            fatal(Err_other, std::string("rtmp chunk stream error: ") + (r.error ? r.error : "malformed"));
            return;
        }
        data += r.used;
        size -= r.used;
        // Leftover bytes are not stored in this class, so the demuxer has to hold an incomplete
        // message itself until the next buffer arrives.
        if (r.needMore()) {
            return;
        }
        onMessage(pkt);
    }
}

void RtmpSession::checkAcknowledgement() {
    // Without an announced window nothing is acknowledged. With a window of 2,500,000 and
    // 2,500,010 bytes received, an acknowledgement goes out and the next is due at 5,000,010.
    if (_state == State::kClosed || !_peer_window || _recv_bytes - _acked_bytes < _peer_window) {
        return;
    }
    _acked_bytes = _recv_bytes;
    // The sequence number is the byte count received so far, modulo 2^32.
    sendPacket(makeAckPacket(static_cast<uint32_t>(_recv_bytes)));
}

void RtmpSession::onMessage(const RtmpPacket::Ptr &pkt) {
    // A peer that sends nothing but empty or unknown messages (a run of zero bytes parses as
    // empty type-0 messages, 12 bytes each) is not an RTMP client: end it rather than spend
    // time on every one of them.
    if (pkt->size() == 0 || !knownMessageType(pkt->_type_id)) {
        if (++_junk_run > kMaxJunkMessages) {
            fatal(Err_other, "only empty or unknown rtmp messages (" + std::to_string(_junk_run) + " in a row)");
            return;
        }
    } else {
        _junk_run = 0;
    }
    switch (pkt->_type_id) {
    case MSG_SET_CHUNK: {
        // Applied by the demuxer already.
        if (_ignored_log.allow()) {
            DebugL << "peer chunk size " << _demuxer.chunkSize() << _ignored_log.suffix();
        }
        break;
    }
    case MSG_ABORT:
    case MSG_ACK:
    case MSG_SET_PEER_BW:
        break;
    case MSG_WIN_SIZE: {
        uint32_t window = 0;
        // A value that cannot be parsed leaves the previous window in force, unlike a malformed
        // user control message, which ends the connection.
        if (parseControlValue(*pkt, window)) {
            _peer_window = window;
        }
        break;
    }
    case MSG_USER_CONTROL: {
        RtmpUserControl ctl;
        if (!parseUserControl(*pkt, ctl)) {
            fatal(Err_other, "malformed user control message");
            return;
        }
        if (ctl.event == CONTROL_PING_REQUEST) {
            // The response carries the request's own value back, by which the peer can match it to
            // its ping.
            sendPacket(makePingResponsePacket(ctl.value));
        }
        break;
    }
    case MSG_CMD:
    case MSG_CMD3: {
        RtmpCommand cmd;
        const char *err = nullptr;
        if (!parseCommand(*pkt, cmd, &err)) {
            fatal(Err_other, std::string("malformed rtmp command: ") + (err ? err : "bad AMF"));
            return;
        }
        // The message's stream id goes along because publish and play adopt it for the status
        // messages they send later.
        onCommand(cmd, pkt->_stream_id);
        break;
    }
    case MSG_DATA:
    case MSG_DATA3:
        onDataMessage(*pkt);
        break;
    case MSG_AUDIO:
    case MSG_VIDEO:
        onMediaMessage(pkt);
        break;
    case MSG_AGGREGATE:
        onAggregate(*pkt);
        break;
    default:
        if (_ignored_log.allow()) {
            DebugL << "rtmp message type " << int(pkt->_type_id) << " ignored" << _ignored_log.suffix();
        }
        break;
    }
}

void RtmpSession::onMediaMessage(const RtmpPacket::Ptr &pkt) {
    if (_state != State::kPublishing) {
        // Media before the publish was admitted, or from a player: nobody may see it.
        return;
    }
    // Two clocks for the same event: the ticker is read by this session's onManager(), while the
    // atomic time is read through mediaIdleMs() by a session that wants to publish the same
    // stream, possibly on another poller.
    _media_ticker.resetTime();
    _last_media_ms.store(getCurrentMillisecond(), std::memory_order_relaxed);
    if (!_input) {
        return;
    }
    if (_muxer_poller == getPoller()) {
        _input->inputRtmp(pkt);
    } else {
        // The stream continues one made on another poller: its input lives there.
        _muxer_poller->async([input = _input, pkt]() { input->inputRtmp(pkt); }, false);
    }
}

void RtmpSession::onAggregate(const RtmpPacket &pkt) {
    // A run of FLV tags (type, size, timestamp, stream id, body, back pointer); sub-message times
    // are relative to the first tag and placed at the aggregate's own timestamp.
    const auto *p = reinterpret_cast<const uint8_t *>(pkt.data());
    size_t left = pkt.size();
    bool first = true;
    uint32_t first_stamp = 0;
    // A tag header takes 11 bytes; a shorter remainder at the end is ignored. The state is tested
    // because an earlier tag may have led to a close.
    while (left >= 11 && _state != State::kClosed) {
        const uint8_t type = p[0];
        const uint32_t len = byteorder::load24(p + 1);
        // The low 24 bits come first and the top byte follows: 00 00 10 and then 01 give
        // 0x01000010.
        const uint32_t stamp = byteorder::load24(p + 4) | (uint32_t(p[7]) << 24);
        // The body has to fit into what is left before it is read. The back pointer is not
        // required here, since the last tag may come without one.
        if (11 + size_t(len) > left) {
            fatal(Err_other, "malformed aggregate message");
            return;
        }
        // The base is taken from the first tag whatever its type, even if that tag is not
        // forwarded itself.
        if (first) {
            first = false;
            first_stamp = stamp;
        }
        if (type == MSG_AUDIO || type == MSG_VIDEO) {
            // With the aggregate at 5000 and tags stamped 100 and 140, the messages get the times
            // 5000 and 5040. Unsigned arithmetic keeps the difference right when the tag stamps
            // wrap.
            auto sub = RtmpPacket::create(pkt._chunk_id, type, pkt._time_stamp + (stamp - first_stamp), pkt._stream_id,
                                          std::string(reinterpret_cast<const char *>(p + 11), len));
            onMediaMessage(sub);
        }
        // Taking the minimum keeps the unsigned remainder from wrapping when the last back pointer
        // is absent: with 31 bytes left and a body of 20, the step is 31 rather than 35.
        const size_t step = std::min(left, 11 + size_t(len) + 4);
        p += step;
        left -= step;
    }
}

void RtmpSession::onDataMessage(const RtmpPacket &pkt) {
    std::vector<AMFValue> values;
    const char *err = nullptr;
    if (!parseDataMessage(pkt, values, &err)) {
        fatal(Err_other, std::string("malformed rtmp data message: ") + (err ? err : "bad AMF"));
        return;
    }
    AMFValue meta;
    if (!getMetaData(values, meta)) {
        return;
    }
    if (_state == State::kPublishing) {
        // Metadata counts as activity just as audio and video do, so it also postpones the
        // publisher's keep-alive limit.
        _media_ticker.resetTime();
        _last_media_ms.store(getCurrentMillisecond(), std::memory_order_relaxed);
        if (_input && _muxer_poller == getPoller()) {
            _input->inputMetaData(meta);
        } else if (_input) {
            _muxer_poller->async([input = _input, meta]() { input->inputMetaData(meta); }, false);
        }
    } else if (_state == State::kPublishAuth) {
        // Encoders may send metadata before the admission answer arrives. The latest is held and
        // delivered by onPublishAnswer(); audio and video from that time are dropped instead.
        _pending_meta = meta;
    }
}

// -------------------------------------------------------------------------------------------------
// commands

void RtmpSession::onCommand(const RtmpCommand &cmd, uint32_t stream_id) {
    const auto &name = cmd.name;
    // Handled ahead of the state check below, because connect is the one command valid in
    // kWaitConnect. onConnect() itself refuses a second one.
    if (name == "connect") {
        onConnect(cmd);
        return;
    }
    if (_state == State::kWaitConnect) {
        fatal(Err_other, "rtmp command \"" + name + "\" before connect");
        return;
    }
    if (name == "createStream") {
        // No new id is allocated: a connection carries one stream at a time, and repeated requests
        // get the current id again.
        sendResult(cmd.transaction_id, AMFValue(nullptr), AMFValue(double(_stream_id)));
    } else if (name == "publish") {
        onPublish(cmd, stream_id);
    } else if (name == "play") {
        onPlay(cmd, stream_id);
    } else if (name == "pause") {
        onPause(cmd);
    } else if (name == "deleteStream" || name == "closeStream") {
        // Both are called whatever the role was, as each does nothing harmful when its side is not
        // active. Back in kConnected the client may publish or play again, with a fresh deadline
        // for doing so.
        stopPlay();
        stopPublish();
        if (_state == State::kPublishing || _state == State::kPlaying || _state == State::kPlayWait ||
            _state == State::kPlayAuth || _state == State::kPublishAuth) {
            _state = State::kConnected;
            _stage_ticker.resetTime();
        }
    } else if (name == "releaseStream" || name == "FCPublish" || name == "FCUnpublish" || name == "_checkbw" ||
               name == "getStreamLength") {
        // A transaction id of 0 asks for no reply. FCUnpublish is merely answered here; the stream
        // ends with deleteStream, closeStream or the connection.
        if (cmd.transaction_id > 0) {
            sendResult(cmd.transaction_id, AMFValue(nullptr),
                       name == "getStreamLength" ? AMFValue(0.0) : AMFValue(AMF_UNDEFINED));
        }
    } else if (name == "_result" || name == "_error" || name == "onStatus" || name == "onBWDone") {
        // Answers to nothing we asked; clients echo them.
    } else {
        if (_ignored_log.allow()) {
            DebugL << "rtmp command \"" << name << "\" not supported" << _ignored_log.suffix();
        }
        if (cmd.transaction_id > 0) {
            sendPacket(makeCommandPacket(makeErrorBody(
                cmd.transaction_id, AMFValue(nullptr),
                makeStatusInfo("error", "NetConnection.Call.Failed", "Method not found (" + name + ")."))));
        }
    }
}

void RtmpSession::onConnect(const RtmpCommand &cmd) {
    if (_state != State::kWaitConnect) {
        fatal(Err_other, "rtmp connect received twice");
        return;
    }
    RtmpConnectRequest req;
    if (!parseConnect(cmd, req) || req.app.empty()) {
        sendPacket(makeCommandPacket(makeErrorBody(
            cmd.transaction_id, AMFValue(nullptr),
            makeStatusInfo("error", "NetConnection.Connect.Rejected", "Connect without an application."))));
        // onError() logs Err_shutdown at info level, so refusing a client does not produce a
        // warning as a protocol error does.
        fatal(Err_shutdown, "rtmp connect without an application");
        return;
    }
    splitParams(req.app, _app, _app_params);
    // An application name ending in "/" (some encoders) names the same application.
    while (!_app.empty() && _app.back() == '/') {
        _app.pop_back();
    }
    _tc_url = req.tc_url;
    _object_encoding = req.object_encoding;

    sendPacket(makeWindowAckSizePacket(kWindowAckSize));
    sendPacket(makeSetPeerBandwidthPacket(kWindowAckSize, BANDWIDTH_LIMIT_DYNAMIC));
    GET_CONFIG(uint32_t, chunk_size, Rtmp::kChunkSize);
    // Values outside 128 to 0xFFFFFF fall back to 4096, so a setting of 64 gives 4096. The size is
    // announced before the connect result, which is then already cut at it.
    setOutChunkSize(chunk_size >= 128 && chunk_size <= 0xFFFFFF ? chunk_size : 4096);

    AMFValue props(AMF_OBJECT);
    props.set("fmsVer", "FMS/3,0,1,123");
    props.set("capabilities", 31.0);
    AMFValue info = makeStatusInfo("status", "NetConnection.Connect.Success", "Connection succeeded.");
    // The client's own encoding is returned to it, so both sides agree on the one it asked for.
    info.set("objectEncoding", _object_encoding);
    sendResult(cmd.transaction_id, props, info);
    _state = State::kConnected;
    _stage_ticker.resetTime();
    DebugL << "rtmp connect app \"" << _app << "\" tcUrl \"" << _tc_url << "\"";
}

// Rebuilds a full URL from the connect and the stream name and lets MediaInfo parse it, so RTMP
// names follow the same rules as other URLs. On failure it fills err, which is what the callers
// test.
bool RtmpSession::makeMediaInfo(const std::string &stream_name, std::string &err) {
    std::string stream, params;
    splitParams(stream_name, stream, params);
    // Flash-style players name a file "mp4:PATH" (ffmpeg does so for a URL ending in ".mp4",
    // taking the folders before it as the application): the stream is the path itself.
    if (stream.compare(0, 4, "mp4:") == 0) {
        stream.erase(0, 4);
    }
    if (stream.empty()) {
        err = "empty stream name";
        return false;
    }
    if (!_app_params.empty()) {
        // Parameters of both commands are joined, the application's first: "live?k=1" with
        // "cam?t=2" gives "/live/cam?k=1&t=2".
        params = params.empty() ? _app_params : _app_params + "&" + params;
    }
    std::string host = hostOfUrl(_tc_url);
    if (host.empty()) {
        // A client whose tcUrl has no host is given the local address it connected to, as the URL
        // needs one to be parsed.
        host = get_local_ip() + ":" + std::to_string(get_local_port());
    }
    std::string url = "rtmp://" + host + "/" + _app + "/" + stream;
    if (!params.empty()) {
        url += "?" + params;
    }
    try {
        // Parsed into a local object, so an exception leaves _media_info as it was.
        MediaInfo info;
        info.parse(url);
        info.schema = "rtmp";
        _media_info = info;
    } catch (std::exception &ex) {
        err = ex.what();
        return false;
    }
    return true;
}

// -------------------------------------------------------------------------------------------------
// publish

namespace {

// The RTMP publisher of `src` when it has sent no media for the keep-alive time: a connection left
// half-open (a camera that lost its link) must not keep its stream's name from a new publisher.
std::shared_ptr<RtmpSession> stalePublisher(const MediaSource::Ptr &src, const RtmpSession *self) {
    if (!src) {
        return nullptr;
    }
    // Only an RTMP session can be replaced this way. A source with another kind of origin, or with
    // none, gives null here and its stream counts as taken.
    auto origin = std::dynamic_pointer_cast<RtmpSession>(src->getOriginSock());
    if (!origin || origin.get() == self) {
        return nullptr;
    }
    GET_CONFIG(uint32_t, keep_alive_sec, Rtmp::kKeepAliveSecond);
    // Uses the same fallback of 15 s as onManager(). The session asked may run on another poller,
    // so nothing but its atomic media time is read.
    const uint64_t keep_alive_ms = (keep_alive_sec ? keep_alive_sec : 15) * 1000ULL;
    return origin->mediaIdleMs() >= keep_alive_ms ? origin : nullptr;
}

} // namespace

void RtmpSession::onPublish(const RtmpCommand &cmd, uint32_t stream_id) {
    if (_state != State::kConnected) {
        fatal(Err_other, "rtmp publish in the wrong state");
        return;
    }
    // An id of 0 in the message keeps the one createStream answered with.
    _stream_id = stream_id ? stream_id : _stream_id;
    RtmpPublishRequest req;
    std::string err;
    if (!parsePublish(cmd, req)) {
        err = "publish without a stream name";
    } else {
        makeMediaInfo(req.stream_name, err);
    }
    if (!err.empty()) {
        sendStatus("error", "NetStream.Publish.BadName", err);
        fatal(Err_shutdown, "rtmp publish refused: " + err);
        return;
    }
    bool taken = false;
    // A kept stream is still registered, so find() would report it and the returning publisher
    // would be refused. Hence the registry is asked first.
    if (!RtmpContinuations::has(_media_info.shortUrl())) {
        auto existing = MediaSource::find(_media_info.vhost, _media_info.app, _media_info.stream);
        // A stale publisher does not block the name; it is replaced once this one has been
        // admitted. This is an early answer only, and onPublishAnswer() checks again because
        // things may change during admission.
        taken = existing && !stalePublisher(existing, this);
    }
    if (taken) {
        sendStatus("error", "NetStream.Publish.BadName", "Already publishing.");
        fatal(Err_shutdown, "rtmp publish refused: " + _media_info.shortUrl() + " is already published");
        return;
    }
    // Set before the event goes out: a listener may answer from within it, and onPublishAnswer()
    // discards answers in any other state.
    _state = State::kPublishAuth;
    _stage_ticker.resetTime();
    Broadcast::PublishAuthInvoker invoker = answerOnce(getPoller(), self(), &RtmpSession::onPublishAnswer);
    const auto type = MediaOriginType::rtmp_push;
    if (!NOTICE_EMIT(BroadcastMediaPublishArgs, Broadcast::kBroadcastMediaPublish, type, _media_info, invoker,
                     static_cast<SockInfo &>(*this))) {
        // With no listener the publish is admitted at once, with default options; an empty error
        // text means yes.
        invoker("", ProtocolOption());
    }
}

uint64_t RtmpSession::mediaIdleMs() const {
    const uint64_t last = _last_media_ms.load(std::memory_order_relaxed);
    const uint64_t now = getCurrentMillisecond();
    // Gives 0 when no time is recorded or the clock has stepped back, which avoids a huge unsigned
    // difference. The start of a publish records a time too, so a publisher that never sends media
    // also becomes stale.
    return last && now > last ? now - last : 0;
}

void RtmpSession::onPublishAnswer(const std::string &err, const ProtocolOption &option) {
    // Also reached from the retry timer below. A session that closed or left the admission stage
    // in the meantime stops here.
    if (_state != State::kPublishAuth) {
        return;
    }
    if (!err.empty()) {
        sendStatus("error", "NetStream.Publish.BadAuth", err);
        fatal(Err_shutdown, "rtmp publish of " + _media_info.shortUrl() + " refused: " + err);
        return;
    }
    const std::string key = _media_info.shortUrl();
    // A stream whose publisher ended a moment ago is taken over, players and all.
    auto continued = RtmpContinuations::take(key);
    auto existing = continued ? nullptr : MediaSource::find(_media_info.vhost, _media_info.app, _media_info.stream);
    if (auto stale = stalePublisher(existing, this)) {
        // Closed on its own poller; its stream then waits for a publisher, which we become.
        constexpr int kTries = 30;
        if (_replace_tries++ == 0) {
            WarnL << "rtmp publisher of " << key << " (" << stale->get_peer_ip() << ") sent no media for "
                  << stale->mediaIdleMs() / 1000 << " s: replaced by " << get_peer_ip();
            stale->safeShutdown(SockException(Err_timeout, "rtmp publisher replaced by a new one after "
                                                           "sending no media"));
        }
        // The first pass asks the old publisher to close, later ones just look again. The 30th
        // pass no longer waits, so there are at most 29 waits of 100 ms, about 2.9 s, before the
        // publish is refused.
        if (_replace_tries < kTries) {
            std::weak_ptr<RtmpSession> weak_self = self();
            // The state stays kPublishAuth while waiting, so metadata is still held and the
            // admission deadline of onManager() keeps running. Each pass begins with take(), which
            // finds the old stream if it was kept.
            getPoller()->doDelayTask(100, [weak_self, option]() -> uint64_t {
                if (auto strong = weak_self.lock()) {
                    strong->onPublishAnswer("", option);
                }
                return 0;
            });
            return;
        }
    }
    // Any producer of the stream, of any protocol, holds it from its admission on; a continued
    // stream's claim passes from the publisher that ended to this one.
    if (!continued && (existing || !MediaSource::claimStream(_media_info))) {
        sendStatus("error", "NetStream.Publish.BadName", "Already publishing.");
        fatal(Err_shutdown, "rtmp publish refused: " + key + " is already published");
        return;
    }
    _claim = _media_info;
    _claimed = true;
    if (continued) {
        // The flag moves along with the stream: exactly one holder may have it set, or the claim
        // would be released twice.
        continued->claimed = false;
        // The muxer keeps the options it was created with; those in this answer apply to a newly
        // made stream only.
        _muxer = continued->muxer;
        _input = continued->input;
        // Remembered because it can differ from this session's poller. onMediaMessage() compares
        // the two to choose between a direct call and a queued one.
        _muxer_poller = continued->poller;
        std::weak_ptr<MediaSourceEvent> delegate = std::static_pointer_cast<MediaSourceEvent>(self());
        // On the muxer's poller, ahead of this publisher's first message.
        _muxer_poller->async([muxer = _muxer, input = _input, delegate]() {
            muxer->setDelegate(delegate);
            muxer->resetTracks();
            input->continueStream();
        });
        InfoL << "rtmp publisher of " << key << " continues the stream of the one that ended";
    } else {
        _muxer = std::make_shared<MultiMediaSourceMuxer>(_media_info, option);
        _muxer->setDelegate(std::static_pointer_cast<MediaSourceEvent>(self()));
        // The messages go into the "rtmp" form as they are; everything else gets them decoded.
        _input = std::make_shared<RtmpPassthrough>(_media_info, option, _muxer,
                                                   std::dynamic_pointer_cast<RtmpMuxer>(_muxer->takeOverForm("rtmp")));
        _muxer_poller = getPoller();
    }
    // Reached once _input and _muxer_poller are set, since this state is what lets media through
    // to them.
    _state = State::kPublishing;
    _was_publisher = true;
    _media_ticker.resetTime();
    _last_media_ms.store(getCurrentMillisecond(), std::memory_order_relaxed);
    sendStatus("status", "NetStream.Publish.Start", "Started publishing stream.");
    InfoL << "rtmp publish of " << _media_info.getUrl() << " started by " << get_peer_ip();
    if (_pending_meta.isObject()) {
        auto meta = _pending_meta;
        _pending_meta = AMFValue();
        // Queued after the takeover task above, so a continued stream is switched over before it
        // sees the metadata. The held copy is cleared first and cannot leak into a later publish
        // on this connection.
        _muxer_poller->async([input = _input, meta]() { input->inputMetaData(meta); });
    }
}

// Moves the stream into a continuation and leaves the members empty, so a second call, say
// teardown() after deleteStream, finds nothing to do. The continuation is then either kept for a
// new publisher or ended at once.
void RtmpSession::stopPublish() {
    if (_muxer) {
        auto c = std::make_shared<RtmpContinuation>();
        c->muxer = std::move(_muxer);
        _muxer = nullptr;
        c->input = std::move(_input);
        _input = nullptr;
        // The stream's own poller goes along, not this session's, so a stream continued several
        // times stays on the poller it was made on.
        c->poller = _muxer_poller ? _muxer_poller : getPoller();
        _muxer_poller = nullptr;
        const uint32_t wait_ms = c->muxer->getOption().continue_push_ms;
        // A kept stream keeps its claim until it is taken over or ends.
        c->claim = _claim;
        c->claimed = _claimed;
        // Either way the claim goes with the stream: released once its sources are gone.
        _claimed = false;
        // close() sets _end_stream, and a stream ended on request must not wait for a new
        // publisher. With a wait of 0, keep() returns false and the stream ends here too.
        if (!_end_stream && RtmpContinuations::keep(_media_info.shortUrl(), c, wait_ms)) {
            InfoL << "rtmp publish of " << _media_info.getUrl() << " ended; its stream waits up to " << wait_ms
                  << " ms for a new publisher";
        } else {
            InfoL << "rtmp publish of " << _media_info.getUrl() << " ended";
            RtmpContinuations::end(c);
        }
    }
    // Still set only if a claim was made without a muxer to carry it; otherwise it was cleared
    // above.
    if (_claimed) {
        _claimed = false;
        MediaSource::releaseStream(_claim);
    }
}

// -------------------------------------------------------------------------------------------------
// play

void RtmpSession::onPlay(const RtmpCommand &cmd, uint32_t stream_id) {
    if (_state != State::kConnected) {
        fatal(Err_other, "rtmp play in the wrong state");
        return;
    }
    _stream_id = stream_id ? stream_id : _stream_id;
    RtmpPlayRequest req;
    std::string err;
    if (!parsePlay(cmd, req)) {
        err = "play without a stream name";
    } else {
        makeMediaInfo(req.stream_name, err);
    }
    if (!err.empty()) {
        sendStatus("error", "NetStream.Play.StreamNotFound", err);
        fatal(Err_shutdown, "rtmp play refused: " + err);
        return;
    }
    // As with publishing, the state precedes the event so that an answer given from within it is
    // accepted.
    _state = State::kPlayAuth;
    _stage_ticker.resetTime();
    Broadcast::AuthInvoker invoker = answerOnce(getPoller(), self(), &RtmpSession::onPlayAnswer);
    if (!NOTICE_EMIT(BroadcastMediaPlayedArgs, Broadcast::kBroadcastMediaPlayed, _media_info, invoker,
                     static_cast<SockInfo &>(*this))) {
        invoker("");
    }
}

void RtmpSession::onPlayAnswer(const std::string &err) {
    if (_state != State::kPlayAuth) {
        return;
    }
    if (!err.empty()) {
        sendStatus("error", "NetStream.Play.BadAuth", err);
        fatal(Err_shutdown, "rtmp play of " + _media_info.shortUrl() + " refused: " + err);
        return;
    }
    // Set before the search starts, because onPlaySource() ignores a result in any other state,
    // even one that comes back immediately.
    _state = State::kPlayWait;
    std::weak_ptr<RtmpSession> weak_self = self();
    std::shared_ptr<SockInfo> sender = self();
    // The callback holds the session weakly, so a result that arrives after the connection is gone
    // is dropped.
    MediaSource::findAsync(_media_info, getPoller(), sender, [weak_self](const MediaSource::Ptr &src) {
        if (auto strong = weak_self.lock()) {
            strong->onPlaySource(src);
        }
    });
}

void RtmpSession::onPlaySource(const MediaSource::Ptr &src) {
    if (_state != State::kPlayWait) {
        return;
    }
    // Casting null gives null, so a missing stream and a source that is not RTMP take the same
    // path.
    auto rtmp_src = std::dynamic_pointer_cast<RtmpMediaSource>(src);
    if (!rtmp_src) {
        sendStatus("error", "NetStream.Play.StreamNotFound", "No such stream: " + _media_info.shortUrl());
        fatal(Err_shutdown, "rtmp stream not found: " + _media_info.getUrl());
        return;
    }
    startPlay(rtmp_src, true);
}

// Attaches a reader to the source and starts sending. It serves the first start and the resume
// after a pause; the latter passes false, as the client has had its stream begin and start
// messages already.
void RtmpSession::startPlay(const RtmpMediaSource::Ptr &src, bool reset_status) {
    if (src->getChunkSize() != _out_chunk_size) {
        // The shared chunk form is cut at the source's size; announce it before the first packet.
        setOutChunkSize(src->getChunkSize());
    }
    if (reset_status) {
        sendPacket(makeStreamBeginPacket(_stream_id));
        sendStatus("status", "NetStream.Play.Reset", "Resetting and playing.");
        sendStatus("status", "NetStream.Play.Start", "Started playing.");
        AMFEncoder enc;
        enc << "|RtmpSampleAccess" << true << true;
        // No further data message before the media: ffprobe and VLC read any other one (an
        // "onStatus" data message, say) as an extra data stream without a codec.
        sendPacket(RtmpPacket::create(5, MSG_DATA, 0, _stream_id, enc.take()));
    }
    _play_src = src;
    // Forgetting the configuration makes sendMedia() send it again ahead of the first packet,
    // which a resumed decoder needs.
    _sent_config = nullptr;
    _reader = src->attachReader(getPoller(), true);
    std::weak_ptr<RtmpSession> weak_self = self();
    _reader->setReadCB([weak_self](const RtmpMediaSource::RingDataType &list) {
        auto strong = weak_self.lock();
        if (!strong || strong->_state != State::kPlaying) {
            return;
        }
        for (auto &pkt : *list) {
            strong->sendMedia(pkt);
        }
    });
    // Asked before every packet: kept to one atomic load (the socket outlives no reader of it).
    const size_t limit = _max_send_queue;
    auto sock = getSock();
    _reader->setBusyCB([sock, limit]() { return sock && sock->getSendBufferBytes() > limit; });
    _reader->setDetachCB([weak_self]() {
        if (auto strong = weak_self.lock()) {
            strong->onRingDetached();
        }
    });
    _reader->setPlayer(std::weak_ptr<SockInfo>(std::static_pointer_cast<SockInfo>(self())));
    _state = State::kPlaying;
    _was_player = true;
    InfoL << "rtmp play of " << _media_info.getUrl() << " started by " << get_peer_ip();
}

void RtmpSession::sendMedia(const RtmpMediaPacket::Ptr &pkt) {
    const auto &config = pkt->config();
    // Compared by pointer: the configuration goes out once and again when the source supplies a
    // new object, in each case before the packet that refers to it.
    if (config && config != _sent_config) {
        for (auto &cfg : config->packets()) {
            send(cfg->chunkBuffer());
        }
        _sent_config = config;
    }
    // This buffer is already cut into chunks and bypasses _chunk_out, which is why startPlay() has
    // to match the chunk size first.
    send(pkt->chunkBuffer());
}

void RtmpSession::onRingDetached() {
    if (_state != State::kPlaying) {
        return;
    }
    _reader.reset();
    auto src = _play_src.lock();
    // The ring lets go of a reader for two reasons. If the source is gone or unregistered, the
    // stream ended and the player is told so; if it is still there, the reader was dropped for
    // falling behind.
    if (!src || !src->isRegisted()) {
        sendStatus("status", "NetStream.Play.UnpublishNotify", "Stream ended: " + _media_info.shortUrl());
        sendPacket(makeStreamEofPacket(_stream_id));
        fatal(Err_shutdown, "rtmp stream ended: " + _media_info.getUrl());
    } else {
        fatal(Err_other, "rtmp player too slow, dropped from " + _media_info.getUrl());
    }
}

// Leaves the state alone; the caller moves it back to kConnected.
void RtmpSession::stopPlay() {
    _reader.reset();
    _play_src.reset();
    _sent_config = nullptr;
    _paused = false;
}

void RtmpSession::onPause(const RtmpCommand &cmd) {
    if (_state != State::kPlaying) {
        return;
    }
    const bool pause = cmd.arg(0).asBoolean();
    // A repeated pause or resume is ignored; a second resume would otherwise attach a new reader
    // and send the configuration again.
    if (pause == _paused) {
        return;
    }
    _paused = pause;
    if (pause) {
        // Detaching is all a live pause needs, as no position is kept. The state stays kPlaying,
        // so onManager() goes on sending pings to the paused client.
        _reader.reset();
        sendStatus("status", "NetStream.Pause.Notify", "Paused live.");
        return;
    }
    // Without a reader there is no detach callback, so a stream that ended during the pause is
    // noticed here. The source is held weakly and a paused player does not keep it alive.
    auto src = _play_src.lock();
    if (!src) {
        sendStatus("error", "NetStream.Play.StreamNotFound", "No such stream: " + _media_info.shortUrl());
        fatal(Err_shutdown, "rtmp stream ended while paused: " + _media_info.getUrl());
        return;
    }
    sendStatus("status", "NetStream.Unpause.Notify", "Unpaused live.");
    // From the latest key frame, with the configuration sent again.
    startPlay(src, false);
}

// -------------------------------------------------------------------------------------------------
// output

void RtmpSession::sendPacket(const RtmpPacket::Ptr &pkt) {
    // Once closed, replies are dropped silently, so handlers need not test the state before each
    // answer.
    if (!pkt || _state == State::kClosed) {
        return;
    }
    std::string out;
    if (_chunk_out.append(out, *pkt)) {
        send(std::move(out));
    }
}

void RtmpSession::sendResult(double transaction_id, const AMFValue &properties, const AMFValue &info) {
    sendPacket(makeCommandPacket(makeResultBody(transaction_id, properties, info)));
}

void RtmpSession::sendStatus(const std::string &level, const std::string &code, const std::string &description) {
    sendPacket(makeCommandPacket(makeOnStatusBody(makeStatusInfo(level, code, description)), _stream_id, 5));
}

void RtmpSession::setOutChunkSize(size_t size) {
    // Sent with the old size (it fits one chunk anyway), applied to everything after it.
    sendPacket(makeSetChunkSizePacket(static_cast<uint32_t>(size)));
    // Changed only after the announcement has been cut at the old size: the peer applies the new
    // size to what follows that message. _out_chunk_size is what startPlay() compares with the
    // source's size.
    _chunk_out.setChunkSize(size);
    _out_chunk_size = size;
}

// -------------------------------------------------------------------------------------------------
// housekeeping

void RtmpSession::closeForDeadline(const std::string &what) {
    const std::string peer = get_peer_ip();
    if (PeerNotice::allow(peer, what)) {
        WarnL << "closing the rtmp connection " << peer << ":" << get_peer_port() << ": " << what
              << " (logged once per peer and minute)";
    }
    // Said above, or said for this peer already: the end of the connection adds no line.
    _quiet_close = true;
    fatal(Err_timeout, what);
}

void RtmpSession::onManager() {
    if (_state == State::kClosed) {
        return;
    }
    GET_CONFIG(uint32_t, handshake_sec, Rtmp::kHandshakeSecond);
    GET_CONFIG(uint32_t, keep_alive_sec, Rtmp::kKeepAliveSecond);
    // A setting of 0 means 15 s, not unlimited; the other limits replace 0 by a default in the
    // same way.
    const uint64_t keep_alive_ms = (keep_alive_sec ? keep_alive_sec : 15) * 1000ULL;
    GET_CONFIG(uint32_t, connect_sec, Rtmp::kConnectSecond);
    GET_CONFIG(uint32_t, command_sec, Rtmp::kCommandSecond);
    switch (_state) {
    case State::kHandshake:
        // Measured from the start of the connection, so a peer that trickles handshake bytes gains
        // no extra time.
        if (_life_ticker.elapsedTime() > (handshake_sec ? handshake_sec : 15) * 1000ULL) {
            closeForDeadline("rtmp handshake timeout (not complete within " + std::to_string(handshake_sec) + " s)");
        }
        return;
    case State::kWaitConnect:
    case State::kConnected:
        // Two limits apply here. A silent peer fails the idle test; one that sends a little every
        // few seconds passes it, but is still ended when its stage takes too long.
        if (_recv_ticker.elapsedTime() > keep_alive_ms) {
            fatal(Err_timeout, "rtmp connection idle for " + std::to_string(keep_alive_ms / 1000) + " s");
        } else if (_state == State::kWaitConnect &&
                   _stage_ticker.elapsedTime() > (connect_sec ? connect_sec : 10) * 1000ULL) {
            closeForDeadline("no rtmp connect within " + std::to_string(connect_sec) + " s of the handshake");
        } else if (_state == State::kConnected &&
                   _stage_ticker.elapsedTime() > (command_sec ? command_sec : 15) * 1000ULL) {
            closeForDeadline("no rtmp publish or play within " + std::to_string(command_sec) + " s of connect");
        }
        return;
    case State::kPublishAuth:
    case State::kPlayAuth:
        // An admission check that is never answered must not hold the connection forever.
        if (_stage_ticker.elapsedTime() > (command_sec ? command_sec : 15) * 1000ULL) {
            closeForDeadline(std::string("rtmp ") + (_state == State::kPublishAuth ? "publish" : "play") +
                             " not admitted within " + std::to_string(command_sec) + " s");
        }
        return;
    case State::kPublishing:
        // Looks at media rather than at received bytes, so a publisher that sends nothing but
        // pings or acknowledgements is ended as well.
        if (_media_ticker.elapsedTime() > keep_alive_ms) {
            fatal(Err_timeout, "no media from the rtmp publisher for " + std::to_string(keep_alive_ms / 1000) + " s");
        }
        return;
    case State::kPlaying:
        // Players send little of their own; a ping now and then tells us the peer still answers,
        // and a peer that stops reading is dropped by the socket's send time-out.
        if (_ping_ticker.elapsedTime() > keep_alive_ms / 2) {
            _ping_ticker.resetTime();
            sendPacket(makePingRequestPacket(static_cast<uint32_t>(_life_ticker.elapsedTime())));
        }
        return;
    default:
        return;
    }
}

// -------------------------------------------------------------------------------------------------
// origin events of the published stream

MediaOriginType RtmpSession::getOriginType(MediaSource &) const {
    return MediaOriginType::rtmp_push;
}

std::string RtmpSession::getOriginUrl(MediaSource &) const {
    return _media_info.full_url;
}

std::shared_ptr<SockInfo> RtmpSession::getOriginSock(MediaSource &) const {
    // The session itself is returned, which is how stalePublisher() gets from a source back to the
    // RtmpSession behind it.
    return std::const_pointer_cast<Session>(shared_from_this());
}

bool RtmpSession::close(MediaSource &sender) {
    // Set before the shutdown is requested, so that stopPublish() ends the stream instead of
    // keeping it.
    _end_stream = true;
    InfoL << "closing the rtmp publisher of " << sender.getUrl() << " on request";
    safeShutdown(SockException(Err_shutdown, "stream closed on request: " + sender.getUrl()));
    // True means the request was accepted; the stream itself goes away later, when the shutdown
    // reaches teardown().
    return true;
}

EventPoller::Ptr RtmpSession::getOwnerPoller(MediaSource &) {
    return getPoller();
}

} // namespace mediakit

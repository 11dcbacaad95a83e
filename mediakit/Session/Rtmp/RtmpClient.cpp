// RTMP/RTMPS client: play and publish.
#include "mediakit/Session/Rtmp/RtmpClient.h"

#include <cstring>

#include "mediakit/Wire/Bytes.h"
#include "toolkit/Network/SessionWithSSL.h"
#include "toolkit/Poller/EventPollerPool.h"
#include "toolkit/Util/logger.h"
#include "toolkit/Util/util.h"

using namespace toolkit;

namespace mediakit {

namespace {
// Chunk streams of what a client sends: commands, then data, audio and video of its stream.
constexpr uint32_t kChunkCommand = CHUNK_CLIENT_REQUEST_BEFORE;
constexpr uint32_t kChunkStreamCommand = 8;
constexpr uint32_t kChunkData = 4;
// Our outgoing chunk size once connected: fewer headers for large video frames.
constexpr size_t kOutChunkSize = 60000;
// Transaction ids pair a "_result" with its request in onCommand. The start request's id is not
// matched there, since its outcome arrives as "onStatus".
constexpr double kTidConnect = 1;
constexpr double kTidCreateStream = 2;
constexpr double kTidStart = 3;
} // namespace

bool RtmpUrl::parse(const std::string &url, std::string &err) {
    for (char c : url) {
        if ((unsigned char)c < 0x20 || c == 0x7f) {
            err = "rtmp url with control characters";
            return false;
        }
    }
    std::string rest;
    if (start_with(url, "rtmp://")) {
        ssl = false;
        rest = url.substr(7);
    } else if (start_with(url, "rtmps://")) {
        ssl = true;
        rest = url.substr(8);
    } else {
        err = "not an rtmp url: " + url;
        return false;
    }
    auto slash = rest.find('/');
    std::string authority = rest.substr(0, slash);
    std::string path = slash == std::string::npos ? std::string() : rest.substr(slash + 1);
    // Only the part before the first slash is checked, so an '@' in the stream name or its
    // parameters is accepted.
    if (authority.find('@') != std::string::npos) {
        err = "rtmp url with user info";
        return false;
    }
    port = ssl ? 443 : 1935;
    std::string port_text;
    if (!authority.empty() && authority[0] == '[') {
        auto close = authority.find(']');
        if (close == std::string::npos) {
            err = "bad host in rtmp url";
            return false;
        }
        host = authority.substr(1, close - 1);
        if (close + 1 < authority.size()) {
            if (authority[close + 1] != ':') {
                err = "bad host in rtmp url";
                return false;
            }
            port_text = authority.substr(close + 2);
        }
    } else {
        // The last colon starts the port here, so an IPv6 address has to be written in brackets.
        // Without a colon, npos makes substr take the whole authority as the host.
        auto colon = authority.rfind(':');
        host = authority.substr(0, colon);
        if (colon != std::string::npos) {
            port_text = authority.substr(colon + 1);
        }
    }
    if (host.empty()) {
        err = "rtmp url without host";
        return false;
    }
    // The second test catches "host:", whose empty port text would otherwise pass as the default
    // port. back() is valid because a non-empty host implies a non-empty authority.
    if (!port_text.empty() || authority.back() == ':') {
        // The order matters: length and digits are checked before std::stoul, so it can neither
        // throw nor overflow. "65536" and "0" are refused, "00080" is read as 80.
        if (port_text.empty() || port_text.size() > 5 ||
            port_text.find_first_not_of("0123456789") != std::string::npos || std::stoul(port_text) == 0 ||
            std::stoul(port_text) > 65535) {
            err = "bad port in rtmp url";
            return false;
        }
        port = (uint16_t)std::stoul(port_text);
    }
    // app is the first path segment; the stream (with its parameters) is the rest.
    auto query = path.find('?');
    // The app separator is searched only before the '?', so a slash inside the parameters does not
    // count: "live?x=a/b" has no stream and is refused. Offsets found in this prefix are valid in
    // `path` too, so "live/a/b?k=c/d" gives app "live" and stream "a/b?k=c/d".
    std::string plain = path.substr(0, query);
    auto app_end = plain.find('/');
    if (app_end == std::string::npos || app_end == 0 || app_end + 1 >= plain.size()) {
        err = "rtmp url without app or stream: " + url;
        return false;
    }
    app = path.substr(0, app_end);
    stream = path.substr(app_end + 1);
    // The brackets removed above are put back, or the colons of an IPv6 host would run into the
    // port.
    std::string host_text = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    tc_url = std::string(ssl ? "rtmps://" : "rtmp://") + host_text + ":" + std::to_string(port) + "/" + app;
    return true;
}

// The transport is fixed here from the schema. startOnPoller later takes only host and port from
// its parsed URL for the connection, so start() needs a URL of the same schema as the one given
// here.
RtmpClient::Ptr RtmpClient::create(Mode mode, const std::string &url, const EventPoller::Ptr &poller) {
    auto use = poller ? poller : EventPollerPool::Instance().getPoller();
    if (start_with(url, "rtmps://")) {
        auto client = std::make_shared<TcpClientWithSSL<RtmpClient>>(mode, use);
        client->setVerifyPeer(false);
        return client;
    }
    return std::make_shared<RtmpClient>(mode, use);
}

RtmpClient::RtmpClient(Mode mode, const EventPoller::Ptr &poller)
    : TcpClient(poller), _mode(mode), _demuxer(kMaxMessageBytes, 2 * kMaxMessageBytes) {}

// Destruction reports nothing to the callbacks; an owner that wants an outcome has to keep the
// client alive until it arrives.
RtmpClient::~RtmpClient() {
    if (_start_timer) {
        _start_timer->cancel();
    }
}

// Zero or a negative value selects 10 seconds. The start limit is read once, when the start runs
// on the poller, so a later change does not affect a start under way.
void RtmpClient::setTimeouts(float start_sec, float media_sec) {
    _start_sec = start_sec > 0 ? start_sec : 10;
    _media_sec = media_sec > 0 ? media_sec : 10;
}

void RtmpClient::start(const std::string &url) {
    // The queued task holds only a weak reference, so a client dropped before the task runs is not
    // revived and nothing is connected. shared_from_this() needs the object to be owned by a
    // shared_ptr, as create() makes it.
    std::weak_ptr<RtmpClient> weak_self = std::static_pointer_cast<RtmpClient>(shared_from_this());
    getPoller()->async(
        [weak_self, url]() {
            if (auto strong = weak_self.lock()) {
                strong->startOnPoller(url);
            }
        },
        true);
}

void RtmpClient::startOnPoller(const std::string &url) {
    // A client is good for one start: no path leads back to kIdle, so another attempt, even after
    // a failure, needs a new object.
    if (_state != State::kIdle) {
        return;
    }
    std::string err;
    if (!_url.parse(url, err)) {
        fail(SockException(Err_other, err));
        return;
    }
    // Set before startConnect, because onConnect ignores a result in any other state.
    _state = State::kConnecting;
    _handshake = RtmpHandshakeClient(_complex, 1, (uint32_t)getCurrentMillisecond());
    std::weak_ptr<RtmpClient> weak_self = std::static_pointer_cast<RtmpClient>(shared_from_this());
    // One timer covers everything from connecting to the start status; it is not renewed between
    // steps. With the default limit it fires after 10000 ms.
    _start_timer = getPoller()->doDelayTask((uint64_t)(_start_sec * 1000), [weak_self]() {
        if (auto strong = weak_self.lock()) {
            if (strong->_state != State::kStarted) {
                strong->fail(SockException(Err_timeout, std::string("rtmp ") +
                                                            (strong->_mode == Mode::kPlay ? "play" : "publish") +
                                                            " timeout"));
            }
        }
        return (uint64_t)0;
    });
    startConnect(_url.host, _url.port, _start_sec);
}

void RtmpClient::teardown() {
    std::weak_ptr<RtmpClient> weak_self = std::static_pointer_cast<RtmpClient>(shared_from_this());
    getPoller()->async(
        [weak_self]() {
            auto strong = weak_self.lock();
            if (!strong || strong->_state == State::kClosed) {
                return;
            }
            // Clearing both callbacks first is what makes the teardown silent: fail() then finds
            // nothing to call.
            strong->_on_result = nullptr;
            strong->_on_shutdown = nullptr;
            strong->fail(SockException(Err_shutdown, "rtmp client torn down"));
        },
        true);
}

// The single place that enters kClosed. It reports through the result callback if the start has
// had no outcome yet, else through the shutdown callback: a refused connection goes to the first,
// a link lost while playing to the second.
void RtmpClient::fail(const SockException &ex) {
    if (_state == State::kClosed) {
        return;
    }
    // The state changes before anything else, so a nested call, from an error raised by the
    // shutdown or from the callback itself, returns at once and nothing is reported twice.
    _state = State::kClosed;
    if (_start_timer) {
        _start_timer->cancel();
        _start_timer = nullptr;
    }
    // Keep this object for the rest of the call: a callback may drop the last reference.
    auto self = shared_from_this();
    Callback cb;
    if (!_result_reported) {
        _result_reported = true;
        cb = std::move(_on_result);
    } else {
        cb = std::move(_on_shutdown);
    }
    // The other callbacks are released as well, since they may capture objects that hold this
    // client and would keep both alive.
    _on_result = nullptr;
    _on_shutdown = nullptr;
    _on_media = nullptr;
    _on_meta = nullptr;
    if (alive()) {
        shutdown(ex);
    }
    // Called last, when the timer, the members and the socket are already dealt with, so the
    // callback sees a closed client.
    if (cb) {
        cb(ex);
    }
}

void RtmpClient::onConnect(const SockException &ex) {
    // A connect result that arrives after the time limit or a teardown finds another state and is
    // dropped.
    if (_state != State::kConnecting) {
        return;
    }
    if (ex) {
        fail(ex);
        return;
    }
    _state = State::kHandshake;
    send(_handshake.start());
}

void RtmpClient::onError(const SockException &ex) {
    fail(ex);
}

void RtmpClient::onManager() {
    // Only audio and video reset the ticker, so a server that keeps sending pings or metadata but
    // no media still runs into the limit. A publisher has no such limit.
    if (_state == State::kStarted && _mode == Mode::kPlay && _media_ticker.elapsedTime() > _media_sec * 1000) {
        fail(SockException(Err_timeout, "no rtmp media for " + std::to_string((int)_media_sec) + " s"));
    }
}

void RtmpClient::onRecv(const Buffer::Ptr &buf) {
    const char *data = buf->data();
    size_t size = buf->size();
    // Callbacks run while the input is being parsed and may drop the last outside reference; this
    // one keeps the demuxer alive until the function ends.
    auto self = shared_from_this();
    if (_state == State::kHandshake) {
        std::string out;
        auto res = _handshake.input(data, size, out);
        if (!out.empty()) {
            send(std::move(out));
        }
        if (res.failed()) {
            fail(SockException(Err_other, std::string("rtmp handshake failed: ") + (res.error ? res.error : "")));
            return;
        }
        if (res.needMore()) {
            return;
        }
        // The server may send chunk data right behind its handshake. Those bytes are kept and fall
        // through to the demuxer below; returning here would lose them and misalign the stream.
        data += res.used;
        size -= res.used;
        // Connected: our chunk size, then "connect".
        _state = State::kConnect;
        // The announcement itself still uses the default chunk size, and only then does the muxer
        // switch. In the other order the server would cut the chunks at the wrong places. The
        // "connect" command already goes out with the new size.
        send(rtmpChunkEncodeFull(*makeSetChunkSizePacket((uint32_t)kOutChunkSize), DEFAULT_CHUNK_LEN));
        _chunk_out.setChunkSize(kOutChunkSize);
        sendMessage(kChunkCommand, MSG_CMD, 0, 0, makeConnectBody(kTidConnect, _url.app, _url.tc_url));
    }
    if (_state == State::kClosed || _state == State::kConnecting || _state == State::kIdle || size == 0) {
        return;
    }
    // One read can carry many messages, and one of them may close the client; the check discards
    // those that follow.
    auto res = _demuxer.inputAll(data, size, [this](RtmpPacket::Ptr pkt) {
        if (_state != State::kClosed) {
            onMessage(pkt);
        }
    });
    if (res.failed() && _state != State::kClosed) {
        fail(SockException(Err_other, std::string("malformed rtmp stream: ") + (res.error ? res.error : "")));
        return;
    }
    checkAcknowledgement();
}

// Nothing is acknowledged until the server has announced a window. With a window of 2500000, the
// first acknowledgement goes out after the read that brings the total to 2500000 or more, and the
// next is due a full window after that total. The comparison uses 64 bits while the message
// carries the low 32 bits, so the reported number wraps on long connections.
void RtmpClient::checkAcknowledgement() {
    if (_state == State::kClosed || !_peer_window) {
        return;
    }
    uint64_t total = _demuxer.bytesConsumed();
    if (total - _acked_bytes >= _peer_window) {
        _acked_bytes = total;
        sendPacket(makeAckPacket((uint32_t)total));
    }
}

// Commands, metadata and media share the one muxer, which holds the outgoing chunk size. If it
// refuses a message, nothing is sent and the caller is not told.
void RtmpClient::sendMessage(uint32_t chunk_id, uint8_t type_id, uint32_t stamp, uint32_t stream_id,
                             const std::string &body) {
    std::string out;
    if (_chunk_out.append(out, chunk_id, type_id, stamp, stream_id, body.data(), body.size())) {
        send(std::move(out));
    }
}

void RtmpClient::sendPacket(const RtmpPacket::Ptr &pkt) {
    std::string out;
    if (_chunk_out.append(out, *pkt)) {
        send(std::move(out));
    }
}

void RtmpClient::onMessage(const RtmpPacket::Ptr &pkt) {
    switch (pkt->_type_id) {
    case MSG_SET_CHUNK:
    case MSG_ABORT:
    case MSG_ACK:
        break;
    case MSG_WIN_SIZE: {
        uint32_t value = 0;
        // A control message that does not parse is ignored and the old window stays in force,
        // whereas a malformed command ends the connection.
        if (parseControlValue(*pkt, value)) {
            _peer_window = value;
        }
        break;
    }
    case MSG_SET_PEER_BW: {
        uint32_t size = 0;
        uint8_t limit = 0;
        if (parseSetPeerBandwidth(*pkt, size, limit)) {
            // The server's bandwidth is returned as our window size; the limit type is parsed but
            // has no effect.
            sendPacket(makeWindowAckSizePacket(size));
        }
        break;
    }
    case MSG_USER_CONTROL: {
        RtmpUserControl ctl;
        if (parseUserControl(*pkt, ctl) && ctl.event == CONTROL_PING_REQUEST) {
            sendPacket(makePingResponsePacket(ctl.value));
        }
        break;
    }
    case MSG_CMD:
    case MSG_CMD3: {
        RtmpCommand cmd;
        const char *err = nullptr;
        if (!parseCommand(*pkt, cmd, &err)) {
            fail(SockException(Err_other, std::string("malformed rtmp command: ") + (err ? err : "")));
            return;
        }
        onCommand(cmd);
        break;
    }
    case MSG_DATA:
    case MSG_DATA3: {
        // The state is not checked, so metadata that arrives before the start status still reaches
        // the callback.
        if (_mode != Mode::kPlay) {
            break;
        }
        std::vector<AMFValue> values;
        AMFValue meta;
        if (parseDataMessage(*pkt, values) && getMetaData(values, meta) && _on_meta) {
            _on_meta(meta);
        }
        break;
    }
    case MSG_AUDIO:
    case MSG_VIDEO:
        // Media ahead of the start status is dropped, so the media callback does not run before
        // the result has been reported.
        if (_mode == Mode::kPlay && _state == State::kStarted) {
            _media_ticker.resetTime();
            if (_on_media) {
                _on_media(pkt);
            }
        }
        break;
    case MSG_AGGREGATE:
        if (_mode == Mode::kPlay && _state == State::kStarted) {
            onAggregate(*pkt);
        }
        break;
    default:
        break;
    }
}

void RtmpClient::onAggregate(const RtmpPacket &pkt) {
    // A run of FLV tags; sub-message times are relative to the first and placed at the
    // aggregate's own timestamp.
    const auto *p = reinterpret_cast<const uint8_t *>(pkt.data());
    size_t left = pkt.size();
    bool first = true;
    uint32_t first_stamp = 0;
    // Each tag needs its 11-byte header. The state is tested again on every turn because the media
    // callback may have ended the client.
    while (left >= 11 && _state == State::kStarted) {
        const uint8_t type = p[0];
        const uint32_t len = byteorder::load24(p + 1);
        // FLV stores the low 24 bits of the time first and the top 8 bits in the byte after them:
        // low bits 0x000010 with a top byte of 1 give 0x01000010.
        const uint32_t stamp = byteorder::load24(p + 4) | (uint32_t(p[7]) << 24);
        if (11 + size_t(len) > left) {
            fail(SockException(Err_other, "malformed rtmp aggregate message"));
            return;
        }
        if (first) {
            first = false;
            // The base comes from the first tag of whatever type. For an aggregate stamped 5000
            // whose tags carry 100 and 140, the messages come out at 5000 and 5040.
            first_stamp = stamp;
        }
        if ((type == MSG_AUDIO || type == MSG_VIDEO) && _on_media) {
            _media_ticker.resetTime();
            _on_media(RtmpPacket::create(pkt._chunk_id, type, pkt._time_stamp + (stamp - first_stamp), pkt._stream_id,
                                         std::string(reinterpret_cast<const char *>(p + 11), len)));
        }
        // A tag is followed by a 4-byte size field, which the last one may lack. With len 20 and
        // 31 bytes left, the step is 31 instead of 35, so `left` reaches 0 rather than wrapping
        // around.
        const size_t step = std::min(left, 11 + size_t(len) + 4);
        p += step;
        left -= step;
    }
}

// Drives the start sequence: each "_result" must match both the transaction id and the current
// state before the next request is sent. A repeated or unexpected result is therefore ignored and
// cannot send a request twice.
void RtmpClient::onCommand(const RtmpCommand &cmd) {
    // Neither state nor transaction id is looked at, so an "_error" for any request ends the
    // client. The text falls back from description to code to the command name.
    if (cmd.name == "_error") {
        const AMFValue &info = cmd.arg(0);
        std::string text = info["description"].asString();
        if (text.empty()) {
            text = info["code"].asString();
        }
        fail(SockException(Err_other, "rtmp server refused: " + (text.empty() ? std::string("_error") : text)));
        return;
    }
    if (cmd.name == "_result") {
        if (cmd.transaction_id == kTidConnect && _state == State::kConnect) {
            const std::string code = cmd.arg(0)["code"].asString();
            // A reply without a code counts as success; only a different, non-empty code is a
            // refusal.
            if (!code.empty() && code != "NetConnection.Connect.Success") {
                fail(SockException(Err_other, "rtmp connect refused: " + code));
                return;
            }
            _state = State::kCreateStream;
            sendMessage(kChunkCommand, MSG_CMD, 0, 0, makeCreateStreamBody(kTidCreateStream));
            return;
        }
        if (cmd.transaction_id == kTidCreateStream && _state == State::kCreateStream) {
            const AMFValue &id = cmd.arg(0);
            // A reply whose id is not a number is tolerated by using stream 1. The id is kept for
            // the stream commands and for published messages.
            _stream_id = id.isNumber() ? (uint32_t)id.asInteger() : 1;
            _state = State::kWaitStart;
            if (_mode == Mode::kPlay) {
                sendMessage(kChunkStreamCommand, MSG_CMD, 0, _stream_id, makePlayBody(kTidStart, _url.stream, -2));
                sendPacket(makeSetBufferLengthPacket(_stream_id, 3000));
            } else {
                sendMessage(kChunkStreamCommand, MSG_CMD, 0, _stream_id, makePublishBody(kTidStart, _url.stream));
            }
            return;
        }
        return;
    }
    if (cmd.name == "onStatus") {
        onStatus(cmd.arg(0));
        return;
    }
    // "onBWDone", "|RtmpSampleAccess" and the like need no answer.
}

void RtmpClient::onStatus(const AMFValue &info) {
    const std::string code = info["code"].asString();
    const std::string level = info["level"].asString();
    const std::string desc = info["description"].asString();
    // Tested before the state, so an error status ends the client during the start as well as
    // while it is running.
    if (level == "error") {
        fail(SockException(Err_other, "rtmp server refused: " + code + (desc.empty() ? "" : " " + desc)));
        return;
    }
    if (_state == State::kWaitStart) {
        bool ok = _mode == Mode::kPlay ? code == "NetStream.Play.Start" : code == "NetStream.Publish.Start";
        // Other statuses may precede the awaited one, such as "NetStream.Play.Reset" before
        // "NetStream.Play.Start"; they are skipped and the start timer goes on running.
        if (!ok) {
            return;
        }
        _state = State::kStarted;
        // The media gap is counted from the start, not from the creation of the client, or a slow
        // start could trip the limit at once.
        _media_ticker.resetTime();
        if (_start_timer) {
            _start_timer->cancel();
            _start_timer = nullptr;
        }
        // Marked before the callback runs, so a failure during or after it is reported as a
        // shutdown and not as a second result.
        _result_reported = true;
        auto cb = std::move(_on_result);
        _on_result = nullptr;
        if (cb) {
            cb(SockException());
        }
        return;
    }
    if (_state == State::kStarted && _mode == Mode::kPlay &&
        (code == "NetStream.Play.Stop" || code == "NetStream.Play.UnpublishNotify" ||
         code == "NetStream.Play.Complete")) {
        fail(SockException(Err_eof, "rtmp stream ended: " + code));
    }
}

bool RtmpClient::publishMetaData(const AMFValue &meta) {
    if (_state != State::kStarted || _mode != Mode::kPublish) {
        return false;
    }
    // "@setDataFrame", "onMetaData", object: what servers keep as the stream's metadata.
    AMFEncoder enc;
    enc << AMFValue("@setDataFrame") << AMFValue("onMetaData") << meta;
    // Metadata is sent at timestamp 0 and is not held back by the send queue limit that applies to
    // media.
    sendMessage(kChunkData, MSG_DATA, 0, _stream_id, enc.data());
    return true;
}

// Dropping has two thresholds. With a queue of 5 MiB dropping begins; at 3 MiB even a key frame is
// still refused; at 1.5 MiB the next key frame is sent and normal flow resumes. The gap keeps a
// link near the limit from switching on and off with each frame.
bool RtmpClient::publishMedia(const RtmpPacket::ConstPtr &pkt) {
    if (_state != State::kStarted || _mode != Mode::kPublish || !pkt || (!pkt->isAudio() && !pkt->isVideo())) {
        return false;
    }
    auto sock = getSock();
    if (sock && sock->getSendBufferBytes() > kMaxSendQueueBytes) {
        _wait_key = true;
    }
    if (_wait_key) {
        // A slow link: skip to the next key frame rather than queue without bound.
        if (!pkt->isVideoKeyFrame()) {
            return false;
        }
        if (sock && sock->getSendBufferBytes() > kMaxSendQueueBytes / 2) {
            return false;
        }
        _wait_key = false;
    }
    sendMessage(pkt->isAudio() ? CHUNK_AUDIO : CHUNK_VIDEO, pkt->_type_id, pkt->_time_stamp, _stream_id, pkt->_body);
    return true;
}

} // namespace mediakit

#pragma once
// RTMP and RTMPS client: plays a remote stream or publishes to a remote server, with the same
// handshake, chunk stream and AMF code as the server.
//
// States: connecting -> handshake (digest form by default, plain form on request) -> "connect"
// -> "createStream" -> "play" or "publish" -> started -> closed. The outcome of the start is
// reported once (setOnResult); after a successful start the end of the connection is reported
// once (setOnShutdown). Every failure goes through one close path with a SockException saying
// why: a refused or unreachable host, the start time limit, a refusal by the server, a
// malformed stream, no media for the media time limit (player), the server ending the stream.
//
// Threads: every callback runs on the client's poller; start() and teardown() may be called
// from any thread, publishMedia()/publishMetaData() on the poller only.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "mediakit/Wire/Rtmp/RtmpChunk.h"
#include "mediakit/Wire/Rtmp/RtmpHandshake.h"
#include "mediakit/Wire/Rtmp/RtmpPacket.h"
#include "mediakit/Wire/Rtmp/RtmpProtocol.h"
#include "mediakit/Wire/Rtmp/amf.h"
#include "toolkit/Network/TcpClient.h"
#include "toolkit/Util/TimeTicker.h"

namespace mediakit {

// Parts of an RTMP URL: rtmp[s]://host[:port]/app/stream[?params].
struct RtmpUrl {
    bool ssl = false;
    std::string host;
    uint16_t port = 0;
    std::string app;
    // The stream name with its "?params", as the play or publish command carries it.
    std::string stream;
    // rtmp[s]://host:port/app
    std::string tc_url;

    // False with `err` set for another schema, an empty host, a bad port, no app or no stream, or
    // control characters.
    bool parse(const std::string &url, std::string &err);
};

class RtmpClient : public toolkit::TcpClient {
public:
    using Ptr = std::shared_ptr<RtmpClient>;
    using Callback = std::function<void(const toolkit::SockException &ex)>;
    enum class Mode { kPlay, kPublish };

    // Bound of one message from the server, as for the server's own sessions.
    static constexpr size_t kMaxMessageBytes = 8 * 1024 * 1024;
    // A publisher whose send queue holds more than this drops media until the next key frame.
    static constexpr size_t kMaxSendQueueBytes = 4 * 1024 * 1024;

    // The client for `url`: RTMPS (certificate not verified, as for servers with self-signed
    // certificates) when the schema is "rtmps". poller null: one of the pool's.
    static Ptr create(Mode mode, const std::string &url, const toolkit::EventPoller::Ptr &poller = nullptr);

    RtmpClient(Mode mode, const toolkit::EventPoller::Ptr &poller);
    ~RtmpClient() override;

    // Limits: the whole start (connect to "started"), and for a player the longest gap in media.
    void setTimeouts(float start_sec, float media_sec);
    // Digest (true, the default) or plain handshake.
    void setHandshakeComplex(bool complex) { _complex = complex; }
    void setOnResult(Callback cb) { _on_result = std::move(cb); }
    void setOnShutdown(Callback cb) { _on_shutdown = std::move(cb); }
    // Player: the stream's metadata and its audio/video messages (FLV tag bodies).
    void setOnMetaData(std::function<void(const AMFValue &meta)> cb) { _on_meta = std::move(cb); }
    void setOnMedia(std::function<void(const RtmpPacket::Ptr &pkt)> cb) { _on_media = std::move(cb); }

    // Connects and starts playing or publishing `url`. A bad URL is reported through the result.
    void start(const std::string &url);
    // Ends the connection without any further callback. Any thread.
    void teardown();

    // Publisher, once started: metadata and audio/video messages (their stream and chunk ids are
    // set here). False when not started or when the message was dropped.
    bool publishMetaData(const AMFValue &meta);
    bool publishMedia(const RtmpPacket::ConstPtr &pkt);

    bool started() const { return _state == State::kStarted; }
    const RtmpUrl &url() const { return _url; }
    uint64_t bytesReceived() const { return _demuxer.bytesConsumed(); }

    // toolkit::TcpClient
    void onConnect(const toolkit::SockException &ex) override;
    void onRecv(const toolkit::Buffer::Ptr &buf) override;
    void onError(const toolkit::SockException &ex) override;
    void onManager() override;

private:
    enum class State { kIdle, kConnecting, kHandshake, kConnect, kCreateStream, kWaitStart, kStarted, kClosed };

    void startOnPoller(const std::string &url);
    void fail(const toolkit::SockException &ex);
    void onMessage(const RtmpPacket::Ptr &pkt);
    void onCommand(const RtmpCommand &cmd);
    void onStatus(const AMFValue &info);
    void onAggregate(const RtmpPacket &pkt);
    void sendMessage(uint32_t chunk_id, uint8_t type_id, uint32_t stamp, uint32_t stream_id, const std::string &body);
    void sendPacket(const RtmpPacket::Ptr &pkt);
    void checkAcknowledgement();

    const Mode _mode;
    State _state = State::kIdle;
    bool _complex = true;
    bool _result_reported = false;
    float _start_sec = 10;
    float _media_sec = 10;
    RtmpUrl _url;
    RtmpHandshakeClient _handshake;
    RtmpChunkDemuxer _demuxer;
    RtmpChunkMuxer _chunk_out;
    uint32_t _stream_id = 0;
    uint32_t _peer_window = 0;
    uint64_t _acked_bytes = 0;
    bool _wait_key = false;
    toolkit::Ticker _media_ticker;
    toolkit::DelayTask::Ptr _start_timer;
    Callback _on_result;
    Callback _on_shutdown;
    std::function<void(const AMFValue &)> _on_meta;
    std::function<void(const RtmpPacket::Ptr &)> _on_media;
};

} // namespace mediakit

#pragma once
// RTMP server session: one client connection that publishes or plays streams.
//
// States: handshake (plain or digest form) -> waiting for "connect" -> connected -> publishing
// (after the kBroadcastMediaPublish answer) or playing (after the kBroadcastMediaPlayed answer and,
// for a stream that does not exist yet, a bounded wait for it) -> closed. Every failure ends the
// connection through the socket's close path with a SockException saying why; onError() then
// tears the session down once and raises kBroadcastFlowReport.
//
// Publishing: the publisher's messages go to the stream's MultiMediaSourceMuxer as they are; the
// session is the muxer's delegate (closing the stream closes the connection, the origin is this
// connection). Playing: the player reads the "rtmp" source's ring and queues each packet's shared
// chunk buffer; one that cannot keep up is skipped to the next key frame or dropped
// (General::kMaxSendQueueBytes, General::kSlowReaderPolicy).
//
// RTMPS is toolkit::SessionWithSSL<RtmpSession>.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "mediakit/Source/MediaSource.h"
#include "mediakit/Forms/Rtmp/RtmpPassthrough.h"
#include "mediakit/Muxer/MultiMediaSourceMuxer.h"
#include "mediakit/Wire/Rtmp/RtmpChunk.h"
#include "mediakit/Wire/Rtmp/RtmpHandshake.h"
#include "mediakit/Forms/Rtmp/RtmpMediaSource.h"
#include "mediakit/Wire/Rtmp/RtmpProtocol.h"
#include "toolkit/Network/Session.h"
#include "toolkit/Util/LogThrottle.h"
#include "toolkit/Util/TimeTicker.h"

namespace mediakit {

class RtmpSession : public toolkit::Session, public MediaSourceEvent {
public:
    using Ptr = std::shared_ptr<RtmpSession>;

    // Bounds of one incoming message and of all messages being joined at once: far above any
    // real frame, low enough that a hostile peer cannot make a small device allocate much.
    static constexpr size_t kMaxMessageBytes = 8 * 1024 * 1024;
    static constexpr size_t kMaxPendingBytes = 16 * 1024 * 1024;
    // Window acknowledgement size and peer bandwidth announced to clients.
    static constexpr uint32_t kWindowAckSize = 5000000;
    // Empty or unknown messages in a row after which a peer is taken for garbage and closed.
    static constexpr size_t kMaxJunkMessages = 256;

    explicit RtmpSession(const toolkit::Socket::Ptr &sock);
    ~RtmpSession() override;

    void onRecv(const toolkit::Buffer::Ptr &buf) override;
    void onError(const toolkit::SockException &err) override;
    void onManager() override;

    // Publisher: events of the published stream that concern its origin.
    MediaOriginType getOriginType(MediaSource &sender) const override;
    std::string getOriginUrl(MediaSource &sender) const override;
    std::shared_ptr<toolkit::SockInfo> getOriginSock(MediaSource &sender) const override;
    bool close(MediaSource &sender) override;
    // Milliseconds since this publisher last sent media (0 before any). Any thread.
    uint64_t mediaIdleMs() const;
    toolkit::EventPoller::Ptr getOwnerPoller(MediaSource &sender) override;

    const MediaInfo &getMediaInfo() const { return _media_info; }

private:
    enum class State {
        kHandshake,
        kWaitConnect,
        kConnected,
        kPublishAuth, // waiting for the kBroadcastMediaPublish answer
        kPublishing,
        kPlayAuth, // waiting for the kBroadcastMediaPlayed answer
        kPlayWait, // waiting for the stream to exist
        kPlaying,
        kClosed,
    };

    void fatal(toolkit::ErrCode code, const std::string &why);
    // fatal() for an overrun deadline; the reason is logged once per peer and minute.
    void closeForDeadline(const std::string &what);
    void teardown();
    void inputChunks(const char *data, size_t size);
    void onMessage(const RtmpPacket::Ptr &pkt);
    void onCommand(const RtmpCommand &cmd, uint32_t stream_id);
    void onDataMessage(const RtmpPacket &pkt);
    void onAggregate(const RtmpPacket &pkt);
    void onMediaMessage(const RtmpPacket::Ptr &pkt);

    void onConnect(const RtmpCommand &cmd);
    void onPublish(const RtmpCommand &cmd, uint32_t stream_id);
    void onPublishAnswer(const std::string &err, const ProtocolOption &option);
    void stopPublish();
    void onPlay(const RtmpCommand &cmd, uint32_t stream_id);
    void onPlayAnswer(const std::string &err);
    void onPlaySource(const MediaSource::Ptr &src);
    void startPlay(const RtmpMediaSource::Ptr &src, bool reset_status);
    void stopPlay();
    void onPause(const RtmpCommand &cmd);
    void onRingDetached();

    // Builds _media_info from the connect and the publish/play stream name; false on a bad name.
    bool makeMediaInfo(const std::string &stream_name, std::string &err);
    void sendPacket(const RtmpPacket::Ptr &pkt);
    void sendResult(double transaction_id, const AMFValue &properties, const AMFValue &info);
    void sendStatus(const std::string &level, const std::string &code, const std::string &description);
    void setOutChunkSize(size_t size);
    void sendMedia(const RtmpMediaPacket::Ptr &pkt);
    void checkAcknowledgement();
    std::shared_ptr<RtmpSession> self();

    State _state = State::kHandshake;
    RtmpHandshakeServer _handshake;
    RtmpChunkDemuxer _demuxer;
    // Per-connection messages (control, commands, statuses) in the compact form.
    RtmpChunkMuxer _chunk_out;
    size_t _out_chunk_size = DEFAULT_CHUNK_LEN;

    // connect
    std::string _app;
    std::string _app_params;
    std::string _tc_url;
    double _object_encoding = 0;
    MediaInfo _media_info;
    uint32_t _stream_id = 1;

    // acknowledgements of what we receive
    uint32_t _peer_window = 0;
    uint64_t _recv_bytes = 0;
    uint64_t _acked_bytes = 0;

    // publisher
    MultiMediaSourceMuxer::Ptr _muxer;
    // The publisher's messages into _muxer.
    std::shared_ptr<RtmpPassthrough> _input;
    // Where _muxer and _input live: this session's poller, or that of the publisher whose stream
    // this one continues.
    toolkit::EventPoller::Ptr _muxer_poller;
    // Closed on request: the stream ends with the publisher instead of waiting for a new one.
    std::atomic<bool> _end_stream{false};
    // When the publisher last sent media (steady ms), read by a new publisher of the same name
    // that may replace a stale one.
    std::atomic<uint64_t> _last_media_ms{0};
    int _replace_tries = 0;
    // The stream claimed for this publisher (MediaSource::claimStream).
    MediaTuple _claim;
    bool _claimed = false;
    AMFValue _pending_meta;

    // player
    std::weak_ptr<RtmpMediaSource> _play_src;
    std::shared_ptr<RtmpMediaSource::RingType::Reader> _reader;
    RtmpConfigSet::Ptr _sent_config;
    bool _paused = false;
    size_t _max_send_queue = 0;

    bool _was_player = false;
    bool _was_publisher = false;
    bool _torn_down = false;
    toolkit::Ticker _life_ticker;
    // Since the current stage began (handshake done, connect, publish or play asked).
    toolkit::Ticker _stage_ticker;
    // Empty or unknown messages in a row, and the lines about ignored messages.
    size_t _junk_run = 0;
    bool _quiet_close = false;
    toolkit::LogRepeatLimiter _ignored_log;
    // Last bytes from the peer, last media from a publisher, last ping we sent.
    toolkit::Ticker _recv_ticker;
    toolkit::Ticker _media_ticker;
    toolkit::Ticker _ping_ticker;
};

} // namespace mediakit

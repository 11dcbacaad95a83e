#pragma once
// RTSP server session: one client connection that plays the "rtsp" form of a stream.
//
// Requests are answered in order, one at a time (a request that waits for a hook or for the stream
// holds back the ones after it). DESCRIBE asks the realm of the stream (kBroadcastOnGetRtspRealm;
// nobody listening: no authentication); a realm asks the client for Digest credentials (Basic too
// when "rtsp.authBasic" is on), checked with the password kBroadcastOnRtspAuth answers. Then the
// play check (kBroadcastMediaPlayed) and a bounded wait for the stream, and the SDP.
//
// SETUP takes RTP over the RTSP connection (interleaved, RFC 2326 section 10.12) or over UDP to the
// connection's peer address from server ports of "rtsp.rtpPortRange". PLAY attaches the session to the
// source's ring: every reader sends the blocks the stream built once; a TCP reader whose socket
// holds more than General::kMaxSendQueueBytes is skipped to the next key frame or dropped
// (General::kSlowReaderPolicy). PAUSE detaches it, TEARDOWN ends the session. A UDP player that sends
// neither a request nor an RTCP packet for "rtsp.keepAliveSecond" is timed out.
//
// A peer's requests cost a bounded number of log lines (a burst per window, the rest counted), and
// a run of kMaxFailedRequests requests answered with an error ends the connection. A time limit
// that ends a connection is logged once per peer address and minute.
//
// Every failure ends the connection through the socket's close path with a SockException saying
// why; onError() then tears the session down once and raises kBroadcastFlowReport.
//
// RTSPS is toolkit::SessionWithSSL<RtspSession>.
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "mediakit/Source/MediaSource.h"
#include "mediakit/Session/Rtsp/RtpUdpPorts.h"
#include "mediakit/Forms/Rtsp/RtspMediaSource.h"
#include "mediakit/Wire/Rtsp/RtspParser.h"
#include "toolkit/Network/Session.h"
#include "toolkit/Util/LogThrottle.h"
#include "toolkit/Util/TimeTicker.h"

namespace mediakit {

class RtspSession : public toolkit::Session {
public:
    using Ptr = std::shared_ptr<RtspSession>;

    // Requests that may wait behind one being answered.
    static constexpr size_t kMaxQueuedRequests = 32;
    // Longest wait for the realm, password and play answers and the stream together.
    static constexpr uint64_t kMaxAnswerWaitMs = 60000;
    // Longest wait of a PLAY answer for the first packets to name in its RTP-Info.
    static constexpr uint64_t kPlayAnswerWaitMs = 1500;
    // Requests answered with an error in a row after which a peer is taken for garbage and closed.
    static constexpr size_t kMaxFailedRequests = 256;

    explicit RtspSession(const toolkit::Socket::Ptr &sock);
    ~RtspSession() override;

    void onRecv(const toolkit::Buffer::Ptr &buf) override;
    void onError(const toolkit::SockException &err) override;
    void onManager() override;

    const MediaInfo &getMediaInfo() const { return _media_info; }

private:
    enum class State { kInit, kDescribed, kPlaying, kPaused, kClosed };

    struct TrackSetup {
        bool set = false;
        int rtp_channel = -1;
        int rtcp_channel = -1;
        RtpUdpPair::Ptr udp;
    };

    void fatal(toolkit::ErrCode code, const std::string &why);
    // A time limit passed: closed with `what`, logged once per peer address and minute.
    void closeForDeadline(const std::string &what);
    void teardown();
    void processQueue();
    void onRequest(const RtspMessage &req);
    void onInterleaved(uint8_t channel, const std::string &payload);
    void finishRequest();

    void reply(int status, const std::string &reason, std::vector<std::pair<std::string, std::string>> headers = {},
               const std::string &body = "");
    void replyError(int status, const std::string &reason);

    void handleOptions();
    void handleDescribe();
    void onRealm(const std::string &realm);
    void checkCredentials();
    void onPassword(bool encrypted, const std::string &password);
    void askPlay();
    void onPlayAnswer(const std::string &err);
    void onSource(const MediaSource::Ptr &src);
    void handleSetup();
    void handlePlay();
    void handlePause();
    void handleTeardown();
    void handleKeepAlive();

    bool checkSession();
    bool parseUrl(const std::string &url, std::string &err);
    int trackOfUrl(const std::string &url) const;
    void startReading();
    void answerPlay();
    void sendBlock(const RtpBlock &block);
    void onRingDetached();
    std::shared_ptr<RtspSession> self();

    State _state = State::kInit;
    RtspSplitter _splitter;
    std::deque<RtspItem> _queue;
    // A request is being answered asynchronously.
    bool _busy = false;
    RtspMessage _req;
    long long _cseq = 0;

    MediaInfo _media_info;
    std::string _content_base;
    std::string _session_id;
    std::string _nonce;
    std::string _realm;
    bool _authed = false;
    bool _sent_challenge = false;

    std::weak_ptr<RtspMediaSource> _src;
    std::vector<RtspMediaSource::TrackInfo> _tracks;
    std::vector<TrackSetup> _setup;
    bool _tcp = false;
    bool _udp = false;
    // The interleaved channels of every set-up track are the blocks' own (2n, 2n+1), and every track
    // of the stream is set up: blocks go out as they are.
    bool _plain_blocks = false;
    std::shared_ptr<RtspMediaSource::RingType::Reader> _reader;
    // PLAY is answered with the first delivery; what it brought waits behind the answer.
    bool _play_answer_pending = false;
    std::vector<RtpBlock::Ptr> _held;
    size_t _max_send_queue = 0;

    bool _was_player = false;
    bool _torn_down = false;
    uint64_t _udp_bytes = 0;
    toolkit::Ticker _life_ticker;
    toolkit::Ticker _alive_ticker;
    toolkit::Ticker _busy_ticker;
    // Requests answered with an error in a row, and the lines a request may cost.
    size_t _failed_run = 0;
    toolkit::LogRepeatLimiter _request_log;
    bool _quiet_close = false;
};

} // namespace mediakit

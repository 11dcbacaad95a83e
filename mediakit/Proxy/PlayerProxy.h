#pragma once
// Pulls a remote stream and republishes it locally under vhost/app/stream through a
// MultiMediaSourceMuxer, so that every enabled form (RTMP, HTTP-FLV, HLS, ...) plays it.
//
// Sources by URL: "rtmp://" and "rtmps://" through our RTMP client; other URLs through the pull
// sources registered with registerPullSourceFactory() (HTTP-FLV, and what libavformat reads).
//
// The first play reports its outcome once (setPlayCallbackOnce); a failure there ends the proxy.
// Once playing, a lost source is pulled again after a growing delay (reconnect_delay_min seconds,
// then reconnect_delay_step more per attempt, at most reconnect_delay_max), up to retry_count
// times in a row (-1: without limit); then setOnClose reports the end. The local stream stays
// registered while the proxy retries, and timestamps continue across a re-pull, so its players
// keep reading.
//
// Options (operator[]): Client::kTimeoutMS (start and media time limit, ms, "%f" text allowed),
// Client::kMediaTimeoutMS, Client::kRtpType (RTSP: 0 TCP, 1 UDP, 2 multicast).
//
// Threads: everything runs on the proxy's poller; the getters may be called from any thread.
// Destroying the proxy stops it (its source and local stream are released on its poller).
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "mediakit/Core/config.h"
#include "mediakit/Muxer/MultiMediaSourceMuxer.h"
#include "mediakit/Proxy/ProxyRetry.h"
#include "mediakit/Source/MediaSource.h"
#include "toolkit/Network/SockException.h"
#include "toolkit/Poller/EventPoller.h"
#include "toolkit/Util/ObjectStatistic.h"
#include "toolkit/Util/TimeTicker.h"

namespace mediakit {

class AMFValue;
class RtmpPacket;
class RtmpPassthrough;

// What a pull source hands to the proxy, on the proxy's poller.
class PullSourceSink {
public:
    virtual ~PullSourceSink() = default;
    // RTMP-shaped input (RTMP and HTTP-FLV sources).
    virtual void onPullMetaData(const AMFValue &meta) = 0;
    virtual void onPullRtmp(const std::shared_ptr<RtmpPacket> &pkt) = 0;
    // Track and frame input (libavformat sources); tracks come before their frames.
    virtual void onPullTrack(const Track::Ptr &track) = 0;
    virtual void onPullTracksCompleted() = 0;
    virtual void onPullFrame(const Frame::Ptr &frame) = 0;
};

// One connection to a remote stream.
class PullSource {
public:
    using Ptr = std::shared_ptr<PullSource>;
    using Callback = std::function<void(const toolkit::SockException &ex)>;
    virtual ~PullSource() = default;
    // Starts; on_result once (no error: media flows), on_shutdown once after a good start. All
    // calls into `sink` and the callbacks run on `poller`.
    virtual void start(const std::string &url, const std::map<std::string, std::string> &options,
                       const std::weak_ptr<PullSourceSink> &sink, Callback on_result, Callback on_shutdown) = 0;
    // Stops without further callbacks. Any thread.
    virtual void teardown() = 0;
};

// A factory for the URLs it accepts (null: not its URL).
using PullSourceFactory =
    std::function<PullSource::Ptr(const std::string &url, const toolkit::EventPoller::Ptr &poller)>;
void registerPullSourceFactory(const std::string &name, PullSourceFactory factory);

// HTTP(S) URLs whose path ends in ".flv": our HTTP client and FLV demuxer.
bool isFlvPullUrl(const std::string &url);
PullSource::Ptr makeFlvPullSource(const std::string &url, const toolkit::EventPoller::Ptr &poller);
// URLs read through libavformat: RTSP, HLS, HTTP-TS and other HTTP streams, local files.
bool isAvPullUrl(const std::string &url);
PullSource::Ptr makeAvPullSource(const std::string &url, const toolkit::EventPoller::Ptr &poller);

class PlayerProxy : public MediaSourceEvent, public PullSourceSink, public std::enable_shared_from_this<PlayerProxy> {
public:
    using Ptr = std::shared_ptr<PlayerProxy>;
    using Callback = std::function<void(const toolkit::SockException &ex)>;

    // Status values: playing, starting; any other value is the code (toolkit::ErrCode) of the last
    // failure while the proxy retries.
    static constexpr int kStatusPlaying = 0;
    static constexpr int kStatusStarting = -1;

    PlayerProxy(const std::string &vhost, const std::string &app, const std::string &stream,
                const ProtocolOption &option, int retry_count = -1, const toolkit::EventPoller::Ptr &poller = nullptr,
                int reconnect_delay_min = 2, int reconnect_delay_max = 60, int reconnect_delay_step = 3);
    ~PlayerProxy() override;

    // Player options; set them before play().
    std::string &operator[](const std::string &key) { return _options[key]; }

    void setPlayCallbackOnce(Callback cb) { _on_play = std::move(cb); }
    void setOnClose(Callback cb) { _on_close = std::move(cb); }

    // Starts pulling `url`. Any thread.
    void play(const std::string &url);

    int getStatus() const { return _status.load(); }
    // Seconds the current source has been playing; 0 while not playing.
    uint64_t getLiveSecs() const;
    // Re-pulls started since the first play.
    int getRePullCount() const { return _retry.attempts(); }
    const std::string &getUrl() const { return _url; }
    const MediaTuple &getMediaTuple() const { return _tuple; }
    const toolkit::EventPoller::Ptr &getPoller() const { return _poller; }

    // MediaSourceEvent (the local stream's origin)
    MediaOriginType getOriginType(MediaSource &sender) const override;
    std::string getOriginUrl(MediaSource &sender) const override;
    bool close(MediaSource &sender) override;
    toolkit::EventPoller::Ptr getOwnerPoller(MediaSource &sender) override;

    // PullSourceSink
    void onPullMetaData(const AMFValue &meta) override;
    void onPullRtmp(const std::shared_ptr<RtmpPacket> &pkt) override;
    void onPullTrack(const Track::Ptr &track) override;
    void onPullTracksCompleted() override;
    void onPullFrame(const Frame::Ptr &frame) override;

private:
    void startSource();
    void onSourceResult(const toolkit::SockException &ex);
    void onSourceShutdown(const toolkit::SockException &ex);
    void scheduleRetry(const toolkit::SockException &ex);
    void closeProxy(const toolkit::SockException &ex);
    void ensureMuxer();
    uint32_t rebase(uint32_t stamp);
    void inputRtmp(const std::shared_ptr<RtmpPacket> &pkt);
    RtmpPassthrough &rtmpInput();

    MediaTuple _tuple;
    ProtocolOption _option;
    toolkit::EventPoller::Ptr _poller;
    std::map<std::string, std::string> _options;
    std::string _url;
    Callback _on_play;
    Callback _on_close;

    // Poller only.
    bool _closed = false;
    bool _ever_played = false;
    ProxyRetry _retry;
    PullSource::Ptr _source;
    MultiMediaSourceMuxer::Ptr _muxer;
    // The input of RTMP-shaped sources (RTMP, HTTP-FLV); released before the muxer.
    std::unique_ptr<RtmpPassthrough> _rtmp_input;
    // Timestamp rebasing: a new source continues where the last one ended.
    bool _session_stamp_set = false;
    int64_t _stamp_offset = 0;
    uint32_t _session_last_in = 0;
    uint32_t _last_out_stamp = 0;
    bool _tracks_added = false;
    std::vector<std::shared_ptr<RtmpPacket>> _pending_config;
    // The first messages of the stream, until its tracks are known.
    bool _tracks_ready = false;
    bool _meta_known = false;
    bool _expect_video = false;
    bool _expect_audio = false;
    bool _seen_video = false;
    bool _seen_audio = false;
    std::vector<std::shared_ptr<RtmpPacket>> _queued;

    std::atomic<int> _status{kStatusStarting};
    std::atomic<uint64_t> _live_since_ms{0};
    toolkit::ObjectStatistic<PlayerProxy> _statistic;
};

} // namespace mediakit

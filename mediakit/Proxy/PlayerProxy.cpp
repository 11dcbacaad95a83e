// Pull proxy: a remote stream republished locally.
#include "mediakit/Proxy/PlayerProxy.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "mediakit/Forms/Rtmp/RtmpMuxer.h"
#include "mediakit/Forms/Rtmp/RtmpPassthrough.h"
#include "mediakit/Session/Rtmp/RtmpClient.h"
#include "mediakit/Wire/Rtmp/RtmpPacket.h"
#include "mediakit/Wire/Rtmp/amf.h"
#include "toolkit/Poller/EventPollerPool.h"
#include "toolkit/Util/logger.h"
#include "toolkit/Util/util.h"

// Pulls a remote stream and republishes it through one MultiMediaSourceMuxer that outlives the
// individual connections. makePullSource chooses a source for the URL, and that source reports
// back to the proxy through weak pointers. RTMP packets travel through onPullRtmp and inputRtmp
// into the passthrough, while other sources hand tracks and frames straight to the muxer. Both
// paths take their times from rebase, so the output clock continues when a source is replaced. A
// failed first play ends the proxy, whereas later losses go to scheduleRetry until it gives up and
// closes. Once _closed is set, the source callbacks do nothing.
StatisticImp(mediakit::PlayerProxy);

using namespace toolkit;

namespace mediakit {

namespace {

// RTMP and RTMPS sources through our client.
class RtmpPullSource : public PullSource, public std::enable_shared_from_this<RtmpPullSource> {
public:
    explicit RtmpPullSource(const EventPoller::Ptr &poller) : _poller(poller) {}
    // teardown clears _client, so running it again here after an explicit teardown does nothing.
    ~RtmpPullSource() override { teardown(); }

    void start(const std::string &url, const std::map<std::string, std::string> &options,
               const std::weak_ptr<PullSourceSink> &sink, Callback on_result, Callback on_shutdown) override {
        _client = RtmpClient::create(RtmpClient::Mode::kPlay, url, _poller);
        float start_sec = proxyOptionSeconds(options, Client::kTimeoutMS, 10);
        _client->setTimeouts(start_sec, proxyOptionSeconds(options, Client::kMediaTimeoutMS, start_sec));
        // The callbacks hold the sink weakly because the proxy owns this source, the source owns
        // the client and the client owns the callbacks. A strong pointer would close that circle
        // and keep all of them alive.
        _client->setOnMetaData([sink](const AMFValue &meta) {
            if (auto s = sink.lock()) {
                s->onPullMetaData(meta);
            }
        });
        _client->setOnMedia([sink](const RtmpPacket::Ptr &pkt) {
            if (auto s = sink.lock()) {
                s->onPullRtmp(pkt);
            }
        });
        // Both handlers are in place before the client starts, so an early result or shutdown is
        // not lost.
        _client->setOnResult(std::move(on_result));
        _client->setOnShutdown(std::move(on_shutdown));
        _client->start(url);
    }

    void teardown() override {
        if (_client) {
            _client->teardown();
            _client = nullptr;
        }
    }

private:
    EventPoller::Ptr _poller;
    RtmpClient::Ptr _client;
};

// The mutex and the list are function-local statics, built on first use, so a factory can be
// registered from another file's static initialiser whatever the initialisation order.
std::mutex &pullFactoryMutex() {
    static std::mutex mtx;
    return mtx;
}
std::vector<std::pair<std::string, PullSourceFactory>> &pullFactories() {
    static std::vector<std::pair<std::string, PullSourceFactory>> list;
    return list;
}

// Sources are tried in a fixed order: the built-in RTMP client, FLV, the registered factories in
// list order, and the av source last. A registered factory therefore cannot replace RTMP handling,
// but it does come before the av source.
PullSource::Ptr makePullSource(const std::string &url, const EventPoller::Ptr &poller) {
    std::string lower = strToLower(url.substr(0, url.find("://") == std::string::npos ? 0 : url.find("://") + 3));
    if (lower == "rtmp://" || lower == "rtmps://") {
        return std::make_shared<RtmpPullSource>(poller);
    }
    if (auto flv = makeFlvPullSource(url, poller)) {
        return flv;
    }
    std::vector<std::pair<std::string, PullSourceFactory>> list;
    {
        // The list is copied under the lock and the factories run outside it, so a factory may
        // itself register another without deadlocking on this mutex.
        std::lock_guard<std::mutex> lck(pullFactoryMutex());
        list = pullFactories();
    }
    for (auto &f : list) {
        if (auto src = f.second(url, poller)) {
            return src;
        }
    }
    return makeAvPullSource(url, poller);
}

// A frame shifted in time, sharing the bytes of the original.
class ShiftedFrame : public Frame {
public:
    // Holding the original frame keeps the bytes behind data() alive for as long as the wrapper
    // exists.
    ShiftedFrame(Frame::Ptr frame, int64_t offset) : _frame(std::move(frame)), _offset(offset) {}
    CodecId getCodecId() const override { return _frame->getCodecId(); }
    const char *data() const override { return _frame->data(); }
    size_t size() const override { return _frame->size(); }
    uint64_t dts() const override { return shift(_frame->dts()); }
    uint64_t pts() const override { return shift(_frame->pts()); }
    size_t prefixSize() const override { return _frame->prefixSize(); }
    bool keyFrame() const override { return _frame->keyFrame(); }
    bool configFrame() const override { return _frame->configFrame(); }
    bool dropAble() const override { return _frame->dropAble(); }
    bool cacheAble() const override { return _frame->cacheAble(); }

private:
    // The sum is taken signed and cut off at 0: time 30 with offset -50 gives 0, where a plain
    // unsigned result would wrap to a huge stamp.
    uint64_t shift(uint64_t t) const {
        int64_t v = (int64_t)t + _offset;
        return v < 0 ? 0 : (uint64_t)v;
    }
    Frame::Ptr _frame;
    int64_t _offset;
};

// Step placed between the last timestamp of one source and the first of the next.
constexpr int64_t kRepullStepMS = 40;
// Steps of a source's clock larger than these are jumps.
constexpr int64_t kMaxBackwardStepMS = 1000;
// Both limits are exclusive: steps of exactly -1000 or 10000 still count as normal progress.
constexpr int64_t kMaxForwardStepMS = 10000;
// How long the first messages of a stream may wait for every kind of track to show up.
constexpr uint32_t kTrackWaitMS = 1000;
// This wait is measured on packet stamps, not wall time. The message limit below ends the wait for
// a stream whose stamps hardly advance.
constexpr uint32_t kMaxTrackWaitMS = 3000;
constexpr size_t kMaxQueuedMessages = 1024;

} // namespace

// Registering a known name replaces the factory in place and keeps its position in the trial
// order; a new name goes to the end.
void registerPullSourceFactory(const std::string &name, PullSourceFactory factory) {
    std::lock_guard<std::mutex> lck(pullFactoryMutex());
    for (auto &f : pullFactories()) {
        if (f.first == name) {
            f.second = std::move(factory);
            return;
        }
    }
    pullFactories().emplace_back(name, std::move(factory));
}

// A null poller is replaced by one from the pool. Minimum and maximum delays of zero or less
// become 1, and a negative step becomes 0.
PlayerProxy::PlayerProxy(const std::string &vhost, const std::string &app, const std::string &stream,
                         const ProtocolOption &option, int retry_count, const EventPoller::Ptr &poller,
                         int reconnect_delay_min, int reconnect_delay_max, int reconnect_delay_step)
    : _option(option), _poller(poller ? poller : EventPollerPool::Instance().getPoller()),
      _retry(retry_count, reconnect_delay_min > 0 ? reconnect_delay_min : 1,
             reconnect_delay_max > 0 ? reconnect_delay_max : 1, reconnect_delay_step >= 0 ? reconnect_delay_step : 0) {
    _tuple.vhost = vhost.empty() ? DEFAULT_VHOST : vhost;
    _tuple.app = app;
    _tuple.stream = stream;
}

PlayerProxy::~PlayerProxy() {
    // The source and the local stream belong to the poller; release them there.
    auto source = std::move(_source);
    // A shared_ptr keeps the lambda below copyable, which a captured unique_ptr would not. The
    // lambda captures these locals and not the proxy, which is gone by the time the task runs.
    std::shared_ptr<RtmpPassthrough> input(std::move(_rtmp_input));
    auto muxer = std::move(_muxer);
    _retry.cancel();
    if (source) {
        source->teardown();
    }
    if (muxer || source) {
        _poller->async([source, input, muxer]() mutable {
            source.reset();
            input.reset();
            muxer.reset();
        });
    }
}

// The proxy must already be owned by a shared_ptr, because shared_from_this is used here. The task
// holds it weakly, so a proxy dropped before the task runs is simply not started.
void PlayerProxy::play(const std::string &url) {
    _url = url;
    std::weak_ptr<PlayerProxy> weak_self = shared_from_this();
    _poller->async([weak_self]() {
        if (auto strong = weak_self.lock()) {
            strong->startSource();
        }
    });
}

uint64_t PlayerProxy::getLiveSecs() const {
    // The value is loaded once, so a reset to 0 on the poller between the test and the subtraction
    // cannot produce a bogus duration.
    uint64_t since = _live_since_ms.load();
    return since ? (getCurrentMillisecond() - since) / 1000 : 0;
}

// Serves both the first play and each retry. The muxer, the last output stamp and _tracks_ready
// carry over, so a new source continues the same local stream.
void PlayerProxy::startSource() {
    if (_closed) {
        return;
    }
    _source = makePullSource(_url, _poller);
    if (!_source) {
        SockException ex(Err_other, "unsupported url: " + _url);
        if (!_ever_played) {
            onSourceResult(ex);
        } else {
            scheduleRetry(ex);
        }
        return;
    }
    // Clearing the flag makes the next media stamp set a new offset in rebase. Headers still
    // pending from the previous source are dropped so that they don't precede the new source's
    // media.
    _session_stamp_set = false;
    _pending_config.clear();
    std::weak_ptr<PlayerProxy> weak_self = shared_from_this();
    _source->start(
        _url, _options, weak_self,
        [weak_self](const SockException &ex) {
            if (auto strong = weak_self.lock()) {
                strong->onSourceResult(ex);
            }
        },
        [weak_self](const SockException &ex) {
            if (auto strong = weak_self.lock()) {
                strong->onSourceShutdown(ex);
            }
        });
}

void PlayerProxy::onSourceResult(const SockException &ex) {
    if (_closed) {
        return;
    }
    if (!ex) {
        _retry.succeeded();
        _status = kStatusPlaying;
        _live_since_ms = getCurrentMillisecond();
        bool first = !_ever_played;
        _ever_played = true;
        ensureMuxer();
        InfoL << "pull of " << _url << " into " << _tuple.shortUrl() << (first ? " started" : " started again");
        // The callback is moved out before it is called, so it fires once for the first success
        // and not after later re-pulls.
        if (first && _on_play) {
            auto cb = std::move(_on_play);
            _on_play = nullptr;
            cb(ex);
        }
        return;
    }
    if (!_ever_played) {
        // The first play failed: the caller decides, nothing is retried.
        WarnL << "pull of " << _url << " failed: " << ex;
        // This path bypasses closeProxy, so _on_close is not called. The failure is reported
        // through _on_play alone.
        _closed = true;
        _status = ex.getErrCode();
        // The local variable keeps the source alive until this function returns, since the call
        // may come from that source's own result callback.
        auto source = std::move(_source);
        if (source) {
            source->teardown();
        }
        auto cb = std::move(_on_play);
        _on_play = nullptr;
        if (cb) {
            cb(ex);
        }
        return;
    }
    scheduleRetry(ex);
}

void PlayerProxy::onSourceShutdown(const SockException &ex) {
    if (_closed) {
        return;
    }
    WarnL << "pull of " << _url << " into " << _tuple.shortUrl() << " lost: " << ex;
    scheduleRetry(ex);
}

void PlayerProxy::scheduleRetry(const SockException &ex) {
    _live_since_ms = 0;
    // A loss reported with code 0 is stored as Err_other, so the status still shows an error.
    _status = ex.getErrCode() ? (int)ex.getErrCode() : (int)Err_other;
    // The old source is torn down before the wait, so it and its successor do not feed the stream
    // together.
    if (_source) {
        _source->teardown();
        _source = nullptr;
    }
    // Runs only while this proxy lives (the retry holds it weakly).
    if (!_retry.schedule(_poller, shared_from_this(), [this]() {
            if (!_closed) {
                InfoL << "pulling " << _url << " again (" << _retry.countAttempt() << ")";
                startSource();
            }
        })) {
        // The retry has refused another attempt, so the proxy closes with the error of the latest
        // loss.
        closeProxy(ex);
    }
}

// _closed is set first, which makes repeated calls harmless and lets _on_close run at most once.
// The muxer is not released here but stays until the destructor.
void PlayerProxy::closeProxy(const SockException &ex) {
    if (_closed) {
        return;
    }
    _closed = true;
    _live_since_ms = 0;
    _retry.cancel();
    if (_source) {
        _source->teardown();
        _source = nullptr;
    }
    // Keeps the proxy alive through the callback, which may drop the last outside reference to it.
    auto self = shared_from_this();
    auto cb = std::move(_on_close);
    _on_close = nullptr;
    if (cb) {
        cb(ex);
    }
}

// Called from the play result and from the media callbacks alike, so whichever arrives first
// creates the muxer and the rest reuse it.
void PlayerProxy::ensureMuxer() {
    if (_muxer) {
        return;
    }
    _muxer = std::make_shared<MultiMediaSourceMuxer>(_tuple, _option);
    _muxer->setDelegate(std::static_pointer_cast<MediaSourceEvent>(shared_from_this()));
}

// Callers must run ensureMuxer first, because _muxer is dereferenced here. The passthrough is
// built once and kept across re-pulls.
RtmpPassthrough &PlayerProxy::rtmpInput() {
    if (!_rtmp_input) {
        // RTMP-shaped sources feed the "rtmp" form byte for byte.
        auto form = std::dynamic_pointer_cast<RtmpMuxer>(_muxer->takeOverForm("rtmp"));
        _rtmp_input = std::make_unique<RtmpPassthrough>(_tuple, _option, _muxer, form);
    }
    return *_rtmp_input;
}

// Maps a source stamp onto the output clock. If the last output was 5000 and a new source starts
// at 0, the offset becomes 5000 + 40 - 0 = 5040; its next stamp, 20, then goes out as 5060.
uint32_t PlayerProxy::rebase(uint32_t stamp) {
    // A new source continues right after the last stamp sent; so does a source whose clock jumps
    // (a server that restarts its publisher's times on the same connection).
    bool jump = false;
    if (_session_stamp_set) {
        // The step is measured against the previous input stamp. Going from 20000 to 18500 is
        // -1500 and counts as a jump, while a step back of 400, as between interleaved audio and
        // video, passes unchanged.
        int64_t step = (int64_t)stamp - (int64_t)_session_last_in;
        jump = step < -kMaxBackwardStepMS || step > kMaxForwardStepMS;
    }
    if (!_session_stamp_set || jump) {
        // _tracks_added serves here as the sign that a stamp has already been sent. The very first
        // stamp gets offset 0 and keeps the source's own time.
        _stamp_offset = _tracks_added ? (int64_t)_last_out_stamp + kRepullStepMS - (int64_t)stamp : 0;
        _session_stamp_set = true;
    }
    _session_last_in = stamp;
    int64_t out = (int64_t)stamp + _stamp_offset;
    // A small step back can fall below zero. With last output 100 and a new source starting at
    // 90000, the offset is -89860, so a following 89500 would give -360.
    if (out < 0) {
        out = 0;
    }
    // Keeps the highest stamp sent, not the latest, so the next source starts after everything
    // already output even if the last packet stepped back.
    if ((uint32_t)out > _last_out_stamp) {
        _last_out_stamp = (uint32_t)out;
    }
    _tracks_added = true;
    return (uint32_t)out;
}

void PlayerProxy::onPullMetaData(const AMFValue &meta) {
    if (_closed) {
        return;
    }
    ensureMuxer();
    // The expectations only steer the initial wait, so later metadata no longer changes them.
    // Audio is not waited for when the option disables it, and metadata naming neither codec lets
    // the first message through at once.
    if (!_tracks_ready) {
        _expect_video = !meta["videocodecid"].isNull();
        _expect_audio = !meta["audiocodecid"].isNull() && _option.enable_audio;
        _meta_known = true;
    }
    rtmpInput().inputMetaData(meta);
}

void PlayerProxy::onPullRtmp(const std::shared_ptr<RtmpPacket> &pkt) {
    if (_closed) {
        return;
    }
    ensureMuxer();
    if (!_tracks_ready) {
        // A server may send a late-joining player audio before the video's sequence header (it
        // waits for a key frame): the stream's forms would start without video. The first
        // messages wait until every announced kind has shown up (bounded in time and count).
        _queued.push_back(pkt);
        _seen_video = _seen_video || pkt->isVideo();
        _seen_audio = _seen_audio || pkt->isAudio();
        // The min prevents unsigned wrap-around: a packet at 0 behind a first one at 500 gives
        // span 0, and 1400 after 1000 gives 400.
        uint32_t span = pkt->_time_stamp - std::min(pkt->_time_stamp, _queued.front()->_time_stamp);
        // With metadata, each announced kind must have been seen. Without it, both kinds or a span
        // of 1000 ms will do, so an audio-only stream is released after about a second.
        bool ready = _meta_known ? ((!_expect_video || _seen_video) && (!_expect_audio || _seen_audio))
                                 : ((_seen_video && _seen_audio) || span >= kTrackWaitMS);
        if (!ready && span < kMaxTrackWaitMS && _queued.size() < kMaxQueuedMessages) {
            return;
        }
        // Set once and kept across re-pulls, so a later source is not queued again.
        _tracks_ready = true;
        auto queued = std::move(_queued);
        _queued.clear();
        // Every sequence header first, so that each form knows all tracks before any frame.
        std::stable_partition(queued.begin(), queued.end(),
                              [](const std::shared_ptr<RtmpPacket> &p) { return p->isConfigFrame(); });
        // A stable partition turns video, audio header, video, video header into both headers
        // followed by both video packets in order. inputRtmp then holds the headers until the
        // first of those packets supplies a time.
        for (auto &p : queued) {
            inputRtmp(p);
        }
        return;
    }
    inputRtmp(pkt);
}

void PlayerProxy::inputRtmp(const std::shared_ptr<RtmpPacket> &pkt) {
    // A server sends a late-joining player the sequence headers at time 0 and the media at the
    // stream's own time: the headers wait for the first media message of the source and take its
    // time. The packets are the client's own, so they are changed before they are shared.
    // Sequence headers do not take part in the clock: some servers send them at 0 in mid-stream.
    if (pkt->isConfigFrame()) {
        if (!_session_stamp_set) {
            _pending_config.push_back(pkt);
            return;
        }
        // The header takes the highest stamp already sent and skips rebase, where a stamp of 0
        // would look like a jump and shift the media after it.
        pkt->_time_stamp = _last_out_stamp;
        rtmpInput().inputRtmp(pkt);
        return;
    }
    // rebase must come before the loop: it produces the time the waiting headers take and marks
    // the source's clock as set. The headers then go out ahead of the media that needs them.
    pkt->_time_stamp = rebase(pkt->_time_stamp);
    for (auto &config : _pending_config) {
        config->_time_stamp = pkt->_time_stamp;
        rtmpInput().inputRtmp(config);
    }
    _pending_config.clear();
    rtmpInput().inputRtmp(pkt);
}

void PlayerProxy::onPullTrack(const Track::Ptr &track) {
    if (_closed) {
        return;
    }
    ensureMuxer();
    _muxer->addTrack(track);
}

void PlayerProxy::onPullTracksCompleted() {
    if (_closed) {
        return;
    }
    ensureMuxer();
    _muxer->addTrackCompleted();
}

void PlayerProxy::onPullFrame(const Frame::Ptr &frame) {
    // A frame does not create the muxer itself, so frames arriving before a track or a play result
    // are dropped.
    if (_closed || !_muxer) {
        return;
    }
    uint32_t dts = (uint32_t)frame->dts();
    uint32_t out = rebase(dts);
    // The offset found for dts is applied to pts as well, which keeps their distance. With dts
    // 100, pts 180 and output 5040, the offset is 4940 and pts becomes 5120.
    int64_t offset = (int64_t)out - (int64_t)dts;
    if (offset == 0) {
        _muxer->inputFrame(frame);
    } else {
        _muxer->inputFrame(std::make_shared<ShiftedFrame>(frame, offset));
    }
}

MediaOriginType PlayerProxy::getOriginType(MediaSource &) const {
    return MediaOriginType::pull;
}

std::string PlayerProxy::getOriginUrl(MediaSource &) const {
    return _url;
}

toolkit::EventPoller::Ptr PlayerProxy::getOwnerPoller(MediaSource &) {
    return _poller;
}

// Returns true as soon as the request is queued; the closing itself happens later on the poller,
// the thread that the source and the retry work on.
bool PlayerProxy::close(MediaSource &) {
    std::weak_ptr<PlayerProxy> weak_self = shared_from_this();
    _poller->async([weak_self]() {
        if (auto strong = weak_self.lock()) {
            strong->closeProxy(SockException(Err_shutdown, "closed by user"));
        }
    });
    return true;
}

} // namespace mediakit

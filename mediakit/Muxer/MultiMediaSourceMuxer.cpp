#include "mediakit/Muxer/MultiMediaSourceMuxer.h"

#include <algorithm>
#include <cstdint>

#include "mediakit/Forms/Fmp4/FMP4MediaSource.h"
#include "mediakit/Forms/Hls/HlsMediaSource.h"
#include "mediakit/Forms/Ts/TSMediaSource.h"
#include "mediakit/Record/Recorder.h"
#include "mediakit/Wire/Rtmp/RtmpDemuxer.h"
#include "mediakit/Forms/Rtmp/RtmpMuxer.h"
#include "toolkit/Poller/EventPollerPool.h"
#include "toolkit/Util/logger.h"
#include "toolkit/Util/util.h"

StatisticImp(mediakit::MultiMediaSourceMuxer);

using namespace toolkit;

namespace mediakit {

namespace {
// modify_stamp 1: a step larger than these counts as a jump of the origin's clock and is
// smoothed to one frame interval.
constexpr int64_t kMaxForwardStepMS = 10000;
constexpr int64_t kMaxBackwardStepMS = 1000;
constexpr int64_t kJumpStepMS = 40;
} // namespace

MultiMediaSourceMuxer::MultiMediaSourceMuxer(const MediaTuple &tuple, const ProtocolOption &option)
    : _tuple(tuple), _option(option) {
    _poller = EventPoller::getCurrentPoller();
    if (!_poller) {
        _poller = EventPollerPool::Instance().getPoller();
    }
    auto form = [](bool on, bool demand) { return on ? (demand ? "on demand" : "on") : "off"; };
    InfoL << "muxer created for " << _tuple.shortUrl() << " (rtmp " << form(_option.enable_rtmp, _option.rtmp_demand)
          << ", fmp4 " << form(_option.enable_fmp4, _option.fmp4_demand) << ", ts "
          << form(_option.enable_ts, _option.ts_demand) << ", hls " << form(_option.enable_hls, _option.hls_demand)
          << ", mp4 recording " << (_option.enable_mp4 ? "on" : "off") << ", audio "
          << (_option.enable_audio ? "on" : "off") << ")";
}

MultiMediaSourceMuxer::~MultiMediaSourceMuxer() {
    // The forms unregister their sources while the muxer, their listener, is still whole.
    std::shared_ptr<RtmpMuxer> rtmp;
    std::vector<MediaSinkInterface::Ptr> sinks;
    {
        std::lock_guard<std::mutex> lck(_mtx);
        rtmp = std::move(_rtmp);
        sinks.swap(_sinks);
        _recorders[0] = _recorders[1] = nullptr;
    }
    rtmp.reset();
    sinks.clear();
    InfoL << "muxer released for " << _tuple.shortUrl();
}

void MultiMediaSourceMuxer::setupForms() {
    if (_forms_ready) {
        return;
    }
    _forms_ready = true;
    std::weak_ptr<MultiMediaSourceMuxer> weak_self = weak_from_this();
    if (weak_self.expired()) {
        WarnL << "muxer of " << _tuple.shortUrl() << " is not owned by a shared_ptr: its sources have no listener";
    }
    if (_option.enable_rtmp) {
        auto rtmp = std::make_shared<RtmpMuxer>(_tuple, _option, weak_self);
        std::lock_guard<std::mutex> lck(_mtx);
        _rtmp = std::move(rtmp);
    }
    if (_option.enable_fmp4) {
        addSink(std::make_shared<FMP4MediaSourceMuxer>(_tuple, _option, weak_self));
    }
    if (_option.enable_ts) {
        addSink(std::make_shared<TSMediaSourceMuxer>(_tuple, _option, weak_self));
    }
    if (_option.enable_hls) {
        addSink(std::make_shared<HlsMediaSourceMuxer>(_tuple, _option, weak_self));
    }
    if (_option.enable_mp4) {
        setupRecorder(Recorder::type_mp4, true, "", 0);
    }
}

bool MultiMediaSourceMuxer::addTrack(const Track::Ptr &track) {
    if (!track) {
        return false;
    }
    setupForms();
    if (track->getTrackType() == TrackAudio && !_option.enable_audio) {
        DebugL << "audio of " << _tuple.shortUrl() << " is turned off, track " << track->getCodecName() << " dropped";
        return false;
    }
    {
        std::lock_guard<std::mutex> lck(_mtx);
        for (auto &t : _tracks) {
            if (t->getTrackType() == track->getTrackType()) {
                WarnL << "second " << track->getCodecName() << " track of " << _tuple.shortUrl() << " ignored";
                return false;
            }
        }
        _tracks.push_back(track);
    }
    // Frames reach the forms after the track has updated its parameters and statistics.
    track->addDelegate([this](const Frame::Ptr &frame) {
        onTrackFrame(frame);
        return true;
    });
    if (_rtmp && !_rtmp_origin) {
        _rtmp->addTrack(track);
    }
    for (auto &sink : sinks()) {
        sink->addTrack(track);
    }
    InfoL << "track " << track->getCodecName() << " added to " << _tuple.shortUrl();
    return true;
}

void MultiMediaSourceMuxer::addTrackCompleted() {
    if (_tracks_completed.exchange(true)) {
        return;
    }
    setupForms();
    if (_rtmp && !_rtmp_origin) {
        _rtmp->addTrackCompleted();
    }
    for (auto &sink : sinks()) {
        sink->addTrackCompleted();
    }
}

void MultiMediaSourceMuxer::resetTracks() {
    {
        std::lock_guard<std::mutex> lck(_mtx);
        _tracks.clear();
    }
    _tracks_completed = false;
    _demuxer.reset();
    _stamp_started = false;
    _stamp[0] = StampState();
    _stamp[1] = StampState();
    if (_rtmp) {
        _rtmp->resetTracks();
    }
    for (auto &sink : sinks()) {
        sink->resetTracks();
    }
}

std::vector<Track::Ptr> MultiMediaSourceMuxer::getTracks(bool ready) const {
    std::lock_guard<std::mutex> lck(_mtx);
    std::vector<Track::Ptr> out;
    for (auto &t : _tracks) {
        if (!ready || t->ready()) {
            out.push_back(t);
        }
    }
    return out;
}

bool MultiMediaSourceMuxer::inputFrame(const Frame::Ptr &frame) {
    if (!frame) {
        return false;
    }
    Track::Ptr track;
    {
        std::lock_guard<std::mutex> lck(_mtx);
        for (auto &t : _tracks) {
            if (t->getTrackType() == frame->getTrackType()) {
                track = t;
                break;
            }
        }
    }
    return track ? track->inputFrame(frame) : false;
}

void MultiMediaSourceMuxer::onTrackFrame(const Frame::Ptr &frame) {
    if (_rtmp && !_rtmp_origin) {
        _rtmp->inputFrame(frame);
    }
    for (auto &sink : sinks()) {
        sink->inputFrame(frame);
    }
}

void MultiMediaSourceMuxer::flush() {
    if (_rtmp) {
        _rtmp->flush();
    }
    for (auto &sink : sinks()) {
        sink->flush();
    }
}

void MultiMediaSourceMuxer::setupRtmpOrigin() {
    setupForms();
    _rtmp_origin = true;
    if (_demuxer) {
        return;
    }
    // Tracks and frames for the statistics and for every form other than "rtmp".
    _demuxer = std::make_unique<RtmpDemuxer>();
    _demuxer->enableAudio(_option.enable_audio);
    _demuxer->setOnTrack([this](const Track::Ptr &track) { addTrack(track); });
    _demuxer->setOnFrame([this](const Frame::Ptr &frame) { inputFrame(frame); });
    _demuxer->setOnTracksCompleted([this]() { addTrackCompleted(); });
}

void MultiMediaSourceMuxer::inputRtmpMetaData(const AMFValue &meta) {
    setupRtmpOrigin();
    _demuxer->loadMetaData(meta);
    if (_rtmp) {
        _rtmp->inputMetaData(meta);
    }
}

bool MultiMediaSourceMuxer::inputRtmp(const std::shared_ptr<RtmpPacket> &pkt) {
    if (!pkt || (!pkt->isAudio() && !pkt->isVideo())) {
        return false;
    }
    if (pkt->isAudio() && !_option.enable_audio) {
        return false;
    }
    setupRtmpOrigin();
    if (_option.modify_stamp) {
        pkt->_time_stamp = reviseStamp(pkt->_type_id, pkt->_time_stamp);
    }
    if (_rtmp) {
        _rtmp->inputRtmp(pkt);
    }
    if (!_demuxer->inputRtmp(*pkt)) {
        static std::atomic<uint64_t> s_errors{0};
        if (s_errors.fetch_add(1) % 100 == 0) {
            WarnL << "media of " << _tuple.shortUrl() << " not decoded into frames: " << _demuxer->error();
        }
    }
    return true;
}

uint32_t MultiMediaSourceMuxer::reviseStamp(uint8_t type_id, uint32_t stamp) {
    auto &st = _stamp[type_id == 8 ? 1 : 0];
    if (_option.modify_stamp == 2) {
        // The server's clock from the first message on.
        const uint64_t now = getCurrentMillisecond();
        if (!_stamp_started) {
            _stamp_started = true;
            _stamp_clock_base = now;
        }
        uint32_t out = static_cast<uint32_t>(now - _stamp_clock_base);
        if (st.valid && out < st.last_out) {
            out = st.last_out;
        }
        st.valid = true;
        st.last_out = out;
        return out;
    }
    // Relative to the first message of the stream (both tracks share the base, so they stay in step).
    if (!_stamp_started) {
        _stamp_started = true;
        _stamp_base = stamp;
    }
    if (!st.valid) {
        st.valid = true;
        st.offset = -static_cast<int64_t>(_stamp_base);
    } else {
        const int64_t step = static_cast<int64_t>(stamp) - static_cast<int64_t>(st.last_in);
        if (step > kMaxForwardStepMS || step < -kMaxBackwardStepMS) {
            st.offset = static_cast<int64_t>(st.last_out) + kJumpStepMS - static_cast<int64_t>(stamp);
        }
    }
    int64_t out = static_cast<int64_t>(stamp) + st.offset;
    if (out < 0) {
        out = 0;
    }
    st.last_in = stamp;
    st.last_out = static_cast<uint32_t>(out);
    return st.last_out;
}

void MultiMediaSourceMuxer::addSink(const MediaSinkInterface::Ptr &sink) {
    if (!sink) {
        return;
    }
    {
        std::lock_guard<std::mutex> lck(_mtx);
        _sinks.push_back(sink);
    }
    for (auto &track : getTracks(false)) {
        sink->addTrack(track);
    }
    if (_tracks_completed.load()) {
        sink->addTrackCompleted();
    }
}

bool MultiMediaSourceMuxer::delSink(const MediaSinkInterface::Ptr &sink) {
    std::lock_guard<std::mutex> lck(_mtx);
    for (auto it = _sinks.begin(); it != _sinks.end(); ++it) {
        if (*it == sink) {
            _sinks.erase(it);
            return true;
        }
    }
    return false;
}

std::vector<MediaSinkInterface::Ptr> MultiMediaSourceMuxer::sinks() const {
    std::lock_guard<std::mutex> lck(_mtx);
    return _sinks;
}

std::shared_ptr<RtmpMediaSource> MultiMediaSourceMuxer::getRtmpSource() const {
    std::lock_guard<std::mutex> lck(_mtx);
    return _rtmp ? _rtmp->getSource() : nullptr;
}

int MultiMediaSourceMuxer::totalReaderCount() {
    std::shared_ptr<RtmpMuxer> rtmp;
    std::vector<MediaSinkInterface::Ptr> others;
    {
        std::lock_guard<std::mutex> lck(_mtx);
        rtmp = _rtmp;
        others = _sinks;
    }
    int total = rtmp ? rtmp->readerCount() : 0;
    for (auto &sink : others) {
        total += sink->readerCount();
    }
    return total;
}

int MultiMediaSourceMuxer::totalReaderCount(MediaSource &) {
    return totalReaderCount();
}

void MultiMediaSourceMuxer::onReaderChanged(MediaSource &sender, int size) {
    if (_option.auto_close && totalReaderCount() == 0) {
        InfoL << "last reader of " << _tuple.shortUrl() << " left, closing it (auto_close)";
        close(sender);
        return;
    }
    MediaSourceEventInterceptor::onReaderChanged(sender, size);
}

bool MultiMediaSourceMuxer::close(MediaSource &sender) {
    auto delegate = getDelegate();
    if (!delegate) {
        WarnL << "close of " << sender.getUrl() << " refused: the stream has no origin to stop";
        return false;
    }
    const bool closed = delegate->close(sender);
    InfoL << "close of " << sender.getUrl() << (closed ? " accepted" : " refused by its origin");
    return closed;
}

bool MultiMediaSourceMuxer::setupRecord(MediaSource &sender, int type, bool start, const std::string &custom_path,
                                        size_t max_second) {
    if (type != Recorder::type_hls && type != Recorder::type_mp4) {
        WarnL << "unknown recorder type " << type << " for " << sender.getUrl();
        return false;
    }
    // Recorders get their tracks and frames on the owner poller; they are added and removed there.
    auto poller = getOwnerPoller(sender);
    if (poller->isCurrentThread()) {
        return setupRecorder(type, start, custom_path, max_second);
    }
    bool ok = false;
    poller->sync([&]() { ok = setupRecorder(type, start, custom_path, max_second); });
    return ok;
}

bool MultiMediaSourceMuxer::setupRecorder(int type, bool start, const std::string &custom_path, size_t max_second) {
    const char *name = type == Recorder::type_mp4 ? "MP4" : "HLS";
    MediaSinkInterface::Ptr running;
    {
        std::lock_guard<std::mutex> lck(_mtx);
        running = _recorders[type];
    }
    if (!start) {
        if (!running) {
            InfoL << name << " recording of " << _tuple.shortUrl() << " is not running: nothing to stop";
            return false;
        }
        {
            std::lock_guard<std::mutex> lck(_mtx);
            _recorders[type] = nullptr;
        }
        delSink(running);
        // Releasing the recorder finishes its file.
        running->flush();
        running.reset();
        InfoL << name << " recording of " << _tuple.shortUrl() << " stopped";
        return true;
    }
    if (running) {
        InfoL << name << " recording of " << _tuple.shortUrl() << " is already running";
        return true;
    }
    ProtocolOption option = _option;
    if (max_second) {
        option.mp4_max_second = static_cast<uint32_t>(std::min<size_t>(max_second, UINT32_MAX));
    }
    auto recorder = Recorder::createRecorder(static_cast<Recorder::type>(type), _tuple, option, custom_path);
    if (!recorder) {
        WarnL << name << " recording of " << _tuple.shortUrl() << " could not start";
        return false;
    }
    {
        std::lock_guard<std::mutex> lck(_mtx);
        _recorders[type] = recorder;
    }
    addSink(recorder);
    InfoL << name << " recording of " << _tuple.shortUrl() << " started"
          << (custom_path.empty() ? std::string() : " below " + custom_path);
    return true;
}

bool MultiMediaSourceMuxer::isRecording(MediaSource &, int type) {
    if (type != Recorder::type_hls && type != Recorder::type_mp4) {
        return false;
    }
    std::lock_guard<std::mutex> lck(_mtx);
    return _recorders[type] != nullptr;
}

std::vector<std::shared_ptr<Track>> MultiMediaSourceMuxer::getMediaTracks(MediaSource &, bool ready) const {
    return getTracks(ready);
}

EventPoller::Ptr MultiMediaSourceMuxer::getOwnerPoller(MediaSource &sender) {
    if (auto delegate = getDelegate()) {
        if (auto poller = delegate->getOwnerPoller(sender)) {
            return poller;
        }
    }
    return _poller;
}

std::shared_ptr<MultiMediaSourceMuxer> MultiMediaSourceMuxer::getMuxer(MediaSource &) const {
    return std::const_pointer_cast<MultiMediaSourceMuxer>(shared_from_this());
}

} // namespace mediakit

// The MediaSource base: identity, listener, counters, and the events it forwards to its listener.
// The registry, the waits for a stream and the none-reader check are in files of their own.
#include "mediakit/Source/MediaSource.h"

#include <ctime>

#include "mediakit/Codec/Track.h"
#include "toolkit/Network/Socket.h"
#include "toolkit/Poller/EventPollerPool.h"

using namespace toolkit;

// Holds one protocol form's identity, creation times and byte counters, and hands stream-wide
// questions and commands to a weakly held listener. Each forwarding method promotes that weak
// pointer through listener(), which releases _listener_mtx before the call is made, so the
// listener stays alive during the call and may use setListener or getListener itself. With no live
// listener, each method has its own fallback: a refusal, an empty or unknown answer, or the
// source's own data. Reader changes take the same route, and end in the none-reader check when
// nobody listens.
StatisticImp(mediakit::MediaSource);

namespace mediakit {

namespace {

class NullMediaSourceImp final : public MediaSource {
public:
    NullMediaSourceImp() : MediaSource(NullTag{}) {}
    int readerCount() override { return 0; }
};

} // namespace

MediaSource &MediaSource::NullMediaSource() {
    // Built on the first call and never deleted, so the returned reference stays valid even while
    // other statics are destroyed at exit.
    static auto *s_null = new NullMediaSourceImp();
    return *s_null;
}

MediaSource::MediaSource(const std::string &schema, const MediaTuple &tuple) : _schema(schema), _tuple(tuple) {
    if (_tuple.vhost.empty()) {
        _tuple.vhost = DEFAULT_VHOST;
    }
    _create_stamp = static_cast<uint64_t>(time(nullptr));
    _create_ms = getCurrentMillisecond();
    _poller = EventPoller::getCurrentPoller();
    if (!_poller) {
        _poller = EventPollerPool::Instance().getPoller();
    }
    _statistic.emplace();
}

// Leaves _poller null and _statistic empty; getOwnerPoller() fills in a poller on first need.
MediaSource::MediaSource(NullTag) {
    _tuple.vhost = DEFAULT_VHOST;
    _create_stamp = static_cast<uint64_t>(time(nullptr));
    _create_ms = getCurrentMillisecond();
}

MediaSource::~MediaSource() {
    // Derived parts are already destroyed here, so virtual calls made on this object during
    // unregist() reach the MediaSource versions.
    if (_registered.load()) {
        unregist();
    }
}

std::string MediaSource::getUrl() const {
    return _schema + "://" + shortUrl();
}

uint64_t MediaSource::getAliveSecond() const {
    // Whole seconds, rounded down: 1999 ms gives 1.
    return (getCurrentMillisecond() - _create_ms) / 1000;
}

int MediaSource::getBytesSpeed(TrackType type) {
    switch (type) {
    case TrackVideo:
        return _speed[1].getSpeed();
    case TrackAudio:
        return _speed[2].getSpeed();
    default:
        return _speed[0].getSpeed();
    }
}

void MediaSource::addBytes(size_t bytes, TrackType type) {
    // Slot 0 takes every byte whatever its type. After 1000 video, 200 audio and 50 untyped bytes
    // the slots hold totals of 1250, 1000 and 200.
    _speed[0] += bytes;
    if (type == TrackVideo) {
        _speed[1] += bytes;
    } else if (type == TrackAudio) {
        _speed[2] += bytes;
    }
}

std::shared_ptr<MediaSourceEvent> MediaSource::listener() const {
    // setListener() may assign the weak pointer on another thread, and a weak_ptr must not be read
    // and written at the same time without a lock.
    std::lock_guard<std::mutex> lck(_listener_mtx);
    return _listener.lock();
}

void MediaSource::setListener(const std::weak_ptr<MediaSourceEvent> &listener) {
    std::lock_guard<std::mutex> lck(_listener_mtx);
    _listener = listener;
}

std::weak_ptr<MediaSourceEvent> MediaSource::getListener() const {
    std::lock_guard<std::mutex> lck(_listener_mtx);
    return _listener;
}

int MediaSource::totalReaderCount() {
    auto l = listener();
    return l ? l->totalReaderCount(*this) : readerCount();
}

std::vector<std::shared_ptr<Track>> MediaSource::getTracks(bool ready) const {
    auto l = listener();
    // The events take a non-const sender, hence the cast in this and the other const getters.
    return l ? l->getMediaTracks(const_cast<MediaSource &>(*this), ready) : std::vector<std::shared_ptr<Track>>();
}

void MediaSource::getPlayerList(const PlayerListCallback &cb, const PlayerConverter &) {
    if (cb) {
        cb(std::list<std::any>());
    }
}

MediaOriginType MediaSource::getOriginType() const {
    auto l = listener();
    return l ? l->getOriginType(const_cast<MediaSource &>(*this)) : MediaOriginType::unknown;
}

std::string MediaSource::getOriginUrl() const {
    auto l = listener();
    auto url = l ? l->getOriginUrl(const_cast<MediaSource &>(*this)) : std::string();
    // Covers both a missing listener and one that answers with an empty text.
    return url.empty() ? getUrl() : url;
}

std::shared_ptr<SockInfo> MediaSource::getOriginSock() const {
    auto l = listener();
    return l ? l->getOriginSock(const_cast<MediaSource &>(*this)) : nullptr;
}

bool MediaSource::seekTo(uint32_t stamp) {
    auto l = listener();
    return l && l->seekTo(*this, stamp);
}

bool MediaSource::pause(bool pause) {
    auto l = listener();
    return l && l->pause(*this, pause);
}

bool MediaSource::speed(float speed) {
    auto l = listener();
    return l && l->speed(*this, speed);
}

bool MediaSource::close(bool force) {
    auto l = listener();
    if (!l) {
        return false;
    }
    // With two readers left, close(false) stops here, while close(true) skips the count. Either
    // way the listener has the last word and may still return false.
    if (!force && totalReaderCount() > 0) {
        return false;
    }
    return l->close(*this);
}

bool MediaSource::setupRecord(int type, bool start, const std::string &custom_path, size_t max_second) {
    auto l = listener();
    if (!l) {
        WarnL << "no listener to set up recording of " << getUrl();
        return false;
    }
    return l->setupRecord(*this, type, start, custom_path, max_second);
}

bool MediaSource::isRecording(int type) {
    auto l = listener();
    return l && l->isRecording(*this, type);
}

EventPoller::Ptr MediaSource::getOwnerPoller() {
    auto l = listener();
    if (l) {
        // The listener is asked on every call and its answer is not stored, so a stream that
        // changes its poller is followed at once.
        if (auto poller = l->getOwnerPoller(*this)) {
            return poller;
        }
    }
    if (!_poller) {
        _poller = EventPollerPool::Instance().getPoller();
    }
    return _poller;
}

std::shared_ptr<MultiMediaSourceMuxer> MediaSource::getMuxer() const {
    auto l = listener();
    return l ? l->getMuxer(const_cast<MediaSource &>(*this)) : nullptr;
}

float MediaSource::getLossRate(TrackType type) {
    auto l = listener();
    return l ? l->getLossRate(*this, type) : -1;
}

void MediaSource::onReaderChanged(int size) {
    auto l = listener();
    if (l) {
        l->onReaderChanged(*this, size);
    } else {
        // The same check as the default MediaSourceEvent::onReaderChanged, so a source without a
        // listener still notices that its last reader left.
        checkNoneReader(*this);
    }
}

std::function<void(int)> MediaSource::readerChangedCallback() {
    // shared_from_this() throws std::bad_weak_ptr unless a shared_ptr already owns the source, so
    // this cannot be called from a constructor. Once the source is gone, the returned callback
    // does nothing.
    std::weak_ptr<MediaSource> weak_self = shared_from_this();
    return [weak_self](int size) {
        if (auto self = weak_self.lock()) {
            self->onReaderChanged(size);
        }
    };
}

} // namespace mediakit

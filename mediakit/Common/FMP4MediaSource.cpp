/*
 * Turns frames into fragmented MP4 and publishes the result as a media source that players can
 * find. Frames go into a muxer whose callback gives back either an initialisation segment, stored
 * on the source with its codec and MIME strings, or a media fragment, written to the source with a
 * pointer to that segment. The first fragment also registers the source. Accepted tracks are
 * remembered so that a fresh muxer can be set up when on-demand muxing pauses.
 */
#include "mediakit/Common/FMP4MediaSource.h"

#include "toolkit/Util/logger.h"

StatisticImp(mediakit::FMP4MediaSourceMuxer);

namespace mediakit {

// Fragments are already gathered over Fmp4Muxer::kDefaultFragmentMs; merging them further would
// only add latency.
FMP4MediaSource::FMP4MediaSource(const MediaTuple &tuple) : FormMediaSource("fmp4", tuple, 0) {}

FormPacket::Ptr FMP4MediaSource::getInitSegment() const {
    std::lock_guard<std::mutex> lck(_mtx);
    return _init;
}

std::string FMP4MediaSource::getCodecs() const {
    std::lock_guard<std::mutex> lck(_mtx);
    return _codecs;
}

std::string FMP4MediaSource::getMimeType() const {
    std::lock_guard<std::mutex> lck(_mtx);
    return _mime;
}

// Replaces all three under one lock, so no getter sees a half-made change; two separate getter
// calls can still straddle an update and return values of different segments.
void FMP4MediaSource::setInitSegment(FormPacket::Ptr init, std::string codecs, std::string mime) {
    std::lock_guard<std::mutex> lck(_mtx);
    _init = std::move(init);
    _codecs = std::move(codecs);
    _mime = std::move(mime);
}

// ------------------------------------------------------------------------------------------------

FMP4MediaSourceMuxer::FMP4MediaSourceMuxer(const MediaTuple &tuple, const ProtocolOption &option,
                                           const std::weak_ptr<MediaSourceEvent> &listener)
    : _demand(option.fmp4_demand) {
    _source = std::make_shared<FMP4MediaSource>(tuple);
    _source->setListener(listener);
    restartMuxer();
}

FMP4MediaSourceMuxer::~FMP4MediaSourceMuxer() {
    _source->flush();
    if (_source->isRegisted()) {
        _source->unregist();
    }
}

// Destroys the current muxer, so it must not be called from within onSegment, which that muxer
// invokes.
void FMP4MediaSourceMuxer::restartMuxer() {
    _muxer = std::make_unique<Fmp4Muxer>(
        [this](const Fmp4Muxer::Buffer &bytes, bool init, bool key) { onSegment(bytes, init, key); });
    for (auto &track : _tracks) {
        _muxer->addTrack(track);
    }
}

bool FMP4MediaSourceMuxer::addTrack(const Track::Ptr &track) {
    if (!track || !_muxer->addTrack(track)) {
        return false;
    }
    _tracks.push_back(track);
    return true;
}

void FMP4MediaSourceMuxer::resetTracks() {
    _tracks.clear();
    _source->clearCache();
    restartMuxer();
}

bool FMP4MediaSourceMuxer::inputFrame(const Frame::Ptr &frame) {
    // Until the source is registered, frames are muxed even on demand: only a finished fragment
    // registers it, and readers need it registered.
    if (_demand && _source->isRegisted()) {
        if (_source->readerCount() == 0) {
            if (!_idle) {
                // Nobody watches: stop muxing. The next reader starts at a fresh key fragment.
                _idle = true;
                _init = nullptr;
                _source->clearCache();
                restartMuxer();
                DebugL << _source->getUrl() << " has no reader: muxing paused (on demand)";
            }
            return true;
        }
        if (_idle) {
            _idle = false;
            DebugL << _source->getUrl() << " has a reader: muxing resumed at the next key frame";
        }
    }
    // Set before the muxer runs because its callback carries no timestamp: onSegment stamps
    // packets with the dts of the latest frame put in.
    _last_dts = frame->dts();
    return _muxer->inputFrame(frame);
}

void FMP4MediaSourceMuxer::flush() {
    // The muxer goes first: what it still emits reaches the source through onSegment and is then
    // flushed with the rest.
    _muxer->flush();
    _source->flush();
}

int FMP4MediaSourceMuxer::readerCount() {
    return _source->readerCount();
}

void FMP4MediaSourceMuxer::onSegment(const Fmp4Muxer::Buffer &bytes, bool init, bool key) {
    if (!bytes || bytes->empty()) {
        return;
    }
    if (init) {
        _init = std::make_shared<FormPacket>(bytes, _last_dts, true);
        _source->setInitSegment(_init, _muxer->getCodecs(), _muxer->getMimeType());
        return;
    }
    _source->onWrite(std::make_shared<FormPacket>(bytes, _last_dts, key, _init));
    if (!_source->isRegisted()) {
        // A player that finds the source gets the initialisation segment and this fragment.
        _source->flush();
        if (!_source->regist() && !_warned_regist) {
            _warned_regist = true;
            WarnL << "could not register " << _source->getUrl() << ": another source holds it";
        }
    }
}

} // namespace mediakit

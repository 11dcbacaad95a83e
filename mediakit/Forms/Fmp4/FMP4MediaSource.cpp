/*
 * Turns a stream's frames into fragmented MP4 and publishes the result to players. inputFrame
 * feeds the current Fmp4Muxer, whose callback leads to onSegment: an initialisation segment is
 * kept, and each later fragment is written with a pointer to it. The track list outlives a muxer,
 * so a replacement can be given the same tracks. The source guards its initialisation segment,
 * codecs and MIME type with one mutex.
 */
#include "mediakit/Forms/Fmp4/FMP4MediaSource.h"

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
    _source->closeByOwner();
}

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

// The list is emptied before restartMuxer(), which would otherwise add the old tracks to the new
// muxer.
void FMP4MediaSourceMuxer::resetTracks() {
    _tracks.clear();
    _source->clearCache();
    restartMuxer();
}

bool FMP4MediaSourceMuxer::inputFrame(const Frame::Ptr &frame) {
    if (_source->pausedForNoReader(_demand, _idle, [this]() {
            _init = nullptr;
            restartMuxer();
        })) {
        return true;
    }
    // Set before the muxer runs, because onSegment stamps its packets with this value: output
    // produced during this call carries the DTS of the frame that triggered it.
    _last_dts = frame->dts();
    return _muxer->inputFrame(frame);
}

void FMP4MediaSourceMuxer::flush() {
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
        // Replaces the pointer and leaves the old packet untouched, so fragments already queued
        // still name the initialisation segment they were made with.
        _init = std::make_shared<FormPacket>(bytes, _last_dts, true);
        _source->setInitSegment(_init, _muxer->getCodecs(), _muxer->getMimeType());
        return;
    }
    _source->writeAndRegist(std::make_shared<FormPacket>(bytes, _last_dts, key, _init), _warned_regist);
}

} // namespace mediakit

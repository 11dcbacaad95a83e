/*
 * Packs frames into MPEG-TS chunks and publishes them as a media source. Each non-empty chunk from
 * the muxer callback is written to the source with the muxer's own timestamp and key flag, and the
 * source is registered once a chunk is in it. With on-demand muxing, a registered source without
 * readers has its cache cleared and its muxer replaced, and frames are discarded until a reader
 * comes.
 */
#include "mediakit/Common/TSMediaSource.h"

#include "mediakit/Common/config.h"
#include "toolkit/Util/logger.h"

StatisticImp(mediakit::TSMediaSourceMuxer);

namespace mediakit {

namespace {

uint32_t configuredMergeMS() {
    GET_CONFIG(uint32_t, merge_ms, General::kMergeWriteMS);
    return merge_ms;
}

} // namespace

TSMediaSource::TSMediaSource(const MediaTuple &tuple) : FormMediaSource("ts", tuple, configuredMergeMS()) {}

// ------------------------------------------------------------------------------------------------

TSMediaSourceMuxer::TSMediaSourceMuxer(const MediaTuple &tuple, const ProtocolOption &option,
                                       const std::weak_ptr<MediaSourceEvent> &listener)
    : _demand(option.ts_demand) {
    _source = std::make_shared<TSMediaSource>(tuple);
    _source->setListener(listener);
    restartMuxer();
}

TSMediaSourceMuxer::~TSMediaSourceMuxer() {
    _source->flush();
    if (_source->isRegisted()) {
        _source->unregist();
    }
}

void TSMediaSourceMuxer::restartMuxer() {
    _muxer = std::make_unique<TsMuxer>(
        [this](const TsMuxer::Buffer &bytes, uint64_t stamp, bool key) { onChunk(bytes, stamp, key); });
    for (auto &track : _tracks) {
        _muxer->addTrack(track);
    }
}

bool TSMediaSourceMuxer::addTrack(const Track::Ptr &track) {
    if (!track || !_muxer->addTrack(track)) {
        return false;
    }
    // Stored only after the muxer took it, so restartMuxer replays no refused track.
    _tracks.push_back(track);
    return true;
}

void TSMediaSourceMuxer::resetTracks() {
    // Cleared before the restart, which would otherwise add the old tracks to the new muxer.
    _tracks.clear();
    _source->clearCache();
    restartMuxer();
}

bool TSMediaSourceMuxer::inputFrame(const Frame::Ptr &frame) {
    if (_demand && _source->isRegisted()) {
        if (_source->readerCount() == 0) {
            if (!_idle) {
                // Nobody watches: stop muxing; the next reader starts at a fresh key chunk.
                _idle = true;
                _source->clearCache();
                restartMuxer();
                DebugL << _source->getUrl() << " has no reader: muxing paused (on demand)";
            }
            // Reports success although the frame is discarded, so a pause does not look like a
            // failure to the caller.
            return true;
        }
        if (_idle) {
            _idle = false;
            DebugL << _source->getUrl() << " has a reader: muxing resumed at the next key frame";
        }
    }
    return _muxer->inputFrame(frame);
}

void TSMediaSourceMuxer::flush() {
    _muxer->flush();
    _source->flush();
}

int TSMediaSourceMuxer::readerCount() {
    return _source->readerCount();
}

void TSMediaSourceMuxer::onChunk(const TsMuxer::Buffer &bytes, uint64_t stamp, bool key) {
    if (!bytes || bytes->empty()) {
        return;
    }
    _source->onWrite(std::make_shared<FormPacket>(bytes, stamp, key));
    if (!_source->isRegisted()) {
        // Pushes out what write merging may still hold, so the chunk is there before players can
        // find the source. A refused registration is tried again with the next chunk but logged
        // once.
        _source->flush();
        if (!_source->regist() && !_warned_regist) {
            _warned_regist = true;
            WarnL << "could not register " << _source->getUrl() << ": another source holds it";
        }
    }
}

} // namespace mediakit

/*
 * Frames go into a TsMuxer, which hands finished chunks back through onChunk, and from there the
 * source merges, registers and distributes them. The accepted tracks are remembered so that the
 * muxer can be thrown away and rebuilt at any time.
 */
#include "mediakit/Forms/Ts/TSMediaSource.h"

#include "mediakit/Core/config.h"
#include "toolkit/Util/logger.h"

StatisticImp(mediakit::TSMediaSourceMuxer);

namespace mediakit {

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
    _source->closeByOwner();
}

// Replaces the muxer, dropping whatever it still held, and gives the new one the same tracks. The
// callback may capture this because the muxer is owned here.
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
    _tracks.push_back(track);
    return true;
}

void TSMediaSourceMuxer::resetTracks() {
    // Emptied before restartMuxer, which would otherwise add the old tracks again.
    _tracks.clear();
    _source->clearCache();
    restartMuxer();
}

bool TSMediaSourceMuxer::inputFrame(const Frame::Ptr &frame) {
    // While paused the frame is reported as taken but never reaches the muxer.
    if (_source->pausedForNoReader(_demand, _idle, [this]() { restartMuxer(); })) {
        return true;
    }
    return _muxer->inputFrame(frame);
}

void TSMediaSourceMuxer::flush() {
    // The muxer goes first: a chunk it releases lands in the source's merge window, which the
    // second flush then empties.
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
    _source->writeAndRegist(std::make_shared<FormPacket>(bytes, stamp, key), _warned_regist);
}

} // namespace mediakit

/*
 * Frames enter at inputFrame, are packetised by the encoder of their track type and leave through
 * writeBlock as finished blocks. The source holds those blocks for the merge window and then
 * writes them as one list to the ring, where readers on other pollers pick them up. Registration
 * is driven by blocks: a block at which a reader may start triggers tryRegist, which publishes the
 * description before the source can be found. Only the description is guarded by the mutex; the
 * merge cache, the flush flag and the muxer's state belong to the writing thread.
 */
#include "mediakit/Forms/Rtsp/RtspMediaSource.h"

#include "mediakit/Core/config.h"
#include "mediakit/Forms/FormMediaSource.h"
#include "toolkit/Util/logger.h"
#include "toolkit/Util/util.h"

using namespace toolkit;

StatisticImp(mediakit::RtspMediaSourceMuxer);

namespace mediakit {

namespace {

// Size of one ring item, handed to the ring at construction. Entries are dereferenced unchecked
// because onWrite drops null blocks before they can join a list.
size_t rtspRingItemBytes(const RtspMediaSource::RingDataType &list) {
    size_t bytes = 0;
    if (list) {
        for (auto &b : *list) {
            bytes += b->size();
        }
    }
    return bytes;
}

// Tells picture data from parameter sets and SEI by the type bits of the first byte after the
// start code. H.265 keeps the type in bits 1 to 6: 0x26 gives 19, a slice, while 0x40 gives 32, a
// parameter set. For H.264 the low five bits count: 0x65 gives 5, a slice, and 0x67 gives 7, which
// is not. A frame with nothing after its prefix is false, which also keeps the read in bounds.
bool isVclNal(const Frame::Ptr &frame) {
    if (frame->size() <= frame->prefixSize()) {
        return false;
    }
    const uint8_t b = static_cast<uint8_t>(frame->data()[frame->prefixSize()]);
    if (frame->getCodecId() == CodecH265) {
        return ((b >> 1) & 0x3F) < 32;
    }
    const int type = b & 0x1F;
    return type >= 1 && type <= 5;
}

uint32_t randomSsrc() {
    auto r = makeRandStr(4, false);
    // Each char passes through uint8_t first, otherwise a negative one would sign-extend and
    // overwrite the higher bytes. Bytes 12 34 56 78 (hex) give 0x12345678.
    return (uint32_t(uint8_t(r[0])) << 24) | (uint32_t(uint8_t(r[1])) << 16) | (uint32_t(uint8_t(r[2])) << 8) |
           uint8_t(r[3]);
}

} // namespace

// ------------------------------------------------------------------------------------------------
// RtspMediaSource

RtspMediaSource::RtspMediaSource(const MediaTuple &tuple)
    : MediaSource("rtsp", tuple), _ring(RingType::create(getUrl(), rtspRingItemBytes)), _merge_ms(configuredMergeMS()),
      _cache(_merge_ms, [this](RingDataType list, bool key_pos) { _ring->write(std::move(list), key_pos); }) {}

RtspMediaSource::~RtspMediaSource() {
    // The ring is shared and can outlive the source, so the callback is taken off it here.
    _ring->setOnReaderChanged(nullptr);
}

std::shared_ptr<RtspMediaSource::RingType::Reader> RtspMediaSource::attachReader(const EventPoller::Ptr &poller,
                                                                                 bool use_cache) {
    // Installed by the first attach and before it, so that the first reader is reported too;
    // players attaching from several pollers at once still install it only once.
    std::call_once(_reader_cb_once, [this]() { _ring->setOnReaderChanged(readerChangedCallback()); });
    return _ring->attach(poller, use_cache);
}

int RtspMediaSource::readerCount() {
    return _ring->readerCount();
}

void RtspMediaSource::getPlayerList(const PlayerListCallback &cb, const PlayerConverter &convert) {
    _ring->getPlayerList(cb, convert);
}

std::string RtspMediaSource::getSdp() const {
    std::lock_guard<std::mutex> lck(_mtx);
    return _sdp;
}

std::vector<RtspMediaSource::TrackInfo> RtspMediaSource::getTrackInfo() const {
    std::lock_guard<std::mutex> lck(_mtx);
    return _tracks;
}

void RtspMediaSource::setDescription(std::string sdp, std::vector<TrackInfo> tracks) {
    std::lock_guard<std::mutex> lck(_mtx);
    _sdp = std::move(sdp);
    _tracks = std::move(tracks);
}

// Counts the block and passes it to the merge cache, whose callback writes the merged list to the
// ring. Must run on the writing thread, since neither the cache nor the flag is locked.
void RtspMediaSource::onWrite(RtpBlock::Ptr block, bool key_pos) {
    if (!block) {
        return;
    }
    addBytes(block->size());
    _blocks.fetch_add(1, std::memory_order_relaxed);
    // Read before the call below, where the block is moved away and argument order is unspecified.
    const uint64_t stamp = block->stamp();
    _cache.inputPacket(stamp, std::move(block), key_pos);
    // At most one timer is pending. If the cache was flushed by other means meanwhile, the timer
    // still fires and sends whatever is held by then, earlier than a full window but never later.
    if (_cache.pendingPackets() && !_flush_armed) {
        // The merge window counts stream time; should the publisher pause, what is held goes out
        // after the same span of wall time.
        _flush_armed = true;
        std::weak_ptr<MediaSource> weak_self = weak_from_this();
        // The current poller is preferred because the delayed flush touches the same unlocked
        // cache as this method.
        auto poller = EventPoller::getCurrentPoller();
        if (!poller) {
            poller = getOwnerPoller();
        }
        poller->doDelayTask(_merge_ms, [weak_self]() -> uint64_t {
            if (auto self = std::static_pointer_cast<RtspMediaSource>(weak_self.lock())) {
                self->_flush_armed = false;
                self->_cache.flush();
            }
            return 0;
        });
    }
}

void RtspMediaSource::flush() {
    _cache.flush();
}

void RtspMediaSource::clearCache() {
    // Held blocks go into the ring before its cache is cleared; the other way round, old blocks
    // would end up in the fresh cache.
    _cache.flush();
    _ring->clearCache();
}

// ------------------------------------------------------------------------------------------------
// RtspMediaSourceMuxer

RtspMediaSourceMuxer::RtspMediaSourceMuxer(const MediaTuple &tuple, const ProtocolOption &option,
                                           const std::weak_ptr<MediaSourceEvent> &listener)
    : _demand(option.rtsp_demand), _session_name(tuple.app + "/" + tuple.stream) {
    _source = std::make_shared<RtspMediaSource>(tuple);
    _source->setListener(listener);
}

RtspMediaSourceMuxer::~RtspMediaSourceMuxer() {
    // Flushed first, so that the last merged blocks reach the readers before the source is
    // unregistered.
    _source->flush();
    if (_source->isRegisted()) {
        _source->unregist();
    }
}

bool RtspMediaSourceMuxer::addTrack(const Track::Ptr &track) {
    // One encoder per track type keeps encoderOf unambiguous. The limit of 8 matches _last_sr and
    // _sr_sent, which are indexed by the track index given out below (0 to 7).
    if (!track || _encoders.size() >= 8 || encoderOf(track->getTrackType())) {
        return false;
    }
    auto enc = RtpEncoder::create(track, static_cast<uint8_t>(_encoders.size()), randomSsrc());
    if (!enc) {
        WarnL << "rtsp form of " << _source->getUrl() << " cannot carry " << track->getCodecName()
              << ", track left out";
        return false;
    }
    if (track->getTrackType() == TrackVideo) {
        _has_video = true;
    }
    _encoders.push_back(std::move(enc));
    return true;
}

void RtspMediaSourceMuxer::addTrackCompleted() {
    _completed = true;
}

// Makes the sink ready for new tracks while the source stays registered. Clearing _described makes
// the next key block renew the description, and clearing _clock_set ties the wall clock to the new
// stream's first frame.
void RtspMediaSourceMuxer::resetTracks() {
    _encoders.clear();
    _completed = false;
    _described = false;
    _has_video = false;
    _video_block = RtpBlockWriter();
    _video_key = false;
    _clock_set = false;
    for (auto &s : _sr_sent) {
        s = false;
    }
    _source->clearCache();
}

RtpEncoder::Ptr RtspMediaSourceMuxer::encoderOf(TrackType type) const {
    for (auto &e : _encoders) {
        if (e->trackType() == type) {
            return e;
        }
    }
    return nullptr;
}

bool RtspMediaSourceMuxer::tracksReady() const {
    if (!_completed || _encoders.empty()) {
        return false;
    }
    for (auto &e : _encoders) {
        if (!e->track()->ready()) {
            return false;
        }
    }
    return true;
}

// Does nothing until the tracks are complete and ready, so writeBlock may call it again and again.
// A failed registration is likewise retried at the next key block, with a warning only the first
// time.
void RtspMediaSourceMuxer::tryRegist() {
    if (!tracksReady()) {
        return;
    }
    std::vector<RtspMediaSource::TrackInfo> info;
    for (auto &e : _encoders) {
        RtspMediaSource::TrackInfo t;
        t.index = e->trackIndex();
        t.type = e->trackType();
        t.codec = e->track()->getCodecId();
        t.ssrc = e->ssrc();
        t.clock = e->clockRate();
        info.push_back(t);
    }
    _source->setDescription(makeSdp(_encoders, _session_name), std::move(info));
    _described = true;
    if (_source->isRegisted()) {
        // The stream started over with new tracks: new players get the new description.
        return;
    }
    // A player that finds the source gets this key block at once.
    _source->flush();
    if (!_source->regist() && !_warned_regist) {
        _warned_regist = true;
        WarnL << "could not register " << _source->getUrl() << ": another source holds it";
    }
}

// Appends a report for each track that is due, or for every track when all is set. With a last
// report at 1000, stamp 5900 is skipped (4900 < 5000) and 6000 is reported. A stamp that went
// back, say to 900, reports at once; the last condition is there because the unsigned difference
// would otherwise wrap.
void RtspMediaSourceMuxer::addSenderReports(RtpBlockWriter &out, uint64_t stamp, bool all) {
    const int64_t ntp = _ntp_base_ms + static_cast<int64_t>(stamp);
    for (auto &e : _encoders) {
        const auto i = e->trackIndex();
        if (!all && _sr_sent[i] && stamp - _last_sr[i] < kSenderReportMs && stamp >= _last_sr[i]) {
            continue;
        }
        // Only tracks that have sent something have an RTP time worth reporting.
        _sr_sent[i] = true;
        _last_sr[i] = stamp;
        out.addRtcp(i, e->makeSenderReport(stamp, static_cast<uint64_t>(ntp > 0 ? ntp : 0)));
    }
}

void RtspMediaSourceMuxer::writeBlock(RtpBlockWriter &out, uint64_t stamp, bool key) {
    auto block = out.finish(stamp, key);
    if (!block) {
        return;
    }
    // A reader may start at a video key frame; a stream without video at any block.
    const bool key_pos = _has_video ? key : true;
    // Written before tryRegist, whose flush then puts this block into the ring ahead of
    // registration.
    _source->onWrite(std::move(block), key_pos);
    if (key_pos && (!_source->isRegisted() || !_described)) {
        tryRegist();
    }
}

bool RtspMediaSourceMuxer::inputFrame(const Frame::Ptr &frame) {
    if (!frame) {
        return false;
    }
    // The pause applies only after registration, because registering itself needs blocks to be
    // written.
    if (_demand && _source->isRegisted()) {
        if (_source->readerCount() == 0) {
            if (!_idle) {
                // Nobody watches: stop packetising. The next reader starts at a fresh key frame.
                _idle = true;
                _video_block = RtpBlockWriter();
                _video_key = false;
                _source->clearCache();
                DebugL << _source->getUrl() << " has no reader: packetising paused (on demand)";
            }
            // The frame counts as taken although nothing was packetised.
            return true;
        }
        if (_idle) {
            _idle = false;
            DebugL << _source->getUrl() << " has a reader: packetising resumed at the next key frame";
        }
    }
    auto enc = encoderOf(frame->getTrackType());
    if (!enc) {
        return false;
    }
    if (!_clock_set) {
        _clock_set = true;
        // With the wall clock at 1000000 and a first dts of 400 the base is 999600, so a frame at
        // 440 is reported as 1000040.
        _ntp_base_ms = static_cast<int64_t>(getCurrentMillisecond(true)) - static_cast<int64_t>(frame->dts());
    }
    if (frame->getTrackType() == TrackVideo) {
        enc->inputFrame(frame, _video_block);
        if (frame->keyFrame()) {
            _video_key = true;
        }
        if (isVclNal(frame)) {
            // The picture ends its block: parameter sets and SEI before it travel with it.
            addSenderReports(_video_block, frame->dts(), _video_key);
            writeBlock(_video_block, frame->dts(), _video_key);
            _video_key = false;
        }
        return true;
    }
    // Each audio frame makes a block of its own, preceded by the reports that are due.
    RtpBlockWriter out(frame->size() + 64);
    addSenderReports(out, frame->dts(), false);
    enc->inputFrame(frame, out);
    writeBlock(out, frame->dts(), false);
    return true;
}

// Empties the merge window only; an unfinished _video_block keeps waiting for its picture.
void RtspMediaSourceMuxer::flush() {
    _source->flush();
}

int RtspMediaSourceMuxer::readerCount() {
    return _source->readerCount();
}

} // namespace mediakit

/*
 * Cuts a stream into HLS segments held in memory and serves them by name along with the playlist.
 * Frames go through inputFrame to a packer, whose chunks reach onChunk and then the HlsMaker;
 * finished segments come back through onSegment, which registers the source. The packer and the
 * maker are replaced separately: a track reset renews the packer alone, while an on-demand pause
 * drops the maker and resuming creates another. The source shares the maker with request threads
 * under a mutex, and it may have none during a pause.
 */
#include "mediakit/Forms/Hls/HlsMediaSource.h"

#include <algorithm>
#include <cmath>

#include "mediakit/Core/config.h"
#include "mediakit/Wire/Ts/TsMuxer.h"
#include "toolkit/Util/logger.h"
#include "toolkit/Util/util.h"

using namespace toolkit;

StatisticImp(mediakit::HlsMediaSourceMuxer);

namespace mediakit {

namespace {

// Margin over two segment lengths before a client that stopped fetching counts as gone.
constexpr uint64_t kPlayerIdleMarginMs = 3000;

// A configured length of zero or less falls back to 2 seconds, so the segment options and the idle
// timeout work from the same positive value.
float segmentSeconds() {
    GET_CONFIG(float, seg_dur, Hls::kSegmentDuration);
    return seg_dur > 0 ? seg_dur : 2.0f;
}

} // namespace

HlsMediaSource::HlsMediaSource(const MediaTuple &tuple, const std::string &schema) : MediaSource(schema, tuple) {}

// The factor 2000 is two segments expressed in milliseconds: with 2-second segments the result is
// 4000 + 3000 = 7000 ms.
uint64_t HlsMediaSource::playerIdleMs() {
    return static_cast<uint64_t>(std::lround(segmentSeconds() * 2000.0f)) + kPlayerIdleMarginMs;
}

int HlsMediaSource::readerCount() {
    return detachedReaderCount();
}

void HlsMediaSource::getPlayerList(const PlayerListCallback &cb, const PlayerConverter &convert) {
    auto peers = detachedReaderList();
    std::list<std::any> out;
    for (auto &p : peers) {
        // Without a converter the peer itself is wrapped, so the callback receives one entry per
        // detached reader either way.
        out.emplace_back(convert ? convert(p) : std::any(p));
    }
    if (cb) {
        cb(out);
    }
}

// ---- playlist and segments

std::string HlsMediaSource::getPlaylist() const {
    // The pointer is copied under the lock and used outside it. The copy keeps the maker alive if
    // setMaker replaces it meanwhile, and setMaker does not wait while the playlist is fetched.
    // With no maker the playlist is empty.
    std::shared_ptr<HlsMaker> maker;
    {
        std::lock_guard<std::mutex> lck(_maker_mtx);
        maker = _maker;
    }
    return maker ? maker->getPlaylist() : std::string();
}

HlsMaker::Segment::Ptr HlsMediaSource::getSegment(const std::string &name) const {
    std::shared_ptr<HlsMaker> maker;
    {
        std::lock_guard<std::mutex> lck(_maker_mtx);
        maker = _maker;
    }
    return maker ? maker->getSegment(name) : nullptr;
}

int64_t HlsMediaSource::firstSegmentDelayMs() const {
    std::lock_guard<std::mutex> lck(_maker_mtx);
    // -1 means there is no maker, as during an on-demand pause.
    return _maker ? _maker->firstSegmentDelayMs() : -1;
}

void HlsMediaSource::setMaker(std::shared_ptr<HlsMaker> maker) {
    std::lock_guard<std::mutex> lck(_maker_mtx);
    _maker = std::move(maker);
}

// ------------------------------------------------------------------------------------------------

namespace {

// Adapts TsMuxer to the packer interface, so the muxer class below can work with another container
// through HlsFormat alone.
class TsPacker : public HlsPacker {
public:
    explicit TsPacker(onChunk chunk) : _ts(std::move(chunk)) {}
    bool addTrack(const Track::Ptr &track) override { return _ts.addTrack(track); }
    bool inputFrame(const Frame::Ptr &frame) override { return _ts.inputFrame(frame); }
    void flush() override { _ts.flush(); }

private:
    TsMuxer _ts;
};

} // namespace

const HlsFormat &hlsTsFormat() {
    // The initialisation callback is ignored, because TS segments carry no separate initialisation
    // segment.
    static const HlsFormat format{"hls", ".ts", [](HlsPacker::onChunk chunk, HlsPacker::onInit) {
                                      return std::unique_ptr<HlsPacker>(new TsPacker(std::move(chunk)));
                                  }};
    return format;
}

HlsMediaSourceMuxer::HlsMediaSourceMuxer(const MediaTuple &tuple, const ProtocolOption &option,
                                         const std::weak_ptr<MediaSourceEvent> &listener, const HlsFormat &format)
    : _demand(option.hls_demand), _format(format) {
    GET_CONFIG(uint32_t, seg_num, Hls::kSegmentNum);
    GET_CONFIG(uint32_t, seg_retain, Hls::kSegmentRetain);
    _options.segment_duration = segmentSeconds();
    // The live window must be bounded: 0 (list everything) would keep the whole stream in memory.
    _options.playlist_size = seg_num ? seg_num : 3;
    _options.delete_delay = seg_retain;
    _options.keep_in_memory = true;
    _options.segment_extension = _format.segment_extension;
    _source = std::make_shared<HlsMediaSource>(tuple, _format.schema);
    _source->setListener(listener);
    // The packer comes first, then the maker. A chunk that arrived in between would be discarded
    // by onChunk, which checks for a null maker.
    restartPacker();
    newRun();
}

HlsMediaSourceMuxer::~HlsMediaSourceMuxer() {
    if (_source->isRegisted()) {
        _source->unregist();
    }
    _source->endDetachedReaders();
}

// Builds an empty packer and gives it the known tracks again. The group counters restart too,
// since bytes counted for the old packer say nothing about the new output.
void HlsMediaSourceMuxer::restartPacker() {
    _packer = _format.make_packer(
        [this](const HlsPacker::Buffer &bytes, uint64_t stamp, bool key) { onChunk(bytes, stamp, key); },
        [this](const HlsPacker::Buffer &bytes) { onInit(bytes); });
    for (auto &track : _tracks) {
        _packer->addTrack(track);
    }
    _gop_bytes = 0;
    _gop_dropping = false;
}

// Starts with a fresh maker, so segments from before a pause are not listed next to new ones. The
// callback is set before the maker is published through the source.
void HlsMediaSourceMuxer::newRun() {
    _maker = std::make_shared<HlsMaker>(_options);
    _maker->setOnSegmentAdded([this](const HlsMaker::Segment::Ptr &segment) { onSegment(segment); });
    _source->setMaker(_maker);
}

bool HlsMediaSourceMuxer::addTrack(const Track::Ptr &track) {
    if (!track || !_packer->addTrack(track)) {
        return false;
    }
    _tracks.push_back(track);
    return true;
}

void HlsMediaSourceMuxer::resetTracks() {
    _tracks.clear();
    restartPacker();
    // The maker is null while muxing is paused; the next run then begins with a new one, so there
    // is nothing to mark.
    if (_maker) {
        // What follows may have other codec parameters (RFC 8216 4.3.2.3).
        _maker->inputDiscontinuity();
    }
}

bool HlsMediaSourceMuxer::inputFrame(const Frame::Ptr &frame) {
    // Before registration frames are muxed regardless of demand, because the first finished
    // segment is what registers the source.
    if (_demand && _source->isRegisted()) {
        // HLS clients fetch and disconnect, so a recent request counts as interest even with no
        // reader listed. With 2-second segments, muxing goes on until 7 seconds have passed since
        // the last request.
        const bool wanted = _source->readerCount() > 0 ||
                            getCurrentMillisecond() - _source->lastRequestMs() < HlsMediaSource::playerIdleMs();
        if (!wanted) {
            if (!_idle) {
                _idle = true;
                _maker = nullptr;
                _source->setMaker(nullptr);
                // Discards the half-built output now and leaves a packer with the tracks in place,
                // so resuming needs just a new maker.
                restartPacker();
                InfoL << _source->getUrl() << " has had no HLS request for a while: muxing paused (on demand)";
            }
            return true;
        }
        if (_idle) {
            _idle = false;
            newRun();
            InfoL << _source->getUrl() << " was asked for: HLS muxing resumed at the next key frame";
        }
    }
    return _packer->inputFrame(frame);
}

void HlsMediaSourceMuxer::flush() {
    if (_idle) {
        return;
    }
    // The packer goes first: its remaining bytes arrive through onChunk and must be in the maker
    // before that is flushed.
    _packer->flush();
    if (_maker) {
        _maker->flush();
    }
}

int HlsMediaSourceMuxer::readerCount() {
    return _source->readerCount();
}

void HlsMediaSourceMuxer::onInit(const HlsPacker::Buffer &bytes) {
    if (_maker) {
        _maker->inputInit(bytes);
    }
}

void HlsMediaSourceMuxer::onChunk(const HlsPacker::Buffer &bytes, uint64_t stamp, bool key) {
    if (!_maker || !bytes) {
        return;
    }
    if (key) {
        _gop_bytes = 0;
        // Dropping lasts until a key chunk, even if a smaller chunk would fit again, since a gap
        // inside the group would break decoding. With a limit of 100 bytes and 90 held, a chunk of
        // 20 starts the dropping and a following chunk of 5 is dropped too. A key chunk is
        // accepted whatever its size.
        _gop_dropping = false;
    } else if (_gop_dropping || _gop_bytes + bytes->size() > kMaxOpenGopBytes) {
        // A group of pictures that never ends would grow the open segment without bound.
        _gop_dropping = true;
        ++_dropped_chunks;
        const uint64_t now = getCurrentMillisecond();
        // Limits the warning to one per 10 seconds, while the counter covers the chunks dropped in
        // between.
        if (now - _last_drop_log_ms >= 10000) {
            _last_drop_log_ms = now;
            WarnL << "group of pictures of " << _source->getUrl() << " exceeds " << kMaxOpenGopBytes
                  << " bytes: dropping until the next key frame (" << _dropped_chunks << " chunks so far)";
        }
        return;
    }
    _gop_bytes += bytes->size();
    _maker->inputTs(bytes, stamp, key);
}

void HlsMediaSourceMuxer::onSegment(const HlsMaker::Segment::Ptr &segment) {
    if (segment && segment->data) {
        _source->addBytes(segment->data->size());
    }
    // Registration waits for a finished segment, so a player that finds the source has something
    // to fetch. If the name is taken, each later segment tries again, but the warning is logged
    // once.
    if (_source->isRegisted()) {
        return;
    }
    _source->touch();
    if (!_source->regist() && !_warned_regist) {
        _warned_regist = true;
        WarnL << "could not register " << _source->getUrl() << ": another source holds it";
    }
}

} // namespace mediakit

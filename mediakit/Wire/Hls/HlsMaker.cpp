/*
 * Cuts a stream of timed media chunks into segments and keeps a playlist text that matches the
 * segments on offer. Frames pass through the muxer, whose callback lands in inputTs; ready chunks
 * go there directly. inputTs gathers bytes in _cur and, at a suitable key chunk, has closeSegment
 * turn them into a Segment. closeSegment moves older segments from _listed to _retired and then
 * out, rebuilds the text and runs the callbacks. The open-segment fields belong to the producer
 * and need no lock; _mtx guards the lists and the playlist shared with readers.
 */
#include "mediakit/Wire/Hls/HlsMaker.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

StatisticImp(mediakit::HlsMaker);

namespace mediakit {

namespace {
// Guess for the length of the last frame of a stream, when nothing better is known.
constexpr uint64_t kDefaultFrameMs = 40;
} // namespace

HlsMaker::HlsMaker(Options options)
    : _options(std::move(options)),
      _ts([this](const TsMuxer::Buffer &bytes, uint64_t ts, bool key) { inputTs(bytes, ts, key); }) {
    float seconds = _options.segment_duration;
    // Written as a negated test so that NaN also falls back to 2 seconds, along with zero and
    // negative lengths.
    if (!(seconds > 0)) {
        seconds = 2.0f;
    }
    _segment_ms = static_cast<uint64_t>(std::lround(seconds * 1000.0f));
    // A positive length under half a millisecond rounds to 0, which would cut even at a key chunk
    // with an unchanged timestamp.
    if (!_segment_ms) {
        _segment_ms = 1;
    }
}

HlsMaker::~HlsMaker() = default;

void HlsMaker::inputTs(const std::shared_ptr<const std::string> &bytes, uint64_t ts, bool key) {
    if (!bytes || bytes->empty()) {
        return;
    }
    if (_ended) {
        // A stream that goes on after flush() starts a new playlist run.
        _ended = false;
        std::lock_guard<std::mutex> lock(_mtx);
        // Rebuilds the text without the end tag at once, not just when the next segment is
        // complete. This happens even if the chunk is then dropped for not being a key one.
        updatePlaylist_l();
    }
    if (!_open) {
        // Every segment starts where a player can join.
        if (!key) {
            return;
        }
        _open = true;
        _cur_start = _cur_max = _last_ts = ts;
        _last_delta = 0;
        if (!_have_first) {
            _have_first = true;
            _first_ts = ts;
        }
    } else if (key && (ts < _cur_start || ts - _cur_start >= _segment_ms)) {
        // A normal cut lasts until this key chunk: start 1000, key at 3000 gives 2000 ms. When the
        // timestamp has jumped back there is no such end, so the span seen so far is extended by
        // one frame: start 5000, maximum 6960, last step 40 gives 2000 ms.
        uint64_t duration =
            ts >= _cur_start ? ts - _cur_start : _cur_max - _cur_start + std::max(_last_delta, kDefaultFrameMs);
        closeSegment(duration);
        _open = true;
        _cur_start = _cur_max = _last_ts = ts;
        _last_delta = 0;
    }
    // A repeated or backward timestamp leaves the last positive step in place as the estimate of a
    // frame's length.
    if (ts > _last_ts) {
        _last_delta = ts - _last_ts;
    }
    _last_ts = ts;
    // With reordered timestamps the last chunk need not be the latest, so the end is taken from
    // the maximum.
    _cur_max = std::max(_cur_max, ts);
    _cur.append(*bytes);
}

// Places the end one step after the latest timestamp: 0 to 1960 with a last step of 40 gives 2000
// ms. A segment without a forward step yet uses kDefaultFrameMs.
uint64_t HlsMaker::openDurationMs() const {
    return _cur_max - _cur_start + (_last_delta ? _last_delta : kDefaultFrameMs);
}

void HlsMaker::inputInit(const std::shared_ptr<const std::string> &bytes) {
    if (!bytes || bytes->empty()) {
        return;
    }
    if (_open) {
        // A segment holds fragments of one initialisation segment only.
        closeSegment(openDurationMs());
    }
    auto map = std::make_shared<Segment>();
    map->sequence = _next_map++;
    map->name = "init-" + std::to_string(map->sequence) + ".mp4";
    map->uri = _options.uri_prefix + map->name;
    map->data = bytes;
    // Finished segments keep the map they were made with. closeSegment spots a change by comparing
    // pointers, so sending the same bytes again still counts as a new map.
    _map = std::move(map);
}

void HlsMaker::inputDiscontinuity() {
    if (_open) {
        closeSegment(openDurationMs());
    }
    // Stays set until the next segment is made, so several calls in a row yield one discontinuity.
    _discontinuity = true;
}

void HlsMaker::flush() {
    // Has to come first: any chunk the muxer still hands over goes through inputTs and belongs in
    // the segment closed below.
    _ts.flush();
    if (_open) {
        closeSegment(openDurationMs());
    }
    _ended = true;
    std::lock_guard<std::mutex> lock(_mtx);
    updatePlaylist_l();
}

void HlsMaker::closeSegment(uint64_t duration_ms) {
    _open = false;
    if (_cur.empty()) {
        return;
    }
    if (!duration_ms) {
        duration_ms = 1;
    }
    auto seg = std::make_shared<Segment>();
    seg->sequence = _next_sequence++;
    seg->name = std::to_string(seg->sequence) + _options.segment_extension;
    seg->uri = _options.uri_prefix + seg->name;
    seg->duration_ms = duration_ms;
    seg->start_ms = _cur_start;
    seg->map = _map;
    // The very first segment has nothing to break from, so it is not marked.
    seg->discontinuity = seg->sequence > 0 && (_map != _last_map || _discontinuity);
    _last_map = _map;
    _discontinuity = false;
    // The bytes are moved, not copied; _cur is then reassigned because a moved-from string has
    // unspecified content.
    seg->data = std::make_shared<const std::string>(std::move(_cur));
    _cur = std::string();
    // Reserves a quarter more than this segment took, to save regrowth if the next one is of
    // similar size.
    _cur.reserve(seg->data->size() + seg->data->size() / 4);

    Segment::Ptr added = seg;
    Segment::Ptr listed = seg;
    // The added callback still gets the bytes, while the lists and the removed callback see a copy
    // without them. Map bytes stay in memory either way.
    if (!_options.keep_in_memory) {
        auto meta = std::make_shared<Segment>(*seg);
        meta->data.reset();
        listed = meta;
    }
    std::vector<Segment::Ptr> removed;
    {
        std::lock_guard<std::mutex> lock(_mtx);
        _listed.push_back(listed);
        _max_duration_ms = std::max(_max_duration_ms, duration_ms);
        if (_first_delay_ms < 0) {
            _first_delay_ms = static_cast<int64_t>(_cur_start + duration_ms - _first_ts);
        }
        if (_options.playlist_size) {
            while (_listed.size() > _options.playlist_size) {
                // Keeps the total in the playlist steady: while this segment heads the list
                // updatePlaylist_l adds 1 for it, and afterwards the counter holds that 1.
                if (_listed.front()->discontinuity) {
                    // RFC 8216 4.3.3.3: counts the discontinuities no longer listed.
                    ++_discontinuity_sequence;
                }
                _retired.push_back(_listed.front());
                _listed.pop_front();
            }
        }
        // With a delay of 2, the third segment to leave the playlist pushes out the first. The
        // removed vector keeps it alive for the callback after the lock is released.
        while (_retired.size() > _options.delete_delay) {
            removed.push_back(_retired.front());
            _retired.pop_front();
        }
        updatePlaylist_l();
    }
    // Callbacks run outside the lock: they may read the playlist.
    if (_on_added) {
        _on_added(added);
    }
    if (_on_removed) {
        for (auto &r : removed) {
            _on_removed(r);
        }
    }
}

// Rebuilds the whole text from _listed; the caller must hold _mtx.
void HlsMaker::updatePlaylist_l() {
    if (_listed.empty()) {
        _playlist.clear();
        return;
    }
    // The target duration never shrinks while the stream runs (RFC 8216 6.2.1), so it is the ceiling of the
    // longest segment made so far.
    uint64_t target = std::max<uint64_t>(1, (_max_duration_ms + 999) / 1000);
    std::string out;
    out.reserve(128 + _listed.size() * 48);
    char line[96];
    // EXT-X-MAP outside I-frame playlists needs version 6; fMP4 segments are version 7 (RFC 8216 7).
    const bool fmp4 = _listed.front()->map != nullptr;
    out += fmp4 ? "#EXTM3U\n#EXT-X-VERSION:7\n" : "#EXTM3U\n#EXT-X-VERSION:3\n";
    // Rounded up: a longest segment of 2001 ms gives 3, one of 2000 ms gives 2.
    snprintf(line, sizeof(line), "#EXT-X-TARGETDURATION:%llu\n", static_cast<unsigned long long>(target));
    out += line;
    snprintf(line, sizeof(line), "#EXT-X-MEDIA-SEQUENCE:%llu\n",
             static_cast<unsigned long long>(_listed.front()->sequence));
    out += line;
    // The first listed segment's own discontinuity is counted here instead of tagged.
    const uint64_t discontinuities = _discontinuity_sequence + (_listed.front()->discontinuity ? 1 : 0);
    if (discontinuities) {
        snprintf(line, sizeof(line), "#EXT-X-DISCONTINUITY-SEQUENCE:%llu\n",
                 static_cast<unsigned long long>(discontinuities));
        out += line;
    }
    const Segment *map = nullptr;
    for (auto &s : _listed) {
        if (s->discontinuity && &s != &_listed.front()) {
            out += "#EXT-X-DISCONTINUITY\n";
        }
        // Written again only when the map changes, since the tag holds for the segments that
        // follow it.
        if (s->map && s->map.get() != map) {
            map = s->map.get();
            out += "#EXT-X-MAP:URI=\"";
            out += map->uri;
            out += "\"\n";
        }
        // Integer parts keep the decimal point independent of the locale; 2040 ms prints as 2.040.
        snprintf(line, sizeof(line), "#EXTINF:%llu.%03llu,\n", static_cast<unsigned long long>(s->duration_ms / 1000),
                 static_cast<unsigned long long>(s->duration_ms % 1000));
        out += line;
        out += s->uri;
        out += '\n';
    }
    if (_ended) {
        out += "#EXT-X-ENDLIST\n";
    }
    _playlist = std::move(out);
}

std::string HlsMaker::getPlaylist() const {
    std::lock_guard<std::mutex> lock(_mtx);
    return _playlist;
}

HlsMaker::Segment::Ptr HlsMaker::getSegment(const std::string &name) const {
    std::lock_guard<std::mutex> lock(_mtx);
    // A map is found through the segments that refer to it, so one that no finished segment uses
    // yet is not found.
    for (auto *list : {&_listed, &_retired}) {
        for (auto &s : *list) {
            if (s->name == name || s->uri == name) {
                return s;
            }
            if (s->map && (s->map->name == name || s->map->uri == name)) {
                return s->map;
            }
        }
    }
    return nullptr;
}

size_t HlsMaker::segmentCount() const {
    std::lock_guard<std::mutex> lock(_mtx);
    return _listed.size();
}

uint64_t HlsMaker::mediaSequence() const {
    std::lock_guard<std::mutex> lock(_mtx);
    return _listed.empty() ? 0 : _listed.front()->sequence;
}

int64_t HlsMaker::firstSegmentDelayMs() const {
    std::lock_guard<std::mutex> lock(_mtx);
    return _first_delay_ms;
}

} // namespace mediakit

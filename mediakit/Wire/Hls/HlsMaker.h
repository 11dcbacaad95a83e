#pragma once
// Live HLS (RFC 8216), segments held in memory: MPEG-TS segments, or fMP4 ones behind an initialisation
// segment (EXT-X-MAP, playlist version 7).
//
// Segments are cut at key frames once the current one has reached the segment length, so each begins with
// PAT/PMT (TS) or a movie fragment (fMP4) and a key picture. The playlist lists the last `playlist_size` segments; a
// segment that leaves it stays fetchable for `delete_delay` more segments, because a player may still be loading it
// from the previous playlist. Callbacks report each segment when it is complete and when it is finally dropped, so a
// recorder can mirror segments elsewhere (bytes, duration, name) without knowing how they were made.
//
// Input is frames (muxed by an own TsMuxer) or ready chunks: TS chunks from a TsMuxer the caller shares with
// another form, or movie fragments after the initialisation segment they need (inputInit). A new
// initialisation segment completes the open segment; the playlist names it in an EXT-X-MAP before the first
// segment that needs it, with an EXT-X-DISCONTINUITY when it replaces another (new codec configuration or a
// restarted timeline). Production is single-threaded; the read side (playlist, segment lookup, counters) may be called
// from any thread.
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "mediakit/Codec/Frame.h"
#include "mediakit/Codec/Track.h"
#include "mediakit/Wire/Ts/TsMuxer.h"
#include "toolkit/Util/ObjectStatistic.h"

namespace mediakit {

class HlsMaker {
public:
    using Ptr = std::shared_ptr<HlsMaker>;

    struct Segment {
        using Ptr = std::shared_ptr<const Segment>;
        uint64_t sequence = 0; // media sequence number (initialisation segments: their own count)
        std::string name;      // "<sequence><segment_extension>", or "init-<n>.mp4"
        std::string uri;       // as listed in the playlist: prefix + name
        uint64_t duration_ms = 0;
        uint64_t start_ms = 0;                   // stream time of its first frame
        std::shared_ptr<const std::string> data; // whole segment (null when not kept in memory)
        Ptr map;                                 // the initialisation segment it needs (null for TS)
        bool discontinuity = false;              // its map replaced the previous segment's
    };
    using onSegmentEvent = std::function<void(const Segment::Ptr &segment)>;

    struct Options {
        float segment_duration = 2.0f; // seconds
        size_t playlist_size = 3;      // segments listed; 0 lists all of them (event/recording style)
        size_t delete_delay = 2;       // segments kept fetchable after leaving the playlist
        std::string uri_prefix;        // put before each segment name in the playlist
        bool keep_in_memory = true;    // false: segment bytes go to the added callback only
        std::string segment_extension = ".ts";
    };

    explicit HlsMaker(Options options);
    HlsMaker() : HlsMaker(Options()) {}
    ~HlsMaker();

    void setOnSegmentAdded(onSegmentEvent cb) { _on_added = std::move(cb); }
    void setOnSegmentRemoved(onSegmentEvent cb) { _on_removed = std::move(cb); }

    // Frame input through the own TsMuxer.
    bool addTrack(const Track::Ptr &track) { return _ts.addTrack(track); }
    bool inputFrame(const Frame::Ptr &frame) { return _ts.inputFrame(frame); }
    // Chunk input from a TsMuxer (its onChunk arguments).
    void inputTs(const std::shared_ptr<const std::string> &bytes, uint64_t timestamp_ms, bool key);
    // A new initialisation segment for the chunks that follow (fMP4); the open segment is completed first.
    void inputInit(const std::shared_ptr<const std::string> &bytes);
    // The stream starts over with new codec parameters (same container): the open segment is completed and
    // the next one, from the next key frame on, follows an EXT-X-DISCONTINUITY.
    void inputDiscontinuity();
    // End of stream: completes the open segment and ends the playlist (#EXT-X-ENDLIST).
    void flush();

    // Playlist text; empty until the first segment is complete.
    std::string getPlaylist() const;
    // By name ("12.ts", "init-0.mp4") or by the URI listed in the playlist; nullptr when unknown or already
    // dropped. An initialisation segment is held while a held segment needs it.
    Segment::Ptr getSegment(const std::string &name) const;
    // Segments in the playlist now.
    size_t segmentCount() const;
    // Sequence number of the first listed segment.
    uint64_t mediaSequence() const;
    // Stream time from the first accepted frame until the first segment was complete; -1 before that.
    int64_t firstSegmentDelayMs() const;
    const Options &options() const { return _options; }

private:
    void closeSegment(uint64_t duration_ms);
    // The duration of the open segment when nothing follows it.
    uint64_t openDurationMs() const;
    void updatePlaylist_l();

private:
    Options _options;
    uint64_t _segment_ms;
    onSegmentEvent _on_added;
    onSegmentEvent _on_removed;
    TsMuxer _ts;

    // open segment (producer only)
    bool _open = false;
    std::string _cur;
    uint64_t _cur_start = 0;
    uint64_t _cur_max = 0;
    uint64_t _last_ts = 0;
    uint64_t _last_delta = 0;
    bool _have_first = false;
    uint64_t _first_ts = 0;
    uint64_t _next_sequence = 0;
    bool _ended = false;
    Segment::Ptr _map;           // for the next segment
    Segment::Ptr _last_map;      // of the last segment made
    bool _discontinuity = false; // for the next segment
    uint64_t _next_map = 0;

    mutable std::mutex _mtx;
    std::deque<Segment::Ptr> _listed;
    std::deque<Segment::Ptr> _retired;
    uint64_t _max_duration_ms = 0;
    uint64_t _discontinuity_sequence = 0;
    int64_t _first_delay_ms = -1;
    std::string _playlist;
    toolkit::ObjectStatistic<HlsMaker> _statistic;
};

} // namespace mediakit

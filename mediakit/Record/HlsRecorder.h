#pragma once
// HLS recording of a stream: an HlsMaker (segments not kept in memory) whose segments and playlist
// are written to the stream folder, the playlist as "hls.m3u8" beside a folder per day of segments
// (see Recorder.h for names).
//
// Live window: the playlist lists the last `playlist_size` segments; a segment that left it is
// deleted `delete_delay` segments later (a player may still be loading it). With `keep_all` the
// playlist lists every segment and nothing is deleted. When recording stops, the playlist is ended
// (#EXT-X-ENDLIST) and keeps its last window; segments that were only waiting for deletion go.
// A new run in the same folder first removes what an earlier run's playlist listed (it is about
// to be replaced), unless `keep_all`.
//
// Every finished segment raises kBroadcastRecordTs once it is on disk, with its RecordInfo.
//
// Threads: tracks and frames on one thread (the stream's poller); the files are written on the
// recorder's writer thread, which raises the broadcasts. A disk that does not keep up loses
// segments (counted, with a warning) rather than stalling the stream; the playlist and the
// deletions are never dropped.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "mediakit/Wire/Hls/HlsMaker.h"
#include "mediakit/Record/RecordWriter.h"
#include "mediakit/Record/Recorder.h"
#include "toolkit/Util/ObjectStatistic.h"

namespace mediakit {

class HlsRecorder : public MediaSinkInterface {
public:
    using Ptr = std::shared_ptr<HlsRecorder>;
    using Clock = RecorderOptions::Clock;

    struct Options : RecorderOptions {
        float segment_duration = 2.0f;
        size_t playlist_size = 3;
        size_t delete_delay = 5;
        bool keep_all = false;
    };

    HlsRecorder(const MediaTuple &tuple, Options options);
    ~HlsRecorder() override;

    // H.264, H.265 and AAC (what MPEG-TS carries here); false for anything else.
    bool addTrack(const Track::Ptr &track) override;
    // Ends the current run (as flush()) and forgets the tracks.
    void resetTracks() override;
    bool inputFrame(const Frame::Ptr &frame) override;
    // End of the stream: the last segment is written and the playlist ended. Later frames start
    // a new run.
    void flush() override;

    // Segments not written because the disk did not keep up.
    uint64_t droppedSegments() const { return _dropped.load(); }
    // Absolute path of the playlist.
    std::string playlistPath() const { return _options.folder + Recorder::kHlsPlaylistName; }

private:
    void startRun();
    void onSegment(const HlsMaker::Segment::Ptr &segment);
    void onSegmentRemoved(const HlsMaker::Segment::Ptr &segment);

private:
    const MediaTuple _tuple;
    const Options _options;
    RecordWriter::Ptr _writer;
    std::vector<Track::Ptr> _tracks;
    std::shared_ptr<HlsMaker> _maker;
    // wall clock and stream time of the run's first segment
    bool _have_anchor = false;
    uint64_t _anchor_wall_ms = 0;
    uint64_t _anchor_stream_ms = 0;
    uint64_t _run_wall_ms = 0;
    // segment files of this run on disk, oldest first (relative to the folder)
    std::deque<std::string> _on_disk;
    std::atomic<uint64_t> _dropped{0};
    uint64_t _last_drop_log = 0;

    toolkit::ObjectStatistic<HlsRecorder> _statistic;
};

} // namespace mediakit

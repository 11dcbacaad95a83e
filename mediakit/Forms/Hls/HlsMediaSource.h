#pragma once
// The HLS forms of a stream: a live playlist and its segments, held in memory by an HlsMaker
// (RFC 8216): "hls" with MPEG-TS segments ("/APP/STREAM/hls.m3u8", "/APP/STREAM/<n>.ts"), and
// "hls.fmp4" with fMP4 ones behind an initialisation segment ("/APP/STREAM/hls.fmp4.m3u8",
// "/APP/STREAM/<n>.m4s", "/APP/STREAM/init-<n>.mp4"); see HlsPacker. Segments are cut at key frames
// once they reach "hls.segDur"; the playlist lists "hls.segNum" of them, and a segment that left it
// stays fetchable for "hls.segRetain" more.
//
// HLS players have no connection that lasts: a client is one player while it keeps fetching. The
// HTTP side keeps them (its viewer table, attached to the source as its DetachedReaders); a player
// ends once it has fetched nothing for playerIdleMs() (twice the segment length plus three
// seconds: a live client reloads the playlist about once per segment, so two missed reloads and
// a margin for a slow network mean it has gone). readerCount() counts the players, so the stream's
// totals and the none-reader check see HLS viewers like any other reader.
//
// HlsMediaSourceMuxer is the form's sink in the stream's MultiMediaSourceMuxer, the same for
// every container (HlsFormat). The source is
// registered when the first segment is complete, and unregistered when the sink goes (the stream
// ended); its remaining players end then.
//
// On demand (ProtocolOption::hls_demand): once registered, muxing stops when the form has had no
// request for playerIdleMs(); the playlist is dropped then. The next request wakes it: it waits
// (up to General::kMaxStreamWaitTimeMS) until the first segment of the new run is complete.
//
// Bounds: segments in memory are the listed and retained ones; the segment being built holds at
// most kMaxOpenGopBytes per group of pictures (beyond, frames are dropped until the next key
// frame, with a warning); at most kMaxPlayers players per stream.
//
// Threads: the sink runs on the stream's poller; the playlist, segments and players are used from
// any HTTP poller.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "mediakit/Forms/Hls/HlsPacker.h"
#include "mediakit/Source/DetachedReaders.h"
#include "mediakit/Source/MediaSource.h"
#include "mediakit/Source/MediaSink.h"
#include "mediakit/Wire/Hls/HlsMaker.h"
#include "toolkit/Poller/EventPoller.h"
#include "toolkit/Util/ObjectStatistic.h"

namespace mediakit {

class HlsMediaSource : public MediaSource, public DetachedReaderSource {
public:
    using Ptr = std::shared_ptr<HlsMediaSource>;

    explicit HlsMediaSource(const MediaTuple &tuple, const std::string &schema = "hls");

    // HLS players now.
    int readerCount() override;
    void getPlayerList(const PlayerListCallback &cb, const PlayerConverter &convert) override;

    // How long a player may fetch nothing before it ends: 2 x "hls.segDur" + 3 s.
    static uint64_t playerIdleMs();

    // ---- playlist and segments (any thread) ----
    // Empty before the first segment of the current run (and while paused on demand).
    std::string getPlaylist() const;
    // By name ("12.ts", "3.m4s", "init-0.mp4"); null when unknown or dropped.
    HlsMaker::Segment::Ptr getSegment(const std::string &name) const;
    // Stream time from the run's first frame to its first complete segment, -1 before that.
    int64_t firstSegmentDelayMs() const;
    // The sink's maker of the current run (null while paused).
    void setMaker(std::shared_ptr<HlsMaker> maker);

private:
    mutable std::mutex _maker_mtx;
    std::shared_ptr<HlsMaker> _maker;
};

class HlsMediaSourceMuxer : public MediaSinkInterface {
public:
    using Ptr = std::shared_ptr<HlsMediaSourceMuxer>;

    // The open group of pictures of a segment is bounded to this many bytes.
    static constexpr size_t kMaxOpenGopBytes = 32 * 1024 * 1024;

    // listener: the stream's muxer, the events delegate of the source.
    HlsMediaSourceMuxer(const MediaTuple &tuple, const ProtocolOption &option,
                        const std::weak_ptr<MediaSourceEvent> &listener, const HlsFormat &format = hlsTsFormat());
    // Unregisters the source while the listener is still whole, then ends its players.
    ~HlsMediaSourceMuxer() override;

    bool addTrack(const Track::Ptr &track) override;
    void resetTracks() override;
    bool inputFrame(const Frame::Ptr &frame) override;
    // End of the stream: the last segment is completed and the playlist ended.
    void flush() override;
    int readerCount() override;

    const HlsMediaSource::Ptr &getSource() const { return _source; }

private:
    void newRun();
    void restartPacker();
    void onChunk(const HlsPacker::Buffer &bytes, uint64_t stamp, bool key);
    void onInit(const HlsPacker::Buffer &bytes);
    void onSegment(const HlsMaker::Segment::Ptr &segment);

    const bool _demand;
    const HlsFormat _format;
    HlsMaker::Options _options;
    HlsMediaSource::Ptr _source;
    std::unique_ptr<HlsPacker> _packer;
    std::shared_ptr<HlsMaker> _maker;
    std::vector<Track::Ptr> _tracks;
    bool _idle = false;
    size_t _gop_bytes = 0;
    bool _gop_dropping = false;
    uint64_t _dropped_chunks = 0;
    uint64_t _last_drop_log_ms = 0;
    bool _warned_regist = false;
    toolkit::ObjectStatistic<HlsMediaSourceMuxer> _statistic;
};

} // namespace mediakit

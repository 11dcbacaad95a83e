#pragma once
// The "ts" form of a stream (HTTP MPEG-TS at "/APP/STREAM.live.ts"): TS chunks of TsMuxer, each
// key chunk beginning with PAT/PMT and a random access point, so a reader always starts there.
//
// TSMediaSourceMuxer is the form's sink in the stream's MultiMediaSourceMuxer: it muxes the
// stream's frames and writes the chunks into the TSMediaSource through the writer-side merge
// window (General::kMergeWriteMS). The source is registered with the first chunk, and unregistered
// when the sink goes (the stream ended).
//
// On demand (ProtocolOption::ts_demand): once registered, nothing is muxed while the form has no
// reader. The muxer and the GOP cache are dropped when the last reader leaves; the next reader
// waits for the next key frame.
#include <memory>
#include <vector>

#include "mediakit/Forms/FormMediaSource.h"
#include "mediakit/Source/MediaSink.h"
#include "mediakit/Wire/Ts/TsMuxer.h"
#include "toolkit/Util/ObjectStatistic.h"

namespace mediakit {

class TSMediaSource : public FormMediaSource {
public:
    using Ptr = std::shared_ptr<TSMediaSource>;

    explicit TSMediaSource(const MediaTuple &tuple);

    std::string getContentType() const override { return "video/mp2t"; }
};

class TSMediaSourceMuxer : public MediaSinkInterface {
public:
    using Ptr = std::shared_ptr<TSMediaSourceMuxer>;

    // listener: the stream's muxer, the events delegate of the source.
    TSMediaSourceMuxer(const MediaTuple &tuple, const ProtocolOption &option,
                       const std::weak_ptr<MediaSourceEvent> &listener);
    // Unregisters the source while the listener is still whole.
    ~TSMediaSourceMuxer() override;

    bool addTrack(const Track::Ptr &track) override;
    void resetTracks() override;
    bool inputFrame(const Frame::Ptr &frame) override;
    void flush() override;
    int readerCount() override;

    const TSMediaSource::Ptr &getSource() const { return _source; }

private:
    void onChunk(const TsMuxer::Buffer &bytes, uint64_t stamp, bool key);
    void restartMuxer();

    const bool _demand;
    TSMediaSource::Ptr _source;
    std::unique_ptr<TsMuxer> _muxer;
    std::vector<Track::Ptr> _tracks;
    bool _idle = false;
    bool _warned_regist = false;
    toolkit::ObjectStatistic<TSMediaSourceMuxer> _statistic;
};

} // namespace mediakit

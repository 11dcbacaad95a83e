#pragma once
// The "fmp4" form of a stream (HTTP fMP4 at "/APP/STREAM.live.mp4"): an initialisation segment,
// then movie fragments that start at key frames (Fmp4Muxer), for Media Source Extensions players
// and ffmpeg alike.
//
// FMP4MediaSourceMuxer is the form's sink in the stream's MultiMediaSourceMuxer: it muxes the
// stream's frames and writes each fragment, with the initialisation segment in force for it, into
// the FMP4MediaSource. The source is registered when the first fragment exists, and unregistered
// when the sink goes (the stream ended).
//
// On demand (ProtocolOption::fmp4_demand): once registered, nothing is muxed while the form has no
// reader. When the last reader leaves, the muxer and the GOP cache are dropped; the next reader
// waits for the next key frame, which starts a new initialisation segment and fragment.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "mediakit/Forms/FormMediaSource.h"
#include "mediakit/Source/MediaSink.h"
#include "mediakit/Wire/Mp4/Fmp4Muxer.h"
#include "toolkit/Util/ObjectStatistic.h"

namespace mediakit {

class FMP4MediaSource : public FormMediaSource {
public:
    using Ptr = std::shared_ptr<FMP4MediaSource>;

    explicit FMP4MediaSource(const MediaTuple &tuple);

    std::string getContentType() const override { return "video/mp4"; }

    // The latest initialisation segment (null before the first).
    FormPacket::Ptr getInitSegment() const;
    // RFC 6381 codecs of the tracks in the latest initialisation segment ("avc1.64001f,mp4a.40.2"),
    // and the MIME type for MediaSource.addSourceBuffer(); empty before the first.
    std::string getCodecs() const;
    std::string getMimeType() const;

    // Owner poller: a new initialisation segment.
    void setInitSegment(FormPacket::Ptr init, std::string codecs, std::string mime);

private:
    mutable std::mutex _mtx;
    FormPacket::Ptr _init;
    std::string _codecs;
    std::string _mime;
};

class FMP4MediaSourceMuxer : public MediaSinkInterface {
public:
    using Ptr = std::shared_ptr<FMP4MediaSourceMuxer>;

    // listener: the stream's muxer, the events delegate of the source.
    FMP4MediaSourceMuxer(const MediaTuple &tuple, const ProtocolOption &option,
                         const std::weak_ptr<MediaSourceEvent> &listener);
    // Unregisters the source while the listener is still whole.
    ~FMP4MediaSourceMuxer() override;

    bool addTrack(const Track::Ptr &track) override;
    void resetTracks() override;
    bool inputFrame(const Frame::Ptr &frame) override;
    void flush() override;
    int readerCount() override;

    const FMP4MediaSource::Ptr &getSource() const { return _source; }

private:
    void onSegment(const Fmp4Muxer::Buffer &bytes, bool init, bool key);
    void restartMuxer();

    const bool _demand;
    FMP4MediaSource::Ptr _source;
    std::unique_ptr<Fmp4Muxer> _muxer;
    std::vector<Track::Ptr> _tracks;
    FormPacket::Ptr _init;
    uint64_t _last_dts = 0;
    bool _idle = false;
    bool _warned_regist = false;
    toolkit::ObjectStatistic<FMP4MediaSourceMuxer> _statistic;
};

} // namespace mediakit

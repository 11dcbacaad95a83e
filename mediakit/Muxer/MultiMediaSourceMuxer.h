#pragma once
// The muxer of one published stream: takes the stream's tracks and frames and produces every
// enabled protocol form of it, each registered as its own MediaSource.
//
// Forms:
//   - "rtmp" (RtmpMuxer). A stream published over RTMP hands its messages to inputRtmp(): they go
//     into the "rtmp" form as they are (byte-exact, nothing re-encoded, one chunk encoding per
//     packet), and are decoded into tracks and frames for every other form. Any other origin gives
//     tracks and frames, which the "rtmp" form encodes itself.
//   - the other forms ("fmp4", "ts", "hls") are MediaSinkInterface objects added with addSink();
//     they receive the tracks and frames of the stream, whatever the origin.
// The options (ProtocolOption) decide which forms exist (enable_*), which of them mux only while
// they have readers (*_demand), and whether audio is kept.
//
// Recorders (Recorder::createRecorder: 0 HLS files, 1 MP4 files) are sinks as well, added and
// removed by setupRecord(); enable_mp4 starts MP4 recording with the first input.
//
// The muxer is the listener of the stream's sources (their getMuxer()) and answers the
// MediaSourceEvent operations it can: reader counts over all forms, close, the owner poller, the
// tracks. What belongs to the origin (closing it, its URL and socket) is asked of the delegate,
// normally the publishing session.
//
// Threads: inputs on the owner poller (the publisher's); event operations from any thread.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "mediakit/Source/MediaSink.h"
#include "mediakit/Source/MediaSource.h"
#include "mediakit/Codec/Frame.h"
#include "mediakit/Codec/Track.h"
#include "toolkit/Poller/EventPoller.h"
#include "toolkit/Util/ObjectStatistic.h"

namespace mediakit {

class RtmpPacket;
class AMFValue;
class RtmpMuxer;
class RtmpDemuxer;
class RtmpMediaSource;

class MultiMediaSourceMuxer : public MediaSourceEventInterceptor,
                              public FrameWriterInterface,
                              public std::enable_shared_from_this<MultiMediaSourceMuxer> {
public:
    using Ptr = std::shared_ptr<MultiMediaSourceMuxer>;

    // The stream's sources live on the constructing thread's poller (else one of the pool's).
    // Create it with std::make_shared: the forms are wired up to it on first input.
    MultiMediaSourceMuxer(const MediaTuple &tuple, const ProtocolOption &option = ProtocolOption());
    ~MultiMediaSourceMuxer() override;

    const MediaTuple &getMediaTuple() const { return _tuple; }
    const ProtocolOption &getOption() const { return _option; }

    // ---- tracks and frames (any origin) ----
    // False when the track is refused (audio with enable_audio off, a second track of one type).
    bool addTrack(const Track::Ptr &track);
    void addTrackCompleted();
    bool isTracksCompleted() const { return _tracks_completed.load(); }
    // The stream starts over: tracks are dropped and every form starts afresh.
    void resetTracks();
    std::vector<Track::Ptr> getTracks(bool ready = true) const;
    // A frame of an added track.
    bool inputFrame(const Frame::Ptr &frame) override;
    void flush() override;

    // ---- RTMP origin ----
    // Metadata of an RTMP publisher ("@setDataFrame"/"onMetaData").
    void inputRtmpMetaData(const AMFValue &meta);
    // An audio or video message of an RTMP publisher. Must not be changed afterwards; its
    // timestamp may be revised here (ProtocolOption::modify_stamp). Tracks are created from its
    // sequence headers. False: the message was not taken (not media, or audio turned off).
    bool inputRtmp(const std::shared_ptr<RtmpPacket> &pkt);

    // ---- forms ----
    // Adds a form; it gets the tracks known so far at once.
    void addSink(const MediaSinkInterface::Ptr &sink);
    bool delSink(const MediaSinkInterface::Ptr &sink);
    // Null when the "rtmp" form is disabled.
    std::shared_ptr<RtmpMediaSource> getRtmpSource() const;
    // Readers over every form.
    int totalReaderCount();

    // ---- MediaSourceEvent ----
    int totalReaderCount(MediaSource &sender) override;
    void onReaderChanged(MediaSource &sender, int size) override;
    bool close(MediaSource &sender) override;
    bool setupRecord(MediaSource &sender, int type, bool start, const std::string &custom_path,
                     size_t max_second) override;
    bool isRecording(MediaSource &sender, int type) override;
    std::vector<std::shared_ptr<Track>> getMediaTracks(MediaSource &sender, bool ready) const override;
    toolkit::EventPoller::Ptr getOwnerPoller(MediaSource &sender) override;
    std::shared_ptr<MultiMediaSourceMuxer> getMuxer(MediaSource &sender) const override;

private:
    void setupForms();
    void setupRtmpOrigin();
    // Owner poller.
    bool setupRecorder(int type, bool start, const std::string &custom_path, size_t max_second);
    void onTrackFrame(const Frame::Ptr &frame);
    uint32_t reviseStamp(uint8_t type_id, uint32_t stamp);
    std::vector<MediaSinkInterface::Ptr> sinks() const;

    const MediaTuple _tuple;
    const ProtocolOption _option;
    toolkit::EventPoller::Ptr _poller;

    // Owner poller only.
    bool _forms_ready = false;
    bool _rtmp_origin = false;
    std::shared_ptr<RtmpMuxer> _rtmp;
    std::unique_ptr<RtmpDemuxer> _demuxer;
    // modify_stamp: the first stamp of the stream, and per message type the last input/output.
    bool _stamp_started = false;
    uint32_t _stamp_base = 0;
    uint64_t _stamp_clock_base = 0;
    struct StampState {
        bool valid = false;
        uint32_t last_in = 0;
        uint32_t last_out = 0;
        int64_t offset = 0;
    } _stamp[2];

    std::atomic<bool> _tracks_completed{false};
    mutable std::mutex _mtx;
    std::vector<Track::Ptr> _tracks;
    std::vector<MediaSinkInterface::Ptr> _sinks;
    // Running recorders by type (0 HLS, 1 MP4), also in _sinks.
    MediaSinkInterface::Ptr _recorders[2];

    toolkit::ObjectStatistic<MultiMediaSourceMuxer> _statistic;
};

} // namespace mediakit

#pragma once
// The "rtsp" form of a stream (rtsp://HOST:PORT/APP/STREAM): its SDP and a ring of RTP blocks with
// the current group of pictures for instant start.
//
// RtspMediaSourceMuxer is the form's sink in the stream's MultiMediaSourceMuxer: it packetises each
// frame once (RtpEncoder) into an immutable block that every reader sends as it is, adds RTCP sender
// reports at every key frame and at least every few seconds, and registers the source once every
// track of the stream is known and ready (the SDP needs their parameters). It unregisters the source
// when the sink goes.
//
// On demand (ProtocolOption::rtsp_demand): once registered, nothing is packetised while the form has
// no reader; the next reader waits for the next key frame.
//
// Threads: written on the owner poller (the publisher's); read from any player's poller.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "mediakit/Source/MediaSource.h"
#include "mediakit/Source/MediaSink.h"
#include "mediakit/Source/PacketCache.h"
#include "mediakit/Source/RingBuffer.h"
#include "mediakit/Wire/Rtsp/RtpPacketizer.h"
#include "toolkit/Util/ObjectStatistic.h"

namespace mediakit {

class RtspMediaSource : public MediaSource {
public:
    using Ptr = std::shared_ptr<RtspMediaSource>;
    // A list of blocks merged by the writer (a key block always starts a list).
    using RingDataType = std::shared_ptr<const std::vector<RtpBlock::Ptr>>;
    using RingType = RingBuffer<RingDataType>;

    // What a session needs of one track to answer SETUP.
    struct TrackInfo {
        uint8_t index = 0;
        TrackType type = TrackInvalid;
        CodecId codec = CodecInvalid;
        uint32_t ssrc = 0;
        uint32_t clock = 0;
    };

    explicit RtspMediaSource(const MediaTuple &tuple);
    ~RtspMediaSource() override;

    int readerCount() override;
    void getPlayerList(const PlayerListCallback &cb, const PlayerConverter &convert) override;

    // Attaches a player (see RingBuffer::attach); reader changes reach the stream's listener.
    std::shared_ptr<RingType::Reader> attachReader(const toolkit::EventPoller::Ptr &poller, bool use_cache = true);
    const RingType::Ptr &getRing() const { return _ring; }

    // The session description and the tracks it lists (empty before the source is registered).
    std::string getSdp() const;
    std::vector<TrackInfo> getTrackInfo() const;
    void setDescription(std::string sdp, std::vector<TrackInfo> tracks);

    // Owner poller: one block to the readers (through the merge window).
    void onWrite(RtpBlock::Ptr block, bool key_pos);
    void flush();
    void clearCache();
    uint64_t blocksWritten() const { return _blocks.load(std::memory_order_relaxed); }

private:
    RingType::Ptr _ring;
    const uint32_t _merge_ms;
    PacketCache<const RtpBlock> _cache;
    bool _flush_armed = false;
    std::once_flag _reader_cb_once;
    std::atomic<uint64_t> _blocks{0};
    mutable std::mutex _mtx;
    std::string _sdp;
    std::vector<TrackInfo> _tracks;
};

class RtspMediaSourceMuxer : public MediaSinkInterface {
public:
    using Ptr = std::shared_ptr<RtspMediaSourceMuxer>;

    // Seconds between sender reports of a track when no key frame brings one sooner.
    static constexpr uint64_t kSenderReportMs = 5000;

    RtspMediaSourceMuxer(const MediaTuple &tuple, const ProtocolOption &option,
                         const std::weak_ptr<MediaSourceEvent> &listener);
    // Unregisters the source while the listener is still whole.
    ~RtspMediaSourceMuxer() override;

    bool addTrack(const Track::Ptr &track) override;
    void addTrackCompleted() override;
    void resetTracks() override;
    bool inputFrame(const Frame::Ptr &frame) override;
    void flush() override;
    int readerCount() override;

    const RtspMediaSource::Ptr &getSource() const { return _source; }

private:
    RtpEncoder::Ptr encoderOf(TrackType type) const;
    bool tracksReady() const;
    void tryRegist();
    void addSenderReports(RtpBlockWriter &out, uint64_t stamp, bool all);
    void writeBlock(RtpBlockWriter &out, uint64_t stamp, bool key);

    const bool _demand;
    const std::string _session_name;
    RtspMediaSource::Ptr _source;
    std::vector<RtpEncoder::Ptr> _encoders;
    bool _completed = false;
    // The source's description matches the current tracks.
    bool _described = false;
    bool _has_video = false;
    bool _idle = false;
    bool _warned_regist = false;
    // Video NAL units of the access unit being built (parameter sets, SEI before the picture).
    RtpBlockWriter _video_block;
    bool _video_key = false;
    // Wall-clock time of stream time 0, for the sender reports.
    bool _clock_set = false;
    int64_t _ntp_base_ms = 0;
    uint64_t _last_sr[8] = {0};
    bool _sr_sent[8] = {false};
    toolkit::ObjectStatistic<RtspMediaSourceMuxer> _statistic;
};

} // namespace mediakit

#pragma once
// The muxer of one stream: takes the stream's tracks and frames from its producer and produces
// every enabled protocol form of it, each registered as its own MediaSource, and its recordings.
//
// Producers (an RTMP publisher, a pulled stream, a recorded file, anything that yields tracks and
// frames) feed it through one generic interface, MediaSinkInterface: addTrack() per track,
// addTrackCompleted() once all are known, inputFrame() per frame, resetTracks() to start over.
// A producer whose packets already are the wire format of one form may take that form over
// (takeOverForm): it then feeds the form itself, byte for byte, and the muxer no longer hands that
// form tracks or frames. The RTMP publisher does so through RtmpPassthrough.
//
// Forms and recorders come from the lists of MediaForms.h (a factory each). The options
// (ProtocolOption) decide which forms exist (enable_*), which of them mux only while they have
// readers (*_demand), which recorders start with the first input (enable_mp4), and whether audio is
// kept. Recorders are added and removed by setupRecord().
//
// add_mute_audio: a stream whose track list completes with video and no audio gets a silent AAC
// track (MuteAudio.h) in every form and recorder, natively fed forms included; its frames follow the
// video. When real audio turns up later, the silent track is dropped and every form and recorder
// starts over with the real tracks (new codec configuration, new initialisation segment).
//
// The muxer is the listener of the stream's sources (their getMuxer()) and answers the
// MediaSourceEvent operations it can: reader counts over all forms, close, the owner poller, the
// tracks. What belongs to the producer (closing it, its URL and socket) is asked of the delegate,
// normally the producer itself.
//
// Threads: inputs on the owner poller (the producer's); event operations from any thread.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "mediakit/Source/StampRevision.h"
#include "mediakit/Source/MediaSink.h"
#include "mediakit/Source/MediaSource.h"
#include "mediakit/Codec/Frame.h"
#include "mediakit/Codec/Track.h"
#include "toolkit/Poller/EventPoller.h"
#include "toolkit/Util/ObjectStatistic.h"

namespace mediakit {

class RtmpPacket;
class AMFValue;
class RtmpMediaSource;
class RtmpPassthrough;
class MuteAudioMaker;

class MultiMediaSourceMuxer : public MediaSourceEventInterceptor,
                              public MediaSinkInterface,
                              public std::enable_shared_from_this<MultiMediaSourceMuxer> {
public:
    using Ptr = std::shared_ptr<MultiMediaSourceMuxer>;

    // The stream's sources live on the constructing thread's poller (else one of the pool's).
    // Create it with std::make_shared: the forms are wired up to it on first input.
    MultiMediaSourceMuxer(const MediaTuple &tuple, const ProtocolOption &option = ProtocolOption());
    ~MultiMediaSourceMuxer() override;

    const MediaTuple &getMediaTuple() const { return _tuple; }
    const ProtocolOption &getOption() const { return _option; }

    // ---- producer input: tracks and frames (any producer) ----
    // False when the track is refused (audio with enable_audio off, a second track of one type).
    bool addTrack(const Track::Ptr &track) override;
    void addTrackCompleted() override;
    bool isTracksCompleted() const { return _tracks_completed.load(); }
    // The stream starts over: tracks are dropped and every form starts afresh.
    void resetTracks() override;
    std::vector<Track::Ptr> getTracks(bool ready = true) const;
    // A frame of an added track.
    // Timestamps are revised by "modify_stamp" here, unless the producer said it revises them itself.
    bool inputFrame(const Frame::Ptr &frame) override;
    // The producer revises the timestamps before they reach inputFrame (the RTMP input does, as it
    // shares its messages as they are). Owner poller, before the first frame.
    void producerRevisesStamps() override { _producer_revises = true; }
    void flush() override;
    int readerCount() override { return totalReaderCount(); }

    // ---- a producer feeding one form natively ----
    // The form of that schema, which from now on gets no tracks or frames from the muxer: the
    // producer writes it itself. Null when the options do not enable the form.
    MediaSinkInterface::Ptr takeOverForm(const std::string &schema);
    // The form of that schema, null when it is off.
    MediaSinkInterface::Ptr getForm(const std::string &schema) const;

    // ---- RTMP producer, kept for callers not yet on RtmpPassthrough ----
    void inputRtmpMetaData(const AMFValue &meta);
    bool inputRtmp(const std::shared_ptr<RtmpPacket> &pkt);
    // Null when the "rtmp" form is disabled.
    std::shared_ptr<RtmpMediaSource> getRtmpSource() const;

    // ---- other sinks ----
    // Adds a sink; it gets the tracks known so far at once.
    void addSink(const MediaSinkInterface::Ptr &sink);
    bool delSink(const MediaSinkInterface::Ptr &sink);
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
    struct Form {
        std::string schema;
        MediaSinkInterface::Ptr sink;
        // Fed by the producer itself (takeOverForm).
        bool native = false;
    };

    void setupForms();
    // Owner poller.
    bool setupRecorder(int type, bool start, const std::string &custom_path, size_t max_second);
    void onTrackFrame(const Frame::Ptr &frame);
    // Owner poller. Adds the silent track when the options ask for it and the stream has none.
    void addMuteAudioIfWanted();
    // Owner poller. Takes the silent track out of the list (forms are left as they are).
    void dropMuteAudio();
    // Every form and recorder starts over with the current tracks.
    void restartSinks();
    // What gets the stream's tracks and frames: forms not fed natively, recorders, added sinks.
    std::vector<MediaSinkInterface::Ptr> sinks() const;

    const MediaTuple _tuple;
    const ProtocolOption _option;
    toolkit::EventPoller::Ptr _poller;

    // Owner poller only.
    bool _forms_ready = false;
    std::unique_ptr<RtmpPassthrough> _rtmp_input;
    bool _producer_revises = false;
    StampRevision _stamps;
    std::unique_ptr<MuteAudioMaker> _mute;
    // Natively fed forms that get the silent track's frames (their producer has no audio to give).
    std::vector<MediaSinkInterface::Ptr> _mute_native;

    std::atomic<bool> _tracks_completed{false};
    mutable std::mutex _mtx;
    std::vector<Track::Ptr> _tracks;
    std::vector<Form> _forms;
    // Recorders and added sinks.
    std::vector<MediaSinkInterface::Ptr> _others;
    // The sinks() list, rebuilt when forms or sinks change so that a frame costs one copy of it.
    std::vector<MediaSinkInterface::Ptr> _fed;
    // Running recorders by type, also in _others.
    std::map<int, MediaSinkInterface::Ptr> _recorders;

    toolkit::ObjectStatistic<MultiMediaSourceMuxer> _statistic;
};

} // namespace mediakit

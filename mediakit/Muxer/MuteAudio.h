#pragma once
// A silent AAC track for a stream that has video but no audio ("add_mute_audio"), so that players
// that will not start without audio play it. The frames follow the video clock: each video stamp
// lets out the silent frames due up to it, so the audio never runs ahead of the picture.
//
// Every frame shares one immutable buffer (a single AAC-LC raw_data_block that decodes to digital
// silence, built once per process); frames differ only in their timestamps.
//
// One thread (the stream's owner poller).
#include <cstdint>
#include <memory>
#include <string>

#include "mediakit/Codec/Track.h"

namespace mediakit {

class MuteAudioMaker {
public:
    static constexpr int kSampleRate = 44100;
    static constexpr int kChannels = 1;
    static constexpr int kSamplesPerFrame = 1024;

    MuteAudioMaker();

    // The track; its delegates get the frames.
    const AACTrack::Ptr &track() const { return _track; }
    // The video has reached `dts` (ms): the silent frames due until then go to the track.
    void onVideo(uint64_t dts);
    // The shared payload of every frame.
    static const std::shared_ptr<const std::string> &silentFrame();

private:
    uint64_t frameStamp(uint64_t index) const;

    AACTrack::Ptr _track;
    bool _started = false;
    // Stamp of frame 0 and the index of the next frame.
    uint64_t _base = 0;
    uint64_t _next = 0;
};

} // namespace mediakit

#include "mediakit/Muxer/MuteAudio.h"

#include "mediakit/Codec/AAC.h"

namespace mediakit {

namespace {
// A jump of the video clock larger than this (a producer that restarted its clock, a long gap) is
// not filled with silence: the audio clock starts again at the new stamp.
constexpr uint64_t kResyncMs = 1000;
} // namespace

const std::shared_ptr<const std::string> &MuteAudioMaker::silentFrame() {
    static const std::shared_ptr<const std::string> frame =
        std::make_shared<const std::string>(makeSilentAacFrame(kChannels));
    return frame;
}

MuteAudioMaker::MuteAudioMaker() : _track(std::make_shared<AACTrack>(kSampleRate, kChannels)) {}

uint64_t MuteAudioMaker::frameStamp(uint64_t index) const {
    // From the frame count, so that rounding to milliseconds never accumulates.
    return _base + (index * kSamplesPerFrame * 1000 + kSampleRate / 2) / kSampleRate;
}

void MuteAudioMaker::onVideo(uint64_t dts) {
    if (!_started || dts + kResyncMs < frameStamp(_next) || dts > frameStamp(_next) + kResyncMs) {
        _started = true;
        _base = dts;
        _next = 0;
    }
    const auto &payload = silentFrame();
    for (uint64_t stamp = frameStamp(_next); stamp <= dts; stamp = frameStamp(++_next)) {
        _track->inputFrame(
            std::make_shared<FrameFromPtr>(CodecAAC, payload->data(), payload->size(), stamp, stamp, 0, payload));
    }
}

} // namespace mediakit

/*
 * Picks the concrete track class for a codec id and creates a new track on each call, filling in
 * default audio parameters where needed.
 */
#include "mediakit/Codec/Factory.h"

namespace mediakit {

Track::Ptr Factory::getTrackByCodecId(CodecId codec, int sample_rate, int channels, int sample_bit) {
    switch (codec) {
    case CodecH264:
        return std::make_shared<H264Track>();
    case CodecH265:
        return std::make_shared<H265Track>();
    case CodecAAC:
        // Both values must be positive; a rate without a channel count is ignored.
        if (sample_rate > 0 && channels > 0) return std::make_shared<AACTrack>(sample_rate, channels);
        return std::make_shared<AACTrack>();
    case CodecG711A:
    case CodecG711U:
        // Passed on unchanged, zeros included, whereas Opus gets its defaults here.
        return std::make_shared<G711Track>(codec, sample_rate, channels, sample_bit);
    case CodecOpus:
        return std::make_shared<AudioTrackImp>(CodecOpus, sample_rate > 0 ? sample_rate : 48000,
                                               channels > 0 ? channels : 2, sample_bit > 0 ? sample_bit : 16);
    default:
        return nullptr;
    }
}

} // namespace mediakit

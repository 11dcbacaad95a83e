#pragma once
// Track construction from a codec id and audio parameters.
#include "mediakit/Codec/Track.h"

namespace mediakit {

class Factory {
public:
    // A fresh track for the codec: H.264/H.265 not ready until parameter sets arrive; AAC ready when sample_rate
    // and channels are given (an AAC-LC configuration is made), else once a configuration is learnt; G.711 and Opus
    // ready at once (G.711 defaults to 8000 Hz mono, Opus to 48000 Hz stereo). nullptr for CodecInvalid.
    static Track::Ptr getTrackByCodecId(CodecId codec, int sample_rate = 0, int channels = 0, int sample_bit = 16);
};

} // namespace mediakit

#pragma once
// The plugin's records as the media library's tracks and frames.
#include <string>

#include "mediakit/Av/AvInterface.h"
#include "mediakit/Codec/Frame.h"
#include "mediakit/Codec/Track.h"

namespace mediakit {
namespace av {

// A track for the stream, its parameters learnt from the configuration record or the Annex-B
// parameter sets the input gave; null for a codec the library does not carry.
Track::Ptr makeTrack(const AvTrack &track);

// The packet as a frame of that track's codec (the packet's bytes are moved); `stamp_offset_ms`
// is added to both times (a repeated file goes on from where the last round ended).
Frame::Ptr makeFrame(const AvTrack &track, AvPacket &&pkt, int64_t stamp_offset_ms = 0);

} // namespace av
} // namespace mediakit

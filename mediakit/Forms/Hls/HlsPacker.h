#pragma once
// What an HLS form packs its segments in. The HLS sink (HlsMediaSourceMuxer) does the rest alike
// for every container: runs of an HlsMaker, the bound on an open group of pictures, on-demand
// pauses, registration and players. A container is an HlsFormat: the schema of its source, its
// segment extension and a factory of its packer.
//
// A packer turns frames into chunks, each reported with the stream time (ms) of its first frame
// and whether a segment may begin with it (a key frame, or any chunk of a stream without video);
// a container whose chunks need an initialisation segment reports each new one before the chunks
// that need it. Single-threaded, like the sink that owns it.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "mediakit/Codec/Frame.h"
#include "mediakit/Codec/Track.h"

namespace mediakit {

class HlsPacker {
public:
    using Buffer = std::shared_ptr<const std::string>;
    using onChunk = std::function<void(const Buffer &bytes, uint64_t stamp_ms, bool key)>;
    using onInit = std::function<void(const Buffer &bytes)>;

    virtual ~HlsPacker() = default;
    // False for a track the container cannot carry (its frames are then ignored).
    virtual bool addTrack(const Track::Ptr &track) = 0;
    virtual bool inputFrame(const Frame::Ptr &frame) = 0;
    // End of input: writes out what is gathered.
    virtual void flush() = 0;
};

struct HlsFormat {
    using MakePacker = std::function<std::unique_ptr<HlsPacker>(HlsPacker::onChunk chunk, HlsPacker::onInit init)>;
    // Of the form's MediaSource ("hls", "hls.fmp4").
    std::string schema;
    // Of the segments (".ts", ".m4s").
    std::string segment_extension;
    MakePacker make_packer;
};

// MPEG-TS segments (TsMuxer): the "hls" form.
const HlsFormat &hlsTsFormat();

} // namespace mediakit

#include "mediakit/Forms/HlsFmp4/HlsFmp4Format.h"

#include "mediakit/Wire/Mp4/Fmp4Muxer.h"

namespace mediakit {

namespace {

// A segment is cut at the first key fragment past its length, and in a stream without video every
// fragment is one: fragments of this length keep audio-only segments close to theirs, and a group
// of pictures longer than it in a few moof boxes.
constexpr uint32_t kFragmentMs = 500;

class Fmp4Packer : public HlsPacker {
public:
    Fmp4Packer(onChunk chunk, onInit init)
        : _chunk(std::move(chunk)), _init(std::move(init)),
          _mp4([this](const Fmp4Muxer::Buffer &bytes, bool is_init, bool key) { onSegment(bytes, is_init, key); },
               kFragmentMs) {}

    bool addTrack(const Track::Ptr &track) override { return _mp4.addTrack(track); }
    bool inputFrame(const Frame::Ptr &frame) override { return _mp4.inputFrame(frame); }
    void flush() override { _mp4.flush(); }

private:
    void onSegment(const Fmp4Muxer::Buffer &bytes, bool is_init, bool key) {
        if (is_init) {
            _init(bytes);
        } else {
            _chunk(bytes, _mp4.fragmentStartMs(), key);
        }
    }

    onChunk _chunk;
    onInit _init;
    Fmp4Muxer _mp4;
};

} // namespace

const HlsFormat &hlsFmp4Format() {
    static const HlsFormat format{"hls.fmp4", ".m4s", [](HlsPacker::onChunk chunk, HlsPacker::onInit init) {
                                      return std::unique_ptr<HlsPacker>(
                                          new Fmp4Packer(std::move(chunk), std::move(init)));
                                  }};
    return format;
}

} // namespace mediakit

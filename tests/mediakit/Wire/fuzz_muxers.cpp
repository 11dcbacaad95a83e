// Frames as a publisher on the network might send them, driven by the fuzzer, through every muxer: none may crash,
// read out of bounds or break its own output framing.
//
// Input: records of [codec selector][dts step][pts lead][length hi][length lo][payload...]. The first byte of the
// input picks the video codec.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "mediakit/Codec/Track.h"
#include "mediakit/Wire/Mp4/Fmp4Muxer.h"
#include "mediakit/Wire/Hls/HlsMaker.h"
#include "mediakit/Wire/Ts/TsMuxer.h"

using namespace mediakit;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) {
        return 0;
    }
    bool h265 = data[0] & 1;
    Track::Ptr video = h265 ? Track::Ptr(std::make_shared<H265Track>()) : Track::Ptr(std::make_shared<H264Track>());
    Track::Ptr audio = std::make_shared<AACTrack>(44100, 2);

    Fmp4Muxer fmp4(
        [](const Fmp4Muxer::Buffer &b, bool, bool) {
            if (!b || b->size() < 8) abort();
        },
        data[0] & 2 ? 0 : 100);
    TsMuxer ts([](const TsMuxer::Buffer &b, uint64_t, bool) {
        if (!b || b->empty() || b->size() % TsMuxer::kPacketSize) abort();
    });
    HlsMaker::Options opt;
    opt.segment_duration = 0.2f;
    opt.playlist_size = 2;
    opt.delete_delay = 1;
    HlsMaker hls(opt);
    for (auto &t : {video, audio}) {
        fmp4.addTrack(t);
        ts.addTrack(t);
        hls.addTrack(t);
        t->addDelegate([&](const Frame::Ptr &f) {
            fmp4.inputFrame(f);
            ts.inputFrame(f);
            hls.inputFrame(f);
            return true;
        });
    }
    uint64_t dts = 0xFFFFF000ULL; // close to the 32-bit wrap
    size_t pos = 1;
    while (pos + 5 <= size) {
        uint8_t sel = data[pos];
        dts += data[pos + 1];
        if (sel & 0x80) {
            dts &= 0xFFFFFFFFULL;
        }
        uint64_t pts = dts + data[pos + 2];
        size_t len = (size_t(data[pos + 3]) << 8) | data[pos + 4];
        pos += 5;
        if (len > size - pos) {
            len = size - pos;
        }
        std::string payload(reinterpret_cast<const char *>(data + pos), len);
        pos += len;
        if (sel & 1) {
            audio->inputFrame(FrameImp::create(CodecAAC, payload, dts, pts, 0));
        } else {
            video->inputFrame(FrameImp::create(h265 ? CodecH265 : CodecH264,
                                               std::string("\x00\x00\x00\x01", 4) + payload, dts, pts, 4));
        }
    }
    fmp4.flush();
    ts.flush();
    hls.flush();
    (void)hls.getPlaylist();
    (void)fmp4.getCodecs();
    return 0;
}

// libFuzzer target for the RTP packetisers: the input picks a codec and a payload size, and is cut
// into frames; each goes through the encoder and back through the depacketiser, which must give it
// back byte for byte. The rest of the input is then fed to the depacketiser as hostile packets.
#include "mediakit/Codec/Factory.h"
#include "mediakit/Codec/Track.h"
#include "mediakit/Wire/Rtsp/RtpPacketizer.h"

#include <cstdlib>

using namespace mediakit;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 4) return 0;
    static const CodecId codecs[] = {CodecH264, CodecH265, CodecAAC, CodecG711A, CodecG711U};
    const CodecId codec = codecs[data[0] % 5];
    const size_t max_payload = 64 + (size_t(data[1]) << 3);
    const size_t frame_len = 1 + (size_t(data[2]) << 4);
    const size_t frames_end = data[3] % 2 ? size : size / 2;
    auto track = codec == CodecH264 ? std::make_shared<H264Track>()
                                    : Factory::getTrackByCodecId(codec, codec == CodecAAC ? 44100 : 8000, 1);
    auto enc = RtpEncoder::create(track, 0, 1234, max_payload);
    if (!enc) abort();
    RtpDecoder dec(codec);
    const bool video = codec == CodecH264 || codec == CodecH265;
    const std::string start("\x00\x00\x00\x01", 4);
    std::string expected, got;
    uint64_t ms = 0;
    for (size_t i = 4; i < frames_end; i += frame_len) {
        std::string body(reinterpret_cast<const char *>(data + i), std::min(frame_len, frames_end - i));
        if (codec == CodecAAC && body.size() >= 8191) body.resize(8000);
        if (video) {
            // A non-key, non-parameter-set NAL header, so nothing is added in band.
            if (codec == CodecH264) {
                body[0] = static_cast<char>(0x41);
            } else {
                if (body.size() < 2) body.resize(2);
                body[0] = 0x02;
                body[1] = 0x01;
            }
        }
        auto frame = video ? FrameImp::create(codec, start + body, ms, ms, 4) : FrameImp::create(codec, body, ms);
        RtpBlockWriter w;
        enc->inputFrame(frame, w);
        auto block = w.finish(ms, false);
        if (!block) abort();
        std::vector<std::string> out;
        for (auto &p : block->packets()) {
            if (p.size() > kRtpHeaderSize + max_payload) abort();
            if (uint8_t(block->data()[p.offset()]) != '$') abort();
            if (!dec.input(block->packetData(p), p.size(), out)) abort();
        }
        for (auto &f : out) got += f;
        expected += video ? start + body : body;
        ms += 40;
    }
    if (got != expected) abort();
    // Hostile packets: anything goes but a crash.
    RtpDecoder hostile(codec);
    std::vector<std::string> junk;
    for (size_t i = frames_end; i < size;) {
        size_t len = std::min<size_t>(size - i, 1 + data[i] % 200);
        hostile.input(reinterpret_cast<const char *>(data + i), len, junk);
        i += len;
    }
    return 0;
}

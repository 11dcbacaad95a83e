// libFuzzer target for every codec parser fed from the network: the first byte picks the parser, the rest is input.
#include <cstddef>
#include <cstdint>
#include <string>

#include "mediakit/Codec/AAC.h"
#include "mediakit/Codec/H264.h"
#include "mediakit/Codec/H265.h"
#include "mediakit/Codec/NalUtil.h"
#include "mediakit/Codec/Track.h"

using namespace mediakit;

// Hands the bytes after the first one to a single group of calls per run and checks no result, so
// a failure shows only as a crash, a hang or a sanitizer report. Whatever parse accepts is also
// built again, and an accepted decoder record goes through a track as extra data and back. Empty
// input returns before data[0] is read, while a single byte reaches the parser as length 0.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const char *p = reinterpret_cast<const char *>(data + 1);
    size_t n = size - 1;
    switch (data[0] % 8) {
    case 0: {
        H264SpsInfo info;
        parseH264Sps(p, n, info);
        break;
    }
    case 1: {
        H265SpsInfo info;
        parseH265Sps(p, n, info);
        break;
    }
    case 2: {
        AVCDecoderConfigurationRecord rec;
        if (rec.parse(p, n)) {
            rec.build();
            H264Track track;
            track.setExtraData(std::string(p, n));
            track.getExtraData();
        }
        break;
    }
    case 3: {
        HEVCDecoderConfigurationRecord rec;
        if (rec.parse(p, n)) {
            rec.build();
            H265Track track;
            track.setExtraData(std::string(p, n));
            track.getExtraData();
        }
        break;
    }
    case 4: {
        AudioSpecificConfig asc;
        if (asc.parse(p, n)) asc.build();
        AdtsHeader h;
        if (h.parse(p, n)) h.toConfig().build();
        break;
    }
    case 5: {
        std::string out;
        // The same bytes are read with four-byte and then two-byte length fields; clearing out
        // starts each conversion from an empty string.
        avccToAnnexB(p, n, out, 4);
        out.clear();
        avccToAnnexB(p, n, out, 2);
        out.clear();
        annexBToAvcc(p, n, out, 4);
        break;
    }
    case 6:
    case 7: {
        // Whole Annex-B buffers through a track: splitting, parameter-set learning, statistics.
        Track::Ptr track;
        // Both cases share this body, so the selector is tested again to choose the track type.
        if (data[0] % 8 == 6)
            track = std::make_shared<H264Track>();
        else
            track = std::make_shared<H265Track>();
        CodecId codec = track->getCodecId();
        track->inputFrame(FrameImp::create(codec, p, n, 0, 0, startCodeSize(p, n)));
        break;
    }
    }
    return 0;
}

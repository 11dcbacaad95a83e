#include "mediakit/Codec/FrameTraits.h"

namespace mediakit {
namespace traits {

namespace {
// The NAL header byte behind the start code, or -1 when the frame is too short to have one.
int nalByte(const char *data, size_t size, size_t prefix) {
    if (!data || size <= prefix) return -1;
    return static_cast<unsigned char>(data[prefix]);
}
int h264Type(const char *data, size_t size, size_t prefix) {
    int b = nalByte(data, size, prefix);
    return b < 0 ? -1 : (b & 0x1f);
}
int h265Type(const char *data, size_t size, size_t prefix) {
    int b = nalByte(data, size, prefix);
    return b < 0 ? -1 : ((b >> 1) & 0x3f);
}
} // namespace

bool isKeyFrame(CodecId codec, const char *data, size_t size, size_t prefix) {
    switch (codec) {
    case CodecH264:
        return h264Type(data, size, prefix) == 5;
    case CodecH265: {
        // IRAP: BLA_W_LP(16) .. CRA_NUT(21); 22/23 are reserved IRAP types.
        int t = h265Type(data, size, prefix);
        return t >= 16 && t <= 23;
    }
    default:
        return false;
    }
}

bool isConfigFrame(CodecId codec, const char *data, size_t size, size_t prefix) {
    switch (codec) {
    case CodecH264: {
        int t = h264Type(data, size, prefix);
        return t == 7 || t == 8;
    }
    case CodecH265: {
        int t = h265Type(data, size, prefix);
        return t >= 32 && t <= 34;
    }
    default:
        return false;
    }
}

bool isDropAble(CodecId codec, const char *data, size_t size, size_t prefix) {
    switch (codec) {
    case CodecH264: {
        // SEI, AUD, end of sequence/stream, filler.
        int t = h264Type(data, size, prefix);
        return t == 6 || (t >= 9 && t <= 12);
    }
    case CodecH265: {
        // AUD, EOS, EOB, FD, prefix/suffix SEI.
        int t = h265Type(data, size, prefix);
        return t >= 35 && t <= 40;
    }
    default:
        return false;
    }
}

} // namespace traits
} // namespace mediakit

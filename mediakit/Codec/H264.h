#pragma once
// H.264 / AVC (ISO/IEC 14496-10): NAL types, frames, SPS parsing and the AVCDecoderConfigurationRecord of
// ISO/IEC 14496-15 5.3.3.
#include <cstdint>
#include <string>
#include <vector>

#include "mediakit/Codec/Frame.h"

namespace mediakit {

class H264Frame : public FrameImp {
public:
    using Ptr = std::shared_ptr<H264Frame>;

    enum NalType {
        NAL_B_P = 1,
        NAL_IDR = 5,
        NAL_SEI = 6,
        NAL_SPS = 7,
        NAL_PPS = 8,
        NAL_AUD = 9,
        NAL_SPS_EXT = 13,
    };

    H264Frame() { _codec_id = CodecH264; }

    static int getNalType(uint8_t header) { return header & 0x1f; }
    // Type of the NAL behind the prefix, -1 for an empty frame.
    int nalType() const;

    // A frame of one NAL unit, given with or without start code; stored with a 4-byte start code.
    static Ptr fromNal(const char *nal, size_t size, uint64_t dts, uint64_t pts = 0);
};

struct H264SpsInfo {
    int profile_idc = 0;
    int constraint_flags = 0; // constraint_set0..5 flags and reserved bits, as the byte after profile_idc
    int level_idc = 0;
    int sps_id = 0;
    int chroma_format_idc = 1;
    int bit_depth_luma = 8;
    int bit_depth_chroma = 8;
    bool frame_mbs_only = true;
    // Displayed size: coded size less the frame cropping.
    int width = 0;
    int height = 0;
    // time_scale / (2 * num_units_in_tick) from the VUI timing information, 0 when not signalled.
    float fps = 0;
};

// Parses an SPS NAL unit (with or without start code, header byte included). False for anything that is not a
// complete, plausible SPS.
bool parseH264Sps(const char *sps, size_t size, H264SpsInfo &info);
bool getAVCInfo(const std::string &sps, int &width, int &height, float &fps);

struct AVCDecoderConfigurationRecord {
    uint8_t configuration_version = 1;
    uint8_t profile_indication = 0;
    uint8_t profile_compatibility = 0;
    uint8_t level_indication = 0;
    // NAL length field size of the samples (1, 2 or 4).
    uint8_t length_size = 4;
    // NAL units without start code.
    std::vector<std::string> sps;
    std::vector<std::string> pps;
    // Trailer for the high profiles (100, 110, 122, 144), written when has_ext.
    bool has_ext = false;
    uint8_t chroma_format = 1;
    uint8_t bit_depth_luma_minus8 = 0;
    uint8_t bit_depth_chroma_minus8 = 0;
    std::vector<std::string> sps_ext;

    // False for a truncated or inconsistent record; the object is then left unchanged.
    bool parse(const char *data, size_t size);
    bool parse(const std::string &data) { return parse(data.data(), data.size()); }
    // Empty when there is no SPS or a set is too large for the 16-bit length.
    std::string build() const;
    // Parameter sets in Annex-B form (4-byte start codes), SPS first.
    std::string toAnnexB() const;

    // Record for one SPS/PPS pair (with or without start codes); profile, level and the high-profile trailer come
    // from the SPS. sps empty -> a record whose build() is empty.
    static AVCDecoderConfigurationRecord fromParameterSets(const std::string &sps, const std::string &pps);
};

} // namespace mediakit

#pragma once
// H.265 / HEVC (ITU-T H.265): NAL types, frames, SPS parsing and the HEVCDecoderConfigurationRecord of
// ISO/IEC 14496-15 8.3.3.
#include <cstdint>
#include <string>
#include <vector>

#include "mediakit/Codec/Frame.h"

namespace mediakit {

class H265Frame : public FrameImp {
public:
    using Ptr = std::shared_ptr<H265Frame>;

    enum NalType {
        NAL_TRAIL_N = 0,
        NAL_TRAIL_R = 1,
        NAL_BLA_W_LP = 16,
        NAL_BLA_W_RADL = 17,
        NAL_BLA_N_LP = 18,
        NAL_IDR_W_RADL = 19,
        NAL_IDR_N_LP = 20,
        NAL_CRA_NUT = 21,
        NAL_VPS = 32,
        NAL_SPS = 33,
        NAL_PPS = 34,
        NAL_AUD = 35,
        NAL_SEI_PREFIX = 39,
        NAL_SEI_SUFFIX = 40,
    };

    H265Frame() { _codec_id = CodecH265; }

    static int getNalType(uint8_t header) { return (header >> 1) & 0x3f; }
    // IRAP pictures (BLA, IDR, CRA and the reserved IRAP types 22-23).
    static bool isKeyNal(int type) { return type >= NAL_BLA_W_LP && type <= 23; }
    // Video coding layer NAL types (slices).
    static bool isVclNal(int type) { return type >= 0 && type < NAL_VPS; }
    int nalType() const;

    // A frame of one NAL unit, given with or without start code; stored with a 4-byte start code.
    static Ptr fromNal(const char *nal, size_t size, uint64_t dts, uint64_t pts = 0);
};

struct H265SpsInfo {
    int vps_id = 0;
    int sps_id = 0;
    int max_sub_layers = 1;
    bool temporal_id_nesting = false;
    // general profile_tier_level
    int profile_space = 0;
    int tier_flag = 0;
    int profile_idc = 0;
    uint32_t profile_compatibility_flags = 0;
    uint64_t constraint_indicator_flags = 0; // 48 bits
    int level_idc = 0;
    int chroma_format_idc = 1;
    int bit_depth_luma = 8;
    int bit_depth_chroma = 8;
    // Displayed size: coded size less the conformance window.
    int width = 0;
    int height = 0;
    // vui_time_scale / vui_num_units_in_tick, 0 when not signalled.
    float fps = 0;
};

// Parses an SPS NAL unit (with or without start code, 2-byte header included). False for anything that is not a
// complete, plausible SPS.
bool parseH265Sps(const char *sps, size_t size, H265SpsInfo &info);
bool getHEVCInfo(const std::string &sps, int &width, int &height, float &fps);

struct HEVCDecoderConfigurationRecord {
    struct NalArray {
        bool array_completeness = true;
        uint8_t nal_unit_type = 0;
        std::vector<std::string> nalus; // without start code
    };

    uint8_t configuration_version = 1;
    uint8_t general_profile_space = 0;
    uint8_t general_tier_flag = 0;
    uint8_t general_profile_idc = 0;
    uint32_t general_profile_compatibility_flags = 0;
    uint64_t general_constraint_indicator_flags = 0; // 48 bits
    uint8_t general_level_idc = 0;
    uint16_t min_spatial_segmentation_idc = 0;
    uint8_t parallelism_type = 0;
    uint8_t chroma_format = 1;
    uint8_t bit_depth_luma_minus8 = 0;
    uint8_t bit_depth_chroma_minus8 = 0;
    uint16_t avg_frame_rate = 0;
    uint8_t constant_frame_rate = 0;
    uint8_t num_temporal_layers = 1;
    uint8_t temporal_id_nested = 0;
    uint8_t length_size = 4; // 1, 2 or 4
    std::vector<NalArray> arrays;

    // False for a truncated or inconsistent record; the object is then left unchanged.
    bool parse(const char *data, size_t size);
    bool parse(const std::string &data) { return parse(data.data(), data.size()); }
    // Empty when there is no SPS or a set is too large.
    std::string build() const;
    // NAL units of one type, in record order.
    std::vector<std::string> nalus(int nal_type) const;
    // VPS, SPS, PPS (then any other arrays) in Annex-B form with 4-byte start codes.
    std::string toAnnexB() const;

    // Record for one VPS/SPS/PPS triple (with or without start codes); the profile fields, chroma format and bit
    // depths come from the SPS. An SPS that does not parse gives a record whose build() is empty.
    static HEVCDecoderConfigurationRecord fromParameterSets(const std::string &vps, const std::string &sps,
                                                            const std::string &pps);
};

} // namespace mediakit

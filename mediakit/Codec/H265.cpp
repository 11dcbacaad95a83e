/*
 * Turns H.265 NAL units into frames, and VPS, SPS and PPS units into stream properties and decoder
 * configuration records. The SPS parser gets the picture size early, but the frame rate sits near
 * the end, so it has to step through scaling lists, reference picture sets and other
 * variable-length syntax to reach it. One field read with the wrong width puts all later ones out
 * of step. The configuration record is parsed from and built to packed bytes, can be written out
 * as Annex-B, and can be made from parameter sets with the values the SPS parser found.
 */
#include "mediakit/Codec/H265.h"

#include <algorithm>

#include "mediakit/Codec/NalUtil.h"

namespace mediakit {

// A negative result means there is no header; it must be caught before the cast, which would turn
// -1 into the plausible byte 255.
int H265Frame::nalType() const {
    int header = nalHeader();
    return header < 0 ? -1 : getNalType(static_cast<uint8_t>(header));
}

H265Frame::Ptr H265Frame::fromNal(const char *nal, size_t size, uint64_t dts, uint64_t pts) {
    auto ret = FrameImp::create<H265Frame>();
    ret->assignNal(nal, size, dts, pts);
    return ret;
}

namespace {

// profile_tier_level(1, max_sub_layers_minus1), H.265 7.3.3.
void parseProfileTierLevel(BitReader &br, int max_sub_layers_minus1, H265SpsInfo &info) {
    // The general part is 2 + 1 + 5 + 32 + 48 + 8 = 96 bits, the same 12 bytes that the
    // configuration record stores behind its version byte.
    info.profile_space = static_cast<int>(br.readBits(2));
    info.tier_flag = static_cast<int>(br.readBits(1));
    info.profile_idc = static_cast<int>(br.readBits(5));
    info.profile_compatibility_flags = br.readBits(32);
    // The 48 constraint flags are read in two pieces, high part first. Initialisers in one
    // declaration run from left to right, so the order of the reads is fixed; the SPS parser
    // relies on this for its paired reads too.
    uint64_t hi = br.readBits(16), lo = br.readBits(32);
    info.constraint_indicator_flags = (hi << 32) | lo;
    info.level_idc = static_cast<int>(br.readBits(8));
    bool profile_present[8] = {}, level_present[8] = {};
    for (int i = 0; i < max_sub_layers_minus1; ++i) {
        profile_present[i] = br.readBit();
        level_present[i] = br.readBit();
    }
    // When there are sub-layers, the flag pairs are padded to eight pairs. With two sub-layers
    // below the highest, 2 pairs are read above and 6 skipped here, 16 bits in all.
    if (max_sub_layers_minus1 > 0) {
        for (int i = max_sub_layers_minus1; i < 8; ++i) br.skipBits(2);
    }
    for (int i = 0; i < max_sub_layers_minus1; ++i) {
        // A sub-layer profile is as long as the general one without its level: 2 + 1 + 5 + 32 + 48
        // = 88 bits. The present flags for all sub-layers come first, so they have to be stored
        // before this loop.
        if (profile_present[i]) br.skipBits(88);
        if (level_present[i]) br.skipBits(8);
    }
}

// Walks the scaling lists without keeping them. Sizes 0 to 2 have six matrices each, while size 3
// has matrices 0 and 3, hence the step of 3.
void skipScalingListData(BitReader &br) {
    for (int size_id = 0; size_id < 4 && br.ok(); ++size_id) {
        for (int matrix_id = 0; matrix_id < 6 && br.ok(); matrix_id += (size_id == 3) ? 3 : 1) {
            // A cleared flag means the list is taken from another one, and a single code says
            // which.
            if (!br.readBit()) {
                br.readUE(); // scaling_list_pred_matrix_id_delta
            } else {
                // At most 64 coefficients are coded: size_id 0 gives 16, size_id 1 gives 64, and
                // the 256 and 1024 of the larger sizes are capped. Those larger sizes carry a
                // separate DC value first.
                int coef_num = std::min(64, 1 << (4 + (size_id << 1)));
                if (size_id > 1) br.readSE(); // scaling_list_dc_coef_minus8
                for (int i = 0; i < coef_num && br.ok(); ++i) br.readSE();
            }
        }
    }
}

// One set of reference pictures as POC distances from the current picture: delta_s0 holds the
// earlier pictures and delta_s1 the later ones, both nearest first. The parser stores a set when
// the two counts add up to 16 or less, so the arrays are large enough.
struct ShortTermRps {
    int num_negative = 0;
    int num_positive = 0;
    int32_t delta_s0[16] = {};
    int32_t delta_s1[16] = {};
    int numDelta() const { return num_negative + num_positive; }
};

// st_ref_pic_set(idx) as it appears in an SPS (H.265 7.3.7, 7.4.8). Keeps the delta POCs, because a later set
// predicted from this one needs them to know how many flags it carries.
bool parseShortTermRps(BitReader &br, int idx, std::vector<ShortTermRps> &sets) {
    ShortTermRps cur;
    // The first set has nothing to be predicted from and carries no flag, so the test on idx must
    // come first or a bit of the next field is lost.
    bool inter = idx != 0 && br.readBit();
    if (inter) {
        // delta_idx_minus1 is only present in slice headers, so the reference is the previous set.
        const ShortTermRps &ref = sets[idx - 1];
        // The new set is the reference set shifted by delta_rps, with flags choosing which entries
        // survive. The limit on the magnitude keeps the signed conversion in range.
        bool sign = br.readBit();
        uint32_t abs_minus1 = br.readUE();
        if (abs_minus1 > 32767) return false;
        int32_t delta_rps = (sign ? -1 : 1) * static_cast<int32_t>(abs_minus1 + 1);
        bool used[33] = {}, use_delta[33] = {};
        // There is one flag group more than the reference has entries; the last stands for the
        // reference picture itself. The second bit is present just when the first is 0, and
        // otherwise counts as 1.
        for (int j = 0; j <= ref.numDelta(); ++j) {
            used[j] = br.readBit();
            use_delta[j] = used[j] ? true : br.readBit();
        }
        int i = 0;
        // Shifted entries are collected nearest first: later pictures that moved before the
        // current one, then the reference picture itself, then the earlier ones. With delta_s0 =
        // {-1, -2}, delta_s1 = {2}, delta_rps = -1 and all flags set, 2 becomes 1 and is passed
        // over, -1 is added, and then -2 and -3, giving {-1, -2, -3}.
        for (int j = ref.num_positive - 1; j >= 0; --j) {
            int32_t d = ref.delta_s1[j] + delta_rps;
            // Flags are numbered with the negative entries first, so positive entry j has its flag
            // at num_negative + j.
            if (d < 0 && use_delta[ref.num_negative + j]) {
                if (i >= 16) return false;
                cur.delta_s0[i++] = d;
            }
        }
        if (delta_rps < 0 && use_delta[ref.numDelta()]) {
            if (i >= 16) return false;
            cur.delta_s0[i++] = delta_rps;
        }
        for (int j = 0; j < ref.num_negative; ++j) {
            int32_t d = ref.delta_s0[j] + delta_rps;
            if (d < 0 && use_delta[j]) {
                if (i >= 16) return false;
                cur.delta_s0[i++] = d;
            }
        }
        cur.num_negative = i;
        i = 0;
        // The mirror image for later pictures, again nearest first. In the example above, 2 - 1 =
        // 1 is the one entry left over for delta_s1.
        for (int j = ref.num_negative - 1; j >= 0; --j) {
            int32_t d = ref.delta_s0[j] + delta_rps;
            if (d > 0 && use_delta[j]) {
                if (i >= 16) return false;
                cur.delta_s1[i++] = d;
            }
        }
        if (delta_rps > 0 && use_delta[ref.numDelta()]) {
            if (i >= 16) return false;
            cur.delta_s1[i++] = delta_rps;
        }
        for (int j = 0; j < ref.num_positive; ++j) {
            int32_t d = ref.delta_s1[j] + delta_rps;
            if (d > 0 && use_delta[ref.num_negative + j]) {
                if (i >= 16) return false;
                cur.delta_s1[i++] = d;
            }
        }
        cur.num_positive = i;
        // Each list was held to 16 on its own; the sum needs its own check, because a later set
        // may use this one as its reference and index its flags by the total.
        if (cur.numDelta() > 16) return false;
    } else {
        uint32_t neg = br.readUE(), pos = br.readUE();
        // Both counts are checked singly before the sum, so the unsigned addition cannot wrap.
        if (neg > 16 || pos > 16 || neg + pos > 16) return false;
        cur.num_negative = static_cast<int>(neg);
        cur.num_positive = static_cast<int>(pos);
        int32_t poc = 0;
        for (uint32_t i = 0; i < neg && br.ok(); ++i) {
            // Codes hold the gap to the previous entry less one: 0 and then 1 give -1 and then -3.
            // Capping the code at 32767 keeps the + 1 and the running sum within range.
            poc -= static_cast<int32_t>(std::min<uint32_t>(br.readUE(), 32767) + 1);
            cur.delta_s0[i] = poc;
            br.readBit(); // used_by_curr_pic_s0_flag
        }
        // Later pictures are counted from the current picture again, not from the last negative
        // entry.
        poc = 0;
        for (uint32_t i = 0; i < pos && br.ok(); ++i) {
            poc += static_cast<int32_t>(std::min<uint32_t>(br.readUE(), 32767) + 1);
            cur.delta_s1[i] = poc;
            br.readBit(); // used_by_curr_pic_s1_flag
        }
    }
    // The set is stored even if the reader has just run out, but the caller gives up on false. On
    // success sets holds idx + 1 entries, which keeps sets[idx - 1] valid for the next call.
    sets.push_back(cur);
    return br.ok();
}

} // namespace

// Writes out just on success, through finish(). Accepts the NAL with or without its start code.
bool parseH265Sps(const char *data, size_t size, H265SpsInfo &out) {
    if (!data) return false;
    size_t sc = startCodeSize(data, size);
    data += sc;
    size -= sc;
    // The H.265 NAL header has two bytes, and at least one byte of payload must follow.
    if (size < 3) return false;
    auto header = static_cast<uint8_t>(data[0]);
    if ((header & 0x80) || H265Frame::getNalType(header) != H265Frame::NAL_SPS) return false;
    std::string rbsp = removeEmulationPrevention(data + 2, size - 2);
    BitReader br(rbsp);
    H265SpsInfo info;
    info.vps_id = static_cast<int>(br.readBits(4));
    int max_sub_layers_minus1 = static_cast<int>(br.readBits(3));
    // The 3-bit field could hold 7, which the standard does not allow.
    if (max_sub_layers_minus1 > 6) return false;
    info.max_sub_layers = max_sub_layers_minus1 + 1;
    info.temporal_id_nesting = br.readBit();
    parseProfileTierLevel(br, max_sub_layers_minus1, info);
    uint32_t sps_id = br.readUE();
    if (sps_id > 15) return false;
    info.sps_id = static_cast<int>(sps_id);
    uint32_t chroma = br.readUE();
    if (chroma > 3) return false;
    info.chroma_format_idc = static_cast<int>(chroma);
    // The flag is in the stream for 4:4:4 alone; the short circuit avoids reading a bit that is
    // not there.
    bool separate_colour_plane = chroma == 3 && br.readBit();
    uint32_t pic_w = br.readUE(), pic_h = br.readUE();
    uint32_t win_l = 0, win_r = 0, win_t = 0, win_b = 0;
    if (br.readBit()) { // conformance_window_flag
        win_l = br.readUE();
        win_r = br.readUE();
        win_t = br.readUE();
        win_b = br.readUE();
    }
    uint32_t bdl = br.readUE(), bdc = br.readUE();
    if (bdl > 8 || bdc > 8) return false;
    info.bit_depth_luma = static_cast<int>(bdl) + 8;
    info.bit_depth_chroma = static_cast<int>(bdc) + 8;
    // The reader is checked before the sizes are used. The upper bound also keeps the later
    // conversion to int in range.
    if (!br.ok() || pic_w == 0 || pic_h == 0 || pic_w > 16888 || pic_h > 16888) return false;
    int chroma_array_type = separate_colour_plane ? 0 : info.chroma_format_idc;
    uint64_t sub_w = (chroma_array_type == 1 || chroma_array_type == 2) ? 2 : 1;
    uint64_t sub_h = chroma_array_type == 1 ? 2 : 1;
    // The window offsets are in chroma units: a coded height of 1088 in 4:2:0 with win_b = 4 loses
    // 2 * 4 = 8 lines and gives 1080. 64-bit sums keep large offsets from wrapping past the next
    // check.
    uint64_t cut_w = sub_w * (uint64_t(win_l) + win_r), cut_h = sub_h * (uint64_t(win_t) + win_b);
    if (cut_w >= pic_w || cut_h >= pic_h) return false;
    info.width = static_cast<int>(pic_w - cut_w);
    info.height = static_cast<int>(pic_h - cut_h);

    // The rest is walked only to reach the VUI timing information; broken syntax on the way means a corrupt SPS.
    auto finish = [&]() {
        if (!br.ok()) return false;
        out = info;
        return true;
    };
    // Kept because the long-term reference entries further down are this many bits wide.
    uint32_t log2_max_poc_lsb = br.readUE() + 4;
    if (log2_max_poc_lsb > 16) return false;
    bool ordering_all = br.readBit();
    // Without the flag the three values are sent once, for the highest sub-layer. With three
    // sub-layers the loop runs three times if it is set and once if not.
    for (int i = ordering_all ? 0 : max_sub_layers_minus1; i <= max_sub_layers_minus1; ++i) {
        br.readUE(); // sps_max_dec_pic_buffering_minus1
        br.readUE(); // sps_max_num_reorder_pics
        br.readUE(); // sps_max_latency_increase_plus1
    }
    br.readUE();                                               // log2_min_luma_coding_block_size_minus3
    br.readUE();                                               // log2_diff_max_min_luma_coding_block_size
    br.readUE();                                               // log2_min_luma_transform_block_size_minus2
    br.readUE();                                               // log2_diff_max_min_luma_transform_block_size
    br.readUE();                                               // max_transform_hierarchy_depth_inter
    br.readUE();                                               // max_transform_hierarchy_depth_intra
    // The second flag exists only if the first is set, so the && also decides how many bits are
    // consumed.
    if (br.readBit() && br.readBit()) skipScalingListData(br); // scaling_list_enabled, sps_scaling_list_data_present
    br.readBit();                                              // amp_enabled_flag
    br.readBit();                                              // sample_adaptive_offset_enabled_flag
    if (br.readBit()) {                                        // pcm_enabled_flag
        br.skipBits(8);                                        // pcm bit depths
        br.readUE();
        br.readUE();
        br.readBit(); // pcm_loop_filter_disabled_flag
    }
    uint32_t num_st_rps = br.readUE();
    // Bounds the reserve and the loop below before a damaged count can ask for a huge amount of
    // memory.
    if (!br.ok() || num_st_rps > 64) return false;
    std::vector<ShortTermRps> sets;
    sets.reserve(num_st_rps);
    for (uint32_t i = 0; i < num_st_rps; ++i) {
        if (!parseShortTermRps(br, static_cast<int>(i), sets)) return false;
    }
    if (br.readBit()) { // long_term_ref_pics_present_flag
        uint32_t num_lt = br.readUE();
        if (num_lt > 32) return false;
        // Each entry is a POC value of log2_max_poc_lsb bits and one used flag; with 8 POC bits
        // that makes 9.
        for (uint32_t i = 0; i < num_lt && br.ok(); ++i) br.skipBits(log2_max_poc_lsb + 1);
    }
    br.readBit(); // sps_temporal_mvp_enabled_flag
    br.readBit(); // strong_intra_smoothing_enabled_flag
    if (!br.ok()) return false;
    // An SPS without VUI is complete here and leaves fps unset. finish() tests the reader again,
    // so a missing flag bit still fails.
    if (!br.readBit()) return finish(); // vui_parameters_present_flag
    if (br.readBit()) {                 // aspect_ratio_info_present_flag
        // The value 255 announces an explicit sample aspect ratio of two 16-bit numbers.
        if (br.readBits(8) == 255) br.skipBits(32);
    }
    if (br.readBit()) br.readBit(); // overscan
    if (br.readBit()) {             // video_signal_type_present_flag
        br.skipBits(4);
        if (br.readBit()) br.skipBits(24);
    }
    if (br.readBit()) { // chroma_loc_info_present_flag
        br.readUE();
        br.readUE();
    }
    br.readBit();       // neutral_chroma_indication_flag
    br.readBit();       // field_seq_flag
    br.readBit();       // frame_field_info_present_flag
    if (br.readBit()) { // default_display_window_flag
        br.readUE();
        br.readUE();
        br.readUE();
        br.readUE();
    }
    if (br.readBit()) { // vui_timing_info_present_flag
        uint32_t units = br.readBits(32);
        uint32_t scale = br.readBits(32);
        // Ticks count whole pictures here, so there is no factor 2 as in H.264: scale 60000 with
        // units 1001 gives about 59.94 fps.
        if (br.ok() && units && scale) info.fps = static_cast<float>(double(scale) / units);
    }
    return finish();
}

// The outputs stay as they were if the SPS is refused.
bool getHEVCInfo(const std::string &sps, int &width, int &height, float &fps) {
    H265SpsInfo info;
    if (!parseH265Sps(sps.data(), sps.size(), info)) return false;
    width = info.width;
    height = info.height;
    fps = info.fps;
    return true;
}

// ---------------------------------------------------------------- HEVCDecoderConfigurationRecord

bool HEVCDecoderConfigurationRecord::parse(const char *data, size_t size) {
    // The fixed part is 22 bytes and the array count one more, so the reads up to p[22] need no
    // further check.
    if (!data || size < 23) return false;
    auto p = reinterpret_cast<const uint8_t *>(data);
    // Everything is decoded into rec and moved into this object after the last check, so a false
    // return leaves the old contents in place.
    HEVCDecoderConfigurationRecord rec;
    rec.configuration_version = p[0];
    if (rec.configuration_version != 1) return false;
    rec.general_profile_space = p[1] >> 6;
    rec.general_tier_flag = (p[1] >> 5) & 1;
    rec.general_profile_idc = p[1] & 0x1f;
    rec.general_profile_compatibility_flags = getBe32(p + 2);
    rec.general_constraint_indicator_flags = (uint64_t(getBe16(p + 6)) << 32) | getBe32(p + 8);
    rec.general_level_idc = p[12];
    rec.min_spatial_segmentation_idc = getBe16(p + 13) & 0x0fff;
    rec.parallelism_type = p[15] & 0x03;
    rec.chroma_format = p[16] & 0x03;
    rec.bit_depth_luma_minus8 = p[17] & 0x07;
    rec.bit_depth_chroma_minus8 = p[18] & 0x07;
    rec.avg_frame_rate = getBe16(p + 19);
    // Byte 21 packs four fields. For 0x0f they are constant_frame_rate 0, one temporal layer,
    // nesting 1 and length_size 3 + 1 = 4.
    rec.constant_frame_rate = p[21] >> 6;
    rec.num_temporal_layers = (p[21] >> 3) & 0x07;
    rec.temporal_id_nested = (p[21] >> 2) & 1;
    rec.length_size = static_cast<uint8_t>((p[21] & 0x03) + 1);
    if (rec.length_size == 3) return false;
    size_t num_arrays = p[22];
    size_t pos = 23;
    for (size_t a = 0; a < num_arrays; ++a) {
        // An array header is one byte of flag and type and a 16-bit count. The length checks keep
        // pos <= size, so the subtraction cannot underflow.
        if (size - pos < 3) return false;
        NalArray arr;
        arr.array_completeness = (p[pos] >> 7) & 1;
        arr.nal_unit_type = p[pos] & 0x3f;
        size_t count = getBe16(p + pos + 1);
        pos += 3;
        for (size_t i = 0; i < count; ++i) {
            if (size - pos < 2) return false;
            size_t len = getBe16(p + pos);
            pos += 2;
            // A unit has to hold at least its two header bytes, and its own type must agree with
            // that of the array it is listed in.
            if (len < 2 || size - pos < len) return false;
            if (H265Frame::getNalType(p[pos]) != arr.nal_unit_type) return false;
            arr.nalus.emplace_back(data + pos, len);
            pos += len;
        }
        rec.arrays.push_back(std::move(arr));
    }
    *this = std::move(rec);
    return true;
}

std::string HEVCDecoderConfigurationRecord::build() const {
    // An SPS is required, while a missing VPS or PPS does not stop the build. The array count must
    // fit its single byte.
    if (nalus(H265Frame::NAL_SPS).empty() || arrays.size() > 255) return std::string();
    if (length_size != 1 && length_size != 2 && length_size != 4) return std::string();
    std::string out;
    out.push_back(static_cast<char>(configuration_version));
    out.push_back(static_cast<char>(((general_profile_space & 3) << 6) | ((general_tier_flag & 1) << 5) |
                                    (general_profile_idc & 0x1f)));
    putBe32(out, general_profile_compatibility_flags);
    putBe16(out, static_cast<uint16_t>((general_constraint_indicator_flags >> 32) & 0xffff));
    putBe32(out, static_cast<uint32_t>(general_constraint_indicator_flags & 0xffffffff));
    out.push_back(static_cast<char>(general_level_idc));
    // The upper bits here and in the next four bytes are reserved and written as ones; parse()
    // masks them off again.
    putBe16(out, static_cast<uint16_t>(0xf000 | (min_spatial_segmentation_idc & 0x0fff)));
    out.push_back(static_cast<char>(0xfc | (parallelism_type & 3)));
    out.push_back(static_cast<char>(0xfc | (chroma_format & 3)));
    out.push_back(static_cast<char>(0xf8 | (bit_depth_luma_minus8 & 7)));
    out.push_back(static_cast<char>(0xf8 | (bit_depth_chroma_minus8 & 7)));
    putBe16(out, avg_frame_rate);
    out.push_back(static_cast<char>(((constant_frame_rate & 3) << 6) | ((num_temporal_layers & 7) << 3) |
                                    ((temporal_id_nested & 1) << 2) | ((length_size - 1) & 3)));
    out.push_back(static_cast<char>(arrays.size()));
    for (auto &arr : arrays) {
        if (arr.nalus.size() > 0xffff) return std::string();
        // The top bit is the completeness flag: a complete array of type 33 gives 0x80 | 0x21 =
        // 0xa1.
        out.push_back(static_cast<char>((arr.array_completeness ? 0x80 : 0) | (arr.nal_unit_type & 0x3f)));
        putBe16(out, static_cast<uint16_t>(arr.nalus.size()));
        for (auto &n : arr.nalus) {
            if (n.empty() || n.size() > 0xffff) return std::string();
            putBe16(out, static_cast<uint16_t>(n.size()));
            out.append(n);
        }
    }
    return out;
}

// Several arrays may have the same type; their units are joined in record order and returned as
// copies.
std::vector<std::string> HEVCDecoderConfigurationRecord::nalus(int nal_type) const {
    std::vector<std::string> ret;
    for (auto &arr : arrays) {
        if (arr.nal_unit_type == nal_type) ret.insert(ret.end(), arr.nalus.begin(), arr.nalus.end());
    }
    return ret;
}

std::string HEVCDecoderConfigurationRecord::toAnnexB() const {
    std::string out;
    auto append = [&](const std::vector<std::string> &v) {
        // The length 4 is given because the literal starts with zero bytes and would otherwise
        // count as empty.
        for (auto &n : v) out.append("\x00\x00\x00\x01", 4).append(n);
    };
    // Parameter sets go out in the order of dependence whatever their order in the record: an SPS
    // refers to a VPS and a PPS to an SPS. Units of other types, such as SEI, follow.
    append(nalus(H265Frame::NAL_VPS));
    append(nalus(H265Frame::NAL_SPS));
    append(nalus(H265Frame::NAL_PPS));
    for (auto &arr : arrays) {
        int t = arr.nal_unit_type;
        if (t != H265Frame::NAL_VPS && t != H265Frame::NAL_SPS && t != H265Frame::NAL_PPS) append(arr.nalus);
    }
    return out;
}

HEVCDecoderConfigurationRecord HEVCDecoderConfigurationRecord::fromParameterSets(const std::string &vps_nal,
                                                                                 const std::string &sps_nal,
                                                                                 const std::string &pps_nal) {
    HEVCDecoderConfigurationRecord rec;
    std::string v = stripStartCode(vps_nal), s = stripStartCode(sps_nal), p = stripStartCode(pps_nal);
    H265SpsInfo info;
    // Without a readable SPS the record comes back with no arrays, and build() on it returns an
    // empty string.
    if (!parseH265Sps(s.data(), s.size(), info)) return rec;
    rec.general_profile_space = static_cast<uint8_t>(info.profile_space);
    rec.general_tier_flag = static_cast<uint8_t>(info.tier_flag);
    rec.general_profile_idc = static_cast<uint8_t>(info.profile_idc);
    rec.general_profile_compatibility_flags = info.profile_compatibility_flags;
    rec.general_constraint_indicator_flags = info.constraint_indicator_flags;
    rec.general_level_idc = static_cast<uint8_t>(info.level_idc);
    rec.chroma_format = static_cast<uint8_t>(info.chroma_format_idc);
    rec.bit_depth_luma_minus8 = static_cast<uint8_t>(info.bit_depth_luma - 8);
    rec.bit_depth_chroma_minus8 = static_cast<uint8_t>(info.bit_depth_chroma - 8);
    // The SPS parser has already added one to the coded value, so this is the real number of
    // layers. Fields that are not assigned here keep their defaults.
    rec.num_temporal_layers = static_cast<uint8_t>(info.max_sub_layers);
    rec.temporal_id_nested = info.temporal_id_nesting ? 1 : 0;
    auto add = [&](int type, const std::string &n) {
        // Units too short for a header are left out without an error, so an empty VPS or PPS
        // argument simply adds no array.
        if (n.size() < 2) return;
        NalArray arr;
        arr.nal_unit_type = static_cast<uint8_t>(type);
        arr.nalus.push_back(n);
        rec.arrays.push_back(std::move(arr));
    };
    add(H265Frame::NAL_VPS, v);
    add(H265Frame::NAL_SPS, s);
    add(H265Frame::NAL_PPS, p);
    return rec;
}

} // namespace mediakit

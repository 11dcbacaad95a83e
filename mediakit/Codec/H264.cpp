/*
 * Turns H.264 NAL units into frames, and SPS and PPS units into stream properties and decoder
 * configuration records. An SPS loses its start code and emulation prevention bytes and is then
 * read bit by bit in syntax order, since the position of a field depends on the ones before it.
 * Results are gathered in a local object and handed over after the last check. The configuration
 * record converts between packed bytes, Annex-B bytes and separate parameter sets, and takes
 * chroma format and bit depth from the SPS parser when it is made from an SPS.
 */
#include "mediakit/Codec/H264.h"

#include "mediakit/Codec/NalUtil.h"

namespace mediakit {

// The sign is tested before the cast: -1 turned into a uint8_t would be 255 and pass for type 31.
int H264Frame::nalType() const {
    int header = nalHeader();
    return header < 0 ? -1 : getNalType(static_cast<uint8_t>(header));
}

H264Frame::Ptr H264Frame::fromNal(const char *nal, size_t size, uint64_t dts, uint64_t pts) {
    auto ret = FrameImp::create<H264Frame>();
    ret->assignNal(nal, size, dts, pts);
    return ret;
}

namespace {

// Profiles whose SPS carries chroma format, bit depths and scaling lists right after sps_id. The
// same list decides whether a configuration record has the high-profile trailer. A wrong answer
// for a profile shifts every later SPS field, so the picture size would be read from the wrong
// bits.
bool hasChromaInfo(int profile_idc) {
    switch (profile_idc) {
    case 100:
    case 110:
    case 122:
    case 244:
    case 44:
    case 83:
    case 86:
    case 118:
    case 128:
    case 138:
    case 139:
    case 134:
    case 135:
        return true;
    default:
        return false;
    }
}

// Walks one scaling list without keeping it. Each delta is relative to the previous value; once
// next becomes 0 the remaining entries repeat the last value and take no bits. With last = 8 a
// first delta of -8 gives (8 - 8 + 256) % 256 = 0, so one code covers the whole list.
void skipScalingList(BitReader &br, int size) {
    int last = 8, next = 8;
    for (int j = 0; j < size && br.ok(); ++j) {
        if (next != 0) {
            int32_t delta = br.readSE();
            if (delta < -128 || delta > 127) {
                br.skipBits(br.bitsLeft() + 1); // out of range: poison the reader
                return;
            }
            next = (last + delta + 256) % 256;
        }
        last = next == 0 ? last : next;
    }
}

} // namespace

bool parseH264Sps(const char *data, size_t size, H264SpsInfo &out) {
    if (!data) return false;
    size_t sc = startCodeSize(data, size);
    data += sc;
    size -= sc;
    // Four bytes are the NAL header plus profile, constraint flags and level.
    if (size < 4) return false;
    auto header = static_cast<uint8_t>(data[0]);
    // The top bit of a NAL header must be 0. A typical header 0x67 has it clear and gives 0x67 &
    // 0x1f = 7, an SPS.
    if ((header & 0x80) || H264Frame::getNalType(header) != H264Frame::NAL_SPS) return false;
    std::string rbsp = removeEmulationPrevention(data + 1, size - 1);
    BitReader br(rbsp);
    H264SpsInfo info;
    info.profile_idc = static_cast<int>(br.readBits(8));
    info.constraint_flags = static_cast<int>(br.readBits(8));
    info.level_idc = static_cast<int>(br.readBits(8));
    uint32_t sps_id = br.readUE();
    if (sps_id > 31) return false;
    info.sps_id = static_cast<int>(sps_id);
    bool separate_colour_plane = false;
    // Other profiles skip this block and keep the defaults of H264SpsInfo: 4:2:0 with 8-bit
    // samples.
    if (hasChromaInfo(info.profile_idc)) {
        uint32_t chroma = br.readUE();
        if (chroma > 3) return false;
        info.chroma_format_idc = static_cast<int>(chroma);
        if (chroma == 3) separate_colour_plane = br.readBit();
        uint32_t bdl = br.readUE(), bdc = br.readUE();
        if (bdl > 6 || bdc > 6) return false;
        info.bit_depth_luma = static_cast<int>(bdl) + 8;
        info.bit_depth_chroma = static_cast<int>(bdc) + 8;
        br.readBit();       // qpprime_y_zero_transform_bypass_flag
        if (br.readBit()) { // seq_scaling_matrix_present_flag
            // The first six lists are 4x4 (16 entries) and the others 8x8 (64 entries); 4:4:4 has
            // six of the latter instead of two. A list whose flag is 0 has no data.
            int lists = chroma != 3 ? 8 : 12;
            for (int i = 0; i < lists && br.ok(); ++i) {
                if (br.readBit()) skipScalingList(br, i < 6 ? 16 : 64);
            }
        }
    }
    // From here to the picture size most values are read just to move the reader on; the range
    // checks catch a stream that is out of step.
    if (br.readUE() > 12) return false; // log2_max_frame_num_minus4
    uint32_t poc_type = br.readUE();
    if (poc_type == 0) {
        if (br.readUE() > 12) return false; // log2_max_pic_order_cnt_lsb_minus4
    } else if (poc_type == 1) {
        br.readBit(); // delta_pic_order_always_zero_flag
        br.readSE();  // offset_for_non_ref_pic
        br.readSE();  // offset_for_top_to_bottom_field
        uint32_t cycle = br.readUE();
        if (cycle > 255) return false;
        for (uint32_t i = 0; i < cycle && br.ok(); ++i) br.readSE();
    } else if (poc_type != 2) {
        // Type 2 is valid but has no fields of its own, so anything above it is refused.
        return false;
    }
    br.readUE();  // max_num_ref_frames
    br.readBit(); // gaps_in_frame_num_value_allowed_flag
    uint32_t width_mbs = br.readUE() + 1;
    uint32_t height_map_units = br.readUE() + 1;
    info.frame_mbs_only = br.readBit();
    if (!info.frame_mbs_only) br.readBit(); // mb_adaptive_frame_field_flag
    br.readBit();                           // direct_8x8_inference_flag
    uint32_t crop_l = 0, crop_r = 0, crop_t = 0, crop_b = 0;
    if (br.readBit()) {
        crop_l = br.readUE();
        crop_r = br.readUE();
        crop_t = br.readUE();
        crop_b = br.readUE();
    }
    // The loops above stop early when the data runs out, so the numbers are trusted for the size
    // calculation after this check.
    if (!br.ok()) return false;
    // Level 6.2 allows 139264 macroblocks per frame; anything far past it is garbage.
    if (width_mbs > 1024 || height_map_units > 1024) return false;
    uint64_t coded_w = uint64_t(width_mbs) * 16;
    // With frame_mbs_only at 0 the height counts field rows, so it is doubled: 34 units give 34 *
    // 16 * 2 = 1088 lines.
    uint64_t coded_h = uint64_t(height_map_units) * 16 * (info.frame_mbs_only ? 1 : 2);
    // Separately coded colour planes are cropped like monochrome, in luma samples.
    int chroma_array_type = separate_colour_plane ? 0 : info.chroma_format_idc;
    uint64_t crop_x = 1, crop_y = info.frame_mbs_only ? 1 : 2;
    if (chroma_array_type != 0) {
        uint64_t sub_w = chroma_array_type == 3 ? 1 : 2;
        uint64_t sub_h = chroma_array_type == 1 ? 2 : 1;
        crop_x = sub_w;
        crop_y = sub_h * (info.frame_mbs_only ? 1 : 2);
    }
    // Crop offsets are in chroma units. For 1920x1080 in 4:2:0 frames, 68 rows code 1088 lines and
    // crop_b = 4 cuts 2 * 4 = 8. The sums are 64-bit so that huge offsets cannot wrap round and
    // slip under the check below.
    uint64_t cut_w = crop_x * (uint64_t(crop_l) + crop_r), cut_h = crop_y * (uint64_t(crop_t) + crop_b);
    if (cut_w >= coded_w || cut_h >= coded_h) return false;
    info.width = static_cast<int>(coded_w - cut_w);
    info.height = static_cast<int>(coded_h - cut_h);

    if (br.readBit()) {                                 // vui_parameters_present_flag
        if (br.readBit()) {                             // aspect_ratio_info_present_flag
            if (br.readBits(8) == 255) br.skipBits(32); // Extended_SAR: sar_width, sar_height
        }
        if (br.readBit()) br.readBit();        // overscan_info_present_flag, overscan_appropriate_flag
        if (br.readBit()) {                    // video_signal_type_present_flag
            br.skipBits(4);                    // video_format, video_full_range_flag
            if (br.readBit()) br.skipBits(24); // colour_primaries, transfer, matrix
        }
        if (br.readBit()) { // chroma_loc_info_present_flag
            br.readUE();
            br.readUE();
        }
        if (br.readBit()) { // timing_info_present_flag
            uint32_t units = br.readBits(32);
            uint32_t scale = br.readBits(32);
            // H.264 ticks count fields, two to a frame, hence the factor 2: scale 50 with units 1
            // gives 25 fps. Zero units would divide by zero, so fps then stays 0.
            if (br.ok() && units && scale) info.fps = static_cast<float>(double(scale) / (2.0 * units));
        }
    }
    // Bytes cut off anywhere up to the timing information mean a damaged SPS.
    if (!br.ok()) return false;
    out = info;
    return true;
}

// The three outputs are left untouched on failure; on success fps may still be 0 for a stream
// without timing information.
bool getAVCInfo(const std::string &sps, int &width, int &height, float &fps) {
    H264SpsInfo info;
    if (!parseH264Sps(sps.data(), sps.size(), info)) return false;
    width = info.width;
    height = info.height;
    fps = info.fps;
    return true;
}

// ---------------------------------------------------------------- AVCDecoderConfigurationRecord

bool AVCDecoderConfigurationRecord::parse(const char *data, size_t size) {
    if (!data || size < 7) return false;
    auto p = reinterpret_cast<const uint8_t *>(data);
    AVCDecoderConfigurationRecord rec;
    rec.configuration_version = p[0];
    if (rec.configuration_version != 1) return false;
    rec.profile_indication = p[1];
    rec.profile_compatibility = p[2];
    rec.level_indication = p[3];
    rec.length_size = static_cast<uint8_t>((p[4] & 0x03) + 1);
    // The two bits encode the length size less one, so a value of 2 would mean 3 bytes, a size the
    // format does not allow.
    if (rec.length_size == 3) return false;
    size_t pos = 5;
    // Reads count sets, each behind a 16-bit length, and advances the shared pos. It keeps pos <=
    // size, so size - pos cannot underflow. Empty sets are refused, which lets the type checks
    // below read s[0].
    auto readSets = [&](size_t count, std::vector<std::string> &dst) {
        for (size_t i = 0; i < count; ++i) {
            if (size - pos < 2) return false;
            size_t len = getBe16(p + pos);
            pos += 2;
            if (len == 0 || size - pos < len) return false;
            dst.emplace_back(data + pos, len);
            pos += len;
        }
        return true;
    };
    // pos++ takes effect before the lambda body runs, so reading starts behind the count byte. The
    // upper three bits of this byte are reserved; the PPS count further down uses its whole byte.
    if (!readSets(p[pos++] & 0x1f, rec.sps)) return false;
    if (size - pos < 1) return false;
    if (!readSets(p[pos++], rec.pps)) return false;
    for (auto &s : rec.sps) {
        if (H264Frame::getNalType(static_cast<uint8_t>(s[0])) != H264Frame::NAL_SPS) return false;
    }
    for (auto &s : rec.pps) {
        if (H264Frame::getNalType(static_cast<uint8_t>(s[0])) != H264Frame::NAL_PPS) return false;
    }
    // The high-profile trailer is often missing from records in the wild; read it only when it is all there.
    if (hasChromaInfo(rec.profile_indication) && size - pos >= 4) {
        size_t save = pos;
        rec.has_ext = true;
        rec.chroma_format = p[pos++] & 0x03;
        rec.bit_depth_luma_minus8 = p[pos++] & 0x07;
        rec.bit_depth_chroma_minus8 = p[pos++] & 0x07;
        // A damaged extension list does not fail the record: it is kept as one without a trailer.
        if (!readSets(p[pos++], rec.sps_ext)) {
            pos = save;
            rec.has_ext = false;
            rec.sps_ext.clear();
        }
    }
    *this = std::move(rec);
    return true;
}

std::string AVCDecoderConfigurationRecord::build() const {
    // The SPS count has 5 bits and the other two counts have 8. A record without a PPS is still
    // built.
    if (sps.empty() || sps.size() > 31 || pps.size() > 255 || sps_ext.size() > 255) return std::string();
    if (length_size != 1 && length_size != 2 && length_size != 4) return std::string();
    std::string out;
    out.push_back(static_cast<char>(configuration_version));
    out.push_back(static_cast<char>(profile_indication));
    out.push_back(static_cast<char>(profile_compatibility));
    out.push_back(static_cast<char>(level_indication));
    // Reserved bits are written as ones: length_size 4 gives 0xfc | 3 = 0xff, and one SPS gives
    // 0xe0 | 1 = 0xe1 below.
    out.push_back(static_cast<char>(0xfc | (length_size - 1)));
    auto writeSets = [&](const std::vector<std::string> &sets) {
        for (auto &s : sets) {
            if (s.empty() || s.size() > 0xffff) return false;
            putBe16(out, static_cast<uint16_t>(s.size()));
            out.append(s);
        }
        return true;
    };
    out.push_back(static_cast<char>(0xe0 | sps.size()));
    if (!writeSets(sps)) return std::string();
    out.push_back(static_cast<char>(pps.size()));
    if (!writeSets(pps)) return std::string();
    if (has_ext) {
        out.push_back(static_cast<char>(0xfc | (chroma_format & 0x03)));
        out.push_back(static_cast<char>(0xf8 | (bit_depth_luma_minus8 & 0x07)));
        out.push_back(static_cast<char>(0xf8 | (bit_depth_chroma_minus8 & 0x07)));
        out.push_back(static_cast<char>(sps_ext.size()));
        if (!writeSets(sps_ext)) return std::string();
    }
    return out;
}

std::string AVCDecoderConfigurationRecord::toAnnexB() const {
    std::string out;
    // The explicit length is needed because the start code begins with zero bytes, which would end
    // a plain C string at once.
    for (auto &s : sps) out.append("\x00\x00\x00\x01", 4).append(s);
    for (auto &s : pps) out.append("\x00\x00\x00\x01", 4).append(s);
    return out;
}

AVCDecoderConfigurationRecord AVCDecoderConfigurationRecord::fromParameterSets(const std::string &sps_nal,
                                                                               const std::string &pps_nal) {
    AVCDecoderConfigurationRecord rec;
    std::string s = stripStartCode(sps_nal), p = stripStartCode(pps_nal);
    // Bytes 1 to 3 are read directly below, so a shorter SPS yields a record without sets.
    if (s.size() < 4) return rec;
    rec.sps.push_back(s);
    if (!p.empty()) rec.pps.push_back(p);
    rec.profile_indication = static_cast<uint8_t>(s[1]);
    rec.profile_compatibility = static_cast<uint8_t>(s[2]);
    rec.level_indication = static_cast<uint8_t>(s[3]);
    H264SpsInfo info;
    // If the SPS cannot be parsed, the record is still returned, but without the trailer.
    if (hasChromaInfo(rec.profile_indication) && parseH264Sps(s.data(), s.size(), info)) {
        rec.has_ext = true;
        rec.chroma_format = static_cast<uint8_t>(info.chroma_format_idc);
        rec.bit_depth_luma_minus8 = static_cast<uint8_t>(info.bit_depth_luma - 8);
        rec.bit_depth_chroma_minus8 = static_cast<uint8_t>(info.bit_depth_chroma - 8);
    }
    return rec;
}

} // namespace mediakit

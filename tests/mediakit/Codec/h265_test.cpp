#include <gtest/gtest.h>

#include <random>

#include "mediakit/Codec/H265.h"
#include "media_fixture.h"

using namespace mediakit;

namespace {

struct H265Case {
    const char *name;
    const char *size;
    const char *rate;
    const char *extra; // encoder options
    int profile_idc;
    int bit_depth;
    int sub_layers;
};

// Conformance windows (642x362 and the odd 4:4:4 / 4:2:2 sizes), 10-bit, temporal sub-layers (sub-layer
// profile_tier_level syntax), and presets that put reference picture sets with inter prediction into the SPS.
const H265Case kH265Cases[] = {
    {"qvga", "320x240", "25", "-preset ultrafast -pix_fmt yuv420p", 1, 8, 1},
    {"hd720", "1280x720", "30", "-preset medium -pix_fmt yuv420p", 1, 8, 1},
    {"hd1080", "1920x1080", "30000/1001", "-preset ultrafast -pix_fmt yuv420p", 1, 8, 1},
    {"odd642", "642x362", "15", "-preset fast -pix_fmt yuv420p", 1, 8, 1},
    {"odd444", "641x361", "50", "-preset ultrafast -pix_fmt yuv444p", 4, 8, 1},
    {"odd422", "642x361", "24", "-preset ultrafast -pix_fmt yuv422p", 4, 8, 1},
    {"main10", "352x288", "60", "-preset ultrafast -pix_fmt yuv420p10le", 2, 10, 1},
    {"temporal", "416x240", "30", "-preset slow -pix_fmt yuv420p -x265-params temporal-layers=1:b-pyramid=1", 1, 8, 2},
};

void PrintTo(const H265Case &c, std::ostream *os) {
    *os << c.name;
}

std::string makeH265(const H265Case &c) {
    std::string params = " -x265-params log-level=error";
    std::string extra = c.extra;
    auto pos = extra.find("-x265-params ");
    if (pos != std::string::npos) {
        params += ":" + extra.substr(pos + 13);
        extra = extra.substr(0, pos);
    }
    return testmedia::generate(std::string("sps_") + c.name + ".hevc",
                               std::string("-f lavfi -i testsrc=size=") + c.size + ":rate=" + c.rate +
                                   " -frames:v 5 -c:v libx265 " + extra + params + " -f hevc");
}

std::string firstH265Nal(const std::string &annexb, int type) {
    for (auto &n : testmedia::splitNals(annexb)) {
        if (n.bytes.size() >= 2 && H265Frame::getNalType(static_cast<uint8_t>(n.bytes[0])) == type) return n.bytes;
    }
    return std::string();
}

class H265SpsTest : public ::testing::TestWithParam<H265Case> {};

} // namespace

TEST_P(H265SpsTest, MatchesFfprobe) {
    const auto &c = GetParam();
    std::string path = makeH265(c);
    ASSERT_FALSE(path.empty());
    auto probe = testmedia::probeVideo(path);
    ASSERT_GT(probe.width, 0);
    std::string sps = firstH265Nal(testmedia::readFile(path), H265Frame::NAL_SPS);
    ASSERT_FALSE(sps.empty());

    H265SpsInfo info;
    ASSERT_TRUE(parseH265Sps(sps.data(), sps.size(), info));
    EXPECT_EQ(info.width, probe.width);
    EXPECT_EQ(info.height, probe.height);
    EXPECT_NEAR(info.fps, probe.fps, 0.01);
    EXPECT_EQ(info.profile_idc, c.profile_idc);
    EXPECT_EQ(info.bit_depth_luma, c.bit_depth);
    EXPECT_EQ(info.max_sub_layers, c.sub_layers);
    auto level = testmedia::runCommand("ffprobe -v error -select_streams v:0 -show_entries stream=level -of csv=p=0 '" +
                                       path + "'");
    EXPECT_EQ(info.level_idc, atoi(level.c_str()));

    int w = 0, h = 0;
    float fps = 0;
    ASSERT_TRUE(getHEVCInfo(std::string("\x00\x00\x01", 3) + sps, w, h, fps));
    EXPECT_EQ(w, probe.width);
    EXPECT_EQ(h, probe.height);
}

INSTANTIATE_TEST_SUITE_P(Streams, H265SpsTest, ::testing::ValuesIn(kH265Cases),
                         [](const ::testing::TestParamInfo<H265Case> &i) { return std::string(i.param.name); });

TEST(H265Sps, TruncatedOrDamagedNeverMisreports) {
    for (int idx : {1, 7}) {
        std::string path = makeH265(kH265Cases[idx]);
        ASSERT_FALSE(path.empty());
        std::string sps = firstH265Nal(testmedia::readFile(path), H265Frame::NAL_SPS);
        H265SpsInfo full;
        ASSERT_TRUE(parseH265Sps(sps.data(), sps.size(), full));
        ASSERT_GT(full.fps, 0);
        for (size_t n = 0; n < sps.size(); ++n) {
            H265SpsInfo info;
            if (parseH265Sps(sps.data(), n, info)) {
                EXPECT_EQ(info.width, full.width) << n;
                EXPECT_EQ(info.height, full.height) << n;
                EXPECT_EQ(info.fps, full.fps) << n;
            }
        }
        std::string vps = firstH265Nal(testmedia::readFile(path), H265Frame::NAL_VPS);
        EXPECT_FALSE(parseH265Sps(vps.data(), vps.size(), full));

        std::mt19937 rng(77 + idx);
        for (int i = 0; i < 5000; ++i) {
            std::string buf = sps;
            for (int k = 0; k < 3; ++k) buf[2 + rng() % (buf.size() - 2)] ^= static_cast<char>(1u << (rng() % 8));
            if (i % 3 == 0) buf.resize(rng() % (buf.size() + 1));
            if (i % 5 == 0) {
                buf.assign(rng() % 96, '\0');
                for (auto &ch : buf) ch = static_cast<char>(rng());
                if (buf.size() >= 2) buf[0] = 0x42, buf[1] = 0x01;
            }
            H265SpsInfo info;
            if (parseH265Sps(buf.data(), buf.size(), info)) {
                EXPECT_GT(info.width, 0);
                EXPECT_GT(info.height, 0);
                EXPECT_LE(info.width, 16888);
                EXPECT_LE(info.height, 16888);
            }
        }
    }
    H265SpsInfo info;
    EXPECT_FALSE(parseH265Sps(nullptr, 0, info));
    EXPECT_FALSE(parseH265Sps("\x42\x01", 2, info));
}

TEST(HEVCDecoderConfigurationRecord, MatchesFfmpegMp4) {
    for (int idx : {0, 4, 6, 7}) {
        const auto &c = kH265Cases[idx];
        SCOPED_TRACE(c.name);
        std::string es = makeH265(c);
        ASSERT_FALSE(es.empty());
        std::string mp4 =
            testmedia::generate(std::string("rec265_") + c.name + ".mp4", "-i '" + es + "' -c copy -tag:v hvc1 -f mp4");
        ASSERT_FALSE(mp4.empty());
        std::string theirs = testmedia::findBox(testmedia::readFile(mp4), "hvcC");
        ASSERT_FALSE(theirs.empty());
        std::string annexb = testmedia::readFile(es);
        std::string vps = firstH265Nal(annexb, H265Frame::NAL_VPS), sps = firstH265Nal(annexb, H265Frame::NAL_SPS),
                    pps = firstH265Nal(annexb, H265Frame::NAL_PPS);

        HEVCDecoderConfigurationRecord parsed;
        ASSERT_TRUE(parsed.parse(theirs));
        ASSERT_EQ(parsed.nalus(H265Frame::NAL_VPS), std::vector<std::string>{vps});
        ASSERT_EQ(parsed.nalus(H265Frame::NAL_SPS), std::vector<std::string>{sps});
        ASSERT_EQ(parsed.nalus(H265Frame::NAL_PPS), std::vector<std::string>{pps});
        EXPECT_EQ(parsed.length_size, 4);

        // Our record from the parameter sets agrees with ffmpeg's on everything taken from the SPS.
        auto ours = HEVCDecoderConfigurationRecord::fromParameterSets(vps, sps, pps);
        EXPECT_EQ(ours.general_profile_space, parsed.general_profile_space);
        EXPECT_EQ(ours.general_tier_flag, parsed.general_tier_flag);
        EXPECT_EQ(ours.general_profile_idc, parsed.general_profile_idc);
        EXPECT_EQ(ours.general_profile_compatibility_flags, parsed.general_profile_compatibility_flags);
        EXPECT_EQ(ours.general_constraint_indicator_flags, parsed.general_constraint_indicator_flags);
        EXPECT_EQ(ours.general_level_idc, parsed.general_level_idc);
        EXPECT_EQ(ours.chroma_format, parsed.chroma_format);
        EXPECT_EQ(ours.bit_depth_luma_minus8, parsed.bit_depth_luma_minus8);
        EXPECT_EQ(ours.bit_depth_chroma_minus8, parsed.bit_depth_chroma_minus8);
        EXPECT_EQ(ours.num_temporal_layers, parsed.num_temporal_layers);
        EXPECT_EQ(ours.temporal_id_nested, parsed.temporal_id_nested);

        // Both records survive build -> parse -> build unchanged.
        for (auto *rec : {&parsed, &ours}) {
            std::string bytes = rec->build();
            ASSERT_FALSE(bytes.empty());
            HEVCDecoderConfigurationRecord again;
            ASSERT_TRUE(again.parse(bytes));
            EXPECT_EQ(again.build(), bytes);
        }
        EXPECT_EQ(parsed.build(), theirs);
        std::string sc("\x00\x00\x00\x01", 4);
        EXPECT_EQ(ours.toAnnexB(), sc + vps + sc + sps + sc + pps);
    }
}

TEST(HEVCDecoderConfigurationRecord, RejectsBadInput) {
    std::string annexb = testmedia::readFile(makeH265(kH265Cases[0]));
    auto rec = HEVCDecoderConfigurationRecord::fromParameterSets(firstH265Nal(annexb, 32), firstH265Nal(annexb, 33),
                                                                 firstH265Nal(annexb, 34));
    std::string good = rec.build();
    ASSERT_FALSE(good.empty());
    // The array count promises all three sets, so every prefix is incomplete.
    for (size_t n = 0; n < good.size(); ++n) {
        HEVCDecoderConfigurationRecord r;
        EXPECT_FALSE(r.parse(good.data(), n)) << n;
    }
    std::string bad = good;
    bad[0] = 0; // configurationVersion
    EXPECT_FALSE(HEVCDecoderConfigurationRecord().parse(bad));
    bad = good;
    bad[21] = static_cast<char>((bad[21] & ~3) | 2); // lengthSizeMinusOne 2
    EXPECT_FALSE(HEVCDecoderConfigurationRecord().parse(bad));
    bad = good;
    bad[23] = static_cast<char>((bad[23] & 0xc0) | H265Frame::NAL_PPS); // array type disagrees with its NAL units
    EXPECT_FALSE(HEVCDecoderConfigurationRecord().parse(bad));

    std::mt19937 rng(99);
    for (int i = 0; i < 3000; ++i) {
        std::string buf = good;
        for (int k = 0; k < 4; ++k) buf[rng() % buf.size()] = static_cast<char>(rng());
        HEVCDecoderConfigurationRecord r;
        if (r.parse(buf)) {
            // Whatever parsed must be rebuildable into a record that parses again.
            std::string again = r.build();
            if (!again.empty()) {
                EXPECT_TRUE(HEVCDecoderConfigurationRecord().parse(again));
            }
        }
    }
    EXPECT_TRUE(HEVCDecoderConfigurationRecord().build().empty());
    EXPECT_TRUE(HEVCDecoderConfigurationRecord::fromParameterSets("", "garbage", "").build().empty());
}

namespace {

// An SPS with the syntax x265 never writes: scaling list data, PCM, short-term reference picture sets predicted
// from each other (where one predicted delta lands on POC 0 and must not be counted), long-term reference pictures
// and a full VUI. ffmpeg's reader checks that it is well formed.
std::string craftedH265Sps() {
    testmedia::BitWriter bw;
    bw.u(0, 4).u(0, 3).u(1, 1);                          // vps id, max_sub_layers_minus1, temporal_id_nesting
    bw.u(0, 2).u(0, 1).u(1, 5).u(0x60000000, 32);        // profile space, tier, Main, compatibility
    bw.u(1, 1).u(0, 1).u(0, 1).u(1, 1).u(0, 43).u(0, 1); // progressive .. frame_only, reserved
    bw.u(93, 8);                                         // level 3.1
    bw.ue(0).ue(1).ue(648).ue(368);                      // sps id, 4:2:0, coded size
    bw.u(1, 1).ue(0).ue(3).ue(0).ue(3);                  // conformance window -> 642x362
    bw.ue(0).ue(0).ue(4);                                // bit depths, log2_max_poc_lsb_minus4 (8 bits)
    bw.u(1, 1).ue(4).ue(2).ue(0);                        // sub-layer ordering info
    bw.ue(0).ue(3).ue(0).ue(3).ue(1).ue(1);              // coding / transform block sizes and depths
    bw.u(1, 1).u(1, 1);                                  // scaling_list_enabled, data present
    for (int size_id = 0; size_id < 4; ++size_id) {
        for (int matrix_id = 0; matrix_id < 6; matrix_id += (size_id == 3) ? 3 : 1) {
            if ((size_id + matrix_id) % 2 == 0) {
                bw.u(0, 1).ue(0); // predicted from the default / reference list
            } else {
                bw.u(1, 1);
                int coef_num = std::min(64, 1 << (4 + (size_id << 1)));
                if (size_id > 1) bw.se(3);
                for (int i = 0; i < coef_num; ++i) bw.se(i % 2 ? 1 : -1);
            }
        }
    }
    bw.u(1, 1).u(1, 1);                                       // amp, sao
    bw.u(1, 1).u(7, 4).u(7, 4).ue(0).ue(1).u(0, 1);           // pcm
    bw.ue(4);                                                 // num_short_term_ref_pic_sets
    bw.ue(2).ue(1).ue(0).u(1, 1).ue(1).u(1, 1).ue(0).u(1, 1); // set 0: S0 {-1,-3}, S1 {1}
    // set 1 from set 0, deltaRps -1: flags for 4 entries -> S0 {-1,-2,-4}
    bw.u(1, 1).u(1, 1).ue(0).u(1, 1).u(0, 1).u(1, 1).u(0, 1).u(0, 1).u(1, 1);
    // set 2 from set 1, deltaRps +2: -2+2 lands on 0 and is dropped -> S0 {-2}, S1 {1,2}: three entries
    bw.u(1, 1).u(0, 1).ue(1).u(1, 1).u(1, 1).u(0, 1).u(1, 1).u(1, 1);
    // set 3 from set 2: exactly four flags follow only if set 2 was counted as three entries
    bw.u(1, 1).u(1, 1).ue(0).u(1, 1).u(1, 1).u(1, 1).u(1, 1);
    bw.u(1, 1).ue(2).u(17, 8).u(1, 1).u(33, 8).u(0, 1);         // long-term reference pictures
    bw.u(1, 1).u(1, 1);                                         // temporal mvp, strong intra smoothing
    bw.u(1, 1);                                                 // vui
    bw.u(1, 1).u(255, 8).u(4, 16).u(3, 16);                     // extended SAR
    bw.u(1, 1).u(0, 1);                                         // overscan
    bw.u(1, 1).u(5, 3).u(0, 1).u(1, 1).u(1, 8).u(1, 8).u(1, 8); // video signal type
    bw.u(1, 1).ue(0).ue(0);                                     // chroma location
    bw.u(0, 1).u(0, 1).u(0, 1);                                 // neutral chroma, field_seq, frame_field_info
    bw.u(1, 1).ue(0).ue(0).ue(0).ue(0);                         // default display window
    bw.u(1, 1).u(1001, 32).u(60000, 32).u(0, 1).u(0, 1);        // timing 59.94, no POC proportionality, no HRD
    bw.u(0, 1);                                                 // bitstream_restriction_flag
    bw.u(0, 1);                                                 // sps_extension_present_flag
    return bw.nal(std::string("\x42\x01", 2));
}

} // namespace

TEST(H265Sps, CraftedSyntaxAgreesWithFfmpegReader) {
    std::string sps = craftedH265Sps();
    H265SpsInfo info;
    ASSERT_TRUE(parseH265Sps(sps.data(), sps.size(), info));
    EXPECT_EQ(info.width, 642);
    EXPECT_EQ(info.height, 362);
    EXPECT_NEAR(info.fps, 59.94, 0.001);
    EXPECT_EQ(info.level_idc, 93);

    // Cross-check the hand-made SPS with ffmpeg: it reads the same reference sets and timing.
    std::string real = testmedia::readFile(makeH265(kH265Cases[0]));
    std::string sc("\x00\x00\x00\x01", 4);
    std::string path = testmedia::TempDir::instance().path() + "/crafted.hevc";
    testmedia::writeFile(path, sc + firstH265Nal(real, H265Frame::NAL_VPS) + sc + sps);
    EXPECT_EQ(testmedia::traceHeaders(path, "hevc", "vui_time_scale"), std::vector<long long>{60000});
    EXPECT_EQ(testmedia::traceHeaders(path, "hevc", "num_negative_pics"), std::vector<long long>{2});
    EXPECT_EQ(testmedia::traceHeaders(path, "hevc", "lt_ref_pic_poc_lsb_sps[1]"), std::vector<long long>{33});

    // A cut-off copy fails or still agrees.
    for (size_t n = 0; n < sps.size(); ++n) {
        H265SpsInfo cut;
        if (parseH265Sps(sps.data(), n, cut)) {
            EXPECT_NEAR(cut.fps, 59.94, 0.001) << n;
        }
    }
}

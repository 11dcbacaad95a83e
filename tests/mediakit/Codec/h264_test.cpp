/*
 * Checks the H.264 parameter-set code against ffmpeg and ffprobe instead of stored samples.
 * makeH264 encodes a short stream for a table row, firstH264Nal picks its SPS or PPS, and the
 * tests compare what the parser reports with ffprobe's answer, or a built record with the avcC box
 * of an MP4 made from the same stream. Further tests feed truncated, bit-flipped and random bytes,
 * where a parse may fail but must not give wrong or out-of-range values. The last one writes an
 * SPS bit by bit to reach syntax the encoder does not produce.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "mediakit/Codec/H264.h"
#include "media_fixture.h"

using namespace mediakit;

namespace {

// One encoder setup with the profile and bit depth expected from it; size, rate and level are
// compared with ffprobe instead. Some tests pick rows of kH264Cases by index, so inserting or
// reordering rows changes what they cover.
struct H264Case {
    const char *name;
    const char *size;
    const char *rate;
    const char *extra; // encoder options
    // Depends on the preset as well as the pixel format: with yuv420p, the ultrafast row expects
    // 66 and the plain veryfast rows 100.
    int profile_idc;
    int bit_depth;
};

// Sizes that need frame cropping (1080, 642x362), odd sizes where the crop unit is 1 (4:4:4) or vertical only
// (4:2:2), interlaced coding (frame_mbs_only_flag 0), scaling matrices and the other POC types.
const H264Case kH264Cases[] = {
    {"qvga", "320x240", "25", "-preset ultrafast -pix_fmt yuv420p", 66, 8},
    {"hd720", "1280x720", "30", "-preset veryfast -pix_fmt yuv420p", 100, 8},
    {"hd1080", "1920x1080", "30000/1001", "-preset veryfast -pix_fmt yuv420p -profile:v main", 77, 8},
    {"odd642", "642x362", "15", "-preset veryfast -pix_fmt yuv420p", 100, 8},
    {"odd444", "641x361", "50", "-preset ultrafast -pix_fmt yuv444p", 244, 8},
    {"odd422", "642x361", "24", "-preset ultrafast -pix_fmt yuv422p", 122, 8},
    {"high10", "352x288", "60", "-preset ultrafast -pix_fmt yuv420p10le", 110, 10},
    {"cqm", "400x300", "12", "-preset veryfast -pix_fmt yuv420p -x264-params cqm=jvt", 100, 8},
    {"interlaced", "720x576", "25", "-preset veryfast -pix_fmt yuv420p -flags +ildct+ilme -x264-params interlaced=1",
     100, 8},
};

// Encodes three frames to a raw Annex-B file and returns its path, which callers check for being
// empty. The file name comes from the case name alone, so two rows must not share a name.
std::string makeH264(const H264Case &c) {
    return testmedia::generate(std::string("sps_") + c.name + ".h264",
                               std::string("-f lavfi -i testsrc=size=") + c.size + ":rate=" + c.rate +
                                   " -frames:v 3 -c:v libx264 " + c.extra + " -f h264");
}

// Returns the first NAL unit of the given type, header byte included but start code removed, or an
// empty string if there is none. Callers that need the unit have to check for that.
std::string firstH264Nal(const std::string &annexb, int type) {
    for (auto &n : testmedia::splitNals(annexb)) {
        if (!n.bytes.empty() && H264Frame::getNalType(static_cast<uint8_t>(n.bytes[0])) == type) return n.bytes;
    }
    return std::string();
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// H264Case; without it, failures would print the raw bytes of the struct.
void PrintTo(const H264Case &c, std::ostream *os) {
    *os << c.name;
}

class H264SpsTest : public ::testing::TestWithParam<H264Case> {};

} // namespace

TEST_P(H264SpsTest, MatchesFfprobe) {
    const auto &c = GetParam();
    std::string path = makeH264(c);
    ASSERT_FALSE(path.empty());
    auto probe = testmedia::probeVideo(path);
    ASSERT_GT(probe.width, 0);
    std::string sps = firstH264Nal(testmedia::readFile(path), H264Frame::NAL_SPS);
    ASSERT_FALSE(sps.empty());

    H264SpsInfo info;
    ASSERT_TRUE(parseH264Sps(sps.data(), sps.size(), info));
    EXPECT_EQ(info.width, probe.width);
    EXPECT_EQ(info.height, probe.height);
    // The tolerance absorbs rounding yet still tells 30000/1001 (about 29.97) from 30, which are
    // 0.03 apart.
    EXPECT_NEAR(info.fps, probe.fps, 0.01);
    EXPECT_EQ(info.profile_idc, c.profile_idc);
    EXPECT_EQ(info.bit_depth_luma, c.bit_depth);
    // ffprobe prints the level as the plain level_idc integer, for example 31 for level 3.1, so no
    // scaling is needed; atoi stops at the newline.
    auto level = testmedia::runCommand("ffprobe -v error -select_streams v:0 -show_entries stream=level -of csv=p=0 '" +
                                       path + "'");
    EXPECT_EQ(info.level_idc, atoi(level.c_str()));

    // The same SPS given with a start code, and through the convenience call.
    std::string with_sc = std::string("\x00\x00\x00\x01", 4) + sps;
    int w = 0, h = 0;
    float fps = 0;
    ASSERT_TRUE(getAVCInfo(with_sc, w, h, fps));
    EXPECT_EQ(w, probe.width);
    EXPECT_EQ(h, probe.height);
}

INSTANTIATE_TEST_SUITE_P(Streams, H264SpsTest, ::testing::ValuesIn(kH264Cases),
                         [](const ::testing::TestParamInfo<H264Case> &i) { return std::string(i.param.name); });

TEST(H264Sps, TruncatedOrDamagedNeverMisreports) {
    std::string path = makeH264(kH264Cases[3]);
    ASSERT_FALSE(path.empty());
    std::string sps = firstH264Nal(testmedia::readFile(path), H264Frame::NAL_SPS);
    H264SpsInfo full;
    ASSERT_TRUE(parseH264Sps(sps.data(), sps.size(), full));
    // Every prefix either fails or, once everything read is present, gives the same answer.
    for (size_t n = 0; n < sps.size(); ++n) {
        // The copy gives the prefix a buffer of its own, so a read past the end cannot quietly
        // pick up the remaining bytes of sps.
        std::string cut = sps.substr(0, n);
        H264SpsInfo info;
        if (parseH264Sps(cut.data(), cut.size(), info)) {
            EXPECT_EQ(info.width, full.width) << n;
            EXPECT_EQ(info.height, full.height) << n;
            // Exact float comparison is fine here, since equal fields go through equal arithmetic.
            // A prefix that loses the timing fields has to fail, not succeed with a different
            // rate.
            EXPECT_EQ(info.fps, full.fps) << n;
        }
    }
    // Cut inside the picture size syntax: must fail.
    EXPECT_FALSE(parseH264Sps(sps.data(), 6, full));
    // Not an SPS at all.
    std::string pps = firstH264Nal(testmedia::readFile(path), H264Frame::NAL_PPS);
    EXPECT_FALSE(parseH264Sps(pps.data(), pps.size(), full));
    EXPECT_FALSE(parseH264Sps(nullptr, 0, full));

    // The fixed seed repeats the same sequence of draws on each run, so a failing iteration can be
    // reproduced from the same SPS.
    std::mt19937 rng(1234);
    for (int i = 0; i < 5000; ++i) {
        std::string buf = sps;
        // Flips three single bits. This comes before the resize because the modulo needs a
        // non-empty buffer.
        for (int k = 0; k < 3; ++k) buf[rng() % buf.size()] ^= static_cast<char>(1u << (rng() % 8));
        if (i % 3 == 0) buf.resize(rng() % (buf.size() + 1));
        // Every fifth round discards the damaged SPS for 0 to 63 random bytes, which also
        // overrides the cut when i is a multiple of 15.
        if (i % 5 == 0) {
            buf.assign(rng() % 64, '\0');
            for (auto &ch : buf) ch = static_cast<char>(rng());
            // The low five bits of 0x67 are 7, the SPS type, so random data gets beyond the NAL
            // type check.
            if (!buf.empty()) buf[0] = 0x67;
        }
        H264SpsInfo info;
        if (parseH264Sps(buf.data(), buf.size(), info)) {
            EXPECT_GT(info.width, 0);
            EXPECT_GT(info.height, 0);
            EXPECT_LE(info.width, 16384);
            EXPECT_LE(info.height, 32768);
        }
    }
}

TEST(AVCDecoderConfigurationRecord, MatchesFfmpegMp4) {
    for (int idx : {0, 1, 5, 6}) { // baseline, high, high 4:2:2, high 10
        const auto &c = kH264Cases[idx];
        SCOPED_TRACE(c.name);
        std::string es = makeH264(c);
        ASSERT_FALSE(es.empty());
        // Stream copy keeps the encoder's parameter sets, so those in the avcC box can be compared
        // byte for byte with the ones in the elementary stream.
        std::string mp4 =
            testmedia::generate(std::string("rec264_") + c.name + ".mp4", "-i '" + es + "' -c copy -f mp4");
        ASSERT_FALSE(mp4.empty());
        std::string theirs = testmedia::findBox(testmedia::readFile(mp4), "avcC");
        ASSERT_FALSE(theirs.empty());

        std::string annexb = testmedia::readFile(es);
        std::string sps = firstH264Nal(annexb, H264Frame::NAL_SPS), pps = firstH264Nal(annexb, H264Frame::NAL_PPS);

        AVCDecoderConfigurationRecord parsed;
        ASSERT_TRUE(parsed.parse(theirs));
        ASSERT_EQ(parsed.sps.size(), 1u);
        ASSERT_EQ(parsed.pps.size(), 1u);
        EXPECT_EQ(parsed.sps[0], sps);
        EXPECT_EQ(parsed.pps[0], pps);
        EXPECT_EQ(parsed.length_size, 4);
        EXPECT_EQ(parsed.profile_indication, c.profile_idc);

        // The SPS goes in bare and the PPS with a start code, so both forms must give the same
        // record. The explicit length 3 is needed because a plain C string would end at the first
        // zero byte.
        auto ours = AVCDecoderConfigurationRecord::fromParameterSets(sps, std::string("\x00\x00\x01", 3) + pps);
        EXPECT_EQ(ours.build(), theirs);

        AVCDecoderConfigurationRecord again;
        ASSERT_TRUE(again.parse(ours.build()));
        EXPECT_EQ(again.build(), ours.build());
        EXPECT_EQ(again.toAnnexB(),
                  std::string("\x00\x00\x00\x01", 4) + sps + std::string("\x00\x00\x00\x01", 4) + pps);
    }
}

TEST(AVCDecoderConfigurationRecord, RejectsBadInput) {
    std::string annexb = testmedia::readFile(makeH264(kH264Cases[1]));
    auto rec = AVCDecoderConfigurationRecord::fromParameterSets(firstH264Nal(annexb, 7), firstH264Nal(annexb, 8));
    std::string good = rec.build();
    ASSERT_FALSE(good.empty());
    AVCDecoderConfigurationRecord full;
    ASSERT_TRUE(full.parse(good));
    for (size_t n = 0; n < good.size(); ++n) {
        AVCDecoderConfigurationRecord r;
        // A prefix that only lacks the optional high-profile trailer is still a usable record.
        if (r.parse(good.data(), n)) {
            EXPECT_EQ(r.sps, full.sps) << n;
            EXPECT_EQ(r.pps, full.pps) << n;
        }
    }
    // The entries vary one small layout: version, profile, compatibility, level, length-size byte,
    // SPS count, then a two-byte length before each set. In "length size 3" the byte 0xfe has low
    // bits 2, meaning 2 + 1 = 3 bytes, which the format does not allow. In "sps length past end"
    // the length 0x40 asks for 64 bytes where 4 remain.
    struct Bad {
        const char *what;
        std::string bytes;
    } bads[] = {
        {"empty", ""},
        {"version 0", std::string("\x00\x64\x00\x1f\xff\xe1\x00\x04\x67\x64\x00\x1f\x01\x00\x02\x68\xee", 17)},
        {"length size 3", std::string("\x01\x64\x00\x1f\xfe\xe1\x00\x04\x67\x64\x00\x1f\x01\x00\x02\x68\xee", 17)},
        {"sps length past end", std::string("\x01\x64\x00\x1f\xff\xe1\x00\x40\x67\x64\x00\x1f", 12)},
        {"zero-length sps", std::string("\x01\x64\x00\x1f\xff\xe1\x00\x00\x01\x00\x02\x68\xee", 13)},
        {"pps count missing", std::string("\x01\x64\x00\x1f\xff\xe1\x00\x04\x67\x64\x00\x1f", 12)},
        {"sps slot holds a pps", std::string("\x01\x64\x00\x1f\xff\xe1\x00\x02\x68\xee\x01\x00\x02\x68\xee", 15)},
    };
    for (auto &b : bads) {
        // Starting from a filled record makes a partial overwrite visible; an empty one could not
        // show that old contents survive a failed parse.
        AVCDecoderConfigurationRecord r = full;
        EXPECT_FALSE(r.parse(b.bytes)) << b.what;
        EXPECT_EQ(r.sps, full.sps) << b.what << ": a failed parse must leave the record alone";
    }
    // Nothing to build from.
    EXPECT_TRUE(AVCDecoderConfigurationRecord().build().empty());
    EXPECT_TRUE(AVCDecoderConfigurationRecord::fromParameterSets("", "").build().empty());
}

// pic_order_cnt_type 1 and an extended SAR, which x264 never writes; ffmpeg's reader checks the hand-made SPS.
TEST(H264Sps, CraftedPocType1AgreesWithFfmpegReader) {
    testmedia::BitWriter bw;
    bw.u(77, 8).u(0x40, 8).u(31, 8);                    // Main, constraint_set1, level 3.1
    bw.ue(0).ue(0).ue(1);                               // sps id, log2_max_frame_num_minus4, poc type 1
    // The parser must step over exactly these fields, including as many cycle offsets as the count
    // says. One too few or too many would shift every later field and spoil the size checked
    // below.
    bw.u(0, 1).se(-2).se(1).ue(3).se(2).se(-1).se(4);   // offsets and a 3-entry cycle
    // Sizes are stored as macroblocks minus one: (39 + 1) * 16 = 640 and (22 + 1) * 16 = 368.
    bw.ue(2).u(0, 1).ue(39).ue(22);                     // refs, gaps, 640x368 in macroblocks
    // The bottom crop of 4 counts units of two luma lines for 4:2:0 frame coding, so 368 - 4 * 2 =
    // 360.
    bw.u(1, 1).u(1, 1).u(1, 1).ue(0).ue(0).ue(0).ue(4); // frame_mbs_only, direct_8x8, crop bottom 8 -> 360
    bw.u(1, 1);                                         // vui
    // The value 255 signals an explicit aspect ratio, so two 16-bit numbers follow and must be
    // consumed before the timing fields.
    bw.u(1, 1).u(255, 8).u(16, 16).u(11, 16);           // extended SAR
    bw.u(0, 1).u(0, 1).u(0, 1);                         // overscan, signal type, chroma loc
    // H.264 timing counts fields, two per frame, so the rate is 48 / (2 * 1) = 24.
    bw.u(1, 1).u(1, 32).u(48, 32).u(1, 1);              // timing: 24 fps, fixed rate
    bw.u(0, 1).u(0, 1).u(0, 1).u(0, 1);                 // no HRD, pic_struct, no bitstream restriction
    std::string sps = bw.nal("\x67");
    H264SpsInfo info;
    ASSERT_TRUE(parseH264Sps(sps.data(), sps.size(), info));
    EXPECT_EQ(info.width, 640);
    EXPECT_EQ(info.height, 360);
    EXPECT_NEAR(info.fps, 24.0, 1e-6);
    EXPECT_EQ(info.profile_idc, 77);

    std::string path = testmedia::TempDir::instance().path() + "/crafted.h264";
    testmedia::writeFile(path, std::string("\x00\x00\x00\x01", 4) + sps);
    // ffmpeg's trace shows the raw syntax values, hence 48 and not 24 here, and a crop of 4 and
    // not 8 lines below. The braces make a one-element vector, so the field must also appear
    // exactly once.
    EXPECT_EQ(testmedia::traceHeaders(path, "h264", "time_scale"), std::vector<long long>{48});
    EXPECT_EQ(testmedia::traceHeaders(path, "h264", "frame_crop_bottom_offset"), std::vector<long long>{4});
}

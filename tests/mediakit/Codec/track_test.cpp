/*
 * Feeds encoded streams and hand-picked parameter sets to the codec tracks and checks what they
 * learn, count and pass on. The video clips are cut into frames in two ways, per NAL unit and per
 * access unit, and both must lead to the same counters. Parameter sets are taken from the same
 * clips and sent one at a time to find the point where a track becomes ready, then carried to
 * other tracks by clone or extra data. AAC, G.711 and the factory's defaults are covered at the
 * end.
 */
#include <gtest/gtest.h>

#include "mediakit/Codec/AAC.h"
#include "mediakit/Codec/Factory.h"
#include "mediakit/Codec/H264.h"
#include "mediakit/Codec/H265.h"
#include "media_fixture.h"

using namespace mediakit;

namespace {

// The name goes into both the clip's file name and the test's name, so it has to stay letters and
// digits. The encoder text ends with the output format, and frames_per_gop must match the key
// frame interval set in that text.
struct VideoCase {
    const char *name;
    CodecId codec;
    const char *encoder; // after -c:v
    int frames_per_gop;
};

// 2 s at 25 fps, a key frame every 10 pictures, several slices per picture and B-frames, an access unit
// delimiter in front of every picture (which is how the test, not the track, finds picture boundaries).
const VideoCase kVideoCases[] = {
    {"h264", CodecH264,
     "libx264 -preset veryfast -bf 2 -g 10 -keyint_min 10 -sc_threshold 0 -x264-params aud=1:slices=3 -f h264", 10},
    {"h265", CodecH265,
     "libx265 -preset fast -x265-params log-level=error:keyint=10:min-keyint=10:scenecut=0:aud=1:slices=2:bframes=2 "
     "-f hevc",
     10},
};

// GoogleTest finds this by argument-dependent lookup and prints the name in place of the struct's
// raw bytes.
void PrintTo(const VideoCase &c, std::ostream *os) {
    *os << c.name;
}

// The file name depends on the case alone, so tests using the same case share one clip. The
// encoder text goes last because its options apply to the output file.
std::string makeVideo(const VideoCase &c) {
    return testmedia::generate(std::string("track_") + c.name + ".es",
                               std::string("-f lavfi -i testsrc=size=352x288:rate=25 -t 2 -c:v ") + c.encoder);
}

// The unit must not be empty, as its first byte is read unchecked; the splitter does not report
// empty units. H.264 keeps the type in the low five bits and H.265 in the six bits above the
// lowest, so each codec needs its own reader.
bool isAud(CodecId codec, const std::string &nal) {
    auto b = static_cast<uint8_t>(nal[0]);
    return codec == CodecH264 ? H264Frame::getNalType(b) == H264Frame::NAL_AUD
                              : H265Frame::getNalType(b) == H265Frame::NAL_AUD;
}

// One frame per NAL unit, 40 ms per access unit.
std::vector<Frame::Ptr> nalFrames(CodecId codec, const std::string &annexb) {
    std::vector<Frame::Ptr> out;
    uint64_t dts = 0;
    bool first = true;
    for (auto &n : testmedia::splitNals(annexb)) {
        if (isAud(codec, n.bytes)) {
            // The first delimiter opens the picture at time 0 and each later one adds 40, so all
            // units of a picture share a timestamp. Fifty pictures run from 0 to 1960.
            if (!first) dts += 40;
            first = false;
        }
        // The start code string needs its explicit length: it begins with a zero byte, at which a
        // plain literal would end. The last argument must agree with the 4 bytes put in front.
        out.push_back(FrameImp::create(codec, std::string("\x00\x00\x00\x01", 4) + n.bytes, dts, dts, 4));
    }
    return out;
}

// The same stream, one frame per access unit with the Annex-B bytes exactly as in the file.
std::vector<Frame::Ptr> accessUnitFrames(CodecId codec, const std::string &annexb) {
    std::vector<Frame::Ptr> out;
    std::string au;
    uint64_t dts = 0;
    for (auto &n : testmedia::splitNals(annexb)) {
        // A delimiter closes the picture gathered so far, before it is added itself as the start
        // of the next one. The emptiness check keeps the first delimiter from sending out an empty
        // frame.
        if (isAud(codec, n.bytes) && !au.empty()) {
            // The prefix is measured, as the unit may begin with a 3-byte or a 4-byte code. The
            // time moves on after the frame is made, so the first one gets 0.
            out.push_back(FrameImp::create(codec, au, dts, dts, startCodeSize(au.data(), au.size())));
            au.clear();
            dts += 40;
        }
        au += (n.prefix == 4 ? std::string("\x00\x00\x00\x01", 4) : std::string("\x00\x00\x01", 3)) + n.bytes;
    }
    // No delimiter follows the last picture, so it has to be sent out here or the counts would be
    // one short.
    if (!au.empty()) out.push_back(FrameImp::create(codec, au, dts, dts, startCodeSize(au.data(), au.size())));
    return out;
}

// Gives null when the factory returns nothing or a track that is not video, so callers check
// before use.
VideoTrack::Ptr newTrack(CodecId codec) {
    return std::dynamic_pointer_cast<VideoTrack>(Factory::getTrackByCodecId(codec));
}

class VideoTrackTest : public ::testing::TestWithParam<VideoCase> {};

} // namespace

TEST_P(VideoTrackTest, CountersAndParametersOverRealStream) {
    const auto &c = GetParam();
    std::string path = makeVideo(c);
    ASSERT_FALSE(path.empty());
    auto keys = testmedia::probeKeyFlags(path);
    auto probe = testmedia::probeVideo(path);
    // 2 s at 25 fps give 50 packets, and a key frame every 10 makes 5. If the encoder did
    // otherwise, the expectations below would mean nothing, so the test stops here.
    ASSERT_EQ(keys.size(), 50u);
    size_t key_count = std::count(keys.begin(), keys.end(), true);
    ASSERT_EQ(key_count, 5u);

    std::string annexb = testmedia::readFile(path);
    // The second round hands over whole pictures, which the track has to split itself, and expects
    // the same results as the first.
    for (bool whole_units : {false, true}) {
        SCOPED_TRACE(whole_units ? "one frame per access unit" : "one frame per NAL unit");
        auto track = newTrack(c.codec);
        ASSERT_TRUE(track);
        EXPECT_FALSE(track->ready());
        EXPECT_EQ(track->getLossRate(), -1.0f);
        size_t nals_out = 0;
        bool single_nal = true;
        track->addDelegate([&](const Frame::Ptr &f) {
            ++nals_out;
            // Every frame handed on is one NAL unit behind its start code, and safe to keep.
            size_t prefix = f->prefixSize();
            // The search begins behind the frame's own start code, and a result equal to the size
            // means no second code was found. The flag gathers the verdict over all frames and is
            // checked once after the loop.
            single_nal = single_nal && (prefix == 3 || prefix == 4) &&
                         findStartCode(f->data(), f->size(), prefix, nullptr) == f->size() && f->cacheAble();
            return true;
        });
        auto frames = whole_units ? accessUnitFrames(c.codec, annexb) : nalFrames(c.codec, annexb);
        for (auto &f : frames) EXPECT_TRUE(track->inputFrame(f));

        EXPECT_TRUE(track->ready());
        EXPECT_TRUE(single_nal);
        // Nothing may be dropped, merged or still held back after the last input, in either round.
        EXPECT_EQ(nals_out, testmedia::splitNals(annexb).size());
        // Counts pictures, not frames put in: the slices of one picture, its delimiter and its
        // parameter sets together add one.
        EXPECT_EQ(track->getFrames(), keys.size());
        EXPECT_EQ(track->getVideoKeyFrames(), key_count);
        EXPECT_EQ(track->getVideoGopSize(), size_t(c.frames_per_gop));
        // In milliseconds: 10 pictures of 40 ms make 400.
        EXPECT_EQ(track->getVideoGopInterval(), size_t(c.frames_per_gop * 40));
        EXPECT_EQ(track->getVideoWidth(), probe.width);
        EXPECT_EQ(track->getVideoHeight(), probe.height);
        // The rate is a quotient in floating point, so it is compared with a tolerance.
        EXPECT_NEAR(track->getVideoFps(), probe.fps, 0.01);
        EXPECT_FALSE(track->getExtraData().empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Codecs, VideoTrackTest, ::testing::ValuesIn(kVideoCases),
                         [](const ::testing::TestParamInfo<VideoCase> &i) { return std::string(i.param.name); });

TEST(H264Track, ParameterSetsReadinessCloneAndExtraData) {
    std::string annexb = testmedia::readFile(makeVideo(kVideoCases[0]));
    std::string sps, pps;
    for (auto &n : testmedia::splitNals(annexb)) {
        int t = H264Frame::getNalType(static_cast<uint8_t>(n.bytes[0]));
        // Only the first set of each kind is kept, as an encoder may repeat them in front of later
        // key frames.
        if (t == H264Frame::NAL_SPS && sps.empty()) sps = n.bytes;
        if (t == H264Frame::NAL_PPS && pps.empty()) pps = n.bytes;
    }
    ASSERT_FALSE(sps.empty());
    ASSERT_FALSE(pps.empty());

    H264Track track;
    // A damaged SPS teaches nothing but is still passed on.
    int passed = 0;
    track.addDelegate([&](const Frame::Ptr &) { return ++passed, true; });
    // Four bytes hold the NAL header, profile, constraint flags and level, so the cut falls before
    // the fields that give the picture size.
    std::string broken = sps.substr(0, 4);
    EXPECT_TRUE(track.inputFrame(H264Frame::fromNal(broken.data(), broken.size(), 0)));
    EXPECT_EQ(passed, 1);
    EXPECT_EQ(track.getVideoWidth(), 0);
    EXPECT_TRUE(track.getSps().empty());
    // The earlier broken SPS must not stand in the way of a good one.
    track.inputFrame(H264Frame::fromNal(sps.data(), sps.size(), 0));
    EXPECT_FALSE(track.ready()); // no PPS yet
    EXPECT_EQ(track.getVideoWidth(), 352);
    // The size is known from the SPS alone, but the configuration record needs both sets and stays
    // empty until the PPS arrives.
    EXPECT_TRUE(track.getExtraData().empty());
    track.inputFrame(H264Frame::fromNal(pps.data(), pps.size(), 0));
    EXPECT_TRUE(track.ready());
    EXPECT_EQ(track.getSps(), sps);
    EXPECT_EQ(track.getPps(), pps);
    EXPECT_EQ(track.getFrames(), 0u); // parameter sets are not pictures

    // Frames of another codec, or empty ones, are refused.
    EXPECT_FALSE(track.inputFrame(H265Frame::fromNal("\x26\x01\xaf", 3, 0)));
    EXPECT_FALSE(track.inputFrame(FrameImp::create(CodecH264, std::string("\x00\x00\x00\x01", 4), 0, 0, 4)));
    // A null frame is answered with false as well.
    EXPECT_FALSE(track.inputFrame(nullptr));

    // No stream sets this value here, so finding it in the clone shows that it was copied.
    track.setBitRate(2000000);
    auto copy = std::dynamic_pointer_cast<H264Track>(track.clone());
    ASSERT_TRUE(copy);
    EXPECT_TRUE(copy->ready());
    EXPECT_EQ(copy->getSps(), sps);
    EXPECT_EQ(copy->getPps(), pps);
    EXPECT_EQ(copy->getVideoWidth(), 352);
    EXPECT_EQ(copy->getBitRate(), 2000000);
    // A clone starts without listeners: frames put into it do not reach those of the source track.
    EXPECT_EQ(copy->sizeOfDelegates(), 0u);

    // The decoder configuration record carries the parameter sets to a fresh track.
    H264Track other;
    EXPECT_TRUE(other.setExtraData(track.getExtraData()));
    EXPECT_TRUE(other.ready());
    EXPECT_EQ(other.getSps(), sps);
    // The height was not passed on separately: it has to come from parsing the SPS inside the
    // record.
    EXPECT_EQ(other.getVideoHeight(), 288);
    EXPECT_FALSE(H264Track().setExtraData("garbage"));

    // Given up front, with start codes.
    H264Track given(std::string("\x00\x00\x00\x01", 4) + sps, std::string("\x00\x00\x01", 3) + pps);
    EXPECT_TRUE(given.ready());
    // Equal to the bare unit, so the constructor took off the start code, here the 3-byte form.
    EXPECT_EQ(given.getPps(), pps);
}

TEST(H265Track, ParameterSetsAndExtraData) {
    std::string annexb = testmedia::readFile(makeVideo(kVideoCases[1]));
    std::string vps, sps, pps;
    // The first set of each kind is taken and the loop runs on to the end of the clip.
    for (auto &n : testmedia::splitNals(annexb)) {
        int t = H265Frame::getNalType(static_cast<uint8_t>(n.bytes[0]));
        if (t == H265Frame::NAL_VPS && vps.empty()) vps = n.bytes;
        if (t == H265Frame::NAL_SPS && sps.empty()) sps = n.bytes;
        if (t == H265Frame::NAL_PPS && pps.empty()) pps = n.bytes;
    }
    H265Track track;
    // The sets go in with the VPS last, not in stream order, so readiness must depend on which
    // sets are there and not on their sequence.
    track.inputFrame(H265Frame::fromNal(sps.data(), sps.size(), 0));
    track.inputFrame(H265Frame::fromNal(pps.data(), pps.size(), 0));
    EXPECT_FALSE(track.ready()); // VPS missing
    track.inputFrame(H265Frame::fromNal(vps.data(), vps.size(), 0));
    EXPECT_TRUE(track.ready());
    EXPECT_EQ(track.getVps(), vps);
    EXPECT_EQ(track.getSps(), sps);
    EXPECT_EQ(track.getPps(), pps);

    H265Track other;
    ASSERT_TRUE(other.setExtraData(track.getExtraData()));
    EXPECT_EQ(other.getVps(), vps);
    EXPECT_EQ(other.getSps(), sps);
    EXPECT_EQ(other.getPps(), pps);
    EXPECT_EQ(other.getVideoWidth(), 352);
    // Cloned from the track that got its sets out of the record, so they have been through two
    // transfers by now.
    auto copy = std::dynamic_pointer_cast<H265Track>(other.clone());
    ASSERT_TRUE(copy);
    EXPECT_TRUE(copy->ready());
    EXPECT_EQ(copy->getSps(), sps);
    EXPECT_EQ(copy->getFrames(), 0u);
}

TEST(AACTrack, ConfigFromConstructorsAndAdts) {
    AACTrack lc(44100, 2);
    EXPECT_TRUE(lc.ready());
    // The first five bits are the object type, 2; the next four the rate index, 4 for 44100; the
    // next four the channel count, 2. That gives 00010 0100 0010 000, or 12 10 in hex.
    EXPECT_EQ(lc.getConfig(), std::string("\x12\x10", 2));
    EXPECT_EQ(lc.getAudioSampleRate(), 44100);
    EXPECT_EQ(lc.getAudioChannel(), 2);
    EXPECT_EQ(lc.getAudioSampleBit(), 16);

    AACTrack from_config(std::string("\x15\x88", 2));
    EXPECT_TRUE(from_config.ready());
    // Read by the same layout, 15 88 gives rate index 11, which is 8000 Hz, and one channel.
    EXPECT_EQ(from_config.getAudioSampleRate(), 8000);
    EXPECT_EQ(from_config.getAudioChannel(), 1);
    EXPECT_EQ(from_config.getExtraData(), std::string("\x15\x88", 2));
    // One byte ends inside the rate index, so no configuration can be read from it.
    EXPECT_FALSE(AACTrack(std::string("\x16", 1)).ready());

    // Learns the configuration from frames that still carry their ADTS header, and counts every frame.
    std::string adts = testmedia::readFile(
        testmedia::generate("track_aac.aac", "-f lavfi -i sine=sample_rate=48000:duration=0.5 -ac 2 -c:a aac -f adts"));
    ASSERT_FALSE(adts.empty());
    AACTrack learner;
    EXPECT_FALSE(learner.ready());
    size_t pos = 0, frames = 0;
    while (pos < adts.size()) {
        AdtsHeader h;
        // The header's frame length moves the position on, so a frame that does not parse must end
        // the test here.
        ASSERT_TRUE(h.parse(adts.data() + pos, adts.size() - pos));
        // An AAC frame of 1024 samples lasts 21.3 ms at 48000 Hz, rounded down to 21. The 7 is the
        // size of an ADTS header without a checksum, which the frame still carries as its prefix.
        learner.inputFrame(FrameImp::create(CodecAAC, adts.data() + pos, h.frame_length, frames * 21, 0, 7));
        pos += h.frame_length;
        ++frames;
    }
    EXPECT_TRUE(learner.ready());
    EXPECT_EQ(learner.getConfig(), makeAacConfig(48000, 2));
    EXPECT_EQ(learner.getAudioSampleRate(), 48000);
    // The frame that taught the configuration is counted too.
    EXPECT_EQ(learner.getFrames(), frames);
    // The video counter can be asked of an audio track and stays at zero.
    EXPECT_EQ(learner.getVideoKeyFrames(), 0u);
    auto copy = std::dynamic_pointer_cast<AACTrack>(learner.clone());
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->getConfig(), learner.getConfig());
}

TEST(Factory, TrackByCodecId) {
    // The first numbers are what the factory is given, the want_ ones what the track must report.
    // Zeros leave AAC not ready, since it needs a configuration, while G.711 and Opus fall back to
    // fixed values such as 8000 Hz mono. Video tracks have no audio values, so theirs are not
    // compared.
    struct Case {
        CodecId codec;
        int rate, channels, bits;
        bool ready;
        int want_rate, want_channels, want_bits;
    } cases[] = {
        {CodecH264, 0, 0, 0, false, 0, 0, 0},         {CodecH265, 0, 0, 0, false, 0, 0, 0},
        {CodecAAC, 0, 0, 16, false, 0, 0, 16},        {CodecAAC, 32000, 6, 16, true, 32000, 6, 16},
        {CodecG711A, 8000, 1, 16, true, 8000, 1, 16}, {CodecG711U, 8000, 2, 16, true, 8000, 2, 16},
        {CodecG711A, 0, 0, 0, true, 8000, 1, 16},     {CodecOpus, 0, 0, 0, true, 48000, 2, 16},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(getCodecName(c.codec));
        auto track = Factory::getTrackByCodecId(c.codec, c.rate, c.channels, c.bits);
        ASSERT_TRUE(track);
        EXPECT_EQ(track->getCodecId(), c.codec);
        EXPECT_STREQ(track->getCodecName(), getCodecName(c.codec));
        EXPECT_EQ(track->ready(), c.ready);
        // The track's dynamic type picks the branch, and the reported track type has to agree with
        // it.
        if (auto audio = std::dynamic_pointer_cast<AudioTrack>(track)) {
            EXPECT_EQ(track->getTrackType(), TrackAudio);
            EXPECT_EQ(audio->getAudioSampleRate(), c.want_rate);
            EXPECT_EQ(audio->getAudioChannel(), c.want_channels);
            EXPECT_EQ(audio->getAudioSampleBit(), c.want_bits);
            // Cloned through the base pointer, the copy must still be an audio track.
            auto copy = std::dynamic_pointer_cast<AudioTrack>(track->clone());
            ASSERT_TRUE(copy);
            EXPECT_EQ(copy->getCodecId(), c.codec);
            EXPECT_EQ(copy->getAudioSampleRate(), c.want_rate);
        } else {
            EXPECT_EQ(track->getTrackType(), TrackVideo);
            EXPECT_TRUE(std::dynamic_pointer_cast<VideoTrack>(track));
        }
    }
    // An unknown codec gives a null track.
    EXPECT_FALSE(Factory::getTrackByCodecId(CodecInvalid));

    // G.711 frames pass straight through and are counted.
    auto g711 = Factory::getTrackByCodecId(CodecG711U);
    int got = 0;
    g711->addDelegate([&](const Frame::Ptr &) { return ++got, true; });
    // 160 bytes at 8000 one-byte samples per second are 20 ms, which matches the step of the
    // timestamps.
    for (int i = 0; i < 5; ++i)
        EXPECT_TRUE(g711->inputFrame(FrameImp::create(CodecG711U, std::string(160, '\xff'), i * 20)));
    EXPECT_EQ(got, 5);
    EXPECT_EQ(g711->getFrames(), 5u);
    // The A-law frame has the same size and sample width as the ones before, so the codec id alone
    // must get it refused.
    EXPECT_FALSE(g711->inputFrame(FrameImp::create(CodecG711A, std::string(160, '\xd5'), 0)));
}

/*
 * Checks the AAC configuration, ADTS header and silent frame code against ffmpeg and against byte
 * strings worked out by hand. The parameterized test has ffmpeg encode a tone to FLV and copy the
 * same stream to ADTS, then compares the parsers and builders with both files. Further tests cover
 * round trips, refused input, the limits of the ADTS fields and random bytes. The last one goes
 * the other way and lets ffmpeg decode frames built here. Generated files live in the directory of
 * the media fixture.
 */
#include <gtest/gtest.h>

#include <random>

#include "mediakit/Codec/AAC.h"
#include "media_fixture.h"
#include "tests/support/bytes.h"

using namespace mediakit;

namespace {

using testsupport::bytes;

// The AudioSpecificConfig of an FLV file's AAC sequence header (video_file_format_spec_v10 E.4.2).
std::string flvAacConfig(const std::string &flv) {
    auto p = reinterpret_cast<const uint8_t *>(flv.data());
    size_t pos = 13; // header + PreviousTagSize0
    // A tag header takes 11 bytes, so the loop stops when no complete header is left.
    while (pos + 11 <= flv.size()) {
        // The data size is a 24-bit big-endian number in bytes 1 to 3 of the tag header.
        size_t len = (size_t(p[pos + 1]) << 16) | (size_t(p[pos + 2]) << 8) | p[pos + 3];
        if (pos + 11 + len > flv.size()) break;
        // Matches an audio tag (type 8) whose high nibble names AAC (10) and whose packet type 0
        // marks the sequence header. The test for len > 2 comes before the reads of the tag's
        // data, so both bytes belong to this tag and the result is not empty.
        if (p[pos] == 8 && len > 2 && (p[pos + 11] >> 4) == 10 && p[pos + 12] == 0)
            return flv.substr(pos + 13, len - 2);
        // Steps over the header, the data and the 4-byte size that follows every tag: a tag with 4
        // bytes of data moves the position by 19.
        pos += 11 + len + 4;
    }
    // Empty means that no sequence header was found or a tag ran past the end of the file; the
    // caller asserts against it.
    return std::string();
}

struct AudioCase {
    int rate;
    int channels;
};

// Seven rates times three channel counts give 21 cases, and each of them runs ffmpeg.
std::vector<AudioCase> audioCases() {
    std::vector<AudioCase> v;
    for (int rate : {8000, 16000, 22050, 32000, 44100, 48000, 96000})
        for (int ch : {1, 2, 6}) v.push_back({rate, ch});
    return v;
}

class AacFfmpegTest : public ::testing::TestWithParam<AudioCase> {};

} // namespace

TEST_P(AacFfmpegTest, ConfigAndAdtsMatchFfmpeg) {
    auto c = GetParam();
    std::string tag = std::to_string(c.rate) + "_" + std::to_string(c.channels);
    std::string flv = testmedia::generate("aac_" + tag + ".flv",
                                          "-f lavfi -i sine=sample_rate=" + std::to_string(c.rate) +
                                              ":duration=0.3 -ac " + std::to_string(c.channels) + " -c:a aac -f flv");
    ASSERT_FALSE(flv.empty());
    // -c copy repackages the encoded frames without a new encode, so the FLV configuration and the
    // ADTS headers describe the same stream and can be compared.
    std::string adts = testmedia::generate("aac_" + tag + ".aac", "-i '" + flv + "' -c copy -f adts");
    ASSERT_FALSE(adts.empty());
    // Confirms that ffmpeg kept the requested rate and channel count; otherwise the comparisons
    // below would rest on wrong expectations.
    auto probe = testmedia::probeAudio(flv);
    ASSERT_EQ(probe.sample_rate, c.rate);
    ASSERT_EQ(probe.channels, c.channels);

    std::string asc = flvAacConfig(testmedia::readFile(flv));
    ASSERT_FALSE(asc.empty());
    AudioSpecificConfig parsed;
    ASSERT_TRUE(parsed.parse(asc));
    EXPECT_EQ(parsed.audio_object_type, 2);
    EXPECT_EQ(parsed.sampling_frequency, c.rate);
    EXPECT_EQ(parsed.channels(), c.channels);
    int rate = 0, channels = 0;
    ASSERT_TRUE(parseAacConfig(asc, rate, channels));
    EXPECT_EQ(rate, c.rate);
    EXPECT_EQ(channels, c.channels);
    // Our configuration for the same parameters is ffmpeg's, bit for bit (the first two bytes carry it all).
    EXPECT_EQ(makeAacConfig(c.rate, c.channels), asc.substr(0, 2));

    // Walk every ADTS frame ffmpeg wrote: each header parses and the lengths tile the file exactly.
    std::string file = testmedia::readFile(adts);
    size_t pos = 0, frames = 0;
    // Ends because a header whose frame length is shorter than the header itself is refused, as
    // AdtsHeader.TableAndBadInput checks, so each accepted frame moves the position forward.
    while (pos < file.size()) {
        AdtsHeader h;
        ASSERT_TRUE(h.parse(file.data() + pos, file.size() - pos)) << "frame " << frames;
        EXPECT_EQ(getAacSampleRate(h.sampling_frequency_index), c.rate);
        EXPECT_EQ(h.channel_configuration, c.channels);
        EXPECT_EQ(h.toConfig().build(), makeAacConfig(c.rate, c.channels));
        // The header we would write for this frame is the one ffmpeg wrote.
        EXPECT_EQ(makeAdtsHeader(asc, h.frame_length - 7), file.substr(pos, 7)) << "frame " << frames;
        // frame_length includes the header, so adding it leads straight to the next header; the
        // payload size passed to makeAdtsHeader above is the same value less 7.
        pos += h.frame_length;
        ++frames;
    }
    EXPECT_EQ(pos, file.size());
    EXPECT_GT(frames, 2u);
    // The whole file may be passed in, as the configuration comes from the header at its start.
    EXPECT_EQ(getAacConfigFromAdts(file.data(), file.size()), makeAacConfig(c.rate, c.channels));
}

INSTANTIATE_TEST_SUITE_P(RatesAndChannels, AacFfmpegTest, ::testing::ValuesIn(audioCases()),
                         [](const ::testing::TestParamInfo<AudioCase> &i) {
                             // gtest accepts only letters, digits and underscores in these names,
                             // and they must be unique: 44100 and 2 become 44100Hz_2ch.
                             return std::to_string(i.param.rate) + "Hz_" + std::to_string(i.param.channels) + "ch";
                         });

TEST(AudioSpecificConfig, KnownBytesAndRoundTrips) {
    struct Case {
        int aot, rate, channels;
        std::string bytes;
    } known[] = {
        {2, 44100, 2, bytes({0x12, 0x10})},
        {2, 48000, 2, bytes({0x11, 0x90})},
        {2, 8000, 1, bytes({0x15, 0x88})},
        {2, 96000, 6, bytes({0x10, 0x30})},
        {1, 7350, 1, bytes({0x0e, 0x08})},
        // Escape forms: a rate without index (15 + 24 bits), an object type past 30 (31 + 6 bits).
        {2, 12345, 2, bytes({0x17, 0x80, 0x18, 0x1c, 0x90})},
        {42, 48000, 2, bytes({0xf9, 0x46, 0x40})},
    };
    // Building and parsing are each held against the literal bytes, so an error made the same way
    // in both cannot cancel out. For 44100 Hz stereo the fields are 00010 (object type 2), 0100
    // (index 4), 0010 (2 channels) and three zero bits, which gives 12 10. Object type 42 is
    // written as 31 followed by 42 - 32 = 10 in six bits.
    for (auto &k : known) {
        auto asc = AudioSpecificConfig::make(k.rate, k.channels, k.aot);
        EXPECT_EQ(asc.build(), k.bytes) << k.rate;
        AudioSpecificConfig back;
        ASSERT_TRUE(back.parse(k.bytes)) << k.rate;
        EXPECT_EQ(back.audio_object_type, k.aot);
        EXPECT_EQ(back.sampling_frequency, k.rate);
        EXPECT_EQ(back.channel_configuration, k.channels);
    }
    // Every standard index and channel configuration round-trips.
    for (int i = 0; i < 13; ++i) {
        for (int ch = 0; ch <= 7; ++ch) {
            // make takes a number of channels, not the configuration field. Configuration 7 stands
            // for 8 channels, so 8 goes in and 7 is expected back in the field; for 0 to 6 the two
            // are equal.
            auto asc = AudioSpecificConfig::make(getAacSampleRate(i), ch == 7 ? 8 : ch);
            AudioSpecificConfig back;
            ASSERT_TRUE(back.parse(asc.build()));
            EXPECT_EQ(back.sampling_frequency_index, i);
            EXPECT_EQ(back.channel_configuration, ch);
            EXPECT_EQ(back.channels(), ch == 7 ? 8 : ch);
        }
    }
    // Explicit SBR (HE-AAC): 24000 Hz core, 48000 Hz output, LC core.
    AudioSpecificConfig he;
    // The fields are set by hand, so the rate and its index have to agree: index 6 is 24000 Hz.
    // Object type 5 signals SBR, and the type of the core codec then goes into core_object_type.
    he.audio_object_type = 5;
    he.sampling_frequency = 24000;
    he.sampling_frequency_index = 6;
    he.channel_configuration = 2;
    he.extension_sampling_frequency = 48000;
    he.core_object_type = 2;
    AudioSpecificConfig back;
    ASSERT_TRUE(back.parse(he.build()));
    EXPECT_EQ(back.audio_object_type, 5);
    EXPECT_EQ(back.sampling_frequency, 24000);
    EXPECT_EQ(back.extension_sampling_frequency, 48000);
    EXPECT_EQ(back.core_object_type, 2);
    EXPECT_EQ(back.build(), he.build());
    // What a listener hears is the SBR rate.
    int rate = 0, channels = 0;
    ASSERT_TRUE(parseAacConfig(he.build(), rate, channels));
    EXPECT_EQ(rate, 48000);
    EXPECT_EQ(channels, 2);
}

TEST(AudioSpecificConfig, RejectsBadInput) {
    struct Case {
        const char *what;
        std::string bytes;
    } bad[] = {
        {"empty", ""},
        {"one byte", bytes({0x12})},
        {"object type 0", bytes({0x01, 0x10})},
        {"reserved index 13", bytes({0x16, 0x90})},
        {"reserved index 14", bytes({0x17, 0x10})},
        {"escape rate cut short", bytes({0x17, 0x80, 0x60})},
        {"escape rate zero", bytes({0x17, 0x80, 0x00, 0x00, 0x10})},
        {"SBR extension cut short", bytes({0x2b, 0x10})},
    };
    // The configuration starts out valid at 44100 Hz, so a parse that wrote fields before noticing
    // the error would show up in the second check. For the rate cut short, 5 + 4 + 24 bits are
    // needed but three bytes hold only 24.
    for (auto &b : bad) {
        AudioSpecificConfig asc = AudioSpecificConfig::make(44100, 2);
        EXPECT_FALSE(asc.parse(b.bytes)) << b.what;
        EXPECT_EQ(asc.sampling_frequency, 44100) << b.what << ": a failed parse must leave the config alone";
    }
    int rate = 1, channels = 1;
    EXPECT_FALSE(parseAacConfig("", rate, channels));
    // The builder reports failure through an empty string, here for a rate of zero and for a
    // channel count that has no configuration value.
    EXPECT_TRUE(makeAacConfig(0, 2).empty());
    EXPECT_TRUE(makeAacConfig(44100, 16).empty());
}

TEST(AdtsHeader, TableAndBadInput) {
    // 44.1 kHz stereo LC, 371-byte frame.
    const std::string good = bytes({0xff, 0xf1, 0x50, 0x80, 0x2e, 0x7f, 0xfc});
    AdtsHeader h;
    // The length is spread over three bytes: the low two bits of 80 are 0, 2e is 46 and the top
    // three bits of 7f are 3, so 46 * 8 + 3 = 371. The profile field holds the object type less
    // one, hence 1 for LC.
    ASSERT_TRUE(h.parse(good.data(), good.size()));
    EXPECT_EQ(h.profile, 1);
    EXPECT_EQ(h.sampling_frequency_index, 4);
    EXPECT_EQ(h.channel_configuration, 2);
    EXPECT_EQ(h.frame_length, 371u);
    EXPECT_EQ(h.buffer_fullness, 0x7ff);
    EXPECT_EQ(h.build(), good);
    // The second argument is the payload alone: 364 + 7 header bytes = 371.
    EXPECT_EQ(makeAdtsHeader(bytes({0x12, 0x10}), 364), good);

    struct Case {
        const char *what;
        std::string bytes;
    } bad[] = {
        {"short", good.substr(0, 6)},
        {"no sync", bytes({0xff, 0xe1, 0x50, 0x80, 0x2e, 0x7f, 0xfc})},
        {"layer 1", bytes({0xff, 0xf3, 0x50, 0x80, 0x2e, 0x7f, 0xfc})},
        {"reserved index", bytes({0xff, 0xf1, 0x74, 0x80, 0x2e, 0x7f, 0xfc})},
        {"frame shorter than header", bytes({0xff, 0xf1, 0x50, 0x80, 0x00, 0x1f, 0xfc})},
        {"CRC header longer than frame", bytes({0xff, 0xf0, 0x50, 0x80, 0x01, 0x1f, 0xfc})},
    };
    // In the CRC case the protection bit is 0, which makes the header 9 bytes long while the
    // length field says 8. The helper that derives a configuration must refuse the same inputs as
    // the parser.
    for (auto &b : bad) {
        AdtsHeader x;
        EXPECT_FALSE(x.parse(b.bytes.data(), b.bytes.size())) << b.what;
        EXPECT_TRUE(getAacConfigFromAdts(b.bytes.data(), b.bytes.size()).empty()) << b.what;
    }
    EXPECT_FALSE(h.parse(nullptr, 7));

    // What ADTS cannot say.
    AdtsHeader out;
    EXPECT_FALSE(AdtsHeader::fromConfig(AudioSpecificConfig::make(44100, 2, 5), 100, out)); // SBR object type
    EXPECT_FALSE(AdtsHeader::fromConfig(AudioSpecificConfig::make(12345, 2), 100, out));    // escape rate
    // The length field counts the 7 header bytes too and ends at 8191, so 8184 payload bytes still
    // fit and 8185 do not.
    EXPECT_FALSE(AdtsHeader::fromConfig(AudioSpecificConfig::make(44100, 2), 8185, out));   // 13-bit length
    EXPECT_TRUE(AdtsHeader::fromConfig(AudioSpecificConfig::make(44100, 2), 8184, out));
    EXPECT_EQ(out.frame_length, 8191u);
    EXPECT_TRUE(makeAdtsHeader("", 10).empty());
}

TEST(AacParsers, RandomInputIsSafe) {
    // The fixed seed gives the same inputs on every run, so a failure can be repeated.
    std::mt19937 rng(11);
    for (int i = 0; i < 20000; ++i) {
        // Lengths from 0 to 11 cover empty and cut-off input as well as complete headers.
        std::string s(rng() % 12, '\0');
        for (auto &c : s) c = static_cast<char>(rng());
        // Random bytes rarely begin with the sync word, so odd rounds plant it to get the ADTS
        // parser past its first check. The low four bits stay random and vary the layer and CRC
        // flags.
        if (i % 2 && s.size() >= 2) s[0] = '\xff', s[1] = static_cast<char>(0xf0 | (rng() & 0x0f));
        AudioSpecificConfig asc;
        if (asc.parse(s)) {
            EXPECT_GT(asc.sampling_frequency, 0);
            // What parsed rebuilds into something that parses to the same values.
            std::string again = asc.build();
            AudioSpecificConfig back;
            // build may return an empty string for a configuration that parsed; such a round has
            // nothing to compare.
            if (!again.empty()) {
                ASSERT_TRUE(back.parse(again));
                EXPECT_EQ(back.sampling_frequency, asc.sampling_frequency);
                EXPECT_EQ(back.channel_configuration, asc.channel_configuration);
            }
        }
        AdtsHeader h;
        if (h.parse(s.data(), s.size())) {
            // Code that subtracts the header size from the frame length relies on this, as the
            // unsigned result would otherwise wrap.
            EXPECT_GE(h.frame_length, h.headerSize());
            EXPECT_FALSE(h.toConfig().build().empty());
        }
    }
}

// The silent frame is decoded by an independent decoder: an ADTS file of such frames gives exactly
// one frame of zero samples per frame, with no decoder complaint, mono and stereo, at several rates.
TEST(SilentAacFrame, FfmpegDecodesItToDigitalSilence) {
    struct Case {
        int rate;
        int channels;
    };
    for (auto c : {Case{44100, 1}, Case{48000, 2}, Case{8000, 1}}) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.channels) + " channels");
        const std::string frame = makeSilentAacFrame(c.channels);
        ASSERT_FALSE(frame.empty());
        // A single element, END and alignment: a few bytes, not a coded spectrum.
        EXPECT_LE(frame.size(), 8u);
        const std::string config = makeAacConfig(c.rate, c.channels);
        constexpr int kFrames = 50;
        std::string adts;
        // Each silent payload gets its own ADTS header, because the raw frame carries neither rate
        // nor length.
        for (int i = 0; i < kFrames; ++i) adts += makeAdtsHeader(config, frame.size()) + frame;
        const std::string dir = testmedia::TempDir::instance().path();
        const std::string in = dir + "/silent_" + std::to_string(c.rate) + "_" + std::to_string(c.channels) + ".aac";
        const std::string out = in + ".pcm";
        testmedia::writeFile(in, adts);
        int rc = 0;
        // Standard error is merged into the captured text and only errors are logged, so an empty
        // string below means that the decoder had no complaint.
        const std::string errors = testmedia::runCommand(
            "ffmpeg -nostdin -v error -y -f aac -i '" + in + "' -f s16le -acodec pcm_s16le '" + out + "' 2>&1", &rc);
        EXPECT_EQ(rc, 0) << errors;
        EXPECT_EQ(errors, "");
        const std::string pcm = testmedia::readFile(out);
        // 50 frames of 1024 samples at 2 bytes each make 102400 bytes for mono and 204800 for
        // stereo.
        EXPECT_EQ(pcm.size(), size_t(kFrames) * 1024 * 2 * c.channels);
        EXPECT_EQ(pcm.find_first_not_of('\0'), std::string::npos) << "a sample is not zero";
        auto probe = testmedia::probeAudio(in);
        EXPECT_EQ(probe.sample_rate, c.rate);
        EXPECT_EQ(probe.channels, c.channels);
    }
    // Channel counts of 0 and 6 have no silent frame; an empty string reports that.
    EXPECT_TRUE(makeSilentAacFrame(0).empty());
    EXPECT_TRUE(makeSilentAacFrame(6).empty());
}

// Fragmented MP4 muxing of real encoder output, checked with ffprobe/ffmpeg and by walking the boxes.
#include <gtest/gtest.h>

#include <cmath>

#include "mediakit/Wire/Mp4/Fmp4Muxer.h"
#include "tests/mediakit/Wire/format_fixture.h"

using namespace mediakit;
using namespace fmtest;

namespace {

struct Output {
    bool init = false;
    bool key = false;
    std::shared_ptr<const std::string> bytes;
};

struct Muxed {
    std::vector<Output> outputs;
    std::string codecs;
    std::string mime;

    // Init segment followed by the fragments from the `from_key`-th key fragment on (0: all of them).
    std::string file(size_t from_key = 0) const {
        std::string out;
        size_t keys = 0;
        bool on = from_key == 0;
        for (auto &o : outputs) {
            if (o.init) {
                out += *o.bytes;
                continue;
            }
            if (o.key && keys++ == from_key) on = true;
            if (on) out += *o.bytes;
        }
        return out;
    }
    size_t count(bool init, bool key_only = false) const {
        size_t n = 0;
        for (auto &o : outputs) n += o.init == init && (!key_only || o.key);
        return n;
    }
};

Muxed mux(const Media &media, uint32_t fragment_ms = Fmp4Muxer::kDefaultFragmentMs, size_t first_frame = 0) {
    Muxed m;
    Fmp4Muxer muxer(
        [&](const Fmp4Muxer::Buffer &b, bool init, bool key) {
            m.outputs.push_back({init, key, b});
        },
        fragment_ms);
    for (auto &t : media.tracks) EXPECT_TRUE(muxer.addTrack(t));
    feed(
        media, [&](const Frame::Ptr &f) { muxer.inputFrame(f); }, first_frame);
    muxer.flush();
    m.codecs = muxer.getCodecs();
    m.mime = muxer.getMimeType();
    return m;
}

std::string save(const std::string &name, const std::string &data) {
    std::string path = TempDir::instance().path() + "/" + name;
    writeFile(path, data);
    return path;
}

// ISO/IEC 14496-12 box walk over one buffer level.
struct Box {
    std::string type;
    size_t offset, size; // whole box
};
std::vector<Box> boxes(const std::string &data, size_t begin, size_t end) {
    std::vector<Box> out;
    size_t pos = begin;
    while (pos + 8 <= end) {
        auto *p = reinterpret_cast<const uint8_t *>(data.data() + pos);
        size_t size = getBe32(p);
        if (size < 8 || pos + size > end) {
            ADD_FAILURE() << "bad box size " << size << " at " << pos;
            break;
        }
        out.push_back({std::string(data.data() + pos + 4, 4), pos, size});
        pos += size;
    }
    EXPECT_EQ(pos, end) << "boxes do not fill their parent";
    return out;
}
const Box *find(const std::vector<Box> &list, const std::string &type) {
    for (auto &b : list)
        if (b.type == type) return &b;
    return nullptr;
}

void expectMonotonic(const std::vector<Packet> &pkts, const char *what) {
    for (size_t i = 1; i < pkts.size(); ++i) {
        ASSERT_GT(pkts[i].dts, pkts[i - 1].dts) << what << " dts not increasing at packet " << i;
        ASSERT_GE(pkts[i].pts + 1e-6, pkts[i].dts) << what << " pts before dts at packet " << i;
    }
}

struct Case {
    Input input;
    uint32_t fragment_ms;
};

class Fmp4Play : public ::testing::TestWithParam<Case> {};

} // namespace

// The whole stream muxed with different fragment lengths reads back as the input: same tracks, codecs, picture
// size, duration, packet count, key pictures and presentation order, and decodes without a single error.
TEST_P(Fmp4Play, ReadsBackLikeTheInput) {
    const Case c = GetParam();
    std::string src = inputFile(c.input);
    ASSERT_FALSE(src.empty());
    Media media = loadMedia(src);
    Muxed m = mux(media, c.fragment_ms);
    ASSERT_FALSE(m.outputs.empty());
    EXPECT_TRUE(m.outputs.front().init);
    EXPECT_EQ(m.count(true), 1u);

    std::string path = save(std::string(inputName(c.input)) + "_" + std::to_string(c.fragment_ms) + ".mp4", m.file());
    auto kv = probe(path);
    auto src_kv = probe(src);
    int v = streamIndex(kv, "video"), a = streamIndex(kv, "audio");
    bool want_video = media.track(TrackVideo) != nullptr, want_audio = media.track(TrackAudio) != nullptr;
    EXPECT_EQ(v >= 0, want_video);
    EXPECT_EQ(a >= 0, want_audio);
    if (want_video) {
        EXPECT_EQ(streamField(kv, v, "codec_name"), streamField(src_kv, streamIndex(src_kv, "video"), "codec_name"));
        EXPECT_EQ(streamField(kv, v, "width"), "320");
        EXPECT_EQ(streamField(kv, v, "height"), "240");
    }
    if (want_audio) {
        EXPECT_EQ(streamField(kv, a, "codec_name"), "aac");
    }
    EXPECT_NEAR(probeDuration(kv), kInputSeconds, 0.1);
    EXPECT_EQ(decodeErrors(path), "");

    if (want_video) {
        auto out = probePackets(path, "video");
        auto in = probePackets(src, "video");
        ASSERT_EQ(out.size(), media.video_pictures);
        ASSERT_EQ(out.size(), in.size());
        expectMonotonic(out, "video");
        size_t reordered = 0;
        for (size_t i = 0; i < out.size(); ++i) {
            EXPECT_EQ(out[i].key, in[i].key) << "key flag of picture " << i;
            // Presentation relative to the first picture's decode time survives (ms rounding aside).
            EXPECT_NEAR(out[i].pts - out[0].dts, in[i].pts - in[0].dts, 0.0015) << "pts of picture " << i;
            reordered += std::fabs(out[i].pts - out[i].dts) > 1e-6;
        }
        EXPECT_EQ(m.count(false, true), 4u) << "one key fragment per group of pictures";
        if (c.input == Input::H264Aac) {
            EXPECT_GT(reordered, 0u) << "B-frames keep pts != dts";
        }
    }
    if (want_audio) {
        auto out = probePackets(path, "audio");
        EXPECT_EQ(out.size(), media.audio_frames);
        expectMonotonic(out, "audio");
    }
}

INSTANTIATE_TEST_SUITE_P(Inputs, Fmp4Play,
                         ::testing::Values(Case{Input::H264Aac, Fmp4Muxer::kDefaultFragmentMs}, Case{Input::H264Aac, 0},
                                           Case{Input::H264Aac, 100000},
                                           Case{Input::H265Aac, Fmp4Muxer::kDefaultFragmentMs},
                                           Case{Input::H264Only, Fmp4Muxer::kDefaultFragmentMs},
                                           Case{Input::AacOnly, Fmp4Muxer::kDefaultFragmentMs}),
                         [](const ::testing::TestParamInfo<Case> &info) {
                             return std::string(inputName(info.param.input)) + "_" +
                                    std::to_string(info.param.fragment_ms);
                         });

// What a browser gets: the init segment's boxes, and fragments whose sequence numbers count up and whose sample
// data offsets land inside their mdat.
TEST(Fmp4Muxer, BoxLayout) {
    Media media = loadMedia(inputFile(Input::H264Aac));
    Muxed m = mux(media);
    ASSERT_GT(m.outputs.size(), 2u);
    const std::string &init = *m.outputs[0].bytes;
    auto top = boxes(init, 0, init.size());
    ASSERT_EQ(top.size(), 2u);
    EXPECT_EQ(top[0].type, "ftyp");
    EXPECT_EQ(init.substr(top[0].offset + 8, 4), "iso5");
    EXPECT_EQ(top[1].type, "moov");
    auto moov = boxes(init, top[1].offset + 8, top[1].offset + top[1].size);
    EXPECT_TRUE(find(moov, "mvhd"));
    EXPECT_TRUE(find(moov, "mvex"));
    size_t traks = 0;
    for (auto &b : moov) traks += b.type == "trak";
    EXPECT_EQ(traks, 2u);

    uint32_t expect_seq = 1;
    for (size_t i = 1; i < m.outputs.size(); ++i) {
        const std::string &frag = *m.outputs[i].bytes;
        ASSERT_FALSE(m.outputs[i].init);
        auto fb = boxes(frag, 0, frag.size());
        ASSERT_EQ(fb.size(), 2u);
        ASSERT_EQ(fb[0].type, "moof");
        ASSERT_EQ(fb[1].type, "mdat");
        auto moof = boxes(frag, 8, fb[0].size);
        auto *mfhd = find(moof, "mfhd");
        ASSERT_TRUE(mfhd);
        EXPECT_EQ(getBe32(reinterpret_cast<const uint8_t *>(frag.data() + mfhd->offset + 12)), expect_seq++);
        size_t data_total = 0;
        bool video_first_sync = false, saw_video = false;
        for (auto &traf : moof) {
            if (traf.type != "traf") continue;
            auto kids = boxes(frag, traf.offset + 8, traf.offset + traf.size);
            auto *trun = find(kids, "trun");
            auto *tfhd = find(kids, "tfhd");
            ASSERT_TRUE(trun && tfhd && find(kids, "tfdt"));
            auto *p = reinterpret_cast<const uint8_t *>(frag.data() + trun->offset);
            uint32_t flags = getBe32(p + 8) & 0xFFFFFF;
            uint32_t count = getBe32(p + 12);
            uint32_t offset = getBe32(p + 16);
            size_t per = 4 * (((flags >> 8) & 1) + ((flags >> 9) & 1) + ((flags >> 10) & 1) + ((flags >> 11) & 1));
            ASSERT_EQ(trun->size, 20 + per * count);
            size_t bytes = 0;
            for (uint32_t s = 0; s < count; ++s) bytes += getBe32(p + 20 + per * s + 4);
            EXPECT_GE(offset, fb[1].offset + 8);
            EXPECT_LE(offset + bytes, frag.size());
            data_total += bytes;
            if (flags & 0x400) { // video: per-sample flags
                saw_video = true;
                video_first_sync = getBe32(p + 20 + 8) == 0x02000000;
            }
        }
        EXPECT_EQ(data_total + 8, fb[1].size) << "mdat holds exactly the samples";
        if (m.outputs[i].key) {
            EXPECT_TRUE(saw_video && video_first_sync) << "key fragment " << i;
        }
    }
}

// RFC 6381 codec strings from the real configuration records, and the type an MSE player asks for.
TEST(Fmp4Muxer, CodecStrings) {
    Media h264 = loadMedia(inputFile(Input::H264Aac));
    Muxed m = mux(h264);
    auto sps = std::dynamic_pointer_cast<H264Track>(h264.track(TrackVideo))->getSps();
    char want[32];
    snprintf(want, sizeof(want), "avc1.%02x%02x%02x,mp4a.40.2", static_cast<uint8_t>(sps[1]),
             static_cast<uint8_t>(sps[2]), static_cast<uint8_t>(sps[3]));
    EXPECT_EQ(m.codecs, want);
    EXPECT_EQ(m.mime, std::string("video/mp4; codecs=\"") + want + "\"");

    Media h265 = loadMedia(inputFile(Input::H265Aac));
    Muxed m5 = mux(h265);
    auto kv = probe(inputFile(Input::H265Aac));
    std::string level = streamField(kv, streamIndex(kv, "video"), "level");
    // Main profile (1), compatibility flags 0x60000000 reversed = 6, main tier; constraint bytes follow.
    EXPECT_EQ(m5.codecs.rfind("hvc1.1.6.L" + level + ".", 0), 0u) << m5.codecs;
    EXPECT_NE(m5.codecs.find(",mp4a.40.2"), std::string::npos);

    Media aac = loadMedia(inputFile(Input::AacOnly));
    Muxed ma = mux(aac);
    EXPECT_EQ(ma.codecs, "mp4a.40.2");
    EXPECT_EQ(ma.mime, "audio/mp4; codecs=\"mp4a.40.2\"");

    // Records straight from ISO/IEC 14496-15 examples: Main 10, high tier, level 5.1 (153), constraint 0xB0.
    std::string hvcc(23, '\0');
    hvcc[0] = 1;
    hvcc[1] = static_cast<char>(0x20 | 2);
    hvcc[2] = 0x20; // general_profile_compatibility_flag[2]
    hvcc[6] = static_cast<char>(0xB0);
    hvcc[12] = static_cast<char>(153);
    EXPECT_EQ(hevcCodecString(hvcc), "hvc1.2.4.H153.B0");
    EXPECT_EQ(hevcCodecString("short"), "");
    EXPECT_EQ(avcCodecString(std::string("\x01\x42\xC0\x1E", 4)), "avc1.42c01e");
    EXPECT_EQ(aacCodecString(std::string("\x2B\x92\x08\x00", 4)), "mp4a.40.5");
}

// A reader that joins late gets the init segment and the fragments from a key fragment on; that alone plays.
TEST(Fmp4Muxer, LateReaderFromKeyFragment) {
    Media media = loadMedia(inputFile(Input::H264Aac));
    Muxed m = mux(media);
    std::string path = save("late_join.mp4", m.file(2));
    EXPECT_EQ(decodeErrors(path), "");
    auto pkts = probePackets(path, "video");
    ASSERT_FALSE(pkts.empty());
    EXPECT_TRUE(pkts.front().key);
    EXPECT_EQ(pkts.size(), media.video_pictures - 50);
}

namespace {
struct EdgeCase {
    const char *name;
    uint64_t offset_ms;
    bool wrap32;
    size_t skip_pictures; // the stream begins this many pictures into the input
};
class Fmp4Edges : public ::testing::TestWithParam<EdgeCase> {};
} // namespace

// Awkward publishers: timestamps far from zero, a 32-bit millisecond clock that wraps mid-stream, and a stream that
// begins in the middle of a group of pictures (dropped up to the next key picture).
TEST_P(Fmp4Edges, PlaysFromZero) {
    const EdgeCase c = GetParam();
    Media media = loadMedia(inputFile(Input::H264Aac), c.offset_ms, false, c.wrap32);
    // Index of the first frame of picture number `skip_pictures` (pictures counted by distinct decode time).
    size_t first = 0, pictures = 0;
    uint64_t last_dts = UINT64_MAX;
    for (; c.skip_pictures && first < media.frames.size(); ++first) {
        auto &f = media.frames[first];
        if (f->getTrackType() != TrackVideo || f->dts() == last_dts) continue;
        last_dts = f->dts();
        if (pictures++ == c.skip_pictures) break;
    }
    Muxed m = mux(media, Fmp4Muxer::kDefaultFragmentMs, first);
    std::string path = save(std::string("edge_") + c.name + ".mp4", m.file());
    EXPECT_EQ(decodeErrors(path), "");
    auto v = probePackets(path, "video");
    auto a = probePackets(path, "audio");
    ASSERT_FALSE(v.empty());
    EXPECT_TRUE(v.front().key);
    EXPECT_LT(v.front().dts, 0.001) << "output starts at zero whatever the input clock";
    expectMonotonic(v, "video");
    expectMonotonic(a, "audio");
    // Skipped pictures are up to the second key picture at 1 s.
    double expect = c.skip_pictures ? kInputSeconds - 1.0 : kInputSeconds;
    EXPECT_NEAR(probeDuration(probe(path)), expect, 0.1);
    EXPECT_EQ(v.size(), c.skip_pictures ? media.video_pictures - 25 : media.video_pictures);
    ASSERT_FALSE(a.empty());
    auto src_v = probePackets(inputFile(Input::H264Aac), "video");
    auto src_a = probePackets(inputFile(Input::H264Aac), "audio");
    EXPECT_NEAR(a.back().dts - v.back().dts, src_a.back().dts - src_v.back().dts, 0.03)
        << "audio and video stay in step";
}

INSTANTIATE_TEST_SUITE_P(Timestamps, Fmp4Edges,
                         ::testing::Values(EdgeCase{"large_offset", 10000000000ULL, false, 0},
                                           EdgeCase{"wrap32", (1ULL << 32) - 1500, true, 0},
                                           EdgeCase{"starts_mid_gop", 0, false, 10}),
                         [](const ::testing::TestParamInfo<EdgeCase> &info) { return info.param.name; });

// Audio-only fragments span the fragment length; audio before the first key picture of a stream with video is
// not written, nor are frames of codecs the muxer does not carry.
TEST(Fmp4Muxer, FragmentingAndRefusals) {
    Media aac = loadMedia(inputFile(Input::AacOnly));
    Muxed m = mux(aac, 200);
    size_t fragments = m.count(false);
    EXPECT_EQ(fragments, m.count(false, true)) << "audio-only fragments are all join points";
    EXPECT_NEAR(static_cast<double>(fragments), kInputSeconds * 1000 / 200, 2);

    Fmp4Muxer muxer;
    EXPECT_FALSE(muxer.addTrack(std::make_shared<G711Track>(CodecG711A)));
    EXPECT_TRUE(muxer.addTrack(std::make_shared<AACTrack>(44100, 2)));
    EXPECT_FALSE(muxer.addTrack(std::make_shared<AACTrack>(44100, 2))) << "one audio track";
    EXPECT_FALSE(muxer.inputFrame(FrameImp::create(CodecG711A, std::string(160, '\x55'), 0)));
    EXPECT_FALSE(muxer.inputFrame(nullptr));
}

// A publisher that changes its picture size mid-stream: a new init segment with the new size and parameter sets
// comes right before the first key fragment of the new pictures, and what follows plays with it.
TEST(Fmp4Muxer, NewInitSegmentOnParameterChange) {
    Media first = loadMedia(inputFile(Input::H264Only));
    Media second = loadMedia(inputFile(Input::H264Wide), 4000);
    auto track = first.track(TrackVideo);
    std::vector<Output> outputs;
    Fmp4Muxer muxer([&](const Fmp4Muxer::Buffer &b, bool init, bool key) { outputs.push_back({init, key, b}); });
    ASSERT_TRUE(muxer.addTrack(track));
    auto d = track->addDelegate([&](const Frame::Ptr &f) { return muxer.inputFrame(f); });
    for (auto &f : first.frames) track->inputFrame(f);
    std::string before = muxer.getCodecs();
    for (auto &f : second.frames) track->inputFrame(f);
    muxer.flush();
    track->delDelegate(d.get());

    size_t second_init = 0;
    for (size_t i = 1; i < outputs.size(); ++i) {
        if (outputs[i].init) {
            EXPECT_EQ(second_init, 0u) << "one new init segment only";
            second_init = i;
        }
    }
    ASSERT_GT(second_init, 0u);
    ASSERT_LT(second_init + 1, outputs.size());
    EXPECT_TRUE(outputs[second_init + 1].key);
    std::string tail;
    for (size_t i = second_init; i < outputs.size(); ++i) tail += *outputs[i].bytes;
    std::string path = save("resized.mp4", tail);
    auto kv = probe(path);
    EXPECT_EQ(streamField(kv, 0, "width"), "640");
    EXPECT_EQ(streamField(kv, 0, "height"), "360");
    EXPECT_EQ(decodeErrors(path), "");
    EXPECT_EQ(probePackets(path, "video").size(), second.video_pictures);
    EXPECT_NE(muxer.getCodecs(), before) << "the codecs string follows the new level";
}

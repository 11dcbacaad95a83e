// MPEG-TS muxing of real encoder output, checked with ffprobe/ffmpeg and by parsing the packets.
#include <gtest/gtest.h>

#include <cmath>

#include "mediakit/Wire/Ts/TsMuxer.h"
#include "tests/mediakit/Wire/format_fixture.h"

using namespace mediakit;
using namespace fmtest;

namespace {

// Clips are muxed into chunks, and the result is examined by two routes. mux() collects what the
// muxer's callback delivers; join() and save() turn it into a file for ffprobe and ffmpeg, while
// parse() cuts the same bytes into packets whose header bits are tested directly. pesPayloads()
// and nalTypes() go on from there down to the NAL units of each picture. The key flag ties the
// routes together, since join() can begin at a later key chunk just as a late reader would.
struct Chunk {
    std::shared_ptr<const std::string> bytes;
    // Milliseconds; multiplied by 90 it is compared with the 90 kHz PCR.
    uint64_t ts;
    bool key;
};

// Tracks are added before the first frame is fed. The frames go through their tracks on the way,
// so that these learn the parameter sets the muxer may need. A first_frame above 0 starts in the
// middle of the stream.
std::vector<Chunk> mux(const Media &media, size_t first_frame = 0) {
    std::vector<Chunk> out;
    TsMuxer muxer([&](const TsMuxer::Buffer &b, uint64_t ts, bool key) { out.push_back({b, ts, key}); });
    for (auto &t : media.tracks) EXPECT_TRUE(muxer.addTrack(t));
    feed(
        media, [&](const Frame::Ptr &f) { muxer.inputFrame(f); }, first_frame);
    // Pushes out what the muxer still holds; without it the tail of the stream could be missing
    // from the result.
    muxer.flush();
    return out;
}

// Chunks joined, from the `from_key`-th key chunk on.
std::string join(const std::vector<Chunk> &chunks, size_t from_key = 0) {
    std::string out;
    size_t keys = 0;
    bool on = false;
    for (auto &c : chunks) {
        // The count moves only on key chunks and starts at 0, so from_key = 2 begins at the third
        // one. Once on, everything after it is kept, and chunks before the first key are dropped
        // even with from_key = 0.
        if (c.key && keys++ == from_key) on = true;
        if (on) out += *c.bytes;
    }
    return out;
}

// One directory serves the whole process, input clips included, so each caller needs a file name
// of its own.
std::string save(const std::string &name, const std::string &data) {
    std::string path = TempDir::instance().path() + "/" + name;
    writeFile(path, data);
    return path;
}

struct TsPacket {
    uint16_t pid = 0;
    bool pusi = false;
    uint8_t cc = 0;
    bool payload = false;
    bool rai = false;
    bool pcr = false;
    // 33-bit base in 90 kHz units, meaningful only when pcr is set; the 27 MHz extension is not
    // read.
    uint64_t pcr_base = 0;
    std::string data; // payload bytes
};

std::vector<TsPacket> parse(const std::string &ts) {
    std::vector<TsPacket> out;
    EXPECT_EQ(ts.size() % 188, 0u);
    for (size_t pos = 0; pos + 188 <= ts.size(); pos += 188) {
        auto *p = reinterpret_cast<const uint8_t *>(ts.data() + pos);
        EXPECT_EQ(p[0], 0x47) << "sync byte at " << pos;
        TsPacket k;
        // The PID has 13 bits, and the upper three bits of byte 1 are flags: 0x41 0x00 is PID
        // 0x100 with the unit start flag set.
        k.pid = ((p[1] & 0x1F) << 8) | p[2];
        k.pusi = p[1] & 0x40;
        k.cc = p[3] & 0x0F;
        // Bit 1 announces an adaptation field and bit 0 a payload, so 3 means both, in that order.
        uint8_t afc = (p[3] >> 4) & 3;
        size_t off = 4;
        if (afc & 2) {
            uint8_t len = p[4];
            EXPECT_LE(len, 183);
            // A field of length 0 is a single stuffing byte without flags; p[5] would then already
            // be payload.
            if (len) {
                k.rai = p[5] & 0x40;
                k.pcr = p[5] & 0x10;
                if (k.pcr) {
                    // The 33 bits lie in four full bytes and the top bit of a fifth, which
                    // explains the shifts 25, 17, 9 and 1.
                    k.pcr_base = (uint64_t(p[6]) << 25) | (uint64_t(p[7]) << 17) | (uint64_t(p[8]) << 9) |
                                 (uint64_t(p[9]) << 1) | (p[10] >> 7);
                }
            }
            // The length does not count its own byte: with len = 7 the payload starts at 12 and
            // has 176 bytes.
            off = 5 + len;
        }
        k.payload = afc & 1;
        if (k.payload) k.data.assign(reinterpret_cast<const char *>(p) + off, 188 - off);
        out.push_back(std::move(k));
    }
    return out;
}

// PES payloads (elementary stream bytes) of a PID, one per PES.
std::vector<std::string> pesPayloads(const std::vector<TsPacket> &pkts, uint16_t pid) {
    std::vector<std::string> pes;
    for (auto &k : pkts) {
        if (k.pid != pid || !k.payload) continue;
        if (k.pusi) pes.emplace_back();
        // Payload ahead of the first unit start belongs to a PES whose beginning is absent, so it
        // is skipped.
        if (!pes.empty()) pes.back() += k.data;
    }
    for (auto &p : pes) {
        EXPECT_GE(p.size(), 9u);
        EXPECT_EQ(p.substr(0, 3), std::string("\0\0\1", 3));
        // Nine fixed bytes come first, the last of them giving the size of the optional fields.
        // With PTS and DTS that is 10, so 19 bytes are cut off.
        p = p.substr(9 + static_cast<uint8_t>(p[8]));
    }
    return pes;
}

// NAL types in an Annex-B buffer.
std::vector<int> nalTypes(const std::string &es, CodecId codec) {
    std::vector<int> types;
    splitAnnexB(es.data(), es.size(), [&](const char *p, size_t n, size_t prefix) {
        // n includes the start code, and a prefix of 0 means there was none.
        if (!prefix || n <= prefix) return;
        uint8_t h = static_cast<uint8_t>(p[prefix]);
        // H.264 keeps the type in the low five bits (0x65 gives 5), H.265 in the six bits above
        // the lowest (0x40 gives 32).
        types.push_back(codec == CodecH264 ? (h & 0x1F) : ((h >> 1) & 0x3F));
    });
    return types;
}

bool contains(const std::vector<int> &v, int x) {
    return std::find(v.begin(), v.end(), x) != v.end();
}

class TsPlay : public ::testing::TestWithParam<Input> {};

} // namespace

TEST(TsMuxer, Crc32Mpeg2) {
    const char *check = "123456789";
    // The published check value of CRC-32/MPEG-2. This variant has no final inversion, so a
    // section followed by its own CRC yields 0, which PacketRules relies on.
    EXPECT_EQ(TsMuxer::crc32(reinterpret_cast<const uint8_t *>(check), 9), 0x0376E6E7u);
}

// The whole stream reads back as the input (tracks, codecs, duration, packets, presentation order) and decodes
// without a single error or continuity complaint.
TEST_P(TsPlay, ReadsBackLikeTheInput) {
    Input input = GetParam();
    std::string src = inputFile(input);
    ASSERT_FALSE(src.empty());
    Media media = loadMedia(src);
    auto chunks = mux(media);
    ASSERT_FALSE(chunks.empty());
    // join() drops chunks ahead of the first key, so this also ensures that the saved file is
    // complete.
    EXPECT_TRUE(chunks.front().key);
    std::string path = save(std::string(inputName(input)) + ".ts", join(chunks));
    auto kv = probe(path);
    auto src_kv = probe(src);
    // Absence is tested as well: a clip without audio must not gain an audio stream.
    bool want_video = media.track(TrackVideo) != nullptr, want_audio = media.track(TrackAudio) != nullptr;
    int v = streamIndex(kv, "video"), a = streamIndex(kv, "audio");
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
    // Continuity counter faults show at this level too.
    EXPECT_EQ(decodeErrors(path), "");
    EXPECT_EQ(decodeErrors(path, "-err_detect crccheck"), "");

    if (want_video) {
        auto out = probePackets(path, "video");
        auto in = probePackets(src, "video");
        ASSERT_EQ(out.size(), in.size());
        size_t reordered = 0;
        for (size_t i = 0; i < out.size(); ++i) {
            EXPECT_EQ(out[i].key, in[i].key) << "key flag of picture " << i;
            // Both sides are measured from their first dts, as the two files may start at
            // different times. The fixture rounds to whole milliseconds, so a difference of two
            // times can be off by 1 ms, within the limit of 1.5 ms.
            EXPECT_NEAR(out[i].pts - out[0].dts, in[i].pts - in[0].dts, 0.0015) << "pts of picture " << i;
            if (i) {
                ASSERT_GT(out[i].dts, out[i - 1].dts);
            }
            reordered += std::fabs(out[i].pts - out[i].dts) > 1e-6;
        }
        // This clip is encoded with B-frames; if no picture were reordered, the pts comparison
        // would prove little.
        if (input == Input::H264Aac) {
            EXPECT_GT(reordered, 0u);
        }
    }
    if (want_audio) {
        EXPECT_EQ(probePackets(path, "audio").size(), media.audio_frames);
    }
}

// Test names may hold only letters, digits and underscores, which the strings from inputName()
// satisfy.
INSTANTIATE_TEST_SUITE_P(Inputs, TsPlay,
                         ::testing::Values(Input::H264Aac, Input::H265Aac, Input::H264Only, Input::AacOnly),
                         [](const ::testing::TestParamInfo<Input> &info) { return inputName(info.param); });

namespace {
struct LayoutCase {
    Input input;
    CodecId codec;
};
class TsLayout : public ::testing::TestWithParam<LayoutCase> {};
} // namespace

// Packet-level rules, on a camera-like stream that sends its parameter sets once: 188-byte packets, continuity
// counters without a gap on every PID, PAT/PMT with valid CRCs in front of every key chunk, PCR and the random
// access flag on key pictures, a delimiter leading every access unit, parameter sets before every key picture.
// A reader joining at a later key chunk then decodes clean.
TEST_P(TsLayout, PacketRules) {
    const LayoutCase c = GetParam();
    // The true argument removes repeated parameter sets from the input, so those found before
    // later key pictures must come from the muxer.
    Media media = loadMedia(inputFile(c.input), 0, true);
    auto chunks = mux(media);
    // Kept across chunks, because the counters must run on over chunk boundaries too.
    std::map<uint16_t, int> last_cc;
    size_t key_chunks = 0;
    for (auto &ch : chunks) {
        ASSERT_EQ(ch.bytes->size() % 188, 0u);
        auto pkts = parse(*ch.bytes);
        ASSERT_FALSE(pkts.empty());
        for (auto &k : pkts) {
            // The counter advances only with packets that carry payload.
            if (!k.payload) continue;
            auto it = last_cc.find(k.pid);
            if (it != last_cc.end()) {
                // Four bits wide, so 15 is followed by 0.
                EXPECT_EQ(k.cc, (it->second + 1) & 0xF) << "continuity on PID " << k.pid;
            }
            last_cc[k.pid] = k.cc;
        }
        if (!ch.key) {
            EXPECT_NE(pkts[0].pid, 0) << "PAT only in key chunks";
            continue;
        }
        ++key_chunks;
        ASSERT_GE(pkts.size(), 3u);
        EXPECT_EQ(pkts[0].pid, 0);
        EXPECT_EQ(pkts[1].pid, TsMuxer::kPmtPid);
        for (int i = 0; i < 2; ++i) {
            // pointer_field, then a section whose CRC leaves a zero remainder.
            const std::string &d = pkts[i].data;
            // d[0] is the pointer_field and d[1] the table id. The 12-bit length counts what
            // follows it, CRC included, so 3 bytes are added: a PAT with one program has length 13
            // and spans 16 bytes.
            size_t len = 3 + (((static_cast<uint8_t>(d[2]) & 0x0F) << 8) | static_cast<uint8_t>(d[3]));
            EXPECT_EQ(TsMuxer::crc32(reinterpret_cast<const uint8_t *>(d.data() + 1), len), 0u);
        }
        // PMT: stream types 0x1B/0x24 on 0x100 and 0x0F on 0x101.
        const std::string &pmt = pkts[1].data;
        // A PMT has 12 bytes before its first stream entry and each entry takes 5, so the types
        // sit at 12 and 17 after the pointer_field. Descriptors would move these offsets.
        EXPECT_EQ(static_cast<uint8_t>(pmt[1 + 12]), c.codec == CodecH264 ? 0x1B : 0x24);
        EXPECT_EQ(static_cast<uint8_t>(pmt[1 + 17]), 0x0F);
        EXPECT_EQ(pkts[2].pid, TsMuxer::kVideoPid);
        EXPECT_TRUE(pkts[2].pusi && pkts[2].rai && pkts[2].pcr);
        EXPECT_EQ(pkts[2].pcr_base, ch.ts * 90) << "PCR follows the key picture's decode time";
    }
    // Four seconds at 25 fps with a key picture every 25 pictures.
    EXPECT_EQ(key_chunks, 4u);

    auto all = parse(join(chunks));
    for (auto &k : all) {
        if (k.pid == TsMuxer::kVideoPid && k.pusi) {
            EXPECT_TRUE(k.pcr) << "PCR with every picture";
        }
    }
    auto pes = pesPayloads(all, TsMuxer::kVideoPid);
    // Exactly one PES per picture; the checks below treat each as one access unit.
    ASSERT_EQ(pes.size(), media.video_pictures);
    size_t keys = 0;
    for (auto &es : pes) {
        auto types = nalTypes(es, c.codec);
        ASSERT_FALSE(types.empty());
        bool h264 = c.codec == CodecH264;
        EXPECT_EQ(types.front(), h264 ? 9 : 35) << "delimiter first";
        // Type 5 is an H.264 IDR slice; in H.265, 19 and 20 are IDR and 21 is CRA.
        bool key = h264 ? contains(types, 5) : (contains(types, 19) || contains(types, 20) || contains(types, 21));
        if (!key) continue;
        ++keys;
        EXPECT_TRUE(contains(types, h264 ? 7 : 33)) << "SPS before key picture " << keys;
        EXPECT_TRUE(contains(types, h264 ? 8 : 34)) << "PPS before key picture " << keys;
        if (!h264) {
            EXPECT_TRUE(contains(types, 32)) << "VPS before key picture " << keys;
        }
    }
    EXPECT_EQ(keys, 4u);

    // Starts at the third key chunk, long after the only parameter sets in the input, so decoding
    // depends on the repeated ones.
    std::string late = save(std::string("late_") + inputName(c.input) + ".ts", join(chunks, 2));
    EXPECT_EQ(decodeErrors(late), "");
    auto late_pkts = probePackets(late, "video");
    ASSERT_FALSE(late_pkts.empty());
    EXPECT_TRUE(late_pkts.front().key);
}

INSTANTIATE_TEST_SUITE_P(Codecs, TsLayout,
                         ::testing::Values(LayoutCase{Input::H264Aac, CodecH264},
                                           LayoutCase{Input::H265Aac, CodecH265}),
                         [](const ::testing::TestParamInfo<LayoutCase> &info) { return inputName(info.param.input); });

// Timestamps: a 32-bit millisecond input clock that wraps mid-stream, and the 33-bit 90 kHz clock of the
// transport stream wrapping mid-stream (as it does every 26.5 hours), both keep the output continuous; a stream
// that begins in the middle of a group of pictures starts at the next key picture.
TEST(TsMuxer, WrapAndMidGopStart) {
    // Offsets are in milliseconds and place each wrap 1.5 s into the clip. 2^33 / 90 is about 95.4
    // million ms, far below 2^32, so the second case needs no 32-bit cut.
    struct {
        const char *name;
        uint64_t offset;
        bool wrap32;
    } cases[] = {{"wrap32", (1ULL << 32) - 1500, true}, {"wrap33", (1ULL << 33) / 90 - 1500, false}};
    for (auto &c : cases) {
        Media wrapped = loadMedia(inputFile(Input::H264Aac), c.offset, false, c.wrap32);
        std::string path = save(std::string(c.name) + ".ts", join(mux(wrapped)));
        EXPECT_EQ(decodeErrors(path), "") << c.name;
        EXPECT_NEAR(probeDuration(probe(path)), kInputSeconds, 0.1) << c.name;
        auto v = probePackets(path, "video");
        ASSERT_EQ(v.size(), wrapped.video_pictures) << c.name;
        for (size_t i = 1; i < v.size(); ++i) ASSERT_GT(v[i].dts, v[i - 1].dts) << c.name << " " << i;
    }

    Media media = loadMedia(inputFile(Input::H264Aac));
    size_t first = 0;
    // Stops at the first video frame past 200 ms, inside the first one-second group. If there were
    // none, nothing would be muxed and the assertion on chunks would fail.
    while (first < media.frames.size() &&
           !(media.frames[first]->getTrackType() == TrackVideo && media.frames[first]->dts() > 200)) {
        ++first;
    }
    auto chunks = mux(media, first);
    ASSERT_FALSE(chunks.empty());
    EXPECT_TRUE(chunks.front().key);
    EXPECT_GE(chunks.front().ts, 1000u) << "nothing before the key picture at 1 s";
    std::string mid = save("mid_gop.ts", join(chunks));
    EXPECT_EQ(decodeErrors(mid), "");
    // The whole first group of 25 pictures is lost, both those skipped here and those waiting for
    // a key picture.
    EXPECT_EQ(probePackets(mid, "video").size(), media.video_pictures - 25);
}

// Without video, PAT/PMT and join points come at a steady pace and PCR rides on the audio PID.
TEST(TsMuxer, AudioOnlyJoinPoints) {
    Media media = loadMedia(inputFile(Input::AacOnly));
    auto chunks = mux(media);
    std::vector<uint64_t> keys;
    for (auto &c : chunks) {
        if (c.key) keys.push_back(c.ts);
    }
    // With fewer than two join points the loop below would check nothing.
    ASSERT_GE(keys.size(), 2u);
    for (size_t i = 1; i < keys.size(); ++i) {
        EXPECT_GE(keys[i] - keys[i - 1], TsMuxer::kPsiIntervalMs);
        // A join point may come late by one merge period plus one AAC frame: 1024 samples at 44.1
        // kHz last 23.2 ms, which the 30 covers.
        EXPECT_LE(keys[i] - keys[i - 1], TsMuxer::kPsiIntervalMs + TsMuxer::kAudioMergeMs + 30);
    }
    auto pkts = parse(join(chunks));
    size_t pcr = 0;
    // The comparison yields 0 or 1, so this counts the audio packets that carry a PCR.
    for (auto &k : pkts) pcr += k.pid == TsMuxer::kAudioPid && k.pcr;
    EXPECT_GT(pcr, 0u);
}

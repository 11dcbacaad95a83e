/*
 * Tests the FLV container and the RTMP audio and video message formats, with hand-built byte
 * strings for exact layouts and ffmpeg clips for real streams. In the round trips, file bytes pass
 * through FlvDemuxer to RTMP packets, RtmpFrameDecoder turns those into codec frames, and
 * RtmpFrameEncoder packs the frames into packets again, which are compared with the input or
 * written to a new FLV for ffprobe. The demuxer, decoder and encoder keep state between calls, so
 * a case that needs a clean start builds its own. An encoder must see parameter sets or an AAC
 * configuration before media frames, and is flushed before its video output is counted. The clip
 * tests need ffmpeg, and most of them ffprobe, on the command path.
 */
#include "mediakit/Codec/AAC.h"
#include "mediakit/Codec/H264.h"
#include "mediakit/Codec/H265.h"
#include "mediakit/Codec/NalUtil.h"
#include "mediakit/Wire/Flv/FlvContainer.h"
#include "mediakit/Wire/Rtmp/RtmpCodec.h"
#include "mediakit/Wire/Rtmp/RtmpProtocol.h"
#include "tests/support/bytes.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

using namespace mediakit;

namespace {

using testsupport::bytes;

// Names are fixed and not made unique per run, so each test has to pick its own to keep tests
// running side by side from overwriting each other's clips.
std::string tempPath(const std::string &name) {
    return std::string(QX_BINARY_DIR) + "/rtmpwire_" + name;
}

// A file that cannot be opened gives an empty string, not an error, so the failure shows up in the
// caller's later checks.
std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The stream is closed when the function returns, so the data is flushed before a caller starts
// ffprobe on the path.
void writeFile(const std::string &path, const std::string &data) {
    std::ofstream out(path, std::ios::binary);
    out << data;
}

// Returns what the command printed and ignores its exit status. Error text is part of the result
// only if the command itself redirects stderr with 2>&1.
std::string runOutput(const std::string &cmd) {
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

// Runs ffmpeg into `path`; empty on success, else the command (for the failure message).
std::string ffmpeg(const std::string &args, const std::string &path) {
    // The output path comes last, so `args` must end with the output options such as -f flv. -y
    // replaces a file left by an earlier run, and -nostdin keeps ffmpeg from reading the terminal
    // of the test run. The path is wrapped in single quotes and must not contain one.
    std::string cmd = "ffmpeg -nostdin -y -v error " + args + " '" + path + "' 2>&1";
    return std::system(cmd.c_str()) == 0 ? std::string() : cmd;
}

// One line per stream: codec_name,width,height,sample_rate,channels.
std::string probeStreams(const std::string &path) {
    // csv=p=0 drops the section name, and fields a stream does not have are left out: a video line
    // reads h264,320,240 and an audio line aac,44100,1. Errors are merged into the text, so a
    // comparison of the whole output also fails on a complaint from ffprobe.
    return runOutput("ffprobe -v error -show_entries stream=codec_name,width,height,sample_rate,channels "
                     "-of csv=p=0 '" +
                     path + "' 2>&1");
}

// Feeds the data in pieces of `step` bytes, the last one possibly shorter, to imitate network
// reads. `step` must be above zero or the loop never ends. Pass `use` to inspect the demuxer
// afterwards, or to start from one already configured.
std::vector<RtmpPacket::Ptr> readFlv(const std::string &data, size_t step, FlvDemuxer *use = nullptr) {
    FlvDemuxer local;
    FlvDemuxer &d = use ? *use : local;
    std::vector<RtmpPacket::Ptr> out;
    for (size_t i = 0; i < data.size(); i += step) {
        size_t n = std::min(step, data.size() - i);
        auto r = d.inputAll(data.data() + i, n, [&](RtmpPacket::Ptr p) { out.push_back(std::move(p)); });
        EXPECT_FALSE(r.failed()) << r.error;
        // The expectation above does not stop the function, so the loop must leave by itself once
        // the demuxer has failed; the packets read so far are still returned.
        if (r.failed()) break;
    }
    return out;
}

// The metadata tag is put before the packets, so reading the result back gives one packet more
// than was passed in.
std::string writeFlv(const std::vector<RtmpPacket::Ptr> &pkts, const AMFValue &meta, bool audio, bool video) {
    std::string out = makeFlvHeader(audio, video) + makeFlvMetaDataTag(meta);
    for (auto &p : pkts) EXPECT_TRUE(appendFlvTag(out, *p));
    return out;
}

// Drops the start code, so NAL units can be compared by content and handed to the SPS parsers,
// which are given the bare unit here. A frame with prefix size 0 comes back whole.
std::string stripped(const Frame::Ptr &f) {
    return std::string(f->data() + f->prefixSize(), f->size() - f->prefixSize());
}

} // namespace

TEST(Flv, HeaderAndTagLayout) {
    // Nine header bytes are followed by the four zero bytes of the first PreviousTagSize, 13 in
    // total. In the flags byte 0x04 means audio and 0x01 video, so both give 0x05.
    EXPECT_EQ(makeFlvHeader(true, true), bytes({'F', 'L', 'V', 1, 0x05, 0, 0, 0, 9, 0, 0, 0, 0}));
    EXPECT_EQ(makeFlvHeader(false, true)[4], 0x01);
    EXPECT_EQ(makeFlvHeader(true, false)[4], 0x04);

    // The timestamp's high byte goes into the extended field; PreviousTagSize = 11 + body.
    auto pkt = RtmpPacket::create(7, MSG_VIDEO, 0x12345678, 1, "abc");
    // For 0x12345678 the low 24 bits are written first as 34 56 78, then the high byte 12. The
    // three zero bytes after it are FLV's stream id, and the closing size is 11 + 3 = 14.
    EXPECT_EQ(makeFlvTag(*pkt), bytes({9, 0, 0, 3, 0x34, 0x56, 0x78, 0x12, 0, 0, 0, 'a', 'b', 'c', 0, 0, 0, 14}));

    std::string out;
    // 0x1000000 is one more than the 24-bit size field can hold. The append must refuse it before
    // writing anything, or the output would keep half a tag.
    std::string huge(0x1000000, 'x');
    EXPECT_FALSE(appendFlvTag(out, FLV_TAG_VIDEO, 0, huge.data(), huge.size()));
    EXPECT_TRUE(out.empty());
}

TEST(Flv, DemuxerReadsWhatIsWrittenInAnyPieces) {
    AMFValue meta(AMF_OBJECT);
    meta.set("width", 64);
    // The timestamps cover the split field: 0x01000000 has only its extended byte set, and
    // 0xFFFFFFFF fills all 32 bits.
    std::vector<RtmpPacket::Ptr> pkts = {
        RtmpPacket::create(6, MSG_AUDIO, 0, 1, bytes({0xAF, 0x00, 0x12, 0x10})),
        RtmpPacket::create(7, MSG_VIDEO, 40, 1, std::string(300, 'v')),
        RtmpPacket::create(7, MSG_VIDEO, 0x01000000, 1, ""), // empty body, extended timestamp
        RtmpPacket::create(6, MSG_AUDIO, 0xFFFFFFFF, 1, "a"),
    };
    std::string file = writeFlv(pkts, meta, true, true);
    // One-byte steps split each field, 5 lands inside headers, 11 is exactly the length of a tag
    // header, and 100 spreads the 300-byte body over several calls.
    for (size_t step : {file.size(), size_t(1), size_t(5), size_t(11), size_t(100)}) {
        SCOPED_TRACE(step);
        FlvDemuxer d;
        auto got = readFlv(file, step, &d);
        EXPECT_TRUE(d.hasAudio());
        EXPECT_TRUE(d.hasVideo());
        // The extra packet is the metadata tag at index 0, which is why the packets below are
        // compared at i + 1. The size has to be asserted before indexing.
        ASSERT_EQ(got.size(), pkts.size() + 1);
        std::vector<AMFValue> values;
        ASSERT_TRUE(parseDataMessage(*got[0], values));
        AMFValue m;
        ASSERT_TRUE(getMetaData(values, m));
        EXPECT_EQ(m["width"].asNumber(), 64);
        for (size_t i = 0; i < pkts.size(); ++i) {
            EXPECT_EQ(got[i + 1]->_type_id, pkts[i]->_type_id);
            EXPECT_EQ(got[i + 1]->_time_stamp, pkts[i]->_time_stamp);
            // FLV does not store chunk ids, so the demuxer has to assign them by type. The packets
            // above use 6 for audio and 7 for video to match.
            EXPECT_EQ(got[i + 1]->_chunk_id, pkts[i]->_chunk_id);
            EXPECT_EQ(got[i + 1]->_body, pkts[i]->_body);
        }
    }

    // A header that declares extra bytes before the first PreviousTagSize.
    std::string padded = bytes({'F', 'L', 'V', 1, 1, 0, 0, 0, 12, 'x', 'y', 'z', 0, 0, 0, 0}) + makeFlvTag(*pkts[1]);
    // The declared header size 12 is the usual 9 plus x, y and z. The demuxer must skip by the
    // declared size; starting at byte 9 would read the padding as PreviousTagSize and lose the tag
    // boundary.
    auto got = readFlv(padded, 3);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]->_body, pkts[1]->_body);
}

TEST(Flv, DemuxerRejectsBadStreams) {
    // Each case breaks one rule. 0x29 is the video type 9 with the filter bit 0x20 set. The
    // oversized tag declares 0x1000 = 4096 bytes against a limit of 1000 and has no body at all,
    // so it must be refused from its header alone.
    struct Bad {
        const char *name;
        std::string data;
        size_t maxTag;
        const char *error;
    } cases[] = {
        {"not flv", "GET / HTTP/1.1\r\n\r\n", 1000, "not an FLV stream"},
        {"version 2", bytes({'F', 'L', 'V', 2, 5, 0, 0, 0, 9}), 1000, "unsupported FLV version"},
        {"header size 3", bytes({'F', 'L', 'V', 1, 5, 0, 0, 0, 3}), 1000, "bad FLV header size"},
        {"encrypted", makeFlvHeader(true, true) + bytes({0x29, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 'x'}), 1000,
         "encrypted FLV tags are not supported"},
        {"tag too large", makeFlvHeader(true, true) + bytes({9, 0, 0x10, 0, 0, 0, 0, 0, 0, 0, 0}), 1000,
         "FLV tag over the size limit"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        FlvDemuxer d(c.maxTag);
        // No complete tag comes before the bad bytes in these cases, so there is no packet to
        // deliver and the callback can be null.
        auto r = d.inputAll(c.data.data(), c.data.size(), nullptr);
        ASSERT_TRUE(r.failed());
        EXPECT_STREQ(r.error, c.error);
        // Failure is permanent: once the stream position is lost, further bytes must fail as well
        // and not be taken for the start of a new stream.
        EXPECT_TRUE(d.inputAll("x", 1, nullptr).failed());
    }
}

TEST(RtmpCodecIds, MappingBothWays) {
    EXPECT_EQ(getVideoCodecIdByRtmp(7), CodecH264);
    EXPECT_EQ(getVideoCodecIdByRtmp(12), CodecH265);
    EXPECT_EQ(getVideoCodecIdByRtmp(4), CodecInvalid);
    EXPECT_EQ(getVideoCodecIdByFourCC(FOURCC_HVC1), CodecH265);
    EXPECT_EQ(getVideoCodecIdByFourCC(FOURCC_AVC1), CodecH264);
    EXPECT_EQ(getVideoCodecIdByFourCC(FOURCC_AV01), CodecInvalid);
    EXPECT_EQ(getAudioCodecIdByRtmp(10), CodecAAC);
    EXPECT_EQ(getAudioCodecIdByRtmp(7), CodecG711A);
    EXPECT_EQ(getAudioCodecIdByRtmp(8), CodecG711U);
    EXPECT_EQ(getAudioCodecIdByRtmp(2), CodecInvalid);
    // The lookup returns -1 when there is no id, so it is narrowed to a byte only for codecs known
    // to have one.
    for (CodecId c : {CodecH264, CodecH265}) EXPECT_EQ(getVideoCodecIdByRtmp(uint8_t(getRtmpVideoCodecId(c))), c);
    for (CodecId c : {CodecAAC, CodecG711A, CodecG711U}) {
        EXPECT_EQ(getAudioCodecIdByRtmp(uint8_t(getRtmpAudioCodecId(c))), c);
    }
    // -1 covers both a codec of the wrong kind, AAC asked for as video, and one without an id in
    // this mapping, Opus.
    EXPECT_EQ(getRtmpVideoCodecId(CodecAAC), -1);
    EXPECT_EQ(getRtmpAudioCodecId(CodecOpus), -1);

    // Metadata may name a codec by its tag id, by a FourCC packed into a number or by a FourCC
    // string. AMF numbers are doubles, which hold a 32-bit FourCC exactly. Negative numbers,
    // unknown strings and null must give CodecInvalid.
    EXPECT_EQ(getVideoCodecIdFromMeta(AMFValue(7)), CodecH264);
    EXPECT_EQ(getVideoCodecIdFromMeta(AMFValue(12)), CodecH265);
    EXPECT_EQ(getVideoCodecIdFromMeta(AMFValue(double(FOURCC_HVC1))), CodecH265);
    EXPECT_EQ(getVideoCodecIdFromMeta(AMFValue("hvc1")), CodecH265);
    EXPECT_EQ(getVideoCodecIdFromMeta(AMFValue("vp09")), CodecInvalid);
    EXPECT_EQ(getVideoCodecIdFromMeta(AMFValue(-5)), CodecInvalid);
    EXPECT_EQ(getAudioCodecIdFromMeta(AMFValue(10)), CodecAAC);
    EXPECT_EQ(getAudioCodecIdFromMeta(AMFValue("mp4a")), CodecAAC);
    EXPECT_EQ(getAudioCodecIdFromMeta(AMFValue(AMF_NULL)), CodecInvalid);

    RtmpMetaInfo info;
    info.video = CodecH265;
    info.width = 1920;
    info.audio = CodecG711U;
    info.sample_rate = 8000;
    info.channels = 1;
    AMFValue meta = makeMetaData(info);
    // H.265 is announced in the enhanced form by default; only clearing enhanced_hevc, as done
    // below, writes the number 12.
    EXPECT_EQ(getVideoCodecIdFromMeta(meta["videocodecid"]), CodecH265);
    EXPECT_EQ(getAudioCodecIdFromMeta(meta["audiocodecid"]), CodecG711U);
    EXPECT_EQ(meta["width"].asNumber(), 1920);
    EXPECT_FALSE(meta["stereo"].asBoolean());
    info.enhanced_hevc = false;
    EXPECT_EQ(makeMetaData(info)["videocodecid"].asNumber(), 12);
}

TEST(RtmpCodecHeaders, ParseTable) {
    // A legacy first byte is frame type in the high nibble and codec id in the low one, so 0x27 is
    // type 2, codec 7. With the top bit set, the next three bits are the frame type, the low
    // nibble is the packet type and a FourCC follows: 0xA1 is type 2, packet type 1. An unknown
    // codec still parses, with codec set to CodecInvalid, so the caller can tell it from a
    // truncated header.
    struct Case {
        const char *name;
        std::string body;
        CodecId codec;
        bool enhanced;
        uint8_t frameType, packetType;
        // A signed 24-bit value: FF FF D8 is 0xFFFFD8 - 0x1000000 = -40. Without sign extension it
        // would become a delay of more than four hours.
        int32_t cts;
        // Offset of the first byte after the header. Legacy H.264 and H.265 give 1 + 1 + 3 = 5.
        // Enhanced coded frames give 1 + 4 + 3 = 8, but only 5 for the packet type that carries no
        // composition time.
        size_t payload;
    } cases[] = {
        {"avc seq", bytes({0x17, 0, 0, 0, 0, 1}), CodecH264, false, 1, RTMP_PKT_SEQUENCE_START, 0, 5},
        {"avc nalu cts", bytes({0x27, 1, 0, 0, 0x50}), CodecH264, false, 2, RTMP_PKT_CODED_FRAMES, 80, 5},
        {"avc negative cts", bytes({0x27, 1, 0xFF, 0xFF, 0xD8}), CodecH264, false, 2, RTMP_PKT_CODED_FRAMES, -40, 5},
        {"avc eos", bytes({0x17, 2, 0, 0, 0}), CodecH264, false, 1, RTMP_PKT_SEQUENCE_END, 0, 5},
        {"hevc legacy", bytes({0x1C, 1, 0, 0, 0x28}), CodecH265, false, 1, RTMP_PKT_CODED_FRAMES, 40, 5},
        {"hvc1 start", bytes({0x90, 'h', 'v', 'c', '1', 1}), CodecH265, true, 1, RTMP_PKT_SEQUENCE_START, 0, 5},
        {"hvc1 coded", bytes({0xA1, 'h', 'v', 'c', '1', 0, 0, 0x28}), CodecH265, true, 2, RTMP_PKT_CODED_FRAMES, 40, 8},
        {"hvc1 coded x", bytes({0x93, 'h', 'v', 'c', '1'}), CodecH265, true, 1, RTMP_PKT_CODED_FRAMES_X, 0, 5},
        {"avc1 enhanced", bytes({0x91, 'a', 'v', 'c', '1', 0, 0, 0}), CodecH264, true, 1, RTMP_PKT_CODED_FRAMES, 0, 8},
        {"av01", bytes({0x91, 'a', 'v', '0', '1', 0}), CodecInvalid, true, 1, RTMP_PKT_CODED_FRAMES, 0, 5},
        {"vp6", bytes({0x14, 0}), CodecInvalid, false, 1, 0, 0, 1},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        RtmpVideoHeader h;
        ASSERT_TRUE(parseVideoHeader(c.body.data(), c.body.size(), h));
        EXPECT_EQ(h.codec, c.codec);
        EXPECT_EQ(h.enhanced, c.enhanced);
        EXPECT_EQ(h.frame_type, c.frameType);
        EXPECT_EQ(h.packet_type, c.packetType);
        EXPECT_EQ(h.cts, c.cts);
        EXPECT_EQ(h.payload, c.payload);
    }
    RtmpVideoHeader h;
    // In order: nothing at all, a legacy header without its full composition time, a cut FourCC,
    // an enhanced coded frame with one of three composition time bytes, and a legacy packet type
    // that does not exist.
    for (auto bad : {bytes({}), bytes({0x17, 1, 0}), bytes({0x91, 'h', 'v'}), bytes({0x91, 'h', 'v', 'c', '1', 0}),
                     bytes({0x17, 9, 0, 0, 0})}) {
        EXPECT_FALSE(parseVideoHeader(bad.data(), bad.size(), h)) << bad.size();
    }

    // The builders produce what the parser reads.
    for (bool enhanced : {false, true}) {
        for (int32_t cts : {0, 40, -40}) {
            std::string hdr = makeVideoFrameHeader(CodecH265, true, cts, enhanced);
            ASSERT_TRUE(parseVideoHeader(hdr.data(), hdr.size(), h));
            EXPECT_EQ(h.codec, CodecH265);
            EXPECT_EQ(h.enhanced, enhanced);
            EXPECT_EQ(h.cts, cts);
            // Compared with the header's own length because that varies: 5 bytes in the legacy
            // form, 8 in the enhanced form with a composition time of 40 or -40.
            EXPECT_EQ(h.payload, hdr.size());
            auto pkt = RtmpPacket::create(7, MSG_VIDEO, 0, 1, hdr + "x");
            EXPECT_TRUE(pkt->isVideoKeyFrame());
        }
    }

    RtmpAudioHeader a;
    std::string aac = makeAudioFrameHeader(CodecAAC);
    ASSERT_TRUE(parseAudioHeader(aac.data(), aac.size(), a));
    // 0xAF is sound format 10 in the high nibble with the low bits all set, which FLV fixes for
    // AAC. The second byte is 1 for raw data and 0 for a configuration.
    EXPECT_EQ(aac, bytes({0xAF, 0x01}));
    EXPECT_EQ(a.codec, CodecAAC);
    EXPECT_FALSE(a.config);
    std::string g711 = makeAudioFrameHeader(CodecG711U, 2);
    ASSERT_TRUE(parseAudioHeader(g711.data(), g711.size(), a));
    EXPECT_EQ(a.codec, CodecG711U);
    // The two rate bits of an audio tag have no value for 8 kHz, so the rate must follow from the
    // codec.
    EXPECT_EQ(a.sampleRate(), 8000);
    EXPECT_EQ(a.channels(), 2);
    // AAC needs its packet type byte, so the first byte alone is too short even though it names a
    // valid codec.
    EXPECT_FALSE(parseAudioHeader("\xAF", 1, a));
}

TEST(RtmpFrameDecoder, RejectsMalformedBodies) {
    struct Bad {
        const char *name;
        uint8_t type;
        std::string body;
        const char *error;
    } cases[] = {
        {"truncated avc", MSG_VIDEO, bytes({0x17, 0x01}), "truncated video tag header"},
        {"bad avc record", MSG_VIDEO, bytes({0x17, 0x00, 0, 0, 0, 0x01, 0x64}), "bad AVCDecoderConfigurationRecord"},
        {"bad hevc record", MSG_VIDEO, bytes({0x90, 'h', 'v', 'c', '1', 0x01}), "bad HEVCDecoderConfigurationRecord"},
        {"nal length past the end", MSG_VIDEO, bytes({0x27, 0x01, 0, 0, 0, 0, 0, 0, 9, 0x41}),
         "bad NAL unit lengths in video message"},
        {"vp6", MSG_VIDEO, bytes({0x14, 0x00}), "unsupported video codec"},
        {"multitrack", MSG_VIDEO, bytes({0x96, 0x00}), "unsupported video codec"},
        {"mp3", MSG_AUDIO, bytes({0x2F, 0x00}), "unsupported audio codec"},
        {"bad aac config", MSG_AUDIO, bytes({0xAF, 0x00, 0x00}), "bad AudioSpecificConfig"},
        {"empty audio", MSG_AUDIO, "", "truncated audio tag header"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        RtmpFrameDecoder dec;
        int frames = 0;
        // A rejected body must not have delivered part of its frames first, which the counter
        // checks. The packet is created on chunk 6 even for video, as the message type decides how
        // it is read.
        EXPECT_FALSE(dec.input(*RtmpPacket::create(6, c.type, 0, 1, c.body), [&](const Frame::Ptr &) { ++frames; }));
        EXPECT_STREQ(dec.error(), c.error);
        EXPECT_EQ(frames, 0);
    }
    // Command frames and sequence end carry nothing and are fine.
    RtmpFrameDecoder dec;
    // 0x57 is frame type 5, a command, with codec 7. Both bodies contain zero bytes, so their
    // lengths are passed explicitly, and as no frame comes out the callback can be null.
    EXPECT_TRUE(dec.inputVideo("\x57\x00", 2, 0, nullptr));
    EXPECT_TRUE(dec.inputVideo("\x17\x02\x00\x00\x00", 5, 0, nullptr));
}

// A real FLV from ffmpeg (H.264 with B-frames, AAC): tags to frames, frames back to tags, and the
// rebuilt file read by ffprobe.
TEST(RtmpFrameCodec, FfmpegFlvToFramesAndBack) {
    std::string src = tempPath("h264_aac.flv");
    // The later counts follow from these options: 1 s at 25 pictures per second is 25 pictures, a
    // key picture every 10 gives 0, 10 and 20, and two B-frames make pts differ from dts. One
    // second at 44100 Hz in AAC frames of 1024 samples is about 43 frames.
    std::string err =
        ffmpeg("-f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine=frequency=440:sample_rate=44100 "
               "-t 1 -c:v libx264 -g 10 -bf 2 -preset veryfast -c:a aac -ac 1 -f flv",
               src);
    ASSERT_TRUE(err.empty()) << err;
    std::string file = readFile(src);
    FlvDemuxer fd;
    auto tags = readFlv(file, file.size(), &fd);
    ASSERT_FALSE(tags.empty());
    EXPECT_TRUE(fd.hasAudio() && fd.hasVideo());
    // Byte-by-byte reading gives the same tags.
    auto slow = readFlv(file, 1);
    ASSERT_EQ(slow.size(), tags.size());
    for (size_t i = 0; i < tags.size(); ++i) ASSERT_EQ(slow[i]->_body, tags[i]->_body);

    // onMetaData first.
    std::vector<AMFValue> values;
    ASSERT_TRUE(parseDataMessage(*tags[0], values));
    AMFValue meta;
    ASSERT_TRUE(getMetaData(values, meta));
    EXPECT_EQ(meta["width"].asNumber(), 320);
    EXPECT_EQ(getVideoCodecIdFromMeta(meta["videocodecid"]), CodecH264);
    EXPECT_EQ(getAudioCodecIdFromMeta(meta["audiocodecid"]), CodecAAC);

    RtmpFrameDecoder dec;
    std::vector<Frame::Ptr> frames;
    std::vector<RtmpPacket::Ptr> origVideo;
    int keyTags = 0, configTags = 0;
    // The tags go through one decoder in file order, because coded pictures and raw AAC frames
    // rely on the configuration messages before them.
    for (auto &t : tags) {
        ASSERT_TRUE(dec.input(*t, [&](const Frame::Ptr &f) { frames.push_back(f); })) << dec.error();
        if (t->isVideo()) {
            keyTags += t->isVideoKeyFrame();
            configTags += t->isConfigFrame();
            // ffmpeg ends with an end-of-sequence message, which carries no picture.
            if (!t->isConfigFrame() && uint8_t(t->_body[1]) != RTMP_AVC_END_OF_SEQUENCE) origVideo.push_back(t);
        }
    }
    EXPECT_EQ(dec.getVideoCodec(), CodecH264);
    EXPECT_EQ(dec.getAudioCodec(), CodecAAC);
    EXPECT_EQ(dec.getAudioSampleRate(), 44100);
    EXPECT_EQ(dec.getAudioChannels(), 1);
    // Only coded pictures count. The sequence header also has frame type 1 in its first byte, but
    // must not be taken for a key picture.
    EXPECT_EQ(keyTags, 3);
    EXPECT_EQ(configTags, 1);
    EXPECT_FALSE(dec.getVideoExtraData().empty());

    // Parameter sets first, as config frames in Annex-B form with the size they describe.
    ASSERT_GE(frames.size(), 2u);
    EXPECT_TRUE(frames[0]->configFrame());
    EXPECT_EQ(frames[0]->prefixSize(), 4u);
    EXPECT_EQ(std::string(frames[0]->data(), 4), std::string("\0\0\0\1", 4));
    int width = 0, height = 0;
    float fps = 0;
    // The first frame must be the SPS, since the picture size is read from it.
    ASSERT_TRUE(getAVCInfo(stripped(frames[0]), width, height, fps));
    EXPECT_EQ(width, 320);
    EXPECT_EQ(height, 240);

    // One picture can arrive as several NAL units that share a dts, so pictures are counted by
    // distinct dts and not by frames.
    std::set<uint64_t> videoDts;
    int reordered = 0, keyFrames = 0;
    size_t audioFrames = 0;
    for (auto &f : frames) {
        if (f->getTrackType() == TrackVideo && !f->configFrame()) {
            videoDts.insert(f->dts());
            reordered += f->pts() != f->dts();
            keyFrames += f->keyFrame();
        }
        // AAC comes out raw, without an ADTS header, hence the prefix size of 0.
        if (f->getCodecId() == CodecAAC) {
            ++audioFrames;
            EXPECT_EQ(f->prefixSize(), 0u);
        }
    }
    EXPECT_EQ(videoDts.size(), 25u);
    EXPECT_GT(reordered, 0);
    EXPECT_EQ(keyFrames, 3);
    EXPECT_GT(audioFrames, 40u);

    // Back into RTMP bodies: coded video bodies come out byte for byte as ffmpeg wrote them.
    std::vector<RtmpPacket::Ptr> rebuilt;
    RtmpFrameEncoder enc([&](const RtmpPacket::Ptr &p) { rebuilt.push_back(p); });
    // These raw AAC frames carry no configuration, and the encoder holds audio back until it has
    // one, so it is taken over from the decoder before the first frame.
    enc.setAacConfig(dec.getAacConfig());
    for (auto &f : frames) ASSERT_TRUE(enc.inputFrame(f));
    // NAL units of one dts are gathered into one message, so the last picture has no following dts
    // to complete it and needs the flush.
    enc.flush();
    ASSERT_TRUE(enc.getVideoConfig() && enc.getAudioConfig());
    std::vector<RtmpPacket::Ptr> newVideo;
    for (auto &p : rebuilt) {
        if (p->isVideo() && !p->isConfigFrame()) newVideo.push_back(p);
    }
    // The encoder adds no end-of-sequence message, which is why that one was left out of
    // origVideo. The sizes must match before the loop indexes both lists.
    ASSERT_EQ(newVideo.size(), origVideo.size());
    for (size_t i = 0; i < newVideo.size(); ++i) {
        EXPECT_EQ(newVideo[i]->_time_stamp, origVideo[i]->_time_stamp);
        // Equal bodies mean the composition times, NAL lengths and order of units all survived the
        // trip, not just the picture data.
        EXPECT_EQ(newVideo[i]->_body, origVideo[i]->_body) << "video message " << i;
    }
    EXPECT_EQ(rebuilt[0]->isConfigFrame(), true);

    RtmpMetaInfo info;
    info.video = CodecH264;
    info.width = 320;
    info.height = 240;
    info.audio = CodecAAC;
    info.sample_rate = 44100;
    info.channels = 1;
    std::string out = tempPath("h264_aac_rebuilt.flv");
    writeFile(out, writeFlv(rebuilt, makeMetaData(info), true, true));
    std::string probe = probeStreams(out);
    EXPECT_NE(probe.find("h264,320,240"), std::string::npos) << probe;
    EXPECT_NE(probe.find("aac,44100,1"), std::string::npos) << probe;
    std::string count = runOutput("ffprobe -v error -select_streams v -count_packets -show_entries "
                                  "stream=nb_read_packets -of csv=p=0 '" +
                                  out + "'");
    // This command leaves stderr out, so the text is exactly the number and its newline.
    EXPECT_EQ(count, "25\n");
    // Reached only when no assertion has returned early, so a failing run leaves both files in
    // place to look at.
    std::remove(src.c_str());
    std::remove(out.c_str());
}

TEST(RtmpFrameCodec, G711InFlv) {
    for (const char *codec : {"pcm_alaw", "pcm_mulaw"}) {
        SCOPED_TRACE(codec);
        std::string src = tempPath(std::string(codec) + ".flv");
        std::string err = ffmpeg(
            std::string("-f lavfi -i sine=sample_rate=8000 -t 0.5 -c:a ") + codec + " -ar 8000 -ac 1 -f flv", src);
        ASSERT_TRUE(err.empty()) << err;
        auto tags = readFlv(readFile(src), 4096);
        RtmpFrameDecoder dec;
        std::vector<Frame::Ptr> frames;
        size_t bytesOut = 0;
        for (auto &t : tags) {
            ASSERT_TRUE(dec.input(*t, [&](const Frame::Ptr &f) {
                frames.push_back(f);
                bytesOut += f->size();
            })) << dec.error();
        }
        CodecId expect = std::string(codec) == "pcm_alaw" ? CodecG711A : CodecG711U;
        // The stream has no configuration message to learn from, so codec, rate and channel count
        // come from the audio tag headers alone.
        EXPECT_EQ(dec.getAudioCodec(), expect);
        EXPECT_EQ(dec.getAudioSampleRate(), 8000);
        EXPECT_EQ(dec.getAudioChannels(), 1);
        EXPECT_EQ(bytesOut, 4000u); // half a second of 8-bit samples at 8 kHz

        std::vector<RtmpPacket::Ptr> rebuilt;
        RtmpFrameEncoder enc([&](const RtmpPacket::Ptr &p) { rebuilt.push_back(p); });
        for (auto &f : frames) ASSERT_TRUE(enc.inputFrame(f));
        RtmpMetaInfo info;
        info.audio = expect;
        info.sample_rate = 8000;
        info.channels = 1;
        std::string out = tempPath(std::string(codec) + "_rebuilt.flv");
        writeFile(out, writeFlv(rebuilt, makeMetaData(info), true, false));
        std::string probe = probeStreams(out);
        // Comparing the whole output, not searching in it, also proves that the audio is the only
        // stream in the file.
        EXPECT_EQ(probe, std::string(codec) + ",8000,1\n");
        std::remove(src.c_str());
        std::remove(out.c_str());
    }
}

// H.265 in both RTMP forms: ffmpeg's raw HEVC split into frames, into RTMP bodies, and back.
TEST(RtmpFrameCodec, HevcBothFormsRoundTrip) {
    std::string src = tempPath("clip.hevc");
    // 0.4 s at 25 pictures per second gives 10 pictures, and keyint=5 makes two of them key
    // pictures. aud=1 puts a delimiter before each picture, which the split below uses as a
    // boundary. Without B-frames dts can serve as pts.
    std::string err = ffmpeg("-f lavfi -i testsrc=size=320x240:rate=25 -t 0.4 -c:v libx265 -x265-params "
                             "log-level=none:aud=1:keyint=5:bframes=0 -f hevc",
                             src);
    ASSERT_TRUE(err.empty()) << err;
    std::string es = readFile(src);
    std::vector<Frame::Ptr> frames;
    std::vector<std::string> slices; // what must come back out, in order
    uint64_t dts = 0;
    int aus = 0;
    splitAnnexB(es.data(), es.size(), [&](const char *p, size_t n, size_t prefix) {
        int type = H265Frame::getNalType(uint8_t(p[prefix]));
        // The first delimiter sees aus at 0 and leaves dts alone; each later one adds 40 ms,
        // giving 0, 40 ... 360. Other unit types stop at the first condition and do not touch the
        // counter.
        if (type == H265Frame::NAL_AUD && aus++) dts += 40;
        // The start code found, whatever its length, is replaced by four bytes, so the prefix size
        // passed at the end holds for each frame.
        frames.push_back(
            FrameImp::create(CodecH265, std::string("\0\0\0\1", 4) + std::string(p + prefix, n - prefix), dts, dts, 4));
        // Parameter sets come back as config frames and are checked apart, while delimiters must
        // not come back as picture data. Other units, such as SEI, stay in the list.
        if (type != H265Frame::NAL_AUD && type != H265Frame::NAL_VPS && type != H265Frame::NAL_SPS &&
            type != H265Frame::NAL_PPS) {
            slices.emplace_back(p + prefix, n - prefix);
        }
    });
    ASSERT_EQ(aus, 10);

    for (bool enhanced : {true, false}) {
        SCOPED_TRACE(enhanced ? "hvc1" : "codec id 12");
        std::vector<RtmpPacket::Ptr> pkts;
        RtmpFrameEncoder enc([&](const RtmpPacket::Ptr &p) { pkts.push_back(p); }, 1, enhanced);
        for (auto &f : frames) ASSERT_TRUE(enc.inputFrame(f));
        enc.flush();
        ASSERT_EQ(pkts.size(), 11u); // sequence header + 10 pictures
        EXPECT_TRUE(pkts[0]->isConfigFrame());
        // 0x90 is the enhanced bit, frame type 1 and packet type 0. 0x1C is frame type 1 with
        // codec id 12.
        EXPECT_EQ(uint8_t(pkts[0]->_body[0]), enhanced ? 0x90 : 0x1C);
        int keys = 0;
        for (auto &p : pkts) keys += p->isVideoKeyFrame();
        // The sequence header has frame type 1 too, so a result of 3 would mean it was counted as
        // a picture.
        EXPECT_EQ(keys, 2);

        RtmpFrameDecoder dec;
        std::vector<std::string> back;
        std::string vps, sps;
        for (auto &p : pkts) {
            ASSERT_TRUE(dec.input(*p, [&](const Frame::Ptr &f) {
                // Byte 4 is the first one after the four-byte start code the decoder puts before
                // each NAL unit, and it holds the unit type.
                int type = H265Frame::getNalType(uint8_t(f->data()[4]));
                if (type == H265Frame::NAL_SPS) sps = stripped(f);
                if (type == H265Frame::NAL_VPS) vps = stripped(f);
                if (!f->configFrame()) back.push_back(stripped(f));
            })) << dec.error();
        }
        EXPECT_EQ(dec.getVideoCodec(), CodecH265);
        EXPECT_FALSE(vps.empty());
        int width = 0, height = 0;
        float fps = 0;
        ASSERT_TRUE(getHEVCInfo(sps, width, height, fps));
        EXPECT_EQ(width, 320);
        EXPECT_EQ(height, 240);
        EXPECT_EQ(back, slices);
    }
    std::remove(src.c_str());
}

TEST(RtmpFrameEncoder, ConfigurationHandling) {
    // H.264 parameter sets from a real stream: taken from a small ffmpeg clip's sequence header.
    std::string src = tempPath("tiny.flv");
    std::string err = ffmpeg("-f lavfi -i testsrc=size=64x64:rate=10 -t 0.3 -c:v libx264 -bf 0 -f flv", src);
    ASSERT_TRUE(err.empty()) << err;
    RtmpFrameDecoder dec;
    std::vector<Frame::Ptr> config, pictures;
    for (auto &t : readFlv(readFile(src), 1 << 20)) {
        dec.input(*t, [&](const Frame::Ptr &f) { (f->configFrame() ? config : pictures).push_back(f); });
    }
    // One SPS and one PPS, in that order; the code below takes index 0 as the SPS.
    ASSERT_EQ(config.size(), 2u);
    ASSERT_GE(pictures.size(), 3u);

    std::vector<RtmpPacket::Ptr> pkts;
    RtmpFrameEncoder enc([&](const RtmpPacket::Ptr &p) { pkts.push_back(p); });
    // Pictures before any parameter set cannot be decoded: dropped.
    enc.inputFrame(pictures[0]);
    enc.inputFrame(pictures[1]);
    enc.flush();
    EXPECT_TRUE(pkts.empty());
    // Parameter sets, then pictures: one sequence header, then one message per dts.
    for (auto &f : config) enc.inputFrame(f);
    for (auto &f : pictures) enc.inputFrame(f);
    enc.flush();
    std::set<uint64_t> pictureDts;
    for (auto &f : pictures) pictureDts.insert(f->dts());
    // The two pictures sent too early are sent again here and must appear only once, so nothing of
    // them may have been kept.
    ASSERT_EQ(pkts.size(), 1 + pictureDts.size());
    EXPECT_TRUE(pkts[0]->isConfigFrame());
    // The same parameter sets again change nothing; a different SPS sends a new sequence header.
    pkts.clear();
    for (auto &f : config) enc.inputFrame(f);
    enc.inputFrame(pictures[1]);
    enc.flush();
    ASSERT_EQ(pkts.size(), 1u);
    EXPECT_FALSE(pkts[0]->isConfigFrame());
    pkts.clear();
    std::string sps = stripped(config[0]);
    // Flipping one bit at the end makes the set different while its leading profile bytes stay the
    // same. Nothing here decodes the result, so it need not describe a real stream.
    sps.back() ^= 0x01;
    // Only the SPS is replaced. The PPS must have been kept from before, even through the flush,
    // for the new sequence header to be complete.
    enc.inputFrame(FrameImp::create(CodecH264, std::string("\0\0\0\1", 4) + sps, 900, 900, 4));
    enc.inputFrame(pictures[1]);
    enc.flush();
    ASSERT_EQ(pkts.size(), 2u);
    EXPECT_TRUE(pkts[0]->isConfigFrame());
    std::remove(src.c_str());

    // AAC: without a configuration frames are held back; an ADTS header supplies one.
    std::vector<RtmpPacket::Ptr> audio;
    RtmpFrameEncoder aenc([&](const RtmpPacket::Ptr &p) { audio.push_back(p); });
    // Returns true although nothing is sent: lacking a configuration is a normal state, unlike an
    // unsupported codec, which returns false at the end of the test.
    EXPECT_TRUE(aenc.inputFrame(FrameImp::create(CodecAAC, std::string(20, 'a'), 0)));
    EXPECT_TRUE(audio.empty());
    std::string config2 = makeAacConfig(48000, 2);
    std::string adts = makeAdtsHeader(config2, 20);
    // Seven bytes is an ADTS header without a checksum, the amount the encoder has to cut off
    // below.
    ASSERT_EQ(adts.size(), 7u);
    // The frame is created without a prefix size, so the encoder has to recognise the ADTS header
    // from the data itself.
    aenc.inputFrame(FrameImp::create(CodecAAC, adts + std::string(20, 'b'), 23));
    // Sequence header and the second frame only: the one that came before the configuration is
    // dropped, not sent late.
    ASSERT_EQ(audio.size(), 2u);
    EXPECT_EQ(audio[0]->_body, makeAacSequenceHeader(config2));
    // The ADTS header must be gone, because the RTMP body carries raw AAC after its two header
    // bytes.
    EXPECT_EQ(audio[1]->_body, bytes({0xAF, 0x01}) + std::string(20, 'b'));
    EXPECT_EQ(audio[1]->_time_stamp, 23u);
    EXPECT_FALSE(aenc.inputFrame(FrameImp::create(CodecOpus, "x", 0)));
}

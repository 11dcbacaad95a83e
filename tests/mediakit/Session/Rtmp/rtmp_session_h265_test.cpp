// H.265 over RTMP in both forms (legacy codec id 12 and Enhanced RTMP "hvc1"). The ffmpeg of this
// system cannot publish or read H.265 over RTMP/FLV, so the wire layer's client publishes the
// x265-made clip and plays it back; the frames it gets are checked byte for byte and handed to
// ffprobe as an elementary stream.
#include "tests/mediakit/Session/Rtmp/rtmp_fixture.h"

#include "mediakit/Codec/NalUtil.h"
#include "mediakit/Codec/Track.h"
#include "mediakit/Wire/Rtmp/RtmpCodec.h"

using namespace mediakit;
using namespace rtmptest;

namespace {

// The clip's NAL units as frames: the parameter sets and the slice of one picture share its dts.
std::vector<Frame::Ptr> h265Frames() {
    auto data = loadFile(h265AnnexbClip());
    std::vector<Frame::Ptr> frames;
    uint64_t dts = 0;
    splitAnnexB(data.data(), data.size(), [&](const char *ptr, size_t size, size_t prefix) {
        if (size <= prefix) {
            return;
        }
        const uint8_t type = (uint8_t(ptr[prefix]) >> 1) & 0x3F;
        frames.push_back(FrameImp::create(
            CodecH265, std::string("\x00\x00\x00\x01", 4) + std::string(ptr + prefix, size - prefix), dts, dts, 4));
        if (type < 32) {
            dts += 40; // one slice per picture, 25 fps
        }
    });
    return frames;
}

std::vector<RtmpPacket::Ptr> h265Packets(bool enhanced) {
    std::vector<RtmpPacket::Ptr> out;
    RtmpFrameEncoder encoder([&](const RtmpPacket::Ptr &pkt) { out.push_back(pkt); }, 1, enhanced);
    for (auto &frame : h265Frames()) {
        encoder.inputFrame(frame);
    }
    encoder.flush();
    return out;
}

bool isEnhancedHevc(const RtmpPacket &pkt) {
    RtmpVideoHeader hdr;
    return parseVideoHeader(pkt.data(), pkt.size(), hdr) && hdr.enhanced && hdr.fourcc == FOURCC_HVC1;
}

bool isLegacyHevc(const RtmpPacket &pkt) {
    return pkt.size() > 1 && (uint8_t(pkt._body[0]) & 0x80) == 0 &&
           (uint8_t(pkt._body[0]) & 0x0F) == RTMP_VIDEO_CODEC_H265;
}

} // namespace

class RtmpH265Test : public ::testing::TestWithParam<bool> {
protected:
    Servers servers;
};

TEST_P(RtmpH265Test, PublishedFormIsPlayedBackExactly) {
    const bool enhanced = GetParam();
    const std::string stream = enhanced ? "hevc_enhanced" : "hevc_legacy";
    auto packets = h265Packets(enhanced);
    ASSERT_GT(packets.size(), 50u);
    ASSERT_TRUE(packets[0]->isConfigFrame());
    ASSERT_TRUE(enhanced ? isEnhancedHevc(*packets[0]) : isLegacyHevc(*packets[0]));

    // The player asks first and waits for the stream.
    TestClient player;
    ASSERT_TRUE(player.connect(servers.port));
    std::string play_status;
    std::thread play_thread([&] { play_status = player.play(stream); });

    TestClient publisher;
    ASSERT_TRUE(publisher.connect(servers.port));
    ASSERT_EQ(publisher.publish(stream), "NetStream.Publish.Start");
    for (auto &pkt : packets) {
        ASSERT_TRUE(publisher.sendMedia(*pkt, pkt->_time_stamp));
    }
    play_thread.join();
    ASSERT_EQ(play_status, "NetStream.Play.Reset");

    auto got = player.mediaUntilQuiet(500, 10000);
    ASSERT_FALSE(got.empty());
    // The sequence header in the publisher's form, then every coded picture from the first key
    // frame on, byte for byte.
    EXPECT_TRUE(got[0]->isConfigFrame());
    EXPECT_EQ(got[0]->_body, packets[0]->_body);
    size_t first = 1;
    while (first < packets.size() && packets[first]->_body != got[1]->_body) {
        ++first;
    }
    ASSERT_LT(first, packets.size()) << "the player's first picture is not one the publisher sent";
    EXPECT_TRUE(packets[first]->isVideoKeyFrame());
    ASSERT_EQ(got.size() - 1, packets.size() - first);
    for (size_t i = 1; i < got.size(); ++i) {
        ASSERT_EQ(got[i]->_body, packets[first + i - 1]->_body) << "picture " << i;
        ASSERT_EQ(got[i]->_time_stamp, packets[first + i - 1]->_time_stamp) << "picture " << i;
    }

    // The stream's track learnt the picture size from the H.265 parameter sets.
    auto src = findRtmp(stream);
    ASSERT_TRUE(src);
    auto tracks = src->getTracks(true);
    ASSERT_EQ(tracks.size(), 1u);
    auto video = std::dynamic_pointer_cast<VideoTrack>(tracks[0]);
    ASSERT_TRUE(video);
    EXPECT_EQ(video->getCodecId(), CodecH265);
    EXPECT_EQ(video->getVideoWidth(), 320);
    EXPECT_EQ(video->getVideoHeight(), 240);

    // What the player got decodes: ffprobe reads it as 320x240 HEVC.
    std::string annexb;
    RtmpFrameDecoder decoder;
    for (auto &pkt : got) {
        ASSERT_TRUE(decoder.input(*pkt, [&](const Frame::Ptr &frame) { annexb.append(frame->data(), frame->size()); }))
            << decoder.error();
    }
    auto path = tempPath(stream + "_played.hevc");
    {
        std::ofstream out(path, std::ios::binary);
        out << annexb;
    }
    auto probed = probe(path);
    EXPECT_NE(probed.find("codec_name=hevc\n"), std::string::npos) << probed;
    EXPECT_NE(probed.find("width=320\n"), std::string::npos) << probed;
    EXPECT_NE(probed.find("height=240\n"), std::string::npos) << probed;
    ::unlink(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(BothForms, RtmpH265Test, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) { return info.param ? "Enhanced" : "Legacy"; });

// H.265 over RTSP: the wire layer's RTMP client publishes the x265-made clip (this system's ffmpeg
// cannot publish H.265 over RTMP), and ffprobe reads it back over RTSP (RFC 7798 packets).
#include "tests/mediakit/Session/Rtsp/rtsp_fixture.h"

#include "mediakit/Codec/NalUtil.h"
#include "mediakit/Wire/Rtmp/RtmpCodec.h"

using namespace mediakit;
using namespace rtsptest;

namespace {

// The clip as RTMP messages: parameter sets and the slice of one picture share its time.
std::vector<RtmpPacket::Ptr> h265Packets() {
    auto data = loadFile(h265AnnexbClip());
    std::vector<RtmpPacket::Ptr> out;
    RtmpFrameEncoder encoder([&](const RtmpPacket::Ptr &pkt) { out.push_back(pkt); }, 1, false);
    uint64_t dts = 0;
    splitAnnexB(data.data(), data.size(), [&](const char *ptr, size_t size, size_t prefix) {
        if (size <= prefix) return;
        const uint8_t type = (uint8_t(ptr[prefix]) >> 1) & 0x3F;
        encoder.inputFrame(FrameImp::create(
            CodecH265, std::string("\x00\x00\x00\x01", 4) + std::string(ptr + prefix, size - prefix), dts, dts, 4));
        if (type < 32) dts += 40;
    });
    encoder.flush();
    return out;
}

} // namespace

TEST(RtspH265, FfprobeReadsH265OverRtsp) {
    RtspServers servers;
    auto packets = h265Packets();
    ASSERT_GT(packets.size(), 50u);
    TestClient publisher;
    ASSERT_TRUE(publisher.connect(servers.rtmp.port));
    ASSERT_EQ(publisher.publish("hevc"), "NetStream.Publish.Start");
    std::atomic<bool> stop{false};
    // In real time, looping, until the probe is done.
    std::thread pusher([&] {
        const uint32_t span = packets.back()->_time_stamp + 40;
        auto start = std::chrono::steady_clock::now();
        for (uint32_t loop = 0; !stop; ++loop) {
            for (auto &pkt : packets) {
                if (stop) break;
                if (loop && pkt->isConfigFrame()) continue;
                const uint32_t stamp = loop * span + pkt->_time_stamp;
                std::this_thread::sleep_until(start + std::chrono::milliseconds(stamp));
                if (!publisher.sendMedia(*pkt, stamp)) return;
            }
        }
    });
    EXPECT_TRUE(waitFor([&] { return findRtsp("hevc") != nullptr; })) << "the rtsp form never registered";
    if (auto src = findRtsp("hevc")) {
        EXPECT_NE(src->getSdp().find("a=rtpmap:96 H265/90000"), std::string::npos) << src->getSdp();
        EXPECT_NE(src->getSdp().find("sprop-vps="), std::string::npos) << src->getSdp();
    }
    for (auto transport : {"tcp", "udp"}) {
        SCOPED_TRACE(transport);
        auto probed = probeRtsp(servers.url("hevc"), transport);
        EXPECT_TRUE(has(probed, "codec_name=hevc")) << probed;
        EXPECT_TRUE(has(probed, "width=320")) << probed;
        EXPECT_TRUE(has(probed, "height=240")) << probed;
    }
    stop = true;
    pusher.join();
}

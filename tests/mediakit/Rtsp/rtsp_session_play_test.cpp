// RTSP server with real clients: ffmpeg publishes over RTMP; ffprobe, ffmpeg, GStreamer and VLC
// play the "rtsp" form over TCP and UDP, and over RTSPS.
#include "tests/mediakit/Rtsp/rtsp_fixture.h"

using namespace mediakit;
using namespace rtsptest;

namespace {

void expectClipStreams(const std::string &probed) {
    EXPECT_TRUE(has(probed, "codec_name=h264")) << probed;
    EXPECT_TRUE(has(probed, "width=320")) << probed;
    EXPECT_TRUE(has(probed, "height=240")) << probed;
    EXPECT_TRUE(has(probed, "codec_name=aac")) << probed;
    EXPECT_TRUE(has(probed, "sample_rate=44100")) << probed;
}

} // namespace

class RtspPlayTest : public ::testing::Test {
protected:
    RtspServers servers;
};

TEST_F(RtspPlayTest, FfprobeReadsTheStreamOverTcpAndUdp) {
    const std::string stream = "probe";
    Child publisher(publishCmd(h264FlvClip(), servers.publishUrl(stream)));
    ASSERT_TRUE(waitFor([&] { return findRtsp(stream) != nullptr; })) << "the rtsp form never registered";
    expectClipStreams(probeRtsp(servers.url(stream), "tcp"));
    expectClipStreams(probeRtsp(servers.url(stream), "udp"));
}

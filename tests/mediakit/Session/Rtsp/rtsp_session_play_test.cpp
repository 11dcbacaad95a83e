// RTSP server with real clients: ffmpeg publishes over RTMP; ffprobe, ffmpeg and GStreamer play the
// "rtsp" form over TCP and UDP, and over RTSPS.
#include "tests/mediakit/Session/Rtsp/rtsp_fixture.h"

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

// The stream is also reachable over RTSPS.
TEST_F(RtspPlayTest, FfprobeReadsTheStreamOverRtsps) {
    const std::string stream = "probe_tls";
    Child publisher(publishCmd(h264FlvClip(), servers.publishUrl(stream)));
    ASSERT_TRUE(waitFor([&] { return findRtsp(stream) != nullptr; })) << "the rtsp form never registered";
    expectClipStreams(probeRtsp(servers.sslUrl(stream), "tcp"));
}

// ffmpeg records ten seconds of the stream over RTSP/TCP: the file lasts 10 s and decodes cleanly.
TEST_F(RtspPlayTest, FfmpegRecordsTenSecondsWithoutErrors) {
    const std::string stream = "record";
    Child publisher(publishCmd(h264LongFlvClip(), servers.publishUrl(stream)));
    ASSERT_TRUE(waitFor([&] { return findRtsp(stream) != nullptr; })) << "the rtsp form never registered";
    const std::string out = tempPath("rtsp_record.mp4");
    ::unlink(out.c_str());
    std::string log;
    EXPECT_EQ(runCapture("ffmpeg -hide_banner -v error -rtsp_transport tcp -i '" + servers.url(stream) +
                             "' -t 10 -c copy -y '" + out + "' 2>&1",
                         &log, 60),
              0)
        << log;
    std::string duration;
    runCapture("ffprobe -v error -show_entries format=duration -of default=noprint_wrappers=1:nokey=1 '" + out +
                   "' 2>&1",
               &duration, 30);
    const double seconds = std::atof(duration.c_str());
    EXPECT_NEAR(seconds, 10.0, 0.5) << duration;
    std::string errors;
    runCapture("ffmpeg -hide_banner -v error -i '" + out + "' -f null - 2>&1", &errors, 60);
    EXPECT_EQ(errors, "") << "decoding errors in the recording";
    std::string streams;
    runCapture("ffprobe -v error -show_entries stream=codec_name -of default=noprint_wrappers=1 '" + out + "' 2>&1",
               &streams, 30);
    EXPECT_TRUE(has(streams, "codec_name=h264")) << streams;
    EXPECT_TRUE(has(streams, "codec_name=aac")) << streams;
}

// GStreamer's rtspsrc finds both tracks over TCP and over UDP.
TEST_F(RtspPlayTest, GstreamerDiscoversTheStream) {
    const std::string stream = "gst";
    Child publisher(publishCmd(h264LongFlvClip(), servers.publishUrl(stream)));
    ASSERT_TRUE(waitFor([&] { return findRtsp(stream) != nullptr; })) << "the rtsp form never registered";
    for (auto protocols : {"tcp", "udp"}) {
        SCOPED_TRACE(protocols);
        // rtspsrc decodes 50 buffers of each track into fakesinks; the pipeline then ends at EOS.
        std::string out;
        const int rc = runCapture("timeout 40 gst-launch-1.0 rtspsrc location='" + servers.url(stream) +
                                      "' protocols=" + protocols +
                                      " name=src src. ! rtph264depay ! h264parse ! avdec_h264 ! "
                                      "fakesink num-buffers=50 src. ! rtpmp4gdepay ! aacparse ! avdec_aac ! "
                                      "fakesink num-buffers=50 2>&1",
                                  &out, 60);
        const size_t eos = out.find("Got EOS from element \"pipeline0\"");
        ASSERT_NE(eos, std::string::npos) << out;
        // On the way down rtspsrc queues PAUSE and TEARDOWN, and its TEARDOWN can cut its own PAUSE
        // short ("Could not send message. (Received end-of-file)" while the server answers the
        // TEARDOWN); gst-launch then exits 1. Only an error before the shutdown counts.
        const size_t shutdown = out.find("Setting pipeline to NULL", eos);
        const size_t error = out.find("ERROR");
        EXPECT_TRUE(rc == 0 || (shutdown != std::string::npos && error != std::string::npos && error > shutdown))
            << "rc " << rc << "\n"
            << out;
    }
}

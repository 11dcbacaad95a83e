// GStreamer as an RTMP peer: gst-discoverer-1.0 and playbin play a stream of the server through
// rtmp2src, and rtmp2sink publishes to it (the clip copied through flvdemux/flvmux, and a stream
// encoded with x264enc and avenc_aac), read back with ffprobe.
#include "tests/mediakit/Session/Rtmp/rtmp_fixture.h"

using namespace mediakit;
using namespace rtmptest;

namespace {

size_t countOf(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

class RtmpGstreamerTest : public ::testing::Test {
protected:
    Servers servers;
};

} // namespace

TEST_F(RtmpGstreamerTest, DiscovererAndPlaybinPlayTheStream) {
    const std::string stream = "gstplay";
    Child publisher("exec ffmpeg -hide_banner -loglevel error -re -stream_loop -1 -i '" + h264FlvClip() +
                    "' -c copy -f flv '" + servers.url(stream) + "' >/dev/null 2>&1");
    ASSERT_TRUE(waitFor([&] { return findRtmp(stream) != nullptr; }, 20000)) << "the stream never registered";

    std::string out;
    runCapture("gst-discoverer-1.0 -t 20 '" + servers.url(stream) + "' 2>&1", &out, 40);
    EXPECT_NE(out.find("Done discovering"), std::string::npos) << out;
    EXPECT_EQ(countOf(out, "video #"), 1u) << out;
    EXPECT_EQ(countOf(out, "audio #"), 1u) << out;
    EXPECT_NE(out.find("H.264"), std::string::npos) << out;
    EXPECT_NE(out.find("Width: 320"), std::string::npos) << out;
    EXPECT_NE(out.find("MPEG-4 AAC"), std::string::npos) << out;
    EXPECT_NE(out.find("Sample rate: 44100"), std::string::npos) << out;

    // playbin decodes pictures in real time for a few seconds (every picture the video sink gets
    // is one "chain" line).
    out.clear();
    runCapture("timeout -s INT 10 gst-launch-1.0 -v playbin uri='" + servers.url(stream) +
                   "' video-sink='fakesink silent=false sync=true' audio-sink='fakesink sync=true' 2>&1",
               &out, 40);
    EXPECT_EQ(out.find("ERROR"), std::string::npos) << out.substr(0, 3000);
    EXPECT_NE(out.find("video/x-raw"), std::string::npos) << out.substr(0, 3000);
    EXPECT_GE(countOf(out, "last-message = chain"), 25u) << out.substr(0, 3000);
}

TEST_F(RtmpGstreamerTest, Rtmp2sinkPublishesAndIsReadBack) {
    // The stream ends with its publisher.
    ConfigGuard cfg({{Protocol::kContinuePushMS, "0"}});
    struct Case {
        const char *name;
        std::string pipeline; // up to and including the muxer "m"
    } cases[] = {
        // The clip, as a camera's recorder would resend it, paced in real time.
        {"copy", "filesrc location='" + h264FlvClip() +
                     "' ! flvdemux name=d d.video ! queue ! identity sync=true ! h264parse ! flvmux name=m "
                     "streamable=true ! rtmp2sink location=URL d.audio ! queue ! identity sync=true ! aacparse ! m."},
        {"encode", "videotestsrc is-live=true num-buffers=150 ! video/x-raw,width=320,height=240,framerate=25/1 ! "
                   "x264enc tune=zerolatency speed-preset=ultrafast key-int-max=25 ! h264parse ! flvmux name=m "
                   "streamable=true ! rtmp2sink location=URL audiotestsrc is-live=true num-buffers=260 "
                   "samplesperbuffer=1024 ! audio/x-raw,rate=44100 ! audioconvert ! avenc_aac ! aacparse ! m."},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string stream = std::string("gstpub_") + c.name;
        std::string pipeline = c.pipeline;
        pipeline.replace(pipeline.find("URL"), 3, servers.url(stream));
        // The reader asks first and is served once the publisher is through its handshake and
        // has started publishing ("NetStream.Publish.Start").
        std::string probed;
        std::thread reader([&] { probed = probe(servers.url(stream), 40); });
        ASSERT_TRUE(waitFor([&] { return toolkit::SessionMap::Instance().size() >= 1; }));
        Child gst("exec gst-launch-1.0 -q " + pipeline + " >/dev/null 2>&1");
        reader.join();
        EXPECT_EQ(countOf(probed, "codec_type="), 2u) << probed;
        EXPECT_NE(probed.find("codec_name=h264\n"), std::string::npos) << probed;
        EXPECT_NE(probed.find("width=320\n"), std::string::npos) << probed;
        EXPECT_NE(probed.find("codec_name=aac\n"), std::string::npos) << probed;
        EXPECT_EQ(gst.wait(40000), 0) << "gst-launch-1.0 did not end cleanly";
        EXPECT_TRUE(waitFor([&] { return findRtmp(stream) == nullptr; }, 15000)) << "the stream outlived its publisher";
    }
}

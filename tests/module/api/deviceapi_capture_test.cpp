// Snapshots over real HTTP: the answered URL serves a JPEG of the asked size; clients waiting
// for a host that never answers do not hold up the streams the server is sending.
#include "device_fixture.h"

using namespace devtest;

namespace {

using DeviceCapture = DeviceTest;

} // namespace

TEST_F(DeviceCapture, UrlServesAJpegOfTheAskedSize) {
    dev.host.pictureWidth = 640;
    dev.host.pictureHeight = 360;
    auto reply = dev.get("/index/capture?channel=1&width=320&height=240&quality=1");
    EXPECT_EQ(reply.status, 200);
    std::string url;
    ASSERT_TRUE(framed(reply.body, "<response>\n  <data>", "</data>\n</response>\n", &url)) << reply.body;
    const std::string prefix = dev.base() + "/snap/1/jpeg_";
    ASSERT_EQ(url.compare(0, prefix.size(), prefix), 0) << url;
    EXPECT_TRUE(shaped(url.substr(prefix.size()), "999999.jpeg")) << url;

    auto jpeg = dev.get(url.substr(dev.base().size()));
    EXPECT_EQ(jpeg.status, 200);
    EXPECT_EQ(jpegSize(jpeg.body), std::make_pair(320, 240));
    const std::string streams = probe(url);
    EXPECT_NE(streams.find("codec_name=mjpeg"), std::string::npos) << streams;
    EXPECT_NE(streams.find("width=320"), std::string::npos) << streams;
    EXPECT_NE(streams.find("height=240"), std::string::npos) << streams;

    // The XML command gives the same kind of picture, here at the picture's own size.
    auto cmd = dev.get(dev.cmd("capture", "channel=2&width=640&height=360&quality=0"));
    std::string secondUrl;
    ASSERT_TRUE(framed(cmd.body, "<response>\n  <Cmd>capture</Cmd>\n  <Result>0</Result>\n  <data>",
                       "</data>\n</response>\n", &secondUrl))
        << cmd.body;
    ASSERT_EQ(secondUrl.compare(0, dev.base().size() + 8, dev.base() + "/snap/2/"), 0) << secondUrl;
    auto second = dev.get(secondUrl.substr(dev.base().size()));
    EXPECT_EQ(jpegSize(second.body), std::make_pair(640, 360));
}

// Many clients wait the full time for pictures that never come, at least one per poller, while
// an HTTP-FLV player of a live channel keeps receiving its stream.
TEST_F(DeviceCapture, WaitsForTheHostDoNotStallOtherStreams) {
    dev.host.answerPictures = false;
    ASSERT_NE(dev.get("/index/start_stream?channel=2&streamtype=0").body.find("<count>1</count>"), std::string::npos);
    FlvReader player(dev.config.httpPort, "/live/2.live.flv");
    ASSERT_TRUE(waitFor([&]() { return player.bytes() > 0; }));

    const size_t clients = std::min<size_t>(32, std::max<size_t>(8, 2 * std::thread::hardware_concurrency()));
    std::atomic<size_t> answered{0};
    std::vector<HttpReply> replies(clients);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < clients; ++i) {
        threads.emplace_back([&, i]() {
            // Every fourth one through the XML command.
            const std::string target = i % 4 == 3 ? dev.cmd("capture", "channel=1&width=320&height=240&quality=1")
                                                  : "/index/capture?channel=1&width=320&height=240&quality=1";
            replies[i] = dev.get(target);
            ++answered;
        });
    }
    // Every client is now inside its wait for the host.
    ASSERT_TRUE(waitFor([&]() { return dev.host.count(qx::zlmk::E_ZLMK_MSG_YUV_SNAP) == clients; }, 4s))
        << "clients still queued behind others' waits: " << dev.host.count(qx::zlmk::E_ZLMK_MSG_YUV_SNAP) << " of "
        << clients << " reached the host";
    const size_t first = player.bytes();
    std::this_thread::sleep_for(500ms);
    const size_t second = player.bytes();
    const size_t answeredMeanwhile = answered.load();
    for (auto &t : threads) {
        t.join();
    }
    EXPECT_EQ(answeredMeanwhile, 0u) << "the second reading was not taken inside the wait";
    EXPECT_GT(second, first) << "the player received nothing while clients waited for the host";

    for (size_t i = 0; i < clients; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(replies[i].status, 200);
        EXPECT_EQ(replies[i].body, i % 4 == 3
                                       ? "<response>\n  <Cmd>capture</Cmd>\n  <Result>0</Result>\n  <data> </data>\n"
                                         "</response>\n"
                                       : "<response>\n  <data></data>\n</response>\n");
    }
}

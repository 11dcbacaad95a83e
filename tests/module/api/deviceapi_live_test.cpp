// Device endpoints for live view over real HTTP: the channel list, starting a channel (the host
// pushes it with ffmpeg, the answer comes once the stream is registered and plays), stopping it,
// and the keep-alive.
#include "device_fixture.h"

using namespace devtest;

namespace {

using DeviceLive = DeviceTest;

const std::string kEmpty = "<response>\n</response>\n";

} // namespace

TEST_F(DeviceLive, StartStreamAnswersTheFlvUrlOnceTheStreamPlays) {
    auto reply = dev.get("/index/start_stream?channel=1&streamtype=1");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("content-type"), "application/xml; charset=UTF-8");
    ASSERT_EQ(reply.body, flvReply(dev.flvUrl("1")));
    // Registered before the answer: a play of an unknown stream would fail at once here.
    EXPECT_EQ(dev.status("/live/1.live.flv"), 200);

    auto ctrls = dev.host.ctrls();
    ASSERT_EQ(ctrls.size(), 1u);
    EXPECT_EQ(ctrls[0].msgId, 2u);
    EXPECT_EQ(ctrls[0].ctrlId, 0u);
    EXPECT_EQ(ctrls[0].channel, 1u);
    EXPECT_EQ(ctrls[0].url, dev.rtmpUrl("1"));
    EXPECT_EQ(ctrls[0].streamType, 1u);

    const std::string streams = probe(dev.flvUrl("1"));
    EXPECT_NE(streams.find("codec_name=h264"), std::string::npos) << streams;
    EXPECT_NE(streams.find("width=320"), std::string::npos) << streams;
    EXPECT_NE(streams.find("codec_name=aac"), std::string::npos) << streams;

    // A second start of a running channel asks the host nothing and answers the same.
    EXPECT_EQ(dev.get("/index/start_stream?channel=1&streamtype=1").body, flvReply(dev.flvUrl("1")));
    EXPECT_EQ(dev.host.ctrls().size(), 1u);
}

TEST_F(DeviceLive, StopStreamMakesTheHostStop) {
    ASSERT_EQ(dev.get("/index/start_stream?channel=1&streamtype=0").body, flvReply(dev.flvUrl("1")));
    ASSERT_EQ(dev.get("/index/start_stream?channel=2&streamtype=0").body, flvReply(dev.flvUrl("2")));
    ASSERT_TRUE(dev.host.pushing("live/1") && dev.host.pushing("live/2"));
    dev.host.clearReceived();

    auto reply = dev.get("/index/stop_stream?channel=1");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, kEmpty);
    auto ctrls = dev.host.ctrls();
    ASSERT_EQ(ctrls.size(), 1u);
    EXPECT_EQ(ctrls[0].ctrlId, 1u);
    EXPECT_EQ(ctrls[0].channel, 1u);
    EXPECT_FALSE(dev.host.pushing("live/1"));
    EXPECT_TRUE(dev.host.pushing("live/2"));
    EXPECT_TRUE(waitFor([&]() { return dev.status("/live/1.live.flv") == 404; }));

    // A channel never started is not stopped again; 0 stops every channel the module started.
    EXPECT_EQ(dev.get("/index/stop_stream?channel=1").body, kEmpty);
    EXPECT_EQ(dev.host.ctrls().size(), 1u);
    EXPECT_EQ(dev.get("/index/stop_stream?channel=0").body, kEmpty);
    ctrls = dev.host.ctrls();
    ASSERT_EQ(ctrls.size(), 2u);
    EXPECT_EQ(ctrls[1].ctrlId, 1u);
    EXPECT_EQ(ctrls[1].channel, 2u);
    EXPECT_FALSE(dev.host.pushing("live/2"));
}

TEST_F(DeviceLive, ChannelTheHostLacksAnswersNoUrl) {
    auto reply = dev.get("/index/start_stream?channel=3&streamtype=0");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "<response>\n  <count>0</count>\n</response>\n");
    EXPECT_TRUE(dev.host.ctrls().empty());
}

TEST_F(DeviceLive, ChannelListAndHeart) {
    EXPECT_EQ(dev.get("/index/get_stream_channel").body,
              "<response>\n  <data>\n<data>\n  <channel>1</channel>\n</data>\n  </data>\n  <data>\n<data>\n"
              "  <channel>2</channel>\n</data>\n  </data>\n</response>\n");

    auto localNow = []() {
        time_t now = time(nullptr);
        struct tm t;
        localtime_r(&now, &t);
        char text[32];
        strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &t);
        return std::string(text);
    };
    const std::string before = localNow();
    auto reply = dev.get("/index/heart");
    const std::string after = localNow();
    std::string shown;
    ASSERT_TRUE(framed(reply.body, "<response>\n  <time>", "</time>\n</response>\n", &shown) &&
                shaped(shown, "9999-99-99 99:99:99"))
        << reply.body;
    EXPECT_GE(shown, before);
    EXPECT_LE(shown, after);
}

// Before the host has reported its channels, the channel list asks it on every request and,
// without an answer, lists nothing. Needs a process in which no channels are known yet.
TEST(DeviceChannels, UnansweredChannelQuery) {
    if (childArg()) {
        GTEST_SKIP() << "runs in its own process";
    }
    EXPECT_EQ(runSelf("DeviceChannelsInChild.UnansweredChannelQuery", {{kChildVar, "1"}}), 0);
}

TEST(DeviceChannelsInChild, UnansweredChannelQuery) {
    if (!childArg()) {
        GTEST_SKIP() << "runs only when started by DeviceChannels.UnansweredChannelQuery";
    }
    DeviceModule dev;
    dev.host.answerChannels = false;
    ASSERT_TRUE(dev.start()) << dev.log.text();
    // The bridge thread may have asked once at start already.
    const size_t asked = dev.host.count(qx::zlmk::E_ZLMK_MSG_GET_VIDEO_NUM);
    EXPECT_EQ(dev.get("/index/get_stream_channel").body, kEmpty);
    EXPECT_GE(dev.host.count(qx::zlmk::E_ZLMK_MSG_GET_VIDEO_NUM), asked + 1);
    dev.stop();
}

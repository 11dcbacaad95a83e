// "/api/" live view over real HTTP: "real_play" answers once the stream is registered in the
// asked forms, retries a start the host missed, and "real_play_ctrl" stops one or every channel.
#include "device_fixture.h"

using namespace devtest;

namespace {

using CmdLive = DeviceTest;

std::string realPlayReply(unsigned ch, const std::string &flvUrl) {
    return "<response>\n  <Ch>" + std::to_string(ch) + "</Ch>\n  <Cmd>real_play</Cmd>\n  <FlvUrl>" + flvUrl +
           "</FlvUrl>\n  <Result>0</Result>\n</response>\n";
}

const std::string kLiveCtrlReply = "<response>\n  <Cmd>real_play_ctrl</Cmd>\n  <Result>0</Result>\n</response>\n";

} // namespace

TEST_F(CmdLive, RealPlayOfTheFlvForm) {
    auto reply = dev.get(dev.cmd("real_play", "streamtype=1&mediatype=0&ch=1&urltype=1"));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("content-type"), "application/xml; charset=UTF-8");
    ASSERT_EQ(reply.body, realPlayReply(1, dev.flvUrl("1")));
    EXPECT_EQ(dev.status("/live/1.live.flv"), 200);
    auto ctrls = dev.host.ctrls();
    ASSERT_EQ(ctrls.size(), 1u);
    EXPECT_EQ(ctrls[0].ctrlId, 0u);
    EXPECT_EQ(ctrls[0].channel, 1u);
    EXPECT_EQ(ctrls[0].streamType, 1u);
    const std::string streams = probe(dev.flvUrl("1"));
    EXPECT_NE(streams.find("codec_name=h264"), std::string::npos) << streams;
}

TEST_F(CmdLive, RealPlayCtrlStopsOneOrEveryChannel) {
    ASSERT_EQ(dev.get(dev.cmd("real_play", "streamtype=0&mediatype=0&ch=1&urltype=1")).body,
              realPlayReply(1, dev.flvUrl("1")));
    ASSERT_EQ(dev.get(dev.cmd("real_play", "streamtype=0&mediatype=0&ch=2&urltype=1")).body,
              realPlayReply(2, dev.flvUrl("2")));
    dev.host.clearReceived();

    EXPECT_EQ(dev.get(dev.cmd("real_play_ctrl", "ctrl_type=1&ch=1")).body, kLiveCtrlReply);
    auto ctrls = dev.host.ctrls();
    ASSERT_EQ(ctrls.size(), 1u);
    EXPECT_EQ(ctrls[0].ctrlId, 1u);
    EXPECT_EQ(ctrls[0].channel, 1u);
    EXPECT_TRUE(dev.host.pushing("live/2"));

    // Control type 0 stops every live view, whatever channel it names.
    EXPECT_EQ(dev.get(dev.cmd("real_play_ctrl", "ctrl_type=0&ch=1")).body, kLiveCtrlReply);
    ctrls = dev.host.ctrls();
    ASSERT_EQ(ctrls.size(), 2u);
    EXPECT_EQ(ctrls[1].ctrlId, 1u);
    EXPECT_EQ(ctrls[1].channel, 2u);
    EXPECT_FALSE(dev.host.pushing("live/1") || dev.host.pushing("live/2"));
}

// The host misses the first start request: the attempt fails, stops, and the next one asks anew.
TEST_F(CmdLive, RealPlayRetriesAMissedStart) {
    dev.host.liveStartsToIgnore = 1;
    auto reply = dev.get(dev.cmd("real_play", "streamtype=0&mediatype=0&ch=2&urltype=1"));
    EXPECT_EQ(reply.body, realPlayReply(2, dev.flvUrl("2")));
    auto ctrls = dev.host.ctrls();
    ASSERT_EQ(ctrls.size(), 3u);
    EXPECT_EQ(ctrls[0].ctrlId, 0u);
    EXPECT_EQ(ctrls[1].ctrlId, 1u);
    EXPECT_EQ(ctrls[2].ctrlId, 0u);
    for (const auto &c : ctrls) {
        EXPECT_EQ(c.channel, 2u);
    }
}

// Without "urltype" every form is asked for: the answer waits until the stream is registered as
// FLV, fMP4 and HLS, and each URL plays.
TEST_F(CmdLive, RealPlayOfEveryForm) {
    ASSERT_EQ(dev.get(dev.cmd("real_play", "streamtype=0&mediatype=0&ch=1&urltype=1")).body,
              realPlayReply(1, dev.flvUrl("1")));
    // The HLS form has a playlist once its first segment is cut.
    const bool served = waitFor([&]() { return dev.status("/live/1.live.mp4") == 200; }, 2s) &&
                        waitFor([&]() { return dev.status("/live/1/hls.m3u8") == 200; }, 12s);
    ASSERT_TRUE(served) << "the fMP4 and HLS forms of the live stream are not served";

    auto reply = dev.get(dev.cmd("real_play", "streamtype=0&mediatype=0&ch=1"));
    const std::string base = dev.base() + "/live/1";
    EXPECT_EQ(reply.body, "<response>\n  <Ch>1</Ch>\n  <Cmd>real_play</Cmd>\n  <FlvUrl>" + base +
                              ".live.flv</FlvUrl>\n  <Fmp4Url>" + base + ".live.mp4</Fmp4Url>\n  <HlsUrl>" + base +
                              "/hls.m3u8</HlsUrl>\n  <Result>0</Result>\n</response>\n");
    for (const std::string &url : {base + ".live.flv", base + ".live.mp4", base + "/hls.m3u8"}) {
        const std::string streams = probe(url);
        EXPECT_NE(streams.find("codec_name=h264"), std::string::npos) << url << "\n" << streams;
    }
}

// Stopping the module while clients wait for the host: the stop ends after the bridge calls in
// progress, a repeated live start gives up instead of trying again, and no wait thread stays.
#include "device_fixture.h"

using namespace devtest;

TEST(DeviceStop, StopWhileClientsWaitForTheHost) {
    DeviceModule dev;
    dev.host.answerPictures = false;
    dev.host.liveStartsToIgnore = 1000;
    testClip();
    ASSERT_TRUE(dev.start()) << dev.log.text();

    std::vector<HttpReply> replies(4);
    std::vector<std::thread> clients;
    for (size_t i = 0; i < replies.size(); ++i) {
        clients.emplace_back([&, i]() {
            replies[i] = dev.get(i == 0 ? dev.cmd("real_play", "streamtype=0&mediatype=0&ch=1&urltype=1")
                                        : "/index/capture?channel=1&width=320&height=240&quality=1");
        });
    }
    ASSERT_TRUE(
        waitFor([&]() { return dev.host.count(qx::zlmk::E_ZLMK_MSG_YUV_SNAP) == 3 && !dev.host.ctrls().empty(); }));
    EXPECT_GE(threadsNamed("qx_api_wait"), 4);

    dev.stop();
    for (auto &c : clients) {
        c.join();
    }
    EXPECT_EQ(threadsNamed("qx_api_wait"), 0);
    // One live start only: the stop came during the first attempt.
    size_t starts = 0;
    for (const auto &c : dev.host.ctrls()) {
        starts += c.msgId == 2 && c.ctrlId == 0;
    }
    EXPECT_EQ(starts, 1u);
    EXPECT_FALSE(dev.host.pushing("live/1"));

    // The module comes up again and answers as before.
    dev.host.liveStartsToIgnore = 0;
    ASSERT_TRUE(dev.start()) << dev.log.text();
    EXPECT_EQ(dev.get(dev.cmd("real_play", "streamtype=0&mediatype=0&ch=1&urltype=1")).body,
              "<response>\n  <Ch>1</Ch>\n  <Cmd>real_play</Cmd>\n  <FlvUrl>" + dev.flvUrl("1") +
                  "</FlvUrl>\n  <Result>0</Result>\n</response>\n");
    dev.stop();
}

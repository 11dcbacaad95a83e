// Live video through the bridge: the device address, the host's channels, a live start that the
// test host answers by pushing ffmpeg into the RTMP server (URLs handed out only once the stream
// registered, played with ffprobe), stops, failed starts, and the bridge thread's start and exit.
#include "tests/module/bridge_fixture.h"

using namespace bridgetest;
using namespace qx::zlmk;

namespace {

class BridgeLive : public BridgeTest {
protected:
    uint32_t liveMask() {
        std::lock_guard<std::mutex> lk(va->_mtx);
        return va->liveChannelMask;
    }
    void setLiveMask(uint32_t mask) {
        std::lock_guard<std::mutex> lk(va->_mtx);
        va->liveChannelMask = mask;
    }
    std::string flvUrl(unsigned int c) {
        return "http://127.0.0.1:" + std::to_string(servers->httpPort()) + "/live/" + std::to_string(c) + ".live.flv";
    }
};

} // namespace

TEST_F(BridgeLive, DeviceAddressComesFromTheConfiguredInterfacesInOrder) {
    struct Case {
        const char *interfaces;
        const char *ip;
    };
    const Case cases[] = {
        {"lo", "127.0.0.1"},
        {"nosuch0;lo", "127.0.0.1"},                // the first with an address wins
        {" nosuch0 ; lo ;", "127.0.0.1"},           // blanks and empty pieces
        {"averyveryverylongname0;lo", "127.0.0.1"}, // too long for an interface name: skipped
        {"nosuch0;nosuch1", ""},
        {"", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.interfaces);
        setConfig("device.interfaces", c.interfaces);
        EXPECT_EQ(va->GetLocalIp(), c.ip);
    }
    setConfig("device.interfaces", "lo");
    // The shipped default names the device's wireless interfaces.
    EXPECT_EQ(servers->shippedInterfaces, "wlan0;wlan1");
}

TEST_F(BridgeLive, ChannelsAreAskedOnceAndKept) {
    host->channelMask = (1u << 0) | (1u << 14) | (1u << 20); // bit 20 is no channel
    std::vector<int> list{99};
    EXPECT_EQ(va->GetVideoChannel(list), 0);
    EXPECT_EQ(list, (std::vector<int>{99, 1, 15}));
    EXPECT_EQ(host->count(E_ZLMK_MSG_GET_VIDEO_NUM), 1u);

    std::vector<int> again;
    EXPECT_EQ(va->GetVideoChannel(again), 0);
    EXPECT_EQ(again, (std::vector<int>{1, 15}));
    EXPECT_EQ(host->count(E_ZLMK_MSG_GET_VIDEO_NUM), 1u); // known: not asked again
}

TEST_F(BridgeLive, FailedChannelAnswersLeaveTheChannelsUnknown) {
    // The host reports failure: nothing is known and the next need asks again.
    host->channelResult = 1;
    std::vector<int> list{7};
    EXPECT_EQ(va->GetVideoChannel(list), -1);
    EXPECT_EQ(list, (std::vector<int>{7}));
    EXPECT_EQ(va->GetVideoChannel(list), -1);
    EXPECT_EQ(host->count(E_ZLMK_MSG_GET_VIDEO_NUM), 2u);

    // Without a callback nothing is sent and nothing waits.
    va->SetMsgCB(nullptr);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(va->GetVideoChannel(list), -1);
    EXPECT_LT(msSince(t0), 1000);
    EXPECT_EQ(host->count(E_ZLMK_MSG_GET_VIDEO_NUM), 2u);
}

TEST_F(BridgeLive, LiveStartAnswersTheFlvUrlOnceTheHostsPushRegistered) {
    std::map<std::string, std::string> urls{{"FlvUrl", "stale"}};
    LogCapture log;
    ASSERT_EQ(va->PlayRealVideo(2, 1, 1, urls), 0);
    // Answered only after the registration.
    EXPECT_TRUE(MediaServers::registered("2"));
    EXPECT_EQ(urls, (std::map<std::string, std::string>{{"FlvUrl", flvUrl(2)}}));
    auto ctrls = host->ctrls();
    ASSERT_EQ(ctrls.size(), 1u);
    EXPECT_EQ(ctrls[0].id, 2u);
    EXPECT_EQ(ctrls[0].ctrl, (uint32_t)E_ZLMK_VIDEO_CTRL_START);
    EXPECT_EQ(ctrls[0].channel, 2u);
    EXPECT_EQ(ctrls[0].url, servers->pushUrl("2"));
    auto start = std::dynamic_pointer_cast<t_zlmk_real_video_ctrl>(host->received().back());
    ASSERT_TRUE(start && start->info);
    EXPECT_EQ(start->info->port, servers->rtmpPort());
    EXPECT_EQ(start->info->streamType, 1u);
    EXPECT_EQ(liveMask(), 1u << 2);

    const auto streams = probe(urls["FlvUrl"]);
    EXPECT_NE(streams.find("codec_name=h264"), std::string::npos) << streams;

    // A second start of the running channel sends nothing and answers at once.
    std::map<std::string, std::string> second;
    EXPECT_EQ(va->PlayRealVideo(2, 0, 1, second), 0);
    EXPECT_EQ(second["FlvUrl"], flvUrl(2));
    EXPECT_EQ(host->ctrls().size(), 1u);

    // The stop makes the host stop pushing.
    va->StopRealVideo(2);
    ctrls = host->ctrls();
    ASSERT_EQ(ctrls.size(), 2u);
    EXPECT_EQ(ctrls[1].ctrl, (uint32_t)E_ZLMK_VIDEO_CTRL_STOP);
    EXPECT_EQ(ctrls[1].channel, 2u);
    EXPECT_EQ(ctrls[1].url, "");
    auto stop = std::dynamic_pointer_cast<t_zlmk_real_video_ctrl>(host->received().back());
    ASSERT_TRUE(stop && stop->info);
    EXPECT_EQ(stop->info->port, 0u);
    EXPECT_EQ(stop->info->streamType, 0u);
    EXPECT_FALSE(host->pushing("live/2"));
    EXPECT_TRUE(va->WaitHttpExit("2", 1, 10000));
    EXPECT_EQ(liveMask(), 0u);
    {
        std::lock_guard<std::mutex> lk(va->_mtx);
        EXPECT_EQ(va->channelWatchTicks[2], 0u);
    }

    const auto text = log.text();
    EXPECT_NE(text.find("ZLMK: ...StartRealVideo <127.0.0.1> <2>"), std::string::npos) << text;
    EXPECT_NE(text.find("ZLMK: isLive<true> isOver<true>"), std::string::npos);
    EXPECT_NE(text.find("ZLMK: ...StopRealVideo <2>"), std::string::npos);
}

TEST_F(BridgeLive, StopsGoOnlyToChannelsTheModuleStarted) {
    struct Case {
        uint32_t mask;
        unsigned int stop;
        std::vector<uint32_t> stopped;
        uint32_t left;
    };
    const Case cases[] = {
        {(1u << 2) | (1u << 15), 3, {}, (1u << 2) | (1u << 15)},
        {(1u << 2) | (1u << 15), 15, {15}, 1u << 2},
        {(1u << 2) | (1u << 15), 0, {2, 15}, 0},
        {(1u << 4) | (1u << 9), 16, {4, 9}, 0},
        {(1u << 1) | (1u << 8) | (1u << 14), 255, {1, 8, 14}, 0},
        {0, 0, {}, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.stop);
        host->clearReceived();
        setLiveMask(c.mask);
        {
            std::lock_guard<std::mutex> lk(va->_mtx);
            va->channelWatchTicks.clear();
        }
        va->StopRealVideo(c.stop);
        std::vector<uint32_t> stopped;
        for (auto &ctrl : host->ctrls()) {
            EXPECT_EQ(ctrl.ctrl, (uint32_t)E_ZLMK_VIDEO_CTRL_STOP);
            stopped.push_back(ctrl.channel);
        }
        EXPECT_EQ(stopped, c.stopped);
        EXPECT_EQ(liveMask(), c.left);
        std::lock_guard<std::mutex> lk(va->_mtx);
        EXPECT_EQ(va->channelWatchTicks.size(), c.stopped.size()); // only stopped channels get an entry
    }
}

// Three starts that cannot come up, side by side: a channel the host has but does not push, a
// channel the host does not have, and a number that is no channel. Each waits out the limit and
// fails; only the first sends a start (and then a stop); a push of another client survives.
TEST_F(BridgeLive, StartsThatDoNotComeUpFailAndStopWhatTheyStarted) {
    host->channelMask = 0x7FFF & ~(1u << 8); // no channel 9
    host->silentChannels = {4};
    std::vector<int> channels;
    ASSERT_EQ(va->GetVideoChannel(channels), 0);
    setLiveMask(1u << 12); // channel 12 runs for somebody else
    host->clearReceived();

    LogCapture log;
    std::map<std::string, std::string> urls4, urls9, urls0;
    int r4 = 0, r9 = 0, r0 = 0;
    auto t0 = std::chrono::steady_clock::now();
    std::thread a([&] { r4 = va->PlayRealVideo(4, 0, 1, urls4); });
    std::thread b([&] { r9 = va->PlayRealVideo(9, 0, 1, urls9); });
    std::thread c([&] { r0 = va->PlayRealVideo(0, 0, 1, urls0); });
    a.join();
    b.join();
    c.join();
    EXPECT_GE(msSince(t0), 4900);
    EXPECT_EQ(r4, -1);
    EXPECT_EQ(r9, -1);
    EXPECT_EQ(r0, -1);
    EXPECT_TRUE(urls4.empty() && urls9.empty() && urls0.empty());

    auto ctrls = host->ctrls();
    ASSERT_EQ(ctrls.size(), 2u);
    EXPECT_EQ(ctrls[0].channel, 4u);
    EXPECT_EQ(ctrls[0].ctrl, (uint32_t)E_ZLMK_VIDEO_CTRL_START);
    EXPECT_EQ(ctrls[1].channel, 4u);
    EXPECT_EQ(ctrls[1].ctrl, (uint32_t)E_ZLMK_VIDEO_CTRL_STOP);
    EXPECT_EQ(liveMask(), 1u << 12);

    const auto text = log.text();
    EXPECT_NE(text.find("ZLMK: isLive<true> isOver<false>"), std::string::npos) << text;
    EXPECT_NE(text.find("ZLMK: isLive<false> isOver<false>"), std::string::npos);
}

// Asked for FLV and HLS, the start waits for both registrations and answers exactly those two
// URLs; a playback that was running is stopped before the live start.
TEST_F(BridgeLive, UrlsFollowTheAskedBitsAndPlaybackStopsFirst) {
    const std::string v = DEFAULT_VHOST;
    host->silentChannels = {6};
    {
        std::lock_guard<std::mutex> lk(va->_mtx);
        va->historyChannelMask = 1u << 3;
    }
    va->MediaRegisterCtrl("rtmp://" + v + "/live/6", "6", true);
    std::thread hlsLater([&] {
        std::this_thread::sleep_for(300ms);
        va->MediaRegisterCtrl("hls://" + v + "/live/6", "6", true);
    });
    std::map<std::string, std::string> urls;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(va->PlayRealVideo(6, 0, 5, urls), 0);
    EXPECT_GE(msSince(t0), 250); // waited for the HLS form
    hlsLater.join();
    const std::string base = "http://127.0.0.1:" + std::to_string(servers->httpPort());
    EXPECT_EQ(urls, (std::map<std::string, std::string>{{"FlvUrl", base + "/live/6.live.flv"},
                                                        {"HlsUrl", base + "/live/6/hls.m3u8"}}));
    auto ctrls = host->ctrls();
    ASSERT_GE(ctrls.size(), 2u);
    EXPECT_EQ(ctrls[0].id, 5u); // playback stop first
    EXPECT_EQ(ctrls[0].ctrl, (uint32_t)E_ZLMK_VIDEO_CTRL_STOP);
    EXPECT_EQ(ctrls[0].channel, 3u);
    EXPECT_EQ(ctrls[1].id, 2u);
    EXPECT_EQ(ctrls[1].ctrl, (uint32_t)E_ZLMK_VIDEO_CTRL_START);
    {
        std::lock_guard<std::mutex> lk(va->_mtx);
        EXPECT_EQ(va->historyChannelMask, 0u);
    }

    // fMP4 asked too: that form never registers, so the start fails and is stopped again.
    std::map<std::string, std::string> all;
    EXPECT_EQ(va->PlayRealVideo(6, 0, 7, all), -1);
    EXPECT_TRUE(all.empty());
    EXPECT_EQ(liveMask(), 0u);
    va->MediaRegisterCtrl("rtmp://" + v + "/live/6", "6", false);
    va->MediaRegisterCtrl("hls://" + v + "/live/6", "6", false);
}

// The bridge thread asks the host for its channels when it starts, and on its way out stops
// every push and the playback the module started.
TEST_F(BridgeLive, BridgeThreadDiscoversChannelsAndStopsEverythingAtExit) {
    host->channelMask = 0x0F;
    va->Run();
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard<std::mutex> lk(va->_mtx);
        return va->videoChannelMask == 0x0F;
    }));
    EXPECT_EQ(host->count(E_ZLMK_MSG_GET_VIDEO_NUM), 1u);
    {
        std::lock_guard<std::mutex> lk(va->_mtx);
        va->liveChannelMask = (1u << 2) | (1u << 7);
        va->historyChannelMask = 1u << 1;
    }
    host->clearReceived();
    va->Quit();
    va->Join();
    auto ctrls = host->ctrls();
    ASSERT_EQ(ctrls.size(), 3u);
    EXPECT_EQ(ctrls[0].id, 2u);
    EXPECT_EQ(ctrls[0].channel, 2u);
    EXPECT_EQ(ctrls[1].id, 2u);
    EXPECT_EQ(ctrls[1].channel, 7u);
    EXPECT_EQ(ctrls[2].id, 5u);
    EXPECT_EQ(ctrls[2].channel, 1u);
    for (auto &c : ctrls) {
        EXPECT_EQ(c.ctrl, (uint32_t)E_ZLMK_VIDEO_CTRL_STOP);
    }
    std::lock_guard<std::mutex> lk(va->_mtx);
    EXPECT_EQ(va->liveChannelMask, 0u);
    EXPECT_EQ(va->historyChannelMask, 0u);
}

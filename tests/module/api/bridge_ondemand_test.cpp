// Channels that start on demand, as a host sees them: a player of "/live/N.live.flv" (or an RTMP
// play of "live/N") of a channel the device has but that is not pushing makes the module ask the
// host to push it, and the player is served once the push registers; the idle check stops it after
// the player left. With "device.startOnDemand" 0 the player waits for a start call as before.
#include <gtest/gtest.h>

#include <signal.h>

#include <thread>

#include "../../support/child_process.h"
#include "bridge_host.h"
#include "facade_host.h"
#include "qx/osal/qx_time.h"

using namespace qxtest;
using testsupport::Child;
using namespace bridgetest;

namespace {

// The device side: channels 1 and 2; a start of channel 2 pushes the test clip into the module's
// RTMP server, a stop ends the push.
struct OnDemandHost {
    static inline std::atomic<qx::zlmk::qxZlmk *> facade{nullptr};
    static inline std::mutex mtx;
    static inline std::unique_ptr<Child> push;
    static inline std::string pushCommand;
    static inline std::atomic<int> starts{0};
    static inline std::atomic<int> stops{0};

    static void callback(std::shared_ptr<qx::zlmk::t_zlmk_msg_base> msg) {
        using namespace qx::zlmk;
        if (answerChannelQuery(msg, facade.load())) {
            return;
        }
        if (auto ctrl = std::dynamic_pointer_cast<t_zlmk_real_video_ctrl>(msg)) {
            if (ctrl->info->channel != 2) {
                return;
            }
            std::lock_guard<std::mutex> lck(mtx);
            if (ctrl->ctrlId == E_ZLMK_VIDEO_CTRL_START) {
                ++starts;
                push.reset(new Child(pushCommand));
            } else if (ctrl->ctrlId == E_ZLMK_VIDEO_CTRL_STOP) {
                ++stops;
                push.reset();
            }
        }
    }
};

} // namespace

TEST(BridgeOnDemand, PlayerOfAStoppedChannelStartsItsPushAndTheIdleStopEndsIt) {
    EXPECT_EQ(runSelf("BridgeOnDemandInChild.*", {{kChildVar, "1"}, {"QX_OSAL_CLOCK_SPEED", "600"}}, 180s), 0);
}

TEST(BridgeOnDemandInChild, Run) {
    if (!childArg()) {
        GTEST_SKIP() << "runs as the child of BridgeOnDemand.PlayerOfAStoppedChannelStartsItsPushAndTheIdleStopEndsIt";
    }
    const std::string clip = makeVideoClip("bridge_ondemand_clip");
    HostConfig config;
    config.extra["device.interfaces"] = "lo";
    config.extra["protocol.enable_hls"] = "0";
    const std::string rtmp = "rtmp://127.0.0.1:" + std::to_string(config.rtmpPort) + "/live/2";
    OnDemandHost::pushCommand = pushCommand(clip, rtmp);
    Host host(config);
    ASSERT_TRUE(host.start()) << host.log.text();
    OnDemandHost::facade = &host.module();
    host.module().SetCallback(&OnDemandHost::callback);

    // The channel list first (retried while the fast clock cuts the host's answer short), so that
    // the player's request below finds it known.
    bool listed = false;
    for (int i = 0; i < 20 && !listed; ++i) {
        listed = host.get("/index/get_stream_channel").body.find("<channel>2</channel>") != std::string::npos;
    }
    ASSERT_TRUE(listed) << host.log.text();

    // No start call: the player's request alone starts the channel and is served. It keeps
    // reading while a second player comes and goes.
    int fd = connectLoopback(config.httpPort);
    ASSERT_GE(fd, 0);
    std::string head;
    const size_t got = readPlayer(fd, "/live/2.live.flv", 30s, &head, 200000);
    EXPECT_GT(got, 20000u) << head << host.log.text();
    EXPECT_EQ(head.rfind("HTTP/1.1 200", 0), 0u) << head;
    EXPECT_EQ(OnDemandHost::starts.load(), 1);
    std::atomic<bool> reading{true};
    std::thread drain([&]() {
        char buf[65536];
        while (reading) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 50) > 0 && recv(fd, buf, sizeof(buf), 0) <= 0) {
                break;
            }
        }
    });

    // An RTMP player of the pushing channel starts nothing more.
    std::string probe;
    testsupport::runCapture("ffprobe -v error -show_entries stream=codec_name -of default=nw=1 " + shellQuote(rtmp) +
                                " 2>/dev/null",
                            &probe, 20);
    EXPECT_NE(probe.find("codec_name=h264"), std::string::npos) << probe;
    EXPECT_EQ(OnDemandHost::starts.load(), 1);
    EXPECT_EQ(OnDemandHost::stops.load(), 0);
    reading = false;
    drain.join();

    // Nobody watches any more: the idle check stops the push as it stops a started one.
    close(fd);
    ASSERT_TRUE(waitFor([]() { return OnDemandHost::stops.load() == 1; }, 30s)) << host.log.text();
    EXPECT_TRUE(host.log.waitFor("ZLMK: ...StopRealVideo <2>"));
    host.stop();
    OnDemandHost::facade = nullptr;
    {
        std::lock_guard<std::mutex> lck(OnDemandHost::mtx);
        OnDemandHost::push.reset();
    }
    unlink(clip.c_str());
}

TEST(BridgeOnDemand, SettingOffOrUnknownChannelStartsNothing) {
    OnDemandHost::starts = 0;
    OnDemandHost::pushCommand = "exec sleep 30";
    HostConfig config;
    config.extra["device.interfaces"] = "lo";
    config.extra["device.startOnDemand"] = "0";
    config.extra["general.maxStreamWaitMS"] = "1500";
    Host host(config);
    ASSERT_TRUE(host.start()) << host.log.text();
    OnDemandHost::facade = &host.module();
    host.module().SetCallback(&OnDemandHost::callback);
    struct Case {
        const char *path;
        bool onDemand;
    } cases[] = {
        {"/live/2.live.flv", false}, // the setting is off
        {"/live/02.live.flv", true}, // not a channel's stream id
        {"/live/16.live.flv", true}, // beyond the channels
        {"/other/2.live.flv", true}, // another application
    };
    for (const auto &c : cases) {
        if (c.onDemand) {
            host.get("/index/api/setServerConfig?secret=" + config.secret + "&device.startOnDemand=1");
        }
        int fd = connectLoopback(config.httpPort);
        ASSERT_GE(fd, 0);
        std::string head;
        readPlayer(fd, c.path, 5s, &head, 200000);
        close(fd);
        EXPECT_EQ(head.rfind("HTTP/1.1 404", 0), 0u) << c.path << "\n" << head;
    }
    EXPECT_EQ(OnDemandHost::starts.load(), 0);
    host.stop();
    OnDemandHost::facade = nullptr;
    std::lock_guard<std::mutex> lck(OnDemandHost::mtx);
    OnDemandHost::push.reset();
}

// The idle check of the running service, as a host sees it: a live view started over HTTP and
// watched by an HTTP-FLV player is stopped (the host is told to stop pushing) about 30000 ticks
// after its player left. The platform clock runs 600 times faster in a child run of this program.
#include <gtest/gtest.h>

#include "../../support/child_process.h"

#include <signal.h>

#include "bridge_host.h"
#include "facade_host.h"
#include "qx/osal/qx_time.h"

using namespace qxtest;

using namespace bridgetest;

namespace {

using testsupport::Child;

// The device side: it pushes channel 2 on its own (with the fast clock the module's waits last a
// few real milliseconds, too short for ffmpeg to connect), answers channel discovery, and ends
// the push when the module says stop.
struct IdleHost {
    static inline std::atomic<qx::zlmk::qxZlmk *> facade{nullptr};
    static inline std::mutex mtx;
    static inline std::unique_ptr<Child> push;
    static inline std::atomic<int> starts{0};
    static inline std::atomic<int> stops{0};
    static inline std::atomic<uint32_t> stopTick{0};

    static void callback(std::shared_ptr<qx::zlmk::t_zlmk_msg_base> msg) {
        using namespace qx::zlmk;
        if (answerChannelQuery(msg, facade.load())) {
            return;
        }
        if (auto ctrl = std::dynamic_pointer_cast<t_zlmk_real_video_ctrl>(msg)) {
            if (ctrl->info->channel != 2) {
                return;
            }
            if (ctrl->ctrlId == E_ZLMK_VIDEO_CTRL_START) {
                ++starts;
            } else if (ctrl->ctrlId == E_ZLMK_VIDEO_CTRL_STOP) {
                stopTick = qx::osal::get_tickcount32(10);
                ++stops;
                std::lock_guard<std::mutex> lck(mtx);
                push.reset();
            }
        }
    }
};

} // namespace

TEST(BridgeIdleService, UnwatchedLiveViewIsStoppedAfterItsPlayerLeft) {
    EXPECT_EQ(runSelf("BridgeIdleServiceInChild.*", {{kChildVar, "1"}, {"QX_OSAL_CLOCK_SPEED", "600"}}, 120s), 0);
}

TEST(BridgeIdleServiceInChild, Run) {
    if (!childArg()) {
        GTEST_SKIP() << "runs as the child of BridgeIdleService.UnwatchedLiveViewIsStoppedAfterItsPlayerLeft";
    }
    ASSERT_GT(qx::osal::get_tick_speed(), 100.0);
    const std::string clip = makeVideoClip("bridge_idle_clip");
    HostConfig config;
    config.extra["device.interfaces"] = "lo";
    config.extra["protocol.enable_hls"] = "0";
    Host host(config);
    ASSERT_TRUE(host.start()) << host.log.text();
    IdleHost::facade = &host.module();
    host.module().SetCallback(&IdleHost::callback);

    const std::string rtmp = "rtmp://127.0.0.1:" + std::to_string(config.rtmpPort) + "/live/2";
    {
        std::lock_guard<std::mutex> lck(IdleHost::mtx);
        IdleHost::push.reset(new Child(pushCommand(clip, rtmp)));
    }
    // Up once a player can read it.
    ASSERT_TRUE(waitFor(
        [&]() {
            std::string out;
            testsupport::runCapture("ffprobe -v error -show_entries stream=codec_name -of default=nw=1 " +
                                        shellQuote(rtmp) + " 2>/dev/null",
                                    &out, 10);
            return out.find("codec_name=h264") != std::string::npos;
        },
        30s));

    // The live view through the device endpoint (retried while the fast clock cuts the channel
    // discovery short).
    const std::string flv = "http://127.0.0.1:" + std::to_string(config.httpPort) + "/live/2.live.flv";
    bool started = false;
    for (int i = 0; i < 10 && !started; ++i) {
        auto reply = host.get("/index/start_stream?channel=2&streamtype=0");
        started = reply.body.find("<FlvUrl>" + flv + "</FlvUrl>") != std::string::npos;
    }
    ASSERT_TRUE(started) << host.log.text();
    EXPECT_EQ(IdleHost::starts.load(), 1);

    // A player watches for a moment and leaves; the push is stopped at a check after that.
    int fd = connectLoopback(config.httpPort);
    ASSERT_GE(fd, 0);
    const size_t got = readPlayer(fd, "/live/2.live.flv", 1s);
    EXPECT_GT(got, 1000u);
    EXPECT_EQ(IdleHost::stops.load(), 0);
    const uint32_t left = qx::osal::get_tickcount32(10);
    close(fd);

    ASSERT_TRUE(waitFor([]() { return IdleHost::stops.load() == 1; }, 20s)) << host.log.text();
    EXPECT_GE(IdleHost::stopTick.load() - left, 30000u);
    EXPECT_TRUE(host.log.waitFor("ZLMK: ...StopRealVideo <2>"));
    host.stop();
    IdleHost::facade = nullptr;
    unlink(clip.c_str());
}

// Channels that start on demand, as a host sees them: a player of "/live/N.live.flv" (or an RTMP
// play of "live/N") of a channel the device has but that is not pushing makes the module ask the
// host to push it, and the player is served once the push registers; the idle check stops it after
// the player left. With "device.startOnDemand" 0 the player waits for a start call as before.
#include <gtest/gtest.h>

#include <signal.h>

#include <thread>

#include "../../support/child_process.h"
#include "facade_host.h"
#include "qx/osal/qx_time.h"

using namespace qxtest;
using testsupport::Child;

namespace {

std::string shellQuote(const std::string &s) {
    std::string out = "'";
    for (char c : s) {
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return out + "'";
}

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
        if (auto num = std::dynamic_pointer_cast<t_zlmk_msg_get_video_num>(msg)) {
            num->channelMask = 0x3;
            num->result = 0;
            if (auto *module = facade.load()) {
                module->PostOnMsgAck(msg);
            }
        } else if (auto ctrl = std::dynamic_pointer_cast<t_zlmk_real_video_ctrl>(msg)) {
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

std::string makeClip() {
    const std::string path = std::string(QX_BINARY_DIR) + "/bridge_ondemand_clip_" + std::to_string(getpid()) + ".flv";
    std::string out;
    if (testsupport::runCapture("ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=320x240:rate=25 "
                                "-t 2 -c:v libx264 -preset veryfast -g 25 -pix_fmt yuv420p -f flv " +
                                    shellQuote(path) + " 2>&1",
                                &out, 120) != 0) {
        ADD_FAILURE() << "test clip not made: " << out;
    }
    return path;
}

// Bytes an HTTP-FLV player of `path` receives within `limit` (connection held meanwhile).
size_t readPlayer(int fd, const std::string &path, std::chrono::milliseconds limit, std::string *head = nullptr) {
    const std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    char buf[65536];
    size_t got = 0;
    auto until = Clock::now() + limit;
    while (Clock::now() < until) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) > 0) {
            ssize_t n = recv(fd, buf, sizeof(buf), 0);
            if (n <= 0) {
                break;
            }
            if (head && head->size() < 512) {
                head->append(buf, (size_t)n);
            }
            got += (size_t)n;
            if (got > 200000) {
                break;
            }
        }
    }
    return got;
}

} // namespace

TEST(BridgeOnDemand, PlayerOfAStoppedChannelStartsItsPushAndTheIdleStopEndsIt) {
    EXPECT_EQ(runSelf("BridgeOnDemandChild.*", {{kChildVar, "1"}, {"QX_OSAL_CLOCK_SPEED", "600"}}, 180s), 0);
}

TEST(BridgeOnDemandChild, Run) {
    if (!childArg()) {
        GTEST_SKIP() << "runs as the child of BridgeOnDemand.PlayerOfAStoppedChannelStartsItsPushAndTheIdleStopEndsIt";
    }
    const std::string clip = makeClip();
    HostConfig config;
    config.extra["device.interfaces"] = "lo";
    config.extra["protocol.enable_hls"] = "0";
    const std::string rtmp = "rtmp://127.0.0.1:" + std::to_string(config.rtmpPort) + "/live/2";
    OnDemandHost::pushCommand = "exec ffmpeg -hide_banner -loglevel error -re -stream_loop -1 -i " + shellQuote(clip) +
                                " -c copy -t 120 -f flv " + shellQuote(rtmp) + " >/dev/null 2>&1";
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
    const size_t got = readPlayer(fd, "/live/2.live.flv", 30s, &head);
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
        readPlayer(fd, c.path, 5s, &head);
        close(fd);
        EXPECT_EQ(head.rfind("HTTP/1.1 404", 0), 0u) << c.path << "\n" << head;
    }
    EXPECT_EQ(OnDemandHost::starts.load(), 0);
    host.stop();
    OnDemandHost::facade = nullptr;
    std::lock_guard<std::mutex> lck(OnDemandHost::mtx);
    OnDemandHost::push.reset();
}

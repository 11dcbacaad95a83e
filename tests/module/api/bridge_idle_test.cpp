// The idle check of the running service, as a host sees it: a live view started over HTTP and
// watched by an HTTP-FLV player is stopped (the host is told to stop pushing) about 30000 ticks
// after its player left. The platform clock runs 600 times faster in a child run of this program.
#include <gtest/gtest.h>

#include "../../support/child_process.h"

#include <signal.h>

#include "facade_host.h"
#include "qx/osal/qx_time.h"

using namespace qxtest;

namespace {

std::string shellQuote(const std::string &s) {
    std::string out = "'";
    for (char c : s) {
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return out + "'";
}

int runCommand(const std::string &cmd, std::string *out, int limitSec) {
    FILE *fp = popen(("timeout -k 2 " + std::to_string(limitSec) + " " + cmd).c_str(), "r");
    if (!fp) {
        return -1;
    }
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), fp)) > 0) {
        text.append(buf, n);
    }
    int status = pclose(fp);
    if (out) {
        *out = text;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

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

std::string makeClip() {
    const std::string path = std::string(QX_BINARY_DIR) + "/bridge_idle_clip_" + std::to_string(getpid()) + ".flv";
    std::string out;
    if (runCommand("ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=320x240:rate=25 -t 2 "
                   "-c:v libx264 -preset veryfast -g 25 -pix_fmt yuv420p -f flv " +
                       shellQuote(path) + " 2>&1",
                   &out, 120) != 0) {
        ADD_FAILURE() << "test clip not made: " << out;
    }
    return path;
}

} // namespace

TEST(BridgeIdleService, UnwatchedLiveViewIsStoppedAfterItsPlayerLeft) {
    EXPECT_EQ(runSelf("BridgeIdleServiceChild.*", {{kChildVar, "1"}, {"QX_OSAL_CLOCK_SPEED", "600"}}, 120s), 0);
}

TEST(BridgeIdleServiceChild, Run) {
    if (!childArg()) {
        GTEST_SKIP() << "runs as the child of BridgeIdleService.UnwatchedLiveViewIsStoppedAfterItsPlayerLeft";
    }
    ASSERT_GT(qx::osal::get_tick_speed(), 100.0);
    const std::string clip = makeClip();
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
        IdleHost::push.reset(new Child("exec ffmpeg -hide_banner -loglevel error -re -stream_loop -1 -i " +
                                       shellQuote(clip) + " -c copy -t 120 -f flv " + shellQuote(rtmp) +
                                       " >/dev/null 2>&1"));
    }
    // Up once a player can read it.
    ASSERT_TRUE(waitFor(
        [&]() {
            std::string out;
            runCommand("ffprobe -v error -show_entries stream=codec_name -of default=nw=1 " + shellQuote(rtmp) +
                           " 2>/dev/null",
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
    const std::string req = "GET /live/2.live.flv HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    char buf[65536];
    size_t got = 0;
    auto until = Clock::now() + 1s;
    while (Clock::now() < until) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) > 0) {
            ssize_t n = recv(fd, buf, sizeof(buf), 0);
            if (n <= 0) {
                break;
            }
            got += (size_t)n;
        }
    }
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

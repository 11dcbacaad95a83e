// Pull proxies of the sources our RTMP client does not read: RTSP (GStreamer's server, over TCP
// and UDP) and HLS, HTTP-TS and HTTP-FLV of another stream of the module itself. Each plays
// locally; the RTSP server's restart makes the proxy pull again.
#include "proxy_fixture.h"

using namespace proxytest;

namespace {

class PullSources : public ::testing::Test {
protected:
    void SetUp() override {
        // Settings go in before the start. HLS is needed by the test that pulls a playlist, and
        // one-second segments make its first .ts entry appear soon.
        config.extra["protocol.enable_hls"] = "1";
        config.extra["hls.segDur"] = "1";
        ASSERT_TRUE(host.start()) << host.log.text();
    }
    void TearDown() override { host.stop(); }

    std::string localRtmp(const std::string &stream) const {
        return "rtmp://127.0.0.1:" + std::to_string(config.rtmpPort) + "/live/" + stream;
    }
    // The path must begin with a slash, as it directly follows the port.
    std::string localHttp(const std::string &path) const {
        return "http://127.0.0.1:" + std::to_string(config.httpPort) + path;
    }
    // A successful reply carries the proxy's key, vhost/app/stream, in data; a failed one has code
    // -1. The tests tell the two apart by these.
    Json::Value addProxy(const std::string &stream, const std::string &url, const std::string &extra = "") {
        return apiSlow(config, "addStreamProxy",
                       "vhost=__defaultVhost__&app=live&stream=" + stream + "&url=" + url + extra)
            .json();
    }

    HostConfig config;
    Host host{config};
};

} // namespace

TEST_F(PullSources, RtspOverTcpAndUdpAndAfterTheServerRestarts) {
    RtspServer rtsp;
    auto reply = addProxy("rtsptcp", rtsp.url(), "&timeout_sec=10");
    ASSERT_EQ(reply["data"]["key"].asString(), "__defaultVhost__/live/rtsptcp") << reply.toStyledString();
    EXPECT_TRUE(probeHasVideo(localRtmp("rtsptcp")));
    EXPECT_TRUE(probeHasVideo(localHttp("/live/rtsptcp.live.flv")));

    // The second pull differs in rtp_type=1, which selects UDP; the first leaves the parameter out
    // and runs over TCP.
    reply = addProxy("rtspudp", rtsp.url(), "&rtp_type=1&timeout_sec=10");
    ASSERT_EQ(reply["data"]["key"].asString(), "__defaultVhost__/live/rtspudp") << reply.toStyledString();
    EXPECT_TRUE(probeHasVideo(localRtmp("rtspudp"))) << host.log.text();

    rtsp.stop();
    std::this_thread::sleep_for(1s);
    rtsp.start();
    // Both conditions are needed: status alone could still be 0 from before the loss was noticed,
    // and the count alone does not show that the new pull is playing.
    EXPECT_TRUE(waitFor(
        [&] {
            auto info = apiSlow(config, "getProxyInfo", "key=__defaultVhost__/live/rtsptcp").json();
            return info["data"]["rePullCount"].asInt() >= 1 && info["data"]["status"].asInt() == 0;
        },
        40s));
    EXPECT_TRUE(probeHasVideo(localRtmp("rtsptcp")));
    auto del = host.api("delStreamProxy", "key=__defaultVhost__/live/rtsptcp");
    EXPECT_NE(del.body.find("<flag>true</flag>"), std::string::npos);

    // Nobody serves this path.
    reply = addProxy("rtspnone", "rtsp://127.0.0.1:" + std::to_string(rtsp.port) + "/nothing", "&timeout_sec=5");
    EXPECT_EQ(reply["code"].asInt(), -1) << reply.toStyledString();
}

TEST_F(PullSources, HlsTsAndFlvOfAnotherStream) {
    Child publisher(loopPublishCmd(localRtmp("origin")));
    ASSERT_TRUE(probeHasVideo(localRtmp("origin")));
    // The playlist has to name a segment before the proxy reads it; publishing over RTMP starts
    // earlier than the first finished .ts file.
    ASSERT_TRUE(waitFor([&] { return host.get("/live/origin/hls.m3u8").body.find(".ts") != std::string::npos; }, 30s));
    struct Case {
        const char *stream;
        std::string url;
    } cases[] = {
        {"fromhls", localHttp("/live/origin/hls.m3u8")},
        {"fromts", localHttp("/live/origin.live.ts")},
        {"fromflv", localHttp("/live/origin.live.flv")},
    };
    // The module is server and client at once here: each proxy pulls from its own HTTP port and
    // republishes under a new name, which is then played over RTMP and HTTP-FLV.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.stream);
        auto reply = addProxy(c.stream, c.url, "&timeout_sec=15");
        ASSERT_EQ(reply["data"]["key"].asString(), std::string("__defaultVhost__/live/") + c.stream)
            << reply.toStyledString();
        EXPECT_TRUE(probeHasVideo(localRtmp(c.stream)));
        EXPECT_TRUE(probeHasVideo(localHttp(std::string("/live/") + c.stream + ".live.flv")));
    }
    // A page that is not a stream.
    auto reply = addProxy("fromnothing", localHttp("/live/nothing.live.flv"), "&timeout_sec=5");
    EXPECT_EQ(reply["code"].asInt(), -1) << reply.toStyledString();
}

// An RTSP push through libavformat into ffmpeg listening as the RTSP server.
TEST_F(PullSources, PushesRtspToAListeningServer) {
    Child publisher(loopPublishCmd(localRtmp("rtsplocal")));
    ASSERT_TRUE(probeHasVideo(localRtmp("rtsplocal")));
    uint16_t port = freePort();
    std::string out = config.dir.path() + "/received";
    // With exec, ffmpeg replaces the shell, so the child waited for below is ffmpeg itself. It
    // stops after 3 s of media, and its log goes to a file for the checks at the end.
    Child receiver(
        "exec ffmpeg -hide_banner -nostats -loglevel info -rtsp_flags listen -timeout 30 -i rtsp://127.0.0.1:" +
        std::to_string(port) + "/live/push -c copy -t 3 -f null - >'" + out + ".log' 2>&1");
    // Listening (a test connection would be taken as the one client it serves).
    ASSERT_TRUE(waitFor(
        [&] {
            std::string listening;
            runCapture("ss -ltnH", &listening, 10);
            return listening.find("127.0.0.1:" + std::to_string(port) + " ") != std::string::npos;
        },
        15s));
    const std::string dst = "rtsp://127.0.0.1:" + std::to_string(port) + "/live/push";
    auto reply = apiSlow(config, "addStreamPusherProxy",
                         "schema=rtmp&vhost=__defaultVhost__&app=live&stream=rtsplocal&dst_url=" + dst)
                     .json();
    // A pusher's key starts with the schema and ends with the MD5 of the target URL, so dst must
    // be hashed exactly as it was sent.
    ASSERT_EQ(reply["data"]["key"].asString(), "rtmp/__defaultVhost__/live/rtsplocal/" + md5(dst))
        << reply.toStyledString();
    // Waiting for the exit comes before reading the log, because ffmpeg writes its totals last.
    EXPECT_EQ(receiver.wait(30000), 0) << readFile(out + ".log");
    // What the receiver took in: the stream's codecs, and media of both kinds.
    std::string log = readFile(out + ".log");
    EXPECT_NE(log.find("Video: h264"), std::string::npos) << log;
    EXPECT_NE(log.find("320x240"), std::string::npos) << log;
    EXPECT_NE(log.find("Audio: aac"), std::string::npos) << log;
    // The search is case-sensitive, so it passes over the "Video: h264" line and finds the totals.
    auto pos = log.find("video:");
    ASSERT_NE(pos, std::string::npos) << log;
    // Adding 6 skips the label "video:", and atoi stops at the first character that is no digit:
    // "video:57kB" gives 57, which passes.
    EXPECT_GT(atoi(log.c_str() + pos + 6), 10) << "kB of video received: " << log.substr(pos, 60);
}

// Pull and push proxies through the API, with nginx (RTMP module) as the remote server and real
// players: the pulled stream plays locally as RTMP, HTTP-FLV and HLS, survives the remote
// publisher's restart without a gap in its timestamps, and ends with delStreamProxy; a pusher
// publishes again when the remote server restarts; failures answer their errors and leave nothing
// behind.
#include "proxy_fixture.h"

using namespace proxytest;

namespace {

// Puts the server under test between two ends that the tests control: nginx as the remote RTMP
// server and ffmpeg, ffprobe or FlvReader as clients. Each test first gets a stream flowing at its
// source and probes it, then creates a proxy through the API and checks the result on the far side
// by playing it. It then disturbs the source or the target and polls the proxy's counters until
// recovery shows. The key returned on creation names the proxy in the later info and delete calls.
class ProxyApi : public ::testing::Test {
protected:
    void SetUp() override {
        // Set before host.start(), so the server comes up with them. One-second segments fit the
        // clip's key frame each second and bring the first playlist quickly.
        config.extra["protocol.enable_hls"] = "1";
        config.extra["hls.segDur"] = "1";
        ASSERT_TRUE(nginx.start()) << nginx.errorLog();
        ASSERT_TRUE(host.start()) << host.log.text();
    }
    void TearDown() override { host.stop(); }

    std::string localRtmp(const std::string &stream) const {
        return "rtmp://127.0.0.1:" + std::to_string(config.rtmpPort) + "/live/" + stream;
    }
    std::string localHttp(const std::string &path) const {
        return "http://127.0.0.1:" + std::to_string(config.httpPort) + path;
    }
    Json::Value api(const std::string &route, const std::string &query) { return apiSlow(config, route, query).json(); }

    testsupport::NginxRtmp nginx;
    // Declared before host, whose initialiser takes it.
    HostConfig config;
    Host host{config};
};

} // namespace

TEST_F(ProxyApi, PullsAnRtmpStreamAndSurvivesTheRemoteRestart) {
    auto publisher = std::make_unique<Child>(loopPublishCmd(nginx.url("src")));
    // The remote stream must be playable before the proxy is asked to pull it, or a slow publisher
    // start would look like a failed pull.
    ASSERT_TRUE(probeHasVideo(nginx.url("src"))) << nginx.errorLog();

    auto reply = api("addStreamProxy", "vhost=__defaultVhost__&app=live&stream=pulled&url=" + nginx.url("src") +
                                           "&enable_hls=1&retry_count=-1&timeout_sec=5");
    ASSERT_EQ(reply["data"]["key"].asString(), "__defaultVhost__/live/pulled") << reply.toStyledString();
    EXPECT_FALSE(reply.isMember("code"));

    // A second start of the same key answers at once and keeps the first proxy's URL.
    reply = api("addStreamProxy", "vhost=__defaultVhost__&app=live&stream=pulled&url=rtmp://127.0.0.1:1/x/y");
    EXPECT_EQ(reply["data"]["key"].asString(), "__defaultVhost__/live/pulled");

    EXPECT_TRUE(probeHasVideo(localRtmp("pulled")));
    EXPECT_TRUE(probeHasVideo(localHttp("/live/pulled.live.flv")));
    std::string hls;
    EXPECT_TRUE(waitFor(
        [&] {
            // Each attempt gets 15 s, and failed ones are repeated because the playlist needs a
            // finished segment before it can be played.
            hls = probe(localHttp("/live/pulled/hls.m3u8"), 15);
            return hls.find("codec_name=h264") != std::string::npos;
        },
        40s))
        << hls << host.get("/live/pulled/hls.m3u8").body;

    // Opened before the outage and kept to the end: this one connection has to carry the stream
    // through the re-pull, so its timestamps can be compared on both sides of it.
    FlvReader reader(config.httpPort, "/live/pulled.live.flv");
    ASSERT_TRUE(waitFor([&] { return reader.tags().size() > 50; }, 20s));

    // The remote publisher goes away and comes back; the proxy pulls again.
    publisher.reset();
    auto lost_at = Clock::now();
    std::this_thread::sleep_for(1500ms);
    publisher = std::make_unique<Child>(loopPublishCmd(nginx.url("src")));
    ASSERT_TRUE(waitFor(
        [&] {
            auto tags = reader.tags();
            // Frames already on their way can still arrive just after lost_at. Asking for more
            // than 50 later ones, about two seconds of video, and for one at least 3 s after the
            // loss rules out that such leftovers satisfy the wait.
            return !tags.empty() && tags.back().at > lost_at + 3s &&
                   std::count_if(tags.begin(), tags.end(), [&](const FlvReader::Tag &t) { return t.at > lost_at; }) >
                       50;
        },
        40s))
        << "the local player keeps reading after the re-pull";
    EXPECT_FALSE(reader.ended());
    auto tags = reader.tags();
    uint32_t largest_step = 0;
    for (size_t i = 1; i < tags.size(); ++i) {
        // The 100 is added on the left so that the unsigned values need no subtraction. After
        // 5040, a stamp of 5000 passes, as 5100 >= 5040, while 4900 fails with 5000 < 5040.
        ASSERT_GE(tags[i].stamp + 100, tags[i - 1].stamp) << "timestamps went back at tag " << i;
        // Taking the minimum makes a small step back count as 0; a plain unsigned difference would
        // wrap to a huge value.
        uint32_t step = tags[i].stamp - std::min(tags[i].stamp, tags[i - 1].stamp);
        if (step >= 1000) {
            // Not fatal, so each gap is reported with its position before the overall check below.
            ADD_FAILURE() << "step at " << i << ": " << tags[i - 1].stamp << " -> " << tags[i].stamp << " of "
                          << tags.size();
        }
        largest_step = std::max(largest_step, step);
    }
    EXPECT_LT(largest_step, 1000u) << "no gap in the timestamps across the re-pull";
    // Asked before the deletion, after which the key is no longer known.
    auto info = apiSlow(config, "getProxyInfo", "key=__defaultVhost__/live/pulled").json();
    EXPECT_GE(info["data"]["rePullCount"].asInt(), 1) << info.toStyledString();
    EXPECT_EQ(info["data"]["status"].asInt(), 0);
    EXPECT_TRUE(info["data"].isMember("liveSecs"));

    auto del = host.api("delStreamProxy", "key=__defaultVhost__/live/pulled");
    EXPECT_NE(del.body.find("<flag>true</flag>"), std::string::npos) << del.body;
    EXPECT_TRUE(waitFor([&] { return reader.ended(); }, 10s)) << "deleting the proxy ends its stream";
    // Deleting twice is answered with false and not as a success, which shows that the first call
    // removed the entry.
    del = host.api("delStreamProxy", "key=__defaultVhost__/live/pulled");
    EXPECT_NE(del.body.find("<flag>false</flag>"), std::string::npos) << del.body;
    auto missing = host.api("getProxyInfo", "key=__defaultVhost__/live/pulled");
    EXPECT_NE(missing.body.find("can not find the proxy"), std::string::npos) << missing.body;
}

TEST_F(ProxyApi, PushesToARemoteServerAndPublishesAgainAfterItsRestart) {
    Child publisher(loopPublishCmd(localRtmp("local")));
    // The pusher needs an existing source; without it the request is refused, as the last case of
    // this test shows.
    ASSERT_TRUE(probeHasVideo(localRtmp("local")));

    auto reply = api("addStreamPusherProxy", "schema=rtmp&vhost=__defaultVhost__&app=live&stream=local&dst_url=" +
                                                 nginx.url("pushed") + "&retry_count=-1");
    // The key ends in the MD5 of the target URL, so it differs between targets of one stream. The
    // digest is computed with md5sum, independently of the server.
    const std::string key = "rtmp/__defaultVhost__/live/local/" + md5(nginx.url("pushed"));
    ASSERT_EQ(reply["data"]["key"].asString(), key) << reply.toStyledString();
    EXPECT_TRUE(probeHasVideo(nginx.url("pushed"))) << nginx.errorLog();

    nginx.stop();
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(nginx.start());
    EXPECT_TRUE(waitFor(
        [&] {
            auto info = apiSlow(config, "getProxyPusherInfo", "key=" + key).json();
            // Status 0 alone could still be the state from before the loss was noticed, so the
            // raised count must appear in the same answer.
            return info["data"]["rePublishCount"].asInt() >= 1 && info["data"]["status"].asInt() == 0;
        },
        30s));
    // The counters are the server's own view; playing the stream from nginx proves that media
    // arrives there again.
    EXPECT_TRUE(probeHasVideo(nginx.url("pushed"))) << nginx.errorLog();

    auto del = host.api("delStreamPusherProxy", "key=" + key);
    EXPECT_NE(del.body.find("<flag>true</flag>"), std::string::npos) << del.body;
    auto missing = host.api("getProxyPusherInfo", "key=" + key);
    EXPECT_NE(missing.body.find("can not find pusher"), std::string::npos) << missing.body;

    // A target that refuses, and a source that does not exist.
    uint16_t closed = freePort();
    reply = api("addStreamPusherProxy", "schema=rtmp&vhost=__defaultVhost__&app=live&stream=local&dst_url=rtmp://"
                                        "127.0.0.1:" +
                                            std::to_string(closed) + "/live/x");
    EXPECT_EQ(reply["code"].asInt(), -1) << reply.toStyledString();
    reply = api("addStreamPusherProxy",
                "schema=rtmp&vhost=__defaultVhost__&app=live&stream=nothing&dst_url=" + nginx.url("x"));
    EXPECT_EQ(reply["code"].asInt(), -1);
    EXPECT_EQ(reply["msg"].asString(), "can not find the source stream");
}

// An origin that stops sending mid-stream (its publisher frozen): the proxy's media time limit ends
// the pull and it pulls again; the local stream stays.
TEST_F(ProxyApi, AStalledOriginIsPulledAgain) {
    Child publisher(loopPublishCmd(nginx.url("stall")));
    ASSERT_TRUE(probeHasVideo(nginx.url("stall"))) << nginx.errorLog();
    auto reply = api("addStreamProxy",
                     "vhost=__defaultVhost__&app=live&stream=stalled&url=" + nginx.url("stall") + "&timeout_sec=3");
    ASSERT_EQ(reply["data"]["key"].asString(), "__defaultVhost__/live/stalled") << reply.toStyledString();
    ASSERT_TRUE(probeHasVideo(localRtmp("stalled")));
    ::kill(publisher.pid(), SIGSTOP);
    EXPECT_TRUE(waitFor(
        [&] {
            auto info = apiSlow(config, "getProxyInfo", "key=__defaultVhost__/live/stalled").json();
            return info["data"]["rePullCount"].asInt() >= 1;
        },
        30s));
    ::kill(publisher.pid(), SIGCONT);
    EXPECT_TRUE(waitFor([&] { return probeHasVideo(localRtmp("stalled"), 15); }, 40s));
}

// The module as a recorder sees it: a channel published over RTMP is read over RTSP and RTSPS from
// the module's own listeners, its RTSP players show in the media API, and RTP packets in the
// statistics.
#include "media_fixture.h"

using namespace mediatest;

namespace {

std::string rtspProbe(const std::string &url, const std::string &transport) {
    std::string out;
    testsupport::runCapture("ffprobe -v error -rtsp_transport " + transport +
                                " -timeout 15000000 -show_entries stream=codec_name -of default=noprint_wrappers=1 " +
                                shellQuote(url) + " 2>&1",
                            &out, 40);
    return out;
}

class RtspModule : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m.host.start()) << m.host.log.text(); }
    void TearDown() override {
        players.clear();
        pusher.reset();
        m.host.stop();
    }
    std::string rtspUrl(const std::string &path, bool tls = false) const {
        return std::string(tls ? "rtsps" : "rtsp") +
               "://127.0.0.1:" + std::to_string(tls ? m.config.rtspsPort : m.config.rtspPort) + "/" + path;
    }

    MediaModule m;
    std::unique_ptr<Child> pusher;
    std::vector<std::unique_ptr<Child>> players;
};

} // namespace

TEST_F(RtspModule, ChannelPlaysOverRtspAndIsListed) {
    pusher = devtest::pushClip(m.rtmpUrl("live/cam"));
    ASSERT_TRUE(waitFor([&]() { return m.online("live", "cam", "rtsp"); }, 30s)) << m.host.log.text();

    for (auto transport : {"tcp", "udp"}) {
        auto probed = rtspProbe(rtspUrl("live/cam"), transport);
        EXPECT_NE(probed.find("codec_name=h264\n"), std::string::npos) << transport << ": " << probed;
        EXPECT_NE(probed.find("codec_name=aac\n"), std::string::npos) << transport << ": " << probed;
    }
    auto tls = rtspProbe(rtspUrl("live/cam", true), "tcp");
    EXPECT_NE(tls.find("codec_name=h264\n"), std::string::npos) << tls;

    // A player that stays: listed by the media API, counted in the stream's readers.
    players.push_back(std::make_unique<Child>("exec ffmpeg -hide_banner -loglevel error -rtsp_transport tcp -i " +
                                              shellQuote(rtspUrl("live/cam")) + " -c copy -f null - >/dev/null 2>&1"));
    const std::string query = "schema=rtsp&vhost=__defaultVhost__&app=live&stream=cam";
    ASSERT_TRUE(waitFor([&]() { return m.json("getMediaPlayerList", query)["data"].size() == 1; }, 20s));
    auto player = m.json("getMediaPlayerList", query)["data"][0];
    EXPECT_EQ(player["peer_ip"].asString(), "127.0.0.1");
    EXPECT_EQ(player["local_port"].asInt(), m.config.rtspPort);
    EXPECT_NE(player["typeid"].asString().find("RtspSession"), std::string::npos) << player.toStyledString();
    auto info = m.mediaInfo("live", "cam", "rtsp");
    EXPECT_EQ(info["schema"].asString(), "rtsp");
    EXPECT_EQ(info["readerCount"].asInt(), 1);
    EXPECT_GE(info["totalReaderCount"].asInt(), 1);
    EXPECT_EQ(info["tracks"].size(), 2u);
    auto stats = m.json("getStatistic");
    EXPECT_GT(stats["data"]["RtpPacket"].asUInt64(), 0u) << stats.toStyledString();

    // The player leaves: the list empties.
    players.clear();
    EXPECT_TRUE(waitFor([&]() { return m.json("getMediaPlayerList", query)["data"].size() == 0; }, 20s));
}

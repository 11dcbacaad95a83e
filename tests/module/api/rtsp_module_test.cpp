// The module as a recorder sees it: a channel published over RTMP is read over RTSP and RTSPS from
// the module's own listeners, its RTSP players show in the media API, and RTP packets in the
// statistics.
#include "../../support/hook_receiver.h"
#include "media_fixture.h"

using namespace mediatest;
using testsupport::HookAnswer;
using testsupport::HookReceiver;
using testsupport::HookRequest;

namespace {

// Exit status is ignored and stderr is merged into the result, so callers judge a probe by its
// text alone: a played stream gives lines such as "codec_name=h264", a refused one gives the error
// message, where the hook test looks for "401". The -timeout value is in microseconds, here 15
// seconds.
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
    // The hooks flag is already settled here, because a derived fixture's constructor runs before
    // SetUp. When the start fails, the fatal assertion skips the test body, but TearDown still
    // runs.
    void SetUp() override {
        if (!hooks) {
            ASSERT_TRUE(m.host.start()) << m.host.log.text();
        }
    }
    // Clients go before the server, so no ffmpeg process is still reading or publishing when the
    // module stops. This also runs after an assertion has cut a test short, so players and pusher
    // may be empty.
    void TearDown() override {
        players.clear();
        pusher.reset();
        m.host.stop();
    }
    // The tls flag picks scheme and port together, so a test cannot send rtsps to the plain port.
    std::string rtspUrl(const std::string &path, bool tls = false) const {
        return std::string(tls ? "rtsps" : "rtsp") +
               "://127.0.0.1:" + std::to_string(tls ? m.config.rtspsPort : m.config.rtspPort) + "/" + path;
    }

    // Declared first and therefore destroyed last, after the child processes that talk to it.
    MediaModule m;
    std::unique_ptr<Child> pusher;
    std::vector<std::unique_ptr<Child>> players;
    // Set by tests that start the module themselves.
    bool hooks = false;
};

class RtspHookModule : public RtspModule {
protected:
    // Leaves the start to the test body, which must fill m.config.extra first and then call
    // m.host.start() itself.
    RtspHookModule() { hooks = true; }
};

} // namespace

TEST_F(RtspModule, ChannelPlaysOverRtspAndIsListed) {
    pusher = devtest::pushClip(m.rtmpUrl("live/cam"));
    // The wait names the "rtsp" schema because that is what the probes read, and each probe below
    // is tried only once.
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
    // One query serves both waits, so the player seen arriving is looked for in the same list when
    // it leaves.
    const std::string query = "schema=rtsp&vhost=__defaultVhost__&app=live&stream=cam";
    // Exactly one entry also means that the sessions of the three probes above have left the list.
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
    // Read while the player is still connected and RTP is flowing.
    EXPECT_GT(stats["data"]["RtpPacket"].asUInt64(), 0u) << stats.toStyledString();

    // The player leaves: the list empties.
    players.clear();
    // The session ends some time after its process does, so the empty list is polled for.
    EXPECT_TRUE(waitFor([&]() { return m.json("getMediaPlayerList", query)["data"].size() == 0; }, 20s));
}

// The realm and password come from a real hook receiver: no or wrong credentials are refused, the
// right ones play; a realm hook that fails refuses everyone without asking for a password.
TEST_F(RtspHookModule, HookReceiverDecidesWhoPlays) {
    HookReceiver receiver;
    // The receiver has to exist before these lines because its URLs go into the settings, and the
    // settings have to be complete before the module starts.
    m.config.extra["hook.enable"] = "1";
    m.config.extra["hook.retry"] = "0";
    m.config.extra["hook.on_rtsp_realm"] = receiver.url("/on_rtsp_realm");
    m.config.extra["hook.on_rtsp_auth"] = receiver.url("/on_rtsp_auth");
    receiver.setResponder([](const HookRequest &req) {
        if (req.path == "/on_rtsp_realm") {
            // Only the realm request for "broken" gets a 500. Its publisher comes in over RTMP, so
            // the stream is online and just its RTSP players are refused.
            if (req.json["stream"].asString() == "broken") {
                return HookAnswer::status(500, "{}");
            }
            return HookAnswer::status(200, "{\"code\":0,\"realm\":\"cameras\"}");
        }
        if (req.path == "/on_rtsp_auth") {
            return HookAnswer::status(200, "{\"code\":0,\"encrypted\":false,\"passwd\":\"s3cret\"}");
        }
        return HookAnswer::code(0);
    });
    ASSERT_TRUE(m.host.start()) << m.host.log.text();
    pusher = devtest::pushClip(m.rtmpUrl("live/cam"));
    auto broken = devtest::pushClip(m.rtmpUrl("live/broken"));
    ASSERT_TRUE(waitFor([&]() { return m.online("live", "cam", "rtsp") && m.online("live", "broken", "rtsp"); }, 30s))
        << m.host.log.text();
    const std::string port = std::to_string(m.config.rtspPort);
    auto url = [&](const std::string &userinfo, const std::string &stream) {
        return "rtsp://" + userinfo + "127.0.0.1:" + port + "/live/" + stream;
    };

    auto none = rtspProbe(url("", "cam"), "tcp");
    EXPECT_EQ(none.find("codec_name=h264\n"), std::string::npos) << none;
    EXPECT_NE(none.find("401"), std::string::npos) << none;
    auto wrong = rtspProbe(url("viewer:guess@", "cam"), "tcp");
    EXPECT_EQ(wrong.find("codec_name=h264\n"), std::string::npos) << wrong;
    EXPECT_NE(wrong.find("401"), std::string::npos) << wrong;
    auto right = rtspProbe(url("viewer:s3cret@", "cam"), "tcp");
    EXPECT_NE(right.find("codec_name=h264\n"), std::string::npos) << right;

    auto asked = receiver.requests("/on_rtsp_auth");
    ASSERT_FALSE(asked.empty());
    // The probe without credentials has no user name to send, so a password request made for it
    // would fail the first check here.
    for (auto &r : asked) {
        EXPECT_EQ(r.json["user_name"].asString(), "viewer");
        EXPECT_EQ(r.json["realm"].asString(), "cameras");
        EXPECT_FALSE(r.json["must_no_encrypt"].asBool());
        EXPECT_EQ(r.json["stream"].asString(), "cam");
    }
    // One realm request for each of the three probes of "cam" is the minimum; a client may cause
    // more by connecting again.
    EXPECT_GE(receiver.count("/on_rtsp_realm"), 3u);

    // The realm hook fails: "unAuthedRealm", and no password opens it.
    const size_t auth_before = receiver.count("/on_rtsp_auth");
    // These credentials just opened "cam", so the refusal can only come from the realm.
    auto refused = rtspProbe(url("viewer:s3cret@", "broken"), "tcp");
    EXPECT_EQ(refused.find("codec_name=h264\n"), std::string::npos) << refused;
    EXPECT_NE(refused.find("401"), std::string::npos) << refused;
    // Compared with the earlier count, not with zero, since the probes of "cam" have already
    // caused password requests.
    EXPECT_EQ(receiver.count("/on_rtsp_auth"), auth_before) << "a password was asked under the refusing realm";
}
